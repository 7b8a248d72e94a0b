// The gzip byte source at every input split: compressed input read 1, 7 or 4096 bytes at a time
// and with one or several inflating threads gives the same bytes and the same failure as a
// straight read, for streamed members and BGZF blocks alike.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gfcore/byte_source.hpp"
#include "gfcore/file_io.hpp"

using namespace korvex;

namespace {

std::string temp_path(const std::string& name) {
  return testing::TempDir() + "korvex_gzsrc_" + std::to_string(::getpid()) + "_" + name;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string le(std::uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Raw deflate of `text` (windowBits -15), level 6.
std::string deflate_raw(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string trailer(const std::string& text) {
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  return le(static_cast<std::uint32_t>(crc), 4) + le(static_cast<std::uint32_t>(text.size()), 4);
}

// A plain gzip member (FLG 0).
std::string member(const std::string& text) {
  return std::string("\x1f\x8b\x08\x00\0\0\0\0\0\x03", 10) + deflate_raw(text) + trailer(text);
}

// A BGZF block: FLG FEXTRA with the BC subfield holding the block size - 1.
std::string bgzf(const std::string& text) {
  const std::string body = deflate_raw(text);
  const std::size_t size = 18 + body.size() + 8;
  return std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16) +
         le(static_cast<std::uint32_t>(size - 1), 2) + body + trailer(text);
}

std::string bgzf_file(const std::string& text, std::size_t block) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += block) out += bgzf(text.substr(i, block));
  return out + bgzf("");
}

// A text of numbered lines of varying length, about `n` bytes.
std::string sample_text(std::size_t n) {
  std::string s;
  for (std::uint32_t i = 0; s.size() < n; ++i) {
    s += std::to_string(i) + '\t';
    s.append(i * 7919 % 300, static_cast<char>('a' + i % 26));
    s += '\n';
  }
  return s;
}

// Everything the source gives, and the failure text that ends it ("" for a clean end).
struct Drained {
  std::string bytes;
  std::string error;
};

Drained drain(const std::string& path, std::size_t threads, std::size_t read_size) {
  Drained d;
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  FileDescriptor owner(fd);
  auto src = gzip_source(fd, threads, read_size);
  for (;;) {
    auto run = src->next();
    if (!run) {
      d.error = run.error().message;
      auto again = src->next();  // sticky
      EXPECT_FALSE(again.has_value());
      if (!again) {
        EXPECT_EQ(again.error().message, d.error);
      }
      return d;
    }
    if (run->size == 0) return d;
    d.bytes.append(run->data, run->size);
  }
}

}  // namespace

TEST(GzipSource, EveryLayoutAtEveryReadSizeAndThreadCount) {
  const std::string text = sample_text(700'000);
  const std::string half1 = text.substr(0, 300'001), half2 = text.substr(300'001);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"one member", member(text)},
      {"two members", member(half1) + member(half2)},
      {"bgzf", bgzf_file(text, 65280)},
      {"bgzf small blocks", bgzf_file(text, 5000)},
      {"stream between bgzf", bgzf_file(half1, 30000) + member(text.substr(300'001, 9)) +
                                  bgzf_file(text.substr(300'010), 65280)},
      {"empty members", member("") + bgzf("") + member(text) + bgzf("") + member("")},
  };
  const std::string path = temp_path("layout.gz");
  for (const auto& c : cases) {
    write_file(path, c.bytes);
    for (std::size_t threads : {1, 3}) {
      for (std::size_t read_size : {1, 7, 4096, 131072}) {
        const Drained d = drain(path, threads, read_size);
        EXPECT_EQ(d.error, "") << c.name << " threads " << threads << " read " << read_size;
        EXPECT_TRUE(d.bytes == text)
            << c.name << " threads " << threads << " read " << read_size;
      }
    }
  }
  std::remove(path.c_str());
}

TEST(GzipSource, FailuresComeAfterTheBytesBeforeThem) {
  const std::string a = sample_text(100'000), b = sample_text(50'000);
  std::string bad_crc = member(b);
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  std::string bad_size = member(b);
  bad_size[bad_size.size() - 2] ^= 0x01;
  std::string bad_block = bgzf(b);
  bad_block[18] |= 0x06;  // the first deflate block's type: 11 is invalid
  std::string bad_bgzf_crc = bgzf(b);
  bad_bgzf_crc[bad_bgzf_crc.size() - 7] ^= 0x01;
  // FHCRC set, with a header CRC of 0 that does not match.
  const std::string hcrc =
      std::string("\x1f\x8b\x08\x02\0\0\0\0\0\x03\0\0", 12) + deflate_raw(b) + trailer(b);
  struct Case {
    const char* name;
    std::string bytes;
    std::string before;  // bytes given before the failure
    const char* error;
  };
  const std::vector<Case> cases = {
      {"stream crc", member(a) + bad_crc, a + b, "incorrect data check"},
      {"stream size", member(a) + bad_size, a + b, "incorrect length check"},
      {"stream cut in trailer", member(a) + member(b).substr(0, member(b).size() - 3), a + b,
       "unexpected end of gzip stream"},
      {"garbage after", member(a) + "xyz", a, "incorrect header check"},
      {"one stray byte after", member(a) + "\x1f", a, "unexpected end of gzip stream"},
      {"bad method", member(a) + std::string("\x1f\x8b\x07\x00", 4), a, "unknown compression method"},
      {"reserved flag", member(a) + std::string("\x1f\x8b\x08\x20\0\0\0\0\0\x03", 10), a,
       "unknown header flags set"},
      {"header crc", member(a) + hcrc, a, "header crc mismatch"},
      {"bgzf damaged block", bgzf_file(a, 20000) + bad_block + bgzf_file(a, 20000), a,
       "invalid block type"},
      {"bgzf crc", bgzf_file(a, 20000) + bad_bgzf_crc, a, "incorrect data check"},
      {"bgzf cut short", bgzf_file(a, 20000) + bgzf(b).substr(0, 100), a,
       "unexpected end of gzip stream"},
  };
  const std::string path = temp_path("damaged.gz");
  for (const auto& c : cases) {
    write_file(path, c.bytes);
    for (std::size_t threads : {1, 3}) {
      for (std::size_t read_size : {7, 131072}) {
        const Drained d = drain(path, threads, read_size);
        EXPECT_EQ(d.error, c.error) << c.name << " threads " << threads << " read " << read_size;
        EXPECT_TRUE(d.bytes == c.before) << c.name << ": " << d.bytes.size() << " bytes, expected "
                                         << c.before.size();
      }
    }
  }
  std::remove(path.c_str());
}

TEST(GzipSource, DroppedMidFileStopsItsWorkers) {
  // Far more blocks than the read-ahead holds; the source is dropped after its first run, with
  // workers busy or waiting. Under the sanitizers this also shows that nothing leaks.
  const std::string text = sample_text(10'000'000);
  const std::string path = temp_path("big.gz");
  write_file(path, bgzf_file(text, 65280));
  for (int round = 0; round < 3; ++round) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    FileDescriptor owner(fd);
    auto src = gzip_source(fd, 4);
    std::string got;
    for (int i = 0; i < 3 + round * 10; ++i) {
      auto run = src->next();
      ASSERT_TRUE(run.has_value());
      got.append(run->data, run->size);
    }
    EXPECT_EQ(got, text.substr(0, got.size()));
  }
  std::remove(path.c_str());
}
