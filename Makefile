# Entry points for a fresh Debian 12 machine: `make run` and `make test`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@bash scripts/ensure-deps.sh

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

run: build
	@./build/cli/tavrel-sim

test: build
	@ctest --preset default -j $(JOBS)

bench: build
	@./build/bench/tavrel-bench

clean:
	rm -rf build
