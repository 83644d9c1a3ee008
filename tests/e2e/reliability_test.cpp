// The real binary when the system misbehaves: system calls that fail or are interrupted (injected
// with strace), a file system that fills up, a file-size limit, a non-blocking standard output read
// slowly, a file that grows or shrinks while it is read, many repeats of one path, and memory that
// the system refuses. Each case compares standard output, standard error and the end of the run
// with a clean run: nothing is lost, nothing is written twice, and a run that must stop stops at a
// whole line.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util_extra.h"
#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using extra::procState;
using extra::readFile;

// Runs here can take long (strace, a file of 4 MiB, 200,000 lines), so each wait may take a minute.
// Every child leads a process group of its own: a timeout kills strace and its tracee together.
RunOptions launch(const std::string& cwd = {}) {
  RunOptions o;
  o.cwd = cwd;
  o.timeout = Millis(60000);
  o.ownProcessGroup = true;
  return o;
}

// True when `got` is `clean` cut after one of its line feeds (or empty).
bool isWholeLinePrefix(const std::string& got, const std::string& clean) {
  return clean.compare(0, got.size(), got) == 0 && (got.empty() || got.back() == '\n');
}

std::string fatal(const std::string& where, const std::string& op, const std::string& kind, int errnum) {
  return binaryName() + ": " + where + ": " + op + ": " + kind + " (" + sysText(errnum) + ")\n";
}

// A launch of the program under strace, which shows the calls named in `traced` that concern
// `path` (a file name, or the file that a descriptor is open on; empty: every call) and changes
// them as each of `injects` says (none: the calls are only shown).
RunOptions underStrace(const std::string& trace, const std::string& traced,
                       const std::vector<std::string>& injects, const std::string& path) {
  std::vector<std::string> options = {"-e", "trace=" + traced};
  for (const std::string& inject : injects) options.insert(options.end(), {"-e", "inject=" + inject});
  if (!path.empty()) options.insert(options.end(), {"-P", path});
  RunOptions o = extra::underStrace(trace, options);
  o.timeout = launch().timeout;
  return o;
}

#define SKIP_WITHOUT_STRACE()                                                     \
  do {                                                                            \
    if (!extra::straceProblem().empty()) GTEST_SKIP() << extra::straceProblem(); \
  } while (0)

// Three files; the second line's file B is the one whose system calls are made to fail. The third
// line repeats A unchanged and is dropped, so a clean run writes A, B, C.
struct ThreeFiles {
  TempDir dir;
  std::string a = dir.write("A", "content of A\n");
  std::string b = dir.write("B", std::string(200000, 'b'));
  std::string c = dir.write("C", "content of C\n");
  std::string out = dir / "out";
  std::string trace = dir / "trace";
  std::string input = a + "\n" + b + "\n" + a + "\n" + c + "\n";
  std::string clean = a + "\n" + b + "\n" + c + "\n";
};

// A signal that interrupts a call, or a call that would block, never fails the run: the call is
// made again and the output is that of a clean run. Other failures of B's read or close end the run
// with the report line, after A's line and before anything of B or C. Standard input is a pipe,
// or, where its reads are the target, a regular file: one that is always ready, so that only the
// repeat after EAGAIN, not the readiness check before the read, can wait an EAGAIN out.
TEST(ReliabilityInjected, SystemCallFaults) {
  SKIP_WITHOUT_STRACE();
  enum Target { FileB, Stdout, Stdin };
  struct Row {
    std::string name;
    std::string syscall;  // traced and injected
    std::string inject;   // what happens to it, and when
    Target target;
    bool clean;  // output as in a clean run, no report, status 0; otherwise the report below
    std::string op, kind;
    int errnum;
  };
  const std::vector<Row> rows = {
      {"EINTR on opening B, three times", "openat", "error=EINTR:when=1..3", FileB, true, "", "", 0},
      {"EINTR on taking B's type and size", "%fstat", "error=EINTR:when=1..2", FileB, true, "", "", 0},
      {"EINTR on reading B, three times", "read", "error=EINTR:when=1..3", FileB, true, "", "", 0},
      {"EAGAIN on reading B, twice", "read", "error=EAGAIN:when=1..2", FileB, true, "", "", 0},
      // On Linux the descriptor is released even when close reports EINTR, so the program does not
      // close it again (that could only fail with EBADF, or close a descriptor opened meanwhile).
      {"EINTR on closing B", "close", "error=EINTR:when=1", FileB, true, "", "", 0},
      {"EINTR on writing a line, three times", "write", "error=EINTR:when=1..3", Stdout, true, "", "", 0},
      {"EINTR on writing the last line", "write", "error=EINTR:when=3", Stdout, true, "", "", 0},
      {"EAGAIN on writing a line, twice", "write", "error=EAGAIN:when=2..3", Stdout, true, "", "", 0},
      {"EAGAIN on reading standard input, twice", "read", "error=EAGAIN:when=1..2", Stdin, true, "", "", 0},
      {"EINTR on reading standard input", "read", "error=EINTR:when=1", Stdin, true, "", "", 0},
      {"EIO on reading B", "read", "error=EIO:when=1", FileB, false, "hGetBuf", "hardware fault", EIO},
      {"EIO on closing B", "close", "error=EIO:when=1", FileB, false, "hClose", "hardware fault", EIO},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ThreeFiles f;
    const std::string inputFile = row.target == Stdin ? f.dir.write("input", f.input) : "";
    const std::string target = row.target == FileB ? f.b : row.target == Stdout ? f.out : inputFile;
    RunOptions o = underStrace(f.trace, row.syscall, {row.syscall + ":" + row.inject}, target);
    o.out = Output::file(f.out);
    o.in = row.target == Stdin ? Input::file(inputFile) : Input::pipe(f.input);
    o.cwd = f.dir.path();
    const Result r = run(o);
    const std::string out = readFile(f.out);
    const std::string trace = readFile(f.trace);
    EXPECT_NE(trace.find("(INJECTED)"), std::string::npos) << "nothing was injected:\n" << trace;
    if (row.target == Stdin) {
      EXPECT_TRUE(std::regex_search(trace, std::regex("(^|\n)[0-9]+ +read\\(0, [^\n]*\\(INJECTED\\)")))
          << "the injected read was not one of standard input:\n" << trace;
    }
    if (row.clean) {
      EXPECT_EQ(out, f.clean);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
    } else {
      EXPECT_EQ(out, f.a + "\n");
      EXPECT_EQ(r.err, fatal(f.b, row.op, row.kind, row.errnum));
      EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
    }
  }
}

// EAGAIN on the write of the report line, with standard error a regular file: a regular file is
// always ready, so the wait before each write lets the call through, and only its repeat after
// EAGAIN gets the line out. The path's name is too long to open, which is not tolerated, so the
// report is the only write to standard error. The whole report arrives once, after A's line (the
// line after it is not handled), and the status is 1.
TEST(ReliabilityInjected, EAgainOnTheReportsWriteIsWaitedOut) {
  SKIP_WITHOUT_STRACE();
  TempDir dir;
  dir.write("A", "content of A\n");
  dir.write("C", "content of C\n");
  const std::string tooLong(300, 'n');
  const std::string err = dir / "err", traceFile = dir / "trace";
  RunOptions o = underStrace(traceFile, "write", {"write:error=EAGAIN:when=1..2"}, err);
  o.err = Output::file(err);
  o.cwd = dir.path();
  const Result r = run("A\n" + tooLong + "\nC\n", o);
  const std::string trace = readFile(traceFile);
  EXPECT_TRUE(std::regex_search(trace, std::regex("(^|\n)[0-9]+ +write\\(2, [^\n]*\\(INJECTED\\)")))
      << "EAGAIN was not injected on the report's write:\n" << trace;
  EXPECT_EQ(r.out, "A\n");
  EXPECT_EQ(readFile(err), fatal(tooLong, "openBinaryFile", "invalid argument", ENAMETOOLONG));
  EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
}

// SIGINT at a write of standard output (a regular file, where the write completes) or at a read of
// B: the run ends by SIGINT at its next step, with whole lines only and nothing on standard error.
// At B's read the read is abandoned: B's line is not written, and B is closed before the end.
TEST(ReliabilityInjected, InterruptAtASystemCallEndsBySigintWithWholeLines) {
  SKIP_WITHOUT_STRACE();
  struct Row {
    std::string name;
    std::string traced, inject;
    bool atStdout;
    size_t linesWritten;
  };
  const std::vector<Row> rows = {
      {"at the second write", "write", "write:signal=INT:when=2", true, 2},
      {"at the first write", "write", "write:signal=INT:when=1", true, 1},
      {"at the first read of B", "read,close", "read:signal=INT:when=1", false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ThreeFiles f;
    RunOptions o = underStrace(f.trace, row.traced, {row.inject}, row.atStdout ? f.out : f.b);
    o.out = Output::file(f.out);
    o.cwd = f.dir.path();
    const Result r = run(f.input, o);
    const std::string out = readFile(f.out);
    const std::string trace = readFile(f.trace);
    // The injected signal comes from the kernel; the program's own SIGINT at its end from itself.
    const size_t sig = trace.find("--- SIGINT {si_signo=SIGINT, si_code=SI_KERNEL");
    EXPECT_NE(sig, std::string::npos) << "no SIGINT was injected:\n" << trace;
    std::string expected;
    const std::string lines[] = {f.a, f.b, f.c};
    for (size_t i = 0; i < row.linesWritten; ++i) expected += lines[i] + "\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.endedBy(SIGINT)) << r.describe();
    if (!row.atStdout) {
      EXPECT_NE(trace.find("close(", sig == std::string::npos ? 0 : sig), std::string::npos)
          << "B was not closed after the interrupt:\n" << trace;
    }
  }
}

// The number that strace's "when=" gives to the first call of `syscall` in a trace whose line holds
// `marker`: the calls of that name counted up to it. 0 when no line holds it.
size_t callNumber(const std::string& trace, const std::string& syscall, const std::string& marker) {
  const std::regex call("^[0-9]+ +" + syscall + "\\(");
  size_t number = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, call)) continue;
    ++number;
    if (line.find(marker) != std::string::npos) return number;
  }
  return 0;
}

// Where start-up installs SIGPIPE's handler, as strace's "when=" numbers the rt_sigaction calls:
// a SIGINT injected there meets the start-up handler of SIGINT, in place from the call before. A
// first run without injection tells (the sanitizers' runtime makes calls of its own before the
// program's). 0, with the failure added, when that run shows no such call.
size_t sigpipeHandlerCall(const TempDir& dir) {
  const std::string traceFile = dir / "clean-trace";
  RunOptions o = underStrace(traceFile, "rt_sigaction", {}, "");
  o.cwd = dir.path();
  const Result clean = run("", o);
  const std::string trace = readFile(traceFile);
  EXPECT_TRUE(clean.exited && clean.status == 0) << clean.describe() << "\n" << trace;
  const size_t call = callNumber(trace, "rt_sigaction", "rt_sigaction(SIGPIPE, {sa_handler=0x");
  EXPECT_GT(call, 0u) << "no handler of SIGPIPE installed:\n" << trace;
  return call;
}

const char kInjectedSigint[] = "--- SIGINT {si_signo=SIGINT, si_code=SI_KERNEL";

// SIGINT during start-up (see sigpipeHandlerCall): the report "interrupted" and status 252. A
// second SIGINT, injected at the report's write (strace delivers it when the write has been made),
// ends the process at once with 252: nothing at all happens after it, not even the end steps that
// set the dispositions back.
TEST(ReliabilityInjected, InterruptDuringStartUp) {
  SKIP_WITHOUT_STRACE();
  if (underValgrind()) GTEST_SKIP() << "the calls counted would be valgrind's, not the program's";
  TempDir dir;
  const size_t pipeCall = sigpipeHandlerCall(dir);
  ASSERT_GT(pipeCall, 0u);
  const std::string traceFile = dir / "trace";
  auto traced = [&](const std::vector<std::string>& injects, std::string& trace) {
    RunOptions o = underStrace(traceFile, "rt_sigaction,write", injects, "");
    o.cwd = dir.path();
    const Result r = run("", o);
    trace = readFile(traceFile);
    return r;
  };
  std::string trace;
  const std::string atStartUp = "rt_sigaction:signal=SIGINT:when=" + std::to_string(pipeCall);

  const Result once = traced({atStartUp}, trace);
  EXPECT_NE(trace.find(kInjectedSigint), std::string::npos) << "no SIGINT was injected:\n" << trace;
  EXPECT_EQ(once.out, "");
  EXPECT_EQ(once.err, binaryName() + ": interrupted\n");
  EXPECT_TRUE(once.exited && once.status == 252) << once.describe();
  const size_t reportCall = callNumber(trace, "write", "write(2, ");
  ASSERT_GT(reportCall, 0u) << "the report was not written:\n" << trace;

  const Result twice = traced({atStartUp, "write:signal=SIGINT:when=" + std::to_string(reportCall)}, trace);
  EXPECT_EQ(twice.out, "");
  EXPECT_EQ(twice.err, binaryName() + ": interrupted\n");
  EXPECT_TRUE(twice.exited && twice.status == 252) << twice.describe();
  const size_t first = trace.find(kInjectedSigint);
  const size_t second = trace.rfind(kInjectedSigint);
  ASSERT_TRUE(first != std::string::npos && second != first) << "two SIGINTs were not injected:\n" << trace;
  EXPECT_LT(trace.find(" write(2, "), second) << trace;
  const std::string after = trace.substr(trace.find('\n', second) + 1);
  EXPECT_TRUE(std::regex_match(after, std::regex("[0-9]+ +\\+\\+\\+ exited with 252 \\+\\+\\+\n")))
      << "after the second SIGINT the process went on:\n" << trace;
}

// The start-up report with standard error a non-blocking pipe that is full before the program
// starts, and whose reader comes later. The report waits for room: the program is seen in poll
// with the pipe still full, where a write would only have met EAGAIN. Once the reader has taken
// back what filled the pipe, the whole line follows it, and the status is 252.
TEST(ReliabilityInjected, TheStartUpReportWaitsForAFullStandardError) {
  SKIP_WITHOUT_STRACE();
  if (underValgrind()) GTEST_SKIP() << "the calls counted would be valgrind's, not the program's";
  TempDir dir;
  const size_t pipeCall = sigpipeHandlerCall(dir);
  ASSERT_GT(pipeCall, 0u);
  extra::Pipe err;
  const std::string filler = extra::fillPipe(err.wr);
  ASSERT_EQ(extra::pipeBytes(err.rd), static_cast<int>(filler.size()));
  const std::string traceFile = dir / "trace";
  RunOptions o = underStrace(traceFile, "rt_sigaction",
                             {"rt_sigaction:signal=SIGINT:when=" + std::to_string(pipeCall)}, "");
  o.in = Input::devNull();
  o.err = Output::fd(err.wr);
  o.cwd = dir.path();
  Session child(o);
  err.closeWr();
  // The tracee waits in poll, or (wrongly) it has ended and strace with it.
  const std::string report = extra::readAfterFiller(
      err.rd, filler,
      [&] {
        const pid_t tracee = extra::firstChild(child.pid());
        return (tracee > 0 && extra::waitsInPoll(tracee)) || procState(child.pid()) == 'Z';
      },
      o.timeout);
  const Result r = child.finish();
  EXPECT_NE(readFile(traceFile).find(kInjectedSigint), std::string::npos) << "no SIGINT was injected";
  EXPECT_EQ(report, binaryName() + ": interrupted\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.exited && r.status == 252) << r.describe();
}

// ---------------------------------------------------------------------------------------------
// Real kernel faults.

// 1100 distinct path lines of 63 characters each (64 bytes with the LF), naming files that exist.
// A line's bytes are one write (much shorter than the output buffer), and 64 divides both the page
// size and the limits used below, so a write that meets the end of the space either fits whole or
// fails with nothing taken: the output is cut at a whole line.
struct ManyLines {
  TempDir dir;
  std::string input;
  ManyLines() {
    for (int i = 0; i < 1100; ++i) {
      std::string name = "line" + std::to_string(i) + "_";
      name.resize(63, 'x');
      dir.write(name, "content " + std::to_string(i));
      input += name + "\n";
    }
  }
};

// Standard output on a file system of 64 KiB that fills up during the run: the first line that does
// not fit gives ENOSPC; the report names "<stdout>" and "commitBuffer", status 1, and what the file
// holds is the clean output cut at a whole line.
TEST(ReliabilityKernel, AFileSystemThatFillsUp) {
  const std::string unshare = extra::findProgram("unshare");
  if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
  ManyLines m;
  const std::string mnt = m.dir.mkdir("mnt");
  {
    RunOptions probe = launch();
    probe.program = unshare;
    probe.args = {"-m", "/bin/sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$1\"", "sh", mnt};
    probe.timeout = Millis(20000);
    const Result r = run("", probe);
    if (!r.exited || r.status != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs in a new mount namespace here (" << r.describe()
                   << "): " << r.err;
    }
  }
  // The tmpfs lives only as long as the namespace, so the shell shows the file's content on its own
  // standard output and ends with the program's status.
  const std::string script =
      "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 200\n"
      "\"$2\" >\"$1/out\"\n"
      "s=$?\n"
      "cat \"$1/out\"\n"
      "exit $s\n";
  RunOptions o = launch(m.dir.path());
  o.program = unshare;
  o.args = {"-m", "/bin/sh", "-c", script, "sh", mnt, absoluteBinaryPath()};
  const Result r = run(m.input, o);
  EXPECT_EQ(r.err, fatal("<stdout>", "commitBuffer", "resource exhausted", ENOSPC));
  EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
  // 64 KiB of space is exactly 1024 lines; every one of them stays written.
  EXPECT_TRUE(isWholeLinePrefix(r.out, m.input)) << r.out.size() << " bytes kept";
  EXPECT_EQ(r.out.size(), 65536u);
}

// A file-size limit of 64 KiB on a regular file, SIGXFSZ ignored: the write past the limit fails
// with EFBIG, reported as "permission denied"; the file holds exactly the first 1024 lines.
TEST(ReliabilityKernel, AFileSizeLimit) {
  ManyLines m;
  RunOptions o = launch(m.dir.path());
  o.out = Output::file(m.dir / "out");
  o.rlimits = {{RLIMIT_FSIZE, rlimit{65536, 65536}}};
  o.signals = {{SIGXFSZ, Disposition::Ignore}};
  const Result r = run(m.input, o);
  EXPECT_EQ(r.err, fatal("<stdout>", "commitBuffer", "permission denied", EFBIG));
  EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
  EXPECT_EQ(readFile(m.dir / "out"), m.input.substr(0, 65536));
}

// A pipe with O_NONBLOCK on its writing end, read slowly, and lines longer than the pipe holds: the
// writer meets EAGAIN again and again and waits; every byte arrives once, in order.
TEST(ReliabilityKernel, NonBlockingStandardOutputReadSlowly) {
  TempDir dir;
  const std::string file = dir.write("f", "f's content");
  const std::string input =
      std::string(100000, ' ') + "\n" + std::string(70000, ' ') + "\n" + file + "\n" + "   \n";
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0) << sysText(errno);
  ASSERT_EQ(::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK), 0);
  const int pipeSize = ::fcntl(p[1], F_GETPIPE_SZ);
  ASSERT_LT(pipeSize, 70000) << "the pipe holds a whole line; the case would show nothing";
  RunOptions o = launch();
  o.in = Input::file(dir.write("input", input));
  o.out = Output::fd(p[1]);
  Session child(o);
  ::close(p[1]);
  // Read 4 KiB at a time with a pause between reads, so the pipe is full most of the time.
  std::string got;
  const auto deadline = Clock::now() + 60s;
  for (;;) {
    char buf[4096];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0) break;
    if (n < 0 && errno != EINTR) {
      ADD_FAILURE() << "read: " << sysText(errno);
      break;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "standard output did not end; " << got.size() << " bytes so far";
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  ::close(p[0]);
  const Result r = child.finish();
  EXPECT_EQ(got.size(), input.size());
  EXPECT_TRUE(got == input) << "the bytes differ from the input, which is the clean output here";
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
}

// ---------------------------------------------------------------------------------------------
// A file that changes while it is read.

// The position of the tracee's descriptor for `path`, -1 while it has none. The tracee is the one
// child of strace (strace execs the program in that child).
long long readPosition(pid_t strace, const std::string& path) {
  const pid_t tracee = extra::firstChild(strace);
  if (tracee <= 0) return -1;
  const std::string fdDir = "/proc/" + std::to_string(tracee) + "/fd";
  DIR* d = ::opendir(fdDir.c_str());
  if (!d) return -1;
  long long pos = -1;
  while (const dirent* e = ::readdir(d)) {
    char target[4096];
    const ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
    std::ifstream info("/proc/" + std::to_string(tracee) + "/fdinfo/" + e->d_name);
    std::string key;
    if (info >> key >> pos && key == "pos:") break;
    pos = -1;
  }
  ::closedir(d);
  return pos;
}

std::string noise(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return s;
}

// The program is paused right after its first read of a 4 MiB file f (strace delays the return of
// that read), and the test grows or shrinks f meanwhile. The digest of f's line can only be seen by
// comparing it with a later line of the same text, so after the first line has been written the
// test gives f a known content and sends the line again: it is dropped exactly when that content
// equals what the first line digested.
//
// - Growth: 1 MiB is appended during the pause. Afterwards f is cut back to its first 4 MiB, and
//   the second line must be dropped: the first digest covered exactly the 4 MiB that the size gave,
//   all of them and not one appended byte (with the appended bytes, or with fewer bytes, it would
//   differ).
// - Shrinking: f is cut to 2 MiB during the pause, and left so. The second line must be dropped:
//   the first digest covered the bytes up to the new end, and the read ended there without a hang
//   or an error. (If the first read had taken more than 2 MiB, those bytes were already read and
//   the first digest covers them: then the second line must be written.)
TEST(ReliabilityChangingFile, GrowsOrShrinksWhileRead) {
  SKIP_WITHOUT_STRACE();
  const size_t size = size_t{4} << 20;
  const size_t grown = size + (size_t{1} << 20), shrunk = size_t{2} << 20;
  for (const bool grow : {true, false}) {
    SCOPED_TRACE(grow ? "grows" : "shrinks");
    TempDir dir;
    const std::string content = noise(size, 7);
    const std::string f = dir.write("f", content);
    RunOptions o = underStrace(dir / "trace", "read", {"read:delay_exit=1000000:when=1"}, f);
    o.cwd = dir.path();
    o.timeout = Millis(30000);
    Session child(o);
    ASSERT_TRUE(child.write(f + "\n"));
    long long first = -1;
    ASSERT_TRUE(child.waitUntil([&] { return (first = readPosition(child.pid(), f)) > 0; },
                                "the first read of f"));
    if (grow) {
      std::ofstream(f, std::ios::binary | std::ios::app) << noise(grown - size, 8);
    } else {
      ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(shrunk)), 0) << sysText(errno);
    }
    ASSERT_EQ(readPosition(child.pid(), f), first)
        << "the program read on before the file was changed: the pause was missed";
    ASSERT_TRUE(child.waitUntil([&] { return child.out() == f + "\n"; }, "the first line's output"));
    if (grow) {
      ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(size)), 0) << sysText(errno);
    }
    ASSERT_TRUE(child.write(f + "\n"));
    const Result r = child.finish();
    const bool secondWritten = !grow && static_cast<size_t>(first) > shrunk;
    EXPECT_EQ(r.out, secondWritten ? f + "\n" + f + "\n" : f + "\n") << "first read took " << first;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
    EXPECT_NE(readFile(dir / "trace").find("(DELAYED)"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------------
// The crypto library's configuration.

// Configurations under which libcrypto's provider interface (EVP) offers no MD5: FIPS-only
// properties, as on a host in FIPS mode, and only the base provider active.
struct CryptoConfig {
  const char* name;
  const char* text;
};
const CryptoConfig kNoMd5ForEvp[] = {
    {"default_properties = fips=yes",
     "openssl_conf = openssl_init\n[openssl_init]\nalg_section = evp_properties\n"
     "[evp_properties]\ndefault_properties = fips=yes\n"},
    {"only the base provider",
     "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
     "[provider_sect]\nbase = base_sect\n[base_sect]\nactivate = 1\n"},
};

// MD5 here detects changes; whatever the configuration offers, files are digested: the line
// passes, its repeat is dropped, and it passes again once the file has changed.
TEST(ReliabilityCrypto, MD5WorksUnderAConfigurationThatOffersNoneToEvp) {
  for (const CryptoConfig& c : kNoMd5ForEvp) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunOptions o;
    o.cwd = dir.path();
    o.env["OPENSSL_CONF"] = dir.write("openssl.cnf", c.text);
    dir.write("f", "first");
    dir.write("g", "other");
    Session s(o);
    // g after the repeat of f: once g is out, the repeat has been decided on the old content.
    ASSERT_TRUE(s.write("f\nf\ng\n"));
    ASSERT_TRUE(s.waitStdout("f\ng\n")) << s.out() << s.err();
    dir.write("f", "changed");
    ASSERT_TRUE(s.write("f\n"));
    ASSERT_TRUE(s.waitStdout("f\ng\nf\n")) << s.out() << s.err();
    const Result r = s.finish();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
  }
}

// No configuration file is read: not the one OPENSSL_CONF names, nor any other ".cnf" file, on
// empty input and with a file to digest.
TEST(ReliabilityCrypto, NoConfigurationFileIsOpened) {
  SKIP_WITHOUT_STRACE();
  const std::regex opened(R"re(\bopen(at2?)?\((AT_FDCWD, )?"([^"]*)")re");
  for (const std::string input : {"", "f\n"}) {
    SCOPED_TRACE("input \"" + input + "\"");
    TempDir dir;
    const std::string conf = dir.write("openssl.cnf", kNoMd5ForEvp[0].text);
    dir.write("f", "content");
    const std::string trace = dir / "trace";
    RunOptions o = extra::underStrace(trace, {"-e", "trace=open,openat,openat2"});
    o.timeout = launch().timeout;
    o.cwd = dir.path();
    o.env["OPENSSL_CONF"] = conf;
    const Result r = run(input, o);
    EXPECT_EQ(r.out, input);
    EXPECT_TRUE(r.exited && r.status == 0) << r.describe() << ": " << r.err;
    const std::string calls = readFile(trace);
    int opens = 0;
    for (auto m = std::sregex_iterator(calls.begin(), calls.end(), opened); m != std::sregex_iterator(); ++m) {
      const std::string path = (*m)[3];
      ++opens;
      EXPECT_NE(path, conf) << "the file OPENSSL_CONF names was opened";
      EXPECT_FALSE(path.size() >= 4 && path.compare(path.size() - 4, 4, ".cnf") == 0)
          << "a configuration file was opened: " << path;
    }
    EXPECT_GT(opens, 0) << "the trace shows no open at all:\n" << calls;
  }
}

// ---------------------------------------------------------------------------------------------
// Memory.

// The same path on 200,000 lines costs no more memory at its peak than on one line: every read
// gives its memory back, and the table holds one entry for the text.
TEST(ReliabilityMemory, PeakMemoryStaysFlatOverManyRepeatsOfOnePath) {
#ifdef MORV_SANITIZED
  GTEST_SKIP() << "the sanitizers hold freed memory in quarantine, so the peak grows by design";
#else
  if (underValgrind()) GTEST_SKIP() << "under valgrind the peak measured is valgrind's";
  TempDir dir;
  dir.write("f", noise(1000, 3));
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "f\n";
  const RunOptions o = launch(dir.path());
  const Result once = run("f\n", o);
  const Result repeated = run(many, o);
  for (const Result* r : {&once, &repeated}) {
    EXPECT_EQ(r->out, "f\n");
    EXPECT_EQ(r->err, "");
    EXPECT_TRUE(r->exited && r->status == 0) << r->describe();
  }
  const long onceKiB = once.usage.ru_maxrss, repeatedKiB = repeated.usage.ru_maxrss;
  EXPECT_GT(onceKiB, 0) << "no peak figure from the kernel";
  EXPECT_LE(repeatedKiB, onceKiB + 1024)
      << "peak of one line " << onceKiB << " KiB, of 200,000 lines " << repeatedKiB << " KiB";
#endif
}

// A line that never ends and cannot be held under an address-space limit: the memory report and
// status 1, and nothing else. The line is never cut short and tried as a path: a part of it would
// name a missing file ("nosuch/nosuch/..." fails with ENOENT once it is short enough) and give an
// "Error: " line, or be written to standard output.
TEST(ReliabilityMemory, ALineThatCannotBeHeldIsNeverUsedInPart) {
#ifdef MORV_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve far more address space than the limit allows";
#else
  if (underValgrind()) GTEST_SKIP() << "valgrind cannot run under an address-space limit this small";
  TempDir dir;
  std::string line;
  while (line.size() < (size_t{40} << 20)) line += "nosuch/";
  RunOptions o = launch(dir.path());
  const rlim_t limit = rlim_t{64} << 20;
  o.rlimits = {{RLIMIT_AS, rlimit{limit, limit}}};
  const Result r = run(line, o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_match(r.err, std::regex(binaryName() +
                                                 ": memory allocation failed \\(requested [0-9]+ bytes\\)\n")))
      << r.err;
  EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
#endif
}

}  // namespace
}  // namespace e2e
