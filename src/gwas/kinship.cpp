// Kinship sums (kinship.hpp).
//
// Hard-call rows are coded into a buffer (one byte per call, 3 at a missing call) as they arrive;
// when it is full, it is multiplied out on the worker pool: the calls are rearranged by 16 samples
// x 4 rows (the operand order of the 8-bit dot products), and a task owns a band of kBandRows
// rows of W, where it adds the integer sums of its tiles of the lower triangle and then the sparse
// terms of its rows (W_i. += f y over the held rows where sample i is missing, in row order).
//
// Dosage rows are centred into strips: strip s holds samples 8s .. 8s + 7 of every row of a block
// of at most kBlockRows rows, row after row (strips[s][v][c]), so the tile kernels read both of
// their operands contiguously; a task owns a band of rows of W and walks the strips of columns up
// to the band's diagonal. Tiles across the diagonal are updated in a copy, of which only the lower
// triangle is written back (the upper one holds the sparse terms of the hard calls).
#include "gwas/kinship.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>

#include "module/cpu_features.hpp"
#include "module/worker_pool.hpp"

// GCC 12's AVX-512 conversion intrinsics start from an undefined register, which it then reports
// as possibly uninitialised (a false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace korvex {
namespace {

constexpr std::size_t kStrip = 8;        // samples per strip (tile columns)
constexpr std::size_t kTileRows = 4;     // tile rows
constexpr std::size_t kBlockRows = 256;  // dosage rows per blocked product
constexpr std::size_t kBandRows = 32;    // rows of W per task
constexpr std::size_t kPad = 32;         // samples are padded to a multiple of this
constexpr std::size_t kQuadStrip = 16;   // samples per strip of the 8-bit operands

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

// ---- integer sums of the hard calls ----------------------------------------------------------
//
// quads: strip s (samples 16s .. 16s + 15) is `sb` bytes; quad q of it holds, for each of its 16
// samples, the calls of rows 4q .. 4q + 3 (64 bytes). The band functions add to W[i][j], i in
// [r0, r1), j <= i, the sums over the first nq quads of the products of the calls of i and j.

// Adds the int32 sums acc (lanes: samples c0 .. c0 + 7) to row i of W, columns j <= i only.
inline void add_sums(double* wi, std::size_t c0, std::size_t i, const std::int32_t* acc,
                     std::size_t lanes) {
  for (std::size_t l = 0; l < lanes && c0 + l <= i; ++l) wi[c0 + l] += static_cast<double>(acc[l]);
}

void int_band_generic(const std::uint8_t* quads, std::size_t nq, std::size_t sb, std::size_t r0,
                      std::size_t r1, double* w, std::size_t ld) {
  for (std::size_t i = r0; i < r1; ++i) {
    const std::uint8_t* a = quads + (i / kQuadStrip) * sb + (i % kQuadStrip) * 4;
    for (std::size_t j = 0; j <= i; ++j) {
      const std::uint8_t* b = quads + (j / kQuadStrip) * sb + (j % kQuadStrip) * 4;
      std::int32_t sum = 0;
      for (std::size_t q = 0; q < nq; ++q)
        for (std::size_t r = 0; r < 4; ++r) sum += a[q * 64 + r] * b[q * 64 + r];
      w[i * ld + j] += static_cast<double>(sum);
    }
  }
}

// Tiles of 4 rows x 16 columns: 8-bit products summed in pairs (maddubs), then in fours (madd).
[[gnu::target("avx2")]] void int_band_avx2(const std::uint8_t* quads, std::size_t nq,
                                           std::size_t sb, std::size_t r0, std::size_t r1,
                                           double* w, std::size_t ld) {
  const __m256i ones = _mm256_set1_epi16(1);
  for (std::size_t c0 = 0; c0 < r1; c0 += kQuadStrip) {
    const std::uint8_t* b = quads + (c0 / kQuadStrip) * sb;
    for (std::size_t r = r0; r < r1; r += 4) {
      if (c0 > r + 3) continue;  // above the diagonal
      const std::uint8_t* a = quads + (r / kQuadStrip) * sb + (r % kQuadStrip) * 4;
      __m256i acc[4][2];
      for (auto& row : acc) row[0] = row[1] = _mm256_setzero_si256();
      for (std::size_t q = 0; q < nq; ++q) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + q * 64));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + q * 64 + 32));
        for (std::size_t t = 0; t < 4; ++t) {
          std::int32_t word;
          std::memcpy(&word, a + q * 64 + t * 4, 4);
          const __m256i s = _mm256_set1_epi32(word);
          acc[t][0] =
              _mm256_add_epi32(acc[t][0], _mm256_madd_epi16(_mm256_maddubs_epi16(x0, s), ones));
          acc[t][1] =
              _mm256_add_epi32(acc[t][1], _mm256_madd_epi16(_mm256_maddubs_epi16(x1, s), ones));
        }
      }
      for (std::size_t t = 0; t < 4; ++t) {
        alignas(32) std::int32_t out[16];
        _mm256_store_si256(reinterpret_cast<__m256i*>(out), acc[t][0]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(out + 8), acc[t][1]);
        add_sums(w + (r + t) * ld, c0, r + t, out, 16);
      }
    }
  }
}

// Tiles of 8 rows x 32 columns: 64 products per instruction (vpdpbusd), the row's four calls
// broadcast against 16 samples x 4 rows.
[[gnu::target("avx512f,avx512bw,avx512vnni")]] void int_band_vnni(const std::uint8_t* quads,
                                                                  std::size_t nq, std::size_t sb,
                                                                  std::size_t r0, std::size_t r1,
                                                                  double* w, std::size_t ld) {
  for (std::size_t c0 = 0; c0 < r1; c0 += 2 * kQuadStrip) {
    const std::uint8_t* b0 = quads + (c0 / kQuadStrip) * sb;
    const std::uint8_t* b1 = b0 + sb;
    for (std::size_t r = r0; r < r1; r += 8) {
      if (c0 > r + 7) continue;  // above the diagonal
      const std::uint8_t* a = quads + (r / kQuadStrip) * sb + (r % kQuadStrip) * 4;
      __m512i acc[8][2];
      for (auto& row : acc) row[0] = row[1] = _mm512_setzero_si512();
      for (std::size_t q = 0; q < nq; ++q) {
        const __m512i x0 = _mm512_loadu_si512(b0 + q * 64);
        const __m512i x1 = _mm512_loadu_si512(b1 + q * 64);
        const std::uint8_t* aq = a + q * 64;
#pragma GCC unroll 8
        for (std::size_t t = 0; t < 8; ++t) {
          std::int32_t word;
          std::memcpy(&word, aq + t * 4, 4);
          const __m512i s = _mm512_set1_epi32(word);
          acc[t][0] = _mm512_dpbusd_epi32(acc[t][0], x0, s);
          acc[t][1] = _mm512_dpbusd_epi32(acc[t][1], x1, s);
        }
      }
      const bool across = c0 + 2 * kQuadStrip > r + 1;  // some element above the diagonal
      for (std::size_t t = 0; t < 8; ++t) {
        double* wi = w + (r + t) * ld;
        if (across) {
          alignas(64) std::int32_t out[32];
          _mm512_store_si512(out, acc[t][0]);
          _mm512_store_si512(out + 16, acc[t][1]);
          add_sums(wi, c0, r + t, out, 32);
          continue;
        }
        for (std::size_t h = 0; h < 2; ++h)
          for (std::size_t half = 0; half < 2; ++half) {
            const __m256i part =
                half ? _mm512_extracti64x4_epi64(acc[t][h], 1) : _mm512_castsi512_si256(acc[t][h]);
            double* out = wi + c0 + 16 * h + 8 * half;
            _mm512_storeu_pd(out, _mm512_add_pd(_mm512_loadu_pd(out), _mm512_cvtepi32_pd(part)));
          }
      }
    }
  }
}

using IntBandFn = void (*)(const std::uint8_t*, std::size_t, std::size_t, std::size_t, std::size_t,
                           double*, std::size_t);

// ---- sparse terms of the missing calls -------------------------------------------------------
//
// w[j] = fma(f_v, y_v[j], w[j]) for j < padded, over the held rows v in `rows` in order; y_v[j]
// is luts[8v + code] (0, 1, 2 or f_v / 2). Every kernel rounds each term the same way.

void correct_row_generic(double* w, std::size_t padded, const std::uint8_t* codes,
                         const std::uint32_t* rows, std::size_t count, const double* luts) {
  for (std::size_t e = 0; e < count; ++e) {
    const std::size_t v = rows[e];
    const double* lut = luts + 8 * v;
    const double f = 2.0 * lut[3];
    const std::uint8_t* c = codes + v * padded;
    for (std::size_t j = 0; j < padded; ++j) w[j] = std::fma(f, lut[c[j]], w[j]);
  }
}

[[gnu::target("avx2,fma")]] void correct_row_avx2(double* w, std::size_t padded,
                                                  const std::uint8_t* codes,
                                                  const std::uint32_t* rows, std::size_t count,
                                                  const double* luts) {
  const __m256d three = _mm256_set1_pd(3.0);
  for (std::size_t c0 = 0; c0 < padded; c0 += 16) {
    __m256d acc[4];
    for (std::size_t t = 0; t < 4; ++t) acc[t] = _mm256_loadu_pd(w + c0 + 4 * t);
    for (std::size_t e = 0; e < count; ++e) {
      const std::size_t v = rows[e];
      const __m256d half = _mm256_set1_pd(luts[8 * v + 3]);
      const __m256d f = _mm256_set1_pd(2.0 * luts[8 * v + 3]);
      const std::uint8_t* c = codes + v * padded + c0;
      for (std::size_t t = 0; t < 4; ++t) {
        std::int32_t word;
        std::memcpy(&word, c + 4 * t, 4);
        __m256d y = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word)));
        y = _mm256_blendv_pd(y, half, _mm256_cmp_pd(y, three, _CMP_EQ_OQ));
        acc[t] = _mm256_fmadd_pd(f, y, acc[t]);
      }
    }
    for (std::size_t t = 0; t < 4; ++t) _mm256_storeu_pd(w + c0 + 4 * t, acc[t]);
  }
}

[[gnu::target("avx512f")]] void correct_row_avx512(double* w, std::size_t padded,
                                                   const std::uint8_t* codes,
                                                   const std::uint32_t* rows, std::size_t count,
                                                   const double* luts) {
  for (std::size_t c0 = 0; c0 < padded; c0 += 32) {
    __m512d acc[4];
    for (std::size_t t = 0; t < 4; ++t) acc[t] = _mm512_loadu_pd(w + c0 + 8 * t);
    for (std::size_t e = 0; e < count; ++e) {
      const std::size_t v = rows[e];
      const __m512d lut = _mm512_loadu_pd(luts + 8 * v);
      const __m512d f = _mm512_set1_pd(2.0 * luts[8 * v + 3]);
      const std::uint8_t* c = codes + v * padded + c0;
#pragma GCC unroll 4
      for (std::size_t t = 0; t < 4; ++t) {
        const __m512i idx =
            _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + 8 * t)));
        acc[t] = _mm512_fmadd_pd(f, _mm512_permutexvar_pd(idx, lut), acc[t]);
      }
    }
    for (std::size_t t = 0; t < 4; ++t) _mm512_storeu_pd(w + c0 + 8 * t, acc[t]);
  }
}

using CorrectFn = void (*)(double*, std::size_t, const std::uint8_t*, const std::uint32_t*,
                           std::size_t, const double*);

// ---- kernel choice ---------------------------------------------------------------------------

enum class Kernel { generic, avx2, avx512 };

int g_kernel_limit = 2;
std::size_t g_buffer_rows = 0;

struct Kernels {
  Kernel tile;     // dosage tiles (FMA)
  Kernel sums;     // integer sums (AVX-512 needs VNNI)
  Kernel correct;  // sparse terms (FMA)
};

Kernels kernels() {
  static const Kernels best = [] {
    __builtin_cpu_init();
    Kernels k{Kernel::generic, Kernel::generic, Kernel::generic};
    if (cpu_features().avx2) k.sums = Kernel::avx2;
    if (cpu_features().avx2 && __builtin_cpu_supports("fma")) {
      k.tile = k.correct = Kernel::avx2;
      if (__builtin_cpu_supports("avx512f")) k.tile = k.correct = Kernel::avx512;
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vnni"))
      k.sums = Kernel::avx512;
    return k;
  }();
  auto cap = [](Kernel k) {
    return static_cast<Kernel>(std::min(static_cast<int>(k), g_kernel_limit));
  };
  return Kernels{cap(best.tile), cap(best.sums), cap(best.correct)};
}

// ---- dosage rows -----------------------------------------------------------------------------

struct DosageRow {
  std::size_t index;  // in the call's rows
  double mean;
};

// Centres the dosage rows `block` of `rows` into sums.strips.
void centre_block(KinshipSums& sums, const MarkerRows& rows, std::span<const DosageRow> block,
                  WorkerPool& pool) {
  const std::size_t n = sums.n;
  const std::size_t count = block.size();
  const std::size_t n_strips = sums.padded / kStrip;
  double* strips = sums.strips.data();
  pool.parallel_for(0, n_strips, 16, [&](std::size_t s0, std::size_t s1, std::size_t) {
    for (std::size_t s = s0; s < s1; ++s) {
      double* out = strips + s * kBlockRows * kStrip;
      const std::size_t first = s * kStrip;
      // Strips past the last sample (the padding) hold zeros only.
      const std::size_t width = first < n ? std::min(kStrip, n - first) : 0;
      for (std::size_t v = 0; v < count; ++v) {
        const char* base = rows.row(block[v].index);
        for (std::size_t c = 0; c < width; ++c) {
          float x;
          std::memcpy(&x, base + static_cast<std::ptrdiff_t>(first + c) * rows.col_stride,
                      sizeof(float));
          out[v * kStrip + c] = static_cast<double>(x) - block[v].mean;
        }
        for (std::size_t c = width; c < kStrip; ++c) out[v * kStrip + c] = 0.0;
      }
    }
  });
}

// W[lower] += Z'Z over the `count` centred rows in sums.strips.
void product_block(KinshipSums& sums, std::size_t count, WorkerPool& pool) {
  const std::size_t padded = sums.padded;
  const double* strips = sums.strips.data();
  double* k = sums.k.data();
  const Kernel kind = kernels().tile;
  const std::size_t strip_size = kBlockRows * kStrip;
  // Tiles of 8 x 16 (AVX-512) or 4 x 8.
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
    double copy[kStrip * 2 * kStrip];
    for (std::size_t c0 = 0; c0 < r1; c0 += tile_cols) {
      const double* b = strips + (c0 / kStrip) * strip_size;
      for (std::size_t r = r0; r < r1; r += tile_rows) {
        if (c0 > r + tile_rows - 1) continue;  // above the diagonal
        const double* a = strips + (r / kStrip) * strip_size + (r % kStrip);
        double* c = k + r * padded + c0;
        const bool across = c0 + tile_cols > r + 1;
        double* target = c;
        std::size_t ld = padded;
        if (across) {  // work on a copy: the upper triangle is not ours
          for (std::size_t x = 0; x < tile_rows; ++x)
            std::memcpy(copy + x * tile_cols, c + x * padded, tile_cols * sizeof(double));
          target = copy;
          ld = tile_cols;
        }
        if (kind == Kernel::avx512)
          wide_tile_avx512(a, b, b + strip_size, count, target, ld);
        else
          tile(a, b, count, target, ld);
        if (across)
          for (std::size_t x = 0; x < tile_rows; ++x)
            for (std::size_t y = 0; y < tile_cols && c0 + y <= r + x; ++y)
              c[x * padded + y] = copy[x * tile_cols + y];
      }
    }
  };
  pool.run(bands, WorkerPool::TaskFn(task));
}

void add_dosage_rows(KinshipSums& sums, const MarkerRows& rows, std::vector<DosageRow>& pending,
                     WorkerPool& pool) {
  for (std::size_t lo = 0; lo < pending.size(); lo += kBlockRows) {
    const std::size_t hi = std::min(pending.size(), lo + kBlockRows);
    centre_block(sums, rows, std::span<const DosageRow>(pending).subspan(lo, hi - lo), pool);
    product_block(sums, hi - lo, pool);
  }
  pending.clear();
}

// ---- the buffer of hard calls ----------------------------------------------------------------

// The held rows' calls by 16 samples x 4 rows (3, a missing call, counts as 0), rows past the
// last held one zero.
void arrange_quads(KinshipSums& sums, std::size_t nq, WorkerPool& pool) {
  const std::size_t padded = sums.padded;
  const std::size_t sb = sums.capacity * kQuadStrip;
  const std::uint8_t* codes = sums.codes.data();
  std::uint8_t* quads = sums.quads.data();
  const std::size_t held = sums.held;
  pool.parallel_for(0, padded / kQuadStrip, 8, [&](std::size_t s0, std::size_t s1, std::size_t) {
    const __m128i three = _mm_set1_epi8(3);
    for (std::size_t s = s0; s < s1; ++s)
      for (std::size_t q = 0; q < nq; ++q) {
        __m128i r[4];
        for (std::size_t t = 0; t < 4; ++t) {
          const std::size_t v = 4 * q + t;
          r[t] = v < held ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + v * padded +
                                                                             s * kQuadStrip))
                          : _mm_setzero_si128();
          r[t] = _mm_andnot_si128(_mm_cmpeq_epi8(r[t], three), r[t]);
        }
        const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpackhi_epi8(r[0], r[1]);
        const __m128i t2 = _mm_unpacklo_epi8(r[2], r[3]), t3 = _mm_unpackhi_epi8(r[2], r[3]);
        __m128i* out = reinterpret_cast<__m128i*>(quads + s * sb + q * 64);
        _mm_storeu_si128(out, _mm_unpacklo_epi16(t0, t2));
        _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(t0, t2));
        _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(t1, t3));
        _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(t1, t3));
      }
  });
}

// Multiplies out the held rows. Per band of samples: a_i += mu x_i and h_i += f^2 / 2 over the
// held rows in order (with the list of rows where each sample is missing), W[lower] += the
// integer sums, then W_i. += f y over the rows where sample i is missing, in row order.
void flush(KinshipSums& sums, WorkerPool& pool) {
  if (sums.held == 0) return;
  const std::size_t n = sums.n;
  const std::size_t padded = sums.padded;
  const std::size_t held = sums.held;
  const std::size_t nq = (held + 3) / 4;
  arrange_quads(sums, nq, pool);
  std::vector<double> luts(8 * held, 0.0);
  for (std::size_t v = 0; v < held; ++v) {
    luts[8 * v + 1] = 1.0;
    luts[8 * v + 2] = 2.0;
    luts[8 * v + 3] = static_cast<double>(sums.fills[v]) * 0.5;
  }
  const Kernels kinds = kernels();
  const IntBandFn band_sums = kinds.sums == Kernel::avx512 ? &int_band_vnni
                              : kinds.sums == Kernel::avx2 ? &int_band_avx2
                                                           : &int_band_generic;
  const CorrectFn correct = kinds.correct == Kernel::avx512 ? &correct_row_avx512
                            : kinds.correct == Kernel::avx2 ? &correct_row_avx2
                                                            : &correct_row_generic;
  const std::size_t sb = sums.capacity * kQuadStrip;
  const std::size_t bands = padded / kBandRows;
  const std::uint8_t* codes = sums.codes.data();
  double* w = sums.k.data();
  auto task = [&](std::size_t t, std::size_t) {
    const std::size_t band = bands - 1 - t;
    const std::size_t r0 = band * kBandRows;
    const std::size_t r1 = std::min(n, r0 + kBandRows);
    std::size_t start[kBandRows + 1] = {};
    std::vector<std::uint32_t> holes;
    if (r0 < n) {
      double* a = sums.centre.data();
      double* h = sums.half_fill.data();
      for (std::size_t v = 0; v < held; ++v) {
        const std::uint8_t* c = codes + v * padded;
        const double mean = sums.means[v];
        const double f = static_cast<double>(sums.fills[v]);
        for (std::size_t i = r0; i < r1; ++i) {
          if (c[i] == 3) {
            a[i] += mean * f;
            h[i] += f * (f * 0.5);
            ++start[i - r0 + 1];
          } else {
            a[i] += mean * static_cast<double>(c[i]);
          }
        }
      }
      for (std::size_t l = 0; l < kBandRows; ++l) start[l + 1] += start[l];
      holes.resize(start[kBandRows]);
      std::size_t next[kBandRows];
      std::copy(start, start + kBandRows, next);
      for (std::size_t v = 0; v < held; ++v) {
        const std::uint8_t* c = codes + v * padded;
        for (std::size_t i = r0; i < r1; ++i)
          if (c[i] == 3) holes[next[i - r0]++] = static_cast<std::uint32_t>(v);
      }
    }
    band_sums(sums.quads.data(), nq, sb, r0, r0 + kBandRows, w, padded);
    for (std::size_t i = r0; i < r1; ++i) {
      const std::size_t l = i - r0;
      if (start[l + 1] > start[l])
        correct(w + i * padded, padded, codes, holes.data() + start[l], start[l + 1] - start[l],
                luts.data());
    }
  };
  pool.run(bands, WorkerPool::TaskFn(task));
  sums.held = 0;
}

}  // namespace

namespace kinship_detail {
int set_kernel_limit(int level) {
  g_kernel_limit = level;
  return static_cast<int>(kernels().tile);
}
void set_buffer_rows(std::size_t rows) { g_buffer_rows = (rows + 3) / 4 * 4; }
}  // namespace kinship_detail

Result<KinshipSums> make_kinship_sums(std::size_t n) {
  if (n == 0) return invalid_value("the kinship matrix needs at least one sample");
  KinshipSums sums;
  sums.n = n;
  sums.padded = (n + kPad - 1) / kPad * kPad;
  sums.k.assign(sums.padded * sums.padded, 0.0);
  sums.strips.assign(sums.padded * kBlockRows, 0.0);
  sums.centre.assign(n, 0.0);
  sums.half_fill.assign(n, 0.0);
  std::size_t rows = g_buffer_rows;
  if (rows == 0)
    rows = std::clamp<std::size_t>((std::size_t{8} << 20) / sums.padded / 4 * 4, 64, 4096);
  sums.capacity = rows;
  sums.codes.assign(rows * sums.padded, 0);
  sums.quads.assign(rows * sums.padded, 0);
  sums.fills.assign(rows, 0.0f);
  sums.means.assign(rows, 0.0);
  return sums;
}

Status kinship_add(KinshipSums& sums, const MarkerRows& rows, WorkerPool& pool) {
  if (rows.rows != 0 && rows.cols != sums.n)
    return invalid_value("genotype rows have " + std::to_string(rows.cols) + " samples, expected " +
                         std::to_string(sums.n));
  const std::size_t n = sums.n;
  const std::size_t padded = sums.padded;
  struct Facts {
    bool hard;
    float fill;
    double mean;
  };
  std::vector<Facts> facts;
  std::vector<DosageRow> pending;
  for (std::size_t e = 0; e < rows.rows;) {
    // The next rows, as many as the buffer has room for, are coded in parallel into the free
    // rows of the buffer (row e + r into held + r).
    const std::size_t count = std::min(rows.rows - e, sums.capacity - sums.held);
    facts.resize(count);
    pool.parallel_for(0, count, 16, [&](std::size_t r0, std::size_t r1, std::size_t) {
      std::vector<float> copy;
      for (std::size_t r = r0; r < r1; ++r) {
        const float* x = rows.contiguous_row(e + r);
        if (x == nullptr) {
          copy.resize(n);
          rows.copy_row(e + r, copy.data());
          x = copy.data();
        }
        // Hard calls, with at most one other value (the fill of the missing calls)?
        std::uint8_t* code = sums.codes.data() + (sums.held + r) * padded;
        std::int64_t calls = 0, holes = 0;
        float fill = 0.0f;
        bool hard = true;
        for (std::size_t i = 0; i < n; ++i) {
          const float value = x[i];
          if (value == 0.0f) {
            code[i] = 0;
          } else if (value == 1.0f) {
            code[i] = 1;
            calls += 1;
          } else if (value == 2.0f) {
            code[i] = 2;
            calls += 2;
          } else if (holes ? value == fill : value == value) {
            fill = value;
            code[i] = 3;
            ++holes;
          } else {
            hard = false;
            break;
          }
        }
        double mean;
        if (hard) {
          mean = (static_cast<double>(calls) +
                  static_cast<double>(holes) * static_cast<double>(fill)) /
                 static_cast<double>(n);
        } else {
          double total = 0.0;
          for (std::size_t i = 0; i < n; ++i) total += static_cast<double>(x[i]);
          mean = total / static_cast<double>(n);
        }
        facts[r] = Facts{hard, fill, mean};
      }
    });
    // In row order: den; the hard rows moved together at the front of the free rows, the
    // dosage rows queued.
    std::size_t slot = sums.held;
    for (std::size_t r = 0; r < count; ++r) {
      const double mean = facts[r].mean;
      const double p = std::clamp(mean / 2.0, 0.0, 1.0);
      sums.den += 2.0 * p * (1.0 - p);
      if (!facts[r].hard) {
        pending.push_back({e + r, mean});
        continue;
      }
      if (slot != sums.held + r)
        std::memcpy(sums.codes.data() + slot * padded, sums.codes.data() + (sums.held + r) * padded,
                    n);
      sums.fills[slot] = facts[r].fill;
      sums.means[slot] = mean;
      sums.mean_squares += mean * mean;
      ++slot;
    }
    sums.held = slot;
    e += count;
    if (sums.held == sums.capacity) {
      // The dosage rows before the last hard one first: every sum runs in the order of the rows.
      add_dosage_rows(sums, rows, pending, pool);
      flush(sums, pool);
    }
  }
  add_dosage_rows(sums, rows, pending, pool);
  sums.variants += rows.rows;
  return {};
}

Result<std::vector<double>> kinship_matrix(KinshipSums& sums, WorkerPool& pool) {
  flush(sums, pool);
  if (!(sums.den > 0.0)) return invalid_value("no polymorphic variant left for the kinship matrix");
  const std::size_t n = sums.n;
  const std::size_t padded = sums.padded;
  std::vector<double> out(n * n);
  const double* w = sums.k.data();
  const double* a = sums.centre.data();
  const double* h = sums.half_fill.data();
  const double c = sums.mean_squares;
  const double den = sums.den;
  // By blocks of 32 x 32 below the diagonal, each with its mirror image.
  constexpr std::size_t kB = 32;
  const std::size_t blocks = (n + kB - 1) / kB;
  pool.parallel_for(0, blocks, 1, [&](std::size_t b0, std::size_t b1, std::size_t) {
    for (std::size_t bi = b0; bi < b1; ++bi) {
      const std::size_t i0 = bi * kB, i1 = std::min(n, i0 + kB);
      for (std::size_t j0 = 0; j0 < i1; j0 += kB)
        for (std::size_t i = i0; i < i1; ++i) {
          const double* row = w + i * padded;
          const std::size_t j1 = std::min(i, j0 + kB);
          for (std::size_t j = j0; j < j1; ++j) {
            const double v = (row[j] + w[j * padded + i] - a[i] - a[j] + c) / den;
            out[i * n + j] = v;
            out[j * n + i] = v;
          }
          if (i < j0 + kB && i >= j0) out[i * n + i] = (row[i] + h[i] - a[i] - a[i] + c) / den;
        }
    }
  });
  return out;
}

}  // namespace korvex
