// SPDX-License-Identifier: MIT
// A batch of small GETs of one host, as a user fetching a page of records would write it: a loop
// of `get`, the same loop with keepalive(), one `getall`, and threads of kept cpp-httplib clients.
#pragma once

#include <string>
#include <vector>

#include "variants.hpp"

namespace vorlek::bench {

struct BatchVariant {
  const char* name;
  const char* how;  // one line for the results page
  // One batch of `count` GETs of `url` with clients made for it alone; throws unless every
  // response is 200 with `size` bytes.
  void (*run)(const std::string& url, const Setup& setup, int count, std::size_t size);
};

// The first entry is getall, the one every batch ratio is about.
const std::vector<BatchVariant>& batchVariants();
const BatchVariant* findBatchVariant(const std::string& name);

// Milliseconds per batch, one entry per round, for each variant, in a new order every round.
std::vector<std::vector<double>> timeBatches(const std::string& url, const Setup& setup, int count,
                                             int rounds);

// Instructions per batch under callgrind: the difference between three batches and one, halved,
// so start-up cancels out. Negative if valgrind is missing.
double instructionsPerBatch(const std::string& self, const BatchVariant& variant,
                            const std::string& url, const Setup& setup, int count);
// The counted side: `batches` batches of `count` GETs.
int batchCountMain(const BatchVariant& variant, const std::string& url, const Setup& setup,
                   int batches, int count);

}  // namespace vorlek::bench
