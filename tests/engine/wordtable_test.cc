#include "engine/wordtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/crafted_words.h"

namespace {

std::string wordof(const wordtable& t, uint32_t i) { return std::string(t.word(i), t.at(i).length); }

// Every word once, in the order of its first occurrence, with the number of
// its occurrences; NUL bytes are ordinary bytes, the empty word is never
// held.  Enough words to grow the table several times.
TEST(WordtableTest, DistinctWordsInFirstOrderWithTheirCounts) {
  std::mt19937 rng(5);
  wordtable t;
  std::vector<std::string> first;
  std::map<std::string, uint32_t> count;
  const std::string nul("a\0b", 3);
  for (const std::string& w : {std::string("b"), nul, std::string("a"), std::string(""), nul}) {
    ASSERT_TRUE(t.add(w.data(), static_cast<uint32_t>(w.size())));
    if (w.empty()) continue;
    if (count[w]++ == 0) first.push_back(w);
  }
  for (int k = 0; k < 20000; ++k) {
    std::string w(1 + rng() % 6, 'x');
    for (char& c : w) c = static_cast<char>('a' + rng() % 5);
    ASSERT_TRUE(t.add(w.data(), static_cast<uint32_t>(w.size())));
    if (count[w]++ == 0) first.push_back(w);
  }
  ASSERT_GT(first.size(), 1000u);
  ASSERT_EQ(t.size(), first.size());
  for (uint32_t i = 0; i < t.size(); ++i) {
    ASSERT_EQ(wordof(t, i), first[i]) << i;
    ASSERT_EQ(t.at(i).count, count[first[i]]) << first[i];
    ASSERT_EQ(t.at(i).good, 0u);
    ASSERT_EQ(t.at(i).bad, 0u);
  }
}

// An emptied table takes the next mail's words as a new one would, in its
// own order and counts, with none of the last mail's left, in the storage
// it already holds.
TEST(WordtableTest, AnEmptiedTableIsANewOneThatKeepsItsStorage) {
  wordtable used;
  for (int k = 0; k < 3000; ++k) {
    const std::string w = "old" + std::to_string(k % 1000);
    ASSERT_TRUE(used.add(w.data(), static_cast<uint32_t>(w.size())));
  }
  const std::size_t held = used.heldbytes();
  used.clear();
  EXPECT_EQ(used.size(), 0u);
  wordtable fresh;
  for (const char* w : {"next", "old1", "next", "mail", "old999"}) {
    ASSERT_TRUE(used.add(w, static_cast<uint32_t>(std::strlen(w))));
    ASSERT_TRUE(fresh.add(w, static_cast<uint32_t>(std::strlen(w))));
  }
  ASSERT_EQ(used.size(), fresh.size());
  for (uint32_t i = 0; i < used.size(); ++i) {
    EXPECT_EQ(wordof(used, i), wordof(fresh, i));
    EXPECT_EQ(used.at(i).count, fresh.at(i).count);
    EXPECT_EQ(used.at(i).hash, fresh.at(i).hash);
  }
  EXPECT_EQ(used.heldbytes(), held);
  // Emptied again after those few words, which free only their own buckets:
  // a table that still found an old word would count it twice.
  used.clear();
  for (const char* w : {"old1", "mail", "third"}) ASSERT_TRUE(used.add(w, static_cast<uint32_t>(std::strlen(w))));
  ASSERT_TRUE(used.add("mail", 4));
  ASSERT_EQ(used.size(), 3u);
  EXPECT_EQ(wordof(used, 1), "mail");
  EXPECT_EQ(used.at(1).count, 2u);
  EXPECT_EQ(used.at(0).count, 1u);
}

TEST(WordtableTest, OrderIsSignedBytesWithPrefixesFirst) {
  wordtable t;
  const std::vector<std::string> words = {"ab", "a", "\x91x", "B", "abc", "7"};
  for (const std::string& w : words) ASSERT_TRUE(t.add(w.data(), static_cast<uint32_t>(w.size())));
  std::vector<uint32_t> order = {0, 1, 2, 3, 4, 5};
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return t.less(a, b); });
  std::vector<std::string> got;
  for (uint32_t i : order) got.push_back(wordof(t, i));
  EXPECT_EQ(got, (std::vector<std::string>{"\x91x", "7", "B", "a", "ab", "abc"}));
}

// Words crafted to share one hash under an unkeyed function are filed like
// any others: the longest probe stays near that of random words of the
// same number and length, far below the number of words.
TEST(WordtableTest, CraftedWordsKeepProbesShort) {
  const auto crafted = qvaetest::CollidingWords(30000);
  std::mt19937 rng(11);
  wordtable bad, plain;
  for (const std::string& w : crafted) {
    ASSERT_TRUE(bad.add(w.data(), 7));
    std::string r(7, 'a');
    for (char& ch : r) ch = static_cast<char>('a' + rng() % 26);
    ASSERT_TRUE(plain.add(r.data(), 7));
  }
  ASSERT_EQ(bad.size(), crafted.size());
  EXPECT_LT(bad.longestprobe(), 200u);
  EXPECT_LT(bad.longestprobe(), 4 * plain.longestprobe() + 32) << plain.longestprobe();
}

}  // namespace
