// The change filter's main road, run on the real binary: which lines pass, which are dropped, what
// counts as the line's key and its path, and the line-by-line behaviour on a pipe.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

using namespace std::string_literals;


// Files "a" and "b" with different contents, the usual ground of the cases below.
void filesAB(const TempDir& d) {
  d.write("a", "content of a\n");
  d.write("b", "content of b\n");
}

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST(MainRoad, LinesPassOnFirstAppearanceAndWhenTheirContentChanged) {
  const std::vector<Case> cases = {
      {"empty input", "", nullptr, "", "", 0},
      {"one line", "a\n", filesAB, "a\n", "", 0},
      {"a line twice, file unchanged", "a\na\n", filesAB, "a\n", "", 0},
      {"a line fifty times, file unchanged", repeat("a\n", 50), filesAB, "a\n", "", 0},
      {"A B A: compared with the last A, not the line before", "a\nb\na\n", filesAB, "a\nb\n", "", 0},
      {"A B A B B A", "a\nb\na\nb\nb\na\n", filesAB, "a\nb\n", "", 0},
      {"same content under two names: both are first appearances", "a\nc\na\nc\n",
       [](const TempDir& d) {
         d.write("a", "same");
         d.write("c", "same");
       },
       "a\nc\n", "", 0},
      {"an empty file, then a blank line: different keys", "e\n\ne\n\n",
       [](const TempDir& d) { d.write("e", ""); }, "e\n\n", "", 0},
      {"a name outside ASCII", "\xc3\xa9t\xc3\xa9\n\xc3\xa9t\xc3\xa9\n",
       [](const TempDir& d) { d.write("\xc3\xa9t\xc3\xa9", "summer"); }, "\xc3\xa9t\xc3\xa9\n", "", 0},
      {"an absolute path and the relative one are different keys", "a\n./a\na\n./a\n", filesAB,
       "a\n./a\n", "", 0},
      {"a symbolic link reads its target", "l\nl\n",
       [](const TempDir& d) {
         filesAB(d);
         d.symlink("a", "l");
       },
       "l\n", "", 0},
  };
  for (const auto& c : cases) expectCase(c);
}

// A blank line (empty or spaces only) opens no file: with no file of that name present, an opened
// path would show up as an "Error: " line. Lines of different lengths are different keys.
TEST(MainRoad, BlankLinesOpenNoFileAndAreKeyedByTheirText) {
  const std::vector<Case> cases = {
      {"an empty line", "\n", nullptr, "\n", "", 0},
      {"two empty lines", "\n\n", nullptr, "\n", "", 0},
      {"two spaces", "  \n", nullptr, "  \n", "", 0},
      {"empty line, two spaces, empty line", "\n  \n\n", nullptr, "\n  \n", "", 0},
      {"spaces of three lengths, each twice", " \n  \n   \n   \n  \n \n", nullptr, " \n  \n   \n", "", 0},
      {"blank lines among files", "a\n\na\n\n", filesAB, "a\n\n", "", 0},
      {"a tab is not blank: it is opened as a path", "\t\n", nullptr, "\t\n", missingError("\t"), 0},
      {"a lone CR is not blank", "\r\n", nullptr, "\r\n", missingError("\r"), 0},
      {"a no-break space is not blank", "\xc2\xa0\n", nullptr, "\xc2\xa0\n", missingError("\xc2\xa0"), 0},
      {"a space before a name is kept in the path", " a\n", filesAB, " a\n", missingError(" a"), 0},
  };
  for (const auto& c : cases) expectCase(c);
}

TEST(MainRoad, CarriageReturnAndTrailingSpaceBelongToTheLine) {
  auto withVariants = [](const TempDir& d) {
    d.write("a", "same");
    d.write("a\r", "same");
    d.write("a ", "same");
  };
  const std::vector<Case> cases = {
      {"a, a CR, a space: three keys", "a\na\r\na \na\na\r\na \n", withVariants, "a\na\r\na \n", "", 0},
      {"CRLF input: the CR stays in the path", "a\r\n", filesAB, "a\r\n", missingError("a\r"), 0},
      {"a trailing space stays in the path", "a \n", filesAB, "a \n", missingError("a "), 0},
      {"CRLF line twice: one output line, written with its CR", "a\r\na\r\n", withVariants, "a\r\n", "", 0},
  };
  for (const auto& c : cases) expectCase(c);
}

TEST(MainRoad, LastLineWithoutLineFeedCounts) {
  const std::vector<Case> cases = {
      {"only a line without LF", "a", filesAB, "a\n", "", 0},
      {"two lines, the last without LF", "a\nb", filesAB, "a\nb\n", "", 0},
      {"repeated last line without LF is dropped", "a\na", filesAB, "a\n", "", 0},
      {"a final LF adds no empty line", "a\n", filesAB, "a\n", "", 0},
      {"a blank last line without LF", "a\n  ", filesAB, "a\n  \n", "", 0},
  };
  for (const auto& c : cases) expectCase(c);
}

// The path handed to the file system ends at a NUL; the key is the whole line.
TEST(MainRoad, NulEndsThePathButNotTheKey) {
  const std::vector<Case> cases = {
      {"a\\0b reads the file a", "a\0b\n"s, filesAB, "a\0b\n"s, "", 0},
      {"a\\0b and a are different keys", "a\0b\na\na\0c\na\0b\na\n"s, filesAB, "a\0b\na\na\0c\n"s, "", 0},
  };
  for (const auto& c : cases) expectCase(c);
}

TEST(MainRoad, StandardInputFromAFileOrTheNullDevice) {
  TempDir dir;
  filesAB(dir);
  dir.write("list", "a\nb\na\n");
  RunOptions o;
  o.cwd = dir.path();
  o.in = Input::file(dir / "list");
  Result r = run(o);
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();

  o.in = Input::devNull();
  r = run(o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
}

// The file of a line changes between two appearances of the line. The program reads lines on demand,
// so the test waits for the first appearance to be handled before it changes the file; a sentinel
// line "s" after the second appearance shows whether that one was dropped.
struct Change {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  std::optional<std::string> after;
  bool secondPasses;
};

TEST(MainRoad, AFileCreatedChangedOrDeletedBetweenTwoAppearances) {
  const std::vector<Change> cases = {
      {"unchanged", "P", "P", false},
      {"rewritten with the same bytes", "P", "P", false},
      {"changed", "P", "Q", true},
      {"emptied", "P", "", true},
      {"grown by one byte", "P", "PP", true},
      {"created with content", std::nullopt, "P", true},
      {"created empty: same digest as a missing file", std::nullopt, "", false},
      {"deleted", "P", std::nullopt, true},
      {"empty file deleted: same digest as a missing file", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("s", "sentinel");
    if (c.before) dir.write("x", *c.before);
    std::string wantErr = c.before ? "" : missingError("x");
    if (!c.after) wantErr += missingError("x");
    RunOptions o;
    o.cwd = dir.path();
    o.interact = [&](Session& s) {
      ASSERT_TRUE(s.write("x\n"));
      ASSERT_TRUE(s.waitStdout("x\n")) << "first appearance of x";
      if (c.after) {
        dir.write("x", *c.after);
      } else {
        dir.remove("x");
      }
      ASSERT_TRUE(s.write("x\ns\n"));
      s.waitStdout(c.secondPasses ? "x\nx\ns\n" : "x\ns\n");
    };
    const Result r = run(o);
    EXPECT_EQ(r.out, c.secondPasses ? "x\nx\ns\n" : "x\ns\n") << "case \"" << c.name << "\"";
    EXPECT_EQ(r.err, wantErr) << "case \"" << c.name << "\"";
    EXPECT_TRUE(r.exited && r.status == 0) << "case \"" << c.name << "\": " << r.describe();
  }
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Sends the probe line "p<n>" (an existing file seen for the first time, so it passes) and waits
// for it on standard output: every line sent before it has then been handled, dropped ones too.
void probe(Session& s, const TempDir& dir, int n) {
  const std::string name = "p" + std::to_string(n);
  dir.write(name, name);
  ASSERT_TRUE(s.write(name + "\n"));
  ASSERT_TRUE(s.waitUntil([&] { return endsWith(s.out(), name + "\n"); }, "probe line " + name));
}

// Each appearance of a is compared with its most recent appearance only, and by content alone: not by
// size, not by modification time. The file is rewritten in place before each appearance.
TEST(MainRoad, EachAppearanceIsComparedWithTheMostRecentOneByContent) {
  enum class Mtime { AsWritten, KeptFromFirst, Moved };
  struct Row {
    const char* name;
    std::vector<std::string> contents;  // content of a at each appearance
    std::vector<bool> passes;           // which appearances are written
    Mtime mtime = Mtime::AsWritten;
  };
  const std::string big(3 << 20, 'x');
  std::string bigLast = big, bigFirst = big;
  bigLast.back() = 'y';
  bigFirst.front() = 'y';
  const std::vector<Row> rows = {
      {"P Q P", {"P", "Q", "P"}, {true, true, true}},
      {"P Q Q", {"P", "Q", "Q"}, {true, true, false}},
      {"P P Q", {"P", "P", "Q"}, {true, false, true}},
      {"P P P", {"P", "P", "P"}, {true, false, false}},
      {"P Q P Q", {"P", "Q", "P", "Q"}, {true, true, true, true}},
      {"same size and time, other bytes", {"aaaa", "bbbb", "aaaa"}, {true, true, true}, Mtime::KeptFromFirst},
      {"only the time changes", {"aaaa", "aaaa"}, {true, false}, Mtime::Moved},
      {"3 MiB file, unchanged", {big, big}, {true, false}},
      {"3 MiB file, last byte changed", {big, bigLast}, {true, true}},
      {"3 MiB file, first byte changed", {big, bigFirst}, {true, true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::string want;
    RunOptions o;
    o.cwd = dir.path();
    o.interact = [&](Session& s) {
      timespec first{};
      for (size_t i = 0; i < row.contents.size(); ++i) {
        dir.write("a", row.contents[i]);
        if (i == 0) first = dir.mtime("a");
        if (row.mtime == Mtime::KeptFromFirst) dir.setMtime("a", first);
        if (row.mtime == Mtime::Moved) dir.setMtime("a", {first.tv_sec + 100 * static_cast<time_t>(i), 0});
        ASSERT_TRUE(s.write("a\n"));
        probe(s, dir, static_cast<int>(i));
        if (row.passes[i]) want += "a\n";
        want += "p" + std::to_string(i) + "\n";
      }
    };
    const Result r = run(o);
    EXPECT_EQ(r.out, want) << "case \"" << row.name << "\"";
    EXPECT_EQ(r.err, "") << "case \"" << row.name << "\"";
    EXPECT_TRUE(r.exited && r.status == 0) << "case \"" << row.name << "\": " << r.describe();
  }
}

// A link is read through to its target: retargeting it to a file of the same content changes nothing,
// changing the target's content does.
TEST(MainRoad, ASymbolicLinkIsComparedByItsTargetsContent) {
  TempDir dir;
  dir.write("a", "same");
  dir.write("b", "same");
  dir.symlink("a", "l");
  RunOptions o;
  o.cwd = dir.path();
  o.interact = [&](Session& s) {
    ASSERT_TRUE(s.write("l\n"));
    probe(s, dir, 0);
    dir.remove("l");
    dir.symlink("b", "l");
    ASSERT_TRUE(s.write("l\n"));
    probe(s, dir, 1);
    dir.write("b", "other");
    ASSERT_TRUE(s.write("l\n"));
    probe(s, dir, 2);
  };
  const Result r = run(o);
  EXPECT_EQ(r.out, "l\np0\np1\nl\np2\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
}

// A regular file whose size is 0 is empty content even when reading it would give bytes: /proc/uptime
// gives other bytes each time it is read, yet its second appearance is dropped.
TEST(MainRoad, ARegularFileOfSizeZeroIsEmptyContent) {
  struct stat st {};
  if (::stat("/proc/uptime", &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) {
    GTEST_SKIP() << "needs /proc/uptime, a regular file of size 0 whose content changes over time";
  }
  TempDir dir;
  RunOptions o;
  o.cwd = dir.path();
  o.interact = [&](Session& s) {
    ASSERT_TRUE(s.write("/proc/uptime\n"));
    probe(s, dir, 0);
    s.idle(Millis(50));  // uptime counts in hundredths of a second: its text has changed by now
    ASSERT_TRUE(s.write("/proc/uptime\n"));
    probe(s, dir, 1);
  };
  const Result r = run(o);
  EXPECT_EQ(r.out, "/proc/uptime\np0\np1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
}

// A writer that sends one line and waits for its output before sending the next is served line by
// line: no output waits for more input, a dropped line writes nothing and the program waits on.
TEST(MainRoad, ServesAPipeWriterOneLineAtATime) {
  TempDir dir;
  Session s(dir, filesAB);
  ASSERT_TRUE(s.write("a\n"));
  ASSERT_TRUE(s.waitStdout("a\n")) << "the first line's output before any further input";
  ASSERT_TRUE(s.write("a\n"));
  s.idle(Millis(200));
  EXPECT_EQ(s.out(), "a\n") << "a dropped line writes nothing";
  EXPECT_FALSE(s.ended()) << "the program waits for the next line";
  ASSERT_TRUE(s.write("b"));
  s.idle(Millis(200));
  EXPECT_EQ(s.out(), "a\n") << "a line is not handled before its LF (or the end of input)";
  ASSERT_TRUE(s.write("\n"));
  ASSERT_TRUE(s.waitStdout("a\nb\n"));
  ASSERT_TRUE(s.write("a\n"));
  ASSERT_TRUE(s.write("b"));
  s.closeStdin();
  ASSERT_TRUE(s.waitExit());
  const Result r = s.finish();
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
}
}  // namespace
}  // namespace e2e
