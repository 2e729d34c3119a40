#!/usr/bin/env bash
# System calls per operation of the benchmark's workloads, counted with strace
# around the measured part of qm_keyfile_syscalls (see keyfile_syscalls.cpp).
#
#   bash bench/syscalls.sh [build dir] [key counts...]
#
# Defaults: build/bench, and 10000 keys. Prints one line per workload: the
# operation, mode, cache frames, keys, system calls per operation, and the
# calls per operation by name. The file goes to QM_BENCH_DIR or /dev/shm, as
# for the benchmark.
set -euo pipefail
build=${1:-build/bench}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10000)
probe=$build/bench/qm_keyfile_syscalls
if [ ! -x "$probe" ]; then
  echo "no $probe: build with -DQM_BUILD_BENCH=ON first" >&2
  exit 1
fi
if ! command -v strace >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then apt-get install -y strace >/dev/null; else sudo apt-get install -y strace >/dev/null; fi
fi
trace=$(mktemp "${TMPDIR:-/tmp}/qm_syscalls.XXXXXX")
trap 'rm -f "$trace"' EXIT

printf '%-7s %-9s %6s %7s %9s  %s\n' op mode frames keys calls/op "by name (per op)"
for keys in "${counts[@]}"; do
  for op in insert lookup scan delete; do
    for mode in shared exclusive; do
      for frames in 16 1024; do
        ops=$(strace -f -o "$trace" "$probe" "$op" "$mode" "$frames" "$keys")
        # Calls between the two getppid() markers; a call split by another
        # process's output ("<unfinished ...>" then "resumed>") counts once.
        awk -v ops="$ops" -v op="$op" -v mode="$mode" -v frames="$frames" -v keys="$keys" '
          /getppid\(/ { marks++; next }
          marks != 1 || /resumed>/ || /^[0-9]+ +(\+\+\+|---)/ { next }
          {
            line = $0
            sub(/^[0-9]+ +/, "", line)
            name = line
            sub(/\(.*/, "", name)
            if (name == "fcntl" && match(line, /F_[A-Z_]+/)) name = name "(" substr(line, RSTART, RLENGTH) ")"
            count[name]++
            total++
          }
          END {
            detail = ""
            n = 0
            for (k in count) names[++n] = k
            for (i = 1; i <= n; i++)
              for (j = i + 1; j <= n; j++)
                if (count[names[j]] > count[names[i]]) { t = names[i]; names[i] = names[j]; names[j] = t }
            for (i = 1; i <= n; i++) detail = detail sprintf("%s %.2f  ", names[i], count[names[i]] / ops)
            printf "%-7s %-9s %6d %7d %9.2f  %s\n", op, mode, frames, keys, total / ops, detail
          }' "$trace"
      done
    done
  done
done
