#include "io/encoding.h"

#include <langinfo.h>

#include "io/errno_kind.h"

namespace morv::io {

const std::string& localeEncodingName() {
  static const std::string name = [] {
    const char* codeset = nl_langinfo(CODESET);
    return std::string(codeset != nullptr ? codeset : "");
  }();
  return name;
}

std::string normaliseEncodingName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '-') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

CodecKind codecFor(std::string_view charsetName) {
  static constexpr std::pair<std::string_view, CodecKind> known[] = {
      {"UTF16", CodecKind::Utf16},     {"UTF16BE", CodecKind::Utf16BE},
      {"UTF16LE", CodecKind::Utf16LE}, {"UTF32", CodecKind::Utf32},
      {"UTF32BE", CodecKind::Utf32BE}, {"UTF32LE", CodecKind::Utf32LE},
      {"UTF8", CodecKind::Utf8},
  };
  const std::string normal = normaliseEncodingName(charsetName);
  for (const auto& [name, kind] : known) {
    if (normal == name) return kind;
  }
  return CodecKind::Converter;
}

TextEncoding mkTextEncoding(CodingFailureMode mode, std::string charsetName) {
  const CodecKind codec = codecFor(charsetName);
  return TextEncoding{codec, std::move(charsetName), mode};
}

std::unique_ptr<Decoder> TextEncoding::mkDecoder() const {
  switch (codec) {
    case CodecKind::Utf8:
      return makeUtf8Decoder();
    case CodecKind::Utf16:
    case CodecKind::Utf16LE:
    case CodecKind::Utf16BE:
      return makeUtf16Decoder(codec);
    case CodecKind::Utf32:
    case CodecKind::Utf32LE:
    case CodecKind::Utf32BE:
      return makeUtf32Decoder(codec);
    case CodecKind::Converter:
      break;
  }
  return makeConverterDecoder(charsetName);
}

std::unique_ptr<Encoder> TextEncoding::mkEncoder() const {
  switch (codec) {
    case CodecKind::Utf8:
      return makeUtf8Encoder();
    case CodecKind::Utf16:
    case CodecKind::Utf16LE:
    case CodecKind::Utf16BE:
      return makeUtf16Encoder(codec);
    case CodecKind::Utf32:
    case CodecKind::Utf32LE:
    case CodecKind::Utf32BE:
      return makeUtf32Encoder(codec);
    case CodecKind::Converter:
      break;
  }
  return makeConverterEncoder(charsetName);
}

const TextEncoding& getLocaleEncoding() {
  static const TextEncoding e =
      mkTextEncoding(CodingFailureMode::ErrorOnCodingFailure, localeEncodingName());
  return e;
}

const TextEncoding& getFileSystemEncoding() {
  static const TextEncoding e =
      mkTextEncoding(CodingFailureMode::RoundtripFailure, localeEncodingName());
  return e;
}

const TextEncoding& getForeignEncoding() {
  static const TextEncoding e =
      mkTextEncoding(CodingFailureMode::IgnoreCodingFailure, localeEncodingName());
  return e;
}

std::string decodeWith(const TextEncoding& encoding, std::string_view bytes) {
  std::string out;
  auto decoder = encoding.mkDecoder();
  std::size_t i = 0;
  while (i < bytes.size()) {
    const CodingStep s = decoder->step(bytes.substr(i), out);
    i += s.used;
    if (s.result == CodingResult::OutputUnderflow) continue;
    // Stopped at an invalid byte, or only an incomplete sequence is left at
    // the end: drop one byte and go on.
    if (i < bytes.size()) ++i;
  }
  decoder->finish(out);  // what it cannot give is dropped like any bad byte
  return out;
}

std::string decodeForeign(std::string_view bytes) {
  // Opening the converter can fail, and the failure's own description comes
  // through here again: that inner call, and any call after a failure, keeps
  // what is plainly ASCII instead.
  static bool busy = false;
  static bool unavailable = false;
  if (!busy && !unavailable) {
    busy = true;
    try {
      std::string out = decodeWith(getForeignEncoding(), bytes);
      busy = false;
      return out;
    } catch (const IOException&) {
      unavailable = true;
    }
    busy = false;
  }
  std::string out;
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
  }
  return out;
}

bool encodeWith(const TextEncoding& encoding, std::string_view text, std::string& out) {
  if (encoding.codec == CodecKind::Utf8) {
    out.append(text);  // internal text is well-formed UTF-8 already
    return true;
  }
  return encodeWith(encoding, *encoding.mkEncoder(), text, out);
}

namespace {

// Ends a conversion: appends the bytes the encoder still holds back for the
// last character (an empty chunk always has room for them). False when they
// cannot be written and the mode does not leave them out.
bool finishInto(const TextEncoding& encoding, Encoder& encoder, char* chunk, std::size_t room,
                std::string& out) {
  for (;;) {
    const CodingStep s = encoder.finish(chunk, room);
    out.append(chunk, s.produced);
    if (s.result == CodingResult::InputUnderflow) return true;
    if (s.result == CodingResult::OutputUnderflow && s.produced > 0) continue;
    return encoding.mode == CodingFailureMode::IgnoreCodingFailure;
  }
}

}  // namespace

bool encodeWith(const TextEncoding& encoding, Encoder& encoder, std::string_view text,
                std::string& out) {
  encoder.reset();
  char chunk[4096];
  std::size_t pos = 0;
  while (pos < text.size()) {
    const CodingStep s = encoder.step(text.substr(pos), chunk, sizeof chunk);
    out.append(chunk, s.produced);
    pos += s.used;
    if (s.result != CodingResult::InvalidSequence) continue;
    // The conversion so far ends before the character that cannot be encoded:
    // a character held back comes before it (and before its byte), and does
    // not combine with what follows the gap.
    if (!finishInto(encoding, encoder, chunk, sizeof chunk, out)) return false;
    std::size_t next = pos;
    const char32_t cp = nextCodePoint(text, next);
    switch (encoding.mode) {
      case CodingFailureMode::IgnoreCodingFailure:
        break;
      case CodingFailureMode::RoundtripFailure:
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
          out.push_back(static_cast<char>(cp - 0xDC00));
          break;
        }
        return false;
      case CodingFailureMode::ErrorOnCodingFailure:
        return false;
    }
    pos = next;
  }
  return finishInto(encoding, encoder, chunk, sizeof chunk, out);
}

std::string encodeForeign(std::string_view text) {
  std::string out;
  encodeWith(getForeignEncoding(), text, out);
  return out;
}

}  // namespace morv::io
