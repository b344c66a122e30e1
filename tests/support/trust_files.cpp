// SPDX-License-Identifier: MIT
#include "trust_files.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "../../lib/src/file_version.hpp"  // the library's private settle time

namespace vorlek::test {

// Helps tests compare cached trust with plain libcurl: one function polls a file's timestamps
// until its last change is old enough, the other makes a single GET on a handle of its own and
// returns code and error text.
bool waitSettled(const std::string& path) {
  // A little over the library's settle time, so that its clock reading cannot fall just short.
  constexpr auto kSettled =
      std::chrono::nanoseconds(detail::kSettleNanoseconds) + std::chrono::milliseconds(100);
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  for (;;) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return false;
    // The later time counts: with mtime at 100 s and ctime at 103 s, the age runs from 103. A
    // rename or a mtime set back still moves ctime.
    const auto latest = std::max(std::chrono::seconds(status.st_mtim.tv_sec) +
                                     std::chrono::nanoseconds(status.st_mtim.tv_nsec),
                                 std::chrono::seconds(status.st_ctim.tv_sec) +
                                     std::chrono::nanoseconds(status.st_ctim.tv_nsec));
    const auto now = std::chrono::system_clock::now();
    if (now.time_since_epoch() - latest >= kSettled) return true;
    // A timestamp far in the future gives a negative age and ends here. A missing file returns
    // false at once.
    if (now > deadline) return false;
    // Nothing to wait on but the clock itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

// Claims the whole piece as taken; a smaller number would make libcurl abort with a write error.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

ByHand byHand(const std::string& url, const std::string& caFile, long httpVersion) {
  ByHand outcome;
  CURL* const easy = curl_easy_init();
  if (easy == nullptr) return {CURLE_FAILED_INIT, "no handle"};
  char errors[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, httpVersion);
  if (!caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    // Without this, libcurl's built-in certificate directory would be trusted beside `caFile`.
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  outcome.code = curl_easy_perform(easy);
  // The buffer stays empty when libcurl has no details, as on success; then the code's general
  // text serves.
  outcome.errorText = errors[0] != '\0' ? errors : curl_easy_strerror(outcome.code);
  curl_easy_cleanup(easy);
  return outcome;
}

}  // namespace vorlek::test
