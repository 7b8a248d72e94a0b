// The mixed model's kinship matrix (VanRaden's first method) accumulated from blocks of filled
// genotype rows: K = Z'Z / den, Z the rows centred on their own mean, den the sum over the rows of
// 2p(1 - p), p = mean / 2 clamped to [0, 1]. A row without variation adds nothing to Z'Z (its
// 2p(1 - p) is added to den, zero for a row of 0s or 2s); every row is counted among the variants.
//
// Two kinds of rows, told apart value by value:
// - Hard calls: every value is 0, 1 or 2 except, possibly, entries that all hold one other value f
//   (a missing call filled with the row's mean). Write such a row x = g + f m, g the calls with 0
//   at a missing call, m the indicator of the missing calls, mu its mean. For a pair of samples
//   i != j,
//     (x_i - mu)(x_j - mu) = g_i g_j + f (m_i y_j + y_i m_j) - mu x_i - mu x_j + mu^2,
//   y = g + (f / 2) m (so that the term f^2 m_i m_j splits in two halves), and on the diagonal
//     (x_i - mu)^2 = g_i^2 + f^2 m_i - 2 mu x_i + mu^2.
//   g_i g_j is summed exactly in integers (8-bit products, 32-bit sums: AVX-512 VNNI, AVX2 or a
//   portable loop) over a buffer of up to `capacity` rows; the sparse terms f m_i y_j (about one
//   value in a hundred is missing) are added row after row to a full matrix W, whose element
//   (i, j) holds, besides the lower triangle's integer sums, the terms of the rows where sample i
//   is missing; a_i = sum mu x_i, c = sum mu^2 and h_i = sum f^2 / 2 m_i are vectors summed row
//   after row. Then for i > j
//     (Z'Z)_ij = W_ij + W_ji - a_i - a_j + c,   (Z'Z)_ii = W_ii + h_i - a_i - a_i + c.
// - Any other row (dosages) is centred in float64 and its products are added to the lower
//   triangle of W by fused multiply-adds over tiles (8 x 16 with AVX-512, 4 x 8 with AVX2; a
//   processor without FMA takes a portable kernel that rounds after each product).
//
// Contract: every element is the same function of the sequence of rows added, whatever the number
// of threads, the way the rows are cut into calls, and, for hard calls, the kernel that runs (the
// integer sums are exact; every floating-point sum runs in the same order). The buffer is
// multiplied out when it is full (a position in the sequence of hard-call rows) and by
// kinship_matrix. The error of an element of Z'Z from hard calls is that of float64 sums of the
// uncentred products: a few units of roundoff of sum |x_i x_j| + |mu x_i| + |mu x_j| + mu^2 over
// the rows (for dosages, of the centred products, as before).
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
  std::vector<double> k;       // W: padded x padded row-major (see above)
  double den = 0.0;            // sum of 2p(1 - p)
  std::uint64_t variants = 0;  // rows added
  std::vector<double> strips;  // scratch: one block of centred dosage rows, by strips of 8 samples

  // Hard-call rows, summed row after row.
  std::vector<double> centre;     // a_i = sum mu x_i
  std::vector<double> half_fill;  // h_i = sum f^2 / 2 over the rows where i is missing
  double mean_squares = 0.0;      // c = sum mu^2

  // Hard-call rows waiting for their products.
  std::size_t capacity = 0;         // rows of the buffer (a multiple of 4)
  std::size_t held = 0;             // rows in it
  std::vector<std::uint8_t> codes;  // capacity x padded: 0, 1, 2 the call, 3 a missing call
  std::vector<float> fills;         // f of each held row
  std::vector<double> means;        // mu of each held row
  std::vector<std::uint8_t> quads;  // scratch: the calls by 16 samples x 4 rows (VNNI order)
};

// Empty sums over n samples. Error (InvalidValue): "the kinship matrix needs at least one sample".
Result<KinshipSums> make_kinship_sums(std::size_t n);

// Adds the rows of `rows` (finite values, no missing code; rows.cols must equal sums.n, else
// InvalidValue "genotype rows have C samples, expected N").
Status kinship_add(KinshipSums& sums, const MarkerRows& rows, WorkerPool& pool);

// The symmetric n x n matrix Z'Z / den (row-major), after multiplying out the buffered rows.
// Error (InvalidValue): "no polymorphic variant left for the kinship matrix" when den is not
// positive.
Result<std::vector<double>> kinship_matrix(KinshipSums& sums, WorkerPool& pool);

namespace kinship_detail {
// Test hook: the most capable kernel allowed (0 portable, 1 AVX2, 2 AVX-512); returns the one the
// processor then runs. Not thread-safe.
int set_kernel_limit(int level);
// Test hook: the buffer's rows for sums made from now on (rounded up to a multiple of 4; 0: the
// default, about 8 MiB of calls). Not thread-safe.
void set_buffer_rows(std::size_t rows);
}  // namespace kinship_detail

}  // namespace korvex
