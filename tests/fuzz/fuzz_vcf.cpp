// The VCF reader on arbitrary text: the header and data-line rules through VcfStream (as
// VcfChunkReader and the GRM PCA read), the line-level helpers on every line, and the data-line
// count of count_vcf_snps.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_common.hpp"
#include "gfcore/vcf.hpp"

using namespace korvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = fuzz::scratch_path(".vcf");
  fuzz::write_file(path, data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::uint64_t sites = 0;
  if (auto stream = open_vcf(path, QcOptions{0.05f, 0.5f, (size & 1) != 0})) {
    std::vector<float> values(stream->n_samples());
    SiteInfo site;
    for (;;) {
      auto got = stream->next_site(values, site);
      if (!got) {
        if (got.error().kind == ErrorKind::IoFailure) break;  // sticky: nothing after it counts
        continue;  // a line with the wrong number of sample columns; reading goes on
      }
      if (!*got) break;
      ++sites;
      for (float v : values) fuzz::check(fuzz::valid_value(v), "VCF value out of range");
    }
  }

  // Line-level rules on every line, header or not.
  std::size_t data_lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(start, end - start);
    start = end;
    data_lines += is_data_line(line);
    VcfRecordView record;
    if (!split_vcf_record(line, record)) continue;
    fuzz::check(is_data_line(line), "a split record that is not a data line");
    float gts[4];
    decode_gt_row(record.samples, gts);
    (void)parse_pos32(record.pos);
  }

  // The count fails on text that is not UTF-8; otherwise it counts the same lines as above.
  if (auto counted = count_vcf_data_lines(path)) {
    fuzz::check(*counted == data_lines, "count_vcf_snps counted other lines");
    fuzz::check(*counted >= sites, "more sites than data lines");
  }
  return 0;
}
