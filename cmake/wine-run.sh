#!/usr/bin/env bash
# Runs one Windows test executable under Wine; the cross-compiling emulator
# of the win32 build:
#   wine-run.sh <wine-prefix-dir> <program.exe> [arguments...]
# The prefix is made on first use: 32-bit, with the null graphics driver so
# that windows and menus work without a display. The program's exit status
# is passed through.
#
# Wine keeps a server and a few system processes (services, explorer, ...)
# alive between programs. Whatever starts them hands them its open files, and
# ctest waits until every holder of a test's output pipe has gone. So the
# server and those processes are started here first, detached, with no open
# files of the test; the tests then only connect to them.
set -u

if [ $# -lt 2 ]; then
  echo "usage: wine-run.sh <wine-prefix-dir> <program.exe> [arguments...]" >&2
  exit 2
fi
prefix=$1
shift

for tool in wine wineboot wineserver flock setsid; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "[wine] '$tool' not found: the win32 tests need 32-bit Wine" \
      "(Debian packages wine and wine32:i386); run: bash scripts/setup.sh" >&2
    exit 127
  fi
done

mkdir -p "$(dirname "$prefix")" || exit 1
prefix=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")

export WINEPREFIX=$prefix
export WINEARCH=win32
export WINEDEBUG=-all
# Nothing here needs .NET or HTML: skip the Mono and Gecko installers.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# Seconds the server stays up after the last program has gone: long enough to
# carry it from one test to the next, short enough not to linger long.
linger=15
# Names the set-up below; a prefix made by an older set-up is made anew.
ready=$prefix/.qm-prefix-v2

# Runs a command detached from this script's open files and session.
detached() {
  setsid -w "$@" </dev/null >/dev/null 2>&1 9>&-
}

make_prefix() {
  echo "[wine] creating Wine prefix $prefix" >&2
  rm -rf "$prefix"
  detached wineboot -i ||
    { echo "[wine] 'wineboot -i' failed (is 32-bit Wine, package wine32:i386, installed?)" >&2; return 1; }
  detached wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f ||
    { echo "[wine] could not select the null graphics driver" >&2; return 1; }
  # A crashing program gets a backtrace on stderr and ends; the crash dialog
  # would wait for a click that never comes.
  detached wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f ||
    { echo "[wine] could not turn off the crash dialog" >&2; return 1; }
  # Stop the server so that the registry is on disk and the next start uses
  # the null driver.
  detached wineserver -k
  detached wineserver -w
  touch "$ready"
}

exec 9>"$prefix.lock" || exit 1
flock 9
if [ ! -e "$ready" ]; then
  make_prefix || exit 1
fi
detached wineserver -p"$linger"
case $? in
  0) detached wine cmd /c exit ;;  # a fresh server: start the system processes now
  2) ;;                             # already running
  *) echo "[wine] could not start wineserver" >&2 ;;
esac
flock -u 9
exec 9>&-

case $1 in
  */*) [ -f "$1" ] || { echo "[wine] no such program: $1" >&2; exit 127; } ;;
esac
# A test folder given as a Unix path is handed to the program as the Wine
# drive that maps the Unix root.
case ${QM_TEST_TMPDIR:-} in
  /*) export QM_TEST_TMPDIR="Z:${QM_TEST_TMPDIR//\//\\}" ;;
esac

echo "[wine] running $(basename "$1")" >&2
exec wine "$@"
