#include "gfcore/line_source.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "gfcore/byte_source.hpp"
#include "module/worker_pool.hpp"

namespace korvex {
namespace {

// Smallest buffer for a line that spans runs; it doubles as such lines grow.
constexpr std::size_t kMinCarry = 64 * 1024;

}  // namespace

bool has_gz_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot + 1) == "gz";
}

LineSource::LineSource(FileDescriptor fd, bool gzip) : fd_(std::move(fd)), gzip_(gzip) {
  source_ = gzip ? gzip_source(fd_.get(), WorkerPool::default_size()) : plain_source(fd_.get());
}

LineSource::LineSource(LineSource&&) noexcept = default;
LineSource& LineSource::operator=(LineSource&&) noexcept = default;
LineSource::~LineSource() = default;

Result<LineSource> open_lines(const std::string& path) {
  auto fd = open_read(path);
  if (!fd) return std::unexpected(fd.error());
  return LineSource(std::move(*fd), has_gz_extension(path));
}

Result<bool> LineSource::fail_now(std::string message) {
  failure_ = ModuleError{ErrorKind::IoFailure, std::move(message)};
  return std::unexpected(*failure_);
}

bool LineSource::carry(const char* data, std::size_t n) {
  if (n == 0) return true;
  if (carry_cap_ - carry_size_ < n) {
    const std::size_t need = carry_size_ + n;
    const std::size_t cap = std::max({kMinCarry, 2 * carry_cap_, need});
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[cap]);
    if (!bigger) {
      failure_ = ModuleError{ErrorKind::IoFailure, "out of memory for a line longer than " +
                                                       std::to_string(carry_size_) + " bytes"};
      return false;
    }
    if (carry_size_ > 0) std::memcpy(bigger.get(), carry_.get(), carry_size_);
    carry_ = std::move(bigger);
    carry_cap_ = cap;
  }
  std::memcpy(carry_.get() + carry_size_, data, n);
  carry_size_ += n;
  return true;
}

Result<bool> LineSource::next_line(std::string_view& line) {
  if (failure_) return std::unexpected(*failure_);
  if (carry_returned_) {
    carry_size_ = 0;
    carry_returned_ = false;
  }
  bool checked = false;
  for (;;) {
    const std::size_t left = run_size_ - pos_;
    if (left > 0) {
      const char* start = run_ + pos_;
      const void* nl = std::memchr(start, '\n', left);
      if (nl != nullptr) {
        const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
        pos_ += n;
        if (carry_size_ == 0) {
          line = std::string_view(start, n);
          checked = run_utf8_valid_;
        } else {
          if (!carry(start, n)) return std::unexpected(*failure_);
          line = std::string_view(carry_.get(), carry_size_);
          carry_returned_ = true;
        }
        break;
      }
      if (!carry(start, left)) return std::unexpected(*failure_);
      pos_ = run_size_;
    }
    if (eof_) {
      if (carry_size_ == 0) return false;
      line = std::string_view(carry_.get(), carry_size_);  // the last line, without "\n"
      carry_returned_ = true;
      break;
    }
    auto run = source_->next();
    if (!run) {
      // The unfinished line is dropped: only lines completed before the failure count.
      failure_ = run.error();
      return std::unexpected(*failure_);
    }
    run_ = run->data;
    run_size_ = run->size;
    run_utf8_valid_ = run->utf8_valid;
    pos_ = 0;
    eof_ = run->size == 0;
  }
  ++lines_read_;
  if (!checked && !is_valid_utf8(line)) {
    return fail_now("invalid UTF-8 in line " + std::to_string(lines_read_));
  }
  return true;
}

}  // namespace korvex
