#include "gmerge/output_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "gmerge/deflate_segment.hpp"
#include "module/interrupt.hpp"
#include "module/worker_pool.hpp"

namespace korvex {
namespace {

// How long one wait for a FIFO's reader, or for room in a pipe, lasts before signals are checked.
constexpr int kWaitSliceMs = 20;

constexpr unsigned char kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF};

bool is_fifo(const std::string& path) {
  struct stat st;
  const int saved = errno;
  const bool fifo = ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  errno = saved;
  return fifo;
}

void put_le32(unsigned char* p, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

}  // namespace

// The compressor of a gzip file. With a pool, a round of whole segments is compressed in the
// background (`round`, on a helper thread that runs the pool) while the caller goes on appending
// to `input`; the round is collected, in order, before the next one starts and before any flush.
struct OutputFile::Gzip {
  WorkerPool* pool = nullptr;
  std::string input;                   // uncompressed bytes not compressed yet
  std::vector<DeflateSegment> pieces;  // a round of segments, reused
  std::string unwritten;               // compressed bytes not in the file yet (the header first)
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint32_t size = 0;  // uncompressed bytes modulo 2^32

  std::string round;          // the whole segments being compressed in the background
  std::thread helper;         // runs the pool on `round` while joinable
  bool round_failed = false;  // the helper's pool run threw (std::bad_alloc)

  ~Gzip() { wait(); }

  // Waits for the round in the background, if any.
  void wait() {
    if (helper.joinable()) helper.join();
  }

  // Compresses segments [0, count) of `data` (the last one `rest` bytes when not zero) into
  // `pieces`, on the pool when there is one and more than one segment.
  void compress(const std::string& data, std::size_t count, std::size_t rest) {
    if (pieces.size() < count) pieces.resize(count);
    auto work = [&](std::size_t i, std::size_t /*worker*/) {
      const bool last_partial = rest > 0 && i + 1 == count;
      compress_segment(data.data() + i * kSegmentBytes, last_partial ? rest : kSegmentBytes,
                       pieces[i]);
    };
    if (pool && count > 1)
      pool->run(count, WorkerPool::TaskFn(work));
    else
      for (std::size_t i = 0; i < count; ++i) work(i, 0);
  }

  // Appends segments [0, count) of `pieces` to the stream. False when one of them failed.
  bool take(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      if (pieces[i].bytes.empty()) return false;
    for (std::size_t i = 0; i < count; ++i) {
      const DeflateSegment& p = pieces[i];
      crc = crc32_combine(crc, p.crc, static_cast<z_off_t>(p.length));
      size += static_cast<std::uint32_t>(p.length);
      unwritten.append(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
    }
    return true;
  }

  // Collects the round in the background into `unwritten`. False when it failed; its bytes are
  // then put back in front of the input, so nothing is lost and the next attempt starts there.
  bool collect() {
    if (!helper.joinable()) return true;
    helper.join();
    const std::size_t count = round.size() / kSegmentBytes;
    if (round_failed || !take(count)) {
      input.insert(0, round);
      round.clear();
      return false;
    }
    round.clear();
    return true;
  }
};

Status write_fully(int fd, const char* data, std::size_t n, std::size_t& written) {
  written = 0;
  while (written < n) {
    // write(2) moves at most about 2 GiB per call on Linux; larger requests just come back short.
    const ssize_t got = ::write(fd, data + written, std::min<std::size_t>(n - written, INT_MAX));
    if (got < 0) {
      // A pipe or FIFO is written without blocking: while its reader lags, wait for room with
      // other threads running, and give up when Ctrl-C says so.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (wait_ready(fd, POLLOUT, kWaitSliceMs)) return io_failure(os_error_text(EINTR));
        continue;
      }
      if (errno == EINTR && !stop_after_interrupt()) continue;
      return io_failure(os_error_text(errno));
    }
    written += static_cast<std::size_t>(got);
  }
  return {};
}

OutputFile::Encoding OutputFile::encoding_for(std::string_view path) {
  return path.ends_with(".gz") ? Encoding::Gzip : Encoding::Plain;
}

Result<OutputFile> OutputFile::create(const std::string& path, Encoding encoding,
                                      WorkerPool* pool) {
  if (path.find('\0') != std::string::npos)
    return io_failure("file name contained an unexpected NUL byte");
  std::unique_ptr<Gzip> gzip;
  if (encoding == Encoding::Gzip) {
    gzip = std::make_unique<Gzip>();
    gzip->pool = pool;
    gzip->unwritten.assign(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader);
  }
  // Opened without blocking: open(2) of a FIFO for writing would otherwise wait, with no way out,
  // until a reader opens it. A FIFO without a reader yet (ENXIO) is tried again every slice while
  // other threads run, until a reader comes (`out.vcf.gz` piped into another program) or Ctrl-C.
  int fd;
  for (;;) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0) break;
    if (errno == ENXIO && is_fifo(path)) {  // (a socket or a device without its driver: refused)
      if (wait_ready(-1, 0, kWaitSliceMs)) return io_failure(os_error_text(EINTR));
      continue;
    }
    if (errno == EINTR && !stop_after_interrupt()) continue;
    return io_failure(os_error_text(errno));
  }
  FileDescriptor owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return io_failure(os_error_text(errno));
  // A regular file (or a device) is written with ordinary blocking writes; a pipe, FIFO or socket
  // stays non-blocking, and write_fully waits for room in it.
  if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
      return io_failure(os_error_text(errno));
  }
  return OutputFile(std::move(owned), std::move(gzip));
}

OutputFile::OutputFile(FileDescriptor fd, std::unique_ptr<Gzip> gzip)
    : fd_(std::move(fd)),
      creator_(::getpid()),
      buffer_(new char[kBufferBytes]),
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
  // Larger than the whole buffer: straight through (gzip: to the compressor's input, whole). A
  // failed write of a plain file loses the rest of this piece only.
  if (gzip_) return queue_input(bytes.data(), bytes.size());
  std::size_t written = 0;
  return write_fully(fd_.get(), bytes.data(), bytes.size(), written);
}

Status OutputFile::write_buffer() {
  if (used_ == 0) return {};
  if (gzip_) return queue_input(buffer_.get(), std::exchange(used_, 0));
  std::size_t done = 0;
  Status st = write_fully(fd_.get(), buffer_.get(), used_, done);
  // Keep what was not taken, in order, for the next attempt.
  std::memmove(buffer_.get(), buffer_.get() + done, used_ - done);
  used_ -= done;
  return st;
}

Status OutputFile::write_compressed() {
  std::string& out = gzip_->unwritten;
  std::size_t written = 0;
  Status st = write_fully(fd_.get(), out.data(), out.size(), written);
  out.erase(0, written);
  return st;
}

Status OutputFile::queue_input(const char* bytes, std::size_t n) {
  Gzip& gz = *gzip_;
  gz.input.append(bytes, n);
  const std::size_t round =
      kSegmentBytes * (gz.pool ? std::max<std::size_t>(gz.pool->size(), 1) : 1);
  if (gz.input.size() < round) return {};
  if (!gz.pool) return compress_pending(Tail::None);
  // With a pool: the previous round goes to the file, and the whole segments of the input are
  // compressed in the background while the caller goes on appending. The segments and their
  // order are those of compressing them here.
  if (!gz.collect()) return io_failure("gzip compressor failed");
  const std::size_t whole = gz.input.size() / kSegmentBytes * kSegmentBytes;
  gz.round.assign(gz.input, 0, whole);
  gz.input.erase(0, whole);
  gz.round_failed = false;
  try {
    gz.helper = std::thread([&gz] {
      try {
        gz.compress(gz.round, gz.round.size() / kSegmentBytes, 0);
      } catch (...) {  // std::bad_alloc, rethrown by the pool's run
        gz.round_failed = true;
      }
    });
  } catch (const std::system_error&) {
    // No thread to spare: this round is compressed here.
    gz.input.insert(0, gz.round);
    gz.round.clear();
    return compress_pending(Tail::None);
  }
  return write_compressed();
}

Status OutputFile::compress_pending(Tail tail) {
  Gzip& gz = *gzip_;
  if (!gz.collect()) return io_failure("gzip compressor failed");
  const std::size_t full = gz.input.size() / kSegmentBytes;
  const std::size_t rest = gz.input.size() - full * kSegmentBytes;
  const std::size_t count = full + (tail != Tail::None && rest > 0 ? 1 : 0);
  if (count > 0) {
    gz.compress(gz.input, count, count > full ? rest : 0);
    // A failed segment consumes nothing of the input.
    if (!gz.take(count)) return io_failure("gzip compressor failed");
    gz.input.erase(0, std::min(gz.input.size(), count * kSegmentBytes));
  }
  if (tail == Tail::Finish) {
    unsigned char end[sizeof kFinalEmptyBlock + 8];
    std::memcpy(end, kFinalEmptyBlock, sizeof kFinalEmptyBlock);
    put_le32(end + sizeof kFinalEmptyBlock, static_cast<std::uint32_t>(gz.crc));
    put_le32(end + sizeof kFinalEmptyBlock + 4, gz.size);
    gz.unwritten.append(reinterpret_cast<const char*>(end), sizeof end);
  }
  return write_compressed();
}

Status OutputFile::flush() {
  if (Status st = write_buffer(); !st) return st;
  if (!gzip_) return {};
  return compress_pending(Tail::Sync);
}

Status OutputFile::finish() {
  if (!is_open()) return {};
  Status st = write_buffer();
  // As flush(), then the end of the stream and the trailer.
  if (st && gzip_) st = compress_pending(Tail::Finish);
  // close(2) can report a delayed write error (NFS, quotas); the descriptor is gone either way.
  const int fd = fd_.release();
  gzip_.reset();
  used_ = 0;
  if (::close(fd) != 0 && errno != EINTR && st) st = io_failure(os_error_text(errno));
  return st;
}

void OutputFile::abandon() {
  fd_.reset();
  // A process forked while a round was compressed in the background has no such thread: its
  // copy of the compressor is left alone (waiting for the thread would never end).
  if (gzip_ && gzip_->helper.joinable() && ::getpid() != creator_) (void)gzip_.release();
  gzip_.reset();
  used_ = 0;
}

}  // namespace korvex
