#include "gmerge/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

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

// The compressor of a gzip file. Heap-held: zlib keeps a pointer back to the z_stream.
struct OutputFile::Gzip {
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

Result<OutputFile> OutputFile::create(const std::string& path, Encoding encoding) {
  if (path.find('\0') != std::string::npos)
    return io_failure("file name contained an unexpected NUL byte");
  std::unique_ptr<Gzip> gzip;
  if (encoding == Encoding::Gzip) {
    gzip = std::make_unique<Gzip>();
    // Raw deflate (negative window bits): the header and trailer are written here.
    if (deflateInit2(&gzip->strm, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return io_failure("cannot initialise the gzip compressor");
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
  if (gzip_) {
    std::size_t consumed = 0;
    return deflate_bytes(bytes.data(), bytes.size(), Z_NO_FLUSH, consumed);
  }
  std::size_t written = 0;
  return write_fully(fd_.get(), bytes.data(), bytes.size(), written);
}

Status OutputFile::write_buffer() {
  if (used_ == 0) return {};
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

Status OutputFile::flush() {
  if (Status st = write_buffer(); !st) return st;
  if (!gzip_) return {};
  std::size_t consumed = 0;
  if (Status st = deflate_bytes(nullptr, 0, Z_SYNC_FLUSH, consumed); !st) return st;
  return write_compressed();
}

Status OutputFile::finish() {
  if (!is_open()) return {};
  Status st = write_buffer();
  if (st && gzip_) {
    std::size_t consumed = 0;
    st = deflate_bytes(nullptr, 0, Z_FINISH, consumed);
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
