#include "gwas/packed_linear.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "gwas/linear_scan.hpp"
#include "module/cpu_features.hpp"
#include "module/worker_pool.hpp"

namespace korvex {
namespace {

// A marker whose residual sum of squares after the covariates is below this (absolutely, or
// relative to g'g, where rounding decides) lies in the covariate span: no estimate.

constexpr std::size_t kLanes = 4;        // the column count is rounded up to a multiple of this
constexpr std::size_t kSliceWidth = 8;   // columns per table slice: one vector of 8 doubles
constexpr std::size_t kPassBytes = 8;    // byte positions per build of the tables (a word a row)
constexpr std::size_t kRangeBytes = 64;  // byte positions whose missing calls are gathered at once
constexpr std::size_t kRowTile = 512;    // most rows sharing one build of the tables
constexpr std::size_t kAlign = 64;       // table entries start on cache lines

typedef double v4d __attribute__((vector_size(32), aligned(8)));
typedef double v8d __attribute__((vector_size(64), aligned(8)));

std::size_t slice_width(std::size_t width, std::size_t s) {
  return std::min(kSliceWidth, width - s * kSliceWidth);
}

template <class Vec>
[[gnu::always_inline]] inline void load(Vec& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

template <class Vec>
[[gnu::always_inline]] inline void store(double* p, const Vec& v) {
  std::memcpy(p, &v, sizeof v);
}

// Nibble tables of the byte positions [b0, b0 + nbytes) for one slice of the columns (Vec holds
// them): entry t[(2 (b - b0) + h) * 16 + c] is the sum value(code_0) x row_0 + value(code_1) x
// row_1 of the two samples of half h of byte b, c = code_0 | code_1 << 2, with value 0, 0, 1, 2
// for the codes 00, 01, 10, 11 (a missing call adds its row later, times the fill).
template <class Vec>
[[gnu::always_inline]] inline void build_tables(const double* w, std::size_t b0, std::size_t nbytes,
                                                Vec* t) {
  constexpr std::size_t sw = sizeof(Vec) / sizeof(double);
  for (std::size_t h = 0; h < 2 * nbytes; ++h) {
    const std::size_t j = 4 * b0 + 2 * h;
    Vec a, b;
    load(a, w + j * sw);
    load(b, w + (j + 1) * sw);
    const Vec zero = {};
    const Vec first[4] = {zero, zero, a, a + a}, second[4] = {zero, zero, b, b + b};
    Vec* th = t + h * 16;
    for (std::size_t c1 = 0; c1 < 4; ++c1)
      for (std::size_t c0 = 0; c0 < 4; ++c0) th[c0 | c1 << 2] = first[c0] + second[c1];
  }
}

// The entry of table th (16 entries) for the half byte at bits [shift, shift + 4) of x, its
// offset taken from x by one shift and one mask (an address scaled by 8 does the rest).
template <class Vec>
[[gnu::always_inline]] inline const Vec& entry(const Vec* th, std::uint64_t x, unsigned shift) {
  constexpr unsigned k = sizeof(Vec) == 64 ? 3 : 2;  // entries of 2^k words of 8 bytes
  const std::uint64_t words = (shift >= k ? x >> (shift - k) : x << (k - shift)) & (15u << k);
  return *reinterpret_cast<const Vec*>(reinterpret_cast<const char*>(th) + 8 * words);
}

// partial[r] (at partial + r * pstride) += the table entries of the nbytes bytes at byte position
// b0 of the `count` rows at row[r], G rows side by side so that their chains of additions overlap.
template <class Vec, std::size_t G, bool Full>
[[gnu::always_inline]] inline void lookup(const std::uint8_t* const* row, std::size_t count,
                                          std::size_t b0, std::size_t nbytes, const Vec* t,
                                          double* partial, std::size_t pstride) {
  auto word = [&](std::size_t r) {
    std::uint64_t x = 0;
    std::memcpy(&x, row[r] + b0, Full ? 8 : nbytes);
    return x;
  };
  std::size_t r = 0;
  for (; r + G <= count; r += G) {
    Vec acc[G];
    std::uint64_t x[G];
    for (std::size_t g = 0; g < G; ++g) {
      load(acc[g], partial + (r + g) * pstride);
      x[g] = word(r + g);
    }
    if constexpr (Full) {
#pragma GCC unroll 16
      for (std::size_t h = 0; h < 2 * kPassBytes; ++h)
#pragma GCC unroll 8
        for (std::size_t g = 0; g < G; ++g) acc[g] += entry(t + 16 * h, x[g], 4 * h);
    } else {
      for (std::size_t k = 0; k < nbytes; ++k)
        for (std::size_t half = 0; half < 2; ++half)
          for (std::size_t g = 0; g < G; ++g)
            acc[g] += entry(t + 16 * (2 * k + half), x[g], 8 * k + 4 * half);
    }
    for (std::size_t g = 0; g < G; ++g) store(partial + (r + g) * pstride, acc[g]);
  }
  for (; r < count; ++r) {
    Vec acc;
    load(acc, partial + r * pstride);
    const std::uint64_t x = word(r);
    for (std::size_t k = 0; k < nbytes; ++k)
      for (std::size_t half = 0; half < 2; ++half)
        acc += entry(t + 16 * (2 * k + half), x, 8 * k + 4 * half);
    store(partial + r * pstride, acc);
  }
}

// One slice of one range of byte positions [b0, b1) of `count` rows (row[r]): the model rows of
// the missing calls of the rows lossy[0, n_lossy) added to `missing`, then the table entries of
// the bytes to `partial`, a pass of kPassBytes byte positions at a time (tables, then every row).
// Both add in sample order to what the earlier ranges left there.
template <class Vec, std::size_t G>
[[gnu::always_inline]] inline void piece_slice(const std::uint8_t* const* row, std::size_t count,
                                               const std::uint32_t* lossy, std::size_t n_lossy,
                                               const double* w, std::size_t b0, std::size_t b1,
                                               const std::uint64_t* mask, Vec* t, double* partial,
                                               double* missing, std::size_t pstride) {
  constexpr std::size_t sw = sizeof(Vec) / sizeof(double);
  const std::size_t words = (b1 - b0 + 7) / 8;
  for (std::size_t i = 0; i < n_lossy; ++i) {
    const std::size_t r = lossy[i];
    double* lost = missing + r * pstride;
    for (std::size_t wd = 0; wd < words; ++wd) {
      std::uint64_t x;
      std::memcpy(&x, row[r] + b0 + 8 * wd, 8);
      std::uint64_t bits = x & ~(x >> 1) & mask[wd];
      if (bits == 0) continue;
      Vec acc;
      load(acc, lost);
      while (bits != 0) {
        const std::size_t j =
            4 * b0 + 32 * wd + (static_cast<unsigned>(__builtin_ctzll(bits)) >> 1);
        Vec y;
        load(y, w + j * sw);
        acc += y;
        bits &= bits - 1;
      }
      store(lost, acc);
    }
  }
  for (std::size_t lo = b0; lo < b1; lo += kPassBytes) {
    const std::size_t nbytes = std::min(kPassBytes, b1 - lo);
    build_tables<Vec>(w, lo, nbytes, t);
    if (nbytes == kPassBytes)
      lookup<Vec, G, true>(row, count, lo, nbytes, t, partial, pstride);
    else
      lookup<Vec, G, false>(row, count, lo, nbytes, t, partial, pstride);
  }
}

// calls[r] += the missing, one-copy and two-copy calls of the set's samples among the bytes
// [b0, b1) of row[r] (b1 - b0 a multiple of 8, or the row's end); the bytes of the next range are
// fetched meanwhile.
[[gnu::always_inline]] inline void count_range(const std::uint8_t* const* row, std::size_t count,
                                               std::size_t b0, std::size_t b1, std::size_t bytes,
                                               const std::uint64_t* mask, RowCounts* calls) {
  const std::size_t words = (b1 - b0 + 7) / 8;
  const bool more = b1 < bytes;
  for (std::size_t r = 0; r < count; ++r) {
    if (more) __builtin_prefetch(row[r] + b1, 0, 2);
    std::uint64_t missing = 0, one = 0, two = 0;
    for (std::size_t wd = 0; wd < words; ++wd) {
      std::uint64_t x;
      std::memcpy(&x, row[r] + b0 + 8 * wd, 8);
      const std::uint64_t lo = x & mask[wd], hi = (x >> 1) & mask[wd];
      missing += static_cast<std::uint64_t>(__builtin_popcountll(lo & ~hi));
      one += static_cast<std::uint64_t>(__builtin_popcountll(hi & ~lo));
      two += static_cast<std::uint64_t>(__builtin_popcountll(lo & hi));
    }
    calls[r].missing += missing;
    calls[r].one += one;
    calls[r].two += two;
  }
}

struct TileArgs {
  const PackedLinear* model;
  const SampleSet* set;
  const PackedRows* block;
  const std::uint8_t* const* row;  // the tile's rows of the block
  std::size_t count;
  double* table;         // 2 * kPassBytes * 16 * kSliceWidth doubles, kAlign-aligned
  double* partial;       // row r's sums at partial + r * width
  double* missing;       // row r's sums of the model rows of its missing calls, likewise
  RowCounts* calls;      // row r's calls over the set: counted here unless `counted`
  bool counted;          // calls already holds them (the block's counts over every sample)
  std::uint32_t* lossy;  // room for `count` row numbers
};

// The sums of a tile of rows, range of byte positions by range, each slice of the columns.
template <std::size_t G>
[[gnu::always_inline]] inline void run_tile(const TileArgs& a) {
  const PackedLinear& m = *a.model;
  const std::size_t bytes = a.block->bytes;
  const std::size_t slices = (m.width + kSliceWidth - 1) / kSliceWidth;
  std::fill(a.partial, a.partial + a.count * m.width, 0.0);
  std::fill(a.missing, a.missing + a.count * m.width, 0.0);
  // The rows whose missing calls are looked for: those with some when the counts are known.
  std::size_t n_lossy = 0;
  if (!a.counted) std::fill(a.calls, a.calls + a.count, RowCounts{});
  for (std::size_t r = 0; r < a.count; ++r)
    if (!a.counted || a.calls[r].missing != 0) a.lossy[n_lossy++] = static_cast<std::uint32_t>(r);
  for (std::size_t b0 = 0; b0 < bytes; b0 += kRangeBytes) {
    const std::size_t b1 = std::min(bytes, b0 + kRangeBytes);
    const std::uint64_t* mask = a.set->mask.data() + b0 / 8;
    if (!a.counted)
      count_range(a.row, a.count, b0, b1, bytes, mask, a.calls);
    else if (b1 < bytes)
      for (std::size_t r = 0; r < a.count; ++r) __builtin_prefetch(a.row[r] + b1, 0, 2);
    for (std::size_t s = 0; s < slices; ++s) {
      const std::size_t sw = slice_width(m.width, s);
      const double* w = m.w.data() + s * kSliceWidth * m.n_slots;
      double* partial = a.partial + s * kSliceWidth;
      double* missing = a.missing + s * kSliceWidth;
      if (sw == kSliceWidth)
        piece_slice<v8d, G>(a.row, a.count, a.lossy, n_lossy, w, b0, b1, mask,
                            reinterpret_cast<v8d*>(a.table), partial, missing, m.width);
      else
        piece_slice<v4d, G>(a.row, a.count, a.lossy, n_lossy, w, b0, b1, mask,
                            reinterpret_cast<v4d*>(a.table), partial, missing, m.width);
    }
  }
}

void tile_baseline(const TileArgs& a) { run_tile<2>(a); }
[[gnu::target("avx2,popcnt")]] void tile_avx2(const TileArgs& a) { run_tile<4>(a); }
[[gnu::target("avx512f,avx2,popcnt")]] void tile_avx512(const TileArgs& a) { run_tile<8>(a); }

using TileFn = void (*)(const TileArgs&);
TileFn pick_tile(PackedKernel limit) {
  const CpuFeatures& cpu = cpu_features();
  if (cpu.avx512f && limit >= PackedKernel::Avx512) return &tile_avx512;
  if (cpu.avx2 && limit >= PackedKernel::Avx2) return &tile_avx2;
  return &tile_baseline;
}

// BETA, SE and the t statistic of every phenotype for one marker from its sums (Q'g then g'r_k)
// and g'g.
void finish(const PackedLinear& m, const double* sums, double gg, double* out) {
  double xx = 0.0;
  for (std::size_t j = 0; j < m.q; ++j) xx += sums[j] * sums[j];
  marker_statistics(m.n, m.q, m.yy, gg, xx, sums + m.q, 1, out);
}

}  // namespace

Result<PackedLinear> make_packed_linear(const SampleSet& set, std::size_t n_file_samples,
                                        std::size_t q, std::size_t p, std::size_t basis_rows,
                                        const double* basis, std::size_t resid_rows,
                                        const double* resid) {
  if (q == 0) return invalid_value("the basis needs at least one column");
  if (p == 0) return invalid_value("give at least one phenotype");
  const std::size_t n = set.index.size();
  if (basis_rows != n || resid_rows != n)
    return invalid_value("the basis and the phenotypes must have one row per analysed sample");
  PackedLinear m;
  m.n = n;
  m.n_slots = (n_file_samples + 3) / 4 * 4;
  m.q = q;
  m.p = p;
  m.width = (q + p + kLanes - 1) / kLanes * kLanes;
  m.w.assign(m.width * m.n_slots, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = set.index[i];
    for (std::size_t c = 0; c < q + p; ++c) {
      const std::size_t s = c / kSliceWidth;
      const double v = c < q ? basis[i * q + c] : resid[i * p + (c - q)];
      m.w[s * kSliceWidth * m.n_slots + j * slice_width(m.width, s) + c % kSliceWidth] = v;
    }
  }
  m.yy = residual_squares(n, p, resid);
  return m;
}

void packed_linear_scan(const PackedLinear& model, const SampleSet& set, const PackedRows& block,
                        std::span<const std::uint64_t> rows, std::span<const float> fill,
                        WorkerPool& pool, std::span<double> out, ScanLayout layout,
                        PackedKernel kernel) {
  const std::size_t count = rows.size();
  const bool by_phenotype = layout == ScanLayout::PhenotypeMajor;
  if (count == 0) return;
  const std::size_t width = model.width;
  const std::size_t workers = std::max<std::size_t>(pool.size(), 1);
  // Tiles of rows that share their tables: long enough that building the tables (256 entries per
  // byte position) costs little beside the lookups, short enough that every worker gets one and
  // a tile's sums stay near a megabyte.
  const std::size_t tile =
      std::min(kRowTile, std::max<std::size_t>(64, (count + workers - 1) / workers));
  constexpr std::size_t table_doubles = 2 * kPassBytes * 16 * kSliceWidth;
  struct Space {
    std::vector<double> table, partial, missing, sums, row;
    std::vector<const std::uint8_t*> codes;
    std::vector<RowCounts> calls;
    std::vector<std::uint32_t> lossy;
  };
  std::vector<Space> spaces(workers);
  const TileFn tile_fn = pick_tile(kernel);
  // Over every sample of the file the block's own counts serve (as read, without a count pass).
  const bool counted = set.index.size() == block.n_samples && block.calls.size() == block.rows;
  pool.parallel_for(0, count, tile, [&](std::size_t lo, std::size_t hi, std::size_t worker) {
    Space& s = spaces[worker];
    if (s.table.empty()) {
      s.table.resize(table_doubles + kAlign / sizeof(double));
      s.partial.resize(tile * width);
      s.missing.resize(tile * width);
      s.codes.resize(tile);
      s.calls.resize(tile);
      s.lossy.resize(tile);
      s.sums.resize(width);
      s.row.resize(model.p * 3);
    }
    const std::size_t n_rows = hi - lo;
    for (std::size_t r = 0; r < n_rows; ++r) s.codes[r] = block.row(rows[lo + r]);
    if (counted)
      for (std::size_t r = 0; r < n_rows; ++r) s.calls[r] = block.calls[rows[lo + r]];
    double* table = s.table.data();
    table += (kAlign - reinterpret_cast<std::uintptr_t>(table) % kAlign) % kAlign / sizeof(double);
    const TileArgs a{&model,         &set,    &block,           s.codes.data(),
                     n_rows,         table,   s.partial.data(), s.missing.data(),
                     s.calls.data(), counted, s.lossy.data()};
    tile_fn(a);
    // Per marker: the missing calls' rows times the fill, g'g from the counts, the estimates.
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::size_t k = lo + r;
      const double* sums = s.partial.data() + r * width;
      const RowCounts& calls = s.calls[r];
      const double f = static_cast<double>(fill[k]);
      if (calls.missing != 0) {
        const double* lost = s.missing.data() + r * width;
        for (std::size_t c = 0; c < width; ++c) s.sums[c] = sums[c] + f * lost[c];
        sums = s.sums.data();
      }
      const double gg = static_cast<double>(calls.one) + 4.0 * static_cast<double>(calls.two) +
                        f * f * static_cast<double>(calls.missing);
      if (!by_phenotype) {
        finish(model, sums, gg, out.data() + k * model.p * 3);
        continue;
      }
      // The marker's triples, then each value into its phenotype's column.
      finish(model, sums, gg, s.row.data());
      for (std::size_t c = 0; c < model.p * 3; ++c) out[c * count + k] = s.row[c];
    }
    if (!by_phenotype) {
      p_values(model.n, model.q, out.data() + lo * model.p * 3, n_rows * model.p);
      return;
    }
    for (std::size_t ph = 0; ph < model.p; ++ph)
      statistic_p_values(model.n, model.q, out.data() + (ph * 3 + 2) * count + lo, n_rows, 1);
  });
}

}  // namespace korvex
