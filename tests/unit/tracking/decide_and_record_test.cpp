// decideAndRecord against a plain std::map model of the rule: a line passes
// when its text is new or its digest differs from the recorded one, and the
// table then holds the line's digest, whatever the verdict.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tracking/filter.h"

namespace morv::tracking {
namespace {

Digest digestOfByte(unsigned char b) {
  Digest d;
  d.bytes[0] = b;
  return d;
}

TEST(DecideAndRecord, MatchesAMapModel) {
  // Few texts and few digests, so that repeats with equal and with other
  // digests are both common; enough lines to split the table's nodes.
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back("/some/dir/file-" + std::to_string(i * 7919 % 3001));
  texts.push_back("");
  texts.push_back(std::string("a\0b", 3));

  DigestTable table;
  std::map<std::string, Digest> model;
  for (int i = 0; i < 60000; ++i) {
    const std::string& text = texts[rng() % texts.size()];
    const LineDigest line{text, digestOfByte(static_cast<unsigned char>(rng() % 3))};
    const auto it = model.find(text);
    const Verdict expected = it != model.end() && it->second == line.digest ? Verdict::Drop : Verdict::Pass;
    model[text] = line.digest;
    ASSERT_EQ(decideAndRecord(table, line), expected) << "line " << i << ": " << text;
  }
  ASSERT_EQ(table.size(), model.size());
  for (const auto& [text, digest] : model) {
    const Digest* recorded = table.find(text);
    ASSERT_NE(recorded, nullptr) << text;
    EXPECT_EQ(*recorded, digest) << text;
  }
}

TEST(DecideAndRecord, TheRuleCaseByCase) {
  const Digest p = md5("P");
  const Digest q = md5("Q");
  DigestTable table;
  EXPECT_EQ(decideAndRecord(table, {"A", p}), Verdict::Pass) << "no entry";
  EXPECT_EQ(decideAndRecord(table, {"A", p}), Verdict::Drop) << "equal entry";
  EXPECT_EQ(decideAndRecord(table, {"A ", p}), Verdict::Pass) << "another text";
  EXPECT_EQ(decideAndRecord(table, {"A", q}), Verdict::Pass) << "different entry";
  EXPECT_EQ(decideAndRecord(table, {"A", q}), Verdict::Drop) << "the different digest replaced it";
  EXPECT_EQ(decideAndRecord(table, {"A", p}), Verdict::Pass);
  EXPECT_EQ(table.size(), 2u);
}

TEST(DecideAndRecord, FindOrInsertLeavesAPresentEntryAsItWas) {
  DigestTable table;
  EXPECT_TRUE(table.findOrInsert("k", digestOfByte(1)).second);
  const auto [slot, added] = table.findOrInsert("k", digestOfByte(2));
  EXPECT_FALSE(added);
  EXPECT_EQ(*slot, digestOfByte(1));
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace morv::tracking
