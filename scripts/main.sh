#!/usr/bin/env bash
# The main job: installs what is missing, builds the native (Linux x86-64) and
# the win32 (32-bit Windows) targets (optimised, with debug information),
# tells where the libraries and programs are, makes the packages (a Debian
# package and a zip), shows the DLL's version resource, and then runs the notes host qmnotes through a short session on a
# throwaway store: store, list, read, delete, back up and check notes —
# natively with libqmstore.so, and as qmnotes.exe with QmStore.dll under Wine.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh

for preset in native win32; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
done

# Lists the project's own build products of one build tree: everything but
# GoogleTest, the test suites and their helpers, and the Wine prefix.
products() {
  local dir=$1
  find "$dir" \( -path "$dir/googletest" -o -path "$dir/lib" -o -path "$dir/tests" \
                 -o -path "$dir/wineprefix" -o -path "$dir/install" -o -name CMakeFiles \) -prune -o \
       -type f "${@:2}" -print | sort
}

echo
echo "=== built"
for preset in native win32; do
  dir=$root/build/$preset
  echo "$preset ($dir):"
  products "$dir" \( -name '*.a' -o -name '*.so' -o -name '*.so.*' -o -name '*.dll' \) | sed 's/^/  library: /'
  products "$dir" \( -name '*.exe' -o \( -perm -u+x ! -name '*.so' ! -name '*.so.*' ! -name '*.dll' \) \) |
    sed 's/^/  program: /'
  echo "  test suites: $(find "$dir/tests" -type f \( -name '*_tests' -o -name '*_tests.exe' \) 2>/dev/null | wc -l)" \
       "under $dir/tests"
done

# Runs one qmnotes command, shows it and its output, and checks its exit
# status (0 unless given as the first argument: "expect=N").
step() {
  local want=0
  if [[ $1 == expect=* ]]; then
    want=${1#expect=}
    shift
  fi
  printf '$ qmnotes'
  printf ' %q' "$@"
  printf '\n'
  local status=0
  "${qmnotes[@]}" "$@" || status=$?
  if [ "$status" -ne "$want" ]; then
    echo "main: qmnotes $* ended with status $status, expected $want" >&2
    exit 1
  fi
  [ "$want" -eq 0 ] || echo "(exit status $status, as expected)"
}

# The session, with note paths and the backup folder of the platform.
session() {
  local report=$1 todo=$2 backup=$3
  step --version
  step set "$report" "Quarterly report, second draft"
  printf 'call the printer\nbook the room\n' | step set "$todo" -
  step list
  step get "$report"
  step del "$report"
  step expect=1 get "$report"
  step backup "$backup"
  step list --json
  step check
}

echo
echo "=== packages (in $root/build/packages)"
for preset in native win32; do
  cpack --config "build/$preset/CPackConfig.cmake" -B "$root/build/packages" >"$root/build/cpack-$preset.log" 2>&1 ||
    { cat "$root/build/cpack-$preset.log" >&2; echo "main: cpack of $preset failed" >&2; exit 1; }
done
find "$root/build/packages" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.zip' \) | sort | sed 's/^/  /'
echo "QmStore.dll's version resource (wrestool):"
wrestool -x --raw -t 16 build/win32/src/notes/win32/QmStore.dll | strings -el |
  sed -n '/^040904B0$/,/^VarFileInfo$/p' | sed '1d;$d' |
  awk 'NR % 2 { name = $0; next } { printf "  %s: %s\n", name, $0 }'

echo
echo "=== native: qmnotes on a throwaway store"
work=$(mktemp -d "${TMPDIR:-/tmp}/qmnotes-session.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/documents" "$work/backup"
# The store, the profile and the watched folders of this session only.
export QMSTORE_DIR=$work/store XDG_CONFIG_HOME=$work/config QMSTORE_WATCH=$work/documents
qmnotes=("$root/build/native/tools/qmnotes/qmnotes")
session "$work/documents/report.txt" "$work/documents/todo.md" "$work/backup"
unset QMSTORE_DIR XDG_CONFIG_HOME QMSTORE_WATCH

echo
echo "=== win32: qmnotes.exe and QmStore.dll under Wine"
# The store is in the system directory of the build tree's own Wine prefix,
# which the win32 tests also use; it is removed again afterwards.
prefix=$root/build/win32/wineprefix
qmnotes=("$root/cmake/wine-run.sh" "$prefix" "$root/build/win32/tools/qmnotes/qmnotes.exe")
remove_wine_store() {
  rm -f "$prefix/drive_c/windows/system32/qm.db" "$prefix/drive_c/windows/system32/qm.idx"
  rm -rf "$prefix/drive_c/qmnotes-session"
}
trap 'rm -rf "$work"; remove_wine_store' EXIT
# The first run makes the prefix; then the store starts empty.
"${qmnotes[@]}" --help >/dev/null
remove_wine_store
mkdir -p "$prefix/drive_c/qmnotes-session/backup"
session 'C:\qmnotes-session\report.txt' 'C:\qmnotes-session\todo.md' 'C:\qmnotes-session\backup'

echo
echo "=== main job done"
