// Helpers for the end-to-end cases that look closer than the harness does: the state of a process as
// /proc shows it, pipes the test makes itself (to hand to the child with Input::fd or Output::fd,
// set O_NONBLOCK on, fill before the child starts, or watch how much of them the child has
// consumed), small descriptor utilities, programs found on PATH, and the options that run the
// binary under strace.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e::extra {

using Clock = std::chrono::steady_clock;

// The state letter of a process from /proc/<pid>/stat: 'R', 'S', 'D', 'T', 'Z', ...; 0 when the
// file cannot be read (the process is gone).
inline char procState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold anything, so the state is found after the last ')'.
  const auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 >= all.size()) return 0;
  return all[close + 2];
}

// A signal set of /proc/<pid>/status ("SigCgt", "SigPnd", "ShdPnd", ...) as its mask, bit s - 1 for
// signal s; 0 when the process is gone.
inline unsigned long long procSignalSet(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
  }
  return 0;
}

// The number of the system call a process is blocked in, from the first field of
// /proc/<pid>/syscall; -1 while it runs ("running") and once it is gone.
inline long blockedCall(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return f >> number ? number : -1;
}

// True while the process is in a call of poll or ppoll.
inline bool waitsInPoll(pid_t pid) {
  const long number = blockedCall(pid);
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// The first child of a process (strace's tracee, which strace starts in the child it forks); 0
// when it has none.
inline pid_t firstChild(pid_t pid) {
  std::ifstream kids("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  long long child = 0;
  return kids >> child ? static_cast<pid_t>(child) : 0;
}

// Polls `done` every millisecond until it holds or `limit` has passed.
inline bool pollUntil(const std::function<bool()>& done, Millis limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Bytes waiting in a pipe; works on either end.
inline int pipeBytes(int fd) {
  int n = -1;
  if (::ioctl(fd, FIONREAD, &n) != 0) return -1;
  return n;
}

inline void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
inline bool isNonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

struct Pipe {
  int rd = -1, wr = -1;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << sysText(errno);
      return;
    }
    rd = p[0];
    wr = p[1];
  }
  ~Pipe() {
    closeRd();
    closeWr();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void closeRd() {
    if (rd >= 0) ::close(rd);
    rd = -1;
  }
  void closeWr() {
    if (wr >= 0) ::close(wr);
    wr = -1;
  }
};

// Fills the pipe whose writing end is `wr` (made non-blocking here) until it takes not one byte
// more, and gives the bytes it now holds: letters in turn, so that a reader sees where they end.
inline std::string fillPipe(int wr) {
  setNonBlocking(wr);
  std::string filler;
  for (const size_t size : {size_t{4096}, size_t{1}}) {
    for (;;) {
      std::string bytes;
      for (size_t i = 0; i < size; ++i) bytes += static_cast<char>('a' + (filler.size() + i) % 26);
      const ssize_t n = ::write(wr, bytes.data(), size);
      if (n > 0) {
        filler.append(bytes, 0, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;  // EAGAIN: full, for a write of this size
      }
    }
  }
  return filler;
}

// Writes all of `bytes` to a blocking descriptor; false when the reader has gone.
inline bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads what a non-blocking descriptor has now; true once it has reached the end of file.
inline bool readAvailable(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return errno != EAGAIN;
    }
  }
}

// The reader that comes late to a pipe that fillPipe filled before the child started: once
// `waiting` holds (the child waits for room, or has ended), expects the pipe still full, reads it
// to its end and expects the filler first. Gives what came after the filler.
inline std::string readAfterFiller(int rd, const std::string& filler, const std::function<bool()>& waiting,
                                   Millis limit) {
  EXPECT_TRUE(pollUntil(waiting, limit)) << "the program neither waited nor ended";
  EXPECT_EQ(pipeBytes(rd), static_cast<int>(filler.size())) << "the pipe is no longer full";
  std::string got;
  setNonBlocking(rd);
  EXPECT_TRUE(pollUntil([&] { return readAvailable(rd, got); }, limit))
      << "the pipe did not reach its end; " << got.size() << " bytes";
  EXPECT_TRUE(got.compare(0, filler.size(), filler) == 0) << "the filler did not come back first";
  return got.size() > filler.size() ? got.substr(filler.size()) : "";
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A program found on PATH (or in the usual places), empty when there is none.
inline std::string findProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/bin:/bin:/usr/sbin:/sbin";
  std::stringstream ss(dirs);
  for (std::string dir; std::getline(ss, dir, ':');) {
    if (dir.empty()) continue;
    const std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Why strace cannot be used here, empty when it can: whether it is installed and can trace a
// child at all (a container may forbid ptrace), asked once.
inline const std::string& straceProblem() {
  static const std::string problem = []() -> std::string {
    const std::string strace = findProgram("strace");
    if (strace.empty()) return "strace is not installed";
    RunOptions o;
    o.program = strace;
    o.args = {"-f", "-o", "/dev/null", "--", findProgram("true")};
    o.ownProcessGroup = true;
    o.timeout = Millis(20000);
    const Result r = run("", o);
    if (!r.exited || r.status != 0) return "strace cannot trace here (" + r.describe() + "): " + r.err;
    return "";
  }();
  return problem;
}

// Options that run the binary under strace, following its children and writing the trace to
// `trace`; `straceOptions` (what to trace, what to inject) come before the binary. The child leads
// its own process group, so a timeout kills strace and its tracee together.
inline RunOptions underStrace(const std::string& trace, const std::vector<std::string>& straceOptions) {
  RunOptions o;
  o.program = findProgram("strace");
  o.args = {"-f", "-o", trace};
  o.args.insert(o.args.end(), straceOptions.begin(), straceOptions.end());
  o.args.insert(o.args.end(), {"--", absoluteBinaryPath()});
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";  // a sanitized build's leak check cannot run under ptrace
  o.ownProcessGroup = true;
  return o;
}

}  // namespace e2e::extra
