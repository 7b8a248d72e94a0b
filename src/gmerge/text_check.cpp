#include "gmerge/text_check.hpp"

namespace korvex {

Status check_names(std::span<const std::string> names, std::string_view label, TextRule rule) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (const char* problem = rule(names[i]))
      return invalid_value(std::string(label) + "[" + std::to_string(i) + "] " + problem);
  return {};
}

Status check_site_texts(std::string_view chrom, std::string_view ref, std::string_view alt,
                        std::size_t row, TextRule chrom_rule, TextRule allele_rule) {
  const char* field = "chrom";
  const char* problem = chrom_rule(chrom);
  if (!problem) field = "ref_allele", problem = allele_rule(ref);
  if (!problem) field = "alt_allele", problem = allele_rule(alt);
  if (!problem) return {};
  return invalid_value("sites[" + std::to_string(row) + "]." + field + " " + problem);
}

}  // namespace korvex
