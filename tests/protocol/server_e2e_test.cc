// End-to-end tests of the daemon: a real qvae process on a loopback port of
// its own, with its own settings file and mailbox root, spoken to over TCP.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <string>
#include <thread>

#include "tests/support/daemon_harness.h"

namespace {

using qvaetest::Client;
using qvaetest::Daemon;
using qvaetest::ListFiles;
using qvaetest::MakeMailbox;
using qvaetest::ReadFile;

const char kGreeting[] = "+OK Quorvane Analysis Engine (QVAE) v1.0 READY.\r\n";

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

class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  }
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
  std::regex form(R"(\+OK QVID: (\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d{3}-([0-9A-F]{8})-alic) QVP: (\d\.\d{8})\r\n)");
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

}  // namespace
