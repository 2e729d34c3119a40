# Shared by the install and package tests (sourced): failing, the minimal
# Linux host of docs/host-api.md taken from the documentation, and running a
# host on a throwaway store while its watcher is given changes to report.

fail() {
  echo "$test_name: $*" >&2
  exit 1
}

# extract_host <host-api.md> <host.c>: the C program of the section "A
# minimal host in C: Linux".
extract_host() {
  awk '/^## A minimal host in C: Linux/ { section = 1; next }
       /^## / { section = 0 }
       section && /^```c$/ { code = 1; next }
       code && /^```$/ { exit }
       code { print }' "$1" >"$2"
  grep -q 'int main' "$2" || fail "no Linux host found in $1"
}

# run_host <work folder> <program>: runs the host with its own store,
# profile and watched folder. The host waits for three change reports of the
# watcher; a file is made and removed in the watched folder over and over
# until the host has had them and ended. Checks its output and exit status.
run_host() {
  local work=$1 program=$2
  local watched=$work/watched
  mkdir -p "$watched" "$work/config"
  QMSTORE_DIR=$work/store XDG_CONFIG_HOME=$work/config QMSTORE_WATCH=$watched \
    "$program" >"$work/host.out" 2>"$work/host.err" &
  local pid=$! rounds=0
  local probe=$watched/probe
  while kill -0 "$pid" 2>/dev/null; do
    rounds=$((rounds + 1))
    if [ "$rounds" -gt 200000 ]; then
      kill "$pid"
      fail "$program reported no changes of $watched"
    fi
    : >"$probe"
    rm -f "$probe"
  done
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "$program ended with status $status: $(cat "$work/host.err")"
  local expected
  expected=$(printf 'read: second draft\n/home/me/todo.md\tcall the printer\nsomething changed\nsomething changed\nsomething changed')
  [ "$(cat "$work/host.out")" = "$expected" ] ||
    fail "$program printed:
$(cat "$work/host.out")
expected:
$expected"
}

# qmnotes_session <qmnotes> <work folder>: a short session on a throwaway
# store: store, read, list, delete, check.
qmnotes_session() {
  local qmnotes=$1 work=$2
  export QMSTORE_DIR=$work/store XDG_CONFIG_HOME=$work/config QMSTORE_WATCH=$work/watched
  mkdir -p "$work/watched"
  "$qmnotes" set /home/me/report.txt "second draft" || fail "qmnotes set failed"
  "$qmnotes" set /home/me/todo.md "call the printer" || fail "qmnotes set failed"
  [ "$("$qmnotes" get /home/me/report.txt)" = "second draft" ] || fail "qmnotes get read another note"
  "$qmnotes" del /home/me/report.txt || fail "qmnotes del failed"
  local status=0
  "$qmnotes" get /home/me/report.txt >/dev/null 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "qmnotes get of a deleted note ended with $status, not 1"
  [ "$("$qmnotes" list)" = "$(printf '/home/me/todo.md\tcall the printer')" ] || fail "qmnotes list: $("$qmnotes" list)"
  "$qmnotes" check >/dev/null || fail "qmnotes check found the store damaged"
  [ -f "$work/store/qm.db" ] && [ -f "$work/store/qm.idx" ] || fail "the store is not in QMSTORE_DIR"
  unset QMSTORE_DIR XDG_CONFIG_HOME QMSTORE_WATCH
}

# loaded_library <program> <arguments...>: the file the dynamic loader ran
# the initialiser of libqmstore.so.1 from.
loaded_library() {
  LD_DEBUG=files "$@" 2>&1 >/dev/null | sed -n 's/.*calling init: \(.*libqmstore\.so\.[0-9.]*\)$/\1/p' | head -1
}
