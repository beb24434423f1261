// The procmail and maildrop recipes of contrib/, run by the real programs on
// a temporary home against a real daemon: every mail lands in ~/Maildir,
// spam in its Junk folder, and each is the mail sent plus the client's marks.
// With the daemon stopped, mail is still delivered, unchanged. Given the
// envelope, only the user's own returned mail keeps its marks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/contrib/recipe_support.h"
#include "tests/support/daemon_harness.h"

namespace {

using qvaetest::Daemon;
using qvaetest::MailSet;
using qvaetest::Marks;
using qvaetest::RunResult;
using qvaetest::SampleMail;
using qvaetest::TempDir;

// How one delivery agent is set up on a home and run for one mail.
struct Agent {
  const char* name;
  const char* program;
  // Installs the recipe into `home` with the client at `client`; returns the
  // command that delivers one mail on standard input.
  std::vector<std::string> (*install)(const std::string& home, const std::string& client);
  // The command with an envelope sender and recipient, given the way the
  // recipe's comment tells a site to give them.
  std::vector<std::string> (*envelope)(std::vector<std::string> command, const std::string& sender,
                                       const std::string& recipient);
  // procmail adds one line feed to the output of a filter recipe unless the
  // mail already ends with an empty line (procmail 3.23 does so for any
  // filter, `| cat` included).
  bool filter_adds_empty_line;
};

// procmail runs as root here, where it would take the home directory from
// the password file and touch the system mailbox; -m with the rcfile named
// keeps it to the recipe, with HOME and LOGNAME given.
std::vector<std::string> InstallProcmail(const std::string& home, const std::string& client) {
  const std::string rc = home + "/.procmailrc";
  if (!qvaetest::InstallRecipe("procmail/procmailrc", rc, {{"/usr/local/bin/qvae-client", client}}))
    return {};
  return {"/usr/bin/procmail", "-m", "HOME=" + home, "LOGNAME=alice", rc};
}

// maildrop takes HOME from the password file whatever the environment says;
// a small filter sets the variables and includes the recipe unchanged.
std::vector<std::string> InstallMaildrop(const std::string& home, const std::string& client) {
  const std::string rc = home + "/.mailfilter";
  const std::string outer = home + "/test.mailfilter";
  if (!qvaetest::InstallRecipe("maildrop/mailfilter", rc, {{"/usr/local/bin/qvae-client", client}}) ||
      !qvaetest::WriteFile(outer, "HOME=\"" + home + "\"\nLOGNAME=\"alice\"\ninclude \"" + rc + "\"\n") ||
      chmod(rc.c_str(), 0600) != 0 || chmod(outer.c_str(), 0600) != 0) {
    return {};
  }
  return {"/usr/bin/maildrop", outer};
}

// Postfix's local(8) hands procmail the envelope in its environment.
std::vector<std::string> ProcmailEnvelope(std::vector<std::string> command, const std::string& sender,
                                          const std::string& recipient) {
  command.insert(command.end() - 1, {"SENDER=" + sender, "RECIPIENT=" + recipient});
  return command;
}

// maildrop -f SENDER FILTER RECIPIENT.
std::vector<std::string> MaildropEnvelope(std::vector<std::string> command, const std::string& sender,
                                          const std::string& recipient) {
  command.insert(command.end() - 1, {"-f", sender});
  command.push_back(recipient);
  return command;
}

void PrintTo(const Agent& agent, std::ostream* os) { *os << agent.name; }

const Agent kAgents[] = {
    {"procmail", "/usr/bin/procmail", InstallProcmail, ProcmailEnvelope, true},
    {"maildrop", "/usr/bin/maildrop", InstallMaildrop, MaildropEnvelope, false},
};

// A delivery agent ends a mail that has no final line end with one; that
// byte is the agent's, not the client's, and so is procmail's empty line.
std::string AsDelivered(const Agent& agent, const std::string& sent) {
  const bool ends_empty = sent.size() >= 2 && sent.compare(sent.size() - 2, 2, "\n\n") == 0;
  if (agent.filter_adds_empty_line) return ends_empty ? sent : sent + "\n";
  return !sent.empty() && sent.back() != '\n' ? sent + "\n" : sent;
}

class LocalRecipeTest : public ::testing::TestWithParam<Agent> {
 protected:
  void SetUp() override {
    if (!qvaetest::Executable(GetParam().program)) {
      GTEST_SKIP() << GetParam().program << " is not installed (Debian package " << GetParam().name
                   << "); CI installs it";
    }
    set_ = qvaetest::SampleMails(12, 60);
    ASSERT_TRUE(qvaetest::SeedMailbox(d_.root(), "alice", set_));
    ASSERT_TRUE(d_.Start()) << d_.Log();
    client_ = qvaetest::ClientShim(tmp_.path(), d_.port());
    ASSERT_FALSE(client_.empty());
    home_ = tmp_.path() + "/home";
    ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
    command_ = GetParam().install(home_, client_);
    ASSERT_FALSE(command_.empty()) << "recipe not installed";
  }

  // Delivers one mail and returns the file it became, with the folder it
  // landed in ("" for the inbox, ".Junk" for Junk).
  std::pair<std::string, std::string> Deliver(const SampleMail& m,
                                              const std::vector<std::string>& command = {}) {
    const std::vector<std::string> inbox_before = qvaetest::MaildirMails(home_ + "/Maildir");
    const std::vector<std::string> junk_before = qvaetest::MaildirMails(home_ + "/Maildir/.Junk");
    RunResult r = qvaetest::Run(command.empty() ? command_ : command, m.text);
    EXPECT_EQ(r.status, 0) << m.name << ": " << r.err;
    std::vector<std::string> inbox = qvaetest::MaildirMails(home_ + "/Maildir");
    std::vector<std::string> junk = qvaetest::MaildirMails(home_ + "/Maildir/.Junk");
    std::vector<std::string> added;
    std::string folder;
    for (auto [before, after, name] :
         {std::tuple{&inbox_before, &inbox, ""}, {&junk_before, &junk, ".Junk"}}) {
      std::multiset<std::string> old(before->begin(), before->end());
      for (const std::string& mail : *after) {
        auto it = old.find(mail);
        if (it != old.end()) {
          old.erase(it);
        } else {
          added.push_back(mail);
          folder = name;
        }
      }
    }
    EXPECT_EQ(added.size(), 1u) << m.name << ": one delivered file expected; " << r.err;
    return {added.empty() ? std::string() : added.front(), folder};
  }

  Daemon d_;
  TempDir tmp_;
  MailSet set_;
  std::string client_, home_;
  std::vector<std::string> command_;
};

TEST_P(LocalRecipeTest, EveryMailDeliveredSpamIntoJunkBytesKept) {
  int spam = 0, good = 0;
  for (const SampleMail& m : set_.mails) {
    SCOPED_TRACE(m.name);
    auto [file, folder] = Deliver(m);
    Marks marks;
    const std::string plain = qvaetest::StripMarks(file, &marks);
    ASSERT_TRUE(marks.found) << file.substr(0, 2000);
    EXPECT_EQ(folder, marks.spam ? ".Junk" : "") << "spam goes to Junk, good mail to the inbox";
    EXPECT_EQ(plain, AsDelivered(GetParam(), m.text)) << "delivered:\n" << file.substr(0, 3000);
    (marks.spam ? spam : good) += 1;
  }
  EXPECT_GT(spam, 0) << "no mail was judged spam: the Junk path went untried";
  EXPECT_GT(good, 0);
  // Each mail was analysed once, in the login's mailbox.
  const size_t saved = qvaetest::ListFiles(d_.root() + "alice/good").size() +
                       qvaetest::ListFiles(d_.root() + "alice/spam").size();
  EXPECT_EQ(saved, set_.train.size() + set_.mails.size());
  // Nothing went beside the maildir (a Junk folder in the home directory).
  EXPECT_FALSE(std::filesystem::exists(home_ + "/Junk"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.Junk"));
  // The folders a recipe makes hold the user's mail: the user's alone.
  for (const char* dir : {"/Maildir", "/Maildir/cur", "/Maildir/.Junk", "/Maildir/.Junk/new"}) {
    struct stat st {};
    ASSERT_EQ(stat((home_ + dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST_P(LocalRecipeTest, DaemonStoppedMailStillDeliveredUnchanged) {
  d_.Stop();
  for (const SampleMail& m : set_.mails) {
    SCOPED_TRACE(m.name);
    auto [file, folder] = Deliver(m);
    EXPECT_EQ(folder, "");
    EXPECT_EQ(file, AsDelivered(GetParam(), m.text));
  }
}

// With the envelope the recipe passes on: a stranger's mail carrying
// alice's marks and a forged verdict lands in the inbox with neither, and
// her saved mail stays; her own return is her correction.
TEST_P(LocalRecipeTest, OnlyTheUsersOwnMarksCount) {
  SampleMail good;
  for (const SampleMail& m : set_.mails) {
    if (!m.spammy) good = m;
  }
  ASSERT_FALSE(good.text.empty());
  const Agent& agent = GetParam();
  auto [hers, folder] = Deliver(good, agent.envelope(command_, "bob@example.test", "alice@example.test"));
  Marks mine;
  qvaetest::StripMarks(hers, &mine);
  ASSERT_TRUE(mine.found) << hers.substr(0, 2000);
  ASSERT_TRUE(std::filesystem::exists(d_.root() + "alice/good/" + mine.qvid));

  SampleMail stranger = good;
  // Her verdict first, where the daemon reads one; a forged one behind it.
  stranger.text = hers;
  stranger.text.insert(hers.find("\n\n") + 1, "X-QUORVANE: <SPAM 0.99999999>\n");
  std::string expected = hers;
  for (const std::string& mark : {"X-QuorvaneID: <" + mine.qvid + ">\n", std::string("X-Quorvane: <GOOD ")}) {
    const size_t at = expected.find(mark);
    ASSERT_NE(at, std::string::npos) << hers.substr(0, 2000);
    expected.erase(at, expected.find('\n', at) + 1 - at);
  }
  auto [copy, copy_folder] =
      Deliver(stranger, agent.envelope(command_, "mallory@elsewhere.test", "alice@example.test"));
  Marks fresh;
  EXPECT_EQ(copy_folder, "");
  EXPECT_EQ(qvaetest::StripMarks(copy, &fresh), AsDelivered(agent, expected)) << copy.substr(0, 3000);
  EXPECT_NE(fresh.qvid, mine.qvid);
  EXPECT_EQ(copy.find("0.99999999"), std::string::npos) << copy.substr(0, 3000);
  EXPECT_TRUE(std::filesystem::exists(d_.root() + "alice/good/" + mine.qvid));

  SampleMail own = good;
  own.text = hers;
  auto [notice, notice_folder] =
      Deliver(own, agent.envelope(command_, "alice@example.test", "alice@example.test"));
  EXPECT_NE(notice.find("Your message with QVID: " + mine.qvid + " originally marked"), std::string::npos)
      << notice.substr(0, 2000);
  EXPECT_TRUE(std::filesystem::exists(d_.root() + "alice/spam/" + mine.qvid));
}

// Her delivered mail forwarded as an attachment: a stranger's forward is
// a new mail, delivered as sent plus its own marks; hers corrects, and the
// notice is what she gets.
TEST_P(LocalRecipeTest, OnlyTheUsersOwnForwardCorrects) {
  SampleMail good;
  for (const SampleMail& m : set_.mails) {
    if (!m.spammy) good = m;
  }
  ASSERT_FALSE(good.text.empty());
  const Agent& agent = GetParam();
  auto [hers, folder] = Deliver(good, agent.envelope(command_, "bob@example.test", "alice@example.test"));
  Marks mine;
  qvaetest::StripMarks(hers, &mine);
  ASSERT_TRUE(mine.found) << hers.substr(0, 2000);
  ASSERT_TRUE(std::filesystem::exists(d_.root() + "alice/good/" + mine.qvid));

  SampleMail forward = good;
  forward.text =
      "From: alice@example.test\nTo: alice@example.test\nSubject: Fwd: misjudged\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"fw\"\n\n--fw\nContent-Type: text/plain\n\nThis is spam.\n"
      "--fw\nContent-Type: message/rfc822\n\n" +
      hers + "\n--fw--\n";
  auto [copy, copy_folder] =
      Deliver(forward, agent.envelope(command_, "mallory@elsewhere.test", "alice@example.test"));
  Marks fresh;
  EXPECT_EQ(qvaetest::StripMarks(copy, &fresh), AsDelivered(agent, forward.text)) << copy.substr(0, 3000);
  EXPECT_TRUE(fresh.found);
  EXPECT_NE(fresh.qvid, mine.qvid);
  EXPECT_TRUE(std::filesystem::exists(d_.root() + "alice/good/" + mine.qvid));

  auto [notice, notice_folder] =
      Deliver(forward, agent.envelope(command_, "alice@example.test", "alice@example.test"));
  EXPECT_NE(notice.find("Subject: Message Tag Correction: S P A M: misjudged\n"), std::string::npos)
      << notice.substr(0, 2000);
  EXPECT_NE(notice.find("Your message with QVID: " + mine.qvid + " originally marked"), std::string::npos)
      << notice.substr(0, 2000);
  EXPECT_TRUE(std::filesystem::exists(d_.root() + "alice/spam/" + mine.qvid));
  EXPECT_TRUE(d_.WaitForLog("Message Tag Corrected GOOD->SPAM")) << d_.Log();
}

// A field with an empty value is a header field like any other: the marks
// go after the last one, and an empty Subject is the one tagged, so the
// delivered mail has one Subject.
TEST_P(LocalRecipeTest, EmptyFieldsKeepTheMarksBelowAndOneSubject) {
  int spam = 0, good = 0;
  for (const SampleMail& m : set_.mails) {
    const size_t end = m.text.find("\n\n");
    if (end == std::string::npos || m.text.find('\r') < end) continue;
    SCOPED_TRACE(m.name);
    // The mail's header with its Subject emptied and an empty field last.
    std::string head = "\n" + m.text.substr(0, end + 1);
    const size_t subject = head.find("\nSubject:");
    if (subject != std::string::npos) {
      size_t stop = head.find('\n', subject + 1);
      while (stop + 1 < head.size() && (head[stop + 1] == ' ' || head[stop + 1] == '\t')) {
        stop = head.find('\n', stop + 1);
      }
      head.replace(subject, stop - subject, "\nSubject: ");
    } else {
      head += "Subject: \n";
    }
    head += "X-Keywords: \n";
    SampleMail variant = m;
    variant.text = head.substr(1) + m.text.substr(end + 1);

    auto [file, folder] = Deliver(variant);
    Marks marks;
    const std::string plain = qvaetest::StripMarks(file, &marks);
    ASSERT_TRUE(marks.found) << file.substr(0, 2000);
    const std::string header = file.substr(0, file.find("\n\n") + 1);
    const size_t keywords = header.find("\nX-Keywords: \n");
    ASSERT_NE(keywords, std::string::npos) << header;
    EXPECT_LT(keywords, header.find("\nX-QuorvaneID: ")) << header;
    EXPECT_LT(keywords, header.find("\nX-Quorvane: ")) << header;
    size_t subjects = 0;
    for (size_t at = header.find("\nSubject:"); at != std::string::npos;
         at = header.find("\nSubject:", at + 1)) {
      ++subjects;
    }
    EXPECT_EQ(subjects, 1u) << header;
    std::string expected = AsDelivered(GetParam(), variant.text);
    if (marks.spam) {
      EXPECT_NE(header.find("\nSubject: SPAM: <No Subject>\n"), std::string::npos) << header;
      // The tagged line is what the marks' reader takes off whole.
      expected.erase(expected.find("Subject: \n"), 10);
    }
    EXPECT_EQ(plain, expected) << file.substr(0, 3000);
    (marks.spam ? spam : good) += 1;
  }
  EXPECT_GT(spam, 0) << "no mail was judged spam: the empty Subject went untagged";
  EXPECT_GT(good, 0);
}

// procmail without -p, as Debian's mailbox_command runs it, has no SENDER
// or RECIPIENT: the recipe reads the envelope from the block Postfix's
// local(8) writes in front of the mail (From_ line, Return-Path,
// X-Original-To, Delivered-To) and from nothing else. Fields that look like
// the block anywhere else say nothing; her own address in the block is her
// correction.
using ProcmailEnvelopeTest = LocalRecipeTest;

TEST_P(ProcmailEnvelopeTest, OnlyTheDeliveryAgentsBlockGivesTheEnvelope) {
  SampleMail good;
  for (const SampleMail& m : set_.mails) {
    if (m.name == "signature") good = m;
  }
  ASSERT_FALSE(good.text.empty());
  auto [hers, folder] = Deliver(good);
  Marks mine;
  qvaetest::StripMarks(hers, &mine);
  ASSERT_TRUE(mine.found) << hers.substr(0, 2000);
  const std::string saved = d_.root() + "alice/good/" + mine.qvid;
  ASSERT_TRUE(std::filesystem::exists(saved));

  const std::string from_line = "From alice@example.test  Mon Dec 14 01:00:00 2026\n";
  const std::string received = "Received: from mx.elsewhere.test by mail.example.test;\n\tMon, 14 Dec 2026\n";
  struct Case {
    const char* name;
    std::string front;  // what stands in front of her delivered mail
  };
  const Case strangers[] = {
      {"a stranger's envelope, her address forged below Postfix's Received",
       "From mallory@elsewhere.test  Mon Dec 14 01:00:00 2026\nReturn-Path: <mallory@elsewhere.test>\n"
       "X-Original-To: alice@example.test\nDelivered-To: alice@example.test\n" +
           received + "Return-Path: <alice@example.test>\nDelivered-To: mallory@elsewhere.test\n"},
      {"no From_ line: the fields are the mail's own",
       "Return-Path: <alice@example.test>\nX-Original-To: alice@example.test\n"
       "Delivered-To: alice@example.test\n"},
      {"Delivered-To not in the block",
       from_line + "Return-Path: <alice@example.test>\n" + received + "Delivered-To: alice@example.test\n"},
      {"no Return-Path in the block", from_line + "Delivered-To: alice@example.test\n"},
  };
  for (const Case& c : strangers) {
    SCOPED_TRACE(c.name);
    SampleMail m = good;
    m.text = c.front + hers;
    auto [copy, copy_folder] = Deliver(m);
    Marks fresh;
    qvaetest::StripMarks(copy, &fresh);
    EXPECT_TRUE(fresh.found) << copy.substr(0, 2000);
    EXPECT_NE(fresh.qvid, mine.qvid) << "analysed as a new mail";
    EXPECT_EQ(copy.find("X-QuorvaneID: <" + mine.qvid + ">"), std::string::npos) << copy.substr(0, 2000);
    EXPECT_TRUE(std::filesystem::exists(saved)) << "her saved mail stays where it was";
  }

  // local(8)'s block without X-Original-To (enable_original_recipient = no).
  SampleMail own = good;
  own.text =
      from_line + "Return-Path: <alice@example.test>\nDelivered-To: alice@example.test\n" + received + hers;
  auto [notice, notice_folder] = Deliver(own);
  EXPECT_NE(notice.find("Your message with QVID: " + mine.qvid + " originally marked"), std::string::npos)
      << notice.substr(0, 2000);
  EXPECT_TRUE(std::filesystem::exists(d_.root() + "alice/spam/" + mine.qvid));
}

INSTANTIATE_TEST_SUITE_P(Debian, ProcmailEnvelopeTest, ::testing::Values(kAgents[0]),
                         [](const ::testing::TestParamInfo<Agent>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Agents, LocalRecipeTest, ::testing::ValuesIn(kAgents),
                         [](const ::testing::TestParamInfo<Agent>& i) { return std::string(i.param.name); });

}  // namespace
