// Standard input as text and its split into lines, over a pipe that the test
// writes itself: strict UTF-8 decoding, LF as the only separator, and the
// failures that carry "<stdin>" and "hGetContents".
#include "io/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/support/fd.h"

namespace morv::io {
namespace {

using test::bytes;
using test::hex;

// The bytes one read asks for at most.
constexpr int kBuf = static_cast<int>(InputText::kBufferSize);

const std::string kDecodeFailure = "<stdin>: hGetContents: invalid argument (invalid byte sequence)";

struct Outcome {
  std::vector<std::string> lines;
  std::optional<std::string> failure;  // rendered
  std::optional<IOError> error;
};

// Reads lines until the end or the first failure.
Outcome readLines(LineReader& reader) {
  Outcome o;
  try {
    while (auto line = reader.next()) o.lines.emplace_back(*line);
  } catch (const IOException& e) {
    o.failure = renderIOError(e.error());
    o.error = e.error();
  }
  return o;
}

// Writes `input` into a pipe from another thread (so any size fits), closes
// it, and reads the lines of the read end.
Outcome linesOf(const std::string& input, std::unique_ptr<Decoder> decoder = makeUtf8Decoder()) {
  test::FdPair pipe = test::makePipe();
  std::thread writer([&] {
    test::writeAll(pipe.write.get(), input);
    pipe.write.reset();
  });
  InputText text(pipe.read.get(), *decoder);
  LineReader reader(text);
  Outcome o = readLines(reader);
  writer.join();
  return o;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s = "[";
  for (const auto& l : lines) s += "\"" + (l.size() > 40 ? l.substr(0, 40) + "..." : l) + "\" ";
  return s + "]";
}

struct LinesRow {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

TEST(LineReader, SplitsAtLfOnly) {
  const std::string longLine(20000, 'x');
  std::string euros;  // 9000 bytes: a full read ends inside a character (kBuf % 3 != 0)
  for (int i = 0; i < 3000; ++i) euros += "\xE2\x82\xAC";
  const std::vector<LinesRow> rows = {
      {"empty input", "", {}},
      {"no final LF", "a\nb", {"a", "b"}},
      {"one line with LF", "a\n", {"a"}},
      {"one line without LF", "abc", {"abc"}},
      {"one LF", "\n", {""}},
      {"two LFs", "\n\n", {"", ""}},
      {"an empty line between two", "a\n\nb\n", {"a", "", "b"}},
      {"CR stays before LF", "a\r\n", {"a\r"}},
      {"a lone CR", "\r\n", {"\r"}},
      {"spaces and tabs stay", "  a \t\n\t\n", {"  a \t", "\t"}},
      {"NUL stays in the line", bytes("a\0b\n\0\n"), {bytes("a\0b"), bytes("\0")}},
      {"form feed, NEL and U+2028 do not split", "a\f\xC2\x85\xE2\x80\xA8" "b\n",
       {"a\f\xC2\x85\xE2\x80\xA8" "b"}},
      {"a byte-order mark is a character", "\xEF\xBB\xBFx\ny\n", {"\xEF\xBB\xBFx", "y"}},
      {"non-ASCII text", "\xC3\xA9t\xC3\xA9\n\xF0\x9F\x98\x80\n", {"\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"}},
      {"a line longer than the buffer", longLine + "\nshort\n", {longLine, "short"}},
      {"a long last line without LF", "a\n" + longLine, {"a", longLine}},
      {"characters across reads", euros + "\n" + euros, {euros, euros}},
      {"many short lines", std::string(30000, '\n'), std::vector<std::string>(30000, "")},
  };
  for (const LinesRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome o = linesOf(row.input);
    EXPECT_FALSE(o.failure.has_value()) << *o.failure;
    EXPECT_EQ(o.lines.size(), row.lines.size()) << joined(o.lines);
    EXPECT_TRUE(o.lines == row.lines) << joined(o.lines);
  }
}

TEST(LineReader, TheEndStaysTheEnd) {
  test::FdPair pipe = test::makePipe();
  ASSERT_TRUE(test::writeAll(pipe.write.get(), "a"));
  pipe.write.reset();
  const auto decoder = makeUtf8Decoder();
  InputText text(pipe.read.get(), *decoder);
  LineReader reader(text);
  EXPECT_EQ(reader.next(), std::optional<std::string_view>("a"));
  EXPECT_EQ(reader.next(), std::nullopt);
  EXPECT_EQ(reader.next(), std::nullopt);
}

// ------------------------------------------------------------- reading ----

// Waits until the pipe holds no byte: the reader has taken all written so far.
void waitUntilDrained(int fd) {
  for (;;) {
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) != 0 || pending == 0) return;
    std::this_thread::yield();
  }
}

TEST(LineReader, ACharacterSplitBetweenTwoReadsIsDecoded) {
  test::FdPair pipe = test::makePipe();
  ASSERT_TRUE(test::writeAll(pipe.write.get(), "\xE2\x82"));
  std::thread writer([&] {
    // Only once the first read has taken E2 82 does the AC follow.
    waitUntilDrained(pipe.read.get());
    test::writeAll(pipe.write.get(), "\xAC\nz");
    pipe.write.reset();
  });
  const auto decoder = makeUtf8Decoder();
  InputText text(pipe.read.get(), *decoder);
  LineReader reader(text);
  const Outcome o = readLines(reader);
  writer.join();
  EXPECT_FALSE(o.failure.has_value()) << *o.failure;
  EXPECT_TRUE(o.lines == std::vector<std::string>({"\xE2\x82\xAC", "z"})) << joined(o.lines);
}

TEST(LineReader, ALineIsGivenBeforeTheNextOneIsWritten) {
  // The writer sends one line and waits: the line must come out while the
  // writer still holds the pipe open.
  test::FdPair pipe = test::makePipe();
  ASSERT_TRUE(test::writeAll(pipe.write.get(), "first\n"));
  const auto decoder = makeUtf8Decoder();
  InputText text(pipe.read.get(), *decoder);
  LineReader reader(text);
  EXPECT_EQ(reader.next(), std::optional<std::string_view>("first"));
  ASSERT_TRUE(test::writeAll(pipe.write.get(), "second"));
  pipe.write.reset();
  EXPECT_EQ(reader.next(), std::optional<std::string_view>("second"));
  EXPECT_EQ(reader.next(), std::nullopt);
}

TEST(InputText, EachReadIsHandedOnAtOnce) {
  // Nothing is awaited beyond what one read brings: with a partial line in
  // the pipe and the writer still there, its characters are waiting.
  test::FdPair pipe = test::makePipe();
  ASSERT_TRUE(test::writeAll(pipe.write.get(), "ab\xE2\x82"));
  const auto decoder = makeUtf8Decoder();
  InputText text(pipe.read.get(), *decoder);
  ASSERT_TRUE(text.fill());
  EXPECT_EQ(text.waiting(), "ab");
  text.take(2);
  ASSERT_TRUE(test::writeAll(pipe.write.get(), "\xAC"));
  ASSERT_TRUE(text.fill());
  EXPECT_EQ(text.waiting(), "\xE2\x82\xAC");
  text.take(3);
  pipe.write.reset();
  EXPECT_FALSE(text.fill());
}

int pendingInPipe(int fd) {
  int pending = -1;
  ioctl(fd, FIONREAD, &pending);
  return pending;
}

TEST(InputText, EachReadAsksForTheFreeSpaceOfTheBuffer) {
  // kBuf - 1 ASCII bytes, then a euro sign whose first byte ends the first
  // read; the second read asks for the space behind that byte, kBuf - 1 bytes.
  test::FdPair pipe = test::makePipe();
  const std::string input = std::string(kBuf - 1, 'x') + "\xE2\x82\xAC" + std::string(2 * kBuf, 'y');
  ASSERT_TRUE(test::writeAll(pipe.write.get(), input));
  const int total = static_cast<int>(input.size());
  const auto decoder = makeUtf8Decoder();
  InputText text(pipe.read.get(), *decoder);

  ASSERT_TRUE(text.fill());
  EXPECT_EQ(text.waiting(), std::string(kBuf - 1, 'x'));
  EXPECT_EQ(pendingInPipe(pipe.read.get()), total - kBuf) << "the first read takes a whole buffer";
  text.take(text.waiting().size());

  ASSERT_TRUE(text.fill());
  EXPECT_EQ(text.waiting().substr(0, 3), "\xE2\x82\xAC");
  EXPECT_EQ(text.waiting().size(), std::size_t{kBuf}) << "E2 kept, then kBuf - 1 bytes read behind it";
  EXPECT_EQ(pendingInPipe(pipe.read.get()), total - kBuf - (kBuf - 1));
}

// ------------------------------------------------------------ failures ----

struct FailureRow {
  const char* name;
  std::string input;
  std::vector<std::string> lines;  // given before the failure
};

TEST(LineReader, InvalidInputFailsAfterTheLinesBeforeIt) {
  const std::vector<FailureRow> rows = {
      {"invalid byte after a complete line", "a\n\xFF", {"a"}},
      {"invalid byte after two lines, more after it", "a\nb\n\xFFzzz\n", {"a", "b"}},
      {"invalid byte in the middle of a line: no line", "ab\xFF" "cd\n", {}},
      {"invalid in the second line", "ok\nab\xC0\xAF\n", {"ok"}},
      {"incomplete at the end of input", "a\n\xE2\x82", {"a"}},
      {"incomplete at the end of a line without LF", "a\nb\xF0\x9F\x98", {"a"}},
      {"E0 80 is invalid", "x\n\xE0\x80", {"x"}},
      {"a surrogate", "\xED\xA0\x80\n", {}},
      {"above U+10FFFF", "p\n\xF4\x90\x80\x80\n", {"p"}},
      {"invalid after a long line", std::string(10000, 'y') + "\n\xFE", {std::string(10000, 'y')}},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome o = linesOf(row.input);
    EXPECT_TRUE(o.lines == row.lines) << joined(o.lines);
    ASSERT_TRUE(o.failure.has_value()) << "no failure";
    EXPECT_EQ(*o.failure, kDecodeFailure);
    EXPECT_EQ(o.error->kind, IOErrorType::InvalidArgument);
    EXPECT_FALSE(o.error->errorNumber.has_value());
    ASSERT_TRUE(o.error->stream.has_value());
    EXPECT_EQ(o.error->stream->which, StreamRef::Which::Stdin);
  }
}

TEST(LineReader, TheFailureIsRaisedAgainOnEveryLaterRequest) {
  test::FdPair pipe = test::makePipe();
  ASSERT_TRUE(test::writeAll(pipe.write.get(), "a\n\xFF" "b\n"));
  pipe.write.reset();
  const auto decoder = makeUtf8Decoder();
  InputText text(pipe.read.get(), *decoder);
  LineReader reader(text);
  EXPECT_EQ(reader.next(), std::optional<std::string_view>("a"));
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      reader.next();
      ADD_FAILURE() << "no IOException";
    } catch (const IOException& e) {
      EXPECT_EQ(renderIOError(e.error()), kDecodeFailure);
    }
  }
}

TEST(LineReader, AClosedDescriptorFailsWithItsNumber) {
  const auto decoder = makeUtf8Decoder();
  InputText text(test::closedDescriptor(), *decoder);
  LineReader reader(text);
  try {
    reader.next();
    FAIL() << "no IOException";
  } catch (const IOException& e) {
    EXPECT_EQ(renderIOError(e.error()),
              std::string("<stdin>: hGetContents: invalid argument (") + std::strerror(EBADF) + ")");
    EXPECT_EQ(e.error().errorNumber, std::optional<std::int32_t>(EBADF));
    ASSERT_TRUE(e.error().stream.has_value());
    EXPECT_EQ(e.error().stream->which, StreamRef::Which::Stdin);
  }
}

TEST(LineReader, AReadFailureFailsWithItsNumber) {
  // A directory: always ready to be read, but read fails with EISDIR.
  test::Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  const auto decoder = makeUtf8Decoder();
  InputText text(dir.get(), *decoder);
  LineReader reader(text);
  try {
    reader.next();
    FAIL() << "no IOException";
  } catch (const IOException& e) {
    EXPECT_EQ(renderIOError(e.error()),
              std::string("<stdin>: hGetContents: inappropriate type (") + std::strerror(EISDIR) + ")");
    EXPECT_EQ(e.error().errorNumber, std::optional<std::int32_t>(EISDIR));
  }
}

TEST(LineReader, WorksWithAnotherDecoder) {
  // The reader uses the decoder it was given: UTF-16 with a mark.
  const Outcome o = [] {
    test::FdPair pipe = test::makePipe();
    test::writeAll(pipe.write.get(), bytes("\xFF\xFE" "a\0\n\0b\0"));
    pipe.write.reset();
    const auto decoder = makeUtf16Decoder(CodecKind::Utf16);
    InputText text(pipe.read.get(), *decoder);
    LineReader reader(text);
    return readLines(reader);
  }();
  EXPECT_FALSE(o.failure.has_value()) << *o.failure;
  EXPECT_TRUE(o.lines == std::vector<std::string>({"a", "b"})) << joined(o.lines);
}

// CP1255 keeps a letter back until the next byte or the end of the
// conversion: at the end of input it still belongs to the last line.
TEST(LineReader, TheCharacterAConverterHoldsBackEndsTheLastLine) {
  const std::string alef = "\xD7\x90";
  struct Row {
    const char* charset;
    std::string input;
    std::vector<std::string> lines;
    bool fails;  // after the lines, with the decoding failure
  };
  const std::vector<Row> rows = {
      {"CP1255", "ok\nok\xE0", {"ok", "ok" + alef}, false},
      {"CP1255", "ok\n\xE0", {"ok", alef}, false},
      {"CP1255", "\xE0", {alef}, false},
      {"CP1255", "\xE0\n\xE0\n", {alef, alef}, false},
      {"CP1255", std::string(10000, 'y') + "\xE0", {std::string(10000, 'y') + alef}, false},
      // An incomplete sequence at the end is still no character.
      {"BIG5-HKSCS", "ok\n\x88", {"ok"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.charset) + ": " + hex(row.input.substr(0, 20)));
    const Outcome o = linesOf(row.input, makeConverterDecoder(row.charset));
    EXPECT_TRUE(o.lines == row.lines) << joined(o.lines);
    EXPECT_EQ(o.failure.value_or("none"), row.fails ? kDecodeFailure : "none");
  }
}

}  // namespace
}  // namespace morv::io
