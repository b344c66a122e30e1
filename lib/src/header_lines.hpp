// SPDX-License-Identifier: MIT
// A response's header lines in arrival order, as `lastHeaders` and `Response::headers` hold them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlek::detail {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` among `lines`, ASCII case ignored.
std::optional<std::string> firstValue(const HeaderLines& lines, std::string_view name);

// The lines of interim 1xx blocks, before `blockStart`, leave; the final response's stay, trailers
// included.
void dropInterimBlocks(HeaderLines& lines, std::size_t blockStart);

}  // namespace vorlek::detail
