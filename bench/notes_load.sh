#!/usr/bin/env bash
# The long form of the notes load test: 8 worker processes x 10,000 mixed
# note operations natively, 4 x 10,000 under Wine, each on one store through
# the module's exports (tests/notes_load). Prints the test's figures: the
# operations, busy results, the longest wait, misreads, and the table check.
#
#   bash bench/notes_load.sh [native build dir] [win32 build dir] [operations]
#
# Defaults: build/native, build/win32, 10000. A build dir that is missing is
# skipped with a message. A misread fails the run.
set -uo pipefail
native=${1:-build/native}
win32=${2:-build/win32}
operations=${3:-10000}
here=$(cd "$(dirname "$0")/.." && pwd)
status=0

run() {
  echo "== $1: $2 workers x $operations operations"
  shift
  local workers=$1
  shift
  QM_LOAD_WORKERS=$workers QM_LOAD_OPERATIONS=$operations "$@" --gtest_brief=0 |
    grep -E '^\[load\]|FAILED|Failure|misread|missing|listed twice' || true
  return "${PIPESTATUS[0]}"
}

if [ -x "$native/tests/notes_load/notes_load_tests" ]; then
  run native 8 "$native/tests/notes_load/notes_load_tests" || status=1
else
  echo "no $native/tests/notes_load/notes_load_tests: build the native preset first" >&2
fi
if [ -f "$win32/tests/notes_load/notes_load_tests.exe" ]; then
  run "win32 under Wine" 4 "$here/cmake/wine-run.sh" "$win32/wineprefix" \
    "$win32/tests/notes_load/notes_load_tests.exe" || status=1
else
  echo "no $win32/tests/notes_load/notes_load_tests.exe: build the win32 preset first" >&2
fi
exit $status
