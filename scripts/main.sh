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

echo
echo "=== built"
for preset in native win32; do
  dir=build/$preset
  echo "$preset ($root/$dir):"
  # Libraries first, then programs other than the test suites and their
  # helpers (which live under tests/).
  find "$dir" \( -path "$dir/googletest" -o -path "$dir/tests" -o -path "$dir/wineprefix" \
                 -o -path "$dir/install" -o -name CMakeFiles \) -prune -o \
       -type f \( -name '*.a' -o -name '*.so' -o -name '*.dll' \) -print | sort | sed 's/^/  library: /'
  find "$dir" \( -path "$dir/googletest" -o -path "$dir/tests" -o -path "$dir/wineprefix" \
                 -o -path "$dir/install" -o -name CMakeFiles \) -prune -o \
       -type f \( -name '*.exe' -o -perm -u+x \) ! -name '*.so' ! -name '*.dll' ! -name '*.sh' -print |
    sort | sed 's/^/  program: /'
  echo "  test suites: $(find "$dir/tests" -maxdepth 2 -type f \( -name '*_tests' -o -name '*_tests.exe' \) 2>/dev/null | wc -l) under $root/$dir/tests"
done
