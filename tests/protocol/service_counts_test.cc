// The connections' counts: one record per mailbox name however many
// connections look it up at once, and every increment kept.
#include "protocol/service_counts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records reachable from the list head, by name; fails on a name listed twice.
std::set<std::string> ListedNames() {
  std::set<std::string> names;
  for (mailboxcounts* m = servicestats.mailboxes.load(std::memory_order_acquire); m != nullptr; m = m->next) {
    EXPECT_TRUE(names.insert(m->name).second) << "listed twice: " << m->name;
  }
  return names;
}

// Threads race to publish the same few names; each must end up with one
// record that holds every thread's counts.
TEST(ServiceCountsConcurrentTest, SelectionsShareOneRecordPerName) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  const std::vector<std::string> names = {"race-a", "race-b", "race-c", "race-d"};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        mailboxcounts* m = servicecounts_mailbox(names[static_cast<size_t>((r + t) % 4)]);
        ASSERT_NE(m, nullptr);
        servicecounts_held(m, true);
        servicecounts_analysed(m, r % 2, 0.0005);
        servicecounts_corrected(m, 1);
        servicecounts_held(m, false);
        servicecounts_refused(REFUSAL_BUSY);
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();

  const std::set<std::string> listed = ListedNames();
  uint64_t analysed = 0;
  for (const std::string& n : names) {
    EXPECT_EQ(listed.count(n), 1u) << n;
    mailboxcounts* m = servicecounts_mailbox(n);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, n.c_str());
    EXPECT_EQ(m->analysed[0] + m->analysed[1], uint64_t{kThreads * kRounds / 4}) << n;
    EXPECT_EQ(m->corrected[1], uint64_t{kThreads * kRounds / 4}) << n;
    EXPECT_EQ(m->corrected[0], 0u) << n;
    EXPECT_EQ(m->heldsince, 0) << n;
    analysed += m->analysed[0] + m->analysed[1];
  }
  EXPECT_EQ(analysed, uint64_t{kThreads * kRounds});
  EXPECT_EQ(servicestats.refused[REFUSAL_BUSY], uint64_t{kThreads * kRounds});
  EXPECT_EQ(servicestats.analysisbucket[0], uint64_t{kThreads * kRounds})
      << "0.5 ms lies in the first bucket";
}

TEST(ServiceCountsTest, NamesAndReasonsOutOfRange) {
  EXPECT_EQ(servicecounts_mailbox(std::string(128, 'n')), nullptr) << "longer than a mailbox name";
  mailboxcounts* longest = servicecounts_mailbox(std::string(127, 'n'));
  ASSERT_NE(longest, nullptr);
  EXPECT_EQ(std::strlen(longest->name), 127u);
  // A name is compared whole, not by a prefix.
  mailboxcounts* shorter = servicecounts_mailbox(std::string(126, 'n'));
  ASSERT_NE(shorter, nullptr);
  EXPECT_NE(shorter, longest);
  EXPECT_EQ(servicecounts_mailbox(std::string(127, 'n')), longest);

  uint64_t before[REFUSAL_COUNT];
  for (int r = 0; r < REFUSAL_COUNT; ++r) before[r] = servicestats.refused[r];
  servicecounts_refused(static_cast<refusalreason>(REFUSAL_COUNT));
  servicecounts_refused(static_cast<refusalreason>(-1));
  servicecounts_refused(REFUSAL_TOOLARGE);
  for (int r = 0; r < REFUSAL_COUNT; ++r) {
    EXPECT_EQ(servicestats.refused[r], before[r] + (r == REFUSAL_TOOLARGE ? 1 : 0)) << kRefusalNames[r];
  }
  // A connection without a record (no memory for one) counts nothing for
  // its mailbox and does not crash.
  servicecounts_corrected(nullptr, 1);
  servicecounts_held(nullptr, true);
}

}  // namespace
