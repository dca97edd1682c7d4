# Entry points for a fresh Debian 12 machine: `make run` and `make test`.
# The build is Ninja's (CMakePresets.json); `make run` builds only what it
# runs: tavrel-sim and the board programs and preload library it starts.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@bash scripts/ensure-deps.sh

# A build directory made by another generator cannot be reused by Ninja:
# it is started afresh.
configure: deps
	@if [ -f build/CMakeCache.txt ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$$' build/CMakeCache.txt; then \
	  echo "build/ was made by another CMake generator; starting it afresh with Ninja"; rm -rf build; fi
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

run: configure
	@cmake --build --preset default -j $(JOBS) --target tavrel-sim -- --quiet
	@./build/cli/tavrel-sim

test: build
	@ctest --preset default -j $(JOBS)

bench: configure
	@cmake --build --preset default -j $(JOBS) --target tavrel-bench -- --quiet
	@./build/bench/tavrel-bench

clean:
	rm -rf build
