// The output of convert_genotypes and merge_genotypes: a VcfOutput (with the
// "##source=Korvex-merge" line) or a PlinkOutput behind one interface. Every error is
// OperationFailed (both callers raise RuntimeError), with the writers' own texts.
//
// Texts are written verbatim, so callers check what comes from their inputs first: sample names
// with sample_name_problem before the output is created, chromosomes with chrom_problem before a
// row is written. Alleles need no check once normalize_snp has accepted them (one of A, C, G, T).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gfcore/genotype.hpp"
#include "gmerge/genotype_source.hpp"
#include "gmerge/plink_output.hpp"
#include "gmerge/vcf_output.hpp"
#include "module/error.hpp"

namespace korvex {

// Why `name` cannot be a sample name (VCF column, .fam identifier) of an output of `format`:
// "is empty", "contains a tab, CR or LF" (VCF), "contains whitespace" (PLINK); nullptr when it can.
const char* sample_name_problem(OutFormat format, std::string_view name);

class GenotypeOutput {
 public:
  // VcfOutput::open(path, names, with the source line). A gzip file is compressed in segments
  // (OutputFile), on `pool` when it is not null: the bytes are the same with or without a pool.
  static Result<GenotypeOutput> open_vcf(const std::string& path, std::span<const std::string> names,
                                         WorkerPool* pool = nullptr);
  // PlinkOutput::open(prefix, samples).
  static Result<GenotypeOutput> open_plink(const std::string& prefix, std::span<const FamIds> samples);

  OutFormat format() const { return vcf_ ? OutFormat::Vcf : OutFormat::Plink; }

  // Why `chrom` cannot be written to this output: VCF "is empty", "contains a tab, CR or LF",
  // "starts with '#'"; PLINK "is empty", "contains whitespace". nullptr when it can.
  const char* chrom_problem(std::string_view chrom) const;

  // Appends one site; "Internal error: VCF row length mismatch" (or PLINK) when the row's length
  // differs from the output's sample count.
  Status write_row(std::string_view chrom, std::int32_t pos, std::string_view ref,
                   std::string_view alt, CodeRow codes);

  // Finishes the files. An output destroyed unfinished writes what is buffered, ignoring errors.
  Status finish();

 private:
  std::optional<VcfOutput> vcf_;
  std::optional<PlinkOutput> plink_;
};

}  // namespace korvex
