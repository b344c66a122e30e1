// SPDX-License-Identifier: MIT
// What the tables of the parameterised tests share: a row is a struct whose first field is its
// `name`, which names the row's test and is what GoogleTest prints for the row.
//
//   using test::PrintTo;  // beside the rows, where GoogleTest looks for it
//   INSTANTIATE_TEST_SUITE_P(Get, FaultTest, ::testing::ValuesIn(kFaults), test::rowName);
#pragma once

#include <ostream>
#include <string>

namespace vorlek::test {

template <typename Row>
concept Named = requires(const Row& row) {
  std::string(row.name);
};

// Without it GoogleTest prints a row as its bytes.
template <Named Row>
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

inline constexpr auto rowName = [](const auto& info) { return std::string(info.param.name); };

}  // namespace vorlek::test
