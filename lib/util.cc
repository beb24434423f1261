/*
 * Small C-string, line and file helpers that work in place on NUL-terminated buffers the caller
 * owns and sizes. The trimming functions build on strcompact, which first shrinks every run of
 * blanks to one byte, so each trim has at most one blank to remove at either end. The line helpers
 * find, add or cut CR and LF, and fgetline and sgetline read one line at a time from a FILE or
 * from a moving string pointer. tokenmatch keeps its progress in a pointer the caller holds
 * between calls, and char2bin and char2hex return malloc'd strings that the caller frees.
 */
#include "lib/util.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace {

// Only space and tab count as blanks; a newline is never compacted or trimmed.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// ASCII-only case folding, so bytes from 0x80 up and the locale never change the result.
inline unsigned char upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// Shared tail of strsub/strisub: a and b stand at the first position where
// they stop agreeing (or where one of them ends).
inline int prefix_result(char a, char b) {
  // 2 for equal strings, 1 when b is a prefix of a ("abc", "ab"), -1 when a is a prefix of b, and
  // 0 for a real mismatch ("abc", "abd"); an empty b gives 1 unless a is empty too.
  if (a == '\0' && b == '\0') return 2;
  if (b == '\0') return 1;
  if (a == '\0') return -1;
  return 0;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

int index_or_none(const char* s, const char* found) { return found ? static_cast<int>(found - s) : -1; }

}  // namespace

int strsub(const char* a, const char* b) noexcept {
  while (*a != '\0' && *b != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return prefix_result(*a, *b);
}

int strisub(const char* a, const char* b) noexcept {
  while (*a != '\0' && *b != '\0' &&
         upper(static_cast<unsigned char>(*a)) == upper(static_cast<unsigned char>(*b))) {
    ++a;
    ++b;
  }
  return prefix_result(*a, *b);
}

// A mixed run keeps its first byte, so "a \t b" becomes "a b".
void strcompact(char* s) noexcept {
  char* w = s;
  bool in_run = false;
  for (const char* r = s; *r != '\0'; ++r) {
    if (is_blank(*r)) {
      if (in_run) continue;  // keep only the run's first byte
      in_run = true;
    } else {
      in_run = false;
    }
    *w++ = *r;
  }
  *w = '\0';
}

void strtrimleft(char* s) noexcept {
  strcompact(s);
  // After compacting there is at most one leading blank, so moving the tail one byte left, NUL
  // included, removes it.
  if (is_blank(s[0])) memmove(s, s + 1, strlen(s + 1) + 1);
}

void strtrimright(char* s) noexcept {
  strcompact(s);
  size_t n = strlen(s);
  if (n > 0 && is_blank(s[n - 1])) s[n - 1] = '\0';
}

void strtrim(char* s) noexcept {
  strcompact(s);
  strtrimleft(s);
  strtrimright(s);
}

void strbackcat(char c, char* s) noexcept {
  if (c == '\0') {
    s[0] = '\0';
    return;
  }
  size_t keep = strlen(s);
  // Caps the result at 255 characters, so s needs at most 256 bytes; a NUL c empties s instead of
  // prepending.
  if (keep > 254) keep = 254;
  memmove(s + 1, s, keep);
  s[0] = c;
  s[keep + 1] = '\0';
}

void strdrop(char* s, char c) noexcept {
  if (c == '\0') return;
  char* w = s;
  for (const char* r = s; *r != '\0'; ++r) {
    if (*r != c) *w++ = *r;
  }
  *w = '\0';
}

// Splits at the first c and drops every further c from right, so "a:b:c" gives "a" and "bc" with
// 2; no c gives all of s in left with 1, and an empty s gives 0.
int strsplit(const char* s, char c, char* left, char* right) noexcept {
  left[0] = '\0';
  right[0] = '\0';
  if (s[0] == '\0') return 0;
  const char* sep = (c == '\0') ? nullptr : strchr(s, c);
  if (sep == nullptr) {
    strcpy(left, s);
    return 1;
  }
  size_t n = static_cast<size_t>(sep - s);
  memcpy(left, s, n);
  left[n] = '\0';
  char* w = right;
  for (const char* r = sep + 1; *r != '\0'; ++r) {
    if (*r != c) *w++ = *r;
  }
  *w = '\0';
  return sep[1] != '\0' ? 2 : 1;
}

int poscrlf(const char* s) noexcept { return index_or_none(s, strstr(s, "\r\n")); }
int poslf(const char* s) noexcept { return index_or_none(s, strchr(s, '\n')); }
int poscr(const char* s) noexcept { return index_or_none(s, strchr(s, '\r')); }
int hascrlf(const char* s) noexcept { return poscrlf(s) >= 0 ? 1 : 0; }
int haslf(const char* s) noexcept { return poslf(s) >= 0 ? 1 : 0; }
int hascr(const char* s) noexcept { return poscr(s) >= 0 ? 1 : 0; }

void addcrlf(char* s) noexcept {
  if (!hascrlf(s)) strcat(s, "\r\n");
}

void addlf(char* s) noexcept {
  if (!haslf(s)) strcat(s, "\n");
}

void addcr(char* s) noexcept {
  if (!hascr(s)) strcat(s, "\r");
}

// Tries CRLF first, then CR, then LF, so "a\nb\r\n" is cut at the CRLF and keeps its earlier LF.
void delcrlf(char* s) noexcept {
  int at = poscrlf(s);
  if (at < 0) at = poscr(s);
  if (at < 0) at = poslf(s);
  if (at >= 0) s[at] = '\0';
}

void showcrlf(const char* s) noexcept {
  for (; *s != '\0'; ++s) {
    if (*s == '\r') {
      fputs("CR", stdout);
    } else if (*s == '\n') {
      fputs("LF", stdout);
    } else {
      putchar(static_cast<unsigned char>(*s));
    }
  }
  putchar('\n');
}

// Keeps the newline and returns the bytes read, 0 at end of file; line must hold the longest line
// plus its NUL.
int fgetline(FILE* f, char* line) noexcept {
  int n = 0;
  int ch;
  while ((ch = getc(f)) != EOF) {
    line[n++] = static_cast<char>(ch);
    if (ch == '\n') break;
  }
  line[n] = '\0';
  return n;
}

// Moves *src past the line it returns; at the end of the text it returns 0 and *src stays on the
// NUL.
int sgetline(const char** src, char* line) noexcept {
  line[0] = '\0';
  if (src == nullptr || *src == nullptr) return 0;
  const char* p = *src;
  int n = 0;
  while (*p != '\0') {
    char ch = *p++;
    line[n++] = ch;
    if (ch == '\n') break;
  }
  line[n] = '\0';
  *src = p;
  return n;
}

// Feeds one character per call: *pp starts as nullptr and carries the match between calls.
// Matching "ab" against "aab" returns 1, 1 and then -1 once the pattern is complete, and *pp is
// reset to the pattern's start.
int tokenmatch(const char* pattern, const char** pp, char c) noexcept {
  if (pattern == nullptr || pp == nullptr || pattern[0] == '\0') return 0;
  if (*pp == nullptr) *pp = pattern;
  size_t k = static_cast<size_t>(*pp - pattern);  // bytes matched so far
  // On a mismatch fall back to the longest prefix of the pattern that still
  // ends the input seen so far, so that overlapping starts ("aab" for "ab")
  // are not lost.  Patterns are short; the quadratic fallback is fine.
  while (pattern[k] != c) {
    if (k == 0) {
      *pp = pattern;
      return 0;
    }
    size_t j = k - 1;
    while (j > 0 && memcmp(pattern, pattern + (k - j), j) != 0) --j;
    k = j;
  }
  ++k;
  if (pattern[k] == '\0') {
    *pp = pattern;
    return -1;
  }
  *pp = pattern + k;
  return static_cast<int>(k);
}

// Moves the first n bytes of src into dst (fewer if src is shorter) and shifts the rest of src,
// NUL included, to its start.
void strpop(char* dst, char* src, unsigned n) noexcept {
  size_t len = strlen(src);
  size_t k = n < len ? n : len;
  memcpy(dst, src, k);
  dst[k] = '\0';
  memmove(src, src + k, len - k + 1);
}

float min(float a, float b) noexcept { return a < b ? a : b; }
float max(float a, float b) noexcept { return a > b ? a : b; }

char* char2bin(char c) noexcept {
  char* out = static_cast<char*>(malloc(9));
  if (out == nullptr) return nullptr;
  unsigned v = static_cast<unsigned char>(c);
  // Most significant bit first: 'A' (0x41) gives "01000001".
  for (int i = 0; i < 8; ++i) out[i] = (v & (0x80u >> i)) ? '1' : '0';
  out[8] = '\0';
  return out;
}

char* char2hex(char c) noexcept {
  char* out = static_cast<char*>(malloc(3));
  if (out == nullptr) return nullptr;
  unsigned v = static_cast<unsigned char>(c);
  out[0] = kHexDigits[v >> 4];
  out[1] = kHexDigits[v & 0xF];
  out[2] = '\0';
  return out;
}

// A zero or negative exp gives 1; powerof(2, 10) is 1024.
int powerof(int base, int exp) noexcept {
  // Unsigned arithmetic wraps where int would overflow (undefined).
  unsigned result = 1;
  for (int i = 0; i < exp; ++i) result *= static_cast<unsigned>(base);
  return static_cast<int>(result);
}

int hexstr2long(const char* s, long* out) noexcept {
  if (s == nullptr || out == nullptr || s[0] == '\0') return 0;
  unsigned long v = 0;
  int n = 0;
  for (; *s != '\0'; ++s, ++n) {
    unsigned d;
    if (*s >= '0' && *s <= '9') {
      d = static_cast<unsigned>(*s - '0');
    } else if (*s >= 'A' && *s <= 'F') {
      d = static_cast<unsigned>(*s - 'A' + 10);
    } else if (*s >= 'a' && *s <= 'f') {
      d = static_cast<unsigned>(*s - 'a' + 10);
    } else {
      return 0;
    }
    // A 17th digit fails, so at most 16 digits are taken, without a sign or "0x"; *out changes
    // only on success.
    if (n == 16) return 0;
    v = (v << 4) | d;
  }
  *out = static_cast<long>(v);
  return 1;
}

// Writes exactly `digits` characters from the low end, so 255 with 4 gives "00FF" and 0x1234 with
// 2 gives "34"; out needs digits + 1 bytes.
void long2hexstr(long value, int digits, char* out) noexcept {
  if (digits <= 0) {
    out[0] = '\0';
    return;
  }
  unsigned long v = static_cast<unsigned long>(value);
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = kHexDigits[v & 0xF];
    v >>= 4;
  }
  out[digits] = '\0';
}

// stat follows symbolic links, so a link to a regular file counts.
int fileexists(const char* path) noexcept {
  struct stat st;
  return (path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode)) ? 1 : 0;
}

int direxists(const char* path) noexcept {
  struct stat st;
  return (path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
}
