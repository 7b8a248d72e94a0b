// The mixed model's kinship matrix (VanRaden's first method) accumulated from blocks of filled
// genotype rows: K = Z'Z / den, Z the rows centred on their own mean (in float64), den the sum
// over the rows of 2p(1 - p), p = mean / 2 clamped to [0, 1]. A row without variation adds zero to
// K and den but is counted among the variants.
//
// The sums Z'Z are formed by blocked products on the worker pool: each block of rows is centred
// into strips of 8 samples (zero padded), and every tile of the lower triangle of K (8 x 16 with
// AVX-512, 4 x 8 with AVX2) is updated by one worker, row after row in file order with fused
// multiply-adds. Every element of K is therefore the same sum in the same order whatever the
// number of threads, the sizes of the blocks handed in, or which of the two kernels runs (a
// processor without FMA takes a portable kernel: the same order, rounded after each product).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "assoc/marker_rows.hpp"
#include "module/error.hpp"

namespace korvex {

class WorkerPool;

struct KinshipSums {
  std::size_t n = 0;           // samples
  std::size_t padded = 0;      // n rounded up to a multiple of 16
  std::vector<double> k;       // padded x padded row-major; the lower triangle holds Z'Z
  double den = 0.0;            // sum of 2p(1 - p)
  std::uint64_t variants = 0;  // rows added
  std::vector<double> strips;  // scratch: one block of centred rows, by strips of 8 samples
};

// Empty sums over n samples. Error (InvalidValue): "the kinship matrix needs at least one sample".
Result<KinshipSums> make_kinship_sums(std::size_t n);

// Adds the rows of `rows` (finite values, no missing code; rows.cols must equal sums.n, else
// InvalidValue "genotype rows have C samples, expected N").
Status kinship_add(KinshipSums& sums, const MarkerRows& rows, WorkerPool& pool);

// The symmetric n x n matrix Z'Z / den (row-major). Error (InvalidValue): "no polymorphic variant
// left for the kinship matrix" when den is not positive.
Result<std::vector<double>> kinship_matrix(const KinshipSums& sums);

namespace kinship_detail {
// Test hook: the most capable kernel allowed (0 portable, 1 AVX2, 2 AVX-512); returns the one the
// processor then runs. Not thread-safe.
int set_kernel_limit(int level);
}  // namespace kinship_detail

}  // namespace korvex
