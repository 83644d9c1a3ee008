// The digest table under loads that split its nodes and stretch its records:
// many keys in the orders that split nodes differently, keys that are
// prefixes of each other, every byte value, lengths around the record's
// length encoding and its chunk size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tracking/digest_table.h"
#include "tracking/md5.h"

namespace morv::tracking {
namespace {

std::string shown(const std::string& key) {
  std::string out;
  for (std::size_t i = 0; i < key.size() && i < 40; ++i) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(key[i]));
    out += buf;
  }
  if (key.size() > 40) out += "... (" + std::to_string(key.size()) + " bytes)";
  return out.empty() ? "(empty)" : out;
}

// Every key in [first, last) is found with its own digest, through the
// mutable and the const lookup alike.
void expectAllFound(DigestTable& table, const std::vector<std::string>& keys, std::size_t first,
                    std::size_t last) {
  const DigestTable& constTable = table;
  for (std::size_t i = first; i < last; ++i) {
    const Digest* found = constTable.find(keys[i]);
    ASSERT_NE(found, nullptr) << "key " << shown(keys[i]) << " missing";
    ASSERT_EQ(found->hex(), md5(keys[i]).hex()) << "key " << shown(keys[i]);
    ASSERT_EQ(table.find(keys[i]), found) << "key " << shown(keys[i]);
  }
}

void expectAllAbsent(const DigestTable& table, const std::vector<std::string>& keys,
                     std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    ASSERT_EQ(table.find(keys[i]), nullptr) << "key " << shown(keys[i]) << " found too early";
  }
}

// Inserts keys in the given order, checking the whole table each time the
// size reaches a checkpoint, and that keys not yet inserted are absent.
void insertChecking(DigestTable& table, const std::vector<std::string>& keys) {
  std::size_t checkpoint = 1;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(table.find(keys[i]), nullptr) << "key " << shown(keys[i]) << " found before insert";
    ASSERT_TRUE(table.findOrInsert(keys[i], md5(keys[i])).second);
    ASSERT_EQ(table.size(), i + 1);
    if (i + 1 == checkpoint || i + 1 == keys.size()) {
      expectAllFound(table, keys, 0, i + 1);
      expectAllAbsent(table, keys, i + 1, std::min(keys.size(), i + 1 + 1000));
      checkpoint = checkpoint * 2 + 1;
    }
  }
}

std::vector<std::string> numberedKeys(std::size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  char buf[64];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "/nonexistent/dir/file-%010zu.txt", i * 2);
    keys.emplace_back(buf);
  }
  return keys;
}

enum class Order { Ascending, Descending, Random };

class DigestTableManyKeys : public ::testing::TestWithParam<Order> {};

TEST_P(DigestTableManyKeys, EveryKeyFoundWithItsDigestAndGapsAbsent) {
  std::vector<std::string> keys = numberedKeys(200'000);
  if (GetParam() == Order::Descending) std::reverse(keys.begin(), keys.end());
  if (GetParam() == Order::Random) std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  DigestTable table;
  insertChecking(table, keys);

  // The odd numbers fall between stored keys, in every node of the tree; the
  // stored keys cut short or lengthened by one byte sit next to them.
  char buf[64];
  for (std::size_t i = 0; i <= 400'000; i += 2) {
    std::snprintf(buf, sizeof buf, "/nonexistent/dir/file-%010zu.txt", i + 1);
    ASSERT_EQ(table.find(buf), nullptr) << buf;
  }
  for (std::size_t i = 0; i < keys.size(); i += 97) {
    ASSERT_EQ(table.find(keys[i] + '\0'), nullptr) << keys[i];
    ASSERT_EQ(table.find(std::string_view(keys[i]).substr(0, keys[i].size() - 1)), nullptr)
        << keys[i];
  }
  EXPECT_EQ(table.find(""), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Orders, DigestTableManyKeys,
                         ::testing::Values(Order::Ascending, Order::Descending, Order::Random),
                         [](const auto& info) {
                           switch (info.param) {
                             case Order::Ascending: return std::string("Ascending");
                             case Order::Descending: return std::string("Descending");
                             case Order::Random: return std::string("Random");
                           }
                           return std::string();
                         });

// All 65,793 strings of at most two bytes: the empty key, NUL and 0xFF
// bytes, and every key next to its one-byte prefix.
TEST(DigestTableBytes, EveryStringOfUpToTwoBytes) {
  std::vector<std::string> keys{""};
  for (int a = 0; a < 256; ++a) {
    keys.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      keys.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
  }
  std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
  DigestTable table;
  insertChecking(table, keys);

  for (const char* absent : {"\x00\x00\x00", "\xff\xff\xff", "\x80\x7f\x00", "a\0b"}) {
    EXPECT_EQ(table.find(std::string_view(absent, 3)), nullptr) << shown(std::string(absent, 3));
  }
}

// Chains in which each key is the previous one plus a byte, for bytes that
// compare differently as signed and unsigned, interleaved with each other.
TEST(DigestTableBytes, PrefixChains) {
  std::vector<std::string> keys;
  for (char fill : {'\0', '\x7f', '\x80', '\xff', 'a'}) {
    for (std::size_t n = 1; n <= 300; ++n) keys.push_back(std::string(n, fill));
  }
  keys.push_back("");
  std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
  DigestTable table;
  insertChecking(table, keys);

  for (char fill : {'\0', '\x7f', '\x80', '\xff', 'a'}) {
    EXPECT_EQ(table.find(std::string(301, fill)), nullptr) << shown(std::string(1, fill));
    EXPECT_EQ(table.find(std::string(150, fill) + 'b'), nullptr) << shown(std::string(1, fill));
  }
}

// Lengths around each step of the length encoding, a 100 KB key and one
// larger than a whole chunk, each also followed by a byte and with its last
// byte changed, between many short keys so chunks fill up around them.
TEST(DigestTableBytes, LongKeys) {
  const std::size_t lengths[] = {127,   128,     129,     16'383,    16'384,    16'385,
                                 65'536, 100'000, 100'001, 1'048'576, 2'097'152, 2'097'153};
  std::vector<std::string> keys;
  for (std::size_t n : lengths) {
    keys.push_back(std::string(n, 'x'));
    keys.push_back(std::string(n - 1, 'x') + 'y');
    keys.push_back(std::string(n, 'x') + '\0');
  }
  for (std::size_t i = 0; i < 20'000; ++i) keys.push_back("short-" + std::to_string(i));
  std::shuffle(keys.begin(), keys.end(), std::mt19937(5));
  DigestTable table;
  insertChecking(table, keys);

  for (std::size_t n : {126u, 130u, 99'999u, 100'002u, 2'097'151u}) {
    EXPECT_EQ(table.find(std::string(n, 'x')), nullptr) << n;
  }
  EXPECT_EQ(table.find(std::string(100'000, 'y')), nullptr);
}

// A digest replaced through the slot findOrInsert gives is the one found
// later, after inserts have split the nodes that held it.
TEST(DigestTableReplace, ReplacedDigestSurvivesLaterSplits) {
  std::vector<std::string> keys = numberedKeys(60'000);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(9));
  const std::size_t firstHalf = keys.size() / 2;
  DigestTable table;
  for (std::size_t i = 0; i < firstHalf; ++i) ASSERT_TRUE(table.findOrInsert(keys[i], md5(keys[i])).second);

  for (std::size_t i = 0; i < firstHalf; i += 3) {
    const auto [found, added] = table.findOrInsert(keys[i], Digest{});
    ASSERT_FALSE(added) << keys[i];
    *found = md5("replaced " + keys[i]);
  }
  for (std::size_t i = firstHalf; i < keys.size(); ++i) ASSERT_TRUE(table.findOrInsert(keys[i], md5(keys[i])).second);

  ASSERT_EQ(table.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Digest* found = std::as_const(table).find(keys[i]);
    ASSERT_NE(found, nullptr) << keys[i];
    const bool replaced = i < firstHalf && i % 3 == 0;
    EXPECT_EQ(found->hex(), md5((replaced ? "replaced " : "") + keys[i]).hex()) << keys[i];
  }
}

TEST(DigestTableEmpty, FindsNothing) {
  DigestTable table;
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(""), nullptr);
  EXPECT_EQ(std::as_const(table).find("a"), nullptr);
}

}  // namespace
}  // namespace morv::tracking
