// The fused scan's core on packed .bed rows: reading and orienting rows, call counts over sample
// sets, decoding with a fill, and the table-driven least squares against an ordinary fit of
// [Q | g] solved by Eigen, at awkward sizes (sample counts not multiples of 4, subsets, missing
// calls, more columns than one table slice holds, rows longer than one copied range, more rows
// than one tile, all-missing and constant rows), with results that do not depend on the thread
// count nor on the phenotypes scanned together.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "assoc/pvalues.hpp"
#include "gfcore/plink.hpp"
#include "gwas/bed_rows.hpp"
#include "gwas/packed_linear.hpp"
#include "module/worker_pool.hpp"

using namespace korvex;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korvex_packed_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Calls as copies of .bim allele 2 (0, 1, 2; -1 missing), written as .bed codes with garbage in the
// unused slots of each row's last byte.
std::string bed_bytes(const std::vector<std::vector<int>>& calls, std::size_t n) {
  std::string bed = "\x6c\x1b\x01";
  for (const auto& row : calls) {
    std::string bytes((n + 3) / 4, '\0');
    for (std::size_t j = 0; j < n; ++j) {
      const unsigned code = row[j] < 0 ? 1 : row[j] == 0 ? 0 : row[j] == 1 ? 2 : 3;
      bytes[j / 4] = static_cast<char>(bytes[j / 4] | (code << (2 * (j % 4))));
    }
    if (n % 4 != 0) bytes.back() = static_cast<char>(bytes.back() | (0xFF << (2 * (n % 4))));
    bed += bytes;
  }
  return bed;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Random calls with a planted set of awkward rows: all missing, all 0, all 2 (flipped to all 0),
// all heterozygous (the intercept's direction), and frequent allele-2 rows (flipped).
std::vector<std::vector<int>> random_calls(std::mt19937_64& rng, std::size_t n, std::size_t m,
                                           double missing) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::vector<int>> calls(m, std::vector<int>(n));
  for (std::size_t e = 0; e < m; ++e) {
    const double p = 0.02 + 0.96 * u(rng);
    for (std::size_t j = 0; j < n; ++j)
      calls[e][j] = u(rng) < missing ? -1 : (u(rng) < p) + (u(rng) < p);
  }
  const int planted[4] = {-1, 0, 2, 1};
  for (std::size_t k = 0; k < 4 && k < m; ++k)
    std::fill(calls[k].begin(), calls[k].end(), planted[k]);
  return calls;
}

struct Oriented {
  std::vector<int> values;  // oriented copies, -1 missing
  bool flip = false;
};

// The reader's orientation, from its definition: flip when allele 2 is the more frequent one among
// the non-missing calls of all samples (p > 1/2 strictly).
Oriented orient(const std::vector<int>& row) {
  long long c = 0, s = 0;
  for (int v : row)
    if (v >= 0) ++c, s += v;
  Oriented o{row, c > 0 && 2 * s > 2 * c};
  if (o.flip)
    for (int& v : o.values)
      if (v >= 0) v = 2 - v;
  return o;
}

struct Reference {
  double beta = NAN, se = NAN, p = NAN;
};

// Least squares of y on [Q | g] by Eigen's complete orthogonal decomposition.
Reference reference_fit(const Eigen::MatrixXd& q, const Eigen::VectorXd& y,
                        const Eigen::VectorXd& g) {
  const Eigen::Index n = q.rows(), k = q.cols() + 1;
  Eigen::MatrixXd a(n, k);
  a << q, g;
  const Eigen::VectorXd resid_g = g - q * (q.transpose() * g);
  if (resid_g.squaredNorm() < 1e-6 || n - k <= 0) return {};
  const Eigen::MatrixXd ata = a.transpose() * a;
  const Eigen::VectorXd coef = ata.ldlt().solve(a.transpose() * y);
  const double rss = (y - a * coef).squaredNorm();
  const double df = static_cast<double>(n - k);
  const Eigen::MatrixXd inv = ata.inverse();
  Reference r;
  r.beta = coef(k - 1);
  r.se = std::sqrt(rss / df * inv(k - 1, k - 1));
  r.p = student_t_p_two_sided(r.beta / r.se, df);
  return r;
}

void expect_close(double got, double want, double rel, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    return;
  }
  EXPECT_NEAR(got, want, rel * std::max(std::abs(want), 1e-300)) << what;
}

struct Case {
  std::size_t n, m, q, p;
  double missing;
  bool subset;
};

class PackedLinearScan : public testing::TestWithParam<Case> {};

TEST_P(PackedLinearScan, MatchesAnOrdinaryFitForEveryThreadCount) {
  const Case c = GetParam();
  std::mt19937_64 rng(c.n * 31 + c.q * 7 + c.p + (c.subset ? 1000 : 0));
  const auto calls = random_calls(rng, c.n, c.m, c.missing);
  TempDir dir;
  write_file(dir.file("set.bed"), bed_bytes(calls, c.n));
  auto bed = open_bed(dir.file("set.bed"), c.n, c.m);
  ASSERT_TRUE(bed) << bed.error().message;

  // The sites in a scattered order with runs, so reads of single rows and of runs both happen.
  std::vector<std::uint64_t> sites;
  for (std::size_t e = 0; e < c.m; ++e) sites.push_back((e * 7) % c.m);
  PackedRows block;
  ASSERT_TRUE(read_rows(*bed, sites, block));

  // A read into the buffer that a destroyed block of the same file left (larger, other rows,
  // flipped differently) gives the same block as the first read.
  {
    std::vector<std::uint64_t> other(sites.rbegin(), sites.rend());
    other.insert(other.end(), sites.begin(), sites.end());
    {
      PackedRows gone;
      ASSERT_TRUE(read_rows(*bed, other, gone));
    }
    PackedRows again;
    ASSERT_TRUE(read_rows(*bed, sites, again));
    EXPECT_EQ(again.codes, block.codes);
    EXPECT_EQ(again.flip, block.flip);
    ASSERT_EQ(again.calls.size(), block.calls.size());
    for (std::size_t k = 0; k < block.rows; ++k)
      EXPECT_TRUE(again.calls[k].missing == block.calls[k].missing &&
                  again.calls[k].one == block.calls[k].one &&
                  again.calls[k].two == block.calls[k].two);
  }

  std::vector<std::uint64_t> chosen;
  std::bernoulli_distribution keep(0.7);
  for (std::size_t j = 0; j < c.n; ++j)
    if (!c.subset || keep(rng)) chosen.push_back(j);
  auto set = make_sample_set(c.n, chosen, !c.subset);
  ASSERT_TRUE(set);
  const std::size_t n = set->index.size();

  // An orthonormal basis with the intercept's direction, and phenotypes residualised on it.
  std::normal_distribution<double> z(0.0, 1.0);
  Eigen::MatrixXd x(n, c.q);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < c.q; ++j) x(i, j) = j == 0 ? 1.0 : z(rng);
  const Eigen::MatrixXd q =
      Eigen::HouseholderQR<Eigen::MatrixXd>(x).householderQ() * Eigen::MatrixXd::Identity(n, c.q);
  Eigen::MatrixXd y(n, c.p);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < c.p; ++k) y(i, k) = z(rng) + 0.1 * static_cast<double>(i % 3);
  const Eigen::MatrixXd r = y - q * (q.transpose() * y);
  const Eigen::Matrix<double, -1, -1, Eigen::RowMajor> q_rm = q, r_rm = r;
  auto model = make_packed_linear(*set, c.n, c.q, c.p, n, q_rm.data(), n, r_rm.data());
  ASSERT_TRUE(model) << model.error().message;

  // Every row but one, a fill value per row from the analysed samples' mean.
  std::vector<std::uint64_t> rows;
  std::vector<float> fill;
  for (std::size_t k = 0; k < c.m; ++k) {
    if (k == 1) continue;
    rows.push_back(k);
    const Oriented o = orient(calls[sites[k]]);
    double sum = 0.0, count = 0.0;
    for (std::uint32_t j : set->index)
      if (o.values[j] >= 0) sum += o.values[j], count += 1.0;
    fill.push_back(count > 0 ? static_cast<float>(sum / count) : 0.0f);
  }

  auto one = WorkerPool::create(1), three = WorkerPool::create(3);
  ASSERT_TRUE(one && three);
  std::vector<double> out1(rows.size() * c.p * 3), out3(out1.size());
  packed_linear_scan(*model, *set, block, rows, fill, **one, out1);
  packed_linear_scan(*model, *set, block, rows, fill, **three, out3);
  ASSERT_EQ(0, std::memcmp(out1.data(), out3.data(), out1.size() * sizeof(double)));
  // Every instruction set the processor has gives the same bits.
  for (const PackedKernel kernel : {PackedKernel::Baseline, PackedKernel::Avx2}) {
    std::vector<double> out(out1.size());
    packed_linear_scan(*model, *set, block, rows, fill, **three, out, ScanLayout::MarkerMajor,
                       kernel);
    ASSERT_EQ(0, std::memcmp(out.data(), out1.data(), out1.size() * sizeof(double)))
        << "kernel " << static_cast<int>(kernel);
  }
  // Laid out per phenotype and statistic: the same values.
  std::vector<double> columns(out1.size());
  packed_linear_scan(*model, *set, block, rows, fill, **three, columns, ScanLayout::PhenotypeMajor);
  for (std::size_t k = 0; k < rows.size(); ++k)
    for (std::size_t col = 0; col < c.p * 3; ++col)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(columns[col * rows.size() + k]),
                std::bit_cast<std::uint64_t>(out1[k * c.p * 3 + col]))
          << "row " << rows[k] << " column " << col;

  // Each phenotype scanned alone gives the same bits as beside the others (whose count moves it
  // to another lane or another table slice).
  for (std::size_t ph = 0; ph < c.p && c.p > 1; ++ph) {
    const Eigen::VectorXd r_one = r.col(static_cast<Eigen::Index>(ph));
    auto alone = make_packed_linear(*set, c.n, c.q, 1, n, q_rm.data(), n, r_one.data());
    ASSERT_TRUE(alone);
    std::vector<double> out(rows.size() * 3);
    packed_linear_scan(*alone, *set, block, rows, fill, **three, out);
    for (std::size_t k = 0; k < rows.size(); ++k)
      ASSERT_EQ(
          0, std::memcmp(out.data() + k * 3, out1.data() + (k * c.p + ph) * 3, 3 * sizeof(double)))
          << "row " << rows[k] << " phenotype " << ph;
  }

  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Oriented o = orient(calls[sites[rows[k]]]);
    ASSERT_EQ(block.flip[rows[k]] != 0, o.flip) << "row " << rows[k];
    Eigen::VectorXd g(n);
    RowCounts want;
    for (std::size_t i = 0; i < n; ++i) {
      const int v = o.values[set->index[i]];
      g(i) = v < 0 ? fill[k] : v;
      want.missing += v < 0, want.one += v == 1, want.two += v == 2;
    }
    const RowCounts got = count_row(block.row(rows[k]), *set);
    EXPECT_EQ(got.missing, want.missing);
    EXPECT_EQ(got.one, want.one);
    EXPECT_EQ(got.two, want.two);
    // The counts made while reading: over every sample of the file.
    const RowCounts& read = block.calls[rows[k]];
    EXPECT_EQ(read.missing, std::count(o.values.begin(), o.values.end(), -1));
    EXPECT_EQ(read.one, std::count(o.values.begin(), o.values.end(), 1));
    EXPECT_EQ(read.two, std::count(o.values.begin(), o.values.end(), 2));
    std::vector<float> decoded(n);
    decode_row_over(block, rows[k], *set, fill[k], decoded.data());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(decoded[i], static_cast<float>(g(i)));
    for (std::size_t ph = 0; ph < c.p; ++ph) {
      const Reference ref = reference_fit(q, y.col(ph), g);
      const double* o3 = out1.data() + (k * c.p + ph) * 3;
      const std::string what =
          "row " + std::to_string(rows[k]) + " phenotype " + std::to_string(ph);
      expect_close(o3[0], ref.beta, 1e-8, what + " beta");
      expect_close(o3[1], ref.se, 1e-8, what + " se");
      expect_close(o3[2], ref.p, 1e-6, what + " p");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PackedLinearScan,
    testing::Values(Case{13, 40, 1, 1, 0.0, false}, Case{13, 40, 2, 2, 0.1, true},
                    Case{130, 60, 4, 1, 0.05, false}, Case{131, 60, 3, 3, 0.2, true},
                    Case{1003, 30, 14, 3, 0.02, true}, Case{2050, 20, 17, 4, 0.0, false},
                    Case{1100, 300, 3, 17, 0.05, true}, Case{1030, 200, 5, 20, 0.01, false}));

TEST(PackedRows, ReadErrors) {
  TempDir dir;
  write_file(dir.file("small.bed"), "\x6c\x1b");
  write_file(dir.file("magic.bed"), std::string("\x6c\x1b\x00\x00", 4));
  write_file(dir.file("short.bed"), std::string("\x6c\x1b\x01", 3) + std::string(5, '\0'));
  EXPECT_EQ(open_bed(dir.file("small.bed"), 4, 1).error().message, "BED too small");
  EXPECT_EQ(open_bed(dir.file("magic.bed"), 4, 1).error().message, "Only SNP-major BED supported");
  EXPECT_EQ(open_bed(dir.file("short.bed"), 8, 3).error().message,
            "BED file is truncated: expected 9 bytes, found 8");

  // A file cut after it was opened: the rows it no longer holds are a read error, not zeros.
  auto bed = open_bed(dir.file("short.bed"), 8, 2);
  ASSERT_TRUE(bed);
  PackedRows block;
  const std::uint64_t both[] = {0, 1}, past[] = {2};
  ASSERT_TRUE(read_rows(*bed, both, block));
  ASSERT_EQ(0, ::truncate(dir.file("short.bed").c_str(), 5));
  const auto cut = read_rows(*bed, both, block);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, kBedShrunk);
  EXPECT_EQ(read_rows(*bed, past, block).error().message, "site index 2 out of range");
  EXPECT_FALSE(make_sample_set(8, std::vector<std::uint64_t>{3, 3}, false));
  EXPECT_FALSE(make_sample_set(8, std::vector<std::uint64_t>{8}, false));
}

}  // namespace
