#include "gwas/number_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace korvex {
namespace {

// The correctly rounded text: to_chars with a precision is printf's %.Ng, which Python's format
// follows (exact, but several times slower than the shortest digits).
char* exact_general_text(char* out, double value, int digits) {
  return std::to_chars(out, out + kGeneralTextBytes, value, std::chars_format::general, digits).ptr;
}

// Writes the significant digits `d` (no trailing zeros, at least one) of a number whose first
// digit has decimal exponent `exp`, as %g does with precision `digits`.
char* place_digits(char* out, const char* d, int n, int exp, int digits) {
  if (exp < -4 || exp >= digits) {
    *out++ = d[0];
    if (n > 1) {
      *out++ = '.';
      std::memcpy(out, d + 1, static_cast<std::size_t>(n - 1));
      out += n - 1;
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a >= 100) *out++ = static_cast<char>('0' + a / 100);
    *out++ = static_cast<char>('0' + a / 10 % 10);
    *out++ = static_cast<char>('0' + a % 10);
    return out;
  }
  if (exp < 0) {  // 0.000ddd
    *out++ = '0';
    *out++ = '.';
    for (int i = -1; i > exp; --i) *out++ = '0';
    std::memcpy(out, d, static_cast<std::size_t>(n));
    return out + n;
  }
  // exp + 1 digits before the point (zeros where the digits run out), the rest after it.
  const int whole = exp + 1;
  for (int i = 0; i < whole; ++i) *out++ = i < n ? d[i] : '0';
  if (n > whole) {
    *out++ = '.';
    std::memcpy(out, d + whole, static_cast<std::size_t>(n - whole));
    out += n - whole;
  }
  return out;
}

// Powers of ten 1e-307 .. 1e308 as the nearest doubles (from_chars rounds correctly).
struct PowersOfTen {
  static constexpr int kLow = -307, kHigh = 308;
  double value[kHigh - kLow + 1];
  PowersOfTen() {
    for (int e = kLow; e <= kHigh; ++e) {
      char text[8] = {'1', 'e'};
      const char* end = std::to_chars(text + 2, text + sizeof text, e).ptr;
      std::from_chars(text, end, value[e - kLow]);
    }
  }
  double operator()(int e) const { return value[e - kLow]; }
};

const PowersOfTen& powers_of_ten() {
  static const PowersOfTen powers;
  return powers;
}

// The digits of |value| rounded to `digits` significant digits, without the shortest digits: s =
// |value| * 10^(digits - 1 - k), with k the decimal exponent of |value|, is computed in one
// product of doubles from the nearest double of the power; its relative error is at most about
// 2^-52, far less than `slack` below. Rounding s to the nearest integer then gives the exact
// value's rounding unless s lies within `slack` of a half, where this gives up (returns nullptr)
// for the exact conversion. Only for 1 <= digits <= 12 (s below 10^12, whose doubles are finer
// than the slack) and 1e-290 <= |value| <= 1e290 (the powers stay normal doubles).
char* scaled_general_text(char* out, double value, int digits, const PowersOfTen& pow10) {
  const double a = std::fabs(value);
  // The decimal exponent: floor(e2 * log10(2)) is k or k - 1 for a in [2^e2, 2^(e2 + 1)).
  // a is normal: a = 1.f x 2^e2.
  const int e2 = static_cast<int>(std::bit_cast<std::uint64_t>(a) >> 52) - 1023;
  int k = (e2 * 78913) >> 18;  // floor(e2 * log10(2)) for |e2| < 2^11
  if (a >= pow10(k + 1)) ++k;
  const double low = pow10(digits - 1), high = pow10(digits);
  double s = a * pow10(digits - 1 - k);
  // A power's rounding can put s just outside [low, high) near a power of ten: move k.
  for (int tries = 0; s < low || s >= high; ++tries) {
    if (tries == 2) return nullptr;
    k += s < low ? -1 : 1;
    s = a * pow10(digits - 1 - k);
  }
  const double slack = s * 0x1p-49;
  // Its floor (1 <= s < 2^63) and what lies beyond, exactly.
  double whole = static_cast<double>(static_cast<std::int64_t>(s));
  const double fraction = s - whole;
  if (std::fabs(fraction - 0.5) <= slack) return nullptr;
  if (fraction > 0.5) whole += 1.0;
  int exp = k;
  if (whole >= high) {  // 99..9.5 rounds up to 100..0: one more power of ten
    whole = low;
    ++exp;
  }
  char d[24];
  int n =
      static_cast<int>(std::to_chars(d, d + sizeof d, static_cast<std::uint64_t>(whole)).ptr - d);
  while (n > 1 && d[n - 1] == '0') --n;
  if (std::signbit(value)) *out++ = '-';
  return place_digits(out, d, n, exp, digits);
}

}  // namespace

char* general_text(char* out, double value, int digits) {
  if (digits <= 12) {
    const double a = std::fabs(value);
    if (a >= 1e-290 && a <= 1e290) {
      if (char* end = scaled_general_text(out, value, digits, powers_of_ten())) return end;
    }
  }
  // Subnormal numbers have fewer significant bits than their shortest digits suggest, and 16 or 17
  // digits may not be decided by the shortest ones: both take the exact conversion.
  if (!std::isfinite(value) || digits > 15 || (value != 0.0 && std::fabs(value) < 0x1p-1022))
    return exact_general_text(out, value, digits);
  // The shortest digits that read back as `value` (at most 17), in scientific form d.ddde±XX.
  char sci[kGeneralTextBytes];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char d[20];
  int n = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') d[n++] = *p;
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  if (n > digits) {
    // Round the exact value to `digits` digits. The shortest digits S lie within half an ulp of
    // it, which is less than 12 units of S's 17th significant digit; so unless the digits of S
    // beyond `digits` are within 16 such units of a half, they round as the exact value does.
    // Near a half (a tie of S, about one value in 10^(16 - digits)) the exact conversion decides.
    while (n < 17) d[n++] = '0';
    std::uint64_t tail = 0;
    for (int i = digits; i < 17; ++i) tail = tail * 10 + static_cast<std::uint64_t>(d[i] - '0');
    std::uint64_t half = 5;
    for (int i = digits + 1; i < 17; ++i) half *= 10;
    if ((tail > half ? tail - half : half - tail) <= 16) {
      if (negative) *out++ = '-';
      return exact_general_text(out, negative ? -value : value, digits);
    }
    n = digits;
    if (tail > half) {
      int i = n - 1;
      while (i >= 0 && d[i] == '9') d[i--] = '0';
      if (i >= 0) {
        ++d[i];
      } else {  // 99..9 rounds up to 100..0: one more power of ten
        d[0] = '1';
        ++exp;
      }
    }
  }
  while (n > 1 && d[n - 1] == '0') --n;
  if (negative) *out++ = '-';
  return place_digits(out, d, n, exp, digits);
}

void format_general(std::span<const double> values, int digits, std::string& text,
                    std::vector<std::int64_t>& offsets) {
  text.clear();
  offsets.assign(1, 0);
  offsets.reserve(values.size() + 1);
  text.reserve(values.size() * (static_cast<std::size_t>(digits) + 7));
  char buf[kGeneralTextBytes];
  for (double v : values) {
    if (std::isnan(v))
      text += "NA";
    else
      text.append(buf, general_text(buf, v, digits));
    offsets.push_back(static_cast<std::int64_t>(text.size()));
  }
}

}  // namespace korvex
