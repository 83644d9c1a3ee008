// Reading and digesting the file of one path line, against a fake file system
// that can make each system call fail, and digesting lines with the tolerated
// read errors reported on standard error.
#include "tracking/digest_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "io/io_error.h"
#include "tests/unit/support/fd.h"
#include "tests/unit/support/utf8_streams.h"

namespace morv::tracking {
namespace {

namespace io = morv::io;
namespace test = morv::test;
using io::IOErrorType;

// The one descriptor the fake gives out: open returns it, fstat and read expect to be given it,
// and close records what it gets for the tests to compare.
constexpr int kFd = 42;

// A file system holding one file. Each call can be made to fail with a list
// of error numbers, one per attempt; it records what it was asked.
class FakeFileSystem final : public io::FileSystem {
 public:
  std::string content;                // what reads give, from the start
  // The look at the path and the check on the descriptor both see this type, unless typeOnceOpened
  // overrides the second.
  mode_t type = S_IFREG;              // the file type stat (and fstat) report
  std::optional<mode_t> typeOnceOpened;  // fstat's, when the path was replaced after stat
  // Reported by stat and fstat alike and independent of content, so a file can seem longer or
  // shorter than what its reads give.
  std::optional<off_t> reportedSize;  // st_size; the content's size when unset
  std::size_t maxChunk = SIZE_MAX;    // largest read result
  // Each list is used up from the front, one entry per attempt, and the call succeeds once its
  // list is empty. {EINTR, ENOENT} makes the first attempt fail with EINTR and the second with
  // ENOENT; a third would succeed.
  std::vector<int> statFailures, mayReadFailures, openFailures, fstatFailures, readFailures, closeFailures;
  // Counted from 0 over all reads, scripted failures included. Only the call with exactly this
  // number fails, and the reads after it succeed again.
  std::optional<int> readFailsAtCall;  // the read of this call fails (after the scripted ones)
  int readFailsWith = EIO;

  // What was asked.
  std::vector<std::string> statPaths, openedPaths;
  std::vector<int> openFlags;
  // Attempts, not successes: a call is counted before it is decided whether it fails, so an
  // interrupted open that is retried counts as two.
  int stats = 0, mayReads = 0, opens = 0, fstats = 0, reads = 0, closes = 0;
  // Runs in step with givenBefore: entry i of both belongs to read i, failed reads included. Their
  // sum is the offset up to which that read asked.
  std::vector<std::size_t> readRequests;
  std::vector<std::size_t> givenBefore;  // bytes handed out before each read
  // Also the read position in content. It is not set back by open, so a test that reads the file a
  // second time has to reset it.
  std::size_t given = 0;  // bytes handed out by reads
  std::vector<int> closedFds;

  int stat(const char* path, struct stat* st) override {
    ++stats;
    // Copying from a C string ends at the first NUL, so this records the path as the system would
    // see it.
    statPaths.emplace_back(path);
    if (fail(statFailures)) return -1;
    describe(type, st);
    return 0;
  }
  int mayRead(const char*) override {
    ++mayReads;
    return fail(mayReadFailures) ? -1 : 0;
  }
  int open(const char* path, int flags, mode_t) override {
    ++opens;
    openedPaths.emplace_back(path);
    openFlags.push_back(flags);
    if (fail(openFailures)) return -1;
    return kFd;
  }
  int fstat(int fd, struct stat* st) override {
    ++fstats;
    EXPECT_EQ(fd, kFd);
    if (fail(fstatFailures)) return -1;
    // This is where a file replaced after the look shows itself: stat described type, while the
    // descriptor gets typeOnceOpened if one is set.
    describe(typeOnceOpened.value_or(type), st);
    return 0;
  }
  ssize_t read(int fd, void* buf, std::size_t n) override {
    EXPECT_EQ(fd, kFd);
    const int call = reads++;
    readRequests.push_back(n);
    givenBefore.push_back(given);
    // Scripted failures come before readFailsAtCall and use up a call number. Neither kind moves
    // the read position, so a retry gets the bytes the failed read would have given.
    if (fail(readFailures)) return -1;
    if (readFailsAtCall && call == *readFailsAtCall) {
      errno = readFailsWith;
      return -1;
    }
    // The smallest of the request, the chunk limit and what is left. At the end of content this is
    // 0, which is how read reports the end of a file. It relies on given not exceeding the
    // content's size, as the subtraction is unsigned.
    const std::size_t k = std::min({n, maxChunk, content.size() - given});
    std::memcpy(buf, content.data() + given, k);
    given += k;
    return static_cast<ssize_t>(k);
  }
  int close(int fd) override {
    ++closes;
    // Recorded even when the close then fails, so the tests count attempts to close.
    closedFds.push_back(fd);
    if (fail(closeFailures)) return -1;
    return 0;
  }

 private:
  void describe(mode_t fileType, struct stat* st) const {
    *st = {};
    // File type and permission bits share st_mode. The 0644 stays the same in the permission rows
    // too; those fail through mayReadFailures or openFailures instead.
    st->st_mode = fileType | 0644;
    st->st_size = reportedSize ? *reportedSize : static_cast<off_t>(content.size());
  }
  // Takes the next scripted error off the list and puts it in errno, as a failing system call
  // would. With an empty list errno is left alone and the call goes on to succeed.
  static bool fail(std::vector<int>& failures) {
    if (failures.empty()) return false;
    errno = failures.front();
    failures.erase(failures.begin());
    return true;
  }
};

// Holds the digest if readFile returned and the error if it threw an IOException, so one of the
// two is set.
struct Result {
  std::optional<Digest> digest;
  std::optional<io::IOError> error;
};

// Reads path p through a new FileReader and turns an IOException into a value the tests can
// inspect. Any other exception passes through and fails the test.
Result runReadFile(FakeFileSystem& fs, std::string_view p, std::size_t bufferSize = 4096) {
  test::Utf8Streams streams;
  FileReader reader(fs, streams.codecs, bufferSize);
  Result r;
  try {
    r.digest = readFile(reader, p);
  } catch (const io::IOException& e) {
    r.error = e.error();
  }
  return r;
}

// The system's own text for an error number, as it ends a rendered record. Taking it from strerror
// keeps the expected strings independent of the platform's wording.
std::string sys(int e) { return std::string(" (") + std::strerror(e) + ")"; }

// -------------------------------------------------------------- failures ----

struct FailureRow {
  const char* name;
  // Scripts a new fake before the run; what it leaves alone keeps the defaults of a readable,
  // empty regular file.
  std::function<void(FakeFileSystem&)> setUp;
  std::string rendered;  // of the record raised for path "p"
  IOErrorType kind;
  // Unset when the file's type is what is wrong, since then no system call failed and there is no
  // errno to report.
  std::optional<int> errorNumber;
  int opens;            // open was called this often
  int closes;           // descriptor closed this often
  bool onOpenedStream;  // the record's stream is the opened file
};

// The rows follow the order of the steps: look, permission check for what is not a regular file,
// open, fstat, read, close. Each gives the exact record and how often the file was opened and
// closed, so a change to the label, the kind or the cleanup of one step shows up in its own row.
TEST(ReadFile, EachFailingStepRaisesItsRecordWithTheFileClosed) {
  // The two type errors differ in the operation they name: a directory is reported as a failed
  // open, the other types as a failed size query.
  const std::string notRegular = "p: hFileSize: inappropriate type (not a regular file)";
  const std::string isDirectory = "p: openBinaryFile: inappropriate type (is a directory)";
  const std::vector<FailureRow> rows = {
      // The look at the path fails: labelled as a failed open, nothing opened.
      {"look: no such file (or a dangling link)", [](auto& fs) { fs.statFailures = {ENOENT}; },
       "p: openBinaryFile: does not exist" + sys(ENOENT), IOErrorType::NoSuchThing, ENOENT, 0, 0,
       false},
      {"look: not a directory", [](auto& fs) { fs.statFailures = {ENOTDIR}; },
       "p: openBinaryFile: inappropriate type" + sys(ENOTDIR), IOErrorType::InappropriateType,
       ENOTDIR, 0, 0, false},
      {"look: a loop of links", [](auto& fs) { fs.statFailures = {ELOOP}; },
       "p: openBinaryFile: invalid argument" + sys(ELOOP), IOErrorType::InvalidArgument, ELOOP, 0,
       0, false},
      {"look: name too long", [](auto& fs) { fs.statFailures = {ENAMETOOLONG}; },
       "p: openBinaryFile: invalid argument" + sys(ENAMETOOLONG), IOErrorType::InvalidArgument,
       ENAMETOOLONG, 0, 0, false},
      {"look: no search permission", [](auto& fs) { fs.statFailures = {EACCES}; },
       "p: openBinaryFile: permission denied" + sys(EACCES), IOErrorType::PermissionDenied, EACCES,
       0, 0, false},
      {"look: interrupted, then no such file", [](auto& fs) { fs.statFailures = {EINTR, ENOENT}; },
       "p: openBinaryFile: does not exist" + sys(ENOENT), IOErrorType::NoSuchThing, ENOENT, 0, 0,
       false},
      // The look finds no regular file: nothing opened.
      {"a directory", [](auto& fs) { fs.type = S_IFDIR; }, isDirectory,
       IOErrorType::InappropriateType, std::nullopt, 0, 0, false},
      {"a FIFO", [](auto& fs) { fs.type = S_IFIFO; }, notRegular, IOErrorType::InappropriateType,
       std::nullopt, 0, 0, true},
      {"a character device", [](auto& fs) { fs.type = S_IFCHR; }, notRegular,
       IOErrorType::InappropriateType, std::nullopt, 0, 0, true},
      {"a block device", [](auto& fs) { fs.type = S_IFBLK; }, notRegular,
       IOErrorType::InappropriateType, std::nullopt, 0, 0, true},
      {"a socket", [](auto& fs) { fs.type = S_IFSOCK; }, notRegular,
       IOErrorType::InappropriateType, std::nullopt, 0, 0, true},
      // One that may not be read fails as its open would have, still unopened.
      {"a directory that may not be read",
       [](auto& fs) {
         fs.type = S_IFDIR;
         // Without this failure the directory error would be raised. The permission error takes
         // precedence over it.
         fs.mayReadFailures = {EACCES};
       },
       "p: openBinaryFile: permission denied" + sys(EACCES), IOErrorType::PermissionDenied, EACCES,
       0, 0, false},
      {"a FIFO that may not be read, after an interrupted check",
       [](auto& fs) {
         fs.type = S_IFIFO;
         // The interrupted check is made again, and it is the second answer, EACCES, that is
         // raised.
         fs.mayReadFailures = {EINTR, EACCES};
       },
       "p: openBinaryFile: permission denied" + sys(EACCES), IOErrorType::PermissionDenied, EACCES,
       0, 0, false},
      // A regular file at the look; the open or what follows fails.
      {"open: gone since the look", [](auto& fs) { fs.openFailures = {ENOENT}; },
       "p: openBinaryFile: does not exist" + sys(ENOENT), IOErrorType::NoSuchThing, ENOENT, 1, 0,
       false},
      {"open: permission denied", [](auto& fs) { fs.openFailures = {EACCES}; },
       "p: openBinaryFile: permission denied" + sys(EACCES), IOErrorType::PermissionDenied, EACCES,
       1, 0, false},
      {"open: interrupted, then no such file", [](auto& fs) { fs.openFailures = {EINTR, ENOENT}; },
       "p: openBinaryFile: does not exist" + sys(ENOENT), IOErrorType::NoSuchThing, ENOENT, 2, 0,
       false},
      {"fstat fails", [](auto& fs) { fs.fstatFailures = {EIO}; },
       "p: openBinaryFile: hardware fault" + sys(EIO), IOErrorType::HardwareFault, EIO, 1, 1, false},
      {"fstat fails and so does its close",
       [](auto& fs) {
         fs.fstatFailures = {EIO};
         // The close is still made once, but its EBADF is dropped and the record keeps the EIO of
         // fstat.
         fs.closeFailures = {EBADF};
       },
       "p: openBinaryFile: hardware fault" + sys(EIO), IOErrorType::HardwareFault, EIO, 1, 1, false},
      // Replaced between the look and the open: caught on the descriptor.
      {"replaced by a directory", [](auto& fs) { fs.typeOnceOpened = S_IFDIR; }, isDirectory,
       IOErrorType::InappropriateType, std::nullopt, 1, 1, false},
      {"replaced by a directory whose close fails: the close is not looked at",
       [](auto& fs) {
         fs.typeOnceOpened = S_IFDIR;
         // For a directory the type error stands although the close fails, unlike the FIFO below,
         // whose close error takes over.
         fs.closeFailures = {EIO};
       },
       isDirectory, IOErrorType::InappropriateType, std::nullopt, 1, 1, false},
      {"replaced by a FIFO", [](auto& fs) { fs.typeOnceOpened = S_IFIFO; }, notRegular,
       IOErrorType::InappropriateType, std::nullopt, 1, 1, true},
      {"replaced by a character device", [](auto& fs) { fs.typeOnceOpened = S_IFCHR; }, notRegular,
       IOErrorType::InappropriateType, std::nullopt, 1, 1, true},
      {"replaced by a FIFO whose close fails: the close error replaces it",
       [](auto& fs) {
         fs.typeOnceOpened = S_IFIFO;
         // Here the file already counts as an open stream, so the failed close is reported as
         // hClose and the type error is lost.
         fs.closeFailures = {EIO};
       },
       "p: hClose: hardware fault" + sys(EIO), IOErrorType::HardwareFault, EIO, 1, 1, true},
      {"read fails",
       [](auto& fs) {
         fs.content = "data";
         fs.readFailures = {EIO};
       },
       "p: hGetBuf: hardware fault" + sys(EIO), IOErrorType::HardwareFault, EIO, 1, 1, true},
      {"a later read fails",
       [](auto& fs) {
         fs.content = std::string(100, 'x');
         fs.maxChunk = 10;
         // Calls 0, 1 and 2 give 10 bytes each, so the fourth read fails with 30 of the 100 bytes
         // already taken in. Those 30 must not come back as a digest.
         fs.readFailsAtCall = 3;
       },
       "p: hGetBuf: hardware fault" + sys(EIO), IOErrorType::HardwareFault, EIO, 1, 1, true},
      {"read interrupted, then fails",
       [](auto& fs) {
         fs.content = "data";
         // The two EINTR are retried and only the third error is raised. The file is still closed
         // once.
         fs.readFailures = {EINTR, EINTR, EACCES};
       },
       "p: hGetBuf: permission denied" + sys(EACCES), IOErrorType::PermissionDenied, EACCES, 1, 1,
       true},
      {"close fails after a good read",
       [](auto& fs) {
         fs.content = "data";
         // The content was read in full, yet the failed close turns the result into an error and
         // no digest is returned.
         fs.closeFailures = {EIO};
       },
       "p: hClose: hardware fault" + sys(EIO), IOErrorType::HardwareFault, EIO, 1, 1, true},
      {"close fails after a failed read: the close error replaces it",
       [](auto& fs) {
         fs.content = "data";
         fs.readFailures = {EINVAL};
         // Read and close fail with different numbers so that the record shows which one won: EIO
         // from the close, not EINVAL from the read.
         fs.closeFailures = {EIO};
       },
       "p: hClose: hardware fault" + sys(EIO), IOErrorType::HardwareFault, EIO, 1, 1, true},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The failure lists are used up and the counters grow during a run, so each row needs a fake
    // of its own.
    FakeFileSystem fs;
    row.setUp(fs);
    const Result r = runReadFile(fs, "p");
    // Ends the test here, because the checks below dereference the error.
    ASSERT_TRUE(r.error.has_value()) << "no failure";
    EXPECT_EQ(renderIOError(*r.error), row.rendered);
    // Compared as text so that a mismatch prints the names of the kinds.
    EXPECT_EQ(io::kindText(r.error->kind), io::kindText(row.kind));
    EXPECT_EQ(r.error->errorNumber, row.errorNumber);
    EXPECT_EQ(r.error->path, std::optional<std::string>("p"));
    EXPECT_EQ(fs.opens, row.opens);
    EXPECT_EQ(fs.closes, row.closes);
    for (int fd : fs.closedFds) EXPECT_EQ(fd, kFd);
    // Set for the FIFO and device rows with no open at all too: what counts is how the failure is
    // labelled, not whether a descriptor existed.
    ASSERT_EQ(r.error->stream.has_value(), row.onOpenedStream);
    if (r.error->stream) {
      EXPECT_EQ(r.error->stream->which, io::StreamRef::Which::File);
      EXPECT_EQ(r.error->stream->name, "p");
    }
  }
}

// Opening a FIFO completes the open of a writer waiting there, and opening a
// device runs its driver: only a regular file is opened, and a file that is
// no longer one once opened is not read.
TEST(ReadFile, NonRegularFilesAreNeverOpenedOrRead) {
  for (const mode_t type : {S_IFDIR, S_IFIFO, S_IFCHR, S_IFBLK, S_IFSOCK}) {
    SCOPED_TRACE(testing::Message() << "file type " << std::oct << type);
    FakeFileSystem seen;
    seen.type = type;
    // Gives the file a size of 13 bytes. With an empty one the reported size would be 0, which
    // makes no read whatever the type, and a count of 0 reads would prove nothing for the replaced
    // file below.
    seen.content = "would be read";
    runReadFile(seen, "p");
    EXPECT_EQ(seen.stats, 1);
    EXPECT_EQ(seen.opens, 0);
    // Regular at the look and of the other type once opened, so the open itself can't be avoided;
    // what must not follow is a read.
    FakeFileSystem replaced;
    replaced.typeOnceOpened = type;
    replaced.content = "would be read";
    runReadFile(replaced, "p");
    EXPECT_EQ(replaced.reads, 0);
  }
}

// ------------------------------------------------------------- content ----

struct ContentRow {
  const char* name;
  std::function<void(FakeFileSystem&)> setUp;
  std::string digested;  // the bytes whose digest the read must give
  std::size_t bufferSize;
};

// N is the size reported for the file. Growing past N adds nothing to the digest, shrinking below
// N is no error, and interrupted calls leave the result unchanged.
TEST(ReadFile, DigestsTheFirstNBytesOfTheFile) {
  const std::string big = [] {
    std::string s;
    // Byte values step by 7, which alone would repeat every 256 bytes. Adding i / 256 shifts each
    // block by one, so byte 0 is 0 and byte 256 is 1, and a block skipped or read twice changes
    // the digest.
    for (int i = 0; i < 100000; ++i) s.push_back(static_cast<char>(i * 7 + i / 256));
    return s;
  }();
  const std::vector<ContentRow> rows = {
      {"a small file", [](auto& fs) { fs.content = "hello\n"; }, "hello\n", 4096},
      {"binary content", [&](auto& fs) { fs.content = big; }, big, 4096},
      {"a buffer smaller than the file", [&](auto& fs) { fs.content = big; }, big, 7},
      {"reads giving a few bytes each",
       [&](auto& fs) {
         fs.content = big.substr(0, 5000);
         // At least 1,667 reads are needed for the 5,000 bytes, so a short read must not be taken
         // for the end of the file.
         fs.maxChunk = 3;
       },
       big.substr(0, 5000), 4096},
      {"the look interrupted",
       [](auto& fs) {
         fs.content = "x";
         fs.statFailures = {EINTR};
       },
       "x", 4096},
      {"open interrupted twice",
       [](auto& fs) {
         fs.content = "x";
         fs.openFailures = {EINTR, EINTR};
       },
       "x", 4096},
      {"fstat interrupted",
       [](auto& fs) {
         fs.content = "x";
         fs.fstatFailures = {EINTR};
       },
       "x", 4096},
      {"read interrupted, then succeeds",
       [](auto& fs) {
         fs.content = "content";
         // The interrupted reads hand out nothing, so the digest is that of the whole content only
         // if the reader asks again.
         fs.readFailures = {EINTR, EINTR, EINTR};
       },
       "content", 4096},
      {"close interrupted: not an error",
       [](auto& fs) {
         fs.content = "content";
         // Together with the check for exactly one close, this row also rules out a retry. On
         // Linux the descriptor is already released when close gives EINTR, and its number may
         // belong to another file by then.
         fs.closeFailures = {EINTR};
       },
       "content", 4096},
      {"an empty file", [](auto& fs) { fs.content = ""; }, "", 4096},
      {"size 0 but bytes to read: none are read",
       [](auto& fs) {
         fs.content = "surprise";
         fs.reportedSize = 0;
       },
       "", 4096},
      {"the file shrank: the bytes up to its new end",
       [&](auto& fs) {
         fs.content = big.substr(0, 40);
         // After 40 bytes a read gives 0, which has to end the loop although 60 of the reported
         // bytes are outstanding.
         fs.reportedSize = 100;
       },
       big.substr(0, 40), 4096},
      {"the file shrank, read in short pieces",
       [&](auto& fs) {
         fs.content = big.substr(0, 40);
         fs.reportedSize = 100;
         // At most 9 bytes a read means at least five reads for the 40 bytes, and then the end of
         // the file before the reported 100.
         fs.maxChunk = 9;
       },
       big.substr(0, 40), 16},
      {"a size of 4 GiB and more is not cut to 32 bits",
       [&](auto& fs) {
         fs.content = big.substr(0, 100);
         // Cut to 32 bits this size would be 10, and the digest would cover only 10 of the 100
         // bytes.
         fs.reportedSize = (off_t{1} << 32) + 10;
       },
       big.substr(0, 100), 4096},
      {"the file grew: only its first N bytes",
       [&](auto& fs) {
         fs.content = big;
         fs.reportedSize = 10;
       },
       big.substr(0, 10), 4096},
      {"the file grew, read through a small buffer",
       [&](auto& fs) {
         fs.content = big;
         // Not a multiple of the buffer: 15 full buffers of 64 make 960 bytes, after which only 40
         // may be asked for.
         fs.reportedSize = 1000;
       },
       big.substr(0, 1000), 64},
  };
  for (const ContentRow& row : rows) {
    SCOPED_TRACE(row.name);
    FakeFileSystem fs;
    row.setUp(fs);
    // The same N the fake reports through stat and fstat.
    const off_t n = fs.reportedSize ? *fs.reportedSize : static_cast<off_t>(fs.content.size());
    const Result r = runReadFile(fs, "p", row.bufferSize);
    ASSERT_FALSE(r.error.has_value()) << renderIOError(*r.error);
    EXPECT_EQ(r.digest->hex(), md5(row.digested).hex());
    EXPECT_EQ(fs.closes, 1);
    // No byte after the N-th is ever asked for.
    for (std::size_t i = 0; i < fs.readRequests.size(); ++i) {
      // Checks the request, not just the result. With a size of 10, a first read asking for 4,096
      // bytes fails here even if the surplus were thrown away later.
      EXPECT_LE(fs.givenBefore[i] + fs.readRequests[i], static_cast<std::size_t>(n))
          << "read " << i << " asks past byte N";
    }
    EXPECT_LE(fs.given, static_cast<std::size_t>(n));
    if (n == 0) {
      EXPECT_EQ(fs.reads, 0) << "size 0 makes no read";
    }
  }
}

TEST(ReadFile, OpensReadOnlyWithoutBecomingAControllingTerminalOrWaiting) {
  FakeFileSystem fs;
  fs.content = "x";
  runReadFile(fs, "some/path");
  ASSERT_EQ(fs.openFlags.size(), 1u);
  const int flags = fs.openFlags[0];
  // The access mode is a field of its own within the flags, not a single bit, so it has to be
  // masked out before comparing.
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(flags & O_NOCTTY);
  // If a FIFO took the file's place after the look, a read-only open without this flag would wait
  // until some writer came.
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_FALSE(flags & (O_CREAT | O_TRUNC | O_APPEND));
  EXPECT_EQ(fs.statPaths, std::vector<std::string>({"some/path"}));
  EXPECT_EQ(fs.openedPaths, std::vector<std::string>({"some/path"}));
  EXPECT_EQ(fs.mayReads, 0) << "a regular file's permission is left to its open";
}

TEST(ReadFile, ThePathStopsAtANulWhileTheErrorNamesTheWholeLine) {
  struct Row {
    std::string line;
    std::string opened;
  };
  // Strings with a NUL inside are given their length, since the literal alone would end at the
  // first NUL: "a\0b" without the 3 would be just "a".
  const Row rows[] = {
      {std::string("a\0b", 3), "a"},
      {std::string("\0", 1), ""},
      {std::string("dir/f\0\0x", 8), "dir/f"},
      {" spaced path \r", " spaced path \r"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // UTF-8 locale: the line's own bytes
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(test::hex(row.line));
    FakeFileSystem fs;
    // Failing at the look is enough to see both sides: the path handed to the system and the line
    // named in the error.
    fs.statFailures = {ENOENT};
    const Result r = runReadFile(fs, row.line);
    ASSERT_EQ(fs.statPaths.size(), 1u);
    // Compared in hex so that NUL bytes and a trailing carriage return are visible in a failure
    // message.
    EXPECT_EQ(test::hex(fs.statPaths[0]), test::hex(row.opened));
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->path, std::optional<std::string>(row.line));
    EXPECT_EQ(renderIOError(*r.error), row.line + ": openBinaryFile: does not exist" + sys(ENOENT));
  }
}

// ------------------------------------------------------- whole lines ----

// Standard error redirected to a pipe for the life of the object.
class CapturedStderr {
 public:
  // The real standard error is duplicated before the pipe takes over descriptor 2; the other way
  // round there would be nothing to go back to.
  CapturedStderr() : pipe_(test::makePipe()), saved_(::dup(2)) { ::dup2(pipe_.write.get(), 2); }
  ~CapturedStderr() { restore(); }

  // Gives what was written since construction. Standard error is put back first, because reading
  // to the end of the pipe only ends once no write end is open, and descriptor 2 is one of them.
  // Nothing empties the pipe before this, so the text has to fit in it.
  std::string finish() {
    restore();
    return test::readAll(pipe_.read.get());
  }

 private:
  void restore() {
    // An empty saved_ marks the work as done, so the destructor does nothing after finish and
    // still restores standard error if a test leaves early.
    if (saved_.get() < 0) return;
    ::dup2(saved_.get(), 2);
    saved_.reset();
    // The second write end, next to descriptor 2.
    pipe_.write.reset();
  }
  test::FdPair pipe_;
  test::Fd saved_;
};

TEST(LineDigester, BlankLinesTouchNoFile) {
  for (const std::string line : {"", " ", "     "}) {
    FakeFileSystem fs;
    test::Utf8Streams streams;
    LineDigester digester(fs, streams.codecs, streams.err);
    const LineDigest d = digester(line);
    EXPECT_TRUE(d.digest == emptyDigest()) << '"' << line << '"';
    EXPECT_EQ(d.text, line);
    // The counters only go up, so a sum of 0 means that none of the calls was made.
    EXPECT_EQ(fs.stats + fs.mayReads + fs.opens + fs.fstats + fs.reads + fs.closes, 0) << '"' << line << '"';
  }
}

// One digester sees the same line twice while the content changes in between. The new digest and
// the second open show that the first result is not reused.
TEST(LineDigester, APathGetsTheDigestOfItsContentEachTimeAnew) {
  FakeFileSystem fs;
  fs.content = "first";
  test::Utf8Streams streams;
  LineDigester digester(fs, streams.codecs, streams.err);
  const std::string line = "\tnot blank";
  LineDigest d = digester(line);
  EXPECT_EQ(d.text, line);
  EXPECT_EQ(d.digest.hex(), md5("first").hex());
  fs.content = "second";
  // Back to the start of the file. Left at 5 after "first", the next read would give only the "d"
  // of "second".
  fs.given = 0;
  d = digester(line);
  EXPECT_EQ(d.digest.hex(), md5("second").hex());
  EXPECT_EQ(fs.opens, 2);
  EXPECT_EQ(fs.closes, 2);
}

// These failures don't reach the caller: the line keeps its text, gets the digest of empty
// content, and one message is written.
TEST(LineDigester, MissingPathsAndNonFilesAreReportedAndCountAsEmpty) {
  struct Row {
    const char* name;
    std::function<void(FakeFileSystem&)> setUp;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"missing", [](auto& fs) { fs.statFailures = {ENOENT}; },
       "Error: nosuch: openBinaryFile: does not exist" + sys(ENOENT) + "\n"},
      {"through a non-directory", [](auto& fs) { fs.statFailures = {ENOTDIR}; },
       "Error: nosuch: openBinaryFile: inappropriate type" + sys(ENOTDIR) + "\n"},
      {"a directory", [](auto& fs) { fs.type = S_IFDIR; },
       "Error: nosuch: openBinaryFile: inappropriate type (is a directory)\n"},
      {"a FIFO", [](auto& fs) { fs.type = S_IFIFO; },
       "Error: nosuch: hFileSize: inappropriate type (not a regular file)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeFileSystem fs;
    row.setUp(fs);
    test::Utf8Streams streams;
    LineDigester digester(fs, streams.codecs, streams.err);
    CapturedStderr err;
    const LineDigest d = digester("nosuch");
    // Nothing here flushes streams.err, so the message must have reached descriptor 2 by the time
    // the digester returned.
    EXPECT_EQ(err.finish(), row.message);
    EXPECT_TRUE(d.digest == emptyDigest());
    EXPECT_EQ(d.text, "nosuch");
  }
}

// The counterpart of the test above: an error that is not tolerated comes out as the exception,
// with no message written as well. A loop of links belongs here although it fails at the same look
// as a missing path.
TEST(LineDigester, OtherFailuresLeaveUnchangedAndWriteNothing) {
  struct Row {
    const char* name;
    std::function<void(FakeFileSystem&)> setUp;
    std::string rendered;
  };
  const std::vector<Row> rows = {
      {"permission denied", [](auto& fs) { fs.openFailures = {EACCES}; },
       "f: openBinaryFile: permission denied" + sys(EACCES)},
      {"a read error",
       [](auto& fs) {
         fs.content = "x";
         fs.readFailures = {EIO};
       },
       "f: hGetBuf: hardware fault" + sys(EIO)},
      {"a loop of links", [](auto& fs) { fs.statFailures = {ELOOP}; },
       "f: openBinaryFile: invalid argument" + sys(ELOOP)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeFileSystem fs;
    row.setUp(fs);
    test::Utf8Streams streams;
    LineDigester digester(fs, streams.codecs, streams.err);
    CapturedStderr err;
    try {
      digester("f");
      // Reached only if nothing was thrown. It marks the test as failed but lets it go on to the
      // check of standard error.
      ADD_FAILURE() << "no IOException";
    } catch (const io::IOException& e) {
      EXPECT_EQ(renderIOError(e.error()), row.rendered);
    }
    EXPECT_EQ(err.finish(), "");
  }
}

}  // namespace
}  // namespace morv::tracking
