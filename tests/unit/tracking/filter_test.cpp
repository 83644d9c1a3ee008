// The change filter: the blank-line test, which lines filterLines passes, and
// in which order it asks for lines, digests and writes them. Driven by a fake
// line source that "edits the files" as it hands out each line, a fake
// digester that digests those files, and a writer that logs what it gets.
#include "tracking/filter.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/io_error.h"
#include "tracking/md5.h"

namespace morv::tracking {
namespace {

// ---------------------------------------------------------------- blank ----

TEST(Blank, OnlyTheEmptyTextAndSpacesAreBlank) {
  struct Row {
    std::string text;
    bool blank;
  };
  // The NUL row uses the count constructor because the literal "\0" would convert to an empty
  // string, which is blank. The no-break, em and ideographic spaces are spelled as their UTF-8
  // bytes: only the byte 0x20 counts as blank.
  const Row rows[] = {
      {"", true},
      {" ", true},
      {"   ", true},
      {std::string(10000, ' '), true},
      {"\t", false},
      {"\r", false},
      {"\n", false},
      {" a", false},
      {"a ", false},
      {"a", false},
      {"  \t  ", false},
      {"\xC2\xA0", false},        // U+00A0 NO-BREAK SPACE
      {" \xE2\x80\x83", false},   // U+2003 EM SPACE
      {"\xE3\x80\x80", false},    // U+3000 IDEOGRAPHIC SPACE
      {std::string(1, '\0'), false},
      {"\f", false},
      {"\v", false},
  };
  for (const Row& row : rows) {
    // The byte count is printed too, since spaces and control characters are hard to tell apart in
    // a failure message.
    EXPECT_EQ(blank(row.text), row.blank) << "text \"" << row.text << "\" (" << row.text.size()
                                          << " bytes)";
  }
}

// ---------------------------------------------------------- the filter ----

// One input line and what its file holds when the line is handed out:
// nullopt means the file is missing (it then counts as empty content).
struct Step {
  std::string text;
  std::optional<std::string> content;
};

// State shared by the fakes and the test during one run. Nothing resets it: given, digested, files
// and log only carry on from where they are, so each run needs a fresh World.
struct World {
  std::vector<Step> script;
  std::size_t given = 0;
  std::map<std::string, std::string> files;
  std::vector<std::string> log;
  std::optional<std::size_t> sourceFailsAt;    // the source raises for this line
  std::optional<std::size_t> digesterFailsAt;  // the digester raises for this line
  std::size_t digested = 0;
};

// The text in what becomes the error's operation, which the failure test reads back to tell a
// source failure from a digester failure.
morv::io::IOException failure(const char* what) {
  return morv::io::IOException(morv::io::fixedIOError(morv::io::IOErrorType::HardwareFault, what, ""));
}

// Holds only a pointer to the World, so a copy would go on from the same position. The views it
// returns point into script, which must therefore not grow or change while the filter runs.
struct FakeLines {
  World* w;
  std::optional<std::string_view> operator()() {
    // Checked before the end of the script and before given moves on, so given counts only lines
    // really handed out: a failure at 3 leaves given at 3.
    if (w->sourceFailsAt && w->given == *w->sourceFailsAt) {
      w->log.push_back("source fails");
      throw failure("source");
    }
    if (w->given == w->script.size()) {
      w->log.push_back("end");
      return std::nullopt;
    }
    const Step& step = w->script[w->given++];
    if (step.content) {
      w->files[step.text] = *step.content;
    } else {
      // Erasing matters when the same text had content earlier: after X with "data", a missing X
      // must find no file, or its digest would seem unchanged.
      w->files.erase(step.text);
    }
    w->log.push_back("line " + step.text);
    return std::string_view(step.text);
  }
};

struct FakeDigester {
  World* w;
  LineDigest operator()(std::string_view line) {
    // Logged before the failure check, so a failing digest still shows in the log although
    // digested is not raised for it.
    w->log.push_back("digest " + std::string(line));
    if (w->digesterFailsAt && w->digested == *w->digesterFailsAt) throw failure("digest");
    ++w->digested;
    const auto it = w->files.find(std::string(line));
    // An absent file and an empty one give equal digests, which is why the row "missing, then
    // created empty" passes X only once.
    return {line, it == w->files.end() ? emptyDigest() : md5(it->second)};
  }
};

// Runs the whole filter into `out` (each write also logged as "out X").
void run(World& w, std::vector<std::string>& out, DigestTable& table) {
  FakeLines lines{&w};
  FakeDigester digester{&w};
  // The table and out belong to the caller. A test can therefore look at the table after the run,
  // and out still holds the lines written so far when filterLines throws.
  filterLines(
      table, [&] { return lines(); }, [&](std::string_view line) { return digester(line); },
      [&](std::string_view line) {
        out.emplace_back(line);
        w.log.push_back("out " + std::string(line));
      });
}

std::vector<std::string> passed(World& w) {
  std::vector<std::string> out;
  // A new table for each call, so the first appearance of every text in the script has no stored
  // digest and passes.
  DigestTable table;
  run(w, out, table);
  return out;
}

std::string show(const std::vector<std::string>& v) {
  std::string s = "[";
  for (const auto& x : v) s += "\"" + x + "\" ";
  return s + "]";
}

struct FilterRow {
  const char* name;
  std::vector<Step> script;
  std::vector<std::string> expected;
};

TEST(FilterLines, PassesNewLinesAndLinesWhoseContentChanged) {
  // Each row lists the steps, then the lines that must pass. In "a drop between passes", A with 1
  // is new and passes, A with 1 again is dropped, B is new and passes, A with 1 still matches the
  // last A and is dropped, and A with 3 differs and passes, which gives A, B, A.
  const std::vector<FilterRow> rows = {
      {"empty input", {}, {}},
      {"one line", {{"A", "P"}}, {"A"}},
      {"A A unchanged", {{"A", "P"}, {"A", "P"}}, {"A"}},
      {"A B A unchanged: compared with the last A", {{"A", "P"}, {"B", "P"}, {"A", "P"}},
       {"A", "B"}},
      {"P Q P: each compared with the most recent", {{"A", "P"}, {"A", "Q"}, {"A", "P"}},
       {"A", "A", "A"}},
      {"P Q Q: the second replaced the stored digest", {{"A", "P"}, {"A", "Q"}, {"A", "Q"}},
       {"A", "A"}},
      {"A B A B, B changed", {{"A", "P"}, {"B", "P"}, {"A", "P"}, {"B", "Q"}}, {"A", "B", "B"}},
      {"same content under two texts", {{"A", "P"}, {"B", "P"}}, {"A", "B"}},
      {"two empty lines", {{"", std::nullopt}, {"", std::nullopt}}, {""}},
      {"an empty line and two spaces are different texts", {{"", std::nullopt}, {"  ", std::nullopt}},
       {"", "  "}},
      {"X, X and a space, X and CR are different texts",
       {{"X", "P"}, {"X ", "P"}, {"X\r", "P"}, {"X", "P"}}, {"X", "X ", "X\r"}},
      {"many appearances unchanged", std::vector<Step>(100, Step{"A", "P"}), {"A"}},
      {"missing twice", {{"X", std::nullopt}, {"X", std::nullopt}}, {"X"}},
      {"missing, then created empty", {{"X", std::nullopt}, {"X", ""}}, {"X"}},
      {"missing, then created with content", {{"X", std::nullopt}, {"X", "data"}}, {"X", "X"}},
      {"with content, then deleted", {{"X", "data"}, {"X", std::nullopt}}, {"X", "X"}},
      {"a drop between passes", {{"A", "1"}, {"A", "1"}, {"B", "2"}, {"A", "1"}, {"A", "3"}},
       {"A", "B", "A"}},
      {"a NUL makes its own text", {{std::string("a\0b", 3), "P"}, {"a", "P"}},
       {std::string("a\0b", 3), "a"}},
  };
  for (const FilterRow& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.script = row.script;
    const std::vector<std::string> out = passed(w);
    EXPECT_TRUE(out == row.expected) << show(out);
    // A dropped line costs a digest as well, since only the digest shows that the content is
    // unchanged: the row with 100 appearances of A passes one line but digests 100.
    EXPECT_EQ(w.digested, row.script.size()) << "each line is digested exactly once";
  }
}

TEST(FilterLines, TheTableKeepsOneEntryPerDistinctText) {
  World w;
  for (int i = 0; i < 50; ++i) w.script.push_back({"A", "P"});
  w.script.push_back({"B", "P"});
  std::vector<std::string> out;
  DigestTable table;
  run(w, out, table);
  // 51 lines with two distinct texts leave two entries: a repeated text reuses its entry instead
  // of adding one.
  EXPECT_EQ(table.size(), 2u);
}

// ------------------------------------------------------ order of effects ----

TEST(FilterLines, WritesEachPassedLineBeforeTheNextLineIsRead) {
  World w;
  w.script = {{"A", "P"}, {"B", "P"}, {"A", "P"}, {"A", "P"}, {"C", "P"}};
  passed(w);
  // The log fixes the interleaving, which the list of passed lines alone could not show. The two
  // later A lines are digested without an "out", and each "out" stands before the next "line", so
  // no output is held back until more input arrives.
  EXPECT_TRUE(w.log == std::vector<std::string>({
                           "line A", "digest A", "out A",
                           "line B", "digest B", "out B",
                           "line A", "digest A", "line A", "digest A",
                           "line C", "digest C", "out C",
                           "end",
                       }))
      << show(w.log);
}

TEST(FilterLines, EmptyInputDigestsNothing) {
  World w;
  EXPECT_TRUE(passed(w).empty());
  // The source is asked exactly once, and its end is enough to stop the filter.
  EXPECT_TRUE(w.log == std::vector<std::string>({"end"})) << show(w.log);
  EXPECT_EQ(w.digested, 0u);
}

// ------------------------------------------------------------ failures ----

struct FailureRow {
  const char* name;
  // Each row sets exactly one of the two. The check in the catch block relies on this, as it
  // expects "source" whenever sourceFailsAt is set.
  std::optional<std::size_t> sourceFailsAt, digesterFailsAt;
  std::vector<Step> script;
  std::vector<std::string> written;  // before the failure
  std::size_t given, digested;       // lines read and digested in all
};

TEST(FilterLines, AFailureLeavesAtOnceAfterTheEarlierLines) {
  std::vector<Step> eight;
  for (int i = 0; i < 8; ++i) eight.push_back({"L" + std::to_string(i), "P"});
  // With the digester failing at 5, L0 to L4 are digested and written, then L5 is handed out and
  // fails: given is 6, digested 5. With the source failing at 3, the lines A, A and B are read and
  // digested, the second A is dropped, and C is never handed out: given and digested are both 3.
  const std::vector<FailureRow> rows = {
      {"digest fails at line 5", std::nullopt, 5, eight, {"L0", "L1", "L2", "L3", "L4"}, 6, 5},
      {"digest fails at the first line", std::nullopt, 0, eight, {}, 1, 0},
      {"source fails at line 3", 3, std::nullopt, {{"A", "P"}, {"A", "P"}, {"B", "P"}, {"C", "P"}},
       {"A", "B"}, 3, 3},
      {"source fails at the first line", 0, std::nullopt, {{"A", "P"}}, {}, 0, 0},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.script = row.script;
    w.sourceFailsAt = row.sourceFailsAt;
    w.digesterFailsAt = row.digesterFailsAt;
    std::vector<std::string> out;
    DigestTable table;
    try {
      run(w, out, table);
      ADD_FAILURE() << "no failure";
    } catch (const morv::io::IOException& e) {
      EXPECT_EQ(e.error().operation, row.sourceFailsAt ? "source" : "digest");
    }
    EXPECT_TRUE(out == row.written) << show(out);
    EXPECT_EQ(w.given, row.given) << "no line after the failing one is read";
    EXPECT_EQ(w.digested, row.digested);
  }
}

TEST(FilterLines, AFailedWriteLeavesBeforeTheNextLineIsRead) {
  World w;
  w.script = {{"A", "P"}, {"B", "P"}, {"C", "P"}};
  FakeLines lines{&w};
  FakeDigester digester{&w};
  DigestTable table;
  EXPECT_THROW(filterLines(
                   table, [&] { return lines(); },
                   [&](std::string_view line) { return digester(line); },
                   [&](std::string_view line) {
                     // A returns normally, then B throws out of filterLines. By then A and B have
                     // been handed out, so given must be 2; a 3 would mean that C was read after
                     // the failed write.
                     if (line == "B") throw failure("write");
                   }),
               morv::io::IOException);
  EXPECT_EQ(w.given, 2u);
}

}  // namespace
}  // namespace morv::tracking
