// The results table's numbers against the C library's printf("%.*g"), which converts the exact
// binary value: random doubles of every magnitude, powers of ten and their neighbours (where the
// decimal exponent is easy to get wrong), decimal halves of the precision and their neighbours
// (where the rounding is), and long runs of nines (which round up to the next power of ten).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gwas/number_text.hpp"

using namespace korvex;

namespace {

std::string printf_text(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

std::string our_text(double v, int digits) {
  char buf[kGeneralTextBytes];
  return std::string(buf, general_text(buf, v, digits));
}

std::vector<double> awkward_values(int digits) {
  std::mt19937_64 rng(static_cast<unsigned>(digits));
  std::vector<double> values = {
      0.0,   -0.0,     5e-324,   2.2250738585072014e-308, 1.7976931348623157e308, 1e-290,
      1e290, INFINITY, -INFINITY};
  auto with_neighbours = [&](double v) {
    double up = v, down = v;
    values.push_back(v);
    for (int i = 0; i < 3; ++i) {
      up = std::nextafter(up, INFINITY);
      down = std::nextafter(down, -INFINITY);
      values.push_back(up);
      values.push_back(down);
    }
  };
  for (int e = -320; e <= 308; ++e) {
    with_neighbours(std::strtod(("1e" + std::to_string(e)).c_str(), nullptr));
    with_neighbours(std::strtod(
        (std::string(static_cast<std::size_t>(digits), '9') + "5e" + std::to_string(e - digits))
            .c_str(),
        nullptr));
  }
  std::uniform_int_distribution<std::uint64_t> mantissa(0, 9);
  std::uniform_int_distribution<int> exponent(-300, 300);
  for (int i = 0; i < 20000; ++i) {  // d.ddd..5 x 10^e: a half of the last kept digit
    std::string text;
    for (int k = 0; k < digits; ++k)
      text += static_cast<char>('0' + (k == 0 ? 1 + mantissa(rng) % 9 : mantissa(rng)));
    text += "5e" + std::to_string(exponent(rng));
    with_neighbours(std::strtod(text.c_str(), nullptr));
  }
  // Exact ties: m + 0.5 and (10 m + 5) 10^j with m of `digits` digits, where the rounding goes
  // to the even digit.
  double first = std::pow(10.0, digits - 1);
  std::uniform_real_distribution<double> lead(first, 10.0 * first);
  for (int i = 0; i < 2000 && digits <= 15; ++i) {
    const double m = std::floor(lead(rng));
    values.push_back(m + 0.5);
    for (double t = 10.0 * m + 5.0; t < 0x1p53; t *= 10.0) values.push_back(-t);
  }
  std::uniform_int_distribution<std::uint64_t> bits;
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t b = bits(rng);
    double v;
    std::memcpy(&v, &b, sizeof v);
    if (!std::isnan(v)) values.push_back(v);
    values.push_back(normal(rng) * 0.05);        // a table's effect sizes and standard errors
    values.push_back(std::pow(unit(rng), 8.0));  // p-values, many of them small
  }
  return values;
}

class GeneralText : public testing::TestWithParam<int> {};

TEST_P(GeneralText, IsPrintfsRoundingOfTheExactValue) {
  const int digits = GetParam();
  int wrong = 0;
  for (double v : awkward_values(digits)) {
    const std::string want = printf_text(v, digits), got = our_text(v, digits);
    if (got != want && ++wrong <= 5)
      ADD_FAILURE() << std::hexfloat << v << " with " << digits << " digits: " << got
                    << " instead of " << want;
  }
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Digits, GeneralText, testing::Values(1, 2, 6, 8, 11, 12, 13, 15, 17));

}  // namespace
