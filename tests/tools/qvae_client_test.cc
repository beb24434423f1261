// qvae-client against the real daemon: the mail must come back whole, the
// verdict must reach the exit code, and no failure may lose the mail.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/daemon_harness.h"

namespace {

using qvaetest::Daemon;
using qvaetest::MakeMailbox;
using qvaetest::ProgramPath;
using qvaetest::RunResult;
using qvaetest::WriteFile;

const std::string kSpamWords = "cheap pills viagra casino winner offer";
const std::string kGoodWords = "meeting agenda minutes project lunch tomorrow";

// A daemon whose mailbox "alice" has learnt the two vocabularies.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
    for (int i = 0; i < 6; ++i) {
      const std::string n = std::to_string(i);
      WriteFile(d.root() + "alice/spam/s" + n, "Subject: " + kSpamWords + "\r\n\r\n" + kSpamWords + "\r\n");
      WriteFile(d.root() + "alice/good/g" + n, "Subject: " + kGoodWords + "\r\n\r\n" + kGoodWords + "\r\n");
    }
    ASSERT_TRUE(d.Start()) << d.Log();
  }

  RunResult Client(std::vector<std::string> args, const std::string& mail) {
    std::vector<std::string> argv = {ProgramPath("qvae-client"), "-p", std::to_string(d.port()), "-t", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return qvaetest::Run(argv, mail);
  }

  Daemon d;
};

TEST_F(ClientTest, DotLinesComeBackWhole) {
  const std::string mail =
      "Subject: dots\nFrom: a@b\n\nfirst\n.\n..\n. \n.x\nlast line\n";
  RunResult r = Client({"alice"}, mail);
  ASSERT_EQ(r.status, 0) << r.err;
  // Every body line survives, normalised (the trailing blank of ". " goes).
  EXPECT_NE(r.out.find("\n\nfirst\n.\n..\n.\n.x\nlast line\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("Subject: dots\nFrom: a@b\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nX-QuorvaneID: <"), std::string::npos);
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << "LF in, LF out";
}

TEST_F(ClientTest, CrLfInputKeepsCrLf) {
  RunResult r = Client({"alice"}, "Subject: x\r\n\r\nbody\r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\r\n\r\nbody\r\n"), std::string::npos) << r.out;
}

TEST_F(ClientTest, VerdictReachesInfoLineAndExitCode) {
  struct Case {
    std::string body;
    int code;
    const char* verdict;
  } cases[] = {{kSpamWords, 1, "SPAM"}, {kGoodWords, 0, "GOOD"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    const std::string mail = "Subject: " + c.body + "\n\n" + c.body + "\n";
    RunResult info = Client({"-i", "-E", "alice"}, mail);
    EXPECT_EQ(info.status, c.code) << info.err;
    EXPECT_TRUE(info.out.rfind("QVID: ", 0) == 0 && info.out.find(" QVP: ") != std::string::npos &&
                std::count(info.out.begin(), info.out.end(), '\n') == 1)
        << info.out;
    RunResult revised = Client({"--exit-code", "alice"}, mail);
    EXPECT_EQ(revised.status, c.code) << revised.err;
    EXPECT_NE(revised.out.find(std::string("X-Quorvane: <") + c.verdict), std::string::npos) << revised.out;
  }
}

TEST_F(ClientTest, MailWithoutFinalLineEnd) {
  RunResult r = Client({"alice"}, "Subject: short\n\nno line end");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n\nno line end\n"), std::string::npos) << r.out;
}

TEST_F(ClientTest, CreateMakesMissingMailbox) {
  const std::string mail = "Subject: hi\n\nhello\n";
  RunResult missing = Client({"-E", "nobody"}, mail);
  EXPECT_EQ(missing.status, 75);
  EXPECT_EQ(missing.out, mail);
  RunResult created = Client({"--create", "-E", "nobody"}, mail);
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.out.find("X-QuorvaneID: <"), std::string::npos);
}

TEST_F(ClientTest, StoppedDaemonPassesMailThroughUnchanged) {
  d.Stop();
  const std::string mail = "Subject: keep me\r\n\r\nbody\n.\nmore";  // mixed ends, final line open
  struct Case {
    std::vector<std::string> flags;
    int status;
  } cases[] = {{{}, 0}, {{"-E"}, 75}, {{"-i", "--exit-code"}, 75}};
  for (const Case& c : cases) {
    std::vector<std::string> args = c.flags;
    args.push_back("alice");
    RunResult r = Client(args, mail);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, mail);
    EXPECT_NE(r.err.find("qvae-client: "), std::string::npos);
  }
}

TEST(ClientUsage, BadArgumentsAreRefused) {
  RunResult r = qvaetest::Run({ProgramPath("qvae-client"), "-t", "x", "box"}, "");
  EXPECT_EQ(r.status, 64);
  RunResult none = qvaetest::Run({ProgramPath("qvae-client")}, "");
  EXPECT_EQ(none.status, 64);
}

}  // namespace
