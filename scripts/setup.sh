#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, as root.
# Safe to run again: apt-get is used only when a package is missing.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

# Native toolchain, GoogleTest (library and sources for the cross build),
# Google Benchmark, the mingw-w64 i686 cross compiler and 32-bit Wine; for
# the install and package tests pkg-config, dpkg-dev (the Debian package's
# dependencies), groff (the man pages) and icoutils (wrestool, which shows
# the DLL's version resource).
packages=(
  cmake
  g++
  make
  ninja-build
  util-linux
  libgtest-dev
  googletest
  libbenchmark-dev
  g++-mingw-w64-i686
  g++-mingw-w64-i686-posix
  wine
  wine32:i386
  pkg-config
  dpkg-dev
  groff-base
  icoutils
)

installed() {
  [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" = "ii " ]
}

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: must run as root to install packages" >&2
  missing_any=0
  for p in "${packages[@]}"; do
    installed "$p" || { echo "setup: missing $p" >&2; missing_any=1; }
  done
  exit "$missing_any"
fi

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: adding the i386 architecture"
  dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ] && [ "$need_update" -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]:-(none)}"
apt-get update
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
echo "setup: done"
