/*
 * Tests the bffr byte buffer: its cursor rules, how its capacity grows, how each edit places the
 * cursor, its string queries, saving and loading files, and the single stderr line that each
 * misuse writes. Most tests build buffers with make, run one operation, and then compare content,
 * bffr_pos and capacity against a table of cases. The helper intact is called after each change to
 * check the shared invariants. The last test runs thousands of random edits against a std::string
 * model and checks the same properties after every step.
 */
#include "lib/buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib/owners.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::string_literals;

// Reads b->end bytes from base, so embedded NULs count and the result comes from the length field
// rather than a terminator; a buffer with end 0 gives an empty string.
std::string content(const bffr* b) { return std::string(b->base, static_cast<size_t>(b->end)); }

// Builds a buffer holding `bytes` (NULs allowed) with the cursor at `cursor`
// (the last byte when -1 and not empty).
bffr_ptr make(const std::string& bytes, int cursor = -1, uint32_t capacity = 4) {
  // Each bffr_nextstor appends one byte and moves the cursor onto it, so without a cursor argument
  // the cursor ends on the last byte. For empty bytes no goto runs and the cursor stays at -1, as
  // EmptyBufferState expects. The small default capacity makes longer inputs grow the buffer.
  bffr_ptr b(bffr_create(capacity));
  for (char c : bytes) bffr_nextstor(b.get(), c);
  // The return value of bffr_goto is ignored, so an out-of-range cursor in a case table leaves the
  // cursor on the last byte rather than failing here.
  if (cursor >= 0) bffr_goto(b.get(), cursor);
  return b;
}

// The invariants every operation keeps: cursor, zero-filled tail, and the
// length never reaching capacity - 1 between operations.
::testing::AssertionResult intact(const bffr* b) {
  // Checked first so that a broken cursor is reported before the length and tail checks.
  if (!bffr_valid(b)) return ::testing::AssertionFailure() << "cursor invariant broken";
  // Widened to 64 bits so that end + 2 cannot wrap; for example, capacity 8 allows end up to 6.
  if (static_cast<uint64_t>(b->end) + 2 > b->capacity)
    return ::testing::AssertionFailure() << "length " << b->end << " capacity " << b->capacity;
  // Every byte from end to capacity must be NUL, so the content is NUL-terminated and no old bytes
  // survive past the end.
  for (uint32_t i = static_cast<uint32_t>(b->end); i < b->capacity; ++i) {
    if (b->base[i] != '\0') return ::testing::AssertionFailure() << "tail byte " << i << " not NUL";
  }
  return ::testing::AssertionSuccess();
}

// The capacity byte-by-byte appending reaches from `initial` for `len` bytes.
uint32_t doubled(uint32_t initial, size_t len) {
  // Example: initial 4 and len 3 gives 5 > 4, doubling to 8, and 5 > 8 is false, so the result is
  // 8, matching the strcpy of "abc" below. Initial 8 and len 7 gives 16.
  uint32_t cap = initial;
  while (len + 2 > cap) cap *= 2;
  return cap;
}

// A scratch directory under the build tree for file transfer tests.
class BffrFileTest : public testing::Test {
 protected:
  // An assertion that fails in SetUp skips the test body, so no file test runs without a
  // directory.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string path(const char* name) { return dir_ + "/" + name; }
  qvaetest::TempDir tmp_;
  // Members are initialised in declaration order, so tmp_ must stay above dir_; otherwise path()
  // would be read from an unconstructed object.
  const std::string dir_ = tmp_.path();
};

TEST(BffrTest, CapacityDoublesWhenLengthReachesCapacityMinusOne) {
  bffr_ptr b(bffr_create(4));
  ASSERT_TRUE(b);
  bffr_strcpy(b.get(), "abc");
  EXPECT_EQ(bffr_size(b.get()), 3u);
  EXPECT_EQ(b->capacity, 8u);
  EXPECT_EQ(bffr_pos(b.get()), 2);

  // Each append path reaches exactly the capacity of byte-wise appending,
  // with the tail zero-filled at every length.
  struct Path {
    const char* name;
    // Each path appends the given run of 'y' bytes to x by a different route; only the length is
    // compared across paths, not the content.
    std::function<void(bffr*, const std::string&)> append;
  } paths[] = {
      {"nextstor",
       [](bffr* x, const std::string& s) {
         for (char c : s) bffr_nextstor(x, c);
       }},
      {"strcat", [](bffr* x, const std::string& s) { bffr_strcat(x, s.c_str()); }},
      {"memcat",
       [](bffr* x, const std::string& s) {
         EXPECT_EQ(bffr_memcat(x, s.data(), static_cast<uint32_t>(s.size())), 1);
       }},
      {"cat",
       [](bffr* x, const std::string& s) {
         // The source is built separately at capacity 4, so its own growth does not affect x.
         bffr_ptr src = make(s);
         bffr_cat(x, src.get());
       }},
      {"insrt",
       [](bffr* x, const std::string& s) {
         // bffr_insrt puts its NUL gap at the cursor and pushes the cursor byte right. The gap
         // therefore lands before the last byte, which is fine because only size and capacity are
         // checked.
         bffr_seekend(x);
         bffr_insrt(x, static_cast<uint32_t>(s.size()));
       }},
  };
  // 3 is not a power of two, so capacities 6, 12 and so on test the doubling rule itself. With
  // initial 2, the first byte alone already doubles capacity to 4.
  for (uint32_t initial : {2u, 3u, 4u, 64u}) {
    for (const auto& p : paths) {
      // A chunk of 61 must cross several doublings in one call. For example, from initial 4 at len
      // 1 it reaches len 62 with capacity 64, because 62 + 2 is not greater than 64.
      for (size_t chunk : {1u, 5u, 61u}) {
        SCOPED_TRACE(std::string(p.name) + " initial " + std::to_string(initial) + " chunk " +
                     std::to_string(chunk));
        bffr_ptr x(bffr_create(initial));
        bffr_nextstor(x.get(), 'x');
        size_t len = 1;
        while (len < 300) {
          p.append(x.get(), std::string(chunk, 'y'));
          len += chunk;
          ASSERT_EQ(bffr_size(x.get()), len);
          ASSERT_EQ(x->capacity, doubled(initial, len));
          ASSERT_TRUE(intact(x.get()));
        }
      }
    }
  }
}

TEST(BffrTest, GrowthBoundaryIsExact) {
  // Capacity 8 holds 6 bytes; the seventh doubles it at once.
  bffr_ptr b(bffr_create(8));
  // 6 + 2 = 8 does not exceed capacity 8, so no growth happens yet.
  for (int i = 0; i < 6; ++i) bffr_nextstor(b.get(), 'a');
  EXPECT_EQ(b->capacity, 8u);
  // Returns 1 for success even when no growth is needed.
  EXPECT_EQ(bffr_growasneeded(b.get()), 1);
  EXPECT_EQ(b->capacity, 8u);
  // 7 + 2 = 9 > 8, so the seventh byte doubles the capacity to 16.
  bffr_nextstor(b.get(), 'a');
  EXPECT_EQ(b->capacity, 16u);
  // bffr_grow doubles unconditionally, whatever the length.
  EXPECT_EQ(bffr_grow(b.get()), 1);
  EXPECT_EQ(b->capacity, 32u);
  EXPECT_TRUE(intact(b.get()));
  EXPECT_EQ(content(b.get()), "aaaaaaa");
}

TEST(BffrTest, EmptyBufferState) {
  bffr_ptr b(bffr_create(4));
  // An empty buffer keeps its cursor at -1, yet bffr_athead reports 0 here; it reports 1 only with
  // the cursor on byte 0 of content, as CursorMovesAndPeeks shows.
  EXPECT_EQ(bffr_pos(b.get()), -1);
  EXPECT_EQ(bffr_atend(b.get()), 1);
  EXPECT_EQ(bffr_athead(b.get()), 0);
  EXPECT_EQ(bffr_reset(b.get()), 0);
  EXPECT_EQ(bffr_recl(b.get()), 0);
  EXPECT_EQ(bffr_reclnext(b.get()), 0);
  EXPECT_EQ(bffr_seqrecl(b.get()), 0);
  EXPECT_EQ(bffr_pos(b.get()), -1);
  EXPECT_EQ(bffr_isempty(b.get()), 1);
  EXPECT_EQ(bffr_isnull(b.get()), 1);
  EXPECT_EQ(bffr_strlen(b.get()), 0u);
  // 255 is also the value the misuse cases expect from the two comparison functions.
  EXPECT_EQ(bffr_strisub(b.get(), ""), 255);
  EXPECT_EQ(bffr_strsub(b.get(), "x"), 255);
  EXPECT_EQ(bffr_strstr(b.get(), ""), -1);
  // The zero tail is not content, so searching for NUL finds nothing and the cursor does not move.
  EXPECT_EQ(bffr_seekchar(b.get(), '\0'), 0);
  EXPECT_EQ(bffr_goto(b.get(), 0), 0);
  EXPECT_STREQ(bffr_head(b.get()), "");
}

TEST(BffrTest, NextPastTheEndAppendsANul) {
  bffr_ptr b = make("ab");
  // Stepping past the last byte appends a NUL and moves onto it: size becomes 3 while bffr_strlen
  // still stops at 2.
  bffr_next(b.get());
  EXPECT_EQ(content(b.get()), "ab\0"s);
  EXPECT_EQ(bffr_pos(b.get()), 2);
  EXPECT_EQ(bffr_size(b.get()), 3u);
  EXPECT_EQ(bffr_strlen(b.get()), 2u);
  EXPECT_EQ(bffr_atnul(b.get()), 1);
  EXPECT_TRUE(intact(b.get()));

  // From capacity 2, the first byte needs 1 + 2 = 3, so the buffer grows to 4. The single NUL
  // counts as null like an empty buffer, but not as empty.
  bffr_ptr e(bffr_create(2));
  bffr_next(e.get());
  EXPECT_EQ(content(e.get()), "\0"s);
  EXPECT_EQ(bffr_pos(e.get()), 0);
  EXPECT_EQ(bffr_isnull(e.get()), 1);
  EXPECT_EQ(bffr_isempty(e.get()), 0);
  EXPECT_TRUE(intact(e.get()));
}

// bffr_seqrecl returns the cursor byte and advances, but at the last byte it stays put and returns
// that byte again.
TEST(BffrTest, SequentialRecallReportsTheEndOneCallLate) {
  bffr_ptr b = make("ab");
  ASSERT_EQ(bffr_reset(b.get()), 1);
  EXPECT_EQ(bffr_seqrecl(b.get()), 'a');
  EXPECT_EQ(bffr_seqrecl(b.get()), 'b');
  EXPECT_EQ(bffr_seqrecl(b.get()), 'b');
  EXPECT_EQ(bffr_size(b.get()), 2u);  // recalling never extends

  // The reader pattern: test the latch, then take a byte.
  struct Case {
    std::string text;
  } cases[] = {{"ab"}, {"x"}, {"a\0\xFF"s}, {"line\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    bffr_ptr r = make(c.text);
    bffr_reset(r.get());
    std::string taken;
    std::vector<int> latch;
    // The guard bounds the loop, so a latch that never sets fails the test instead of hanging it.
    for (int guard = 0; guard < 100; ++guard) {
      int t = bffr_attail(r.get());
      latch.push_back(t);
      if (t) break;
      taken += static_cast<char>(bffr_seqrecl(r.get()));
    }
    EXPECT_EQ(taken, c.text);
    // For "ab" the latch reads 0 before 'a', 0 before 'b', then 1: it flips only after the last
    // byte is taken, which is why the reader tests it before each take.
    std::vector<int> want(c.text.size(), 0);
    want.push_back(1);
    EXPECT_EQ(latch, want);
  }

  // A reset rearms the latch.
  bffr_reset(b.get());
  // bffr_reset clears tailmark, so the same buffer can be read again from byte 0.
  EXPECT_EQ(b->tailmark, 0);
  EXPECT_EQ(bffr_attail(b.get()), 0);
}

TEST(BffrTest, SequentialStoreOverwritesFromTheStart) {
  // After a reset, the first bffr_seqstor writes at cursor 0 without moving; each later call moves
  // on one byte and writes there. Past the end it appends, so "xyz" becomes "ABCD".
  bffr_ptr b = make("xyz");
  bffr_reset(b.get());
  bffr_seqstor(b.get(), 'A');
  bffr_seqstor(b.get(), 'B');
  EXPECT_EQ(content(b.get()), "ABz");
  EXPECT_EQ(bffr_pos(b.get()), 1);
  bffr_seqstor(b.get(), 'C');
  bffr_seqstor(b.get(), 'D');
  EXPECT_EQ(content(b.get()), "ABCD");
  EXPECT_TRUE(intact(b.get()));

  // On an empty buffer sequential stores append, and firststore is left at 0 afterwards.
  bffr_ptr e(bffr_create(4));
  bffr_seqstor(e.get(), 'A');
  bffr_seqstor(e.get(), 'B');
  EXPECT_EQ(content(e.get()), "AB");
  EXPECT_EQ(e->firststore, 0);
}

TEST(BffrTest, InsertGapSeekItAndInlay) {
  bffr_ptr b = make("abcd", 2);
  // Inserting 3 at cursor 2 moves "cd" right and leaves the cursor on the first NUL of the gap.
  ASSERT_EQ(bffr_insrt(b.get(), 3), 1);
  EXPECT_EQ(content(b.get()), "ab\0\0\0cd"s);
  EXPECT_EQ(bffr_pos(b.get()), 2);
  EXPECT_TRUE(intact(b.get()));
  bffr_goto(b.get(), 0);
  // Searches forward from 0 and stops on the first gap byte at index 2.
  EXPECT_EQ(bffr_seeknul(b.get()), 1);
  EXPECT_EQ(bffr_pos(b.get()), 2);
  bffr_goto(b.get(), 2);
  // The inlay overwrites the gap starting at the cursor and leaves the cursor on the last byte
  // written (index 4).
  bffr_strinlay(b.get(), "XYZ");
  EXPECT_EQ(content(b.get()), "abXYZcd");
  EXPECT_EQ(bffr_pos(b.get()), 4);
  // The terminating NUL is never found.
  EXPECT_EQ(bffr_seeknul(b.get()), 0);
  EXPECT_EQ(bffr_pos(b.get()), 4);
}

TEST(BffrTest, InsertWithEmbeddedNuls) {
  struct Case {
    std::string text;
    int cursor;
    uint32_t n;
    std::string want;
    int want_cursor;
  } cases[] = {
      {"", -1, 3, "\0\0\0"s, 0},         {"", -1, 0, "", -1},
      {"a\0b"s, 1, 2, "a\0\0\0b"s, 1},   {"a\0b"s, 0, 1, "\0a\0b"s, 0},
      {"\xFF\0"s, 1, 1, "\xFF\0\0"s, 1},
  };
  // Two edge cases here: an empty buffer given 3 becomes three NULs with the cursor at 0, and
  // inserting 0 changes nothing yet still returns 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " n=" + std::to_string(c.n));
    bffr_ptr b = make(c.text, c.cursor);
    EXPECT_EQ(bffr_insrt(b.get(), c.n), 1);
    EXPECT_EQ(content(b.get()), c.want);
    EXPECT_EQ(bffr_pos(b.get()), c.want_cursor);
    EXPECT_TRUE(intact(b.get()));
  }
}

TEST(BffrTest, InlayAtPositionZeroWritesAtTheCursor) {
  // A gap at the very start: the inlay must fill it whatever the state of
  // the sequential-store flag.
  for (int firststore : {0, 1}) {
    SCOPED_TRACE(firststore);
    bffr_ptr b = make("abc", 0);
    b->firststore = firststore;
    bffr_insrt(b.get(), 2);
    bffr_strinlay(b.get(), "XY");
    EXPECT_EQ(content(b.get()), "XYabc");
    EXPECT_EQ(bffr_pos(b.get()), 1);
  }
  // Bytes beyond the end are appended.
  bffr_ptr t = make("ab", 1);
  // "ab" with the cursor on 'b': the inlay overwrites 'b' and appends the rest, giving "aXYZ" with
  // a zero tail intact.
  bffr_strinlay(t.get(), "XYZ");
  EXPECT_EQ(content(t.get()), "aXYZ");
  EXPECT_TRUE(intact(t.get()));
  // On an empty buffer nothing happens and nothing is reported.
  bffr_ptr e(bffr_create(4));
  // Unlike the misuse cases, an inlay on an empty buffer writes nothing to stderr.
  testing::internal::CaptureStderr();
  bffr_strinlay(e.get(), "XY");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(bffr_isempty(e.get()), 1);
}

TEST(BffrTest, DeleteClosesUpAndPlacesTheCursor) {
  struct Case {
    std::string text;
    int cursor;
    uint32_t n;
    std::string want;
    int want_cursor;
  } cases[] = {
      {"abc", 1, 10, "a", 0},         {"a", 0, 1, "", -1},       {"abcd", 1, 2, "ad", 1},
      {"abcd", 3, 1, "abc", 2},       {"abcd", 0, 0, "abcd", 0}, {"a\0b\0c"s, 1, 2, "a\0c"s, 1},
      {"\0\0\xFF"s, 0, 2, "\xFF", 0}, {"", -1, 3, "", -1},
  };
  // Deletion starts at the cursor and stops at the end, so "abc" at 1 with n 10 leaves "a". The
  // cursor keeps its index but is pulled back to the new last byte, or to -1 when nothing is left;
  // deleting 0 bytes, or from an empty buffer, still returns 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " at " + std::to_string(c.cursor));
    bffr_ptr b = make(c.text, c.cursor);
    EXPECT_EQ(bffr_dele(b.get(), c.n), 1);
    EXPECT_EQ(content(b.get()), c.want);
    EXPECT_EQ(bffr_pos(b.get()), c.want_cursor);
    EXPECT_TRUE(intact(b.get()));
  }
}

TEST(BffrTest, ElimRemovesEveryOccurrence) {
  struct Case {
    std::string text;
    int cursor;
    char c;
    int removed;
    std::string want;
    int want_cursor;
  } cases[] = {
      {"axxbx", 0, 'x', 3, "ab", 0},
      {"axxbx", 4, 'x', 3, "ab", 1},
      {"axxbx", 1, 'x', 3, "ab", 1},
      {"a\0b\0"s, 2, '\0', 2, "ab", 1},
      {"xxx", 1, 'x', 3, "", -1},
      {"abc", 2, 'z', 0, "abc", 2},
      {"\xFF"
       "a\xFF"s,
       0, '\xFF', 2, "a", 0},
      {"", -1, 'x', 0, "", -1},
  };
  // The return value is the number of bytes removed. The cursor keeps its index, clamped to the
  // new last byte: "axxbx" with the cursor at 4 becomes "ab" with the cursor at 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " without " + testing::PrintToString(c.c));
    bffr_ptr b = make(c.text, c.cursor);
    EXPECT_EQ(bffr_elim(b.get(), c.c), c.removed);
    EXPECT_EQ(content(b.get()), c.want);
    EXPECT_EQ(bffr_pos(b.get()), c.want_cursor);
    EXPECT_TRUE(intact(b.get()));
  }
}

TEST(BffrTest, SplitAtFirstDelimiter) {
  struct Case {
    std::string text;
    int result;
    std::string left;
    std::string right;
  } cases[] = {
      {"key=a=b", 2, "key", "a=b"},   {"key=", 1, "key", ""}, {"", 0, "", ""},
      {"novalue", 1, "novalue", ""},  {"=v", 2, "", "v"},     {"k\0y=a\0b"s, 2, "k\0y"s, "a\0b"s},
      {"\xFF=\0"s, 2, "\xFF", "\0"s},
  };
  // The cases show a result of 0 for empty input, 2 when anything follows the first '=', and 1
  // otherwise (for example "key=" and "novalue"). Only the first delimiter splits, and NULs pass
  // through unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    bffr_ptr src = make(c.text);
    // Both outputs start with other content, to show that split replaces it rather than appending
    // to it.
    bffr_ptr left = make("old left");
    bffr_ptr right = make("old right");
    EXPECT_EQ(bffr_split(src.get(), left.get(), '=', right.get()), c.result);
    EXPECT_EQ(content(left.get()), c.left);
    EXPECT_EQ(content(right.get()), c.right);
    EXPECT_EQ(content(src.get()), c.text);
    for (const bffr* out : {left.get(), right.get()}) {
      EXPECT_TRUE(intact(out));
      // Both parts come back reset, ready for the sequential readers.
      EXPECT_EQ(bffr_pos(out), out->end ? 0 : -1);
      if (out->end) {
        EXPECT_EQ(out->firststore, 1);
      }
    }
  }
}

TEST(BffrTest, CopyCatAndPutKeepEmbeddedNuls) {
  const std::string text = "a\0b\xFF\0"s;
  bffr_ptr src = make(text, 2);
  bffr_ptr dst = make("a much longer old content");
  // The copy takes the source's length and cursor, replacing a longer old content completely.
  bffr_copy(dst.get(), src.get());
  EXPECT_EQ(content(dst.get()), text);
  EXPECT_EQ(bffr_pos(dst.get()), 2);
  EXPECT_TRUE(intact(dst.get()));

  // Copying 100 bytes into capacity 2 requires the destination to grow, and intact then checks its
  // tail.
  bffr_ptr small(bffr_create(2));
  bffr_ptr big = make(std::string(100, 'q'));
  bffr_copy(small.get(), big.get());
  EXPECT_EQ(content(small.get()), std::string(100, 'q'));
  EXPECT_TRUE(intact(small.get()));

  bffr_ptr e(bffr_create(4));
  // Appending to an empty buffer puts the cursor on byte 0, not on the last byte.
  bffr_cat(e.get(), src.get());
  EXPECT_EQ(content(e.get()), text);
  EXPECT_EQ(bffr_pos(e.get()), 0);  // was empty: cursor to 0
  bffr_goto(e.get(), 1);
  // Appending to a non-empty buffer leaves its cursor where it was, even when the source is the
  // buffer itself.
  bffr_cat(e.get(), e.get());  // appending a buffer to itself
  EXPECT_EQ(content(e.get()), text + text);
  EXPECT_EQ(bffr_pos(e.get()), 1);
  EXPECT_TRUE(intact(e.get()));

  // An append with a length takes NULs along and leaves the cursor on its
  // last byte; nothing to append leaves the cursor where it was.
  const std::string withnul("a\0b\0", 4);
  bffr_ptr m(bffr_create(2));
  EXPECT_EQ(bffr_memcat(m.get(), withnul.data(), 4), 1);
  EXPECT_EQ(bffr_memcat(m.get(), "cd", 2), 1);
  EXPECT_EQ(content(m.get()), withnul + "cd");
  // bffr_memcat leaves the cursor on the last byte appended: index 5 of the six bytes.
  EXPECT_EQ(bffr_pos(m.get()), 5);
  bffr_goto(m.get(), 2);
  // A null pointer with length 0 is accepted and changes neither content nor cursor.
  EXPECT_EQ(bffr_memcat(m.get(), nullptr, 0), 1);
  EXPECT_EQ(bffr_memcat(m.get(), "zz", 0), 1);
  EXPECT_EQ(bffr_pos(m.get()), 2);
  EXPECT_TRUE(intact(m.get()));

  char out[16];
  memset(out, 'z', sizeof out);
  // bffr_put writes the content plus one NUL, so only six bytes of out change and the 'z' after
  // them survives.
  bffr_put(src.get(), out);
  EXPECT_EQ(std::string(out, text.size() + 2), text + "\0z"s);
}

TEST(BffrTest, StringQueries) {
  struct Case {
    std::string text;
    const char* s;
    int pos;
  } cases[] = {
      {"aab", "ab", 1},    {"a\0ab"s, "ab", 2}, {"a\0ab"s, "a", 0},
      {"abc", "abcd", -1}, {"abc", "", 0},      {"xx\r\n", "\r\n", 2},
  };
  // bffr_strstr searches past embedded NULs ("a\0ab" finds "ab" at 2), returns 0 for an empty
  // needle and -1 for a needle longer than the content.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " find " + c.s);
    bffr_ptr b = make(c.text);
    EXPECT_EQ(bffr_strstr(b.get(), c.s), c.pos);
  }

  bffr_ptr h = make("Subject\0tail"s);
  // The comparison stops at the first NUL. The test expects 2 for "Subject" matched in any case, 1
  // for the prefix "Sub", and 0 from the case-sensitive bffr_strsub.
  EXPECT_EQ(bffr_strisub(h.get(), "SUBJECT"), 2);
  EXPECT_EQ(bffr_strisub(h.get(), "Sub"), 1);
  EXPECT_EQ(bffr_strsub(h.get(), "SUBJECT"), 0);
  EXPECT_EQ(bffr_strlen(h.get()), 7u);
  EXPECT_EQ(bffr_isline(h.get()), 0);
  // An earlier "\r\0\n" does not count; the first input passes because it ends in "\r\n", while
  // the second, ending in "\0\n", does not.
  bffr_ptr l = make("a\r\0\nb\r\n"s);
  EXPECT_EQ(bffr_isline(l.get()), 1);
  bffr_ptr m = make("a\r\0\n"s);
  EXPECT_EQ(bffr_isline(m.get()), 0);
}

TEST(BffrTest, CursorMovesAndPeeks) {
  // Relative moves succeed only inside the content: 1 + 2 reaches 3, but 3 + 1 fails and the
  // cursor stays at 3.
  bffr_ptr b = make("abc\xFF", 1);
  EXPECT_EQ(bffr_relgoto(b.get(), 2), 1);
  EXPECT_EQ(bffr_recl(b.get()), -1);  // 0xFF comes out sign-widened
  EXPECT_EQ(bffr_relgoto(b.get(), 1), 0);
  EXPECT_EQ(bffr_pos(b.get()), 3);
  // bffr_relrecl reads relative to the cursor without moving it, and returns 0 when out of range.
  EXPECT_EQ(bffr_relrecl(b.get(), -3), 'a');
  EXPECT_EQ(bffr_relrecl(b.get(), 1), 0);
  EXPECT_EQ(bffr_peek(b.get(), -1), 0);
  // bffr_back returns 1 for each step it makes and 0 once at byte 0.
  EXPECT_EQ(bffr_back(b.get()), 1);
  EXPECT_EQ(bffr_back(b.get()), 1);
  EXPECT_EQ(bffr_back(b.get()), 0);
  EXPECT_EQ(bffr_back(b.get()), 0);
  EXPECT_EQ(bffr_pos(b.get()), 0);  // never to head
  EXPECT_EQ(bffr_athead(b.get()), 1);
  // The search starts at the cursor byte itself and goes forward only.
  EXPECT_EQ(bffr_seekchar(b.get(), 'c'), 1);
  EXPECT_EQ(bffr_pos(b.get()), 2);
  EXPECT_EQ(bffr_seekchar(b.get(), 'a'), 0);  // searches forward only
  EXPECT_EQ(bffr_pos(b.get()), 2);
  EXPECT_EQ(bffr_atchar(b.get(), 'c'), 1);
  bffr_seekend(b.get());
  EXPECT_EQ(bffr_atend(b.get()), 1);
}

TEST(BffrTest, RestOfTheFamily) {
  bffr_ptr b = make("aBc-1z", 2);
  // Valid indexes run from 0 to end - 1; bffr_poke outside them returns 0 and stores nothing.
  EXPECT_EQ(bffr_inrange(b.get(), 5), 1);
  EXPECT_EQ(bffr_inrange(b.get(), 6), 0);
  EXPECT_EQ(bffr_poke(b.get(), 0, 'Q'), 1);
  EXPECT_EQ(bffr_poke(b.get(), 6, 'Q'), 0);
  bffr_toupper(b.get());
  EXPECT_EQ(content(b.get()), "QBC-1Z");
  bffr_tolower(b.get());
  EXPECT_EQ(content(b.get()), "qbc-1z");
  // bffr_repeat writes from the cursor (index 2) and stops at the end of the content, so a count
  // of 100 fills only four bytes.
  EXPECT_EQ(bffr_repeat(b.get(), '*', 2), 1);
  EXPECT_EQ(content(b.get()), "qb**1z");
  EXPECT_EQ(bffr_repeat(b.get(), '#', 100), 1);  // never past the content
  EXPECT_EQ(content(b.get()), "qb####");
  // bffr_fill overwrites every content byte and keeps the length.
  bffr_fill(b.get(), '\0');
  EXPECT_EQ(content(b.get()), std::string(6, '\0'));
  EXPECT_TRUE(intact(b.get()));
  bffr_ptr e(bffr_create(4));
  EXPECT_EQ(bffr_repeat(e.get(), '*', 2), 0);

  // Clear keeps the scan flags and empties the storage.
  bffr_ptr c = make("abc");
  // lineend is set by hand to show that bffr_clear keeps the scan flags.
  c->lineend = 1;
  bffr_clear(c.get());
  EXPECT_EQ(bffr_isempty(c.get()), 1);
  EXPECT_EQ(c->lineend, 1);
  EXPECT_TRUE(intact(c.get()));
  // Renew also sets the flags as a new buffer has them, storage kept.
  const uint32_t grown = c->capacity;
  bffr_strcpy(c.get(), "abc");
  c->tailmark = c->lineend = c->tokenend = 1;
  c->firststore = 0;
  bffr_renew(c.get());
  bffr_ptr fresh(bffr_create(grown));
  EXPECT_EQ(bffr_isempty(c.get()), 1);
  EXPECT_EQ(c->capacity, grown);
  EXPECT_EQ(std::vector<int>({c->tailmark, c->firststore, c->lineend, c->tokenend}),
            std::vector<int>({fresh->tailmark, fresh->firststore, fresh->lineend, fresh->tokenend}));
  EXPECT_TRUE(intact(c.get()));

  // bffr_destroy takes the address of the pointer and sets it to null after freeing.
  bffr* d = bffr_create(8);
  bffr_destroy(&d);
  EXPECT_EQ(d, nullptr);
}

TEST(BffrTest, ShowDrawsStorageCursorAndLength) {
  // "a\n" has length 2, and 2 + 2 does not exceed 4, so the picture shows a capacity of 4 and all
  // four storage bytes.
  bffr_ptr b(bffr_create(4));
  bffr_strcpy(b.get(), "a\n");
  testing::internal::CaptureStdout();
  bffr_show(b.get());
  // Flushed so the buffered stdout bytes reach the capture before it is read.
  fflush(stdout);
  // The expected picture is compared byte for byte, including the marker bytes and the
  // 74-character rule line, so any change to the drawing shows here.
  std::string want =
      "      C\n"
      "      \x19\n"
      "   4 a\x17\xB7\xB7\n"
      "     ----\n"
      "       \x18\n"
      "       L\n"
      "\n"
      "\xB7=NUL        \x0E=BEL        \xAB=BS         \x1D=HT         \x17=LF        \x11=CR\n" +
      std::string(74, '_') + "\n\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
}

TEST(BffrTest, MisuseWritesOneFixedLine) {
  // A length of 3 with the cursor at -1 breaks the cursor invariant. The storage is a stack array,
  // so no call may free it or write through it.
  bffr broken{};  // non-empty length with the cursor at head
  char storage[8] = "abc";
  broken.base = storage;
  broken.end = 3;
  broken.cursor = -1;
  broken.capacity = 8;
  // bp is taken by address for bffr_destroy, so the test can check afterwards that it was neither
  // nulled nor freed.
  bffr* bp = &broken;
  bffr_ptr v = make("keep");
  char out[8];
  struct Case {
    const char* line;
    std::function<void()> call;
  } cases[] = {
      {"_grow failed\n", [&] { EXPECT_EQ(bffr_grow(bp), 0); }},
      {"_growasneeded failed\n", [&] { EXPECT_EQ(bffr_growasneeded(nullptr), 0); }},
      {"_reset failed\n", [&] { EXPECT_EQ(bffr_reset(bp), 0); }},
      {"_goto failed\n", [&] { EXPECT_EQ(bffr_goto(bp, 1), 0); }},
      {"_relgoto failed\n", [&] { EXPECT_EQ(bffr_relgoto(bp, 1), 0); }},
      {"_seekchar failed\n", [&] { EXPECT_EQ(bffr_seekchar(bp, 'a'), 0); }},
      {"_seeknul failed\n", [&] { EXPECT_EQ(bffr_seeknul(bp), 0); }},
      {"_seekend failed\n", [&] { bffr_seekend(bp); }},
      {"_next failed\n", [&] { bffr_next(bp); }},
      {"_back failed\n", [&] { EXPECT_EQ(bffr_back(bp), 0); }},
      {"_pos failed\n", [&] { EXPECT_EQ(bffr_pos(bp), -1); }},
      {"_head failed\n", [&] { EXPECT_EQ(bffr_head(bp), nullptr); }},
      {"_athead failed\n", [&] { EXPECT_EQ(bffr_athead(bp), 0); }},
      {"_atchar failed\n", [&] { EXPECT_EQ(bffr_atchar(bp, 'a'), 0); }},
      {"_atnul failed\n", [&] { EXPECT_EQ(bffr_atnul(bp), 0); }},
      {"_atend failed\n", [&] { EXPECT_EQ(bffr_atend(bp), 0); }},
      {"_attail failed\n", [&] { EXPECT_EQ(bffr_attail(bp), 0); }},
      {"_peek failed\n", [&] { EXPECT_EQ(bffr_peek(bp, 0), 0); }},
      {"_stor failed\n", [&] { bffr_stor(bp, 'x'); }},
      {"_nextstor failed\n", [&] { bffr_nextstor(bp, 'x'); }},
      {"_seqstor failed\n", [&] { bffr_seqstor(bp, 'x'); }},
      {"_recl failed\n", [&] { EXPECT_EQ(bffr_recl(bp), 0); }},
      {"_reclnext failed\n", [&] { EXPECT_EQ(bffr_reclnext(bp), 0); }},
      {"_seqrecl failed\n", [&] { EXPECT_EQ(bffr_seqrecl(bp), 0); }},
      {"_reclrel failed\n", [&] { EXPECT_EQ(bffr_relrecl(bp, 0), 0); }},
      {"_insrt failed\n", [&] { EXPECT_EQ(bffr_insrt(bp, 1), 0); }},
      {"_dele failed\n", [&] { EXPECT_EQ(bffr_dele(bp, 1), 0); }},
      {"_copy failed\n", [&] { bffr_copy(nullptr, bp); }},
      {"_strcpy failed\n", [&] { bffr_strcpy(bp, "x"); }},
      {"_cat failed\n", [&] { bffr_cat(bp, bp); }},
      {"_strcat failed\n", [&] { bffr_strcat(bp, "x"); }},
      {"_memcat failed\n", [&] { EXPECT_EQ(bffr_memcat(bp, "x", 1), 0); }},
      {"_strinlay failed\n", [&] { bffr_strinlay(bp, "x"); }},
      {"_split failed\n", [&] { EXPECT_EQ(bffr_split(bp, bp, '=', bp), 0); }},
      {"_elim failed\n", [&] { EXPECT_EQ(bffr_elim(bp, 'a'), 0); }},
      {"_strput failed\n", [&] { bffr_put(bp, out); }},
      {"_size failed\n", [&] { EXPECT_EQ(bffr_size(bp), 0u); }},
      {"_strisub failed\n", [&] { EXPECT_EQ(bffr_strisub(bp, "a"), 255); }},
      {"_strsub failed\n", [&] { EXPECT_EQ(bffr_strsub(bp, "a"), 255); }},
      {"_strstr failed\n", [&] { EXPECT_EQ(bffr_strstr(bp, "a"), -1); }},
      {"_isline failed\n", [&] { EXPECT_EQ(bffr_isline(bp), 0); }},
      {"_load failed\n", [&] { EXPECT_EQ(bffr_load(bp, "/dev/null"), 0); }},
      {"_save failed\n", [&] { EXPECT_EQ(bffr_save(bp, "/dev/null"), 0); }},
      {"_inrange failed\n", [&] { EXPECT_EQ(bffr_inrange(bp, 0), 0); }},
      {"_poke failed\n", [&] { EXPECT_EQ(bffr_poke(bp, 0, 'x'), 0); }},
      {"_repeat failed\n", [&] { EXPECT_EQ(bffr_repeat(bp, 'x', 1), 0); }},
      {"_fill failed\n", [&] { bffr_fill(bp, 'x'); }},
      {"_toupper failed\n", [&] { bffr_toupper(bp); }},
      {"_tolower failed\n", [&] { bffr_tolower(bp); }},
      {"_show failed\n", [&] { bffr_show(bp); }},
      {"_destroy failed\n", [&] { bffr_destroy(&bp); }},
      {"_clear failed\n", [&] { bffr_clear(nullptr); }},
      {"_nullify failed\n", [&] { EXPECT_EQ(bffr_nullify(nullptr, 0, 1), 0); }},
      // Silent by contract.
      {"", [&] { EXPECT_EQ(bffr_valid(bp), 0); }},
      {"", [&] { EXPECT_EQ(bffr_isempty(bp), 0); }},
      {"", [&] { EXPECT_EQ(bffr_isnull(nullptr), 0); }},
      {"", [&] { EXPECT_EQ(bffr_strlen(bp), 0u); }},
      {"", [&] { EXPECT_EQ(bffr_nostor(bp), 0); }},
      {"", [&] { EXPECT_EQ(bffr_load(v.get(), "/nonexistent/dir/file"), 0); }},
  };
  // Each call is captured on its own, so every function must write exactly its one line. For
  // bffr_relrecl and bffr_put those lines are "_reclrel" and "_strput".
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    testing::internal::CaptureStderr();
    c.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
  // Nothing was touched through the broken record, and it was not freed.
  EXPECT_EQ(bp, &broken);
  EXPECT_STREQ(storage, "abc");
  EXPECT_EQ(broken.end, 3);
  EXPECT_EQ(content(v.get()), "keep");

  // Storing on an empty (valid) buffer is misuse too.
  bffr_ptr e(bffr_create(4));
  testing::internal::CaptureStderr();
  // There is no byte under cursor -1, so storing is reported even though the buffer is valid.
  bffr_stor(e.get(), 'x');
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "_stor failed\n");
  EXPECT_EQ(bffr_isempty(e.get()), 1);
}

TEST_F(BffrFileTest, SaveAndLoadBinaryBytes) {
  std::string bytes;
  for (int round = 0; round < 3; ++round) {
    // Three rounds of every byte value, plus CR LF, NUL and 0xFF, check that the file is written
    // and read without text translation.
    for (int v = 0; v < 256; ++v) bytes += static_cast<char>(v);
  }
  bytes += "\r\n\0\xFF\xFF\0"s;
  bffr_ptr out = make(bytes);
  std::string file = path("bin");
  ASSERT_EQ(bffr_save(out.get(), file.c_str()), 1);

  FILE* f = fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string raw(bytes.size() + 10, '?');
  // Reading 10 bytes more than were saved shows the file holds exactly the content, with no
  // terminator.
  raw.resize(fread(raw.data(), 1, raw.size(), f));
  fclose(f);
  EXPECT_EQ(raw, bytes);  // no terminator, no translation

  bffr_ptr in = make("stale", 2);
  in->lineend = 1;
  // Loading replaces the stale content and resets the cursor to 0, clears lineend, and sets
  // firststore.
  ASSERT_EQ(bffr_load(in.get(), file.c_str()), 1);
  EXPECT_EQ(content(in.get()), bytes);
  EXPECT_EQ(bffr_pos(in.get()), 0);
  EXPECT_EQ(in->lineend, 0);
  EXPECT_EQ(in->firststore, 1);
  EXPECT_TRUE(intact(in.get()));
}

TEST_F(BffrFileTest, LoadReachesTheByteWiseCapacity) {
  // These lengths sit on both sides of the doubling steps from capacity 4: 2 stays at 4, 6 reaches
  // 8, 7 reaches 16, 14 stays at 16 and 15 reaches 32. Loading must grow exactly as byte appends
  // do.
  for (size_t len : {0u, 1u, 2u, 5u, 6u, 7u, 14u, 15u, 4093u}) {
    SCOPED_TRACE(len);
    std::string file = path(("f" + std::to_string(len)).c_str());
    bffr_ptr w = make(std::string(len, '\xFF'));
    ASSERT_EQ(bffr_save(w.get(), file.c_str()), 1);
    bffr_ptr r(bffr_create(4));
    ASSERT_EQ(bffr_load(r.get(), file.c_str()), 1);
    EXPECT_EQ(bffr_size(r.get()), len);
    EXPECT_EQ(r->capacity, doubled(4, len));
    EXPECT_TRUE(intact(r.get()));
  }
}

TEST_F(BffrFileTest, LoadFailuresLeaveTheBuffer) {
  bffr_ptr b = make("keep", 1);
  // A failed load, whether of a missing file or a directory, keeps the old content and cursor.
  EXPECT_EQ(bffr_load(b.get(), path("missing").c_str()), 0);
  EXPECT_EQ(bffr_load(b.get(), dir_.c_str()), 0);  // a directory is not a file
  EXPECT_EQ(content(b.get()), "keep");
  EXPECT_EQ(bffr_pos(b.get()), 1);
  EXPECT_EQ(bffr_save(b.get(), (dir_ + "/no/such/dir").c_str()), 0);
}

// Random edits against a std::string model with the same cursor rules; after
// every step the content, the cursor, the capacity and the zero tail agree.
TEST(BffrTest, RandomEditsMatchAStringModel) {
  // A fixed seed makes every run repeat the same edits, and the step and op in the trace locate a
  // failing one.
  std::mt19937 rng(20240611);
  const char alphabet[] = {'a', 'x', '\0', '\xFF', '=', '\r', '\n'};
  auto byte = [&] { return alphabet[rng() % sizeof alphabet]; };
  auto word = [&] {
    std::string s;
    for (unsigned i = rng() % 6; i > 0; --i) {
      char c = byte();
      // NUL is replaced because bffr_strcat and bffr_strinlay take C strings and would stop at it.
      s += c == '\0' ? 'n' : c;  // C strings cannot carry NUL
    }
    return s;
  };
  for (uint32_t initial : {2u, 5u, 16u}) {
    bffr_ptr b(bffr_create(initial));
    std::string m;
    int cur = -1;
    // cap is never reset, not even on clear, because a cleared buffer keeps its storage.
    uint32_t cap = initial;
    // Mirrors the rule after removals: the cursor keeps its index, is pulled back to the last
    // byte, and becomes -1 when the model is empty.
    auto clamp = [&] { cur = m.empty() ? -1 : std::min(cur, static_cast<int>(m.size()) - 1); };
    for (int step = 0; step < 4000; ++step) {
      int op = static_cast<int>(rng() % 12);
      std::string trace = "step " + std::to_string(step) + " op " + std::to_string(op);
      switch (op) {
        case 0: {  // append or overwrite the next byte
          char c = byte();
          bffr_nextstor(b.get(), c);
          // From -1 on an empty model, or from the last byte, the next byte is appended; otherwise
          // it overwrites the byte after the cursor.
          if (m.empty() || cur == static_cast<int>(m.size()) - 1)
            m += c;
          else
            m[cur + 1] = c;
          ++cur;
          break;
        }
        case 1: {
          std::string s = word();
          bffr_strcat(b.get(), s.c_str());
          m += s;
          // The cursor always moves to the last byte, even when the word is empty.
          cur = static_cast<int>(m.size()) - 1;
          break;
        }
        case 2: {
          uint32_t n = rng() % 5;
          bffr_insrt(b.get(), n);
          if (n > 0) {
            // On an empty model the gap starts at 0 and the cursor moves onto it; with n equal to
            // 0 nothing changes.
            if (m.empty()) cur = 0;
            m.insert(static_cast<size_t>(cur), n, '\0');
          }
          break;
        }
        case 3: {
          uint32_t n = rng() % 5;
          bffr_dele(b.get(), n);
          // std::string::erase stops at the end in the same way bffr_dele does.
          if (!m.empty()) m.erase(static_cast<size_t>(cur), n);
          clamp();
          break;
        }
        case 4: {
          char c = byte();
          bffr_elim(b.get(), c);
          std::erase(m, c);
          clamp();
          break;
        }
        case 5: {
          // p runs from -1 to size, so both -1 and one past the end are tried; each must fail and
          // leave the cursor where it was.
          int p = static_cast<int>(rng() % (m.size() + 2)) - 1;
          int r = bffr_goto(b.get(), p);
          bool in = p >= 0 && p < static_cast<int>(m.size());
          ASSERT_EQ(r, in ? 1 : 0) << trace;
          if (in) cur = p;
          break;
        }
        case 6:
          bffr_back(b.get());
          // The guard keeps the model at 0, and at -1 on an empty model, as bffr_back does.
          if (cur > 0) --cur;
          break;
        case 7:
          bffr_next(b.get());
          ++cur;
          // Stepping past the last byte, or from -1 on an empty model, appends a NUL.
          if (cur == static_cast<int>(m.size())) m += '\0';
          break;
        case 8: {
          std::string s = word();
          bffr_strinlay(b.get(), s.c_str());
          if (!m.empty()) {
            if (s.empty()) {
              // An empty inlay writes nothing but still steps the cursor back one byte, unless it
              // is at 0.
              if (cur > 0) --cur;
            } else {
              size_t at = static_cast<size_t>(cur);
              // The overwrite may run past the end, so the model grows first, and the cursor then
              // lands on the last byte written.
              if (m.size() < at + s.size()) m.resize(at + s.size());
              m.replace(at, s.size(), s);
              cur = static_cast<int>(at + s.size()) - 1;
            }
          }
          break;
        }
        case 9: {
          char c = byte();
          int r = bffr_seekchar(b.get(), c);
          // The search includes the cursor byte; on an empty model it starts at 0 and finds
          // nothing.
          size_t from = cur < 0 ? 0 : static_cast<size_t>(cur);
          size_t at = m.find(c, from);
          ASSERT_EQ(r, at != std::string::npos ? 1 : 0) << trace;
          if (at != std::string::npos) cur = static_cast<int>(at);
          break;
        }
        case 10:
          // Clears are kept rare so that the content can build up between them.
          if (rng() % 8 == 0) {
            bffr_clear(b.get());
            m.clear();
            cur = -1;
          } else {
            bffr_reset(b.get());
            if (!m.empty()) cur = 0;
          }
          break;
        case 11: {
          // The copy starts at capacity 2 so that it must grow. It is checked against the model,
          // and then appended, doubling the content.
          bffr_ptr copy(bffr_create(2));
          bffr_copy(copy.get(), b.get());
          ASSERT_EQ(content(copy.get()), m) << trace;
          ASSERT_TRUE(intact(copy.get())) << trace;
          bffr_cat(b.get(), copy.get());
          bool was_empty = m.empty();
          m += m;
          // An empty model stays empty with the cursor at -1; otherwise appending keeps the
          // cursor, and -1 becomes 0.
          if (was_empty)
            clamp();
          else if (cur < 0)
            cur = 0;
          break;
        }
      }
      while (m.size() + 2 > cap) cap *= 2;
      ASSERT_EQ(content(b.get()), m) << trace;
      ASSERT_EQ(bffr_pos(b.get()), cur) << trace;
      ASSERT_EQ(b->capacity, cap) << trace;
      ASSERT_TRUE(intact(b.get())) << trace;
      // Each self-append doubles the content, so clearing at 20000 bytes keeps memory and time
      // bounded.
      if (m.size() > 20000) {
        bffr_clear(b.get());
        m.clear();
        cur = -1;
      }
    }
  }
}

}  // namespace
