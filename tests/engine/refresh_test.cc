// A refresh built beside a mailbox's live counts while its client goes on
// saving and correcting mail: after the exchange the counts are those of a
// fresh load of the folders, word for word.
#include "engine/refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/collection.h"
#include "engine/freqdict.h"
#include "engine/mboxdir.h"
#include "engine/slot.h"
#include "tests/support/dict_words.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace {

using qvaetest::Counts;
using qvaetest::Words;

// A saved mail's name with its time part: a QVID's form.
std::string Qvid(int n) {
  char name[64];
  std::snprintf(name, sizeof name, "2026-01-01-00-00-%02d-%03d-0000ABCD-mbox", n / 1000 % 60, n % 1000);
  return name;
}

std::string Text(int n) {
  return "Subject: mail " + std::to_string(n) + "\r\n\r\nword" + std::to_string(n % 7) + " common" +
         (n % 3 == 0 ? " offer offer" : " lunch") + "\r\n";
}

class RefreshTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    settings_.approach = GetParam();
    std::snprintf(settings_.path, sizeof settings_.path, "%s/", tmp_.path().c_str());
    fs::create_directories(tmp_ / "mbox/good");
    fs::create_directories(tmp_ / "mbox/spam");
    fs::create_directories(tmp_ / "common/good");
    fs::create_directories(tmp_ / "common/spam");
    s_ = mboxslot_create(&settings_);
    ASSERT_NE(s_, nullptr);
    dir_ = tmp_ / "mbox";
  }
  void TearDown() override { mboxslot_destroy(&s_); }

  // As a connection saves mail n: the file into its folder, then counted in.
  void Save(int n, int spam) {
    const std::string text = Text(n);
    ASSERT_EQ(mboxdir_save(dir_.c_str(), spam, Qvid(n).c_str(), text.data(), text.size()), 0);
    mboxpath file;
    ASSERT_TRUE(mboxdir_file(file, dir_.c_str(), spam, Qvid(n).c_str()));
    mboxslot_countin(s_, spam, file);
  }
  // As a connection corrects mail n out of folder `fromspam`.
  void Correct(int n, int fromspam) {
    EXPECT_EQ(mboxslot_fixmessage(s_, dir_.c_str(), fromspam ? 1 : 0, Qvid(n).c_str()), 1) << n;
  }

  // The slot's counts equal those of a slot loaded afresh from the folders.
  void ExpectFresh() {
    mboxslot* fresh = mboxslot_create(&settings_);
    ASSERT_NE(fresh, nullptr);
    mboxslot_load(fresh, s_->name, 0);
    EXPECT_EQ(s_->good->msgcount, fresh->good->msgcount);
    EXPECT_EQ(s_->spam->msgcount, fresh->spam->msgcount);
    EXPECT_EQ(Words(s_->good->freqdict), Words(fresh->good->freqdict));
    EXPECT_EQ(Words(s_->spam->freqdict), Words(fresh->spam->freqdict));
    mboxslot_destroy(&fresh);
  }

  qvaetest::TempDir tmp_;
  enginesettings settings_;
  mboxslot* s_ = nullptr;
  std::string dir_;
};

// Each change is made at one moment of the refresh: before its build (the
// build reads the folders as changed), after the build (the build never saw
// it) or after a catch-up pass (only the finish under the lock sees it).
TEST_P(RefreshTest, ChangesAtEveryMomentEndInTheCountsOfTheDisk) {
  for (int n = 0; n < 12; ++n) Save(n, n % 4 == 0);
  mboxslot_load(s_, "mbox", 0);
  ASSERT_EQ(mboxslot_lock(s_), 1);

  mboxrefresh* r = mboxrefresh_begin(s_, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(mboxrefresh_begin(s_, 0), nullptr) << "one refresh of a slot at a time";
  // Before the build: a new mail, a mail corrected each way, a new mail
  // corrected at once.
  Save(100, 0);
  Correct(1, 0);
  Correct(4, 1);
  Save(101, 1);
  Correct(101, 1);
  const int goodlive = s_->good->msgcount;
  mboxrefresh_build(r);
  EXPECT_EQ(s_->good->msgcount, goodlive) << "the live counts stay until the exchange";
  // After the build: the build counted these where they were.
  Save(102, 0);
  Correct(2, 0);
  Correct(100, 0);  // saved before the build, moved after it
  EXPECT_GT(mboxrefresh_catchup(r), 0);
  EXPECT_EQ(mboxrefresh_catchup(r), 0) << "every noted mail was taken";
  // After the catch-up: only the finish sees these.
  Save(103, 1);
  Correct(2, 1);  // back where the build read it
  Correct(3, 0);
  ASSERT_TRUE(mboxrefresh_finish(&r));
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(s_->refreshing.load(), nullptr);
  ExpectFresh();
  // Changes after the exchange count into the new collections as ever.
  Save(104, 0);
  Correct(0, 1);
  ExpectFresh();
  mboxslot_unlock(s_);
}

// The build trims as a load does; a mail it removes is counted nowhere, a
// mail saved meanwhile stays counted.
TEST_P(RefreshTest, ATrimmingBuildEndsInTheCountsOfWhatItLeft) {
  for (int n = 0; n < 9; ++n) Save(n, 0);
  mboxslot_load(s_, "mbox", 0);
  ASSERT_EQ(mboxslot_lock(s_), 1);
  mboxrefresh* r = mboxrefresh_begin(s_, 5);
  ASSERT_NE(r, nullptr);
  Save(50, 0);
  mboxrefresh_build(r);
  Save(51, 0);
  ASSERT_TRUE(mboxrefresh_finish(&r));
  EXPECT_EQ(s_->good->msgcount, 6) << "five kept by the quota and the mail saved after the build";
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "common/good"), fs::directory_iterator()), 1)
      << "the first of the surplus went to common";
  ExpectFresh();
  mboxslot_unlock(s_);
}

// A rebuild under the lock while a refresh is under way spoils it: the
// refresh's result, built from older folders, never replaces the rebuild's.
TEST_P(RefreshTest, ASynchronousRebuildSpoilsARefreshUnderWay) {
  for (int n = 0; n < 4; ++n) Save(n, 0);
  mboxslot_load(s_, "mbox", 0);
  ASSERT_EQ(mboxslot_lock(s_), 1);
  mboxrefresh* r = mboxrefresh_begin(s_, 0);
  ASSERT_NE(r, nullptr);
  mboxrefresh_build(r);
  fs::remove(tmp_ / ("mbox/good/" + Qvid(0)));
  mboxslot_refresh(s_, 0);
  mailcoll* live = s_->good;
  EXPECT_FALSE(mboxrefresh_finish(&r));
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(s_->good, live);
  EXPECT_EQ(s_->good->msgcount, 3);
  EXPECT_EQ(s_->refreshing.load(), nullptr);
  // Given up, a refresh leaves the live counts too.
  r = mboxrefresh_begin(s_, 0);
  ASSERT_NE(r, nullptr);
  mboxrefresh_build(r);
  mboxrefresh_abandon(&r);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(s_->good, live);
  ExpectFresh();
  mboxslot_unlock(s_);
}

// The build runs on a thread of its own while the client saves and
// corrects mail the whole time, the refresher catching up as the timer
// does; whatever the interleaving, the exchange gives the disk's counts.
TEST_P(RefreshTest, ConcurrentSavesAndCorrectionsDuringTheBuild) {
  for (int n = 0; n < 400; ++n) Save(n, n % 5 == 0);
  mboxslot_load(s_, "mbox", 0);
  ASSERT_EQ(mboxslot_lock(s_), 1);
  mboxrefresh* r = mboxrefresh_begin(s_, 0);
  ASSERT_NE(r, nullptr);
  std::atomic<bool> built{false};
  std::thread refresher([&] {
    mboxrefresh_build(r);
    for (int pass = 0; pass < 3; ++pass) mboxrefresh_catchup(r);
    built = true;
  });
  int n = 1000;
  // Corrections run over the early mails, which the build may have read
  // or not; saves go on until the build and its passes are done.
  for (int k = 0; !built.load() || k < 50; ++k, ++n) {
    Save(n, n % 3 == 0);
    if (k < 400) Correct(k, k % 5 == 0);
    if (k % 7 == 0) Correct(n, n % 3 == 0);
  }
  refresher.join();
  ASSERT_TRUE(mboxrefresh_finish(&r));
  ExpectFresh();
  mboxslot_unlock(s_);
}

INSTANTIATE_TEST_SUITE_P(BothCountingModes, RefreshTest,
                         ::testing::Values(MAILCOLL_OCCURRENCES, MAILCOLL_MESSAGES));

}  // namespace
