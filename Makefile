# Everything a fresh Debian 12 machine needs: `make demo` and `make test`.
BUILD_DIR ?= build
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
GNUTLS_BUILD_DIR ?= build-gnutls
JOBS ?= $(shell nproc)
CONFIGURE = cmake -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLEK_WERROR=ON

.PHONY: all deps configure build configure-asan build-asan configure-tsan build-tsan \
	configure-gnutls build-gnutls demo test check \
	bench clean

# The benchmarks are built with everything else, so they cannot rot; only `make bench` runs them.
BENCH_BUILD_PACKAGES := libcurlpp-dev libcpp-httplib-dev

all: build

deps:
	@scripts/install-deps $(BENCH_BUILD_PACKAGES)

configure: deps
	$(CONFIGURE) -B $(BUILD_DIR) -DVORLEK_BENCH=ON

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The library and every test again with AddressSanitizer, LeakSanitizer and UBSan.
configure-asan: deps
	$(CONFIGURE) -B $(ASAN_BUILD_DIR) -DVORLEK_SANITIZE=ON

build-asan: configure-asan
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)

# The library and the tests that run threads again with ThreadSanitizer (libtsan comes with g++).
configure-tsan: deps
	$(CONFIGURE) -B $(TSAN_BUILD_DIR) -DVORLEK_TSAN=ON -DVORLEK_SERVICE_TESTS_ONLY=ON

build-tsan: configure-tsan
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)

# The library and the TLS tests against Debian's GnuTLS flavour of libcurl, where nothing is cached
# and libcurl reads the CA file for every request as before.
configure-gnutls: deps
	curl=$$(scripts/curl-gnutls $(GNUTLS_BUILD_DIR)/libcurl-gnutls) && \
	  $(CONFIGURE) -B $(GNUTLS_BUILD_DIR) -DVORLEK_SERVICE_TESTS_ONLY=ON \
	  -DVORLEK_EXPECT_TRUST_CACHE=OFF $$curl

build-gnutls: configure-gnutls
	cmake --build $(GNUTLS_BUILD_DIR) -j $(JOBS)

# Runs against $VORLEK_HOST with the token in $VORLEK_TOKEN, or without VORLEK_HOST against a local
# service started for the run.
demo: build
	@scripts/run-demo $(BUILD_DIR)/demo/vorlek-demo

# The plain build runs the tests, valgrind and the static checks; the sanitized ones the tests.
test: build build-asan build-tsan build-gnutls
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS)
	ctest --test-dir $(TSAN_BUILD_DIR) --output-on-failure -j $(JOBS)
	ctest --test-dir $(GNUTLS_BUILD_DIR) --output-on-failure -j $(JOBS)

check: test

# Takes a few minutes; writes docs/benchmarks.md and docs/benchmarks.png.
bench: build
	@scripts/install-deps $(BENCH_BUILD_PACKAGES) gnuplot-nox valgrind strace
	bench/run $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR) $(GNUTLS_BUILD_DIR)
