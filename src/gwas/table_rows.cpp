#include "gwas/table_rows.hpp"

#include <charconv>
#include <cmath>

namespace korvex {

void append_rows(std::span<const RowColumn> columns, std::size_t begin, std::size_t end,
                 std::string& out) {
  if (columns.empty() || end <= begin) return;
  char buf[64];
  for (std::size_t i = begin; i < end; ++i) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c) out.push_back('\t');
      const RowColumn& column = columns[c];
      switch (column.kind) {
        case RowColumn::Kind::Text:
          out.append(column.texts[i]);
          break;
        case RowColumn::Kind::Integer: {
          const auto done = std::to_chars(buf, buf + sizeof buf, column.integers[i]);
          out.append(buf, done.ptr);
          break;
        }
        case RowColumn::Kind::Real: {
          const double v = column.reals[i];
          if (std::isnan(v)) {
            out.append("NA");
          } else {
            // to_chars with a precision is printf's %.Ng, which Python's format follows.
            const auto done =
                std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, column.digits);
            out.append(buf, done.ptr);
          }
          break;
        }
      }
    }
    out.push_back('\n');
  }
}

}  // namespace korvex
