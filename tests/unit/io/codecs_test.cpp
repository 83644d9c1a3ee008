// The character codecs: strict UTF-8 (RFC 3629), UTF-16 (RFC 2781) and
// UTF-32 in both byte orders and with byte-order detection, and the platform
// converter. Text inside the program is UTF-8, so decoded text is compared as
// UTF-8 bytes.
#include "io/codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/encoding.h"
#include "io/io_error.h"
#include "tests/unit/support/fd.h"

namespace morv::io {
namespace {

using test::bytes;
using test::hex;

// Feeds byte strings to the codecs and checks how much input a step consumed, what it gave and how
// it ended. Most tests walk a table of rows: scan and expectDecodes turn a row into a call with
// its checks, and unitDecoder and unitEncoder choose the factory from the row's kind. A step
// leaves an unfinished character unconsumed, so the caller has to offer those bytes again.
// Decoders and encoders carry state between calls, such as a chosen byte order, a mark already
// written or a character held back, so tests that reuse one object depend on the order of their
// calls.
const char* statusName(Utf8Status s) {
  switch (s) {
    case Utf8Status::Complete: return "Complete";
    case Utf8Status::Incomplete: return "Incomplete";
    case Utf8Status::Invalid: return "Invalid";
  }
  // Reached only by a value that is none of the enumerators. With no default label above, a
  // compiler that checks switches can point out an enumerator added later.
  return "?";
}

// Results are compared as names, so that a failing row prints a word and not a number.
// InputUnderflow is the ordinary ending: the input is used up, or what is left of it is the start
// of a character.
const char* resultName(CodingResult r) {
  switch (r) {
    case CodingResult::InputUnderflow: return "InputUnderflow";
    case CodingResult::OutputUnderflow: return "OutputUnderflow";
    case CodingResult::InvalidSequence: return "InvalidSequence";
  }
  return "?";
}

// ---------------------------------------------------------------- UTF-8 ----

struct ScanRow {
  // A std::string, so that a row can hold NUL bytes. A bare literal converts only up to its first
  // NUL, which is why such rows go through bytes().
  std::string in;
  // Length in bytes of the whole characters before the place where the scan stops. For 61 E2 82 it
  // is 1: the two bytes of the unfinished character are not counted.
  std::size_t valid;
  Utf8Status status;
};

// The size is passed along, so a NUL byte is scanned like any other. The cast is needed because
// std::string stores char.
Utf8Scan scan(const std::string& in) {
  return scanUtf8(reinterpret_cast<const unsigned char*>(in.data()), in.size());
}

// Invalid and Incomplete must not be confused: a caller waits for more bytes on Incomplete, and
// would wait in vain if no continuation could help. After E0, ED, F0 and F4 the second byte
// already decides. ED A0 could only lead to a surrogate and is Invalid with two bytes, while ED 9F
// can still become U+D7FF and is Incomplete.
TEST(ScanUtf8, JudgesEachSequenceAsSoonAsItsBytesDecide) {
  // Not const, because the loops below add the rows for F5 to FF.
  std::vector<ScanRow> rows = {
      // Invalid forms: overlong, surrogates, above U+10FFFF, bytes that begin
      // no sequence.
      {"\xC0\xAF", 0, Utf8Status::Invalid},
      {"\xC1\xBF", 0, Utf8Status::Invalid},
      {"\xC0", 0, Utf8Status::Invalid},
      {"\xC1", 0, Utf8Status::Invalid},
      {"\xED\xA0\x80", 0, Utf8Status::Invalid},
      {"\xED\xBF\xBF", 0, Utf8Status::Invalid},
      {"\xF4\x90\x80\x80", 0, Utf8Status::Invalid},
      {"\xE0\x80\x80", 0, Utf8Status::Invalid},
      {"\xF0\x8F\xBF\xBF", 0, Utf8Status::Invalid},
      {"\x80", 0, Utf8Status::Invalid},
      {"\xBF", 0, Utf8Status::Invalid},
      // Invalid at once, without waiting for more bytes.
      {"\xE0\x80", 0, Utf8Status::Invalid},
      {"\xED\xA0", 0, Utf8Status::Invalid},
      {"\xF4\x90", 0, Utf8Status::Invalid},
      {"\xF0\x80", 0, Utf8Status::Invalid},
      {"\xC2\x41", 0, Utf8Status::Invalid},
      {"\xE2\x41", 0, Utf8Status::Invalid},
      {"\xE2\x82\x41", 0, Utf8Status::Invalid},
      {"\xF0\x9F\x98\x41", 0, Utf8Status::Invalid},
      {"\xE2\xC2\x80", 0, Utf8Status::Invalid},
      // Valid prefixes waiting for their rest.
      {"\xE2\x82", 0, Utf8Status::Incomplete},
      {"\xE2", 0, Utf8Status::Incomplete},
      {"\xC2", 0, Utf8Status::Incomplete},
      {"\xF0\x9F\x98", 0, Utf8Status::Incomplete},
      {"\xF4\x8F", 0, Utf8Status::Incomplete},
      {"\xE0\xA0", 0, Utf8Status::Incomplete},
      {"\xED\x9F", 0, Utf8Status::Incomplete},
      // Whole characters first, then what follows them.
      {"ab\xC0", 2, Utf8Status::Invalid},
      {"a\xE2\x82", 1, Utf8Status::Incomplete},
      {"\xE2\x82\xAC\xFF", 3, Utf8Status::Invalid},
      {"\xE2\x82\xAC\xE2\x82", 3, Utf8Status::Incomplete},
      {"abcdefgh\x80", 8, Utf8Status::Invalid},
      {"abcdefghijklm\xFF", 13, Utf8Status::Invalid},
      {"abcdefghijklmnop\xE2\x82", 16, Utf8Status::Incomplete},
      {"abcdefg\xC3\xA9" "abcdefgh\xF5", 17, Utf8Status::Invalid},
      // Valid text.
      {"", 0, Utf8Status::Complete},
      {bytes("\0"), 1, Utf8Status::Complete},
      {bytes("a\0b\0\0\0\0\0\0\0\0c"), 12, Utf8Status::Complete},
      {"\x7F", 1, Utf8Status::Complete},
      {"\xC2\x80", 2, Utf8Status::Complete},
      {"\xDF\xBF", 2, Utf8Status::Complete},
      {"\xE0\xA0\x80", 3, Utf8Status::Complete},
      {"\xED\x9F\xBF", 3, Utf8Status::Complete},      // U+D7FF
      {"\xEE\x80\x80", 3, Utf8Status::Complete},      // U+E000
      {"\xEF\xBB\xBF", 3, Utf8Status::Complete},      // U+FEFF, no special treatment
      {"\xEF\xBF\xBF", 3, Utf8Status::Complete},      // U+FFFF
      {"\xF0\x90\x80\x80", 4, Utf8Status::Complete},  // U+10000
      {"\xF4\x8F\xBF\xBF", 4, Utf8Status::Complete},  // U+10FFFF
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 11, Utf8Status::Complete},
  };
  // F5 and above begin no sequence: F5 80 80 80 would be U+140000, beyond U+10FFFF. The lone byte
  // must be judged Invalid without waiting for more.
  for (int b = 0xF5; b <= 0xFF; ++b) rows.push_back({std::string(1, char(b)), 0, Utf8Status::Invalid});
  for (int b = 0xF5; b <= 0xFF; ++b) {
    // Continuation bytes after such a byte do not rescue it, and the three letters before it still
    // count as valid.
    rows.push_back({"xyz" + std::string(1, char(b)) + "\x80\x80", 3, Utf8Status::Invalid});
  }

  for (const ScanRow& row : rows) {
    const Utf8Scan s = scan(row.in);
    // The rows have no names, so the input in hex tells which one failed. EXPECT lets the
    // remaining rows run after a failure.
    EXPECT_EQ(s.valid, row.valid) << hex(row.in);
    EXPECT_STREQ(statusName(s.status), statusName(row.status)) << hex(row.in);
  }
}

// used and out are separate expectations because they can move apart. A byte-order mark is
// consumed without giving text, and so is a letter that a converter holds back.
struct DecodeRow {
  std::string in;
  std::string out;      // text appended
  std::size_t used;     // bytes consumed
  CodingResult result;
};

// Makes exactly one step and compares only what that step gave, since out starts empty here. The
// decoder belongs to the caller and keeps its state, so several calls on one decoder test a
// sequence and their order matters.
void expectDecodes(Decoder& decoder, const DecodeRow& row) {
  std::string out;
  const CodingStep s = decoder.step(row.in, out);
  EXPECT_EQ(hex(out), hex(row.out)) << "input " << hex(row.in);
  EXPECT_EQ(s.used, row.used) << "input " << hex(row.in);
  EXPECT_STREQ(resultName(s.result), resultName(row.result)) << "input " << hex(row.in);
}

// An incomplete ending and a fully read input both give InputUnderflow; only used tells them
// apart. For "ab" E2 82 it is 2 of 4 bytes. On InvalidSequence, used stops in front of the failing
// sequence, so that the caller can decide what to do with it: "ok" FF "more" gives 2, with FF as
// the next byte.
TEST(Utf8Decoder, OneStepOverValidInvalidAndIncompleteInput) {
  // Literals are split after an escape where a letter such as a follows, because a hex escape
  // takes in as many hex digits as it finds: \xBFa would be one escape.
  const std::vector<DecodeRow> rows = {
      {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a", 4, CodingResult::InputUnderflow},
      {bytes("\0"), bytes("\0"), 1, CodingResult::InputUnderflow},
      {"\xE2\x82", "", 0, CodingResult::InputUnderflow},
      {"ab\xE2\x82", "ab", 2, CodingResult::InputUnderflow},
      {"\xE0\x80", "", 0, CodingResult::InvalidSequence},
      {"\xED\xA0", "", 0, CodingResult::InvalidSequence},
      {"\xF4\x90", "", 0, CodingResult::InvalidSequence},
      {"ok\xFF" "more", "ok", 2, CodingResult::InvalidSequence},
      {"\xC3\xA9\xC0\xAF", "\xC3\xA9", 2, CodingResult::InvalidSequence},
      {"", "", 0, CodingResult::InputUnderflow},
  };
  for (const DecodeRow& row : rows) {
    // A new decoder for each row, so that nothing left over from one row can change the next.
    auto decoder = makeUtf8Decoder();
    expectDecodes(*decoder, row);
  }
}

// The decoder does not store E2 82 itself but reports 0 bytes used. The caller keeps them and
// offers all three together; offering AC alone would be an invalid sequence.
TEST(Utf8Decoder, ACharacterSplitBetweenTwoStepsIsDecodedWhenComplete) {
  auto decoder = makeUtf8Decoder();
  std::string out;
  std::string pending = "\xE2\x82";
  CodingStep s = decoder->step(pending, out);
  EXPECT_EQ(s.used, 0u);
  EXPECT_EQ(s.result, CodingResult::InputUnderflow);
  EXPECT_EQ(out, "");
  pending += "\xAC";  // the rest arrives; the waiting bytes are offered again
  s = decoder->step(pending, out);
  EXPECT_EQ(s.used, 3u);
  EXPECT_EQ(s.result, CodingResult::InputUnderflow);
  EXPECT_EQ(out, "\xE2\x82\xAC");
}

TEST(Utf8Encoder, CopiesWholeCharactersWhileTheyFit) {
  auto encoder = makeUtf8Encoder();
  const std::string text = "a\xE2\x82\xAC" "b";
  char out[16];
  CodingStep s = encoder->step(text, out, sizeof out);
  EXPECT_EQ(s.result, CodingResult::InputUnderflow);
  // The length comes from produced, since the encoder's output is not a terminated string and the
  // rest of the buffer was not set.
  EXPECT_EQ(std::string(out, s.produced), text);

  // Room for "a" and two bytes of the euro sign: the sign is not split.
  s = encoder->step(text, out, 3);
  EXPECT_EQ(s.result, CodingResult::OutputUnderflow);
  // used counts bytes of the UTF-8 input. Work resumes at text + 1, the first byte of the euro
  // sign, once there is room for its three bytes.
  EXPECT_EQ(s.used, 1u);
  EXPECT_EQ(std::string(out, s.produced), "a");
}

// ------------------------------------------------------- UTF-16, UTF-32 ----

struct UnitRow {
  // Shown by SCOPED_TRACE, as expectDecodes itself can print only the input bytes.
  const char* name;
  CodecKind kind;
  std::string in;
  std::string out;
  // Counts bytes, not units or characters, and includes a mark: FF FE 61 00 0A 00 gives 6 for two
  // characters of text.
  std::size_t used;
  CodingResult result;
};

// Everything that is not a UTF-16 kind goes to the UTF-32 factory, Utf8 and Converter too. Rows
// that come through here must therefore hold UTF-16 or UTF-32 kinds.
std::unique_ptr<Decoder> unitDecoder(CodecKind kind) {
  switch (kind) {
    case CodecKind::Utf16:
    case CodecKind::Utf16LE:
    case CodecKind::Utf16BE:
      return makeUtf16Decoder(kind);
    default:
      return makeUtf32Decoder(kind);
  }
}

// Splits the kinds as unitDecoder does, so the same limit holds for the encoder rows.
std::unique_ptr<Encoder> unitEncoder(CodecKind kind) {
  switch (kind) {
    case CodecKind::Utf16:
    case CodecKind::Utf16LE:
    case CodecKind::Utf16BE:
      return makeUtf16Encoder(kind);
    default:
      return makeUtf32Encoder(kind);
  }
}

// As UTF-16 this is D83D DE00. Take 10000 from 1F600, which leaves F600: its upper part 3D added
// to D800 gives D83D, and its lower ten bits, 200, added to DC00 give DE00.
const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600
// The text expected when FE FF is read as a character, that is anywhere but at the start of a
// stream whose byte order is being detected.
const std::string kBom = "\xEF\xBB\xBF";       // U+FEFF as UTF-8

// A high surrogate at the end of the input waits, because its partner may still come. Followed by
// anything but a low surrogate it is invalid, and used stays in front of the high surrogate, not
// after it. A low surrogate with no high one before it can never become valid and fails at once.
TEST(Utf16Decoder, DecodesUnitsAndSurrogatePairs) {
  using C = CodecKind;
  using R = CodingResult;
  const std::vector<UnitRow> rows = {
      {"LE", C::Utf16LE, bytes("a\0\n\0"), "a\n", 4, R::InputUnderflow},
      {"BE", C::Utf16BE, bytes("\0a\0\n"), "a\n", 4, R::InputUnderflow},
      {"LE euro", C::Utf16LE, "\xAC\x20", "\xE2\x82\xAC", 2, R::InputUnderflow},
      {"LE U+0000 and U+FFFF", C::Utf16LE, bytes("\0\0\xFF\xFF"), bytes("\0\xEF\xBF\xBF"), 4,
       R::InputUnderflow},
      {"LE surrogate pair", C::Utf16LE, bytes("\x3D\xD8\x00\xDE"), kGrin, 4, R::InputUnderflow},
      {"BE surrogate pair", C::Utf16BE, bytes("\xD8\x3D\xDE\x00"), kGrin, 4, R::InputUnderflow},
      {"LE U+10FFFF", C::Utf16LE, "\xFF\xDB\xFF\xDF", "\xF4\x8F\xBF\xBF", 4, R::InputUnderflow},
      {"LE lone low surrogate", C::Utf16LE, bytes("\0\xDC"), "", 0, R::InvalidSequence},
      {"LE low surrogate after a character", C::Utf16LE, bytes("a\0\0\xDC"), "a", 2,
       R::InvalidSequence},
      {"BE lone low surrogate", C::Utf16BE, "\xDF\xFF", "", 0, R::InvalidSequence},
      {"LE high surrogate then a character", C::Utf16LE, bytes("\x3D\xD8" "a\0"), "", 0,
       R::InvalidSequence},
      {"LE high surrogate then a high surrogate", C::Utf16LE, "\x3D\xD8\x3D\xD8", "", 0,
       R::InvalidSequence},
      {"BE high surrogate then a character", C::Utf16BE, bytes("\xD8\x3D\0a"), "", 0,
       R::InvalidSequence},
      {"LE odd byte left", C::Utf16LE, bytes("a\0b"), "a", 2, R::InputUnderflow},
      {"LE one byte", C::Utf16LE, "a", "", 0, R::InputUnderflow},
      {"LE high surrogate whose partner has not come", C::Utf16LE, "\x3D\xD8", "", 0,
       R::InputUnderflow},
      {"LE high surrogate and one byte of its partner", C::Utf16LE, bytes("\x3D\xD8\x00"), "", 0,
       R::InputUnderflow},
      // Byte-order detection.
      {"FF FE selects little-endian", C::Utf16, bytes("\xFF\xFE" "a\0\n\0"), "a\n", 6,
       R::InputUnderflow},
      {"FE FF selects big-endian", C::Utf16, bytes("\xFE\xFF\0a\0\n"), "a\n", 6,
       R::InputUnderflow},
      {"no mark: big-endian, decoded as data", C::Utf16, bytes("\0a"), "a", 2, R::InputUnderflow},
      {"no mark: 61 00 is U+6100", C::Utf16, bytes("a\0"), "\xE6\x84\x80", 2, R::InputUnderflow},
      {"a later FE FF is a character", C::Utf16, bytes("\xFE\xFF\0a\xFE\xFF"), "a" + kBom, 6,
       R::InputUnderflow},
      {"a later FF FE in little-endian is a character", C::Utf16, bytes("\xFF\xFE" "a\0\xFF\xFE"),
       "a" + kBom, 6, R::InputUnderflow},
      {"a mark in a fixed byte order is a character", C::Utf16LE, "\xFF\xFE", kBom, 2,
       R::InputUnderflow},
      {"one byte: the order is not chosen yet", C::Utf16, "\xFF", "", 0, R::InputUnderflow},
  };
  for (const UnitRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Detection is remembered by the decoder, so a shared one would read later rows in the byte
    // order of an earlier row.
    auto decoder = unitDecoder(row.kind);
    expectDecodes(*decoder, {row.in, row.out, row.used, row.result});
  }
}

// One decoder and one out serve all the steps. FF alone is not consumed and is offered again with
// FE; the pair selects little-endian and gives no text. From then on FE FF is data: a second
// detection would switch to big-endian and read 62 00 as U+6200 instead of b.
TEST(Utf16Decoder, TheByteOrderIsChosenOnceForTheWholeStream) {
  auto decoder = makeUtf16Decoder(CodecKind::Utf16);
  std::string out;
  // The mark alone, then the data in later steps.
  CodingStep s = decoder->step("\xFF", out);
  EXPECT_EQ(s.used, 0u);
  s = decoder->step("\xFF\xFE", out);
  EXPECT_EQ(s.used, 2u);
  EXPECT_EQ(out, "");
  s = decoder->step(bytes("a\0"), out);
  EXPECT_EQ(s.used, 2u);
  s = decoder->step(bytes("\xFE\xFF" "b\0"), out);  // no second detection
  EXPECT_EQ(s.used, 4u);
  EXPECT_EQ(hex(out), hex("a\xEF\xBF\xBE" "b"));  // FE FF read little-endian is U+FFFE
}

// Two ranges are refused: D800 to DFFF, and everything above 10FFFF, with 110000 as the first
// value too large. FF FE 00 is not enough to choose an order, since all four bytes of the mark are
// needed. A mark counts in used but gives no text, hence 8 bytes for a single "a".
TEST(Utf32Decoder, DecodesScalarValuesOnly) {
  using C = CodecKind;
  using R = CodingResult;
  const std::vector<UnitRow> rows = {
      {"LE", C::Utf32LE, bytes("a\0\0\0\n\0\0\0"), "a\n", 8, R::InputUnderflow},
      {"BE", C::Utf32BE, bytes("\0\0\0a\0\0\0\n"), "a\n", 8, R::InputUnderflow},
      {"LE U+1F600", C::Utf32LE, bytes("\x00\xF6\x01\x00"), kGrin, 4, R::InputUnderflow},
      {"BE U+10FFFF", C::Utf32BE, bytes("\0\x10\xFF\xFF"), "\xF4\x8F\xBF\xBF", 4,
       R::InputUnderflow},
      {"LE above U+10FFFF", C::Utf32LE, bytes("\0\0\x11\0"), "", 0, R::InvalidSequence},
      {"BE above U+10FFFF after a character", C::Utf32BE, bytes("\0\0\0a\0\x11\0\0"), "a", 4,
       R::InvalidSequence},
      {"LE U+D800", C::Utf32LE, bytes("\0\xD8\0\0"), "", 0, R::InvalidSequence},
      {"LE U+DFFF", C::Utf32LE, bytes("\xFF\xDF\0\0"), "", 0, R::InvalidSequence},
      {"LE far too large", C::Utf32LE, "\xFF\xFF\xFF\xFF", "", 0, R::InvalidSequence},
      {"LE three bytes left", C::Utf32LE, bytes("a\0\0\0b\0\0"), "a", 4, R::InputUnderflow},
      {"00 00 FE FF selects big-endian", C::Utf32, bytes("\0\0\xFE\xFF\0\0\0a"), "a", 8,
       R::InputUnderflow},
      {"FF FE 00 00 selects little-endian", C::Utf32, bytes("\xFF\xFE\0\0" "a\0\0\0"), "a", 8,
       R::InputUnderflow},
      {"no mark: big-endian", C::Utf32, bytes("\0\0\0a"), "a", 4, R::InputUnderflow},
      {"a later mark is a character", C::Utf32, bytes("\0\0\0a\0\0\xFE\xFF"), "a" + kBom, 8,
       R::InputUnderflow},
      {"three bytes: the order is not chosen yet", C::Utf32, bytes("\xFF\xFE\0"), "", 0,
       R::InputUnderflow},
  };
  for (const UnitRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoder = unitDecoder(row.kind);
    expectDecodes(*decoder, {row.in, row.out, row.used, row.result});
  }
}

struct EncodeRow {
  const char* name;
  CodecKind kind;
  // All go to the same encoder, one after another, so that what it remembers between steps shows
  // in the output.
  std::vector<std::string> steps;  // texts given to successive steps
  std::string out;                 // all bytes written
};

// Whether the mark has been written is state of the encoder. An empty text does not bring it out:
// with the steps "" and "a" it comes together with the a. The kinds without a fixed order write
// big-endian. U+FEFF in the text does not stand in for the mark, so FE FF appears twice.
TEST(UnitEncoders, WriteUnitsAndTheMarkOnceBeforeTheFirstCharacter) {
  using C = CodecKind;
  const std::vector<EncodeRow> rows = {
      {"UTF-16LE", C::Utf16LE, {"a\xE2\x82\xAC" + kGrin}, bytes("a\0\xAC\x20\x3D\xD8\x00\xDE")},
      {"UTF-16BE", C::Utf16BE, {"a\xE2\x82\xAC" + kGrin}, bytes("\0a\x20\xAC\xD8\x3D\xDE\x00")},
      {"UTF-16 with mark", C::Utf16, {"a"}, bytes("\xFE\xFF\0a")},
      {"UTF-16 mark only once", C::Utf16, {"a", "b\n"}, bytes("\xFE\xFF\0a\0b\0\n")},
      {"UTF-16 no mark before an empty text", C::Utf16, {"", "a"}, bytes("\xFE\xFF\0a")},
      {"UTF-16 U+FEFF in the text is a character", C::Utf16, {kBom}, "\xFE\xFF\xFE\xFF"},
      {"UTF-32LE", C::Utf32LE, {"a" + kGrin}, bytes("a\0\0\0\x00\xF6\x01\x00")},
      {"UTF-32BE", C::Utf32BE, {"a" + kGrin}, bytes("\0\0\0a\x00\x01\xF6\x00")},
      {"UTF-32 with mark", C::Utf32, {"a"}, bytes("\0\0\xFE\xFF\0\0\0a")},
      {"UTF-32 mark only once", C::Utf32, {"a", "b"}, bytes("\0\0\xFE\xFF\0\0\0a\0\0\0b")},
      {"UTF-32BE U+0000", C::Utf32BE, {bytes("\0")}, bytes("\0\0\0\0")},
  };
  for (const EncodeRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto encoder = unitEncoder(row.kind);
    std::string out;
    for (const std::string& text : row.steps) {
      // More than enough: no step in these rows writes over 8 bytes. Each step must therefore take
      // its whole text and end with InputUnderflow.
      char buf[64];
      const CodingStep s = encoder->step(text, buf, sizeof buf);
      EXPECT_STREQ(resultName(s.result), resultName(CodingResult::InputUnderflow));
      EXPECT_EQ(s.used, text.size());
      out.append(buf, s.produced);
    }
    EXPECT_EQ(hex(out), hex(row.out));
  }
}

// The mark and the first character are written together or not at all. In UTF-16 they need 2 + 2
// bytes, so with room for 3 even the mark is left out. Were it written alone, the row would show
// output with nothing consumed.
TEST(UnitEncoders, NoRoomForTheNextCharacterStopsBeforeIt) {
  // A surrogate pair is never split, and the mark waits with its character.
  struct Row {
    const char* name;
    CodecKind kind;
    std::string text;
    // The capacity told to the encoder, kept below the size of the real buffer.
    std::size_t room;
    std::string out;
    std::size_t used;
  };
  const std::vector<Row> rows = {
      {"UTF-16LE pair in 2 bytes", CodecKind::Utf16LE, kGrin, 2, "", 0},
      {"UTF-16LE pair in 3 bytes", CodecKind::Utf16LE, kGrin, 3, "", 0},
      {"UTF-16LE a then pair in 4", CodecKind::Utf16LE, "a" + kGrin, 4, bytes("a\0"), 1},
      {"UTF-16 mark and a in 3", CodecKind::Utf16, "a", 3, "", 0},
      {"UTF-32BE two in 7", CodecKind::Utf32BE, "ab", 7, bytes("\0\0\0a"), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto encoder = unitEncoder(row.kind);
    char buf[16];
    const CodingStep s = encoder->step(row.text, buf, row.room);
    EXPECT_STREQ(resultName(s.result), resultName(CodingResult::OutputUnderflow));
    EXPECT_EQ(s.used, row.used);
    EXPECT_EQ(hex(std::string(buf, s.produced)), hex(row.out));
  }
  // What did not fit is written by the next step, the mark still first.
  auto encoder = makeUtf16Encoder(CodecKind::Utf16);
  char buf[16];
  CodingStep s = encoder->step("a", buf, 3);
  // ASSERT, because the next step starts again at the beginning of buf and proves nothing about
  // the mark if a part was already written.
  ASSERT_EQ(s.produced, 0u);
  s = encoder->step("a", buf, sizeof buf);
  EXPECT_EQ(hex(std::string(buf, s.produced)), hex(bytes("\xFE\xFF\0a")));
}

TEST(UnitEncoders, ASurrogateCodePointCannotBeEncoded) {
  // U+DC80 written as UTF-8 bytes, as no decoder ever makes it.
  const std::string text = "a\xED\xB2\x80" "b";
  // The kinds with a fixed byte order, so no mark adds to the count of produced bytes.
  for (const CodecKind kind : {CodecKind::Utf16LE, CodecKind::Utf16BE, CodecKind::Utf32LE,
                               CodecKind::Utf32BE}) {
    // Printed as a number, since no function here names a CodecKind.
    SCOPED_TRACE(static_cast<int>(kind));
    auto encoder = unitEncoder(kind);
    char buf[32];
    const CodingStep s = encoder->step(text, buf, sizeof buf);
    EXPECT_STREQ(resultName(s.result), resultName(CodingResult::InvalidSequence));
    EXPECT_EQ(s.used, 1u);
    // Just the a before the surrogate: one unit of two bytes in UTF-16, of four in UTF-32. The b
    // after it is not reached.
    EXPECT_EQ(s.produced, kind == CodecKind::Utf16LE || kind == CodecKind::Utf16BE ? 2u : 4u);
  }
}

// ------------------------------------------------------------ converter ----

TEST(ConverterCodec, AsciiRejectsBytesAbove7F) {
  auto decoder = makeConverterDecoder("ANSI_X3.4-1968");
  const std::vector<DecodeRow> rows = {
      {"plain", "plain", 5, CodingResult::InputUnderflow},
      {"ab\x80" "cd", "ab", 2, CodingResult::InvalidSequence},
      {"\xFF", "", 0, CodingResult::InvalidSequence},
  };
  // One decoder for all the rows: after the invalid byte of the second row it must take up the
  // next input as usual.
  for (const DecodeRow& row : rows) expectDecodes(*decoder, row);
}

TEST(ConverterCodec, Latin1BothWays) {
  auto decoder = makeConverterDecoder("ISO-8859-1");
  // The three bytes become five, as each E9 takes two bytes in UTF-8.
  expectDecodes(*decoder, {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9", 3, CodingResult::InputUnderflow});
  expectDecodes(*decoder, {bytes("\0\xFF"), bytes("\0\xC3\xBF"), 2, CodingResult::InputUnderflow});

  auto encoder = makeConverterEncoder("ISO-8859-1");
  char buf[16];
  CodingStep s = encoder->step("\xC3\xA9t\xC3\xA9", buf, sizeof buf);
  EXPECT_EQ(s.result, CodingResult::InputUnderflow);
  // Input bytes again: 2 + 1 + 2 in UTF-8, against three bytes produced.
  EXPECT_EQ(s.used, 5u);
  EXPECT_EQ(hex(std::string(buf, s.produced)), hex("\xE9t\xE9"));

  // U+20AC has no Latin-1 byte: the characters before it are written.
  s = encoder->step("a\xE2\x82\xAC" "b", buf, sizeof buf);
  EXPECT_STREQ(resultName(s.result), resultName(CodingResult::InvalidSequence));
  // The encoder stops in front of the euro sign and leaves the choice to its caller. The same
  // encoder is used again below, so the failure must not stay in it.
  EXPECT_EQ(s.used, 1u);
  EXPECT_EQ(std::string(buf, s.produced), "a");

  // No room: stops before the character that does not fit.
  s = encoder->step("abc", buf, 2);
  EXPECT_STREQ(resultName(s.result), resultName(CodingResult::OutputUnderflow));
  // The c is not consumed and has to be offered again with new room.
  EXPECT_EQ(s.used, 2u);
  EXPECT_EQ(std::string(buf, s.produced), "ab");
}

TEST(ConverterCodec, AnIncompleteSequenceWaitsForItsRest) {
  auto decoder = makeConverterDecoder("UTF-8");  // the converter, not the built-in codec
  // The converter's unfinished bytes are reported as unused, just as the built-in codec does. That
  // is why the next call passes the whole sequence and not only AC.
  expectDecodes(*decoder, {"a\xE2\x82", "a", 1, CodingResult::InputUnderflow});
  expectDecodes(*decoder, {"\xE2\x82\xAC", "\xE2\x82\xAC", 3, CodingResult::InputUnderflow});
}

TEST(ConverterCodec, ManyCharactersInOneStep) {
  // More characters than any fixed staging of code points holds at once.
  const std::string latin1(10000, '\xE9');
  std::string expected;
  for (int i = 0; i < 10000; ++i) expected += "\xC3\xA9";
  auto decoder = makeConverterDecoder("ISO-8859-1");
  std::string out;
  // A single step has to go on until the input is used up: 10000 bytes in, 20000 out. Returning
  // InputUnderflow with whole characters still unread would look like an unfinished sequence to
  // the caller.
  const CodingStep s = decoder->step(latin1, out);
  EXPECT_EQ(s.result, CodingResult::InputUnderflow);
  EXPECT_EQ(s.used, latin1.size());
  EXPECT_EQ(out, expected);
}

// Some converters keep a character back because the next one might combine
// with it (a Hebrew letter and its point in CP1255, a Vietnamese letter and
// its tone in CP1258): only finishing the conversion gives it.
TEST(ConverterCodec, FinishingADecoderGivesTheCharacterHeldBack) {
  // stepOut and finishOut together are the whole text: "director" and then "y". For charsets or
  // endings with nothing to combine, finishOut is empty.
  struct Row {
    const char* charset;
    std::string in;
    std::string stepOut;    // what the step alone gives
    std::string finishOut;  // what finishing adds
  };
  const std::vector<Row> rows = {
      {"CP1255", "ok\xE0", "ok", "\xD7\x90"},  // U+05D0
      {"CP1255", "\xE0", "", "\xD7\x90"},
      {"CP1258", "directory", "director", "y"},
      {"CP1255", "ok\n", "ok\n", ""},
      {"ISO-8859-1", "\xE9", "\xC3\xA9", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.charset) + ": " + hex(row.in));
    auto decoder = makeConverterDecoder(row.charset);
    // The whole input counts as used even where its last letter is missing from stepOut. The
    // converter has that letter now; offering its byte again would give it twice.
    expectDecodes(*decoder, {row.in, row.stepOut, row.in.size(), CodingResult::InputUnderflow});
    std::string out;
    EXPECT_STREQ(resultName(decoder->finish(out)), resultName(CodingResult::InputUnderflow));
    EXPECT_EQ(hex(out), hex(row.finishOut));
    // Finished, the decoder starts again from its initial state.
    out.clear();
    // A second finish gives nothing, which shows that the first one handed over the letter and did
    // not merely copy it.
    EXPECT_STREQ(resultName(decoder->finish(out)), resultName(CodingResult::InputUnderflow));
    EXPECT_EQ(hex(out), "");
    expectDecodes(*decoder, {row.in, row.stepOut, row.in.size(), CodingResult::InputUnderflow});
  }
}

// BIG5-HKSCS writes U+00CA alone as 88 66, but followed by U+0304 or U+030C as
// one other pair: the encoder keeps it back until the next character or the end.
TEST(ConverterCodec, FinishingAnEncoderWritesTheBytesHeldBack) {
  auto encoder = makeConverterEncoder("BIG5-HKSCS");
  // True before any step has been made: it tells what the encoder may do, not whether something is
  // held at the moment.
  EXPECT_TRUE(encoder->holdsBack());
  char buf[16];
  CodingStep s = encoder->step("x\xC3\x8A", buf, sizeof buf);  // x, U+00CA
  EXPECT_STREQ(resultName(s.result), resultName(CodingResult::InputUnderflow));
  // Both bytes of U+00CA are used although only the x is written. If the caller left out finish,
  // the character would be lost without any error.
  EXPECT_EQ(s.used, 3u);
  EXPECT_EQ(hex(std::string(buf, s.produced)), hex("x"));

  // Too little room: nothing written, nothing lost.
  s = encoder->finish(buf, 1);
  // The held character needs two bytes. With room for one it stays held, so finish can be called
  // again with a larger buffer.
  EXPECT_STREQ(resultName(s.result), resultName(CodingResult::OutputUnderflow));
  EXPECT_EQ(s.produced, 0u);
  s = encoder->finish(buf, sizeof buf);
  EXPECT_STREQ(resultName(s.result), resultName(CodingResult::InputUnderflow));
  EXPECT_EQ(hex(std::string(buf, s.produced)), hex("\x88\x66"));
  s = encoder->finish(buf, sizeof buf);
  EXPECT_EQ(s.produced, 0u) << "finished: nothing is held any more";

  // The next character is what lets the held one go, combined or not.
  // U+00CA U+0304, U+00CA, a
  s = encoder->step("\xC3\x8A\xCC\x84" "\xC3\x8A" "a", buf, sizeof buf);
  EXPECT_STREQ(resultName(s.result), resultName(CodingResult::InputUnderflow));
  // The first U+00CA joins U+0304 in the single pair 88 62. The second meets an a, with which it
  // does not combine, so it goes out as 88 66 with the a behind it, and no finish is needed.
  EXPECT_EQ(hex(std::string(buf, s.produced)), hex("\x88\x62\x88\x66" "a"));

  // The contrast to the converter above: these encoders report that they keep no character back.
  EXPECT_FALSE(makeUtf8Encoder()->holdsBack());
  EXPECT_FALSE(makeUtf16Encoder(CodecKind::Utf16)->holdsBack());
}

TEST(ConverterCodec, AnUnknownCharsetFailsAsMkTextEncoding) {
  const std::string name = "NO-SUCH-CHARSET-XYZ";
  // Both directions must fail while the codec is being made, before any step.
  for (const bool decoding : {true, false}) {
    SCOPED_TRACE(decoding ? "decoder" : "encoder");
    try {
      if (decoding) {
        makeConverterDecoder(name);
      } else {
        makeConverterEncoder(name);
      }
      // Reached only if nothing was thrown; without it a codec made for the unknown name would let
      // the test pass.
      ADD_FAILURE() << "no IOException";
    } catch (const IOException& e) {
      const IOError& r = e.error();
      // rfind with position 0 can match only at the very start, so this checks that the text
      // begins with the prefix.
      EXPECT_EQ(renderIOError(r).rfind("mkTextEncoding: ", 0), 0u) << renderIOError(r);
      EXPECT_EQ(r.operation, "mkTextEncoding");
      EXPECT_TRUE(r.errorNumber.has_value());
      // The failure concerns a charset name, neither a stream nor a file, so both stay empty.
      EXPECT_FALSE(r.stream.has_value());
      EXPECT_FALSE(r.path.has_value());
    }
  }
}

}  // namespace
}  // namespace morv::io
