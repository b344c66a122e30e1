# Everything a fresh Debian 12 machine needs: `make demo` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build demo test bench clean

# The benchmarks are built with everything else, so they cannot rot; only `make bench` runs them.
BENCH_BUILD_PACKAGES := libcurlpp-dev libcpp-httplib-dev

all: build

deps:
	@scripts/install-deps $(BENCH_BUILD_PACKAGES)

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLEK_WERROR=ON -DVORLEK_BENCH=ON

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Runs against $VORLEK_HOST with the token in $VORLEK_TOKEN, or without VORLEK_HOST against a local
# service started for the run.
demo: build
	@scripts/run-demo $(BUILD_DIR)/demo/vorlek-demo

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Takes a few minutes; writes docs/benchmarks.md and docs/benchmarks.png.
bench: build
	@scripts/install-deps $(BENCH_BUILD_PACKAGES) gnuplot-nox valgrind
	bench/run $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
