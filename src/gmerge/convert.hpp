// convert_genotypes: one VCF file or PLINK fileset rewritten as VCF or PLINK, keeping biallelic
// single-base SNPs (alleles upper-cased) with their calls as 0/1/2/missing.
//
// Steps: the output format is resolved (InvalidValue before any file is touched); the input is
// opened as a GenotypeSource; its sample ids are checked against what the output can hold, and the
// output's files against the input's (an output must not overwrite its input); the
// output is created; records are converted in input order; a last progress call; the output is
// finished. Every error after the format check is OperationFailed. After a failure once the
// output exists, its files stay as far as they were written (released without an orderly finish).
//
// A VCF input is read record by record on the calling thread. A PLINK input is converted in blocks
// of convert_block_sites(n) records: with threads >= 2 each block is decoded on a dedicated
// WorkerPool (the only stretch run through ConvertHooks::unlocked), then written in record order
// on the calling thread; with threads <= 1 the same decoding runs on the calling thread. A gzip VCF
// output is compressed in segments: with threads >= 2 on as many background threads, which
// compress each segment as soon as it is formatted while the calling thread (interpreter lock
// held, as all writing) formats the next rows; otherwise on the calling thread. The rows, counters
// and output bytes are the same for every thread count. About every millisecond of work the
// conversion asks ConvertHooks::interrupted whether to stop (Ctrl-C); it then ends as after any
// other failure, its output files as far as they were written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "gmerge/genotype_source.hpp"
#include "module/error.hpp"

namespace korvex {

struct ConvertStats {
  OutFormat out_fmt = OutFormat::Plink;
  std::uint64_t n_samples = 0;
  std::uint64_t seen = 0;          // records read
  std::uint64_t written = 0;       // rows written
  std::uint64_t multiallelic = 0;  // dropped: REF or ALT holds a comma
  std::uint64_t non_snp = 0;       // dropped: any other failure of normalize_snp
};

// What the binding layer lends to a conversion.
struct ConvertHooks {
  // Progress: when set and progress_every > 0, called with (seen, total) whenever
  // seen - last >= progress_every after a record is read (before it is normalized or written),
  // and once more at the end. total is the .bim site count of a PLINK input, 0 for VCF. Returning
  // false stops the conversion with kProgressStopped (the callback failed; the caller holds the
  // reason).
  std::function<bool(std::uint64_t seen, std::uint64_t total)> progress;
  std::uint64_t progress_every = 0;
  // Runs `work` with the interpreter lock released; when empty, `work` runs as is.
  std::function<void(const std::function<void()>& work)> unlocked;
  // Asked on the calling thread after about every kConvertCheckValues sample values read (and
  // after each decoded block of a PLINK input); returning true stops the conversion with
  // kConvertStopped (an interrupt: the caller holds the reason).
  std::function<bool()> interrupted;
};

// Conversion or merge to VCF when there is no sample to write.
inline constexpr const char* kNoSamplesForVcf =
    "no samples to write: a VCF output needs at least one sample column";

inline constexpr const char* kProgressStopped = "conversion stopped by the progress callback";
inline constexpr const char* kConvertStopped = "conversion stopped by its caller";
// About a millisecond of conversion work between two interrupt checks.
inline constexpr std::uint64_t kConvertCheckValues = std::uint64_t{1} << 20;

// Records per block of the PLINK pipeline: min(4096, floor(2^24 / max(n, 1))) for n <= 2^24
// samples, else 1, so a block's codes take at most 2^24 bytes unless one record is larger.
std::size_t convert_block_sites(std::uint64_t n_samples);

// The "internal row length mismatch" error of a VCF record whose sample-column count differs from
// the header's: "internal row length mismatch at {chrom}:{pos}: {k} sample columns, header has
// {n}".
std::string row_length_mismatch(const SourceRecord& record, std::size_t header_samples);

Result<ConvertStats> convert_genotypes(const std::string& input, const std::string& out,
                                       const std::optional<std::string>& out_fmt,
                                       std::uint64_t threads, const ConvertHooks& hooks);

}  // namespace korvex
