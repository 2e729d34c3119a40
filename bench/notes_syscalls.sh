#!/usr/bin/env bash
# System calls per operation and per export call of the notes benchmark's
# operations, counted with strace -c -f: each operation is run COUNT times
# and 0 times on a fresh copy of the same store (qm_notes_bench --calls), and
# the difference of the two totals is divided by COUNT.
#
#   bash bench/notes_syscalls.sh [build dir] [notes] [count] [disk|shm]
#
# Defaults: build/bench, 10000 notes, 200 operations, shm. Prints per engine
# and operation: system calls per operation, per export call (store and
# replace make one call, read four, miss one, delete three, a listing five
# per note)
# and the three most frequent calls per operation.
set -euo pipefail
build=${1:-build/bench}
notes=${2:-10000}
count=${3:-200}
medium=${4:-shm}
bench=$build/bench/qm_notes_bench
if [ ! -x "$bench" ]; then
  echo "no $bench: build with -DQM_BUILD_BENCH=ON first (SQLite: bash scripts/setup-bench.sh)" >&2
  exit 1
fi
if ! command -v strace >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then apt-get install -y strace >/dev/null; else sudo apt-get install -y strace >/dev/null; fi
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/qm_notes_syscalls.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The calls in a strace -c summary: "<name> <calls>" lines, and "total <calls>".
summary() {
  awk '/^-+/ { next } $1 ~ /^[0-9.]+$/ && NF >= 5 { print $NF, $4 }' "$1"
}

printf '%-12s %-8s %6s %7s %10s %12s  %s\n' engine op notes where calls/op calls/export "most frequent (per op)"
for engine in QmStore SQLite-FULL SQLite-WAL; do
  for op in store replace read miss list list1 delete; do
    [ "$engine" = QmStore ] && [ "$op" = list1 ] && continue
    runs=$count
    case $op in
      list | list1) runs=$(( count / 100 > 0 ? count / 100 : 1 )) ;;
      delete) [ "$runs" -gt $(( notes / 2 )) ] && runs=$(( notes / 2 )) ;;
    esac
    strace -c -f -o "$work/zero" "$bench" --calls "$engine" "$op" "$medium" "$notes" 0
    strace -c -f -o "$work/many" "$bench" --calls "$engine" "$op" "$medium" "$notes" "$runs"
    case $op in
      store | replace) exports=1 ;;
      read) exports=4 ;;
      miss) exports=1 ;;
      delete) exports=3 ;;
      list) exports=$(( 5 * notes + 1 )) ;;
      list1) exports=0 ;;
    esac
    summary "$work/zero" > "$work/zero.txt"
    summary "$work/many" > "$work/many.txt"
    awk -v runs="$runs" -v exports="$exports" -v engine="$engine" -v op="$op" -v notes="$notes" \
        -v where="$medium" '
      FNR == NR { zero[$1] = $2; next }
      { many[$1] = $2 }
      END {
        total = (many["total"] - zero["total"]) / runs
        n = 0
        for (k in many) if (k != "total") { d[k] = (many[k] - zero[k]) / runs; names[++n] = k }
        for (i = 1; i <= n; i++)
          for (j = i + 1; j <= n; j++)
            if (d[names[j]] > d[names[i]]) { t = names[i]; names[i] = names[j]; names[j] = t }
        detail = ""
        for (i = 1; i <= n && i <= 3; i++) detail = detail sprintf("%s %.1f  ", names[i], d[names[i]])
        per = exports > 0 ? sprintf("%12.2f", total / exports) : sprintf("%12s", "-")
        printf "%-12s %-8s %6d %7s %10.1f %s  %s\n", engine, op, notes, where, total, per, detail
      }' "$work/zero.txt" "$work/many.txt"
  done
done
