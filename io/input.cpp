#include "io/input.h"

#include <cstring>
#include <unistd.h>

#include "io/interrupt.h"
#include "io/syscall.h"

namespace morv::io {

InputText::InputText(int fd, Decoder& decoder) : fd_(fd), decoder_(decoder) {}

void InputText::fail(IOError error) {
  failure_ = augmentIOError(std::move(error), operation::hGetContents, StreamRef::stdinStream());
  throw IOException(*failure_);
}

bool InputText::fill() {
  chars_.clear();
  pos_ = 0;
  try {
    while (!fillOnce()) {
    }
  } catch (const IOException& e) {
    if (failure_) throw;  // already in its final form
    fail(e.error());
  }
  return !chars_.empty();
}

// One decode step, or one read when the undecoded bytes need more. Returns
// true when the request is answered (characters waiting, or the end).
bool InputText::fillOnce() {
  throwIfInterrupted();
  if (failure_) throw IOException(*failure_);
  if (invalidNext_) fail(fixedIOError(IOErrorType::InvalidArgument, "", "invalid byte sequence"));
  if (ended_) return true;

  if (!needBytes_ && bufStart_ < bufEnd_) {
    const CodingStep s =
        decoder_.step(std::string_view(buf_.data() + bufStart_, bufEnd_ - bufStart_), chars_);
    bufStart_ += s.used;
    if (s.result == CodingResult::InvalidSequence) {
      if (!chars_.empty()) {
        invalidNext_ = true;
        return true;
      }
      fail(fixedIOError(IOErrorType::InvalidArgument, "", "invalid byte sequence"));
    }
    if (!chars_.empty()) return true;
    if (s.result == CodingResult::OutputUnderflow) return false;
    needBytes_ = true;  // nothing made: an incomplete sequence left, or a character held back
  }

  // Keep an incomplete sequence at the front and read behind it.
  const std::size_t kept = bufEnd_ - bufStart_;
  if (bufStart_ > 0 && kept > 0) std::memmove(buf_.data(), buf_.data() + bufStart_, kept);
  bufStart_ = 0;
  bufEnd_ = kept;

  readinessBeforeRead(fd_, "read");
  const ssize_t n = retryOnInterruptOrWait(
      "read", [&] { return ::read(fd_, buf_.data() + bufEnd_, kBufferSize - bufEnd_); }, fd_,
      Direction::Read);
  if (n == 0) {
    if (kept > 0) fail(fixedIOError(IOErrorType::InvalidArgument, "", "invalid byte sequence"));
    ended_ = true;
    // The decoder may still hold the last character back: it belongs to the
    // last line, so it joins the waiting text before that line is split off.
    if (decoder_.finish(chars_) == CodingResult::InvalidSequence) {
      if (chars_.empty()) {
        fail(fixedIOError(IOErrorType::InvalidArgument, "", "invalid byte sequence"));
      }
      invalidNext_ = true;
    }
    return true;
  }
  bufEnd_ += static_cast<std::size_t>(n);
  needBytes_ = false;
  return false;
}

std::optional<std::string_view> LineReader::next() {
  if (text_.waiting().empty() && !text_.fill()) return std::nullopt;

  // The usual case: the whole line is waiting already.
  std::string_view w = text_.waiting();
  if (const void* lf = std::memchr(w.data(), '\n', w.size())) {
    const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - w.data());
    text_.take(len + 1);
    return w.substr(0, len);
  }

  line_.assign(w);
  text_.take(w.size());
  while (text_.fill()) {
    w = text_.waiting();
    if (const void* lf = std::memchr(w.data(), '\n', w.size())) {
      const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - w.data());
      line_.append(w.data(), len);
      text_.take(len + 1);
      return std::string_view(line_);
    }
    line_.append(w);
    text_.take(w.size());
  }
  return std::string_view(line_);
}

}  // namespace morv::io
