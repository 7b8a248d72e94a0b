#include "gwas/dosage_rows.hpp"

#include <immintrin.h>

#include "module/cpu_features.hpp"
#include "module/worker_pool.hpp"

namespace korvex::dosage {

namespace {

struct RowSums {
  std::size_t observed = 0;
  double sum = 0.0;
  double squares = 0.0;
};

// The sums in column order, without a branch on the missing values (a block of dosages may hold
// a third of them missing, in no pattern a branch predictor learns).
RowSums sums_in_order(const float* row, std::size_t cols) {
  RowSums r;
  for (std::size_t j = 0; j < cols; ++j) {
    const double v = row[j];
    const bool present = v >= 0.0;
    r.observed += present;
    const double x = present ? v : 0.0;
    r.sum += x;
    r.squares += x * x;
  }
  return r;
}

// Dosages of 1/16384 steps in [0, 2] (a .pgen's dosages, hard calls, BGEN at 8 or 16 bits whose
// values fall on that grid) add up exactly in double in any order: every partial sum is a
// multiple of 2^-14 below 2^24 and every partial sum of squares a multiple of 2^-28 below 2^25
// while cols < 2^23. On such a row the sums of several lanes equal the sums in column order,
// bit for bit. Returns false (and the caller adds in order) when a value is off that grid.
constexpr std::size_t kExactColumns = std::size_t{1} << 23;

[[gnu::target("avx2")]] bool sums_on_grid_avx2(const float* row, std::size_t cols, RowSums& out) {
  const __m256 zero = _mm256_setzero_ps(), two = _mm256_set1_ps(2.0f),
               scale = _mm256_set1_ps(16384.0f);
  __m256d s0 = _mm256_setzero_pd(), s1 = s0, q0 = s0, q1 = s0;
  __m256i count = _mm256_setzero_si256();
  __m256 off_grid = zero;
  std::size_t j = 0;
  for (; j + 8 <= cols; j += 8) {
    const __m256 v = _mm256_loadu_ps(row + j);
    const __m256 present = _mm256_cmp_ps(v, zero, _CMP_GE_OQ);  // NaN: not present
    const __m256 x = _mm256_and_ps(v, present);
    const __m256 t = _mm256_mul_ps(x, scale);  // exact: a power of two
    off_grid = _mm256_or_ps(off_grid, _mm256_cmp_ps(x, two, _CMP_GT_OQ));
    off_grid = _mm256_or_ps(
        off_grid,
        _mm256_cmp_ps(_mm256_round_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), t, _CMP_NEQ_UQ));
    count = _mm256_sub_epi32(count, _mm256_castps_si256(present));
    const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(x));
    const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
    s0 = _mm256_add_pd(s0, lo);
    s1 = _mm256_add_pd(s1, hi);
    q0 = _mm256_add_pd(q0, _mm256_mul_pd(lo, lo));
    q1 = _mm256_add_pd(q1, _mm256_mul_pd(hi, hi));
  }
  if (_mm256_movemask_ps(off_grid) != 0) return false;
  alignas(32) double s[4], q[4];
  alignas(32) std::int32_t c[8];
  _mm256_store_pd(s, _mm256_add_pd(s0, s1));
  _mm256_store_pd(q, _mm256_add_pd(q0, q1));
  _mm256_store_si256(reinterpret_cast<__m256i*>(c), count);
  RowSums r;
  for (int k = 0; k < 8; ++k) r.observed += static_cast<std::size_t>(c[k]);
  r.sum = (s[0] + s[1]) + (s[2] + s[3]);
  r.squares = (q[0] + q[1]) + (q[2] + q[3]);
  for (; j < cols; ++j) {
    const float v = row[j];
    if (!(v >= 0.0f)) continue;
    const float t = v * 16384.0f;
    if (v > 2.0f || t != static_cast<float>(static_cast<std::int32_t>(t))) return false;
    ++r.observed;
    r.sum += double(v);
    r.squares += double(v) * double(v);
  }
  out = r;
  return true;
}

[[gnu::target("avx2")]] void fill_avx2(float* row, std::size_t cols, float mean) {
  for (std::size_t j = 0; j < cols; ++j) row[j] = row[j] < 0.0f ? mean : row[j];
}

void fill_baseline(float* row, std::size_t cols, float mean) {
  for (std::size_t j = 0; j < cols; ++j) row[j] = row[j] < 0.0f ? mean : row[j];
}

}  // namespace

void row_stats(std::span<float> values, std::size_t rows, std::size_t cols, bool fill,
               WorkerPool& pool, std::span<double> count, std::span<double> sum,
               std::span<double> squares) {
  const bool avx2 = cpu_features().avx2;
  pool.parallel_for(0, rows, 8, [&](std::size_t lo, std::size_t hi, std::size_t) {
    for (std::size_t r = lo; r < hi; ++r) {
      float* row = values.data() + r * cols;
      RowSums s;
      if (!(avx2 && cols < kExactColumns && sums_on_grid_avx2(row, cols, s)))
        s = sums_in_order(row, cols);
      count[r] = double(s.observed);
      sum[r] = s.sum;
      squares[r] = s.squares;
      if (fill && s.observed < cols) {
        const float mean = s.observed ? float(s.sum / double(s.observed)) : 0.0f;
        (avx2 ? fill_avx2 : fill_baseline)(row, cols, mean);
      }
    }
  });
}

}  // namespace korvex::dosage
