#!/usr/bin/env bash
# Makes the Debian packages from a built tree (scripts/deb, as `make deb` does) and checks them
# without installing them: each package's contents and dependencies, lintian without errors,
# and a game program that still carries its widget database after stripping.
#
#   deb_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(realpath "$1")
build_dir=$(realpath "$2")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

"$source_dir/scripts/deb" "$build_dir" "$work/debs" >"$work/deb.log" 2>&1 || {
    cat "$work/deb.log" >&2
    echo "FAIL: scripts/deb failed" >&2
    exit 1
}
version=$(dpkg-parsechangelog -l "$source_dir/packaging/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
deb() { echo "$work/debs/$1_${version}_${arch}.deb"; }

# Package, then the files it must carry (patterns for grep -x on dpkg-deb -c's paths).
expected_contents=(
    "libqiro1 ./usr/lib/$multiarch/libqiro.so.1 ./usr/lib/$multiarch/libqiro.so.1.0.0"
    "libqiro-dev ./usr/include/qiro/bus/bus_instance.h ./usr/include/qiro/bus/service.h
     ./usr/include/qiro/bus/message_header.h ./usr/include/qiro/bus/buffer_piece.h
     ./usr/include/qiro/bus/node_list.h ./usr/lib/$multiarch/libqiro.so ./usr/lib/$multiarch/libqiro.a
     ./usr/lib/$multiarch/pkgconfig/qiro.pc ./usr/lib/$multiarch/cmake/Qiro/QiroConfig.cmake
     ./usr/lib/$multiarch/cmake/Qiro/QiroTargets.cmake"
    "qiro-gateways ./usr/sbin/dtcpqiro ./usr/sbin/dqirotcp ./lib/systemd/system/dtcpqiro.service
     ./lib/systemd/system/dtcpqiro.socket ./lib/systemd/system/dqirotcp@.service
     ./usr/lib/sysusers.d/qiro.conf ./etc/qiro/ ./usr/share/man/man8/dtcpqiro.8.gz
     ./usr/share/man/man8/dqirotcp.8.gz ./usr/share/doc/qiro-gateways/copyright"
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

# Stripping must leave the sections that carry the game's usage text and widget database.
mkdir "$work/pelm"
dpkg-deb -x "$(deb pelm)" "$work/pelm"
status=0
# Bounded: a game that took -Z for a start would otherwise hold the test until ctest's limit.
timeout 10 "$work/pelm/usr/games/gremgame" -Z >"$work/usage" 2>&1 </dev/null || status=$?
[ "$status" = 2 ] && grep -q 'Initial window state' "$work/usage" ||
    fail "the packaged game does not print its usage text (status $status)"
"$build_dir/bin/phabdb" check "$work/pelm/usr/games/gremgame" >/dev/null ||
    fail "the packaged game's widget database does not read back"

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
