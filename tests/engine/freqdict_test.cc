#include "engine/freqdict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "lib/wordhash.h"
#include "tests/support/crafted_words.h"

namespace {

// Byte strings ordered as the dictionary orders them: bytes compared as
// signed values, a prefix before its extensions.
struct signedless {
  bool operator()(const std::string& a, const std::string& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto x = static_cast<signed char>(a[i]);
      const auto y = static_cast<signed char>(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

class FreqdictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d = freqdict_create();
    ASSERT_NE(d, nullptr);
  }
  void TearDown() override { freqdict_destroy(&d); }

  void add(std::initializer_list<const char*> words) {
    for (const char* w : words) ASSERT_EQ(freqdict_add(d, w), 1) << w;
  }

  std::vector<std::string> all() {
    std::vector<std::string> out;
    char w[DICT_WORDMAX + 1];
    for (freqdict_queryfirstword(d, w); w[0] != 0; freqdict_querynextword(d, w)) out.emplace_back(w);
    return out;
  }

  std::vector<std::string> withstem(const char* stem) {
    std::vector<std::string> out;
    char w[DICT_WORDMAX + 1];
    for (freqdict_queryfirstwordwithstem(d, stem, w); w[0] != 0; freqdict_querynextwordwithstem(d, w))
      out.emplace_back(w);
    return out;
  }

  // What nodebytes must say: the slots, the arena and the order held.
  uint32_t held() const {
    return (d->root != nullptr ? (d->mask + 1) * static_cast<uint32_t>(sizeof(fdicnode)) : 0u) + d->arenacap +
           d->ordercap * static_cast<uint32_t>(sizeof(uint32_t));
  }

  freqdict* d = nullptr;
};

using strings = std::vector<std::string>;

TEST_F(FreqdictTest, AWordAndItsPrefixAreTwoWords) {
  add({"abc"});
  EXPECT_EQ(d->nodecount, 3u);
  add({"ab"});
  EXPECT_EQ(d->nodecount, 5u) << "the bytes of both words";
  EXPECT_EQ(d->wordcount, 2u);
  EXPECT_EQ(d->totalcount, 2u);
  EXPECT_EQ(d->nodebytes, held());
  EXPECT_GE(d->nodebytes, 64 * sizeof(fdicnode));
  EXPECT_EQ(freqdict_queryfrequency(d, "ab"), 1u);
  EXPECT_EQ(freqdict_queryfrequency(d, "a"), 0u) << "a prefix is not a word";
  EXPECT_EQ(freqdict_queryfrequency(d, "abcd"), 0u);
  EXPECT_EQ(freqdict_queryfrequency(d, ""), 0u);
  // The counted form takes bytes without a terminator.
  EXPECT_EQ(freqdict_querylength(d, "abcd", 3), 1u);
  EXPECT_EQ(freqdict_querylength(d, "abcd", 2), 1u);
  EXPECT_EQ(freqdict_querylength(d, "abcd", 1), 0u);
  EXPECT_EQ(freqdict_querylength(d, "abcd", 0), 0u);
  EXPECT_EQ(freqdict_querylength(nullptr, "ab", 2), 0u);
  const char* words[] = {"ab", "x", "abc"};
  const uint32_t lens[] = {2, 1, 3};
  uint32_t counts[3] = {9, 9, 9};
  freqdict_querylengths(nullptr, 3, words, lens, counts);
  EXPECT_EQ(counts[0] + counts[1] + counts[2], 0u) << "a null dictionary answers 0";
  freqdict_querylengths(d, 3, words, lens, counts);
  EXPECT_EQ(counts[0], 1u);
  EXPECT_EQ(counts[1], 0u);
  EXPECT_EQ(counts[2], 1u);
}

TEST_F(FreqdictTest, EmptyWordCountsNothing) {
  EXPECT_EQ(freqdict_add(d, ""), 1);
  EXPECT_EQ(freqdict_add(d, nullptr), 1);
  EXPECT_EQ(d->root, nullptr);
  EXPECT_EQ(d->totalcount, 0u);
  EXPECT_EQ(d->wordcount, 0u);
}

TEST_F(FreqdictTest, IterationAscendsAsSignedBytes) {
  // 0x80..0xFF are negative as signed bytes and so come first.
  add({"b", "a", "ab", "abc", "\xe9t\xe9", "B", "\x80", "\x7f", "$19", "\xff"});
  EXPECT_EQ(all(), (strings{"\x80", "\xe9t\xe9", "\xff", "$19", "B", "a", "ab", "abc", "b", "\x7f"}));
}

TEST_F(FreqdictTest, IterationEndsWithEmptyWordAndStaysEnded) {
  char w[DICT_WORDMAX + 1] = "junk";
  freqdict_queryfirstword(d, w);
  EXPECT_STREQ(w, "") << "empty dictionary";
  add({"b", "a", "ab", "abc"});
  EXPECT_EQ(all(), (strings{"a", "ab", "abc", "b"}));
  EXPECT_EQ(d->wordsdone, 1);
  std::strcpy(w, "junk");
  freqdict_querynextword(d, w);
  EXPECT_STREQ(w, "");
}

TEST_F(FreqdictTest, CountersFollowAddSubtractDelete) {
  struct step {
    char op;  // + add, - subtract, x delete
    const char* word;
    uint32_t freq, words, total, bytes;
  };
  const step steps[] = {
      {'+', "abc", 1, 1, 1, 3}, {'+', "abc", 2, 1, 2, 3}, {'+', "abd", 1, 2, 3, 6},
      {'-', "abc", 1, 2, 2, 6}, {'-', "ab", 0, 2, 2, 6},  // only a prefix: nothing changes
      {'x', "zz", 0, 2, 2, 6},                            // absent
      {'-', "abc", 0, 1, 1, 3},                           // count 1 -> the word goes
      {'+', "a", 1, 2, 2, 4},   {'x', "abd", 0, 1, 1, 1}, {'+', "abd", 1, 2, 2, 4},
      {'+', "abd", 2, 2, 3, 4}, {'x', "abd", 0, 1, 1, 1},  // delete removes all of its count
      {'x', "a", 0, 0, 0, 0},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(std::string(1, s.op) + s.word);
    switch (s.op) {
      case '+':
        ASSERT_EQ(freqdict_add(d, s.word), 1);
        break;
      case '-':
        freqdict_subtract(d, s.word);
        break;
      case 'x':
        freqdict_deleteword(d, s.word);
        break;
    }
    EXPECT_EQ(freqdict_queryfrequency(d, s.word), s.freq);
    EXPECT_EQ(d->wordcount, s.words);
    EXPECT_EQ(d->totalcount, s.total);
    EXPECT_EQ(d->nodecount, s.bytes);
    EXPECT_EQ(d->nodebytes, held());
  }
  EXPECT_EQ(d->root, nullptr) << "an empty dictionary holds no table";
  EXPECT_EQ(d->nodebytes, 0u);
}

TEST_F(FreqdictTest, DeleteLeavesEveryOtherWord) {
  add({"abc", "abd"});
  freqdict_deleteword(d, "abc");
  EXPECT_EQ(d->nodecount, 3u);
  EXPECT_EQ(freqdict_queryfrequency(d, "abd"), 1u);

  // A middle, a first and a last word of a run each go alone.
  add({"abb", "abc", "abe"});
  freqdict_deleteword(d, "abc");
  freqdict_deleteword(d, "abb");
  freqdict_deleteword(d, "abe");
  EXPECT_EQ(all(), (strings{"abd"}));
  EXPECT_EQ(d->nodecount, 3u);

  // A word that ends inside another stays when the longer one goes.
  add({"ab"});
  freqdict_deleteword(d, "abd");
  EXPECT_EQ(d->nodecount, 2u);
  EXPECT_EQ(all(), (strings{"ab"}));
}

// Words whose hashes share a run of slots: removing one from the middle of
// the run must leave every later one findable (the run is shifted back).
TEST_F(FreqdictTest, RemovalInsideACollisionRunKeepsTheRestFindable) {
  std::vector<std::string> words;
  for (int i = 0; i < 48; ++i) words.push_back("w" + std::to_string(i));
  for (const std::string& w : words) ASSERT_EQ(freqdict_add(d, w.c_str()), 1);
  ASSERT_EQ(d->mask + 1, 64u) << "48 words fill three quarters of the first table";
  for (std::size_t k = 0; k < words.size(); k += 2) {
    freqdict_deleteword(d, words[k].c_str());
    for (std::size_t j = 0; j < words.size(); ++j) {
      const bool gone = j % 2 == 0 && j <= k;
      EXPECT_EQ(freqdict_queryfrequency(d, words[j].c_str()), gone ? 0u : 1u)
          << words[j] << " after " << words[k];
    }
  }
}

TEST_F(FreqdictTest, StemIterationStaysInsideTheStem) {
  add({"a", "ab", "abc", "abd", "abda", "ac", "b"});
  EXPECT_EQ(withstem("ab"), (strings{"ab", "abc", "abd", "abda"}));
  EXPECT_EQ(withstem("abc"), (strings{"abc"})) << "a leaf stem must not run on to its siblings";
  EXPECT_EQ(withstem("abd"), (strings{"abd", "abda"}));
  EXPECT_EQ(withstem("a"), (strings{"a", "ab", "abc", "abd", "abda", "ac"}));
  EXPECT_EQ(withstem("x"), strings{});
  EXPECT_EQ(withstem("abx"), strings{});
  EXPECT_EQ(withstem(""), strings{});
  EXPECT_EQ(d->stemdone, 1);
  // The stem iteration leaves the whole-dictionary one alone.
  char w[DICT_WORDMAX + 1];
  freqdict_queryfirstword(d, w);
  EXPECT_STREQ(w, "a");
  withstem("ab");
  freqdict_querynextword(d, w);
  EXPECT_STREQ(w, "ab");
}

TEST_F(FreqdictTest, StemThatIsNotAWordYieldsItsExtensions) {
  add({"abc", "abd", "b"});
  EXPECT_EQ(withstem("ab"), (strings{"abc", "abd"}));
}

TEST_F(FreqdictTest, NthWord) {
  add({"b", "a", "ab", "abc", "abd"});
  char w[DICT_WORDMAX + 1];
  const struct {
    uint32_t n;
    const char* stem;  // nullptr: whole dictionary
    const char* want;
  } cases[] = {
      {0, nullptr, ""}, {1, nullptr, "a"}, {3, nullptr, "abc"}, {5, nullptr, "b"}, {6, nullptr, ""},
      {0, "ab", ""},    {1, "ab", "ab"},   {3, "ab", "abd"},    {4, "ab", ""},     {1, "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " " << (c.stem ? c.stem : "(all)"));
    std::strcpy(w, "junk");
    if (c.stem == nullptr) {
      freqdict_querynthword(d, c.n, w);
    } else {
      freqdict_querynthwordwithstem(d, c.n, c.stem, w);
    }
    EXPECT_STREQ(w, c.want);
  }
  // The whole iteration goes on where it stood before the n-th query.
  freqdict_queryfirstword(d, w);
  freqdict_querynthword(d, 4, w);
  EXPECT_STREQ(w, "abd");
  freqdict_querynextword(d, w);
  EXPECT_STREQ(w, "ab");
}

TEST_F(FreqdictTest, LongWordsComeOutWholeUpTo256Bytes) {
  const std::string w256(256, 'x');
  const std::string w300 = std::string(256, 'y') + std::string(44, 'z');
  add({w256.c_str(), "x", w300.c_str()});
  EXPECT_EQ(freqdict_queryfrequency(d, w256.c_str()), 1u);
  EXPECT_EQ(freqdict_queryfrequency(d, std::string(255, 'x').c_str()), 0u);
  EXPECT_EQ(freqdict_queryfrequency(d, w300.c_str()), 1u);

  char out[DICT_WORDMAX + 2];
  out[DICT_WORDMAX + 1] = '#';  // a guard byte past the 257 the contract allows
  freqdict_queryfirstword(d, out);
  EXPECT_STREQ(out, "x");
  freqdict_querynextword(d, out);
  EXPECT_EQ(std::string(out), w256);
  // Delivered whole, the word finds itself again: what the combining methods
  // do with every word they iterate.
  EXPECT_EQ(freqdict_queryfrequency(d, out), 1u);
  freqdict_querynextword(d, out);
  EXPECT_EQ(std::string(out), w300.substr(0, 256)) << "longer words are cut to their first 256 bytes";
  EXPECT_EQ(out[DICT_WORDMAX + 1], '#');

  EXPECT_EQ(withstem("xxx"), (strings{w256}));
}

TEST_F(FreqdictTest, CursorOnARemovedWordEndsTheIteration) {
  add({"a", "b", "c"});
  char w[DICT_WORDMAX + 1];
  freqdict_queryfirstword(d, w);  // "a"; the cursor waits on "b"
  freqdict_deleteword(d, "b");
  freqdict_querynextword(d, w);
  EXPECT_STREQ(w, "");
  freqdict_queryfirstwordwithstem(d, "c", w);
  freqdict_deleteword(d, "c");
  freqdict_querynextwordwithstem(d, w);
  EXPECT_STREQ(w, "");
  EXPECT_EQ(all(), (strings{"a"}));
}

// Changes while an iteration runs: the word the cursor waits on comes next
// even when words were added before it; a removed cursor word that another
// word extends hands over to the first extension; a stem iteration ends once
// no word has its stem.
TEST_F(FreqdictTest, IterationGoesOnAcrossChanges) {
  char w[DICT_WORDMAX + 1];
  add({"a", "c", "e"});
  freqdict_queryfirstword(d, w);  // "a"; waits on "c"
  add({"b", "d"});
  freqdict_querynextword(d, w);
  EXPECT_STREQ(w, "c") << "b was added behind the cursor";
  freqdict_querynextword(d, w);
  EXPECT_STREQ(w, "d");

  add({"f", "fa", "fb"});
  freqdict_queryfirstword(d, w);
  for (int i = 0; i < 4; ++i) freqdict_querynextword(d, w);
  EXPECT_STREQ(w, "e");  // waits on "f"
  freqdict_deleteword(d, "f");
  freqdict_querynextword(d, w);
  EXPECT_STREQ(w, "fa") << "f had extensions";
  freqdict_querynextword(d, w);
  EXPECT_STREQ(w, "fb");
  freqdict_querynextword(d, w);
  EXPECT_STREQ(w, "");

  add({"x", "xa", "xb"});
  freqdict_queryfirstwordwithstem(d, "x", w);  // "x"; waits on "xa"
  freqdict_deleteword(d, "xb");
  freqdict_querynextwordwithstem(d, w);
  EXPECT_STREQ(w, "xa");
  freqdict_queryfirstwordwithstem(d, "x", w);
  freqdict_deleteword(d, "x");
  freqdict_deleteword(d, "xa");
  freqdict_querynextwordwithstem(d, w);
  EXPECT_STREQ(w, "") << "no word begins with x any more";
}

// Removing most words packs the arena while an iteration waits on one of
// them; the iteration and every count carry over.
TEST_F(FreqdictTest, RemovalsPackTheArenaUnderARunningIteration) {
  std::vector<std::string> words;
  for (int i = 0; i < 2000; ++i) words.push_back("word" + std::to_string(100000 + i));
  for (const std::string& x : words) ASSERT_EQ(freqdict_add(d, x.c_str()), 1);
  ASSERT_EQ(freqdict_add(d, "zzz"), 1);
  char w[DICT_WORDMAX + 1];
  freqdict_queryfirstword(d, w);
  for (int i = 0; i < 1999; ++i) freqdict_querynextword(d, w);
  ASSERT_EQ(std::string(w), words.back());  // waits on "zzz"
  const uint32_t before = d->arenasize;
  for (int i = 0; i < 1900; ++i) freqdict_deleteword(d, words[i].c_str());
  EXPECT_LT(d->arenasize, before / 2) << "the dead bytes went";
  EXPECT_LE(d->deadbytes, d->arenasize);
  freqdict_querynextword(d, w);
  EXPECT_STREQ(w, "zzz");
  for (int i = 1900; i < 2000; ++i) EXPECT_EQ(freqdict_queryfrequency(d, words[i].c_str()), 1u);
  EXPECT_EQ(d->wordcount, 101u);
  EXPECT_EQ(d->nodecount, 100u * 10u + 3u);
}

TEST_F(FreqdictTest, DeleteBranchOnTheRootEmptiesTheDictionary) {
  add({"ab", "abc", "abc", "abd", "ax", "b"});
  fdicnode* other = nullptr;
  freqdict_deletebranch(d, &other);  // no link of this dictionary: nothing
  EXPECT_EQ(d->wordcount, 5u);
  EXPECT_EQ(d->totalcount, 6u);

  freqdict_deletebranch(d, &d->root);
  EXPECT_EQ(d->root, nullptr);
  EXPECT_EQ(d->wordcount, 0u);
  EXPECT_EQ(d->totalcount, 0u);
  EXPECT_EQ(d->nodecount, 0u);
  EXPECT_EQ(d->nodebytes, 0u);
  EXPECT_EQ(all(), strings{});
  EXPECT_EQ(freqdict_queryfrequency(d, "abc"), 0u);
  // An emptied dictionary fills again from scratch.
  add({"new"});
  EXPECT_EQ(all(), (strings{"new"}));
  EXPECT_EQ(d->nodecount, 3u);
}

TEST_F(FreqdictTest, LongWordsKeepTheirLength) {
  // Lengths around the arena's one-byte length limit, and a million bytes.
  for (std::size_t len : {254u, 255u, 256u, 1000000u}) {
    SCOPED_TRACE(len);
    const std::string long_(len, 'q');
    ASSERT_EQ(freqdict_add(d, long_.c_str()), 1);
    ASSERT_EQ(freqdict_add(d, (long_ + "r").c_str()), 1);
    EXPECT_EQ(freqdict_queryfrequency(d, long_.c_str()), 1u);
    EXPECT_EQ(freqdict_queryfrequency(d, long_.substr(1).c_str()), 0u);
    std::vector<std::string> words = all();
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], long_.substr(0, DICT_WORDMAX));
    freqdict_deleteword(d, long_.c_str());
    EXPECT_EQ(freqdict_queryfrequency(d, (long_ + "r").c_str()), 1u);
    freqdict_deleteword(d, (long_ + "r").c_str());
    EXPECT_EQ(d->root, nullptr);
  }
}

TEST_F(FreqdictTest, CompactKeepsWordsCountersAndIterations) {
  add({"b", "a", "ab", "abc", "abc", "\xe9", "abd", "ac", "b"});
  for (int i = 0; i < 100; ++i) add({("tmp" + std::to_string(i)).c_str()});
  for (int i = 0; i < 100; ++i) freqdict_deleteword(d, ("tmp" + std::to_string(i)).c_str());
  freqdict_deleteword(d, "ac");
  const std::vector<std::string> before = all();
  const uint32_t words = d->wordcount, total = d->totalcount, nodes = d->nodecount;
  const uint32_t slots = d->mask + 1;
  char w[DICT_WORDMAX + 1];
  freqdict_queryfirstword(d, w);                // "\xe9", waits on "a"
  freqdict_queryfirstwordwithstem(d, "ab", w);  // "ab", waits on "abc"

  ASSERT_EQ(freqdict_compact(d), 1);
  EXPECT_LT(d->mask + 1, slots) << "the table shrinks to its load";
  EXPECT_EQ(d->deadbytes, 0u);
  EXPECT_EQ(d->nodebytes, held());
  EXPECT_EQ(freqdict_queryfrequency(d, "abc"), 2u);
  EXPECT_EQ(freqdict_queryfrequency(d, "b"), 2u);
  EXPECT_EQ(d->wordcount, words);
  EXPECT_EQ(d->totalcount, total);
  EXPECT_EQ(d->nodecount, nodes);
  // Iterations that were running go on.
  freqdict_querynextword(d, w);
  EXPECT_STREQ(w, "a");
  freqdict_querynextwordwithstem(d, w);
  EXPECT_STREQ(w, "abc");
  EXPECT_EQ(all(), before);
  // The compacted table takes changes like any other.
  add({"aa", "zz"});
  freqdict_subtract(d, "b");
  freqdict_deleteword(d, "abd");
  EXPECT_EQ(all(), (strings{"\xe9", "a", "aa", "ab", "abc", "b", "zz"}));
  EXPECT_EQ(d->nodecount, 12u);
  freqdict_deletebranch(d, &d->root);
  EXPECT_EQ(freqdict_compact(d), 1) << "an empty dictionary";
  EXPECT_EQ(d->root, nullptr);
  EXPECT_EQ(freqdict_compact(nullptr), 0);
}

// A copy is a dictionary of its own, laid out as the original: the same
// changes made to both leave them the same, slot for slot and byte for
// byte, and neither sees the other's. Dead arena bytes and a running
// iteration of the original are carried over or not without harm.
TEST_F(FreqdictTest, CopyTakesChangesAsTheOriginalWould) {
  for (int i = 0; i < 3000; ++i) add({("w" + std::to_string(i % 1700)).c_str()});
  for (int i = 0; i < 300; ++i) freqdict_deleteword(d, ("w" + std::to_string(i * 3)).c_str());
  char w[DICT_WORDMAX + 1];
  freqdict_queryfirstword(d, w);
  freqdict* c = freqdict_copy(d);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->root, d->root);
  EXPECT_NE(c->arena, d->arena);
  auto same = [&](const freqdict* a, const freqdict* b) {
    ASSERT_EQ(a->mask, b->mask);
    EXPECT_EQ(a->used, b->used);
    EXPECT_EQ(a->wordcount, b->wordcount);
    EXPECT_EQ(a->totalcount, b->totalcount);
    EXPECT_EQ(a->nodecount, b->nodecount);
    EXPECT_EQ(a->arenasize, b->arenasize);
    EXPECT_EQ(std::memcmp(a->root, b->root, (a->mask + 1) * sizeof(fdicnode)), 0);
    EXPECT_EQ(std::memcmp(a->arena, b->arena, a->arenasize), 0);
  };
  same(c, d);
  // The same words in the same order into both: a mail's count-in.
  std::vector<std::string> words;
  std::vector<const char*> ptrs;
  std::vector<uint32_t> lens, counts;
  for (int i = 0; i < 5000; ++i) words.push_back("n" + std::to_string(i * 7919 % 6007));
  for (const auto& x : words) {
    ptrs.push_back(x.data());
    lens.push_back(static_cast<uint32_t>(x.size()));
    counts.push_back(1);
  }
  ASSERT_EQ(
      freqdict_addlengths(d, static_cast<uint32_t>(words.size()), ptrs.data(), lens.data(), counts.data()),
      1);
  ASSERT_EQ(
      freqdict_addlengths(c, static_cast<uint32_t>(words.size()), ptrs.data(), lens.data(), counts.data()),
      1);
  same(c, d);
  EXPECT_EQ(c->nodebytes, (c->mask + 1) * static_cast<uint32_t>(sizeof(fdicnode)) + c->arenacap);
  std::vector<std::string> fromcopy;
  for (freqdict_queryfirstword(c, w); w[0] != 0; freqdict_querynextword(c, w)) fromcopy.emplace_back(w);
  EXPECT_EQ(fromcopy, all());
  // Apart from then on.
  freqdict_add(c, "onlyincopy");
  freqdict_subtract(d, "w1");
  EXPECT_EQ(freqdict_queryfrequency(d, "onlyincopy"), 0u);
  EXPECT_EQ(freqdict_queryfrequency(c, "w1"), freqdict_queryfrequency(d, "w1") + 1);
  freqdict_destroy(&c);

  freqdict* empty = freqdict_create();
  freqdict* none = freqdict_copy(empty);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->root, nullptr);
  EXPECT_EQ(none->wordcount, 0u);
  ASSERT_EQ(freqdict_add(none, "a"), 1);
  EXPECT_EQ(freqdict_queryfrequency(none, "a"), 1u);
  EXPECT_EQ(freqdict_queryfrequency(empty, "a"), 0u);
  freqdict_destroy(&none);
  freqdict_destroy(&empty);
  EXPECT_EQ(freqdict_copy(nullptr), nullptr);
}

TEST_F(FreqdictTest, NullDictionaryIsHarmless) {
  char w[DICT_WORDMAX + 1] = "junk";
  EXPECT_EQ(freqdict_add(nullptr, "a"), 0);
  freqdict_subtract(nullptr, "a");
  freqdict_deleteword(nullptr, "a");
  EXPECT_EQ(freqdict_queryfrequency(nullptr, "a"), 0u);
  freqdict_queryfirstword(nullptr, w);
  EXPECT_STREQ(w, "");
  freqdict* none = nullptr;
  freqdict_destroy(&none);
  freqdict_destroy(nullptr);
}

TEST(FdicnodeTest, StandAloneSlot) {
  fdicnode* n = fdicnode_create();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->hash, 0u);
  EXPECT_EQ(n->word, 0u);
  EXPECT_EQ(n->count, 0u);
  fdicnode_destroy(&n);
  EXPECT_EQ(n, nullptr);
  fdicnode_destroy(&n);
  fdicnode_destroy(nullptr);
}

// Random adds, subtracts and deletes against a std::map, with a fixed seed.
// Words come from a small alphabet with high bytes so that prefixes collide
// and the table's runs of slots collide.  After each round the dictionary
// must agree with the model on every count, on the iteration order, and on
// the bytes and memory it books.
TEST_F(FreqdictTest, AgreesWithAMapModel) {
  std::mt19937 rng(20240611);
  const char alphabet[] = {'a', 'b', 'c', 'Z', '\x80', '\xfe', '-'};
  auto randomword = [&] {
    std::string w(1 + rng() % 5, 'a');
    for (char& c : w) c = alphabet[rng() % sizeof alphabet];
    return w;
  };
  std::map<std::string, uint32_t, signedless> model;
  uint32_t total = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 250; ++i) {
      const std::string w = randomword();
      const unsigned op = rng() % 10;
      if (op < 6) {
        ASSERT_EQ(freqdict_add(d, w.c_str()), 1);
        ++model[w];
        ++total;
      } else if (op < 9) {
        freqdict_subtract(d, w.c_str());
        auto it = model.find(w);
        if (it != model.end()) {
          --total;
          if (--it->second == 0) model.erase(it);
        }
      } else {
        freqdict_deleteword(d, w.c_str());
        auto it = model.find(w);
        if (it != model.end()) {
          total -= it->second;
          model.erase(it);
        }
      }
    }
    SCOPED_TRACE(round);
    if (round % 4 == 3) {
      ASSERT_EQ(freqdict_compact(d), 1);
    }
    strings want;
    std::size_t bytes = 0;
    for (const auto& [w, n] : model) {
      want.push_back(w);
      ASSERT_EQ(freqdict_queryfrequency(d, w.c_str()), n) << w;
      bytes += w.size();
    }
    ASSERT_EQ(all(), want);
    ASSERT_EQ(d->wordcount, model.size());
    ASSERT_EQ(d->totalcount, total);
    ASSERT_EQ(d->nodecount, bytes);
    ASSERT_EQ(d->nodebytes, held());
    for (int i = 0; i < 50; ++i) {
      const std::string w = randomword();
      auto it = model.find(w);
      ASSERT_EQ(freqdict_queryfrequency(d, w.c_str()), it == model.end() ? 0u : it->second) << w;
    }
  }
}

// A large dictionary through growth, removals that pack the arena and
// compaction: every word, count and booked byte must carry over.
TEST_F(FreqdictTest, ALargeChangingDictionaryAgreesWithAMapModel) {
  std::mt19937 rng(7);
  const char alphabet[] = {'a', 'e', 'k', 'Q', '\x91', '\xe4', '7'};
  auto randomword = [&] {
    std::string w(6 + rng() % 12, 'a');
    for (char& c : w) c = alphabet[rng() % sizeof alphabet];
    return w;
  };
  std::map<std::string, uint32_t, signedless> model;
  auto check = [&] {
    strings want;
    std::size_t bytes = 0;
    for (const auto& [w, n] : model) {
      want.push_back(w);
      ASSERT_EQ(freqdict_queryfrequency(d, w.c_str()), n) << w;
      bytes += w.size();
    }
    ASSERT_EQ(all(), want);
    ASSERT_EQ(d->wordcount, model.size());
    ASSERT_EQ(d->nodecount, bytes);
    ASSERT_EQ(d->nodebytes, held());
    // The batch query, over batches of every size, present and absent words
    // mixed, each word given by bytes that run on past its length.
    std::vector<std::string> asked;
    std::size_t i = 0;
    for (const auto& [w, n] : model) {
      if (i++ % 3 == 0) asked.push_back(w + "~tail");
      if (i % 7 == 0) asked.push_back(randomword() + "~tail");
    }
    asked.push_back("~tail");  // the empty word
    std::vector<const char*> words;
    std::vector<uint32_t> lens;
    for (const std::string& w : asked) {
      words.push_back(w.c_str());
      lens.push_back(static_cast<uint32_t>(w.size() - 5));
    }
    // Asked once with the words' hashes given, as a mail's word table
    // gives them, and once without.
    std::vector<uint32_t> hashes;
    for (std::size_t k = 0; k < asked.size(); ++k) hashes.push_back(wordhash32(words[k], lens[k]));
    for (const uint32_t* given :
         {static_cast<const uint32_t*>(nullptr), static_cast<const uint32_t*>(hashes.data())}) {
      std::vector<uint32_t> counts(asked.size(), 12345);
      freqdict_querylengths(d, static_cast<uint32_t>(asked.size()), words.data(), lens.data(), counts.data(),
                            given);
      for (std::size_t k = 0; k < asked.size(); ++k) {
        auto it = model.find(asked[k].substr(0, lens[k]));
        ASSERT_EQ(counts[k], it == model.end() ? 0u : it->second) << asked[k];
      }
    }
  };
  for (int i = 0; i < 12000; ++i) {
    const std::string w = randomword();
    const int times = 1 + static_cast<int>(rng() % 2);
    for (int k = 0; k < times; ++k) ASSERT_EQ(freqdict_add(d, w.c_str()), 1);
    model[w] += times;
  }
  ASSERT_GT(d->mask + 1, 8192u) << "the table must have grown many times";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(freqdict_compact(d), 1);
    check();
    // Remove about a third of the words (two thirds in the middle round,
    // which packs the arena), then add new ones.
    strings gone;
    for (const auto& [w, n] : model) {
      if (rng() % 3 == (round == 1 ? 1u : 0u) || (round == 1 && rng() % 2 == 0)) gone.push_back(w);
    }
    for (const std::string& w : gone) {
      if (rng() % 2 == 0) {
        freqdict_deleteword(d, w.c_str());
        model.erase(w);
      } else {
        freqdict_subtract(d, w.c_str());
        if (--model[w] == 0) model.erase(w);
      }
    }
    for (int i = 0; i < 2000; ++i) {
      const std::string w = randomword();
      ASSERT_EQ(freqdict_add(d, w.c_str()), 1);
      ++model[w];
    }
    check();
  }
  ASSERT_EQ(freqdict_compact(d), 1);
  check();
}

// Counting a batch with its counts gives the dictionary that many single
// adds give, word after word: the same words, counts and counters, across
// batches longer than one fetch batch and tables that grow inside one.
TEST_F(FreqdictTest, AddLengthsCountsAsSingleAddsDo) {
  std::mt19937 rng(11);
  const char alphabet[] = {'b', 'o', 'Z', '\x91', '\xe4', '3'};
  freqdict* single = freqdict_create();
  ASSERT_NE(single, nullptr);
  for (uint32_t size : {0u, 1u, 63u, 64u, 65u, 200u, 3000u}) {
    SCOPED_TRACE(size);
    std::vector<std::string> texts;  // each word followed by bytes beyond its length
    std::vector<uint32_t> lens, counts;
    for (uint32_t k = 0; k < size; ++k) {
      std::string w(rng() % 9, 'a');  // the empty word now and then
      for (char& c : w) c = alphabet[rng() % sizeof alphabet];
      texts.push_back(w + "~more");
      lens.push_back(static_cast<uint32_t>(w.size()));
      counts.push_back(k % 17 == 0 ? 0u : 1u + static_cast<uint32_t>(rng() % 3));
    }
    std::vector<const char*> words;
    std::vector<uint32_t> hashes;
    for (const std::string& t : texts) words.push_back(t.c_str());
    for (uint32_t k = 0; k < size; ++k) hashes.push_back(wordhash32(words[k], lens[k]));
    // Every other batch with the words' hashes given, as a word table gives them.
    const uint32_t* given = size % 2 == 1 ? hashes.data() : nullptr;
    ASSERT_EQ(freqdict_addlengths(d, size, words.data(), lens.data(), counts.data(), given), 1);
    for (uint32_t k = 0; k < size; ++k) {
      const std::string w = texts[k].substr(0, lens[k]);
      for (uint32_t n = 0; n < counts[k]; ++n) ASSERT_EQ(freqdict_add(single, w.c_str()), 1);
    }
    ASSERT_EQ(d->wordcount, single->wordcount);
    ASSERT_EQ(d->totalcount, single->totalcount);
    ASSERT_EQ(d->nodecount, single->nodecount);
    ASSERT_EQ(d->nodebytes, held());
    strings got = all();
    strings want;
    char w[DICT_WORDMAX + 1];
    for (freqdict_queryfirstword(single, w); w[0] != 0; freqdict_querynextword(single, w))
      want.emplace_back(w);
    ASSERT_EQ(got, want);
    for (const std::string& x : want) {
      ASSERT_EQ(freqdict_queryfrequency(d, x.c_str()), freqdict_queryfrequency(single, x.c_str())) << x;
    }
  }
  freqdict_destroy(&single);
  const char* one = "x";
  const uint32_t len = 1, count = 1;
  EXPECT_EQ(freqdict_addlengths(nullptr, 1, &one, &len, &count), 0);
  EXPECT_EQ(freqdict_addlengths(d, 0, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(freqdict_addlengths(d, 1, nullptr, &len, &count), 0);
}

// A corpus of words crafted to share one hash under an unkeyed function,
// counted in batches as a folder load does: the table's longest probe stays
// near that of random words, far below the number of words, before and
// after it is laid out anew.
TEST_F(FreqdictTest, CraftedWordsKeepProbesShort) {
  const auto crafted = qvaetest::CollidingWords(30000);
  freqdict* plain = freqdict_create();
  ASSERT_NE(plain, nullptr);
  std::mt19937 rng(3);
  std::vector<std::string> random;
  for (size_t i = 0; i < crafted.size(); ++i) {
    std::string r(7, 'a');
    for (char& ch : r) ch = static_cast<char>('a' + rng() % 26);
    random.push_back(r);
  }
  for (size_t i = 0; i < crafted.size(); i += 64) {
    const char* words[64];
    const char* others[64];
    uint32_t lens[64], counts[64];
    const uint32_t m = static_cast<uint32_t>(std::min<size_t>(64, crafted.size() - i));
    for (uint32_t k = 0; k < m; ++k) {
      words[k] = crafted[i + k].data();
      others[k] = random[i + k].data();
      lens[k] = 7;
      counts[k] = 1;
    }
    ASSERT_EQ(freqdict_addlengths(d, m, words, lens, counts), 1);
    ASSERT_EQ(freqdict_addlengths(plain, m, others, lens, counts), 1);
  }
  EXPECT_EQ(d->wordcount, crafted.size());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "grown" : "laid out");
    EXPECT_LT(freqdict_longestprobe(d), 200u);
    EXPECT_LT(freqdict_longestprobe(d), 4 * freqdict_longestprobe(plain) + 32)
        << freqdict_longestprobe(plain);
    ASSERT_EQ(freqdict_compact(d), 1);
    ASSERT_EQ(freqdict_compact(plain), 1);
  }
  EXPECT_EQ(freqdict_querylength(d, crafted.back().data(), 7), 1u);
  EXPECT_EQ(freqdict_longestprobe(nullptr), 0u);
  freqdict_destroy(&plain);
}

}  // namespace
