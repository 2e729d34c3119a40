#!/usr/bin/env bash
# Installs what the benchmarks need beyond scripts/setup.sh on Debian 12, as
# root: SQLite 3 (headers and library) for the notes benchmark's comparison,
# and strace for the system-call counts. The product never uses either.
# Safe to run again: apt-get is used only when a package is missing.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
packages=(libsqlite3-dev strace)

installed() {
  [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" = "ii " ]
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup-bench: all packages present"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "setup-bench: must run as root to install ${missing[*]}" >&2
  exit 1
fi
echo "setup-bench: installing ${missing[*]}"
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
echo "setup-bench: done"
