// The refresh timer against real mailbox directories: which ticks pulse,
// which slots count down, when a slot is rebuilt from disk, and what the
// log says about it (the logger echoes every line to standard error).
#include "server/timer_thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "engine/collection.h"
#include "engine/freqdict.h"
#include "engine/slot.h"
#include "lib/rendezvous.h"
#include "lib/syslogger.h"
#include "server/metrics.h"
#include "server/qvae_conf.h"
#include "tests/support/dict_words.h"
#include "tests/support/foreign_holder.h"

namespace fs = std::filesystem;

namespace {

using qvaetest::Counts;
using qvaetest::ForeignHolder;
using qvaetest::Words;

class TimerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As main does: the daemon's identity, every level let through.
    sl_init("QVAE", LOG_DAEMON);
    sl_setmask(LOG_UPTO(LOG_DEBUG));
  }
  static void TearDownTestSuite() { sl_done(); }

  void SetUp() override {
    qvae_conf_setdefaults();
    char tmpl[] = "/tmp/qvae-timer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::snprintf(engine_.path, sizeof engine_.path, "%s/", root_.c_str());
    for (auto& entry : slot) {
      mboxslot* s = mboxslot_create(&engine_);
      ASSERT_NE(s, nullptr);
      entry.store(s);
    }
    pulse20min.store(7);
  }
  void TearDown() override {
    for (auto& entry : slot) {
      mboxslot* s = entry.exchange(nullptr);
      mboxslot_destroy(&s);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
    qvae_conf_setdefaults();
  }

  enginesettings engine_;  // what every slot of a test works by

  void write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void remove(const std::string& rel) { fs::remove(fs::path(root_) / rel); }

  // Loads mailbox `name` (with a good and a spam mail) into slot i and sets
  // its countdown.
  mboxslot* load(int i, const std::string& name, int countdown) {
    write(name + "/good/g1", "lunch at noon\r\n");
    write(name + "/spam/s1", "cheap cheap pills\r\n");
    mboxslot* s = slot[i].load();
    mboxslot_load(s, name.c_str(), 0);
    s->refreshcountdown.store(countdown);
    return s;
  }

  // Runs ticks from..to and returns what was logged meanwhile.
  std::string ticks(unsigned from, unsigned to) {
    ::testing::internal::CaptureStderr();
    for (unsigned t = from; t <= to; ++t) ontimer(t);
    return ::testing::internal::GetCapturedStderr();
  }

  // The slot's collections equal those of a slot freshly loaded from disk.
  void expectMatchesDisk(mboxslot* s) {
    mboxslot* fresh = mboxslot_create(&engine_);
    ASSERT_NE(fresh, nullptr);
    mboxslot_load(fresh, s->name, 0);
    EXPECT_EQ(s->good->msgcount, fresh->good->msgcount);
    EXPECT_EQ(s->spam->msgcount, fresh->spam->msgcount);
    EXPECT_EQ(Words(s->good->freqdict), Words(fresh->good->freqdict));
    EXPECT_EQ(Words(s->spam->freqdict), Words(fresh->spam->freqdict));
    mboxslot_destroy(&fresh);
  }

  std::string root_;
};

TEST_F(TimerTest, OnlyEveryTwentiethTickCountsDownTheSlotsInUse) {
  mboxslot* alice = load(0, "alice", 70);
  mboxslot* bob = load(5, "bob", 70);
  mboxslot* idle = slot[3].load();
  idle->refreshcountdown.store(1);  // would run out, were it counted

  for (unsigned t = 1; t <= 19; ++t) {
    pulse20min.store(1);
    EXPECT_EQ(ticks(t, t), "");
    EXPECT_EQ(pulse20min.load(), 0) << "tick " << t;
  }
  EXPECT_EQ(alice->refreshcountdown.load(), 70);
  EXPECT_EQ(bob->refreshcountdown.load(), 70);

  EXPECT_EQ(ticks(20, 20), "");
  EXPECT_EQ(pulse20min.load(), 1);
  EXPECT_EQ(alice->refreshcountdown.load(), 69);
  EXPECT_EQ(bob->refreshcountdown.load(), 69);

  EXPECT_EQ(ticks(21, 39), "");
  EXPECT_EQ(pulse20min.load(), 0);
  EXPECT_EQ(alice->refreshcountdown.load(), 69);
  ticks(40, 40);
  EXPECT_EQ(alice->refreshcountdown.load(), 68);

  // Slots holding no mailbox are neither counted down nor loaded.
  for (int i = 0; i < SLOTCOUNT; ++i) {
    mboxslot* s = slot[i].load();
    if (s == alice || s == bob) continue;
    EXPECT_EQ(s->inuse.load(), 0) << i;
    EXPECT_EQ(s->refreshcountdown.load(), s == idle ? 1 : 0) << i;
    EXPECT_EQ(s->good->msgcount + s->spam->msgcount, 0) << i;
  }
}

TEST_F(TimerTest, ACountdownRunsOutOnItsPulse) {
  const int countdowns[] = {1, 2, 3};
  for (int c : countdowns) {
    SCOPED_TRACE(c);
    mboxslot* s = load(0, "carol" + std::to_string(c), c);
    write(std::string(s->name) + "/good/g2", "lunch again\r\n");
    unsigned tick = 20;
    for (int pulse = 1; pulse < c; ++pulse, tick += 20) {
      EXPECT_EQ(ticks(tick - 19, tick), "");
      EXPECT_EQ(s->good->msgcount, 1) << "not yet on pulse " << pulse;
      EXPECT_EQ(s->refreshcountdown.load(), c - pulse);
    }
    const std::string log = ticks(tick - 19, tick);
    EXPECT_NE(log.find("Finished refreshing SLOT 0 (" + std::string(s->name) + ")\nGOOD: 2\nSPAM: 1"),
              std::string::npos)
        << log;
    EXPECT_EQ(s->good->msgcount, 2);
    EXPECT_GE(s->refreshcountdown.load(), 66);
    EXPECT_LE(s->refreshcountdown.load(), 78);
    // A fresh slot for the next case.
    mboxslot* old = slot[0].exchange(mboxslot_create(&engine_));
    mboxslot_destroy(&old);
  }
}

TEST_F(TimerTest, ARefreshLeavesTheCountsOfTheFilesOnDisk) {
  mboxslot* alice = load(2, "alice", 1);
  mboxslot* common = load(0, "common", 40);
  alice->common.store(common);
  write("alice/good/g2", "lunch with the team\r\n");
  write("alice/good/g3", "agenda for lunch\r\n");
  write("alice/spam/s2", "pills pills offer\r\n");
  remove("alice/spam/s1");
  write("alice/good/g1", "rewritten on disk\r\n");
  // A save cut off by a crash left its temporary beside the folders.
  write("alice/.saving-2026-01-01-00-00-00-000-00000000-alic", "Subject: half");

  const std::string log = ticks(1, 20);
  EXPECT_NE(log.find("Finished refreshing SLOT 2 (alice)\nGOOD: 3\nSPAM: 1"), std::string::npos) << log;
  expectMatchesDisk(alice);
  EXPECT_FALSE(fs::exists(fs::path(root_) / "alice/.saving-2026-01-01-00-00-00-000-00000000-alic"));
  EXPECT_TRUE(fs::exists(fs::path(root_) / "alice/good/g1"));
  EXPECT_EQ(freqdict_queryfrequency(alice->spam->freqdict, "cheap"), 0u) << "removed file counted out";
  EXPECT_EQ(freqdict_queryfrequency(alice->good->freqdict, "lunch"), 2u);
  // The slot keeps its place, its name and its link.
  EXPECT_EQ(slot[2].load(), alice);
  EXPECT_STREQ(alice->name, "alice");
  EXPECT_EQ(alice->common.load(), common);
  EXPECT_EQ(alice->inuse.load(), 1);
  EXPECT_EQ(common->refreshcountdown.load(), 39);
  EXPECT_EQ(common->good->msgcount, 1) << "a slot whose countdown has not run out is left alone";

  // A mailbox whose directory vanished: empty collections, still in use.
  fs::remove_all(fs::path(root_) / "alice");
  alice->refreshcountdown.store(1);
  const std::string gone = ticks(21, 40);
  EXPECT_NE(gone.find("Finished refreshing SLOT 2 (alice)\nGOOD: 0\nSPAM: 0"), std::string::npos) << gone;
  EXPECT_EQ(alice->good->msgcount, 0);
  EXPECT_EQ(Words(alice->good->freqdict), Counts{});
  EXPECT_EQ(Words(alice->spam->freqdict), Counts{});
  EXPECT_EQ(alice->inuse.load(), 1);
}

TEST_F(TimerTest, LockedSlotsAreSkippedAndNamesShownDecoded) {
  struct Case {
    const char* dir;    // directory name (encoded)
    const char* shown;  // as the log shows it
    bool locked;
  } cases[] = {
      {"bob", "bob", false},  {"carl", "carl", true}, {"a%25b", "a%b", false},
      {"c%25d", "c%d", true}, {"x%2Ey", "x.y", true},
  };
  int index = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.dir) + (k.locked ? " locked" : " free"));
    const int i = index++;
    mboxslot* s = load(i, k.dir, 1);
    write(std::string(k.dir) + "/spam/s" + std::to_string(i + 1), "offer\r\n");
    std::string log;
    {
      std::unique_ptr<ForeignHolder> holder;
      if (k.locked) {
        holder = std::make_unique<ForeignHolder>(s);
        ASSERT_TRUE(holder->took());
      }
      log = ticks(20 * i, 20 * i);
    }
    const std::string finished = "Finished refreshing SLOT " + std::to_string(i) + " (" + k.shown + ")\n";
    const std::string skipped =
        "Unable to refresh SLOT " + std::to_string(i) + " (" + k.shown + "): Slot locked";
    if (k.locked) {
      EXPECT_NE(log.find(skipped + "\n"), std::string::npos) << log;
      EXPECT_EQ(log.find(finished), std::string::npos) << log;
      EXPECT_EQ(s->spam->msgcount, 1) << "not refreshed";
    } else {
      EXPECT_NE(log.find(finished + "GOOD: 1\nSPAM: 2"), std::string::npos) << log;
      EXPECT_EQ(log.find(skipped), std::string::npos) << log;
      EXPECT_EQ(s->spam->msgcount, 2);
    }
    if (k.locked) {
      // A slot found busy is tried again on the very next pulse.
      EXPECT_EQ(s->refreshcountdown.load(), 1);
    } else {
      EXPECT_GE(s->refreshcountdown.load(), 66);
      EXPECT_LE(s->refreshcountdown.load(), 78);
    }
    EXPECT_EQ(mboxslot_lock(s), 1) << "the timer released the lock";
    mboxslot_unlock(s);
    // Out of the way of the next case's pulse.
    s->refreshcountdown.store(1000);
  }
}

// A refresh shows on the metrics page with how long it took, and the
// mailbox gauges read the refreshed counts from the slot table; a slot the
// timer found locked shows no refresh.
TEST_F(TimerTest, ARefreshShowsOnTheMetricsPage) {
  mboxslot* dora = load(1, "dora", 1);
  mboxslot* held = load(2, "held", 1);
  write("dora/good/g2", "lunch with the team\r\n");
  write("dora/spam/s2", "pills pills offer\r\n");
  write("dora/spam/s3", "cheap offer again\r\n");
  std::string page = metrics_render();
  EXPECT_NE(page.find("qvae_mailbox_mails{mailbox=\"dora\",verdict=\"spam\"} 1\n"), std::string::npos)
      << page;
  EXPECT_EQ(page.find("qvae_refresh_duration_seconds{mailbox=\"dora\"}"), std::string::npos) << page;
  {
    ForeignHolder holder(held);
    ASSERT_TRUE(holder.took());
    ticks(1, 20);
  }
  EXPECT_EQ(dora->spam->msgcount, 3);
  page = metrics_render();
  for (const std::string line : {"qvae_mailbox_mails{mailbox=\"dora\",verdict=\"good\"} 2\n",
                                 "qvae_mailbox_mails{mailbox=\"dora\",verdict=\"spam\"} 3\n",
                                 "qvae_mailbox_mails{mailbox=\"held\",verdict=\"good\"} 1\n",
                                 "qvae_refresh_duration_seconds{mailbox=\"dora\"} ",
                                 "qvae_refresh_last_timestamp_seconds{mailbox=\"dora\"} "}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << page;
  }
  EXPECT_EQ(page.find("qvae_refresh_duration_seconds{mailbox=\"held\"}"), std::string::npos) << page;
}

// A daemon of a CLUSTER on a loopback port that is away until Greet():
// its socket is bound but not listening, so a connection is refused; then
// it greets every caller with "+OK" as a daemon does.
class Peer {
 public:
  Peer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }
  void Greet() {
    ASSERT_EQ(listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        send(c, "+OK QVAE\r\n", 10, MSG_NOSIGNAL);
        char quit[16];
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) == 1) recv(c, quit, sizeof quit, 0);
        close(c);
      }
    });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A pass rebuilding several mailboxes lets the give-back check in between:
// a mailbox taken over from a daemon that greets again while the pass is
// under way is given back after the rebuild that was going on, before the
// next one, not a whole pass later.  The rebuild of "b" is held up (a
// reader of its counts holds its datalock) until the other daemon greets
// and a tick's time has gone by.
TEST_F(TimerTest, AGiveBackComesBetweenTheRebuildsOfAPass) {
  Peer first;
  ASSERT_GT(first.port(), 0);
  const std::string self = "127.0.0.1:1";  // never asked: it is this daemon
  const std::string conf = root_ + "/cluster.conf";
  {
    std::ofstream(conf) << "CLUSTER=127.0.0.1:" << first.port() << "," << self << "\nCLUSTERSELF=" << self
                        << "\n";
  }
  ASSERT_EQ(readconfigfrom(conf.c_str()), 1);
  ASSERT_EQ(qvae_conf_invalid(), nullptr);
  const serverlist* cluster = qvae_conf_cluster(nullptr);
  ASSERT_NE(cluster, nullptr);
  std::string away = "f";
  for (int k = 0; rendezvous_first(cluster, away) != 0; ++k) away = "f" + std::to_string(k);

  load(1, "a", 1);
  mboxslot* b = load(2, "b", 1);
  load(3, "c", 1);
  mboxslot* taken = load(5, away, 1000);
  taken->foreign.store(1);
  taken->released.store(mboxslot_clock() - 1000);
  for (const char* name : {"a", "b", "c"}) write(std::string(name) + "/good/g2", "lunch again\r\n");

  b->datalock.lock_shared();
  ::testing::internal::CaptureStderr();
  std::thread timer([] { ontimer(20); });
  // The timer holds b's slot lock once it has checked at the start of the
  // tick (the first daemon away) and rebuilt "a"; it waits for datalock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (b->owner.load() == std::thread::id() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool reached = b->owner.load() != std::thread::id();
  first.Greet();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 * timer_tickseconds() + 500));
  b->datalock.unlock_shared();
  timer.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reached) << log;

  const size_t refresheda = log.find("Finished refreshing SLOT 1 (a)\nGOOD: 2");
  const size_t refreshedb = log.find("Finished refreshing SLOT 2 (b)\nGOOD: 2");
  const size_t gaveback =
      log.find("Gave back SLOT 5 (" + away + ") to 127.0.0.1:" + std::to_string(first.port()));
  const size_t refreshedc = log.find("Finished refreshing SLOT 3 (c)\nGOOD: 2");
  ASSERT_NE(refresheda, std::string::npos) << log;
  ASSERT_NE(refreshedb, std::string::npos) << log;
  ASSERT_NE(gaveback, std::string::npos) << log;
  ASSERT_NE(refreshedc, std::string::npos) << log;
  EXPECT_LT(refresheda, refreshedb) << log;
  EXPECT_LT(refreshedb, gaveback) << log;
  EXPECT_LT(gaveback, refreshedc) << log;
  EXPECT_EQ(taken->parked.load(), 1);
  EXPECT_EQ(taken->good->msgcount + taken->spam->msgcount, 0) << "its counts went";
}

TEST_F(TimerTest, TheThreadTicksAndLogsItsStart) {
  const int tick = timer_tickseconds();
  if (tick > 2) GTEST_SKIP() << "built with " << tick << "-second ticks";
  // The thread never ends: it runs in a child process of its own.
  EXPECT_EXIT(
      {
        pthread_t t;
        pthread_create(&t, nullptr, starttimer, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 * tick);
        while (uptime.load() < 2 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::fprintf(stderr, "uptime=%d pulse=%d\n", uptime.load(), pulse20min.load());
        std::fflush(stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "StartTimer\\(TID=[0-9A-F]{8}\\): Started\\.(.|\n)*uptime=[2-9] pulse=0");
}

}  // namespace
