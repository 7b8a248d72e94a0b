#include "gmerge/genotype_output.hpp"

#include <sys/stat.h>

#include <utility>
#include <vector>

namespace korvex {
namespace {

Status rekind(Status st) {
  if (!st) return std::unexpected(with_kind(std::move(st.error()), ErrorKind::OperationFailed));
  return st;
}

std::string quoted(std::string_view text) {
  std::string s = "\"";
  s.append(text);
  s += '"';
  return s;
}

const char* format_label(OutFormat format) {
  return format == OutFormat::Vcf ? "VCF output" : "PLINK output";
}

// The files that an input path names, and the files that an output of `format` creates.
std::vector<std::string> input_files(const std::string& path) {
  if (is_vcf_path(path)) return {path};
  return {path + ".bed", path + ".bim", path + ".fam"};
}

std::vector<std::string> output_files(OutFormat format, const std::string& out) {
  if (format == OutFormat::Vcf) return {out};
  return {out + ".fam", out + ".bim", out + ".bed"};
}

}  // namespace

const char* sample_name_problem(OutFormat format, std::string_view name) {
  return format == OutFormat::Vcf ? vcf_field_problem(name) : plink_field_problem(name);
}

ModuleError unwritable_sample_id(std::string_view id, std::string_view where, OutFormat format,
                                 const char* problem) {
  return ModuleError{ErrorKind::OperationFailed,
                     "sample id " + quoted(id) + " (" + std::string(where) + ") " + problem +
                         ", which " + format_label(format) + " cannot hold"};
}

Status check_output_is_no_input(OutFormat format, const std::string& out,
                                std::span<const std::string> inputs) {
  for (const std::string& o : output_files(format, out)) {
    struct stat os;
    if (o.find('\0') != std::string::npos || ::stat(o.c_str(), &os) != 0) continue;
    for (const std::string& input : inputs) {
      for (const std::string& i : input_files(input)) {
        struct stat is;
        if (i.find('\0') == std::string::npos && ::stat(i.c_str(), &is) == 0 &&
            is.st_dev == os.st_dev && is.st_ino == os.st_ino)
          return operation_failed("output file " + quoted(o) + " is input file " + quoted(i));
      }
    }
  }
  return {};
}

Result<GenotypeOutput> GenotypeOutput::open_vcf(const std::string& path,
                                                std::span<const std::string> names,
                                                std::size_t compress_threads) {
  auto vcf = VcfOutput::open(path, names, /*with_source_line=*/true, compress_threads);
  if (!vcf) return std::unexpected(with_kind(std::move(vcf.error()), ErrorKind::OperationFailed));
  GenotypeOutput out;
  out.vcf_.emplace(std::move(*vcf));
  return out;
}

Result<GenotypeOutput> GenotypeOutput::open_plink(const std::string& prefix,
                                                  std::span<const FamIds> samples) {
  auto plink = PlinkOutput::open(prefix, samples);
  if (!plink)
    return std::unexpected(with_kind(std::move(plink.error()), ErrorKind::OperationFailed));
  GenotypeOutput out;
  out.plink_.emplace(std::move(*plink));
  return out;
}

const char* GenotypeOutput::chrom_problem(std::string_view chrom) const {
  return vcf_ ? vcf_chrom_problem(chrom) : plink_field_problem(chrom);
}

Status GenotypeOutput::write_row(std::string_view chrom, std::int32_t pos, std::string_view ref,
                                 std::string_view alt, CodeRow codes) {
  if (!chrom_checked_ || chrom != checked_chrom_) {
    if (const char* problem = chrom_problem(chrom)) {
      return operation_failed("chromosome " + quoted(chrom) + " at position " +
                              std::to_string(pos) + " " + problem + ", which " +
                              format_label(format()) + " cannot hold");
    }
    checked_chrom_.assign(chrom);
    chrom_checked_ = true;
  }
  return rekind(vcf_ ? vcf_->write_row(chrom, pos, ref, alt, codes)
                     : plink_->write_row(chrom, pos, ref, alt, codes));
}

Status GenotypeOutput::finish() { return rekind(vcf_ ? vcf_->finish() : plink_->finish()); }

}  // namespace korvex
