// The locale character encoding: the one encoding in which bytes and text
// meet (the standard streams, path bytes, the system's error texts, the
// failure report). Chosen once per run from the character-type locale; the
// three variants differ only in what a coding failure does.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "io/codecs.h"

namespace morv::io {

enum class CodingFailureMode { ErrorOnCodingFailure, RoundtripFailure, IgnoreCodingFailure };

// The character-type locale's charset name, asked of the platform once
// (nl_langinfo(CODESET); glibc has no locale_charset), bytes up to the NUL.
const std::string& localeEncodingName();

// Every "-" dropped, a-z mapped to A-Z; nothing else changes.
std::string normaliseEncodingName(std::string_view name);

// Which codec a charset name selects: the seven UTF names by their normalised
// form, every other name the platform converter (with the name as reported).
CodecKind codecFor(std::string_view charsetName);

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

const TextEncoding& getLocaleEncoding();      // strict: standard streams
const TextEncoding& getFileSystemEncoding();  // roundtrip: path bytes
const TextEncoding& getForeignEncoding();     // lenient: error texts, report

// Lenient decoding: a byte at which decoding fails is dropped, one at a time.
// Never raises for bad input (a converter that cannot be opened aside). Each
// conversion, here and in encodeWith, is finished: nothing held back is lost.
std::string decodeWith(const TextEncoding& encoding, std::string_view bytes);
std::string decodeForeign(std::string_view bytes);

// Encodes text with the encoding's failure mode. An unrepresentable character
// is left out (Ignore), written as its byte when it is U+DC80..U+DCFF
// (Roundtrip), or fails: the result is then false and `out` holds the bytes
// of the characters before it.
bool encodeWith(const TextEncoding& encoding, std::string_view text, std::string& out);
// The same with a given encoder of that encoding, reset first: the result is
// that of a fresh one, without opening a converter each time.
bool encodeWith(const TextEncoding& encoding, Encoder& encoder, std::string_view text,
                std::string& out);
std::string encodeForeign(std::string_view text);

}  // namespace morv::io
