/*
 * Checks the name-coding helpers: urlencode turns every byte other than an ASCII letter or digit
 * into a percent sign and two uppercase hex digits, urldecode undoes that and leaves any malformed
 * escape as it stands, and urlprepare doubles each percent sign. The encode, decode and prepare
 * wrappers size their output arrays for the worst case and fill them with 'Z', so a missing
 * terminator or an unwritten byte shows up in the returned string. The length-taking forms carry
 * NUL bytes through a full round trip.
 */
#include "lib/urlencode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct TextCase {
  const char* input;
  const char* expected;
};

std::string encode(const char* s) {
  // Each escaped byte becomes three characters, "%XX", so three bytes per input byte plus one for
  // the NUL covers every input.
  std::vector<char> out(3 * std::strlen(s) + 1, 'Z');
  urlencode(s, out.data());
  return out.data();
}

std::string decode(const char* s) {
  // Decoding never lengthens text, so the input length plus the NUL is enough.
  std::vector<char> out(std::strlen(s) + 1, 'Z');
  urldecode(s, out.data());
  return out.data();
}

std::string prepare(const char* s) {
  // Doubling each percent sign at most doubles the length.
  std::vector<char> out(2 * std::strlen(s) + 1, 'Z');
  urlprepare(s, out.data());
  return out.data();
}

TEST(UrlencodeTest, EncodesEverythingButLettersAndDigits) {
  const TextCase cases[] = {
      {"Fred.Smith", "Fred%2ESmith"},
      {"a b", "a%20b"},
      {"x_y-z", "x%5Fy%2Dz"},
      {"100%", "100%25"},
      {"\xE9", "%E9"},
      {"\xFF\x80\x7F", "%FF%80%7F"},
      {"abc123", "abc123"},
      {"AZaz09", "AZaz09"},
      {"../etc", "%2E%2E%2Fetc"},
      {"@[`{/:", "%40%5B%60%7B%2F%3A"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(UrlencodeTest, DecodesBothDigitCasesAndKeepsMalformedPercent) {
  const TextCase cases[] = {
      {"%2e", "."},
      {"%2E", "."},
      {"Fred%2ESmith", "Fred.Smith"},
      {"%e9%E9", "\xE9\xE9"},
      {"%41%4a%4A", "AJJ"},
      {"plain", "plain"},
      {"", ""},
      // A "%" without two hexadecimal digits after it stays as it is and
      // consumes nothing: never the terminator, never a following name byte.
      {"100%", "100%"},
      {"%4", "%4"},
      {"%", "%"},
      {"%zz", "%zz"},
      {"%4g1", "%4g1"},
      {"%%41", "%A"},
      {"a%2", "a%2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(UrlencodeTest, EveryByteValueSurvivesEncodeThenDecode) {
  // All 256 values, NUL included, through the length-taking forms.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::vector<char> enc(3 * all.size() + 1);
  const std::size_t enclen = urlencodelen(all.data(), all.size(), enc.data());
  ASSERT_EQ(enclen, std::strlen(enc.data())) << "an encoded name holds no NUL";
  // The 62 letters and digits (26 + 26 + 10) pass through as one byte each, and the other 194
  // values take three, so 62 + 582 = 644.
  ASSERT_EQ(enclen, 62 + 3 * (256 - 62));
  for (std::size_t i = 0; i < enclen; ++i) {
    const char c = enc[i];
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%';
    ASSERT_TRUE(safe) << "unsafe directory-name byte at " << i;
  }
  std::vector<char> dec(enclen + 1);
  const std::size_t declen = urldecodelen(enc.data(), enclen, dec.data());
  EXPECT_EQ(std::string(dec.data(), declen), all);

  // The terminated forms, byte by byte: every value 1..255 alone, and then
  // all of them in one name.
  for (int b = 1; b < 256; ++b) {
    // Byte 0 is skipped here because the terminated forms would read it as the end of the name.
    const char one[2] = {static_cast<char>(b), '\0'};
    EXPECT_EQ(decode(encode(one).c_str()), std::string(one)) << "byte " << b;
  }
  // Dropping the leading NUL lets the terminated forms take every other value in one name.
  const std::string nonul = all.substr(1);
  EXPECT_EQ(decode(encode(nonul.c_str()).c_str()), nonul);
}

TEST(UrlencodeTest, OutputArraysAreEmptiedAndNeverOverrun) {
  // The destination is exactly as large as the contract says; ASan reports
  // a write past it.
  const char* names[] = {"", "a", "%", "..", "\xFF\xFE"};
  for (const char* n : names) {
    const std::size_t len = std::strlen(n);
    std::vector<char> enc(3 * len + 1, 'Z');
    urlencode(n, enc.data());
    std::vector<char> pre(2 * len + 1, 'Z');
    urlprepare(n, pre.data());
    // The prepared text is the input plus one byte per percent sign; for example, "%" gives "%%",
    // two bytes.
    EXPECT_EQ(std::strlen(pre.data()), std::strlen(n) + std::count(n, n + len, '%'));
  }
  // A null source still empties the destination.
  char dst[8] = "stale";
  urlencode(nullptr, dst);
  EXPECT_STREQ(dst, "");
  std::strcpy(dst, "stale");
  urldecode("", dst);
  EXPECT_STREQ(dst, "");
}

TEST(UrlencodeTest, PrepareDoublesEveryPercent) {
  const TextCase cases[] = {
      {"50%", "50%%"},
      {"%s%n", "%%s%%n"},
      {"%%", "%%%%"},
      {"no signs", "no signs"},
      {"Fred%2ESmith", "Fred%%2ESmith"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prepare(c.input), c.expected) << "input: " << c.input;
  }
}

}  // namespace
