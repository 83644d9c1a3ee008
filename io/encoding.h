// The locale character encoding: the one encoding in which bytes and text
// meet (the standard streams, path bytes, the system's error texts, the
// failure report). Chosen once per run from the character-type locale; its
// uses differ only in what a coding failure does.
//
// LocaleCodecs owns every converter of the run. It is made once at start-up
// and passed to those who use it; each member says who that is.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/codecs.h"
#include "io/errno_kind.h"
#include "io/io_error.h"

namespace morv::io {

enum class CodingFailureMode { ErrorOnCodingFailure, RoundtripFailure, IgnoreCodingFailure };

// The character-type locale's charset name, asked of the platform
// (nl_langinfo(CODESET); glibc has no locale_charset), bytes up to the NUL.
std::string localeCharsetName();

// Every "-" dropped, a-z mapped to A-Z; nothing else changes.
std::string normaliseEncodingName(std::string_view name);

// Which codec a charset name selects: the seven UTF names by their normalised
// form, every other name the platform converter (with the name as reported).
CodecKind codecFor(std::string_view charsetName);

// A charset with the failure mode of one use of it.
struct TextEncoding {
  CodecKind codec;
  std::string charsetName;
  CodingFailureMode mode;

  // Fresh decoder / encoder; for a converter name this opens the converter and
  // may raise the IOError of "mkTextEncoding".
  std::unique_ptr<Decoder> mkDecoder() const;
  std::unique_ptr<Encoder> mkEncoder() const;
};

TextEncoding mkTextEncoding(CodingFailureMode mode, std::string charsetName);

// Lenient decoding with the given decoder, reset first and finished at the
// end: a byte at which decoding fails is dropped, one at a time.
std::string decodeWith(Decoder& decoder, std::string_view bytes);

// Encodes text with the encoding's failure mode, the encoder reset first and
// finished at the end. An unrepresentable character is left out (Ignore),
// written as its byte when it is U+DC80..U+DCFF (Roundtrip), or fails: the
// result is then false and `out` holds the bytes of the characters before it.
bool encodeWith(const TextEncoding& encoding, Encoder& encoder, std::string_view text,
                std::string& out);

class LocaleCodecs final : public MessageDecoder {
 public:
  // Opens every converter of the charset at once; raises nothing. While it
  // lives, the system's error texts are decoded through it.
  explicit LocaleCodecs(std::string charsetName);
  ~LocaleCodecs() override;
  LocaleCodecs(const LocaleCodecs&) = delete;
  LocaleCodecs& operator=(const LocaleCodecs&) = delete;

  // Strict, for the three standard streams: the reader of standard input and
  // the writers of standard output and standard error. Each raises the
  // "mkTextEncoding" failure when the charset has no converter.
  Decoder& stdinDecoder();
  Encoder& stdoutEncoder();
  Encoder& stderrEncoder();

  // The bytes a path line names a file by (roundtrip; LineDigester). False
  // when a character cannot be represented; raises "mkTextEncoding" when the
  // charset has no converter. In a UTF-8 locale these are the line's bytes.
  bool encodePath(std::string_view line, std::string& out);

  // Lenient, and never raising: the system's error texts (through
  // errnoToIOError) and the text of the failure report (the top level).
  // Without a converter for the charset, a message keeps its ASCII bytes and
  // the report is written as it stands.
  std::string decodeMessage(std::string_view bytes) override;
  std::string encodeReport(std::string_view text);

 private:
  template <class Codec>
  struct Opened {
    std::unique_ptr<Codec> codec;
    std::optional<IOError> failure;  // why it could not be opened
    Codec& get();
  };

  TextEncoding strict_, roundtrip_, lenient_;
  Opened<Decoder> messages_;
  Opened<Encoder> report_;
  Opened<Decoder> stdin_;
  Opened<Encoder> stdout_, stderr_, paths_;
  MessageDecoder* previous_;  // the decoder of error texts before this one
  bool decodingMessage_ = false;
};

}  // namespace morv::io
