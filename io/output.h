// Writing lines to standard output and standard error.
//
// writeLine converts the text and one LF into the stream's encoding, through
// a byte buffer of 8096 bytes, and hands the bytes to the descriptor before it
// returns. A hand-over happens when the buffer is full, when it cannot take
// the next character (no character is split between two hand-overs), and at
// the LF; an ordinary line is one write. An encoder that can hold bytes back
// (the converter) is finished after the LF, before that last hand-over. Each
// hand-over: a readiness check, a wait while the descriptor is not ready, then
// write; EINTR and EAGAIN are never reported and partial writes are continued.
// The descriptor's flags (O_NONBLOCK among them) are used as inherited and
// never changed.
//
// Failures carry "commitBuffer" and the stream. Bytes the descriptor has not
// accepted stay pending; flush() offers them again and ignores failures.
#pragma once

#include <array>
#include <string_view>

#include "io/codecs.h"
#include "io/io_error.h"

namespace morv::io {

class OutputStream {
 public:
  static constexpr std::size_t kBufferSize = 8096;

  // The stream of descriptor fd, named by ref, writing through encoder
  // (strict), which is the caller's and must outlive the stream.
  OutputStream(int fd, StreamRef ref, Encoder& encoder);
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  void writeLine(std::string_view text);

  // Hands over what is pending; failures are ignored.
  void flush() noexcept;

  const StreamRef& ref() const { return ref_; }

 private:
  void put(std::string_view text);
  void finish();
  void handOver();

  int fd_;
  StreamRef ref_;
  Encoder& encoder_;
  bool finishes_;     // the encoder can hold bytes back: finish each line
  bool alwaysReady_;  // a regular file or the null device
  std::array<char, kBufferSize> buf_{};
  std::size_t start_ = 0, end_ = 0;  // pending bytes
};

}  // namespace morv::io
