// The UTF-16 and UTF-32 codecs (built twice: UNIT_WIDTH 2 gives fuzz_utf16,
// 4 gives fuzz_utf32) against glibc's iconv, and their round trip.
//
// The first input byte picks the codec (its value mod 3: little-endian,
// big-endian, byte order detected) and the encoder's room; the rest is the
// data to decode.
//
// Comparison rule. The decoder, given all the data in one step, and iconv
// must agree on the length of the valid prefix, its code points, and what
// follows: nothing (iconv converts all), an invalid unit (EILSEQ) or an
// incomplete unit or surrogate pair (EINVAL). The fixed byte orders are
// compared with iconv's "UTF-16LE", "UTF-16BE", "UTF-32LE" and "UTF-32BE".
// The detecting decoder is compared with iconv's "UTF-16" / "UTF-32" when the
// data begins with a byte-order mark; without one, glibc (2.36) reads
// "UTF-16" and "UTF-32" in the host's order, little-endian here, while our
// decoder reads big-endian, so there the reference is "UTF-16BE" /
// "UTF-32BE". No other difference from glibc is allowed.
//
// Then, without iconv: the decoder fed one byte at a time (undecoded bytes
// carried over, the detected order kept) must give the same text and end;
// the decoded text, encoded by the encoder of the same codec in steps of
// little room and decoded again by a fresh decoder, must give the same text;
// and for a fixed byte order the encoded bytes must be exactly the valid
// prefix of the data (each scalar value has one encoding).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "io/codecs.h"

#ifndef UNIT_WIDTH
#error "UNIT_WIDTH must be 2 or 4"
#endif

namespace {

using fuzz::Verdict;
using morv::io::CodecKind;
using morv::io::CodingResult;

constexpr std::size_t kWidth = UNIT_WIDTH;
static_assert(kWidth == 2 || kWidth == 4);

struct Variant {
  CodecKind kind;
  const char* name;
};

constexpr Variant kVariants[3] = {
    kWidth == 2 ? Variant{CodecKind::Utf16LE, "UTF-16LE"} : Variant{CodecKind::Utf32LE, "UTF-32LE"},
    kWidth == 2 ? Variant{CodecKind::Utf16BE, "UTF-16BE"} : Variant{CodecKind::Utf32BE, "UTF-32BE"},
    kWidth == 2 ? Variant{CodecKind::Utf16, "UTF-16"} : Variant{CodecKind::Utf32, "UTF-32"},
};

std::unique_ptr<morv::io::Decoder> decoderFor(CodecKind kind) {
  return kWidth == 2 ? morv::io::makeUtf16Decoder(kind) : morv::io::makeUtf32Decoder(kind);
}

std::unique_ptr<morv::io::Encoder> encoderFor(CodecKind kind) {
  return kWidth == 2 ? morv::io::makeUtf16Encoder(kind) : morv::io::makeUtf32Encoder(kind);
}

const std::string kBigMark = kWidth == 2 ? std::string("\xFE\xFF", 2) : std::string("\0\0\xFE\xFF", 4);
const std::string kLittleMark = kWidth == 2 ? std::string("\xFF\xFE", 2) : std::string("\xFF\xFE\0\0", 4);

std::vector<char32_t> codePointsOf(std::string_view text) {
  std::vector<char32_t> cps;
  for (std::size_t pos = 0; pos < text.size();) cps.push_back(morv::io::nextCodePoint(text, pos));
  return cps;
}

struct Decoded {
  std::string text;
  std::size_t used = 0;
  Verdict verdict = Verdict::Complete;
};

Decoded decodeOnce(CodecKind kind, std::string_view data) {
  Decoded d;
  const auto s = decoderFor(kind)->step(data, d.text);
  d.used = s.used;
  if (s.result == CodingResult::InvalidSequence) {
    d.verdict = Verdict::Invalid;
  } else if (s.used < data.size()) {
    d.verdict = Verdict::Incomplete;
  }
  FUZZ_CHECK(s.result != CodingResult::OutputUnderflow, "decoder asked for room");
  return d;
}

Decoded decodeBytewise(CodecKind kind, std::string_view data) {
  auto decoder = decoderFor(kind);
  Decoded d;
  std::string pending;
  for (char c : data) {
    pending += c;
    const auto s = decoder->step(pending, d.text);
    d.used += s.used;
    pending.erase(0, s.used);
    if (s.result == CodingResult::InvalidSequence) {
      d.verdict = Verdict::Invalid;
      return d;
    }
  }
  d.verdict = pending.empty() ? Verdict::Complete : Verdict::Incomplete;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Variant variant = kVariants[data[0] % 3];
  // Room for the largest step: a surrogate pair or a UTF-32 unit after a mark.
  const std::size_t room = kWidth + 4 + (data[0] / 3) % 29;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto shown = [&] { return std::string(variant.name) + " input: " + fuzz::hex(input); };

  const Decoded once = decodeOnce(variant.kind, input);

  // iconv's reading of the same bytes.
  const bool detecting = variant.kind == CodecKind::Utf16 || variant.kind == CodecKind::Utf32;
  const bool marked = input.substr(0, kWidth) == kBigMark || input.substr(0, kWidth) == kLittleMark;
  const char* refName = variant.name;
  if (detecting && !marked) refName = kWidth == 2 ? "UTF-16BE" : "UTF-32BE";
  const auto ref = fuzz::iconvDecode(refName, data + 1, size - 1);
  const auto against = [&] { return shown() + "\nreference iconv " + refName; };
  FUZZ_CHECK(once.used == ref.used, against() + "\nours: " + std::to_string(once.used) +
                                        " bytes decoded, iconv: " + std::to_string(ref.used));
  FUZZ_CHECK(once.verdict == ref.verdict, against() + "\nours: " + fuzz::verdictName(once.verdict) +
                                              ", iconv: " + fuzz::verdictName(ref.verdict));
  const auto cps = codePointsOf(once.text);
  FUZZ_CHECK(cps == ref.codePoints, against() + "\nours:  " + fuzz::codePointList(cps) +
                                        "\niconv: " + fuzz::codePointList(ref.codePoints));

  // One byte a step.
  const Decoded bytewise = decodeBytewise(variant.kind, input);
  FUZZ_CHECK(bytewise.text == once.text && bytewise.used == once.used &&
                 bytewise.verdict == once.verdict,
             shown() + "\nfed one byte a step: " + std::to_string(bytewise.used) + " bytes, " +
                 fuzz::verdictName(bytewise.verdict));

  // Round trip through the encoder, in steps of `room` bytes.
  auto encoder = encoderFor(variant.kind);
  std::string bytes;
  std::vector<char> buf(room);
  for (std::size_t pos = 0; pos < once.text.size();) {
    const auto s = encoder->step(std::string_view(once.text).substr(pos), buf.data(), room);
    FUZZ_CHECK(s.result != CodingResult::InvalidSequence,
               shown() + "\nencoder refused text byte " + std::to_string(pos));
    FUZZ_CHECK(s.used > 0 && s.produced <= room,
               shown() + "\nencoder made no progress with room " + std::to_string(room));
    FUZZ_CHECK((s.result == CodingResult::InputUnderflow) == (pos + s.used == once.text.size()),
               shown());
    bytes.append(buf.data(), s.produced);
    pos += s.used;
  }
  const std::string_view prefix = input.substr(0, once.used);
  if (!detecting) {
    FUZZ_CHECK(bytes == prefix, shown() + "\nencoded: " + fuzz::hex(bytes));
  } else if (!once.text.empty()) {
    // The detecting encoder writes a big-endian mark, then big-endian units.
    const std::string expected = input.substr(0, kWidth) == kBigMark ? std::string(prefix)
                                 : marked                            ? std::string()
                                                                     : kBigMark + std::string(prefix);
    if (!expected.empty()) FUZZ_CHECK(bytes == expected, shown() + "\nencoded: " + fuzz::hex(bytes));
    FUZZ_CHECK(bytes.substr(0, kWidth) == kBigMark, shown() + "\nencoded: " + fuzz::hex(bytes));
  }
  const Decoded again = decodeOnce(variant.kind, bytes);
  FUZZ_CHECK(again.text == once.text && again.verdict == Verdict::Complete,
             shown() + "\nencoded: " + fuzz::hex(bytes) + "\ndecoded again: " +
                 fuzz::codePointList(codePointsOf(again.text)));
  return 0;
}
