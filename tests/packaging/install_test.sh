#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and checks what a user of the installed copy
# sees: the files in place, public headers that stand alone, the examples built with
# find_package and with pkg-config and talking to each other, manual pages that render without
# warnings, systemd units that pass systemd-analyze verify, and the game's desktop launcher.
#
#   install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(realpath "$1")
build_dir=$(realpath "$2")

work=$(mktemp -d)
service_pid=
cleanup() {
    if [ -n "$service_pid" ]; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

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
    include/qiro/bus/bus_instance.h include/qiro/bus/service.h include/qiro/bus/message_header.h \
    include/qiro/bus/buffer_piece.h include/qiro/bus/node_list.h \
    share/man/man1/qiro.1 share/man/man1/phabdb.1 share/man/man8/dtcpqiro.8 \
    share/man/man8/dqirotcp.8 share/man/man6/gremgame.6 \
    lib/systemd/system/dtcpqiro.service lib/systemd/system/dtcpqiro.socket \
    lib/systemd/system/dqirotcp@.service lib/sysusers.d/qiro.conf \
    share/applications/gremgame.desktop share/pixmaps/gremgame.png; do
    [ -e "$prefix/$file" ] || fail "$file not installed"
done
for file in libqiro.so libqiro.so.1 libqiro.a cmake/Qiro/QiroConfig.cmake; do
    [ -e "$libdir/$file" ] || fail "$libdir/$file not installed"
done
soname=$(objdump -p "$libdir/libqiro.so" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libqiro.so.1 ] || fail "SONAME is '$soname', not libqiro.so.1"
# The shared library exports the bus's names only, none of the platform layer under it.
if nm -D --defined-only "$libdir/libqiro.so" | c++filt | awk '$2 != "A"' | grep -v 'qiro::'; then
    fail "libqiro.so exports names outside the qiro namespace (above)"
fi
if grep -rn 'platform/' "$prefix/include"; then
    fail "installed headers include the platform layer (above)"
fi
for header in "$prefix"/include/qiro/bus/*.h; do
    echo "#include \"bus/$(basename "$header")\"" |
        c++ -std=c++20 -fsyntax-only -I"$prefix/include/qiro" -x c++ - ||
        fail "$(basename "$header") does not compile on its own"
done

echo "-- examples built with find_package and with pkg-config"
cmake -S "$source_dir/examples" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/with-cmake" >/dev/null || fail "examples do not build with find_package"
mkdir "$work/with-make"
cp "$source_dir"/examples/{Makefile,*.cpp} "$work/with-make"
PKG_CONFIG_PATH="$libdir/pkgconfig" make -s -C "$work/with-make" ||
    fail "examples do not build with pkg-config"
# The static library alone (with the threads library) makes a program as well.
c++ -std=c++20 -I"$prefix/include/qiro" -o "$work/echo_caller_static" \
    "$source_dir/examples/echo_caller.cpp" "$libdir/libqiro.a" -pthread ||
    fail "the caller does not link with the static library"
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
    local service=$1 caller=$2 ready=$work/ready
    "$service" 4242 >"$ready" &
    service_pid=$!
    for _ in $(seq 100); do
        grep -q 'offering sid 4242' "$ready" && break
        sleep 0.05
    done
    grep -q 'offering sid 4242' "$ready" || fail "$service did not start"
    local echo description
    echo=$(timeout 10 "$caller" 4242 1 "over the bus") || fail "$caller: echo call failed"
    [ "$echo" = "over the bus" ] || fail "$caller got '$echo' back, not 'over the bus'"
    description=$(timeout 10 "$caller" 4242 0) || fail "$caller: description call failed"
    [ "$description" = "echo: answers with the request" ] ||
        fail "$caller got the description '$description'"
    kill "$service_pid"
    wait "$service_pid" 2>/dev/null || true
    service_pid=
}
run_pair "$work/with-cmake/echo_service" "$work/with-make/echo_caller"
run_pair "$work/with-make/echo_service" "$work/with-cmake/echo_caller"
run_pair "$work/with-cmake/echo_service" "$work/echo_caller_static"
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

# A stop waits for the drain, and the descriptors cover the connection cap (eight each).
unit_value() { sed -n "s/^$1=//p" "$units/dtcpqiro.service"; }
drain=$(grep -o -- '--drain-timeout [0-9]*s' <<<"$exec_start" | grep -o '[0-9]*')
cap=$(grep -o -- '--max-connections [0-9]*' <<<"$exec_start" | grep -o '[0-9]*')
[ -n "$drain" ] && [ "$(unit_value TimeoutStopSec)" -gt "$drain" ] ||
    fail "dtcpqiro.service: TimeoutStopSec is not longer than the drain time '$drain' s"
[ -n "$cap" ] && [ "$(unit_value LimitNOFILE)" -ge $((8 * cap + 64)) ] ||
    fail "dtcpqiro.service: LimitNOFILE does not cover the connection cap '$cap'"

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
