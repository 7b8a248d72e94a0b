// Packed .bed rows for the pipeline's fused scans: the rows of chosen sites read straight from the
// file, oriented as korvex's PLINK reader orients them, and the per-row work that runs on the
// 2-bit codes without decoding them to floats first (call counts over a set of samples, and the
// decoding with a mean fill for the tests that want values).
//
// The rows are read with positioned reads into memory the block owns, not through a mapping: a
// file that another program shrinks or rewrites gives a short read and the shrink error, and no
// signal handler is involved (each extension module has its own).
//
// Orientation: every row counts copies of the minor allele over all samples of the file, exactly
// as BedChunkReader with maf 0, max missing rate 1 and no fill orients it (plan_site), whatever the
// samples a scan analyses. In a block the codes are stored oriented: 00 no copy of the counted
// allele, 10 one, 11 two, 01 missing. A flipped row has its 00 and 11 codes swapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "gfcore/file_io.hpp"
#include "module/error.hpp"

namespace korvex {

class WorkerPool;

// The code buffers of destroyed blocks, kept (two at most) for the next reads of their reader: a
// scan then reads into memory it already has instead of having fresh pages mapped, zeroed and
// faulted in for every block. Shared by the reader and its blocks; any thread may give or take.
class CodeBuffers {
 public:
  // A kept buffer of at least `size` bytes of capacity, or an empty one.
  std::vector<std::uint8_t> take(std::size_t size);
  void give(std::vector<std::uint8_t>&& codes);

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> kept_;
};

// An opened .bed of n_samples x n_sites (the counts of its .fam and .bim).
struct BedFile {
  FileDescriptor fd;
  std::uint64_t n_samples = 0;
  std::uint64_t n_sites = 0;
  std::uint64_t bytes_per_site = 0;  // ceil(n_samples / 4)
  std::shared_ptr<CodeBuffers> buffers = std::make_shared<CodeBuffers>();
};

// Opens and checks a .bed as open_fileset does, with its messages (OperationFailed): the system's
// text for the open, "BED too small", "Only SNP-major BED supported", "BED file is truncated:
// expected E bytes, found L".
Result<BedFile> open_bed(const std::string& path, std::uint64_t n_samples, std::uint64_t n_sites);

// Calls of one row over a set of samples: missing, one copy, two copies of the counted allele
// (the rest of the set carries none).
struct RowCounts {
  std::uint64_t missing = 0;
  std::uint64_t one = 0;
  std::uint64_t two = 0;
};

// Rows of a .bed, oriented, one after the other (row r at codes[r * bytes]); `flip` is 1 where a
// row counts allele 1 of the .bim (the reader swapped the site's alleles); `calls` holds each row's
// calls over every sample of the file, as oriented (counted while orienting the row). The bytes
// after the last row are zero, so a row may be read eight bytes at a time.
struct PackedRows {
  std::size_t n_samples = 0;
  std::size_t bytes = 0;  // per row
  std::size_t rows = 0;
  std::vector<std::uint8_t> codes;
  std::vector<std::uint8_t> flip;
  std::vector<RowCounts> calls;
  std::shared_ptr<CodeBuffers> recycle;  // where the codes go when the block is destroyed

  PackedRows() = default;
  PackedRows(PackedRows&&) = default;
  PackedRows& operator=(PackedRows&&) = default;
  ~PackedRows() {
    if (recycle) recycle->give(std::move(codes));
  }

  const std::uint8_t* row(std::size_t r) const { return codes.data() + r * bytes; }
};

// Reads the rows of `sites` (indices < n_sites, any order; runs of consecutive sites are read with
// one call each) and orients them. Errors: "site index I out of range" (InvalidValue), the
// system's text for a failed read, kBedShrunk when the file no longer holds a row
// (OperationFailed).
Status read_rows(const BedFile& bed, std::span<const std::uint64_t> sites, PackedRows& out);

// A set of samples of the file: file indices in increasing order, and as a mask over the 2-bit
// slots of a row read eight bytes at a time (bit 2k of word w marks sample 32 w + k).
struct SampleSet {
  std::vector<std::uint32_t> index;
  std::vector<std::uint64_t> mask;
};

// The set of `samples` (file indices, increasing, each < n_samples), or of every sample when
// `all`. Error (InvalidValue): "sample indices must be increasing and below N".
Result<SampleSet> make_sample_set(std::size_t n_samples, std::span<const std::uint64_t> samples,
                                  bool all);

// The calls of `row` over `set` (only its mask is read). Reads the row eight bytes at a time, up
// to 7 bytes past its end (a PackedRows row may be read so).
RowCounts count_row(const std::uint8_t* row, const SampleSet& set);

// Values of row `r` over the samples of `set`, in the set's order: 0, 1, 2 copies, `fill` for a
// missing call.
void decode_row_over(const PackedRows& rows, std::size_t r, const SampleSet& set, float fill,
                     float* out);

}  // namespace korvex
