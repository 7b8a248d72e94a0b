// The mixed model's kinship sums: against a direct Z'Z / den in long double over the same rows, at
// sample counts that are not multiples of the tile sizes, with strided rows, constant rows, rows
// of hard calls (integer sums, missing calls filled) and of dosages mixed, and buffers of hard
// calls multiplied out in the middle of a call; bitwise the same for every thread count, every way
// of cutting the rows into calls and, for hard calls, every kernel; a worked example exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "assoc/marker_rows.hpp"
#include "gwas/kinship.hpp"
#include "module/worker_pool.hpp"

using namespace korvex;

namespace {

MarkerRows rows_of(const std::vector<float>& g, std::size_t m, std::size_t n,
                   std::size_t first = 0) {
  return MarkerRows{reinterpret_cast<const char*>(g.data() + first * n), m, n,
                    static_cast<std::ptrdiff_t>(n * sizeof(float)), sizeof(float)};
}

std::vector<float> genotypes(std::size_t m, std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> call(0, 2);
  std::uniform_real_distribution<float> fill(0.0f, 2.0f);
  std::vector<float> g(m * n);
  for (std::size_t v = 0; v < m; ++v) {
    const bool constant = v % 7 == 3;  // a monomorphic row
    const float mean_fill = fill(rng);
    for (std::size_t i = 0; i < n; ++i)
      g[v * n + i] = constant ? 1.0f : (i + v) % 11 == 0 ? mean_fill : float(call(rng));
  }
  return g;
}

// Z'Z / den with Z centred on each row's mean, in long double.
std::vector<double> direct(const std::vector<float>& g, std::size_t m, std::size_t n) {
  std::vector<long double> k(n * n, 0.0L);
  long double den = 0.0L;
  std::vector<long double> z(n);
  for (std::size_t v = 0; v < m; ++v) {
    long double mean = 0.0L;
    for (std::size_t i = 0; i < n; ++i) mean += g[v * n + i];
    mean /= n;
    const long double p = std::clamp(mean / 2.0L, 0.0L, 1.0L);
    den += 2.0L * p * (1.0L - p);
    for (std::size_t i = 0; i < n; ++i) z[i] = g[v * n + i] - mean;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) k[i * n + j] += z[i] * z[j];
  }
  std::vector<double> out(n * n);
  for (std::size_t e = 0; e < n * n; ++e) out[e] = static_cast<double>(k[e] / den);
  return out;
}

std::vector<double> native(const std::vector<float>& g, std::size_t m, std::size_t n,
                           std::size_t threads, std::size_t call_rows) {
  auto pool = WorkerPool::create(threads);
  EXPECT_TRUE(pool.has_value());
  auto sums = make_kinship_sums(n);
  EXPECT_TRUE(sums.has_value());
  for (std::size_t lo = 0; lo < m; lo += call_rows) {
    const std::size_t count = std::min(call_rows, m - lo);
    EXPECT_TRUE(kinship_add(*sums, rows_of(g, count, n, lo), **pool).has_value());
  }
  EXPECT_EQ(sums->variants, m);
  auto k = kinship_matrix(*sums, **pool);
  EXPECT_TRUE(k.has_value());
  return *k;
}

class KinshipSizes : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};

TEST_P(KinshipSizes, MatchesTheDirectSumsForEveryThreadCountAndCut) {
  const auto [n, m] = GetParam();
  const auto g = genotypes(m, n, static_cast<unsigned>(n * 1000 + m));
  const auto want = direct(g, m, n);
  double scale = 0.0;
  for (double v : want) scale = std::max(scale, std::abs(v));
  const auto got = native(g, m, n, 1, m);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      ASSERT_NEAR(got[i * n + j], want[i * n + j], 1e-12 * scale) << i << "," << j;
      ASSERT_EQ(got[i * n + j], got[j * n + i]);
    }
  for (auto [threads, cut] : {std::pair<std::size_t, std::size_t>{2, m}, {3, 5}, {4, 300}})
    EXPECT_EQ(native(g, m, n, threads, cut), got) << threads << " threads, calls of " << cut;
}

INSTANTIATE_TEST_SUITE_P(Sizes, KinshipSizes,
                         ::testing::Values(std::pair<std::size_t, std::size_t>{1, 3},
                                           std::pair<std::size_t, std::size_t>{5, 9},
                                           std::pair<std::size_t, std::size_t>{37, 61},
                                           std::pair<std::size_t, std::size_t>{70, 600}));

// Every kernel the processor has: the direct sums, and AVX2 and AVX-512 the same bits.
TEST(Kinship, EveryKernelMatchesTheDirectSums) {
  const std::size_t n = 45, m = 300;
  const auto g = genotypes(m, n, 11);
  const auto want = direct(g, m, n);
  std::vector<std::vector<double>> fused;
  for (int level = 0; level <= 2; ++level) {
    if (kinship_detail::set_kernel_limit(level) != level) continue;
    const auto got = native(g, m, n, 2, 100);
    for (std::size_t e = 0; e < n * n; ++e) ASSERT_NEAR(got[e], want[e], 1e-12) << level;
    if (level > 0) fused.push_back(got);
  }
  kinship_detail::set_kernel_limit(2);
  if (fused.size() == 2) EXPECT_EQ(fused[0], fused[1]);
}

// Hard calls with their fill, dosages, constant and all-missing rows in one order: v % every == 1
// is a row of dosages (every 0: none).
std::vector<float> mixed(std::size_t m, std::size_t n, unsigned seed, unsigned every) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> call(0, 2);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> g(m * n);
  for (std::size_t v = 0; v < m; ++v) {
    float* x = g.data() + v * n;
    if (every && v % every == every - 1) {
      for (std::size_t i = 0; i < n; ++i) x[i] = 2.0f * unit(rng);
      continue;
    }
    const float p = unit(rng), missing = v % 5 == 0 ? 0.0f : 0.15f * unit(rng);
    const float fill = 2.0f * unit(rng);  // not the mean: any value is one fill
    for (std::size_t i = 0; i < n; ++i)
      x[i] = unit(rng) < missing ? fill : float((unit(rng) < p) + (unit(rng) < p));
    if (v % 13 == 4) std::fill(x, x + n, 2.0f);  // constant
    if (v % 17 == 6) std::fill(x, x + n, fill);  // every call missing
  }
  return g;
}

std::vector<double> native_buffered(const std::vector<float>& g, std::size_t m, std::size_t n,
                                    std::size_t threads, std::size_t call_rows,
                                    std::size_t buffer) {
  kinship_detail::set_buffer_rows(buffer);
  auto k = native(g, m, n, threads, call_rows);
  kinship_detail::set_buffer_rows(0);
  return k;
}

struct Mix {
  std::size_t n, m, buffer;  // buffer: rows of hard calls multiplied out together (0: default)
  unsigned every;            // a row of dosages every `every` rows (0: none)
};

class KinshipMix : public ::testing::TestWithParam<Mix> {};

TEST_P(KinshipMix, MatchesTheDirectSumsWhateverTheBufferThreadsCutsAndKernel) {
  const Mix c = GetParam();
  const auto g = mixed(c.m, c.n, static_cast<unsigned>(c.n * 31 + c.m), c.every);
  const auto want = direct(g, c.m, c.n);
  double scale = 0.0;
  for (double v : want) scale = std::max(scale, std::abs(v));
  const auto got = native_buffered(g, c.m, c.n, 1, c.m, c.buffer);
  for (std::size_t e = 0; e < c.n * c.n; ++e)
    ASSERT_NEAR(got[e], want[e], 1e-12 * scale) << e / c.n << "," << e % c.n;
  for (auto [threads, cut] : {std::pair<std::size_t, std::size_t>{2, 1}, {3, 7}, {2, 50}})
    EXPECT_EQ(native_buffered(g, c.m, c.n, threads, cut, c.buffer), got) << threads << "/" << cut;
  // Hard calls: the same bits from every kernel; dosages: the fused kernels agree bitwise.
  for (int level = 0; level < 2; ++level) {
    if (kinship_detail::set_kernel_limit(level) != level) continue;
    const auto other = native_buffered(g, c.m, c.n, 2, 9, c.buffer);
    kinship_detail::set_kernel_limit(2);
    if (c.every == 0 || level == 1)
      EXPECT_EQ(other, got) << "kernel " << level;
    else
      for (std::size_t e = 0; e < c.n * c.n; ++e) ASSERT_NEAR(other[e], want[e], 1e-12 * scale);
  }
  kinship_detail::set_kernel_limit(2);
}

INSTANTIATE_TEST_SUITE_P(Rows, KinshipMix,
                         ::testing::Values(Mix{45, 150, 8, 0}, Mix{70, 300, 12, 3},
                                           Mix{33, 100, 0, 1}, Mix{1, 9, 4, 0}, Mix{97, 260, 64, 5},
                                           Mix{64, 40, 0, 0}),
                         [](const ::testing::TestParamInfo<Mix>& info) {
                           const Mix& c = info.param;
                           std::string name = "n";
                           for (auto [label, value] : {std::pair<const char*, std::size_t>{"", c.n},
                                                       {"_m", c.m},
                                                       {"_buffer", c.buffer},
                                                       {"_dosage_every", c.every}})
                             name.append(label).append(std::to_string(value));
                           return name;
                         });

// A worked example, exact in binary: calls 0 1 2; calls 2 1 and a missing call filled with their
// mean 1.5; dosages 0.5 0.25 0.75.
TEST(Kinship, WorkedExample) {
  const std::vector<float> g{0.0f, 1.0f, 2.0f, 0.5f, 0.25f, 0.75f, 2.0f, 1.0f, 1.5f};
  const double zz[9] = {1.25, -0.25, -1.0, -0.25, 0.3125, -0.0625, -1.0, -0.0625, 1.0625};
  const double den = 0.5 + 0.375 + 0.375;
  for (std::size_t buffer : {4, 0}) {
    const auto k = native_buffered(g, 3, 3, 2, 2, buffer);
    for (std::size_t e = 0; e < 9; ++e) EXPECT_EQ(k[e], zz[e] / den) << e;
  }
}

TEST(Kinship, StridedRowsGiveTheSameSums) {
  const std::size_t n = 13, m = 20;
  const auto g = genotypes(m, 2 * n, 7);  // every other value of a wider array
  MarkerRows strided{reinterpret_cast<const char*>(g.data()), m, n,
                     static_cast<std::ptrdiff_t>(2 * n * sizeof(float)), 2 * sizeof(float)};
  std::vector<float> packed(m * n);
  for (std::size_t v = 0; v < m; ++v)
    for (std::size_t i = 0; i < n; ++i) packed[v * n + i] = g[v * 2 * n + 2 * i];
  auto pool = WorkerPool::create(2);
  auto sums = make_kinship_sums(n);
  ASSERT_TRUE(kinship_add(*sums, strided, **pool).has_value());
  EXPECT_EQ(*kinship_matrix(*sums, **pool), native(packed, m, n, 2, m));
}

TEST(Kinship, Errors) {
  EXPECT_EQ(make_kinship_sums(0).error().message, "the kinship matrix needs at least one sample");
  auto pool = WorkerPool::create(1);
  auto sums = make_kinship_sums(4);
  const std::vector<float> g(6, 1.0f);
  EXPECT_EQ(kinship_add(*sums, rows_of(g, 2, 3), **pool).error().message,
            "genotype rows have 3 samples, expected 4");
  const std::vector<float> constant(8, 2.0f);
  ASSERT_TRUE(kinship_add(*sums, rows_of(constant, 2, 4), **pool).has_value());
  EXPECT_EQ(sums->variants, 2u);
  EXPECT_EQ(kinship_matrix(*sums, **pool).error().message,
            "no polymorphic variant left for the kinship matrix");
}

}  // namespace
