// The Hardy-Weinberg exact test against p-values summed exactly, in rational arithmetic, over the
// whole distribution of heterozygote counts given the allele counts (Python's fractions).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "gwas/hwe.hpp"

namespace {

using korvex::hwe_exact_p;
using korvex::hwe_fewer_hets;

struct HweCase {
  std::int64_t het, hom1, hom2;
  double p, midp;
};

class HweExact : public testing::TestWithParam<HweCase> {};

TEST_P(HweExact, AgreesWithTheExactSum) {
  const HweCase& c = GetParam();
  EXPECT_NEAR(hwe_exact_p(c.het, c.hom1, c.hom2, false), c.p, 1e-9 * c.p);
  EXPECT_NEAR(hwe_exact_p(c.het, c.hom1, c.hom2, true), c.midp, 1e-9 * c.midp);
  // The counts of the two homozygotes play symmetric parts.
  EXPECT_NEAR(hwe_exact_p(c.het, c.hom2, c.hom1, false), c.p, 1e-9 * c.p);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, HweExact,
    testing::Values(HweCase{0, 5, 5, 0.0013639611162830976, 0.0006819805581415488},
                    HweCase{10, 0, 0, 0.00690640628721124, 0.00413518370174717},
                    HweCase{1, 2, 1, 0.42857142857142855, 0.21428571428571427},
                    HweCase{57, 14, 29, 0.15068007651576143, 0.12818711266930866},
                    HweCase{30, 40, 30, 9.931707972771313e-05, 7.32030974041754e-05},
                    HweCase{2, 48, 50, 5.682532066175698e-27, 2.8418343999678424e-27},
                    HweCase{500, 250, 250, 1.0, 0.9747844394217698},
                    HweCase{0, 1000, 10, 6.083013637671344e-25, 3.041506818835672e-25},
                    HweCase{7, 0, 3, 0.21981424148606812, 0.12074303405572756}),
    [](const testing::TestParamInfo<HweCase>& info) {
      const HweCase& c = info.param;
      return "het" + std::to_string(c.het) + "_hom" + std::to_string(c.hom1) + "_hom" +
             std::to_string(c.hom2);
    });

TEST(Hwe, EdgeCounts) {
  EXPECT_EQ(hwe_exact_p(0, 0, 0, false), 1.0);  // no genotypes
  EXPECT_EQ(hwe_exact_p(0, 0, 0, true), 1.0);
  EXPECT_EQ(hwe_exact_p(0, 12, 0, false), 1.0);  // monomorphic: one possible table
  // Biobank-sized counts finish and stay a probability.
  const double p = hwe_exact_p(200000, 400000, 400000, false);
  EXPECT_GT(p, 0.0);
  EXPECT_LE(p, 1.0);
}

TEST(Hwe, DirectionOfTheDeparture) {
  EXPECT_TRUE(hwe_fewer_hets(0, 5, 5));
  EXPECT_TRUE(hwe_fewer_hets(30, 40, 30));
  EXPECT_FALSE(hwe_fewer_hets(10, 0, 0));
  EXPECT_FALSE(hwe_fewer_hets(57, 14, 29));
}

}  // namespace
