#include "lib/urlencode.h"

#include <cstdio>

#include <cstring>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Locale-free on purpose: isalnum() would let a locale keep bytes from 0x80
// up, and directory names must not depend on the process's locale.
constexpr bool staysplain(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Digit value of a hexadecimal character, -1 for anything else.
constexpr int hexvalue(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::size_t urlencodelen(const char* src, std::size_t n, char* dst) noexcept {
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    if (staysplain(c)) {
      dst[out++] = static_cast<char>(c);
    } else {
      dst[out++] = '%';
      dst[out++] = kHexDigits[c >> 4];
      dst[out++] = kHexDigits[c & 0x0F];
    }
  }
  dst[out] = '\0';
  return out;
}

std::size_t urldecodelen(const char* src, std::size_t n, char* dst) noexcept {
  std::size_t out = 0;
  std::size_t i = 0;
  while (i < n) {
    const char c = src[i];
    // Both digits must be present and hexadecimal; otherwise the "%" is kept
    // literally, so it never swallows the terminator or a name character.
    // Encoded names never contain such a sequence.
    if (c == '%' && n - i >= 3) {
      const int hi = hexvalue(static_cast<unsigned char>(src[i + 1]));
      const int lo = hexvalue(static_cast<unsigned char>(src[i + 2]));
      if (hi >= 0 && lo >= 0) {
        dst[out++] = static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    dst[out++] = c;
    ++i;
  }
  dst[out] = '\0';
  return out;
}

void urlencode(const char* src, char* dst) noexcept {
  if (dst == nullptr) return;
  if (src == nullptr) {
    dst[0] = '\0';
    return;
  }
  urlencodelen(src, std::strlen(src), dst);
}

void urldecode(const char* src, char* dst) noexcept {
  if (dst == nullptr) return;
  if (src == nullptr) {
    dst[0] = '\0';
    return;
  }
  urldecodelen(src, std::strlen(src), dst);
}

void urlprepare(const char* src, char* dst) noexcept {
  if (dst == nullptr) return;
  std::size_t out = 0;
  if (src != nullptr) {
    for (const char* p = src; *p != '\0'; ++p) {
      if (*p == '%') dst[out++] = '%';
      dst[out++] = *p;
    }
  }
  dst[out] = '\0';
}

void urllogname(const char* encoded, char* out, std::size_t outsize) noexcept {
  if (out == nullptr || outsize == 0) return;
  char bounded[256];
  char decoded[256];
  char prepared[512];
  std::snprintf(bounded, sizeof bounded, "%s", encoded != nullptr ? encoded : "");
  urldecode(bounded, decoded);
  urlprepare(decoded, prepared);
  std::snprintf(out, outsize, "%s", prepared);
}
