// How the real binary ends other than at the end of its input: the report line and the program name
// it starts with, readers of standard output or standard error that went away, SIGINT while the
// program waits for input or for a reader, the stop key, and memory that the system refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "e2e_util_extra.h"
#include "harness.h"
#include "io/output.h"

namespace e2e {
namespace {

using namespace std::string_literals;
using extra::pollUntil;
using extra::procState;

std::string prog() { return binaryName(); }

// The one line of the memory report: the program name, the fixed text and a decimal size.
[[maybe_unused]] bool isMemoryReport(const std::string& err) {
  const std::string head = prog() + ": memory allocation failed (requested ", tail = " bytes)\n";
  if (err.size() <= head.size() + tail.size() || err.compare(0, head.size(), head) != 0 ||
      err.compare(err.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string digits = err.substr(head.size(), err.size() - head.size() - tail.size());
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

void files(const TempDir& d) {
  d.write("a", "content of a");
  d.write("b", "content of b");
  d.symlink("loop2", "loop");
  d.symlink("loop", "loop2");
}

// The files, and a file "p" that the child may not read (see denyMode0000).
void withLocked(const TempDir& d) {
  files(d);
  d.write("p", "secret", 0000);
}

// The report starts with the part of argv[0] after its last slash and ": ", also when that part is
// empty or there is no argv[0] at all.
TEST(ProcessEndReport, NamesTheProgramByItsFirstArgument) {
  if (underValgrind()) GTEST_SKIP() << "under valgrind the program cannot be given its own argv[0]";
  RunOptions base;
  if (!denyMode0000(base)) GTEST_SKIP() << "this user reads files of mode 0000 and is not root to drop privileges";
  struct Row {
    const char* name;
    std::optional<std::string> argv0;
    bool noArgv;
    std::string prefix;
  };
  const std::vector<Row> rows = {
      {"a full path", "/usr/local/bin/tool", false, "tool: "},
      {"a bare name", "tool", false, "tool: "},
      {"a name with a dot and a dash", "./my-tool.sh", false, "my-tool.sh: "},
      {"ending in a slash", "/usr/local/bin/", false, ": "},
      {"empty", "", false, ": "},
      {"no argument vector", std::nullopt, true, ": "},
  };
  for (const auto& row : rows) {
    RunOptions o = base;
    o.argv0 = row.argv0;
    o.noArgv = row.noArgv;
    expectCase({row.name, "a\np\nb\n", withLocked, "a\n",
                row.prefix + "p: openBinaryFile: permission denied (" + sysText(EACCES) + ")\n", 1},
               o);
  }
}

// The text of the report ends before its first NUL; the line still ends with LF.
TEST(ProcessEndReport, TheReportTextEndsBeforeANul) {
  if (underValgrind()) GTEST_SKIP() << "under valgrind the program cannot be given its own argv[0]";
  expectCase({"a symbolic-link loop", "a\nloop\0xyz\n"s, files, "a\n", prog() + ": loop\n", 1});
  RunOptions locked;
  if (!denyMode0000(locked)) GTEST_SKIP() << "this user reads files of mode 0000 and is not root to drop privileges";
  locked.argv0 = "tool";
  expectCase({"permission denied", "p\0xyz\n"s, withLocked, "", "tool: p\n", 1}, locked);
}

// Standard error a pipe that fills up while the report is written: a 70,000-byte path line that
// cannot be opened (the name is too long, which is not tolerated) gives a report longer than the
// pipe holds. With the pipe non-blocking (the writes meet EAGAIN) or blocking, the report waits for
// its reader: once the reader comes, the whole line arrives with its LF and the status is 1. Should
// the reader never come, SIGINT breaks the wait off and the process ends by SIGINT.
TEST(ProcessEndReport, TheReportWaitsForASlowReaderOfStandardError) {
  TempDir dir;
  const std::string path(70000, 'n');
  const std::string input = dir.write("in", path + "\n");
  const std::string report =
      prog() + ": " + path + ": openBinaryFile: invalid argument (" + sysText(ENAMETOOLONG) + ")\n";
  struct Row {
    const char* name;
    bool nonBlocking;
    bool readerComes;
  };
  const std::vector<Row> rows = {
      {"non-blocking, the reader comes", true, true},
      {"blocking, the reader comes", false, true},
      {"non-blocking, SIGINT", true, false},
      {"blocking, SIGINT", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    extra::Pipe err;
    if (row.nonBlocking) extra::setNonBlocking(err.wr);
    const int pipeSize = ::fcntl(err.rd, F_GETPIPE_SZ);
    ASSERT_LT(static_cast<size_t>(pipeSize), report.size()) << "the pipe holds the whole report";
    const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_TRUE(in >= 0 && out >= 0) << sysText(errno);
    RunOptions o;
    o.in = Input::fd(in);
    o.out = Output::fd(out);
    o.err = Output::fd(err.wr);
    o.cwd = dir.path();
    Session child(o);
    ::close(in);
    ::close(out);
    err.closeWr();
    // The pipe is full and the writer no longer runs: it waits (or, wrongly, has ended).
    ASSERT_TRUE(pollUntil([&] { return extra::pipeBytes(err.rd) == pipeSize && procState(child.pid()) != 'R'; },
                          Millis(10000)))
        << "the report should fill the pipe; " << extra::pipeBytes(err.rd) << " bytes in it";
    std::string got;
    if (row.readerComes) {
      extra::setNonBlocking(err.rd);
      EXPECT_TRUE(pollUntil([&] { return extra::readAvailable(err.rd, got); }, Millis(10000)))
          << "standard error did not reach its end; " << got.size() << " bytes";
      const Result r = child.finish();
      EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
      EXPECT_EQ(got.size(), report.size());
      EXPECT_TRUE(got == report) << "the bytes differ from the report";
    } else {
      child.signal(SIGINT);
      const Result r = child.finish();
      EXPECT_TRUE(r.endedBy(SIGINT)) << "SIGINT must break off the wait for the reader: " << r.describe();
    }
  }
}

// A reader that has gone: on standard output it ends the run silently with status 0 at the first
// line written; on standard error the Error line cannot be written and the status is 1.
TEST(ProcessEndPipes, AReaderThatHasGone) {
  struct Row {
    Case c;
    Output out, err;
  };
  const std::vector<Row> rows = {
      {{"stdout: lines", "a\nb\n", files, "", "", 0}, Output::brokenPipe(), Output::capture()},
      {{"stdout: the Error line before is written", "nosuch\na\n", files, "", missingError("nosuch"), 0},
       Output::brokenPipe(), Output::capture()},
      {{"stdout: empty input", "", files, "", "", 0}, Output::brokenPipe(), Output::capture()},
      {{"stderr: a missing path", "a\nnosuch\nb\n", files, "a\n", "", 1}, Output::capture(),
       Output::brokenPipe()},
      {{"both: stdout decides", "a\nnosuch\n", files, "", "", 0}, Output::brokenPipe(), Output::brokenPipe()},
  };
  for (const auto& row : rows) {
    RunOptions o;
    o.out = row.out;
    o.err = row.err;
    expectCase(row.c, o);
  }
}

// The reader of standard output leaves after the first line. A dropped line writes nothing and the
// program waits on; the next passed line ends the run silently with status 0, with standard input
// still open, and no line after it is handled (the missing path would give an Error line).
TEST(ProcessEndPipes, StdoutReaderLeavesDuringTheRun) {
  TempDir dir;
  RunOptions o;
  o.timeout = Millis(5000);
  Session s(dir, files, o);
  ASSERT_TRUE(s.write("a\n"));
  ASSERT_TRUE(s.waitStdout("a\n"));
  s.closeStdoutReader();
  ASSERT_TRUE(s.write("a\n"));
  EXPECT_TRUE(pollUntil([&] { return procState(s.pid()) == 'S'; }, Millis(5000)));
  EXPECT_FALSE(s.ended()) << "a dropped line writes nothing, so the program reads on";
  s.write("b\nnosuch\n");
  ASSERT_TRUE(s.waitExit()) << "the passed line b must end the run";
  const Result r = s.finish();
  EXPECT_EQ(r.err, "") << "nothing is reported, and the line after b is not handled";
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
}

// SIGINT while the program waits for input ends it by SIGINT, silently; also when the program was
// started with SIGINT ignored.
TEST(ProcessEndSignals, InterruptWhileWaitingForInput) {
  for (const Disposition d : {Disposition::Default, Disposition::Ignore}) {
    SCOPED_TRACE(d == Disposition::Ignore ? "started with SIGINT ignored" : "started with SIGINT default");
    TempDir dir;
    RunOptions o;
    o.timeout = Millis(5000);
    o.signals = {{SIGINT, d}};
    Session s(dir, files, o);
    ASSERT_TRUE(s.write("a\nnosuch\n"));
    ASSERT_TRUE(s.waitStdout("a\nnosuch\n"));
    ASSERT_TRUE(pollUntil([&] { return procState(s.pid()) == 'S'; }, Millis(5000)))
        << "state " << procState(s.pid());
    s.signal(SIGINT);
    ASSERT_TRUE(s.waitExit()) << "SIGINT must end the run while standard input is open";
    const Result r = s.finish();
    EXPECT_EQ(r.signal, SIGINT) << r.describe();
    EXPECT_EQ(r.out, "a\nnosuch\n");
    EXPECT_EQ(r.err, missingError("nosuch")) << "the interrupt writes nothing";
  }
}

// SIGINT while the program waits for a slow reader of standard output breaks that wait off; the
// end-of-run flush then still hands over the rest of the line being written (each line fits the
// writer's buffer), so the reader gets whole lines only, and the process ends by SIGINT. Should the
// reader never read again, a second SIGINT ends the process at once: the first one has set SIGINT
// back to its default action on its delivery, so the second ends the process in whatever wait it
// is, also one that no recorded interrupt breaks off.
TEST(ProcessEndSignals, InterruptWhileWaitingForASlowReader) {
  static_assert(6000 + 60 <= morv::io::OutputStream::kBufferSize, "each line with its LF fits the buffer");
  TempDir dir;
  std::string input;
  for (int i = 0; i < 60; ++i) input += std::string(6000 + i, ' ') + "\n";
  dir.write("in", input);
  for (const bool readerComesBack : {true, false}) {
    SCOPED_TRACE(readerComesBack ? "the reader drains the pipe" : "a second SIGINT");
    const std::string fifo = dir.mkfifo(readerComesBack ? "out1" : "out2");
    const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0) << sysText(errno);
    RunOptions o;
    o.in = Input::file(dir / "in");
    o.out = Output::file(fifo);
    o.timeout = Millis(5000);
    std::string got;
    {
      Session s(o);
      ASSERT_TRUE(pollUntil([&] { return procState(s.pid()) == 'S' && extra::pipeBytes(rd) > 0; },
                            Millis(5000)))
          << "the program should fill the pipe and wait; state " << procState(s.pid());
      s.signal(SIGINT);
      if (readerComesBack) {
        ASSERT_TRUE(pollUntil(
            [&] {
              extra::readAvailable(rd, got);
              const char state = procState(s.pid());
              return state == 'Z' || state == 0;  // it has ended
            },
            Millis(5000)))
            << "after SIGINT the flush must finish once the reader reads";
        extra::readAvailable(rd, got);
      } else {
        // Once SIGINT is no longer pending it has been delivered, and its disposition is what the
        // delivery left; the flush keeps the process waiting meanwhile.
        const unsigned long long sigint = 1ULL << (SIGINT - 1);
        ASSERT_TRUE(pollUntil(
            [&] {
              return ((extra::procSignalSet(s.pid(), "SigPnd") | extra::procSignalSet(s.pid(), "ShdPnd")) &
                      sigint) == 0;
            },
            Millis(5000)));
        // Valgrind catches every signal itself, so the disposition is the program's only without it.
        if (!underValgrind()) {
          EXPECT_EQ(extra::procSignalSet(s.pid(), "SigCgt") & sigint, 0u)
              << "SIGINT is still caught after its first delivery";
        }
        s.idle(Millis(50));
        EXPECT_FALSE(s.ended()) << "the flush should wait for the reader";
        s.signal(SIGINT);
      }
      EXPECT_TRUE(s.waitExit());
      const Result r = s.finish();
      EXPECT_EQ(r.signal, SIGINT) << r.describe();
      EXPECT_EQ(r.err, "");
    }
    extra::readAvailable(rd, got);
    ::close(rd);
    EXPECT_LT(got.size(), input.size()) << "no line after the interrupt";
    EXPECT_TRUE(input.compare(0, got.size(), got) == 0) << "the output is not a beginning of the input";
    if (readerComesBack) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), '\n') << "whole lines only: " << got.size() << " bytes";
    }
  }
}

// The stop key stops the process by SIGSTOP (state T); continued, it handles the next line as if
// nothing had happened. So also when it was started with SIGTSTP ignored.
TEST(ProcessEndSignals, StopKeyStopsAndContinueGoesOn) {
  for (const Disposition d : {Disposition::Default, Disposition::Ignore}) {
    SCOPED_TRACE(d == Disposition::Ignore ? "started with SIGTSTP ignored" : "started with SIGTSTP default");
    TempDir dir;
    RunOptions o;
    o.timeout = Millis(5000);
    o.signals = {{SIGTSTP, d}};
    Session s(dir, files, o);
    ASSERT_TRUE(s.write("a\n"));
    ASSERT_TRUE(s.waitStdout("a\n"));
    s.signal(SIGTSTP);
    ASSERT_TRUE(pollUntil([&] { return procState(s.pid()) == 'T'; }, Millis(5000)))
        << "state " << procState(s.pid());
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(s.pid()), &info, WSTOPPED | WNOHANG | WNOWAIT), 0)
        << sysText(errno);
    EXPECT_EQ(info.si_code, CLD_STOPPED);
    EXPECT_EQ(info.si_status, SIGSTOP) << "the stop handler stops the process with SIGSTOP";
    ASSERT_TRUE(s.write("b\n"));
    s.idle(Millis(50));
    EXPECT_EQ(s.out(), "a\n") << "a stopped process handles nothing";
    EXPECT_EQ(procState(s.pid()), 'T');
    s.signal(SIGCONT);
    EXPECT_TRUE(s.waitStdout("a\nb\n"));
    ASSERT_TRUE(s.write("a\nb\n"));
    const Result r = s.finish();
    EXPECT_EQ(r.out, "a\nb\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
  }
}

// Under an address-space limit, memory that cannot be had ends the run at once with one report line
// and status 1 (a line that never ends). A file larger than the limit is no such case: its content
// streams through one fixed buffer, so it is digested like any other.
TEST(ProcessEndMemory, RefusedMemoryEndsTheRunWithAReport) {
  if (underValgrind()) GTEST_SKIP() << "valgrind replaces the allocator and aborts where the program reports";
#ifdef MORV_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve far more address space than the limit allows";
#else
  const rlim_t limit = rlim_t{128} << 20;
  {
    SCOPED_TRACE("a line without LF");
    RunOptions o;
    o.rlimits = {{RLIMIT_AS, rlimit{limit, limit}}};
    o.timeout = Millis(20000);
    Session s(o);
    const std::string chunk(1 << 20, 'a');
    size_t sent = 0;
    while (sent < (size_t{4} << 30) && !s.ended() && s.write(chunk)) sent += chunk.size();
    ASSERT_TRUE(s.waitExit()) << sent << " bytes sent";
    const Result r = s.finish();
    EXPECT_TRUE(isMemoryReport(r.err)) << testing::PrintToString(r.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
  }
  {
    SCOPED_TRACE("a file of 256 MiB, twice the limit, is digested");
    TempDir dir;
    files(dir);
    const std::string big = dir.write("big", "");
    ASSERT_EQ(::truncate(big.c_str(), off_t{256} << 20), 0) << sysText(errno);
    RunOptions o;
    o.cwd = dir.path();
    o.rlimits = {{RLIMIT_AS, rlimit{limit, limit}}};
    o.timeout = Millis(20000);
    const Result r = run("a\nbig\nb\nbig\n", o);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "a\nbig\nb\n");
    EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
  }
#endif
}

// The memory report with standard error a non-blocking pipe that is full before the program starts,
// and whose reader comes later. The report waits for room: the program is seen in poll with the
// pipe still full, where a write would only have met EAGAIN. Once the reader has taken back what
// filled the pipe, the whole line follows it, and the status is 1. Standard input is a file of one
// line of 40 MiB, more than an address-space limit of 64 MiB lets the program hold.
TEST(ProcessEndMemory, TheMemoryReportWaitsForAFullStandardError) {
  if (underValgrind()) GTEST_SKIP() << "valgrind replaces the allocator and aborts where the program reports";
#ifdef MORV_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve far more address space than the limit allows";
#else
  TempDir dir;
  std::string line;
  while (line.size() < (size_t{40} << 20)) line += "nosuch/";
  const std::string input = dir.write("in", line);
  extra::Pipe err;
  const std::string filler = extra::fillPipe(err.wr);
  ASSERT_EQ(extra::pipeBytes(err.rd), static_cast<int>(filler.size()));
  RunOptions o;
  o.in = Input::file(input);
  o.err = Output::fd(err.wr);
  o.cwd = dir.path();
  const rlim_t limit = rlim_t{64} << 20;
  o.rlimits = {{RLIMIT_AS, rlimit{limit, limit}}};
  o.timeout = Millis(20000);
  Session child(o);
  err.closeWr();
  // It waits in poll, or (wrongly) it has ended.
  const std::string report = extra::readAfterFiller(
      err.rd, filler, [&] { return extra::waitsInPoll(child.pid()) || procState(child.pid()) == 'Z'; },
      o.timeout);
  const Result r = child.finish();
  EXPECT_TRUE(isMemoryReport(report)) << testing::PrintToString(report);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
#endif
}

}  // namespace
}  // namespace e2e
