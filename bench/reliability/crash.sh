#!/usr/bin/env bash
# The long form of the crash figures: a host process changing notes through
# libqmstore.so is killed at random moments KILLS times (500 by default) on
# one store; after each kill the store is checked, repaired when needed, and
# compared with what the host was told was stored.
#   bash bench/reliability/crash.sh [KILLS] [BUILD_DIR]
# The build directory (default build/native) must have the native targets
# built (notes_crash_tests, crash_child, qmstore).
set -eu
kills=${1:-500}
build=${2:-build/native}
test=$build/tests/notes_reliability/notes_crash_tests
if [ ! -x "$test" ]; then
  echo "crash.sh: $test not built (cmake --build $build --target notes_crash_tests)" >&2
  exit 2
fi
QM_CRASH_KILLS=$kills "$test" --gtest_brief=0 | grep -E '^\[ figures|FAILED|PASSED|Failure'
