# Set-up, build, run, test and benchmark in one place. Every target first
# installs the Debian packages the project needs (a no-op when present).

SHELL := /bin/bash
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# The precompiled headers are force-included; ccache caches such builds only
# with these relaxations.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1

RELEASE_DIR := build/release
TEST_DIR := build/asan
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 20
# When set, each fuzzer runs this many inputs instead (FUZZ_SECONDS still caps it).
FUZZ_RUNS ?=

.PHONY: all deps release run test test-all bench fuzz clean

all: release

deps:
	@./scripts/install-deps

release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DQUARN_BUILD_TESTS=OFF -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=$(CURDIR)/build/bin
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target quarncore

run: release
	./build/bin/quarncore -f examples/default.yaml

# Sanitized build and the default test run (tests labelled "slow" are left out).
test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O0" \
	  -DQUARN_SANITIZE=ON -DQUARN_BUILD_TESTS=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) -LE slow $(CTEST_ARGS)

# Everything, slow tests included.
test-all: CTEST_ARGS = -L .
test-all: test

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@set -e; for b in $(BENCH_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS, or
# for FUZZ_RUNS inputs when that is set.
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DQUARN_BUILD_FUZZ=ON -DQUARN_BUILD_TESTS=OFF -DQUARN_SANITIZE=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	@set -e; mkdir -p $(FUZZ_DIR)/corpus; for f in $(FUZZ_DIR)/fuzz/*_fuzz; do \
	  n=$$(basename $$f); mkdir -p $(FUZZ_DIR)/corpus/$$n; echo "== $$n"; \
	  if ! $$f -max_total_time=$(FUZZ_SECONDS) $(if $(FUZZ_RUNS),-runs=$(FUZZ_RUNS)) -rss_limit_mb=2048 $(FUZZ_DIR)/corpus/$$n > $(FUZZ_DIR)/$$n.log 2>&1; then \
	    cat $(FUZZ_DIR)/$$n.log; exit 1; fi; tail -n 1 $(FUZZ_DIR)/$$n.log; done

clean:
	rm -rf build
