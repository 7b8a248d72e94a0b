// A file written through an 8192-byte buffer, either as is or as one gzip member.
//
// Buffering rule: bytes are appended to the buffer; when an append does not fit in the room left,
// the buffer is written out first, and an append larger than the whole buffer then goes straight
// through. "Written out" means to the file (plain) or into the compressor (gzip).
//
// Gzip: one RFC 1952 member over a raw deflate stream at level 6. The 10-byte header has no
// optional fields (1F 8B 08, flags 00, mtime 0, xfl 00, OS FF); it reaches the file with the first
// compressed bytes. The uncompressed bytes are cut into segments of kSegmentBytes, each compressed
// on its own and ended by a deflate sync flush (see deflate_segment.hpp); the bytes depend only on
// what was appended and where flush() was called, never on the number of compressing threads.
// With compress_threads > 0, each whole segment is compressed on one of that many background
// threads as soon as it is complete, while the caller goes on appending; finished segments reach
// the file in order when the caller next appends a segment's worth, or at flush() or finish().
// When more than 3 segments per thread are in flight, the caller compresses one that no thread has
// taken yet, or waits when they all are. flush() compresses everything pending, so everything
// appended so far is in the file as decodable data while the member stays open; finish() flushes,
// ends the stream with a final empty block and writes the trailer (CRC-32 and size modulo 2^32 of
// the uncompressed bytes, little-endian).
//
// Errors are IoFailure with the system's text (no path). After a failed write the bytes not yet
// written stay queued, in order, and the next write tries them again, so a later success loses
// nothing and the gzip stream stays decodable. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "gfcore/file_io.hpp"
#include "module/error.hpp"

namespace korvex {

class OutputFile {
 public:
  static constexpr std::size_t kBufferBytes = 8192;

  enum class Encoding { Plain, Gzip };

  static constexpr std::size_t kSegmentBytes = std::size_t{1} << 20;

  // Creates or truncates `path` for writing (permission bits 0666 before the umask). A gzip
  // file's segments are compressed on `compress_threads` background threads (0: on the caller).
  // A FIFO is waited for until a process opens it for reading, with other threads running and
  // Ctrl-C honoured (module/interrupt.hpp: the error is then "Interrupted system call", which the
  // binding layer replaces by KeyboardInterrupt); writes to a pipe that is full wait likewise.
  static Result<OutputFile> create(const std::string& path, Encoding encoding,
                                   std::size_t compress_threads = 0);

  // Gzip when `path` ends in ".gz", compared byte for byte (".GZ" and ".gzip" are plain).
  static Encoding encoding_for(std::string_view path);

  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Finishes an open file, ignoring errors (callers that care call finish()). In a process forked
  // from the one that created the file it only closes the descriptor: the creator still owns the
  // buffered bytes and the end of the stream, and writing them twice would corrupt the file.
  ~OutputFile();

  bool is_open() const { return fd_.get() >= 0; }
  bool gzip() const { return gzip_ != nullptr; }

  // Appends `bytes` under the buffering rule. Nothing to append is nothing to do (the row of a
  // fileset without samples is empty, and its view may hold no pointer at all).
  Status append(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() <= room()) {
      std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
      return {};
    }
    return append_slow(bytes);
  }

  // In-place appends for hot loops: room() bytes may be written at tail(), then commit(n) appends
  // the first n of them. write_buffer() empties the buffer when a piece does not fit.
  std::size_t room() const { return kBufferBytes - used_; }
  char* tail() { return buffer_.get() + used_; }
  void commit(std::size_t n) { used_ += n; }

  // Writes the buffer out (plain: to the file; gzip: into the compressor).
  Status write_buffer();
  // write_buffer(); gzip: then a sync flush, with every compressed byte written to the file.
  Status flush();
  // flush(); gzip: then the end of the deflate stream and the trailer. Closes the file, also when
  // an error is returned.
  Status finish();
  // Closes the file without writing what is still buffered (gzip: no trailer).
  void abandon();

 private:
  struct Gzip;

  OutputFile(FileDescriptor fd, std::unique_ptr<Gzip> gzip);
  Status append_slow(std::string_view bytes);
  // Gzip: queues [bytes, bytes + n) for compression and compresses the segments that are due.
  Status queue_input(const char* bytes, std::size_t n);
  enum class Tail { None, Sync, Finish };
  // Compresses the complete pending segments and, per `tail`, the rest (Finish: also the end of
  // the stream and the trailer), then writes every compressed byte not yet in the file.
  Status compress_pending(Tail tail);
  Status write_compressed();

  FileDescriptor fd_;
  pid_t creator_ = 0;  // the process that created the file
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::unique_ptr<Gzip> gzip_;
};

// Writes all of [data, data + n) to `fd`, retrying on short writes and on interruption unless the
// interrupt hook says to stop; a non-blocking pipe that is full is waited for (wait_ready). On
// failure returns the system's text (IoFailure) and sets `written` to the bytes written before it.
Status write_fully(int fd, const char* data, std::size_t n, std::size_t& written);

}  // namespace korvex
