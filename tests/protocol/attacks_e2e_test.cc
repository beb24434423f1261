// End-to-end tests of attacks from outside: mails, words and clients made to
// cost the daemon more than their fair share, crashes at awkward moments and
// settings that would widen access. Each runs against a real qvae process on
// a loopback port of its own and asserts what can be counted: saved files,
// refusals, exit statuses, the loader's counts.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/crafted_words.h"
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

// The QVID and probability of an information line; an empty QVID when the
// line has another form.
struct Verdict {
  std::string qvid;
  double p = -1;
};
Verdict ParseInfo(const std::string& line) {
  static const std::regex form(R"(\+OK QVID: (\S{37}) QVP: (\d\.\d{8})\r\n)");
  std::smatch m;
  Verdict v;
  if (std::regex_match(line, m, form)) {
    v.qvid = m[1];
    v.p = std::stod(m[2]);
  }
  return v;
}
Verdict Info(Client& c, const std::string& mail) {
  EXPECT_EQ(c.Command("DATA"), kGoAhead);
  c.Send(mail + ".\r\n");
  const std::string line = c.ReadLine(120s);
  Verdict v = ParseInfo(line);
  if (v.qvid.empty()) ADD_FAILURE() << "no information line: " << line;
  return v;
}

// The counts the loader logged for a mailbox: {good, spam}, or {-1, -1}.
std::pair<int, int> LoadedCounts(const Daemon& d, const std::string& name) {
  static const std::regex form(R"(\(([^)]*)\)\nGOOD: (\d+)\nSPAM: (\d+))");
  const std::string log = d.Log();
  for (std::sregex_iterator it(log.begin(), log.end(), form), end; it != end; ++it) {
    if ((*it)[1] == name) return {std::stoi((*it)[2]), std::stoi((*it)[3])};
  }
  return {-1, -1};
}

// CRC-32 (reflected, polynomial EDB88320): the checksum part of a QVID.
uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : bytes) {
    crc ^= ch;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The QVID a mail of `text` gets at `tv` in the mailbox tagged `tag`.
std::string QvidAt(const timeval& tv, const std::string& text, const std::string& tag) {
  tm local{};
  const time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
  char qvid[64];
  std::snprintf(qvid, sizeof qvid, "%s-%03i-%08X-%s", stamp, static_cast<int>(tv.tv_usec / 1000),
                static_cast<unsigned>(Crc32(text + std::string(1, '\0'))), tag.c_str());
  return qvid;
}

// The probability a new connection gets for `mail` in mailbox `box`, in
// information mode (the mail is saved like any other).
double ScoreAfresh(const Daemon& d, const std::string& box, const std::string& mail) {
  Client c;
  Open(c, d);
  EXPECT_EQ(c.Command("MBOX " + box), kReady);
  EXPECT_EQ(c.Command("RPLY INFO"), kInfoMode);
  return Info(c, mail).p;
}

size_t SavedCount(const Daemon& d, const std::string& box) {
  return ListFiles(d.root() + box + "/good").size() + ListFiles(d.root() + box + "/spam").size();
}

// The same mail many times in a row, some of its names taken beforehand:
// every copy is saved under a name of its own, nothing saved is replaced,
// and the counts the mailbox ran with are those a fresh load finds.
TEST(AttacksE2E, IdenticalMailsInARowAreEachSaved) {
  Daemon d;
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  ASSERT_TRUE(d.Start()) << d.Log();
  const std::string mail = "Subject: same\r\n\r\nthe very same words every time\r\n";

  // The names of the next 400 milliseconds are taken, alternately in each
  // folder, so that the first copies clash whatever the clock says.
  timeval now{};
  gettimeofday(&now, nullptr);
  const int kTaken = 400;
  for (int i = 0; i < kTaken; ++i) {
    timeval at = now;
    at.tv_usec = (now.tv_usec / 1000) * 1000 + i * 1000;
    at.tv_sec += at.tv_usec / 1000000;
    at.tv_usec %= 1000000;
    const std::string folder = i % 2 ? "/spam/" : "/good/";
    ASSERT_TRUE(qvaetest::WriteFile(d.root() + "alice" + folder + QvidAt(at, mail, "alic"),
                                    "taken " + std::to_string(i)));
  }

  Client c;
  Open(c, d);
  ASSERT_EQ(c.Command("MBOX alice"), kReady);
  ASSERT_EQ(c.Command("RPLY INFO"), kInfoMode);
  const int kCopies = 60;
  std::string burst;
  for (int i = 0; i < kCopies; ++i) burst += "DATA\r\n" + mail + ".\r\n";
  ASSERT_TRUE(c.Send(burst));
  std::vector<std::string> qvids;
  for (int i = 0; i < kCopies; ++i) {
    ASSERT_EQ(c.ReadLine(), kGoAhead);
    const Verdict v = ParseInfo(c.ReadLine());
    ASSERT_FALSE(v.qvid.empty());
    qvids.push_back(v.qvid);
  }
  std::sort(qvids.begin(), qvids.end());
  EXPECT_EQ(std::unique(qvids.begin(), qvids.end()), qvids.end()) << "two answers name one file";
  EXPECT_EQ(SavedCount(d, "alice"), static_cast<size_t>(kTaken + kCopies));
  for (int i = 0; i < kTaken; ++i) {
    timeval at = now;
    at.tv_usec = (now.tv_usec / 1000) * 1000 + i * 1000;
    at.tv_sec += at.tv_usec / 1000000;
    at.tv_usec %= 1000000;
    const std::string folder = i % 2 ? "/spam/" : "/good/";
    ASSERT_EQ(qvaetest::ReadFile(d.root() + "alice" + folder + QvidAt(at, mail, "alic")),
              "taken " + std::to_string(i))
        << "a taken name was replaced";
  }
  // One more copy scored with the running counts; its file taken away, the
  // same copy scored after a fresh load of the same files: the same score.
  const Verdict running = Info(c, mail);
  EXPECT_EQ(c.Command("QUIT"), "+OK Goodbye!\r\n");
  c.Close();
  d.Stop();
  const std::string last = d.root() + "alice/" + (running.p > 0.9 ? "spam/" : "good/") + running.qvid;
  ASSERT_TRUE(fs::remove(last)) << last;
  ASSERT_TRUE(d.Start()) << d.Log();
  const auto [good, spam] = LoadedCounts(d, "alice");
  EXPECT_EQ(good + spam, kTaken + kCopies);
  Client again;
  Open(again, d);
  ASSERT_EQ(again.Command("MBOX alice"), kReady);
  ASSERT_EQ(again.Command("RPLY INFO"), kInfoMode);
  EXPECT_EQ(Info(again, mail).p, running.p);
}

// What a crash can leave behind: a mailbox lacking a folder, a creation cut
// off half way, a save's temporary inside a folder. The loader completes
// the first, takes the second for no mailbox, and counts no temporary;
// mail of every verdict is then saved.
TEST(AttacksE2E, CrashLeftoversNeitherServedHalfNorCounted) {
  Daemon d(Settings{{"THRESHOLD", "0.0"}});
  ASSERT_TRUE(fs::create_directories(d.root() + "alice/good"));
  ASSERT_TRUE(fs::create_directories(d.root() + ".creating-bob/good"));
  ASSERT_TRUE(MakeMailbox(d.root(), "carol"));
  ASSERT_TRUE(qvaetest::WriteFile(d.root() + "alice/good/g1", "Subject: kept\r\n\r\nkept\r\n"));
  ASSERT_TRUE(qvaetest::WriteFile(d.root() + "carol/good/.saving-2026-01-01-00-00-00-000-00000000-caro",
                                  "Subject: half\r\n\r\nhalf\r\n"));
  ASSERT_TRUE(qvaetest::WriteFile(d.root() + "carol/spam/.saving-x", "Subject: half\r\n"));
  ASSERT_TRUE(d.Start()) << d.Log();

  EXPECT_EQ(Mailboxes(d), (std::vector<std::string>{"alice", "carol"}));
  EXPECT_TRUE(fs::is_directory(d.root() + "alice/spam"));
  EXPECT_EQ(LoadedCounts(d, "alice"), std::make_pair(1, 0));
  EXPECT_EQ(LoadedCounts(d, "carol"), std::make_pair(0, 0));
  EXPECT_EQ(LoadedCounts(d, ".creating-bob"), std::make_pair(-1, -1));

  Client c;
  Open(c, d);
  ASSERT_EQ(c.Command("MBOX alice"), kReady);
  ASSERT_EQ(c.Command("RPLY INFO"), kInfoMode);
  const Verdict v = Info(c, "Subject: buy\r\n\r\ncheap pills now\r\n");
  ASSERT_GT(v.p, 0.0);
  EXPECT_TRUE(fs::exists(d.root() + "alice/spam/" + v.qvid)) << "answered a QVID it did not save";
  ASSERT_EQ(c.Command("CRTE bob"), kReady);
  EXPECT_TRUE(fs::is_directory(d.root() + "bob/good"));
  EXPECT_TRUE(fs::is_directory(d.root() + "bob/spam"));
  EXPECT_EQ(Mailboxes(d), (std::vector<std::string>{"alice", "bob", "carol"}));
}

// A field of the daemon's /proc status in kB ("VmHWM", "VmRSS"); -1 when
// it cannot be read.
long StatusKb(const Daemon& d, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(d.pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// How much the daemon's peak memory grows while it answers and counts in
// `mail` for a mailbox of its own (TOKENIZER=MIME), between two ordinary
// mails; -1 when a step fails. Every mail is answered and saved.
long PeakGrowth(const std::string& mail) {
  Daemon d(Settings{{"TOKENIZER", "MIME"}});
  if (!MakeMailbox(d.root(), "alice") || !d.Start()) return -1;
  Client c;
  Open(c, d);
  if (c.Command("MBOX alice") != kReady || c.Command("RPLY INFO") != kInfoMode) return -1;
  Info(c, "Subject: first\r\n\r\nan ordinary mail to settle the daemon\r\n");
  const long before = StatusKb(d, "VmHWM");
  const Verdict v = Info(c, mail);
  EXPECT_TRUE(fs::exists(d.root() + "alice/good/" + v.qvid) || fs::exists(d.root() + "alice/spam/" + v.qvid));
  // The next mail is read once this one is counted in.
  const Verdict after = Info(c, "Subject: after\r\n\r\nan ordinary mail after it\r\n");
  EXPECT_FALSE(after.qvid.empty());
  EXPECT_EQ(SavedCount(d, "alice"), 3u);
  const long peak = StatusKb(d, "VmHWM");
  return before > 0 && peak > 0 && !v.qvid.empty() ? peak - before : -1;
}

// Mails built to cost the mail-aware reading more than their size: a
// multipart mail of 400,000 parts without a Content-Type (left unbounded,
// the parser's objects for them take hundreds of MB), an HTML part of a
// megabyte of '&' without ';'. Each is answered and saved, the mailbox goes
// on serving, and the daemon's peak memory grows by at most twice what an
// ordinary mail of the same size and kind makes it grow.
TEST(AttacksE2E, HostileMimeMailsCostWhatOrdinaryMailsOfTheirSizeCost) {
  const std::string multipart =
      "Subject: parts\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  std::string parts = multipart;
  while (parts.size() < (4u << 20) - 64) parts += "--b\r\n\r\nx\r\n";
  parts += "--b--\r\n";
  std::string text = multipart + "--b\r\nContent-Type: text/plain\r\n\r\n";
  for (int i = 0; text.size() < parts.size() - 16; ++i)
    text += "word" + std::to_string(i % 5000) + " and more\r\n";
  text += "--b--\r\n";
  const std::string html = "Subject: amps\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n<p>";
  // In lines the protocol takes (4,096 bytes at most).
  std::string amps = html;
  for (int i = 0; i < 1024; ++i) amps += std::string(1024, '&') + "\r\n";
  amps += "</p>\r\n";
  std::string prose = html;
  for (int i = 0; prose.size() < amps.size() - 8; ++i)
    prose += "word" + std::to_string(i % 5000) + " &amp; more\r\n";
  prose += "</p>\r\n";
  const struct {
    const char* what;
    const std::string& hostile;
    const std::string& ordinary;
  } cases[] = {{"400,000 parts without a type", parts, text}, {"1 MB of '&' without ';'", amps, prose}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const long ordinary = PeakGrowth(k.ordinary);
    const long hostile = PeakGrowth(k.hostile);
    ASSERT_GE(ordinary, 0);
    ASSERT_GE(hostile, 0);
    std::printf("%s: %zu kB mail, peak +%ld kB (an ordinary mail of its size: +%ld kB)\n", k.what,
                k.hostile.size() / 1024, hostile, ordinary);
    EXPECT_LE(hostile, 2 * ordinary + 4096);
  }
}

// 30,000 words of letters whose hashes under the word tables' earlier
// unkeyed function agree in the low 10 bits: in the 65,536 slots of a
// table of that many words they would crowd 64 home slots, runs of about
// 470 words each. (Words of letters sharing the whole hash are too rare to
// find in a test; the probe bound itself is tested on the tables.)
// Delivered in one mail, answered and saved; after a restart with them on
// disk the mailbox is loaded with the counts the running daemon had, so a
// mail of them scores the same.
TEST(AttacksE2E, WordsCraftedForOneSlotAreCountedAndLoaded) {
  std::vector<std::string> words;
  const uint32_t kSlotMask = 0x3FF;
  uint32_t target = 0;
  std::string w(7, 'a');
  for (uint64_t n = 0; words.size() < 30000; ++n) {
    for (uint64_t v = n, i = 0; i < 7; ++i, v /= 52) {
      const int d = static_cast<int>(v % 52);
      w[i] = static_cast<char>(d < 26 ? 'a' + d : 'A' + d - 26);
    }
    const uint32_t h = qvaetest::UnkeyedHash(w) & kSlotMask;
    if (words.empty()) target = h;
    if (h == target) words.push_back(w);
  }
  std::string mail = "Subject: crafted\r\n\r\n";
  for (size_t i = 0; i < words.size(); ++i) mail += words[i] + (i % 10 == 9 ? "\r\n" : " ");

  Daemon d(Settings{{"APPROACH", "GARY"}});
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  ASSERT_TRUE(qvaetest::WriteFile(d.root() + "alice/good/g1",
                                  "Subject: lunch\r\n\r\nlunch at noon " + words[7] + "\r\n"));
  ASSERT_TRUE(d.Start()) << d.Log();
  Client c;
  Open(c, d);
  ASSERT_EQ(c.Command("MBOX alice"), kReady);
  ASSERT_EQ(c.Command("RPLY INFO"), kInfoMode);
  const Verdict crafted = Info(c, mail);
  ASSERT_FALSE(crafted.qvid.empty());
  const std::string probe = "Subject: probe\r\n\r\n" + words[7] + " " + words[29999] + " lunch\r\n";
  const Verdict running = Info(c, probe);
  EXPECT_EQ(c.Command("QUIT"), "+OK Goodbye!\r\n");
  c.Close();
  d.Stop();
  ASSERT_TRUE(fs::remove(d.root() + "alice/" + (running.p > 0.9 ? "spam/" : "good/") + running.qvid));
  ASSERT_TRUE(d.Start()) << d.Log();
  const auto [good, spam] = LoadedCounts(d, "alice");
  EXPECT_EQ(good + spam, 2);
  EXPECT_EQ(ScoreAfresh(d, "alice", probe), running.p);
}

// Under Robinson's method every mailbox scores against "common". A mail of
// 400,000 distinct words into common takes long to count in after its
// answer; meanwhile another mailbox's client sends ten ordinary mails.
// Common's connection takes its next command only once the count-in is
// over: all ten are answered before that, so none of them waited for it.
// (Held for the whole count-in, common's counts would keep the other client
// from its first answer until the end; the difference is orders of
// magnitude, so the order is not left to the scheduler.) Afterwards the
// counts are those a fresh load finds.
TEST(AttacksE2E, AMailIntoCommonDoesNotHoldUpOtherMailboxes) {
  Daemon d(Settings{{"APPROACH", "GARY"}, {"THRESHOLD", "0.5"}});
  for (const char* box : {"common", "alice"}) ASSERT_TRUE(MakeMailbox(d.root(), box));
  ASSERT_TRUE(qvaetest::WriteFile(d.root() + "common/spam/s1", "Subject: pills\r\n\r\ncheap pills now\r\n"));
  ASSERT_TRUE(qvaetest::WriteFile(d.root() + "common/good/g1", "Subject: lunch\r\n\r\nlunch at noon\r\n"));
  ASSERT_TRUE(d.Start()) << d.Log();
  std::string huge = "Subject: huge\r\n\r\n";
  for (int i = 0; i < 400000; ++i) {
    huge += "zq";
    for (int v = i + 1; v > 0; v /= 26) huge += static_cast<char>('a' + v % 26);
    huge += i % 12 == 11 ? "\r\n" : " ";
  }
  huge += "\r\n";

  const int kOrdinary = 10;
  std::atomic<bool> go{false};
  std::atomic<int> answered{0};
  std::vector<std::string> qvids;
  std::thread other([&] {
    Client b;
    if (!b.Connect(d.port()) || b.ReadLine() != kGreeting) return;
    if (b.Command("MBOX alice") != kReady || b.Command("RPLY INFO") != kInfoMode) return;
    while (!go.load()) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < kOrdinary; ++i) {
      const Verdict v = Info(b, "Subject: lunch " + std::to_string(i) + "\r\n\r\ncheap lunch at noon\r\n");
      if (v.qvid.empty()) return;
      qvids.push_back(v.qvid);
      answered.fetch_add(1);
    }
  });
  Client a;
  Open(a, d);
  ASSERT_EQ(a.Command("MBOX common"), kReady);
  ASSERT_EQ(a.Command("RPLY INFO"), kInfoMode);
  const Verdict big = Info(a, huge);
  go.store(true);
  EXPECT_EQ(a.Command("RPLY INFO"), kInfoMode);
  const int before = answered.load();
  other.join();
  ASSERT_FALSE(big.qvid.empty());
  // Held up by common's count-in, alice's first mail would wait for all of
  // it; a machine busy with other work may keep the other client from all
  // its turns, so one answer within the count-in is what tells.
  EXPECT_GE(before, 1) << "the other mailbox's client waited for common's count-in";
  ASSERT_EQ(qvids.size(), static_cast<size_t>(kOrdinary));
  for (const auto& q : qvids) {
    EXPECT_TRUE(fs::exists(d.root() + "alice/good/" + q) || fs::exists(d.root() + "alice/spam/" + q)) << q;
  }

  // The counts common and alice run with are those a fresh load finds.
  const std::string probe = "Subject: probe\r\n\r\nzqb zqc cheap lunch pills\r\n";
  Client p;
  Open(p, d);
  ASSERT_EQ(p.Command("MBOX alice"), kReady);
  ASSERT_EQ(p.Command("RPLY INFO"), kInfoMode);
  const Verdict running = Info(p, probe);
  EXPECT_EQ(p.Command("QUIT"), "+OK Goodbye!\r\n");
  a.Close();
  p.Close();
  d.Stop();
  ASSERT_TRUE(fs::remove(d.root() + "alice/" + (running.p > 0.5 ? "spam/" : "good/") + running.qvid));
  ASSERT_TRUE(d.Start()) << d.Log();
  const auto [cgood, cspam] = LoadedCounts(d, "common");
  EXPECT_EQ(cgood + cspam, 3);
  const auto [agood, aspam] = LoadedCounts(d, "alice");
  EXPECT_EQ(agood + aspam, kOrdinary);
  EXPECT_EQ(ScoreAfresh(d, "alice", probe), running.p);
}

// kill -9 while a burst of CRTE commands is being served, at a random reply,
// three times over: after each restart every mailbox directory holds both
// folders and is served, every creation answered before the kill stays,
// and nothing half made is left.
TEST(AttacksE2E, KilledDuringCreationLeavesOnlyWholeMailboxes) {
  std::random_device seeds;
  const unsigned seed = seeds();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Daemon d;
  std::vector<std::string> confirmed;
  const int kRounds = 3;
  const int kBurst = 10;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(d.Start()) << d.Log();
    const std::vector<std::string> boxes = Mailboxes(d);
    for (const auto& name : boxes) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(fs::is_directory(d.root() + name + "/good"));
      EXPECT_TRUE(fs::is_directory(d.root() + name + "/spam"));
      Client c;
      Open(c, d);
      EXPECT_EQ(c.Command("MBOX " + name), kReady);
    }
    for (const auto& name : confirmed) {
      EXPECT_NE(std::find(boxes.begin(), boxes.end(), name), boxes.end())
          << name << " was answered, then lost";
    }
    Client c;
    Open(c, d);
    std::string burst;
    for (int i = 0; i < kBurst; ++i)
      burst += "CRTE r" + std::to_string(round) + "m" + std::to_string(i) + "\r\n";
    ASSERT_TRUE(c.Send(burst));
    const int replies = static_cast<int>(rng() % kBurst);
    for (int i = 0; i < replies; ++i) {
      ASSERT_EQ(c.ReadLine(), kReady);
      confirmed.push_back("r" + std::to_string(round) + "m" + std::to_string(i));
    }
    ASSERT_EQ(kill(d.pid(), SIGKILL), 0);
    EXPECT_TRUE(c.WaitClosed());
    d.Stop();
  }
  ASSERT_TRUE(d.Start()) << d.Log();
  const std::vector<std::string> boxes = Mailboxes(d);
  for (const auto& name : confirmed) {
    EXPECT_NE(std::find(boxes.begin(), boxes.end(), name), boxes.end()) << name << " was answered, then lost";
  }
  for (const auto& name : boxes) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_directory(d.root() + name + "/good"));
    EXPECT_TRUE(fs::is_directory(d.root() + name + "/spam"));
    Client c;
    Open(c, d);
    EXPECT_EQ(c.Command("MBOX " + name), kReady);
  }
}

// Settings that would serve clients they should not, or drop a limit, stop
// the start, and the starting command says so by its exit status: an
// ALLOWNETS line cut at the file's line limit (192.0.2.200/31 read as /3,
// here on loopback addresses), an address that is none, a number that is
// none. Nothing listens afterwards.
TEST(AttacksE2E, SettingsThatWouldWidenAccessStopTheStart) {
  // Entries ahead of the last one so that the line limit falls right after
  // its "/3".
  std::string nets;
  const std::string last = "127.0.0.200/31";
  const size_t before = 258 - std::string("ALLOWNETS=").size() - 13;
  while ((before - nets.size()) % 9 != 0) nets += "10.0.0.10,";
  while (nets.size() < before) nets += "10.0.0.1,";
  nets += last;
  ASSERT_EQ(("ALLOWNETS=" + nets).substr(0, 258).substr(245), "127.0.0.200/3");
  const struct {
    Settings settings;
    std::string logged;
  } cases[] = {
      {{{"LISTENADDR", "0.0.0.0"}, {"ALLOWNETS", nets}},
       "Invalid settings file: line 2 longer than 258 characters"},
      {{{"LISTENADDR", "999.1.1.1"}}, "Invalid LISTENADDR: 999.1.1.1"},
      {{{"TIMEOUT", "abc"}}, "Invalid TIMEOUT: abc"},
      {{{"MAXCONN", "4"}, {"MAXCONN", "four"}}, "Invalid MAXCONN: four"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.logged);
    Daemon d(k.settings);
    EXPECT_FALSE(d.Start());
    EXPECT_EQ(d.StartStatus(), 1) << d.Log();
    EXPECT_NE(d.Log().find(k.logged), std::string::npos) << d.Log();
    EXPECT_FALSE(d.Running());
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
      Client c;
      c.BindSource(from);
      EXPECT_FALSE(c.ConnectTo("127.0.0.1", d.port())) << from;
    }
  }

  // Given on several lines, every line's networks count, and only those.
  Daemon d(Settings{{"LISTENADDR", "0.0.0.0"}, {"ALLOWNETS", "10.0.0.0/8"}, {"ALLOWNETS", "127.0.0.2/32"}});
  ASSERT_TRUE(d.Start()) << d.Log();
  EXPECT_EQ(d.StartStatus(), 0);
  struct {
    const char* from;
    std::string first;
  } clients[] = {{"127.0.0.2", kGreeting},
                 {"127.0.0.3", "-ERR Access denied.\r\n"},
                 {"127.0.0.1", "-ERR Access denied.\r\n"}};
  for (const auto& k : clients) {
    Client c;
    c.BindSource(k.from);
    ASSERT_TRUE(c.ConnectTo("127.0.0.1", d.port())) << k.from;
    EXPECT_EQ(c.ReadLine(), k.first) << k.from;
  }
}

// Four clients each trickle a mail, one whole line every second, into a
// daemon with TIMEOUT=3 and MAXCONN=4: each line is within TIMEOUT, the
// mail is not, so each is dropped after a few lines instead of holding its
// connection for good; and so is a client trickling commands that are each
// on time. The connections come free for others.
TEST(AttacksE2E, TricklingWholeLinesCannotHoldConnections) {
  Daemon d(Settings{{"TIMEOUT", "3"}, {"MAXCONN", "4"}});
  for (const char* box : {"a1", "a2", "a3", "a4"}) ASSERT_TRUE(MakeMailbox(d.root(), box));
  ASSERT_TRUE(d.Start()) << d.Log();
  const int kLines = 20;
  std::vector<int> sent(4, 0);
  std::vector<bool> closed(4, false);
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 4; ++i) {
    tricklers.emplace_back([&, i] {
      Client t;
      if (!t.Connect(d.port()) || t.ReadLine() != kGreeting) return;
      if (t.Command("MBOX a" + std::to_string(i + 1)) != kReady) return;
      if (t.Command("DATA") != kGoAhead) return;
      for (int k = 0; k < kLines; ++k) {
        if (!t.SendLine("line " + std::to_string(k) + " of a mail that never ends")) break;
        ++sent[i];
        if (t.WaitClosed(1s)) {
          closed[i] = true;
          return;
        }
      }
    });
  }
  for (auto& t : tricklers) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(closed[i]) << "trickler " << i << " kept its connection for " << sent[i] << " lines";
    EXPECT_LE(sent[i], 8) << i;
  }

  // Commands on time one by one, for longer than TIMEOUT in all, are
  // served while they hold no mailbox (a client waiting for one, say): the
  // bound is on each command and on each mail. Holding a mailbox without
  // mail is bounded on its own (HardeningE2E).
  Client steady;
  Open(steady, d);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(steady.Command("MBOX nosuch"), "-ERR Mailbox not available, create with CRTE.\r\n") << k;
    std::this_thread::sleep_for(1s);
  }
  // Idle past TIMEOUT between commands: closed.
  EXPECT_TRUE(steady.WaitClosed(30s));
  Client fifth;
  Open(fifth, d);
  EXPECT_EQ(fifth.Command("MBOX a1"), kReady);
}

// MAXCONNPERHOST: one address holds at most that many connections, others
// are not affected, a place that comes free is taken again, and a crowd
// turned away is logged once a second at most.
TEST(AttacksE2E, ConnectionsPerAddressAreLimited) {
  Daemon d(Settings{{"LISTENADDR", "0.0.0.0"}, {"MAXCONNPERHOST", "2"}});
  ASSERT_TRUE(d.Start()) << d.Log();
  auto from = [&](Client& c, const char* address) {
    c.BindSource(address);
    return c.ConnectTo("127.0.0.1", d.port()) ? c.ReadLine() : std::string();
  };
  Client a1, a2, b1;
  ASSERT_EQ(from(a1, "127.0.0.2"), kGreeting);
  ASSERT_EQ(from(a2, "127.0.0.2"), kGreeting);
  ASSERT_EQ(from(b1, "127.0.0.3"), kGreeting);
  const auto start = std::chrono::steady_clock::now();
  const int kCrowd = 30;
  int refused = 0;
  for (int i = 0; i < kCrowd; ++i) {
    Client extra;
    if (from(extra, "127.0.0.2") == "-ERR Server busy, too many connections.\r\n") ++refused;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(refused, kCrowd);
  ASSERT_TRUE(d.WaitForLog("Server Refused 127.0.0.2: too many connections from this address"));
  const std::string log = d.Log();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("too many connections from this address", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(seconds) + 2);

  EXPECT_EQ(a1.Command("QUIT"), "+OK Goodbye!\r\n");
  a1.Close();
  std::string again;
  for (int i = 0; i < 100; ++i) {
    Client next;
    again = from(next, "127.0.0.2");
    if (again == kGreeting) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(again, kGreeting) << "the place that came free stays taken";
  Client b2;
  EXPECT_EQ(from(b2, "127.0.0.3"), kGreeting);
}

}  // namespace
