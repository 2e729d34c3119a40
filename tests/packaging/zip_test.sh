#!/usr/bin/env bash
# The zip of the Windows build: made with cpack, named by the project's
# version, it holds QmStore.dll, its import library and QmStore.def, the
# header, qmnotes.exe and the documentation; unpacked, its qmnotes.exe runs
# under Wine with the DLL beside it, on the store in the prefix's system
# directory (left as it was found).
#
#   zip_test.sh <build dir> <cpack> <cmake> <version> <wine-run.sh> <wine prefix>
set -euo pipefail
test_name=zip_test
fail() {
  echo "$test_name: $*" >&2
  exit 1
}

build=$1 cpack=$2 cmake=$3 version=$4 wine_run=$5 wine_prefix=$6
work=$(mktemp -d "${QM_TEST_TMPDIR:-${TMPDIR:-/tmp}}/qm-zip.XXXXXX")
system=$wine_prefix/drive_c/windows/system32
store_was_there=0
[ -e "$system/qm.db" ] && store_was_there=1
cleanup() {
  rm -rf "$work"
  [ "$store_was_there" -eq 1 ] || rm -f "$system/qm.db" "$system/qm.idx"
}
trap cleanup EXIT

"$cpack" --config "$build/CPackConfig.cmake" -G ZIP -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.log")"
top=QmStore-$version-win32
zip=$work/packages/$top.zip
[ -f "$zip" ] || fail "no $top.zip: $(ls "$work/packages")"

contents=$(cd "$work" && "$cmake" -E tar tf "$zip")
for file in bin/QmStore.dll bin/qmnotes.exe lib/libQmStore.dll.a lib/QmStore.def include/qmstore.h \
            lib/pkgconfig/qmstore.pc lib/cmake/QmStore/QmStoreConfig.cmake \
            share/doc/qmstore/README.md share/doc/qmstore/host-api.md share/doc/qmstore/LICENSE; do
  grep -qx -- "$top/$file" <<<"$contents" || fail "the zip lacks $file"
done

mkdir -p "$work/unpacked"
(cd "$work/unpacked" && "$cmake" -E tar xf "$zip") || fail "the zip did not unpack"
bin=$work/unpacked/$top/bin
version_shown=$("$wine_run" "$wine_prefix" "$bin/qmnotes.exe" --version 2>/dev/null | tr -d '\r')
[ "$version_shown" = "qmnotes $version" ] || fail "the zip's qmnotes.exe --version: $version_shown"

# A note stored, read and deleted through the zip's QmStore.dll.
note_path='C:\qm-zip-test\report.txt'
"$wine_run" "$wine_prefix" "$bin/qmnotes.exe" set "$note_path" "second draft" 2>"$work/err" ||
  fail "the zip's qmnotes.exe set failed: $(cat "$work/err")"
read_back=$("$wine_run" "$wine_prefix" "$bin/qmnotes.exe" get "$note_path" 2>"$work/err" | tr -d '\r') ||
  fail "the zip's qmnotes.exe get failed: $(cat "$work/err")"
[ "$read_back" = "second draft" ] || fail "the zip's qmnotes.exe read: $read_back"
"$wine_run" "$wine_prefix" "$bin/qmnotes.exe" del "$note_path" 2>"$work/err" ||
  fail "the zip's qmnotes.exe del failed: $(cat "$work/err")"

echo "zip_test: $top.zip unpacked; its qmnotes.exe $version works with its QmStore.dll under Wine"
