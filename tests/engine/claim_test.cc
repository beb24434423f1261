// Finding and claiming slots of the process-wide table against real mailbox
// directories in a temporary root: what each call answers, which slot it
// hands over locked, what it made on disk, and that two claims at once
// never give one mailbox two slots.
#include "engine/claim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/collection.h"
#include "engine/slot.h"
#include "lib/rendezvous.h"
#include "tests/support/foreign_holder.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace {

using qvaetest::ForeignHolder;

const char* text(slotclaim_result r) {
  switch (r) {
    case slotclaim_result::ready:
      return "ready";
    case slotclaim_result::notfound:
      return "notfound";
    case slotclaim_result::busy:
      return "busy";
    case slotclaim_result::exists:
      return "exists";
    case slotclaim_result::noslot:
      return "noslot";
    case slotclaim_result::failed:
      return "failed";
  }
  return "?";
}

class SlotClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    std::snprintf(engine_.path, sizeof engine_.path, "%s/", root_.path().c_str());
  }
  void TearDown() override { clear(); }

  // Destroys every slot of the table (each lets go of a lock this thread
  // holds) and gives the table its usual size back.
  void clear() {
    for (auto& entry : slot) {
      mboxslot* s = entry.exchange(nullptr);
      mboxslot_destroy(&s);
    }
    slot.resize(SLOTCOUNT);
  }

  // A table of one entry per element: "-" no slot, "" a free slot, "?name"
  // a slot the loader has named but not loaded (`pending`), any other name
  // a slot loaded from that mailbox, which is written with one good and one
  // spam mail first.
  void table(const std::vector<std::string>& layout) {
    clear();
    ASSERT_TRUE(slot.resize(static_cast<int>(layout.size())));
    int at = -1;
    for (const std::string& entry : layout) {
      ++at;
      if (entry == "-") continue;
      mboxslot* s = mboxslot_create(&engine_);
      ASSERT_NE(s, nullptr);
      slot[at].store(s);
      if (entry.empty()) continue;
      if (entry[0] == '?') {
        std::snprintf(s->name, sizeof s->name, "%s", entry.c_str() + 1);
        s->pending.store(1);
        continue;
      }
      mailbox(entry);
      mboxslot_load(s, entry.c_str(), 0);
    }
  }

  // Mailbox `name` on disk with `good` and `spam` mails.
  void mailbox(const std::string& name, int good = 1, int spam = 1) {
    for (int spamness = 0; spamness <= 1; ++spamness) {
      const fs::path folder = fs::path(dir(name)) / (spamness ? "spam" : "good");
      fs::create_directories(folder);
      for (int n = 0; n < (spamness ? spam : good); ++n) {
        std::ofstream(folder / ("m" + std::to_string(n)), std::ios::binary)
            << (spamness ? "cheap pills offer\r\n" : "lunch at noon\r\n");
      }
    }
  }

  std::string dir(const std::string& name) { return root_ / name; }

  // How many slots hold mailbox `name`.
  int holding(const std::string& name) {
    int n = 0;
    for (auto& entry : slot) {
      mboxslot* s = entry.load();
      if (s != nullptr && s->inuse.load() && name == s->name) ++n;
    }
    return n;
  }

  static bool heldhere(mboxslot* s) { return s->owner.load() == std::this_thread::get_id(); }
  static bool unlocked(mboxslot* s) { return s->owner.load() == std::thread::id(); }

  qvaetest::TempDir root_;
  enginesettings engine_;
};

// ---- Finding ---------------------------------------------------------------

TEST_F(SlotClaimTest, FindAnswersForEachStateOfTheTable) {
  struct Case {
    const char* what;
    const char* name;
    bool heldelsewhere;  // alice's slot locked by another thread
    bool parked;         // alice's slot given back, with a mail more on disk
    slotclaim_result want;
    int slot;  // the slot handed over, or -1
    bool unparked;
    int bobwanted;
  } cases[] = {
      {"found", "alice", false, false, slotclaim_result::ready, 2, false, 0},
      {"busy", "alice", true, false, slotclaim_result::busy, -1, false, 0},
      {"pending slot asked for", "bob", false, false, slotclaim_result::notfound, -1, false, 1},
      {"unknown name", "carol", false, false, slotclaim_result::notfound, -1, false, 0},
      {"a name's prefix is another name", "ali", false, false, slotclaim_result::notfound, -1, false, 0},
      {"parked slot", "alice", false, true, slotclaim_result::ready, 2, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table({"common", "-", "alice", "?bob", ""});
    mboxslot* alice = slot[2].load();
    if (c.parked) {
      ASSERT_EQ(mboxslot_lock(alice), 1);
      ASSERT_TRUE(mboxslot_park(alice));
      mboxslot_unlock(alice);
      mailbox("alice", 1, 2);
    }
    std::unique_ptr<ForeignHolder> holder;
    if (c.heldelsewhere) {
      holder = std::make_unique<ForeignHolder>(alice);
      ASSERT_TRUE(holder->took());
    }
    mboxslot* out = nullptr;
    bool unparked = !c.unparked;
    const slotclaim_result r = slotclaim_find(c.name, 0, &out, &unparked);
    EXPECT_EQ(r, c.want) << text(r);
    EXPECT_EQ(unparked, c.unparked);
    EXPECT_EQ(slot[3].load()->wanted.load(), c.bobwanted);
    EXPECT_EQ(slot[3].load()->inuse.load(), 0) << "finding never loads a pending slot";
    if (c.slot < 0) {
      EXPECT_EQ(out, nullptr);
      for (int i : {0, 4}) EXPECT_TRUE(unlocked(slot[i].load())) << i;
      if (!c.heldelsewhere) {
        EXPECT_TRUE(unlocked(alice));
      }
      continue;
    }
    ASSERT_EQ(out, slot[c.slot].load());
    EXPECT_TRUE(heldhere(out));
    EXPECT_EQ(out->parked.load(), 0);
    EXPECT_EQ(out->good->msgcount, 1);
    EXPECT_EQ(out->spam->msgcount, c.parked ? 2 : 1) << "a parked slot is loaded again from disk";
  }
}

TEST_F(SlotClaimTest, FindWithoutAnUnparkedFlagStillUnparks) {
  table({"alice"});
  mboxslot* alice = slot[0].load();
  ASSERT_EQ(mboxslot_lock(alice), 1);
  ASSERT_TRUE(mboxslot_park(alice));
  mboxslot_unlock(alice);
  mboxslot* out = nullptr;
  EXPECT_EQ(slotclaim_find("alice", 0, &out, nullptr), slotclaim_result::ready);
  EXPECT_EQ(out, alice);
  EXPECT_EQ(alice->parked.load(), 0);
  EXPECT_EQ(alice->good->msgcount, 1);
}

// ---- Creating --------------------------------------------------------------

TEST_F(SlotClaimTest, CreateClaimsASlotOnlyWithItsDirectory) {
  struct Case {
    const char* what;
    std::vector<std::string> layout;
    const char* name;
    const char* dir;         // relative to the root; null: the name
    const char* beforehand;  // a file put in the root first, or null
    bool removealice;        // alice's directory gone, her slot still named
    bool holdalice;          // alice's slot locked by another thread
    bool holdfree;           // the free slot 3 locked by another thread
    slotclaim_result want;
    int slot;  // the slot handed over, or -1
    int err;
  } cases[] = {
      {"new name into the first free slot",
       {"common", "-", "alice", "", ""},
       "dave",
       nullptr,
       nullptr,
       false,
       false,
       false,
       slotclaim_result::ready,
       3,
       0},
      {"directory already there",
       {"common", "-", "alice", "", ""},
       "alice",
       nullptr,
       nullptr,
       false,
       false,
       false,
       slotclaim_result::exists,
       -1,
       0},
      {"a file where the directory would be",
       {"common", "-", "alice", "", ""},
       "erin",
       nullptr,
       "erin",
       false,
       false,
       false,
       slotclaim_result::exists,
       -1,
       0},
      {"no free slot",
       {"common", "alice"},
       "dave",
       nullptr,
       nullptr,
       false,
       false,
       false,
       slotclaim_result::noslot,
       -1,
       0},
      {"the free slot locked elsewhere",
       {"common", "-", "alice", ""},
       "dave",
       nullptr,
       nullptr,
       false,
       false,
       true,
       slotclaim_result::noslot,
       -1,
       0},
      {"slot still holding the name is reused",
       {"common", "-", "alice", "", ""},
       "alice",
       nullptr,
       nullptr,
       true,
       false,
       false,
       slotclaim_result::ready,
       2,
       0},
      {"slot still holding the name is busy",
       {"common", "-", "alice", "", ""},
       "alice",
       nullptr,
       nullptr,
       true,
       true,
       false,
       slotclaim_result::busy,
       -1,
       0},
      {"directory cannot be made",
       {"common", "-", "alice", "", ""},
       "dave",
       "plain/dave",
       "plain",
       false,
       false,
       false,
       slotclaim_result::failed,
       -1,
       ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
    table(c.layout);
    if (c.beforehand != nullptr) std::ofstream(root_ / c.beforehand) << "not a directory\n";
    if (c.removealice) fs::remove_all(dir("alice"));
    std::unique_ptr<ForeignHolder> holder;
    mboxslot* held = nullptr;
    if (c.holdalice || c.holdfree) {
      held = slot[c.holdalice ? 2 : 3].load();
      holder = std::make_unique<ForeignHolder>(held);
      ASSERT_TRUE(holder->took());
    }
    const std::string path = dir(c.dir != nullptr ? c.dir : c.name);
    const bool existed = fs::exists(path);
    mboxslot* out = nullptr;
    int err = -1;
    const slotclaim_result r = slotclaim_create(c.name, path.c_str(), 0, &out, &err);
    EXPECT_EQ(r, c.want) << text(r);
    if (c.want == slotclaim_result::failed) {
      EXPECT_EQ(err, c.err) << std::strerror(err);
    }
    for (auto& entry : slot) {
      mboxslot* s = entry.load();
      if (s != nullptr && s != out && s != held) {
        EXPECT_TRUE(unlocked(s)) << s->name << ": only the claimed slot stays locked";
      }
    }
    if (c.slot < 0) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(fs::exists(path), existed) << "nothing is made without a slot";
      EXPECT_EQ(holding(c.name), std::string(c.name) == "alice" ? 1 : 0);
      continue;
    }
    ASSERT_EQ(out, slot[c.slot].load());
    EXPECT_TRUE(heldhere(out));
    EXPECT_STREQ(out->name, c.name);
    EXPECT_EQ(holding(c.name), 1) << "one directory, one slot";
    EXPECT_TRUE(fs::is_directory(path + "/good"));
    EXPECT_TRUE(fs::is_directory(path + "/spam"));
    // Counts of the new (empty) directory, not of the one that was removed.
    EXPECT_EQ(out->good->msgcount, 0);
    EXPECT_EQ(out->spam->msgcount, 0);
  }
}

// ---- On demand -------------------------------------------------------------

class SlotClaimOnDemandTest : public SlotClaimTest {
 protected:
  void SetUp() override {
    SlotClaimTest::SetUp();
    ASSERT_TRUE(serverlist_parse("a.example:7923,b.example:7923,c.example:7923", &site_list_));
  }
  // The site with this daemon first for `name`, or not.
  slotclaimsite site(const char* name, bool first) {
    const int best = rendezvous_first(&site_list_, name);
    return {&site_list_, first ? best : (best + 1) % 3};
  }

  serverlist site_list_;
};

TEST_F(SlotClaimOnDemandTest, LoadsIntoTheFirstFreeSlotTheLoaderHasNotNamed) {
  table({"common", "-", "?bob", "", ""});
  mailbox("dave", 2, 1);
  mboxslot* out = nullptr;
  ASSERT_EQ(slotclaim_ondemand("dave", 0, site("dave", true), &out), slotclaim_result::ready);
  ASSERT_EQ(out, slot[3].load());
  EXPECT_TRUE(heldhere(out));
  EXPECT_STREQ(out->name, "dave");
  EXPECT_EQ(out->inuse.load(), 1);
  EXPECT_EQ(out->good->msgcount, 2);
  EXPECT_EQ(out->spam->msgcount, 1);
  EXPECT_EQ(out->common.load(), slot[0].load()) << "scored against common";
  EXPECT_EQ(slot[2].load()->inuse.load(), 0);
  EXPECT_STREQ(slot[2].load()->name, "bob") << "the pending slot keeps its name";

  // Asked again: the same slot, busy while held, never a second one.
  mboxslot_unlock(out);
  {
    ForeignHolder holder(out);
    ASSERT_TRUE(holder.took());
    mboxslot* again = nullptr;
    EXPECT_EQ(slotclaim_ondemand("dave", 0, site("dave", true), &again), slotclaim_result::busy);
    EXPECT_EQ(again, nullptr);
  }
  mboxslot* again = nullptr;
  ASSERT_EQ(slotclaim_ondemand("dave", 0, site("dave", true), &again), slotclaim_result::ready);
  EXPECT_EQ(again, out);
  EXPECT_EQ(holding("dave"), 1);
  EXPECT_EQ(slot[4].load()->inuse.load(), 0);
}

TEST_F(SlotClaimOnDemandTest, ForeignAndCommonLinkFollowTheSiteAndSlotZero) {
  struct Case {
    const char* what;
    std::vector<std::string> layout;
    const char* name;
    bool first;  // this daemon first for the name
    int slot;    // where it lands
    int foreign;
    int commonslot;  // the slot it is linked to
  } cases[] = {
      {"another daemon first", {"common", ""}, "dave", false, 1, 1, 0},
      {"this daemon first", {"common", ""}, "dave", true, 1, 0, 0},
      {"common is never foreign", {"", ""}, "common", false, 0, 0, 0},
      {"slot 0 not common: no link", {"alice", ""}, "dave", false, 1, 1, 1},
      {"slot 0 named common, not loaded yet: no link", {"?common", ""}, "dave", true, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table(c.layout);
    mailbox(c.name);
    mboxslot* out = nullptr;
    ASSERT_EQ(slotclaim_ondemand(c.name, 0, site(c.name, c.first), &out), slotclaim_result::ready);
    ASSERT_EQ(out, slot[c.slot].load());
    EXPECT_EQ(out->foreign.load(), c.foreign);
    EXPECT_EQ(out->common.load(), slot[c.commonslot].load());
  }
}

TEST_F(SlotClaimOnDemandTest, AParkedSlotIsLoadedAgainAndNoSlotIsAnAnswer) {
  table({"common", "alice", "?bob"});
  mboxslot* alice = slot[1].load();
  ASSERT_EQ(mboxslot_lock(alice), 1);
  ASSERT_TRUE(mboxslot_park(alice));
  mboxslot_unlock(alice);
  mailbox("alice", 3, 1);
  mboxslot* out = nullptr;
  ASSERT_EQ(slotclaim_ondemand("alice", 0, site("alice", false), &out), slotclaim_result::ready);
  EXPECT_EQ(out, alice);
  EXPECT_EQ(alice->parked.load(), 0);
  EXPECT_EQ(alice->good->msgcount, 3);

  // Every slot in use or named by the loader.
  mailbox("dave");
  mboxslot* none = nullptr;
  EXPECT_EQ(slotclaim_ondemand("dave", 0, site("dave", false), &none), slotclaim_result::noslot);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(holding("dave"), 0);
}

// ---- Two claims at once ----------------------------------------------------

// Threads claim the same mailbox at the same moment, each keeping what it
// got until all have answered: with the claim lock, one gets the slot and
// the others are told the mailbox exists (creating) or is busy (on demand);
// without it several would pick the same free slot and all but one be told
// no slot is free.  The window is the few instructions between a thread's
// look at the table and the winner's mark on its slot: many rounds of
// several threads, each round a fresh name, give the race its chance.
TEST_F(SlotClaimOnDemandTest, ConcurrentClaimsOfOneNameEndWithOneSlot) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 60;
  for (const bool ondemand : {false, true}) {
    SCOPED_TRACE(ondemand ? "on demand" : "create");
    std::vector<std::string> layout(kRounds + 1);
    layout[0] = "common";
    table(layout);
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = "m" + std::to_string(round);
      const std::string path = dir(name);
      if (ondemand) mailbox(name);
      std::latch start(kThreads);
      std::latch answered(kThreads);
      std::vector<slotclaim_result> got(kThreads, slotclaim_result::notfound);
      std::vector<mboxslot*> out(kThreads, nullptr);
      auto claim = [&](int t) {
        start.arrive_and_wait();
        got[t] = ondemand ? slotclaim_ondemand(name.c_str(), 0, site(name.c_str(), true), &out[t])
                          : slotclaim_create(name.c_str(), path.c_str(), 0, &out[t], nullptr);
        answered.arrive_and_wait();
        if (got[t] == slotclaim_result::ready) mboxslot_unlock(out[t]);
      };
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) threads.emplace_back(claim, t);
      for (std::thread& t : threads) t.join();
      const slotclaim_result loser = ondemand ? slotclaim_result::busy : slotclaim_result::exists;
      std::string answers;
      int ready = 0;
      int lost = 0;
      for (slotclaim_result r : got) {
        answers += std::string(text(r)) + " ";
        ready += r == slotclaim_result::ready;
        lost += r == loser;
      }
      EXPECT_EQ(ready, 1) << round << ": " << answers;
      EXPECT_EQ(lost, kThreads - 1) << round << ": " << answers;
      EXPECT_EQ(holding(name), 1) << round;
    }
  }
}

}  // namespace
