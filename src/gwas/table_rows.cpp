#include "gwas/table_rows.hpp"

#include <charconv>
#include <cmath>

#include "gwas/number_text.hpp"

namespace korvex {

void append_rows(std::span<const RowColumn> columns, std::size_t begin, std::size_t end,
                 std::string& out) {
  if (columns.empty() || end <= begin) return;
  // About 12 bytes a field: one growth of `out` for most tables instead of many.
  out.reserve(out.size() + (end - begin) * columns.size() * 12);
  char buf[kGeneralTextBytes];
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
            out.append(buf, general_text(buf, v, column.digits));
          }
          break;
        }
      }
    }
    out.push_back('\n');
  }
}

}  // namespace korvex
