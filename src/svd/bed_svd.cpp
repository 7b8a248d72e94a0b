// BED-streamed randomized SVD.
//
// With a_j = d (x_j - mu) (mu = 0, d = 1 without centring) every product splits into a part over
// the packed codes and a rank-one correction:
//   Y[v]  = d_v (sum_j x_vj Omega[j] - mu_v colsum(Omega)),
//   Z[j]  = sum_v x_vj (d_v Y[v]) - sum_v d_v mu_v Y[v],
//   B'[j] = sum_v x_vj (d_v Q[v]) - sum_v d_v mu_v Q[v].
// x_vj is the effective value of a code: the oriented dosage, the fill value of a missing call
// (impute on), mu (impute off, centring on: the entry is 0 after centring) or 0 (impute off,
// centring off). The sums over the codes are taken four codes (one byte) at a time from lookup
// tables (see the lookup-table products), so a pass costs one table entry per byte of the rows.
//
// The thin matrices indexed by sample (Omega, Z, B') keep one row per slot of a packed row; only
// the rows of selected samples are non-zero, so a sample subset in any order needs no gathering.
#include "svd/bed_svd.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <sys/mman.h>

#include "module/cpu_features.hpp"
#include "module/worker_pool.hpp"
#include "svd/dense_svd.hpp"
#include "svd/gaussian.hpp"
#include "svd/linalg.hpp"
#include "svd/vec4.hpp"

static_assert(std::endian::native == std::endian::little);

namespace korvex {

namespace {

void (*g_pass_hook)(std::size_t) = nullptr;

constexpr std::size_t kBlock = 256;  // variants per block of the parallel mode
constexpr std::uint64_t kEven = 0x5555555555555555ull;

using namespace vec4;

// ---- packed rows --------------------------------------------------------------------------------

// Which samples of the file are selected, per 8-byte word of a packed row: bit 2s of mask[w] is
// set when sample 32 w + s is selected. Slots past the last sample are never set.
struct Columns {
  std::size_t file_samples = 0;  // N
  std::size_t row_bytes = 0;     // ceil(N / 4)
  std::size_t stride = 0;        // row_bytes rounded up to whole 8-byte words
  std::vector<std::uint64_t> mask;
  std::vector<std::size_t> selected;  // file sample of each selected position

  // Rows of the sample-indexed matrices: one per slot of a packed row, so that the 4 slots of
  // every byte have a row (those past the last sample stay zero).
  std::size_t slots() const { return 4 * row_bytes; }
};

Columns make_columns(std::size_t file_samples, const SampleSelection& samples) {
  Columns c;
  c.file_samples = file_samples;
  c.row_bytes = (file_samples + 3) / 4;
  c.stride = (c.row_bytes + 7) / 8 * 8;
  c.mask.assign((c.row_bytes + 7) / 8, 0);
  c.selected = samples.indices;
  for (std::size_t j : samples.indices) c.mask[j / 32] |= std::uint64_t{1} << (2 * (j % 32));
  return c;
}

// Word w of a row (bytes past the row's end read as 0; the mask excludes their slots).
KORVEX_INLINE std::uint64_t row_word(const std::uint8_t* bytes, std::size_t row_bytes,
                                     std::size_t w) {
  std::uint64_t x = 0;
  const std::size_t off = 8 * w;
  std::memcpy(&x, bytes + off, std::min<std::size_t>(8, row_bytes - off));
  return x;
}

// Numbers of selected samples carrying each code (00, 01 missing, 10, 11).
KORVEX_INLINE std::array<std::uint64_t, 4> count_codes_impl(const std::uint8_t* bytes,
                                                            const Columns& cols) {
  std::uint64_t missing = 0, het = 0, hom = 0, total = 0;
  for (std::size_t w = 0; w < cols.mask.size(); ++w) {
    const std::uint64_t x = row_word(bytes, cols.row_bytes, w);
    const std::uint64_t lo = x & kEven;
    const std::uint64_t hi = (x >> 1) & kEven;
    const std::uint64_t m = cols.mask[w];
    missing += static_cast<std::uint64_t>(std::popcount(lo & ~hi & m));
    het += static_cast<std::uint64_t>(std::popcount(hi & ~lo & m));
    hom += static_cast<std::uint64_t>(std::popcount(hi & lo & m));
    total += static_cast<std::uint64_t>(std::popcount(m));
  }
  return {total - missing - het - hom, missing, het, hom};
}

__attribute__((target("avx2,popcnt"))) std::array<std::uint64_t, 4> count_codes_avx2(
    const std::uint8_t* bytes, const Columns& cols) {
  return count_codes_impl(bytes, cols);
}
std::array<std::uint64_t, 4> count_codes_base(const std::uint8_t* bytes, const Columns& cols) {
  return count_codes_impl(bytes, cols);
}

const bool kHasAvx2 = cpu_features().avx2;

// ---- lookup-table products ----------------------------------------------------------------------
//
// A byte of a packed row holds the codes of 4 samples, so a product with a thin matrix is a sum of
// table entries, one per byte: a table holds, for each of the 256 bytes, the sum of its 4 slots'
// code counts times 4 vectors. The tables count code 00 and 01 (missing) as 0, 10 as 1 and 11 as
// 2; a kept row's value is then base + sgn c for the code count c (base 0 and sgn 1, or base 2
// and sgn -1 when 11 is the code that decodes to 0), plus (missing value - base) for each missing
// call, which a sparse correction adds. Codes counted 0 add nothing to a table entry.
//
// Row product (y = A_v M): one table per byte of the rows (its 4 samples' rows of M), looked up
// with the row's byte. Transposed product (Z += A^T W): one table per 4 rows (their 4 vectors
// sgn d w), looked up with the byte that gathers those 4 rows' codes of one sample.

// Unaligned vector access by assignment: unlike a memcpy per vector, which the compiler may merge
// into one copy of a whole accumulator array through the stack, this keeps the accumulators in
// registers.
typedef double v4du __attribute__((vector_size(32), aligned(8)));
KORVEX_INLINE v4d ld4(const double* p) { return *reinterpret_cast<const v4du*>(p); }
KORVEX_INLINE void st4(double* p, v4d v) { *reinterpret_cast<v4du*>(p) = v; }

// kSpread[b]: the 4 codes of byte b, code s in byte s of the word.
constexpr std::array<std::uint32_t, 256> kSpread = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t b = 0; b < 256; ++b)
    for (std::uint32_t s = 0; s < 4; ++s) t[b] |= ((b >> (2 * s)) & 3u) << (8 * s);
  return t;
}();

// Table entries start on 64-byte lines: ld rounded up to 8 doubles.
inline std::size_t table_width(std::size_t ld) { return (ld + 7) / 8 * 8; }

constexpr std::size_t kGroupChunk = 8;  // row product: bytes whose tables are held at once
constexpr std::size_t kQuads = 8;       // transposed product: 4-row groups summed at once

// table[b] (ld doubles at b te) = sum over the slots s of b of count(code_s) vec[s].
KORVEX_INLINE void build_table_impl(const double* const vec[4], std::size_t ld, std::size_t te,
                                    double* table) {
  std::fill(table, table + ld, 0.0);
  std::size_t span = 1;
  for (int s = 0; s < 4; ++s, span *= 4) {
    const double* v = vec[s];
    for (std::size_t b = 0; b < span; ++b) {
      const double* from = table + b * te;
      double* missing = table + (b + span) * te;
      double* het = table + (b + 2 * span) * te;
      double* hom = table + (b + 3 * span) * te;
      for (std::size_t t = 0; t < ld; t += 4) {
        const v4d x = ld4(from + t);
        const v4d y = ld4(v + t);
        st4(missing + t, x);
        st4(het + t, x + y);
        st4(hom + t, x + (y + y));
      }
    }
  }
}

// sums[r, off ...] (+)= sum over g < groups of tables[g][bytes[r * stride + g]] for each row r.
template <int CV>
KORVEX_INLINE void lut_rows_chunk(const double* tables, std::size_t groups,
                                  const std::uint8_t* bytes, std::size_t stride, std::size_t rows,
                                  bool first, double* sums, std::size_t ld, std::size_t te,
                                  std::size_t off) {
  const std::size_t tsize = 256 * te;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* b = bytes + r * stride;
    double* out = sums + r * ld + off;
    v4d acc[CV];
    for (int v = 0; v < CV; ++v) acc[v] = first ? splat(0.0) : ld4(out + 4 * v);
    std::size_t g = 0;
    for (; g + 1 < groups; g += 2) {
      const double* e0 = tables + g * tsize + b[g] * te + off;
      const double* e1 = tables + (g + 1) * tsize + b[g + 1] * te + off;
      for (int v = 0; v < CV; ++v) acc[v] += ld4(e0 + 4 * v) + ld4(e1 + 4 * v);
    }
    if (g < groups) {
      const double* e0 = tables + g * tsize + b[g] * te + off;
      for (int v = 0; v < CV; ++v) acc[v] += ld4(e0 + 4 * v);
    }
    for (int v = 0; v < CV; ++v) st4(out + 4 * v, acc[v]);
  }
}

// part[4 g + s, off ...] += sum over q < quads of tables[q][byte of rows 4q .. 4q+3 at slot s of
// byte g], for every byte g < row_bytes of the rows and slot s.
template <int CV>
KORVEX_INLINE void lut_cols_chunk(const double* tables, std::size_t quads,
                                  const std::uint8_t* const* rows, std::size_t row_bytes,
                                  double* part, std::size_t ld, std::size_t te, std::size_t off) {
  const std::size_t tsize = 256 * te;
  for (std::size_t g = 0; g < row_bytes; ++g) {
    std::uint32_t t[kQuads];
    for (std::size_t q = 0; q < quads; ++q)
      t[q] = kSpread[rows[4 * q][g]] | kSpread[rows[4 * q + 1][g]] << 2 |
             kSpread[rows[4 * q + 2][g]] << 4 | kSpread[rows[4 * q + 3][g]] << 6;
    for (unsigned s = 0; s < 4; ++s) {
      double* z = part + (4 * g + s) * ld + off;
      v4d acc[CV];
      for (int v = 0; v < CV; ++v) acc[v] = ld4(z + 4 * v);
      std::size_t q = 0;
      for (; q + 1 < quads; q += 2) {
        const double* e0 = tables + q * tsize + ((t[q] >> (8 * s)) & 255u) * te + off;
        const double* e1 = tables + (q + 1) * tsize + ((t[q + 1] >> (8 * s)) & 255u) * te + off;
        for (int v = 0; v < CV; ++v) acc[v] += ld4(e0 + 4 * v) + ld4(e1 + 4 * v);
      }
      if (q < quads) {
        const double* e0 = tables + q * tsize + ((t[q] >> (8 * s)) & 255u) * te + off;
        for (int v = 0; v < CV; ++v) acc[v] += ld4(e0 + 4 * v);
      }
      for (int v = 0; v < CV; ++v) st4(z + 4 * v, acc[v]);
    }
  }
}

KORVEX_INLINE void lut_rows_impl(const double* tables, std::size_t groups,
                                 const std::uint8_t* bytes, std::size_t stride, std::size_t rows,
                                 bool first, double* sums, std::size_t ld, std::size_t te) {
  KORVEX_FOR_CHUNKS(
      ld, (lut_rows_chunk<CV>(tables, groups, bytes, stride, rows, first, sums, ld, te, off)));
}
KORVEX_INLINE void lut_cols_impl(const double* tables, std::size_t quads,
                                 const std::uint8_t* const* rows, std::size_t row_bytes,
                                 double* part, std::size_t ld, std::size_t te) {
  KORVEX_FOR_CHUNKS(ld, (lut_cols_chunk<CV>(tables, quads, rows, row_bytes, part, ld, te, off)));
}

__attribute__((target("avx2"))) void build_table_avx2(const double* const vec[4], std::size_t ld,
                                                      std::size_t te, double* table) {
  build_table_impl(vec, ld, te, table);
}
void build_table_base(const double* const vec[4], std::size_t ld, std::size_t te, double* table) {
  build_table_impl(vec, ld, te, table);
}
__attribute__((target("avx2"))) void lut_rows_avx2(const double* tables, std::size_t groups,
                                                   const std::uint8_t* bytes, std::size_t stride,
                                                   std::size_t rows, bool first, double* sums,
                                                   std::size_t ld, std::size_t te) {
  lut_rows_impl(tables, groups, bytes, stride, rows, first, sums, ld, te);
}
void lut_rows_base(const double* tables, std::size_t groups, const std::uint8_t* bytes,
                   std::size_t stride, std::size_t rows, bool first, double* sums, std::size_t ld,
                   std::size_t te) {
  lut_rows_impl(tables, groups, bytes, stride, rows, first, sums, ld, te);
}
__attribute__((target("avx2"))) void lut_cols_avx2(const double* tables, std::size_t quads,
                                                   const std::uint8_t* const* rows,
                                                   std::size_t row_bytes, double* part,
                                                   std::size_t ld, std::size_t te) {
  lut_cols_impl(tables, quads, rows, row_bytes, part, ld, te);
}
void lut_cols_base(const double* tables, std::size_t quads, const std::uint8_t* const* rows,
                   std::size_t row_bytes, double* part, std::size_t ld, std::size_t te) {
  lut_cols_impl(tables, quads, rows, row_bytes, part, ld, te);
}

void build_table(const double* const vec[4], std::size_t ld, std::size_t te, double* table) {
  if (kHasAvx2)
    build_table_avx2(vec, ld, te, table);
  else
    build_table_base(vec, ld, te, table);
}

// Calls f(sample) for every selected sample whose call is missing (code 01) in a row copy of
// cols.stride bytes (zero past the row's end).
template <class F>
void for_each_missing(const std::uint8_t* bytes, const Columns& cols, F&& f) {
  for (std::size_t w = 0; w < cols.mask.size(); ++w) {
    std::uint64_t x;
    std::memcpy(&x, bytes + 8 * w, 8);
    std::uint64_t miss = x & ~(x >> 1) & kEven & cols.mask[w];
    while (miss != 0) {
      const unsigned bit = static_cast<unsigned>(std::countr_zero(miss));
      miss &= miss - 1;
      f(32 * w + (bit >> 1));
    }
  }
}

// ---- standardisation ----------------------------------------------------------------------------

struct Standardise {
  bool center = true;  // center or scale
  bool scale = false;
  bool impute = true;
  std::size_t n = 0;  // selected samples
};

// Per retained variant: a_j = d (x_j - mu). d = 0 marks a row of zeros. `missing`: some selected
// call is missing.
struct VariantStats {
  double mu = 0.0;
  double d = 1.0;
  bool missing = false;
};

VariantStats variant_stats(const SitePlan& plan, const std::array<std::uint64_t, 4>& count,
                           const Standardise& st) {
  const bool missing = count[1] != 0;
  if (!st.center) return {0.0, 1.0, missing};
  // The selected values are small integers and at most one fill value, so this sum of counts
  // times values equals the sum taken sample by sample.
  double sum = static_cast<double>(count[0]) * plan.values[0] + static_cast<double>(count[2]) +
               static_cast<double>(count[3]) * plan.values[3];
  std::uint64_t called = st.n;
  if (missing) {
    if (st.impute)
      sum += static_cast<double>(count[1]) * static_cast<double>(plan.values[1]);
    else
      called -= count[1];
  }
  if (called == 0) return {0.0, 0.0, missing};
  const double mu = sum / static_cast<double>(called);
  double d = 1.0;
  if (st.scale) {
    const double p = std::clamp(mu * 0.5, 0.0, 1.0);
    const double var = (p + p) * (1.0 - p);
    d = var > 0.0 ? 1.0 / std::sqrt(var) : 0.0;
  }
  return {mu, d, missing};
}

// How the tables' code counts map to a row's values (see the lookup-table products).
struct RowCoding {
  std::size_t v = 0;     // row of A
  double sgn = 1.0;      // +1, or -1 when 11 decodes to 0
  double base = 0.0;     // value of code 00: 0, or 2 when 11 decodes to 0
  double missing = 0.0;  // value of a missing call minus base
};

RowCoding row_coding(std::size_t v, const SitePlan& plan, const VariantStats& stats,
                     const Standardise& st) {
  RowCoding c;
  c.v = v;
  c.sgn = plan.flip ? -1.0 : 1.0;
  c.base = plan.flip ? 2.0 : 0.0;
  // With impute off a missing call counts as mu (0 after centring), or 0 without centring.
  const double value =
      st.impute ? static_cast<double>(plan.values[1]) : (st.center ? stats.mu : 0.0);
  c.missing = value - c.base;
  return c;
}

// Sum of the selected rows of a sample-indexed matrix.
std::vector<double> selected_colsum(const Columns& cols, const std::vector<double>& mat,
                                    std::size_t ld) {
  std::vector<double> s(ld, 0.0);
  for (std::size_t j : cols.selected)
    for (std::size_t t = 0; t < ld; ++t) s[t] += mat[j * ld + t];
  return s;
}

// Partial sums of a sample-indexed matrix (one row per slot, ld wide) and of its correction
// vector, one pair per piece of a summing pass; a piece is summed by one task at a time.
struct Partials {
  std::size_t ld;
  std::vector<std::vector<double>> part, corr;

  Partials(std::size_t pieces, std::size_t rows, std::size_t width)
      : ld(width),
        part(pieces, std::vector<double>(rows * width, 0.0)),
        corr(pieces, std::vector<double>(width, 0.0)) {}

  // Sum of the partials in piece order minus the correction, for the selected rows; the other
  // rows (unselected samples, slots past the last sample) are zero.
  std::vector<double> combine(const Columns& cols) {
    std::vector<double> sum = std::move(part[0]);
    std::vector<double> c = std::move(corr[0]);
    for (std::size_t p = 1; p < part.size(); ++p) {
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += part[p][i];
      for (std::size_t t = 0; t < ld; ++t) c[t] += corr[p][t];
      part[p] = {};
    }
    std::vector<double> out(sum.size(), 0.0);
    for (std::size_t j : cols.selected)
      for (std::size_t t = 0; t < ld; ++t) out[j * ld + t] = sum[j * ld + t] - c[t];
    return out;
  }
};

// ---- the shared steps ---------------------------------------------------------------------------

// Rows a worker copies out of the fileset before the products run on them, at most: up to 4096,
// within about 16 MiB of packed bytes, a multiple of 4 kQuads (never fewer than that).
std::size_t batch_rows(std::size_t stride) {
  constexpr std::size_t kBytes = std::size_t{16} << 20;
  const std::size_t rows =
      std::clamp<std::size_t>(kBytes / std::max<std::size_t>(stride, 1), 4 * kQuads, 4096);
  return rows / (4 * kQuads) * (4 * kQuads);
}

// Working memory of a worker that its products read at random (lookup tables) or row by row from
// many pages (the batch's rows): one block aligned to 2 MiB and offered to transparent huge pages,
// which spares the translation misses of thousands of small pages. Zeroed.
class Arena {
 public:
  explicit Arena(std::size_t bytes) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    size_ = (std::max<std::size_t>(bytes, 1) + kHuge - 1) / kHuge * kHuge;
    data_ = static_cast<std::uint8_t*>(std::aligned_alloc(kHuge, size_));
    if (data_ == nullptr) throw std::bad_alloc();
    ::madvise(data_, size_, MADV_HUGEPAGE);  // only a hint
    std::memset(data_, 0, size_);
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { std::free(data_); }
  std::uint8_t* data() const { return data_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// One worker's batch of kept rows (their bytes copied while the fileset confirms them, how they
// decode) and its working space for the products.
struct Batch {
  Batch(const Columns& cols, std::size_t ld)
      : capacity(batch_rows(cols.stride)),
        arena(layout(cols, ld, capacity)),
        tables(reinterpret_cast<double*>(arena.data())),
        sums(tables + kTables * 256 * table_width(ld)),
        bytes(reinterpret_cast<std::uint8_t*>(sums + capacity * ld)),
        coding(capacity),
        vecs(4 * kQuads * ld),
        missing(ld) {}

  static constexpr std::size_t kTables = std::max(kGroupChunk, kQuads);
  static std::size_t layout(const Columns& cols, std::size_t ld, std::size_t capacity) {
    return (kTables * 256 * table_width(ld) + capacity * ld) * sizeof(double) +
           capacity * cols.stride;
  }

  std::size_t capacity;
  Arena arena;
  double* tables;       // kTables x 256 x table_width(ld)
  double* sums;         // row product: capacity x ld lookup sums
  std::uint8_t* bytes;  // capacity x cols.stride
  std::vector<RowCoding> coding;
  std::size_t count = 0;
  std::vector<double> vecs;     // transposed product: 4 kQuads x ld row vectors
  std::vector<double> missing;  // ld
};

// The state of one decomposition and the steps of a pass, the same in both modes: every pass
// copies each kept row into its worker's batch (add), and runs the products on a batch when it is
// full and at the end of the worker's piece (flush).
struct Work {
  Work(const Columns& columns, const Standardise& standardise, std::size_t width,
       std::size_t capacity)
      : cols(columns),
        st(standardise),
        l(width),
        ld(padded_width(width)),
        te(table_width(ld)),
        y(new double[std::max<std::size_t>(capacity, 1) * ld]),
        stats(capacity) {}

  const Columns& cols;
  const Standardise st;
  const std::size_t l;              // sketch width
  const std::size_t ld;             // padded sketch width
  const std::size_t te;             // width of a table entry
  std::size_t m = 0;                // rows kept by the first pass
  std::unique_ptr<double[]> y;      // capacity rows x ld; the first m rows are Y, later Q
  std::vector<VariantStats> stats;  // one per row (mu = 0, d = 1 without centring)
  std::vector<std::unique_ptr<Batch>> batches;  // one per worker, made on first use

  double* row(std::size_t v) const { return y.get() + v * ld; }

  void set_workers(std::size_t workers) { batches.resize(workers); }

  Batch& batch(std::size_t worker) {
    if (!batches[worker]) batches[worker] = std::make_unique<Batch>(cols, ld);
    return *batches[worker];
  }

  // Copies row v into the worker's batch; true when the batch is full.
  bool add(Batch& b, std::size_t v, const PlannedRow& r) {
    std::memcpy(b.bytes + b.count * cols.stride, r.bytes.data(), cols.row_bytes);
    b.coding[b.count++] = row_coding(v, r.plan, stats[v], st);
    return b.count == b.capacity;
  }

  // First pass: the statistics of row `slot` (before it is added).
  void first_stats(std::size_t slot, const PlannedRow& r) {
    stats[slot] = variant_stats(
        r.plan,
        kHasAvx2 ? count_codes_avx2(r.bytes.data(), cols) : count_codes_base(r.bytes.data(), cols),
        st);
  }

  void move_row(std::size_t from, std::size_t to) {
    std::memmove(row(to), row(from), ld * sizeof(double));
    stats[to] = stats[from];
  }

  // Y[v] = A_v M for the batch's rows v; M has one row per slot, zero for unselected samples and
  // past the last sample, and colsum is the sum of its rows.
  void flush_times(Batch& b, const double* mat, const double* colsum) {
    const std::size_t rows = b.count;
    b.count = 0;
    if (rows == 0) return;
    for (std::size_t g0 = 0; g0 < cols.row_bytes; g0 += kGroupChunk) {
      const std::size_t groups = std::min(kGroupChunk, cols.row_bytes - g0);
      for (std::size_t g = 0; g < groups; ++g) {
        const double* base = mat + 4 * (g0 + g) * ld;
        const double* vec[4] = {base, base + ld, base + 2 * ld, base + 3 * ld};
        build_table(vec, ld, te, b.tables + g * 256 * te);
      }
      if (kHasAvx2)
        lut_rows_avx2(b.tables, groups, b.bytes + g0, cols.stride, rows, g0 == 0, b.sums, ld, te);
      else
        lut_rows_base(b.tables, groups, b.bytes + g0, cols.stride, rows, g0 == 0, b.sums, ld, te);
    }
    // y = d (sgn S + missing value sum + (base - mu) colsum), S the lookup sum.
    for (std::size_t i = 0; i < rows; ++i) {
      const RowCoding& c = b.coding[i];
      const VariantStats& s = stats[c.v];
      double* out = row(c.v);
      if (s.d == 0.0) {
        std::fill(out, out + ld, 0.0);
        continue;
      }
      const double* sum = b.sums + i * ld;
      const double shift = c.base - s.mu;
      for (std::size_t t = 0; t < ld; ++t) out[t] = c.sgn * sum[t] + shift * colsum[t];
      if (s.missing && c.missing != 0.0) {
        std::fill(b.missing.begin(), b.missing.end(), 0.0);
        for_each_missing(b.bytes + i * cols.stride, cols, [&](std::size_t j) {
          for (std::size_t t = 0; t < ld; ++t) b.missing[t] += mat[j * ld + t];
        });
        for (std::size_t t = 0; t < ld; ++t) out[t] += c.missing * b.missing[t];
      }
      if (s.d != 1.0)
        for (std::size_t t = 0; t < ld; ++t) out[t] *= s.d;
    }
  }

  // part += A^T W over the batch's rows v, W[v] their rows in Y's buffer (Y or Q); corr gathers
  // the part that every selected sample shares (mu - base) d W[v], which combine subtracts.
  void flush_transpose(Batch& b, double* part, double* corr) {
    const std::size_t rows = b.count;
    b.count = 0;
    for (std::size_t r0 = 0; r0 < rows; r0 += 4 * kQuads) {
      const std::size_t n_rows = std::min(4 * kQuads, rows - r0);
      const std::size_t quads = (n_rows + 3) / 4;
      const std::uint8_t* ptr[4 * kQuads];
      for (std::size_t i = 0; i < 4 * quads; ++i) {
        double* u = b.vecs.data() + i * ld;
        ptr[i] = b.bytes + (r0 + std::min(i, n_rows - 1)) * cols.stride;
        if (i >= n_rows || stats[b.coding[r0 + i].v].d == 0.0) {
          std::fill(u, u + ld, 0.0);
          continue;
        }
        const RowCoding& c = b.coding[r0 + i];
        const VariantStats& s = stats[c.v];
        const double* w = row(c.v);
        const double shift = s.mu - c.base;
        for (std::size_t t = 0; t < ld; ++t) {
          const double scaled = s.d * w[t];
          corr[t] += shift * scaled;
          u[t] = c.sgn * scaled;
        }
        if (s.missing && c.missing != 0.0)
          for_each_missing(ptr[i], cols, [&](std::size_t j) {
            for (std::size_t t = 0; t < ld; ++t) part[j * ld + t] += c.missing * (s.d * w[t]);
          });
      }
      for (std::size_t q = 0; q < quads; ++q) {
        const double* base = b.vecs.data() + 4 * q * ld;
        const double* vec[4] = {base, base + ld, base + 2 * ld, base + 3 * ld};
        build_table(vec, ld, te, b.tables + q * 256 * te);
      }
      if (kHasAvx2)
        lut_cols_avx2(b.tables, quads, ptr, cols.row_bytes, part, ld, te);
      else
        lut_cols_base(b.tables, quads, ptr, cols.row_bytes, part, ld, te);
    }
  }
  // Q (m x l, row-major, padded to ld) from Y by a thin Householder QR, in Y's buffer.
  void orthonormalise() {
    const auto mi = static_cast<Eigen::Index>(m);
    const auto li = static_cast<Eigen::Index>(l);
    Eigen::MatrixXd ycol(mi, li);
    for (std::size_t r = 0; r < m; ++r)
      for (std::size_t t = 0; t < l; ++t)
        ycol(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(t)) = y[r * ld + t];
    using Strided =
        Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>, 0,
                   Eigen::OuterStride<>>;
    Strided q(y.get(), mi, li, Eigen::OuterStride<>(static_cast<Eigen::Index>(ld)));
    thin_householder_q(ycol, q);
    for (std::size_t r = 0; r < m; ++r) std::fill(row(r) + l, row(r + 1), 0.0);
  }

  // From B' = A^T Q (N x ld, sample-indexed; freed once read) to U, S and Vt.
  BedSvdResult finish(std::vector<double> bt, const BedSvdOptions& o) {
    const std::size_t n = cols.selected.size();
    std::vector<double> b(l * n);
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t t = 0; t < l; ++t) b[t * n + p] = bt[cols.selected[p] * ld + t];
    bt = {};
    // Q compacted to m x l.
    if (ld != l)
      for (std::size_t r = 1; r < m; ++r) std::memmove(y.get() + r * l, row(r), l * sizeof(double));
    const auto k = static_cast<std::size_t>(o.k);
    SvdFactors f = finish_from_projection(std::span<const double>(y.get(), m * l), m, b, n, l, k,
                                          o.return_vt, NanEigenvalue::Keep);
    y.reset();
    b = {};

    BedSvdResult out;
    out.n = n;
    out.m = m;
    out.s = std::move(f.s);
    out.u.resize(n * k);
    for (std::size_t t = 0; t < k; ++t)
      for (std::size_t p = 0; p < n; ++p) out.u[p * k + t] = f.right[t * n + p];
    f.right = {};
    if (o.return_vt) {
      out.vt.resize(k * m);
      for (std::size_t r = 0; r < m; ++r)
        for (std::size_t t = 0; t < k; ++t) out.vt[t * m + r] = f.left[r * k + t];
    }
    return out;
  }
};

// ---- the two pass drivers -----------------------------------------------------------------------
//
// A driver reads the retained variants once per pass and hands each row to the shared steps:
//   capacity(), workers()
//                       rows a first pass may keep; workers that may run the steps at once;
//   first(row, end, move)
//                       row(slot, planned, worker) for each kept variant and end(worker) after
//                       each piece, then move(from, to) to pack the slots in order; returns the
//                       number of rows m;
//   later(names, m, pieces, row, end)
//                       row(v, planned, piece, worker) for v = 0 .. m-1 (the first pass's rows)
//                       and end(piece, worker) after each piece; a variant that no longer matches
//                       the first pass fails with one of `names`;
//   block_pieces(m), sum_pieces(m, bytes)
//                       how a pass is cut into pieces: each piece's rows are visited in order by
//                       one task, and a summing pass keeps one partial sum per piece.

// The pages of a block's rows are handed back once the block is done, when its site indices
// ascend (as they do without a selection, with a range, and for a sorted list). The sites between
// its first and last then belong to no other block of an ascending list; with any other order a
// released page is merely read in again from the page cache on its next touch.
void release_block(const PlinkFileset& fs, std::span<const std::size_t> block) {
  if (block.empty()) return;
  for (std::size_t i = 1; i < block.size(); ++i)
    if (block[i] <= block[i - 1]) return;
  fs.release_rows(block.front(), block.back() + 1);
}

// Names of the failures of a later pass whose rows no longer match the first pass's: a row beyond
// the first pass's (`extra`) or fewer rows (`short_`), as the sequential mode sees them, and a
// retained variant that QC no longer keeps (`missing`), as the parallel mode does.
struct PassNames {
  const char* extra;
  const char* short_;
  const char* missing;
};

// Counts the passes after the first and calls the test hook before each.
class PassCounter {
 protected:
  void announce() {
    ++pass_;
    if (g_pass_hook) g_pass_hook(pass_);
  }

 private:
  std::size_t pass_ = 0;
};

// The sequential mode: every pass reads the kept variants in selection (or file) order on the
// calling thread, the first from the fileset opened for the call (dropped after it), every later
// one from a fresh fileset on the same prefix and QC options.
class SequentialPasses : PassCounter {
 public:
  static constexpr bool kWidthCheckedFirst = false;  // checked after the power iterations

  SequentialPasses(PlinkFileset opened, const SnpSelection& snps)
      : first_(std::move(opened)), prefix_(first_->prefix()), qc_(first_->qc()), snps_(snps) {}

  std::size_t capacity() const { return snps_.all ? first_->n_sites() : snps_.indices.size(); }
  std::size_t workers() const { return 1; }
  std::size_t block_pieces(std::size_t) const { return 1; }
  std::size_t sum_pieces(std::size_t, std::size_t) const { return 1; }

  template <class Row, class End, class Move>
  Result<std::size_t> first(Row&& row, End&& end, Move&&) {
    std::size_t m = 0;
    Status done = read(*first_, [&](const PlannedRow& r) { row(m++, r, 0); });
    first_.reset();
    if (!done) return std::unexpected(done.error());
    end(0);
    return m;
  }

  template <class Row, class End>
  Status later(const PassNames& names, std::size_t m, std::size_t, Row&& row, End&& end) {
    announce();
    auto fs = open_fileset(prefix_, qc_);
    if (!fs) return std::unexpected(fs.error());
    std::size_t v = 0;
    Status done = read(*fs, [&](const PlannedRow& r) -> Status {
      if (v >= m) return operation_failed(names.extra);
      row(v++, r, 0, 0);
      return {};
    });
    if (!done) return done;
    if (v != m) return operation_failed(names.short_);
    end(0, 0);
    return {};
  }

 private:
  // One pass over `fs`: visit(PlannedRow) for the kept variants, in order.
  template <class Visit>
  Status read(PlinkFileset& fs, Visit&& visit) {
    if (snps_.all) {
      while (true) {
        auto r = fs.visit_next(visit);
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
      }
    }
    const std::span<const std::size_t> list(snps_.indices);
    for (std::size_t b0 = 0; b0 < list.size(); b0 += kBlock) {
      const auto block = list.subspan(b0, std::min(kBlock, list.size() - b0));
      for (std::size_t index : block) {
        auto r = fs.visit_at(index, visit);
        if (!r) return std::unexpected(r.error());
      }
      release_block(fs, block);
    }
    return {};
  }

  std::optional<PlinkFileset> first_;
  std::string prefix_;
  QcOptions qc_;
  const SnpSelection& snps_;
};

// The parallel mode: every pass reads the fileset opened for the call by index from the workers
// of the pool (visit_at changes nothing in the fileset), in blocks of kBlock positions; the first
// pass over the selection (or every site), the later ones over the variants the first one kept.
class ParallelPasses : PassCounter {
 public:
  static constexpr bool kWidthCheckedFirst = true;

  ParallelPasses(PlinkFileset opened, const SnpSelection& snps, WorkerPool& pool)
      : fs_(std::move(opened)), pool_(pool) {
    if (snps.all) {
      retained_.resize(fs_.n_sites());
      for (std::size_t i = 0; i < retained_.size(); ++i) retained_[i] = i;
    } else {
      retained_ = snps.indices;
    }
  }

  std::size_t capacity() const { return retained_.size(); }
  std::size_t workers() const { return pool_.size(); }

  // Rows of their own per task: four runs of blocks per worker, so that a worker slowed by other
  // load does not hold the pass up.
  std::size_t block_pieces(std::size_t m) const {
    return std::clamp<std::size_t>(4 * pool_.size(), 1, std::max<std::size_t>(blocks(m), 1));
  }

  // Four pieces per worker, so that a worker slowed by other load does not hold the pass up,
  // while their partial sums fit in kSumBudget; else one per worker; never more than there are
  // blocks. The count depends only on the pool's size and the data, and so does the sum.
  std::size_t sum_pieces(std::size_t m, std::size_t partial_bytes) const {
    constexpr std::size_t kSumBudget = std::size_t{256} << 20;
    const std::size_t workers = pool_.size();
    std::size_t per_worker = 4;
    while (per_worker > 1 && per_worker * workers * partial_bytes > kSumBudget) --per_worker;
    return std::clamp<std::size_t>(per_worker * workers, 1, std::max<std::size_t>(blocks(m), 1));
  }

  template <class Row, class End, class Move>
  Result<std::size_t> first(Row&& row, End&& end, Move&& move) {
    std::vector<unsigned char> kept(retained_.size(), 0);
    Status done = run(
        retained_.size(), block_pieces(retained_.size()),
        [&](std::size_t p, std::size_t, std::size_t worker) -> Status {
          auto r = fs_.visit_at(retained_[p],
                                [&](const PlannedRow& planned) { row(p, planned, worker); });
          if (!r) return std::unexpected(r.error());
          kept[p] = *r ? 1 : 0;
          return {};
        },
        [&](std::size_t, std::size_t worker) { end(worker); });
    if (!done) return std::unexpected(done.error());
    // Rows back in block order: packed in place (destinations never pass their sources).
    std::size_t m = 0;
    for (std::size_t p = 0; p < retained_.size(); ++p) {
      if (!kept[p]) continue;
      if (p != m) {
        move(p, m);
        retained_[m] = retained_[p];
      }
      ++m;
    }
    retained_.resize(m);
    return m;
  }

  template <class Row, class End>
  Status later(const PassNames& names, std::size_t m, std::size_t pieces, Row&& row, End&& end) {
    announce();
    return run(
        m, pieces,
        [&](std::size_t v, std::size_t piece, std::size_t worker) -> Status {
          auto r = fs_.visit_at(retained_[v],
                                [&](const PlannedRow& planned) { row(v, planned, piece, worker); });
          if (!r) return std::unexpected(r.error());
          if (!*r) return operation_failed(names.missing);
          return {};
        },
        end);
  }

 private:
  static std::size_t blocks(std::size_t count) { return (count + kBlock - 1) / kBlock; }

  // each(position, piece, worker) for the positions [0, count), cut into `pieces` runs of whole
  // blocks (one task each, positions in order), then end(piece, worker) once the piece's
  // positions are done; the pages of a block are released after it. Returns the error of the
  // first failing position.
  template <class Each, class End>
  Status run(std::size_t count, std::size_t pieces, Each&& each, End&& end) {
    const std::size_t nb = blocks(count);
    std::vector<std::optional<ModuleError>> errors(pieces);
    auto task = [&](std::size_t piece, std::size_t worker) {
      const auto first_block = [&](std::size_t q) {
        return q * (nb / pieces) + std::min(q, nb % pieces);
      };
      const std::size_t hi = std::min(count, kBlock * first_block(piece + 1));
      for (std::size_t lo = kBlock * first_block(piece); lo < hi; lo += kBlock) {
        const std::size_t stop = std::min(hi, lo + kBlock);
        for (std::size_t p = lo; p < stop; ++p) {
          if (Status s = each(p, piece, worker); !s) {
            errors[piece] = std::move(s.error());
            return;
          }
        }
        release_block(fs_, std::span<const std::size_t>(retained_).subspan(lo, stop - lo));
      }
      end(piece, worker);
    };
    pool_.run(pieces, WorkerPool::TaskFn(task));
    for (auto& e : errors)
      if (e) return std::unexpected(std::move(*e));
    return {};
  }

  PlinkFileset fs_;
  WorkerPool& pool_;
  std::vector<std::size_t> retained_;  // the file index of every position
};

// ---- the decomposition --------------------------------------------------------------------------

// The checks of each mode, in order; on success the sketch width l = k + oversample.
Result<std::size_t> check_sequential(const BedSvdOptions& o, std::size_t n) {
  if (o.k == 0) return operation_failed("k must be > 0");
  if (o.oversample > std::numeric_limits<std::uint64_t>::max() - o.k)
    return operation_failed("k + oversample overflow");
  if (n == 0) return operation_failed("no samples in genotype input");
  if (static_cast<std::uint64_t>(n) < o.k + o.oversample)
    return operation_failed("k + oversample must be in 1..=n_samples");
  return static_cast<std::size_t>(o.k + o.oversample);
}

Result<std::size_t> check_parallel(const BedSvdOptions& o, std::size_t n) {
  if (n == 0) return operation_failed("no samples selected");
  if (o.k == 0 || o.k > n) return operation_failed("k must be in 1..=" + std::to_string(n));
  if (o.oversample > std::numeric_limits<std::uint64_t>::max() - o.k)
    return operation_failed("k + oversample overflow");
  if (static_cast<std::uint64_t>(n) < o.k + o.oversample)
    return operation_failed("k + oversample must be in 1..=n_samples");
  return static_cast<std::size_t>(o.k + o.oversample);
}

constexpr const char* kWidthExceedsRows = "k + oversample exceeds retained variant count";

// Omega, one row per slot of a packed row (rows of unselected samples and past the last sample
// stay zero).
std::vector<double> test_matrix(const Work& w, std::uint64_t seed) {
  std::vector<double> mat(w.cols.slots() * w.ld, 0.0);
  auto rng = GaussianRng::from_seed(seed);
  const std::size_t n = w.cols.selected.size();
  const std::vector<double> drawn = gaussian_test_matrix(rng, n, w.l);
  for (std::size_t p = 0; p < n; ++p)
    std::copy_n(drawn.data() + p * w.l, w.l, mat.data() + w.cols.selected[p] * w.ld);
  return mat;
}

// A row pass: Y = A M over the retained rows.
template <class Passes>
Status times_pass(Passes& passes, Work& w, const PassNames& names, const std::vector<double>& mat) {
  const std::vector<double> colsum = selected_colsum(w.cols, mat, w.ld);
  return passes.later(
      names, w.m, passes.block_pieces(w.m),
      [&](std::size_t v, const PlannedRow& r, std::size_t, std::size_t worker) {
        Batch& b = w.batch(worker);
        if (w.add(b, v, r)) w.flush_times(b, mat.data(), colsum.data());
      },
      [&](std::size_t, std::size_t worker) {
        w.flush_times(w.batch(worker), mat.data(), colsum.data());
      });
}

// A transpose pass: Z = A^T M or B' = A^T Q over the rows held in Y's buffer.
template <class Passes>
Result<std::vector<double>> transpose_pass(Passes& passes, Work& w, const PassNames& names) {
  const std::size_t rows = w.cols.slots();
  Partials parts(passes.sum_pieces(w.m, rows * w.ld * sizeof(double)), rows, w.ld);
  Status done = passes.later(
      names, w.m, parts.part.size(),
      [&](std::size_t v, const PlannedRow& r, std::size_t piece, std::size_t worker) {
        Batch& b = w.batch(worker);
        if (w.add(b, v, r))
          w.flush_transpose(b, parts.part[piece].data(), parts.corr[piece].data());
      },
      [&](std::size_t piece, std::size_t worker) {
        w.flush_transpose(w.batch(worker), parts.part[piece].data(), parts.corr[piece].data());
      });
  if (!done) return std::unexpected(done.error());
  return parts.combine(w.cols);
}

// The algorithm of both modes: the first pass (statistics, retained rows, Y = A Omega), n_iter
// power iterations (Z = A^T Y, Y = A Z), Q from Y, B = Q^T A, and the factors from B.
template <class Passes>
Result<BedSvdResult> decompose(Passes& passes, Work& w, const BedSvdOptions& o) {
  w.set_workers(passes.workers());
  std::vector<double> mat = test_matrix(w, o.seed);
  {
    const std::vector<double> colsum = selected_colsum(w.cols, mat, w.ld);
    auto m = passes.first(
        [&](std::size_t slot, const PlannedRow& r, std::size_t worker) {
          w.first_stats(slot, r);
          Batch& b = w.batch(worker);
          if (w.add(b, slot, r)) w.flush_times(b, mat.data(), colsum.data());
        },
        [&](std::size_t worker) { w.flush_times(w.batch(worker), mat.data(), colsum.data()); },
        [&](std::size_t from, std::size_t to) { w.move_row(from, to); });
    if (!m) return std::unexpected(m.error());
    w.m = *m;
  }
  w.stats.resize(w.m);
  if (w.m == 0) return operation_failed("no variants left after QC");
  if (Passes::kWidthCheckedFirst && w.m < w.l) return operation_failed(kWidthExceedsRows);

  const bool centred = w.st.center;
  const PassNames z_names{
      centred ? "stats length mismatch in A^T*Y" : "row count mismatch in A^T*Y",
      "row count mismatch in A^T*Y", "SNP missing during A^T*Y"};
  const PassNames y_names{
      centred ? "stats length mismatch in A*Z" : "inconsistent SNP filtering across passes",
      centred ? "stats length mismatch in A*Z" : "inconsistent SNP filtering across passes",
      "SNP missing during pass"};
  const PassNames b_names{
      centred ? "stats length mismatch in Q^T*A" : "row count mismatch in Q^T*A",
      "row count mismatch in Q^T*A", "SNP missing during Q^T*A"};

  for (std::uint64_t it = 0; it < o.n_iter; ++it) {
    auto z = transpose_pass(passes, w, z_names);
    if (!z) return std::unexpected(z.error());
    mat = std::move(*z);
    if (Status done = times_pass(passes, w, y_names, mat); !done)
      return std::unexpected(done.error());
  }
  mat = {};
  w.batches.clear();
  w.set_workers(passes.workers());
  if (!Passes::kWidthCheckedFirst && w.m < w.l) return operation_failed(kWidthExceedsRows);

  w.orthonormalise();
  auto bt = transpose_pass(passes, w, b_names);
  if (!bt) return std::unexpected(bt.error());
  w.batches.clear();
  return w.finish(std::move(*bt), o);
}

}  // namespace

namespace bed_svd_detail {
void set_pass_hook(void (*hook)(std::size_t)) { g_pass_hook = hook; }
}  // namespace bed_svd_detail

Result<BedSvdResult> randomized_svd_bed(PlinkFileset opened, const SampleSelection& samples,
                                        const SnpSelection& snps, const BedSvdOptions& o) {
  const std::size_t n = samples.indices.size();
  const Columns cols = make_columns(opened.n_samples(), samples);
  const Standardise st{o.center || o.scale, o.scale, opened.qc().fill_missing, n};
  if (o.threads < 2) {
    auto l = check_sequential(o, n);
    if (!l) return std::unexpected(l.error());
    SequentialPasses passes(std::move(opened), snps);
    Work w(cols, st, *l, passes.capacity());
    return decompose(passes, w, o);
  }
  auto l = check_parallel(o, n);
  if (!l) return std::unexpected(l.error());
  auto pool = WorkerPool::create(static_cast<std::size_t>(o.threads));
  if (!pool) return operation_failed(pool.error().message);
  ParallelPasses passes(std::move(opened), snps, **pool);
  Work w(cols, st, *l, passes.capacity());
  return decompose(passes, w, o);
}

}  // namespace korvex
