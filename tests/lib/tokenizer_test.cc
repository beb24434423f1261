// Word, line and quoted-text readers of lib/buffer_scan.h.
#include "lib/buffer_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/owners.h"

namespace {

using Words = std::vector<std::string>;

// A buffer holding `text` byte for byte (NULs included), reset for reading.
bffr_ptr make_text(const std::string& text, uint32_t capacity = 4) {
  bffr_ptr b(bffr_create(capacity));
  for (char c : text) bffr_nextstor(b.get(), c);
  bffr_reset(b.get());
  return b;
}

std::string content(bffr* b) { return std::string(bffr_head(b), bffr_size(b)); }

std::string letters(int n, int offset = 0) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('a' + (i + offset) % 26);
  return s;
}

// All words getatoken yields up to (not including) the first empty one.
Words all_tokens(bffr* text) {
  std::vector<char> word(QVAE_WORD_SIZE);  // exact size: ASan sees overruns
  Words out;
  for (;;) {
    getatoken(text, word.data());
    if (word[0] == '\0') return out;
    out.emplace_back(word.data());
    if (out.size() > 100000) return out;  // a runaway reader fails below
  }
}

// ---- getatoken -------------------------------------------------------------

struct TokenCase {
  const char* name;
  std::string text;
  Words words;
  size_t nuls_added;  // NUL bytes appended past the end of the text
};

TEST(TokenizerTest, GetatokenCases) {
  const TokenCase cases[] = {
      {"mail line", "Buy NOW: $19.99 - click\r\n", {"Buy", "NOW", "$19", "99", "-", "click"}, 1},
      {"apostrophe, hyphen, 8-bit letter", "don't e-mail na\xEFve\r\n", {"don't", "e-mail", "na", "ve"}, 1},
      {"300 letters: 257th dropped", letters(300) + "\r\n", {letters(256), letters(43, 257)}, 1},
      {"exactly 256 letters", letters(256) + "\r\n", {letters(256)}, 1},
      {"257 letters: last one vanishes", letters(257) + "\r\n", {letters(256)}, 1},
      {"no final line end", "hello world", {"hello", "world"}, 3},
      {"two blanks", "ab  c", {"ab", "c"}, 3},
      {"single byte", "x", {"x"}, 3},
      {"empty text", "", {}, 0},
      {"only separators", " \t.,;\r\n", {}, 1},
      {"word then one final separator", "a\n", {"a"}, 2},
      {"every token character", "AZaz09-'$", {"AZaz09-'$"}, 3},
      {"high bytes and NUL separate",
       std::string("a\x80"
                   "b\xFF"
                   "c\0d\x7F"
                   "e",
                   9),
       {"a", "b", "c", "d", "e"},
       3},
      {"punctuation separates",
       "a.b,c:d;e!f?g(h)i<j>k@l#m%n&o*p+q=r/s\\t\"u",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k",
        "l", "m", "n", "o", "p", "q", "r", "s", "t", "u"},
       3},
      {"case kept, no minimum length", "I a B\r\n", {"I", "a", "B"}, 1},
      {"header, empty line, body", "Subject: hi\r\n\r\nbody\r\n", {"Subject", "hi", "body"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bffr_ptr b = make_text(c.text);
    ASSERT_TRUE(b);
    EXPECT_EQ(all_tokens(b.get()), c.words);
    EXPECT_EQ(content(b.get()), c.text + std::string(c.nuls_added, '\0'));
    EXPECT_EQ(bffr_valid(b.get()), 1);
  }
}

// Literal reading by bffr_atend/bffr_reclnext, byte by byte, as the
// tokenizer's effect on the buffer is defined.
void getatoken_bytewise(bffr* t, char* w) {
  auto tok = [](int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '\'' || c == '$';
  };
  int n = 0;
  w[0] = '\0';
  int c;
  bool atend;
  do {
    atend = bffr_atend(t);
    c = bffr_reclnext(t);
  } while (!tok(c) && !atend);
  while (tok(c) && n < 256) {
    w[n++] = static_cast<char>(c);
    w[n] = '\0';
    c = bffr_reclnext(t);
  }
}

TEST(TokenizerTest, GetatokenMatchesBytewiseReading) {
  std::mt19937 rng(20240611);
  const std::string seps("  \t\r\n.,\0\x80\xC3\xFF", 12);
  const std::string toks = "abcXYZ09-'$";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int len = static_cast<int>(rng() % 600);
    while (static_cast<int>(text.size()) < len) {
      unsigned r = rng() % 100;
      if (r < 3) {
        text += letters(250 + static_cast<int>(rng() % 20));  // near the limit
      } else if (r < 60) {
        text += toks[rng() % toks.size()];
      } else {
        text += seps[rng() % seps.size()];
      }
    }
    uint32_t cap = 2u + rng() % 8;  // small: the appended NULs make it grow
    bffr_ptr fast = make_text(text, cap);
    bffr_ptr slow = make_text(text, cap);
    if (!text.empty() && rng() % 4 == 0) {
      int start = static_cast<int>(rng() % text.size());
      bffr_goto(fast.get(), start);
      bffr_goto(slow.get(), start);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<char> w1(QVAE_WORD_SIZE), w2(QVAE_WORD_SIZE);
    for (int i = 0; i < 2000; ++i) {
      // The length-telling form is the same reader.
      const int n = getatoken_length(fast.get(), w1.data());
      getatoken_bytewise(slow.get(), w2.data());
      ASSERT_STREQ(w1.data(), w2.data());
      ASSERT_EQ(n, static_cast<int>(std::strlen(w1.data())));
      ASSERT_EQ(bffr_pos(fast.get()), bffr_pos(slow.get()));
      ASSERT_EQ(content(fast.get()), content(slow.get()));
      if (w1[0] == '\0') break;
    }
  }
}

// The pass leaves every text as the whole run of getatoken does: the same
// cursor, content (the NULs appended at the end) and capacity, from any
// start, for texts ending in a separator, in a run of token characters, in
// a run longer than a word, or in nothing but token characters.
// Texts that end every way the tokenizer tells apart: in a separator, in a
// run of token characters, in a run longer than a word, in nothing but
// token characters; and mixed ones with runs near the word limit.
std::vector<std::string> ending_texts() {
  std::mt19937 rng(77);
  const std::string seps("  \t\r\n.,\0\x80\xFF", 10);
  const std::string toks = "abcXYZ09-'$";
  std::vector<std::string> texts = {"a",
                                    ".",
                                    "ab",
                                    "a.",
                                    ".a",
                                    "\r\n",
                                    "abc\r\n",
                                    "abc\n",
                                    "x y\r\n\r\n",
                                    letters(256),
                                    letters(257),
                                    letters(256) + ".",
                                    "a " + letters(513),
                                    letters(300) + "\r\n" + letters(512),
                                    letters(769) + "\n"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 700);
    while (static_cast<int>(text.size()) < len) {
      const unsigned r = rng() % 100;
      if (r < 3) {
        text += letters(250 + static_cast<int>(rng() % 20));
      } else if (r < 60) {
        text += toks[rng() % toks.size()];
      } else {
        text += seps[rng() % seps.size()];
      }
    }
    texts.push_back(text);
  }
  return texts;
}

TEST(TokenizerTest, PassLeavesTheTextAsTheWholeRunDoes) {
  std::mt19937 rng(78);
  const std::vector<std::string> texts = ending_texts();
  for (size_t k = 0; k < texts.size(); ++k) {
    const std::string& text = texts[k];
    SCOPED_TRACE("text " + std::to_string(k));
    for (const uint32_t cap :
         {2u, 5u, static_cast<uint32_t>(text.size()) + 2u, static_cast<uint32_t>(text.size()) + 3u}) {
      bffr_ptr run = make_text(text, cap);
      bffr_ptr pass = make_text(text, cap);
      if (!text.empty() && k % 3 == 1) {
        const int start = static_cast<int>(rng() % text.size());
        bffr_goto(run.get(), start);
        bffr_goto(pass.get(), start);
      }
      std::vector<char> w(QVAE_WORD_SIZE);
      do {
        getatoken(run.get(), w.data());
      } while (w[0] != '\0');
      getatoken_pass(pass.get());
      ASSERT_EQ(bffr_pos(pass.get()), bffr_pos(run.get()));
      ASSERT_EQ(content(pass.get()), content(run.get()));
      ASSERT_EQ(pass->capacity, run->capacity);
    }
  }
  getatoken_pass(nullptr);  // harmless, as getatoken is
  bffr_ptr empty(bffr_create(4));
  getatoken_pass(empty.get());
  EXPECT_EQ(bffr_size(empty.get()), 0u);
}

// The tokenizer as a word source: the same words in the same order as the
// whole run of getatoken from the first byte, and the run's appended NULs
// told without running it on the text.
TEST(TokenizerTest, WordSourceAndTailMatchTheWholeRun) {
  std::vector<std::string> texts = ending_texts();
  texts.push_back("");
  texts.push_back(std::string("ab\0cd\0", 6));
  for (size_t k = 0; k < texts.size(); ++k) {
    const std::string& text = texts[k];
    SCOPED_TRACE("text " + std::to_string(k));
    bffr_ptr run = make_text(text, 4);
    // From the first byte, and from one inside the text as a reader that
    // has already cut some words stands.
    const size_t start = k % 3 == 1 && !text.empty() ? (k * 7919) % text.size() : 0;
    if (start > 0) bffr_goto(run.get(), static_cast<int>(start));
    const std::string before = content(run.get());
    const int told = getatoken_tailnuls(run.get());
    ASSERT_EQ(content(run.get()), before);  // telling leaves the text alone
    if (!text.empty()) {
      ASSERT_EQ(bffr_pos(run.get()), static_cast<int>(start));
    }
    Words source;
    getatoken_each(
        text.data() + start, text.size() - start,
        [](void* ctx, const char* w, std::size_t n) { static_cast<Words*>(ctx)->emplace_back(w, n); },
        &source);
    ASSERT_EQ(source, all_tokens(run.get()));
    ASSERT_EQ(static_cast<size_t>(told), bffr_size(run.get()) - text.size());
  }
  EXPECT_EQ(getatoken_tailnuls(nullptr), 0);
  getatoken_each(
      nullptr, 5, [](void*, const char*, std::size_t) { ADD_FAILURE(); }, nullptr);
}

// Every byte value, at every place in and across the word source's blocks
// of sixteen, beside token bytes and separators: the same words as getatoken.
TEST(TokenizerTest, WordSourceClassesEveryByteAsGetatokenDoes) {
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 40; ++at) {
      std::string text = std::string(at, 'q') + static_cast<char>(b) + "Z9";
      text +=
          std::string(at % 7, ' ') + static_cast<char>(b) + std::string(at % 5, static_cast<char>(b)) + "-";
      SCOPED_TRACE("byte " + std::to_string(b) + " at " + std::to_string(at));
      Words source;
      getatoken_each(
          text.data(), text.size(),
          [](void* ctx, const char* w, std::size_t n) { static_cast<Words*>(ctx)->emplace_back(w, n); },
          &source);
      bffr_ptr run = make_text(text, 4);
      ASSERT_EQ(source, all_tokens(run.get()));
    }
  }
}

TEST(TokenizerTest, GetatokenOnUnreadableTextGivesEmptyWordSilently) {
  std::vector<char> word(QVAE_WORD_SIZE, 'z');
  // Cursor at head while content is present: bffr_reclnext would never
  // step, so a literal reader would spin forever.
  char storage[8] = "abc";
  bffr broken{storage, -1, 3, 8, 0, 1, 0, 0};
  testing::internal::CaptureStderr();
  getatoken(&broken, word.data());
  EXPECT_EQ(word[0], '\0');
  word[0] = 'z';
  getatoken(nullptr, word.data());
  EXPECT_EQ(word[0], '\0');
  getatoken(nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- line readers ------------------------------------------------------------

struct LineCase {
  const char* name;
  std::string text;
  Words lines;
};

const LineCase kLineCases[] = {
    {"CR LF lines", "a\r\nb\r\n", {"a\r\n", "b\r\n"}},
    {"single empty line", "\r\n", {"\r\n"}},
    {"final lone LF gives an empty line", "x\n", {"x\n", ""}},
    {"only LF", "\n", {"\n", ""}},
    {"LF lines", "a\n\nb", {"a\n", "\n", "b"}},
    {"no final line end", "ab", {"ab"}},
    {"single byte", "z", {"z"}},
    {"CR alone ends a line", "a\rb\r\n", {"a\r", "b\r\n"}},
    {"final CR alone", "a\r", {"a\r"}},
    {"CR CR LF", "a\r\r\n", {"a\r", "\r\n"}},
    {"NUL and high bytes are data",
     std::string("a\0\xFF\r\nb\r\n", 8),
     {std::string("a\0\xFF\r\n", 5), "b\r\n"}},
    {"empty text has no line", "", {}},
};

TEST(TokenizerTest, GetlnbfCases) {
  for (const auto& c : kLineCases) {
    SCOPED_TRACE(c.name);
    bffr_ptr src = make_text(c.text);
    bffr_ptr line(bffr_create(8));
    Words got;
    int r;
    while ((r = bffr_getlnbf(src.get(), line.get())) == 1 && got.size() < 100)
      got.push_back(content(line.get()));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got, c.lines);
    // The call that reports the end leaves the last line in place.
    if (!got.empty()) {
      EXPECT_EQ(content(line.get()), got.back());
    }
    EXPECT_EQ(content(src.get()), c.text);  // the reader appends nothing
  }
}

TEST(TokenizerTest, GetlnCases) {
  for (const auto& c : kLineCases) {
    SCOPED_TRACE(c.name);
    bffr_ptr src = make_text(c.text);
    std::vector<char> out(c.text.size() + 1, 'z');  // longest line + NUL
    Words got;
    int r;
    while ((r = bffr_getln(src.get(), out.data())) == 1 && got.size() < 100) got.emplace_back(out.data());
    EXPECT_EQ(r, 0);
    Words want;
    for (const auto& l : c.lines) want.push_back(l.substr(0, l.find('\0')));
    EXPECT_EQ(got, want);
  }
}

// A buffer reused for a new, empty text keeps its old scan flags (bffr_reset
// does nothing on an empty buffer); the empty text must still have no line.
TEST(TokenizerTest, GetlnbfOnEmptiedBufferIgnoresOldFlags) {
  bffr_ptr src = make_text("a\r\nb");
  bffr_ptr line(bffr_create(8));
  while (bffr_getlnbf(src.get(), line.get()) == 1) {
  }
  for (int lineend = 0; lineend < 2; ++lineend) {
    for (int tailmark = 0; tailmark < 2; ++tailmark) {
      bffr_clear(src.get());
      src->lineend = lineend;
      src->tailmark = tailmark;
      EXPECT_EQ(bffr_getlnbf(src.get(), line.get()), 0);
    }
  }
}

// ---- getquoted -----------------------------------------------------------------

TEST(TokenizerTest, GetquotedCases) {
  struct Case {
    std::string text;
    char open, close;
    int start;  // cursor before the call; -1 keeps it on byte 0
    int result;
    std::string out;
  };
  const Case cases[] = {
      {"ID <abc.123> tail", '<', '>', -1, 1, "abc.123"},
      {"ID <abc", '<', '>', -1, 0, ""},
      {"no brackets", '<', '>', -1, 0, ""},
      {"<>", '<', '>', -1, 1, ""},
      {"ends on open <", '<', '>', -1, 0, ""},
      {"<a> <b>", '<', '>', -1, 1, "a"},
      {"<a> <b>", '<', '>', 1, 1, "b"},
      {"<a> <b>", '<', '>', 4, 1, "b"},
      {"say \"hi\" now", '"', '"', -1, 1, "hi"},
      {std::string("<a\0b>", 5), '<', '>', -1, 1, std::string("a\0b", 3)},
      {"", '<', '>', -1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " from " + std::to_string(c.start));
    bffr_ptr src = make_text(c.text);
    if (c.start >= 0) {
      ASSERT_EQ(bffr_goto(src.get(), c.start), 1);
    }
    const int before = bffr_pos(src.get());
    bffr_ptr out = make_text("stale");
    EXPECT_EQ(bffr_getquoted(src.get(), c.open, out.get(), c.close), c.result);
    EXPECT_EQ(content(out.get()), c.out);
    EXPECT_EQ(bffr_pos(src.get()), before);
    EXPECT_EQ(content(src.get()), c.text);
  }
}

// ---- word readers --------------------------------------------------------------

struct WordCase {
  const char* name;
  std::string text;
  Words gettok;     // bffr_gettok: 256-character pieces
  Words gettokbfx;  // bffr_gettokbfx: no limit
};

TEST(TokenizerTest, GettokAndGettokbfxCases) {
  const WordCase cases[] = {
      {"mail line",
       "Buy NOW: $19.99 - click\r\n",
       {"Buy", "NOW", "$19", "99", "-", "click"},
       {"Buy", "NOW", "$19", "99", "-", "click"}},
      {"ends in a word", "hello world", {"hello", "world"}, {"hello", "world"}},
      {"single byte", "x", {"x"}, {"x"}},
      {"one-byte last word", "ab c", {"ab", "c"}, {"ab", "c"}},
      {"empty", "", {}, {}},
      {"only separators", " ,\r\n", {}, {}},
      {"8-bit and NUL separate", std::string("na\xEFve\0x", 7), {"na", "ve", "x"}, {"na", "ve", "x"}},
      {"300 letters", letters(300) + "\r\n", {letters(256), letters(44, 256)}, {letters(300)}},
      {"256 letters at the end", "a " + letters(256), {"a", letters(256)}, {"a", letters(256)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      bffr_ptr src = make_text(c.text);
      std::vector<char> out(QVAE_WORD_SIZE, 'z');
      Words got;
      while (bffr_gettok(src.get(), out.data()) == 1 && got.size() < 100) got.emplace_back(out.data());
      EXPECT_EQ(got, c.gettok);
      EXPECT_EQ(out[0], '\0');  // the end report leaves no word
      EXPECT_EQ(content(src.get()), c.text);
    }
    {
      bffr_ptr src = make_text(c.text);
      bffr_ptr out(bffr_create(8));
      Words got;
      while (bffr_gettokbfx(src.get(), out.get()) == 1 && got.size() < 100) got.push_back(content(out.get()));
      EXPECT_EQ(got, c.gettokbfx);
      EXPECT_EQ(bffr_size(out.get()), 0u);
    }
  }
}

// The word that reaches the text's end sets tokenend; the next call clears
// it and reports the end.
TEST(TokenizerTest, GettokEndsThroughTokenend) {
  bffr_ptr src = make_text("ab");
  std::vector<char> out(QVAE_WORD_SIZE);
  EXPECT_EQ(bffr_gettok(src.get(), out.data()), 1);
  EXPECT_STREQ(out.data(), "ab");
  EXPECT_EQ(src->tokenend, 1);
  EXPECT_EQ(bffr_gettok(src.get(), out.data()), 0);
  EXPECT_EQ(src->tokenend, 0);
}

// ---- pattern tokenizer ------------------------------------------------------------

// Words of the pattern tokenizer; the last element is what tok held when 0
// came back (empty when the text ended without a match).
Words pattern_tokens(const std::string& text) {
  bffr_ptr src = make_text(text);
  bffr_ptr tok(bffr_create(8));
  Words out;
  while (bffr_gettokbf(src.get(), tok.get()) == 1 && out.size() < 100) out.push_back(content(tok.get()));
  out.push_back(content(tok.get()));
  return out;
}

TEST(TokenizerTest, GettokbfCases) {
  struct Case {
    std::string text;
    Words words;
  };
  const Case cases[] = {
      {"Price: $19.99, see file.txt or e-mail me at www.example.com now.\r\n",
       {"Price", "$19.99", "see", "file.txt", "or", "e-mail", "me", "at", "www.example.com", "now", ""}},
      // Leftmost-longest: the number beats the shorter dotted name "3.141".
      {"pi 3.14159 tel 12-34-5678 ", {"pi", "3.14159", "tel", "12-34-5678", ""}},
      {"don't ski.de a.b", {"don't", "ski.de", "a", "b"}},
      {"ends in a word", {"ends", "in", "a", "word"}},
      {"a b", {"a", "b"}},  // the one-byte last match is handed out once
      {"x", {"x"}},
      {std::string("hi\0there", 8), {"hi", ""}},  // matching stops at a NUL
      {"...", {""}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pattern_tokens(c.text), c.words);
  }
}

TEST(TokenizerTest, GettokbfFirstUseFromManyThreads) {
  const Words want = {"one", "$2.50", "three.org", "four"};
  std::vector<Words> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g] { g = pattern_tokens("one $2.50 three.org four"); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// ---- misuse ---------------------------------------------------------------------

TEST(TokenizerTest, ReadersRejectInvalidArguments) {
  bffr_ptr ok = make_text("a b");
  char storage[8] = "abc";
  bffr broken{storage, -1, 3, 8, 0, 1, 0, 0};
  char arr[QVAE_WORD_SIZE];
  struct Case {
    const char* diagnostic;
    int (*call)(bffr* src, bffr* other, char* arr);
  };
  const Case cases[] = {
      {"_getlnbf failed\n", [](bffr* s, bffr* o, char*) { return bffr_getlnbf(s, o); }},
      {"_getln failed\n", [](bffr* s, bffr*, char* a) { return bffr_getln(s, a); }},
      {"_getquoted failed\n", [](bffr* s, bffr* o, char*) { return bffr_getquoted(s, '<', o, '>'); }},
      {"_gettok failed\n", [](bffr* s, bffr*, char* a) { return bffr_gettok(s, a); }},
      {"_gettokbfx failed\n", [](bffr* s, bffr* o, char*) { return bffr_gettokbfx(s, o); }},
      {"_gettokbf failed\n", [](bffr* s, bffr* o, char*) { return bffr_gettokbf(s, o); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diagnostic);
    for (bffr* src : {static_cast<bffr*>(nullptr), &broken}) {
      bffr_ptr other(bffr_create(8));
      testing::internal::CaptureStderr();
      EXPECT_EQ(c.call(src, other.get(), arr), 0);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.diagnostic);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.call(ok.get(), nullptr, nullptr), 0);  // no output
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.diagnostic);
    EXPECT_EQ(content(ok.get()), "a b");
  }
}

}  // namespace
