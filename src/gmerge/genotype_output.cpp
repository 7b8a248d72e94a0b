#include "gmerge/genotype_output.hpp"

#include <utility>

namespace korvex {
namespace {

Status rekind(Status st) {
  if (!st) return std::unexpected(with_kind(std::move(st.error()), ErrorKind::OperationFailed));
  return st;
}

}  // namespace

const char* sample_name_problem(OutFormat format, std::string_view name) {
  return format == OutFormat::Vcf ? vcf_field_problem(name) : plink_field_problem(name);
}

Result<GenotypeOutput> GenotypeOutput::open_vcf(const std::string& path,
                                                std::span<const std::string> names,
                                                WorkerPool* pool) {
  auto vcf = VcfOutput::open(path, names, /*with_source_line=*/true, /*segmented=*/true, pool);
  if (!vcf) return std::unexpected(with_kind(std::move(vcf.error()), ErrorKind::OperationFailed));
  GenotypeOutput out;
  out.vcf_.emplace(std::move(*vcf));
  return out;
}

Result<GenotypeOutput> GenotypeOutput::open_plink(const std::string& prefix,
                                                  std::span<const FamIds> samples) {
  auto plink = PlinkOutput::open(prefix, samples);
  if (!plink) return std::unexpected(with_kind(std::move(plink.error()), ErrorKind::OperationFailed));
  GenotypeOutput out;
  out.plink_.emplace(std::move(*plink));
  return out;
}

const char* GenotypeOutput::chrom_problem(std::string_view chrom) const {
  return vcf_ ? vcf_chrom_problem(chrom) : plink_field_problem(chrom);
}

Status GenotypeOutput::write_row(std::string_view chrom, std::int32_t pos, std::string_view ref,
                                 std::string_view alt, CodeRow codes) {
  return rekind(vcf_ ? vcf_->write_row(chrom, pos, ref, alt, codes)
                     : plink_->write_row(chrom, pos, ref, alt, codes));
}

Status GenotypeOutput::finish() { return rekind(vcf_ ? vcf_->finish() : plink_->finish()); }

}  // namespace korvex
