// The table of last digests, through its public contract only: find by exact
// text, insert of a new text, and replacing through what find gives.
#include "tracking/digest_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace morv::tracking {
namespace {

// A distinct digest for each number.
Digest digestOf(std::size_t i) {
  Digest d;
  for (std::size_t k = 0; k < 16; ++k) {
    // Byte k is byte k % 4 of the number, XORed with k. For i = 1 the digest begins 1, 1, 2, 3, 5.
    // The low 32 bits of i are all there, so smaller numbers than 2^32 give different digests.
    d.bytes[k] = static_cast<unsigned char>(((i >> (8 * (k % 4))) & 0xFF) ^ k);
  }
  return d;
}

TEST(DigestTable, AnEmptyTableFindsNothing) {
  const DigestTable table;
  EXPECT_EQ(table.find(""), nullptr);
  EXPECT_EQ(table.find("a"), nullptr);
  EXPECT_EQ(table.size(), 0u);
}

// Each key is looked up before its own insert, with the earlier ones already stored, so a
// comparison that stops at a NUL or ignores length finds a neighbour too early.
TEST(DigestTable, KeysAreExactTexts) {
  // Prefixes of each other, NUL bytes, high bytes, spaces and line ends.
  const std::vector<std::string> keys = {
      "",
      "a",
      "ab",
      "abc",
      "abd",
      "b",
      " ",
      "  ",
      "a ",
      "a\r",
      "a\t",
      std::string("\0", 1),
      std::string("\0\0", 2),
      std::string("a\0", 2),
      std::string("a\0b", 3),
      std::string("a\0c", 3),
      "\x7F",
      "\x80",
      "\xFF",
      "\xFF\xFF",
      "a\xC3\xA9",
      "a\xC3\xA8",
      "A",
  };
  DigestTable table;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(table.find(keys[i]), nullptr) << "key " << i << " before its insert";
    ASSERT_TRUE(table.findOrInsert(keys[i], digestOf(i)).second);
  }
  EXPECT_EQ(table.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Digest* d = std::as_const(table).find(keys[i]);
    ASSERT_NE(d, nullptr) << "key " << i;
    EXPECT_TRUE(*d == digestOf(i)) << "key " << i;
  }
  for (const std::string& absent :
       {std::string("abcd"), std::string("ac"), std::string("\0\0\0", 3), std::string("a\0b\0", 4),
        std::string("\xFE"), std::string("   "), std::string("B")}) {
    EXPECT_EQ(table.find(absent), nullptr) << "absent key of " << absent.size() << " bytes";
  }
}

TEST(DigestTable, ADigestIsReplacedThroughItsSlot) {
  DigestTable table;
  ASSERT_TRUE(table.findOrInsert("k", digestOf(1)).second);
  ASSERT_TRUE(table.findOrInsert("k2", digestOf(2)).second);
  // The key exists, so nothing is added and the result points at the stored digest. Writing
  // through it must change "k" alone.
  const auto [d, added] = table.findOrInsert("k", digestOf(9));
  ASSERT_FALSE(added);
  *d = digestOf(3);
  EXPECT_TRUE(*table.find("k") == digestOf(3));
  EXPECT_TRUE(*table.find("k2") == digestOf(2));
  EXPECT_EQ(table.size(), 2u);
}

TEST(DigestTable, TheKeyIsCopied) {
  DigestTable table;
  std::string key = "temporary";
  ASSERT_TRUE(table.findOrInsert(key, digestOf(7)).second);
  // A table that kept only a view of the caller's string would now see the new text.
  key.assign("overwritten");
  EXPECT_EQ(table.find("overwritten"), nullptr);
  ASSERT_NE(table.find("temporary"), nullptr);
  EXPECT_TRUE(*table.find("temporary") == digestOf(7));
}

TEST(DigestTable, AHundredThousandKeysInRandomOrder) {
  constexpr std::size_t kCount = 100000;
  std::vector<std::size_t> order(kCount);
  for (std::size_t i = 0; i < kCount; ++i) order[i] = i;
  // A fixed seed, so a failure can be repeated with the same standard library.
  std::mt19937 rng(20240611);
  std::shuffle(order.begin(), order.end(), rng);

  auto keyOf = [](std::size_t i) {
    // Varied lengths and shared prefixes: "path/<i>" and sometimes longer.
    std::string k = "path/" + std::to_string(i);
    // For i = 3 this gives "path/3///x", and for i = 51, a multiple of 17, "path/51x". Whatever
    // follows the number is not a digit, so keys of different numbers stay distinct.
    if (i % 3 == 0) k += std::string(i % 17, '/') + "x";
    if (i % 5 == 0) k.push_back('\0');
    return k;
  };

  DigestTable table;
  for (std::size_t i : order) ASSERT_TRUE(table.findOrInsert(keyOf(i), digestOf(i)).second);
  EXPECT_EQ(table.size(), kCount);

  // Counted and checked once at the end, so a broken table gives two failures rather than up to
  // 100,000.
  std::size_t missing = 0, wrong = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    const Digest* d = table.find(keyOf(i));
    if (d == nullptr) {
      ++missing;
    } else if (!(*d == digestOf(i))) {
      ++wrong;
    }
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(wrong, 0u);
  // The prefix shared by the stored keys, and the first number past the last one.
  EXPECT_EQ(table.find("path/"), nullptr);
  EXPECT_EQ(table.find("path/100000"), nullptr);
}

}  // namespace
}  // namespace morv::tracking
