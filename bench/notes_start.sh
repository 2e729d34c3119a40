#!/usr/bin/env bash
# Start-up of a host process beside SQLite: a new process that loads the
# store, reads one note and exits (qm_notes_start), timed from outside, on a
# disk folder and in /dev/shm, at the given note counts. With hyperfine
# installed it does the timing; otherwise each side is run in turn, `runs`
# times, and the median wall time of a run is printed with the ratio.
#
#   bash bench/notes_start.sh [build dir] [runs] [notes...]
#
# Defaults: build/bench, 30 runs, 1000 and 100000 notes. The disk folder is
# QM_BENCH_DISK_DIR, else /var/tmp.
set -euo pipefail
build=${1:-build/bench}
runs=${2:-30}
shift $(( $# > 2 ? 2 : $# ))
counts=("$@")
[ ${#counts[@]} -eq 0 ] && counts=(1000 100000)
bench=$build/bench/qm_notes_bench
start=$build/bench/qm_notes_start
for program in "$bench" "$start"; do
  if [ ! -x "$program" ]; then
    echo "no $program: build with -DQM_BUILD_BENCH=ON first (SQLite: bash scripts/setup-bench.sh)" >&2
    exit 1
  fi
done

# Median wall milliseconds of one run of each of two commands, run in turn.
paired() {
  local a=() b=() i t0 t1
  for (( i = 0; i < runs + 3; i++ )); do
    t0=$EPOCHREALTIME; eval "$1" >/dev/null 2>&1; t1=$EPOCHREALTIME
    (( i >= 3 )) && a+=("$(echo "($t1 - $t0) * 1000" | bc -l)")
    t0=$EPOCHREALTIME; eval "$2" >/dev/null 2>&1; t1=$EPOCHREALTIME
    (( i >= 3 )) && b+=("$(echo "($t1 - $t0) * 1000" | bc -l)")
  done
  local ma mb
  ma=$(printf '%s\n' "${a[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  mb=$(printf '%s\n' "${b[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  printf 'QmStore %.2f ms   SQLite %.2f ms   QmStore/SQLite %.3f   (median of %d)\n' \
    "$ma" "$mb" "$(echo "$ma / $mb" | bc -l)" "$runs"
}
disk=${QM_BENCH_DISK_DIR:-/var/tmp}
folders=()
trap 'rm -rf "${folders[@]}"' EXIT
for medium in disk shm; do
  root=$([ $medium = disk ] && echo "$disk" || echo /dev/shm)
  for notes in "${counts[@]}"; do
    work=$(mktemp -d "$root/qm_notes_start.XXXXXX")
    folders+=("$work")
    mkdir -p "$work/watch" "$work/config"
    path=$("$bench" --keep QmStore "$notes" "$work/store")
    "$bench" --keep SQLite-FULL "$notes" "$work/sqlite" >/dev/null
    echo "== start-up, $medium, $notes notes: A = QmStore, B = SQLite"
    a="'$start' qmstore '$work/store' '$path'"
    b="'$start' sqlite '$work/sqlite/notes.sqlite' '$path'"
    if command -v hyperfine >/dev/null 2>&1; then
      hyperfine -N -w 3 -r "$runs" "$a" "$b"
    else
      paired "$a" "$b"
    fi
  done
done
