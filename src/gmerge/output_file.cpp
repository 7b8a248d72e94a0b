#include "gmerge/output_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "gmerge/deflate_segment.hpp"
#include "module/interrupt.hpp"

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

// The compressor of a gzip file. With background threads, every whole segment of the input is
// handed to them as soon as it is complete (`jobs`, in stream order) while the caller goes on
// appending; finished segments are taken from the front of `jobs`, in order, whenever the caller
// comes by, and the caller waits only when kJobsPerThread segments per thread are in flight. The
// threads never wait for the caller between segments and the caller never waits for a whole
// round, so formatting and compressing overlap as far as the processors allow. A caller that
// would wait compresses a segment no thread has taken yet instead.
struct OutputFile::Gzip {
  static constexpr std::size_t kJobsPerThread = 3;

  struct Job {
    std::string data;  // the segment's uncompressed bytes
    DeflateSegment out;
    bool taken = false;   // under `mutex`: a thread took it
    bool done = false;    // under `mutex`: its thread finished it
    bool failed = false;  // compressing threw (std::bad_alloc)
  };

  std::size_t n_threads = 0;  // background threads asked for (0: compress on the caller)
  std::string input;          // uncompressed bytes not handed to the compressor yet
  std::string unwritten;      // compressed bytes not in the file yet (the header first)
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint32_t size = 0;  // uncompressed bytes modulo 2^32

  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable work_ready, job_done;
  std::deque<std::unique_ptr<Job>> jobs;    // handed out, in stream order
  std::deque<Job*> todo;                    // not taken by a thread yet, in stream order
  std::vector<std::unique_ptr<Job>> spare;  // finished jobs whose buffers are reused
  bool stopping = false;

  std::vector<DeflateSegment> pieces;  // segments compressed on the caller, reused

  ~Gzip() { stop(); }

  // Ends the background threads: those at work finish their segment first.
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work_ready.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
  }

  void work() {
    for (;;) {
      Job* job;
      {
        std::unique_lock lock(mutex);
        work_ready.wait(lock, [&] { return stopping || !todo.empty(); });
        if (stopping) return;
        job = todo.front();
        todo.pop_front();
        job->taken = true;
      }
      run(*job);
    }
  }

  // Starts the background threads on first use; false when none could be started (the caller
  // then compresses). Fewer than asked for are used as they are.
  bool started() {
    if (!threads.empty()) return true;
    if (n_threads == 0) return false;
    for (std::size_t i = 0; i < n_threads; ++i) {
      try {
        threads.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    if (threads.empty()) n_threads = 0;
    return !threads.empty();
  }

  // Hands the whole segments of `input` to the background threads.
  void hand_out() {
    const std::size_t whole = input.size() / kSegmentBytes;
    if (whole == 0) return;
    std::vector<std::unique_ptr<Job>> fresh;
    for (std::size_t i = 0; i < whole; ++i) {
      std::unique_ptr<Job> job;
      if (!spare.empty()) {
        job = std::move(spare.back());
        spare.pop_back();
        job->taken = job->done = job->failed = false;
      } else {
        job = std::make_unique<Job>();
      }
      if (whole == 1) {
        // The usual case: the input becomes the job's data without a copy, and the input takes
        // over the job's old buffer with the few bytes past the segment.
        job->data.swap(input);
        input.assign(job->data, kSegmentBytes);
        job->data.resize(kSegmentBytes);
      } else {
        job->data.assign(input, i * kSegmentBytes, kSegmentBytes);
      }
      fresh.push_back(std::move(job));
    }
    if (whole > 1) input.erase(0, whole * kSegmentBytes);
    {
      std::lock_guard lock(mutex);
      for (auto& job : fresh) {
        todo.push_back(job.get());
        jobs.push_back(std::move(job));
      }
    }
    work_ready.notify_all();
  }

  // Appends one compressed segment to the stream.
  void take(const DeflateSegment& p) {
    crc = crc32_combine(crc, p.crc, static_cast<z_off_t>(p.length));
    size += static_cast<std::uint32_t>(p.length);
    unwritten.append(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
  }

  // Moves the finished segments at the front of `jobs` into the stream, waiting until at most
  // `keep` segments are in flight. False when a segment failed: every segment from it on is then
  // put back in front of the input, in order, so nothing is lost and the next attempt starts
  // there.
  bool collect(std::size_t keep) {
    std::unique_lock lock(mutex);
    for (;;) {
      while (!jobs.empty() && jobs.front()->done) {
        std::unique_ptr<Job> job = std::move(jobs.front());
        jobs.pop_front();
        if (job->failed || job->out.bytes.empty()) {
          jobs.push_front(std::move(job));
          restore(lock);
          return false;
        }
        take(job->out);
        spare.push_back(std::move(job));
      }
      if (jobs.size() <= keep) return true;
      if (!todo.empty()) {
        // Rather than wait, the caller compresses the next segment no thread has taken.
        Job* job = todo.front();
        todo.pop_front();
        job->taken = true;
        lock.unlock();
        run(*job);
        lock.lock();
        continue;
      }
      job_done.wait(lock, [&] { return jobs.front()->done; });
    }
  }

  // Compresses `job` (taken) and marks it done.
  void run(Job& job) {
    bool failed = false;
    try {
      compress_segment(job.data.data(), job.data.size(), job.out);
    } catch (...) {  // std::bad_alloc
      failed = true;
    }
    {
      std::lock_guard lock(mutex);
      job.failed = failed;
      job.done = true;
    }
    job_done.notify_all();
  }

  // After a failed segment: forgets the segments no thread took, waits for those in flight,
  // then puts the bytes of every job back in front of the input.
  void restore(std::unique_lock<std::mutex>& lock) {
    todo.clear();
    job_done.wait(lock, [&] {
      for (const auto& job : jobs)
        if (job->taken && !job->done) return false;
      return true;
    });
    std::string back;
    for (auto& job : jobs) back += job->data;
    for (auto& job : jobs) spare.push_back(std::move(job));
    jobs.clear();
    input.insert(0, back);
  }

  // Compresses segments [0, count) of `data` (the last one `rest` bytes when not zero) into
  // `pieces` on the calling thread.
  void compress_here(const std::string& data, std::size_t count, std::size_t rest) {
    if (pieces.size() < count) pieces.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const bool last_partial = rest > 0 && i + 1 == count;
      compress_segment(data.data() + i * kSegmentBytes, last_partial ? rest : kSegmentBytes,
                       pieces[i]);
    }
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
                                      std::size_t compress_threads) {
  if (path.find('\0') != std::string::npos)
    return io_failure("file name contained an unexpected NUL byte");
  std::unique_ptr<Gzip> gzip;
  if (encoding == Encoding::Gzip) {
    gzip = std::make_unique<Gzip>();
    gzip->n_threads = compress_threads;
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
  if (gz.input.size() < kSegmentBytes) return {};
  if (!gz.started()) return compress_pending(Tail::None);
  // The whole segments go to the background threads; the finished ones at the front go to the
  // file, and the caller waits only when the threads are far behind.
  gz.hand_out();
  if (!gz.collect(Gzip::kJobsPerThread * gz.threads.size()))
    return io_failure("gzip compressor failed");
  if (gz.unwritten.empty()) return {};
  return write_compressed();
}

Status OutputFile::compress_pending(Tail tail) {
  Gzip& gz = *gzip_;
  // Segments in the background come first, in order.
  if (!gz.threads.empty()) {
    gz.hand_out();
    if (!gz.collect(0)) return io_failure("gzip compressor failed");
  }
  const std::size_t full = gz.input.size() / kSegmentBytes;
  const std::size_t rest = gz.input.size() - full * kSegmentBytes;
  const std::size_t count = full + (tail != Tail::None && rest > 0 ? 1 : 0);
  if (count > 0) {
    gz.compress_here(gz.input, count, count > full ? rest : 0);
    // A failed segment consumes nothing of the input.
    for (std::size_t i = 0; i < count; ++i)
      if (gz.pieces[i].bytes.empty()) return io_failure("gzip compressor failed");
    for (std::size_t i = 0; i < count; ++i) gz.take(gz.pieces[i]);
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
  // A process forked while segments were compressed in the background has no such threads: its
  // copy of the compressor is left alone (waiting for them would never end).
  if (gzip_ && !gzip_->threads.empty() && ::getpid() != creator_) (void)gzip_.release();
  gzip_.reset();
  used_ = 0;
}

}  // namespace korvex
