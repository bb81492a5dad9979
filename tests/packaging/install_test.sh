#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs a built tree into a temporary prefix and checks what a user of the installed copy
# sees: the files in place, a shared library that exports the C interface alone, a public header
# that stands alone in C and in C++ of every standard from C++11, the API reference of that
# header, the installed examples built with find_package and with pkg-config (with the
# compilers' default standards), talking to each other and stopping cleanly on SIGTERM, manual
# pages that render without warnings, systemd units that pass systemd-analyze verify, and the
# game's desktop launcher.
#
#   install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(realpath "$1")
build_dir=$(realpath "$2")

source "$(dirname "$0")/check_support.sh"

prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
pc_file=$(find "$prefix" -name qiro.pc)
[ -n "$pc_file" ] || { echo "FAIL: qiro.pc not installed" >&2; exit 1; }
libdir=$(PKG_CONFIG_PATH=$(dirname "$pc_file") pkg-config --variable=libdir qiro)

# Below DESTDIR, the tree names its final prefix, not the staging folder.
DESTDIR=$work/stage cmake --install "$build_dir" --prefix /usr >/dev/null
grep -qx 'prefix=/usr' "$work"/stage/usr/lib/*/pkgconfig/qiro.pc ||
    fail "qiro.pc installed below DESTDIR does not name the prefix /usr"
grep -q '^ExecStart=/usr/sbin/dtcpqiro ' "$work/stage/usr/lib/systemd/system/dtcpqiro.service" ||
    fail "dtcpqiro.service installed below DESTDIR does not start /usr/sbin/dtcpqiro"

echo "-- installed files"
for file in bin/qiro bin/phabdb games/gremgame sbin/dtcpqiro sbin/dqirotcp \
    include/qiro/qiro.h \
    share/man/man1/qiro.1 share/man/man3/qiro.3 share/man/man1/phabdb.1 share/man/man8/dtcpqiro.8 \
    share/man/man8/dqirotcp.8 share/man/man6/gremgame.6 \
    lib/systemd/system/dtcpqiro.service lib/systemd/system/dtcpqiro.socket \
    lib/systemd/system/dqirotcp@.service lib/sysusers.d/qiro.conf \
    share/applications/gremgame.desktop share/pixmaps/gremgame.png \
    share/doc/qiro/html/index.html share/doc/qiro/examples/library/CMakeLists.txt \
    share/doc/qiro/examples/library/Makefile share/doc/qiro/examples/library/echo_service.c \
    share/doc/qiro/examples/library/echo_caller.cpp; do
    [ -e "$prefix/$file" ] || fail "$file not installed"
done
for file in libqiro.so libqiro.so.1 libqiro.a cmake/Qiro/QiroConfig.cmake; do
    [ -e "$libdir/$file" ] || fail "$libdir/$file not installed"
done
soname=$(objdump -p "$libdir/libqiro.so" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libqiro.so.1 ] || fail "SONAME is '$soname', not libqiro.so.1"
# The shared library exports exactly the functions that qiro/qiro.h declares: no C++ name of
# the bus, nothing of the platform layer under it.
header=$prefix/include/qiro/qiro.h
declared=$(grep -o '^QIRO_API [^(]*(' "$header" | sed -E 's/.*[ *](qiro_[a-z_]+)[(]$/\1/' | sort)
exported=$(nm -D --defined-only "$libdir/libqiro.so" | awk '$2 != "A" { print $3 }' | sed 's/@.*//' | sort)
[ -n "$declared" ] || fail "no function declared in qiro/qiro.h"
if [ "$exported" != "$declared" ]; then
    fail "libqiro.so exports other names than qiro/qiro.h declares: $(comm -3 <(echo "$exported") <(echo "$declared") | tr -s '\t\n' '  ')"
fi
if [ "$(ls "$prefix/include/qiro")" != qiro.h ]; then
    fail "headers other than qiro.h installed: $(ls "$prefix/include/qiro")"
fi
for standard in c99 c11 c17; do
    echo '#include <qiro/qiro.h>' | cc -std=$standard -Wall -Wextra -Werror -pedantic -fsyntax-only \
        -I"$prefix/include" -x c - || fail "qiro/qiro.h does not compile as $standard"
done
for standard in c++11 c++14 c++17 c++20; do
    echo '#include <qiro/qiro.h>' | c++ -std=$standard -Wall -Wextra -Werror -pedantic -fsyntax-only \
        -I"$prefix/include" -x c++ - || fail "qiro/qiro.h does not compile as $standard"
done

echo "-- the installed examples built with find_package and with pkg-config"
examples=$prefix/share/doc/qiro/examples/library
# The reference has a page for every public header, with the header's own description (its
# build failed on any doxygen warning).
for header in "$prefix"/include/qiro/*.h; do
    name=$(basename "$header" .h)
    page=$prefix/share/doc/qiro/html/${name//_/__}_8h.html
    grep -q 'Detailed Description' "$page" 2>/dev/null ||
        fail "the API reference does not describe $name.h"
done
cp -r "$examples" "$work/examples-copy"
cmake -S "$work/examples-copy" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/with-cmake" >/dev/null || fail "examples do not build with find_package"
cp -r "$examples" "$work/with-make"
PKG_CONFIG_PATH="$libdir/pkgconfig" make -s -C "$work/with-make" ||
    fail "examples do not build with pkg-config"
# The static library alone (with the threads library and the C++ run time it names) makes a
# program as well, with the compilers' default standards.
c++ -I"$prefix/include" -o "$work/echo_caller_static" \
    "$examples/echo_caller.cpp" "$libdir/libqiro.a" -pthread ||
    fail "the caller does not link with the static library"
cc -I"$prefix/include" -o "$work/echo_service_static" "$examples/echo_service.c" \
    $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --static --libs qiro | sed "s|-lqiro|$libdir/libqiro.a|") ||
    fail "the C service does not link with the static library"
export LD_LIBRARY_PATH=$libdir
# (Outputs are taken whole before grep -q, which stops reading at the first match and would
# make the writer fail under pipefail.)
libraries=$(ldd "$work/with-make/echo_caller")
grep -q "libqiro.so.1 => $libdir/" <<<"$libraries" ||
    fail "the pkg-config build does not use the installed shared library"

export QIRO_RUNTIME_DIR=$work/bus
# run_pair SERVICE CALLER: the service offers sid 4242, the caller checks an echo and the
# description.
run_pair() {
    local service=$1 caller=$2
    start_service "$service" 4242
    local echo description
    echo=$(timeout 10 "$caller" 4242 1 "over the bus") || fail "$caller: echo call failed"
    [ "$echo" = "over the bus" ] || fail "$caller got '$echo' back, not 'over the bus'"
    description=$(timeout 10 "$caller" 4242 0) || fail "$caller: description call failed"
    [ "$description" = "echo: answers with the request" ] ||
        fail "$caller got the description '$description'"
    # SIGTERM stops the service loop: the service leaves the bus and the program ends with 0.
    kill -TERM "$service_pid"
    local status=0
    wait "$service_pid" || status=$?
    service_pid=
    [ "$status" = 0 ] || fail "$service ended with status $status on SIGTERM, not 0"
    if timeout 10 "$caller" 4242 1 "gone" 2>/dev/null; then
        fail "$service still answers after it stopped"
    fi
}
run_pair "$work/with-cmake/echo_service" "$work/with-make/echo_caller"
run_pair "$work/with-make/echo_service" "$work/with-cmake/echo_caller"
run_pair "$work/with-cmake/echo_service" "$work/echo_caller_static"
run_pair "$work/echo_service_static" "$work/with-cmake/echo_caller"
# With no service on the sid, the caller reports the failure.
if timeout 10 "$work/with-cmake/echo_caller" 4243 2>/dev/null; then
    fail "a call to a sid nobody offers was reported as success"
fi

echo "-- manual pages"
for page in "$prefix"/share/man/man*/*; do
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page") renders with warnings: $warnings"
    rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
    grep -q '^NAME' <<<"$rendered" || fail "$(basename "$page") has no NAME"
done

echo "-- systemd units"
units=$prefix/lib/systemd/system
for unit in dtcpqiro.service dtcpqiro.socket dqirotcp@example.service qiro-nats.service; do
    # The units name their manual pages, which verify looks up.
    report=$(cd "$units" && MANPATH=$prefix/share/man systemd-analyze verify "./$unit" 2>&1) ||
        report=${report:-verify failed}
    [ -z "$report" ] || fail "$unit: $report"
done

# systemd-analyze does not read options: the program itself must take those its unit gives.
exec_start=$(sed -n 's/^ExecStart=//p' "$units/dtcpqiro.service")
$exec_start --help >/dev/null || fail "dtcpqiro refuses the options of its unit: $exec_start"

# A stop waits for the drain, and the descriptors cover the caps: a connection holds three (its
# socket, its thread's wait set and wake-up), a bus instance up to forty (eight conversations of
# four descriptors, and large calls' buffers).
unit_value() { sed -n "s/^$1=//p" "$units/dtcpqiro.service"; }
drain=$(grep -o -- '--drain-timeout [0-9]*s' <<<"$exec_start" | grep -o '[0-9]*')
cap=$(grep -o -- '--max-connections [0-9]*' <<<"$exec_start" | grep -o '[0-9]*')
instances=$(grep -o -- '--max-bus-instances [0-9]*' <<<"$exec_start" | grep -o '[0-9]*')
[ -n "$drain" ] && [ "$(unit_value TimeoutStopSec)" -gt "$drain" ] ||
    fail "dtcpqiro.service: TimeoutStopSec is not longer than the drain time '$drain' s"
[ -n "$cap" ] && [ -n "$instances" ] &&
    [ "$(unit_value LimitNOFILE)" -ge $((3 * cap + 40 * instances + 64)) ] ||
    fail "dtcpqiro.service: LimitNOFILE does not cover the caps '$cap' and '$instances'"

echo "-- desktop launcher"
launcher=$(sed -n 's/^Exec=//p' "$prefix/share/applications/gremgame.desktop")
[ -x "$launcher" ] || fail "the desktop entry starts '$launcher', which is not installed"
# A wrong option makes the game print its usage and end with status 2, without a display; the
# launcher has made the data folder by then.
status=0
XDG_DATA_HOME=$work/data "$launcher" -Z >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "the launched game ended with status $status, not 2 (usage)"
[ -d "$work/data/pelm" ] || fail "the launcher did not make \$XDG_DATA_HOME/pelm"
status=0
env -u XDG_DATA_HOME HOME="$work/home" "$launcher" -Z >/dev/null 2>&1 || status=$?
[ -d "$work/home/.local/share/pelm" ] || fail "without XDG_DATA_HOME the launcher did not use ~/.local/share/pelm"

if [ "$failures" -ne 0 ]; then
    echo "$failures install checks failed" >&2
    exit 1
fi
echo "install checks passed"
