# SPDX-License-Identifier: MIT
# `make demo`, `make test` and `make deb` on a fresh Debian 11, 12 or 13 machine, each installing
# what it needs.
BUILD_DIR ?= build
ASAN_BUILD_DIR ?= build-asan
DEMO_BUILD_DIR ?= build-demo
TSAN_BUILD_DIR ?= build-tsan
GNUTLS_BUILD_DIR ?= build-gnutls
DEB_DIR ?= build-deb
JOBS ?= $(shell nproc)
CONFIGURE = cmake -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The groups of scripts/install-deps that this Debian release leaves out; what they serve is not
# built here. $(call built_unless,GROUP,OPTION) turns the option off when the group is left out.
# Tests that need packages of their own: a group in scripts/install-deps (a row in its table
# leaves it out on a release, with the reason shown), the group in TEST_GROUPS, and a CMake option
# passed with built_unless that adds those tests.
LEFT_OUT := $(shell scripts/install-deps --left-out)
built_unless = -D$(2)=$(if $(filter $(1),$(LEFT_OUT)),OFF,ON)

# The benchmarks are built with everything else, so they cannot rot; only `make bench` runs them.
TEST_GROUPS := test bench
TEST_CONFIGURE = $(CONFIGURE) -DVORLEK_WERROR=ON -DVORLEK_BUILD_TESTS=ON

.PHONY: all deps configure build configure-asan build-asan configure-tsan build-tsan \
	configure-gnutls build-gnutls demo test check bench deb clean

all: build

deps:
	@scripts/install-deps $(TEST_GROUPS)

configure: deps
	$(TEST_CONFIGURE) -B $(BUILD_DIR) $(call built_unless,bench,VORLEK_BENCH)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The library and every test again with AddressSanitizer, LeakSanitizer and UBSan.
configure-asan: deps
	$(TEST_CONFIGURE) -B $(ASAN_BUILD_DIR) -DVORLEK_SANITIZE=ON

build-asan: configure-asan
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)

# The library and the tests that run threads again with ThreadSanitizer (libtsan comes with g++).
configure-tsan: deps
	$(TEST_CONFIGURE) -B $(TSAN_BUILD_DIR) -DVORLEK_TSAN=ON -DVORLEK_SERVICE_TESTS_ONLY=ON

build-tsan: configure-tsan
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)

# The library and the TLS tests against Debian's GnuTLS flavour of libcurl, where nothing is cached
# and libcurl reads the CA file for every request as before.
configure-gnutls: deps
	curl=$$(scripts/curl-gnutls $(GNUTLS_BUILD_DIR)/libcurl-gnutls) && \
	  $(TEST_CONFIGURE) -B $(GNUTLS_BUILD_DIR) -DVORLEK_SERVICE_TESTS_ONLY=ON \
	  -DVORLEK_EXPECT_TRUST_CACHE=OFF $$curl

build-gnutls: configure-gnutls
	cmake --build $(GNUTLS_BUILD_DIR) -j $(JOBS)

# Only the library and the demo, with only what they need. Runs against $VORLEK_HOST with the
# token in $VORLEK_TOKEN, or without VORLEK_HOST against a local service started for the run.
demo:
	@scripts/install-deps demo
	$(CONFIGURE) -B $(DEMO_BUILD_DIR) -DVORLEK_BUILD_TESTS=OFF -DVORLEK_BUILD_DEMO=ON
	cmake --build $(DEMO_BUILD_DIR) -j $(JOBS) --target vorlek-demo
	@scripts/run-demo $(DEMO_BUILD_DIR)/demo/vorlek-demo

# The plain build runs the tests, valgrind and the static checks; the sanitized ones and the
# GnuTLS one the tests. (From inside each: ctest --test-dir needs CMake 3.20.)
test: build build-asan build-tsan build-gnutls
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	cd $(TSAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	cd $(GNUTLS_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

check: test

# Takes a few minutes; writes docs/benchmarks.md and docs/benchmarks.png.
bench:
	@scripts/install-deps bench-run
	@if [ -n "$(filter bench-run,$(LEFT_OUT))" ]; then echo "make bench: not here (above)"; exit 1; fi
	$(MAKE) build
	bench/run $(BUILD_DIR)

# The Debian packages libvorlek0.MINOR, libvorlek-dev and vorlek-demo (debian/), left in
# $(DEB_DIR) with the build's files; the plain tree's ctest then tests them (scripts/check-packages).
deb:
	@scripts/install-deps deb
	scripts/build-debs $(DEB_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR) $(GNUTLS_BUILD_DIR) $(DEMO_BUILD_DIR) \
	  $(DEB_DIR)
