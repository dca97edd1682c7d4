# Entry points for a fresh Debian 12 machine: `make run` and `make test`.
# The build is Ninja's (CMakePresets.json); `make run` builds only what it
# runs: tavrel-sim and the board programs and preload library it starts.
# `make check` builds and runs the whole suite under AddressSanitizer (with
# UBSan) and under ThreadSanitizer, in build-asan/ and build-tsan/.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# `make install PREFIX=DIR`: the programs in DIR/bin, the preload library in
# DIR/lib/tavrel.
PREFIX ?= /usr/local

.PHONY: all deps deps-run configure configure-run build run test check check-asan check-tsan bench install fuzz fuzz-ci fuzz-long fuzz-cov clean

all: build

# `make run` installs what building and running the twin needs; the test
# targets also what only the tests use (capture and waveform readers).
deps:
	@bash scripts/ensure-deps.sh test

deps-run:
	@bash scripts/ensure-deps.sh run

# A build directory made by another generator cannot be reused by Ninja:
# it is started afresh.
configure: deps configure-run

configure-run: deps-run
	@if [ -f build/CMakeCache.txt ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$$' build/CMakeCache.txt; then \
	  echo "build/ was made by another CMake generator; starting it afresh with Ninja"; rm -rf build; fi
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

run: configure-run
	@cmake --build --preset default -j $(JOBS) --target tavrel-sim -- --quiet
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

bench: configure
	@cmake --build --preset default -j $(JOBS) --target tavrel-bench -- --quiet
	@./build/bench/tavrel-bench

install: build
	@cmake --install build --prefix $(PREFIX)

# Coverage-guided fuzzing (clang, libFuzzer; fuzz/README.md): `make fuzz`
# builds the targets in build-fuzz/, `make fuzz-ci` runs each for
# FUZZ_SECONDS (CI) and reports the drivers' line coverage, `make fuzz-long`
# runs each for an hour.
FUZZ_SECONDS ?= 30
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target fuzz_targets
	@cmake --build --preset default -j $(JOBS) --target tavrel-fuzz-script

fuzz-ci: fuzz
	@bash scripts/fuzz.sh run $(FUZZ_SECONDS)
	@$(MAKE) --no-print-directory fuzz-cov

fuzz-long: fuzz
	@bash scripts/fuzz.sh run 3600

fuzz-cov: deps
	@cmake --preset fuzz-cov >/dev/null
	@cmake --build --preset fuzz-cov -j $(JOBS) --target fuzz_targets
	@bash scripts/fuzz.sh cov

clean:
	rm -rf build build-asan build-tsan build-fuzz build-fuzz-cov
