#!/usr/bin/env python3
"""Side-by-side tables of two benchmark runs (before and after a change).

  compare.py BEFORE.json AFTER.json [MORE_BEFORE.json MORE_AFTER.json ...]
      qm_keyfile_bench output (--benchmark_format=json or --benchmark_out);
      with several pairs, the best ops/s of each side is shown.
  compare.py --syscalls BEFORE.txt AFTER.txt
      syscalls.sh output.

Prints Markdown tables.
"""
import json
import re
import sys


def load_bench(path):
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name = re.sub(r"/iterations:\d+$", "", b["name"])
        rows[name] = b
    return rows


def best(runs, name, key):
    values = [r[name][key] for r in runs if name in r and key in r[name]]
    return max(values) if values else None


def compare_bench(paths):
    if len(paths) % 2 != 0:
        sys.exit("give before and after files in pairs")
    before = [load_bench(p) for p in paths[0::2]]
    after = [load_bench(p) for p in paths[1::2]]
    names = list(after[0].keys())
    print("| operation | mode | frames | keys | ops/s before | ops/s after | after/before "
          "| file ops/op before | file ops/op after |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for name in names:
        op, mode, frames, keys = name.split("/")
        b = best(before, name, "items_per_second")
        a = best(after, name, "items_per_second")
        fb = best(before, name, "file_ops_per_op")
        fa = best(after, name, "file_ops_per_op")
        ratio = f"{a / b:.2f}" if a and b else "-"
        print(f"| {op} | {mode} | {frames} | {int(keys):,} | "
              f"{b:,.0f} | {a:,.0f} | {ratio} | {fb:.2f} | {fa:.2f} |"
              if b and a else f"| {op} | {mode} | {frames} | {keys} | - | - | - | - | - |")


def load_syscalls(path):
    rows = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or parts[0] == "op":
                continue
            key = tuple(parts[:4])
            detail = dict(zip(parts[5::2], (float(v) for v in parts[6::2])))
            rows[key] = (float(parts[4]), detail)
    return rows


def compare_syscalls(before_path, after_path):
    before = load_syscalls(before_path)
    after = load_syscalls(after_path)
    print("| operation | mode | frames | keys | syscalls/op before | syscalls/op after "
          "| before by name | after by name |")
    print("|---|---|---:|---:|---:|---:|---|---|")
    for key, (total, detail) in after.items():
        if key not in before:
            continue
        btotal, bdetail = before[key]

        def show(d):
            return ", ".join(f"{n} {v:.2f}" for n, v in d.items())

        op, mode, frames, keys = key
        print(f"| {op} | {mode} | {frames} | {int(keys):,} | {btotal:.2f} | {total:.2f} "
              f"| {show(bdetail)} | {show(detail)} |")


def main(argv):
    if len(argv) == 3 and argv[0] == "--syscalls":
        compare_syscalls(argv[1], argv[2])
    elif len(argv) >= 2:
        compare_bench(argv)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
