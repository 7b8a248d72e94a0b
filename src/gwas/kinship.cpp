// Kinship sums by blocked products (kinship.hpp).
//
// A block of at most kBlockRows rows is centred into strips: strip s holds samples 8s .. 8s + 7 of
// every row of the block, row after row (strips[s][v][c]), so the tile kernels read both of
// their operands contiguously. A task owns a band of kBandRows rows of K and walks the strips of
// columns up to the band's diagonal; the band's operand (kBandRows x block rows) stays in the
// second-level cache and each column strip in the first while the band's 4 x 8 tiles use it.
#include "gwas/kinship.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>

#include "module/cpu_features.hpp"
#include "module/worker_pool.hpp"

namespace korvex {
namespace {

constexpr std::size_t kStrip = 8;        // samples per strip (tile columns)
constexpr std::size_t kTileRows = 4;     // tile rows
constexpr std::size_t kBlockRows = 256;  // rows of genotypes per blocked product
constexpr std::size_t kBandRows = 32;    // rows of K per task

// C[r][c] += sum_v a[v * 8 + r] * b[v * 8 + c] for r < 4, c < 8, v in order; C row stride ldc.
void tile_generic(const double* a, const double* b, std::size_t rows, double* c, std::size_t ldc) {
  double acc[kTileRows][kStrip];
  for (std::size_t r = 0; r < kTileRows; ++r)
    for (std::size_t j = 0; j < kStrip; ++j) acc[r][j] = c[r * ldc + j];
  for (std::size_t v = 0; v < rows; ++v) {
    const double* av = a + v * kStrip;
    const double* bv = b + v * kStrip;
    for (std::size_t r = 0; r < kTileRows; ++r)
      for (std::size_t j = 0; j < kStrip; ++j) acc[r][j] += av[r] * bv[j];
  }
  for (std::size_t r = 0; r < kTileRows; ++r)
    for (std::size_t j = 0; j < kStrip; ++j) c[r * ldc + j] = acc[r][j];
}

[[gnu::target("avx2,fma")]] void tile_avx2(const double* a, const double* b, std::size_t rows,
                                           double* c, std::size_t ldc) {
  __m256d c00 = _mm256_loadu_pd(c), c01 = _mm256_loadu_pd(c + 4);
  __m256d c10 = _mm256_loadu_pd(c + ldc), c11 = _mm256_loadu_pd(c + ldc + 4);
  __m256d c20 = _mm256_loadu_pd(c + 2 * ldc), c21 = _mm256_loadu_pd(c + 2 * ldc + 4);
  __m256d c30 = _mm256_loadu_pd(c + 3 * ldc), c31 = _mm256_loadu_pd(c + 3 * ldc + 4);
  for (std::size_t v = 0; v < rows; ++v) {
    const double* av = a + v * kStrip;
    const __m256d b0 = _mm256_loadu_pd(b + v * kStrip);
    const __m256d b1 = _mm256_loadu_pd(b + v * kStrip + 4);
    __m256d x = _mm256_broadcast_sd(av);
    c00 = _mm256_fmadd_pd(x, b0, c00);
    c01 = _mm256_fmadd_pd(x, b1, c01);
    x = _mm256_broadcast_sd(av + 1);
    c10 = _mm256_fmadd_pd(x, b0, c10);
    c11 = _mm256_fmadd_pd(x, b1, c11);
    x = _mm256_broadcast_sd(av + 2);
    c20 = _mm256_fmadd_pd(x, b0, c20);
    c21 = _mm256_fmadd_pd(x, b1, c21);
    x = _mm256_broadcast_sd(av + 3);
    c30 = _mm256_fmadd_pd(x, b0, c30);
    c31 = _mm256_fmadd_pd(x, b1, c31);
  }
  _mm256_storeu_pd(c, c00);
  _mm256_storeu_pd(c + 4, c01);
  _mm256_storeu_pd(c + ldc, c10);
  _mm256_storeu_pd(c + ldc + 4, c11);
  _mm256_storeu_pd(c + 2 * ldc, c20);
  _mm256_storeu_pd(c + 2 * ldc + 4, c21);
  _mm256_storeu_pd(c + 3 * ldc, c30);
  _mm256_storeu_pd(c + 3 * ldc + 4, c31);
}

// The same sums over 8 x 16 tiles (two strips of columns, b0 and b1) with AVX-512: more
// accumulators per loaded operand. Each element gets the same fused multiply-adds in the same
// order as in tile_avx2, so the two kernels give the same bits.
[[gnu::target("avx512f")]] void wide_tile_avx512(const double* a, const double* b0,
                                                 const double* b1, std::size_t rows, double* c,
                                                 std::size_t ldc) {
  __m512d acc[kStrip][2];
  for (std::size_t r = 0; r < kStrip; ++r) {
    acc[r][0] = _mm512_loadu_pd(c + r * ldc);
    acc[r][1] = _mm512_loadu_pd(c + r * ldc + kStrip);
  }
  for (std::size_t v = 0; v < rows; ++v) {
    const double* av = a + v * kStrip;
    const __m512d x0 = _mm512_loadu_pd(b0 + v * kStrip);
    const __m512d x1 = _mm512_loadu_pd(b1 + v * kStrip);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < kStrip; ++r) {
      const __m512d x = _mm512_set1_pd(av[r]);
      acc[r][0] = _mm512_fmadd_pd(x, x0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_pd(x, x1, acc[r][1]);
    }
  }
  for (std::size_t r = 0; r < kStrip; ++r) {
    _mm512_storeu_pd(c + r * ldc, acc[r][0]);
    _mm512_storeu_pd(c + r * ldc + kStrip, acc[r][1]);
  }
}

using TileFn = void (*)(const double*, const double*, std::size_t, double*, std::size_t);

enum class Kernel { generic, avx2, avx512 };

int g_kernel_limit = 2;

Kernel kernel() {
  static const Kernel best = [] {
    __builtin_cpu_init();
    if (!cpu_features().avx2 || !__builtin_cpu_supports("fma")) return Kernel::generic;
    return __builtin_cpu_supports("avx512f") ? Kernel::avx512 : Kernel::avx2;
  }();
  return static_cast<Kernel>(std::min(static_cast<int>(best), g_kernel_limit));
}

// Centres rows [lo, hi) of `rows` into sums.strips and adds their 2p(1 - p) to den.
void centre_block(KinshipSums& sums, const MarkerRows& rows, std::size_t lo, std::size_t hi,
                  WorkerPool& pool, std::vector<double>& means) {
  const std::size_t n = sums.n;
  const std::size_t count = hi - lo;
  means.assign(count, 0.0);
  std::vector<double> copy;
  for (std::size_t v = 0; v < count; ++v) {
    const float* x = rows.contiguous_row(lo + v);
    if (x == nullptr) {
      copy.resize(n);
      rows.copy_row(lo + v, copy.data());
    }
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += x ? static_cast<double>(x[i]) : copy[i];
    const double mean = total / static_cast<double>(n);
    means[v] = mean;
    const double p = std::clamp(mean / 2.0, 0.0, 1.0);
    sums.den += 2.0 * p * (1.0 - p);
  }
  const std::size_t n_strips = sums.padded / kStrip;
  double* strips = sums.strips.data();
  pool.parallel_for(0, n_strips, 16, [&](std::size_t s0, std::size_t s1, std::size_t) {
    for (std::size_t s = s0; s < s1; ++s) {
      double* out = strips + s * kBlockRows * kStrip;
      const std::size_t first = s * kStrip;
      // Strips past the last sample (the padding to 16) hold zeros only.
      const std::size_t width = first < n ? std::min(kStrip, n - first) : 0;
      for (std::size_t v = 0; v < count; ++v) {
        const char* base = rows.row(lo + v);
        for (std::size_t c = 0; c < width; ++c) {
          float x;
          std::memcpy(&x, base + static_cast<std::ptrdiff_t>(first + c) * rows.col_stride,
                      sizeof(float));
          out[v * kStrip + c] = static_cast<double>(x) - means[v];
        }
        for (std::size_t c = width; c < kStrip; ++c) out[v * kStrip + c] = 0.0;
      }
    }
  });
}

// K[lower] += Z'Z over the `count` centred rows in sums.strips.
void product_block(KinshipSums& sums, std::size_t count, WorkerPool& pool) {
  const std::size_t padded = sums.padded;
  const double* strips = sums.strips.data();
  double* k = sums.k.data();
  const Kernel kind = kernel();
  const std::size_t strip_size = kBlockRows * kStrip;
  // Tiles of 8 x 16 (AVX-512) or 4 x 8; either way every element of the lower triangle is
  // computed, some of the upper one too (ignored).
  const std::size_t tile_rows = kind == Kernel::avx512 ? kStrip : kTileRows;
  const std::size_t tile_cols = kind == Kernel::avx512 ? 2 * kStrip : kStrip;
  const TileFn tile = kind == Kernel::avx2 ? &tile_avx2 : &tile_generic;
  // Bands from the last (the longest rows of the triangle) to the first, so that the pool's
  // tasks, taken in order, end with the short ones.
  const std::size_t bands = (padded + kBandRows - 1) / kBandRows;
  auto task = [&](std::size_t t, std::size_t) {
    const std::size_t band = bands - 1 - t;
    const std::size_t r0 = band * kBandRows;
    const std::size_t r1 = std::min(padded, r0 + kBandRows);
    for (std::size_t c0 = 0; c0 < r1; c0 += tile_cols) {
      const double* b = strips + (c0 / kStrip) * strip_size;
      for (std::size_t r = r0; r < r1; r += tile_rows) {
        if (c0 > r + tile_rows - 1) continue;  // above the diagonal
        const double* a = strips + (r / kStrip) * strip_size + (r % kStrip);
        double* c = k + r * padded + c0;
        if (kind == Kernel::avx512)
          wide_tile_avx512(a, b, b + strip_size, count, c, padded);
        else
          tile(a, b, count, c, padded);
      }
    }
  };
  pool.run(bands, WorkerPool::TaskFn(task));
}

}  // namespace

namespace kinship_detail {
int set_kernel_limit(int level) {
  g_kernel_limit = level;
  return static_cast<int>(kernel());
}
}  // namespace kinship_detail

Result<KinshipSums> make_kinship_sums(std::size_t n) {
  if (n == 0) return invalid_value("the kinship matrix needs at least one sample");
  KinshipSums sums;
  sums.n = n;
  sums.padded = (n + 2 * kStrip - 1) / (2 * kStrip) * (2 * kStrip);
  sums.k.assign(sums.padded * sums.padded, 0.0);
  sums.strips.assign(sums.padded * kBlockRows, 0.0);
  return sums;
}

Status kinship_add(KinshipSums& sums, const MarkerRows& rows, WorkerPool& pool) {
  if (rows.rows != 0 && rows.cols != sums.n)
    return invalid_value("genotype rows have " + std::to_string(rows.cols) + " samples, expected " +
                         std::to_string(sums.n));
  std::vector<double> means;
  for (std::size_t lo = 0; lo < rows.rows; lo += kBlockRows) {
    const std::size_t hi = std::min(rows.rows, lo + kBlockRows);
    centre_block(sums, rows, lo, hi, pool, means);
    product_block(sums, hi - lo, pool);
  }
  sums.variants += rows.rows;
  return {};
}

Result<std::vector<double>> kinship_matrix(const KinshipSums& sums) {
  if (!(sums.den > 0.0)) return invalid_value("no polymorphic variant left for the kinship matrix");
  const std::size_t n = sums.n;
  std::vector<double> out(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = sums.k.data() + i * sums.padded;
    for (std::size_t j = 0; j <= i; ++j) {
      const double v = row[j] / sums.den;
      out[i * n + j] = v;
      out[j * n + i] = v;
    }
  }
  return out;
}

}  // namespace korvex
