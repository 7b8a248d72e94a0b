#include "gwas/number_text.hpp"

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

}  // namespace

char* general_text(char* out, double value, int digits) {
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
