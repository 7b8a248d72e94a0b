#include "gmerge/convert.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "gmerge/genotype_output.hpp"
#include "module/worker_pool.hpp"

namespace korvex {
namespace {

// The first sample id that the output cannot hold, as an error naming it.
Status check_sample_ids(const std::vector<std::string>& ids, OutFormat format) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (const char* problem = sample_name_problem(format, ids[i]))
      return std::unexpected(unwritable_sample_id(
          ids[i], "sample " + std::to_string(i + 1) + " of the input", format, problem));
  }
  return {};
}

// One conversion in progress: the output, the counters and the progress protocol.
class Conversion {
 public:
  Conversion(GenotypeOutput& output, const ConvertHooks& hooks, std::uint64_t total)
      : output_(output),
        hooks_(hooks),
        total_(total),
        progress_on_(static_cast<bool>(hooks.progress) && hooks.progress_every > 0) {}

  ConvertStats stats;

  // A record of `values` sample values was read: count it, ask whether the caller was interrupted
  // once enough work was done since the last check, and make the periodic progress call when one
  // is due.
  Status seen(std::uint64_t values) {
    ++stats.seen;
    unchecked_ += values + 1;
    if (unchecked_ >= kConvertCheckValues) {
      unchecked_ = 0;
      if (Status st = check_interrupt(); !st) return st;
    }
    if (progress_on_ && stats.seen - last_reported_ >= hooks_.progress_every) {
      last_reported_ = stats.seen;
      if (!hooks_.progress(stats.seen, total_)) return operation_failed(kProgressStopped);
    }
    return {};
  }

  void dropped(SnpClass kind) {
    if (kind == SnpClass::Multiallelic)
      ++stats.multiallelic;
    else
      ++stats.non_snp;
  }

  Status write(const std::string& chrom, std::int32_t pos, const NormalizedSnp& snp,
               CodeRow codes) {
    if (Status st = output_.write_row(chrom, pos, snp.ref_text(), snp.alt_text(), codes); !st)
      return st;
    ++stats.written;
    return {};
  }

  Status check_interrupt() {
    if (hooks_.interrupted && hooks_.interrupted()) return operation_failed(kConvertStopped);
    return {};
  }

  // The call after the last record, made even when the last periodic call reported the same.
  Status final_progress() {
    if (progress_on_ && !hooks_.progress(stats.seen, total_))
      return operation_failed(kProgressStopped);
    return {};
  }

 private:
  GenotypeOutput& output_;
  const ConvertHooks& hooks_;
  std::uint64_t total_;
  bool progress_on_;
  std::uint64_t last_reported_ = 0;
  std::uint64_t unchecked_ = 0;  // work since the last interrupt check
};

Status convert_vcf(GenotypeSource& source, Conversion& conv) {
  const std::size_t n = source.n_samples();
  SourceRecord record;
  std::vector<std::int8_t> codes(n);
  for (;;) {
    auto got = source.next(record);
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) return {};
    if (Status st = conv.seen(record.values.size()); !st) return st;
    const NormalizedSnp snp = normalize_snp(record.ref, record.alt);
    if (!snp.ok()) {
      conv.dropped(snp.kind);
      continue;
    }
    if (record.values.size() != n) return operation_failed(row_length_mismatch(record, n));
    dosages_to_codes(record.values, codes.data());
    if (Status st = conv.write(record.chrom, record.pos, snp, CodeRow(codes)); !st) return st;
  }
}

Status convert_plink(const PlinkFileset& fs, WorkerPool* pool, const ConvertHooks& hooks,
                     Conversion& conv) {
  const std::size_t n = fs.n_samples();
  const std::size_t m = fs.n_sites();
  const std::size_t block = convert_block_sites(n);
  std::vector<NormalizedSnp> snps(std::min(block, m));
  std::vector<std::int8_t> codes(std::min(block, m) * n);
  // Per record of the block: its bytes were not confirmed as the file's after decoding (the .bed
  // shrank under the mapping, whose vanished pages read as zeros).
  std::vector<std::uint8_t> unconfirmed(std::min(block, m));

  for (std::size_t first = 0; first < m; first += block) {
    const std::size_t count = std::min(block, m - first);
    // Alleles and codes of records [first, first + count): record-independent, so the pool may
    // split the block any way without changing a byte.
    auto decode = [&](std::size_t lo, std::size_t hi, std::size_t /*worker*/) {
      for (std::size_t k = lo; k < hi; ++k) {
        const SiteInfo& site = fs.sites()[first + k];
        snps[k] = normalize_snp(site.ref_allele, site.alt_allele);
        // Rows were checked to lie inside the file when it was opened; the visit confirms each
        // one decoded afterwards, in case the file shrank since.
        unconfirmed[k] = 0;
        if (snps[k].ok()) {
          auto got = fs.visit_raw(first + k, [&](std::span<const std::uint8_t> row) {
            bed_row_to_codes(row, n, codes.data() + k * n);
          });
          unconfirmed[k] = got ? 0 : 1;
        }
      }
    };
    if (pool) {
      const std::size_t grain = std::max<std::size_t>(1, count / (4 * pool->size()));
      auto work = [&] { pool->parallel_for(0, count, grain, decode); };
      if (hooks.unlocked)
        hooks.unlocked(work);
      else
        work();
    } else {
      decode(0, count, 0);
    }
    // A block of a large cohort takes a while to decode: Ctrl-C is honoured before it is written.
    if (Status st = conv.check_interrupt(); !st) return st;
    for (std::size_t k = 0; k < count; ++k) {
      if (Status st = conv.seen(n); !st) return st;
      if (!snps[k].ok()) {
        conv.dropped(snps[k].kind);
        continue;
      }
      if (unconfirmed[k]) return operation_failed(kBedShrunk);
      const SiteInfo& site = fs.sites()[first + k];
      const CodeRow row(codes.data() + k * n, n, 1);
      if (Status st = conv.write(site.chrom, site.pos, snps[k], row); !st) return st;
    }
  }
  return {};
}

}  // namespace

std::size_t convert_block_sites(std::uint64_t n_samples) {
  constexpr std::uint64_t kBlockBytes = std::uint64_t{1} << 24;
  if (n_samples > kBlockBytes) return 1;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(4096, kBlockBytes / std::max<std::uint64_t>(n_samples, 1)));
}

std::string row_length_mismatch(const SourceRecord& record, std::size_t header_samples) {
  return "internal row length mismatch at " + record.chrom + ":" + std::to_string(record.pos) +
         ": " + std::to_string(record.values.size()) + " sample columns, header has " +
         std::to_string(header_samples);
}

Result<ConvertStats> convert_genotypes(const std::string& input, const std::string& out,
                                       const std::optional<std::string>& out_fmt,
                                       std::uint64_t threads, const ConvertHooks& hooks) {
  auto format = resolve_out_fmt(out, out_fmt);
  if (!format) return std::unexpected(std::move(format.error()));
  auto source = GenotypeSource::open(input);
  if (!source) return std::unexpected(std::move(source.error()));
  const std::vector<std::string>& ids = source->sample_ids();
  if (Status st = check_sample_ids(ids, *format); !st)
    return std::unexpected(std::move(st.error()));
  // A VCF without sample columns is one that no reader of this module opens ("#CHROM header too
  // short"); the stream writer refuses an empty sample list for the same reason.
  if (*format == OutFormat::Vcf && ids.empty()) return operation_failed(kNoSamplesForVcf);
  if (Status st = check_output_is_no_input(*format, out, std::span(&input, 1)); !st)
    return std::unexpected(std::move(st.error()));

  // The pool of a PLINK input with threads >= 2; made before the output so that a failure leaves no
  // files behind. A gzip output then compresses on as many threads of its own, so that decoding a
  // block never waits for the compression of the previous one.
  std::unique_ptr<WorkerPool> pool;
  if (source->kind() == SourceKind::Plink && threads >= 2) {
    auto created = WorkerPool::create(static_cast<std::size_t>(threads));
    if (!created)
      return std::unexpected(with_kind(std::move(created.error()), ErrorKind::OperationFailed));
    pool = std::move(*created);
  }

  Result<GenotypeOutput> output = [&] {
    if (*format == OutFormat::Vcf)
      return GenotypeOutput::open_vcf(out, ids, pool ? pool->size() : 0);
    std::vector<FamIds> pairs;
    pairs.reserve(ids.size());
    for (const std::string& id : ids) pairs.push_back(FamIds{id, id});
    return GenotypeOutput::open_plink(out, pairs);
  }();
  // A system error's text names no file: the note tells it from a failure to open the input.
  if (!output) return std::unexpected(with_note(std::move(output.error()), "output: " + out));

  Conversion conv(*output, hooks, source->site_count().value_or(0));
  conv.stats.out_fmt = *format;
  conv.stats.n_samples = ids.size();
  Status st = source->kind() == SourceKind::Vcf
                  ? convert_vcf(*source, conv)
                  : convert_plink(*source->plink(), pool.get(), hooks, conv);
  if (st) st = conv.final_progress();
  if (!st) return std::unexpected(std::move(st.error()));
  if (Status done = output->finish(); !done) return std::unexpected(std::move(done.error()));
  return conv.stats;
}

}  // namespace korvex
