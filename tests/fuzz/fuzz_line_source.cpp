// LineSource, the line reader under every text input, on arbitrary bytes read as plain text (the
// first input byte even) or as a gzip stream (odd). Checked: lines are non-empty, end with "\n"
// except perhaps the last, are valid UTF-8; plain text comes back byte for byte; a failure is
// sticky.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.hpp"
#include "gfcore/line_source.hpp"

using namespace korvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string plain = fuzz::scratch_path(".txt");
  static const std::string gzip = fuzz::scratch_path(".txt.gz");
  if (size == 0) return 0;
  const bool compressed = (data[0] & 1) != 0;
  const std::string& path = compressed ? gzip : plain;
  fuzz::write_file(path, data + 1, size - 1);

  auto source = open_lines(path);
  fuzz::check(source.has_value(), "open_lines failed on a readable file");
  fuzz::check(source->compressed() == compressed, "gzip chosen by the wrong rule");
  std::string joined;
  bool last_without_newline = false;
  for (;;) {
    std::string_view line;
    auto more = source->next_line(line);
    if (!more) {
      std::string_view again;
      auto repeat = source->next_line(again);
      fuzz::check(!repeat && repeat.error().message == more.error().message,
                  "a read failure was not sticky");
      return 0;
    }
    if (!*more) break;
    fuzz::check(!line.empty(), "an empty line");
    fuzz::check(!last_without_newline, "a line after one without a newline");
    last_without_newline = line.back() != '\n';
    fuzz::check(line.find('\n') == line.size() - 1 || last_without_newline, "a newline inside");
    fuzz::check(is_valid_utf8(line), "a line that is not UTF-8");
    joined.append(line);
  }
  if (!compressed)
    fuzz::check(joined == std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
                "plain text did not come back byte for byte");
  return 0;
}
