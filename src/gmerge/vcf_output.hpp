// VcfOutput: a minimal genotype-only VCF 4.2 file, written row by row from int8 genotype codes.
// Used by VcfStreamWriter, convert_genotypes and merge_genotypes.
//
// The file is plain text, or one gzip member when the path ends in ".gz" (byte for byte, case
// sensitive; see OutputFile). Layout:
//
//   ##fileformat=VCFv4.2
//   ##source=Korvex-merge                      (only when opened with_source_line)
//   ##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
//   #CHROM POS ID REF ALT QUAL FILTER INFO FORMAT <sample names...>        (tab-separated)
//   {chrom} {pos} {chrom}_{pos} {ref} {alt} . PASS . GT <genotypes...>     (one line per site)
//
// A genotype is the text of its code read as an unsigned byte: 0 -> "0/0", 1 -> "0/1", 2 -> "1/1",
// anything else (every negative code, 3 to 127) -> "./.". Texts are written verbatim: callers that
// take text from users check it first with the functions at the end of this header.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "gfcore/genotype.hpp"
#include "gmerge/output_file.hpp"
#include "module/error.hpp"

namespace korvex {

class VcfOutput {
 public:
  // Creates (or truncates) `path` and puts the header into the buffer; nothing is forced to disk.
  // Errors: IoFailure with the system's text (creating the file; writing a header larger than the
  // buffer). A gzip file's segments are compressed on `compress_threads` background threads (see
  // OutputFile).
  static Result<VcfOutput> open(const std::string& path, std::span<const std::string> sample_names,
                                bool with_source_line, std::size_t compress_threads = 0);

  std::uint64_t n_samples() const { return n_samples_; }
  bool gzip() const { return file_.gzip(); }
  bool is_open() const { return file_.is_open(); }

  // Appends one data line. Errors: OperationFailed "Internal error: VCF row length mismatch" when
  // codes.count differs from n_samples() (nothing written); IoFailure on a write failure, after
  // which the line may be partly written.
  Status write_row(std::string_view chrom, std::int32_t pos, std::string_view ref,
                   std::string_view alt, CodeRow codes);

  // Everything appended so far into the file (gzip: sync flush, the member stays open).
  Status flush() { return file_.flush(); }
  // Flushes and closes the file (gzip: ends the stream and writes the trailer). Closed afterwards
  // even when an error is returned. Destroying an open VcfOutput finishes it, ignoring errors.
  Status finish() { return file_.finish(); }

 private:
  VcfOutput(OutputFile file, std::uint64_t n_samples)
      : file_(std::move(file)), n_samples_(n_samples) {}

  OutputFile file_;
  std::uint64_t n_samples_;
  std::string line_;  // the row prefix, reused
};

// ---- text that a VCF file cannot hold -----------------------------------------------------------
// A field holding a tab, CR or LF would shift columns or split the line when read back, and an
// empty one would vanish or be read as another column; a CHROM that starts with '#' makes readers
// skip the line as a header line.

// Why `text` cannot be a sample name, REF or ALT: "is empty" or "contains a tab, CR or LF";
// nullptr when it can.
const char* vcf_field_problem(std::string_view text);
// As vcf_field_problem, and "starts with '#'" for a CHROM.
const char* vcf_chrom_problem(std::string_view chrom);

// InvalidValue "{label}[{i}] {problem}" for the first sample name that cannot be written, e.g.
// "sample_ids[2] contains a tab, CR or LF"; then "{label}[{n-1}] ends with white space, which the
// end of the header line loses" for a last name that would not read back.
Status check_vcf_sample_names(std::span<const std::string> names, std::string_view label);

// InvalidValue "sites[{row}].chrom {problem}" (or .ref_allele / .alt_allele) when one of the site's
// texts cannot be written.
Status check_vcf_site_text(std::string_view chrom, std::string_view ref, std::string_view alt,
                           std::size_t row);

}  // namespace korvex
