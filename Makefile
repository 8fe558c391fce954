# Thin wrapper around CMake; see README.md.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
SYSCONFDIR ?= /etc
CMAKE_FLAGS ?=
# scripts/install.sh takes the paths from the environment, never through the
# text of a command, so that no character in them can change what it does.
export PREFIX SYSCONFDIR DESTDIR BUILD

.PHONY: all deps deps-build build check demo demo-stop bench install uninstall deb fuzz clean

all: build

# The Debian packages to build and test (scripts/install-deps.sh); those to
# build the program alone.
deps:
	@bash scripts/install-deps.sh build test

deps-build:
	@bash scripts/install-deps.sh build

# The program alone, so that it builds without the test libraries; make check
# turns the tests on in the same build directory.
$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DNW_TESTS=OFF -DNW_BENCH=OFF $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target nudgewire

check: deps
	@bash scripts/check.sh

demo: deps
	@$(MAKE) --no-print-directory build
	@bash scripts/demo.sh $(BUILD)/nudgewire

# Stops the server that make demo left up (only what the demo started).
demo-stop:
	@bash scripts/demo.sh --stop

clean: demo-stop
	rm -rf build build-*

install: deps-build
	@$(MAKE) --no-print-directory build
	@bash scripts/install.sh install

uninstall:
	@bash scripts/install.sh uninstall

# The Debian package, built by dpkg-buildpackage in a copy of the tree under
# build/deb, so that neither the tree nor its parent gets its by-products.
deb:
	@EXTRA_PKGS="build-essential debhelper lintian" bash scripts/install-deps.sh build
	rm -rf build/deb build/nudgewire_*.deb build/nudgewire-dbgsym_*.deb && mkdir -p build/deb/src
	tar -c --exclude-vcs --exclude=./build --exclude='./build-*' . | tar -x -C build/deb/src
	cd build/deb/src && dpkg-buildpackage -b -uc -us
	lintian -EIL +pedantic --fail-on error,warning build/deb/nudgewire_*.changes
	cp build/deb/nudgewire_*.deb build/deb/nudgewire-dbgsym_*.deb build/
	@ls build/nudgewire_*.deb build/nudgewire-dbgsym_*.deb

fuzz:
	@FUZZ_SECONDS=$${FUZZ_SECONDS:-30} bash scripts/fuzz.sh

bench: deps
	@bash scripts/bench.sh
