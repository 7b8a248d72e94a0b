// Rows of the results table as text: tab-separated fields, one line per row ending in '\n'.
// Numbers are written as the table writes them: integers in decimal, reals as Python's
// format(value, ".Ng") writes them (see number_text.hpp), NaN as "NA"; texts as given (UTF-8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvex {

// One column of the table. Exactly one of `texts`, `integers`, `reals` is used, by `kind`; the
// column holds at least as many rows as are written.
struct RowColumn {
  enum class Kind { Text, Integer, Real };
  Kind kind = Kind::Text;
  std::span<const std::string_view> texts;
  std::span<const std::int64_t> integers;
  std::span<const double> reals;
  int digits = 8;  // significant digits of a Real column, 1 to 17
};

// Appends rows [begin, end) of `columns` to `out`; no row when `columns` is empty.
void append_rows(std::span<const RowColumn> columns, std::size_t begin, std::size_t end,
                 std::string& out);

}  // namespace korvex
