// A whole site on one daemon: more mailboxes than the default 32, a
// refresh of a large mailbox while its client keeps sending mail, and a
// client's mailbox loaded before its turn at start-up.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_harness.h"
#include "tests/support/scrape.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvaetest::Client;
using qvaetest::Daemon;
using qvaetest::Settings;

namespace {

using Clock = std::chrono::steady_clock;

const char kGoAhead[] = "+OK Go ahead, end with <.>+<CR>+<LF> on a clean line.\r\n";
const char kReady[] = "+OK Mailbox ready.\r\n";
const char kBusy[] = "-ERR Mailbox is busy.\r\n";
const char kNotYet[] = "-ERR Mailbox not available at this time.\r\n";

// A small mail of its own: mail n of a sample whose good mails talk of work
// and whose spam sells, each with a word no other mail has.
std::string Mail(int n, bool spam) {
  static const char* good[] = {"lunch", "meeting", "report", "project", "team", "budget", "review"};
  static const char* bad[] = {"offer", "cheap", "pills", "winner", "credit", "casino", "free"};
  const char** words = spam ? bad : good;
  std::string body;
  for (int k = 0; k < 12; ++k) body += std::string(words[(n * 3 + k * k) % 7]) + (k % 4 == 3 ? "\r\n" : " ");
  return "From: sender" + std::to_string(n % 50) + "@example.org\r\nSubject: note " + std::to_string(n) +
         "\r\n\r\n" + body + "mark" + std::to_string(n) + "\r\n";
}

// Writes `good` and `spam` generated mails into mailbox `name` of root.
void Seed(const std::string& root, const std::string& name, int good, int spam, int first = 0) {
  ASSERT_TRUE(qvaetest::MakeMailbox(root, name));
  for (int i = 0; i < good + spam; ++i) {
    const bool isspam = i >= good;
    const std::string file = root + name + (isspam ? "/spam/m" : "/good/m") + std::to_string(first + i);
    ASSERT_TRUE(qvaetest::WriteFile(file, Mail(first + i, isspam)));
  }
}

// One mail over an INFO connection already holding its mailbox: the
// information line, or "" when none came.
std::string Info(Client& c, const std::string& mail) {
  if (c.Command("DATA") != kGoAhead) return "";
  c.Send(mail + ".\r\n");
  const std::string line = c.ReadLine(60s);
  return line.rfind("+OK QVID: ", 0) == 0 ? line : "";
}

// The QVID and probability of an information line.
std::string QvidOf(const std::string& info) { return info.substr(10, 37); }
std::string QvpOf(const std::string& info) { return info.substr(info.find("QVP: ") + 5); }

// The subdirectories of root in the order the directory lists them: the
// order the daemon's loader takes them in.
std::vector<std::string> Listed(const std::string& root) {
  std::vector<std::string> out;
  DIR* d = opendir(root.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && fs::is_directory(root + name)) out.push_back(name);
  }
  closedir(d);
  return out;
}

size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Forty mailboxes in a daemon of 64 slots: each is created and serves mail,
// and after a restart the loader loads all forty.
TEST(SiteTest, FortyMailboxesInADaemonOfSixtyFourSlots) {
  Daemon d(Settings{{"MAXMAILBOXES", "64"}});
  ASSERT_TRUE(d.Start()) << d.Log();
  constexpr int kBoxes = 40;
  for (int i = 0; i < kBoxes; ++i) {
    SCOPED_TRACE(i);
    Client c;
    ASSERT_TRUE(c.Connect(d.port()));
    c.ReadLine();
    ASSERT_EQ(c.Command("CRTE user" + std::to_string(i)), kReady);
    EXPECT_EQ(c.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
    EXPECT_NE(Info(c, Mail(i, i % 2 == 1)), "");
  }
  d.Stop();
  ASSERT_TRUE(d.Start()) << d.Log();
  const std::string log = d.Log();
  EXPECT_EQ(Occurrences(log, " Finished Loading SLOT "), static_cast<size_t>(kBoxes)) << log;
  EXPECT_NE(log.find(" Finished Loading SLOT 39 ("), std::string::npos) << log;
  for (int i = 0; i < kBoxes; ++i) {
    SCOPED_TRACE(i);
    Client c;
    ASSERT_TRUE(c.Connect(d.port()));
    c.ReadLine();
    ASSERT_EQ(c.Command("MBOX user" + std::to_string(i)), kReady);
    EXPECT_EQ(c.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
    EXPECT_NE(Info(c, Mail(100 + i, false)), "");
    const std::string name = "user" + std::to_string(i);
    EXPECT_EQ(qvaetest::ListFiles(d.root() + name + "/good").size() +
                  qvaetest::ListFiles(d.root() + name + "/spam").size(),
              2u);
  }
}

// A mailbox of thousands of mails is refreshed while a client keeps
// delivering to it, one connection per mail as a delivery agent does: no
// mail waits behind the rebuild, every mail is answered, and the counts
// after the exchange are those a fresh daemon loads from the same disk.
TEST(SiteTest, ARefreshDoesNotHoldUpTheMailboxItRebuilds) {
  // REFRESHMINUTES=20: every pulse refreshes, the first at the 20th tick.
  // The metrics listener tells how long the rebuild took.
  const int metricsport = qvaetest::FreePort();
  Daemon d(Settings{
      {"REFRESHMINUTES", "20"}, {"SYSLOGLEVEL", "INFO"}, {"METRICSPORT", std::to_string(metricsport)}});
  Seed(d.root(), "bulk", 3000, 1500);
  ASSERT_TRUE(d.Start(120s)) << d.Log();

  std::atomic<bool> stop{false};
  // Read by the test while the client runs.
  std::atomic<int> sent{0};
  int answered = 0;
  Clock::duration longestbusy{0}, longestmail{0};
  std::thread client([&] {
    for (int n = 0; !stop.load(); ++n) {
      Client c;
      if (!c.Connect(d.port())) break;
      c.ReadLine();
      const auto asked = Clock::now();
      std::string reply = c.Command("MBOX bulk");
      while (reply == kBusy) {
        std::this_thread::sleep_for(2ms);
        reply = c.Command("MBOX bulk");
      }
      longestbusy = std::max(longestbusy, Clock::now() - asked);
      if (reply != kReady) break;
      c.Command("RPLY INFO");
      const auto begun = Clock::now();
      ++sent;
      const std::string info = Info(c, Mail(10000 + n, n % 3 == 0));
      longestmail = std::max(longestmail, Clock::now() - begun);
      if (info.empty()) break;
      ++answered;
      c.Command("QUIT");
      // A delivery agent's pace rather than a flood: under the sanitizers
      // on a loaded machine the rebuild reads mail a few thousand a second,
      // about the rate a flooding client saves it, and a rebuild that never
      // catches up with its mailbox tells nothing of what this test asks.
      std::this_thread::sleep_for(2ms);
    }
  });
  // The first refresh comes on the 20th tick; a few more mails follow it.
  const bool refreshed = d.WaitForLog("Finished refreshing SLOT 0 (bulk)", 90s);
  const int atrefresh = sent.load();
  while (refreshed && sent < atrefresh + 5) std::this_thread::sleep_for(10ms);
  stop = true;
  client.join();
  ASSERT_TRUE(refreshed) << d.Log();
  EXPECT_GT(atrefresh, 0) << "mail went on during the start of the refresh";
  EXPECT_EQ(answered, sent.load());
  EXPECT_EQ(
      qvaetest::ListFiles(d.root() + "bulk/good").size() + qvaetest::ListFiles(d.root() + "bulk/spam").size(),
      4500u + static_cast<size_t>(answered));
  // The mailbox was busy for one mail's work at most, never for a rebuild.
  // A mailbox held through the rebuild keeps the client, which asks every
  // few milliseconds, busy for about the rebuild's whole length: the bound
  // is three quarters of that length, as this machine measured it, unless
  // a mail's own work took longer.
  const double rebuilt = std::atof(
      qvaetest::MetricValue(qvaetest::Scrape(metricsport), R"(qvae_refresh_duration_seconds{mailbox="bulk"})")
          .c_str());
  EXPECT_GT(rebuilt, 0.0);
  const auto bound = std::max<Clock::duration>(
      5 * longestmail,
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(0.75 * rebuilt)));
  EXPECT_LT(longestbusy, bound) << "longest busy "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(longestbusy).count()
                                << " ms, longest mail "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(longestmail).count()
                                << " ms, rebuild " << rebuilt << " s";
  RecordProperty("longest_busy_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longestbusy).count()));
  RecordProperty("rebuild_ms", std::to_string(static_cast<long long>(rebuilt * 1000)));

  // The same probes against the refreshed daemon and a fresh one on the
  // same disk score alike, to the last printed digit: the same words, the
  // same counts, the same message totals.
  auto probe = [&](Daemon& daemon, std::vector<std::string>* saved) {
    std::vector<std::string> scores;
    Client c;
    EXPECT_TRUE(c.Connect(daemon.port()));
    c.ReadLine();
    EXPECT_EQ(c.Command("MBOX bulk"), kReady);
    c.Command("RPLY INFO");
    for (int k = 0; k < 6; ++k) {
      const std::string info = Info(c, Mail(50000 + k, k % 2 == 0));
      scores.push_back(QvpOf(info));
      if (saved != nullptr) saved->push_back(QvidOf(info));
    }
    return scores;
  };
  std::vector<std::string> probes;
  const std::vector<std::string> refreshedscores = probe(d, &probes);
  d.Stop();
  for (const std::string& q : probes) {
    fs::remove(d.root() + "bulk/good/" + q);
    fs::remove(d.root() + "bulk/spam/" + q);
  }
  Daemon fresh(Settings{{"PATH", d.root()}, {"SYSLOGLEVEL", "INFO"}});
  ASSERT_TRUE(fresh.Start(120s)) << fresh.Log();
  EXPECT_EQ(probe(fresh, nullptr), refreshedscores);
}

// At start-up the loader takes the mailboxes one after the other (one load
// thread here); a client asking for the last of them is served long before
// the loader would have come to it.
TEST(SiteTest, AMailboxAskedForIsLoadedBeforeItsTurn) {
  Daemon d(Settings{{"LOADTHREADS", "1"}, {"SYSLOGLEVEL", "INFO"}});
  constexpr int kBoxes = 30;
  for (int i = 0; i < kBoxes; ++i) Seed(d.root(), "box" + std::to_string(i), 250, 100, i * 1000);
  const std::vector<std::string> listed = Listed(d.root());
  ASSERT_EQ(listed.size(), static_cast<size_t>(kBoxes));
  const std::string last = listed.back();
  ASSERT_TRUE(d.Start(60s, false)) << d.Log();

  Client c;
  ASSERT_TRUE(c.Connect(d.port()));
  c.ReadLine();
  std::string reply = c.Command("MBOX " + last);
  while (reply == kNotYet || reply == kBusy) {
    std::this_thread::sleep_for(10ms);
    reply = c.Command("MBOX " + last);
  }
  // The log names the loaded mailboxes in listing order, each once those
  // listed before it are done: when the last one is served, few are.
  const std::string logthen = d.Log();
  ASSERT_EQ(reply, kReady) << logthen;
  EXPECT_LT(Occurrences(logthen, " Finished Loading SLOT "), static_cast<size_t>(kBoxes / 2)) << logthen;
  EXPECT_EQ(logthen.find(" Finished\n"), std::string::npos) << "the loader is still at work";
  c.Command("RPLY INFO");
  EXPECT_NE(Info(c, Mail(99999, true)), "") << "served while the loader goes on";
  EXPECT_TRUE(d.WaitForLog(": Finished\n", 120s)) << d.Log();
  // Its counts as loaded, and every mailbox loaded once.
  const std::string log = d.Log();
  EXPECT_EQ(Occurrences(log, " Finished Loading SLOT "), static_cast<size_t>(kBoxes));
  EXPECT_NE(log.find(" Finished Loading SLOT " + std::to_string(kBoxes - 1) + " (" + last +
                     ")\nGOOD: 250\nSPAM: 100"),
            std::string::npos)
      << log;
}

// A mail of `words` words for mailbox `box`: half from a vocabulary all
// mail shares, half drawn from a large one, so that a mailbox of a few
// hundred mails holds tens of thousands of distinct words, as real ones do.
std::string WordyMail(std::mt19937& rng, int words) {
  auto spell = [](unsigned id) {
    std::string w = "w";
    for (; id != 0; id /= 26) w += static_cast<char>('a' + id % 26);
    return w;
  };
  std::uniform_int_distribution<unsigned> common(1, 2000), rare(1, 3000000);
  std::string text = "From: someone@example.org\r\nSubject: words\r\n\r\n";
  for (int k = 0; k < words; ++k)
    text += spell(k % 2 == 0 ? common(rng) : rare(rng)) + (k % 12 == 11 ? "\r\n" : " ");
  return text + "\r\n";
}

// The resident memory of process pid in kB (VmRSS), 0 when unreadable.
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// GOOD and SPAM of every "<what> SLOT n (name)" line of a log, by name.
std::map<std::string, std::pair<int, int>> Counts(const std::string& log, const std::string& what) {
  std::map<std::string, std::pair<int, int>> out;
  const std::regex line(what + R"( SLOT \d+ \(([^)]*)\)\nGOOD: (\d+)\nSPAM: (\d+))");
  for (std::sregex_iterator m(log.begin(), log.end(), line), end; m != end; ++m) {
    out[(*m)[1]] = {std::stoi((*m)[2]), std::stoi((*m)[3])};
  }
  return out;
}

// A refresh pass over a site hands the memory of the counts it replaces
// back to the system: the daemon's resident size after every mailbox has
// been rebuilt once stays near what it was after the load, and every
// mailbox counts what it counted after the load.  Many small mailboxes are
// what leaves the C library's heaps pitted: a daemon built without the
// sanitizers that kept the freed pages ends this pass about a third larger.
// Under AddressSanitizer the daemon keeps no quarantine of freed blocks,
// which would hold the replaced counts by design; the bound is generous
// for the sanitizer's own allocator all the same.
TEST(SiteTest, ARefreshPassKeepsNoMemoryOfTheCountsItReplaced) {
  constexpr int kBoxes = 300;
  Daemon d(Settings{{"REFRESHMINUTES", "80"}, {"SYSLOGLEVEL", "INFO"}, {"MAXMAILBOXES", "320"}});
  std::mt19937 rng(38);
  for (int b = 0; b <= kBoxes; ++b) {
    const std::string name = b == kBoxes ? "common" : "box" + std::to_string(b);
    ASSERT_TRUE(qvaetest::MakeMailbox(d.root(), name));
    for (int m = 0; m < 100; ++m) {
      const std::string file = d.root() + name + (m % 3 == 2 ? "/spam/m" : "/good/m") + std::to_string(m);
      ASSERT_TRUE(qvaetest::WriteFile(file, WordyMail(rng, 200)));
    }
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  const bool started = d.Start(120s);
  if (asan != nullptr) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  ASSERT_TRUE(started) << d.Log();
  const long loaded = ResidentKb(d.pid());
  const std::string loadlog = d.Log();
  ASSERT_GT(loaded, 0);
  // Every mailbox is due on the fourth pulse after its load: the 80th tick
  // when the load ends before the 20th.
  ASSERT_EQ(loadlog.find("Finished refreshing"), std::string::npos) << "a refresh came before the load ended";
  const auto atload = Counts(loadlog, "Finished Loading");
  ASSERT_EQ(atload.size(), static_cast<size_t>(kBoxes + 1)) << loadlog;

  const auto deadline = Clock::now() + 300s;
  std::map<std::string, std::pair<int, int>> refreshed;
  while (refreshed.size() < atload.size() && Clock::now() < deadline && d.Running()) {
    std::this_thread::sleep_for(500ms);
    refreshed = Counts(d.Log(), "Finished refreshing");
  }
  const long after = ResidentKb(d.pid());
  ASSERT_EQ(refreshed.size(), atload.size()) << d.Log();
  EXPECT_EQ(refreshed, atload);
  std::printf("resident memory after the load %ld kB, after a refresh pass %ld kB\n", loaded, after);
  EXPECT_LE(after, loaded + loaded * 15 / 100)
      << "after the load " << loaded << " kB, after the pass " << after << " kB";
}

}  // namespace
