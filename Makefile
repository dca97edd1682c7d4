# Entry points for a fresh Debian 12 machine: `make run` and `make test`;
# `make check` builds and runs the whole suite under AddressSanitizer (with
# UBSan) and under ThreadSanitizer, in build-asan/ and build-tsan/.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build run test check check-asan check-tsan bench clean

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

check: check-asan check-tsan

check-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

check-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

bench: build
	@./build/bench/tavrel-bench

clean:
	rm -rf build build-asan build-tsan
