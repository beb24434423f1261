/*
 * Checks the string, line, number and file helpers from lib/util.h, mostly as case tables that run
 * each input through a function and compare the result in place, with SCOPED_TRACE naming the
 * failing input. UtilFileTest gives the file tests a scratch directory from qvaetest::TempDir, and
 * write_file stores raw bytes there and returns the file's path.
 */
#include "lib/util.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A scratch directory, removed with its files.
class UtilFileTest : public testing::Test {
 protected:
  // Stops the test before any file is written if the scratch directory has no path.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string write_file(const char* name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    // Binary mode writes the bytes exactly as given, CR included.
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
  }
  // tmp_ is declared before dir_, so it is built first and dir_ can read its path; swapping the
  // two would read an unbuilt member.
  qvaetest::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// Both functions return 2 for equal strings, 1 when b is a prefix of a, -1 when a is a prefix of
// b, and 0 on a mismatch; strisub folds only ASCII letter case, so "mbox" against "MBOX " gives
// -1, but strsub gives 0.
TEST(UtilTest, PrefixComparisonGivesFourResults) {
  struct Case {
    const char* a;
    const char* b;
    int isub;  // strisub
    int sub;   // strsub
  } cases[] = {
      {"Subject", "SUBJECT", 2, 0},
      {"Subject", "Subject", 2, 2},
      {"Sub", "Subject", -1, -1},
      {"Subject", "Sub", 1, 1},
      {"Subject", "Subjekt", 0, 0},
      {"", "", 2, 2},
      {"a", "", 1, 1},
      {"", "a", -1, -1},
      {"mbox", "MBOX ", -1, 0},
      {"[", "{", 0, 0},        // 0x5B/0x7B: not letters, never folded
      {"\xE9", "\xC9", 0, 0},  // 8-bit letters are not case-mapped
      {"a\xFF", "A\xFF", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("a='") + c.a + "' b='" + c.b + "'");
    EXPECT_EQ(strisub(c.a, c.b), c.isub);
    EXPECT_EQ(strsub(c.a, c.b), c.sub);
  }
}

// A run of blanks and tabs shrinks to its first character, as "a\t\tb" becomes "a\tb"; the trim
// forms also drop the edge runs on their side, while strcompact keeps them.
TEST(UtilTest, TrimFamilyCompactsAndTrims) {
  struct Case {
    const char* name;
    void (*fn)(char*);
    const char* in;
    const char* out;
  } cases[] = {
      {"trim", strtrim, "\t  x \t", "x"},
      {"trim", strtrim, "a  b ", "a b"},
      {"trim", strtrim, "", ""},
      {"trim", strtrim, " \t ", ""},
      {"trim", strtrim, "a\t\tb", "a\tb"},
      {"trimright", strtrimright, " a  b  ", " a b"},
      {"trimright", strtrimright, "ab", "ab"},
      {"trimleft", strtrimleft, " \t a  b ", "a b "},
      {"trimleft", strtrimleft, "\t", ""},
      {"compact", strcompact, " \t\tx  \t y", " x y"},
      {"compact", strcompact, "\t  a", "\ta"},
      {"compact", strcompact, "a b", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of '" + c.in + "'");
    char s[64];
    strcpy(s, c.in);
    c.fn(s);
    EXPECT_STREQ(s, c.out);
  }
}

// strbackcat puts a character in front and keeps at most 255: here the last 'z' drops off, so
// s[254] is still 'z'.
TEST(UtilTest, StrbackcatKeepsAtMost255Characters) {
  char s[256];
  memset(s, 'z', 255);
  s[0] = 'b';
  s[255] = '\0';
  strbackcat('A', s);
  ASSERT_EQ(strlen(s), 255u);
  EXPECT_EQ(s[0], 'A');
  EXPECT_EQ(s[1], 'b');
  EXPECT_EQ(s[254], 'z');

  char t[256] = "bc";
  strbackcat('A', t);
  EXPECT_STREQ(t, "Abc");
  // Putting a NUL in front empties the string.
  strbackcat('\0', t);
  EXPECT_STREQ(t, "");
  strbackcat('q', t);
  EXPECT_STREQ(t, "q");
}

TEST(UtilTest, StrdropAndStrpop) {
  char s[16] = ">>x>";
  strdrop(s, '>');
  EXPECT_STREQ(s, "x");

  char src[16] = "abcdef";
  char dst[16];
  // strpop moves the first n characters into dst and shifts the rest of src down; an n past the
  // end takes everything and leaves src empty.
  strpop(dst, src, 2);
  EXPECT_STREQ(dst, "ab");
  EXPECT_STREQ(src, "cdef");
  strpop(dst, src, 10);
  EXPECT_STREQ(dst, "cdef");
  EXPECT_STREQ(src, "");
}

// The string is split at its first '=', and later separators are removed from the right part
// ("a=b=c" gives "bc"); the result is 0 for an empty string, 2 when any byte follows the first
// separator, and otherwise 1.
TEST(UtilTest, StrsplitAtFirstSeparatorDropsTheOthers) {
  struct Case {
    const char* s;
    int result;
    const char* left;
    const char* right;
  } cases[] = {
      {"KEY=", 1, "KEY", ""},
      {"=v", 2, "", "v"},
      {"a=b=c", 2, "a", "bc"},
      {"abc", 1, "abc", ""},
      {"", 0, "", ""},
      {"a==", 2, "a", ""},  // a separator is followed by a further byte
      {"PATH=/var/q", 2, "PATH", "/var/q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.s + "'");
    char left[32] = "junk";
    char right[32] = "junk";
    EXPECT_EQ(strsplit(c.s, '=', left, right), c.result);
    EXPECT_STREQ(left, c.left);
    EXPECT_STREQ(right, c.right);
  }
}

// Each pos function gives the index of the first CR LF pair, LF or CR, or -1 when there is none;
// in "\n\r\n", the LF is at 0 and the pair starts at 1.
TEST(UtilTest, LineEndPositionsAndTests) {
  struct Case {
    const char* s;
    int crlf, lf, cr;
  } cases[] = {
      {"", -1, -1, -1}, {"abc", -1, -1, -1}, {"a\r\nb", 1, 2, 1}, {"a\rb\n", -1, 3, 1}, {"\n\r\n", 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.s)));
    EXPECT_EQ(poscrlf(c.s), c.crlf);
    EXPECT_EQ(poslf(c.s), c.lf);
    EXPECT_EQ(poscr(c.s), c.cr);
    EXPECT_EQ(hascrlf(c.s), c.crlf >= 0 ? 1 : 0);
    EXPECT_EQ(haslf(c.s), c.lf >= 0 ? 1 : 0);
    EXPECT_EQ(hascr(c.s), c.cr >= 0 ? 1 : 0);
  }
}

// Going by these cases, delcrlf ends the string at the first CR and at an LF only when there is no
// CR; each add function appends its ending only when that ending appears nowhere in the string, so
// "a\n" still gains a CR LF.
TEST(UtilTest, LineEndRepairs) {
  struct Case {
    const char* name;
    void (*fn)(char*);
    const char* in;
    const char* out;
  } cases[] = {
      {"delcrlf", delcrlf, "a\rb\n", "a"},    {"delcrlf", delcrlf, "a\nb\r\nc", "a\nb"},
      {"delcrlf", delcrlf, "ab\n", "ab"},     {"delcrlf", delcrlf, "ab", "ab"},
      {"addcrlf", addcrlf, "a", "a\r\n"},     {"addcrlf", addcrlf, "a\r\nb", "a\r\nb"},
      {"addcrlf", addcrlf, "a\n", "a\n\r\n"}, {"addlf", addlf, "a", "a\n"},
      {"addlf", addlf, "\na", "\na"},         {"addcr", addcr, "a", "a\r"},
      {"addcr", addcr, "\ra", "\ra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + testing::PrintToString(std::string(c.in)));
    char s[32];
    strcpy(s, c.in);
    c.fn(s);
    EXPECT_STREQ(s, c.out);
  }
}

TEST(UtilTest, ShowcrlfNamesLineEnds) {
  testing::internal::CaptureStdout();
  showcrlf("a\r\nb\n");
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "aCRLFbLF\n");
}

// fgetline returns the number of bytes it stored, line end included, and returns 0 with an empty
// line at the end of the file; the 0xFF line shows that this byte is not taken for EOF.
TEST_F(UtilFileTest, FgetlineReadsEveryByteValue) {
  std::string path = write_file("lines", std::string("k=v\r\n\xFF\x01\n", 8) + "x");
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[64];
  EXPECT_EQ(fgetline(f, line), 5);
  EXPECT_STREQ(line, "k=v\r\n");
  EXPECT_EQ(fgetline(f, line), 3);  // 0xFF is data, not end of file
  EXPECT_STREQ(line, "\xFF\x01\n");
  EXPECT_EQ(fgetline(f, line), 1);
  EXPECT_STREQ(line, "x");
  EXPECT_EQ(fgetline(f, line), 0);
  EXPECT_STREQ(line, "");
  fclose(f);
}

TEST(UtilTest, SgetlineAdvancesThroughTheString) {
  const char* text = "one\r\ntwo\nend";
  const char* p = text;
  char line[32];
  // Each call moves p past the line it copied, so after the last line p rests on the terminator.
  EXPECT_EQ(sgetline(&p, line), 5);
  EXPECT_STREQ(line, "one\r\n");
  EXPECT_EQ(sgetline(&p, line), 4);
  EXPECT_STREQ(line, "two\n");
  EXPECT_EQ(sgetline(&p, line), 3);
  EXPECT_STREQ(line, "end");
  EXPECT_EQ(sgetline(&p, line), 0);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(p, text + strlen(text));
}

// tokenmatch keeps its place in pp: it returns how many pattern characters match so far, 0 when
// none do, and -1 on a full match. On a mismatch it keeps any matching part, so "aab" over "aaab"
// gives 1, 2, 2 and then -1.
TEST(UtilTest, TokenmatchFollowsAStream) {
  struct Case {
    const char* pattern;
    const char* input;
    std::vector<int> results;
  } cases[] = {
      {"ab", "xab", {0, 1, -1}},
      {"ab", "aab", {1, 1, -1}},  // a failed start is not lost
      {"abd", "abcabd", {1, 2, 0, 1, 2, -1}},
      {"aab", "aaab", {1, 2, 2, -1}},
      {"ab", "abab", {1, -1, 1, -1}},  // starts over after a full match
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " over " + c.input);
    const char* pp = c.pattern;
    std::vector<int> got;
    for (const char* s = c.input; *s; ++s) got.push_back(tokenmatch(c.pattern, &pp, *s));
    EXPECT_EQ(got, c.results);
    // After the last full match, pp is back at the start of the pattern.
    EXPECT_EQ(pp, c.pattern);
  }
}

TEST(UtilTest, MinAndMaxReturnSecondOnTies) {
  EXPECT_EQ(min(1.0f, 2.0f), 1.0f);
  EXPECT_EQ(max(1.0f, 2.0f), 2.0f);
  // 0 and -0 compare equal: the second argument comes back.
  EXPECT_TRUE(std::signbit(min(0.0f, -0.0f)));
  EXPECT_FALSE(std::signbit(min(-0.0f, 0.0f)));
  EXPECT_TRUE(std::signbit(max(0.0f, -0.0f)));
}

TEST(UtilTest, ByteToTextConversions) {
  struct Case {
    char c;
    const char* bin;
    const char* hex;
  } cases[] = {
      {'\0', "00000000", "00"},
      {'\xA5', "10100101", "A5"},
      {'\xFF', "11111111", "FF"},
      {'\x0F', "00001111", "0F"},
  };
  for (const auto& c : cases) {
    // Both results are allocated on the heap and released with free below; the binary form puts
    // the high bit first.
    char* bin = char2bin(c.c);
    char* hex = char2hex(c.c);
    ASSERT_NE(bin, nullptr);
    ASSERT_NE(hex, nullptr);
    EXPECT_STREQ(bin, c.bin);
    EXPECT_STREQ(hex, c.hex);
    free(bin);
    free(hex);
  }
}

TEST(UtilTest, NumbersAndHexText) {
  EXPECT_EQ(powerof(2, 10), 1024);
  EXPECT_EQ(powerof(7, 0), 1);
  EXPECT_EQ(powerof(-3, 3), -27);

  struct Case {
    long value;
    int digits;
    const char* text;
  } cases[] = {
      {0x1A2B, 8, "00001A2B"}, {0x12345678, 4, "5678"}, {-1, 8, "FFFFFFFF"}, {0, 1, "0"}, {0xABCDEF, 0, ""},
  };
  for (const auto& c : cases) {
    char out[32];
    // The low `digits` hex digits are written in uppercase and padded with zeros, so -1 with 8
    // gives "FFFFFFFF" and 0 digits gives an empty string.
    long2hexstr(c.value, c.digits, out);
    EXPECT_STREQ(out, c.text) << c.value;
  }

  long v = 7;
  EXPECT_EQ(hexstr2long("00001A2B", &v), 1);
  EXPECT_EQ(v, 0x1A2B);
  EXPECT_EQ(hexstr2long("ff", &v), 1);
  EXPECT_EQ(v, 0xFF);
  // The empty string, a non-hex digit, a sign and 17 digits are each rejected, and v keeps its old
  // value of 7.
  for (const char* bad : {"", "1G", "-1", "12345678901234567"}) {
    v = 7;
    EXPECT_EQ(hexstr2long(bad, &v), 0) << bad;
    EXPECT_EQ(v, 7);
  }
}

TEST_F(UtilFileTest, FileAndDirectoryTests) {
  std::string file = write_file("f", "x");
  // fileexists is 0 for a directory and direxists is 0 for a plain file, so each path answers yes
  // to only one of them.
  EXPECT_EQ(fileexists(file.c_str()), 1);
  EXPECT_EQ(direxists(file.c_str()), 0);
  EXPECT_EQ(fileexists(dir_.c_str()), 0);
  EXPECT_EQ(direxists(dir_.c_str()), 1);
  std::string missing = dir_ + "/missing";
  EXPECT_EQ(fileexists(missing.c_str()), 0);
  EXPECT_EQ(direxists(missing.c_str()), 0);
}

}  // namespace
