#!/usr/bin/env bash
# The install as a host developer uses it: the build tree installed into a
# temporary prefix holds exactly the expected files; the minimal Linux host
# of the installed docs/host-api.md builds against the installed pkg-config
# file and against the installed CMake package, and runs; the installed
# qmnotes loads the installed library; the completion offers its commands.
#
#   install_test.sh <build dir> <cmake> <C compiler> <version> <expected files>
# The expected files are relative to the prefix, one argument each; a "->"
# in one names the target of a symbolic link.
set -euo pipefail
test_name=install_test
source "$(dirname "${BASH_SOURCE[0]}")/host_run.sh"

build=$1 cmake=$2 cc=$3 version=$4
shift 4
work=$(mktemp -d "${QM_TEST_TMPDIR:-${TMPDIR:-/tmp}}/qm-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" ||
  fail "install failed: $(cat "$work/install.log")"

# Exactly the expected files, the links pointing where they should.
actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort |
  while read -r file; do
    if [ -L "$prefix/$file" ]; then echo "$file -> $(readlink "$prefix/$file")"; else echo "$file"; fi
  done)
expected=$(printf '%s\n' "$@" | sort)
[ "$actual" = "$expected" ] || fail "installed files differ from the expected ones:
$(diff <(echo "$expected") <(echo "$actual") || true)"

libdir=$(dirname "$(printf '%s\n' "$@" | grep -m1 'libqmstore\.so\.[0-9]*\.')")
readelf -d "$prefix/$libdir/libqmstore.so.$version" | grep -q 'Library soname: \[libqmstore\.so\.[0-9]*\]' ||
  fail "libqmstore.so.$version has no versioned soname"
[ "$("$prefix/bin/qmnotes" --version)" = "qmnotes $version" ] || fail "qmnotes --version: $("$prefix/bin/qmnotes" --version)"
[ "$("$prefix/bin/qmcheck" --version)" = "qmcheck $version" ] || fail "qmcheck --version: $("$prefix/bin/qmcheck" --version)"

# The installed qmnotes works with the installed library, found by its run
# path.
qmnotes_session "$prefix/bin/qmnotes" "$work/qmnotes"
loaded=$(QMSTORE_DIR=$work/qmnotes/store loaded_library "$prefix/bin/qmnotes" list)
[ "$loaded" = "$prefix/bin/../$libdir/libqmstore.so.1" ] || [ "$loaded" = "$prefix/$libdir/libqmstore.so.1" ] ||
  fail "the installed qmnotes loaded ${loaded:-no library}, not the installed one"

# The man pages are well-formed and carry the version.
for page in qmnotes.1 qmcheck.1; do
  file=$prefix/share/man/man1/$page
  warnings=$(groff -man -Tutf8 -ww -z "$file" 2>&1) || fail "groff failed on $page: $warnings"
  [ -z "$warnings" ] || fail "$page: $warnings"
  head -1 "$file" | grep -qF "QmStore $version" || fail "$page does not carry the version $version"
done

extract_host "$prefix/share/doc/qmstore/host-api.md" "$work/host.c"

# Against the pkg-config file.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion qmstore)" = "$version" ] || fail "pkg-config gives version $(pkg-config --modversion qmstore)"
read -r -a flags <<<"$(pkg-config --cflags --libs qmstore)"
"$cc" -Wall -Wextra -Werror "$work/host.c" -o "$work/host-pc" "${flags[@]}" \
  -Wl,-rpath,"$(pkg-config --variable=libdir qmstore)" || fail "the host did not build with pkg-config"
mkdir -p "$work/run-pc"
run_host "$work/run-pc" "$work/host-pc"

# Against the CMake package.
mkdir -p "$work/cmake-host"
cp "$work/host.c" "$work/cmake-host/host.c"
cat >"$work/cmake-host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(host C)
find_package(QmStore $version EXACT REQUIRED CONFIG)
add_executable(host host.c)
target_compile_options(host PRIVATE -Wall -Wextra -Werror)
target_link_libraries(host PRIVATE QmStore::qmstore)
CMAKE
"$cmake" -S "$work/cmake-host" -B "$work/cmake-host/build" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake-host.log" 2>&1 ||
  fail "the host did not configure with the CMake package: $(cat "$work/cmake-host.log")"
"$cmake" --build "$work/cmake-host/build" >>"$work/cmake-host.log" 2>&1 ||
  fail "the host did not build with the CMake package: $(cat "$work/cmake-host.log")"
mkdir -p "$work/run-cmake"
run_host "$work/run-cmake" "$work/cmake-host/build/host"

# The completion: the commands of the installed qmnotes, and the options of
# one.
complete_words() {
  PATH=$prefix/bin:$PATH bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _qmnotes
    printf "%s\n" "${COMPREPLY[@]}"' completion \
    "$prefix/share/bash-completion/completions/qmnotes" "$@"
}
offered=$(complete_words qmnotes "")
for command in set get del list backup watch check repair help --version; do
  grep -qx -- "$command" <<<"$offered" || fail "completion does not offer $command: $offered"
done
# One case per line: the words, then what is offered (space-separated).
while IFS='|' read -r words want; do
  read -r -a typed <<<"$words"
  got=$(complete_words qmnotes "${typed[@]}" | paste -sd' ' -)
  [ "$got" = "$want" ] || fail "completion of 'qmnotes $words' offers '$got', not '$want'"
done <<'CASES'
ch|check
list --|--json
list -|--json
get -|--no-deref
import --r|--replace
help ba|backup
CASES

echo "install_test: installed, hosts built with pkg-config and the CMake package ran, qmnotes $version works"
