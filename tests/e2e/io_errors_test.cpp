// Files that cannot be read, run on the real binary: the tolerated ones ("Error: " line, empty
// content, the run goes on) and the fatal ones (report line, status 1, nothing after), with the
// exact bytes of every message; and what happens when the "Error: " line itself cannot be written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e_util_extra.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace std::string_literals;

std::string errorLine(const std::string& path, const std::string& op, const std::string& kind,
                      const std::string& description) {
  return "Error: " + path + ": " + op + ": " + kind + " (" + description + ")\n";
}
std::string notRegular(const std::string& path) {
  return errorLine(path, "hFileSize", "inappropriate type", "not a regular file");
}
std::string isDirectory(const std::string& path) {
  return errorLine(path, "openBinaryFile", "inappropriate type", "is a directory");
}
std::string notDirectory(const std::string& path) {
  return errorLine(path, "openBinaryFile", "inappropriate type", sysText(ENOTDIR));
}
// The report of a failure that ends the run; the program runs under its full path, so its name is
// the part after the last slash.
std::string report(const std::string& path, const std::string& kind, int errnum) {
  return "morvmd5: " + path + ": openBinaryFile: " + kind + " (" + sysText(errnum) + ")\n";
}

void files(const TempDir& d) {
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) d.write(name, std::string("content of ") + name);
  d.mkdir("dir");
  d.symlink("dir", "dirlink");
  d.symlink("nowhere", "dangling");
  d.symlink("loop2", "loop");
  d.symlink("loop", "loop2");
  d.symlink("self", "self");
  d.mkfifo("fifo");
}

// files, and a Unix socket bound at "sock" (the socket file stays after its descriptor is closed).
void filesAndSocket(const TempDir& d) {
  files(d);
  const std::string path = d / "sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path) << "the scratch directory's path is too long for a socket";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0) << "socket: " << sysText(errno);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bindErrno = errno;
  ::close(fd);
  ASSERT_EQ(bound, 0) << "bind " << path << ": " << sysText(bindErrno);
}

TEST(IoErrors, MissingPathsAndNonFilesAreReportedAndCountAsEmpty) {
  const std::vector<Case> cases = {
      {"/dev/null", "/dev/null\n", files, "/dev/null\n", notRegular("/dev/null"), 0},
      {"/dev/null twice: two messages, one output line", "/dev/null\n/dev/null\n", files, "/dev/null\n",
       notRegular("/dev/null") + notRegular("/dev/null"), 0},
      {"/dev/zero", "/dev/zero\n", files, "/dev/zero\n", notRegular("/dev/zero"), 0},
      {"a FIFO with no writer: no wait", "fifo\nfifo\n", files, "fifo\n",
       notRegular("fifo") + notRegular("fifo"), 0},
      {"a Unix socket: never opened, so not \"No such device or address\"", "sock\n", filesAndSocket,
       "sock\n", notRegular("sock"), 0},
      {"the working directory", ".\n", files, ".\n", isDirectory("."), 0},
      {"a directory", "dir\n", files, "dir\n", isDirectory("dir"), 0},
      {"a directory with a trailing slash", "dir/\n", files, "dir/\n", isDirectory("dir/"), 0},
      {"a link to a directory", "dirlink\n", files, "dirlink\n", isDirectory("dirlink"), 0},
      {"a missing path on three lines", "nosuch\nnosuch\nnosuch\n", files, "nosuch\n",
       missingError("nosuch") + missingError("nosuch") + missingError("nosuch"), 0},
      {"missing paths among files", "a\nnosuch\na\nnosuch\nb\n", files, "a\nnosuch\nb\n",
       missingError("nosuch") + missingError("nosuch"), 0},
      {"a dangling link", "dangling\n", files, "dangling\n", missingError("dangling"), 0},
      {"a missing directory on the way", "nodir/x\n", files, "nodir/x\n", missingError("nodir/x"), 0},
      {"a regular file with a trailing slash", "f/\n", files, "f/\n", notDirectory("f/"), 0},
      {"a path through a regular file", "f/x\n", files, "f/x\n", notDirectory("f/x"), 0},
      {"an absolute missing path", "/nonexistent/x\n", files, "/nonexistent/x\n", missingError("/nonexistent/x"), 0},
      {"missing file a\\0b: the message shows the whole line", "nosuch\0b\n"s, files, "nosuch\0b\n"s,
       missingError("nosuch\0b"s), 0},
      {"a lone NUL is the empty path", "\0\n"s, files, "\0\n"s, missingError("\0"s), 0},
      {"each kind, then a file: the run goes on", "/dev/null\ndir\nnosuch\nf/\na\n", files,
       "/dev/null\ndir\nnosuch\nf/\na\n",
       notRegular("/dev/null") + isDirectory("dir") + missingError("nosuch") + notDirectory("f/"), 0},
  };
  for (const auto& c : cases) expectCase(c);
}

// A writer that opens a FIFO waits there until a reader opens it. The run must not open the FIFO:
// opening it would complete the writer's open (and the close that follows would break its pipe).
// The writer reports how its open ended once the test interrupts it with SIGUSR1 (no SA_RESTART):
// 'I' if it was still waiting (open failed with EINTR), 'O' if the open had been completed.
TEST(IoErrors, AFifoWhoseWriterWaitsIsNotOpened) {
  TempDir dir;
  const std::string fifo = dir.mkfifo("fifo");
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0) << "pipe2: " << sysText(errno);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0) << "fork: " << sysText(errno);
  if (writer == 0) {
    // Only async-signal-safe calls from here on.
    struct sigaction sa{};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, nullptr);
    const char how = ::open(fifo.c_str(), O_WRONLY) < 0 && errno == EINTR ? 'I' : 'O';
    ssize_t ignored = ::write(report[1], &how, 1);
    (void)ignored;
    _exit(0);
  }
  ::close(report[1]);
  // Ends the writer on every road out of the test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{writer};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{report[0]};

  // The writer is asleep in its open of the FIFO (when /proc shows the call; otherwise asleep).
  const auto inOpen = [writer] {
    if (extra::procState(writer) != 'S') return false;
    const long nr = extra::blockedCall(writer);
    if (nr == -1) return true;
#ifdef SYS_open
    if (nr == SYS_open) return true;
#endif
    return nr == SYS_openat;
  };
  ASSERT_TRUE(extra::pollUntil(inOpen, Millis(10000))) << "the writer never came to wait in its open";

  RunOptions o;
  o.cwd = dir.path();
  const Result r = run("fifo\nfifo\n", o);
  EXPECT_EQ(r.out, "fifo\n");
  EXPECT_EQ(r.err, notRegular("fifo") + notRegular("fifo"));
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();

  ASSERT_EQ(::kill(writer, SIGUSR1), 0) << "kill: " << sysText(errno);
  pollfd p{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the writer did not report";
  char how = 0;
  ASSERT_EQ(::read(report[0], &how, 1), 1);
  EXPECT_EQ(how, 'I') << "the writer's open was completed: the run opened the FIFO";
}

// Failures of other kinds end the run: the lines before stay written, the failing line and every
// later one produce nothing, standard error holds only the report line.
TEST(IoErrors, OtherFailuresEndTheRunWithAReport) {
  const std::string longName(300, 'n');
  std::string longPath;
  while (longPath.size() < 5000) longPath += "x/";
  longPath += "x";
  const std::vector<Case> cases = {
      {"a symbolic-link loop at the first line", "loop\na\n", files, "",
       report("loop", "invalid argument", ELOOP), 1},
      {"a link to itself", "self\n", files, "", report("self", "invalid argument", ELOOP), 1},
      {"a name longer than the system allows", longName + "\na\n", files, "",
       report(longName, "invalid argument", ENAMETOOLONG), 1},
      {"a path longer than the system allows", longPath + "\n", files, "",
       report(longPath, "invalid argument", ENAMETOOLONG), 1},
      {"after five written lines; later lines not handled", "a\nb\nc\nd\ne\nloop\nnosuch\nf\n/dev/null\n",
       files, "a\nb\nc\nd\ne\n", report("loop", "invalid argument", ELOOP), 1},
      {"after drops and an Error line", "a\na\nnosuch\nb\nloop\nc\n", files, "a\nnosuch\nb\n",
       missingError("nosuch") + report("loop", "invalid argument", ELOOP), 1},
      {"the report ends before a NUL of the path", "loop\0tail\n"s, files, "", "morvmd5: loop\n", 1},
  };
  for (const auto& c : cases) expectCase(c);
}

// The failing line is the last one the program takes up: it ends without waiting for more input.
TEST(IoErrors, AFatalLineEndsTheRunWithoutReadingFurther) {
  TempDir dir;
  Session s(dir, files);
  ASSERT_TRUE(s.write("a\nb\nc\nd\ne\nloop\n"));
  ASSERT_TRUE(s.waitExit()) << "the program must end at the failing line, with its input still open";
  s.write("nosuch\nf\n");
  const Result r = s.finish();
  EXPECT_EQ(r.out, "a\nb\nc\nd\ne\n");
  EXPECT_EQ(r.err, report("loop", "invalid argument", ELOOP));
  EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
}

// Permission denied is not tolerated. Root reads any file, so as root the child runs as nobody.
TEST(IoErrors, PermissionDeniedEndsTheRun) {
  RunOptions base;
  if (!denyMode0000(base)) {
    GTEST_SKIP() << "this user can read a file of mode 0000 and is not root, so cannot drop privileges";
  }
  auto locked = [](const TempDir& d) {
    files(d);
    d.write("p", "secret", 0000);
    d.mkdir("closed");
    d.write("closed/g", "secret");
    d.chmod("closed", 0000);
    d.mkdir("lockeddir");
    d.chmod("lockeddir", 0000);
    d.mkfifo("lockedfifo");
    d.chmod("lockedfifo", 0000);
  };
  const std::string denied = report("p", "permission denied", EACCES);
  const std::vector<Case> cases = {
      {"after earlier lines", "a\np\nb\n", locked, "a\n", denied, 1},
      {"at the first line", "p\na\n", locked, "", denied, 1},
      {"after a tolerated error", "nosuch\np\n", locked, "nosuch\n", missingError("nosuch") + denied, 1},
      {"a directory that may not be searched", "a\nclosed/g\n", locked, "a\n",
       report("closed/g", "permission denied", EACCES), 1},
      // Not opened, since they are no regular files, yet no more readable than before.
      {"a directory that may not be read", "a\nlockeddir\n", locked, "a\n",
       report("lockeddir", "permission denied", EACCES), 1},
      {"a FIFO that may not be read", "a\nlockedfifo\n", locked, "a\n",
       report("lockedfifo", "permission denied", EACCES), 1},
  };
  for (const auto& c : cases) expectCase(c, base);
}

// The report names the program by the part of argv[0] after the last slash.
TEST(IoErrors, TheReportNamesTheProgramByItsArgv0) {
  if (underValgrind()) GTEST_SKIP() << "under valgrind the program cannot be given its own argv[0]";
  struct Row {
    const char* name;
    std::optional<std::string> argv0;  // nullopt: the full path of the binary
    bool noArgv;
    std::string prefix;
  };
  const std::vector<Row> rows = {
      {"the full path of the binary", std::nullopt, false, "morvmd5: "},
      {"a name without a slash", "morvmd5", false, "morvmd5: "},
      {"another path", "/usr/local/bin/tool", false, "tool: "},
      {"a relative path", "bin/tool", false, "tool: "},
      {"a name ending in a slash", "dir/", false, ": "},
      {"an empty name", "", false, ": "},
      {"no argument vector", std::nullopt, true, ": "},
  };
  for (const auto& row : rows) {
    RunOptions o;
    o.argv0 = row.argv0;
    o.noArgv = row.noArgv;
    expectCase({row.name, "a\nloop\n", files, "a\n", row.prefix + "loop: openBinaryFile: invalid argument (" +
                                                         sysText(ELOOP) + ")\n", 1},
               o);
  }
}

TEST(IoErrors, MissingThenEmptyThenWithContent) {
  TempDir dir;
  Session s(dir, [](const TempDir& d) { d.write("s", "sentinel"); });
  ASSERT_TRUE(s.write("x\n"));
  ASSERT_TRUE(s.waitStdout("x\n"));
  EXPECT_EQ(s.err(), missingError("x")) << "the Error line comes before the line's output";
  dir.write("x", "");
  ASSERT_TRUE(s.write("x\ns\n"));
  ASSERT_TRUE(s.waitStdout("x\ns\n")) << "missing and empty have the same digest";
  dir.write("x", "content");
  ASSERT_TRUE(s.write("x\n"));
  ASSERT_TRUE(s.waitStdout("x\ns\nx\n"));
  const Result r = s.finish();
  EXPECT_EQ(r.err, missingError("x"));
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
}

// An "Error: " line that cannot be written ends the run with status 1; the line it was about gets no
// output line. Without anything to report the same standard error is never touched.
TEST(IoErrors, AnErrorLineThatCannotBeWrittenEndsTheRun) {
  struct Row {
    const char* name;
    Output err;
  };
  const std::vector<Row> rows = {
      {"standard error closed", Output::closed()},
      {"standard error's reader gone", Output::brokenPipe()},
      {"standard error on a full device", Output::devFull()},
  };
  for (const auto& row : rows) {
    RunOptions o;
    o.err = row.err;
    expectCase({std::string(row.name) + ", a missing path", "a\nnosuch\nb\n", files, "a\n", "", 1}, o);
    expectCase({std::string(row.name) + ", a directory first", "dir\na\n", files, "", "", 1}, o);
    expectCase({std::string(row.name) + ", nothing to report", "a\nb\na\n", files, "a\nb\n", "", 0}, o);
  }
}

// With both streams in one pipe the lines arrive in the order they were made: a line's "Error: "
// line after the output of all earlier lines and before the line's own output.
TEST(IoErrors, ErrorLinesAndOutputLinesKeepTheirOrderInOnePipe) {
  RunOptions o;
  o.err = Output::mergedIntoStdout();
  expectCase({"tolerated errors", "a\nnosuch\nb\nnosuch\n/dev/null\na\ndir/\nc\n", files,
              "a\n" + missingError("nosuch") + "nosuch\nb\n" + missingError("nosuch") + notRegular("/dev/null") +
                  "/dev/null\n" + isDirectory("dir/") + "dir/\nc\n",
              "", 0},
             o);
  expectCase({"a fatal error after them", "a\nnosuch\nloop\nb\n", files,
              "a\n" + missingError("nosuch") + "nosuch\n" + report("loop", "invalid argument", ELOOP), "", 1},
             o);
}

}  // namespace
}  // namespace e2e
