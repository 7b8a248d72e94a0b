// Least squares of several phenotypes on packed .bed rows (bed_rows.hpp), without decoding them.
//
// The model is the one of the float-row scan of the pipeline: the covariates as an orthonormal
// basis Q (n x q, intercept direction included), each phenotype residualised on it (r_k), and per
// marker g (the oriented calls, a missing call replaced by the row's fill value) the sums Q'g,
// g'r_k and g'g, from which the marker's residual sum of squares after the covariates is
// g'g - |Q'g|^2 and its effect on phenotype k is g'r_k / (g'g - |Q'g|^2).
//
// The sums come from the 2-bit codes through tables: for the two samples of each half byte and
// each of its 16 values, the table holds value(code_0) x their first [Q | R] row + value(code_1) x
// the second, with value 0 for codes 00 and 01 (missing), 1 for 10 and 2 for 11, so one lookup
// adds two samples' contributions to every column (a vector of 8 columns) at once. The missing
// calls add fill x their rows afterwards; g'g comes from the counts (over every sample of the
// file, those the block made while reading). Tables are built for a word of byte positions at a
// time (16 KiB, so that they stay in the first-level cache) and used by a tile of up to 512 rows,
// several rows side by side; the workers take whole tiles.
//
// Every column is summed on its own, in byte order, the low half of a byte first (and the
// missing calls' rows in sample order), one rounded addition at a time: a (marker, phenotype)
// result depends on that marker and that phenotype only, not on the tiles, the thread count, the
// instruction set or the phenotypes scanned beside it (a phenotype gives the same bits scanned
// alone or with 19 others). It equals the float-row scan up to the order of the additions
// (within 1e-9 relative for the markers that are not nearly collinear with the covariates).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gwas/bed_rows.hpp"
#include "module/error.hpp"

namespace korvex {

class WorkerPool;

struct PackedLinear {
  std::size_t n = 0;        // samples in the set
  std::size_t n_slots = 0;  // samples of the file rounded up to a multiple of 4
  std::size_t q = 0;        // basis columns
  std::size_t p = 0;        // phenotypes
  std::size_t width = 0;    // q + p rounded up to a multiple of 4
  std::vector<double> w;    // [Q | R] per file sample slot (zero outside the set), by slices
  std::vector<double> yy;   // residual sum of squares of each phenotype
};

// From the set's samples and the row-major basis (n x q) and residualised phenotypes (n x p),
// row i belonging to sample set.index[i]. Errors (InvalidValue): "the basis needs at least one
// column", "give at least one phenotype", "the basis and the phenotypes must have one row per
// analysed sample".
Result<PackedLinear> make_packed_linear(const SampleSet& set, std::size_t n_file_samples,
                                        std::size_t q, std::size_t p, std::size_t basis_rows,
                                        const double* basis, std::size_t resid_rows,
                                        const double* resid);

// How packed_linear_scan lays out its results: per marker and phenotype (BETA, SE, P), marker
// after marker (out[(k * p + ph) * 3 + j] for row k), or per phenotype and statistic a column
// over the rows (out[(ph * 3 + j) * rows + k]), the layout in which each phenotype's columns of
// the table are contiguous.
enum class ScanLayout { MarkerMajor, PhenotypeMajor };

// The instruction sets of the scan's inner loops: the scan uses the best the processor has, up to
// the one asked for. Every kernel adds the same numbers in the same order: the results are the
// same bits whichever runs.
enum class PackedKernel { Baseline, Avx2, Avx512 };

// Tests rows[k] of `block` with the missing calls set to fill[k]: out holds rows.size() * p * 3
// doubles, (BETA, SE, P) per marker and phenotype, laid out as `layout` says. A marker inside the
// covariate span, or a design without residual degrees of freedom, gives NaN. The values do not
// depend on the layout.
void packed_linear_scan(const PackedLinear& model, const SampleSet& set, const PackedRows& block,
                        std::span<const std::uint64_t> rows, std::span<const float> fill,
                        WorkerPool& pool, std::span<double> out,
                        ScanLayout layout = ScanLayout::MarkerMajor,
                        PackedKernel kernel = PackedKernel::Avx512);

}  // namespace korvex
