// wordhash: the keyed hash of the word tables (engine/dicttable.h for the
// dictionaries, engine/wordtable.h for one mail's words).
//
// Words come from mail, that is from anyone: with a hash whose function is
// known, a sender can pick thousands of words that fall into one bucket and
// make every lookup walk all of them (quadratic time for a mail, and again
// for every load of the corpus that holds it).  So the hash is keyed with a
// secret drawn from the system's random source once per process:
// SipHash-1-3 (Aumasson and Bernstein, "SipHash: a fast short-input PRF").
// SipHash is a pseudo-random function of its key, so without the key no
// one can tell which words share a bucket; it is the hash-flooding defence
// of the hash tables of Python, Rust, Ruby and the Linux kernel.  The 1-3
// variant (one compression round per 8 bytes, three finalisation rounds)
// is what Rust's and Python's tables use: the outputs never leave the
// process, and words are short, where the rounds saved count.  Written out
// here (40 lines, checked against the paper's test vector for the 2-4
// variant, which the same code computes) rather than taken from a crypto
// library, which would put a library dependency under the engine for one
// function.
//
// Nothing depends on the hash values beyond one process: tables are rebuilt
// from the saved mails at every start, and every order the dictionaries
// give is by the words' bytes.
//
// Threads: the key is made on first use under the C++ static-initialisation
// guard and read-only afterwards.
#ifndef QVAE_LIB_WORDHASH_H_
#define QVAE_LIB_WORDHASH_H_

#include <sys/random.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

struct wordhashkey {
  uint64_t k0, k1;
};

namespace wordhash_detail {

inline uint64_t rotl(uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) noexcept {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// The secret: 16 bytes from getrandom; should the system refuse them (no
// entropy source at all), the clock, the process and an address, which
// still differ from run to run and cannot be read from outside.
inline wordhashkey drawkey() noexcept {
  wordhashkey k{};
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof bytes) {
    std::memcpy(&k.k0, bytes, 8);
    std::memcpy(&k.k1, bytes + 8, 8);
    return k;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  k.k0 = static_cast<uint64_t>(ts.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(ts.tv_sec);
  k.k1 = static_cast<uint64_t>(getpid()) * 0xC2B2AE3D27D4EB4Full ^ reinterpret_cast<uintptr_t>(&k);
  return k;
}

}  // namespace wordhash_detail

// SipHash-c-d of the n bytes at p under key k.
template <int C, int D>
uint64_t siphash(const wordhashkey& k, const void* data, std::size_t n) noexcept {
  using wordhash_detail::round;
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t v0 = k.k0 ^ 0x736f6d6570736575ull;
  uint64_t v1 = k.k1 ^ 0x646f72616e646f6dull;
  uint64_t v2 = k.k0 ^ 0x6c7967656e657261ull;
  uint64_t v3 = k.k1 ^ 0x7465646279746573ull;
  const uint64_t last = static_cast<uint64_t>(n) << 56;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t m;
    std::memcpy(&m, p, 8);  // little-endian, as the algorithm reads it
    v3 ^= m;
    for (int i = 0; i < C; ++i) round(v0, v1, v2, v3);
    v0 ^= m;
  }
  uint64_t m = last;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(p[i]) << (8 * i);
  v3 ^= m;
  for (int i = 0; i < C; ++i) round(v0, v1, v2, v3);
  v0 ^= m;
  v2 ^= 0xff;
  for (int i = 0; i < D; ++i) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// This process's secret key, drawn on first use.
inline const wordhashkey& wordhash_key() noexcept {
  static const wordhashkey key = wordhash_detail::drawkey();
  return key;
}

// The hash of a word for the word tables: SipHash-1-3 under the process's
// key.
inline uint64_t wordhash(const char* p, std::size_t n) noexcept {
  return siphash<1, 3>(wordhash_key(), p, n);
}

// The 32 bits of it the word tables keep, never 0 (a free slot's mark): a
// mail's word table keeps each word's, so the dictionaries it is looked up
// in or counted into need not hash the word again.
inline uint32_t wordhash32(const char* p, std::size_t n) noexcept {
  const auto r = static_cast<uint32_t>(wordhash(p, n));
  return r != 0 ? r : 1;
}

#endif  // QVAE_LIB_WORDHASH_H_
