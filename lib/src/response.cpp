// SPDX-License-Identifier: MIT
#include <vorlek/curl.hpp>

#include "header_lines.hpp"

namespace vorlek {

// Shares its lookup with Head::header, so a name gives the same result on either type for equal
// header lists.
std::optional<std::string> Response::header(std::string_view name) const {
  return detail::firstValue(headers, name);
}

std::optional<std::string> Head::header(std::string_view name) const {
  return detail::firstValue(headers, name);
}

}  // namespace vorlek
