// An encoder reused through encodeWith gives what a fresh one gives each time.
#include <gtest/gtest.h>

#include <string>

#include "io/encoding.h"

namespace morv::io {
namespace {

TEST(EncoderReuse, EachUseIsThatOfAFreshEncoder) {
  struct Row {
    const char* charset;
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      // The byte-order-writing form writes its mark again at every use.
      {"UTF-16", "a", std::string("\xFE\xFF\x00\x61", 4)},
      {"UTF-32", "a", std::string("\x00\x00\xFE\xFF\x00\x00\x00\x61", 8)},
      {"ISO-8859-1", "\xC3\xA9", "\xE9"},
      {"ANSI_X3.4-1968", "abc", "abc"},
      // The converter holds U+00CA back until the end of each conversion.
      {"BIG5-HKSCS", "\xC3\x8A", "\x88\x66"},
      {"BIG5-HKSCS", "x\xC3\x8A", "x\x88\x66"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.charset);
    const TextEncoding enc = mkTextEncoding(CodingFailureMode::RoundtripFailure, row.charset);
    auto encoder = enc.mkEncoder();
    for (int use = 0; use < 3; ++use) {
      std::string out;
      ASSERT_TRUE(encodeWith(enc, *encoder, row.text, out));
      EXPECT_EQ(out, row.expected) << "use " << use;
    }
  }
}

}  // namespace
}  // namespace morv::io
