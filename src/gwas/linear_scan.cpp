#include "gwas/linear_scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "assoc/pvalues.hpp"
#include "module/cpu_features.hpp"
#include "module/worker_pool.hpp"

namespace korvex {
namespace {

// A marker whose residual sum of squares after the covariates is below this (absolutely, or
// relative to g'g, where rounding decides) lies in the covariate span: no estimate.
constexpr double kCollinearAbsolute = 1e-8;
constexpr double kCollinearRelative = 1e-12;

typedef double v4d __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));

struct Workspace {
  explicit Workspace(const LinearShared& s)
      : lanes(s.n * kLinearGroup), sums((s.tiles * kLinearTile + 1) * kLinearGroup) {}
  std::vector<float> lanes;  // the group's values, sample-major: lanes[i * 4 + k]
  std::vector<double> sums;  // per column c (and g'g last): sums[c * 4 + k] for marker k
};

// Sample pass of one group of four markers over every column tile, then g'g.
[[gnu::always_inline]] inline void pass(const LinearShared& s, const float* lanes, double* sums) {
  const std::size_t n = s.n;
  for (std::size_t t = 0; t < s.tiles; ++t) {
    const double* w = s.w.data() + t * n * kLinearTile;
    v4d a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t i = 0; i < n; ++i) {
      v4f gf;
      std::memcpy(&gf, lanes + i * kLinearGroup, sizeof gf);
      const v4d gv = __builtin_convertvector(gf, v4d);
      const double* wi = w + i * kLinearTile;
      a0 += wi[0] * gv;
      a1 += wi[1] * gv;
      a2 += wi[2] * gv;
      a3 += wi[3] * gv;
    }
    std::memcpy(sums + (t * kLinearTile + 0) * kLinearGroup, &a0, sizeof a0);
    std::memcpy(sums + (t * kLinearTile + 1) * kLinearGroup, &a1, sizeof a1);
    std::memcpy(sums + (t * kLinearTile + 2) * kLinearGroup, &a2, sizeof a2);
    std::memcpy(sums + (t * kLinearTile + 3) * kLinearGroup, &a3, sizeof a3);
  }
  v4d gg = {0, 0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    v4f gf;
    std::memcpy(&gf, lanes + i * kLinearGroup, sizeof gf);
    const v4d gv = __builtin_convertvector(gf, v4d);
    gg += gv * gv;
  }
  std::memcpy(sums + s.tiles * kLinearTile * kLinearGroup, &gg, sizeof gg);
}

using Pass = void (*)(const LinearShared&, const float*, double*);
void pass_baseline(const LinearShared& s, const float* lanes, double* sums) {
  pass(s, lanes, sums);
}
[[gnu::target("avx2")]] void pass_avx2(const LinearShared& s, const float* lanes, double* sums) {
  pass(s, lanes, sums);
}

Pass pick_pass() { return cpu_features().avx2 ? &pass_avx2 : &pass_baseline; }

void finish(const LinearShared& s, const double* sums, std::size_t k, double* out) {
  const double gg = sums[s.tiles * kLinearTile * kLinearGroup + k];
  double xx = 0.0;
  for (std::size_t j = 0; j < s.q; ++j) {
    const double c = sums[j * kLinearGroup + k];
    xx += c * c;
  }
  marker_statistics(s.n, s.q, s.yy, gg, xx, sums + s.q * kLinearGroup + k, kLinearGroup, out);
}

void scan_range(const LinearShared& s, const MarkerRows& g, std::size_t lo, std::size_t hi,
                Workspace& ws, double* out) {
  const Pass run = pick_pass();
  const std::size_t n = s.n;
  std::vector<float>& lanes = ws.lanes;
  for (std::size_t e = lo; e < hi; e += kLinearGroup) {
    const std::size_t count = std::min(kLinearGroup, hi - e);
    for (std::size_t k = 0; k < kLinearGroup; ++k) {
      if (k >= count) {
        for (std::size_t i = 0; i < n; ++i) lanes[i * kLinearGroup + k] = 0.0f;
        continue;
      }
      const char* row = g.row(e + k);
      for (std::size_t i = 0; i < n; ++i)
        std::memcpy(&lanes[i * kLinearGroup + k],
                    row + static_cast<std::ptrdiff_t>(i) * g.col_stride, sizeof(float));
    }
    run(s, lanes.data(), ws.sums.data());
    for (std::size_t k = 0; k < count; ++k) finish(s, ws.sums.data(), k, out + (e + k) * s.p * 3);
  }
  p_values(s.n, s.q, out + lo * s.p * 3, (hi - lo) * s.p);
}

}  // namespace

void marker_statistics(std::size_t n, std::size_t q, std::span<const double> yy, double gg,
                       double xx, const double* gy, std::size_t gy_stride, double* out) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double schur = gg - xx;
  const auto df_int = static_cast<std::int64_t>(n) - static_cast<std::int64_t>(q) - 1;
  const bool none = schur < kCollinearAbsolute || schur <= kCollinearRelative * gg || df_int <= 0;
  const double df = static_cast<double>(df_int);
  for (std::size_t ph = 0; ph < yy.size(); ++ph) {
    double* o = out + ph * 3;
    if (none) {
      o[0] = o[1] = o[2] = nan;
      continue;
    }
    const double g_y = gy[ph * gy_stride];
    const double beta = g_y / schur;
    const double rss = std::max(yy[ph] - g_y * beta, 0.0);
    const double se = std::sqrt(rss / df / schur);
    o[0] = beta;
    o[1] = se;
    o[2] = se > 0.0 ? beta / se : (beta == 0.0 ? 0.0 : std::numeric_limits<double>::infinity());
  }
}

void p_values(std::size_t n, std::size_t q, double* out, std::size_t count) {
  statistic_p_values(n, q, out + 2, count, 3);
}

void statistic_p_values(std::size_t n, std::size_t q, double* t, std::size_t count,
                        std::size_t stride) {
  const auto df =
      static_cast<double>(static_cast<std::int64_t>(n) - static_cast<std::int64_t>(q) - 1);
  student_t_p_values(t, count, stride, df);
}

Status check_linear_inputs(std::size_t n, std::size_t basis_rows, std::size_t q,
                           std::size_t resid_rows, std::size_t p, std::size_t g_cols) {
  if (q == 0) return invalid_value("the basis needs at least one column");
  if (p == 0) return invalid_value("give at least one phenotype");
  if (basis_rows != n || resid_rows != n)
    return invalid_value("the basis and the phenotypes must have one row per sample");
  if (g_cols != n)
    return invalid_value("g must have one column per sample (" + std::to_string(n) + "), got " +
                         std::to_string(g_cols));
  return {};
}

LinearShared make_linear_shared(std::size_t n, std::size_t q, std::size_t p, const double* basis,
                                const double* resid) {
  LinearShared s;
  s.n = n;
  s.q = q;
  s.p = p;
  const std::size_t c = q + p;
  s.tiles = (c + kLinearTile - 1) / kLinearTile;
  s.w.assign(s.tiles * n * kLinearTile, 0.0);
  for (std::size_t col = 0; col < c; ++col) {
    const std::size_t t = col / kLinearTile;
    const std::size_t lane = col % kLinearTile;
    for (std::size_t i = 0; i < n; ++i)
      s.w[(t * n + i) * kLinearTile + lane] = col < q ? basis[i * q + col] : resid[i * p + col - q];
  }
  s.yy = residual_squares(n, p, resid);
  return s;
}

std::vector<double> residual_squares(std::size_t n, std::size_t p, const double* resid) {
  std::vector<double> yy(p, 0.0);
  for (std::size_t ph = 0; ph < p; ++ph) {
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) acc += resid[i * p + ph] * resid[i * p + ph];
    yy[ph] = acc;
  }
  return yy;
}

void linear_scan(const LinearShared& shared, const MarkerRows& g, WorkerPool& pool,
                 std::span<double> out) {
  const std::size_t m = g.rows;
  if (m == 0) return;
  const std::size_t workers = std::max<std::size_t>(pool.size(), 1);
  std::vector<Workspace> spaces;
  spaces.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) spaces.emplace_back(shared);
  std::size_t grain = (m + 4 * workers - 1) / (4 * workers);
  grain = std::max<std::size_t>(16, (grain + kLinearGroup - 1) / kLinearGroup * kLinearGroup);
  if (m <= grain) {
    scan_range(shared, g, 0, m, spaces[0], out.data());
    return;
  }
  pool.parallel_for(0, m, grain, [&](std::size_t lo, std::size_t hi, std::size_t worker) {
    scan_range(shared, g, lo, hi, spaces[worker], out.data());
  });
}

}  // namespace korvex
