# Everything a fresh Debian 12 machine needs: `make demo` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build demo test clean

all: build

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLEK_WERROR=ON

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Runs against $VORLEK_HOST with the token in $VORLEK_TOKEN, or without VORLEK_HOST against a local
# service started for the run.
demo: build
	@scripts/run-demo $(BUILD_DIR)/demo/vorlek-demo

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
