# The project's entry points. Every target first runs scripts/bootstrap, which installs the
# Debian packages the project needs (quick when they are there).
JOBS ?= $(shell nproc)
CMAKE_CONFIGURE = cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

PREFIX ?= /usr/local

.PHONY: all bootstrap build install deb windows windows-dist test demo game bench bench-windows clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@$(CMAKE_CONFIGURE) -S . -B build >/dev/null
	@cmake --build build -j $(JOBS)

# Installs the plain build under PREFIX (default /usr/local), below DESTDIR when that is set.
install: build
	@DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# The Debian packages, from the plain build, into build/deb/.
deb: build
	@scripts/deb build build/deb

# The Windows programs, cross-compiled with mingw-w64 into build-windows/bin: qiro.dll (its
# import library in build-windows/lib), qiro.exe, dtcpqiro.exe and dqirotcp.exe.
WINDOWS_CONFIGURE = $(CMAKE_CONFIGURE) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
WINDOWS_PROGRAMS = qiro_shared qiro dtcpqiro dqirotcp

windows: bootstrap
	@$(WINDOWS_CONFIGURE) -S . -B build-windows >/dev/null
	@cmake --build build-windows -j $(JOBS) --target $(WINDOWS_PROGRAMS)

# The zip for Windows users: programs, DLL, header, import library and a short text.
windows-dist: windows
	@cmake --build build-windows --target windows_dist

# Plain build, AddressSanitizer+UndefinedBehaviorSanitizer build, ThreadSanitizer build of the
# threaded tests, and a bounded libFuzzer run; the plain suite runs last, with the checks of the
# installed tree and of the Debian packages, so its ctest summary closes the output.
test: bootstrap
	@scripts/test

demo: build
	@scripts/demo

game: build
	@build/bin/gremgame

bench: build
	@scripts/bench

# qiro bench under wine beside the Linux build's, with the ratio.
bench-windows: build windows
	@scripts/bench-windows

clean:
	rm -rf build build-*
