// End-to-end tests of the metrics listener: a real daemon serves a known
// sequence of mails, corrections and refusals, and its "GET /metrics" page,
// fetched over a socket of its own, must show exactly those counts. Without
// METRICSPORT the daemon listens on its one port only; a METRICSPORT it
// cannot use stops its start. Idle connections to the metrics port do not
// keep a scrape waiting, and the page is valid whatever the mailboxes'
// directories are called, each mailbox on it from its load.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/protocol/e2e_lines.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/scrape.h"

namespace {

using namespace std::chrono_literals;
using qvaetest::Client;
using qvaetest::Daemon;
using qvaetest::FreePort;
using qvaetest::HttpGet;
using qvaetest::IsUtf8;
using qvaetest::MakeMailbox;
using qvaetest::MetricValue;
using qvaetest::Scrape;
using qvaetest::Settings;
using qvaetest::WriteFile;
using qvaetest::e2e::kGoAhead;
using qvaetest::e2e::kGoodBody;
using qvaetest::e2e::kGreeting;
using qvaetest::e2e::kReady;
using qvaetest::e2e::kSpamBody;

void Open(Client& c, const Daemon& d) {
  ASSERT_TRUE(c.Connect(d.port()));
  ASSERT_EQ(c.ReadLine(), kGreeting);
}

// Five mails of each kind, so that Graham's method calls the offer SPAM and
// the lunch GOOD.
void Seed(const std::string& root, const std::string& mailbox) {
  ASSERT_TRUE(MakeMailbox(root, mailbox));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(WriteFile(root + mailbox + "/spam/s" + std::to_string(i),
                          "Subject: cheap offer\r\n\r\n" + std::string(kSpamBody)));
    ASSERT_TRUE(WriteFile(root + mailbox + "/good/g" + std::to_string(i),
                          "Subject: lunch\r\n\r\n" + std::string(kGoodBody)));
  }
}

// Sends one mail on a connection that has its mailbox selected (RVSD) and
// returns the tagged mail that comes back, its end line cut.
std::string Analyse(Client& c, const std::string& subject, const std::string& body) {
  EXPECT_EQ(c.Command("DATA"), kGoAhead);
  EXPECT_TRUE(c.Send("From: a@example.com\r\nSubject: " + subject + "\r\n\r\n" + body + ".\r\n"));
  const std::string tagged = c.ReadUntilDot();
  EXPECT_GE(tagged.size(), 3u);
  return tagged.size() >= 3 ? tagged.substr(0, tagged.size() - 3) : tagged;
}

// The TCP ports the process `pid` listens on, from its descriptors and the
// system's socket tables.
std::set<int> ListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fddir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fddir.c_str()); dir != nullptr) {
    while (const dirent* e = readdir(dir)) {
      char target[128];
      const ssize_t n = readlink((fddir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      std::cmatch m;
      if (std::regex_match(target, m, std::regex(R"(socket:\[(\d+)\])"))) inodes.insert(m[1].str());
    }
    closedir(dir);
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || inodes.count(inode) == 0) continue;  // 0A: LISTEN
      ports.insert(static_cast<int>(std::strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16)));
    }
  }
  return ports;
}

// Three good and two spam mails in alice, one in bob, one correction, and
// one refusal of each kind the daemon can be led to here: each count on the
// page is the number of times it happened.
TEST(MetricsE2E, ScrapedCountsFollowAKnownSequence) {
  const int metricsport = FreePort();
  Daemon d(Settings{{"METRICSPORT", std::to_string(metricsport)},
                    {"MAXMSGSIZE", "1"},
                    {"TIMEOUT", "5"},
                    {"MAXCONN", "3"},
                    {"LISTENADDR", "0.0.0.0"},
                    {"ALLOWNETS", "127.0.0.1/32"}});
  Seed(d.root(), "alice");
  Seed(d.root(), "bob");
  ASSERT_TRUE(d.Start()) << d.Log();
  EXPECT_TRUE(d.WaitForLog("Metrics Listening on 127.0.0.1:" + std::to_string(metricsport)));

  {
    const std::string before = Scrape(metricsport);
    EXPECT_EQ(MetricValue(before, "qvae_loader_finished"), "1");
    EXPECT_EQ(MetricValue(before, R"(qvae_mailbox_mails{mailbox="alice",verdict="good"})"), "5");
    EXPECT_EQ(MetricValue(before, R"(qvae_mailbox_mails{mailbox="alice",verdict="spam"})"), "5");
    // Shown from the load on, so that the first mail is an increase.
    for (const char* series : {R"(qvae_mails_analysed_total{mailbox="alice",verdict="good"})",
                               R"(qvae_mails_analysed_total{mailbox="alice",verdict="spam"})",
                               R"(qvae_corrections_total{mailbox="bob",verdict="good"})",
                               R"(qvae_corrections_total{mailbox="bob",verdict="spam"})",
                               R"(qvae_mailbox_held_seconds{mailbox="bob"})"}) {
      EXPECT_EQ(MetricValue(before, series), "0") << series;
    }
    EXPECT_EQ(MetricValue(before, "qvae_mail_analysis_seconds_count"), "0");
  }

  std::string spamtagged;
  {
    Client c;
    Open(c, d);
    ASSERT_EQ(c.Command("MBOX alice"), kReady);
    for (int i = 0; i < 3; ++i)
      EXPECT_NE(Analyse(c, "lunch " + std::to_string(i), kGoodBody).find("X-Quorvane: <GOOD "),
                std::string::npos);
    for (int i = 0; i < 2; ++i) {
      spamtagged = Analyse(c, "cheap offer " + std::to_string(i), kSpamBody);
      EXPECT_NE(spamtagged.find("X-Quorvane: <SPAM "), std::string::npos) << spamtagged;
    }

    // While this connection holds alice, another is told it is busy, and
    // the page shows for how long alice has been held.
    Client other;
    Open(other, d);
    EXPECT_EQ(other.Command("MBOX alice"), "-ERR Mailbox is busy.\r\n");
    EXPECT_EQ(other.Command("MBOX nosuchbox"), "-ERR Mailbox not available, create with CRTE.\r\n");
    EXPECT_EQ(other.Command("MBOX " + std::string(100, '"')), "-ERR Mailbox name too long.\r\n");
    const std::string during = Scrape(metricsport);
    EXPECT_GT(std::atof(MetricValue(during, R"(qvae_mailbox_held_seconds{mailbox="alice"})").c_str()), 0.0)
        << during;
    EXPECT_EQ(MetricValue(during, "qvae_connections_open"), "2");

    // The third connection fills MAXCONN; a fourth is turned away.
    Client third;
    Open(third, d);
    Client fourth;
    ASSERT_TRUE(fourth.Connect(d.port()));
    EXPECT_EQ(fourth.ReadLine(), "-ERR Server busy, too many connections.\r\n");
    EXPECT_TRUE(fourth.WaitClosed());
    EXPECT_EQ(third.Command("QUIT"), "+OK Goodbye!\r\n");
    EXPECT_TRUE(third.WaitClosed());
    EXPECT_EQ(other.Command("QUIT"), "+OK Goodbye!\r\n");
    EXPECT_TRUE(other.WaitClosed());

    // The last spam mail comes back: its verdict is corrected to good.
    ASSERT_EQ(c.Command("DATA"), kGoAhead);
    ASSERT_TRUE(c.Send(spamtagged + ".\r\n"));
    EXPECT_NE(c.ReadUntilDot(), "");
    EXPECT_TRUE(d.WaitForLog("Message Tag Corrected SPAM->GOOD"));
    EXPECT_EQ(c.Command("QUIT"), "+OK Goodbye!\r\n");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    Client c;
    Open(c, d);
    ASSERT_EQ(c.Command("MBOX bob"), kReady);
    EXPECT_NE(Analyse(c, "lunch", kGoodBody).find("X-Quorvane: <GOOD "), std::string::npos);
    // A mail past MAXMSGSIZE ends the connection unanswered.
    ASSERT_EQ(c.Command("DATA"), kGoAhead);
    for (int i = 0; i < 12; ++i) c.Send(std::string(98, 'a') + "\r\n");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    // A mail that stops coming in half way is dropped after TIMEOUT.
    Client c;
    Open(c, d);
    ASSERT_EQ(c.Command("MBOX bob"), kReady);
    ASSERT_EQ(c.Command("DATA"), kGoAhead);
    ASSERT_TRUE(c.Send("Subject: never ends\r\n"));
    EXPECT_TRUE(c.WaitClosed(30s));
  }
  {
    Client stranger;
    stranger.BindSource("127.0.0.2");
    ASSERT_TRUE(stranger.ConnectTo("127.0.0.1", d.port()));
    EXPECT_EQ(stranger.ReadLine(), "-ERR Access denied.\r\n");
    EXPECT_TRUE(stranger.WaitClosed());
  }

  const std::string page = Scrape(metricsport);
  const struct {
    const char* series;
    const char* value;
  } expected[] = {
      {R"(qvae_mails_analysed_total{mailbox="alice",verdict="good"})", "3"},
      {R"(qvae_mails_analysed_total{mailbox="alice",verdict="spam"})", "2"},
      {R"(qvae_mails_analysed_total{mailbox="bob",verdict="good"})", "1"},
      {R"(qvae_mails_analysed_total{mailbox="bob",verdict="spam"})", "0"},
      {R"(qvae_corrections_total{mailbox="alice",verdict="good"})", "1"},
      {R"(qvae_corrections_total{mailbox="alice",verdict="spam"})", "0"},
      {R"(qvae_corrections_total{mailbox="bob",verdict="good"})", "0"},
      // Seeds, plus the mails counted in, plus the corrected one moved.
      {R"(qvae_mailbox_mails{mailbox="alice",verdict="good"})", "9"},
      {R"(qvae_mailbox_mails{mailbox="alice",verdict="spam"})", "6"},
      {R"(qvae_mailbox_mails{mailbox="bob",verdict="good"})", "6"},
      {R"(qvae_mailbox_mails{mailbox="bob",verdict="spam"})", "5"},
      {R"(qvae_mailbox_held_seconds{mailbox="alice"})", "0"},
      {R"(qvae_mailbox_held_seconds{mailbox="bob"})", "0"},
      {R"(qvae_refusals_total{reason="busy"})", "1"},
      {R"(qvae_refusals_total{reason="not_available"})", "1"},
      {R"(qvae_refusals_total{reason="loading"})", "0"},
      {R"(qvae_refusals_total{reason="no_free_slot"})", "0"},
      {R"(qvae_refusals_total{reason="name_too_long"})", "1"},
      {R"(qvae_refusals_total{reason="too_large"})", "1"},
      {R"(qvae_refusals_total{reason="access_denied"})", "1"},
      {R"(qvae_refusals_total{reason="server_busy"})", "1"},
      {R"(qvae_timeouts_total{phase="command"})", "0"},
      {R"(qvae_timeouts_total{phase="mail"})", "1"},
      // Six analyses; the correction is none.
      {"qvae_mail_analysis_seconds_count", "6"},
      {R"(qvae_mail_analysis_seconds_bucket{le="+Inf"})", "6"},
      {"qvae_connections_open", "0"},
      {"qvae_loader_finished", "1"},
  };
  for (const auto& k : expected) EXPECT_EQ(MetricValue(page, k.series), k.value) << k.series << "\n" << page;
  for (const char* series :
       {R"(qvae_load_duration_seconds{mailbox="alice"})",
        R"(qvae_load_last_timestamp_seconds{mailbox="bob"})", "qvae_loader_duration_seconds",
        "qvae_resident_memory_bytes", "qvae_start_time_seconds"}) {
    EXPECT_NE(MetricValue(page, series), "absent") << series;
  }
  EXPECT_GT(std::atof(MetricValue(page, "qvae_resident_memory_bytes").c_str()), 1e6);
  EXPECT_NE(page.find("# TYPE qvae_mail_analysis_seconds histogram\n"), std::string::npos);
  EXPECT_NE(page.find("# TYPE qvae_mails_analysed_total counter\n"), std::string::npos);

  // Only /metrics is served.
  const std::string other = HttpGet(metricsport, "/");
  EXPECT_TRUE(std::regex_search(other, std::regex(R"(^HTTP/1\.[01] 404 )"))) << other;
}

// Every slot of a table larger than the default shows on the page.
TEST(MetricsE2E, MailboxesBeyondTheDefaultSlotsAreShown) {
  const int metricsport = FreePort();
  Daemon d(Settings{{"METRICSPORT", std::to_string(metricsport)}, {"MAXMAILBOXES", "48"}});
  constexpr int kBoxes = 40;
  for (int i = 0; i < kBoxes; ++i) {
    const std::string box = "box" + std::to_string(100 + i);
    ASSERT_TRUE(MakeMailbox(d.root(), box));
    ASSERT_TRUE(WriteFile(d.root() + box + "/good/g", "Subject: hello\r\n\r\nlunch\r\n"));
  }
  ASSERT_TRUE(d.Start()) << d.Log();
  ASSERT_TRUE(
      d.WaitForLog("Finished Loading SLOT " + std::to_string(kBoxes - 1) + " ", std::chrono::seconds(60)))
      << d.Log();
  std::string page;
  for (int tries = 0; tries < 50; ++tries) {
    page = Scrape(metricsport);
    if (MetricValue(page, "qvae_loader_finished") == "1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < kBoxes; ++i) {
    const std::string box = "box" + std::to_string(100 + i);
    EXPECT_EQ(MetricValue(page, "qvae_mailbox_mails{mailbox=\"" + box + "\",verdict=\"good\"}"), "1") << box;
  }
}

// Connections to the metrics port that send nothing each hold one of the
// listener's workers until its request timeout. A scrape meanwhile is
// answered at once while some worker is free, and within a few timeouts
// when more idle connections are held than there are workers, never after
// the 30 s per connection that a worker waits by civetweb's default.
TEST(MetricsE2E, ScrapesAreAnsweredWhileIdleConnectionsAreHeld) {
  const int metricsport = FreePort();
  Daemon d(Settings{{"METRICSPORT", std::to_string(metricsport)}});
  ASSERT_TRUE(d.Start()) << d.Log();
  // Answered at once, or after a few 1 s timeouts; the bound stays under
  // the 30 s of the fault, which no loaded machine comes near.
  const struct {
    int idle;
    std::chrono::seconds bound;
  } cases[] = {{8, 20s}, {40, 20s}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.idle) + " idle connections");
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < k.idle; ++i) {
      idle.push_back(std::make_unique<Client>());
      ASSERT_TRUE(idle.back()->Connect(metricsport));
    }
    const auto asked = std::chrono::steady_clock::now();
    const std::string response = HttpGet(metricsport, "/metrics", 60s);
    const auto took = std::chrono::steady_clock::now() - asked;
    const auto tookms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_LT(took, k.bound) << tookms << " ms";
    RecordProperty("scrape_ms_behind_" + std::to_string(k.idle) + "_idle", std::to_string(tookms));
    EXPECT_TRUE(std::regex_search(response, std::regex(R"(^HTTP/1\.[01] 200 OK\r\n)")))
        << response.substr(0, 200);
    EXPECT_NE(response.find("\nqvae_loader_finished 1\n"), std::string::npos);
    // The listener lets each idle connection go.
    for (auto& c : idle) EXPECT_TRUE(c->WaitClosed(30s));
  }
}

// A mailbox is on the page from its load, whether the loader loaded it or
// CRTE made it: its counters at 0 for both verdicts, so that its first mail
// counts as an increase. Whatever its directory is called the page is
// UTF-8 throughout, as the text format requires: a name that is no UTF-8
// is shown URL-encoded, one that is stays as it is.
TEST(MetricsE2E, EveryLoadedMailboxIsShownFromItsLoadUnderAUtf8Label) {
  const int metricsport = FreePort();
  Daemon d(Settings{{"METRICSPORT", std::to_string(metricsport)}});
  const struct {
    std::string directory;
    std::string label;
    const char* mails;  // in good/, as the loader counted them
  } cases[] = {
      {"alice", "alice", "1"},
      {"caf\xe9", "caf%E9", "1"},                           // ISO-8859-1
      {"\xff\xfe-box", "%FF%FE%2Dbox", "1"},                // no UTF-8 lead byte
      {"half\xe2\x82", "half%E2%82", "1"},                  // a sequence cut short
      {"sur\xed\xa0\x80", "sur%ED%A0%80", "1"},             // a surrogate
      {"caf\xc3\xa9 au lait", "caf\xc3\xa9 au lait", "1"},  // UTF-8 as it is
      {"carol", "carol", "0"},                              // made by CRTE below
  };
  for (const auto& k : cases) {
    if (k.directory == "carol") continue;
    ASSERT_TRUE(MakeMailbox(d.root(), k.directory));
    ASSERT_TRUE(WriteFile(d.root() + k.directory + "/good/g", "Subject: hello\r\n\r\nlunch\r\n"));
  }
  ASSERT_TRUE(d.Start()) << d.Log();
  {
    Client c;
    Open(c, d);
    ASSERT_EQ(c.Command("CRTE carol"), kReady);
    EXPECT_EQ(c.Command("QUIT"), "+OK Goodbye!\r\n");
    EXPECT_TRUE(c.WaitClosed());
  }
  const std::string page = Scrape(metricsport);
  EXPECT_TRUE(IsUtf8(page)) << page;
  // And Prometheus's own parser takes the page (promtool, which
  // scripts/install-deps.sh test installs).
  const qvaetest::RunResult parsed =
      qvaetest::Run({"/bin/sh", "-c", "exec promtool check metrics"}, page, 60s);
  EXPECT_EQ(parsed.status, 0) << parsed.out << parsed.err;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    const std::string mailbox = "{mailbox=\"" + k.label + "\"";
    for (const char* verdict : {"good", "spam"}) {
      const std::string labels = mailbox + ",verdict=\"" + verdict + "\"}";
      EXPECT_EQ(MetricValue(page, "qvae_mails_analysed_total" + labels), "0") << page;
      EXPECT_EQ(MetricValue(page, "qvae_corrections_total" + labels), "0");
    }
    EXPECT_EQ(MetricValue(page, "qvae_mailbox_mails" + mailbox + ",verdict=\"good\"}"), k.mails);
    EXPECT_EQ(MetricValue(page, "qvae_mailbox_held_seconds" + mailbox + "}"), "0");
  }
  EXPECT_NE(MetricValue(page, "qvae_load_duration_seconds{mailbox=\"caf%E9\"}"), "absent");
}

// The metrics listener is there only when METRICSPORT asks for it.
TEST(MetricsE2E, ListensOnTheMetricsPortOnlyWhenSet) {
  const int metricsport = FreePort();
  for (const bool withmetrics : {false, true}) {
    SCOPED_TRACE(withmetrics ? "METRICSPORT set" : "no METRICSPORT");
    Daemon d(withmetrics ? Settings{{"METRICSPORT", std::to_string(metricsport)}} : Settings{});
    ASSERT_TRUE(d.Start()) << d.Log();
    std::set<int> want{d.port()};
    if (withmetrics) want.insert(metricsport);
    EXPECT_EQ(ListeningPorts(d.pid()), want);
    EXPECT_EQ(d.Log().find("Metrics"), withmetrics ? d.Log().find("Metrics Listening") : std::string::npos);
    EXPECT_EQ(HttpGet(metricsport, "/metrics").empty(), !withmetrics);
  }
}

// A METRICSPORT or METRICSADDR that is no port or address, or a port that
// cannot be had, stops the start like the other invalid settings.
TEST(MetricsE2E, UnusableMetricsSettingsStopTheStart) {
  const int taken = FreePort();
  const struct {
    Settings settings;
    std::string logged;
  } cases[] = {
      {{{"METRICSPORT", "abc"}}, "Invalid METRICSPORT: abc"},
      {{{"METRICSPORT", "65536"}}, "Invalid METRICSPORT: 65536"},
      {{{"METRICSPORT", "-1"}}, "Invalid METRICSPORT: -1"},
      {{{"METRICSPORT", "9100"}, {"METRICSADDR", "localhost"}}, "Invalid METRICSADDR: localhost"},
      // The daemon's own client port.
      {{{"LISTENPORT", std::to_string(taken)}, {"METRICSPORT", std::to_string(taken)}},
       "Unable to listen for metrics on 127.0.0.1:" + std::to_string(taken)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.logged);
    Daemon d(k.settings);
    EXPECT_FALSE(d.Start());
    EXPECT_EQ(d.StartStatus(), 1) << d.Log();
    EXPECT_NE(d.Log().find(k.logged), std::string::npos) << d.Log();
    EXPECT_FALSE(d.Running());
  }
}

}  // namespace
