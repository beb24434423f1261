// Words chosen to share one hash under a hash whose function is known: the
// word tables' earlier unkeyed mix (a 64-bit multiply-xorshift over the
// word's 8-byte blocks, cut to 32 bits). Every word has 7 bytes and the
// same full 32-bit hash under it, so a table hashed that way files them all
// into one run of slots. Found by running the mix backwards from chosen
// outputs, as an attacker would.
#ifndef QVAE_TESTS_SUPPORT_CRAFTED_WORDS_H_
#define QVAE_TESTS_SUPPORT_CRAFTED_WORDS_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qvaetest {

inline uint64_t InverseOdd(uint64_t m) {
  uint64_t x = m;
  for (int i = 0; i < 6; ++i) x *= 2 - m * x;
  return x;
}

// The unkeyed mix, for words of fewer than 8 bytes.
inline uint32_t UnkeyedHash(const std::string& w) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (w.size() * 0xC2B2AE3D27D4EB4Full);
  uint64_t v = 0;
  std::memcpy(&v, w.data(), w.size());
  h = (h ^ v) * 0x94D049BB133111EBull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

// n distinct 7-byte words of one unkeyed hash, none holding a NUL.
inline std::vector<std::string> CollidingWords(size_t n) {
  const uint64_t start = 0x9E3779B97F4A7C15ull ^ (7 * 0xC2B2AE3D27D4EB4Full);
  const uint64_t inv1 = InverseOdd(0xBF58476D1CE4E5B9ull);
  const uint64_t inv2 = InverseOdd(0x94D049BB133111EBull);
  std::vector<std::string> words;
  for (uint64_t i = 1; words.size() < n; ++i) {
    uint64_t h = (i << 32) | 0x5EEDu;
    h ^= h >> 32;  // xorshift by 32 is its own inverse
    h *= inv1;
    h ^= (h >> 29) ^ (h >> 58);
    h *= inv2;
    const uint64_t v = h ^ start;
    if ((v >> 56) != 0) continue;
    std::string w(7, '\0');
    std::memcpy(w.data(), &v, 7);
    if (w.find('\0') != std::string::npos) continue;
    words.push_back(w);
  }
  return words;
}

}  // namespace qvaetest

#endif  // QVAE_TESTS_SUPPORT_CRAFTED_WORDS_H_
