// The output of convert_genotypes and merge_genotypes: a VcfOutput (with the
// "##source=Korvex-merge" line) or a PlinkOutput behind one interface. Every error is
// OperationFailed (both callers raise RuntimeError), with the writers' own texts.
//
// Texts are written verbatim, so what comes from the inputs is checked first: callers check sample
// names with sample_name_problem before the output is created, and write_row refuses a chromosome
// the format cannot hold. Alleles need no check once normalize_snp has accepted them (one of A,
// C, G, T).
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

// The error of a sample id that the output cannot hold, `problem` being sample_name_problem of
// the name as written: 'sample id "{id}" ({where}) {problem}, which {VCF|PLINK} output cannot
// hold', OperationFailed.
ModuleError unwritable_sample_id(std::string_view id, std::string_view where, OutFormat format,
                                 const char* problem);

// OperationFailed 'output file "{o}" is input file "{i}"' when a file that the output would create
// (the VCF file, or the prefix's .fam, .bim and .bed) already exists as one of the files that the
// input paths name (the same device and inode, so links count too).
// Creating it would truncate data that is still to be read; a mapped .bed cut short under its
// reader would even end the process.
Status check_output_is_no_input(OutFormat format, const std::string& out,
                                std::span<const std::string> inputs);

class GenotypeOutput {
 public:
  // VcfOutput::open(path, names, with the source line). A gzip file is compressed in segments
  // (OutputFile), on `compress_threads` background threads: the bytes are the same for any count.
  static Result<GenotypeOutput> open_vcf(const std::string& path,
                                         std::span<const std::string> names,
                                         std::size_t compress_threads = 0);
  // PlinkOutput::open(prefix, samples).
  static Result<GenotypeOutput> open_plink(const std::string& prefix,
                                           std::span<const FamIds> samples);

  OutFormat format() const { return vcf_ ? OutFormat::Vcf : OutFormat::Plink; }

  // Why `chrom` cannot be written to this output: VCF "is empty", "contains a tab, CR or LF",
  // "starts with '#'"; PLINK "is empty", "contains whitespace". nullptr when it can.
  const char* chrom_problem(std::string_view chrom) const;

  // Appends one site. Errors: 'chromosome "{chrom}" at position {pos} {chrom_problem}, which
  // {VCF|PLINK} output cannot hold' (nothing written); "Internal error: VCF row length mismatch"
  // (or PLINK) when the row's length differs from the output's sample count; a write failure.
  // Chromosomes come in runs, so each new text is checked once.
  Status write_row(std::string_view chrom, std::int32_t pos, std::string_view ref,
                   std::string_view alt, CodeRow codes);

  // Finishes the files. An output destroyed unfinished writes what is buffered, ignoring errors.
  Status finish();

 private:
  std::optional<VcfOutput> vcf_;
  std::optional<PlinkOutput> plink_;
  std::string checked_chrom_;  // the last chromosome that passed chrom_problem
  bool chrom_checked_ = false;
};

}  // namespace korvex
