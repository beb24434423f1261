/*
 * Tests the probability dictionary through its C calls and through the fields it keeps: wordcount,
 * totalcount, nodecount, nodebytes, root and mask. Each fixture test gets a fresh dictionary in
 * SetUp and frees it in TearDown. The all and withstem helpers run the first/next iteration until
 * it delivers an empty word, so any word iteration skips shows up as missing from their lists. The
 * last test runs seeded random adds and deletes and checks the dictionary against a std::map after
 * every round. That map is ordered by signedless, which is the order the dictionary's iteration is
 * expected to give.
 */
#include "engine/probdict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Compares bytes as signed char, so any byte of 0x80 or above sorts before ASCII: 0xc3 becomes
// -61, which is less than 'B' (66). This is why "\xc3\xa9t\xc3\xa9" comes first in the test at
// 175.
struct signedless {
  bool operator()(const std::string& a, const std::string& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto x = static_cast<signed char>(a[i]);
      const auto y = static_cast<signed char>(b[i]);
      if (x != y) return x < y;
    }
    // When one word is a prefix of the other, the shorter one sorts first.
    return a.size() < b.size();
  }
};

using strings = std::vector<std::string>;

class ProbdictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d = probdict_create();
    ASSERT_NE(d, nullptr);
  }
  void TearDown() override { probdict_destroy(&d); }

  strings all() {
    strings out;
    char w[DICT_WORDMAX + 1];
    // The loop stops on an empty word, which is what the query writes once nothing is left (see
    // 140-141). Words with probability 0.0 are never delivered.
    for (probdict_queryfirstword(d, w); w[0] != 0; probdict_querynextword(d, w)) out.emplace_back(w);
    return out;
  }

  strings withstem(const char* stem) {
    strings out;
    char w[DICT_WORDMAX + 1];
    for (probdict_queryfirstwordwithstem(d, stem, w); w[0] != 0; probdict_querynextwordwithstem(d, w))
      out.emplace_back(w);
    return out;
  }

  // What nodebytes must say: the slots, the arena and the order held.
  uint32_t held() const {
    // With no root there is no slot table, so it adds nothing. The arena and the order array still
    // count by their capacity.
    return (d->root != nullptr ? (d->mask + 1) * static_cast<uint32_t>(sizeof(pdicnode)) : 0u) + d->arenacap +
           d->ordercap * static_cast<uint32_t>(sizeof(uint32_t));
  }

  probdict* d = nullptr;
};

TEST_F(ProbdictTest, AddReplacesTheProbability) {
  probdict_add(d, "ham", 0.9f);
  probdict_add(d, "ham", 0.2f);
  EXPECT_EQ(probdict_queryprobability(d, "ham"), 0.2f);
  EXPECT_EQ(d->wordcount, 1u);
  // totalcount counts adds, including the one that replaced the probability of "ham".
  EXPECT_EQ(d->totalcount, 2u);
  EXPECT_EQ(d->nodecount, 3u);
  EXPECT_EQ(d->nodebytes, held());
  probdict_add(d, "", 0.5f);
  EXPECT_EQ(d->totalcount, 2u) << "the empty word is ignored";
  EXPECT_EQ(probdict_queryprobability(d, ""), 0.0f);
  EXPECT_EQ(probdict_queryprobability(d, "ha"), 0.0f);
}

TEST_F(ProbdictTest, ZeroProbabilityWordsAreAbsentButKeepTheirSlots) {
  probdict_add(d, "zero", 0.0f);
  EXPECT_EQ(d->wordcount, 1u) << "a new word counts whatever the probability";
  EXPECT_EQ(d->nodecount, 4u);
  EXPECT_EQ(probdict_queryprobability(d, "zero"), 0.0f);
  EXPECT_EQ(all(), strings{});
  // Invisible leaves of 0.0 among real words: iterations step over them.
  probdict_add(d, "a", 0.0f);
  probdict_add(d, "ab", 0.5f);
  probdict_add(d, "abc", 0.0f);
  probdict_add(d, "abd", 0.25f);
  probdict_add(d, "b", 0.0f);
  EXPECT_EQ(all(), (strings{"ab", "abd"}));
  EXPECT_EQ(withstem("abc"), strings{});
  EXPECT_EQ(withstem("ab"), (strings{"ab", "abd"}));
  EXPECT_EQ(withstem("zer"), strings{});
  // Making it nonzero makes it present and counts it once more.
  const uint32_t before = d->wordcount;
  probdict_add(d, "zero", 0.75f);
  EXPECT_EQ(d->wordcount, before + 1);
  EXPECT_EQ(probdict_queryprobability(d, "zero"), 0.75f);
  EXPECT_EQ(all(), (strings{"ab", "abd", "zero"}));
}

TEST_F(ProbdictTest, NanIsAWord) {
  probdict_add(d, "odd", std::nanf(""));
  EXPECT_TRUE(std::isnan(probdict_queryprobability(d, "odd")));
  EXPECT_EQ(all(), (strings{"odd"}));
  const uint32_t total = d->totalcount;
  probdict_deleteword(d, "odd");
  EXPECT_EQ(d->totalcount, total) << "NaN cannot be subtracted";
  // Deleting the only word frees the whole table, so root becomes null.
  EXPECT_EQ(d->root, nullptr);
}

TEST_F(ProbdictTest, DeleteLeavesTheSiblingAndLowersTotalByTheTruncatedProbability) {
  probdict_add(d, "abc", 0.5f);
  probdict_add(d, "abd", 0.7f);
  probdict_add(d, "x", 1.0f);
  ASSERT_EQ(d->totalcount, 3u);
  probdict_deleteword(d, "abc");
  EXPECT_EQ(probdict_queryprobability(d, "abd"), 0.7f);
  EXPECT_EQ(probdict_queryprobability(d, "abc"), 0.0f);
  EXPECT_EQ(d->wordcount, 2u);
  EXPECT_EQ(d->totalcount, 2u) << "3 - 0.5 truncates to 2";
  EXPECT_EQ(d->nodecount, 4u);
  probdict_deleteword(d, "x");
  EXPECT_EQ(d->totalcount, 1u) << "2 - 1.0";
  probdict_deleteword(d, "abd");
  EXPECT_EQ(d->totalcount, 0u);
  // nodecount drops to 0 because nodecount follows the bytes of the words held.
  EXPECT_EQ(d->nodecount, 0u);
  EXPECT_EQ(d->root, nullptr);
  probdict_deleteword(d, "abd");  // absent: nothing
  EXPECT_EQ(d->wordcount, 0u);
}

TEST_F(ProbdictTest, ClearStartsAfresh) {
  probdict_add(d, "one", 0.1f);
  probdict_add(d, "two", 0.2f);
  probdict_clear(d);
  EXPECT_EQ(d->root, nullptr);
  EXPECT_EQ(d->wordcount, 0u);
  EXPECT_EQ(d->totalcount, 2u) << "clear keeps the count of adds";
  char w[DICT_WORDMAX + 1] = "junk";
  probdict_queryfirstword(d, w);
  EXPECT_STREQ(w, "");
  probdict_add(d, "three", 0.3f);
  EXPECT_EQ(all(), (strings{"three"}));
  // 5 is the length of "three", counted from zero after the clear.
  EXPECT_EQ(d->nodecount, 5u);
  EXPECT_EQ(probdict_queryprobability(d, "one"), 0.0f);
}

// Returns the same static 64-byte buffer on every call, overwritten by the next line. fgets reads
// at most 63 bytes, so a longer line arrives over several calls.
char* readline(FILE* f) {
  static char line[64];
  if (std::fgets(line, sizeof line, f) == nullptr) return nullptr;
  line[std::strcspn(line, "\n")] = 0;
  return line;
}

TEST_F(ProbdictTest, StreamWordsStayInvisibleUntilAdded) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("spam\neggs\nham\n", f);
  std::rewind(f);
  probdict_loadfromstream(d, f, readline);
  std::fclose(f);
  EXPECT_EQ(d->wordcount, 3u);
  // Each loaded word counts once in totalcount, as an add would.
  EXPECT_EQ(d->totalcount, 3u);
  // 11 = 4 + 4 + 3, the bytes of "spam", "eggs" and "ham".
  EXPECT_EQ(d->nodecount, 11u);
  EXPECT_EQ(probdict_queryprobability(d, "eggs"), 0.0f);
  EXPECT_EQ(all(), strings{});
  probdict_add(d, "eggs", 0.5f);
  EXPECT_EQ(all(), (strings{"eggs"}));
  EXPECT_EQ(d->nodecount, 11u) << "the add reuses the loaded slot";
}

TEST_F(ProbdictTest, OrderAndLongWordsAsTheFrequencyDictionary) {
  const std::string w256(256, 'w');
  for (const char* w : {"b", "\xc3\xa9t\xc3\xa9", "B", "a", w256.c_str()}) probdict_add(d, w, 0.5f);
  EXPECT_EQ(all(), (strings{"\xc3\xa9t\xc3\xa9", "B", "a", "b", w256}));
  char w[DICT_WORDMAX + 1];
  // n is counted from 1, so 5 is the last of the five words. An n of 6, past the end, gives ""
  // (182).
  probdict_querynthword(d, 5, w);
  EXPECT_EQ(std::string(w), w256);
  EXPECT_EQ(probdict_queryprobability(d, w), 0.5f) << "the delivered word finds itself";
  probdict_querynthwordwithstem(d, 1, "ww", w);
  EXPECT_EQ(std::string(w), w256);
  probdict_querynthword(d, 6, w);
  EXPECT_STREQ(w, "");
}

TEST_F(ProbdictTest, DeleteBranchOnTheRootAndAHiddenCursorWord) {
  const std::string deep(300000, 'd');
  probdict_add(d, deep.c_str(), 0.5f);
  std::string w = "s?";
  for (int c = 1; c < 256; ++c) {
    w[1] = static_cast<char>(c);
    probdict_add(d, w.c_str(), 0.25f);
  }
  // The deep word gives 300000 bytes, plus 2 bytes for each of the 255 "s?" words: 300510.
  EXPECT_EQ(d->nodecount, 300000u + 255u * 2u);
  // A word hidden (set to 0.0) while the iteration waits on it is passed.
  char out[DICT_WORDMAX + 1];
  // 'd' (100) sorts before 's' (115), so the deep word comes first. It is cut to DICT_WORDMAX
  // bytes. "\x80" is -128 as a signed char, the smallest second byte.
  probdict_queryfirstword(d, out);  // the deep word, waits on "s\x80"
  EXPECT_EQ(std::string(out), deep.substr(0, DICT_WORDMAX));
  probdict_add(d, "s\x80", 0.0f);
  probdict_querynextword(d, out);
  // "\x81" (-127) is the next byte after the now hidden "\x80".
  EXPECT_STREQ(out, "s\x81");

  pdicnode* other = nullptr;
  probdict_deletebranch(d, &other);  // no link of this dictionary: nothing
  // 256 = the deep word plus the 255 short words.
  EXPECT_EQ(d->wordcount, 256u);
  probdict_deletebranch(d, &d->root);
  EXPECT_EQ(d->root, nullptr);
  EXPECT_EQ(d->nodecount, 0u);
  EXPECT_EQ(d->nodebytes, 0u);
  EXPECT_EQ(d->wordcount, 0u);
  // 257 = 1 + 255 adds, plus the re-add of "s\x80" at 0.0.
  EXPECT_EQ(d->totalcount, 257u) << "a count of adds, kept";
}

TEST(PdicnodeTest, StandAloneSlot) {
  pdicnode* n = pdicnode_create();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->prob, 0.0f);
  EXPECT_EQ(n->hash, 0u);
  // The destroy call nulls the caller's pointer. The next line shows it also accepts a null
  // argument.
  pdicnode_destroy(&n);
  EXPECT_EQ(n, nullptr);
  pdicnode_destroy(nullptr);
}

// Random adds and deletes against a std::map with a fixed seed:
// probabilities, iteration order, wordcount, the bytes of the words held
// and the memory booked must agree.
TEST_F(ProbdictTest, AgreesWithAMapModel) {
  std::mt19937 rng(7411);
  // The bytes '\x81' and '\xf0' are negative as signed char, so they exercise the signed order
  // against 'x', 'Q' and '$'.
  const char alphabet[] = {'x', 'y', 'Q', '\x81', '\xf0', '$'};
  auto randomword = [&] {
    std::string w(1 + rng() % 5, 'x');
    for (char& c : w) c = alphabet[rng() % sizeof alphabet];
    return w;
  };
  std::map<std::string, float, signedless> present;
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 200; ++i) {
      const std::string w = randomword();
      const unsigned op = rng() % 10;
      if (op < 6) {
        // Probabilities run from 0.001 to 0.999 and are never 0, so every added word stays visible
        // and the model needs no hidden entries.
        const float p = static_cast<float>(1 + rng() % 999) / 1000.0f;
        probdict_add(d, w.c_str(), p);
        present[w] = p;
      } else {
        // Deleting an absent word changes neither side, because map::erase of a missing key does
        // nothing either.
        probdict_deleteword(d, w.c_str());
        present.erase(w);
      }
    }
    SCOPED_TRACE(round);
    strings want;
    for (const auto& [w, p] : present) {
      want.push_back(w);
      ASSERT_EQ(probdict_queryprobability(d, w.c_str()), p) << w;
    }
    ASSERT_EQ(all(), want);
    // wordcount matches the model here only because no word was ever hidden at 0.0.
    ASSERT_EQ(d->wordcount, present.size());
    std::size_t bytes = 0;
    for (const auto& [w, p] : present) bytes += w.size();
    ASSERT_EQ(d->nodecount, bytes);
    ASSERT_EQ(d->nodebytes, held());
  }
}

}  // namespace
