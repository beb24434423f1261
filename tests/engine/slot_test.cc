#include "engine/slot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/collection.h"
#include "engine/freqdict.h"
#include "engine/mboxdir.h"
#include "lib/buffer.h"
#include "lib/buffer_scan.h"
#include "lib/owners.h"

namespace fs = std::filesystem;

namespace {

struct slot_deleter {
  void operator()(mboxslot* s) const noexcept { mboxslot_destroy(&s); }
};
using slot_ptr = std::unique_ptr<mboxslot, slot_deleter>;

void count(mailcoll* c, const std::string& word, unsigned times) {
  for (unsigned i = 0; i < times; ++i) freqdict_add(c->freqdict, word.c_str());
}

// The slot's score by its own settings with the approach replaced.
float score(mboxslot* s, const std::string& text, int approach) {
  enginesettings e = *s->settings;
  e.approach = approach;
  const enginesettings* own = s->settings;
  s->settings = &e;
  bffr_ptr b(bffr_create(64));
  bffr_strcpy(b.get(), text.c_str());
  bffr_reset(b.get());
  const float p = mboxslot_calculatespamprobability(s, b.get(), getatoken);
  s->settings = own;
  return p;
}

std::string printed(float p) {
  char out[32];
  std::snprintf(out, sizeof out, "%.8f", p);
  return out;
}

// Graham's combination of chosen probabilities, in the order given, in
// 32-bit floats.
float bayes(std::initializer_list<float> ps) {
  float P = 1.0f;
  float Q = 1.0f;
  for (float p : ps) {
    P = P * p;
    Q = Q * (1.0f - p);
  }
  return P / (P + Q);
}

class SlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.reset(mboxslot_create(&settings_));
    ASSERT_NE(s_, nullptr);
  }

  // Message counts of the slot's own collections.
  void msgs(mboxslot* s, int good, int spam) {
    mailcoll_setmsgcount(s->good, good);
    mailcoll_setmsgcount(s->spam, spam);
  }

  enginesettings settings_;  // every slot of a test works by it
  slot_ptr s_;
};

// ---- Life cycle and lock ------------------------------------------------------------------

TEST_F(SlotTest, CreatedEmptyAndLinkedToItself) {
  mboxslot* s = s_.get();
  EXPECT_STREQ(s->name, "");
  EXPECT_EQ(s->common.load(), s);
  EXPECT_EQ(s->attn, 0);
  EXPECT_EQ(s->rply, 0);
  EXPECT_EQ(s->inuse.load(), 0);
  EXPECT_EQ(s->locked.load(), 0);
  EXPECT_EQ(s->good->msgcount, 0);
  EXPECT_EQ(s->spam->msgcount, 0);

  mboxslot* p = mboxslot_create(&settings_);
  mboxslot_destroy(&p);
  EXPECT_EQ(p, nullptr);
  mboxslot_destroy(&p);  // a null pointer is left alone

  static_assert(std::atomic<mboxslot*>::is_always_lock_free);
  // A table nobody sized has the 32 slots of the daemon's default.
  EXPECT_EQ(slot.size(), 32);
  EXPECT_EQ(slot.end() - slot.begin(), 32);
}

TEST_F(SlotTest, LockIsOnlyTriedAndHeldAgainstEveryone) {
  mboxslot* s = s_.get();
  ASSERT_EQ(mboxslot_lock(s), 1);
  EXPECT_EQ(s->locked.load(), 1);
  // The holder itself is refused too: the lock never nests and never waits.
  EXPECT_EQ(mboxslot_lock(s), 0);
  EXPECT_EQ(s->locked.load(), 0);

  int othertry = -1;
  int otherunlock = -1;
  std::thread([&] {
    othertry = mboxslot_lock(s);
    otherunlock = mboxslot_unlock(s);  // not its lock: refused
  }).join();
  EXPECT_EQ(othertry, 0);
  EXPECT_EQ(otherunlock, EPERM);
  std::thread([&] { othertry = mboxslot_lock(s); }).join();
  EXPECT_EQ(othertry, 0) << "a refused unlock must leave the lock held";

  EXPECT_EQ(mboxslot_unlock(s), 0);
  EXPECT_EQ(s->locked.load(), 0);
  EXPECT_EQ(mboxslot_unlock(s), EPERM) << "releasing a free lock";

  // Taken by another thread: the main thread is refused until it is released.
  std::latch taken(1);
  std::latch tried(1);
  int released = -1;
  std::thread holder([&] {
    othertry = mboxslot_lock(s);
    taken.count_down();
    tried.wait();
    released = mboxslot_unlock(s);
  });
  taken.wait();
  EXPECT_EQ(othertry, 1);
  EXPECT_EQ(mboxslot_lock(s), 0);
  tried.count_down();
  holder.join();
  EXPECT_EQ(released, 0);
  EXPECT_EQ(mboxslot_lock(s), 1);
  EXPECT_EQ(mboxslot_unlock(s), 0);
}

TEST_F(SlotTest, ExactlyOneOfManyRacingThreadsGetsTheLock) {
  mboxslot* s = s_.get();
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    std::latch start(kThreads);
    std::latch done(kThreads);
    std::latch release(1);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        int got = mboxslot_lock(s);
        winners += got;
        done.count_down();
        release.wait();
        if (got) {
          EXPECT_EQ(mboxslot_unlock(s), 0);
        }
      });
    }
    done.wait();
    EXPECT_EQ(winners.load(), 1);
    release.count_down();
    for (auto& t : threads) t.join();
  }
}

// ---- Mailbox directories on disk ------------------------------------------------------------

class SlotDiskTest : public SlotTest {
 protected:
  void SetUp() override {
    SlotTest::SetUp();
    char tmpl[] = "/tmp/qvae-slot-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::snprintf(settings_.path, sizeof settings_.path, "%s/", root_.c_str());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    SlotTest::TearDown();
  }

  void write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  bool exists(const std::string& rel) { return fs::exists(fs::path(root_) / rel); }
  std::string dir(const std::string& mailbox) { return root_ + "/" + mailbox; }

  std::string root_;
};

TEST_F(SlotDiskTest, LoadCountsBothFoldersAndAddsToWhatIsThere) {
  write("alice/good/g1", "lunch at noon\r\n");
  write("alice/good/g2", "lunch again\r\n");
  write("alice/spam/s1", "cheap cheap pills\r\n");
  mboxslot* s = s_.get();
  mboxslot_load(s, "alice", 0);
  EXPECT_STREQ(s->name, "alice");
  EXPECT_EQ(s->inuse.load(), 1);
  EXPECT_GE(s->refreshcountdown.load(), 66);
  EXPECT_LE(s->refreshcountdown.load(), 78);
  EXPECT_EQ(s->good->msgcount, 2);
  EXPECT_EQ(s->spam->msgcount, 1);
  EXPECT_EQ(freqdict_queryfrequency(s->good->freqdict, "lunch"), 2u);
  EXPECT_EQ(freqdict_queryfrequency(s->spam->freqdict, "cheap"), 2u);
  EXPECT_TRUE(exists("alice/good/g1")) << "no quota: nothing leaves the folder";

  // Reloading under the slot's own name adds again (a refresh empties first).
  mboxslot_load(s, s->name, 0);
  EXPECT_STREQ(s->name, "alice");
  EXPECT_EQ(s->good->msgcount, 4);
  EXPECT_EQ(freqdict_queryfrequency(s->good->freqdict, "lunch"), 4u);
}

TEST_F(SlotDiskTest, LoadRefusesANameItCouldOnlyCut) {
  std::string longname(256, 'a');
  mboxslot* s = s_.get();
  mboxslot_load(s, longname.c_str(), 0);
  EXPECT_STREQ(s->name, "");
  EXPECT_EQ(s->inuse.load(), 0);
  mboxslot_load(nullptr, "alice", 0);  // a missing slot: nothing happens
  mboxslot_load(s, std::string(255, 'b').c_str(), 0);
  EXPECT_EQ(std::string(s->name), std::string(255, 'b'));
  EXPECT_EQ(s->inuse.load(), 1);
}

TEST_F(SlotDiskTest, DrawnCountdownsStayInRange) {
  for (int i = 0; i < 50; ++i) {
    int c = mboxslot_drawcountdown();
    EXPECT_GE(c, 66);
    EXPECT_LE(c, 78);
  }
}

// A site's mailboxes are loaded within a second or two, on several threads
// at once.  Each draws its countdown for itself, so their refreshes spread
// over the whole 22 to 26 hours instead of falling on one pulse: every
// value of the window turns up, none takes an undue share, and a mailbox
// loaded again draws afresh.
TEST_F(SlotDiskTest, MailboxesLoadedTogetherSpreadTheirCountdowns) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  std::vector<slot_ptr> slots;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    slots.emplace_back(mboxslot_create(&settings_));
    ASSERT_NE(slots.back(), nullptr);
    write("box" + std::to_string(i) + "/good/g1", "lunch at noon\r\n");
  }
  std::latch start(kThreads);
  std::vector<std::thread> loaders;
  for (int t = 0; t < kThreads; ++t) {
    loaders.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
        mboxslot_load(slots[static_cast<std::size_t>(i)].get(), ("box" + std::to_string(i)).c_str(), 0);
      }
    });
  }
  for (std::thread& t : loaders) t.join();

  std::map<int, int> seen;  // countdown -> mailboxes drawing it
  for (const auto& s : slots) {
    ASSERT_EQ(s->good->msgcount, 1);
    ++seen[s->refreshcountdown.load()];
  }
  // 400 draws of 13 equally likely values: about 31 each.  A value missing
  // or drawn 70 times is millions of times less likely than a fault.
  EXPECT_EQ(seen.size(), 13u);
  EXPECT_EQ(seen.begin()->first, 66);
  EXPECT_EQ(seen.rbegin()->first, 78);
  for (const auto& [countdown, boxes] : seen) EXPECT_LT(boxes, 70) << "countdown " << countdown;

  // One mailbox drawing again and again: fresh bits each time.
  std::set<int> again;
  for (int i = 0; i < 200; ++i) again.insert(mboxslot_drawcountdown("box0"));
  EXPECT_GE(again.size(), 10u);
  EXPECT_GE(*again.begin(), 66);
  EXPECT_LE(*again.rbegin(), 78);
}

// A set refresh interval (REFRESHMINUTES) is taken as it is, by every
// mailbox alike: no draw.
TEST_F(SlotDiskTest, ASetIntervalIsNotDrawn) {
  settings_.refreshpulses = 3;
  write("alice/good/g1", "lunch at noon\r\n");
  mboxslot_load(s_.get(), "alice", 0);
  EXPECT_EQ(s_->refreshcountdown.load(), 3);
  EXPECT_EQ(mboxslot_nextcountdown(s_.get()), 3);
}

TEST_F(SlotDiskTest, FixMessageMovesFileAndCountsBothWays) {
  write("alice/good/Q1", "cheap cheap pills\r\n");
  write("alice/good/g2", "lunch\r\n");
  write("alice/spam/s1", "pills\r\n");
  mboxslot* s = s_.get();
  mboxslot_load(s, "alice", 0);
  ASSERT_EQ(s->good->msgcount, 2);
  ASSERT_EQ(s->spam->msgcount, 1);

  // Judged good, reported as spam.
  EXPECT_EQ(mboxslot_fixmessage(s, dir("alice").c_str(), 0, "Q1"), 1);
  EXPECT_FALSE(exists("alice/good/Q1"));
  EXPECT_TRUE(exists("alice/spam/Q1"));
  EXPECT_EQ(s->good->msgcount, 1);
  EXPECT_EQ(s->spam->msgcount, 2);
  EXPECT_EQ(freqdict_queryfrequency(s->good->freqdict, "cheap"), 0u);
  EXPECT_EQ(freqdict_queryfrequency(s->spam->freqdict, "cheap"), 2u);
  EXPECT_EQ(freqdict_queryfrequency(s->spam->freqdict, "pills"), 2u);

  // Only once: the source is gone now.
  EXPECT_EQ(mboxslot_fixmessage(s, dir("alice").c_str(), 0, "Q1"), 0);
  EXPECT_EQ(s->spam->msgcount, 2);

  // And back: judged spam, reported as good.
  EXPECT_EQ(mboxslot_fixmessage(s, dir("alice").c_str(), 1, "Q1"), 1);
  EXPECT_TRUE(exists("alice/good/Q1"));
  EXPECT_FALSE(exists("alice/spam/Q1"));
  EXPECT_EQ(s->good->msgcount, 2);
  EXPECT_EQ(s->spam->msgcount, 1);
  EXPECT_EQ(freqdict_queryfrequency(s->good->freqdict, "cheap"), 2u);
  EXPECT_EQ(freqdict_queryfrequency(s->spam->freqdict, "cheap"), 0u);
  EXPECT_EQ(freqdict_queryfrequency(s->spam->freqdict, "pills"), 1u);
}

TEST_F(SlotDiskTest, FixMessageRefusesAndChangesNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // created, relative to the mailbox
    std::vector<std::string> dirs;   // created, relative to the mailbox
    int direction;
    const char* name;
    int result;
  } cases[] = {
      {"source missing", {"spam/Q1"}, {}, 0, "Q1", 0},
      {"file in both folders", {"good/Q1", "spam/Q1"}, {}, 0, "Q1", 0},
      {"file in both folders, other way", {"good/Q1", "spam/Q1"}, {}, 1, "Q1", 0},
      {"a directory in the way", {"good/Q1"}, {"spam/Q1"}, 0, "Q1", 0},
      {"source is a directory", {}, {"good/Q1"}, 0, "Q1", 0},
      {"direction 2 moves nothing", {"spam/Q1"}, {}, 2, "Q1", 1},
      {"name climbing out", {"good/Q1"}, {}, 0, "../good/Q1", 0},
      {"name with a slash", {"good/Q1"}, {}, 0, "x/Q1", 0},
      {"name ..", {"good/Q1"}, {}, 0, "..", 0},
      {"empty name", {"good/Q1"}, {}, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(dir("bob"), ec);
    fs::create_directories(dir("bob") + "/good");
    fs::create_directories(dir("bob") + "/spam");
    for (const auto& f : c.files) write("bob/" + f, "some words here\r\n");
    for (const auto& d : c.dirs) fs::create_directories(dir("bob") + "/" + d);
    slot_ptr s(mboxslot_create(&settings_));
    mboxslot_load(s.get(), "bob", 0);
    const int good = s->good->msgcount;
    const int spam = s->spam->msgcount;
    const unsigned goodwords = freqdict_queryfrequency(s->good->freqdict, "words");
    const unsigned spamwords = freqdict_queryfrequency(s->spam->freqdict, "words");

    EXPECT_EQ(mboxslot_fixmessage(s.get(), dir("bob").c_str(), c.direction, c.name), c.result);
    EXPECT_EQ(s->good->msgcount, good);
    EXPECT_EQ(s->spam->msgcount, spam);
    EXPECT_EQ(freqdict_queryfrequency(s->good->freqdict, "words"), goodwords);
    EXPECT_EQ(freqdict_queryfrequency(s->spam->freqdict, "words"), spamwords);
    for (const auto& f : c.files) EXPECT_TRUE(fs::is_regular_file(dir("bob") + "/" + f)) << f;
  }
}

TEST_F(SlotDiskTest, CountInAddsASavedFileToItsVerdictsCollection) {
  write("alice/spam/Q1", "cheap pills\r\n");
  write("alice/good/Q2", "lunch\r\n");
  mboxslot* s = s_.get();
  mboxslot_countin(s, 1, (dir("alice") + "/spam/Q1").c_str());
  mboxslot_countin(s, 0, (dir("alice") + "/good/Q2").c_str());
  EXPECT_EQ(s->spam->msgcount, 1);
  EXPECT_EQ(s->good->msgcount, 1);
  EXPECT_EQ(freqdict_queryfrequency(s->spam->freqdict, "pills"), 1u);
  EXPECT_EQ(freqdict_queryfrequency(s->good->freqdict, "lunch"), 1u);

  // From memory: the same collections take the text, which stays as it was.
  bffr* text = bffr_create(64);
  bffr_strcpy(text, "cheap lunch\r\n");
  mboxslot_countintext(s, 1, text);
  mboxslot_countintext(s, 0, text);
  EXPECT_STREQ(bffr_head(text), "cheap lunch\r\n");
  bffr_destroy(&text);
  EXPECT_EQ(s->spam->msgcount, 2);
  EXPECT_EQ(s->good->msgcount, 2);
  EXPECT_EQ(freqdict_queryfrequency(s->spam->freqdict, "cheap"), 2u);
  EXPECT_EQ(freqdict_queryfrequency(s->spam->freqdict, "lunch"), 1u);
  EXPECT_EQ(freqdict_queryfrequency(s->good->freqdict, "lunch"), 2u);
  mboxslot_countintext(nullptr, 1, nullptr);
  mboxslot_countintext(s, 1, nullptr);
  EXPECT_EQ(s->spam->msgcount, 2);
}

// A mail of many words into the shared mailbox under Robinson's method is
// counted into a copy that takes the collection's place; any other count
// goes in where it is. Either way the counts are those of counting the
// same text into a collection of its own, word for word, and a later
// ordinary mail adds to them as usual.
TEST_F(SlotDiskTest, CountInOfAManyWordMailIntoCommonReplacesTheCollection) {
  auto text = [](int words, int from) {
    std::string t = "Subject: many\r\n\r\n";
    for (int i = 0; i < words; ++i) {
      t += "w";
      for (int v = from + i; v > 0; v /= 26) t += static_cast<char>('a' + v % 26);
      t += i % 3 == 0 ? " shared\r\n" : " ";
    }
    return t;
  };
  const struct {
    const char* name;
    int approach;
    int words;
    bool fromfile;
    bool replaced;
  } cases[] = {
      {"common", APPROACH_GARY, 6000, false, true}, {"common", APPROACH_GARY, 6000, true, true},
      {"common", APPROACH_GARY, 300, false, false}, {"common", APPROACH_PAUL, 6000, false, false},
      {"alice", APPROACH_GARY, 6000, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " approach " + std::to_string(k.approach) + " words " +
                 std::to_string(k.words) + (k.fromfile ? " file" : " text"));
    enginesettings e = settings_;
    e.approach = k.approach;
    write(std::string(k.name) + "/spam/s1", text(50, 1));
    slot_ptr s(mboxslot_create(&e));
    mboxslot_load(s.get(), k.name, 0);
    mailcoll* reference = mailcoll_create(k.approach, &e);
    mailcoll_loadmessages(reference, getatoken, (dir(k.name) + "/spam/").c_str(), 0);

    const std::string mail = text(k.words, 20);
    bffr_ptr b(bffr_create(64));
    bffr_strcpy(b.get(), mail.c_str());
    ASSERT_EQ(mailcoll_loadtext(reference, getatoken, b.get()), 1);
    const mailcoll* before = s->spam;
    if (k.fromfile) {
      write(std::string(k.name) + "/spam/s2", mail);
      mboxslot_countin(s.get(), 1, (dir(k.name) + "/spam/s2").c_str());
    } else {
      mboxslot_countintext(s.get(), 1, b.get());
      EXPECT_EQ(std::string(bffr_head(b.get())), mail) << "the text is left as it was";
    }
    EXPECT_EQ(s->spam != before, k.replaced);
    EXPECT_EQ(s->good->msgcount, 0);
    ASSERT_EQ(s->spam->msgcount, 2);
    EXPECT_EQ(s->spam->counting, reference->counting);
    EXPECT_EQ(s->spam->words, reference->words);
    const freqdict* got = s->spam->freqdict;
    const freqdict* want = reference->freqdict;
    EXPECT_EQ(got->wordcount, want->wordcount);
    EXPECT_EQ(got->totalcount, want->totalcount);
    ASSERT_EQ(got->mask, want->mask);
    EXPECT_EQ(std::memcmp(got->root, want->root, (got->mask + 1) * sizeof(fdicnode)), 0) << "laid out alike";
    EXPECT_EQ(freqdict_queryfrequency(got, "shared"),
              k.approach == APPROACH_GARY ? 2u : 17u + (k.words + 2) / 3);

    // An ordinary mail after it goes in where the collection now is.
    const mailcoll* now = s->spam;
    bffr_strcpy(b.get(), "Subject: more\r\n\r\nshared lunch\r\n");
    mboxslot_countintext(s.get(), 1, b.get());
    EXPECT_EQ(s->spam, now);
    EXPECT_EQ(s->spam->msgcount, 3);
    EXPECT_EQ(freqdict_queryfrequency(s->spam->freqdict, "lunch"), 1u);
    mailcoll_destroy(&reference);
    std::error_code ec;
    fs::remove_all(dir(k.name), ec);
  }
}

TEST_F(SlotDiskTest, FixMessageRefusesAPathBeyondItsBuffer) {
  write("alice/good/Q1", "words\r\n");
  mboxslot* s = s_.get();
  mboxslot_load(s, "alice", 0);
  std::string name(MBOXDIR_PATHSIZE, 'q');
  EXPECT_EQ(mboxslot_fixmessage(s, dir("alice").c_str(), 0, name.c_str()), 0);
  EXPECT_EQ(s->good->msgcount, 1);
}

// ---- Graham's method ---------------------------------------------------------------------------

TEST_F(SlotTest, GrahamWordProbabilities) {
  struct Case {
    const char* what;
    int goodmsgs, spammsgs;
    unsigned good, spam;  // counts of the word
    bool leftout;
    float p;
  } cases[] = {
      {"5 spam: rb 0.5, rg 0, ratio 1 clamped", 10, 10, 0, 5, false, 0.99f},
      {"3 good: ratio 0 clamped", 10, 10, 3, 0, false, 0.01f},
      {"1 good 2 spam: g + b = 4, left out", 10, 10, 1, 2, true, 0},
      {"2 good 1 spam: g + b = 5", 10, 10, 2, 1, false, 0.2f},
      // Good counts weigh double: rg 0.2, rb 0.3 (0.75 only if they did not).
      {"1 good 3 spam", 10, 10, 1, 3, false, 0.6f},
      {"never seen", 10, 10, 0, 0, false, 0.4f},
      {"empty collections divide by 1", 0, 0, 0, 5, false, 0.99f},
      {"both ratios 1 or more: exactly neutral", 0, 0, 3, 5, false, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    slot_ptr s(mboxslot_create(&settings_));
    msgs(s.get(), c.goodmsgs, c.spammsgs);
    count(s->good, "word", c.good);
    count(s->spam, "word", c.spam);
    count(s->spam, "anchor", 50);  // 0.99 with any message counts here
    const float alone = score(s.get(), "word", APPROACH_PAUL);
    const float with = score(s.get(), "anchor word word", APPROACH_PAUL);
    if (c.leftout) {
      EXPECT_EQ(alone, 0.5f);
      EXPECT_EQ(with, bayes({0.99f}));
    } else {
      EXPECT_EQ(alone, bayes({c.p}));
      EXPECT_EQ(with, bayes({0.99f, c.p}));
    }
  }
}

TEST_F(SlotTest, GrahamMails) {
  mboxslot* s = s_.get();
  msgs(s, 10, 10);
  count(s->spam, "viagra", 5);
  EXPECT_EQ(score(s, "", APPROACH_PAUL), 0.5f);
  EXPECT_EQ(score(s, " ,;. \r\n", APPROACH_PAUL), 0.5f);
  EXPECT_EQ(score(s, "hello", APPROACH_PAUL), bayes({0.4f}));
  const float two = score(s, "viagra hello", APPROACH_PAUL);
  EXPECT_NEAR(two, 0.98507, 5e-6);
  EXPECT_EQ(printed(two), printed(bayes({0.99f, 0.4f})));
  EXPECT_EQ(score(s, "hello viagra hello viagra", APPROACH_PAUL), two);
  // Any other APPROACH value is Graham's too.
  EXPECT_EQ(score(s, "viagra hello", 7), two);
  // Case is kept: "Viagra" is another, unseen, word.
  EXPECT_EQ(score(s, "Viagra", APPROACH_PAUL), bayes({0.4f}));
}

TEST_F(SlotTest, GrahamTakesOnlyTheFifteenFarthestFromNeutral) {
  mboxslot* s = s_.get();
  msgs(s, 10, 10);
  std::string fifteen;
  std::string twenty;
  for (int i = 0; i < 15; ++i) {
    std::string w = "spam" + std::to_string(i);
    count(s->spam, w, 5);  // 0.99
    fifteen += w + " ";
  }
  twenty = fifteen;
  for (int i = 0; i < 5; ++i) {
    std::string w = "mild" + std::to_string(i);
    count(s->good, w, 2);  // 0.2: nearer neutral than 0.99
    count(s->spam, w, 1);
    twenty += w + " ";
  }
  const float base = score(s, fifteen, APPROACH_PAUL);
  EXPECT_EQ(base, bayes({0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f,
                         0.99f, 0.99f, 0.99f}));
  EXPECT_EQ(score(s, twenty, APPROACH_PAUL), base);
  // One strong word fewer: a mild one takes the free place, only one.
  const std::string fourteen = twenty.substr(twenty.find("spam1 "));
  EXPECT_EQ(score(s, fourteen, APPROACH_PAUL), bayes({0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f,
                                                      0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.2f}));
}

TEST_F(SlotTest, GrahamBreaksTiesByByteOrderNotByMailOrder) {
  // Message counts of 8 keep every ratio exact: 0.25 and 0.75 lie equally
  // far from neutral, and fourteen words of 0.2 lie farther still.
  std::string others;
  for (int i = 0; i < 14; ++i) others += "other" + std::to_string(i) + " ";
  auto make = [&](float alpha) {
    slot_ptr t(mboxslot_create(&settings_));
    msgs(t.get(), 8, 8);
    for (int i = 0; i < 14; ++i) {
      count(t->good, "other" + std::to_string(i), 2);  // g 4, b 1: 0.2
      count(t->spam, "other" + std::to_string(i), 1);
    }
    const bool low = alpha == 0.25f;
    count(t->good, "alpha", low ? 3 : 1);  // g 6, b 2: 0.25; g 2, b 6: 0.75
    count(t->spam, "alpha", low ? 2 : 6);
    count(t->good, "beta", low ? 1 : 3);
    count(t->spam, "beta", low ? 6 : 2);
    return t;
  };
  auto fourteen_and = [](float last) {
    return bayes({0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, last});
  };
  ASSERT_NE(fourteen_and(0.25f), fourteen_and(0.75f));
  for (float alpha : {0.25f, 0.75f}) {
    SCOPED_TRACE(alpha);
    slot_ptr t = make(alpha);
    EXPECT_EQ(score(t.get(), "beta alpha " + others, APPROACH_PAUL), fourteen_and(alpha));
    EXPECT_EQ(score(t.get(), others + "beta alpha", APPROACH_PAUL), fourteen_and(alpha));
  }
}

TEST_F(SlotTest, GrahamAgreesWithAWordByWordModel) {
  // Dense prefixes (few letters, short words) exercise every way a lookup
  // can share, leave or extend the path of the word before it.  The model
  // asks the dictionaries word by word and picks by sorting.
  std::mt19937 rng(5);
  auto randword = [&] {
    static const char letters[] = "abc-";
    std::string w(1 + rng() % 5, 'a');
    for (auto& ch : w) ch = letters[rng() % 4];
    return w;
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    slot_ptr t(mboxslot_create(&settings_));
    msgs(t.get(), 1 + rng() % 20, 1 + rng() % 20);
    for (int i = 0; i < 150; ++i) count(rng() % 2 ? t->good : t->spam, randword(), 1 + rng() % 6);
    std::set<std::string> words;
    std::string mail;
    for (int i = 0, n = rng() % 40; i < n; ++i) {
      std::string w = randword();
      words.insert(w);
      mail += w + (rng() % 3 ? " " : "\r\n");
    }

    struct scored {
      float d, p;
      std::string w;
    };
    std::vector<scored> model;
    const float ngood = std::max(1.0f, static_cast<float>(t->good->msgcount));
    const float nbad = std::max(1.0f, static_cast<float>(t->spam->msgcount));
    for (const auto& w : words) {
      const unsigned g = 2 * freqdict_queryfrequency(t->good->freqdict, w.c_str());
      const unsigned b = freqdict_queryfrequency(t->spam->freqdict, w.c_str());
      float p;
      if (g + b > 4) {
        const float rg = std::min(1.0f, static_cast<float>(g) / ngood);
        const float rb = std::min(1.0f, static_cast<float>(b) / nbad);
        p = std::max(0.01f, std::min(0.99f, rb / (rg + rb)));
      } else if (g + b == 0) {
        p = 0.4f;
      } else {
        continue;
      }
      model.push_back({std::fabs(p - 0.5f), p, w});
    }
    std::stable_sort(model.begin(), model.end(), [](const scored& a, const scored& b) { return a.d > b.d; });
    float P = 1.0f;
    float Q = 1.0f;
    for (size_t i = 0; i < model.size() && i < 15; ++i) {
      P = P * model[i].p;
      Q = Q * (1.0f - model[i].p);
    }
    EXPECT_EQ(score(t.get(), mail, APPROACH_PAUL), P / (P + Q)) << mail;
  }
}

// ---- Robinson's method ---------------------------------------------------------------------------

class RobinsonTest : public SlotTest {
 protected:
  // A slot linked to a common slot; message totals 10 good and 10 spam.
  void SetUp() override {
    SlotTest::SetUp();
    k_.reset(mboxslot_create(&settings_));
    ASSERT_NE(k_, nullptr);
    s_->common = k_.get();
    msgs(s_.get(), 6, 4);
    msgs(k_.get(), 4, 6);
    word("cash", 0, 2, 0, 1);  // 3 spam messages: f = 3.5 / 4
    word("bonus", 0, 0, 0, 3);
    word("offer", 0, 3, 0, 0);
    word("meeting", 3, 0, 1, 0);  // 4 good messages: f = 0.5 / 5
  }
  void word(const std::string& w, unsigned sgood, unsigned sspam, unsigned kgood, unsigned kspam) {
    count(s_->good, w, sgood);
    count(s_->spam, w, sspam);
    count(k_->good, w, kgood);
    count(k_->spam, w, kspam);
  }
  float gary(const std::string& text) { return score(s_.get(), text, APPROACH_GARY); }

  slot_ptr k_;
};

TEST_F(RobinsonTest, WordsAndMails) {
  struct Case {
    const char* mail;
    const char* expect;  // as users see it, "%.8f"
    double about;
  } cases[] = {
      {"cash", "0.87500000", 0.875},
      {"unseen", "0.50000000", 0.5},
      {"meeting", "0.10000000", 0.1},
      {"cash unseen", nullptr, 0.78169},
      {"cash meeting", nullptr, 0.47118},
      {"cash cash cash", "0.87500000", 0.875},  // a word counts once in a mail
      {"cash bonus offer", nullptr, 0.96995},
      {"", "0.50000000", 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mail);
    const float p = gary(c.mail);
    EXPECT_NEAR(p, c.about, 5e-6);
    if (c.expect != nullptr) {
      EXPECT_EQ(printed(p), c.expect);
    }
  }
  // Order in the mail does not matter; the words combine in byte order.
  EXPECT_EQ(gary("offer bonus cash"), gary("cash bonus offer"));
}

TEST_F(RobinsonTest, MinimumDeviationLeavesOutWordsNearTheMiddle) {
  struct Case {
    float mindeviation;
    const char* mail;
    const char* same_as;  // scores exactly as this mail without the setting
  } cases[] = {
      {0.3f, "cash unseen", "cash"},  // unseen: f = 0.5
      {0.3f, "cash meeting unseen", "cash meeting"},
      {0.39f, "cash meeting", "meeting"},  // cash: |0.875 - 0.5| < 0.39 < |0.1 - 0.5|
      {0.45f, "cash", ""},                 // nothing left: 0.5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mail);
    settings_.mindeviation = 0.0f;
    const float plain = gary(c.same_as);
    settings_.mindeviation = c.mindeviation;
    EXPECT_EQ(gary(c.mail), plain);
  }
}

TEST_F(RobinsonTest, AnEstimatedBackgroundComesFromTheMailboxsCounts) {
  const float fixed = gary("cash unseen");
  const float alone = gary("unseen");
  settings_.estimatebackground = 1;
  // Only unseen words: nothing to estimate from, the set background stays.
  EXPECT_EQ(gary("unseen"), alone);
  // Beside a spam word the unseen one leans to spam, beside a good one to good.
  EXPECT_GT(gary("cash unseen"), fixed);
  settings_.estimatebackground = 0;
  const float goodfixed = gary("meeting unseen");
  settings_.estimatebackground = 1;
  EXPECT_LT(gary("meeting unseen"), goodfixed);
}

TEST_F(RobinsonTest, AnUnseenWordTakesItsOtherSpellingsCounts) {
  // cash is in both mailboxes' counts, CASH in neither.
  struct Case {
    const char* mail;
    const char* same_as;  // with the setting, scores exactly as this mail
  } cases[] = {
      {"CASH", "cash"},           {"Ca-sh", "cash"}, {"$cash$", "cash"}, {"MEETING unseen", "meeting unseen"},
      {"UNSEEN", "unseen"},        // the other spelling unseen as well: the background
      {"cash CASH", "cash Cash"},  // each word of the mail counts once, as ever
  };
  word("Meeting", 0, 0, 0, 2);
  const float own = gary("Meeting");
  settings_.otherspellings = 1;
  EXPECT_EQ(gary("Meeting"), own) << "a word seen keeps its own counts";
  EXPECT_GT(own, 0.5f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mail);
    EXPECT_EQ(gary(c.mail), gary(c.same_as));
  }
  // Off, an unseen spelling has only the background.
  settings_.otherspellings = 0;
  EXPECT_EQ(gary("CASH"), gary("unseen"));
  // Seen in the mailbox's own counts only, without a shared mailbox.
  s_->common = s_.get();
  settings_.otherspellings = 1;
  EXPECT_EQ(gary("OFFER"), gary("offer"));
  EXPECT_GT(gary("OFFER"), 0.5f);
}

// A word source stands for the tokenizer; scoring reads the mail and leaves
// it byte for byte as it was, with a source or the tokenizer (the checksum
// of a saved mail adds the tokenizer's NULs itself).
void cashonly(const void*, const char*, std::size_t, wordsink sink, void* context) {
  sink(context, "cash", 4);
  sink(context, "cash", 4);
}

TEST_F(RobinsonTest, AWordSourceCutsTheMailAndScoringLeavesTheMailAlone) {
  const float cash = gary("cash");
  settings_.words = cashonly;
  const std::string text = "meeting offer\r\n";
  bffr_ptr a(bffr_create(16));
  bffr_ptr b(bffr_create(16));
  bffr_strcpy(a.get(), text.c_str());
  bffr_strcpy(b.get(), text.c_str());
  bffr_reset(a.get());
  bffr_reset(b.get());
  EXPECT_EQ(mboxslot_calculategaryprob(s_.get(), a.get(), getatoken), cash);
  settings_.words = nullptr;
  EXPECT_NE(mboxslot_calculategaryprob(s_.get(), b.get(), getatoken), cash);
  for (bffr* t : {a.get(), b.get()}) {
    ASSERT_EQ(bffr_size(t), text.size());
    EXPECT_EQ(std::memcmp(t->base, text.data(), text.size()), 0);
  }
}

TEST_F(RobinsonTest, AnUnlinkedSlotCountsItsOwnWordsTwice) {
  slot_ptr u(mboxslot_create(&settings_));
  msgs(u.get(), 5, 5);
  count(u->spam, "cash", 3);
  // bad 3 + 3 of 5 + 5 messages: b unchanged, n doubles to 6.
  EXPECT_EQ(printed(score(u.get(), "cash", APPROACH_GARY)), printed(static_cast<float>(6.5 / 7.0)));
  // Linked to an empty common slot: counted once, n = 3.
  slot_ptr empty(mboxslot_create(&settings_));
  u->common = empty.get();
  EXPECT_EQ(printed(score(u.get(), "cash", APPROACH_GARY)), "0.87500000");
}

TEST_F(RobinsonTest, AWordOfTheTokenizersFullLengthScoresLikeAnyOther) {
  const std::string longword(256, 'x');
  const std::string prefix(255, 'x');
  word(longword, 0, 2, 0, 1);
  word(prefix, 4, 0, 0, 0);
  EXPECT_EQ(printed(gary(longword)), "0.87500000");
  EXPECT_EQ(printed(gary(prefix)), "0.10000000");
  EXPECT_NEAR(gary(longword + " unseen"), 0.78169, 5e-6);

  msgs(s_.get(), 10, 10);
  count(s_->spam, longword, 5);
  const float p = score(s_.get(), longword + " unseen", APPROACH_PAUL);
  EXPECT_EQ(p, bayes({0.99f, 0.4f}));
}

TEST_F(RobinsonTest, SettingsThatMakeAFactorZeroOrOneGiveANumber) {
  struct Case {
    float s, x;
    const char* mail;
    double expect;  // < 0: only "a number in [0, 1]"
  } cases[] = {
      // No strength: a word seen nowhere takes the background itself.
      {0.0f, 0.5f, "unseen", 0.5},
      {0.0f, 0.5f, "unseen other words", 0.5},
      {0.0f, 0.5f, "cash", 1.0},     // p = 1 exactly
      {0.0f, 0.5f, "meeting", 0.0},  // p = 0 exactly
      {0.0f, 0.5f, "cash meeting", 0.5},
      {0.0f, 0.5f, "cash unseen bonus", -1},
      // A certain background decides an unseen word's side.
      {1.0f, 1.0f, "unseen", 1.0},
      {1.0f, 0.0f, "unseen", 0.0},
      {1.0f, 0.0f, "meeting", 0.0},
      {1.0f, 1.0f, "cash meeting", -1},
      {1.0f, 0.0f, "cash bonus unseen", -1},
      {0.0f, 0.0f, "cash bonus offer meeting unseen", -1},
      {0.0f, 1.0f, "cash bonus offer meeting unseen", -1},
      // Outside their meaning, still a probability.
      {-1.0f, 0.5f, "cash bonus meeting unseen", -1},
      {1.0f, 2.0f, "cash bonus meeting unseen", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mail) + " s=" + std::to_string(c.s) + " x=" + std::to_string(c.x));
    settings_.strength = c.s;
    settings_.background = c.x;
    const float p = gary(c.mail);
    ASSERT_FALSE(std::isnan(p));
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
    if (c.expect >= 0) {
      EXPECT_EQ(p, static_cast<float>(c.expect));
    }
  }
}

TEST_F(SlotTest, AMailOfFiveThousandUnseenWordsGivesANumber) {
  mboxslot* s = s_.get();
  msgs(s, 10, 10);
  std::string mail;
  for (int i = 0; i < 5000; ++i) mail += "u" + std::to_string(i) + " ";
  // Every f is 0.5: without renormalisation both products underflow to 0.
  EXPECT_EQ(score(s, mail, APPROACH_GARY), 0.5f);
  EXPECT_EQ(score(s, mail, APPROACH_PAUL), bayes({0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f,
                                                  0.4f, 0.4f, 0.4f, 0.4f, 0.4f}));

  // Lopsided large mails still get a verdict, not a NaN.
  std::string spammy;
  for (int i = 0; i < 3000; ++i) {
    std::string w = "s" + std::to_string(i);
    count(s->spam, w, 2);
    spammy += w + " ";
  }
  const float p = score(s, spammy + mail, APPROACH_GARY);
  EXPECT_FALSE(std::isnan(p));
  EXPECT_GT(p, 0.99f);
  const float q = score(s, spammy, APPROACH_GARY);
  EXPECT_FALSE(std::isnan(q));
  EXPECT_GT(q, 0.99f);
}

// ---- chisq -----------------------------------------------------------------------------------------

// Independent tail: the series summed term by term in extended precision,
// whose exponent range holds e^-760.
long double tail(long double x, int v) {
  long double m = x / 2;
  long double term = std::exp(-m);
  long double sum = term;
  for (int i = 1; i < v / 2; ++i) {
    term *= m / i;
    sum += term;
  }
  return sum > 1 ? 1 : sum;
}

TEST(ChisqTest, Values) {
  struct Case {
    double x;
    int v;
    double expect;
  } cases[] = {
      {4.0, 4, std::exp(-2.0) * 3.0},  // about 0.40601
      {0.0, 2, 1.0},
      {2.0, 2, std::exp(-1.0)},
      {0.0, 0, 1.0},
      {-1e-9, 6, 1.0},  // a tail above 1 is clamped
      {2000.0, 2, 0.0},
      {HUGE_VAL, 10, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x=" << c.x << " v=" << c.v);
    EXPECT_DOUBLE_EQ(chisq(c.x, c.v), c.expect);
  }
  EXPECT_NEAR(chisq(4.0, 4), 0.40601, 5e-6);
}

TEST(ChisqTest, OddDegreesAreRefused) {
  for (int v : {3, 1, -1}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(chisq(1.0, v), 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "_chisq failed\n");
  }
}

TEST(ChisqTest, LargeStatisticsAgreeWithAnIndependentSum) {
  // m = x / 2 on both sides of the switch to logarithms, with degrees of
  // freedom that put the tail anywhere from tiny to near 1.
  for (double m : {699.0, 701.0, 760.0}) {
    for (int v : {2 * 600, 2 * 690, 2 * 700, 2 * 720, 2 * 800, 2 * 900}) {
      SCOPED_TRACE(testing::Message() << "m=" << m << " v=" << v);
      const double want = static_cast<double>(tail(2.0L * m, v));
      const double got = chisq(2.0 * m, v);
      EXPECT_NEAR(got, want, 1e-9 * want + 1e-300);
    }
  }
  // The plain sum would be exactly 0 here; the true tail is near 1.
  EXPECT_GT(chisq(2 * 760.0, 2 * 900), 0.99999);
}

TEST(ChisqTest, SmallStatisticsKeepThePlainSumBitForBit) {
  // The loop as written, for comparison to the last bit.
  auto plain = [](double x, int v) {
    double m = x / 2;
    double term = std::exp(-m);
    double sum = term;
    for (int i = 1; i <= v / 2 - 1; ++i) {
      term = term * (m / i);
      sum = sum + term;
    }
    return sum > 1.0 ? 1.0 : sum;
  };
  for (double x : {0.5, 3.0, 17.25, 100.0, 777.0, 1399.0, 1400.0}) {
    for (int v : {2, 4, 10, 50, 400, 1400, 6000}) {
      SCOPED_TRACE(testing::Message() << "x=" << x << " v=" << v);
      EXPECT_EQ(chisq(x, v), plain(x, v));
    }
  }
}

// ---- Pair -------------------------------------------------------------------------------------------

TEST(ToknprobTest, CreateAndDestroy) {
  toknprob* t = toknprob_create();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->prob, 0.0f);
  ASSERT_NE(t->token, nullptr);
  EXPECT_EQ(t->token->capacity, 256u);
  EXPECT_EQ(bffr_size(t->token), 0u);
  toknprob_destroy(&t);
  EXPECT_EQ(t, nullptr);
  toknprob_destroy(&t);
}

}  // namespace
