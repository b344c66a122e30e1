// SPDX-License-Identifier: MIT
#include <vorlek/curl.hpp>

#include "ascii.hpp"
#include "transfer.hpp"

namespace vorlek {

namespace detail {

// The scan is linear and stops at the first match; an empty value still comes back as a value, so
// nullopt means no line had the name.
std::optional<std::string> firstValue(const HeaderLines& lines, std::string_view name) {
  for (const auto& [lineName, value] : lines) {
    if (equalIgnoringAsciiCase(lineName, name)) return value;
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<std::string> Response::header(std::string_view name) const {
  return detail::firstValue(headers, name);
}

}  // namespace vorlek
