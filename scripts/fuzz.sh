#!/usr/bin/env bash
# Fuzzes the notes store with damaged store files: installs clang and
# libFuzzer when missing (Debian 12), builds the fuzzer, and
# runs it from the seed corpus in fuzz/corpus.
#
#   bash scripts/fuzz.sh [executions] [workers]
#
# executions  total inputs to run (default 10000000); 0 runs until stopped
# workers     fuzzer processes side by side (default 1), sharing the work
#
# Environment:
#   QM_FUZZ_BUILD    the build folder (default build/fuzz)
#   QM_FUZZ_SECONDS  stop after this many seconds instead (per worker)
#   QM_FUZZ_WORKDIR  where the growing corpus, crashes and logs go
#                    (default build/fuzz/work)
#   QM_FUZZ_TIMEOUT  seconds after which one input counts as a hang (10)
#   QM_FUZZ_KEEP_GOING  non-empty: go on past hangs and crashes (libFuzzer's
#                    fork mode), keeping each in the artifacts
#   QM_FUZZ_KNOWN_FAULTS  the faults to count instead of stopping at, comma-
#                    separated (default: those in fuzz/known_faults.txt;
#                    empty: stop at every fault)
#
# Faults that are reported but not yet mended are listed in
# fuzz/known_faults.txt; the fuzzer counts them instead of stopping at them.
# A crash, hang or sanitizer report stops the run and leaves the input in
# the work folder as crash-*, timeout-* or leak-*; keep it in
# fuzz/regressions/unfixed until it is mended, then in fuzz/regressions.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

executions=${1:-10000000}
workers=${2:-1}
build=${QM_FUZZ_BUILD:-build/fuzz}
work=${QM_FUZZ_WORKDIR:-$build/work}
timeout=${QM_FUZZ_TIMEOUT:-10}

# clang with its runtime libraries (libFuzzer, the sanitizers).
fuzzer_works() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local probe
  probe=$(mktemp -d)
  printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' \
    >"$probe/probe.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
    >/dev/null 2>&1
  local status=$?
  rm -rf "$probe"
  return $status
}

if ! fuzzer_works; then
  echo "fuzz: installing clang and its runtime libraries"
  if [ "$(id -u)" -ne 0 ]; then
    echo "fuzz: clang with libFuzzer is missing; run as root to install it" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends clang libclang-rt-dev llvm
  fuzzer_works || { echo "fuzz: clang still cannot build a fuzzer" >&2; exit 1; }
fi
for tool in cmake ninja; do
  command -v "$tool" >/dev/null 2>&1 || { echo "fuzz: $tool missing: bash scripts/setup.sh" >&2; exit 1; }
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQM_BUILD_FUZZ=ON -DQM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${QM_FUZZ_BUILD_JOBS:-6}" --target notes_fuzzer make_fuzz_corpus

mkdir -p "$work/corpus" "$work/artifacts"
if [ -n "${QM_FUZZ_KNOWN_FAULTS+set}" ]; then
  known=$QM_FUZZ_KNOWN_FAULTS
else
  known=$(grep -v '^#' fuzz/known_faults.txt 2>/dev/null | awk 'NF { print $1 }' | paste -sd, -)
fi
export QM_FUZZ_KNOWN_FAULTS=$known
# Store folders on a memory-backed file system when there is one: the store
# writes through to the disk.
if [ -z "${QM_TEST_TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export QM_TEST_TMPDIR=/dev/shm
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

args=(-timeout="$timeout" -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix="$work/artifacts/")
[ -n "${QM_FUZZ_SECONDS:-}" ] && args+=(-max_total_time="$QM_FUZZ_SECONDS")
if [ -n "${QM_FUZZ_KEEP_GOING:-}" ]; then
  # libFuzzer's fork mode: the workers are its child processes, and a hang
  # or crash is kept in the artifacts while the run goes on.
  args+=(-fork="$workers" -ignore_timeouts=1 -ignore_crashes=1 -ignore_ooms=1)
  workers=1
fi

echo "fuzz: $executions executions, $workers worker(s), known faults: ${known:-none}"
start=$(date +%s)
status=0
if [ "$workers" -le 1 ]; then
  [ "$executions" -gt 0 ] && args+=(-runs="$executions")
  set +e
  "$build/fuzz/notes_fuzzer" "${args[@]}" "$work/corpus" fuzz/corpus 2>&1 |
    tee "$work/fuzz.log" | grep -E '^#[0-9]+.*(pulse|DONE|INITED)|^stat::|ERROR|Test unit'
  status=${PIPESTATUS[0]}
  set -e
else
  # Each worker runs its share; they pick up each other's finds through the
  # shared corpus folder when they reload it.
  share=$(( executions > 0 ? (executions + workers - 1) / workers : 0 ))
  [ "$share" -gt 0 ] && args+=(-runs="$share")
  pids=()
  for ((w = 0; w < workers; ++w)); do
    "$build/fuzz/notes_fuzzer" "${args[@]}" -reload=60 "$work/corpus" fuzz/corpus \
      >"$work/fuzz-$w.log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || status=$?
  done
  grep -h '^stat::number_of_executed_units' "$work"/fuzz-*.log | awk '{ s += $2 } END { print "fuzz: executed", s }'
  grep -l -E 'ERROR|deadly signal|Test unit written' "$work"/fuzz-*.log || true
fi
elapsed=$(( $(date +%s) - start ))
echo "fuzz: finished in ${elapsed}s with status $status; inputs kept in $work/artifacts:"
ls "$work/artifacts"
exit "$status"
