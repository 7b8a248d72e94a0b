// Rows of the results table as text: tab-separated fields, one line per row ending in '\n'.
// Numbers are written as the table writes them: integers in decimal, reals as Python's
// format(value, ".Ng") writes them (see number_text.hpp), NaN as "NA"; texts as given (UTF-8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

class WorkerPool;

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

// Rows [0, rows) of several tables that begin with the same columns: row i of table t is the
// fields of `shared` and then of own[t], joined by tabs and ending in '\n' (no row for a table
// without any column). The shared fields of a row are made once for all the tables. The rows are
// made in pieces of `chunk` rows on `pool`: out[t][k] holds rows [k * chunk, (k + 1) * chunk) of
// table t. The text does not depend on the chunk or the thread count.
void format_tables(std::span<const RowColumn> shared, std::span<const std::vector<RowColumn>> own,
                   std::size_t rows, std::size_t chunk, WorkerPool& pool,
                   std::vector<std::vector<std::string>>& out);

}  // namespace korvex
