#include "gwas/table_rows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "gwas/number_text.hpp"
#include "module/worker_pool.hpp"

namespace korvex {
namespace {

// The fields of row i of `columns`, joined by tabs (no tab before the first or after the last).
void append_fields(std::span<const RowColumn> columns, std::size_t i, std::string& out) {
  char buf[kGeneralTextBytes];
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
}

}  // namespace

void append_rows(std::span<const RowColumn> columns, std::size_t begin, std::size_t end,
                 std::string& out) {
  if (columns.empty() || end <= begin) return;
  // About 12 bytes a field: one growth of `out` for most tables instead of many.
  out.reserve(out.size() + (end - begin) * columns.size() * 12);
  for (std::size_t i = begin; i < end; ++i) {
    append_fields(columns, i, out);
    out.push_back('\n');
  }
}

void format_tables(std::span<const RowColumn> shared, std::span<const std::vector<RowColumn>> own,
                   std::size_t rows, std::size_t chunk, WorkerPool& pool,
                   std::vector<std::vector<std::string>>& out) {
  chunk = std::max<std::size_t>(chunk, 1);
  const std::size_t pieces = (rows + chunk - 1) / chunk;
  const std::size_t tables = own.size();
  out.assign(tables, std::vector<std::string>(pieces));
  if (pieces == 0 || tables == 0) return;
  // The shared fields of every row once, with where each row's end lies in its piece's text.
  std::vector<std::string> head(shared.empty() ? 0 : pieces);
  std::vector<std::vector<std::size_t>> ends(head.size());
  if (!shared.empty()) {
    pool.parallel_for(0, pieces, 1, [&](std::size_t lo, std::size_t hi, std::size_t) {
      for (std::size_t k = lo; k < hi; ++k) {
        const std::size_t begin = k * chunk, end = std::min(rows, begin + chunk);
        head[k].reserve((end - begin) * shared.size() * 10);
        ends[k].reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
          append_fields(shared, i, head[k]);
          ends[k].push_back(head[k].size());
        }
      }
    });
  }
  pool.parallel_for(0, tables * pieces, 1, [&](std::size_t lo, std::size_t hi, std::size_t) {
    for (std::size_t task = lo; task < hi; ++task) {
      const std::size_t t = task / pieces, k = task % pieces;
      const std::vector<RowColumn>& mine = own[t];
      if (shared.empty() && mine.empty()) continue;
      const std::size_t begin = k * chunk, end = std::min(rows, begin + chunk);
      std::string& text = out[t][k];
      text.reserve((head.empty() ? 0 : head[k].size()) + (end - begin) * (mine.size() * 16 + 2));
      std::size_t from = 0;
      for (std::size_t i = begin; i < end; ++i) {
        if (!shared.empty()) {
          const std::size_t to = ends[k][i - begin];
          text.append(head[k], from, to - from);
          from = to;
          if (!mine.empty()) text.push_back('\t');
        }
        append_fields(mine, i, text);
        text.push_back('\n');
      }
    }
  });
}

}  // namespace korvex
