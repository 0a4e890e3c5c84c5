# make run: the simulated host with its built-in scenario and the real provider.
# make test: build and run every test, plain and under ASan/UBSan.
JOBS ?= $(shell nproc)
BUILD ?= build
BUILD_SAN ?= build-san
# Host seconds for make run: the agent refreshes its OCB records every 60 s,
# so this shows the boot data and two refreshes (host time is virtual: well
# under a second of wall time).
RUN_SECONDS ?= 150

.PHONY: all setup build build-san run test test-plain test-san clean

all: build

setup:
	@./scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-san: setup
	cmake -S . -B $(BUILD_SAN) -DCMAKE_BUILD_TYPE=Debug -DORVEK_SANITIZE=ON
	cmake --build $(BUILD_SAN) -j $(JOBS)

run: build
	./$(BUILD)/hostsim/orvek-hostsim run --seconds $(RUN_SECONDS) --dump-dir $(BUILD)/run-dump

test: test-plain test-san

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-san: build-san
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
