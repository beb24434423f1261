#include "engine/freqdict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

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
  void SetUp() override { d = freqdict_create(); ASSERT_NE(d, nullptr); }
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

  freqdict* d = nullptr;
};

using strings = std::vector<std::string>;

TEST_F(FreqdictTest, SharedPrefixesShareNodes) {
  add({"abc"});
  EXPECT_EQ(d->nodecount, 3u);
  add({"ab"});
  EXPECT_EQ(d->nodecount, 3u);
  EXPECT_EQ(d->wordcount, 2u);
  EXPECT_EQ(d->totalcount, 2u);
  EXPECT_EQ(d->nodebytes, 3u * sizeof(fdicnode));
  EXPECT_EQ(freqdict_queryfrequency(d, "ab"), 1u);
  EXPECT_EQ(freqdict_queryfrequency(d, "a"), 0u) << "a prefix node is not a word";
  EXPECT_EQ(freqdict_queryfrequency(d, "abcd"), 0u);
  EXPECT_EQ(freqdict_queryfrequency(d, ""), 0u);
}

TEST_F(FreqdictTest, EmptyWordCountsNothing) {
  EXPECT_EQ(freqdict_add(d, ""), 1);
  EXPECT_EQ(freqdict_add(d, nullptr), 1);
  EXPECT_EQ(d->root, nullptr);
  EXPECT_EQ(d->totalcount, 0u);
  EXPECT_EQ(d->wordcount, 0u);
}

TEST_F(FreqdictTest, SiblingsAscendAsSignedBytes) {
  // 0x80..0xFF are negative as signed bytes and so come first.
  add({"b", "a", "ab", "abc", "\xe9t\xe9", "B", "\x80", "\x7f", "$19", "\xff"});
  EXPECT_EQ(all(), (strings{"\x80", "\xe9t\xe9", "\xff", "$19", "B", "a", "ab", "abc", "b", "\x7f"}));
  for (fdicnode* n = d->root; n->next != nullptr; n = n->next) EXPECT_LT(n->ch, n->next->ch);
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
    uint32_t freq, words, total, nodes;
  };
  const step steps[] = {
      {'+', "abc", 1, 1, 1, 3},
      {'+', "abc", 2, 1, 2, 3},
      {'+', "abd", 1, 2, 3, 4},
      {'-', "abc", 1, 2, 2, 4},
      {'-', "ab", 0, 2, 2, 4},    // only a prefix: nothing changes
      {'x', "zz", 0, 2, 2, 4},    // absent
      {'-', "abc", 0, 1, 1, 3},   // count 1 -> word and its node c go
      {'+', "a", 1, 2, 2, 3},
      {'x', "abd", 0, 1, 1, 1},   // b and d lead to no word any more
      {'+', "abd", 1, 2, 2, 3},
      {'+', "abd", 2, 2, 3, 3},
      {'x', "abd", 0, 1, 1, 1},   // delete removes all of its count
      {'x', "a", 0, 0, 0, 0},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(std::string(1, s.op) + s.word);
    switch (s.op) {
      case '+': ASSERT_EQ(freqdict_add(d, s.word), 1); break;
      case '-': freqdict_subtract(d, s.word); break;
      case 'x': freqdict_deleteword(d, s.word); break;
    }
    EXPECT_EQ(freqdict_queryfrequency(d, s.word), s.freq);
    EXPECT_EQ(d->wordcount, s.words);
    EXPECT_EQ(d->totalcount, s.total);
    EXPECT_EQ(d->nodecount, s.nodes);
    EXPECT_EQ(d->nodebytes, s.nodes * sizeof(fdicnode));
  }
  EXPECT_EQ(d->root, nullptr);
}

TEST_F(FreqdictTest, DeletePrunesOnlyNodesThatLeadNowhere) {
  add({"abc", "abd"});
  fdicnode* b = d->root->child;
  freqdict_deleteword(d, "abc");
  EXPECT_EQ(d->nodecount, 3u);
  EXPECT_EQ(b->child->ch, 'd');
  EXPECT_EQ(b->child->next, nullptr);
  EXPECT_EQ(freqdict_queryfrequency(d, "abd"), 1u);

  // A middle sibling, a first sibling and a last sibling each unlink cleanly.
  add({"abb", "abc", "abe"});
  freqdict_deleteword(d, "abc");
  freqdict_deleteword(d, "abb");
  freqdict_deleteword(d, "abe");
  EXPECT_EQ(all(), (strings{"abd"}));
  EXPECT_EQ(d->nodecount, 3u);

  // A word that ends inside another keeps the longer one's nodes, and the
  // longer one's removal stops at the shorter word.
  add({"ab"});
  freqdict_deleteword(d, "abd");
  EXPECT_EQ(d->nodecount, 2u);
  EXPECT_EQ(all(), (strings{"ab"}));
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
  EXPECT_EQ(d->stemlast->ch, 'b');
  EXPECT_EQ(d->stemfirst, d->root);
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

TEST_F(FreqdictTest, DeleteBranchBooksWhatGoes) {
  add({"ab", "abc", "abc", "abd", "ax", "b"});
  fdicnode* a = d->root;
  fdicnode* b = a->child;  // "ab", with children c and d
  ASSERT_EQ(b->ch, 'b');
  freqdict_deletebranch(d, &b->child);  // c and d with their counts
  EXPECT_EQ(b->child, nullptr);
  EXPECT_EQ(d->wordcount, 3u);
  EXPECT_EQ(d->totalcount, 3u);
  EXPECT_EQ(d->nodecount, 4u);
  EXPECT_EQ(d->nodebytes, 4u * sizeof(fdicnode));
  EXPECT_EQ(all(), (strings{"ab", "ax", "b"}));

  freqdict_deletebranch(d, &d->root);
  EXPECT_EQ(d->root, nullptr);
  EXPECT_EQ(d->wordcount, 0u);
  EXPECT_EQ(d->totalcount, 0u);
  EXPECT_EQ(d->nodecount, 0u);
  EXPECT_EQ(d->nodebytes, 0u);
  EXPECT_EQ(all(), strings{});
  // An emptied dictionary fills again from scratch.
  add({"new"});
  EXPECT_EQ(all(), (strings{"new"}));
  EXPECT_EQ(d->nodecount, 3u);
}

TEST_F(FreqdictTest, DeepAndWideBranchesReleaseWithoutRecursion) {
  // A word of a million bytes and a full 255-wide sibling list below it:
  // releasing either per node on the stack would overflow it.
  std::string deep(1000000, 'q');
  ASSERT_EQ(freqdict_add(d, deep.c_str()), 1);
  std::string wide = "p";
  for (int c = 1; c < 256; ++c) {
    wide.resize(1);
    wide += static_cast<char>(c);
    ASSERT_EQ(freqdict_add(d, wide.c_str()), 1);
  }
  EXPECT_EQ(d->nodecount, 1000000u + 1u + 255u);
  ASSERT_EQ(freqdict_compact(d), 1);  // walks the same depths, without recursion
  EXPECT_EQ(freqdict_queryfrequency(d, deep.c_str()), 1u);
  fdicnode* q = d->root->next;
  ASSERT_EQ(q->ch, 'q');
  freqdict_deletebranch(d, &q->child);  // the 999999 nodes below the first q
  EXPECT_EQ(d->wordcount, 255u);
  EXPECT_EQ(d->nodecount, 1u + 255u + 1u);
  freqdict_deleteword(d, deep.substr(0, 1).c_str());  // not a word: no change
  EXPECT_EQ(d->nodecount, 257u);
  freqdict_deletebranch(d, &d->root->child);  // 255 siblings below "p"
  EXPECT_EQ(d->wordcount, 0u);
  EXPECT_EQ(d->nodecount, 2u);

  // And the same through destroy, on a dictionary still holding them.
  ASSERT_EQ(freqdict_add(d, deep.c_str()), 1);
  freqdict_destroy(&d);
  EXPECT_EQ(d, nullptr);
}

TEST_F(FreqdictTest, CompactKeepsTheWordsAndLaysEachListSideBySide) {
  add({"b", "a", "ab", "abc", "abc", "\xe9", "abd", "ac", "b"});
  freqdict_deleteword(d, "ac");
  const std::vector<std::string> before = all();
  const uint32_t words = d->wordcount, total = d->totalcount, nodes = d->nodecount;
  char w[DICT_WORDMAX + 1];
  freqdict_queryfirstword(d, w);
  freqdict_queryfirstwordwithstem(d, "ab", w);

  ASSERT_EQ(freqdict_compact(d), 1);
  EXPECT_EQ(all(), before);
  EXPECT_EQ(freqdict_queryfrequency(d, "abc"), 2u);
  EXPECT_EQ(freqdict_queryfrequency(d, "b"), 2u);
  EXPECT_EQ(d->wordcount, words);
  EXPECT_EQ(d->totalcount, total);
  EXPECT_EQ(d->nodecount, nodes);
  EXPECT_EQ(d->nodebytes, nodes * sizeof(fdicnode));
  // Every sibling list is one run of adjacent nodes, laid out after the
  // node it hangs from.
  std::vector<fdicnode*> lists{d->root};
  while (!lists.empty()) {
    fdicnode* first = lists.back();
    lists.pop_back();
    for (fdicnode* n = first; n != nullptr; n = n->next) {
      if (n->next != nullptr) {
        EXPECT_EQ(n->next, n + 1);
      }
      if (n->child != nullptr) {
        EXPECT_GT(n->child, n);
        lists.push_back(n->child);
      }
    }
  }
  // Iterations that were running have ended; new ones work.
  freqdict_querynextword(d, w);
  EXPECT_STREQ(w, "");
  freqdict_querynextwordwithstem(d, w);
  EXPECT_STREQ(w, "");
  EXPECT_EQ(withstem("ab"), (strings{"ab", "abc", "abd"}));
  // The laid-out trie takes changes like any other.
  add({"aa", "zz"});
  freqdict_subtract(d, "b");
  freqdict_deleteword(d, "abd");
  EXPECT_EQ(all(), (strings{"\xe9", "a", "aa", "ab", "abc", "b", "zz"}));
  EXPECT_EQ(d->nodecount, 8u);
  freqdict_deletebranch(d, &d->root);
  EXPECT_EQ(freqdict_compact(d), 1) << "an empty dictionary";
  EXPECT_EQ(d->root, nullptr);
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

TEST(FdicnodeTest, DestroyFreesOnlyAnUnlinkedNode) {
  fdicnode* n = fdicnode_create();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->ch, 0);
  EXPECT_EQ(n->count, 0u);
  fdicnode other{};
  n->next = &other;
  fdicnode_destroy(&n);
  EXPECT_NE(n, nullptr) << "a linked node stays";
  n->next = nullptr;
  n->child = &other;
  fdicnode_destroy(&n);
  EXPECT_NE(n, nullptr) << "a node with children stays";
  n->child = nullptr;
  fdicnode_destroy(&n);
  EXPECT_EQ(n, nullptr);
}

// Random adds, subtracts and deletes against a std::map, with a fixed seed.
// Words come from a small alphabet with high bytes so that prefixes collide
// and every pruning path is taken.  After each round the dictionary must
// agree with the model on every count, on the iteration order, and hold
// exactly one node per distinct prefix of the remaining words (no node that
// leads nowhere).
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
    std::set<std::string> prefixes;
    for (const auto& [w, n] : model) {
      want.push_back(w);
      ASSERT_EQ(freqdict_queryfrequency(d, w.c_str()), n) << w;
      for (std::size_t k = 1; k <= w.size(); ++k) prefixes.insert(w.substr(0, k));
    }
    ASSERT_EQ(all(), want);
    ASSERT_EQ(d->wordcount, model.size());
    ASSERT_EQ(d->totalcount, total);
    ASSERT_EQ(d->nodecount, prefixes.size());
    ASSERT_EQ(d->nodebytes, prefixes.size() * sizeof(fdicnode));
    for (int i = 0; i < 50; ++i) {
      const std::string w = randomword();
      auto it = model.find(w);
      ASSERT_EQ(freqdict_queryfrequency(d, w.c_str()), it == model.end() ? 0u : it->second) << w;
    }
  }
}

// A dictionary large enough that its layout lives in a block mapped from the
// system, whose pages the next layout hands back while it copies them out.
// Words freed after a layout leave holes in that block that later adds
// reuse; every layout must still carry every word, count and node over.
TEST_F(FreqdictTest, LayoutsOfALargeChangingDictionaryAgreeWithAMapModel) {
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
    std::set<std::string> prefixes;
    for (const auto& [w, n] : model) {
      want.push_back(w);
      ASSERT_EQ(freqdict_queryfrequency(d, w.c_str()), n) << w;
      for (std::size_t k = 1; k <= w.size(); ++k) prefixes.insert(w.substr(0, k));
    }
    ASSERT_EQ(all(), want);
    ASSERT_EQ(d->wordcount, model.size());
    ASSERT_EQ(d->nodecount, prefixes.size());
  };
  for (int i = 0; i < 12000; ++i) {
    const std::string w = randomword();
    const int times = 1 + static_cast<int>(rng() % 2);
    for (int k = 0; k < times; ++k) ASSERT_EQ(freqdict_add(d, w.c_str()), 1);
    model[w] += times;
  }
  ASSERT_GT(d->nodebytes, 1u << 21) << "the layout must need a mapped block";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(freqdict_compact(d), 1);
    check();
    // Remove about a third of the words, then add new ones into the holes.
    strings gone;
    for (const auto& [w, n] : model) {
      if (rng() % 3 == 0) gone.push_back(w);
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

}  // namespace
