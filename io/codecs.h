// Character codecs: decoders from bytes to text and encoders back.
//
// Text inside the program is UTF-8 holding Unicode scalar values only (no
// surrogates, nothing above U+10FFFF); every decoder here produces such text.
//
// A decode step decodes from the start of its input and appends the text to
// `out`. It stops with:
//   InputUnderflow  - every byte used, or only an incomplete but so far valid
//                     sequence is left (its bytes wait for more input);
//   InvalidSequence - the bytes at `used` are not valid; `used` counts exactly
//                     the bytes before them, whose text was appended.
// Each byte is judged as soon as the bytes so far decide it.
//
// An encode step encodes whole characters from the start of `text` into
// `out[0, room)`: InputUnderflow when the characters it took were all encoded
// (it may take fewer than all: the caller offers the rest again),
// OutputUnderflow when the next character does not fit, InvalidSequence when
// the next character cannot be represented. `used` counts the text bytes
// consumed.
//
// Some converters keep the last character of a conversion back (it might
// combine with the next one) until they are told that nothing follows: every
// conversion ends with finish(), which gives what is held back. The UTF
// codecs hold nothing back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace morv::io {

enum class CodingResult { InputUnderflow, OutputUnderflow, InvalidSequence };

struct CodingStep {
  CodingResult result;
  std::size_t used;      // input bytes consumed
  std::size_t produced;  // output bytes written (encoders)
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual CodingStep step(std::string_view in, std::string& out) = 0;
  // The end of the input: appends the characters held back and returns to the
  // initial shift state. InvalidSequence when what is held back cannot be
  // given as characters.
  virtual CodingResult finish(std::string& /*out*/) { return CodingResult::InputUnderflow; }
  // Back to the state of a fresh decoder (the byte order still to detect, the
  // converter's shift state initial): for a decoder used for one conversion
  // after another.
  virtual void reset() {}
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual CodingStep step(std::string_view text, char* out, std::size_t room) = 0;
  // The end of the text: writes the bytes held back into `out[0, room)` and
  // returns to the initial shift state. OutputUnderflow when they do not fit
  // (nothing is lost: call again with more room); `used` is 0.
  virtual CodingStep finish(char* /*out*/, std::size_t /*room*/) {
    return {CodingResult::InputUnderflow, 0, 0};
  }
  // Whether finish() can ever write anything; false lets a caller skip it.
  virtual bool holdsBack() const { return false; }
  // Back to the state of a fresh encoder (a byte-order mark still to write,
  // the converter's shift state initial), throwing away what is held back:
  // for a new conversion after one that failed. A conversion that succeeds
  // ends with finish() instead.
  virtual void reset() {}
};

enum class CodecKind { Utf8, Utf16, Utf16LE, Utf16BE, Utf32, Utf32LE, Utf32BE, Converter };

// Byte order: the kinds Utf16 and Utf32 (no LE or BE) read a byte-order mark
// on input; on output they write one (big-endian) before the first character.
std::unique_ptr<Decoder> makeUtf8Decoder();
std::unique_ptr<Encoder> makeUtf8Encoder();
std::unique_ptr<Decoder> makeUtf16Decoder(CodecKind kind);
std::unique_ptr<Encoder> makeUtf16Encoder(CodecKind kind);
std::unique_ptr<Decoder> makeUtf32Decoder(CodecKind kind);
std::unique_ptr<Encoder> makeUtf32Encoder(CodecKind kind);
// The platform converter between `charset` and "UTF-32LE". Opening fails with
// the IOError of "mkTextEncoding" made from the error number.
std::unique_ptr<Decoder> makeConverterDecoder(const std::string& charset);
std::unique_ptr<Encoder> makeConverterEncoder(const std::string& charset);

// Strict RFC 3629 validation of UTF-8 from the start of [p, p+n).
enum class Utf8Status { Complete, Incomplete, Invalid };
struct Utf8Scan {
  std::size_t valid;  // bytes of whole, valid characters from the start
  Utf8Status status;  // what follows them: nothing, a valid prefix, an invalid byte
};
Utf8Scan scanUtf8(const unsigned char* p, std::size_t n);

// Helpers over internal (well-formed) UTF-8 text.
void appendUtf8(std::string& out, char32_t cp);
char32_t nextCodePoint(std::string_view text, std::size_t& pos);
// Length in bytes of the character whose lead byte is `lead`.
inline std::size_t utf8Length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

}  // namespace morv::io
