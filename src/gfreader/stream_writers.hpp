// The genotype writers behind the Python classes VcfStreamWriter and PlinkStreamWriter: SNP-major
// int8 chunks (0/1/2 copies of alt_allele, anything else missing) with one SiteInfo per row.
//
// Every check of a call runs before anything of it is written, so a refused call leaves the files
// and written_snps() as they were. Error kinds: InvalidValue for the shape and text checks,
// OperationFailed for use of a closed VCF writer, IoFailure (system text) for file failures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gfcore/genotype.hpp"
#include "gmerge/output_file.hpp"
#include "gmerge/vcf_output.hpp"
#include "module/error.hpp"

namespace korvex {

// A VCF file written chunk by chunk: open, then closed by close() (or on destruction, errors
// ignored).
class VcfStreamWriter {
 public:
  // Checks sample_ids ("sample_ids is empty"; a name that VCF cannot hold) before the file is
  // created, then opens the VcfOutput without the source line.
  static Result<VcfStreamWriter> open(const std::string& path,
                                      std::span<const std::string> sample_ids);

  std::uint64_t n_samples() const { return n_samples_; }
  std::uint64_t written_snps() const { return written_snps_; }

  // "writer is closed"; the shape checks; the site texts of the whole chunk; then one line per row,
  // counting each completed line. After a write failure the failing line may be partly written.
  Status write_chunk(const CodeMatrix& chunk, std::span<const SiteInfo> sites);
  Status flush();
  // Closed first, then the output is finished; a second close does nothing.
  Status close();

 private:
  VcfStreamWriter(VcfOutput output, std::uint64_t n_samples)
      : output_(std::move(output)), n_samples_(n_samples) {}

  std::optional<VcfOutput> output_;  // empty once closed
  std::uint64_t n_samples_;
  std::uint64_t written_snps_ = 0;
};

// A PLINK fileset written chunk by chunk. The .fam is written and closed at construction; the .bed
// and .bim stay open until destruction, which writes what is buffered (errors ignored).
class PlinkStreamWriter {
 public:
  // Checks ("sample_ids is empty", the phenotype length, identifiers that PLINK cannot hold), then
  // writes "{prefix}.fam" ("{id}\t{id}\t0\t0\t1\t{phenotype or -9}\n" per sample) and creates
  // "{prefix}.bed" (header in its buffer) and "{prefix}.bim". Files created before a failure stay.
  static Result<PlinkStreamWriter> open(const std::string& prefix,
                                        std::span<const std::string> sample_ids,
                                        const std::vector<double>* phenotype);

  std::uint64_t n_samples() const { return n_samples_; }
  std::uint64_t written_snps() const { return written_snps_; }

  // The shape checks; the site texts of the whole chunk; the chunk's .bim lines; then its .bed
  // rows, counting each. A write failure can leave .bim lines without their .bed rows.
  Status write_chunk(const CodeMatrix& chunk, std::span<const SiteInfo> sites);
  // Writes the .bed buffer, then the .bim buffer (not reached when the first fails).
  Status flush();

 private:
  PlinkStreamWriter(OutputFile bed, OutputFile bim, std::uint64_t n_samples)
      : bed_(std::move(bed)), bim_(std::move(bim)), n_samples_(n_samples) {}

  OutputFile bed_;
  OutputFile bim_;
  std::uint64_t n_samples_;
  std::uint64_t written_snps_ = 0;
  std::string line_;  // .bim line, reused
};

}  // namespace korvex
