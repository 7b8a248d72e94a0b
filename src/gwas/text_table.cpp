#include "gwas/text_table.hpp"

#include <string_view>

#include "gfcore/line_source.hpp"

namespace korvex {
namespace {

// Bytes a plain table holds besides printable ASCII: tab and the line's "\n".
bool plain_line(std::string_view line) {
  for (const char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n') || c >= 0x7F) return false;
  }
  return true;
}

// Calls field(text) for each field of `line` (separated by spaces and tabs); returns the count.
template <class F>
std::size_t split_fields(std::string_view line, F&& field) {
  std::size_t count = 0, i = 0;
  const std::size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n')) ++i;
    if (i == n) return count;
    const std::size_t start = i;
    while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') ++i;
    field(count, line.substr(start, i - start));
    ++count;
  }
}

}  // namespace

Result<TextTable> read_text_table(const std::string& path) {
  auto source = open_lines(path);
  if (!source) return std::unexpected(source.error());
  TextTable table;
  std::string_view line;
  std::size_t width = 0;
  while (true) {
    auto more = source->next_line(line);
    if (!more || !plain_line(line)) {
      table = TextTable{};
      table.plain = false;
      return table;
    }
    if (!*more) return table;
    if (line.starts_with("##")) continue;
    const std::uint64_t number = source->lines_read();
    if (table.first_line == 0) {
      std::vector<std::string_view> fields;
      split_fields(line, [&](std::size_t, std::string_view f) { fields.push_back(f); });
      if (fields.empty()) continue;
      if (!table.has_header && fields[0].starts_with("#")) {
        table.has_header = true;
        fields[0].remove_prefix(1);
        for (auto f : fields) table.header.emplace_back(f);
        continue;
      }
      table.first_line = number;
      width = fields.size();
      table.columns.resize(width);
      for (std::size_t c = 0; c < width; ++c) table.columns[c].push(fields[c]);
      continue;
    }
    // Rows after the first: the fields go straight into the columns while they fit; a row of
    // another width is taken back out and ends the table.
    const std::size_t count = split_fields(line, [&](std::size_t c, std::string_view f) {
      if (c < width) table.columns[c].push(f);
    });
    if (count == 0) continue;
    if (count != width) {
      for (std::size_t c = 0; c < std::min(count, width); ++c) {
        TextColumn& column = table.columns[c];
        column.offsets.pop_back();
        column.bytes.resize(static_cast<std::size_t>(column.offsets.back()));
      }
      table.bad_line = number;
      table.bad_width = count;
      return table;
    }
  }
}

}  // namespace korvex
