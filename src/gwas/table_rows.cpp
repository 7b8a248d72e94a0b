#include "gwas/table_rows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "gwas/number_text.hpp"
#include "module/worker_pool.hpp"

namespace korvex {
namespace {

// The most bytes the fields of row i of `columns` take, with their tabs.
std::size_t row_bound(std::span<const RowColumn> columns, std::size_t i) {
  std::size_t bytes = columns.size();
  for (const RowColumn& column : columns)
    bytes += column.kind == RowColumn::Kind::Text ? column.texts[i].size() : kGeneralTextBytes;
  return bytes;
}

// Writes the fields of row i of `columns` at `at`, joined by tabs (no tab before the first or
// after the last), and returns the end; row_bound(columns, i) bytes are enough.
char* write_fields(std::span<const RowColumn> columns, std::size_t i, char* at) {
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c) *at++ = '\t';
    const RowColumn& column = columns[c];
    switch (column.kind) {
      case RowColumn::Kind::Text: {
        const std::string_view text = column.texts[i];
        std::memcpy(at, text.data(), text.size());
        at += text.size();
        break;
      }
      case RowColumn::Kind::Integer:
        at = std::to_chars(at, at + kGeneralTextBytes, column.integers[i]).ptr;
        break;
      case RowColumn::Kind::Real: {
        const double v = column.reals[i];
        if (std::isnan(v)) {
          *at++ = 'N';
          *at++ = 'A';
        } else {
          at = general_text(at, v, column.digits);
        }
        break;
      }
    }
  }
  return at;
}

// Appends to `out` the fields of row i of `columns`, joined by tabs, and then `end` (when not 0),
// written in place at the end of `out`; with a `prefix` (the shared fields of the row), the
// prefix first, and a tab between it and the fields when there are any.
void append_fields(std::span<const RowColumn> columns, std::size_t i, std::string& out,
                   char end = 0, const std::string_view* prefix = nullptr) {
  const std::size_t old = out.size();
  const std::size_t need = old + row_bound(columns, i) + 1 + (prefix ? prefix->size() + 1 : 0);
  if (out.capacity() < need) out.reserve(std::max(2 * out.capacity(), need));
  out.resize_and_overwrite(out.capacity(), [&](char* text, std::size_t) {
    char* at = text + old;
    if (prefix) {
      std::memcpy(at, prefix->data(), prefix->size());
      at += prefix->size();
      if (!columns.empty()) *at++ = '\t';
    }
    at = write_fields(columns, i, at);
    if (end) *at++ = end;
    return static_cast<std::size_t>(at - text);
  });
}

}  // namespace

void append_rows(std::span<const RowColumn> columns, std::size_t begin, std::size_t end,
                 std::string& out) {
  if (columns.empty() || end <= begin) return;
  // About 12 bytes a field: one growth of `out` for most tables instead of many.
  out.reserve(out.size() + (end - begin) * columns.size() * 12);
  for (std::size_t i = begin; i < end; ++i) append_fields(columns, i, out, '\n');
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
        if (shared.empty()) {
          append_fields(mine, i, text, '\n');
          continue;
        }
        const std::size_t to = ends[k][i - begin];
        const std::string_view prefix(head[k].data() + from, to - from);
        from = to;
        append_fields(mine, i, text, '\n', &prefix);
      }
    }
  });
}

}  // namespace korvex
