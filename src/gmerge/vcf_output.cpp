#include "gmerge/vcf_output.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "gfcore/vcf.hpp"
#include "gmerge/text_check.hpp"

namespace korvex {
namespace {

// "\t" and the genotype text of each code byte, as four bytes to copy at once.
constexpr std::array<std::array<char, 4>, 256> make_genotype_texts() {
  std::array<std::array<char, 4>, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    const char* text = c == 0 ? "0/0" : c == 1 ? "0/1" : c == 2 ? "1/1" : "./.";
    t[c] = {'\t', text[0], text[1], text[2]};
  }
  return t;
}
constexpr auto kGenotypeText = make_genotype_texts();

// Writes the tab and text of codes [first, first + count) to out (4 bytes each).
void encode_genotypes(const CodeRow& codes, std::size_t first, std::size_t count, char* out) {
  if (codes.contiguous()) {
    const auto* c = reinterpret_cast<const std::uint8_t*>(codes.base) + first;
    for (std::size_t k = 0; k < count; ++k) std::memcpy(out + 4 * k, kGenotypeText[c[k]].data(), 4);
  } else {
    for (std::size_t k = 0; k < count; ++k)
      std::memcpy(out + 4 * k, kGenotypeText[codes[first + k]].data(), 4);
  }
}

constexpr std::string_view kHeaderStart = "##fileformat=VCFv4.2\n";
constexpr std::string_view kSourceLine = "##source=Korvex-merge\n";
constexpr std::string_view kHeaderRest =
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";

}  // namespace

Result<VcfOutput> VcfOutput::open(const std::string& path,
                                  std::span<const std::string> sample_names, bool with_source_line,
                                  std::size_t compress_threads) {
  auto file = OutputFile::create(path, OutputFile::encoding_for(path), compress_threads);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string header;
  header.append(kHeaderStart);
  if (with_source_line) header.append(kSourceLine);
  header.append(kHeaderRest);
  for (const std::string& name : sample_names) header.append("\t").append(name);
  header.append("\n");
  if (Status st = file->append(header); !st) return std::unexpected(std::move(st.error()));
  return VcfOutput(std::move(*file), sample_names.size());
}

Status VcfOutput::write_row(std::string_view chrom, std::int32_t pos, std::string_view ref,
                            std::string_view alt, CodeRow codes) {
  if (codes.count != n_samples_) return operation_failed("Internal error: VCF row length mismatch");
  char num[16];
  const auto [num_end, ec] = std::to_chars(num, num + sizeof num, pos);
  const std::string_view pos_text(num, static_cast<std::size_t>(num_end - num));
  line_.clear();
  line_.append(chrom).append("\t").append(pos_text).append("\t");
  line_.append(chrom).append("_").append(pos_text).append("\t");
  line_.append(ref).append("\t").append(alt).append("\t.\tPASS\t.\tGT");
  if (Status st = file_.append(line_); !st) return st;

  // Each genotype is its own four-byte append: as many as fit go in at once, then the buffer is
  // written out, which is what appending them one by one does.
  for (std::size_t j = 0; j < codes.count;) {
    const std::size_t fit = std::min(codes.count - j, file_.room() / 4);
    if (fit == 0) {
      if (Status st = file_.write_buffer(); !st) return st;
      continue;
    }
    encode_genotypes(codes, j, fit, file_.tail());
    file_.commit(4 * fit);
    j += fit;
  }
  return file_.append("\n");
}

const char* vcf_field_problem(std::string_view text) {
  if (text.empty()) return "is empty";
  if (text.find_first_of("\t\r\n") != std::string_view::npos) return "contains a tab, CR or LF";
  return nullptr;
}

const char* vcf_chrom_problem(std::string_view chrom) {
  if (const char* problem = vcf_field_problem(chrom)) return problem;
  if (chrom.front() == '#') return "starts with '#'";
  return nullptr;
}

Status check_vcf_sample_names(std::span<const std::string> names, std::string_view label) {
  if (Status st = check_names(names, label, vcf_field_problem); !st) return st;
  // The last name ends the #CHROM line, whose trailing white space every reader strips.
  if (!names.empty() && is_line_space(names.back().back())) {
    return invalid_value(std::string(label) + "[" + std::to_string(names.size() - 1) +
                         "] ends with white space, which the end of the header line loses");
  }
  return {};
}

Status check_vcf_site_text(std::string_view chrom, std::string_view ref, std::string_view alt,
                           std::size_t row) {
  return check_site_texts(chrom, ref, alt, row, vcf_chrom_problem, vcf_field_problem);
}

}  // namespace korvex
