#include "gmerge/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "module/worker_pool.hpp"

namespace korvex {
namespace {

// Compressed bytes are gathered here before they are written to the file.
constexpr std::size_t kCompressedBytes = std::size_t{64} << 10;
// Largest input handed to one deflate call (its counters are 32-bit).
constexpr std::size_t kMaxDeflateInput = std::size_t{1} << 30;

constexpr unsigned char kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF};

void put_le32(unsigned char* p, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

}  // namespace

namespace {

// The deflate window: a segment is primed with at most this many bytes before it.
constexpr std::size_t kWindowBytes = std::size_t{32} << 10;

// One compressed segment of a segmented gzip file.
struct Piece {
  std::vector<unsigned char> out;
  uLong crc = 0;
  std::size_t len = 0;
  bool ok = false;
};

// Compresses [data, data + len) as a continuation of a raw deflate stream whose last `dict_len`
// bytes were [dict, dict + dict_len), ended by a sync flush (and, when `last`, then by the end of
// the stream).
void compress_piece(const char* dict, std::size_t dict_len, const char* data, std::size_t len,
                    bool last, Piece& piece) {
  piece.ok = false;
  piece.len = len;
  piece.crc = crc32_z(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data), len);
  z_stream s{};
  if (deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  if (dict_len > 0 &&
      deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(dict), static_cast<uInt>(dict_len)) != Z_OK) {
    deflateEnd(&s);
    return;
  }
  // Room for the worst case plus the flush markers; grown if deflate still asks for more.
  piece.out.resize(deflateBound(&s, len) + 64);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  s.avail_in = static_cast<uInt>(len);
  std::size_t produced = 0;
  // Every segment ends with a sync flush; the last one then ends the stream (as finishing a file
  // flushes it first).
  bool synced = false;
  for (;;) {
    s.next_out = piece.out.data() + produced;
    s.avail_out = static_cast<uInt>(piece.out.size() - produced);
    const int rc = deflate(&s, synced ? Z_FINISH : Z_SYNC_FLUSH);
    produced = piece.out.size() - s.avail_out;
    if (rc == Z_STREAM_ERROR) break;
    if (synced ? rc == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0)) {
      if (!last || synced) {
        piece.ok = true;
        break;
      }
      synced = true;
      continue;
    }
    piece.out.resize(piece.out.size() * 2);
  }
  piece.out.resize(produced);
  deflateEnd(&s);
}

// Input of a segmented gzip file that is not compressed yet, after up to 32 KiB already
// compressed (the next segment's dictionary).
struct Segments {
  WorkerPool* pool = nullptr;
  std::string input;     // [dictionary][pending]
  std::size_t dict = 0;  // bytes of dictionary at the front of input
  std::vector<Piece> pieces;
  bool broken = false;   // a write failed: the stream cannot be continued
};

}  // namespace

// The compressor of a gzip file. Heap-held: zlib keeps a pointer back to the z_stream.
struct OutputFile::Gzip {
  std::unique_ptr<Segments> segments;  // segmented mode
  z_stream strm{};
  uLong crc = 0;
  std::uint32_t size = 0;  // uncompressed bytes modulo 2^32
  std::unique_ptr<unsigned char[]> out{new unsigned char[kCompressedBytes]};
  std::size_t out_used = 0;  // compressed bytes waiting to be written (the header first)

  Gzip() {
    crc = crc32(0L, Z_NULL, 0);
    std::memcpy(out.get(), kGzipHeader, sizeof kGzipHeader);
    out_used = sizeof kGzipHeader;
  }
  ~Gzip() { deflateEnd(&strm); }
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;
};

Status write_fully(int fd, const char* data, std::size_t n, std::size_t& written) {
  written = 0;
  while (written < n) {
    // write(2) moves at most about 2 GiB per call on Linux; larger requests just come back short.
    const ssize_t got = ::write(fd, data + written, std::min<std::size_t>(n - written, INT_MAX));
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_failure(os_error_text(errno));
    }
    written += static_cast<std::size_t>(got);
  }
  return {};
}

OutputFile::Encoding OutputFile::encoding_for(std::string_view path) {
  return path.ends_with(".gz") ? Encoding::Gzip : Encoding::Plain;
}

Result<OutputFile> OutputFile::create(const std::string& path, Encoding encoding, bool segmented,
                                      WorkerPool* pool) {
  if (path.find('\0') != std::string::npos)
    return io_failure("file name contained an unexpected NUL byte");
  std::unique_ptr<Gzip> gzip;
  if (encoding == Encoding::Gzip) {
    gzip = std::make_unique<Gzip>();
    // Raw deflate (negative window bits): the header and trailer are written here.
    if (deflateInit2(&gzip->strm, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return io_failure("cannot initialise the gzip compressor");
    if (segmented) {
      gzip->segments = std::make_unique<Segments>();
      gzip->segments->pool = pool;
    }
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_failure(os_error_text(errno));
  return OutputFile(FileDescriptor(fd), std::move(gzip));
}

OutputFile::OutputFile(FileDescriptor fd, std::unique_ptr<Gzip> gzip)
    : fd_(std::move(fd)), creator_(::getpid()), buffer_(new char[kBufferBytes]),
      gzip_(std::move(gzip)) {}

OutputFile::OutputFile(OutputFile&&) noexcept = default;

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (is_open()) (void)finish();
    fd_ = std::move(other.fd_);
    creator_ = other.creator_;
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
    gzip_ = std::move(other.gzip_);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (!is_open()) return;
  if (::getpid() == creator_)
    (void)finish();
  else
    abandon();
}

Status OutputFile::append_slow(std::string_view bytes) {
  if (Status st = write_buffer(); !st) return st;
  if (bytes.size() <= room()) return append(bytes);
  // Larger than the whole buffer: straight through. A failure loses the rest of this piece only.
  if (gzip_ && gzip_->segments) return queue_segment_input(bytes.data(), bytes.size());
  if (gzip_) {
    std::size_t consumed = 0;
    return deflate_bytes(bytes.data(), bytes.size(), Z_NO_FLUSH, consumed);
  }
  std::size_t written = 0;
  return write_fully(fd_.get(), bytes.data(), bytes.size(), written);
}

Status OutputFile::write_buffer() {
  if (used_ == 0) return {};
  if (gzip_ && gzip_->segments) {
    const std::size_t n = std::exchange(used_, 0);
    return queue_segment_input(buffer_.get(), n);
  }
  std::size_t done = 0;
  Status st = gzip_ ? deflate_bytes(buffer_.get(), used_, Z_NO_FLUSH, done)
                    : write_fully(fd_.get(), buffer_.get(), used_, done);
  // Keep what was not taken, in order, for the next attempt.
  std::memmove(buffer_.get(), buffer_.get() + done, used_ - done);
  used_ -= done;
  return st;
}

Status OutputFile::deflate_bytes(const char* bytes, std::size_t n, int mode, std::size_t& consumed) {
  Gzip& gz = *gzip_;
  consumed = 0;
  Status st;
  for (;;) {
    const std::size_t piece = std::min(n - consumed, kMaxDeflateInput);
    gz.strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes + consumed));
    gz.strm.avail_in = static_cast<uInt>(piece);
    const int piece_mode = consumed + piece == n ? mode : Z_NO_FLUSH;
    int rc = Z_OK;
    for (;;) {
      if (gz.out_used == kCompressedBytes) {
        st = write_compressed();
        if (!st) break;
      }
      gz.strm.next_out = gz.out.get() + gz.out_used;
      gz.strm.avail_out = static_cast<uInt>(kCompressedBytes - gz.out_used);
      rc = deflate(&gz.strm, piece_mode);
      gz.out_used = kCompressedBytes - gz.strm.avail_out;
      if (rc == Z_STREAM_ERROR) {
        st = io_failure("gzip compressor failed");
        break;
      }
      if (rc == Z_STREAM_END) break;
      if (piece_mode == Z_FINISH) continue;  // until the end of the stream
      // Input consumed; a sync flush is complete once deflate leaves output space unused.
      if (gz.strm.avail_in == 0 && (piece_mode == Z_NO_FLUSH || gz.strm.avail_out != 0)) break;
    }
    const std::size_t taken = piece - gz.strm.avail_in;
    // (crc32_z with a null buffer would return the initial value instead of leaving it alone.)
    if (taken > 0) gz.crc = crc32_z(gz.crc, reinterpret_cast<const Bytef*>(bytes + consumed), taken);
    gz.size += static_cast<std::uint32_t>(taken);
    consumed += taken;
    if (!st || consumed == n) return st;
  }
}

Status OutputFile::write_compressed() {
  Gzip& gz = *gzip_;
  std::size_t written = 0;
  Status st = write_fully(fd_.get(), reinterpret_cast<const char*>(gz.out.get()), gz.out_used, written);
  std::memmove(gz.out.get(), gz.out.get() + written, gz.out_used - written);
  gz.out_used -= written;
  return st;
}

Status OutputFile::queue_segment_input(const char* bytes, std::size_t n) {
  Segments& sg = *gzip_->segments;
  if (sg.broken) return io_failure("gzip stream ended by an earlier write failure");
  sg.input.append(bytes, n);
  const std::size_t round = kSegmentBytes * (sg.pool ? std::max<std::size_t>(sg.pool->size(), 1) : 1);
  if (sg.input.size() - sg.dict < round) return {};
  return compress_segments(Tail::None);
}

Status OutputFile::compress_segments(Tail tail) {
  Gzip& gz = *gzip_;
  Segments& sg = *gz.segments;
  if (sg.broken) return io_failure("gzip stream ended by an earlier write failure");
  const std::size_t pending = sg.input.size() - sg.dict;
  const std::size_t full = pending / kSegmentBytes;
  const std::size_t rest = pending - full * kSegmentBytes;
  const bool with_rest = tail == Tail::Finish || (tail == Tail::Sync && rest > 0);
  const std::size_t count = full + (with_rest ? 1 : 0);
  if (count > 0) {
    sg.pieces.resize(count);
    auto work = [&](std::size_t i, std::size_t /*worker*/) {
      const std::size_t start = sg.dict + i * kSegmentBytes;
      const std::size_t len = i < full ? kSegmentBytes : rest;
      const std::size_t dict_len = std::min(start, kWindowBytes);
      compress_piece(sg.input.data() + start - dict_len, dict_len, sg.input.data() + start, len,
                     tail == Tail::Finish && i == full, sg.pieces[i]);
    };
    if (sg.pool && count > 1)
      sg.pool->run(count, WorkerPool::TaskFn(work));
    else
      for (std::size_t i = 0; i < count; ++i) work(i, 0);
  }
  // The gzip header (still in the compressed buffer) goes first, then the segments in order.
  Status st = write_compressed();
  for (std::size_t i = 0; st && i < count; ++i) {
    Piece& p = sg.pieces[i];
    if (!p.ok) {
      st = io_failure("gzip compressor failed");
      break;
    }
    gz.crc = crc32_combine(gz.crc, p.crc, static_cast<z_off_t>(p.len));
    gz.size += static_cast<std::uint32_t>(p.len);
    std::size_t written = 0;
    st = write_fully(fd_.get(), reinterpret_cast<const char*>(p.out.data()), p.out.size(), written);
  }
  if (!st) {
    sg.broken = true;
    return st;
  }
  // Keep the last 32 KiB compressed as the next segment's dictionary, then what is still pending.
  const std::size_t done = sg.dict + full * kSegmentBytes + (with_rest ? rest : 0);
  const std::size_t keep_from = done - std::min(done, kWindowBytes);
  sg.input.erase(0, keep_from);
  sg.dict = done - keep_from;
  return {};
}

Status OutputFile::flush() {
  if (Status st = write_buffer(); !st) return st;
  if (!gzip_) return {};
  if (gzip_->segments) return compress_segments(Tail::Sync);
  std::size_t consumed = 0;
  if (Status st = deflate_bytes(nullptr, 0, Z_SYNC_FLUSH, consumed); !st) return st;
  return write_compressed();
}

Status OutputFile::finish() {
  if (!is_open()) return {};
  Status st = write_buffer();
  if (st && gzip_) {
    // As flush() then the end of the stream: a sync flush before the final block.
    std::size_t consumed = 0;
    if (gzip_->segments) {
      st = compress_segments(Tail::Finish);
    } else {
      st = deflate_bytes(nullptr, 0, Z_SYNC_FLUSH, consumed);
      if (st) st = deflate_bytes(nullptr, 0, Z_FINISH, consumed);
    }
    if (st && gzip_->out_used + 8 > kCompressedBytes) st = write_compressed();
    if (st) {
      Gzip& gz = *gzip_;
      put_le32(gz.out.get() + gz.out_used, static_cast<std::uint32_t>(gz.crc));
      put_le32(gz.out.get() + gz.out_used + 4, gz.size);
      gz.out_used += 8;
      st = write_compressed();
    }
  }
  // close(2) can report a delayed write error (NFS, quotas); the descriptor is gone either way.
  const int fd = fd_.release();
  gzip_.reset();
  used_ = 0;
  if (::close(fd) != 0 && errno != EINTR && st) st = io_failure(os_error_text(errno));
  return st;
}

void OutputFile::abandon() {
  fd_.reset();
  gzip_.reset();
  used_ = 0;
}

}  // namespace korvex
