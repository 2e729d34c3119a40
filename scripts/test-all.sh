#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs the test suites
# of every preset: native (optimised, with the install and package tests),
# asan (Debug, AddressSanitizer and UBSan) and win32 (the optimised cross
# build, tests under Wine). Prints one summary line per suite and exits
# non-zero when any step of any suite fails.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1

bash scripts/setup.sh || { echo "test-all: setup failed" >&2; exit 1; }

presets=(native asan win32)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -ge 2 ] 2>/dev/null || jobs=2

declare -A summary
total_passed=0
total_failed=0
status=0

for preset in "${presets[@]}"; do
  log=build/$preset-ctest.log
  echo "=== $preset: configure"
  if ! cmake --preset "$preset"; then
    summary[$preset]="configure FAILED"; status=1; continue
  fi
  echo "=== $preset: build"
  # Keep going past a failed target, so that the suites that did build
  # still run and report.
  built=1
  cmake --build --preset "$preset" -- -k 0 || { built=0; status=1; }
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || status=1

  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    ran=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    total_failed=$((total_failed + failed))
    total_passed=$((total_passed + ran - failed))
  elif grep -q 'No tests were found' "$log"; then
    line="no tests found"
  else
    line="ctest ended without a summary (exit $rc)"; status=1
  fi
  [ "$rc" -eq 0 ] || line="$line (ctest exit $rc)"
  [ "$built" -eq 1 ] || line="build FAILED; $line"

  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "build/$preset/CMakeCache.txt" 2>/dev/null)
  line="[${build_type:-no build type}] $line"
  if [ "$preset" = win32 ]; then
    # The emulator announces every program it starts; count them in the
    # full test log to show the suites really ran under Wine.
    under_wine=$(grep -c '^\[wine\] running ' build/win32/Testing/Temporary/LastTest.log 2>/dev/null || true)
    line="$line; ${under_wine:-0} test programs ran under $(wine --version 2>/dev/null || echo Wine)"
  fi
  summary[$preset]=$line
done

echo
echo "=== test summary"
for preset in "${presets[@]}"; do
  printf '%-7s %s\n' "$preset:" "${summary[$preset]:-not run}"
done
echo "total: $total_passed passed, $total_failed failed"
exit "$status"
