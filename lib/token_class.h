// The bytes words are made of, for both readings of mail (the plain
// tokenizer, lib/buffer_scan.h, and the mail-aware reading's ASCII,
// mail/word_cutter.h): ASCII letters and digits, '-', '\'' and '$'.  No byte
// from 0x80 on is one: in the plain reading they separate words, in the
// mail-aware reading they are decoded as characters.
#ifndef QVAE_LIB_TOKEN_CLASS_H_
#define QVAE_LIB_TOKEN_CLASS_H_

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>

inline constexpr std::array<uint8_t, 256> kTokenClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
  for (int c = '0'; c <= '9'; ++c) t[c] = 1;
  t['-'] = 1;
  t['\''] = 1;
  t['$'] = 1;
  return t;
}();

// Bit k set when p[k] is a word byte, for the 16 bytes at p.  With SSE2
// (every x86-64) the sixteen are classed at once: letters by their
// lower-case form, digits, and '-', '\'', '$'; bytes from 0x80 on are
// negative to the signed compares and so never word bytes.
inline uint32_t tokenclass_mask16(const unsigned char* p) noexcept {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
  const __m128i digit =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  const __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))),
      _mm_cmpeq_epi8(v, _mm_set1_epi8('$')));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), special)));
#else
  uint32_t m = 0;
  for (int k = 0; k < 16; ++k) m |= static_cast<uint32_t>(kTokenClass[p[k]]) << k;
  return m;
#endif
}

// Bit k set when p[k] is at least 0x80, for the 16 bytes at p.
inline uint32_t tokenclass_high16(const unsigned char* p) noexcept {
#if defined(__SSE2__)
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
#else
  uint32_t m = 0;
  for (int k = 0; k < 16; ++k) m |= static_cast<uint32_t>(p[k] >> 7) << k;
  return m;
#endif
}

#endif  // QVAE_LIB_TOKEN_CLASS_H_
