#include "lib/wordhash.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "tests/support/crafted_words.h"

namespace {

// The reference vectors of the SipHash paper's code (key 00..0f, message
// 00..n-1), for the 2-4 variant that the same template computes.
TEST(WordhashTest, SipHashReferenceVectors) {
  const wordhashkey key{0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull};
  unsigned char msg[64];
  for (int i = 0; i < 64; ++i) msg[i] = static_cast<unsigned char>(i);
  const struct {
    size_t n;
    uint64_t want;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ull},
      {1, 0x74f839c593dc67fdull},
      {15, 0xa129ca6149be45e5ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((siphash<2, 4>(key, msg, c.n)), c.want) << c.n;
  }
}

// Run by KeyIsDrawnPerProcess as a program of its own: writes its hash of
// one word where QVAE_WORDHASH_OUT says; nothing without it.
TEST(WordhashTest, WritesItsHashWhenAsked) {
  const char* out = std::getenv("QVAE_WORDHASH_OUT");
  if (out == nullptr) return;
  FILE* f = std::fopen(out, "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "%llu", static_cast<unsigned long long>(wordhash("viagra", 6)));
  std::fclose(f);
}

// The key is drawn per process: two processes hash a word differently
// (the chance that two draws agree is 2^-64), one process always alike.
TEST(WordhashTest, KeyIsDrawnPerProcess) {
  const uint64_t mine = wordhash("viagra", 6);
  EXPECT_EQ(wordhash("viagra", 6), mine);
  char path[] = "/tmp/qvae-wordhash-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("QVAE_WORDHASH_OUT", path, 1);
    execl("/proc/self/exe", "wordhash_test", "--gtest_filter=WordhashTest.WritesItsHashWhenAsked",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  FILE* f = std::fopen(path, "r");
  ASSERT_NE(f, nullptr);
  unsigned long long theirs = 0;
  EXPECT_EQ(std::fscanf(f, "%llu", &theirs), 1);
  std::fclose(f);
  std::remove(path);
  EXPECT_NE(theirs, mine);
}

// Words made to collide under an unkeyed hash spread over 32-bit keyed
// hashes like any words do.
TEST(WordhashTest, CraftedWordsDoNotCollide) {
  const auto words = qvaetest::CollidingWords(2000);
  std::set<uint32_t> unkeyed, keyed;
  for (const std::string& w : words) {
    unkeyed.insert(qvaetest::UnkeyedHash(w));
    keyed.insert(static_cast<uint32_t>(wordhash(w.data(), w.size())));
  }
  EXPECT_EQ(unkeyed.size(), 1u) << "the words are not crafted";
  EXPECT_GE(keyed.size(), words.size() - 2);
}

}  // namespace
