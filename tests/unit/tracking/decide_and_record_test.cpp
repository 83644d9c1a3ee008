// decideAndRecord must be decideLine followed by recordDigest, in every case:
// the same verdicts and the same table afterwards.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tracking/morvish.h"

namespace text::morvish {
namespace {

Digest digestOfByte(unsigned char b) {
  Digest d;
  d.bytes[0] = b;
  return d;
}

TEST(DecideAndRecord, MatchesDecideLineThenRecordDigest) {
  // Few texts and few digests, so that repeats with equal and with other
  // digests are both common; enough lines to split the table's nodes.
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back("/some/dir/file-" + std::to_string(i * 7919 % 3001));
  texts.push_back("");
  texts.push_back(std::string("a\0b", 3));

  DigestTable fused, stepwise;
  for (int i = 0; i < 60000; ++i) {
    const std::string& text = texts[rng() % texts.size()];
    const LineDigest line{text, digestOfByte(static_cast<unsigned char>(rng() % 3))};
    const Verdict expected = decideLine(line, stepwise);
    recordDigest(stepwise, line);
    ASSERT_EQ(decideAndRecord(fused, line), expected) << "line " << i << ": " << text;
  }
  ASSERT_EQ(fused.size(), stepwise.size());
  for (const std::string& text : texts) {
    const Digest* a = fused.find(text);
    const Digest* b = stepwise.find(text);
    ASSERT_EQ(a == nullptr, b == nullptr) << text;
    if (a != nullptr) {
      EXPECT_EQ(*a, *b) << text;
    }
  }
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
}  // namespace text::morvish
