// merge_genotypes: several VCF files and PLINK filesets, in any mix, joined into one output that
// holds every sample of every input and the union of their sites (biallelic single-base SNPs).
//
// A streaming k-way merge: each input is read once, forward, one record at a time. Each step takes
// the smallest current site over all inputs in site order (ChromKey, then position; the first
// input among equals), matches the inputs whose current record has exactly that chromosome text
// and position, takes the reference alleles from the first matched record that normalize_snp
// accepts, aligns every matched record to them (align_alleles), writes one row whose ALT is the
// allele carried by at most half of the pooled non-missing allele copies, with missing calls for
// the inputs that did not match or could not be aligned, and advances the matched inputs.
//
// Before any file is opened: "inputs must contain at least 2 items" and the out_fmt check
// (InvalidValue). Then every input is opened, and before the output is created: no input may list
// a sample id twice, every output sample name must be one the format can hold, and no output file
// may be an input file. Every error after the argument checks is OperationFailed; after a failure
// once the output exists, its files stay as far as they were written.
//
// Inputs out of site order still merge (every selected site is written), but sites that should
// meet may then be written as separate rows: the first record of an input whose order key is
// smaller than that of the input's previous record is reported through MergeHooks::warn, once per
// input.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gmerge/genotype_source.hpp"
#include "module/error.hpp"

namespace korvex {

// ---- site order ---------------------------------------------------------------------------------

// The ordering key of a chromosome text. The text is stripped of leading and trailing ASCII white
// space (t), then of every leading repetition of "chr" and after that of "Chr" (u). When u is a
// signed 32-bit decimal integer (an optional sign, then digits only, no overflow) the key is
// Numeric(u); otherwise it is Text(t), whose name keeps any prefix ("chrX" and "X" differ).
// Every Numeric key is smaller than every Text key; Numeric keys compare by value, Text keys by
// name as unsigned bytes (a proper prefix first). So: 1 < 2 < 10 < 22 < MT < X < Y < chrM < chrX,
// and chr2 sorts with 2.
struct ChromKey {
  bool numeric = false;
  std::int32_t value = 0;  // Numeric: the number
  std::string name;        // Text: the stripped text; Numeric: empty

  static ChromKey of(std::string_view chrom);

  friend bool operator==(const ChromKey&, const ChromKey&) = default;
  friend std::strong_ordering operator<=>(const ChromKey& a, const ChromKey& b);
};

// Site order: by chromosome key, then by position (signed).
inline std::strong_ordering compare_sites(const ChromKey& a, std::int32_t pos_a, const ChromKey& b,
                                          std::int32_t pos_b) {
  if (auto c = a <=> b; c != 0) return c;
  return pos_a <=> pos_b;
}

// ---- allele alignment ---------------------------------------------------------------------------

enum class AlignStatus {
  Same,               // r = R and a = A: values as they are
  Swapped,            // r = A and a = R: x becomes 2 - x
  Complement,         // comp(r) = R and comp(a) = A (other strand): values as they are
  ComplementSwapped,  // comp(r) = A and comp(a) = R: x becomes 2 - x
  Unusable,           // none of the above: the input's calls are missing at the site
};

// The status of a record with normalized alleles (r, a) against the site's reference pair (R, A),
// all upper-case A/C/G/T; comp() maps A<->T and C<->G. The rows are tried in the order above, so
// a palindromic pair (A/T, C/G) is Same or Swapped, never a complement.
AlignStatus align_alleles(char R, char A, char r, char a);

// Whether a status turns x into 2 - x.
constexpr bool swaps_alleles(AlignStatus s) {
  return s == AlignStatus::Swapped || s == AlignStatus::ComplementSwapped;
}

// ---- the merge ----------------------------------------------------------------------------------

struct MergeStats {
  OutFormat out_fmt = OutFormat::Plink;
  std::vector<std::uint64_t> sample_counts;  // samples per input
  std::uint64_t n_samples_total = 0;         // output samples
  std::uint64_t written = 0;                 // rows written
  std::uint64_t union_seen = 0;              // merge steps: distinct sites selected
  std::uint64_t multiallelic = 0;            // records met during reference selection with a comma
  std::uint64_t non_snp = 0;                 // ... failing normalize_snp otherwise
  // Per input, over the written rows: the input had a record at the site; had one but could not
  // be aligned (a subset of present); had none. present + absent = written.
  std::vector<std::uint64_t> present, unaligned, absent;
};

struct MergeHooks {
  // Called with the text of a warning; returning false stops the merge with kMergeStopped (the
  // caller holds the reason).
  std::function<bool(const std::string& message)> warn;
  // Called every kMergeCheckSteps merge steps; returning true stops the merge with kMergeStopped
  // (an interrupt: the caller holds the reason).
  std::function<bool()> interrupted;
};

inline constexpr const char* kMergeStopped = "merge stopped by its caller";
inline constexpr std::uint64_t kMergeCheckSteps = 1024;

// The warning about input `number` (from 1) delivering chrom:pos after prev_chrom:prev_pos,
// smaller in site order.
std::string out_of_order_warning(std::size_t number, std::string_view chrom, std::int32_t pos,
                                 std::string_view prev_chrom, std::int32_t prev_pos);

Result<MergeStats> merge_genotypes(std::span<const std::string> inputs, const std::string& out,
                                   const std::optional<std::string>& out_fmt,
                                   const MergeHooks& hooks);

}  // namespace korvex
