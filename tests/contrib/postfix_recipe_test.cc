// The Postfix recipe of contrib/postfix/ in a private Postfix instance (its
// own configuration, queue and data directories under a temporary directory,
// SMTP on a free loopback port, virtual delivery into Maildirs) with a real
// daemon: every mail is filtered once per recipient, in the mailbox the
// recipient's address names, and delivered as sent plus the client's marks;
// with the daemon stopped, mail is still delivered unchanged.
//
// The one stand-in: a sendmail run by an unprivileged user only reaches the
// instance whose configuration /etc/postfix/main.cf allows, and a test may
// not write that file. The filter's sendmail is therefore a small SMTP
// submitter with sendmail's arguments, talking to a second listener that
// has no content filter, as pickup has none in the recipe.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/contrib/recipe_support.h"
#include "tests/support/daemon_harness.h"

namespace {

namespace fs = std::filesystem;
using qvaetest::Daemon;
using qvaetest::MailSet;
using qvaetest::Marks;
using qvaetest::RunResult;
using qvaetest::SampleMail;
using qvaetest::TempDir;

constexpr char kPostfix[] = "/usr/sbin/postfix";
constexpr char kMaster[] = "/usr/lib/postfix/sbin/master";
constexpr char kHostname[] = "qvae-test.invalid";
constexpr int kMailUid = 65534;

// Postfix's own lines at the top of a delivered mail: Return-Path,
// X-Original-To and Delivered-To from the delivery agent, a Received line (with its
// continuation lines) from each pass through this instance.
std::string WithoutTraceHeaders(const std::string& mail) {
  size_t at = 0;
  for (;;) {
    size_t end = mail.find('\n', at);
    if (end == std::string::npos) break;
    while (end + 1 < mail.size() && (mail[end + 1] == ' ' || mail[end + 1] == '\t')) {
      end = mail.find('\n', end + 1);
      if (end == std::string::npos) return mail;
    }
    std::string_view field(mail.data() + at, end + 1 - at);
    auto names = [&](std::string_view name, std::string_view what) {
      if (field.rfind(name, 0) != 0) return false;
      std::string lower(field);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      return lower.find(what) != std::string::npos;
    };
    // cleanup(8) takes a sent Return-Path off, so any at the top is virtual(8)'s.
    const bool ours = names("Return-Path: ", "<") || names("X-Original-To: ", "@example.test") ||
                      names("Delivered-To: ", "@example.test") || names("Received: ", kHostname);
    if (!ours) break;
    at = end + 1;
  }
  return mail.substr(at);
}

// What a mail sent over SMTP is after the trip: LF line ends, a final line
// end, and without the header fields Postfix's cleanup(8) removes (Bcc,
// Content-Length, Resent-Bcc, Return-Path), continuation lines included.
std::string AfterSmtp(const std::string& sent) {
  const std::string mail = qvaetest::ToLf(sent);
  std::string out;
  size_t at = 0;
  bool dropping = false;
  while (at < mail.size()) {
    size_t end = mail.find('\n', at);
    end = end == std::string::npos ? mail.size() : end + 1;
    std::string_view line(mail.data() + at, end - at);
    if (line == "\n") break;
    if (line[0] != ' ' && line[0] != '\t') {
      std::string name(line.substr(0, line.find(':')));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      dropping = name == "bcc" || name == "content-length" || name == "resent-bcc" || name == "return-path";
    }
    if (!dropping) out.append(line);
    at = end;
  }
  out.append(mail, at, std::string::npos);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// The header lines of a mail whose name is X-Quorvane or X-QuorvaneID, in
// any case; `drop` leaves them out of the returned mail, else they are counted.
size_t MarkFields(std::string& mail, bool drop) {
  size_t n = 0, at = 0;
  std::string out;
  while (at < mail.size()) {
    size_t end = mail.find('\n', at);
    end = end == std::string::npos ? mail.size() : end + 1;
    std::string line = mail.substr(at, end - at);
    if (line == "\n" || line == "\r\n") {
      out.append(mail, at, std::string::npos);
      break;
    }
    std::string name = line.substr(0, line.find(':'));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool mark = name == "x-quorvane" || name == "x-quorvaneid";
    n += mark ? 1 : 0;
    if (!mark || !drop) out += line;
    at = end;
  }
  if (drop) mail = out;
  return n;
}

class PostfixRecipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {kPostfix, kMaster}) {
      if (!qvaetest::Executable(p))
        GTEST_SKIP() << p << " is not installed (Debian package postfix); CI installs it";
    }
    if (geteuid() != 0) GTEST_SKIP() << "a private Postfix instance needs root";
    const passwd* pf = getpwnam("postfix");
    ASSERT_NE(pf, nullptr) << "the postfix package creates the user postfix";

    set_ = qvaetest::SampleMails(8, 60);
    // A mail without any header is made one by Postfix itself before the
    // filter sees it; the other recipes show what the client does with it.
    set_.mails.erase(std::remove_if(set_.mails.begin(), set_.mails.end(),
                                    [](const SampleMail& m) { return m.name == "no-header-at-all"; }),
                     set_.mails.end());
    for (const char* box : {"alice", "bob"}) ASSERT_TRUE(qvaetest::SeedMailbox(d_.root(), box, set_));
    ASSERT_TRUE(d_.Start()) << d_.Log();

    t_ = tmp_.path();
    ASSERT_EQ(chmod(t_.c_str(), 0755), 0);
    for (const char* sub : {"/conf", "/queue", "/data", "/mail"})
      ASSERT_EQ(mkdir((t_ + sub).c_str(), 0755), 0);
    ASSERT_EQ(chown((t_ + "/data").c_str(), pf->pw_uid, pf->pw_gid), 0);
    ASSERT_EQ(chown((t_ + "/mail").c_str(), kMailUid, kMailUid), 0);

    port_ = qvaetest::FreePort();
    reinject_port_ = qvaetest::FreePort();
    ASSERT_NE(port_, reinject_port_);
    const std::string client = qvaetest::ClientShim(t_, d_.port());
    ASSERT_FALSE(client.empty());
    const std::string sendmail = t_ + "/sendmail";
    const std::string submit = qvaetest::CopyProgram("qvae-test-smtp-send", t_);
    ASSERT_FALSE(submit.empty());
    ASSERT_TRUE(qvaetest::WriteFile(
        sendmail, "#!/bin/sh\nexec '" + submit + "' " + std::to_string(reinject_port_) + " \"$@\"\n"));
    ASSERT_EQ(chmod(sendmail.c_str(), 0755), 0);
    ASSERT_TRUE(
        qvaetest::InstallRecipe("postfix/qvae-filter", t_ + "/qvae-filter",
                                {{"/usr/local/bin/qvae-client", client}, {"/usr/sbin/sendmail", sendmail}}));
    ASSERT_TRUE(qvaetest::InstallRecipe("postfix/main.cf", t_ + "/conf/recipe-main.cf", {}));
    ASSERT_TRUE(qvaetest::InstallRecipe("postfix/master.cf", t_ + "/conf/recipe-master.cf",
                                        {{"user=qvae", "user=nobody"},
                                         {"/usr/local/bin/qvae-filter", t_ + "/qvae-filter"},
                                         {"smtp      inet  n       -       y       -       -       smtpd",
                                          "127.0.0.1:" + std::to_string(port_) + " inet n - n - - smtpd"}}));
    ASSERT_TRUE(qvaetest::WriteFile(t_ + "/conf/main.cf",
                                    MainCf() + qvaetest::ReadFile(t_ + "/conf/recipe-main.cf")));
    ASSERT_TRUE(qvaetest::WriteFile(t_ + "/conf/master.cf",
                                    MasterCf() + qvaetest::ReadFile(t_ + "/conf/recipe-master.cf")));
    // The recipe's listener must have replaced the stock smtp line.
    ASSERT_NE(qvaetest::ReadFile(t_ + "/conf/master.cf").find("127.0.0.1:" + std::to_string(port_)),
              std::string::npos);

    RunResult check = qvaetest::Run({kPostfix, "-c", t_ + "/conf", "check"}, "");
    ASSERT_EQ(check.status, 0) << check.out << check.err << qvaetest::ReadFile(t_ + "/maillog");
    ASSERT_TRUE(master_.Start({kMaster, "-c", t_ + "/conf", "-d"}, {{"MAIL_CONFIG", t_ + "/conf"}},
                              t_ + "/master.out"));
    ASSERT_TRUE(qvaetest::WaitFor([&] {
      return qvaetest::PortOpen(port_) && qvaetest::PortOpen(reinject_port_);
    })) << qvaetest::ReadFile(t_ + "/master.out")
        << qvaetest::ReadFile(t_ + "/maillog");
  }

  std::string MainCf() const {
    return "compatibility_level = 3.6\n"
           "queue_directory = " +
           t_ +
           "/queue\n"
           "data_directory = " +
           t_ +
           "/data\n"
           "meta_directory = /etc/postfix\n"
           "mail_owner = postfix\n"
           "setgid_group = postdrop\n"
           "myhostname = " +
           std::string(kHostname) +
           "\n"
           "mydomain = invalid\n"
           "mydestination =\n"
           "inet_interfaces = 127.0.0.1\n"
           "inet_protocols = ipv4\n"
           "mynetworks = 127.0.0.0/8\n"
           "smtpd_recipient_restrictions = permit_mynetworks, reject\n"
           // The mails are compared byte for byte: no headers added for
           // local clients.
           "local_header_rewrite_clients =\n"
           "alias_maps =\n"
           "alias_database =\n"
           "biff = no\n"
           "maillog_file = " +
           t_ +
           "/maillog\n"
           "maillog_file_prefixes = " +
           t_ +
           "\n"
           "virtual_mailbox_domains = example.test\n"
           "virtual_mailbox_base = " +
           t_ +
           "/mail\n"
           "virtual_mailbox_maps = inline:{ alice@example.test=alice/Maildir/, bob@example.test=bob/Maildir/ "
           "}\n"
           "virtual_uid_maps = static:" +
           std::to_string(kMailUid) +
           "\n"
           "virtual_gid_maps = static:" +
           std::to_string(kMailUid) +
           "\n"
           "recipient_delimiter = +\n";
  }

  // The services a minimal instance needs, none chrooted, and the listener
  // the filter hands mail back to.
  std::string MasterCf() const {
    return "pickup    unix  n       -       n       60      1       pickup\n"
           "cleanup   unix  n       -       n       -       0       cleanup\n"
           "qmgr      unix  n       -       n       300     1       qmgr\n"
           "rewrite   unix  -       -       n       -       -       trivial-rewrite\n"
           "bounce    unix  -       -       n       -       0       bounce\n"
           "defer     unix  -       -       n       -       0       bounce\n"
           "trace     unix  -       -       n       -       0       bounce\n"
           "verify    unix  -       -       n       -       1       verify\n"
           "flush     unix  n       -       n       1000?   0       flush\n"
           "proxymap  unix  -       -       n       -       -       proxymap\n"
           "showq     unix  n       -       n       -       -       showq\n"
           "error     unix  -       -       n       -       -       error\n"
           "retry     unix  -       -       n       -       -       error\n"
           "discard   unix  -       -       n       -       -       discard\n"
           "virtual   unix  -       n       n       -       -       virtual\n"
           "anvil     unix  -       -       n       -       1       anvil\n"
           "scache    unix  -       -       n       -       1       scache\n"
           "postlog   unix-dgram n  -       n       -       1       postlogd\n"
           "127.0.0.1:" +
           std::to_string(reinject_port_) + " inet n - n - - smtpd -o content_filter=\n";
  }

  void Send(const SampleMail& m, const std::vector<std::string>& rcpts,
            const std::string& sender = "sender@example.test") {
    std::vector<std::string> argv = {qvaetest::ProgramPath("qvae-test-smtp-send"), std::to_string(port_),
                                     "-f", sender, "--"};
    argv.insert(argv.end(), rcpts.begin(), rcpts.end());
    RunResult r = qvaetest::Run(argv, m.text);
    EXPECT_EQ(r.status, 0) << m.name << ": " << r.err;
  }

  std::vector<std::string> Delivered(const std::string& user) const {
    return qvaetest::MaildirMails(t_ + "/mail/" + user + "/Maildir");
  }

  // Waits until `user` holds `n` mails; the mails, Postfix's lines taken off.
  std::vector<std::string> WaitDelivered(const std::string& user, size_t n) {
    EXPECT_TRUE(qvaetest::WaitFor([&] { return Delivered(user).size() >= n; }, std::chrono::seconds(120)))
        << user << ": " << Delivered(user).size() << " of " << n << " delivered\n"
        << qvaetest::ReadFile(t_ + "/maillog");
    std::vector<std::string> mails;
    for (const std::string& m : Delivered(user)) mails.push_back(WithoutTraceHeaders(m));
    return mails;
  }

  size_t SavedCount(const std::string& box) const {
    return qvaetest::ListFiles(d_.root() + box + "/good").size() +
           qvaetest::ListFiles(d_.root() + box + "/spam").size();
  }

  Daemon d_;
  TempDir tmp_;
  std::string t_;
  MailSet set_;
  int port_ = 0, reinject_port_ = 0;
  qvaetest::ServerProcess master_;
};

TEST_F(PostfixRecipeTest, EachRecipientFilteredInItsMailboxBytesKept) {
  // Recipient spellings that all name the mailbox "alice"; sent together,
  // as an MTA delivers, so that deliveries to one mailbox overlap.
  const char* spellings[] = {"alice@example.test", "Alice@Example.Test", "alice+lists@example.test"};
  std::map<std::string, int> sent;  // mail after the trip -> times sent to alice
  for (size_t i = 0; i < set_.mails.size(); ++i) {
    Send(set_.mails[i], {spellings[i % 3]});
    ++sent[AfterSmtp(set_.mails[i].text)];
  }
  // One mail for two recipients: filtered twice, once in each mailbox.
  const SampleMail both = set_.mails.front();
  Send(both, {"bob@example.test", "alice@example.test"});
  ++sent[AfterSmtp(both.text)];

  int spam = 0, good = 0;
  std::map<std::string, int> got;
  for (const std::string& mail : WaitDelivered("alice", set_.mails.size() + 1)) {
    Marks marks;
    std::string plain = qvaetest::StripMarks(mail, &marks);
    EXPECT_TRUE(marks.found) << mail.substr(0, 2000);
    (marks.spam ? spam : good) += 1;
    if (!sent.count(plain))
      ADD_FAILURE() << "delivered mail is not a sent one plus the marks:\n" << mail.substr(0, 3000);
    ++got[plain];
  }
  EXPECT_EQ(got, sent);
  EXPECT_GT(spam, 0);
  EXPECT_GT(good, 0);
  const std::vector<std::string> bob = WaitDelivered("bob", 1);
  ASSERT_EQ(bob.size(), 1u);
  Marks bob_marks;
  EXPECT_EQ(qvaetest::StripMarks(bob.front(), &bob_marks), AfterSmtp(both.text));
  EXPECT_TRUE(bob_marks.found);
  // Each delivery analysed once, in the recipient's own mailbox.
  EXPECT_EQ(SavedCount("alice"), set_.train.size() + set_.mails.size() + 1);
  EXPECT_EQ(SavedCount("bob"), set_.train.size() + 1);
  EXPECT_TRUE(fs::exists(d_.root() + "bob/good/" + bob_marks.qvid) ||
              fs::exists(d_.root() + "bob/spam/" + bob_marks.qvid));
}

// A stranger sends alice one of her delivered mails, her QVID and verdict
// in its header and a forged verdict on top: it is analysed as a new mail
// and delivered as sent but for those fields; her saved mail stays. The same
// mail from alice herself is her correction.
TEST_F(PostfixRecipeTest, AStrangersMailWithTheUsersMarksIsAnalysedAsNew) {
  Send(set_.mails.front(), {"alice@example.test"});
  const std::string hers = WaitDelivered("alice", 1).front();
  Marks mine;
  qvaetest::StripMarks(hers, &mine);
  ASSERT_TRUE(mine.found) << hers;
  const std::string saved = d_.root() + "alice/" + (mine.spam ? "spam/" : "good/") + mine.qvid;
  ASSERT_TRUE(fs::exists(saved));

  SampleMail stranger = set_.mails.front();
  stranger.text = "X-QUORVANE: <SPAM 0.99999999>\n" + hers;
  Send(stranger, {"alice@example.test"}, "mallory@elsewhere.test");
  std::vector<std::string> all = WaitDelivered("alice", 2);
  all.erase(std::find(all.begin(), all.end(), hers));
  ASSERT_EQ(all.size(), 1u);
  std::string second = all.front();
  EXPECT_EQ(MarkFields(second, false), 2u) << "only the new marks:\n" << second.substr(0, 3000);
  Marks fresh;
  std::string expected = AfterSmtp(stranger.text);
  MarkFields(expected, true);
  EXPECT_EQ(qvaetest::StripMarks(second, &fresh), expected);
  EXPECT_TRUE(fresh.found);
  EXPECT_NE(fresh.qvid, mine.qvid);
  EXPECT_TRUE(fs::exists(saved)) << "her saved mail stays where it was";
  EXPECT_EQ(SavedCount("alice"), set_.train.size() + 2);
  EXPECT_EQ(d_.Log().find("Message Tag Corrected"), std::string::npos);

  SampleMail own = set_.mails.front();
  own.text = hers;
  Send(own, {"alice@example.test"}, "alice@example.test");
  bool notice = false;
  for (const std::string& m : WaitDelivered("alice", 3)) {
    notice =
        notice || m.find("Your message with QVID: " + mine.qvid + " originally marked") != std::string::npos;
  }
  EXPECT_TRUE(notice);
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_TRUE(fs::exists(d_.root() + "alice/" + (mine.spam ? "good/" : "spam/") + mine.qvid));
}

// alice forwards two of her mails to herself through the content filter,
// one quoted inline and one attached: each is her correction, the notice
// delivered in its place. A stranger's forward of the same mail corrects
// nothing.
TEST_F(PostfixRecipeTest, TheUsersOwnForwardsCorrectAndAStrangersDoesNot) {
  std::vector<SampleMail> picked;
  for (const SampleMail& m : set_.mails) {
    if (m.name == "signature" || m.name == "folded-subject-spam") picked.push_back(m);
  }
  ASSERT_EQ(picked.size(), 2u);
  std::vector<std::string> seen;
  const auto next = [&](size_t n) {
    std::vector<std::string> all = WaitDelivered("alice", n);
    for (const std::string& m : seen) all.erase(std::find(all.begin(), all.end(), m));
    EXPECT_EQ(all.size(), 1u);
    seen.push_back(all.empty() ? std::string() : all.front());
    return seen.back();
  };
  std::string delivered[2];
  Marks marks[2];
  for (size_t i = 0; i < 2; ++i) {
    Send(picked[i], {"alice@example.test"});
    delivered[i] = next(i + 1);
    qvaetest::StripMarks(delivered[i], &marks[i]);
    ASSERT_TRUE(marks[i].found) << delivered[i].substr(0, 2000);
  }
  const auto moved = [&](const Marks& m) {
    return fs::exists(d_.root() + "alice/" + (m.spam ? "good/" : "spam/") + m.qvid);
  };
  SampleMail forward = picked[0];
  forward.text = qvaetest::QuotedForward("alice@example.test", delivered[0]);
  Send(forward, {"alice@example.test"}, "alice@example.test");
  EXPECT_NE(next(3).find("Your message with QVID: " + marks[0].qvid + " originally marked"),
            std::string::npos);
  EXPECT_TRUE(moved(marks[0])) << d_.Log();
  forward.text = qvaetest::AttachedForward(delivered[1]);
  Send(forward, {"alice@example.test"}, "alice@example.test");
  EXPECT_NE(next(4).find("Your message with QVID: " + marks[1].qvid + " originally marked"),
            std::string::npos);
  EXPECT_TRUE(moved(marks[1])) << d_.Log();

  forward.text = qvaetest::QuotedForward("mallory@elsewhere.test", delivered[0]);
  Send(forward, {"alice@example.test"}, "mallory@elsewhere.test");
  Marks fresh;
  qvaetest::StripMarks(next(5), &fresh);
  EXPECT_TRUE(fresh.found);
  EXPECT_NE(fresh.qvid, marks[0].qvid);
  EXPECT_TRUE(moved(marks[0])) << "the stranger's forward moved it back";
  EXPECT_EQ(qvaetest::Occurrences(d_.Log(), "Message Tag Corrected"), 2u) << d_.Log();
}

TEST_F(PostfixRecipeTest, DaemonStoppedMailStillDeliveredUnchanged) {
  d_.Stop();
  std::map<std::string, int> sent, got;
  for (const SampleMail& m : set_.mails) {
    Send(m, {"alice@example.test"});
    ++sent[AfterSmtp(m.text)];
  }
  for (const std::string& mail : WaitDelivered("alice", set_.mails.size())) ++got[mail];
  EXPECT_EQ(got, sent);
}

}  // namespace
