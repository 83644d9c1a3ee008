// An interrupt that comes while a line's file is read or closed, or while its
// "Error: " line is written, ends the run at the next step: the line gets no
// digest. The file is closed first, and a message being written is written.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "io/input.h"
#include "io/io_error.h"
#include "io/interrupt.h"
#include "tests/unit/support/fd.h"
#include "tests/unit/support/utf8_streams.h"
#include "tracking/digest_line.h"

namespace morv::tracking {
namespace {

namespace io = morv::io;

// One regular file of three bytes; the interrupt is recorded inside the
// chosen call.
class InterruptingFileSystem final : public io::FileSystem {
 public:
  // ReadThenCloseFails: recorded in the read, and the close then fails (EIO).
  enum class At { Read, Close, ReadThenCloseFails, LookFailing };
  explicit InterruptingFileSystem(At at) : at_(at) {}

  int mayRead(const char*) override { return 0; }
  int stat(const char*, struct stat* st) override {
    if (at_ == At::LookFailing) {
      io::noteInterrupt();
      errno = ENOENT;
      return -1;
    }
    return fstat(42, st);
  }
  int open(const char*, int, mode_t) override { return 42; }
  int fstat(int, struct stat* st) override {
    *st = {};
    st->st_mode = S_IFREG | 0644;
    st->st_size = 3;
    return 0;
  }
  ssize_t read(int, void* buf, std::size_t n) override {
    if (at_ == At::Read || at_ == At::ReadThenCloseFails) io::noteInterrupt();
    const std::size_t k = n < 3 ? n : 3;
    std::memset(buf, 'x', k);
    return static_cast<ssize_t>(k);
  }
  int close(int) override {
    ++closes;
    if (at_ == At::Close) io::noteInterrupt();
    if (at_ == At::ReadThenCloseFails) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  int closes = 0;

 private:
  At at_;
};

class InterruptTest : public ::testing::Test {
 protected:
  void TearDown() override { io::acknowledgeInterrupt(); }
};

// The interrupt came first, so it also wins over a close that then fails:
// the run ends by SIGINT, not with the close's report.
TEST_F(InterruptTest, DuringTheReadOrTheCloseTheLineGetsNoDigest) {
  using At = InterruptingFileSystem::At;
  const std::pair<At, const char*> cases[] = {
      {At::Read, "read"}, {At::Close, "close"}, {At::ReadThenCloseFails, "read, then a failed close"}};
  for (const auto& [at, name] : cases) {
    SCOPED_TRACE(name);
    InterruptingFileSystem fs(at);
    morv::test::Utf8Streams streams;
    LineDigester digester(fs, streams.codecs, streams.err);
    try {
      digester("f");
      ADD_FAILURE() << "no interrupt";
    } catch (const io::Interrupt&) {
    } catch (const io::IOException& e) {
      ADD_FAILURE() << "an I/O error instead of the interrupt: " << renderIOError(e.error());
    }
    EXPECT_EQ(fs.closes, 1) << "the file is closed before the interrupt goes on";
    io::acknowledgeInterrupt();
  }
}

TEST_F(InterruptTest, WhileTheErrorLineIsWrittenTheLineIsWrittenThenTheRunEnds) {
  InterruptingFileSystem fs(InterruptingFileSystem::At::LookFailing);
  morv::test::Utf8Streams streams;
  LineDigester digester(fs, streams.codecs, streams.err);
  morv::test::FdPair pipe = morv::test::makePipe();
  const int saved = ::dup(2);
  ::dup2(pipe.write.get(), 2);
  bool interrupted = false;
  try {
    digester("nosuch");
  } catch (const io::Interrupt&) {
    interrupted = true;
  }
  ::dup2(saved, 2);
  ::close(saved);
  pipe.write.reset();
  EXPECT_TRUE(interrupted) << "the empty content must not be used";
  const std::string err = morv::test::readAll(pipe.read.get());
  EXPECT_EQ(err.rfind("Error: nosuch: openBinaryFile: does not exist (", 0), 0u) << err;
}

TEST_F(InterruptTest, AReadableInputThatNeverEndsALineStillNoticesIt) {
  morv::test::FdPair pipe = morv::test::makePipe();
  const auto decoder = io::makeUtf8Decoder();
  io::InputText input(pipe.read.get(), *decoder);
  io::LineReader lines(input);
  ASSERT_TRUE(morv::test::writeAll(pipe.write.get(), "no line feed yet"));
  io::noteInterrupt();
  EXPECT_THROW(lines.next(), io::Interrupt);
}

}  // namespace
}  // namespace morv::tracking
