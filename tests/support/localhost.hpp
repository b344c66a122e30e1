// SPDX-License-Identifier: MIT
// Whether libcurl reaches this machine by the name "localhost", for the tests that use it.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netdb.h>

namespace vorlek::test {

// From 7.78 on libcurl resolves the name itself; older versions ask the system, which knows it
// only from /etc/hosts, missing from a bare root file system.
inline bool localhostResolves() {
  if (curl_version_info(CURLVERSION_NOW)->version_num >= CURL_VERSION_BITS(7, 78, 0)) return true;
  addrinfo* found = nullptr;
  const bool resolves = ::getaddrinfo("localhost", nullptr, nullptr, &found) == 0;
  if (found != nullptr) ::freeaddrinfo(found);
  return resolves;
}

}  // namespace vorlek::test

#define SKIP_UNLESS_LOCALHOST_RESOLVES()                                                       \
  do {                                                                                         \
    if (!vorlek::test::localhostResolves())                                                    \
      GTEST_SKIP() << "this libcurl asks the system for \"localhost\", which does not know it" \
                      " (no /etc/hosts entry)";                                                \
  } while (false)
