// The real binary when the system misbehaves: system calls that fail or are interrupted (injected
// with strace), a file system that fills up, a file-size limit, a non-blocking standard output read
// slowly, a file that grows or shrinks while it is read, many repeats of one path, and memory that
// the system refuses. Each case compares standard output, standard error and the end of the run
// with a clean run: nothing is lost, nothing is written twice, and a run that must stop stops at a
// whole line.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// A child that runs any program (strace, unshare, or the binary itself) with its standard input
// fed from the test, standard output captured, sent to a file or to a descriptor the test made,
// standard error captured, and its resource usage taken at the end. The child leads a process
// group of its own, so a timeout kills strace and its tracee together.

struct Outcome {
  bool exited = false;
  int status = -1;
  int signal = 0;
  bool timedOut = false;
  std::string out, err;
  long maxRssKiB = 0;

  std::string describe() const {
    if (timedOut) return "killed after timeout";
    if (exited) return "exit " + std::to_string(status);
    if (signal) return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    return "not ended";
  }
  bool endedBy(int sig) const { return !exited && signal == sig; }
};

struct Launch {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string cwd;
  std::string stdinPath;   // not empty: standard input is this file; otherwise a pipe from the test
  std::string stdoutPath;  // not empty: standard output goes to this file (created, truncated)
  int stdoutFd = -1;       // not negative: standard output is this descriptor
  std::vector<std::pair<int, rlim_t>> limits;  // soft and hard limit
  std::vector<int> ignoredSignals;
  std::vector<std::string> env;  // further NAME=value entries
  Millis timeout{60000};  // limit of every wait, and of the run as a whole
};

std::string programName() { return binaryName(); }

// The binary's path as the children here run it: they change their working directory first.
std::string programPath() {
  const std::string b = binaryPath();
  if (b.empty() || b[0] == '/') return b;
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + b : b;
}


class Proc {
 public:
  explicit Proc(const Launch& l) : timeout_(l.timeout) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading shows as a failed write
    std::vector<std::string> argStore = l.argv;
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = {"LC_ALL=C.UTF-8"};
    if (const char* p = std::getenv("PATH")) envStore.push_back(std::string("PATH=") + p);
    envStore.insert(envStore.end(), l.env.begin(), l.env.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2], start[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) ||
        ::pipe2(start, O_CLOEXEC)) {
      ADD_FAILURE() << "pipe2: " << sysText(errno);
      return;
    }
    const int outTarget = l.stdoutFd >= 0 ? l.stdoutFd : out[1];
    pid_ = ::fork();
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << sysText(errno);
      return;
    }
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      ::setpgid(0, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
      }
      for (int s : l.ignoredSignals) ::signal(s, SIG_IGN);
      auto fail = [&](int what) {
        int report[2] = {what, errno};
        ssize_t ignored = ::write(start[1], report, sizeof report);
        (void)ignored;
        _exit(127);
      };
      int inFd = in[0];
      if (!l.stdinPath.empty()) {
        inFd = ::open(l.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (inFd < 0) fail(1);
      }
      int outFd = outTarget;
      if (!l.stdoutPath.empty()) {
        outFd = ::open(l.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (outFd < 0) fail(2);
      }
      if (::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(err[1], 2) < 0) fail(3);
      for (const auto& [resource, value] : l.limits) {
        const rlimit lim{value, value};
        if (::setrlimit(resource, &lim) != 0) fail(4);
      }
      if (!l.cwd.empty() && ::chdir(l.cwd.c_str()) != 0) fail(5);
      ::execve(argv[0], argv.data(), envp.data());
      fail(6);
    }
    ::setpgid(pid_, pid_);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::close(start[1]);
    inFd_ = in[1];
    outFd_ = out[0];
    errFd_ = err[0];
    int report[2] = {0, 0};
    const ssize_t n = ::read(start[0], report, sizeof report);
    ::close(start[0]);
    if (n == static_cast<ssize_t>(sizeof report)) {
      static const char* const steps[] = {"",          "opening standard input", "opening standard output",
                                          "arranging descriptors", "setrlimit", "chdir", "execve"};
      ADD_FAILURE() << "starting " << l.argv[0] << ": " << steps[report[0]] << ": "
                    << sysText(report[1]);
      startFailed_ = true;
    }
    for (int fd : {inFd_, outFd_, errFd_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  ~Proc() {
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      reap(true);
    }
    closeFd(inFd_);
    closeFd(outFd_);
    closeFd(errFd_);
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }

  // Writes all of `bytes` to standard input, reading output meanwhile. False when the child no
  // longer reads its input; the rest is dropped then.
  bool write(std::string_view bytes) {
    const auto deadline = Clock::now() + timeout_;
    while (!bytes.empty() && inFd_ >= 0) {
      const ssize_t n = ::write(inFd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        if (Clock::now() >= deadline) {
          ADD_FAILURE() << "the child took no more input for " << timeout_.count() << " ms";
          return false;
        }
        pump(5, true);
      } else if (n < 0 && errno != EINTR) {
        closeFd(inFd_);
        return false;
      }
    }
    return inFd_ >= 0;
  }

  void closeIn() { closeFd(inFd_); }

  // Reads output until `done` holds; false (and a failure) after the time limit.
  bool waitFor(const std::function<bool()>& done, std::string_view what) {
    const auto deadline = Clock::now() + timeout_;
    while (!done()) {
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << "gave up waiting for " << what << " after " << timeout_.count() << " ms";
        return false;
      }
      pump(1, false);
    }
    return true;
  }

  // Closes standard input and waits for the end and for both output pipes to reach their end.
  Outcome finish() {
    closeIn();
    Outcome o;
    if (startFailed_ || pid_ <= 0) return o;
    const auto deadline = Clock::now() + timeout_;
    while (!reaped_ || outFd_ >= 0 || errFd_ >= 0) {
      if (Clock::now() >= deadline) {
        ::kill(-pid_, SIGKILL);
        o.timedOut = true;
        ADD_FAILURE() << "the run did not end within " << timeout_.count() << " ms";
        break;
      }
      pump(5, false);
      reap(false);
    }
    reap(true);
    if (!o.timedOut) {
      o.exited = WIFEXITED(status_);
      o.status = o.exited ? WEXITSTATUS(status_) : -1;
      o.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
    }
    o.out = out_;
    o.err = err_;
    o.maxRssKiB = usage_.ru_maxrss;
    return o;
  }

 private:
  void pump(int timeoutMs, bool wantWrite) {
    pollfd fds[3] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}, {wantWrite ? inFd_ : -1, POLLOUT, 0}};
    ::poll(fds, 3, timeoutMs);
    drain(outFd_, out_);
    drain(errFd_, err_);
  }
  void reap(bool block) {
    if (pid_ <= 0 || reaped_) return;
    pid_t r;
    do {
      r = ::wait4(pid_, &status_, block ? 0 : WNOHANG, &usage_);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) reaped_ = true;
  }

  Millis timeout_;
  pid_t pid_ = -1;
  int inFd_ = -1, outFd_ = -1, errFd_ = -1;
  bool startFailed_ = false, reaped_ = false;
  int status_ = 0;
  rusage usage_{};
  std::string out_, err_;
};

Outcome runWith(const Launch& l, std::string_view input) {
  Proc p(l);
  p.write(input);
  return p.finish();
}

std::string findProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/bin:/bin:/usr/sbin:/sbin";
  size_t from = 0;
  while (from <= dirs.size()) {
    const size_t colon = std::min(dirs.find(':', from), dirs.size());
    const std::string dir = dirs.substr(from, colon - from);
    from = colon + 1;
    if (dir.empty()) continue;
    const std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// True when `got` is `clean` cut after one of its line feeds (or empty).
bool isWholeLinePrefix(const std::string& got, const std::string& clean) {
  return clean.compare(0, got.size(), got) == 0 && (got.empty() || got.back() == '\n');
}

std::string fatal(const std::string& where, const std::string& op, const std::string& kind, int errnum) {
  return programName() + ": " + where + ": " + op + ": " + kind + " (" + sysText(errnum) + ")\n";
}

// ---------------------------------------------------------------------------------------------
// strace: whether it can trace here at all, asked once.

const std::string& straceProblem() {
  static const std::string problem = []() -> std::string {
    const std::string strace = findProgram("strace");
    if (strace.empty()) return "strace is not installed";
    const std::string truePath = findProgram("true");
    Launch l;
    l.argv = {strace, "-f", "-o", "/dev/null", "--", truePath};
    l.timeout = Millis(20000);
    const Outcome o = runWith(l, "");
    if (!o.exited || o.status != 0) return "strace cannot trace here (" + o.describe() + "): " + o.err;
    return "";
  }();
  return problem;
}

// A launch of the program under strace, which shows the calls named in `traced` that concern
// `path` (a file name, or the file that a descriptor is open on; empty: every call) and changes
// them as each of `injects` says (none: the calls are only shown).
Launch underStrace(const std::string& trace, const std::string& traced,
                   const std::vector<std::string>& injects, const std::string& path) {
  Launch l;
  l.argv = {findProgram("strace"), "-f", "-o", trace, "-e", "trace=" + traced};
  for (const std::string& inject : injects) {
    l.argv.push_back("-e");
    l.argv.push_back("inject=" + inject);
  }
  if (!path.empty()) {
    l.argv.push_back("-P");
    l.argv.push_back(path);
  }
  l.argv.push_back("--");
  l.argv.push_back(programPath());
#ifdef MORV_SANITIZED
  l.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker cannot run under ptrace
#endif
  return l;
}

#define SKIP_WITHOUT_STRACE()                                       \
  do {                                                              \
    if (!straceProblem().empty()) GTEST_SKIP() << straceProblem(); \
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
    Launch l = underStrace(f.trace, row.syscall, {row.syscall + ":" + row.inject}, target);
    l.stdoutPath = f.out;
    l.stdinPath = inputFile;
    l.cwd = f.dir.path();
    const Outcome o = runWith(l, row.target == Stdin ? "" : f.input);
    const std::string out = slurp(f.out);
    const std::string trace = slurp(f.trace);
    EXPECT_NE(trace.find("(INJECTED)"), std::string::npos) << "nothing was injected:\n" << trace;
    if (row.target == Stdin) {
      EXPECT_TRUE(std::regex_search(trace, std::regex("(^|\n)[0-9]+ +read\\(0, [^\n]*\\(INJECTED\\)")))
          << "the injected read was not one of standard input:\n" << trace;
    }
    if (row.clean) {
      EXPECT_EQ(out, f.clean);
      EXPECT_EQ(o.err, "");
      EXPECT_TRUE(o.exited && o.status == 0) << o.describe();
    } else {
      EXPECT_EQ(out, f.a + "\n");
      EXPECT_EQ(o.err, fatal(f.b, row.op, row.kind, row.errnum));
      EXPECT_TRUE(o.exited && o.status == 1) << o.describe();
    }
  }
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
    Launch l = underStrace(f.trace, row.traced, {row.inject}, row.atStdout ? f.out : f.b);
    l.stdoutPath = f.out;
    l.cwd = f.dir.path();
    const Outcome o = runWith(l, f.input);
    const std::string out = slurp(f.out);
    const std::string trace = slurp(f.trace);
    // The injected signal comes from the kernel; the program's own SIGINT at its end from itself.
    const size_t sig = trace.find("--- SIGINT {si_signo=SIGINT, si_code=SI_KERNEL");
    EXPECT_NE(sig, std::string::npos) << "no SIGINT was injected:\n" << trace;
    std::string expected;
    const std::string lines[] = {f.a, f.b, f.c};
    for (size_t i = 0; i < row.linesWritten; ++i) expected += lines[i] + "\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.endedBy(SIGINT)) << o.describe();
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

// SIGINT during start-up, injected where start-up installs SIGPIPE's handler (the start-up handler
// of SIGINT is in place from the call before): the report "interrupted" and status 252. A second
// SIGINT, injected at the report's write (strace delivers it when the write has been made), ends
// the process at once with 252: nothing at all happens after it, not even the end steps that set
// the dispositions back. Where those calls are, a first run without injection tells (the
// sanitizers' runtime makes calls of its own before the program's).
TEST(ReliabilityInjected, InterruptDuringStartUp) {
  SKIP_WITHOUT_STRACE();
  TempDir dir;
  const std::string traceFile = dir / "trace";
  auto traced = [&](const std::vector<std::string>& injects, std::string& trace) {
    Launch l = underStrace(traceFile, "rt_sigaction,write", injects, "");
    l.cwd = dir.path();
    const Outcome o = runWith(l, "");
    trace = slurp(traceFile);
    return o;
  };
  std::string trace;
  const Outcome clean = traced({}, trace);
  ASSERT_TRUE(clean.exited && clean.status == 0) << clean.describe() << "\n" << trace;
  const size_t pipeCall = callNumber(trace, "rt_sigaction", "rt_sigaction(SIGPIPE, {sa_handler=0x");
  ASSERT_GT(pipeCall, 0u) << "no handler of SIGPIPE installed:\n" << trace;
  const std::string atStartUp = "rt_sigaction:signal=SIGINT:when=" + std::to_string(pipeCall);

  const Outcome once = traced({atStartUp}, trace);
  EXPECT_NE(trace.find("--- SIGINT {si_signo=SIGINT, si_code=SI_KERNEL"), std::string::npos)
      << "no SIGINT was injected:\n" << trace;
  EXPECT_EQ(once.out, "");
  EXPECT_EQ(once.err, programName() + ": interrupted\n");
  EXPECT_TRUE(once.exited && once.status == 252) << once.describe();
  const size_t reportCall = callNumber(trace, "write", "write(2, ");
  ASSERT_GT(reportCall, 0u) << "the report was not written:\n" << trace;

  const Outcome twice = traced({atStartUp, "write:signal=SIGINT:when=" + std::to_string(reportCall)}, trace);
  EXPECT_EQ(twice.out, "");
  EXPECT_EQ(twice.err, programName() + ": interrupted\n");
  EXPECT_TRUE(twice.exited && twice.status == 252) << twice.describe();
  const std::string injected = "--- SIGINT {si_signo=SIGINT, si_code=SI_KERNEL";
  const size_t first = trace.find(injected);
  const size_t second = trace.rfind(injected);
  ASSERT_TRUE(first != std::string::npos && second != first) << "two SIGINTs were not injected:\n" << trace;
  EXPECT_LT(trace.find(" write(2, "), second) << trace;
  const std::string after = trace.substr(trace.find('\n', second) + 1);
  EXPECT_TRUE(std::regex_match(after, std::regex("[0-9]+ +\\+\\+\\+ exited with 252 \\+\\+\\+\n")))
      << "after the second SIGINT the process went on:\n" << trace;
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
  const std::string unshare = findProgram("unshare");
  if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
  ManyLines m;
  const std::string mnt = m.dir.mkdir("mnt");
  {
    Launch probe;
    probe.argv = {unshare, "-m", "/bin/sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$1\"", "sh", mnt};
    probe.timeout = Millis(20000);
    const Outcome o = runWith(probe, "");
    if (!o.exited || o.status != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs in a new mount namespace here (" << o.describe()
                   << "): " << o.err;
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
  Launch l;
  l.argv = {unshare, "-m", "/bin/sh", "-c", script, "sh", mnt, programPath()};
  l.cwd = m.dir.path();
  const Outcome o = runWith(l, m.input);
  EXPECT_EQ(o.err, fatal("<stdout>", "commitBuffer", "resource exhausted", ENOSPC));
  EXPECT_TRUE(o.exited && o.status == 1) << o.describe();
  // 64 KiB of space is exactly 1024 lines; every one of them stays written.
  EXPECT_TRUE(isWholeLinePrefix(o.out, m.input)) << o.out.size() << " bytes kept";
  EXPECT_EQ(o.out.size(), 65536u);
}

// A file-size limit of 64 KiB on a regular file, SIGXFSZ ignored: the write past the limit fails
// with EFBIG, reported as "permission denied"; the file holds exactly the first 1024 lines.
TEST(ReliabilityKernel, AFileSizeLimit) {
  ManyLines m;
  Launch l;
  l.argv = {programPath()};
  l.cwd = m.dir.path();
  l.stdoutPath = m.dir / "out";
  l.limits = {{RLIMIT_FSIZE, 65536}};
  l.ignoredSignals = {SIGXFSZ};
  const Outcome o = runWith(l, m.input);
  EXPECT_EQ(o.err, fatal("<stdout>", "commitBuffer", "permission denied", EFBIG));
  EXPECT_TRUE(o.exited && o.status == 1) << o.describe();
  EXPECT_EQ(slurp(m.dir / "out"), m.input.substr(0, 65536));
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
  Launch l;
  l.argv = {programPath()};
  l.stdinPath = dir.write("input", input);
  l.stdoutFd = p[1];
  Proc child(l);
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
  const Outcome o = child.finish();
  EXPECT_EQ(got.size(), input.size());
  EXPECT_TRUE(got == input) << "the bytes differ from the input, which is the clean output here";
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.exited && o.status == 0) << o.describe();
}

// ---------------------------------------------------------------------------------------------
// A file that changes while it is read.

// The position of the tracee's descriptor for `path`, -1 while it has none. The tracee is the one
// child of strace (strace execs the program in that child).
long long readPosition(pid_t strace, const std::string& path) {
  std::ifstream kids("/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) + "/children");
  long long tracee = 0;
  if (!(kids >> tracee)) return -1;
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
    Launch l = underStrace(dir / "trace", "read", {"read:delay_exit=1000000:when=1"}, f);
    l.cwd = dir.path();
    l.timeout = Millis(30000);
    Proc child(l);
    ASSERT_TRUE(child.write(f + "\n"));
    long long first = -1;
    ASSERT_TRUE(child.waitFor([&] { return (first = readPosition(child.pid(), f)) > 0; },
                              "the first read of f"));
    if (grow) {
      std::ofstream(f, std::ios::binary | std::ios::app) << noise(grown - size, 8);
    } else {
      ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(shrunk)), 0) << sysText(errno);
    }
    ASSERT_EQ(readPosition(child.pid(), f), first)
        << "the program read on before the file was changed: the pause was missed";
    ASSERT_TRUE(child.waitFor([&] { return child.out() == f + "\n"; }, "the first line's output"));
    if (grow) {
      ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(size)), 0) << sysText(errno);
    }
    ASSERT_TRUE(child.write(f + "\n"));
    const Outcome o = child.finish();
    const bool secondWritten = !grow && static_cast<size_t>(first) > shrunk;
    EXPECT_EQ(o.out, secondWritten ? f + "\n" + f + "\n" : f + "\n") << "first read took " << first;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.exited && o.status == 0) << o.describe();
    EXPECT_NE(slurp(dir / "trace").find("(DELAYED)"), std::string::npos);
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
  Launch l;
  l.argv = {programPath()};
  l.cwd = dir.path();
  const Outcome once = runWith(l, "f\n");
  const Outcome repeated = runWith(l, many);
  for (const Outcome* o : {&once, &repeated}) {
    EXPECT_EQ(o->out, "f\n");
    EXPECT_EQ(o->err, "");
    EXPECT_TRUE(o->exited && o->status == 0) << o->describe();
  }
  EXPECT_LE(repeated.maxRssKiB, once.maxRssKiB + 1024)
      << "peak of one line " << once.maxRssKiB << " KiB, of 200,000 lines " << repeated.maxRssKiB << " KiB";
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
  Launch l;
  l.argv = {programPath()};
  l.cwd = dir.path();
  l.limits = {{RLIMIT_AS, rlim_t{64} << 20}};
  const Outcome o = runWith(l, line);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.find("Error:"), std::string::npos) << o.err;
  EXPECT_TRUE(std::regex_match(o.err, std::regex(programName() +
                                                 ": memory allocation failed \\(requested [0-9]+ bytes\\)\n")))
      << o.err;
  EXPECT_TRUE(o.exited && o.status == 1) << o.describe();
#endif
}

}  // namespace
}  // namespace e2e
