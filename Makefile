# Thin wrapper around CMake; see README.md.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: all deps build check demo bench install fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target nudgewire

check: deps
	@bash scripts/check.sh

demo: deps build
	@bash scripts/demo.sh $(BUILD)/nudgewire

clean:
	rm -rf build build-*

install: build
	install -D -m 755 $(BUILD)/nudgewire $(DESTDIR)$(PREFIX)/bin/nudgewire
	install -D -m 644 doc/nudgewire.1 $(DESTDIR)$(PREFIX)/share/man/man1/nudgewire.1

fuzz:
	@FUZZ_SECONDS=$${FUZZ_SECONDS:-30} bash scripts/fuzz.sh

bench: deps
	@bash scripts/bench.sh
