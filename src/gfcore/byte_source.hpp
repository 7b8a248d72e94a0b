// ByteSource: the decoded bytes of one file, handed to LineSource in runs.
//
// Two kinds: plain text read straight from the file, and gzip (RFC 1952) members decoded one after
// another. Both read the file at an offset of their own (positioned reads), so a forked child that
// reads on through a copy of the reader never moves the parent's position.
//
// Gzip input takes two paths, member by member:
//  * BGZF blocks (a member whose header is exactly the BGZF shape: FLG = FEXTRA only, with a "BC"
//    subfield holding the member's size) are gathered into jobs of about 256 KiB of output and
//    inflated whole with libdeflate, on `threads` - 1 worker threads plus the reading thread, at
//    most 4 jobs per thread and 16 in all (4 MiB of output) ahead of the reader. A block's CRC-32
//    and size are checked before any of its bytes are handed out, so a damaged or truncated block
//    gives none of its bytes: everything before it, then the failure.
//  * Any other member is inflated as a stream with ISA-L's igzip, with the header and trailer
//    checked here, in zlib's order and with zlib's texts. Bytes decoded before a failure are handed
//    out first.
// Worker threads are started only once two jobs wait; they are stopped and joined when the source
// is destroyed (promptly: each finishes at most the job it holds). After fork() the child drops
// the parent's workers (they do not exist there), redoes the jobs not yet handed out and starts
// fresh workers when it needs them.
#pragma once

#include <cstddef>
#include <memory>

#include "module/error.hpp"

namespace korvex {

// A run of decoded bytes: valid until the next call of next(). `utf8_valid` is true when the run
// is known to be valid UTF-8 as a whole, sequences complete (checked by the thread that decoded
// it), so lines that lie entirely inside it need no check of their own.
struct ByteRun {
  const char* data = nullptr;
  std::size_t size = 0;
  bool utf8_valid = false;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next run of bytes, never empty; an empty run marks the end of the input. A read failure
  // (IoFailure, the error's own text) comes only after every byte decoded before it has been
  // returned.
  virtual Result<ByteRun> next() = 0;
};

// Plain text from the descriptor `fd` (not owned; it must outlive the source).
std::unique_ptr<ByteSource> plain_source(int fd);

// Multi-member gzip from the descriptor `fd` (not owned). `threads` is the number of threads that
// inflate BGZF blocks, the calling thread included (1: no worker threads; at most 8 are used).
// `read_size` is the size of each read of compressed input (smaller values serve tests of input
// split at odd places).
std::unique_ptr<ByteSource> gzip_source(int fd, std::size_t threads,
                                        std::size_t read_size = 128 * 1024);

}  // namespace korvex
