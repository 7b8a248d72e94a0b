#include "gmerge/deflate_segment.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <climits>
#include <memory>

namespace korvex {
namespace {

// ---- walking deflate blocks
// ----------------------------------------------------------------------

// Bits of the stream, least significant bit of each byte first.
class BitReader {
 public:
  BitReader(const unsigned char* data, std::size_t length)
      : data_(data), length_(length), bits_(static_cast<std::uint64_t>(length) * 8) {}

  std::uint64_t position() const { return pos_; }
  std::uint64_t remaining() const { return bits_ - pos_; }

  // The next n (<= 16) bits as a number, the first bit lowest, without taking them; zeros past
  // the end.
  unsigned peek(int n) const {
    const std::size_t byte = static_cast<std::size_t>(pos_ >> 3);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3 && byte + k < length_; ++k)
      v |= static_cast<std::uint32_t>(data_[byte + k]) << (8 * k);
    return (v >> (pos_ & 7)) & ((1u << n) - 1);
  }
  void skip(int n) { pos_ += static_cast<std::uint64_t>(n); }

  // The next n (<= 16) bits as a number, the first bit lowest. False past the end.
  bool take(int n, unsigned& value) {
    if (pos_ + static_cast<std::uint64_t>(n) > bits_) return false;
    value = peek(n);
    pos_ += static_cast<std::uint64_t>(n);
    return true;
  }

  // Skips to the next byte boundary, then `bytes` whole bytes.
  bool skip_bytes(std::uint64_t bytes) {
    pos_ = (pos_ + 7) & ~std::uint64_t{7};
    if (pos_ + bytes * 8 > bits_) return false;
    pos_ += bytes * 8;
    return true;
  }

 private:
  const unsigned char* data_;
  std::size_t length_;
  std::uint64_t bits_;
  std::uint64_t pos_ = 0;
};

// Codes up to kFastBits long are decoded by one table lookup on the next kFastBits bits.
constexpr int kFastBits = 9;

// A canonical Huffman code: how many codes each length has, and the symbols in code order; and
// `fast`, indexed by the next kFastBits bits of the stream: (length << 9) | symbol of the code
// they start with when it is at most kFastBits long, else 0.
struct HuffmanCode {
  unsigned short count[16] = {};
  unsigned short symbol[288] = {};
  unsigned short fast[1 << kFastBits] = {};
};

// Builds the code of `n` symbols from their code lengths (0: unused). False when the lengths
// over-subscribe the code space; an incomplete code is accepted (a code that is never complete,
// such as a single distance code, is legal), and a bit pattern outside it fails when decoded.
bool build_code(HuffmanCode& code, const unsigned char* lengths, int n) {
  for (unsigned short& c : code.count) c = 0;
  for (int s = 0; s < n; ++s) ++code.count[lengths[s]];
  code.count[0] = 0;
  int left = 1;
  for (int len = 1; len < 16; ++len) {
    left = left * 2 - code.count[len];
    if (left < 0) return false;
  }
  unsigned short offset[16] = {};
  for (int len = 1; len < 15; ++len) offset[len + 1] = offset[len] + code.count[len];
  for (int s = 0; s < n; ++s)
    if (lengths[s] != 0) code.symbol[offset[lengths[s]]++] = static_cast<unsigned short>(s);
  // The canonical code of each symbol (first bit most significant), stored bit-reversed as the
  // stream holds it, repeated over every value of the bits after it.
  for (unsigned short& f : code.fast) f = 0;
  unsigned next[16] = {};
  for (int len = 1, c = 0; len < 16; ++len) {
    c = (c + code.count[len - 1]) << 1;
    next[len] = static_cast<unsigned>(c);
  }
  for (int s = 0; s < n; ++s) {
    const int len = lengths[s];
    if (len == 0) continue;
    const unsigned c = next[len]++;
    if (len > kFastBits) continue;
    unsigned reversed = 0;
    for (int b = 0; b < len; ++b) reversed |= ((c >> b) & 1u) << (len - 1 - b);
    for (unsigned high = 0; high < (1u << (kFastBits - len)); ++high)
      code.fast[reversed | (high << len)] = static_cast<unsigned short>((len << 9) | s);
  }
  return true;
}

// The next symbol of `code` (codes are stored first bit first): by the table when the code is
// short, else its bits read one at a time. -1 for a pattern outside the code or the end of the
// data.
int decode_symbol(BitReader& in, const HuffmanCode& code) {
  const unsigned entry = code.fast[in.peek(kFastBits)];
  if (entry != 0 && (entry >> 9) <= in.remaining()) {
    in.skip(static_cast<int>(entry >> 9));
    return static_cast<int>(entry & 511u);
  }
  int value = 0, first = 0, index = 0;
  for (int len = 1; len < 16; ++len) {
    unsigned bit;
    if (!in.take(1, bit)) return -1;
    value |= static_cast<int>(bit);
    const int count = code.count[len];
    if (value - first < count) return code.symbol[index + value - first];
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return -1;
}

// Extra bits after the length symbols 257..285 and the distance symbols 0..29.
constexpr unsigned char kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                            2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr unsigned char kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                              6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Steps over the symbols of a Huffman-coded block up to and including its end-of-block code.
bool skip_coded_symbols(BitReader& in, const HuffmanCode& lit, const HuffmanCode& dist) {
  for (;;) {
    const int sym = decode_symbol(in, lit);
    if (sym < 0 || sym > 285) return false;
    if (sym < 256) continue;
    if (sym == 256) return true;
    unsigned extra;
    if (!in.take(kLengthExtra[sym - 257], extra)) return false;
    const int d = decode_symbol(in, dist);
    if (d < 0 || d > 29 || !in.take(kDistanceExtra[d], extra)) return false;
  }
}

bool skip_fixed_block(BitReader& in) {
  static const struct Fixed {
    HuffmanCode lit, dist;
    Fixed() {
      unsigned char lengths[288];
      for (int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
      build_code(lit, lengths, 288);
      for (int s = 0; s < 30; ++s) lengths[s] = 5;
      build_code(dist, lengths, 30);
    }
  } fixed;
  return skip_coded_symbols(in, fixed.lit, fixed.dist);
}

bool skip_dynamic_block(BitReader& in) {
  unsigned hlit, hdist, hclen;
  if (!in.take(5, hlit) || !in.take(5, hdist) || !in.take(4, hclen)) return false;
  hlit += 257;
  hdist += 1;
  hclen += 4;
  if (hlit > 286 || hdist > 30) return false;
  static constexpr unsigned char kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};
  unsigned char lengths[320] = {};
  for (unsigned i = 0; i < hclen; ++i) {
    unsigned len;
    if (!in.take(3, len)) return false;
    lengths[kOrder[i]] = static_cast<unsigned char>(len);
  }
  HuffmanCode lencode;
  if (!build_code(lencode, lengths, 19)) return false;
  const unsigned total = hlit + hdist;
  for (unsigned i = 0; i < total;) {
    const int sym = decode_symbol(in, lencode);
    if (sym < 0) return false;
    if (sym < 16) {
      lengths[i++] = static_cast<unsigned char>(sym);
      continue;
    }
    unsigned repeat;
    unsigned char value = 0;
    if (sym == 16) {
      if (i == 0 || !in.take(2, repeat)) return false;
      value = lengths[i - 1];
      repeat += 3;
    } else if (sym == 17) {
      if (!in.take(3, repeat)) return false;
      repeat += 3;
    } else {
      if (!in.take(7, repeat)) return false;
      repeat += 11;
    }
    if (i + repeat > total) return false;
    while (repeat-- > 0) lengths[i++] = value;
  }
  if (lengths[256] == 0) return false;  // no end-of-block code
  HuffmanCode lit, dist;
  if (!build_code(lit, lengths, static_cast<int>(hlit)) ||
      !build_code(dist, lengths + hlit, static_cast<int>(hdist)))
    return false;
  return skip_coded_symbols(in, lit, dist);
}

// ---- compressing
// ---------------------------------------------------------------------------------

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// zlib at level 6 with a sync flush: non-final blocks ending with the marker directly. Used only
// when libdeflate's output cannot be walked (it always can; this keeps the stream sound anyway).
bool zlib_segment(const char* data, std::size_t length, std::vector<unsigned char>& out) {
  z_stream s{};
  if (deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&s, length) + 16);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  s.avail_in = static_cast<uInt>(length);
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&s, Z_SYNC_FLUSH);
  const bool ok = rc == Z_OK && s.avail_in == 0 && s.avail_out != 0;
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return ok;
}

}  // namespace

bool deflate_block_walk(const unsigned char* data, std::size_t length, DeflateWalk& walk) {
  BitReader in(data, length);
  for (;;) {
    const std::uint64_t header = in.position();
    unsigned final_flag, type;
    if (!in.take(1, final_flag) || !in.take(2, type)) return false;
    bool ok = false;
    if (type == 0) {
      unsigned len, nlen;
      ok = in.skip_bytes(0) && in.take(16, len) && in.take(16, nlen) && (len ^ 0xFFFFu) == nlen &&
           in.skip_bytes(len);
    } else if (type == 1) {
      ok = skip_fixed_block(in);
    } else if (type == 2) {
      ok = skip_dynamic_block(in);
    }
    if (!ok) return false;
    if (final_flag) {
      walk.final_block_bit = header;
      walk.end_bit = in.position();
      return true;
    }
  }
}

void compress_segment(const char* data, std::size_t length, DeflateSegment& out) {
  out.length = length;
  out.crc = libdeflate_crc32(0, data, length);
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
  if (!compressor) compressor.reset(libdeflate_alloc_compressor(6));
  std::vector<unsigned char>& bytes = out.bytes;
  std::size_t size = 0;
  if (compressor && length <= static_cast<std::size_t>(INT_MAX)) {
    // Compressed into a buffer of the thread's that keeps its size (a vector grown again to the
    // bound for every segment would clear a segment's worth of memory each time), then copied.
    thread_local std::vector<unsigned char> scratch;
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), length);
    if (scratch.size() < bound) scratch.resize(bound);
    size = libdeflate_deflate_compress(compressor.get(), data, length, scratch.data(), bound);
    bytes.reserve(size + 5);
    bytes.assign(scratch.data(), scratch.data() + size);
  }
  DeflateWalk walk;
  // The stream must end with its final block, and the bits after it (up to the byte boundary)
  // must be zeros, as the marker below starts in them.
  if (size == 0 || !deflate_block_walk(bytes.data(), size, walk) ||
      (walk.end_bit + 7) / 8 != size ||
      (walk.end_bit % 8 != 0 && (bytes[size - 1] >> (walk.end_bit % 8)) != 0)) {
    if (!zlib_segment(data, length, bytes)) bytes.clear();  // empty: the caller fails the write
    return;
  }
  bytes[walk.final_block_bit / 8] &=
      static_cast<unsigned char>(~(1u << (walk.final_block_bit % 8)));
  // The empty stored block: its 3-bit header (zeros) and the padding to the byte boundary, then
  // LEN 0000 and NLEN FFFF. The header starts in the free bits of the last byte when 3 fit there;
  // otherwise it runs into one more zero byte.
  const unsigned free_bits = static_cast<unsigned>(size * 8 - walk.end_bit);
  bytes.resize(size);
  if (free_bits < 3) bytes.push_back(0x00);
  for (unsigned char b : {0x00, 0x00, 0xFF, 0xFF}) bytes.push_back(b);
}

}  // namespace korvex
