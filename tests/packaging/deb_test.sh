#!/usr/bin/env bash
# The Debian package of the build tree: made with cpack, it is named and
# described by the project's version and holds the library with its soname
# link, the header, the pkg-config file, the CMake package and the programs;
# unpacked into a temporary root with dpkg -x, its qmnotes loads its own
# library and works on a throwaway store.
#
#   deb_test.sh <build dir> <cpack> <version>
set -euo pipefail
test_name=deb_test
source "$(dirname "${BASH_SOURCE[0]}")/host_run.sh"

build=$1 cpack=$2 version=$3
work=$(mktemp -d "${QM_TEST_TMPDIR:-${TMPDIR:-/tmp}}/qm-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.log")"
packages=("$work"/packages/*.deb)
[ "${#packages[@]}" -eq 1 ] && [ -f "${packages[0]}" ] || fail "cpack made no single .deb: ${packages[*]}"
deb=${packages[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "qmstore_${version}_$arch.deb" ] || fail "the package is named $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = qmstore ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "the package does not depend on the C library"

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for file in ./usr/bin/qmnotes ./usr/bin/qmcheck ./usr/include/qmstore.h \
            ./usr/share/man/man1/qmnotes.1 ./usr/share/bash-completion/completions/qmnotes \
            ./usr/share/doc/qmstore/LICENSE; do
  grep -qx -- "$file" <<<"$contents" || fail "the package lacks $file"
done
for pattern in "libqmstore\\.so\\.$version" 'libqmstore\.so\.[0-9]*' 'pkgconfig/qmstore\.pc' \
               'cmake/QmStore/QmStoreConfig\.cmake'; do
  grep -q -- "^\\./usr/lib/.*$pattern\$" <<<"$contents" || fail "the package lacks $pattern under /usr/lib"
done

dpkg -x "$deb" "$work/root"
qmnotes=$work/root/usr/bin/qmnotes
[ "$("$qmnotes" --version)" = "qmnotes $version" ] || fail "the packaged qmnotes --version: $("$qmnotes" --version)"
[ "$("$work/root/usr/bin/qmcheck" --version)" = "qmcheck $version" ] || fail "the packaged qmcheck --version"
qmnotes_session "$qmnotes" "$work/session"
loaded=$(QMSTORE_DIR=$work/session/store loaded_library "$qmnotes" list)
case $loaded in
  "$work/root/usr/"*libqmstore.so.1) ;;
  *) fail "the packaged qmnotes loaded ${loaded:-no library}, not the packaged one" ;;
esac

echo "deb_test: $(basename "$deb") unpacked; its qmnotes $version works with its own library"
