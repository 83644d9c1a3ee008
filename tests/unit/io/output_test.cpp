// Writing lines: the bytes that reach the descriptor, how they are cut into
// write calls (seen through a socket pair that keeps each write's boundary),
// and the failures that carry "commitBuffer" and the stream.
#include "io/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/support/fd.h"

namespace morv::io {
namespace {

using test::bytes;
using test::hex;

// The bytes one write hands over at most.
constexpr std::size_t kBuf = OutputStream::kBufferSize;

// Records every write call made on the other end of a SOCK_SEQPACKET pair.
class WriteRecorder {
 public:
  WriteRecorder() : pair_(test::makeSeqPacketPair()) {
    // The thread starts in the constructor body, when every member exists. Started from the
    // initializer list, it could touch writes_ before that vector is built, because reader_ is
    // declared first.
    reader_ = std::thread([this] {
      // A SOCK_SEQPACKET recv drops whatever part of a record does not fit, so the buffer has to
      // be larger than any write under test.
      std::vector<char> buf(1 << 20);
      for (;;) {
        const ssize_t k = ::recv(pair_.read.get(), buf.data(), buf.size(), 0);
        if (k < 0 && errno == EINTR) continue;
        // Zero means the writing end is closed. An error other than EINTR ends the recording too,
        // so a test then sees fewer writes.
        if (k <= 0) return;
        writes_.emplace_back(buf.data(), static_cast<std::size_t>(k));
      }
    });
  }
  ~WriteRecorder() {
    // Covers a test that leaves before calling finish(), for instance through a failed ASSERT.
    // Destroying a thread that is still joinable would terminate the process.
    if (reader_.joinable()) finish();
  }

  int fd() const { return pair_.write.get(); }

  // Closes the writing end and gives the writes in order.
  const std::vector<std::string>& finish() {
    // The close has to come before the join: it is what makes recv return 0, and without it the
    // join would wait forever. After the join only this thread touches writes_, so no lock is
    // needed. Call this once, since a second join throws. The returned reference is valid as long
    // as the recorder.
    pair_.write.reset();
    reader_.join();
    return writes_;
  }

 private:
  test::FdPair pair_;
  std::thread reader_;
  std::vector<std::string> writes_;
};

std::vector<std::size_t> sizes(const std::vector<std::string>& writes) {
  std::vector<std::size_t> s;
  for (const auto& w : writes) s.push_back(w.size());
  return s;
}

std::string sizesText(const std::vector<std::size_t>& s) {
  std::string out;
  // The blank after each number keeps {1, 2} ("1 2 ") apart from {12} ("12 "), so comparing the
  // texts is as strict as comparing the vectors.
  for (std::size_t n : s) out += std::to_string(n) + " ";
  return out;
}

std::string concat(const std::vector<std::string>& writes) {
  std::string all;
  for (const auto& w : writes) all += w;
  return all;
}

// True when the bytes are whole UTF-8 characters: no sequence is cut at
// either end.
bool wholeCharacters(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the length: 0xE2 & 0xF0 is 0xE0, so three bytes. A
    // continuation byte such as 0x82 matches no pattern and gives 0, which is how a sequence cut
    // at its start shows up.
    const std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3
                          : (b & 0xF8) == 0xF0 ? 4 : 0;
    // The second condition catches a sequence cut at its end: "a\xE2\x82" reaches i = 1 with len =
    // 3, and 4 is more than the 3 bytes present.
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// One case: the lines to write and the size of each expected write, in order. The sizes include
// the LF and anything the encoder adds.
struct WritesRow {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::size_t> writeSizes;
};

TEST(OutputStream, EachLineIsHandedOverInWholeCharactersOfAtMostOneBuffer) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string grin = "\xF0\x9F\x98\x80";
  // Divisibility by 4 lets four-byte characters fill a buffer exactly, and a remainder by 3 makes
  // three-byte ones leave a gap. The row of 1 + 2100 * 4 = 8401 bytes must overflow one buffer.
  // Its first write holds 1 + 4k bytes, at most kBuf - 3. If kBuf were 8192, that would be 8189
  // bytes, then 8401 - 8189 + 1 = 213 with the LF.
  static_assert(kBuf % 4 == 0 && kBuf % 3 != 0 && kBuf < 8401, "the rows below are built on this");
  const std::vector<WritesRow> rows = {
      {"an empty line is the LF alone", {""}, {1}},
      {"two lines, one write each", {"a", "bc"}, {2, 3}},
      {"kBuf - 1 characters and LF fill one write", {std::string(kBuf - 1, 'x')}, {kBuf}},
      {"kBuf characters: the LF goes alone", {std::string(kBuf, 'x')}, {kBuf, 1}},
      {"kBuf + 1 characters", {std::string(kBuf + 1, 'x')}, {kBuf, 2}},
      {"two buffers and the LF", {std::string(2 * kBuf, 'x')}, {kBuf, kBuf, 1}},
      {"three-byte characters: the whole ones that fit first", {repeat(euro, 5000)},
       {kBuf / 3 * 3, 15000 - kBuf / 3 * 3 + 1}},
      {"four-byte characters fill the buffer exactly", {repeat(grin, 3000)}, {kBuf, 12000 - kBuf + 1}},
      {"one byte, then four-byte characters: three bytes stay free", {"a" + repeat(grin, 2100)},
       {kBuf - 3, 8401 - (kBuf - 3) + 1}},
      {"a long line, then a short one", {std::string(kBuf, 'y'), "z"}, {kBuf, 1, 2}},
      {"two-byte characters", {repeat("\xC3\xA9", 10000)}, {kBuf, kBuf, 20000 - 2 * kBuf + 1}},
  };
  for (const WritesRow& row : rows) {
    SCOPED_TRACE(row.name);
    WriteRecorder recorder;
    // Each row gets a new encoder and recorder, so no conversion state or recorded write passes
    // from one row to the next. The encoder is declared before the stream and therefore outlives
    // it.
    const auto encoder = makeUtf8Encoder();
    OutputStream out(recorder.fd(), StreamRef::stdoutStream(), *encoder);
    std::string expected;
    for (const std::string& line : row.lines) {
      out.writeLine(line);
      expected += line + "\n";
    }
    out.flush();  // nothing is pending after a successful line: no write
    const std::vector<std::string>& writes = recorder.finish();
    EXPECT_EQ(sizesText(sizes(writes)), sizesText(row.writeSizes));
    // Compared inside EXPECT_TRUE so that a mismatch does not print many thousands of bytes, as
    // EXPECT_EQ would.
    EXPECT_TRUE(concat(writes) == expected) << "the bytes differ";
    // Right sizes and right joined bytes do not tell which write failed this rule, so each write
    // is checked separately and named by its index.
    for (std::size_t i = 0; i < writes.size(); ++i) {
      EXPECT_TRUE(wholeCharacters(writes[i])) << "write " << i << " cuts a character";
    }
  }
}

struct BytesRow {
  const char* name;
  std::vector<std::string> lines;
  std::string bytes;
};

TEST(OutputStream, WritesTheTextAndOneLfUnchanged) {
  const std::vector<BytesRow> rows = {
      {"empty line", {""}, "\n"},
      {"CR kept, no CR added", {"a\r"}, "a\r\n"},
      {"CR LF inside is not touched", {"\r\r"}, "\r\r\n"},
      {"NUL and non-ASCII", {bytes("a\0\xC3\xA9")}, bytes("a\0\xC3\xA9\n")},
      {"spaces kept", {"  x  "}, "  x  \n"},
      {"several lines in order", {"one", "", "three"}, "one\n\nthree\n"},
  };
  for (const BytesRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A pipe does not keep write boundaries, so only the content is compared here. The rows are a
    // few bytes long and fit in the pipe, which lets one thread write everything before it reads.
    test::FdPair pipe = test::makePipe();
    const auto encoder = makeUtf8Encoder();
    OutputStream out(pipe.write.get(), StreamRef::stdoutStream(), *encoder);
    for (const auto& line : row.lines) out.writeLine(line);
    // readAll stops at end of file, which comes only when the last writing descriptor is closed.
    // Without this reset the read would block forever.
    pipe.write.reset();
    EXPECT_EQ(hex(test::readAll(pipe.read.get())), hex(row.bytes));
  }
}

TEST(OutputStream, WritesThroughTheEncoderItWasGiven) {
  {
    WriteRecorder recorder;
    const auto encoder = makeUtf16Encoder(CodecKind::Utf16LE);
    OutputStream out(recorder.fd(), StreamRef::stdoutStream(), *encoder);
    out.writeLine("a");
    const auto& writes = recorder.finish();
    // Has to be an ASSERT, because the next line indexes the vector.
    ASSERT_EQ(writes.size(), 1u);
    // Both the letter and the LF take two bytes, low byte first: 61 00 0a 00. The final \0 is
    // written out in the literal since bytes() drops only the implicit terminator.
    EXPECT_EQ(hex(writes[0]), hex(bytes("a\0\n\0")));
  }
  {
    // The byte-order mark is written once, before the stream's first
    // character, not once per line.
    WriteRecorder recorder;
    const auto encoder = makeUtf16Encoder(CodecKind::Utf16);
    OutputStream out(recorder.fd(), StreamRef::stdoutStream(), *encoder);
    out.writeLine("a");
    out.writeLine("b");
    const auto& writes = recorder.finish();
    ASSERT_EQ(writes.size(), 2u);
    // The mark FE FF announces high byte first, so "a" is 00 61 and the LF is 00 0a: six bytes
    // here, four for the second line.
    EXPECT_EQ(hex(writes[0]), hex(bytes("\xFE\xFF\0a\0\n")));
    EXPECT_EQ(hex(writes[1]), hex(bytes("\0b\0\n")));
  }
  {
    WriteRecorder recorder;
    const auto encoder = makeUtf16Encoder(CodecKind::Utf16LE);
    OutputStream out(recorder.fd(), StreamRef::stdoutStream(), *encoder);
    out.writeLine(std::string(5000, 'x'));
    // 5001 characters with the LF, at two bytes each, make 10002 bytes. The first write is full
    // and the second takes the rest.
    EXPECT_EQ(sizesText(sizes(recorder.finish())), sizesText({kBuf, 10002 - kBuf}));
  }
}

// An encoder with a shift state that must be closed at the end of each
// conversion, as ISO-2022 encoders return to ASCII: after a line it owes the
// two bytes "<>", which finish() writes only when both fit.
class ShiftStateEncoder final : public Encoder {
 public:
  CodingStep step(std::string_view text, char* out, std::size_t room) override {
    // Copies what fits. With 10 bytes of text and room for 4 it reports OutputUnderflow with 4
    // taken and 4 written, and the caller has to come back with the other 6.
    const std::size_t n = std::min(text.size(), room);
    std::memcpy(out, text.data(), n);
    // Stays set over further steps, so several steps in a row owe a single closing pair. A step
    // that copies nothing creates no debt.
    owes_ = owes_ || n > 0;
    return {n < text.size() ? CodingResult::OutputUnderflow : CodingResult::InputUnderflow, n, n};
  }
  CodingStep finish(char* out, std::size_t room) override {
    if (!owes_) return {CodingResult::InputUnderflow, 0, 0};
    // Writes nothing and keeps owes_ set, so the caller can make room and call again. Half of the
    // pair never goes out.
    if (room < 2) return {CodingResult::OutputUnderflow, 0, 0};
    std::memcpy(out, "<>", 2);
    owes_ = false;
    return {CodingResult::InputUnderflow, 0, 2};
  }
  bool holdsBack() const override { return true; }

 private:
  bool owes_ = false;
};

TEST(OutputStream, WhatTheEncoderHoldsBackFollowsTheLfBeforeTheLineReturns) {
  // The sizes count the line, the LF and "<>": "ab" gives 2 + 1 + 2 = 5. With kBuf - 2 characters
  // the LF brings the buffer to kBuf - 1. The one free byte cannot take the pair, so the buffer
  // goes out one byte short and the pair follows alone.
  const std::vector<WritesRow> rows = {
      {"a short line: one write", {"ab"}, {5}},
      {"two lines, each closed", {"a", "b"}, {4, 4}},
      {"the LF fills the buffer: the closing bytes come next", {std::string(kBuf - 1, 'x')}, {kBuf, 2}},
      {"one byte free is too little: handed over first", {std::string(kBuf - 2, 'x')}, {kBuf - 1, 2}},
      {"two bytes free are enough", {std::string(kBuf - 3, 'x')}, {kBuf}},
  };
  for (const WritesRow& row : rows) {
    SCOPED_TRACE(row.name);
    WriteRecorder recorder;
    const auto encoder = std::make_unique<ShiftStateEncoder>();
    OutputStream out(recorder.fd(), StreamRef::stdoutStream(), *encoder);
    std::string expected;
    for (const std::string& line : row.lines) {
      out.writeLine(line);
      expected += line + "\n<>";
    }
    out.flush();
    const std::vector<std::string>& writes = recorder.finish();
    EXPECT_EQ(sizesText(sizes(writes)), sizesText(row.writeSizes));
    EXPECT_TRUE(concat(writes) == expected) << "the bytes differ";
  }
}

TEST(OutputStream, ASlowReaderOfAFullNonBlockingPipeLosesNothing) {
  test::FdPair pipe = test::makePipe();
  // The call returns the capacity actually set, hence the check for >= 0. A small pipe makes the
  // longer lines exceed what it can hold at once.
  ASSERT_GE(fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096), 0);
  // Only the writing end becomes non-blocking. The two ends of a pipe have separate status flags,
  // so the reader still blocks while it waits for data.
  ASSERT_EQ(fcntl(pipe.write.get(), F_SETFL, fcntl(pipe.write.get(), F_GETFL) | O_NONBLOCK), 0);
  std::string received;
  std::thread reader([&] {
    char buf[1000];  // small reads: the writer keeps meeting a full pipe
    for (;;) {
      const ssize_t k = ::read(pipe.read.get(), buf, sizeof buf);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return;
      received.append(buf, static_cast<std::size_t>(k));
    }
  });
  std::string expected;
  {
    const auto encoder = makeUtf8Encoder();
    OutputStream out(pipe.write.get(), StreamRef::stdoutStream(), *encoder);
    for (int i = 0; i < 60; ++i) {
      // Lengths grow from 1000 to 1000 + 397 * 59 = 24423 bytes, so the full pipe is met at many
      // different offsets. The changing letter makes swapped or repeated pieces visible.
      const std::string line(1000 + 397 * i, static_cast<char>('a' + i % 26));
      // EXPECT rather than ASSERT: returning from here would destroy the joinable reader thread
      // and terminate the process.
      EXPECT_NO_THROW(out.writeLine(line)) << "line " << i;
      expected += line + "\n";
    }
  }
  // Ends the reader's loop, so it must precede the join. After the join, received can be read
  // without a lock.
  pipe.write.reset();
  reader.join();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "bytes lost, repeated or reordered";
}

// ------------------------------------------------------------ failures ----

void expectWriteFailure(OutputStream& out, IOErrorType kind, std::optional<int> number,
                        const std::string& rendered) {
  try {
    out.writeLine("line");
    ADD_FAILURE() << "no IOException";
  } catch (const IOException& e) {
    const IOError& r = e.error();
    EXPECT_EQ(renderIOError(r), rendered);
    EXPECT_EQ(kindText(r.kind), kindText(kind));
    EXPECT_EQ(r.operation, "commitBuffer");
    EXPECT_EQ(r.errorNumber, number);
    // The next line dereferences the optional. In this helper a failed ASSERT leaves only the
    // helper, and the calling test goes on.
    ASSERT_TRUE(r.stream.has_value());
    EXPECT_EQ(r.stream->which, out.ref().which);
    EXPECT_EQ(r.path, std::optional<std::string>(out.ref().name));
  }
}

// Takes the wording from the C library instead of fixing it in the tests, for example "(Bad file
// descriptor)" for EBADF.
std::string systemText(int e) { return std::string("(") + std::strerror(e) + ")"; }

TEST(OutputStream, AWriteToAClosedDescriptorFailsWithEbadf) {
  const auto encoder = makeUtf8Encoder();
  // The number is only free at this moment, and a later open could reuse it. The encoder is
  // therefore made first, so that nothing it might open can take the number.
  OutputStream out(test::closedDescriptor(), StreamRef::stdoutStream(), *encoder);
  expectWriteFailure(out, IOErrorType::InvalidArgument, EBADF,
                     "<stdout>: commitBuffer: invalid argument " + systemText(EBADF));
}

TEST(OutputStream, AFullDeviceFailsWithEnospc) {
  // Opening this device succeeds, but every write to it fails with ENOSPC, so no real disk has to
  // be filled.
  test::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (full.get() < 0) GTEST_SKIP() << "no /dev/full here";
  const auto encoder = makeUtf8Encoder();
  OutputStream out(full.get(), StreamRef::stdoutStream(), *encoder);
  expectWriteFailure(out, IOErrorType::ResourceExhausted, ENOSPC,
                     "<stdout>: commitBuffer: resource exhausted " + systemText(ENOSPC));
}

TEST(OutputStream, AGoneReaderIsABrokenPipeOnThatStream) {
  // SIGPIPE is ignored in this process: the write fails with EPIPE.
  for (const StreamRef& ref : {StreamRef::stdoutStream(), StreamRef::stderrStream()}) {
    SCOPED_TRACE(ref.name);
    test::FdPair pipe = test::makePipe();
    pipe.read.reset();
    const auto encoder = makeUtf8Encoder();
    OutputStream out(pipe.write.get(), ref, *encoder);
    expectWriteFailure(out, IOErrorType::ResourceVanished, EPIPE,
                       ref.name + ": commitBuffer: resource vanished " + systemText(EPIPE));
  }
}

TEST(OutputStream, AnUnrepresentableCharacterFailsAndLeavesTheBytesBeforeItPending) {
  WriteRecorder recorder;
  const auto encoder = makeConverterEncoder("ISO-8859-1");
  OutputStream out(recorder.fd(), StreamRef::stdoutStream(), *encoder);
  try {
    // The literal is split because a hex escape takes every hex digit that follows: "\xACb" would
    // be read as one escape. The euro sign has no place in ISO-8859-1, so conversion stops after
    // "a".
    out.writeLine("a\xE2\x82\xAC" "b");
    ADD_FAILURE() << "no IOException";
  } catch (const IOException& e) {
    EXPECT_EQ(renderIOError(e.error()), "<stdout>: commitBuffer: invalid argument (invalid character)");
    // The failure comes from the conversion and not from a system call, so there is no error
    // number to report.
    EXPECT_FALSE(e.error().errorNumber.has_value());
    ASSERT_TRUE(e.error().stream.has_value());
    EXPECT_EQ(e.error().stream->which, StreamRef::Which::Stdout);
  }
  out.flush();  // the end-of-run flush offers the pending "a"
  const auto& writes = recorder.finish();
  // Neither "b" nor the LF may appear: the rest of the failed line is dropped. The joined bytes
  // are compared, so the number of writes does not matter.
  EXPECT_EQ(concat(writes), "a");
}

TEST(OutputStream, FlushIgnoresAFailure) {
  test::FdPair pipe = test::makePipe();
  pipe.read.reset();
  const auto encoder = makeUtf8Encoder();
  OutputStream out(pipe.write.get(), StreamRef::stdoutStream(), *encoder);
  // The reader is gone, so this write fails and throws. The flush that follows works on a stream
  // that has just failed and must still return normally.
  EXPECT_THROW(out.writeLine("x"), IOException);
  EXPECT_NO_THROW(out.flush());
}

}  // namespace
}  // namespace morv::io
