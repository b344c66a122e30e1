// SPDX-License-Identifier: MIT
// What the requests of one batch share about trust: one stat() of the CA file, for the refusal of a
// path that names no regular file and for the trust store look-up alike, and one trust decision.
// A file changed during the batch is seen by the next one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "file_version.hpp"

namespace vorlek::detail {

struct TrustStore;

// The CA file of `cainfo` ("" for libcurl's default store), looked at when a request first asks.
class CaFileLook {
 public:
  explicit CaFileLook(const std::string& path) : path_(path) {}
  const std::string& path() const { return path_; }
  const PathLook& look() {
    if (!look_) look_ = lookAt(path_.c_str());
    return *look_;
  }

 private:
  const std::string& path_;
  std::optional<PathLook> look_;
};

struct BatchTrust {
  explicit BatchTrust(const std::string& caFile) : caFile(caFile) {}
  CaFileLook caFile;
  // Decided by the batch's first verifying HTTPS request: the cached store, or none.
  std::optional<std::shared_ptr<const TrustStore>> store;
};

}  // namespace vorlek::detail
