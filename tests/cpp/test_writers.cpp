// Output layers of the writers, conversion and merge: the buffering rule, VcfOutput's header with
// the source line and its row-length guard, PlinkOutput's files, .bed packing over partial byte
// ranges, and the text rules of both formats.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "gmerge/deflate_segment.hpp"
#include "gmerge/output_file.hpp"
#include "gmerge/plink_output.hpp"
#include "gmerge/vcf_output.hpp"
#include "module/worker_pool.hpp"

using namespace korvex;

namespace {

std::string temp_path(const std::string& name) {
  return testing::TempDir() + "korvex_writers_" + std::to_string(::getpid()) + "_" + name;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

long file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

TEST(OutputFile, AppendsAreWrittenOutOnlyWhenTheyDoNotFit) {
  const std::string path = temp_path("buffer");
  auto file = OutputFile::create(path, OutputFile::Encoding::Plain);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append(std::string(8000, 'a')));
  ASSERT_TRUE(file->append(std::string(192, 'b')));  // exactly full: nothing written yet
  EXPECT_EQ(file_size(path), 0);
  ASSERT_TRUE(file->append("c"));  // does not fit: the full buffer goes out first
  EXPECT_EQ(file_size(path), 8192);
  ASSERT_TRUE(file->append(std::string(9000, 'd')));  // larger than the buffer: the pending byte
  EXPECT_EQ(file_size(path), 8192 + 1 + 9000);        // goes out, then the piece straight through
  ASSERT_TRUE(file->append("e"));
  ASSERT_TRUE(file->finish());
  EXPECT_FALSE(file->is_open());
  EXPECT_EQ(read_file(path),
            std::string(8000, 'a') + std::string(192, 'b') + "c" + std::string(9000, 'd') + "e");
  EXPECT_TRUE(file->finish());  // finishing a closed file does nothing
  ::unlink(path.c_str());
}

TEST(OutputFile, GzipOnlyForTheExactSuffix) {
  EXPECT_EQ(OutputFile::encoding_for("a.vcf.gz"), OutputFile::Encoding::Gzip);
  EXPECT_EQ(OutputFile::encoding_for("a.gz"), OutputFile::Encoding::Gzip);
  for (const char* plain : {"a.vcf", "a.vcf.GZ", "a.gzip", "a.gz.vcf", "gz"})
    EXPECT_EQ(OutputFile::encoding_for(plain), OutputFile::Encoding::Plain) << plain;
}

TEST(VcfOutput, HeaderWithSourceLineAndTheRowLengthGuard) {
  const std::string path = temp_path("merge.vcf");
  const std::vector<std::string> names = {"D1_S1", "D2_S1"};
  auto out = VcfOutput::open(path, names, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->n_samples(), 2u);
  const std::vector<std::int8_t> one = {0};
  auto refused = out->write_row("1", 5, "A", "G", CodeRow(one));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::OperationFailed);
  EXPECT_EQ(refused.error().message, "Internal error: VCF row length mismatch");
  const std::vector<std::int8_t> two = {2, -9};
  ASSERT_TRUE(out->write_row("chr2", 7, "C", "T", CodeRow(two)));
  ASSERT_TRUE(out->finish());
  EXPECT_EQ(read_file(path),
            "##fileformat=VCFv4.2\n##source=Korvex-merge\n"
            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tD1_S1\tD2_S1\n"
            "chr2\t7\tchr2_7\tC\tT\t.\tPASS\t.\tGT\t1/1\t./.\n");
  ::unlink(path.c_str());
}

TEST(VcfOutput, CreationFailureIsAnIoFailureWithTheSystemText) {
  auto out = VcfOutput::open("/nonexistent-dir/x.vcf", std::vector<std::string>{"a"}, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::IoFailure);
  EXPECT_EQ(out.error().message, "No such file or directory");
}

TEST(PlinkOutput, FamAtOpenThenBimAndBedRows) {
  const std::string prefix = temp_path("merged");
  const std::vector<FamIds> samples = {{"D1", "S1"}, {"D1", "S2"}, {"D2", "S1"}};
  auto out = PlinkOutput::open(prefix, samples);
  ASSERT_TRUE(out);
  // The .fam reaches its file at open; the .bed header waits in the buffer.
  EXPECT_EQ(read_file(prefix + ".fam"),
            "D1\tS1\t0\t0\t0\t-9\nD1\tS2\t0\t0\t0\t-9\nD2\tS1\t0\t0\t0\t-9\n");
  EXPECT_EQ(file_size(prefix + ".bed"), 0);
  EXPECT_EQ(file_size(prefix + ".bim"), 0);

  const std::vector<std::int8_t> four = {0, 1, 2, 1};
  auto refused = out->write_row("1", 1, "A", "G", CodeRow(four));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Internal error: PLINK row length mismatch");
  const std::vector<std::int8_t> a = {0, 1, 2}, b = {-9, 127, 2};
  ASSERT_TRUE(out->write_row("X", 12345, "A", "G", CodeRow(a)));
  ASSERT_TRUE(out->write_row("X", -3, "C", "T", CodeRow(b)));
  ASSERT_TRUE(out->finish());
  EXPECT_EQ(read_file(prefix + ".bim"), "X\tX_12345\t0\t12345\tA\tG\nX\tX_-3\t0\t-3\tC\tT\n");
  EXPECT_EQ(read_file(prefix + ".bed"), std::string("\x6c\x1b\x01\x78\x75", 5));
  for (const char* ext : {".fam", ".bim", ".bed"}) ::unlink((prefix + ext).c_str());
}

TEST(PlinkOutput, CreationStopsAtTheFirstFileThatFails) {
  // A directory named like the .bim: the .fam is created, the .bim fails, no .bed appears.
  const std::string prefix = temp_path("blocked");
  ASSERT_EQ(::mkdir((prefix + ".bim").c_str(), 0755), 0);
  auto out = PlinkOutput::open(prefix, std::vector<FamIds>{{"a", "a"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::IoFailure);
  EXPECT_EQ(out.error().message, "Is a directory");
  EXPECT_EQ(file_size(prefix + ".fam"), 0);
  EXPECT_EQ(file_size(prefix + ".bed"), -1);
  ::unlink((prefix + ".fam").c_str());
  ::rmdir((prefix + ".bim").c_str());
}

TEST(BedPacking, PartialByteRangesOfAStridedRowMatchTheWholeRow) {
  // Codes of 11 samples, stored every third byte (a strided view).
  const std::vector<int> codes = {0, 1, 2, -9, 2, 2, 0, 3, 1, -128, 0};
  std::vector<std::int8_t> storage(codes.size() * 3, 99);
  for (std::size_t j = 0; j < codes.size(); ++j)
    storage[3 * j] = static_cast<std::int8_t>(codes[j]);
  const CodeRow row(storage.data(), codes.size(), 3);
  ASSERT_EQ(bed_row_bytes(row.count), 3u);
  std::uint8_t whole[3];
  pack_bed_bytes(row, 0, 3, whole);
  // 0,1,2,-9 -> 00 10 11 01; 2,2,0,3 -> 11 11 00 01; 1,-128,0 + padding -> 10 01 00 01.
  EXPECT_EQ(whole[0], 0b01'11'10'00);
  EXPECT_EQ(whole[1], 0b01'00'11'11);
  EXPECT_EQ(whole[2], 0b01'00'01'10);
  for (std::size_t first = 0; first < 3; ++first)
    for (std::size_t count = 1; first + count <= 3; ++count) {
      std::uint8_t part[3] = {0, 0, 0};
      pack_bed_bytes(row, first, count, part);
      for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(part[k], whole[first + k]);
    }
}

TEST(TextRules, WhatEachFormatCannotHold) {
  struct Case {
    const char* text;
    const char* vcf;    // vcf_field_problem
    const char* plink;  // plink_field_problem
  };
  const char* empty = "is empty";
  const char* tab = "contains a tab, CR or LF";
  const char* ws = "contains whitespace";
  const Case cases[] = {
      {"", empty, empty},
      {"rs1", nullptr, nullptr},
      {"a b", nullptr, ws},
      {"a\tb", tab, ws},
      {"a\rb", tab, ws},
      {"a\nb", tab, ws},
      {"a\fb", nullptr, ws},
      {"a\xC2\x85"
       "b",
       nullptr, ws},  // U+0085
      {"a\xE2\x80\xAF"
       "b",
       nullptr, ws},  // U+202F
      {"a\xE2\x80\x8B"
       "b",
       nullptr, nullptr},  // U+200B is not whitespace
      {"\xC3\xBC", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const char* vcf = vcf_field_problem(c.text);
    const char* plink = plink_field_problem(c.text);
    EXPECT_EQ(vcf ? std::string(vcf) : "", c.vcf ? std::string(c.vcf) : "") << c.text;
    EXPECT_EQ(plink ? std::string(plink) : "", c.plink ? std::string(c.plink) : "") << c.text;
  }
  EXPECT_EQ(std::string(vcf_chrom_problem("#1")), "starts with '#'");
  EXPECT_EQ(vcf_chrom_problem("1#"), nullptr);
  EXPECT_EQ(std::string(vcf_chrom_problem("")), empty);

  const std::vector<std::string> names = {"a", "b c", ""};
  auto st = check_plink_sample_ids(names, "sample id");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::InvalidValue);
  EXPECT_EQ(st.error().message, "sample id[1] contains whitespace");
  EXPECT_EQ(check_vcf_sample_names(names, "x").error().message, "x[2] is empty");
  EXPECT_EQ(check_vcf_site_text("1", "A", "", 7).error().message, "sites[7].alt_allele is empty");
  EXPECT_EQ(check_plink_site_text("1", "A C", "G", 0).error().message,
            "sites[0].ref_allele contains whitespace");
  EXPECT_TRUE(check_vcf_site_text("chr1", "A", "G,T", 0));
}

namespace {

// The uncompressed bytes of a one-member gzip file, checking its CRC-32 and size trailer.
std::string gunzip(const std::string& data) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 16 + 15), Z_OK);
  std::string out(64 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u);  // nothing after the member
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

}  // namespace

TEST(OutputFile, SegmentedGzipIsOneMemberWhoseBytesDoNotDependOnTheThreads) {
  // Text in pieces of every size: small appends, appends larger than the buffer, a flush in the
  // middle, one append of several segments, and a total that is an exact multiple of the segment
  // size. With 1 and 3 background threads, segments are compressed while the next ones are
  // appended (with one thread, the caller compresses too once more than 3 are in flight).
  constexpr std::size_t kTotal = 7 * OutputFile::kSegmentBytes;
  std::string text;
  std::vector<std::string> pieces;
  std::uint32_t x = 7;
  while (text.size() < kTotal) {
    x = x * 1103515245u + 12345u;
    // One piece of two and a half segments: several whole segments queued by one append.
    const std::size_t length =
        pieces.size() == 40 ? OutputFile::kSegmentBytes * 5 / 2 : (x >> 8) % 20000;
    std::string piece(length, '\0');
    for (char& c : piece) {
      x = x * 1103515245u + 12345u;
      c = "0/1\t./.\n"[(x >> 16) % 8];
    }
    pieces.push_back(piece);
    text += piece;
  }
  pieces.back().resize(pieces.back().size() - (text.size() - kTotal));
  text.resize(kTotal);

  std::vector<std::string> files;
  for (std::size_t threads : {0, 1, 3}) {
    for (bool with_flush : {false, true}) {
      const std::string path = temp_path("segments.gz");
      auto file = OutputFile::create(path, OutputFile::Encoding::Gzip, threads);
      ASSERT_TRUE(file);
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        ASSERT_TRUE(file->append(pieces[i]));
        if (with_flush && i == pieces.size() / 3) {
          ASSERT_TRUE(file->flush());
          EXPECT_EQ(read_file(path).substr(0, 3), "\x1f\x8b\x08");
        }
      }
      ASSERT_TRUE(file->finish());
      files.push_back(read_file(path));
      EXPECT_EQ(gunzip(files.back()), text);
    }
  }
  for (std::size_t k : {2, 4}) {  // no thread, one and three: the same bytes
    EXPECT_EQ(files[0], files[k]);
    EXPECT_EQ(files[1], files[k + 1]);
  }
  // An empty file is a valid member as well.
  const std::string path = temp_path("empty.gz");
  auto file = OutputFile::create(path, OutputFile::Encoding::Gzip, 3);
  ASSERT_TRUE(file && file->finish());
  EXPECT_EQ(gunzip(read_file(path)), "");
}

namespace {

// Inflates a raw deflate stream that must end exactly at the end of `data`.
std::string inflate_raw(const std::string& data, std::size_t expected_size) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
  std::string out(expected_size + 1, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

// Bytes of four kinds: zeros (long matches), random bytes (stored blocks), genotype-like text,
// and a mix that changes kind every few hundred bytes (many blocks of different types).
std::string sample_bytes(int kind, std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    const int k = kind == 3 ? static_cast<int>((i / 300 + seed) % 3) : kind;
    out[i] = k == 0   ? '\0'
             : k == 1 ? static_cast<char>(x >> 24)
                      : "0/1\t./.\n1/1\t"[(x >> 16) % 12];
  }
  return out;
}

// A whole raw deflate stream of `in` made by zlib.
std::string zlib_deflate(const std::string& in, int level, int strategy) {
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, -15, 8, strategy);
  std::string out(deflateBound(&s, in.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace

TEST(DeflateSegment, WalkFindsTheFinalBlockOfEveryBlockType) {
  // zlib streams of each block type (stored at level 0, fixed codes, Huffman-only and RLE,
  // dynamic) and libdeflate's: the walk ends exactly at the stream's last byte, in the final block.
  for (int kind = 0; kind < 4; ++kind) {
    for (std::size_t n : {0u, 1u, 300u, 65535u, 70000u, 400000u}) {
      const std::string in = sample_bytes(kind, n, static_cast<std::uint32_t>(n));
      for (auto [level, strategy] : {std::pair{0, Z_DEFAULT_STRATEGY},
                                     {6, Z_FIXED},
                                     {6, Z_HUFFMAN_ONLY},
                                     {6, Z_RLE},
                                     {9, Z_DEFAULT_STRATEGY}}) {
        const std::string out = zlib_deflate(in, level, strategy);
        DeflateWalk walk;
        ASSERT_TRUE(deflate_block_walk(reinterpret_cast<const unsigned char*>(out.data()),
                                       out.size(), walk))
            << kind << " " << n << " " << level << " " << strategy;
        EXPECT_EQ((walk.end_bit + 7) / 8, out.size());
        EXPECT_LT(walk.final_block_bit, walk.end_bit);
      }
    }
  }
  // Damaged or cut streams are refused, never read past their end.
  const std::string in = sample_bytes(2, 5000, 3);
  const std::string out = zlib_deflate(in, 6, Z_DEFAULT_STRATEGY);
  DeflateWalk walk;
  for (std::size_t cut = 0; cut < out.size(); cut += 7)
    EXPECT_FALSE(deflate_block_walk(reinterpret_cast<const unsigned char*>(out.data()), cut, walk));
  std::string bad = out;
  bad[0] |= 0x06;  // block type 11
  EXPECT_FALSE(
      deflate_block_walk(reinterpret_cast<const unsigned char*>(bad.data()), bad.size(), walk));
}

TEST(DeflateSegment, SegmentsConcatenateIntoOneStream) {
  // Segments of every kind and of sizes around the block and stored-block limits, in one stream
  // closed by the final empty block: zlib inflates it back to the concatenated input, and each
  // segment ends on the sync-flush marker.
  std::string stream, text;
  std::uint32_t seed = 1;
  for (int kind = 0; kind < 4; ++kind) {
    for (std::size_t n : {1u, 2u, 3u, 100u, 65535u, 65536u, 70001u, 1u << 20}) {
      const std::string in = sample_bytes(kind, n, seed++);
      DeflateSegment seg;
      compress_segment(in.data(), in.size(), seg);
      ASSERT_GE(seg.bytes.size(), 4u);
      EXPECT_EQ(std::string(seg.bytes.end() - 4, seg.bytes.end()), std::string("\0\0\xff\xff", 4));
      EXPECT_EQ(seg.length, n);
      EXPECT_EQ(seg.crc, crc32(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(n)));
      stream.append(seg.bytes.begin(), seg.bytes.end());
      text += in;
      // Every prefix of whole segments is decodable as it stands (a flushed file).
      std::string closed = stream + std::string(reinterpret_cast<const char*>(kFinalEmptyBlock), 2);
      ASSERT_EQ(inflate_raw(closed, text.size()), text) << kind << " " << n;
    }
  }
}
