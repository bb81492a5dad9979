#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the Debian packages from a built tree (scripts/deb, as `make deb` does) and checks them
# without installing them: each package's contents and dependencies, lintian without errors,
# the examples of libqiro-dev built against the unpacked library packages, and a game program
# that still carries its widget database after stripping.
#
#   deb_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(realpath "$1")
build_dir=$(realpath "$2")

source "$(dirname "$0")/check_support.sh"

"$source_dir/scripts/deb" "$build_dir" "$work/debs" >"$work/deb.log" 2>&1 || {
    cat "$work/deb.log" >&2
    echo "FAIL: scripts/deb failed" >&2
    exit 1
}
version=$(dpkg-parsechangelog -l "$source_dir/packaging/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
# The package file, of this architecture or of all.
deb() {
    local file=$work/debs/$1_${version}_${arch}.deb
    [ -f "$file" ] || file=$work/debs/$1_${version}_all.deb
    echo "$file"
}

# Package, then the files it must carry (patterns for grep -x on dpkg-deb -c's paths).
expected_contents=(
    "libqiro1 ./usr/lib/$multiarch/libqiro.so.1 ./usr/lib/$multiarch/libqiro.so.1.0.0"
    "libqiro-dev ./usr/include/qiro/qiro.h ./usr/lib/$multiarch/libqiro.so ./usr/lib/$multiarch/libqiro.a
     ./usr/lib/$multiarch/pkgconfig/qiro.pc ./usr/lib/$multiarch/cmake/Qiro/QiroConfig.cmake
     ./usr/lib/$multiarch/cmake/Qiro/QiroTargets.cmake ./usr/share/man/man3/qiro.3.gz
     ./usr/share/doc/libqiro-dev/html/index.html ./usr/share/doc/libqiro-dev/html/qiro_8h.html
     ./usr/share/doc/libqiro-dev/examples/CMakeLists.txt ./usr/share/doc/libqiro-dev/examples/Makefile
     ./usr/share/doc/libqiro-dev/examples/echo_service.c
     ./usr/share/doc/libqiro-dev/examples/echo_caller.cpp"
    "qiro-gateways ./usr/sbin/dtcpqiro ./usr/sbin/dqirotcp ./lib/systemd/system/dtcpqiro.service
     ./lib/systemd/system/dtcpqiro.socket ./lib/systemd/system/dqirotcp@.service
     ./usr/lib/sysusers.d/qiro.conf ./etc/qiro/ ./usr/share/man/man8/dtcpqiro.8.gz
     ./usr/share/man/man8/dqirotcp.8.gz ./usr/share/doc/qiro-gateways/copyright"
    "python3-qiro ./usr/lib/python3/dist-packages/qiro/__init__.py
     ./usr/lib/python3/dist-packages/qiro/__main__.py"
    "qiro-nats ./usr/sbin/qiro-nats ./lib/systemd/system/qiro-nats.service
     ./usr/share/man/man8/qiro-nats.8.gz ./usr/share/doc/qiro-nats/examples/qiro-nats-example.conf"
    "qiro-tools ./usr/bin/qiro ./usr/bin/phabdb ./usr/share/man/man1/qiro.1.gz
     ./usr/share/man/man1/phabdb.1.gz"
    "pelm ./usr/games/gremgame ./usr/share/man/man6/gremgame.6.gz
     ./usr/share/applications/gremgame.desktop ./usr/share/pixmaps/gremgame.png
     ./usr/libexec/gremgame/gremgame-in-data-folder"
)
# Package, then packages its Depends must name.
expected_depends=(
    "libqiro1 libc6 libstdc++6"
    "libqiro-dev libqiro1"
    "python3-qiro python3 libqiro1"
    "qiro-gateways libc6 libstdc++6"
    "qiro-nats qiro-gateways libnats3.4"
    "qiro-tools libc6 libpng16-16"
    "pelm libsdl2-2.0-0 libsdl2-ttf-2.0-0 fonts-dejavu-core"
)

for entry in "${expected_contents[@]}"; do
    read -r -a words <<<"$(echo $entry)"
    package=${words[0]}
    file=$(deb "$package")
    [ -f "$file" ] || { fail "no package $package"; continue; }
    dpkg-deb -c "$file" | awk '{ print $6 }' >"$work/$package.list"
    for path in "${words[@]:1}"; do
        grep -qxF "$path" "$work/$package.list" || fail "$package lacks $path"
    done
    # Nothing of the build's own: no tests, benchmarks, platform headers or /usr/local.
    if grep -E '_test$|bench_|/platform/|^\./usr/local' "$work/$package.list"; then
        fail "$package carries files it should not (above)"
    fi
done
# The shared library is in one package only.
if grep -l 'libqiro.so.1.0.0' "$work"/*.list | grep -v libqiro1.list; then
    fail "libqiro.so.1.0.0 is in another package too (above)"
fi
for entry in "${expected_depends[@]}"; do
    read -r -a words <<<"$entry"
    package=${words[0]}
    depends=$(dpkg-deb -f "$(deb "$package")" Depends | tr ',|' '\n\n' | awk '{ print $1 }')
    for needed in "${words[@]:1}"; do
        grep -qxF "$needed" <<<"$depends" || fail "$package does not depend on $needed"
    done
done
# The library package tells dpkg-shlibdeps what its users need.
shlibs=$(dpkg-deb --ctrl-tarfile "$(deb libqiro1)" | tar -xO ./shlibs 2>/dev/null || true)
grep -q '^libqiro 1 libqiro1' <<<"$shlibs" || fail "libqiro1 has no shlibs entry for libqiro.so.1"

# The packaged module loads the packaged library and calls a service with it.
mkdir "$work/python"
dpkg-deb -x "$(deb python3-qiro)" "$work/python"
dpkg-deb -x "$(deb libqiro1)" "$work/python"
mkdir -m 700 "$work/bus"
QIRO_RUNTIME_DIR=$work/bus "$build_dir/bin/qiro" serve 4321 --echo >"$work/serving" &
serve_pid=$!
for _ in $(seq 100); do
    grep -q 'serving sid 4321' "$work/serving" && break
    sleep 0.05
done
reply=$(QIRO_RUNTIME_DIR=$work/bus QIRO_LIBRARY=$work/python/usr/lib/$multiarch/libqiro.so.1 \
    PYTHONPATH=$work/python/usr/lib/python3/dist-packages \
    timeout 20 python3 -c 'import qiro; print(qiro.call(4321, b"from the package").decode())' 2>&1) ||
    true
kill "$serve_pid" 2>/dev/null || true
wait "$serve_pid" 2>/dev/null || true
[ "$reply" = "from the package" ] || fail "the packaged Python module did not call: $reply"

# The packaged game runs and explains a wrong option.
mkdir "$work/pelm"
dpkg-deb -x "$(deb pelm)" "$work/pelm"
status=0
# Bounded: a game that took -Z for a start would otherwise hold the test until ctest's limit.
timeout 10 "$work/pelm/usr/games/gremgame" -Z >"$work/usage" 2>&1 </dev/null || status=$?
[ "$status" = 2 ] && grep -q 'state of the window at start' "$work/usage" ||
    fail "the packaged game does not print its usage text (status $status)"
"$build_dir/bin/phabdb" check "$work/pelm/usr/games/gremgame" >/dev/null ||
    fail "the packaged game's widget database does not read back"

# The examples that libqiro-dev carries build against the files of libqiro-dev and libqiro1
# alone, with find_package and with pkg-config, and a service and a caller so built talk.
root=$work/root
mkdir "$root"
dpkg-deb -x "$(deb libqiro1)" "$root"
dpkg-deb -x "$(deb libqiro-dev)" "$root"
examples=$root/usr/share/doc/libqiro-dev/examples
cmake -S "$examples" -B "$work/deb-cmake" -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_BUILD_TYPE=Release >"$work/deb-cmake.log" 2>&1 &&
    cmake --build "$work/deb-cmake" >>"$work/deb-cmake.log" 2>&1 ||
    { cat "$work/deb-cmake.log" >&2; fail "the packaged examples do not build with find_package"; }
cp -r "$examples" "$work/deb-make"
PKG_CONFIG_PATH=$root/usr/lib/$multiarch/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root \
    make -s -C "$work/deb-make" >"$work/deb-make.log" 2>&1 ||
    { cat "$work/deb-make.log" >&2; fail "the packaged examples do not build with pkg-config"; }
if [ -x "$work/deb-cmake/echo_service" ] && [ -x "$work/deb-make/echo_caller" ]; then
    export LD_LIBRARY_PATH=$root/usr/lib/$multiarch QIRO_RUNTIME_DIR=$work/bus
    start_service "$work/deb-cmake/echo_service" 4343
    reply=$(timeout 10 "$work/deb-make/echo_caller" 4343 1 "from the package" 2>&1) || true
    [ "$reply" = "from the package" ] ||
        fail "the packaged examples do not talk to each other: '$reply'"
    kill "$service_pid"
    wait "$service_pid" 2>/dev/null || true
    service_pid=
    unset LD_LIBRARY_PATH QIRO_RUNTIME_DIR
fi

# Installed paths in the packaged files are those of the packages, not of a build prefix.
mkdir "$work/gateways"
dpkg-deb -x "$(deb qiro-gateways)" "$work/gateways"
grep -qx 'ExecStart=/usr/sbin/dtcpqiro .*' "$work/gateways/lib/systemd/system/dtcpqiro.service" ||
    fail "dtcpqiro.service does not start /usr/sbin/dtcpqiro"
grep -qx 'Exec=/usr/libexec/gremgame/gremgame-in-data-folder' \
    "$work/pelm/usr/share/applications/gremgame.desktop" ||
    fail "the desktop entry does not start the packaged launcher"
grep -qx 'exec "/usr/games/gremgame" "$@"' "$work/pelm/usr/libexec/gremgame/gremgame-in-data-folder" ||
    fail "the launcher does not start /usr/games/gremgame"

if ! lintian --fail-on error --tag-display-limit 0 "$work"/debs/*.deb >"$work/lintian" 2>&1; then
    cat "$work/lintian" >&2
    fail "lintian reports errors"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures package checks failed" >&2
    exit 1
fi
echo "package checks passed: $(cd "$work/debs" && ls ./*.deb | grep -vc dbgsym) packages"
