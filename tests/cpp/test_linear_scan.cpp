// The least-squares scan of float marker rows against an ordinary fit of [Q | g] solved by Eigen,
// on row-major and transposed (strided) views, marker counts that do not fill the last group,
// markers inside the covariate span, and results that do not depend on the thread count or on the
// phenotypes scanned beside a phenotype.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "assoc/pvalues.hpp"
#include "gwas/linear_scan.hpp"
#include "module/worker_pool.hpp"

using namespace korvex;

namespace {

using RowMajor = Eigen::Matrix<double, -1, -1, Eigen::RowMajor>;

struct Fit {
  double beta = NAN, se = NAN, p = NAN;
};

// y on [Q | g] by the normal equations of the full design; NaN when g has no residual variation.
Fit ordinary_fit(const Eigen::MatrixXd& q, const Eigen::VectorXd& y, const Eigen::VectorXd& g) {
  const Eigen::Index n = q.rows(), k = q.cols() + 1;
  const Eigen::VectorXd resid_g = g - q * (q.transpose() * g);
  if (resid_g.squaredNorm() < 1e-6 || n - k <= 0) return {};
  Eigen::MatrixXd a(n, k);
  a << q, g;
  const Eigen::MatrixXd ata = a.transpose() * a;
  const Eigen::VectorXd coef = ata.ldlt().solve(a.transpose() * y);
  const double df = static_cast<double>(n - k);
  Fit f;
  f.beta = coef(k - 1);
  f.se = std::sqrt((y - a * coef).squaredNorm() / df * ata.inverse()(k - 1, k - 1));
  f.p = student_t_p_two_sided(f.beta / f.se, df);
  return f;
}

void expect_close(double got, double want, double rel, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    return;
  }
  EXPECT_NEAR(got, want, rel * std::abs(want)) << what;
}

struct Case {
  std::size_t n, m, q, p;
  bool transposed;  // markers as columns of an (n x m) array: a strided row view
};

class LinearScan : public testing::TestWithParam<Case> {};

TEST_P(LinearScan, MatchesAnOrdinaryFit) {
  const Case c = GetParam();
  std::mt19937_64 rng(c.n * 17 + c.m + c.q * 5 + c.p);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_int_distribution<int> copies(0, 2);

  Eigen::MatrixXd x(c.n, c.q);
  for (std::size_t i = 0; i < c.n; ++i)
    for (std::size_t j = 0; j < c.q; ++j) x(i, j) = j == 0 ? 1.0 : z(rng);
  const Eigen::MatrixXd q =
      Eigen::HouseholderQR<Eigen::MatrixXd>(x).householderQ() * Eigen::MatrixXd::Identity(c.n, c.q);
  Eigen::MatrixXd y(c.n, c.p);
  for (std::size_t i = 0; i < c.n; ++i)
    for (std::size_t k = 0; k < c.p; ++k) y(i, k) = z(rng) + 0.3 * static_cast<double>(k);
  const Eigen::MatrixXd r = y - q * (q.transpose() * y);
  const RowMajor q_rm = q, r_rm = r;

  // Marker values; marker 0 is constant (the intercept's direction), marker 1 a covariate's copy
  // when there is one besides the intercept, the rest allele counts.
  std::vector<std::vector<float>> g(c.m, std::vector<float>(c.n));
  for (std::size_t e = 0; e < c.m; ++e)
    for (std::size_t i = 0; i < c.n; ++i) g[e][i] = e == 0 ? 1.0f : static_cast<float>(copies(rng));
  // The covariate rounded to float lies in the span to float precision: far below the scan's
  // relative threshold.
  if (c.q > 1)
    for (std::size_t i = 0; i < c.n; ++i) g[1][i] = static_cast<float>(x(i, 1));
  std::vector<float> storage(c.m * c.n);
  for (std::size_t e = 0; e < c.m; ++e)
    for (std::size_t i = 0; i < c.n; ++i)
      storage[c.transposed ? i * c.m + e : e * c.n + i] = g[e][i];
  MarkerRows rows;
  rows.base = reinterpret_cast<const char*>(storage.data());
  rows.rows = c.m;
  rows.cols = c.n;
  rows.row_stride = static_cast<std::ptrdiff_t>((c.transposed ? 1 : c.n) * sizeof(float));
  rows.col_stride = static_cast<std::ptrdiff_t>((c.transposed ? c.m : 1) * sizeof(float));

  ASSERT_TRUE(check_linear_inputs(c.n, c.n, c.q, c.n, c.p, c.n));
  const LinearShared shared = make_linear_shared(c.n, c.q, c.p, q_rm.data(), r_rm.data());
  auto one = WorkerPool::create(1), three = WorkerPool::create(3);
  ASSERT_TRUE(one && three);
  std::vector<double> out1(c.m * c.p * 3), out3(out1.size());
  linear_scan(shared, rows, **one, out1);
  linear_scan(shared, rows, **three, out3);
  ASSERT_EQ(0, std::memcmp(out1.data(), out3.data(), out1.size() * sizeof(double)));

  // The last phenotype alone gives the same bits as beside the others.
  const RowMajor r_last = r.col(c.p - 1);
  const LinearShared alone = make_linear_shared(c.n, c.q, 1, q_rm.data(), r_last.data());
  std::vector<double> out_alone(c.m * 3);
  linear_scan(alone, rows, **one, out_alone);

  const Eigen::MatrixXd q_float =
      Eigen::HouseholderQR<Eigen::MatrixXd>(x).householderQ() * Eigen::MatrixXd::Identity(c.n, c.q);
  for (std::size_t e = 0; e < c.m; ++e) {
    Eigen::VectorXd ge(c.n);
    for (std::size_t i = 0; i < c.n; ++i) ge(i) = g[e][i];
    ASSERT_EQ(0, std::memcmp(&out_alone[e * 3], &out1[(e * c.p + c.p - 1) * 3], 3 * sizeof(double)))
        << "marker " << e;
    for (std::size_t ph = 0; ph < c.p; ++ph) {
      const double* o = &out1[(e * c.p + ph) * 3];
      const std::string what = "marker " + std::to_string(e) + " phenotype " + std::to_string(ph);
      if (e == 1 && c.q > 1) {  // inside the covariate span
        EXPECT_TRUE(std::isnan(o[0]) && std::isnan(o[1]) && std::isnan(o[2])) << what;
        continue;
      }
      const Fit want = ordinary_fit(q, y.col(ph), ge);
      expect_close(o[0], want.beta, 1e-8, what + " beta");
      expect_close(o[1], want.se, 1e-8, what + " se");
      expect_close(o[2], want.p, 1e-6, what + " p");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LinearScan,
                         testing::Values(Case{9, 5, 1, 1, false}, Case{23, 7, 2, 3, true},
                                         Case{130, 13, 3, 2, false}, Case{257, 6, 6, 5, true},
                                         Case{1001, 9, 9, 1, false}),
                         [](const testing::TestParamInfo<Case>& info) {
                           const Case& c = info.param;
                           return "n" + std::to_string(c.n) + "_m" + std::to_string(c.m) + "_q" +
                                  std::to_string(c.q) + "_p" + std::to_string(c.p) +
                                  (c.transposed ? "_strided" : "");
                         });

TEST(LinearScan, NoResidualDegreeOfFreedom) {
  // n = q + 1: the marker's coefficient is determined exactly, nothing is left to test it.
  const std::size_t n = 3, q = 2;
  const double basis[n * q] = {0.57735026918962573, -0.70710678118654746, 0.57735026918962573, 0.0,
                               0.57735026918962573, 0.70710678118654746};
  const double resid[n] = {1.0, -2.0, 1.0};
  const float values[n] = {0.0f, 1.0f, 2.0f};
  MarkerRows rows{reinterpret_cast<const char*>(values), 1, n, n * sizeof(float), sizeof(float)};
  auto pool = WorkerPool::create(1);
  ASSERT_TRUE(pool);
  std::vector<double> out(3);
  linear_scan(make_linear_shared(n, q, 1, basis, resid), rows, **pool, out);
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]) && std::isnan(out[2]));
}

TEST(LinearScan, InputChecks) {
  EXPECT_TRUE(check_linear_inputs(5, 5, 1, 5, 1, 5));
  EXPECT_FALSE(check_linear_inputs(5, 4, 1, 5, 1, 5));  // basis rows
  EXPECT_FALSE(check_linear_inputs(5, 5, 1, 6, 1, 5));  // phenotype rows
  EXPECT_FALSE(check_linear_inputs(5, 5, 1, 5, 1, 4));  // marker columns
  EXPECT_FALSE(check_linear_inputs(5, 5, 0, 5, 1, 5));  // no basis column
  EXPECT_FALSE(check_linear_inputs(5, 5, 1, 5, 0, 5));  // no phenotype
}

}  // namespace
