# make run: the simulated host with its built-in scenario and the real provider.
# make test: build and run every test, plain and under ASan/UBSan.
# make fuzz: every libFuzzer target for FUZZ_SECONDS each (clang only).
# make bench: the agent's cost per start-up and poll on hosts of 1, 8 and 64
# cards (BENCH_ARGS for the benchmark program, e.g. --runs=1 or a filter).
JOBS ?= $(shell nproc)
BUILD ?= build
BUILD_SAN ?= build-san
# Host seconds for make run: the agent refreshes its OCB records every 60 s,
# so this shows the boot data and two refreshes (host time is virtual: well
# under a second of wall time).
RUN_SECONDS ?= 150

# make install: the library, its development link and the broker
# registration under $(PREFIX) (DESTDIR honoured); INSTALL_TOOLS=ON adds the
# libvmkmgmt stand-in and orvek-hostsim.
PREFIX ?= /usr/local
INSTALL_TOOLS ?= OFF
RUN_TARGETS = orvekcimprovider vmkmgmt orvek-hostsim

# make fuzz: its own clang build; new inputs go to its work corpus, the seeds
# in tests/fuzz/corpus stay as they are. FUZZ_TARGETS: a few of them only
# (empty: all). make fuzz-ci: each target briefly, as CI runs them.
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CI_SECONDS ?= 25
FUZZ_TARGETS ?=
FUZZ_CXX ?= clang++
FUZZ_CC ?= clang

BENCH_ARGS ?=

.PHONY: all setup configure build build-san run install test test-plain test-san fuzz fuzz-build fuzz-ci bench clean

all: build

setup:
	@./scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_INSTALL_TOOLS=$(INSTALL_TOOLS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

build-san: setup
	cmake -S . -B $(BUILD_SAN) -DCMAKE_BUILD_TYPE=Debug -DORVEK_SANITIZE=ON
	cmake --build $(BUILD_SAN) -j $(JOBS)

# Builds only what it runs; the tests are built by make test.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	./$(BUILD)/hostsim/orvek-hostsim run --seconds $(RUN_SECONDS) --dump-dir $(BUILD)/run-dump

install: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(if $(filter ON,$(INSTALL_TOOLS)),$(RUN_TARGETS),orvekcimprovider)
	cmake --install $(BUILD) --prefix $(PREFIX)

test: test-plain test-san

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-san: build-san
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS)

fuzz-build:
	@./scripts/setup.sh fuzz
	@command -v $(FUZZ_CXX) >/dev/null || { echo "make fuzz needs $(FUZZ_CXX) with libFuzzer (apt-get install clang libclang-rt-dev)"; exit 1; }
	cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=Debug -DORVEK_SANITIZE=ON -DORVEK_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_C_COMPILER=$(FUZZ_CC)
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	./scripts/fuzz.sh $(BUILD_FUZZ) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-ci: fuzz-build
	./scripts/fuzz.sh $(BUILD_FUZZ) $(FUZZ_CI_SECONDS) $(FUZZ_TARGETS)

# Not part of make run or make test (they run only a one-card smoke case).
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target orvek_bench
	./$(BUILD)/bench/orvek_bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ)
