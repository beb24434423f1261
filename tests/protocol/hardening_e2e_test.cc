// End-to-end tests of what keeps the daemon serving when clients are slow,
// silent, many, pipelined, hostile or from elsewhere, and what it leaves on
// disk: each against a real qvae process on a loopback port of its own.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/protocol/e2e_lines.h"
#include "tests/support/daemon_harness.h"

namespace {

using qvaetest::Client;
using qvaetest::Daemon;
using qvaetest::ListFiles;
using qvaetest::MakeMailbox;
using qvaetest::Settings;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace qvaetest::e2e;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// "+OK QVID: <qvid> QVP: <p>": the mailbox tag (last four characters of the
// QVID) and the probability; an empty tag when the line has another form.
struct Verdict {
  std::string qvid, tag;
  double p = -1;
};
Verdict Info(Client& c, const std::string& mail) {
  EXPECT_EQ(c.Command("DATA"), kGoAhead);
  c.Send(mail + ".\r\n");
  std::string line = c.ReadLine();
  static const std::regex form(R"(\+OK QVID: (\S+-(\S{4})) QVP: (\d\.\d{8})\r\n)");
  std::smatch m;
  Verdict v;
  if (!std::regex_match(line, m, form)) {
    ADD_FAILURE() << "no information line: " << line;
    return v;
  }
  v.qvid = m[1];
  v.tag = m[2];
  v.p = std::stod(m[3]);
  return v;
}

// A client that goes silent, or does not take its revised mail, loses its
// connection after TIMEOUT, and its mailbox with it.
TEST(HardeningE2E, SilentAndNonReadingClientsLoseTheirMailbox) {
  Daemon d(Settings{{"TIMEOUT", "2"}});
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  ASSERT_TRUE(MakeMailbox(d.root(), "bob"));
  ASSERT_TRUE(d.Start()) << d.Log();

  Client silent;
  Open(silent, d);
  ASSERT_EQ(silent.Command("MBOX alice"), kReady);
  // Half a line, then nothing.
  ASSERT_TRUE(silent.Send("RPLY IN"));
  {
    Client other;
    Open(other, d);
    EXPECT_EQ(other.Command("MBOX alice"), kBusy);
    EXPECT_EQ(other.Command("QUIT"), "+OK Goodbye!\r\n");
  }
  EXPECT_TRUE(silent.WaitClosed(30s));
  EXPECT_TRUE(d.WaitForLog("Connection Dropped: Timed Out"));
  {
    Client other;
    Open(other, d);
    EXPECT_EQ(other.Command("MBOX alice"), kReady) << "the silent client still holds alice";
    EXPECT_EQ(other.Command("QUIT"), "+OK Goodbye!\r\n");
  }

  // A revised mail far larger than what the client's socket takes in, and
  // a client that never reads it.
  Client deaf;
  deaf.SetReceiveBuffer(4096);
  Open(deaf, d);
  ASSERT_EQ(deaf.Command("MBOX bob"), kReady);
  ASSERT_EQ(deaf.Command("RPLY RVSD"), "+OK Revised reply will be sent.\r\n");
  ASSERT_EQ(deaf.Command("DATA"), kGoAhead);
  std::string mail = "Subject: big\r\n\r\n";
  while (mail.size() < 8u << 20) mail += "a line of words that the daemon sends back to a client\r\n";
  ASSERT_TRUE(deaf.Send(mail + ".\r\n"));
  EXPECT_TRUE(d.WaitForLog("Message saved: ", 60s));
  Client later;
  Open(later, d);
  std::string reply;
  for (int i = 0; i < 300 && (reply = later.Command("MBOX bob")) == kBusy; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(reply, kReady) << "the client that does not read still holds bob";
  EXPECT_EQ(later.Command("QUIT"), "+OK Goodbye!\r\n");
}

// A client that selects a mailbox and then sends anything but mail keeps
// it for TIMEOUT at most, however it spaces its commands (just inside the
// timeout, in a flood, or selecting the mailbox again); one that sends
// mail keeps it as long as its mails come within TIMEOUT of each other.
TEST(HardeningE2E, CommandsWithoutMailDoNotHoldAMailbox) {
  Daemon d(Settings{{"TIMEOUT", "2"}});
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  ASSERT_TRUE(d.Start()) << d.Log();

  enum class pace { paced, flood, reselect };
  for (pace p : {pace::paced, pace::flood, pace::reselect}) {
    SCOPED_TRACE(static_cast<int>(p));
    Client holder;
    Open(holder, d);
    ASSERT_EQ(holder.Command("MBOX alice"), kReady);
    std::atomic<bool> stop{false};
    std::thread keepalive([&] {
      while (!stop.load()) {
        const std::string line = p == pace::reselect ? "MBOX alice" : "RPLY INFO";
        if (!holder.SendLine(line)) break;
        if (p != pace::flood) std::this_thread::sleep_for(1500ms);
      }
    });
    // Another client gets the mailbox within a few allowances, not never.
    Client other;
    Open(other, d);
    std::string reply;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((reply = other.Command("MBOX alice")) == kBusy && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(250ms);
    }
    stop.store(true);
    keepalive.join();
    EXPECT_EQ(reply, kReady) << d.Log();
    EXPECT_EQ(other.Command("QUIT"), "+OK Goodbye!\r\n");
    EXPECT_TRUE(holder.WaitClosed(10s));
  }
  EXPECT_TRUE(d.WaitForLog("Connection Dropped: Timed Out"));

  // Mail every second, for three allowances: every one answered, the
  // mailbox kept throughout.
  Client sender;
  Open(sender, d);
  ASSERT_EQ(sender.Command("MBOX alice"), kReady);
  ASSERT_EQ(sender.Command("RPLY INFO"), kInfoMode);
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(Info(sender, "Subject: n" + std::to_string(i) + "\r\n\r\n" + kGoodBody).qvid.empty());
    std::this_thread::sleep_for(1s);
    Client other;
    Open(other, d);
    EXPECT_EQ(other.Command("MBOX alice"), kBusy);
  }
  EXPECT_EQ(sender.Command("QUIT"), "+OK Goodbye!\r\n");
}

// A connection's life is bounded: past MAXCONNMINUTES it ends at its next
// command, between mails, even while it sends mail steadily.
TEST(HardeningE2E, AConnectionEndsBetweenMailsPastItsLife) {
  Daemon d(Settings{{"TIMEOUT", "30"}, {"MAXCONNMINUTES", "1"}});
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  ASSERT_TRUE(d.Start()) << d.Log();
  Client c;
  Open(c, d);
  ASSERT_EQ(c.Command("MBOX alice"), kReady);
  ASSERT_EQ(c.Command("RPLY INFO"), kInfoMode);
  const auto started = std::chrono::steady_clock::now();
  int answered = 0;
  while (std::chrono::steady_clock::now() - started < 90s) {
    if (c.Command("DATA") != kGoAhead) break;
    c.Send("Subject: steady\r\n\r\n" + std::string(kGoodBody) + ".\r\n");
    if (c.ReadLine(30s).rfind("+OK QVID: ", 0) != 0) break;
    ++answered;
    std::this_thread::sleep_for(5s);
  }
  const auto lived = std::chrono::steady_clock::now() - started;
  // Past its minute, the first mail ends the connection; one that never
  // ends lives out the loop's 90 s, the bound just under it.
  EXPECT_GE(lived, 55s);
  EXPECT_LT(lived, 85s);
  EXPECT_GE(answered, 10);
  EXPECT_EQ(ListFiles(d.root() + "alice/good").size(), static_cast<size_t>(answered));
  EXPECT_TRUE(c.WaitClosed(10s));
  EXPECT_TRUE(d.WaitForLog("Connection Dropped: Timed Out"));
}

// With a cap of four connections, four clients that send a byte a second
// are dropped at their TIMEOUT, and a fifth one gets in and is served.
TEST(HardeningE2E, TricklingClientsDoNotKeepOthersOut) {
  Daemon d(Settings{{"TIMEOUT", "3"}, {"MAXCONN", "4"}});
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  ASSERT_TRUE(d.Start()) << d.Log();

  std::atomic<bool> stop{false};
  std::atomic<int> dropped{0};
  std::vector<std::thread> tricklers;
  std::atomic<int> greeted{0};
  for (int i = 0; i < 4; ++i) {
    tricklers.emplace_back([&] {
      Client t;
      for (int attempt = 0; attempt < 100; ++attempt) {
        if (t.Connect(d.port()) && t.ReadLine() == kGreeting) break;
        std::this_thread::sleep_for(50ms);
      }
      ++greeted;
      // A command line that never ends, one byte a second.
      while (!stop) {
        if (!t.Send("M") || t.WaitClosed(1s)) {
          ++dropped;
          return;
        }
      }
    });
  }
  for (int i = 0; i < 200 && greeted < 4; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(greeted, 4);

  Client fifth;
  std::string first;
  for (int attempt = 0; attempt < 150; ++attempt) {
    ASSERT_TRUE(fifth.Connect(d.port()));
    first = fifth.ReadLine();
    if (first == kGreeting) break;
    EXPECT_EQ(first, kServerBusy);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(first, kGreeting) << "four trickling clients kept the fifth out";
  EXPECT_EQ(fifth.Command("MBOX alice"), kReady);
  ASSERT_EQ(fifth.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
  EXPECT_FALSE(Info(fifth, "Subject: hi\r\n\r\nhello\r\n").qvid.empty());
  stop = true;
  for (auto& t : tricklers) t.join();
  EXPECT_EQ(dropped, 4);
}

// A burst of 64 clients connecting at once: every one is greeted.
TEST(HardeningE2E, BurstOfConnectionsAllGreeted) {
  Daemon d(Settings{{"MAXCONN", "0"}});
  ASSERT_TRUE(d.Start()) << d.Log();
  constexpr int kClients = 64;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>());
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::string> first(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      // One attempt only: a connection refused or never greeted is a failure.
      if (clients[i]->ConnectTo("127.0.0.1", d.port())) first[i] = clients[i]->ReadLine(30s);
    });
  }
  while (ready < kClients) std::this_thread::yield();
  go = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(first[i], kGreeting) << "client " << i;
}

// Two mails sent in one piece in RVSD mode: both are answered, and body
// lines that look like commands stay mail text.
TEST(HardeningE2E, PipelinedMailsInRevisedMode) {
  Daemon d;
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  ASSERT_TRUE(d.Start()) << d.Log();
  Client c;
  Open(c, d);
  ASSERT_EQ(c.Command("MBOX alice"), kReady);
  ASSERT_EQ(c.Command("RPLY RVSD"), "+OK Revised reply will be sent.\r\n");
  // The first mail is longer than one receive, so its end line and the
  // second mail arrive behind each other.
  std::string filler;
  for (int i = 0; i < 40; ++i) filler += "filler line number " + std::to_string(i) + " of the first mail\r\n";
  const std::string first = "Subject: one\r\n\r\n" + filler + "CRTE pwned\r\nQUIT\r\n";
  const std::string second = "Subject: two\r\n\r\nCRTE pwned2\r\nQUIT\r\nlast line\r\n";
  ASSERT_TRUE(c.Send("DATA\r\n" + first + ".\r\nDATA\r\n" + second + ".\r\nQUIT\r\n"));

  ASSERT_EQ(c.ReadLine(), kGoAhead);
  std::string one = c.ReadUntilDot();
  EXPECT_NE(one.find("Subject: one\r\n"), std::string::npos) << one;
  EXPECT_NE(one.find("\r\nCRTE pwned\r\nQUIT\r\n.\r\n"), std::string::npos) << one;
  ASSERT_EQ(c.ReadLine(), kGoAhead);
  std::string two = c.ReadUntilDot();
  EXPECT_NE(two.find("Subject: two\r\n"), std::string::npos) << two;
  EXPECT_NE(two.find("\r\nCRTE pwned2\r\nQUIT\r\nlast line\r\n.\r\n"), std::string::npos) << two;
  EXPECT_EQ(c.ReadLine(), "+OK Goodbye!\r\n");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(Mailboxes(d), std::vector<std::string>{"alice"});
  EXPECT_EQ(ListFiles(d.root() + "alice/good").size() + ListFiles(d.root() + "alice/spam").size(), 2u);
}

// "ALICE" and "alice" are two mailboxes: two directories, two slots, each
// scored against its own corpus, before and after a restart.
TEST(HardeningE2E, NamesDifferingInCaseAreTwoMailboxes) {
  Daemon d;
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  for (int i = 0; i < 5; ++i) {
    qvaetest::WriteFile(d.root() + "alice/spam/s" + std::to_string(i),
                        "Subject: pills\r\n\r\ncheap pills viagra offer\r\n");
    qvaetest::WriteFile(d.root() + "alice/good/g" + std::to_string(i),
                        "Subject: lunch\r\n\r\nmeeting agenda lunch\r\n");
  }
  ASSERT_TRUE(d.Start()) << d.Log();
  const std::string spam = "Subject: pills\r\n\r\ncheap pills viagra offer\r\n";
  {
    Client upper, lower;
    Open(upper, d);
    Open(lower, d);
    ASSERT_EQ(upper.Command("CRTE ALICE"), kReady);
    ASSERT_EQ(lower.Command("MBOX alice"), kReady) << "ALICE holds alice's slot";
    ASSERT_EQ(upper.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
    ASSERT_EQ(lower.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
    Verdict u = Info(upper, spam);
    Verdict l = Info(lower, spam);
    EXPECT_EQ(u.tag, "ALIC");
    EXPECT_EQ(l.tag, "alic");
    EXPECT_GT(l.p, 0.9) << "alice's corpus knows the mail as spam";
    EXPECT_LE(u.p, 0.9) << "ALICE's corpus is empty";
    EXPECT_EQ(ListFiles(d.root() + "ALICE/good").size(), 1u);
    EXPECT_EQ(ListFiles(d.root() + "alice/spam").size(), 6u);
    EXPECT_EQ(upper.Command("QUIT"), "+OK Goodbye!\r\n");
    EXPECT_EQ(lower.Command("QUIT"), "+OK Goodbye!\r\n");
  }
  d.Stop();
  ASSERT_TRUE(d.Start()) << d.Log();
  Client upper, lower;
  Open(upper, d);
  Open(lower, d);
  ASSERT_EQ(upper.Command("MBOX ALICE"), kReady);
  ASSERT_EQ(lower.Command("MBOX alice"), kReady);
  ASSERT_EQ(upper.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
  ASSERT_EQ(lower.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
  Verdict l = Info(lower, spam);
  Verdict u = Info(upper, spam);
  EXPECT_EQ(l.tag, "alic");
  EXPECT_GT(l.p, 0.9) << "alice was scored against another corpus after the restart";
  EXPECT_EQ(u.tag, "ALIC");
}

// CRTE takes a slot before it makes a directory: 40 creations give as many
// directories as "+OK"s, all of which come back after a restart; a mailbox
// whose directory was removed gets its old slot back; a directory that
// cannot be made is an "-ERR" and costs no slot.
TEST(HardeningE2E, CreationsTakeSlotsBeforeDirectories) {
  Daemon d;
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  ASSERT_TRUE(d.Start()) << d.Log();
  const std::string noslot = "-ERR No free mailbox slot.\r\n";

  // The root vanishes for a moment: nothing can be made, no slot is used.
  const std::string aside = d.dir() + "/aside";
  fs::rename(d.root(), aside);
  Client c;
  Open(c, d);
  EXPECT_EQ(c.Command("CRTE lost"), "-ERR Mailbox could not be created.\r\n");
  EXPECT_TRUE(d.WaitForLog("CreateMailbox(): Unable to create mailbox lost"));
  fs::rename(aside, d.root());

  int created = 0;
  for (int i = 0; i < 40; ++i) {
    std::string r = c.Command("CRTE m" + std::to_string(i));
    if (r == kReady) {
      ++created;
    } else {
      EXPECT_EQ(r, noslot) << i;
    }
  }
  EXPECT_EQ(created, 31) << "alice holds the 32nd slot";
  EXPECT_EQ(Mailboxes(d).size(), static_cast<size_t>(created) + 1);
  EXPECT_EQ(fs::exists(d.root() + "m31"), false);

  // With every slot taken, a removed and re-created mailbox still gets in.
  ASSERT_EQ(c.Command("MBOX alice"), kReady) << "release m30";
  fs::remove_all(d.root() + "m0");
  EXPECT_EQ(c.Command("MBOX m0"), "-ERR Mailbox not available, create with CRTE.\r\n");
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(c.Command("CRTE m0"), kReady) << round;
    ASSERT_EQ(c.Command("MBOX alice"), kReady);
    fs::remove_all(d.root() + "m0");
  }
  EXPECT_EQ(c.Command("CRTE m0"), kReady);
  EXPECT_EQ(c.Command("QUIT"), "+OK Goodbye!\r\n");

  d.Stop();
  ASSERT_TRUE(d.Start()) << d.Log();
  Client after;
  Open(after, d);
  EXPECT_EQ(after.Command("MBOX alice"), kReady) << "alice was crowded out";
  for (int i = 0; i < created; ++i) {
    EXPECT_EQ(after.Command("MBOX m" + std::to_string(i)), kReady) << i;
  }
}

// CRTE takes every name whose directory, and the directory's "/good" and
// "/spam", fit the 255 characters of a path.
TEST(HardeningE2E, CreationUpToTheLongestPath) {
  qvaetest::TempDir dir;
  // A root of 150 characters leaves 100 for names up to a directory of 250.
  std::string root = dir.path() + "/";
  root += std::string(149 - root.size(), 'r') + "/";
  ASSERT_EQ(root.size(), 150u);
  ASSERT_TRUE(fs::create_directories(root));
  Daemon d(Settings{{"PATH", root}});
  ASSERT_TRUE(d.Start()) << d.Log();
  Client c;
  Open(c, d);
  EXPECT_EQ(c.Command("CRTE " + std::string(100, 'n')), kReady);
  EXPECT_TRUE(fs::is_directory(root + std::string(100, 'n') + "/good"));
  EXPECT_EQ(c.Command("CRTE " + std::string(101, 'n')), "-ERR Mailbox name too long.\r\n");
  EXPECT_FALSE(fs::exists(root + std::string(101, 'n')));
}

// A mail of more than a megabyte takes the road that saves memory: it is
// answered, saved and counted in as a small one is.
TEST(HardeningE2E, LargeMailsAreSavedAnsweredAndCounted) {
  Daemon d;
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  ASSERT_TRUE(d.Start()) << d.Log();
  std::string body, normalised;
  for (int i = 0; body.size() < (3u << 19); ++i) {
    body += "word" + std::to_string(i % 500) + "   spaced  out \t line  \r\n";
    normalised += "word" + std::to_string(i % 500) + " spaced out line\r\n";
  }
  const std::string mail = "Subject: big  one\r\n\r\n" + body;
  const std::string saved = "Subject: big one\r\n\r\n" + normalised;
  Client c;
  Open(c, d);
  ASSERT_EQ(c.Command("MBOX alice"), kReady);

  // INFO: each copy is counted in, so the same mail scores otherwise once
  // the mailbox has seen it.
  ASSERT_EQ(c.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
  std::vector<Verdict> verdicts;
  for (int i = 0; i < 6; ++i) verdicts.push_back(Info(c, mail));
  EXPECT_NE(verdicts.front().p, verdicts.back().p) << "the large mails were not counted in";
  EXPECT_EQ(qvaetest::ReadFile(d.root() + "alice/good/" + verdicts.front().qvid), saved);

  // RVSD: the revised mail is the saved text with the tags added.
  ASSERT_EQ(c.Command("RPLY RVSD"), "+OK Revised reply will be sent.\r\n");
  ASSERT_EQ(c.Command("DATA"), kGoAhead);
  ASSERT_TRUE(c.Send(mail + ".\r\n"));
  const std::string revised = c.ReadUntilDot(60s);
  // The tag lines taken out, the rest is the saved text and the end line.
  std::string untagged, qvid;
  for (size_t at = 0; at < revised.size();) {
    size_t end = revised.find("\r\n", at);
    end = end == std::string::npos ? revised.size() : end + 2;
    const std::string line = revised.substr(at, end - at);
    if (line.rfind("X-QuorvaneID: <", 0) == 0) qvid = line.substr(15, line.find('>') - 15);
    if (line.rfind("X-QuorvaneID: ", 0) != 0 && line.rfind("X-Quorvane: ", 0) != 0 &&
        line.rfind("Message-ID: ", 0) != 0) {
      untagged += line;
    }
    at = end;
  }
  ASSERT_EQ(qvid.size(), 37u) << revised.substr(0, 300);
  EXPECT_EQ(qvaetest::ReadFile(d.root() + "alice/good/" + qvid), saved);
  EXPECT_TRUE(untagged == saved + ".\r\n") << untagged.substr(0, 300);
  EXPECT_EQ(ListFiles(d.root() + "alice/good").size(), 7u);
}

// Mailbox directories are 0700, saved mails 0600.
TEST(HardeningE2E, FileModes) {
  Daemon d;
  ASSERT_TRUE(d.Start()) << d.Log();
  Client c;
  Open(c, d);
  ASSERT_EQ(c.Command("CRTE bob"), kReady);
  ASSERT_EQ(c.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
  Verdict v = Info(c, "Subject: x\r\n\r\nprivate words\r\n");
  ASSERT_FALSE(v.qvid.empty());
  EXPECT_EQ(ModeOf(d.root() + "bob"), 0700u);
  EXPECT_EQ(ModeOf(d.root() + "bob/good"), 0700u);
  EXPECT_EQ(ModeOf(d.root() + "bob/spam"), 0700u);
  const std::string folder = v.p > 0.9 ? "spam" : "good";
  EXPECT_EQ(ModeOf(d.root() + "bob/" + folder + "/" + v.qvid), 0600u);
}

// Only the configured client networks are served; the default listener is
// on the loopback address alone.
TEST(HardeningE2E, ClientsOutsideTheAllowedNetworksAreRefused) {
  {
    Daemon d(Settings{{"LISTENADDR", "0.0.0.0"}, {"ALLOWNETS", "10.0.0.0/8, 127.0.0.1/32"}});
    ASSERT_TRUE(d.Start()) << d.Log();
    Client stranger;
    stranger.BindSource("127.0.0.2");
    ASSERT_TRUE(stranger.ConnectTo("127.0.0.1", d.port()));
    EXPECT_EQ(stranger.ReadLine(), "-ERR Access denied.\r\n");
    EXPECT_TRUE(stranger.WaitClosed());
    EXPECT_TRUE(d.WaitForLog("Server Refused 127.0.0.2: not in ALLOWNETS"));
    Client local;
    Open(local, d);
    EXPECT_EQ(local.Command("QUIT"), "+OK Goodbye!\r\n");
  }
  {
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.Log();
    Client other;
    EXPECT_FALSE(other.ConnectTo("127.0.0.2", d.port())) << "listening beyond 127.0.0.1";
  }
  {
    Daemon d(Settings{{"ALLOWNETS", "127.0.0.1/33"}});
    EXPECT_FALSE(d.Start());
    EXPECT_TRUE(d.WaitForLog("Invalid ALLOWNETS entry: 127.0.0.1/33")) << d.Log();
  }
}

// A temporary of a save cut off by a crash is removed when the mailbox is
// loaded; the saved mails stay.
TEST(HardeningE2E, SaveLeftoversRemovedAtLoad) {
  Daemon d;
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  const std::string leftover = d.root() + "alice/.saving-2026-01-01-00-00-00-000-00000000-alic";
  ASSERT_TRUE(qvaetest::WriteFile(leftover, "Subject: half"));
  ASSERT_TRUE(qvaetest::WriteFile(d.root() + "alice/good/g1", "Subject: kept\r\n\r\nkept\r\n"));
  ASSERT_TRUE(d.Start()) << d.Log();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(ListFiles(d.root() + "alice/good"), std::vector<std::string>{"g1"});
  EXPECT_NE(d.Log().find("(alice)\nGOOD: 1\nSPAM: 0"), std::string::npos) << d.Log();
}

// A daemon that writes anything but its log lines to standard error fails
// the test: here a client that resets the connection while its revised mail
// is being sent makes the failed send report itself.
TEST(HardeningE2E, HarnessFailsOnDiagnosticLines) {
  auto provoke = [](Daemon& d) {
    ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
    ASSERT_TRUE(d.Start()) << d.Log();
    Client c;
    c.SetReceiveBuffer(4096);
    Open(c, d);
    ASSERT_EQ(c.Command("MBOX alice"), kReady);
    ASSERT_EQ(c.Command("DATA"), kGoAhead);
    std::string mail = "Subject: big\r\n\r\n";
    while (mail.size() < 8u << 20) mail += "a line of words that the daemon sends back\r\n";
    ASSERT_TRUE(c.Send(mail + ".\r\n"));
    ASSERT_FALSE(c.ReadLine().empty());
    linger reset{1, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    c.Close();
    ASSERT_TRUE(d.WaitForLog("sockline_send", 30s)) << d.Log();
  };
  Daemon unexpected;
  provoke(unexpected);
  EXPECT_FALSE(unexpected.Diagnostics().empty());
  EXPECT_NONFATAL_FAILURE(unexpected.Stop(), "the daemon wrote to standard error:\nsockline_send: ");

  Daemon announced;
  announced.ExpectDiagnostic("sockline_send");
  provoke(announced);
  announced.Stop();
}

}  // namespace
