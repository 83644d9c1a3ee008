// Standard input as text, read on demand, and its split into lines.
//
// InputText reads its descriptor only when a character is asked for and none
// is waiting: a readiness check, then one read asking for all the free space
// of an 8096-byte buffer; whatever that read returns is decoded and handed on
// at once. Bytes of an incomplete sequence wait at the front of the buffer for
// the next read. Characters before an invalid sequence are handed on first;
// the failure comes when the character after them is asked for, and every
// later request raises it again. At the end of input the decoder is finished,
// so that a character it held back is handed on too. Failures carry
// "hGetContents" and "<stdin>".
//
// LineReader splits the text at LF only; a last line without LF counts, a
// final LF adds no empty line, and nothing else is removed.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/codecs.h"
#include "io/io_error.h"

namespace morv::io {

class InputText {
 public:
  static constexpr std::size_t kBufferSize = 8096;

  // Reads nothing yet. The decoder (strict) is the caller's and must outlive
  // the reader.
  InputText(int fd, Decoder& decoder);

  // The characters decoded and not yet taken (UTF-8).
  std::string_view waiting() const { return std::string_view(chars_).substr(pos_); }
  void take(std::size_t n) { pos_ += n; }

  // Called when nothing is waiting: reads and decodes until at least one
  // character is waiting (true) or the input has ended (false).
  bool fill();

 private:
  [[noreturn]] void fail(IOError error);
  bool fillOnce();

  int fd_;
  Decoder& decoder_;
  std::array<char, kBufferSize> buf_{};
  std::size_t bufStart_ = 0, bufEnd_ = 0;  // undecoded bytes
  bool needBytes_ = true;                  // what is undecoded cannot be decoded yet
  bool invalidNext_ = false;               // an invalid sequence follows the waiting text
  bool ended_ = false;
  std::optional<IOError> failure_;
  std::string chars_;
  std::size_t pos_ = 0;
};

class LineReader {
 public:
  explicit LineReader(InputText& text) : text_(text) {}

  // The next line without its LF, valid until the next call; nullopt at the
  // end of the text. Reads only as far as needed to complete the line.
  std::optional<std::string_view> next();

 private:
  InputText& text_;
  std::string line_;
};

}  // namespace morv::io
