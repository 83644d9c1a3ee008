// The strict UTF-8 decoder (scanUtf8 and the decoder built on it) against
// glibc's iconv from "UTF-8" to "UTF-32LE".
//
// Comparison rule. Both must agree on the length of the longest valid prefix,
// on the code points of that prefix, and on what follows it:
//   nothing            - iconv converts everything;
//   an invalid byte    - iconv stops with EILSEQ;
//   an incomplete tail - iconv stops with EINVAL.
// glibc (checked on 2.36) differs from strict RFC 3629 in one place: a
// sequence cut off by the end of the input is reported as EINVAL whenever the
// bytes present are a lead byte C2..FD followed by continuation bytes 80..BF.
// It does not apply the narrowed second-byte ranges there (E0 80, ED A0,
// F0 8F 80 and F4 90 at the end are "incomplete" to it), and it still treats
// F5..FD as lead bytes of longer forms (a lone F5 or F8 at the end is
// "incomplete" to it). Our decoder judges such bytes invalid at once. So
// when iconv says EINVAL, the expected verdict is not iconv's: it is decided
// by asking iconv whether the tail can be completed at all. The tail is
// completed with every possible second byte (when it is missing), padded with
// 80 to the length its lead byte announces, and followed by "A". If iconv
// accepts any of these completions as one whole character, the tail is
// incomplete; if it rejects them all, it is invalid. An EILSEQ from iconv is
// always an invalid byte for us too.
//
// Then, without iconv: the decoder fed in two steps split at a point chosen
// from the input, and fed one byte at a time, with the bytes of an incomplete
// sequence carried over to the next step as the standard-input reader does,
// must give the same text and the same end; and the UTF-8 encoder, given
// little room, must write back exactly the decoded text without splitting a
// character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "io/codecs.h"

namespace {

using fuzz::Verdict;
using morv::io::CodingResult;

Verdict ours(morv::io::Utf8Status s) {
  switch (s) {
    case morv::io::Utf8Status::Complete: return Verdict::Complete;
    case morv::io::Utf8Status::Incomplete: return Verdict::Incomplete;
    case morv::io::Utf8Status::Invalid: return Verdict::Invalid;
  }
  return Verdict::Invalid;
}

// Whether some continuation of `tail` (which iconv called incomplete) makes
// one valid character, by iconv's judgement of the completed bytes.
bool canBeCompleted(std::string_view tail) {
  const auto lead = static_cast<unsigned char>(tail[0]);
  const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  auto accepted = [&](std::string candidate) {
    candidate.resize(length, '\x80');
    candidate += 'A';
    const auto r = fuzz::iconvDecode(
        "UTF-8", reinterpret_cast<const unsigned char*>(candidate.data()), candidate.size());
    return r.used >= length;
  };
  if (tail.size() >= 2) return accepted(std::string(tail.substr(0, length)));
  for (int second = 0x80; second <= 0xBF; ++second) {
    std::string candidate(tail);
    candidate += static_cast<char>(second);
    if (accepted(candidate)) return true;
  }
  return false;
}

std::vector<char32_t> codePointsOf(std::string_view text) {
  std::vector<char32_t> cps;
  for (std::size_t pos = 0; pos < text.size();) cps.push_back(morv::io::nextCodePoint(text, pos));
  return cps;
}

struct Fed {
  std::string text;
  std::size_t used = 0;  // bytes decoded
  Verdict verdict = Verdict::Complete;
};

// Feeds the input in the given pieces, carrying undecoded bytes over.
Fed feed(std::string_view input, const std::vector<std::size_t>& cuts) {
  auto decoder = morv::io::makeUtf8Decoder();
  Fed fed;
  std::string pending;
  std::size_t from = 0;
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    const std::size_t to = k < cuts.size() ? cuts[k] : input.size();
    pending.append(input.substr(from, to - from));
    from = to;
    const auto s = decoder->step(pending, fed.text);
    fed.used += s.used;
    pending.erase(0, s.used);
    if (s.result == CodingResult::InvalidSequence) {
      fed.verdict = Verdict::Invalid;
      return fed;
    }
  }
  fed.verdict = pending.empty() ? Verdict::Complete : Verdict::Incomplete;
  return fed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto shown = [&] { return "input: " + fuzz::hex(data, size); };

  // Our judgement, by the scanner and by the decoder in one step.
  const auto scan = morv::io::scanUtf8(data, size);
  auto decoder = morv::io::makeUtf8Decoder();
  std::string text;
  const auto step = decoder->step(input, text);
  FUZZ_CHECK(step.used == scan.valid, shown());
  FUZZ_CHECK((step.result == CodingResult::InvalidSequence) ==
                 (scan.status == morv::io::Utf8Status::Invalid),
             shown());
  FUZZ_CHECK(step.result != CodingResult::OutputUnderflow, shown());
  FUZZ_CHECK(text == input.substr(0, scan.valid), shown());

  // iconv's judgement.
  const auto ref = fuzz::iconvDecode("UTF-8", data, size);
  FUZZ_CHECK(scan.valid == ref.used, shown() + "\nours: " + std::to_string(scan.valid) +
                                         " valid bytes, iconv: " + std::to_string(ref.used));
  Verdict expected = ref.verdict;
  if (ref.verdict == Verdict::Incomplete) {
    expected = canBeCompleted(input.substr(ref.used)) ? Verdict::Incomplete : Verdict::Invalid;
  }
  FUZZ_CHECK(ours(scan.status) == expected,
             shown() + "\nafter " + std::to_string(scan.valid) + " bytes ours: " +
                 fuzz::verdictName(ours(scan.status)) + ", expected: " +
                 fuzz::verdictName(expected) + " (iconv: " + fuzz::verdictName(ref.verdict) + ")");
  const auto cps = codePointsOf(text);
  FUZZ_CHECK(cps == ref.codePoints, shown() + "\nours:  " + fuzz::codePointList(cps) +
                                        "\niconv: " + fuzz::codePointList(ref.codePoints));

  // Two steps split at a point chosen from the input; then one byte a step.
  const std::uint64_t h = fuzz::hashBytes(data, size);
  const std::size_t cut = size == 0 ? 0 : static_cast<std::size_t>(h % (size + 1));
  std::vector<std::size_t> bytewise;
  for (std::size_t k = 1; k < size; ++k) bytewise.push_back(k);
  for (const auto& cuts : {std::vector<std::size_t>{cut}, bytewise}) {
    const Fed fed = feed(input, cuts);
    const auto how = [&] {
      return shown() + "\nfed in " + std::to_string(cuts.size() + 1) + " pieces (first cut at " +
             std::to_string(cuts.empty() ? size : cuts[0]) + "): " + std::to_string(fed.used) +
             " bytes, " + fuzz::verdictName(fed.verdict);
    };
    FUZZ_CHECK(fed.text == text, how());
    FUZZ_CHECK(fed.used == scan.valid, how());
    FUZZ_CHECK(fed.verdict == ours(scan.status), how());
  }

  // The encoder writes internal text back unchanged, whole characters a step.
  auto encoder = morv::io::makeUtf8Encoder();
  const std::size_t room = 4 + static_cast<std::size_t>((h >> 32) % 13);
  std::string bytes;
  std::vector<char> buf(room);
  for (std::size_t pos = 0; pos < text.size();) {
    const auto s = encoder->step(std::string_view(text).substr(pos), buf.data(), room);
    FUZZ_CHECK(s.result != CodingResult::InvalidSequence, shown());
    FUZZ_CHECK(s.used > 0 && s.used == s.produced && s.produced <= room, shown());
    FUZZ_CHECK((s.result == CodingResult::InputUnderflow) == (pos + s.used == text.size()), shown());
    bytes.append(buf.data(), s.produced);
    pos += s.used;
    FUZZ_CHECK(pos == text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80,
               shown() + "\nencoder split a character at text byte " + std::to_string(pos));
  }
  FUZZ_CHECK(bytes == text, shown());
  return 0;
}
