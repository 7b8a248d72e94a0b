// Two-sided p-values for the association scans (Student-t and standard normal tails).
#include "assoc/pvalues.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "module/cpu_features.hpp"

// glibc exposes lgamma_r only under _DEFAULT_SOURCE / _GNU_SOURCE; declare it so strict modes
// still see the reentrant variant (it never touches the global signgam).
extern "C" double lgamma_r(double x, int* sign) noexcept;

namespace korvex {
namespace {

constexpr double kTiny = 1e-300;
constexpr double kEps = 3e-14;
constexpr int kMaxSteps = 200;
constexpr double kSqrt2 = 1.4142135623730951;

double log_gamma(double x) noexcept {
  int sign = 0;
  return ::lgamma_r(x, &sign);
}

double guard_tiny(double v) noexcept { return std::fabs(v) < kTiny ? kTiny : v; }

double clamp_p(double p) noexcept { return std::min(std::max(p, kMinPValue), 1.0); }

}  // namespace

double beta_continued_fraction(double a, double b, double x) {
  const double qab = a + b;
  const double qap = a + 1.0;
  const double qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 / guard_tiny(1.0 - qab * x / qap);
  double h = d;
  for (int step = 1; step <= kMaxSteps; ++step) {
    const double m = static_cast<double>(step);
    const double m2 = 2.0 * m;
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1.0 / guard_tiny(1.0 + aa * d);
    c = guard_tiny(1.0 + aa / c);
    h *= d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1.0 / guard_tiny(1.0 + aa * d);
    c = guard_tiny(1.0 + aa / c);
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < kEps) break;
  }
  return h;
}

double student_t_p_two_sided(double t, double df) {
  if (!std::isfinite(t)) return std::isnan(t) ? t : kMinPValue;
  const double x = df / (t * t + df);
  double f;
  if (std::isnan(x) || x < 0.0 || x > 1.0) {
    f = std::nan("");
  } else if (x == 0.0) {
    f = 0.0;
  } else if (x == 1.0) {
    f = 1.0;
  } else {
    const double a = df / 2.0;
    const double ln_beta = log_gamma(a) + log_gamma(0.5) - log_gamma(a + 0.5);
    const double front = std::exp(a * std::log(x) + 0.5 * std::log(1.0 - x) - ln_beta);
    if (x < (a + 1.0) / (a + 0.5 + 2.0)) {
      f = front / a * beta_continued_fraction(a, 0.5, x);
    } else {
      f = 1.0 - 2.0 * front * beta_continued_fraction(0.5, a, 1.0 - x);
    }
  }
  if (!std::isfinite(f)) return 1.0;
  return clamp_p(f);
}

namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef std::int64_t v4l __attribute__((vector_size(32)));

// (Vectors pass by reference: by value their calling convention depends on the target.)
[[gnu::always_inline]] inline void guard_tiny4(v4d& v) {
  const v4d magnitude = v < 0.0 ? -v : v;
  v = magnitude < kTiny ? v4d{} + kTiny : v;
}

// beta_continued_fraction of four (a, b, x) at once: the same operations in the same order on
// every lane, a lane's result kept from the step where it converged on.
[[gnu::always_inline]] inline void continued_fraction4(const v4d& a, const v4d& b, const v4d& x,
                                                       v4d& h) {
  const v4d qab = a + b;
  const v4d qap = a + 1.0;
  const v4d qam = a - 1.0;
  v4d c = v4d{} + 1.0;
  v4d d = 1.0 - qab * x / qap;
  guard_tiny4(d);
  d = 1.0 / d;
  h = d;
  v4l done = v4l{};
  for (int step = 1; step <= kMaxSteps; ++step) {
    const double m = static_cast<double>(step);
    const double m2 = 2.0 * m;
    v4d aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1.0 + aa * d;
    guard_tiny4(d);
    d = 1.0 / d;
    c = 1.0 + aa / c;
    guard_tiny4(c);
    v4d next = h * (d * c);
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1.0 + aa * d;
    guard_tiny4(d);
    d = 1.0 / d;
    c = 1.0 + aa / c;
    guard_tiny4(c);
    const v4d del = d * c;
    next *= del;
    h = done != 0 ? h : next;
    const v4d off = del - 1.0;
    done |= (off < 0.0 ? -off : off) < kEps;
    if (done[0] && done[1] && done[2] && done[3]) break;
  }
}

struct Pending {
  double* value;
  double front;
  double x;    // the continued fraction's argument
  bool lower;  // I_x(a, 1/2) directly, else 1 - I_{1-x}(1/2, a)
};

// The continued fractions of four pending statistics (`count` of them real), and their p-values.
[[gnu::always_inline]] inline void run_four(const Pending* const* items, std::size_t count,
                                            double a) {
  v4d av, bv, xv;
  for (std::size_t k = 0; k < 4; ++k) {
    const Pending& item = *items[k < count ? k : 0];
    av[k] = item.lower ? a : 0.5;
    bv[k] = item.lower ? 0.5 : a;
    xv[k] = item.x;
  }
  v4d h;
  continued_fraction4(av, bv, xv, h);
  for (std::size_t k = 0; k < count; ++k) {
    const Pending& item = *items[k];
    const double f = item.lower ? item.front / a * h[k] : 1.0 - 2.0 * item.front * h[k];
    *item.value = std::isfinite(f) ? clamp_p(f) : 1.0;
  }
}

void run_baseline(const Pending* const* items, std::size_t count, double a) {
  for (std::size_t i = 0; i < count; i += 4)
    run_four(items + i, std::min<std::size_t>(4, count - i), a);
}
[[gnu::target("avx2")]] void run_avx2(const Pending* const* items, std::size_t count, double a) {
  for (std::size_t i = 0; i < count; i += 4)
    run_four(items + i, std::min<std::size_t>(4, count - i), a);
}

// Continued fractions of nearby arguments take about as many steps: the statistics go four by
// four in the order of the binary exponent of the argument, so that few lanes wait for others.
constexpr int kBuckets = 64;
int bucket(double x) { return std::clamp(std::ilogb(x) + kBuckets - 8, 0, kBuckets - 1); }

}  // namespace

void student_t_p_values(double* values, std::size_t count, std::size_t stride, double df) {
  const double a = df / 2.0;
  double ln_beta = 0.0;
  bool have_ln_beta = false;
  std::vector<Pending> pending;
  std::size_t per_bucket[kBuckets + 1] = {};
  for (std::size_t i = 0; i < count; ++i) {
    double* value = values + i * stride;
    const double t = *value;
    if (!std::isfinite(t)) {
      *value = std::isnan(t) ? t : kMinPValue;
      continue;
    }
    const double x = df / (t * t + df);
    if (std::isnan(x) || x < 0.0 || x > 1.0) {
      *value = 1.0;  // a NaN tail
      continue;
    }
    if (x == 0.0 || x == 1.0) {
      *value = clamp_p(x);
      continue;
    }
    if (!have_ln_beta) {
      ln_beta = log_gamma(a) + log_gamma(0.5) - log_gamma(a + 0.5);
      have_ln_beta = true;
      pending.reserve(count - i);
    }
    const double front = std::exp(a * std::log(x) + 0.5 * std::log(1.0 - x) - ln_beta);
    const bool lower = x < (a + 1.0) / (a + 0.5 + 2.0);
    pending.push_back(Pending{value, front, lower ? x : 1.0 - x, lower});
    ++per_bucket[bucket(pending.back().x) + 1];
  }
  if (pending.empty()) return;
  for (int b = 0; b < kBuckets; ++b) per_bucket[b + 1] += per_bucket[b];
  std::vector<const Pending*> order(pending.size());
  for (const Pending& item : pending) order[per_bucket[bucket(item.x)]++] = &item;
  (cpu_features().avx2 ? run_avx2 : run_baseline)(order.data(), order.size(), a);
}

double normal_p_two_sided(double z) { return clamp_p(std::erfc(std::fabs(z) / kSqrt2)); }

}  // namespace korvex
