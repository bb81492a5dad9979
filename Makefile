# The project's entry points. Every target first runs scripts/bootstrap, which installs the
# Debian packages the project needs (quick when they are there).
JOBS ?= $(shell nproc)
CMAKE_CONFIGURE = cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

PREFIX ?= /usr/local

.PHONY: all bootstrap build install deb test demo game bench clean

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

clean:
	rm -rf build build-*
