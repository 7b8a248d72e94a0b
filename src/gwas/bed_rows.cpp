#include "gwas/bed_rows.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include <immintrin.h>

#include "gfcore/genotype.hpp"
#include "gfcore/plink.hpp"
#include "module/cpu_features.hpp"

static_assert(std::endian::native == std::endian::little);

namespace korvex {
namespace {

constexpr std::uint64_t kEven = 0x5555555555555555ull;  // the low bit of every 2-bit slot

// Four values per .bed byte for the codes 00, 01, 10, 11 -> 0, -1 (missing, patched), 1, 2.
struct Quad {
  float v[4];
};
constexpr std::array<Quad, 256> make_quads() {
  std::array<Quad, 256> t{};
  constexpr float value[4] = {0.0f, -1.0f, 1.0f, 2.0f};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned k = 0; k < 4; ++k) t[b].v[k] = value[(b >> (2 * k)) & 3u];
  return t;
}
constexpr std::array<Quad, 256> kQuads = make_quads();

// Eight bytes of a row; past the row's end they are the next row's or the block's zero padding,
// which the sample masks leave out.
std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Swaps the codes 00 and 11 of n bytes (01 and 10 stay): a slot whose two bits are equal flips
// both.
void flip_codes(std::uint8_t* p, std::size_t n) {
  std::size_t b = 0;
  for (; b + 8 <= n; b += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + b, 8);
    const std::uint64_t same = ~(x ^ (x >> 1)) & kEven;
    x ^= same | (same << 1);
    std::memcpy(p + b, &x, 8);
  }
  for (; b < n; ++b) {
    const unsigned x = p[b];
    const unsigned same = ~(x ^ (x >> 1)) & 0x55u;
    p[b] = static_cast<std::uint8_t>(x ^ (same | (same << 1)));
  }
}

// Counted inline into a plain and a popcnt build of the same loop.
[[gnu::always_inline]] inline RowCounts count_words(const std::uint8_t* row, const SampleSet& set) {
  RowCounts c;
  const std::size_t words = set.mask.size();
  for (std::size_t w = 0; w < words; ++w) {
    const std::uint64_t m = set.mask[w];
    if (m == 0) continue;
    const std::uint64_t x = load_word(row + 8 * w);
    const std::uint64_t lo = x & m, hi = (x >> 1) & m;
    c.missing += static_cast<std::uint64_t>(__builtin_popcountll(lo & ~hi));
    c.one += static_cast<std::uint64_t>(__builtin_popcountll(hi & ~lo));
    c.two += static_cast<std::uint64_t>(__builtin_popcountll(lo & hi));
  }
  return c;
}

[[gnu::target("popcnt")]] RowCounts count_popcnt(const std::uint8_t* row, const SampleSet& set) {
  return count_words(row, set);
}

RowCounts count_plain(const std::uint8_t* row, const SampleSet& set) {
  return count_words(row, set);
}

// Eight words at a time in vector lanes, the rest as count_words counts them.
[[gnu::target("avx512f,avx512vpopcntdq,popcnt")]] RowCounts count_avx512(const std::uint8_t* row,
                                                                         const SampleSet& set) {
  typedef long long v8q __attribute__((vector_size(64), aligned(8)));
  const std::size_t words = set.mask.size();
  v8q missing = {}, one = {}, two = {};
  std::size_t w = 0;
  for (; w + 8 <= words; w += 8) {
    v8q x, m;
    std::memcpy(&x, row + 8 * w, sizeof x);
    std::memcpy(&m, set.mask.data() + w, sizeof m);
    const v8q lo = x & m, hi = (x >> 1) & m;  // the mask keeps the shifted-in sign bits out
    missing += _mm512_popcnt_epi64(lo & ~hi);
    one += _mm512_popcnt_epi64(hi & ~lo);
    two += _mm512_popcnt_epi64(lo & hi);
  }
  RowCounts c;
  for (std::size_t k = 0; k < 8; ++k) {
    c.missing += static_cast<std::uint64_t>(missing[k]);
    c.one += static_cast<std::uint64_t>(one[k]);
    c.two += static_cast<std::uint64_t>(two[k]);
  }
  for (; w < words; ++w) {
    const std::uint64_t m = set.mask[w];
    const std::uint64_t x = load_word(row + 8 * w);
    const std::uint64_t lo = x & m, hi = (x >> 1) & m;
    c.missing += static_cast<std::uint64_t>(__builtin_popcountll(lo & ~hi));
    c.one += static_cast<std::uint64_t>(__builtin_popcountll(hi & ~lo));
    c.two += static_cast<std::uint64_t>(__builtin_popcountll(lo & hi));
  }
  return c;
}

}  // namespace

std::vector<std::uint8_t> CodeBuffers::take(std::size_t size) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < kept_.size(); ++i)
    if (kept_[i].capacity() >= size) {
      std::vector<std::uint8_t> out = std::move(kept_[i]);
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      return out;
    }
  return {};
}

void CodeBuffers::give(std::vector<std::uint8_t>&& codes) {
  if (codes.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (kept_.size() < 2) kept_.push_back(std::move(codes));
}

Result<BedFile> open_bed(const std::string& path, std::uint64_t n_samples, std::uint64_t n_sites) {
  auto fd = open_regular(path);
  if (!fd) return std::unexpected(fd.error());
  auto length = file_size(fd->get());
  if (!length) return std::unexpected(length.error());
  if (*length <= 2) return operation_failed("BED too small");
  std::uint8_t header[3];
  if (read_at(fd->get(), reinterpret_cast<char*>(header), 3, 0) != 3)
    return operation_failed(kBedShrunk);
  if (header[0] != 0x6C || header[1] != 0x1B || header[2] != 0x01)
    return operation_failed("Only SNP-major BED supported");
  BedFile bed;
  bed.n_samples = n_samples;
  bed.n_sites = n_sites;
  bed.bytes_per_site = (n_samples + 3) / 4;
  const unsigned __int128 expected = 3 + static_cast<unsigned __int128>(n_sites) *
                                             static_cast<unsigned __int128>(bed.bytes_per_site);
  if (static_cast<unsigned __int128>(*length) < expected) {
    std::string e;
    for (unsigned __int128 v = expected; v != 0; v /= 10)
      e.insert(e.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    return operation_failed("BED file is truncated: expected " + e + " bytes, found " +
                            std::to_string(*length));
  }
  bed.fd = std::move(*fd);
  return bed;
}

Status read_rows(const BedFile& bed, std::span<const std::uint64_t> sites, PackedRows& out) {
  const std::size_t bytes = bed.bytes_per_site;
  for (std::uint64_t s : sites)
    if (s >= bed.n_sites) return invalid_value("site index " + std::to_string(s) + " out of range");
  if (bytes != 0 && sites.size() > (std::numeric_limits<std::size_t>::max() - 8) / bytes)
    return operation_failed("too many rows");
  out.n_samples = bed.n_samples;
  out.bytes = bytes;
  out.rows = sites.size();
  // Every row is read into its place (or the read fails), so only the padding needs zeros: a
  // kept buffer of the reader's earlier blocks serves without being cleared.
  const std::size_t size = sites.size() * bytes + 8;
  if (out.codes.capacity() < size && bed.buffers) {
    std::vector<std::uint8_t> kept = bed.buffers->take(size);
    if (kept.capacity() >= size) {
      if (out.recycle) out.recycle->give(std::move(out.codes));
      out.codes = std::move(kept);
    }
  }
  out.codes.resize(size);
  std::memset(out.codes.data() + size - 8, 0, 8);
  if (!out.recycle) out.recycle = bed.buffers;
  out.flip.assign(sites.size(), 0);
  out.calls.assign(sites.size(), RowCounts{});
  // The reader's orientation rule (plan_site's decision from the same counts): every site kept,
  // oriented to the minor allele, no fill.
  const QcOptions orient{0.0f, 1.0f, false};
  SampleSet every;
  every.mask.assign((bed.n_samples + 31) / 32, kEven);
  if (bed.n_samples % 32 != 0) every.mask.back() = kEven >> (64 - 2 * (bed.n_samples % 32));
  std::size_t r = 0;
  while (r < sites.size()) {
    std::size_t run = 1;
    while (r + run < sites.size() && sites[r + run] == sites[r] + run) ++run;
    char* dst = reinterpret_cast<char*>(out.codes.data() + r * bytes);
    std::size_t want = run * bytes, got = 0;
    const std::uint64_t offset = 3 + sites[r] * static_cast<std::uint64_t>(bytes);
    while (got < want) {
      const ssize_t k = read_at(bed.fd.get(), dst + got, want - got, offset + got);
      if (k < 0) return os_failure(errno);
      if (k == 0) return operation_failed(kBedShrunk);
      got += static_cast<std::size_t>(k);
    }
    for (std::size_t i = r; i < r + run; ++i) {
      std::uint8_t* row = out.codes.data() + i * bytes;
      RowCounts c = count_row(row, every);
      const QcDecision d = decide_site_qc(
          bed.n_samples - c.missing, static_cast<double>(c.one + 2 * c.two), bed.n_samples, orient);
      if (d.keep && d.flip) {
        out.flip[i] = 1;
        flip_codes(row, bytes);
        c.two = bed.n_samples - c.missing - c.one - c.two;
      }
      out.calls[i] = c;
    }
    r += run;
  }
  return {};
}

Result<SampleSet> make_sample_set(std::size_t n_samples, std::span<const std::uint64_t> samples,
                                  bool all) {
  SampleSet set;
  const std::size_t words = (n_samples + 31) / 32;
  set.mask.assign(words, 0);
  if (all) {
    set.index.resize(n_samples);
    for (std::size_t j = 0; j < n_samples; ++j) set.index[j] = static_cast<std::uint32_t>(j);
  } else {
    set.index.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (samples[i] >= n_samples || (i > 0 && samples[i] <= samples[i - 1]))
        return invalid_value("sample indices must be increasing and below " +
                             std::to_string(n_samples));
      set.index.push_back(static_cast<std::uint32_t>(samples[i]));
    }
  }
  for (std::uint32_t j : set.index) set.mask[j / 32] |= std::uint64_t{1} << (2 * (j % 32));
  return set;
}

RowCounts count_row(const std::uint8_t* row, const SampleSet& set) {
  const CpuFeatures& cpu = cpu_features();
  if (cpu.avx512_popcnt) return count_avx512(row, set);
  return cpu.popcnt ? count_popcnt(row, set) : count_plain(row, set);
}

void decode_row_over(const PackedRows& rows, std::size_t r, const SampleSet& set, float fill,
                     float* out) {
  const std::uint8_t* row = rows.row(r);
  const std::size_t n = set.index.size();
  if (n == rows.n_samples) {
    // Every sample: four values per byte, then the missing calls patched.
    const std::size_t full = n / 4;
    for (std::size_t b = 0; b < full; ++b) std::memcpy(out + 4 * b, kQuads[row[b]].v, 16);
    for (std::size_t k = 0; k < n % 4; ++k) out[4 * full + k] = kQuads[row[full]].v[k];
    for (std::size_t w = 0; w < set.mask.size(); ++w) {
      const std::uint64_t x = load_word(row + 8 * w);
      std::uint64_t missing = x & ~(x >> 1) & set.mask[w];
      while (missing != 0) {
        out[32 * w + (static_cast<unsigned>(__builtin_ctzll(missing)) >> 1)] = fill;
        missing &= missing - 1;
      }
    }
    return;
  }
  const float value[4] = {0.0f, fill, 1.0f, 2.0f};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t j = set.index[i];
    out[i] = value[(row[j >> 2] >> (2 * (j & 3u))) & 3u];
  }
}

}  // namespace korvex
