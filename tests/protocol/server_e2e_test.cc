// End-to-end tests of the daemon: a real qvae process on a loopback port of
// its own, with its own settings file and mailbox root, spoken to over TCP.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_harness.h"
#include "tests/protocol/e2e_lines.h"

namespace {

using qvaetest::Client;
using qvaetest::Daemon;
using qvaetest::ListFiles;
using qvaetest::MakeMailbox;
using qvaetest::ReadFile;
using qvaetest::e2e::kGreeting;


// Opens a connection and checks the greeting.
void Open(Client& c, const Daemon& d) {
  ASSERT_TRUE(c.Connect(d.port()));
  ASSERT_EQ(c.ReadLine(), kGreeting);
}

// Sends a mail after DATA; the mail text must use CR LF line ends.
void SendMail(Client& c, const std::string& mail) {
  ASSERT_EQ(c.Command("DATA"), "+OK Go ahead, end with <.>+<CR>+<LF> on a clean line.\r\n");
  ASSERT_TRUE(c.Send(mail));
  ASSERT_TRUE(c.Send(".\r\n"));
}

// CRC-32 (reflected 04C11DB7) of a byte string, computed independently of
// the server's parameterised engine.
uint32_t Crc32(const std::string& s) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : s) {
    crc ^= ch;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// The "+OK QVID: ... QVP: ..." line: identifier parts and probability.
struct InfoLine {
  bool ok = false;
  std::string qvid, when, crc, tag;
  double p = -1;
};
InfoLine ParseInfo(const std::string& line) {
  static const std::regex form(
      R"(\+OK QVID: ((\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d{3})-([0-9A-F]{8})-([^ ]{4})) QVP: (\d\.\d{8})\r\n)");
  std::smatch m;
  InfoLine r;
  if (!std::regex_match(line, m, form)) return r;
  r.ok = true;
  r.qvid = m[1];
  r.when = m[2];
  r.crc = m[3];
  r.tag = m[4];
  r.p = std::stod(m[5]);
  return r;
}

// The local time now as "YYYY-MM-DD-HH-MM-SS-mmm", the form that begins a
// QVID; such texts sort in time order.
std::string LocalStamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  tm local{};
  localtime_r(&secs, &local);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M-%S", &local);
  std::snprintf(buf + n, sizeof buf - n, "-%03d", static_cast<int>(ms % 1000));
  return buf;
}

// A mail of exactly n bytes (n >= 3): lines of 'a' ending in CR LF.
std::string MailOfSize(size_t n) {
  std::string mail;
  while (n - mail.size() > 104) mail += std::string(100, 'a') + "\r\n";
  mail += std::string(n - mail.size() - 2, 'a') + "\r\n";
  return mail;
}

// Hands one mail in on a connection in INFO mode and parses the answer.
InfoLine Analyse(Client& c, const std::string& mail) {
  EXPECT_EQ(c.Command("DATA"), "+OK Go ahead, end with <.>+<CR>+<LF> on a clean line.\r\n");
  c.Send(mail + ".\r\n");
  std::string line = c.ReadLine();
  InfoLine r = ParseInfo(line);
  EXPECT_TRUE(r.ok) << line;
  return r;
}

class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MakeMailbox(d.root(), "alice")); }
  Daemon d;
};

TEST_F(ServerE2E, CommandsAndStates) {
  ASSERT_TRUE(d.Start()) << d.Log();
  Client c;
  Open(c, d);
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"ATTN IMDT", "-ERR No mailbox selected.\r\n"},
      {"RPLY INFO", "-ERR No mailbox selected.\r\n"},
      {"DATA", "-ERR No mailbox selected.\r\n"},
      {"MBOX", "-ERR Not implemented.\r\n"},
      {"HELO there", "-ERR Not implemented.\r\n"},
      {"", "-ERR Not implemented.\r\n"},
      {"MBOX nobody", "-ERR Mailbox not available, create with CRTE.\r\n"},
      {"CRTE bob", "+OK Mailbox ready.\r\n"},
      {"CRTE bob", "-ERR Mailbox already exists.\r\n"},
      {"MBOX alice", "+OK Mailbox ready.\r\n"},
      {"attn dlyd", "+OK Attn to req will be delayed resulting in more TIME but more PRECISION.\r\n"},
      {"ATTN IMDT ", "-ERR Invalid ATTN mode.\r\n"},
      {"RPLY INFO", "+OK Information only will be sent.\r\n"},
      {"RPLY XYZ", "-ERR Invalid RPLY mode.\r\n"},
      {"QUITNOW", "-ERR Not implemented.\r\n"},
      {"MBOX bob", "+OK Mailbox ready.\r\n"},
      {"QUIT", "+OK Goodbye!\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(c.Command(k.line), k.reply);
  }
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(qvaetest::ListFiles(d.root() + "bob/good").empty());
  struct stat st {};
  EXPECT_EQ(stat((d.root() + "bob/spam").c_str(), &st), 0);
}

TEST_F(ServerE2E, OverlongNamesAreRefusedWhole) {
  ASSERT_TRUE(d.Start()) << d.Log();
  Client c;
  Open(c, d);
  std::string longname(60, '.');  // encodes to 180 characters
  EXPECT_EQ(c.Command("CRTE " + longname), "-ERR Mailbox name too long.\r\n");
  EXPECT_EQ(c.Command("MBOX " + longname), "-ERR Mailbox name too long.\r\n");
  EXPECT_EQ(c.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
  EXPECT_EQ(c.Command("ATTN " + std::string(300, 'x')), "-ERR Invalid ATTN mode.\r\n");
}

TEST_F(ServerE2E, InfoModeSavesNormalisedMailNamedByQvid) {
  ASSERT_TRUE(d.Start()) << d.Log();
  Client c;
  Open(c, d);
  ASSERT_EQ(c.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
  ASSERT_EQ(c.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
  const std::string mail =
      "From: a@example.org\r\nSubject: hello   there \r\n\r\nsome  body text\t \r\n..two dots\r\n";
  SendMail(c, mail);
  std::string line = c.ReadLine();
  std::smatch m;
  std::regex form(
      R"(\+OK QVID: (\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d{3}-([0-9A-F]{8})-alic) QVP: (\d\.\d{8})\r\n)");
  ASSERT_TRUE(std::regex_match(line, m, form)) << line;
  const std::string qvid = m[1];
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08X", Crc32(mail + std::string(1, '\0')));
  EXPECT_EQ(m[2].str(), crc) << "checksum covers the received text and one NUL";
  const double p = std::stod(m[3]);
  const std::string folder = p > 0.9 ? "spam" : "good";
  EXPECT_EQ(ReadFile(d.root() + "alice/" + folder + "/" + qvid),
            "From: a@example.org\r\nSubject: hello there\r\n\r\nsome body text\r\n..two dots\r\n");
  // Nothing but the saved mail lands in the folders.
  EXPECT_EQ(ListFiles(d.root() + "alice/good").size() + ListFiles(d.root() + "alice/spam").size(), 1u);
  EXPECT_TRUE(d.WaitForLog("Message saved: " + qvid));

  // The mailbox's reply mode outlives the connection.
  EXPECT_EQ(c.Command("QUIT"), "+OK Goodbye!\r\n");
  Client c2;
  Open(c2, d);
  ASSERT_EQ(c2.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
  SendMail(c2, "Subject: again\r\n\r\nbody\r\n");
  EXPECT_EQ(c2.ReadLine().rfind("+OK QVID: ", 0), 0u);
}

TEST_F(ServerE2E, RevisedModeReturnsTaggedMail) {
  ASSERT_TRUE(d.Start()) << d.Log();
  Client c;
  Open(c, d);
  ASSERT_EQ(c.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
  SendMail(c, "Subject: lunch\r\nMessage-ID: <x@y>\r\n\r\nsee you at noon\r\n");
  std::string revised = c.ReadUntilDot();
  ASSERT_FALSE(revised.empty());
  std::regex form(
      "Subject: lunch\r\nMessage-ID: <([^>]+)>\r\nX-QuorvaneID: <([^>]+)>\r\n"
      "X-Quorvane: <GOOD (\\d\\.\\d{8})>\r\n\r\nsee you at noon\r\n\\.\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(revised, m, form)) << revised;
  EXPECT_EQ(m[1].str(), m[2].str());
  EXPECT_EQ(ListFiles(d.root() + "alice/good"), std::vector<std::string>{m[2].str()});
  // The saved copy carries no tags.
  EXPECT_EQ(ReadFile(d.root() + "alice/good/" + m[2].str()),
            "Subject: lunch\r\nMessage-ID: <x@y>\r\n\r\nsee you at noon\r\n");
  EXPECT_EQ(c.Command("QUIT"), "+OK Goodbye!\r\n");
}

TEST_F(ServerE2E, BusyMailboxIsFreedByQuit) {
  ASSERT_TRUE(d.Start()) << d.Log();
  Client first, second;
  Open(first, d);
  Open(second, d);
  ASSERT_EQ(first.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
  ASSERT_EQ(second.Command("CRTE carol"), "+OK Mailbox ready.\r\n");
  EXPECT_EQ(second.Command("MBOX alice"), "-ERR Mailbox is busy.\r\n");
  // The failed MBOX released carol: the second connection has no mailbox now.
  EXPECT_EQ(second.Command("DATA"), "-ERR No mailbox selected.\r\n");
  EXPECT_EQ(first.Command("QUIT"), "+OK Goodbye!\r\n");
  ASSERT_TRUE(first.WaitClosed());
  EXPECT_EQ(second.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
}

TEST(ServerE2ELimits, OversizedMailAndOverlongLineCloseWithoutReply) {
  Daemon d(qvaetest::Settings{{"MAXMSGSIZE", "1"}});
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  ASSERT_TRUE(d.Start()) << d.Log();

  Client big;
  Open(big, d);
  ASSERT_EQ(big.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
  ASSERT_EQ(big.Command("DATA"), "+OK Go ahead, end with <.>+<CR>+<LF> on a clean line.\r\n");
  const std::string line(98, 'a');
  for (int i = 0; i < 12; ++i) big.Send(line + "\r\n");  // 1200 bytes > 1024
  EXPECT_TRUE(big.WaitClosed());
  EXPECT_TRUE(d.WaitForLog("Connection Dropped: Message Too Long"));

  Client longline;
  Open(longline, d);
  longline.Send(std::string(4095, 'x') + "\r\n");
  EXPECT_TRUE(longline.WaitClosed());

  // The daemon still serves, and the dropped connection released the mailbox.
  Client next;
  Open(next, d);
  EXPECT_EQ(next.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
  EXPECT_TRUE(ListFiles(d.root() + "alice/good").empty());
}

TEST(ServerE2EGary, ScoresAgainstLinkedCommonMailbox) {
  Daemon d(qvaetest::Settings{{"APPROACH", "GARY"}});
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  ASSERT_TRUE(MakeMailbox(d.root(), "common"));
  // The shared corpus knows the offer words as spam and the lunch words as good.
  for (int i = 0; i < 5; ++i) {
    qvaetest::WriteFile(d.root() + "common/spam/s" + std::to_string(i),
                        "Subject: cheap pills\r\n\r\ncheap pills viagra offer now\r\n");
    qvaetest::WriteFile(d.root() + "common/good/g" + std::to_string(i),
                        "Subject: lunch\r\n\r\nmeeting agenda lunch tomorrow\r\n");
  }
  ASSERT_TRUE(d.Start()) << d.Log();
  EXPECT_NE(d.Log().find("(common)\nGOOD: 5\nSPAM: 5"), std::string::npos) << d.Log();
  Client c;
  Open(c, d);
  ASSERT_EQ(c.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
  ASSERT_EQ(c.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
  SendMail(c, "Subject: cheap pills\r\n\r\ncheap pills viagra offer now\r\n");
  std::string spam = c.ReadLine();
  SendMail(c, "Subject: lunch\r\n\r\nmeeting agenda lunch tomorrow\r\n");
  std::string good = c.ReadLine();
  auto prob = [](const std::string& l) { return std::stod(l.substr(l.find("QVP: ") + 5)); };
  ASSERT_NE(spam.find("QVP: "), std::string::npos) << spam;
  ASSERT_NE(good.find("QVP: "), std::string::npos) << good;
  EXPECT_GT(prob(spam), 0.5) << spam;
  EXPECT_LT(prob(good), 0.5) << good;
}

// With TOKENIZER=MIME the saved mails are counted as decoded text at load, a
// mail sent in another transfer encoding meets the same words, and a
// hostile structure is answered like any other mail.
TEST(ServerE2EGary, MimeWordsMeetTheSameTextInAnyEncoding) {
  Daemon d(qvaetest::Settings{{"APPROACH", "GARY"}, {"TOKENIZER", "MIME"}, {"D_MINDEVIATION", "0.1"}});
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  ASSERT_TRUE(MakeMailbox(d.root(), "common"));
  for (int i = 0; i < 5; ++i) {
    // "cheap pills viagra offer now", base64.
    qvaetest::WriteFile(d.root() + "common/spam/s" + std::to_string(i),
                        "Subject: x\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                        "Y2hlYXAgcGlsbHMgdmlhZ3JhIG9mZmVyIG5vdw==\r\n");
    qvaetest::WriteFile(d.root() + "common/good/g" + std::to_string(i),
                        "Subject: x\r\n\r\nmeeting agenda lunch tomorrow\r\n");
  }
  ASSERT_TRUE(d.Start()) << d.Log();
  Client c;
  Open(c, d);
  ASSERT_EQ(c.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
  ASSERT_EQ(c.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
  auto prob = [](const std::string& l) { return std::stod(l.substr(l.find("QVP: ") + 5)); };
  SendMail(c,
           "Subject: x\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
           "cheap pil=\r\nls viagra offer now\r\n");
  const std::string spam = c.ReadLine();
  ASSERT_NE(spam.find("QVP: "), std::string::npos) << spam;
  EXPECT_GT(prob(spam), 0.9) << spam;
  std::string nested = "Subject: deep\r\n";
  for (int k = 0; k < 300; ++k) {
    nested += "Content-Type: multipart/mixed; boundary=b" + std::to_string(k) + "\r\n\r\n--b" +
              std::to_string(k) + "\r\n";
  }
  SendMail(c, nested + "\r\nmeeting agenda\r\n");
  const std::string deep = c.ReadLine();
  EXPECT_NE(deep.find("QVP: "), std::string::npos) << deep;
  EXPECT_EQ(c.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
}

// Names are encoded exactly as written for MBOX and trimmed for CRTE; only an
// encoded name longer than its 127-character field is refused.
TEST_F(ServerE2E, MailboxNamesAreTakenAsWritten) {
  ASSERT_TRUE(d.Start()) << d.Log();
  Client c;
  Open(c, d);
  const std::string letters(49, 'q');  // 49 characters encoded
  const std::string dots42(42, '.');   // 126 characters encoded
  struct Case {
    std::string line;
    const char* reply;
  } cases[] = {
      {"CRTE  x ", "+OK Mailbox ready.\r\n"},
      {"MBOX  x", "-ERR Mailbox not available, create with CRTE.\r\n"},
      {"MBOX x", "+OK Mailbox ready.\r\n"},
      {"CRTE a  b", "+OK Mailbox ready.\r\n"},
      {"MBOX a  b", "-ERR Mailbox not available, create with CRTE.\r\n"},
      {"MBOX a b", "+OK Mailbox ready.\r\n"},
      {"CRTE " + letters, "+OK Mailbox ready.\r\n"},
      {"MBOX " + letters, "+OK Mailbox ready.\r\n"},
      {"CRTE " + dots42, "+OK Mailbox ready.\r\n"},
      {"CRTE " + dots42 + ".", "-ERR Mailbox name too long.\r\n"},
      {"MBOX " + dots42 + ".", "-ERR Mailbox name too long.\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(c.Command(k.line), k.reply);
  }
  std::string encodeddots;
  for (int i = 0; i < 42; ++i) encodeddots += "%2E";
  for (const std::string& dir : {std::string("x"), std::string("a%20b"), letters, encodeddots}) {
    struct stat st {};
    EXPECT_EQ(stat((d.root() + dir + "/spam").c_str(), &st), 0) << dir;
  }
}

// A slot serves the one directory whose name it holds, byte for byte: a
// directory that differs in case has no slot of its own until it is made
// with CRTE; a directory without a slot is refused and releases the
// selection, and CRTE moves the selection to the new mailbox.
TEST_F(ServerE2E, SelectionByExactNameLateDirectoriesAndCrte) {
  ASSERT_TRUE(MakeMailbox(d.root(), "sales"));
  ASSERT_TRUE(d.Start()) << d.Log();
  ASSERT_TRUE(MakeMailbox(d.root(), "Sales"));
  ASSERT_TRUE(MakeMailbox(d.root(), "late"));

  Client a, b, probe;
  Open(a, d);
  Open(b, d);
  Open(probe, d);
  ASSERT_EQ(a.Command("MBOX sales"), "+OK Mailbox ready.\r\n");
  EXPECT_EQ(b.Command("MBOX Sales"), "-ERR No free mailbox slot.\r\n") << "Sales is not sales";
  ASSERT_EQ(a.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
  InfoLine r = Analyse(a, "Subject: q\r\n\r\nquarterly figures\r\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.tag, "sale");
  EXPECT_EQ(ListFiles(d.root() + "sales/good").size() + ListFiles(d.root() + "sales/spam").size(), 1u);
  EXPECT_TRUE(ListFiles(d.root() + "Sales/good").empty());

  ASSERT_EQ(b.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
  EXPECT_EQ(b.Command("MBOX late"), "-ERR No free mailbox slot.\r\n");
  EXPECT_EQ(b.Command("DATA"), "-ERR No mailbox selected.\r\n");
  EXPECT_EQ(probe.Command("MBOX alice"), "+OK Mailbox ready.\r\n") << "the failed MBOX released alice";

  ASSERT_EQ(probe.Command("CRTE fresh"), "+OK Mailbox ready.\r\n");
  EXPECT_EQ(b.Command("MBOX alice"), "+OK Mailbox ready.\r\n") << "CRTE released alice";
  EXPECT_EQ(b.Command("MBOX fresh"), "-ERR Mailbox is busy.\r\n") << "CRTE selected fresh";
}

// The QVID: local time to the millisecond, CRC-32 of the received text and
// its NUL, and the first four characters of the encoded name padded from
// "1234". The loader shows a name decoded, its "%" kept through the log.
TEST_F(ServerE2E, QvidTimeChecksumAndMailboxTag) {
  ASSERT_TRUE(MakeMailbox(d.root(), "a%25%25b"));  // the mailbox "a%%b"
  qvaetest::WriteFile(d.root() + "a%25%25b/good/g1", "Subject: one\r\n\r\nfirst\r\n");
  qvaetest::WriteFile(d.root() + "a%25%25b/good/g2", "Subject: two\r\n\r\nsecond\r\n");
  qvaetest::WriteFile(d.root() + "a%25%25b/spam/s1", "Subject: three\r\n\r\nthird\r\n");
  ASSERT_TRUE(d.Start()) << d.Log();
  EXPECT_TRUE(std::regex_search(
      d.Log(),
      std::regex(R"(DoLoadSlot\(TID=[0-9A-F]{8}\): Finished Loading SLOT [01] \(a%%b\)\nGOOD: 2\nSPAM: 1)")))
      << d.Log();

  Client c;
  Open(c, d);
  struct Case {
    const char* select;
    const char* tag;
  } cases[] = {
      {"CRTE ab", "ab34"},   {"CRTE x", "x234"},     {"CRTE a@b", "a%40"},
      {"MBOX a%%b", "a%25"}, {"MBOX alice", "alic"},
  };
  const std::string mail = "Subject: Tag  test \r\n\r\nline with trailing blanks  \r\n";
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08X", Crc32(mail + std::string(1, '\0')));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.select);
    ASSERT_EQ(c.Command(k.select), "+OK Mailbox ready.\r\n");
    ASSERT_EQ(c.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
    const std::string before = LocalStamp();
    InfoLine r = Analyse(c, mail);
    const std::string after = LocalStamp();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.tag, k.tag);
    EXPECT_EQ(r.crc, crc);
    EXPECT_LE(before, r.when);
    EXPECT_LE(r.when, after);
    EXPECT_TRUE(d.WaitForLog("Message saved: " + r.qvid + "\n")) << d.Log();
  }
}

// THRESHOLD decides the folder (p equal to it is good), while the log's
// label compares with 0.9; an empty mail is checksummed as empty and saved
// as the filler header.
TEST(ServerE2EThreshold, FolderByThresholdLabelByFixedValue) {
  Daemon d(qvaetest::Settings{{"THRESHOLD", "0.5"}});
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  for (int i = 0; i < 5; ++i) {
    qvaetest::WriteFile(d.root() + "alice/spam/s" + std::to_string(i), "viagra\r\n");
    qvaetest::WriteFile(d.root() + "alice/good/g" + std::to_string(i), "meeting\r\n");
  }
  ASSERT_TRUE(d.Start()) << d.Log();
  Client c;
  Open(c, d);
  ASSERT_EQ(c.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
  ASSERT_EQ(c.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");

  InfoLine empty = Analyse(c, "");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.p, 0.5);
  EXPECT_EQ(empty.crc, "00000000");
  EXPECT_EQ(ReadFile(d.root() + "alice/good/" + empty.qvid), "X-Filler: Null Message\r\n");
  EXPECT_TRUE(d.WaitForLog("Probability of mail being spam: 0.50000000 (GOOD)"));

  // One spam word against nine unknown ones lands between the two limits.
  InfoLine mid = Analyse(c, "viagra one two three four five six seven eight nine\r\n");
  ASSERT_TRUE(mid.ok);
  ASSERT_GT(mid.p, 0.5);
  ASSERT_LE(mid.p, 0.9);
  EXPECT_NE(mid.qvid, empty.qvid);
  EXPECT_EQ(ListFiles(d.root() + "alice/spam").size(), 6u);
  EXPECT_FALSE(ReadFile(d.root() + "alice/spam/" + mid.qvid).empty());
  char label[96];
  std::snprintf(label, sizeof label, "Probability of mail being spam: %.8f (GOOD)", mid.p);
  EXPECT_TRUE(d.WaitForLog(label)) << d.Log();
}

// A command sent right behind the end line is answered, after an INFO line
// and after a revised mail alike.
TEST_F(ServerE2E, CommandPipelinedBehindEndLine) {
  ASSERT_TRUE(d.Start()) << d.Log();
  Client c;
  Open(c, d);
  ASSERT_EQ(c.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
  ASSERT_EQ(c.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
  ASSERT_EQ(c.Command("DATA"), "+OK Go ahead, end with <.>+<CR>+<LF> on a clean line.\r\n");
  ASSERT_TRUE(c.Send("Subject: a\r\n\r\nfirst\r\n"));
  ASSERT_TRUE(c.Send(".\r\nRPLY RVSD\r\n"));
  EXPECT_TRUE(ParseInfo(c.ReadLine()).ok);
  EXPECT_EQ(c.ReadLine(), "+OK Revised reply will be sent.\r\n");

  ASSERT_EQ(c.Command("DATA"), "+OK Go ahead, end with <.>+<CR>+<LF> on a clean line.\r\n");
  ASSERT_TRUE(c.Send("Subject: b\r\n\r\nsecond\r\n"));
  ASSERT_TRUE(c.Send(".\r\nRPLY INFO\r\n"));
  EXPECT_NE(c.ReadUntilDot().find("X-QuorvaneID: <"), std::string::npos);
  EXPECT_EQ(c.ReadLine(), "+OK Information only will be sent.\r\n");
  EXPECT_EQ(c.Command("QUIT"), "+OK Goodbye!\r\n");
}

// A mail that cannot be saved is answered all the same, logged, leaves no
// file behind and is not counted: the same mail scores the same until it
// is saved, and differently once it is.
TEST_F(ServerE2E, UnsavableMailIsAnsweredButNotCounted) {
  ASSERT_TRUE(d.Start()) << d.Log();
  ASSERT_EQ(rmdir((d.root() + "alice/good").c_str()), 0);
  Client c;
  Open(c, d);
  ASSERT_EQ(c.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
  ASSERT_EQ(c.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
  const std::string mail = "hello world\r\n";

  InfoLine lost1 = Analyse(c, mail);
  InfoLine lost2 = Analyse(c, mail);
  ASSERT_TRUE(lost1.ok && lost2.ok);
  ASSERT_LE(lost1.p, 0.9) << "a good verdict, bound for the missing folder";
  EXPECT_TRUE(d.WaitForLog("SaveMessageFile(): Unable to save message " + lost1.qvid)) << d.Log();
  EXPECT_EQ(d.Log().find("Message saved: " + lost1.qvid), std::string::npos);
  EXPECT_EQ(lost2.p, lost1.p) << "the unsaved mail was counted in";
  EXPECT_TRUE(ListFiles(d.root() + "alice").empty()) << "a temporary file was left behind";
  EXPECT_TRUE(ListFiles(d.root() + "alice/spam").empty());

  ASSERT_EQ(mkdir((d.root() + "alice/good").c_str(), 0755), 0);
  InfoLine saved = Analyse(c, mail);
  ASSERT_TRUE(saved.ok);
  EXPECT_EQ(saved.p, lost1.p);
  EXPECT_EQ(ListFiles(d.root() + "alice/good"), std::vector<std::string>{saved.qvid});
  InfoLine after = Analyse(c, mail);
  EXPECT_NE(after.p, lost1.p) << "a saved mail is counted in";
}

// CRTE commands at the same moment: distinct names take distinct slots,
// and of two CRTEs of one name exactly one creates the mailbox.
TEST_F(ServerE2E, ConcurrentCreationsNeverShareASlot) {
  ASSERT_TRUE(d.Start()) << d.Log();
  constexpr int kCreators = 8;
  std::vector<std::unique_ptr<Client>> creators;
  for (int i = 0; i < kCreators; ++i) {
    creators.push_back(std::make_unique<Client>());
    Open(*creators.back(), d);
  }
  for (int i = 0; i < kCreators; ++i) creators[i]->SendLine("CRTE m" + std::to_string(i));
  for (int i = 0; i < kCreators; ++i) {
    SCOPED_TRACE(i);
    Client& c = *creators[i];
    ASSERT_EQ(c.ReadLine(), "+OK Mailbox ready.\r\n");
    ASSERT_EQ(c.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
    InfoLine r = Analyse(c, "Subject: s\r\n\r\nbody\r\n");
    EXPECT_EQ(r.tag, "m" + std::to_string(i) + "34") << "the slot held is the mailbox created";
  }
  Client probe;
  Open(probe, d);
  for (int i = 0; i < kCreators; ++i) {
    EXPECT_EQ(probe.Command("MBOX m" + std::to_string(i)), "-ERR Mailbox is busy.\r\n") << i;
  }

  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Client x, y;
    Open(x, d);
    Open(y, d);
    const std::string line = "CRTE dup" + std::to_string(round) + "\r\n";
    x.Send(line);
    y.Send(line);
    std::vector<std::string> replies = {x.ReadLine(), y.ReadLine()};
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies,
              (std::vector<std::string>{"+OK Mailbox ready.\r\n", "-ERR Mailbox already exists.\r\n"}));
  }
}

// MAXCONN: a client over the cap gets one busy line and is closed; a
// connection that ends makes room at once.
TEST(ServerE2EMaxconn, ClientOverTheCapIsRefused) {
  Daemon d(qvaetest::Settings{{"MAXCONN", "2"}});
  ASSERT_TRUE(d.Start()) << d.Log();
  // The root holds no mailbox, which the loader reports as it ends.
  EXPECT_TRUE(std::regex_search(
      d.Log(), std::regex(R"(DoLoadSlot\(TID=[0-9A-F]{8}\): Can't open path )" + d.root() + "\n")))
      << d.Log();
  const std::string busy = "-ERR Server busy, too many connections.\r\n";
  // The harness's start-up probe may still count for a moment.
  auto connect = [&](Client& c) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (!c.Connect(d.port())) return std::string();
      std::string first = c.ReadLine();
      if (first != busy) return first;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return busy;
  };
  Client first, second, third, fourth;
  ASSERT_EQ(connect(first), kGreeting);
  ASSERT_EQ(connect(second), kGreeting);
  ASSERT_TRUE(third.Connect(d.port()));
  EXPECT_EQ(third.ReadLine(), busy);
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_EQ(first.Command("QUIT"), "+OK Goodbye!\r\n");
  ASSERT_TRUE(first.WaitClosed());
  ASSERT_TRUE(fourth.Connect(d.port()));
  EXPECT_EQ(fourth.ReadLine(), kGreeting);
  EXPECT_EQ(second.Command("MBOX alice"), "-ERR Mailbox not available, create with CRTE.\r\n");
}

// MAXMSGSIZE counts the received bytes, CR LF included, against the limit
// in kilobytes; a limit too large for 32 bits does not wrap into a small one.
TEST(ServerE2ELimits, MailSizeLimitBoundary) {
  struct Case {
    const char* maxmsgsize;
    size_t size;
    bool answered;
  } cases[] = {
      {"1", 1024, true},
      {"1", 1025, false},
      {"4194305", 2000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.maxmsgsize) + " KB, mail of " + std::to_string(k.size));
    Daemon d(qvaetest::Settings{{"MAXMSGSIZE", k.maxmsgsize}});
    ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
    ASSERT_TRUE(d.Start()) << d.Log();
    Client c;
    Open(c, d);
    ASSERT_EQ(c.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
    ASSERT_EQ(c.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
    ASSERT_EQ(c.Command("DATA"), "+OK Go ahead, end with <.>+<CR>+<LF> on a clean line.\r\n");
    c.Send(MailOfSize(k.size) + ".\r\n");
    if (k.answered) {
      EXPECT_TRUE(ParseInfo(c.ReadLine()).ok);
    } else {
      EXPECT_TRUE(c.WaitClosed());
      EXPECT_TRUE(d.WaitForLog("Connection Dropped: Message Too Long"));
    }
  }
}

}  // namespace

namespace {

// The harness must leave nothing running even when a test program dies
// without stopping its daemon.
TEST(ServerE2EHarness, DaemonDiesWithTheTestProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    auto* d = new Daemon();  // never stopped: the process just ends
    int pid = d->Start() ? d->pid() : -1;
    (void)!write(fds[1], &pid, sizeof pid);
    _exit(0);
  }
  close(fds[1]);
  int pid = -1;
  ASSERT_EQ(read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  ASSERT_GT(pid, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!gone) kill(pid, SIGKILL);
  EXPECT_TRUE(gone) << "daemon " << pid << " outlived the process that started it";
}

}  // namespace
