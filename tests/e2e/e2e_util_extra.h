// Helpers for the end-to-end cases that need more control than the harness gives: a child whose
// standard descriptors are exactly the descriptors the test made (so the test can set O_NONBLOCK on
// them, or watch how much of a pipe the child has consumed), the state of a process as /proc shows
// it, and small descriptor utilities.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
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

// A child started with descriptors 0, 1 and 2 duplicated from the given ones (-1: not open), every
// signal at its default disposition and unblocked, no other descriptor, LC_ALL, PATH and the
// NAME=value entries of `env` set, in `cwd`. Killed and reaped when it goes out of scope.
class Child {
 public:
  Child(const std::string& file, const std::vector<std::string>& args, int in, int out, int err,
        const std::string& cwd, const std::string& lcAll = "C.UTF-8",
        const std::vector<std::string>& env = {}) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading shows as a failed write, not our death
    std::vector<std::string> argStore = args;
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = {"LC_ALL=" + lcAll};
    if (const char* path = std::getenv("PATH")) envStore.push_back(std::string("PATH=") + path);
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << sysText(errno);
      return;
    }
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
      }
      int src[3] = {in, out, err};
      for (int& fd : src) {
        if (fd >= 0 && fd <= 2) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      }
      for (int t = 0; t < 3; ++t) {
        if (src[t] >= 0) {
          if (::dup2(src[t], t) < 0) _exit(126);
        } else {
          ::close(t);
        }
      }
      if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < 4096; ++fd) ::close(fd);
      }
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
      ::execve(file.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool ended() {
    reap(false);
    return reaped_;
  }
  // Waits for the end; after `limit` the child is killed and false is returned.
  bool wait(Millis limit) {
    if (pollUntil([&] { return ended(); }, limit)) return true;
    ::kill(pid_, SIGKILL);
    reap(true);
    return false;
  }
  bool exitedWith(int status) const { return reaped_ && WIFEXITED(st_) && WEXITSTATUS(st_) == status; }
  std::string describe() const {
    if (!reaped_) return "still running";
    if (WIFEXITED(st_)) return "exit " + std::to_string(WEXITSTATUS(st_));
    if (WIFSIGNALED(st_)) return "signal " + std::to_string(WTERMSIG(st_));
    return "?";
  }

 private:
  void reap(bool block) {
    if (pid_ <= 0 || reaped_) return;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st_, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) reaped_ = true;
  }

  pid_t pid_ = -1;
  int st_ = 0;
  bool reaped_ = false;
};

}  // namespace e2e::extra
