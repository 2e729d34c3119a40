#!/usr/bin/env bash
# The main job: installs what is missing, builds the native (Linux x86-64) and
# the win32 (32-bit Windows) targets, and tells where the libraries and
# programs are.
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
  products "$dir" \( -name '*.a' -o -name '*.so' -o -name '*.dll' \) | sed 's/^/  library: /'
  products "$dir" \( -name '*.exe' -o \( -perm -u+x ! -name '*.so' ! -name '*.dll' \) \) | sed 's/^/  program: /'
  echo "  test suites: $(find "$dir/tests" -type f \( -name '*_tests' -o -name '*_tests.exe' \) 2>/dev/null | wc -l)" \
       "under $dir/tests"
done
