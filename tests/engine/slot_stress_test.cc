// The shared mailbox under load: connections of other mailboxes score with
// Robinson's method, reading `common` through their link without its slot
// lock, while common's own connection saves and corrects mails in it and the
// timer rebuilds it from disk. Meant to run under ThreadSanitizer too (a
// longer run there); it must report nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <syslog.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/collection.h"
#include "engine/freqdict.h"
#include "engine/slot.h"
#include "lib/buffer.h"
#include "lib/buffer_scan.h"
#include "lib/owners.h"
#include "lib/syslogger.h"
#include "server/timer_thread.h"
#include "tests/support/dict_words.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kSaves = 800;      // mails common's connection saves
constexpr int kRefreshes = 120;  // rebuilds of common
#else
constexpr int kSaves = 120;
constexpr int kRefreshes = 20;
#endif
constexpr int kScorers = 3;

// Every mail holds this word once: with Robinson's counting (one per mail
// holding the word) its count equals the collection's message count at any
// moment a reader may look, unless it sees a change half made.
const char kMark[] = "qqmark";

using qvaetest::Counts;
using qvaetest::Words;

std::string Mail(std::mt19937& rng, bool spammy) {
  std::uniform_int_distribution<int> len(15, 60);
  std::uniform_int_distribution<int> word(0, 149);
  std::string text = std::string("Subject: ") + (spammy ? "cheap offer" : "meeting") + "\r\n\r\n" + kMark;
  for (int n = len(rng), i = 0; i < n; ++i) {
    text += (i % 8 == 0) ? "\r\n" : " ";
    text += (spammy ? "s" : "g") + std::to_string(word(rng) / 2) + "w" + std::to_string(word(rng) % 7);
  }
  return text + "\r\n";
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Takes the slot's lock, retrying: the lock itself is only ever tried.
void LockSpinning(mboxslot* s) {
  while (mboxslot_lock(s) != 1) std::this_thread::yield();
}

class SlotStress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sl_init("QVAE", LOG_DAEMON);
    sl_setmask(LOG_UPTO(LOG_NOTICE));  // the refresh lines would flood stderr
  }
  static void TearDownTestSuite() { sl_done(); }

  void SetUp() override {
    settings_.approach = APPROACH_GARY;
    char tmpl[] = "/tmp/qvae-stress-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::snprintf(settings_.path, sizeof settings_.path, "%s/", root_.c_str());
    std::mt19937 rng(7);
    for (int i = 0; i < 20; ++i) {
      Write(fs::path(root_) / "common/good" / ("g" + std::to_string(i)), Mail(rng, false));
      Write(fs::path(root_) / "common/spam" / ("s" + std::to_string(i)), Mail(rng, true));
    }
    for (int u = 0; u < kScorers; ++u) {
      for (int i = 0; i < 4; ++i) {
        Write(fs::path(root_) / ("u" + std::to_string(u)) / "good" / ("g" + std::to_string(i)),
              Mail(rng, false));
        Write(fs::path(root_) / ("u" + std::to_string(u)) / "spam" / ("s" + std::to_string(i)),
              Mail(rng, true));
      }
    }
    for (auto& entry : slot) entry.store(mboxslot_create(&settings_));
    common_ = slot[0].load();
    mboxslot_load(common_, "common", 0);
    for (int u = 0; u < kScorers; ++u) {
      mboxslot* s = slot[u + 1].load();
      mboxslot_load(s, ("u" + std::to_string(u)).c_str(), 0);
      s->common.store(common_);
      s->refreshcountdown.store(1 << 30);  // the timer leaves these alone
    }
  }
  void TearDown() override {
    for (auto& entry : slot) {
      mboxslot* s = entry.exchange(nullptr);
      mboxslot_destroy(&s);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  enginesettings settings_;  // what every slot works by
  std::string root_;
  mboxslot* common_ = nullptr;
};

TEST_F(SlotStress, GaryScoresWhileCommonIsSavedCorrectedAndRefreshed) {
  std::atomic<bool> done{false};
  std::atomic<int> outofrange{0};
  std::atomic<int> halfseen{0};
  std::atomic<int> wentback{0};
  std::atomic<long> scored{0};

  // Other mailboxes' connections: each holds its own slot and scores.
  std::vector<std::thread> threads;
  for (int u = 0; u < kScorers; ++u) {
    threads.emplace_back([&, u] {
      mboxslot* s = slot[u + 1].load();
      LockSpinning(s);
      std::mt19937 rng(100 + u);
      bffr_ptr text(bffr_create(1024));
      while (!done.load(std::memory_order_acquire)) {
        bffr_strcpy(text.get(), Mail(rng, rng() % 2 == 0).c_str());
        bffr_reset(text.get());
        const float p = mboxslot_calculatespamprobability(s, text.get(), getatoken);
        if (!(p >= 0.0f && p <= 1.0f)) outofrange.fetch_add(1);
        scored.fetch_add(1, std::memory_order_relaxed);
      }
      mboxslot_unlock(s);
    });
  }

  // A reader of common the way scoring reads it, checking that what it
  // sees is whole: every mail's mark counted with it, and the number of
  // mails never going back (mails are only added or moved).
  threads.emplace_back([&] {
    int last = 0;
    while (!done.load(std::memory_order_acquire)) {
      std::shared_lock<slotdatalock> reading(common_->datalock);
      const int good = common_->good->msgcount;
      const int spam = common_->spam->msgcount;
      if (freqdict_queryfrequency(common_->good->freqdict, kMark) != static_cast<uint32_t>(good) ||
          freqdict_queryfrequency(common_->spam->freqdict, kMark) != static_cast<uint32_t>(spam)) {
        halfseen.fetch_add(1);
      }
      if (good + spam < last) wentback.fetch_add(1);
      last = good + spam;
    }
  });

  // The timer: rebuilds common under its lock, skipping it while busy, by
  // its own pulse and directly.
  // A refresh exchanges the collections: the one in place is new afterwards.
  auto current = [&] {
    std::shared_lock<slotdatalock> reading(common_->datalock);
    return common_->good;
  };
  int refreshed = 0;
  std::atomic<bool> ownerdone{false};
  std::thread timer([&] {
    // A refresh finds common busy most of the time (the owner holds it for
    // all but a moment per mail): past its pulses, the timer keeps trying
    // while the owner works, until one refresh has run beside it, however
    // the threads happen to be scheduled.
    for (int r = 0, tick = 20; r < kRefreshes || (refreshed == 0 && !ownerdone.load()); ++r, tick += 20) {
      mailcoll* before = current();
      if (r % 2 == 0) {
        common_->refreshcountdown.store(1);
        ontimer(static_cast<unsigned>(tick));
      } else if (mboxslot_lock(common_) == 1) {
        mboxslot_refresh(common_, 0);
        mboxslot_unlock(common_);
      }
      if (current() != before) ++refreshed;
      std::this_thread::yield();
    }
  });

  // Common's own connection: saves mails into it, scores against it, and
  // corrects every third saved mail.
  std::thread owner([&] {
    std::mt19937 rng(9);
    std::vector<std::pair<std::string, bool>> saved;  // name, in spam
    bffr_ptr text(bffr_create(1024));
    const std::string dir = root_ + "/common";
    for (int i = 0; i < kSaves; ++i) {
      LockSpinning(common_);
      // Every tenth mail brings thousands of new words: it goes into a copy
      // of common's spam collection, which then takes the original's place
      // under the readers' feet. (Only spam: the timer tells its refreshes
      // by the good collection's exchange.)
      const bool many = i % 10 == 5;
      const bool spam = many || rng() % 2 == 0;
      std::string mail = Mail(rng, spam);
      for (int k = 0; many && k < 5000; ++k)
        mail += "m" + std::to_string(i) + "x" + std::to_string(k) + (k % 10 == 9 ? "\r\n" : " ");
      bffr_strcpy(text.get(), mail.c_str());
      bffr_reset(text.get());
      const float p = mboxslot_calculatespamprobability(common_, text.get(), getatoken);
      if (!(p >= 0.0f && p <= 1.0f)) outofrange.fetch_add(1);
      const std::string name = "q" + std::to_string(i);
      const fs::path file = fs::path(dir) / (spam ? "spam" : "good") / name;
      Write(file, mail);
      mboxslot_countin(common_, spam ? 1 : 0, file.c_str());
      saved.emplace_back(name, spam);
      if (i % 3 == 2) {
        auto& [victim, inspam] = saved[rng() % saved.size()];
        EXPECT_EQ(mboxslot_fixmessage(common_, dir.c_str(), inspam ? 1 : 0, victim.c_str()), 1) << victim;
        inspam = !inspam;
      }
      mboxslot_unlock(common_);
      std::this_thread::yield();
    }
    ownerdone.store(true);
  });

  owner.join();
  timer.join();
  done.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();

  EXPECT_EQ(outofrange.load(), 0);
  EXPECT_EQ(halfseen.load(), 0);
  EXPECT_EQ(wentback.load(), 0);
  EXPECT_GT(scored.load(), 0);
  EXPECT_GT(refreshed, 0) << "every refresh found common busy";
  std::printf("%ld mails scored, %d refreshes done\n", scored.load(), refreshed);

  // What common holds in memory is what its folders hold on disk.
  mboxslot* fresh = mboxslot_create(&settings_);
  ASSERT_NE(fresh, nullptr);
  mboxslot_load(fresh, "common", 0);
  EXPECT_EQ(common_->good->msgcount + common_->spam->msgcount, 40 + kSaves);
  EXPECT_EQ(common_->good->msgcount, fresh->good->msgcount);
  EXPECT_EQ(common_->spam->msgcount, fresh->spam->msgcount);
  EXPECT_EQ(Words(common_->good->freqdict), Words(fresh->good->freqdict));
  EXPECT_EQ(Words(common_->spam->freqdict), Words(fresh->spam->freqdict));
  mboxslot_destroy(&fresh);
}

}  // namespace
