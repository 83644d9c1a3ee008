#include "io/encoding.h"

#include <langinfo.h>

#include "io/errno_kind.h"

namespace morv::io {

std::string localeCharsetName() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr ? codeset : "";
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

namespace {

// The codec of a kind, made by the maker of its family.
template <class Codec>
struct CodecMakers {
  std::unique_ptr<Codec> (*utf8)();
  std::unique_ptr<Codec> (*utf16)(CodecKind);
  std::unique_ptr<Codec> (*utf32)(CodecKind);
  std::unique_ptr<Codec> (*converter)(const std::string&);
};

template <class Codec>
std::unique_ptr<Codec> make(const TextEncoding& e, const CodecMakers<Codec>& makers) {
  switch (e.codec) {
    case CodecKind::Utf8:
      return makers.utf8();
    case CodecKind::Utf16:
    case CodecKind::Utf16LE:
    case CodecKind::Utf16BE:
      return makers.utf16(e.codec);
    case CodecKind::Utf32:
    case CodecKind::Utf32LE:
    case CodecKind::Utf32BE:
      return makers.utf32(e.codec);
    case CodecKind::Converter:
      break;
  }
  return makers.converter(e.charsetName);
}

}  // namespace

std::unique_ptr<Decoder> TextEncoding::mkDecoder() const {
  return make<Decoder>(*this, {makeUtf8Decoder, makeUtf16Decoder, makeUtf32Decoder, makeConverterDecoder});
}

std::unique_ptr<Encoder> TextEncoding::mkEncoder() const {
  return make<Encoder>(*this, {makeUtf8Encoder, makeUtf16Encoder, makeUtf32Encoder, makeConverterEncoder});
}

std::string decodeWith(Decoder& decoder, std::string_view bytes) {
  decoder.reset();
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const CodingStep s = decoder.step(bytes.substr(i), out);
    i += s.used;
    if (s.result == CodingResult::OutputUnderflow) continue;
    // Stopped at an invalid byte, or only an incomplete sequence is left at
    // the end: drop one byte and go on.
    if (i < bytes.size()) ++i;
  }
  decoder.finish(out);  // what it cannot give is dropped like any bad byte
  return out;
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

// ------------------------------------------------------------ LocaleCodecs ----

template <class Codec>
Codec& LocaleCodecs::Opened<Codec>::get() {
  if (!codec) throw IOException(*failure);
  return *codec;
}

namespace {

// Opens one converter of the charset into its slot, or keeps there why it
// could not be opened.
template <class Slot, class Make>
void open(Slot& slot, Make make) {
  try {
    slot.codec = make();
  } catch (const IOException& e) {
    slot.failure = e.error();
  }
}

}  // namespace

LocaleCodecs::LocaleCodecs(std::string charsetName)
    : strict_(mkTextEncoding(CodingFailureMode::ErrorOnCodingFailure, charsetName)),
      roundtrip_(mkTextEncoding(CodingFailureMode::RoundtripFailure, charsetName)),
      lenient_(mkTextEncoding(CodingFailureMode::IgnoreCodingFailure, std::move(charsetName))) {
  // The decoder of error texts first: a failure to open any converter below
  // is described through it (or, if it could not be opened either, with the
  // ASCII bytes of the text), so nothing here opens a converter twice.
  open(messages_, [&] { return lenient_.mkDecoder(); });
  previous_ = useMessageDecoder(this);
  open(report_, [&] { return lenient_.mkEncoder(); });
  open(stdin_, [&] { return strict_.mkDecoder(); });
  open(stdout_, [&] { return strict_.mkEncoder(); });
  open(stderr_, [&] { return strict_.mkEncoder(); });
  open(paths_, [&] { return roundtrip_.mkEncoder(); });
}

LocaleCodecs::~LocaleCodecs() { useMessageDecoder(previous_); }

Decoder& LocaleCodecs::stdinDecoder() { return stdin_.get(); }
Encoder& LocaleCodecs::stdoutEncoder() { return stdout_.get(); }
Encoder& LocaleCodecs::stderrEncoder() { return stderr_.get(); }

bool LocaleCodecs::encodePath(std::string_view line, std::string& out) {
  if (roundtrip_.codec == CodecKind::Utf8) {
    out.append(line);  // internal text is well-formed UTF-8 already
    return true;
  }
  return encodeWith(roundtrip_, paths_.get(), line, out);
}

std::string LocaleCodecs::decodeMessage(std::string_view bytes) {
  // Only a failing converter call makes an error text while one is being
  // decoded: that one keeps its ASCII bytes.
  if (!messages_.codec || decodingMessage_) return keepAscii(bytes);
  decodingMessage_ = true;
  std::string text;
  try {
    text = decodeWith(*messages_.codec, bytes);
  } catch (const IOException&) {
    text = keepAscii(bytes);
  }
  decodingMessage_ = false;
  return text;
}

std::string LocaleCodecs::encodeReport(std::string_view text) {
  if (!report_.codec) return std::string(text);
  std::string out;
  try {
    encodeWith(lenient_, *report_.codec, text, out);
  } catch (const IOException&) {
    return std::string(text);
  }
  return out;
}

}  // namespace morv::io
