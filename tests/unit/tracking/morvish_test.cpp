// The change filter: the blank-line test, and which lines morvmd5 passes, in
// which order it asks for lines and digests them. Driven by a fake line source
// that "edits the files" as it hands out each line, and a fake digester that
// digests those files.
#include "tracking/morvish.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/io_error.h"
#include "tracking/md5.h"

namespace text::morvish {
namespace {

// ---------------------------------------------------------------- blank ----

TEST(Blank, OnlyTheEmptyTextAndSpacesAreBlank) {
  struct Row {
    std::string text;
    bool blank;
  };
  // Tabs, line ends and other control characters are not blank, even between spaces as in "  \t
  // ". The NUL row needs the count constructor, because a plain "\0" literal would arrive as an
  // empty string.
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

// The script to play and a record of what was asked for. The fakes change it through their
// pointers while the test holds the output sequence, so it must outlive that sequence.
struct World {
  std::vector<Step> script;
  std::size_t given = 0;
  std::map<std::string, std::string> files;
  std::vector<std::string> log;
  std::optional<std::size_t> sourceFailsAt;    // the source raises for this line
  std::optional<std::size_t> digesterFailsAt;  // the digester raises for this line
  std::size_t digested = 0;
};

// The argument comes back as the operation of the caught error, so a test can check which fake
// raised it.
morv::io::IOException failure(const char* what) {
  return morv::io::IOException(morv::io::fixedIOError(morv::io::IOErrorType::HardwareFault, what, ""));
}

// Passed to morvmd5 by value; all of its state sits in the World, so the test still sees the
// progress made by any copy.
struct FakeLines {
  World* w;
  std::optional<std::string_view> operator()() {
    // This comes before the end check and leaves given as it was, so a failing request is not
    // counted as a line read.
    if (w->sourceFailsAt && w->given == *w->sourceFailsAt) {
      w->log.push_back("source fails");
      throw failure("source");
    }
    if (w->given == w->script.size()) {
      w->log.push_back("end");
      return std::nullopt;
    }
    // The file is changed in the same call that hands out the line, so a digest taken before the
    // next request sees this step's content, and one taken later could see the content of a later
    // step.
    const Step& step = w->script[w->given++];
    if (step.content) {
      w->files[step.text] = *step.content;
    } else {
      w->files.erase(step.text);
    }
    w->log.push_back("line " + step.text);
    // A view into script, not a copy. It stays good only while script is left alone, so tests fill
    // script before they call morvmd5.
    return std::string_view(step.text);
  }
};

struct FakeDigester {
  World* w;
  LineDigest operator()(std::string_view line) {
    w->log.push_back("digest " + std::string(line));
    // The count is compared before it is raised, so a limit of 5 lets five digests succeed and
    // fails the sixth. The failed one is logged but not counted.
    if (w->digesterFailsAt && w->digested == *w->digesterFailsAt) throw failure("digest");
    ++w->digested;
    const auto it = w->files.find(std::string(line));
    // No file and an empty file share one digest, so creating an empty file where none was does
    // not count as a change.
    return {line, it == w->files.end() ? emptyDigest() : md5(it->second)};
  }
};

// Runs the whole filter and gives the lines it passes.
std::vector<std::string> passed(World& w) {
  std::vector<std::string> out;
  // The call itself already reads and digests the first line; the loop pulls the rest. Each passed
  // line is copied into out, so the result does not depend on the views.
  auto output = morvmd5(FakeLines{&w}, FakeDigester{&w});
  while (auto line = output.next()) out.emplace_back(*line);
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

TEST(Morvmd5, PassesNewLinesAndLinesWhoseContentChanged) {
  // Each row gives the steps, then the expected output. In "P Q Q", A with P is new and passes, A
  // with Q differs and passes, replacing the stored digest, and the second Q now matches and is
  // dropped: A, A. Had the first digest been kept, the last line would pass as well.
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
    // Holds for dropped lines too: four steps that pass three lines still need four digests, and a
    // line is not digested again when it is given out.
    EXPECT_EQ(w.digested, row.script.size()) << "each line is digested exactly once";
  }
}

TEST(Morvmd5, TheTableKeepsOneEntryPerDistinctText) {
  World w;
  for (int i = 0; i < 50; ++i) w.script.push_back({"A", "P"});
  w.script.push_back({"B", "P"});
  auto output = morvmd5(FakeLines{&w}, FakeDigester{&w});
  // The sequence must be run to its end first, because lines are recorded only as they are asked
  // for.
  while (output.next()) {
  }
  EXPECT_EQ(output.table().size(), 2u);
}

// ------------------------------------------------------ order of effects ----

TEST(Morvmd5, DigestsTheFirstLineDuringTheCallAndLaterLinesOnlyWhenAsked) {
  World w;
  w.script = {{"A", "P"}, {"B", "P"}, {"A", "P"}, {"A", "P"}, {"C", "P"}};
  auto output = morvmd5(FakeLines{&w}, FakeDigester{&w});
  // Nothing has been asked of output yet, but the first line is already read and digested. B must
  // not appear here.
  EXPECT_TRUE(w.log == std::vector<std::string>({"line A", "digest A"})) << show(w.log);

  // Logs each answer beside the entries of the fakes. "out end" marks an empty answer from the
  // sequence, while a plain "end" comes from the line source.
  auto next = [&] {
    auto line = output.next();
    w.log.push_back(line ? "out " + std::string(*line) : "out end");
  };
  next();  // A was digested already: nothing more is read before it is given
  EXPECT_TRUE(w.log == std::vector<std::string>({"line A", "digest A", "out A"})) << show(w.log);
  next();
  next();  // both later A are dropped within this one request
  next();
  // The third request reads A, A and C before it can answer, so no "out" stands between them. The
  // fourth finds the end of the source and answers with nothing.
  EXPECT_TRUE(w.log == std::vector<std::string>({
                           "line A", "digest A", "out A",
                           "line B", "digest B", "out B",
                           "line A", "digest A", "line A", "digest A", "line C", "digest C", "out C",
                           "end", "out end",
                       }))
      << show(w.log);
}

TEST(Morvmd5, EmptyInputDigestsNothing) {
  World w;
  auto output = morvmd5(FakeLines{&w}, FakeDigester{&w});
  // The "end" is logged before next is called, because the call to morvmd5 already asks for the
  // first line.
  EXPECT_TRUE(w.log == std::vector<std::string>({"end"})) << show(w.log);
  EXPECT_EQ(output.next(), std::nullopt);
  EXPECT_EQ(w.digested, 0u);
}

TEST(Morvmd5, AfterTheEndNothingIsDigestedAgain) {
  World w;
  w.script = {{"A", "P"}};
  auto output = morvmd5(FakeLines{&w}, FakeDigester{&w});
  EXPECT_EQ(output.next(), std::optional<std::string_view>("A"));
  EXPECT_EQ(output.next(), std::nullopt);
  // Asking once more after the end is allowed and gives the same empty answer; digested staying at
  // 1 shows that A was not processed again.
  EXPECT_EQ(output.next(), std::nullopt);
  EXPECT_EQ(w.digested, 1u);
}

// ------------------------------------------------------------ failures ----

TEST(Morvmd5, ADigestFailureEndsTheSequenceAfterTheEarlierLines) {
  World w;
  for (int i = 0; i < 8; ++i) w.script.push_back({"L" + std::to_string(i), "P"});
  w.digesterFailsAt = 5;
  std::vector<std::string> out;
  // Stands outside the try block because only L0 is digested in this call. The failure is due at
  // L5, in a later request.
  auto output = morvmd5(FakeLines{&w}, FakeDigester{&w});
  try {
    while (auto line = output.next()) out.emplace_back(*line);
    ADD_FAILURE() << "no failure";
  } catch (const morv::io::IOException& e) {
    EXPECT_EQ(e.error().operation, "digest");
  }
  EXPECT_TRUE(out == std::vector<std::string>({"L0", "L1", "L2", "L3", "L4"})) << show(out);
  // L0 to L5 were handed out, and the digest of L5 failed; L6 and L7 stay unread.
  EXPECT_EQ(w.given, 6u) << "no line after the failing one is read";
}

TEST(Morvmd5, ADigestFailureOnTheFirstLineLeavesTheCall) {
  World w;
  w.script = {{"A", "P"}, {"B", "P"}};
  w.digesterFailsAt = 0;
  // The first line is digested within the call, so its failure leaves morvmd5 itself and no
  // sequence comes into being. B is not read, which keeps given at 1.
  EXPECT_THROW(morvmd5(FakeLines{&w}, FakeDigester{&w}), morv::io::IOException);
  EXPECT_EQ(w.given, 1u);
}

TEST(Morvmd5, AnInputFailureComesAfterTheLinesBeforeIt) {
  World w;
  w.script = {{"A", "P"}, {"A", "P"}, {"B", "P"}, {"C", "P"}};
  // Index 3 is C. The first A passes, the second is dropped and B passes, so the request after B
  // meets the failure with three lines digested and A and B already given out.
  w.sourceFailsAt = 3;
  std::vector<std::string> out;
  auto output = morvmd5(FakeLines{&w}, FakeDigester{&w});
  try {
    while (auto line = output.next()) out.emplace_back(*line);
    ADD_FAILURE() << "no failure";
  } catch (const morv::io::IOException& e) {
    EXPECT_EQ(e.error().operation, "source");
  }
  EXPECT_TRUE(out == std::vector<std::string>({"A", "B"})) << show(out);
  EXPECT_EQ(w.digested, 3u);
}

TEST(Morvmd5, AnInputFailureOnTheFirstLineLeavesTheCall) {
  World w;
  w.script = {{"A", "P"}};
  w.sourceFailsAt = 0;
  // The source fails before it hands out A, so the digester is not reached.
  EXPECT_THROW(morvmd5(FakeLines{&w}, FakeDigester{&w}), morv::io::IOException);
  EXPECT_EQ(w.digested, 0u);
}

// ---------------------------------------------- decision and recording ----

TEST(DecideLine, AgainstTheTableOfTheEarlierLines) {
  const Digest p = md5("P");
  const Digest q = md5("Q");
  DigestTable table;
  // Deciding and recording are separate steps: decideLine only looks, and the table changes only
  // through recordDigest. A line must be decided before it is recorded, or it would match its own
  // digest and be dropped.
  EXPECT_EQ(decideLine({"A", p}, table), Verdict::Pass) << "no entry";
  recordDigest(table, {"A", p});
  EXPECT_EQ(decideLine({"A", p}, table), Verdict::Drop) << "equal entry";
  EXPECT_EQ(decideLine({"A", q}, table), Verdict::Pass) << "different entry";
  // The key is the exact text, so a trailing space makes a different line even with an equal
  // digest.
  EXPECT_EQ(decideLine({"A ", p}, table), Verdict::Pass) << "another text";
  EXPECT_EQ(table.size(), 1u) << "deciding records nothing";

  recordDigest(table, {"A", q});  // replaces
  EXPECT_EQ(decideLine({"A", q}, table), Verdict::Drop);
  // Only the latest digest is kept for a text. Going back to p therefore counts as a change,
  // although A had that digest before.
  EXPECT_EQ(decideLine({"A", p}, table), Verdict::Pass);
  EXPECT_EQ(table.size(), 1u);
  recordDigest(table, {"A", q});  // a dropped line recorded leaves it so
  EXPECT_EQ(decideLine({"A", q}, table), Verdict::Drop);
  // Stops the test here when the entry is absent, since the next line dereferences the pointer.
  ASSERT_NE(table.find("A"), nullptr);
  EXPECT_TRUE(*table.find("A") == q);
}

}  // namespace
}  // namespace text::morvish
