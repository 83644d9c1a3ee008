/*
 * Starts the program under test as a child process, feeds its standard input, collects what it
 * writes and reports how it ended. The Session constructor prepares arguments, environment and
 * pipes, forks, and leaves the parent with non-blocking pipe ends. From then on the waiting
 * methods go round in pump, which drains the pipes into out_ and err_ and picks up a start-up
 * failure from the start pipe. finish closes standard input, waits or kills, reaps, and turns the
 * wait status into a Result. TempDir supplies the scratch directory that cases run in.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#ifndef MORVMD5_BIN
#define MORVMD5_BIN "morvmd5"
#endif

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Steps of the child's set-up, reported through the start pipe when one fails.
enum ChildStep : int { StepOpenIn = 1, StepOpenOut, StepOpenErr, StepDup, StepRlimit, StepChdir,
                       StepPrivileges, StepExec };

const char* stepName(int step) {
  switch (step) {
    case StepOpenIn: return "opening standard input";
    case StepOpenOut: return "opening standard output";
    case StepOpenErr: return "opening standard error";
    case StepDup: return "arranging descriptors";
    case StepRlimit: return "setrlimit";
    case StepChdir: return "chdir";
    case StepPrivileges: return "dropping privileges to nobody";
    case StepExec: return "execve";
  }
  return "set-up";
}

// Runs in the forked child. The step and errno go to the parent as two ints in one small write,
// which a pipe takes whole. _exit skips the exit handlers and stdio buffers copied from the test
// process, which would otherwise run twice.
[[noreturn]] void childFail(int startFd, int step) {
  int report[2] = {step, errno};
  ssize_t ignored = ::write(startFd, report, sizeof report);
  (void)ignored;
  _exit(127);
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// `path` taken from the test's working directory when it is relative.
std::string absolutePath(std::string path) {
  // An empty path stays empty. A bare name such as "prog" becomes "<cwd>/prog"; PATH is not
  // searched.
  if (!path.empty() && path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
  }
  return path;
}

// Without this, writing to a child that has closed its standard input would kill the test process;
// now the write fails with EPIPE, which Session::write handles.
void ignoreSigpipeInTests() {
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

// The -1 left behind marks the descriptor as closed for the rest of the harness and makes a second
// call harmless.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there; closes the descriptor at end of file.
void drain(int& fd, std::string& into) {
  // The descriptor must be non-blocking: the loop reads until EAGAIN, and on a blocking one it
  // would hang while the writer is silent. An error other than EINTR or EAGAIN is treated like end
  // of file.
  char buf[65536];
  while (fd >= 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      closeFd(fd);
    } else if (errno != EINTR) {
      if (errno != EAGAIN) closeFd(fd);
      return;
    }
  }
}

std::string binaryName() {
  const std::string b = binaryPath();
  // With no slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is returned.
  return b.substr(b.rfind('/') + 1);
}

std::string missingError(const std::string& path) {
  return "Error: " + path + ": openBinaryFile: does not exist (" + sysText(ENOENT) + ")\n";
}

bool underValgrind() {
  const char* v = std::getenv("MORV_UNDER_VALGRIND");
  // Unset, empty and "0" mean no; any other value means yes.
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

std::string binaryPath() {
  const char* env = std::getenv("MORVMD5");
  // The environment variable overrides the path built in; an empty value counts as unset.
  return env && *env ? env : MORVMD5_BIN;
}

std::string absoluteBinaryPath() { return absolutePath(binaryPath()); }

std::string sysText(int errnum) { return std::strerror(errnum); }

std::string Result::describe() const {
  if (timedOut) return "killed after timeout";
  if (exited) return "exit " + std::to_string(status);
  if (signal) return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  return "not started";
}

Session::Session(RunOptions options) : opt_(std::move(options)) {
  ignoreSigpipeInTests();
  // Absolute, since the child changes its working directory before the exec.
  const std::string program = absolutePath(opt_.program.empty() ? binaryPath() : opt_.program);

  // Everything the child needs is prepared here: after fork only async-signal-safe calls are made.
  std::vector<std::string> argStore;
  // With noArgv the child gets an argv holding just the null terminator, so its argc is 0.
  if (!opt_.noArgv) {
    argStore.push_back(opt_.argv0.value_or(program));
    argStore.insert(argStore.end(), opt_.args.begin(), opt_.args.end());
  }
  // The pointers are taken once argStore is complete, since a later push_back could move the
  // strings and leave them dangling. The same holds for envStore below.
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child's environment is built from nothing, not inherited. Later assignments win, so an
  // entry of opt_.env can replace PATH or LC_ALL.
  std::map<std::string, std::string> vars;
  if (const char* path = std::getenv("PATH")) vars["PATH"] = path;
  if (opt_.lcAll) vars["LC_ALL"] = *opt_.lcAll;
  for (const auto& [k, v] : opt_.env) vars[k] = v;
  std::vector<std::string> envStore;
  for (const auto& [k, v] : vars) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  uid_t nobodyUid = 0;
  gid_t nobodyGid = 0;
  if (opt_.asNobody) {
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) {
      startError_ = "no user nobody on this system";
      ADD_FAILURE() << startError_;
      return;
    }
    nobodyUid = pw->pw_uid;
    nobodyGid = pw->pw_gid;
  }

  // The sources of the child's descriptors 0, 1 and 2: a descriptor to duplicate (an end of one of
  // the harness's pipes, or one the test gave), or -1 with a path the child opens, or closed.
  int childFd[3] = {-1, -1, -1};
  std::vector<int> harnessEnds;  // child ends of the harness's pipes: closed here once it has them
  // Both ends are close-on-exec, so the program cannot inherit a stray copy; dup2 clears that flag
  // on the child's 0, 1 and 2.
  auto pipeFor = [&](int target, int& parentEnd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << sysText(errno);
      return;
    }
    const bool childReads = target == 0;
    childFd[target] = p[childReads ? 0 : 1];
    parentEnd = p[childReads ? 1 : 0];
    harnessEnds.push_back(childFd[target]);
  };
  if (opt_.in.kind == Input::Kind::Pipe) pipeFor(0, inFd_);
  if (opt_.in.kind == Input::Kind::Fd) childFd[0] = opt_.in.given;
  auto setUpOutput = [&](const Output& o, int target, int& parentEnd) {
    if (o.kind == Output::Kind::Capture) pipeFor(target, parentEnd);
    if (o.kind == Output::Kind::Fd) childFd[target] = o.given;
    if (o.kind == Output::Kind::BrokenPipe) {
      // The reading end is closed before the fork, so the child's very first write already finds
      // no reader.
      int reader = -1;
      pipeFor(target, reader);
      closeFd(reader);
    }
  };
  setUpOutput(opt_.out, 1, outFd_);
  setUpOutput(opt_.err, 2, errFd_);
  // The start pipe tells whether the exec worked: success closes the writing end and the parent
  // reads end of file with no data, while a failure delivers childFail's report first.
  int start[2];
  if (::pipe2(start, O_CLOEXEC) != 0) {
    startError_ = "pipe2: " + sysText(errno);
    ADD_FAILURE() << startError_;
    for (int fd : harnessEnds) ::close(fd);
    return;
  }
  startFd_ = start[0];

  const std::string inPath = opt_.in.path, outPath = opt_.out.path, errPath = opt_.err.path;
  const bool inOpen = opt_.in.kind == Input::Kind::Path;
  const bool outOpen = opt_.out.kind == Output::Kind::Path;
  const bool errOpen = opt_.err.kind == Output::Kind::Path;
  const bool errMerged = opt_.err.kind == Output::Kind::MergeIntoStdout;

  pid_ = ::fork();
  if (pid_ < 0) {
    startError_ = "fork: " + sysText(errno);
    ADD_FAILURE() << startError_;
    for (int fd : harnessEnds) ::close(fd);
    ::close(start[1]);
    return;
  }
  if (pid_ == 0) {
    const int sf = start[1];
    if (opt_.ownProcessGroup) ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An exec resets handlers but keeps ignored signals ignored, so the SIGPIPE setting of the
    // test process would otherwise reach the program. The dispositions a test asks for are applied
    // after this reset.
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
    }
    for (const auto& [s, d] : opt_.signals) ::signal(s, d == Disposition::Ignore ? SIG_IGN : SIG_DFL);

    // Opened before the chdir, so a relative path counts from the test's working directory, not
    // from opt_.cwd. Opening in the child also means that a FIFO without a peer blocks the child
    // and not the test.
    if (inOpen && (childFd[0] = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC)) < 0) childFail(sf, StepOpenIn);
    const int wflags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    if (outOpen && (childFd[1] = ::open(outPath.c_str(), wflags, 0644)) < 0) childFail(sf, StepOpenOut);
    if (errOpen && (childFd[2] = ::open(errPath.c_str(), wflags, 0644)) < 0) childFail(sf, StepOpenErr);
    // Must follow the opening of standard output, whose source it shares; if that one is to be
    // closed, both are.
    if (errMerged) childFd[2] = childFd[1];
    // Lift every source below 3 above 2 first, so no dup2 below overwrites a source still needed.
    for (int& fd : childFd) {
      // For example, with sources {5, 0, 1}, dup2(5, 0) would destroy the 0 that standard output
      // needs. Lifted first, they become {5, 6, 7} if 6 and 7 are free.
      if (fd >= 0 && fd <= 2 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) childFail(sf, StepDup);
    }
    for (int t = 0; t < 3; ++t) {
      if (childFd[t] >= 0) {
        if (::dup2(childFd[t], t) < 0) childFail(sf, StepDup);
      } else {
        ::close(t);
      }
    }
    // Nothing but 0, 1 and 2 survives the exec (the start pipe closes there, telling the parent).
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
      // Fallback where close_range is refused by the kernel; it covers descriptors up to 4095.
      for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Set after the descriptors are arranged, so a low limit on open files cannot upset that work,
    // and before privileges are dropped, while a hard limit may still be raised.
    for (const auto& [res, lim] : opt_.rlimits) {
      if (::setrlimit(res, &lim) != 0) childFail(sf, StepRlimit);
    }
    if (!opt_.cwd.empty() && ::chdir(opt_.cwd.c_str()) != 0) childFail(sf, StepChdir);
    if (opt_.asNobody) {
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups or group id.
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyGid) != 0 || ::setuid(nobodyUid) != 0) {
        childFail(sf, StepPrivileges);
      }
    }
    // The set is still empty here, so exactly the requested signals end up blocked; the mask
    // survives the exec.
    for (int s : opt_.blockedSignals) sigaddset(&none, s);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve has failed, since on success it does not return.
    childFail(sf, StepExec);
  }

  // Also here, so that no kill of the group can come before the child has made it.
  if (opt_.ownProcessGroup) ::setpgid(pid_, pid_);
  ::close(start[1]);
  // The parent must let go of the child's ends, or its own copy of a writing end would keep end of
  // file from ever arriving. Descriptors given by the test are not in this list and stay open.
  for (int fd : harnessEnds) ::close(fd);
  // Each end of a pipe has its own status flags, so the child's ends remain blocking.
  for (int fd : {inFd_, outFd_, errFd_, startFd_}) {
    if (fd >= 0) setNonBlocking(fd);
  }
}

namespace {
// Runs the setup while the delegating constructor's argument is being built, so the files exist
// before the child starts. Any cwd already in the options is replaced.
RunOptions inDir(const TempDir& dir, const Setup& setup, RunOptions options) {
  if (setup) setup(dir);
  options.cwd = dir.path();
  return options;
}
}  // namespace

Session::Session(const TempDir& dir, const Setup& setup, RunOptions options)
    : Session(inDir(dir, setup, std::move(options))) {}

// A session dropped without finish() still kills its child and waits for it, so no process or
// zombie outlives the test.
Session::~Session() {
  if (pid_ > 0 && !reaped_) {
    kill();
    reap(true);
  }
  for (int* fd : {&inFd_, &outFd_, &errFd_, &startFd_}) closeFd(*fd);
}

void Session::kill() {
  // A negative pid addresses the whole process group. After reaping, the pid may belong to another
  // process, hence the check on reaped_.
  if (pid_ > 0 && !reaped_) ::kill(opt_.ownProcessGroup ? -pid_ : pid_, SIGKILL);
}

// One round of progress, lasting at most about timeoutMs. The result of poll is not needed,
// because the drains are non-blocking and find out for themselves; with no descriptor open, poll
// is simply a sleep.
void Session::pump(int timeoutMs, bool wantWrite) {
  pollfd fds[4];
  nfds_t n = 0;
  if (wantWrite && inFd_ >= 0) fds[n++] = {inFd_, POLLOUT, 0};
  for (int fd : {outFd_, errFd_, startFd_}) {
    if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
  }
  ::poll(n ? fds : nullptr, n, timeoutMs);
  drain(outFd_, out_);
  drain(errFd_, err_);
  if (startFd_ >= 0) {
    std::string report;
    drain(startFd_, report);
    // An empty report is either no news yet or end of file; in the latter case drain has already
    // closed startFd_ and the exec succeeded.
    if (report.size() >= 2 * sizeof(int)) {
      int step = 0, errnum = 0;
      std::memcpy(&step, report.data(), sizeof step);
      std::memcpy(&errnum, report.data() + sizeof step, sizeof errnum);
      startError_ = std::string("child could not start: ") + stepName(step) + ": " + sysText(errnum);
      ADD_FAILURE() << startError_ << " (program "
                    << (opt_.program.empty() ? binaryPath() : opt_.program) << ")";
      closeFd(startFd_);
    }
  }
  // A child may close its outputs and live on, so this attempt must not block.
  if (outFd_ < 0 && errFd_ < 0) reap(false);
}

void Session::reap(bool block) {
  if (pid_ <= 0 || reaped_) return;
  int st = 0;
  pid_t r;
  // With WNOHANG a running child gives 0, which leaves reaped_ false for a later try. wait4 is
  // used because it also fills in the resource usage.
  do {
    r = ::wait4(pid_, &st, block ? 0 : WNOHANG, &usage_);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    waitStatus_ = st;
  }
}

bool Session::ended() {
  if (pid_ <= 0) return true;
  reap(false);
  // An exit alone is not enough: output may still sit in the pipes, or another process may hold
  // their writing ends.
  return reaped_ && outFd_ < 0 && errFd_ < 0;
}

bool Session::wait(const std::function<bool()>& done, std::string_view what) {
  const auto deadline = Clock::now() + opt_.timeout;
  for (;;) {
    if (done()) return true;
    if (ended()) {
      drain(outFd_, out_);
      drain(errFd_, err_);
      // Nothing more can arrive, so one last check decides. Ending early is reported by the return
      // value alone, while a timeout also records a test failure.
      return done();
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "timed out after " << opt_.timeout.count() << " ms waiting for " << what
                    << "\n  stdout so far: " << testing::PrintToString(out_)
                    << "\n  stderr so far: " << testing::PrintToString(err_);
      return false;
    }
    pump(20, false);
  }
}

bool Session::waitUntil(const std::function<bool()>& done, std::string_view what) {
  return wait(done, what);
}

bool Session::waitStdout(std::string_view whole) {
  const std::string what = "standard output " + testing::PrintToString(std::string(whole));
  // Waits by length, then compares everything received since the start. Wrong text of the same
  // length therefore fails at once instead of running into the timeout, and extra output fails
  // too.
  wait([&] { return out_.size() >= whole.size(); }, what);
  return out_ == whole;
}

bool Session::waitStderr(std::string_view whole) {
  const std::string what = "standard error " + testing::PrintToString(std::string(whole));
  wait([&] { return err_.size() >= whole.size(); }, what);
  return err_ == whole;
}

// Keeps draining while it waits, so the child does not stall on a full pipe.
void Session::idle(Millis d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until && !ended()) pump(10, false);
}

bool Session::waitExit() {
  return wait([&] { return ended(); }, "the end of the child");
}

void Session::signal(int sig) {
  // Goes to the child alone even when it leads its own group, unlike kill().
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool Session::write(std::string_view bytes) {
  const auto deadline = Clock::now() + opt_.timeout;
  while (!bytes.empty()) {
    if (inFd_ < 0) return false;
    ssize_t n = ::write(inFd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EPIPE) {
      closeFd(inFd_);
      return false;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      ADD_FAILURE() << "writing the child's standard input: " << sysText(errno);
      closeFd(inFd_);
      return false;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "timed out after " << opt_.timeout.count()
                    << " ms writing standard input; the child does not read it";
      return false;
    }
    // Waiting for room also drains the child's output. Otherwise a child blocked on a full output
    // pipe would never read its input, and both sides would wait for each other.
    pump(20, true);
  }
  return true;
}

void Session::closeStdin() { closeFd(inFd_); }

void Session::closeStdoutReader() { closeFd(outFd_); }

Result Session::finish() {
  // End of file on standard input comes first, since a child that reads to the end would not exit
  // without it.
  closeStdin();
  Result r;
  if (pid_ <= 0) return r;
  if (!wait([&] { return ended(); }, "the end of the child")) {
    kill();
    timedOut_ = true;
  }
  reap(true);
  // Collects what is left in the pipes, for at most 100 rounds of 20 ms, about 2 seconds, in case
  // a surviving process keeps a writing end open.
  for (int i = 0; i < 100 && (outFd_ >= 0 || errFd_ >= 0); ++i) pump(20, false);
  r.out = out_;
  r.err = err_;
  r.timedOut = timedOut_;
  r.usage = usage_;
  // Leaves exited false, so describe() says "not started" rather than showing the 127 of childFail
  // as the program's own status.
  if (!startError_.empty()) return r;
  if (WIFEXITED(waitStatus_)) {
    r.exited = !timedOut_;
    r.status = timedOut_ ? -1 : WEXITSTATUS(waitStatus_);
  } else if (WIFSIGNALED(waitStatus_) && !timedOut_) {
    r.signal = WTERMSIG(waitStatus_);
  }
  return r;
}

Result run(RunOptions options) {
  // Both are taken out before options is moved into the session. An interact function replaces the
  // automatic writing of the input bytes.
  auto interact = std::move(options.interact);
  const std::string bytes = options.in.bytes;
  Session s(std::move(options));
  if (interact) {
    interact(s);
  } else if (!bytes.empty()) {
    s.write(bytes);
  }
  return s.finish();
}

Result run(std::string stdinBytes, RunOptions options) {
  options.in = Input::pipe(std::move(stdinBytes));
  return run(std::move(options));
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/morvmd5-e2e-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << sysText(errno);
    return;
  }
  // Stored only on success; an empty path_ tells the destructor there is nothing to remove.
  // mkdtemp creates the directory with mode 0700, and the chmod lets other users, such as nobody,
  // enter it.
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Directories a test made unreadable are opened up first, then the tree is removed bottom-up.
  ::nftw(path_.c_str(), [](const char* p, const struct stat* st, int type, FTW*) {
    // Adds the owner's bits and keeps the rest: 0000 becomes 0700 and 0555 becomes 0755. FTW_PHYS
    // keeps both walks from following symbolic links out of the tree.
    if (type == FTW_D || type == FTW_DNR) ::chmod(p, (st->st_mode & 07777) | 0700);
    return 0;
  }, 16, FTW_PHYS);
  ::nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) {
    ::remove(p);
    return 0;
  },
         16, FTW_DEPTH | FTW_PHYS);
}

// The mode given to open is cut by the umask and ignored for an existing file, so the chmod at the
// end sets it exactly. The path is returned even after a failure, which is recorded in the test.
std::string TempDir::write(std::string_view name, std::string_view bytes, mode_t mode) const {
  const std::string p = *this / name;
  // In place (same inode), as an editor that truncates and rewrites would change it.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "open " << p << ": " << sysText(errno);
    return p;
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write " << p << ": " << sysText(errno);
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  ::chmod(p.c_str(), mode);
  return p;
}

std::string TempDir::mkdir(std::string_view name) const {
  const std::string p = *this / name;
  if (::mkdir(p.c_str(), 0755) != 0) ADD_FAILURE() << "mkdir " << p << ": " << sysText(errno);
  return p;
}

std::string TempDir::mkfifo(std::string_view name) const {
  const std::string p = *this / name;
  if (::mkfifo(p.c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo " << p << ": " << sysText(errno);
  return p;
}

std::string TempDir::symlink(std::string_view target, std::string_view name) const {
  const std::string p = *this / name;
  // The target is stored as given: it may be missing, and a relative one counts from the link's
  // own directory.
  if (::symlink(std::string(target).c_str(), p.c_str()) != 0) {
    ADD_FAILURE() << "symlink " << p << ": " << sysText(errno);
  }
  return p;
}

void TempDir::remove(std::string_view name) const {
  const std::string p = *this / name;
  if (::remove(p.c_str()) != 0) ADD_FAILURE() << "remove " << p << ": " << sysText(errno);
}

void TempDir::chmod(std::string_view name, mode_t mode) const {
  const std::string p = *this / name;
  if (::chmod(p.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << p << ": " << sysText(errno);
}

void TempDir::setMtime(std::string_view name, const timespec& when) const {
  const std::string p = *this / name;
  // The access time is left alone. A symbolic link gets its own time changed, not its target's,
  // which matches the lstat in mtime().
  const timespec times[2] = {{0, UTIME_OMIT}, when};
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    ADD_FAILURE() << "utimensat " << p << ": " << sysText(errno);
  }
}

timespec TempDir::mtime(std::string_view name) const {
  struct stat st {};
  const std::string p = *this / name;
  if (::lstat(p.c_str(), &st) != 0) ADD_FAILURE() << "lstat " << p << ": " << sysText(errno);
  return st.st_mtim;
}

}  // namespace e2e

namespace e2e {

// Each row runs in a fresh directory, filled by its setup before the child starts, so rows cannot
// affect one another through files there.
void expectCase(const Case& row, RunOptions base) {
  TempDir dir;
  if (row.setup) row.setup(dir);
  base.cwd = dir.path();
  const Result r = run(row.input, std::move(base));
  EXPECT_EQ(r.out, row.out) << "standard output of case \"" << row.name << "\"";
  EXPECT_EQ(r.err, row.err) << "standard error of case \"" << row.name << "\"";
  EXPECT_TRUE(r.exited && r.status == row.status)
      << "case \"" << row.name << "\": expected exit " << row.status << ", got " << r.describe();
}

bool denyMode0000(RunOptions& options) {
  // Root ignores permission bits, so the child then runs as nobody. For other users a probe file
  // with mode 0000 shows whether reading is really refused; false tells the caller that it is not.
  options.asNobody = ::geteuid() == 0;
  if (options.asNobody) return true;
  TempDir probe;
  probe.write("p", "secret", 0000);
  return ::access((probe / "p").c_str(), R_OK) != 0;
}

}  // namespace e2e
