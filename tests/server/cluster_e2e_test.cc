// Three daemons sharing one mailbox root (CLUSTER), and qvae-client with
// the same list (SERVERS): each mailbox analysed by the daemon first for
// it, a killed daemon's mailboxes taken over by the next within the
// client's timeout, given back once it returns, every mail saved once, and
// every daemon's counts after a refresh those of a fresh load.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/routing.h"
#include "lib/rendezvous.h"
#include "tests/protocol/e2e_lines.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/scrape.h"
#include "tests/support/tempdir.h"

using namespace std::chrono_literals;
using qvaetest::Settings;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDaemons = 3;
constexpr int kMailboxes = 12;
constexpr int kClientTimeout = 20;

std::string Mail(int n, bool spam) {
  static const char* good[] = {"lunch", "meeting", "report", "project", "team", "budget", "review"};
  static const char* bad[] = {"offer", "cheap", "pills", "winner", "credit", "casino", "free"};
  const char** words = spam ? bad : good;
  std::string body;
  for (int k = 0; k < 12; ++k) body += std::string(words[(n * 3 + k * k) % 7]) + (k % 4 == 3 ? "\n" : " ");
  return "From: sender" + std::to_string(n % 50) + "@example.org\nSubject: note " + std::to_string(n) +
         "\n\n" + body + "mark" + std::to_string(n) + "\n";
}

std::string Box(int i) { return "box" + std::to_string(i); }

// Every saved mail of a mailbox, by file name.
std::vector<std::string> Saved(const std::string& root, const std::string& name) {
  std::vector<std::string> all = qvaetest::ListFiles(root + name + "/good");
  for (const std::string& f : qvaetest::ListFiles(root + name + "/spam")) all.push_back(f);
  return all;
}

// GOOD and SPAM of every "<what> SLOT n (name)" line of a log from `from` on.
std::map<std::string, std::pair<int, int>> Counts(const std::string& log, const std::string& what,
                                                  size_t from = 0) {
  std::map<std::string, std::pair<int, int>> out;
  const std::regex line(what + R"( SLOT \d+ \(([^)]*)\)\nGOOD: (\d+)\nSPAM: (\d+))");
  const std::string tail = log.substr(std::min(from, log.size()));
  for (std::sregex_iterator m(tail.begin(), tail.end(), line), end; m != end; ++m) {
    out[(*m)[1]] = {std::stoi((*m)[2]), std::stoi((*m)[3])};
  }
  return out;
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(kDaemons, {}); }

  // A root of kMailboxes seeded mailboxes and "common", n daemons sharing
  // it (each also with `extra[d]` when given) and the client's settings.
  void Make(int n, const std::vector<Settings>& extra) {
    daemons_.clear();
    entries_.clear();
    root_ = dir_.path() + "/mailboxes/";
    ASSERT_TRUE(qvaetest::MakeMailbox(root_, "common"));
    for (int i = 0; i < kMailboxes; ++i) {
      ASSERT_TRUE(qvaetest::MakeMailbox(root_, Box(i)));
      for (int k = 0; k < 4; ++k) {
        const bool spam = k == 3;
        ASSERT_TRUE(qvaetest::WriteFile(root_ + Box(i) + (spam ? "/spam/s" : "/good/g") + std::to_string(k),
                                        Mail(i * 10 + k, spam)));
      }
    }
    std::set<int> ports;
    while (ports.size() < static_cast<size_t>(n)) ports.insert(qvaetest::FreePort());
    std::string list;
    for (int p : ports) {
      entries_.push_back("127.0.0.1:" + std::to_string(p));
      list += (list.empty() ? "" : ",") + entries_.back();
    }
    ASSERT_TRUE(serverlist_parse(list, &servers_));
    for (int d = 0; d < n; ++d) {
      Settings settings{{"PATH", root_},          {"LISTENPORT", entries_[d].substr(10)},
                        {"CLUSTER", list},        {"CLUSTERSELF", entries_[d]},
                        {"REFRESHMINUTES", "20"}, {"SYSLOGLEVEL", "INFO"}};
      if (static_cast<size_t>(d) < extra.size())
        settings.insert(settings.end(), extra[d].begin(), extra[d].end());
      daemons_.push_back(std::make_unique<qvaetest::Daemon>(settings));
    }
    clientconf_ = dir_.path() + "/qvae-client.conf";
    ASSERT_TRUE(qvaetest::WriteFile(
        clientconf_, "SERVERS=" + list + "\nTIMEOUT=" + std::to_string(kClientTimeout) + "\n"));
  }

  // Index of the daemon at position `rank` of the mailbox's order.
  int At(const std::string& name, size_t rank = 0) const {
    const std::string e = routing_order(&servers_, name)[rank].entry;
    return static_cast<int>(std::find(entries_.begin(), entries_.end(), e) - entries_.begin());
  }

  // Delivers mail n to the mailbox through qvae-client; its QVID, with
  // the run's failure text when it was not analysed.
  std::string Deliver(const std::string& name, int n) {
    const auto r = qvaetest::Run({qvaetest::ProgramPath("qvae-client"), "-c", clientconf_, "-i", name},
                                 Mail(n, n % 3 == 0), std::chrono::seconds(kClientTimeout + 10));
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(r.out.rfind("QVID: ", 0), 0u) << name << ": " << r.out << r.err;
    if (r.out.rfind("QVID: ", 0) != 0) return "";
    qvids_[name].push_back(r.out.substr(6, 37));
    return qvids_[name].back();
  }

  // Which daemons' logs hold "Message saved: <qvid>".
  std::vector<int> SavedBy(const std::string& qvid) const {
    std::vector<int> out;
    for (size_t d = 0; d < daemons_.size(); ++d) {
      if (daemons_[d]->Log().find("Message saved: " + qvid) != std::string::npos)
        out.push_back(static_cast<int>(d));
    }
    return out;
  }

  qvaetest::TempDir dir_;
  std::string root_;
  std::vector<std::string> entries_;
  serverlist servers_;
  std::vector<std::unique_ptr<qvaetest::Daemon>> daemons_;
  std::string clientconf_;
  std::map<std::string, std::vector<std::string>> qvids_;
};

TEST_F(ClusterTest, ThreeDaemonsShareARootThroughAFailureAndARefresh) {
  for (auto& d : daemons_) ASSERT_TRUE(d->Start()) << d->Log();

  // Each daemon loads "common" and the mailboxes it is first for, no others.
  std::vector<int> share(kDaemons, 0);
  for (int i = 0; i < kMailboxes; ++i) ++share[At(Box(i))];
  for (int d = 0; d < kDaemons; ++d) {
    const auto loaded = Counts(daemons_[d]->Log(), "Finished Loading");
    EXPECT_EQ(loaded.size(), static_cast<size_t>(share[d] + 1)) << daemons_[d]->Log();
    EXPECT_EQ(loaded.count("common"), 1u);
    for (int i = 0; i < kMailboxes; ++i) EXPECT_EQ(loaded.count(Box(i)), At(Box(i)) == d ? 1u : 0u) << Box(i);
  }

  // Every mailbox's mail is analysed by the daemon first for it.
  for (int i = 0; i < kMailboxes; ++i) {
    const std::string q = Deliver(Box(i), 100 + i);
    EXPECT_EQ(SavedBy(q), std::vector<int>{At(Box(i))}) << Box(i);
  }

  // The daemon with the largest share goes away: its mailboxes' mail goes
  // to the next daemon of each one's order, analysed within the timeout.
  const int gone = static_cast<int>(std::max_element(share.begin(), share.end()) - share.begin());
  ASSERT_GT(share[gone], 0);
  daemons_[gone]->Stop();
  for (int i = 0; i < kMailboxes; ++i) {
    const auto started = Clock::now();
    const std::string q = Deliver(Box(i), 200 + i);
    // A client stuck on the stopped daemon waits out its whole timeout: the
    // bound is that timeout, not what an idle machine takes.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(kClientTimeout)) << Box(i);
    const int expected = At(Box(i)) == gone ? At(Box(i), 1) : At(Box(i));
    EXPECT_EQ(SavedBy(q), std::vector<int>{expected}) << Box(i);
    if (At(Box(i)) == gone) {
      EXPECT_NE(daemons_[expected]->Log().find("Mailbox " + Box(i) + " loaded on demand"), std::string::npos);
    }
  }

  // Back again: its mailboxes go back to it, and the daemons that held
  // them give them back once they are idle.
  ASSERT_TRUE(daemons_[gone]->Start()) << daemons_[gone]->Log();
  for (int i = 0; i < kMailboxes; ++i) {
    const std::string q = Deliver(Box(i), 300 + i);
    EXPECT_EQ(SavedBy(q), std::vector<int>{At(Box(i))}) << Box(i);
  }
  for (int i = 0; i < kMailboxes; ++i) {
    if (At(Box(i)) != gone) continue;
    const int taker = At(Box(i), 1);
    EXPECT_TRUE(daemons_[taker]->WaitForLog("(" + Box(i) + ") to " + entries_[gone], 30s))
        << daemons_[taker]->Log();
  }

  // Every mail saved exactly once, under the QVID its client was told.
  for (int i = 0; i < kMailboxes; ++i) {
    std::vector<std::string> files = Saved(root_, Box(i));
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected = {"g0", "g1", "g2", "s3"};
    for (const std::string& q : qvids_[Box(i)]) expected.push_back(q);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected) << Box(i);
  }

  // The next refresh of each daemon brings its mailboxes' counts to what a
  // fresh load of the root counts: the mails the others saved included.
  std::vector<size_t> marks;
  for (auto& d : daemons_) marks.push_back(d->Log().size());
  std::map<std::string, std::pair<int, int>> refreshed;
  const auto deadline = Clock::now() + 60s;
  for (int d = 0; d < kDaemons; ++d) {
    for (;;) {
      const auto counts = Counts(daemons_[d]->Log(), "Finished refreshing", marks[d]);
      bool all = true;
      for (int i = 0; i < kMailboxes; ++i) {
        if (At(Box(i)) == d && counts.count(Box(i)) == 0) all = false;
      }
      if (all) {
        for (int i = 0; i < kMailboxes; ++i) {
          if (At(Box(i)) == d) refreshed[Box(i)] = counts.at(Box(i));
        }
        break;
      }
      ASSERT_LT(Clock::now(), deadline) << daemons_[d]->Log();
      std::this_thread::sleep_for(200ms);
    }
  }
  for (auto& d : daemons_) d->Stop();
  qvaetest::Daemon fresh(Settings{{"PATH", root_}, {"SYSLOGLEVEL", "INFO"}});
  ASSERT_TRUE(fresh.Start()) << fresh.Log();
  const auto loaded = Counts(fresh.Log(), "Finished Loading");
  for (int i = 0; i < kMailboxes; ++i) {
    ASSERT_EQ(loaded.count(Box(i)), 1u) << fresh.Log();
    EXPECT_EQ(refreshed[Box(i)], loaded.at(Box(i))) << Box(i);
    EXPECT_EQ(loaded.at(Box(i)).first + loaded.at(Box(i)).second, 7) << Box(i);
  }
}

// A daemon without room for a mailbox is passed over; a -p on the command
// line names one daemon, whatever SERVERS says; with every daemon away the
// mail passes unanalysed with each one's reason.
TEST_F(ClusterTest, PassesOverOnlyWhereAnotherDaemonCanServe) {
  // One slot: the first daemon holds one mailbox ("common", or one of its
  // own that the listing gave first) and has no room for the others.
  Make(2, {Settings{{"MAXMAILBOXES", "1"}}});
  for (auto& d : daemons_) ASSERT_TRUE(d->Start()) << d->Log();
  const auto held = Counts(daemons_[0]->Log(), "Finished Loading");
  ASSERT_EQ(held.size(), 1u) << daemons_[0]->Log();
  std::string name;
  for (int i = 0; i < kMailboxes && name.empty(); ++i) {
    if (At(Box(i)) == 0 && held.count(Box(i)) == 0) name = Box(i);
  }
  ASSERT_FALSE(name.empty());
  const std::string q = Deliver(name, 400);
  EXPECT_EQ(SavedBy(q), std::vector<int>{1});

  const std::string mail = Mail(401, false);
  auto r = qvaetest::Run(
      {qvaetest::ProgramPath("qvae-client"), "-c", clientconf_, "-p", entries_[0].substr(10), name}, mail,
      30s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, mail);
  EXPECT_EQ(r.err, "qvae-client: MBOX " + name +
                       " refused: -ERR No free mailbox slot.; mail passed through unchanged\n");

  for (auto& d : daemons_) d->Stop();
  r = qvaetest::Run({qvaetest::ProgramPath("qvae-client"), "-c", clientconf_, "-E", name}, mail, 30s);
  EXPECT_EQ(r.status, 75);
  EXPECT_EQ(r.out, mail);
  const std::string first = At(name) == 0 ? entries_[0] : entries_[1];
  const std::string second = At(name) == 0 ? entries_[1] : entries_[0];
  EXPECT_EQ(r.err, "qvae-client: daemon unreachable: cannot connect to " + first +
                       ": Connection refused; daemon unreachable: cannot connect to " + second +
                       ": Connection refused; mail passed through unchanged\n");
}

// A mailbox given back keeps its place at the daemon that took it over:
// brought there again, it is loaded afresh into the same slot, with the
// mails its first daemon saved meanwhile.
TEST_F(ClusterTest, AMailboxGivenBackIsTakenOverAgain) {
  Make(2, {});
  for (auto& d : daemons_) ASSERT_TRUE(d->Start()) << d->Log();
  std::string name;
  for (int i = 0; i < kMailboxes && name.empty(); ++i) {
    if (At(Box(i)) == 0) name = Box(i);
  }
  ASSERT_FALSE(name.empty());
  auto& first = *daemons_[0];
  auto& taker = *daemons_[1];
  first.Stop();
  EXPECT_EQ(SavedBy(Deliver(name, 500)), std::vector<int>{1});
  ASSERT_TRUE(first.Start()) << first.Log();
  EXPECT_EQ(SavedBy(Deliver(name, 501)), std::vector<int>{0});
  ASSERT_TRUE(taker.WaitForLog("(" + name + ") to " + entries_[0], 30s)) << taker.Log();

  first.Stop();
  EXPECT_EQ(SavedBy(Deliver(name, 502)), std::vector<int>{1});
  const size_t mark = taker.Log().size();
  const std::string log = taker.Log();
  size_t loads = 0;
  for (size_t at = log.find("Mailbox " + name + " loaded on demand"); at != std::string::npos;
       at = log.find("Mailbox " + name + " loaded on demand", at + 1)) {
    ++loads;
  }
  EXPECT_EQ(loads, 2u) << log;
  // Its next refresh counts every mail of the folders, the first daemon's too.
  const auto deadline = Clock::now() + 40s;
  while (Counts(taker.Log(), "Finished refreshing", mark).count(name) == 0) {
    ASSERT_LT(Clock::now(), deadline) << taker.Log();
    std::this_thread::sleep_for(200ms);
  }
  const auto counts = Counts(taker.Log(), "Finished refreshing", mark);
  EXPECT_EQ(counts.at(name).first + counts.at(name).second, 7);
}

// The daemon that gives a mailbox back takes it off its metrics page with
// every series of its own, and shows it again, its counters where they
// were, once it takes the mailbox over again.
TEST_F(ClusterTest, AMailboxGivenBackLeavesTheMetricsPage) {
  const int metricsport = qvaetest::FreePort();
  Make(2, {{}, {{"METRICSPORT", std::to_string(metricsport)}}});
  for (auto& d : daemons_) ASSERT_TRUE(d->Start()) << d->Log();
  std::string name, kept;
  for (int i = 0; i < kMailboxes; ++i) {
    if (At(Box(i)) == 0 && name.empty()) name = Box(i);
    if (At(Box(i)) == 1 && kept.empty()) kept = Box(i);
  }
  ASSERT_FALSE(name.empty());
  ASSERT_FALSE(kept.empty());
  auto& first = *daemons_[0];
  auto& taker = *daemons_[1];
  const auto analysed = [&](const std::string& page) {
    double sum = 0;
    for (const char* verdict : {"good", "spam"}) {
      const std::string v = qvaetest::MetricValue(
          page, "qvae_mails_analysed_total{mailbox=\"" + name + "\",verdict=\"" + verdict + "\"}");
      if (v == "absent") return -1.0;
      sum += std::atof(v.c_str());
    }
    return sum;
  };
  EXPECT_EQ(analysed(qvaetest::Scrape(metricsport)), -1.0);

  first.Stop();
  EXPECT_EQ(SavedBy(Deliver(name, 500)), std::vector<int>{1});
  std::string page = qvaetest::Scrape(metricsport);
  EXPECT_EQ(analysed(page), 1.0) << page;
  EXPECT_NE(qvaetest::MetricValue(page, "qvae_mailbox_mails{mailbox=\"" + name + "\",verdict=\"good\"}"),
            "absent");

  ASSERT_TRUE(first.Start()) << first.Log();
  ASSERT_TRUE(taker.WaitForLog("(" + name + ") to " + entries_[0], 30s)) << taker.Log();
  page = qvaetest::Scrape(metricsport);
  EXPECT_EQ(page.find("mailbox=\"" + name + "\""), std::string::npos) << page;
  EXPECT_EQ(
      qvaetest::MetricValue(page, "qvae_mails_analysed_total{mailbox=\"" + kept + "\",verdict=\"good\"}"),
      "0");

  first.Stop();
  EXPECT_EQ(SavedBy(Deliver(name, 502)), std::vector<int>{1});
  EXPECT_EQ(analysed(qvaetest::Scrape(metricsport)), 2.0);
}

// Sends a mail in INFO mode on a connection with a mailbox selected; its
// QVID, empty when the answer is none.
std::string InfoMail(qvaetest::Client& c, const std::string& mail) {
  if (c.Command("DATA") != qvaetest::e2e::kGoAhead) return "";
  std::string wire;
  for (char ch : mail) wire += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  c.Send(wire + ".\r\n");
  const std::string line = c.ReadLine(20s);
  return line.rfind("+OK QVID: ", 0) == 0 ? line.substr(10, 37) : "";
}

// Temporaries of saves or creations anywhere under the root.
std::vector<std::string> Temporaries(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".saving-", 0) == 0 || name.rfind(".creating-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// Clients create the same new names on two daemons of one root at the same
// moment: one creation wins whole, the other says the mailbox exists, and
// every mail judged into the mailbox afterwards is saved.
TEST_F(ClusterTest, CreationsOfOneNameOnTwoDaemonsAtOnceLeaveOneWholeMailbox) {
  const Settings room{{"MAXMAILBOXES", "128"}};
  Make(2, {room, room});
  for (auto& d : daemons_) ASSERT_TRUE(d->Start()) << d->Log();
  constexpr int kNames = 40;
  int answered = 0;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "new" + std::to_string(i);
    qvaetest::Client c[2];
    for (int d = 0; d < 2; ++d) qvaetest::e2e::Open(c[d], *daemons_[static_cast<size_t>(d)]);
    std::string replies[2];
    std::latch go(2);
    std::thread other([&] {
      go.arrive_and_wait();
      replies[1] = c[1].Command("CRTE " + name);
    });
    go.arrive_and_wait();
    replies[0] = c[0].Command("CRTE " + name);
    other.join();
    const int ready = (replies[0] == qvaetest::e2e::kReady) + (replies[1] == qvaetest::e2e::kReady);
    ASSERT_EQ(ready, 1) << name << ": " << replies[0] << replies[1];
    const int winner = replies[0] == qvaetest::e2e::kReady ? 0 : 1;
    EXPECT_EQ(replies[1 - winner], "-ERR Mailbox already exists.\r\n") << name;
    EXPECT_TRUE(std::filesystem::is_directory(root_ + name + "/good")) << name;
    EXPECT_TRUE(std::filesystem::is_directory(root_ + name + "/spam")) << name;
    ASSERT_EQ(c[winner].Command("RPLY INFO"), qvaetest::e2e::kInfoMode);
    for (int k = 0; k < 2; ++k) answered += InfoMail(c[winner], Mail(i * 7 + k, false)).empty() ? 0 : 1;
  }
  EXPECT_EQ(answered, 2 * kNames);
  int saved = 0;
  for (int i = 0; i < kNames; ++i) saved += static_cast<int>(Saved(root_, "new" + std::to_string(i)).size());
  EXPECT_EQ(saved, answered);
  EXPECT_EQ(Temporaries(root_), std::vector<std::string>{});
}

// Two daemons holding one mailbox at once (a client that routes it to the
// second while the first serves it) and identical mails sent to both at
// the same moment: every answered mail is saved, once.
TEST_F(ClusterTest, TwoDaemonsHoldingOneMailboxSaveEveryMail) {
  Make(2, {});
  for (auto& d : daemons_) ASSERT_TRUE(d->Start()) << d->Log();
  const std::string name = Box(0);
  const size_t before = Saved(root_, name).size();
  constexpr int kMails = 150;
  std::atomic<int> answered{0};
  std::latch go(2);
  auto send = [&](int d) {
    qvaetest::Client c;
    const bool open = c.Connect(daemons_[static_cast<size_t>(d)]->port()) &&
                      c.ReadLine() == qvaetest::e2e::kGreeting &&
                      c.Command("MBOX " + name) == qvaetest::e2e::kReady &&
                      c.Command("RPLY INFO") == qvaetest::e2e::kInfoMode;
    EXPECT_TRUE(open) << daemons_[static_cast<size_t>(d)]->Log();
    go.arrive_and_wait();
    for (int k = 0; open && k < kMails; ++k) {
      if (!InfoMail(c, Mail(7, false)).empty()) answered.fetch_add(1);
    }
  };
  std::thread other(send, 1);
  send(0);
  other.join();
  EXPECT_EQ(answered.load(), 2 * kMails);
  EXPECT_EQ(Saved(root_, name).size(), before + static_cast<size_t>(answered.load()));
  for (auto& d : daemons_) EXPECT_EQ(d->Log().find("Unable to save message"), std::string::npos) << d->Log();
  EXPECT_EQ(Temporaries(root_), std::vector<std::string>{});
}

// Clients whose list names the daemons otherwise than CLUSTER (and that no
// normal form can match: "127.1" is 127.0.0.1 to the resolver) bring some
// mailboxes to a daemon that is not first for them. The daemon says so in
// its log, and keeps such a mailbox longer each time it comes back, rather
// than load it and give it back for every mail.
TEST_F(ClusterTest, AListSpelledOtherwiseDoesNotMakeDaemonsLoadAndGiveBackOverAndOver) {
  Make(2, {});
  for (auto& d : daemons_) ASSERT_TRUE(d->Start()) << d->Log();
  std::string otherwise;
  for (const std::string& e : entries_) otherwise += (otherwise.empty() ? "" : ",") + ("127.1" + e.substr(9));
  serverlist theirs;
  ASSERT_TRUE(serverlist_parse(otherwise, &theirs));
  std::string name;
  int taker = -1;
  for (int i = 0; i < kMailboxes && name.empty(); ++i) {
    const std::string& chosen = theirs.entries[static_cast<size_t>(rendezvous_first(&theirs, Box(i)))];
    const int d = chosen.substr(chosen.find(':')) == entries_[0].substr(entries_[0].find(':')) ? 0 : 1;
    if (d != At(Box(i))) {
      name = Box(i);
      taker = d;
    }
  }
  ASSERT_FALSE(name.empty()) << "no mailbox the two spellings route apart";
  ASSERT_TRUE(qvaetest::WriteFile(clientconf_, "SERVERS=" + otherwise + "\nTIMEOUT=20\n"));
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(SavedBy(Deliver(name, 600 + k)), std::vector<int>{taker});
    // Longer than a give-back's idle time (five one-second ticks).
    std::this_thread::sleep_for(7s);
  }
  const std::string log = daemons_[static_cast<size_t>(taker)]->Log();
  size_t loads = 0;
  for (size_t at = log.find("Mailbox " + name + " loaded on demand"); at != std::string::npos;
       at = log.find("Mailbox " + name + " loaded on demand", at + 1)) {
    ++loads;
  }
  EXPECT_LE(loads, 2u) << log;
  EXPECT_NE(log.find("Mailbox " + name + " brought here again after it was given back to " +
                     entries_[static_cast<size_t>(1 - taker)]),
            std::string::npos)
      << log;
}

}  // namespace
