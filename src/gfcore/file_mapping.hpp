// FileMapping: a read-only shared mapping of a byte range of a file that stays safe to read when
// the file shrinks underneath it.
//
// Touching a mapped page that lies past the file's current end raises SIGBUS, which kills the
// process; another program that truncates or rewrites a .bed while a reader has it mapped would
// do that. Every FileMapping is therefore registered with a process-wide SIGBUS handler (installed
// with the first mapping). A fault inside a registered mapping replaces the pages from the faulting
// one to the end of the mapping with zero-filled pages and marks the mapping shrunk, so the access
// completes and reads zeros. Readers check `shrunk()` after they used the bytes and report the
// damage instead of the zeros. A fault anywhere else goes to the handler installed before ours.
//
// Cost on the read path: none besides the `shrunk()` check (one atomic load). The handler only
// runs on a fault. A SIGBUS handler installed after ours (faulthandler.enable() run later, for
// instance) would take precedence and end the process on a shrunk page, so keep_sigbus_handler()
// puts ours back in front of it (chaining to it for other faults); the binding layer calls it
// before every call and after every Python callback. Only a handler installed by another thread
// while a call reads with the interpreter lock released can still win.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "module/error.hpp"

namespace korvex {

struct MappingSlot;  // a FileMapping's entry in the SIGBUS handler's registry

class FileMapping {
 public:
  // Maps `length` bytes (> 0) of `fd` from `offset` (a multiple of the page size). Error: the
  // system's text (OperationFailed).
  static Result<FileMapping> map(int fd, std::uint64_t offset, std::uint64_t length);

  FileMapping() = default;
  FileMapping(FileMapping&& other) noexcept { *this = std::move(other); }
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() { reset(); }

  const std::uint8_t* data() const { return data_; }
  std::size_t length() const { return length_; }
  std::uint64_t offset() const { return offset_; }  // file offset of data()[0]

  // True once a read met a page the file no longer backs (it shrank, or the page could not be
  // read); such pages read as zeros from then on. Safe to call from any thread.
  bool shrunk() const;

  // Hands the pages of [from, to) (byte offsets into the mapping, page aligned) back to the
  // kernel; reading them again fetches them from the file.
  void release_pages(std::size_t from, std::size_t to) const;

 private:
  void reset();

  const std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
  std::uint64_t offset_ = 0;
  MappingSlot* slot_ = nullptr;
};

// While any FileMapping exists: when the process's SIGBUS disposition is no longer our handler,
// reinstalls ours, which then forwards faults outside the mappings to the one it displaced. One
// sigaction call when nothing changed.
void keep_sigbus_handler();

// The system page size (4096 when the system reports none).
std::size_t page_size();

}  // namespace korvex
