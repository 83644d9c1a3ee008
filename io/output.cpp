#include "io/output.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "io/syscall.h"

namespace morv::io {

namespace {

// A regular file and the null device are always ready and a write to them
// never waits for a reader: the readiness test could only say "ready". Only a
// hint, so fstat is made once and plainly: should it fail, the stream simply
// keeps the readiness test, and the writes report what is wrong.
bool alwaysReady(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 &&
         (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)));
}

}  // namespace

OutputStream::OutputStream(int fd, StreamRef ref, Encoder& encoder)
    : fd_(fd),
      ref_(std::move(ref)),
      encoder_(encoder),
      finishes_(encoder.holdsBack()),
      alwaysReady_(alwaysReady(fd)) {}

void OutputStream::writeLine(std::string_view text) {
  try {
    put(text);
    put("\n");
    if (finishes_) finish();  // never for the UTF codecs: nothing is held back
    handOver();
  } catch (const IOException& e) {
    throw IOException(augmentIOError(e.error(), operation::commitBuffer, ref_));
  }
}

// Converts text into the buffer, handing over whenever it is full or cannot
// take the next character.
void OutputStream::put(std::string_view text) {
  while (!text.empty()) {
    const CodingStep s = encoder_.step(text, buf_.data() + end_, kBufferSize - end_);
    end_ += s.produced;
    text.remove_prefix(s.used);
    if (s.result == CodingResult::InvalidSequence) {
      throw IOException(fixedIOError(IOErrorType::InvalidArgument, "", "invalid character"));
    }
    if (end_ == kBufferSize || s.result == CodingResult::OutputUnderflow) handOver();
  }
}

// Ends the line's conversion: the bytes the encoder holds back go into the
// buffer, after a hand-over when the buffer cannot take them.
void OutputStream::finish() {
  for (;;) {
    const CodingStep s = encoder_.finish(buf_.data() + end_, kBufferSize - end_);
    end_ += s.produced;
    if (s.result == CodingResult::InputUnderflow) return;
    if (s.result == CodingResult::InvalidSequence || (s.produced == 0 && start_ == end_)) {
      // What is held back cannot be written, not even into an empty buffer.
      throw IOException(fixedIOError(IOErrorType::InvalidArgument, "", "invalid character"));
    }
    handOver();
  }
}

// Each write follows a readiness test, so that a wait for a slow reader is a
// wait the interrupt can break off, never a write blocked in the kernel.
void OutputStream::handOver() {
  while (start_ < end_) {
    if (!alwaysReady_) readinessBeforeWrite(fd_);
    const ssize_t k = retryOnInterruptOrWait(
        "write", [&] { return ::write(fd_, buf_.data() + start_, end_ - start_); }, fd_,
        Direction::Write);
    start_ += static_cast<std::size_t>(k);
  }
  start_ = end_ = 0;
}

void OutputStream::flush() noexcept {
  try {
    handOver();
  } catch (...) {
    // A failed flush changes nothing: the status is decided elsewhere.
  }
}

}  // namespace morv::io
