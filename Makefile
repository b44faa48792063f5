# Set-up, build, run, test and benchmark in one place. Every target first
# installs the Debian packages its purpose needs (a no-op when present):
# building and running for release and run, the benchmark library for bench,
# every test peer for test and fuzz.

SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Many suites spend most of their time waiting on peers, sockets and timers
# (a 2-core run keeps its cores 60 % busy at one test per core), so ctest runs
# more tests than there are cores: twice as many on small machines, four more
# on large ones.
CTEST_JOBS ?= $(shell n=$(JOBS); echo $$(( n < 4 ? 2 * n : n + 4 )))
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
TSAN_DIR := build/tsan
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 20
# When set, each fuzzer runs this many inputs instead (FUZZ_SECONDS still caps it).
FUZZ_RUNS ?=

.PHONY: all deps deps-run deps-bench release run test tsan bench fuzz clean

all: release

deps:
	@./scripts/install-deps test

deps-run:
	@./scripts/install-deps run

deps-bench:
	@./scripts/install-deps bench

release: deps-run
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DQUARN_BUILD_TESTS=OFF -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=$(CURDIR)/build/bin
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target quarncore quarncore-compat

run: release
	./build/bin/quarncore -f examples/default.yaml

# The sanitized test tree is compiled by Clang: under the same sanitizers it
# takes 0.57 of GCC 12's compile time for our sources (both with the
# precompiled headers; scripts/build-cost shows where the rest goes).
TEST_CC ?= clang-14
TEST_CXX ?= clang++-14

# Sanitized build and the whole test run, every suite included. The run gets
# a network namespace of its own with only loopback up, so no test can send a
# packet anywhere else (tests that need namespaces of their own create them
# inside it). QUARN_REQUIRE_PEERS makes a missing peer program, root right or
# namespace fail its test instead of skipping it.
AS_ROOT := $(if $(filter 0,$(shell id -u)),,sudo --preserve-env)
# The sanitized tree carries no debug information: a report names each
# frame's function (from the symbol table) but not its line, and the tree
# builds in a sixth less time (on two cores, two and a half minutes of a cold
# run). `make test TEST_DEBUG=-g1` gives it line tables again.
TEST_DEBUG ?= -g0
test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(TEST_DEBUG) -O0" \
	  -DCMAKE_C_COMPILER=$(TEST_CC) -DCMAKE_CXX_COMPILER=$(TEST_CXX) \
	  -DQUARN_SANITIZE=ON -DQUARN_BUILD_TESTS=ON -DQUARN_SHARED_ENGINE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	@# A tree that has not run the tests yet starts from the durations of the
	@# last full run (scripts/test-costs), so ctest starts the longest first.
	@mkdir -p $(TEST_DIR)/Testing/Temporary
	@test -f $(TEST_DIR)/Testing/Temporary/CTestCostData.txt || \
	  cp tests/ctest_costs.txt $(TEST_DIR)/Testing/Temporary/CTestCostData.txt
	cd $(TEST_DIR) && QUARN_REQUIRE_PEERS=1 $(AS_ROOT) unshare --net -- /bin/sh -c \
	  'ip link set lo up && exec ctest "$$@"' ctest --output-on-failure -j $(CTEST_JOBS) $(CTEST_ARGS)

# The suites whose code crosses threads (the channels, one-shots and wake
# signals, the packet pipes, the netstack task and its overflow thread,
# Hysteria2's socket threads, the lwIP shard lock) once more under ThreadSanitizer, built apart
# from the ASan tree.
TSAN_FILTER_COMMON := Channel.*:Oneshot.*:WakeSignal.*
TSAN_FILTER_NETSTACK := Pipe*:EngineControl.*:EngineStreamThreads.*:EngineTransmit.AHeldFrame*:EngineTransmit.AWriteThatMeets*:PacketPool.SharedAcrossThreads:EngineThreadRun.*:EngineThreadInject.*
# (The kernel interop case runs in a namespace child forked from the
# threaded test process, which ThreadSanitizer cannot follow; it runs in the
# ASan tree.)
TSAN_FILTER_WG := Netstack*:Netcore*:-NetstackKernel.*
TSAN_FILTER_HY2 := *Hy2RecvThread*:*Hy2SendThread*
TSAN_FILTER_LWIP := AtomicMutex.*:OutputPool.*
TSAN_FILTER_LWIP_STREAMS := LwipTcp*
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
	  -DQUARN_SANITIZE_THREAD=ON -DQUARN_BUILD_TESTS=ON -DQUARN_TEST_FOLDER_PROGRAMS=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS) --target common_tests netstack_tests wg_netstack_tests proxy_hy2_socket_tests lwip_mutex_tests lwip_shard_tests
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_DIR)/tests/common/common_tests --gtest_brief=1 --gtest_filter='$(TSAN_FILTER_COMMON)'
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_DIR)/tests/netstack/netstack_tests --gtest_brief=1 --gtest_filter='$(TSAN_FILTER_NETSTACK)'
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_DIR)/tests/wg-netstack/wg_netstack_tests --gtest_brief=1 --gtest_filter='$(TSAN_FILTER_WG)'
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_DIR)/tests/proxy/proxy_hy2_socket_tests --gtest_brief=1 --gtest_filter='$(TSAN_FILTER_HY2)'
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_DIR)/tests/lwip/lwip_mutex_tests --gtest_brief=1 --gtest_filter='$(TSAN_FILTER_LWIP)'
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_DIR)/tests/lwip/lwip_shard_tests --gtest_brief=1 --gtest_filter='$(TSAN_FILTER_LWIP_STREAMS)'

bench: deps-bench
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@set -e; for b in $(BENCH_DIR)/bench/*_bench; do echo "== $$b"; $$b; done
	./bench/relay_peers.sh $(BENCH_DIR)

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS, or
# for FUZZ_RUNS inputs when that is set. Each corpus starts with the target's
# seeds (listed in build/fuzz/fuzz/<target>.seeds).
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DQUARN_BUILD_FUZZ=ON -DQUARN_BUILD_TESTS=OFF -DQUARN_SANITIZE=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	@set -e; mkdir -p $(FUZZ_DIR)/corpus; for f in $(FUZZ_DIR)/fuzz/*_fuzz; do \
	  n=$$(basename $$f); mkdir -p $(FUZZ_DIR)/corpus/$$n; echo "== $$n"; \
	  while read -r s; do cp "$$s" $(FUZZ_DIR)/corpus/$$n/seed-$$(sha1sum < "$$s" | cut -c1-16); done < $(FUZZ_DIR)/fuzz/$$n.seeds; \
	  if ! $$f -max_total_time=$(FUZZ_SECONDS) $(if $(FUZZ_RUNS),-runs=$(FUZZ_RUNS)) -rss_limit_mb=2048 $(FUZZ_DIR)/corpus/$$n > $(FUZZ_DIR)/$$n.log 2>&1; then \
	    cat $(FUZZ_DIR)/$$n.log; exit 1; fi; tail -n 1 $(FUZZ_DIR)/$$n.log; done

clean:
	rm -rf build
