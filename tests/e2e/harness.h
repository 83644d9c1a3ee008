// End-to-end harness: runs the real morvmd5 binary, or another program that runs it (strace,
// unshare, ...), as a child process. It is the tests' one launcher of the processes they watch
// (std::system only serves set-up commands such as localedef).
//
// Contract
// - binaryPath(): $MORVMD5 when set and not empty, otherwise the binary this build made (MORVMD5_BIN);
//   a relative path is taken from the test's working directory. absoluteBinaryPath() is that path
//   made absolute, for a child that changes its working directory before it starts the binary.
// - run(options) starts the child with fork/execve, feeds standard input, collects standard output
//   and standard error separately (or merged into one pipe), waits for the end and returns a Result
//   with the resource usage the kernel reports for the child (peak RSS and the rest).
//   Nothing hangs: each wait has a limit (RunOptions::timeout); when it passes, the child (with its
//   process group, when it has its own) is killed with SIGKILL and the running test fails with a
//   message that says what it was waiting for.
// - The program is the binary unless RunOptions::program names another one; argv[0] is the
//   program's full path unless RunOptions::argv0 says otherwise.
// - The child gets exactly: PATH from the test's environment, LC_ALL (C.UTF-8 unless told otherwise),
//   the variables in RunOptions::env; every signal at its default disposition and none blocked,
//   except as RunOptions asks; descriptors 0, 1 and 2 as asked and no other open descriptor; the
//   resource limits, working directory, user and process group RunOptions asks for.
// - Descriptors the test hands over (Input::fd, Output::fd) stay the test's: the child gets a copy
//   (same open file description, so O_NONBLOCK and the file position are shared) and the harness
//   never closes them.
// - Session is the same child driven step by step (interactive writers): write some input, wait for
//   some output, change files, write more. run() with RunOptions::interact hands the test a Session.
//   The test process ignores SIGPIPE while sessions exist, so a child that stops reading shows as a
//   write() that returns false, never as the death of the test.
// - TempDir is a scratch directory (mode 0755, so a child running as nobody can enter it) that is
//   removed, with everything below it, when it goes out of scope.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

using Millis = std::chrono::milliseconds;

std::string binaryPath();

// The name report lines begin with when the binary runs under its own path: the part of
// binaryPath() after its last slash.
std::string binaryName();

// True when tests/valgrind.sh runs the suite: the binary is then started through a wrapper script,
// so its argv[0] cannot be chosen and valgrind's own allocator replaces the program's.
bool underValgrind();

// The operating system's text for an error number, as the test process sees it (C locale messages).
std::string sysText(int errnum);

// The "Error: " line, LF included, of a path that names nothing.
std::string missingError(const std::string& path);

// The binary's path made absolute against the test's working directory.
std::string absoluteBinaryPath();

// Closes fd when it is open, and sets it to -1.
void closeFd(int& fd);
// Reads what a non-blocking descriptor holds now into `into`; closes it at end of file or on an
// error other than EAGAIN.
void drain(int& fd, std::string& into);

// Where the child's descriptor 0 comes from.
struct Input {
  enum class Kind { Pipe, Path, Closed, Fd };
  Kind kind = Kind::Pipe;
  std::string bytes;  // Pipe: written all at once and then closed, unless RunOptions::interact is set
  std::string path;   // Path: opened read-only in the child (a regular file, a FIFO, /dev/null, ...).
                      // Opening a FIFO blocks the child until a writer opens it, as a shell's "<" does.
  int given = -1;     // Fd: the test's descriptor, duplicated in the child; the test still owns it

  static Input pipe(std::string bytes = {}) { return {Kind::Pipe, std::move(bytes), {}}; }
  static Input file(std::string path) { return {Kind::Path, {}, std::move(path)}; }
  static Input devNull() { return file("/dev/null"); }
  static Input closed() { return {Kind::Closed, {}, {}}; }
  // A descriptor of the test (the end of its own pipe, say a non-blocking one); -1: closed.
  static Input fd(int fd) { return fd < 0 ? closed() : Input{Kind::Fd, {}, {}, fd}; }
};

// Where the child's descriptor 1 or 2 goes.
struct Output {
  enum class Kind {
    Capture,          // a pipe read by the harness into Result::out / Result::err
    MergeIntoStdout,  // standard error only: the same descriptor as standard output (with Capture,
                      // the order is kept in Result::out)
    Path,             // opened write-only (created, truncated) in the child: a file, /dev/full, ...
    Closed,           // the descriptor is not open in the child
    BrokenPipe,       // a pipe whose reading end is closed before the child starts
    Fd,               // the test's descriptor, duplicated in the child; the test still owns it
  };
  Kind kind = Kind::Capture;
  std::string path;
  int given = -1;  // Fd

  static Output capture() { return {Kind::Capture, {}}; }
  static Output mergedIntoStdout() { return {Kind::MergeIntoStdout, {}}; }
  static Output file(std::string path) { return {Kind::Path, std::move(path)}; }
  static Output devFull() { return file("/dev/full"); }
  static Output closed() { return {Kind::Closed, {}}; }
  static Output brokenPipe() { return {Kind::BrokenPipe, {}}; }
  // A descriptor of the test (the writing end of a pipe it reads itself, say); -1: closed.
  static Output fd(int fd) { return fd < 0 ? closed() : Output{Kind::Fd, {}, fd}; }
};

enum class Disposition { Default, Ignore };

class Session;

struct RunOptions {
  Input in = Input::pipe();
  Output out = Output::capture();
  Output err = Output::capture();

  std::optional<std::string> lcAll = "C.UTF-8";  // nullopt: LC_ALL is not set at all
  std::map<std::string, std::string> env;         // further variables; an entry PATH replaces the test's

  std::string program;               // empty: the binary; else the path of the program to run
                                     // (strace, unshare, ...), which gets `args` (where the binary
                                     // should run, absoluteBinaryPath() among them)
  std::optional<std::string> argv0;  // default: the program's full path
  bool noArgv = false;               // execve with an empty argument vector (argv0 and args unused;
                                     // recent Linux kernels then pass one empty argument instead)
  std::vector<std::string> args;     // arguments after argv[0]

  std::string cwd;                                 // empty: the test's working directory
  bool asNobody = false;                           // setgid/setuid to "nobody" in the child (needs root)
  std::vector<std::pair<int, rlimit>> rlimits;     // setrlimit(resource, limit) in the child
  std::vector<std::pair<int, Disposition>> signals;  // dispositions the child starts with
  std::vector<int> blockedSignals;                   // signal mask the child starts with
  bool ownProcessGroup = false;  // the child leads a new process group, and a kill at the time limit
                                 // (or when the Session ends) reaches the whole group: strace and
                                 // its tracee, a shell and its commands

  Millis timeout{10000};  // limit of each wait, and of the final wait for the end

  // With Input::pipe: called with the started child instead of writing Input::bytes; standard input
  // is closed after it returns and the run is then waited for as usual.
  std::function<void(Session&)> interact;
};

struct Result {
  bool exited = false;    // ended by _exit/exit; `status` is then its exit status
  int status = -1;        // -1 when it did not exit
  int signal = 0;         // the signal that ended it, 0 when it exited
  bool timedOut = false;  // killed by the harness
  std::string out;        // captured standard output (with standard error when merged)
  std::string err;        // captured standard error
  rusage usage{};         // of the child and the descendants it waited for (wait4); ru_maxrss in KiB

  std::string describe() const;  // "exit 1", "signal 2 (Interrupt)", "killed after timeout"
  bool endedBy(int sig) const { return !exited && !timedOut && signal == sig; }
};

class TempDir;
// Fills a fresh TempDir before the child starts in it.
using Setup = std::function<void(const TempDir&)>;

// A started child. Output is read whenever the session waits or writes, so the child never blocks
// on a full pipe while the test is writing.
class Session {
 public:
  explicit Session(RunOptions options);
  // The start that interactive cases share: `setup` (when given) fills `dir`, which then is the
  // child's working directory.
  Session(const TempDir& dir, const Setup& setup, RunOptions options = {});
  ~Session();  // kills and reaps a child that is still running
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Writes all the bytes to standard input. False when the child no longer reads it (the pipe is
  // broken, or standard input is not a harness pipe); the bytes not taken are dropped.
  bool write(std::string_view bytes);
  void closeStdin();
  void closeStdoutReader();  // the child's next write to standard output meets a pipe with no reader

  // Each wait reads output meanwhile and gives up after RunOptions::timeout, failing the test.
  // waitStdout/waitStderr wait until at least `whole.size()` bytes are captured, or the child has
  // ended, and tell whether the whole capture equals `whole`.
  bool waitStdout(std::string_view whole);
  bool waitStderr(std::string_view whole);
  bool waitUntil(const std::function<bool()>& done, std::string_view what = "a condition");
  bool waitExit();  // waits for the child's end without closing standard input
  void idle(Millis d);  // reads output for `d` and expects nothing: for checks that no more comes
  bool ended();     // has the child ended and have its output pipes been read to the end?
  void signal(int sig);

  // Closes standard input, waits for the end and gives the result (killing the child at the limit).
  Result finish();

 private:
  void pump(int timeoutMs, bool wantWrite);
  void reap(bool block);
  void kill();
  bool wait(const std::function<bool()>& done, std::string_view what);

  RunOptions opt_;
  pid_t pid_ = -1;
  int inFd_ = -1, outFd_ = -1, errFd_ = -1, startFd_ = -1;
  std::string out_, err_, startError_;
  bool reaped_ = false;
  int waitStatus_ = 0;
  rusage usage_{};
  bool timedOut_ = false;
};

Result run(RunOptions options);
// The common case: these bytes on standard input, everything else as `options` says.
Result run(std::string stdinBytes, RunOptions options = {});

// Scratch directory; names are relative to it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Each returns the full path; a failure fails the test.
  std::string write(std::string_view name, std::string_view bytes, mode_t mode = 0644) const;
  std::string mkdir(std::string_view name) const;
  std::string mkfifo(std::string_view name) const;
  std::string symlink(std::string_view target, std::string_view name) const;
  void remove(std::string_view name) const;
  void chmod(std::string_view name, mode_t mode) const;
  void setMtime(std::string_view name, const timespec& when) const;
  timespec mtime(std::string_view name) const;

 private:
  std::string path_;
};

// One row of a table-driven test. The row runs in a fresh TempDir, which is also the child's working
// directory: `setup` makes the files there, `input` goes to standard input (with `base` for the rest
// of the options), and standard output, standard error and the exit status must be exactly as given.
// Every mismatch names the row.
struct Case {
  std::string name;
  std::string input;
  Setup setup;
  std::string out;
  std::string err;
  int status = 0;
};
void expectCase(const Case& row, RunOptions base = {});

// Arranges that the child `options` start is refused the files of mode 0000 a case makes: as root,
// who reads every file, the child runs as nobody. False when that cannot be arranged (this user
// reads such a file and is not root to drop privileges): the case is then to be skipped.
bool denyMode0000(RunOptions& options);

}  // namespace e2e
