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

constexpr std::size_t kLanes = 4;               // doubles per vector
constexpr std::size_t kSliceWidth = 16;         // columns per table slice (at most four vectors)
constexpr std::size_t kTableBytes = 128 << 10;  // tables of one pass over a few byte positions
constexpr std::size_t kRangeBytes = 256;        // bytes of a row copied side by side at a time
constexpr std::size_t kRowTile = 4096;          // most rows sharing one build of the tables

typedef double v4d __attribute__((vector_size(32)));

std::size_t slice_width(std::size_t width, std::size_t s) {
  return std::min(kSliceWidth, width - s * kSliceWidth);
}

// Tables of byte positions [b0, b1) for one slice of `sw` columns: t[(b - b0) * 256 + c] holds
// the sum over the four samples of byte b of value(code) x their row, value 0, 0, 1, 2 for the
// codes 00, 01, 10, 11. Entries with their highest non-zero slot k add that sample to the entry
// without it, which was built before.
template <std::size_t V>
[[gnu::always_inline]] inline void build_tables(const double* w, std::size_t b0, std::size_t b1,
                                                double* t) {
  constexpr std::size_t sw = V * kLanes;
  for (std::size_t b = b0; b < b1; ++b) {
    double* tb = t + (b - b0) * 256 * sw;
    std::memset(tb, 0, sw * sizeof(double));
    for (std::size_t k = 0; k < 4; ++k) {
      const double* wk = w + (4 * b + k) * sw;
      v4d one[V], two[V];
      for (std::size_t v = 0; v < V; ++v) {
        std::memcpy(&one[v], wk + v * kLanes, sizeof(v4d));
        two[v] = one[v] + one[v];
      }
      const std::size_t span = std::size_t{1} << (2 * k);
      for (std::size_t low = 0; low < span; ++low) {
        const double* base = tb + low * sw;
        double* missing = tb + ((1 * span) | low) * sw;
        double* het = tb + ((2 * span) | low) * sw;
        double* hom = tb + ((3 * span) | low) * sw;
        for (std::size_t v = 0; v < V; ++v) {
          v4d x;
          std::memcpy(&x, base + v * kLanes, sizeof x);
          std::memcpy(missing + v * kLanes, &x, sizeof x);
          const v4d h = x + one[v], d = x + two[v];
          std::memcpy(het + v * kLanes, &h, sizeof h);
          std::memcpy(hom + v * kLanes, &d, sizeof d);
        }
      }
    }
  }
}

// acc[r] (V vectors at partial + r * pstride) += the table entries of the bytes [b0, b1) of the
// `count` rows at codes + r * stride (byte b of a row at offset b - base), in byte order, G rows
// at a time for independent chains of additions.
template <std::size_t V, std::size_t G>
[[gnu::always_inline]] inline void lookup(const std::uint8_t* codes, std::size_t stride,
                                          std::size_t base, std::size_t count, std::size_t b0,
                                          std::size_t b1, const double* t, double* partial,
                                          std::size_t pstride) {
  constexpr std::size_t sw = V * kLanes;
  std::size_t r = 0;
  for (; r + G <= count; r += G) {
    v4d acc[G][V];
    const std::uint8_t* bytes[G];
    for (std::size_t g = 0; g < G; ++g) {
      bytes[g] = codes + (r + g) * stride - base;
      for (std::size_t v = 0; v < V; ++v)
        std::memcpy(&acc[g][v], partial + (r + g) * pstride + v * kLanes, sizeof(v4d));
    }
    for (std::size_t b = b0; b < b1; ++b) {
      const double* tb = t + (b - b0) * 256 * sw;
      for (std::size_t g = 0; g < G; ++g) {
        const double* e = tb + std::size_t{bytes[g][b]} * sw;
        for (std::size_t v = 0; v < V; ++v) {
          v4d x;
          std::memcpy(&x, e + v * kLanes, sizeof x);
          acc[g][v] += x;
        }
      }
    }
    for (std::size_t g = 0; g < G; ++g)
      for (std::size_t v = 0; v < V; ++v)
        std::memcpy(partial + (r + g) * pstride + v * kLanes, &acc[g][v], sizeof(v4d));
  }
  for (; r < count; ++r) {
    v4d acc[V];
    const std::uint8_t* bytes = codes + r * stride - base;
    for (std::size_t v = 0; v < V; ++v)
      std::memcpy(&acc[v], partial + r * pstride + v * kLanes, sizeof(v4d));
    for (std::size_t b = b0; b < b1; ++b) {
      const double* e = t + ((b - b0) * 256 + std::size_t{bytes[b]}) * sw;
      for (std::size_t v = 0; v < V; ++v) {
        v4d x;
        std::memcpy(&x, e + v * kLanes, sizeof x);
        acc[v] += x;
      }
    }
    for (std::size_t v = 0; v < V; ++v)
      std::memcpy(partial + r * pstride + v * kLanes, &acc[v], sizeof(v4d));
  }
}

// One slice of one range of byte positions [b0, b1) of `count` rows whose bytes of the range sit
// one after the other in `codes` (`stride` apart): the model rows of the missing calls added to
// `missing`, then the table entries of the bytes to `partial`, a few byte positions at a time
// (tables, then every row). Both add in sample order to what the earlier ranges left there.
template <std::size_t V>
[[gnu::always_inline]] inline void piece_slice(const std::uint8_t* codes, std::size_t stride,
                                               std::size_t count, const double* w, std::size_t b0,
                                               std::size_t b1, const std::uint64_t* mask, double* t,
                                               double* partial, double* missing,
                                               std::size_t pstride) {
  constexpr std::size_t sw = V * kLanes;
  constexpr std::size_t G = V <= 2 ? 4 : 2;
  const std::size_t words = (b1 - b0 + 7) / 8;
  for (std::size_t r = 0; r < count; ++r) {
    const std::uint8_t* row = codes + r * stride;
    double* lost = missing + r * pstride;
    for (std::size_t wd = 0; wd < words; ++wd) {
      std::uint64_t x;
      std::memcpy(&x, row + 8 * wd, 8);
      std::uint64_t bits = x & ~(x >> 1) & mask[wd];
      if (bits == 0) continue;
      v4d acc[V];
      for (std::size_t v = 0; v < V; ++v) std::memcpy(&acc[v], lost + v * kLanes, sizeof(v4d));
      while (bits != 0) {
        const std::size_t j =
            4 * b0 + 32 * wd + (static_cast<unsigned>(__builtin_ctzll(bits)) >> 1);
        const double* wj = w + j * sw;
        for (std::size_t v = 0; v < V; ++v) {
          v4d y;
          std::memcpy(&y, wj + v * kLanes, sizeof y);
          acc[v] += y;
        }
        bits &= bits - 1;
      }
      for (std::size_t v = 0; v < V; ++v) std::memcpy(lost + v * kLanes, &acc[v], sizeof(v4d));
    }
  }
  const std::size_t step = std::max<std::size_t>(1, kTableBytes / (256 * sw * sizeof(double)));
  for (std::size_t lo = b0; lo < b1; lo += step) {
    const std::size_t hi = std::min(b1, lo + step);
    build_tables<V>(w, lo, hi, t);
    lookup<V, G>(codes, stride, b0, count, lo, hi, t, partial, pstride);
  }
}

struct TileArgs {
  const PackedLinear* model;
  const SampleSet* set;
  const PackedRows* block;
  const std::uint64_t* rows;  // the tile's rows of the block
  std::size_t count;
  double* table;        // kTableBytes
  std::uint8_t* codes;  // count * kRangeBytes
  double* partial;      // row r's sums at partial + r * width
  double* missing;      // row r's sums of the model rows of its missing calls, likewise
};

// The sums of a tile of rows, range of byte positions by range: the range's bytes of every row
// copied side by side (so that the table passes walk a few hundred kilobytes instead of touching
// a page of the block per row and pass), then each slice of the columns.
[[gnu::always_inline]] inline void run_tile(const TileArgs& a) {
  const PackedLinear& m = *a.model;
  const std::size_t bytes = a.block->bytes;
  const std::size_t slices = (m.width + kSliceWidth - 1) / kSliceWidth;
  std::fill(a.partial, a.partial + a.count * m.width, 0.0);
  std::fill(a.missing, a.missing + a.count * m.width, 0.0);
  for (std::size_t b0 = 0; b0 < bytes; b0 += kRangeBytes) {
    const std::size_t b1 = std::min(bytes, b0 + kRangeBytes);
    for (std::size_t r = 0; r < a.count; ++r) {
      std::uint8_t* dst = a.codes + r * kRangeBytes;
      std::memcpy(dst, a.block->row(a.rows[r]) + b0, b1 - b0);
      std::memset(dst + (b1 - b0), 0, kRangeBytes - (b1 - b0));
    }
    const std::uint64_t* mask = a.set->mask.data() + b0 / 8;
    for (std::size_t s = 0; s < slices; ++s) {
      const std::size_t sw = slice_width(m.width, s);
      const double* w = m.w.data() + s * kSliceWidth * m.n_slots;
      double* partial = a.partial + s * kSliceWidth;
      double* missing = a.missing + s * kSliceWidth;
#define KORVEX_PIECE_SLICE(V) \
  piece_slice<V>(a.codes, kRangeBytes, a.count, w, b0, b1, mask, a.table, partial, missing, m.width)
      switch (sw / kLanes) {
        case 1:
          KORVEX_PIECE_SLICE(1);
          break;
        case 2:
          KORVEX_PIECE_SLICE(2);
          break;
        case 3:
          KORVEX_PIECE_SLICE(3);
          break;
        default:
          KORVEX_PIECE_SLICE(4);
          break;
      }
#undef KORVEX_PIECE_SLICE
    }
  }
}

void tile_baseline(const TileArgs& a) { run_tile(a); }
[[gnu::target("avx2")]] void tile_avx2(const TileArgs& a) { run_tile(a); }

using TileFn = void (*)(const TileArgs&);
TileFn pick_tile() { return cpu_features().avx2 ? &tile_avx2 : &tile_baseline; }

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
                        WorkerPool& pool, std::span<double> out, ScanLayout layout) {
  const std::size_t count = rows.size();
  const bool by_phenotype = layout == ScanLayout::PhenotypeMajor;
  if (count == 0) return;
  const std::size_t width = model.width;
  const std::size_t workers = std::max<std::size_t>(pool.size(), 1);
  // Tiles of rows that share their tables: long enough that building the tables (256 entries per
  // byte position) costs little beside the lookups, short enough that every worker gets one and
  // a tile's sums stay near a megabyte.
  const std::size_t longest =
      std::clamp<std::size_t>((std::size_t{1} << 20) / (width * sizeof(double)), 512, kRowTile);
  const std::size_t tile =
      std::min(longest, std::max<std::size_t>(64, (count + workers - 1) / workers));
  const std::size_t table_doubles =
      std::max<std::size_t>(1, kTableBytes / (256 * kSliceWidth * sizeof(double))) * 256 *
      kSliceWidth;
  struct Space {
    std::vector<double> table, partial, missing, sums, row;
    std::vector<std::uint8_t> codes;
  };
  std::vector<Space> spaces(workers);
  const TileFn tile_fn = pick_tile();
  pool.parallel_for(0, count, tile, [&](std::size_t lo, std::size_t hi, std::size_t worker) {
    Space& s = spaces[worker];
    if (s.table.empty()) {
      s.table.resize(table_doubles);
      s.partial.resize(tile * width);
      s.missing.resize(tile * width);
      s.codes.resize(tile * kRangeBytes);
      s.sums.resize(width);
      s.row.resize(model.p * 3);
    }
    const std::size_t n_rows = hi - lo;
    TileArgs a{&model,         &set,           &block,           rows.data() + lo, n_rows,
               s.table.data(), s.codes.data(), s.partial.data(), s.missing.data()};
    tile_fn(a);
    // Per marker: the missing calls' rows times the fill, g'g from the counts, the estimates.
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::size_t k = lo + r;
      const double* sums = s.partial.data() + r * width;
      const RowCounts calls = count_row(block.row(rows[k]), set);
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
