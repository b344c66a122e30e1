// SPDX-License-Identifier: MIT
// OpenSSL is not built with ThreadSanitizer, and from 3.3 on it reads some of its tables without a
// lock (read-copy-update, with atomics the sanitizer cannot see): it reports those reads as races,
// with every frame inside libcrypto. Races in which OpenSSL's own code takes part are left out; the
// library's, the tests' and libcurl's are all still reported.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer's name for it
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcrypto.so\n"
         "race:libssl.so\n";
}
