// Numbers of the results table as text, as Python's format(value, ".Ng") writes them: the
// shortest of fixed and scientific notation with N significant digits (scientific when the
// exponent is below -4 or at least N), trailing zeros dropped, a two-digit exponent at least;
// NaN as "NA", infinities as "inf" and "-inf".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvex {

// Room general_text needs at `out`.
inline constexpr std::size_t kGeneralTextBytes = 32;

// Writes the text of `value` with `digits` significant digits (1 to 17) at `out` and returns
// the end of it. The digits are those of the exact binary value rounded half to even, as printf's
// %.Ng makes them: taken from the shortest round-trip digits when these decide the rounding,
// from a correctly rounded conversion otherwise.
char* general_text(char* out, double value, int digits);

// The texts of `values` one after the other in `text`, text i at [offsets[i], offsets[i + 1]).
// `digits` between 1 and 17.
void format_general(std::span<const double> values, int digits, std::string& text,
                    std::vector<std::int64_t>& offsets);

}  // namespace korvex
