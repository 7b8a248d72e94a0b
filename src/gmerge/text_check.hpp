// The shape of the writers' text checks, shared by the VCF and PLINK rules: a rule says why a text
// cannot be written (or nullptr), and these helpers turn the first failure into a ValueError-kind
// error that names where the text came from.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "module/error.hpp"

namespace korvex {

using TextRule = const char* (*)(std::string_view text);

// InvalidValue "{label}[{i}] {problem}" for the first name that `rule` refuses.
Status check_names(std::span<const std::string> names, std::string_view label, TextRule rule);

// InvalidValue "sites[{row}].{chrom|ref_allele|alt_allele} {problem}" for the first of the three
// texts that its rule refuses.
Status check_site_texts(std::string_view chrom, std::string_view ref, std::string_view alt,
                        std::size_t row, TextRule chrom_rule, TextRule allele_rule);

}  // namespace korvex
