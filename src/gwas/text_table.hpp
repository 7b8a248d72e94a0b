// A whitespace-separated text table (a .pvar) split into columns in one pass, for the tables whose
// Python reading (a str per field) costs more than the genotype scan. It takes only plain files:
// ASCII text whose fields are separated by spaces and tabs and whose lines end in "\n". Anything
// else (another byte, a CR, a form feed) is reported as not plain, and the caller reads the file
// its own way, so that both ways give the same columns wherever this one answers.
//
// Lines starting with "##" and lines without fields are skipped; the first other line is the
// header when it starts with "#" (its fields, the "#" dropped from the first); every other line
// is a row. Line numbers count every line from 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gwas/genotype_tables.hpp"
#include "module/error.hpp"

namespace korvex {

struct TextTable {
  bool plain = true;  // false: the file is not plain (nothing else is filled in)
  bool has_header = false;
  std::vector<std::string> header;
  std::vector<TextColumn> columns;  // the first row's width of them, row by row
  std::uint64_t first_line = 0;     // line number of the first row (0: no row)
  // The first row whose number of fields differs from the first row's: its line number (0: none)
  // and its number of fields. Columns are filled up to that row only.
  std::uint64_t bad_line = 0;
  std::size_t bad_width = 0;

  std::size_t rows() const { return columns.empty() ? 0 : columns[0].size(); }
};

// Reads `path`. Errors: the file cannot be opened (OperationFailed, the system's text). A read
// failure in the middle makes the file not plain (the caller's own reading reports it).
Result<TextTable> read_text_table(const std::string& path);

}  // namespace korvex
