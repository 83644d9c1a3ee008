// Choosing the codec from the charset name, and the failure modes of lenient
// decoding and of encoding.
#include "io/encoding.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "io/io_error.h"
#include "tests/unit/support/fd.h"

namespace morv::io {
namespace {

using test::bytes;
using test::hex;

// Checks how a charset name becomes a codec and what happens to text the codec cannot handle. A
// name is normalised and matched against the UTF names, and anything else goes to the platform
// converter, whose charset is looked up only when a decoder or encoder is made. decodeWith and
// encodeWith then run a codec over a whole text, including the character held back at its end, and
// the encoding's failure mode settles what an unrepresentable character does. LocaleCodecs offers
// these pieces for one charset; while such an object lives it also changes how the system's error
// texts are read, so its scope matters to the tests.
const char* codecName(CodecKind k) {
  switch (k) {
    case CodecKind::Utf8: return "Utf8";
    case CodecKind::Utf16: return "Utf16";
    case CodecKind::Utf16LE: return "Utf16LE";
    case CodecKind::Utf16BE: return "Utf16BE";
    case CodecKind::Utf32: return "Utf32";
    case CodecKind::Utf32LE: return "Utf32LE";
    case CodecKind::Utf32BE: return "Utf32BE";
    case CodecKind::Converter: return "Converter";
  }
  return "?";
}

// Only dashes go; underscores, dots and spaces stay and keep a name from matching a UTF one.
// Uppercasing is limited to a to z: a toupper that follows the locale could turn E9 into C9 under
// Latin-1.
TEST(NormaliseEncodingName, DropsDashesAndUppercasesAsciiLetters) {
  struct Row {
    std::string in, out;
  };
  const std::vector<Row> rows = {
      {"UTF-8", "UTF8"},
      {"utf-8", "UTF8"},
      {"Utf8", "UTF8"},
      {"u-t-f--8-", "UTF8"},
      {"UTF_8", "UTF_8"},
      {"iso-8859-1", "ISO88591"},
      {"ANSI_X3.4-1968", "ANSI_X3.41968"},
      {"euc jp.x", "EUC JP.X"},
      {"--", ""},
      {"", ""},
      {"\xE9t\xE9", "\xE9T\xE9"},  // no other byte becomes an ASCII letter
      {"\xB5\xFFz", "\xB5\xFFZ"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(normaliseEncodingName(row.in), row.out) << "name " << row.in;
  }
}

// After normalising, the whole name has to match: a trailing space, a dot or an extra digit sends
// it to the converter. Choosing does not ask whether the charset exists, so even the empty name
// gets a kind here.
TEST(CodecFor, TheUtfNamesByTheirNormalisedFormEverythingElseTheConverter) {
  struct Row {
    const char* name;
    CodecKind codec;
  };
  const Row rows[] = {
      {"UTF-8", CodecKind::Utf8},         {"utf-8", CodecKind::Utf8},
      {"utf8", CodecKind::Utf8},          {"Utf8", CodecKind::Utf8},
      {"UTF8", CodecKind::Utf8},          {"-U-T-F-8-", CodecKind::Utf8},
      {"UTF-16", CodecKind::Utf16},       {"utf16", CodecKind::Utf16},
      {"UTF-16LE", CodecKind::Utf16LE},   {"UTF16LE", CodecKind::Utf16LE},
      {"utf-16le", CodecKind::Utf16LE},   {"UTF-16BE", CodecKind::Utf16BE},
      {"UTF-32", CodecKind::Utf32},       {"UTF32LE", CodecKind::Utf32LE},
      {"utf-32be", CodecKind::Utf32BE},   {"UTF-32-LE", CodecKind::Utf32LE},
      {"UTF_8", CodecKind::Converter},    {"ISO-8859-1", CodecKind::Converter},
      {"US-ASCII", CodecKind::Converter}, {"ANSI_X3.4-1968", CodecKind::Converter},
      {"UTF-8 ", CodecKind::Converter},   {"UTF8.", CodecKind::Converter},
      {"UTF-7", CodecKind::Converter},    {"UCS-2", CodecKind::Converter},
      {"UTF16LE2", CodecKind::Converter}, {"", CodecKind::Converter},
  };
  for (const Row& row : rows) {
    EXPECT_STREQ(codecName(codecFor(row.name)), codecName(row.codec)) << "name \"" << row.name << '"';
  }
}

// The normalised form serves only to choose the codec. "utf-16" selects Utf16, yet charsetName
// keeps its small letters and dash.
TEST(MkTextEncoding, KeepsTheNameAsReportedAndAttachesTheMode) {
  const TextEncoding e = mkTextEncoding(CodingFailureMode::RoundtripFailure, "iso-8859-1");
  EXPECT_EQ(e.codec, CodecKind::Converter);
  EXPECT_EQ(e.charsetName, "iso-8859-1");
  EXPECT_EQ(e.mode, CodingFailureMode::RoundtripFailure);
  const TextEncoding u = mkTextEncoding(CodingFailureMode::IgnoreCodingFailure, "utf-16");
  EXPECT_EQ(u.codec, CodecKind::Utf16);
  EXPECT_EQ(u.charsetName, "utf-16");
}

TEST(MkTextEncoding, TheDecoderIsTheNamedCodec) {
  // A UTF-16 locale with the bytes FF FE 61 00 0A 00: little-endian "a\n".
  const TextEncoding e = mkTextEncoding(CodingFailureMode::ErrorOnCodingFailure, "UTF-16");
  auto decoder = e.mkDecoder();
  std::string out;
  // Six bytes: two for the mark, which gives no text, then two units of two bytes.
  decoder->step(bytes("\xFF\xFE" "a\0\n\0"), out);
  EXPECT_EQ(out, "a\n");

  const TextEncoding latin = mkTextEncoding(CodingFailureMode::ErrorOnCodingFailure, "ISO-8859-1");
  // step appends to out, so the text of the first decoder has to go first.
  out.clear();
  latin.mkDecoder()->step("\xE9", out);
  EXPECT_EQ(out, "\xC3\xA9");
}

TEST(MkTextEncoding, AnUnknownNameFailsWhenADecoderOrEncoderIsMade) {
  // Outside the try block on purpose: making the encoding must not throw, even for a name that no
  // converter knows.
  const TextEncoding e = mkTextEncoding(CodingFailureMode::ErrorOnCodingFailure, "NO-SUCH-SET");
  EXPECT_EQ(e.codec, CodecKind::Converter);
  for (const bool decoding : {true, false}) {
    try {
      if (decoding) {
        e.mkDecoder();
      } else {
        e.mkEncoder();
      }
      ADD_FAILURE() << "no IOException";
    } catch (const IOException& ex) {
      // The error names mkTextEncoding although the call that failed was mkDecoder or mkEncoder.
      EXPECT_EQ(renderIOError(ex.error()).rfind("mkTextEncoding: ", 0), 0u)
          << renderIOError(ex.error());
    }
  }
}

// ----------------------------------------------------- lenient decoding ----

struct LenientRow {
  const char* charset;
  std::string in;
  std::string out;
};

// After a failure one byte is dropped and decoding starts again at the next. In E2 E2 82 AC the
// first E2 fails, and the rest is a whole euro sign that dropping two bytes would destroy. In ED
// A0 80 z the ED goes first, then A0 and 80, which begin no sequence. Bytes left incomplete at the
// end go the same way.
TEST(DecodeWith, IgnoreModeDropsFailingBytesOneAtATime) {
  const std::vector<LenientRow> rows = {
      {"UTF-8", "plain text", "plain text"},
      {"UTF-8", "a\xFF" "b", "ab"},
      {"UTF-8", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"UTF-8", "x\xE2\x82", "x"},          // incomplete at the end: each byte dropped
      {"UTF-8", "\xC0\xAFx", "x"},          // C0, then AF, dropped
      {"UTF-8", "\xE2\x82x", "x"},          // E2 invalid before x, then 82
      {"UTF-8", "\xE2\xE2\x82\xAC", "\xE2\x82\xAC"},  // only the first E2 goes
      {"UTF-8", "\xED\xA0\x80z", "z"},
      {"UTF-8", "\xF0\x9F\x98", ""},
      {"UTF-8", bytes("a\0b"), bytes("a\0b")},
      {"utf8", "\xFF\xFE\xFD", ""},
      {"ANSI_X3.4-1968", "a\x80" "b\xFF", "ab"},
      {"ISO-8859-1", "\xE9", "\xC3\xA9"},
      // UTF-16LE: the lone low surrogate's first byte goes; DC 62 is U+62DC;
      // the last, odd byte goes.
      {"UTF-16LE", bytes("a\0\0\xDC" "b\0"), "a\xE6\x8B\x9C"},
      {"UTF-16", bytes("\xFF\xFE" "a\0b"), "a"},
      // The converter keeps the last letter back until the end.
      {"CP1258", "No such file or directory", "No such file or directory"},
      {"CP1255", "\xE0", "\xD7\x90"},
      {"CP1255", "\xE0\xFF", "\xD7\x90"},  // FF is no CP1255 byte; the letter before it stays
  };
  for (const LenientRow& row : rows) {
    SCOPED_TRACE(std::string(row.charset) + ": " + hex(row.in));
    const TextEncoding e = mkTextEncoding(CodingFailureMode::IgnoreCodingFailure, row.charset);
    // The decoder is a temporary that lives until the end of this statement, long enough for the
    // call. Each row gets its own.
    EXPECT_EQ(hex(decodeWith(*e.mkDecoder(), row.in)), hex(row.out));
  }
}

// ------------------------------------------------------------- encoding ----

struct EncodeRow {
  const char* charset;
  CodingFailureMode mode;
  std::string text;
  // What encodeWith returns: false if the mode let a character stop the encoding.
  bool ok;
  // Checked for failing rows too: the characters before the one that failed are still delivered.
  std::string out;
};

// With "a", the euro sign and "b" in Latin-1, the error mode returns false after "a", while the
// ignore mode leaves the sign out and gives "ab". The roundtrip mode turns U+DC80 to U+DCFF back
// into the bytes 80 to FF and fails on other characters. Such a byte is written raw: in UTF-16LE,
// U+DC80 becomes the single byte 80, not a unit of two. A character held back must be written
// before it, or 88 66 80 would come out in the wrong order.
TEST(EncodeWith, TheFailureModeDecidesWhatAnUnrepresentableCharacterDoes) {
  using M = CodingFailureMode;
  const std::string euro = "\xE2\x82\xAC";
  const std::string dc80 = "\xED\xB2\x80";  // U+DC80
  const std::vector<EncodeRow> rows = {
      {"ISO-8859-1", M::ErrorOnCodingFailure, "a\xC3\xA9", true, "a\xE9"},
      {"ISO-8859-1", M::IgnoreCodingFailure, "a" + euro + "b", true, "ab"},
      {"ISO-8859-1", M::IgnoreCodingFailure, euro + euro, true, ""},
      {"ISO-8859-1", M::ErrorOnCodingFailure, "a" + euro + "b", false, "a"},
      {"ISO-8859-1", M::ErrorOnCodingFailure, euro, false, ""},
      {"ISO-8859-1", M::RoundtripFailure, "a" + euro, false, "a"},
      {"ISO-8859-1", M::RoundtripFailure, "a" + dc80 + "b", true, "a\x80" "b"},
      {"ISO-8859-1", M::RoundtripFailure, "\xED\xB3\xBF", true, "\xFF"},  // U+DCFF
      {"ANSI_X3.4-1968", M::ErrorOnCodingFailure, "ok\xC3\xA9", false, "ok"},
      {"ANSI_X3.4-1968", M::RoundtripFailure, "p" + dc80, true, "p\x80"},
      {"ANSI_X3.4-1968", M::IgnoreCodingFailure, "\xC3\xA9t\xC3\xA9", true, "t"},
      {"UTF-8", M::ErrorOnCodingFailure, "a" + euro + bytes("\0z"), true, "a" + euro + bytes("\0z")},
      {"UTF-16LE", M::ErrorOnCodingFailure, "a" + euro, true, bytes("a\0\xAC\x20")},
      {"UTF-16LE", M::RoundtripFailure, "a" + dc80, true, bytes("a\0\x80")},
      {"UTF-16", M::ErrorOnCodingFailure, "a", true, bytes("\xFE\xFF\0a")},
      // BIG5-HKSCS holds U+00CA back: the end of the text, or the character
      // after it, lets it go.
      {"BIG5-HKSCS", M::ErrorOnCodingFailure, "x\xC3\x8A", true, "x\x88\x66"},
      {"BIG5-HKSCS", M::RoundtripFailure, "\xC3\x8A" + dc80, true, "\x88\x66\x80"},
      {"BIG5-HKSCS", M::IgnoreCodingFailure, "\xC3\x8A", true, "\x88\x66"},
  };
  for (const EncodeRow& row : rows) {
    SCOPED_TRACE(std::string(row.charset) + " mode " + std::to_string(static_cast<int>(row.mode)) +
                 ": " + hex(row.text));
    const TextEncoding e = mkTextEncoding(row.mode, row.charset);
    std::string out;
    // Failure is a return value here, not an exception; out starts empty for each row.
    EXPECT_EQ(encodeWith(e, *e.mkEncoder(), row.text, out), row.ok);
    EXPECT_EQ(hex(out), hex(row.out));
  }
}

TEST(EncodeWith, LongTextIsEncodedWhole) {
  std::string text;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    text += "\xC3\xA9";
    expected += '\xE9';
  }
  std::string out;
  const TextEncoding latin = mkTextEncoding(CodingFailureMode::ErrorOnCodingFailure, "ISO-8859-1");
  // 40000 bytes of input and 20000 of output have to come through complete, however many steps
  // encodeWith needs for them.
  EXPECT_TRUE(encodeWith(latin, *latin.mkEncoder(), text, out));
  EXPECT_EQ(out, expected);
}

// ------------------------------------------------------- LocaleCodecs ----

// What each user of the locale's codecs gets: strict codecs for the streams,
// path bytes (roundtrip), error texts and the report (lenient, never raising).
TEST(LocaleCodecs, EachUseHasItsFailureMode) {
  struct Row {
    const char* charset;
    std::string message, decoded;    // decodeMessage
    std::string report, encoded;     // encodeReport
    std::string path, pathBytes;     // encodePath
    // False where even the roundtrip mode has no byte for a character, as for the euro sign in
    // Latin-1.
    bool pathEncodes;
  };
  const Row rows[] = {
      {"UTF-8", "a\xFF\xC3\xA9", "a\xC3\xA9", "a\xE2\x82\xAC", "a\xE2\x82\xAC", "p\xC3\xA9", "p\xC3\xA9", true},
      {"ISO-8859-1", "\xE9t\xE9", "\xC3\xA9t\xC3\xA9", "a\xE2\x82\xAC!", "a!", "\xED\xB2\x80", "\x80", true},
      {"ISO-8859-1", "", "", "", "", "\xE2\x82\xAC", "", false},
      {"UTF-16", std::string("\x00o\x00k", 4), "ok", "ok", std::string("\xFE\xFF\x00o\x00k", 6), "a", std::string("\xFE\xFF\x00" "a", 4), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.charset);
    // One object serves all the uses of a row, so a use that left state behind would show in a
    // later one.
    LocaleCodecs codecs(row.charset);
    EXPECT_EQ(hex(codecs.decodeMessage(row.message)), hex(row.decoded));
    EXPECT_EQ(hex(codecs.encodeReport(row.report)), hex(row.encoded));
    // For UTF-16 this matters most: the mark FE FF must stand at the head of the second report as
    // well, so nothing may be remembered from the first.
    EXPECT_EQ(hex(codecs.encodeReport(row.report)), hex(row.encoded)) << "a second report the same";
    // Hides the helper function bytes() inside this block.
    std::string bytes;
    EXPECT_EQ(codecs.encodePath(row.path, bytes), row.pathEncodes);
    // After a failure the content of the buffer is left open; only the returned false counts.
    if (row.pathEncodes) {
      EXPECT_EQ(hex(bytes), hex(row.pathBytes));
    }
  }
}

// Without a converter for the charset the strict users fail with the error
// of opening it, while error texts and the report still come out.
TEST(LocaleCodecs, ACharsetWithoutAConverter) {
  // The unknown name raises nothing yet; the failure comes with the first strict use.
  LocaleCodecs codecs("NO-SUCH-SET");
  // The four uses share one object, so each must fail by itself, also after an earlier one has
  // failed.
  for (int use = 0; use < 4; ++use) {
    SCOPED_TRACE(use);
    try {
      std::string bytes;
      if (use == 0) codecs.stdinDecoder();
      if (use == 1) codecs.stdoutEncoder();
      if (use == 2) codecs.stderrEncoder();
      if (use == 3) codecs.encodePath("p", bytes);
      ADD_FAILURE() << "no failure";
    } catch (const IOException& e) {
      // The system's text for EINVAL is fetched at run time and not written out, since its wording
      // belongs to the platform.
      EXPECT_EQ(renderIOError(e.error()), "mkTextEncoding: invalid argument (" + std::string(std::strerror(EINVAL)) + ")");
    }
  }
  // The lenient users must still work here: they serve to report errors, and throwing would put a
  // second error in the place of the first. The undecodable FF is dropped, the ASCII text stays.
  EXPECT_EQ(codecs.decodeMessage("No such file\xFF"), "No such file");
  EXPECT_EQ(codecs.encodeReport("t\xC3\xA9xt"), "t\xC3\xA9xt") << "written as it stands";
}

// While the codecs live, the system's error texts are decoded through them;
// afterwards as before.
TEST(LocaleCodecs, TheSystemsErrorTextsGoThroughThemWhileTheyLive) {
  // Taken before any codecs exist, as the measure for both comparisons below.
  const std::string plain = std::strerror(ENOENT);
  {
    // The inner block sets the lifetime: the effect begins with this object and has to end with
    // its destruction at the closing brace.
    LocaleCodecs codecs("UTF-16BE");  // ASCII bytes read as UTF-16 give other characters
    // Read as big-endian pairs, the letters N and o (4E 6F) become the one character U+4E6F, so
    // the description cannot equal the plain text.
    EXPECT_NE(errnoToIOError("op", ENOENT).description, plain);
  }
  EXPECT_EQ(errnoToIOError("op", ENOENT).description, plain);
}

}  // namespace
}  // namespace morv::io
