// SPDX-License-Identifier: MIT
#include "header_lines.hpp"

#include "ascii.hpp"

namespace vorlek::detail {

std::optional<std::string> firstValue(const HeaderLines& lines, std::string_view name) {
  for (const auto& [lineName, value] : lines) {
    if (equalIgnoringAsciiCase(lineName, name)) return value;
  }
  return std::nullopt;
}

void dropInterimBlocks(HeaderLines& lines, std::size_t blockStart) {
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(blockStart));
}

}  // namespace vorlek::detail
