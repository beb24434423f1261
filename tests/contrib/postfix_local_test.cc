// The procmail and maildrop recipes of contrib/ run the way a Debian site
// runs them: by Postfix's local(8) with Debian's mailbox_command, procmail
// without -p (its environment cleared) and maildrop in delivery mode (it
// imports none), and with the commands that hand the envelope over
// (procmail -p, maildrop -f), in a private Postfix instance whose main.cf
// starts from Debian's /usr/share/postfix/main.cf.debian and follows the
// docs/delivery.md's steps.
// The user's own return corrects; a stranger's, even with a forged
// Delivered-To naming the stranger, corrects nothing and is a new mail.
//
// local(8) delivers to a user of the password file. The instance runs in a
// mount namespace of its own in which /etc/passwd is a copy with one more
// user, whose home is in the test's directory, and /var/mail a directory of
// the test (procmail makes the user's spool file there): nothing outside
// the namespace sees either.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/contrib/recipe_support.h"
#include "tests/support/daemon_harness.h"

namespace {

namespace fs = std::filesystem;
using qvaetest::Daemon;
using qvaetest::Marks;
using qvaetest::RunResult;
using qvaetest::SampleMail;
using qvaetest::TempDir;

constexpr char kPostfix[] = "/usr/sbin/postfix";
constexpr char kMaster[] = "/usr/lib/postfix/sbin/master";
constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr char kMainCfDebian[] = "/usr/share/postfix/main.cf.debian";

// One delivery agent as Debian's postinst (procmail) or the agent's own
// documentation (maildrop) sets it in main.cf.
struct Agent {
  const char* name;
  const char* program;
  const char* mailbox_command;
  const char* recipe;  // under contrib/
  const char* rcfile;  // in the home directory
  mode_t mode;
  // procmail adds a line feed to a filter's output unless the mail ends
  // with an empty line.
  bool filter_adds_empty_line;
};

void PrintTo(const Agent& agent, std::ostream* os) { *os << agent.name; }

// Debian's commands, then the ones that hand the envelope over explicitly.
const Agent kAgents[] = {
    {"procmail", "/usr/bin/procmail", "procmail -a \"$EXTENSION\"", "procmail/procmailrc", ".procmailrc",
     0644, true},
    {"maildrop", "/usr/bin/maildrop", "/usr/bin/maildrop -d \"$USER\"", "maildrop/mailfilter", ".mailfilter",
     0600, false},
    {"procmail_p", "/usr/bin/procmail", "procmail -p -a \"$EXTENSION\"", "procmail/procmailrc", ".procmailrc",
     0644, true},
    {"maildrop_f", "/usr/bin/maildrop", "/usr/bin/maildrop -d \"$USER\" -f \"$SENDER\" \"$RECIPIENT\"",
     "maildrop/mailfilter", ".mailfilter", 0600, false},
};

// The lines local(8) writes in front of a delivered mail (maildrop keeps
// its From_ line) and the one Received line of the mail's pass through the
// instance, with its continuation lines.
std::string WithoutDeliveryLines(const std::string& mail) {
  size_t at = 0;
  for (;;) {
    size_t end = mail.find('\n', at);
    if (end == std::string::npos) break;
    while (end + 1 < mail.size() && (mail[end + 1] == ' ' || mail[end + 1] == '\t')) {
      end = mail.find('\n', end + 1);
      if (end == std::string::npos) return mail;
    }
    const std::string_view line(mail.data() + at, end + 1 - at);
    bool ours = false;
    for (const char* name : {"From ", "Return-Path: ", "X-Original-To: ", "Delivered-To: ", "Received: "}) {
      ours = ours || line.rfind(name, 0) == 0;
    }
    if (!ours) break;
    at = end + 1;
    if (line.rfind("Received: ", 0) == 0) break;
  }
  return mail.substr(at);
}

// A uid the password file does not know.
uid_t FreeUid() {
  for (uid_t uid = 64000; uid < 65000; ++uid) {
    if (getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

class PostfixLocalTest : public ::testing::TestWithParam<Agent> {
 protected:
  void SetUp() override {
    for (const char* p : {kPostfix, kMaster, kUnshare, kMainCfDebian, GetParam().program}) {
      if (!qvaetest::Executable(p) && !fs::exists(p))
        GTEST_SKIP() << p << " is not installed (Debian packages postfix, util-linux, " << GetParam().name
                     << "); CI installs them";
    }
    if (geteuid() != 0) GTEST_SKIP() << "a private Postfix instance with its own user needs root";
    // A container without the right to make mount namespaces cannot run it.
    RunResult probe = qvaetest::Run({kUnshare, "--mount", "--propagation", "private", "/bin/sh", "-c",
                                     "mount --bind /etc/passwd /etc/passwd"},
                                    "");
    if (probe.status != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
    const passwd* pf = getpwnam("postfix");
    ASSERT_NE(pf, nullptr) << "the postfix package creates the user postfix";
    uid_ = FreeUid();
    ASSERT_NE(uid_, 0u);

    set_ = qvaetest::FixtureMails();
    ASSERT_TRUE(qvaetest::SeedMailbox(d_.root(), "alice", set_));
    ASSERT_TRUE(d_.Start()) << d_.Log();

    t_ = tmp_.path();
    home_ = t_ + "/home/alice";
    ASSERT_EQ(chmod(t_.c_str(), 0755), 0);
    for (const char* sub : {"/conf", "/queue", "/data", "/spool", "/home", "/home/alice"})
      ASSERT_EQ(mkdir((t_ + sub).c_str(), 0755), 0) << sub;
    ASSERT_EQ(chown((t_ + "/data").c_str(), pf->pw_uid, pf->pw_gid), 0);
    ASSERT_EQ(chmod((t_ + "/spool").c_str(), 01777), 0);
    ASSERT_EQ(chown(home_.c_str(), uid_, uid_), 0);
    ASSERT_TRUE(qvaetest::WriteFile(t_ + "/passwd", qvaetest::ReadFile("/etc/passwd") +
                                                        "alice:x:" + std::to_string(uid_) + ":" +
                                                        std::to_string(uid_) + "::" + home_ + ":/bin/sh\n"));

    const std::string client = qvaetest::ClientShim(t_, d_.port());
    ASSERT_FALSE(client.empty());
    const std::string rc = home_ + "/" + GetParam().rcfile;
    ASSERT_TRUE(qvaetest::InstallRecipe(GetParam().recipe, rc, {{"/usr/local/bin/qvae-client", client}}));
    ASSERT_EQ(chown(rc.c_str(), uid_, uid_), 0);
    ASSERT_EQ(chmod(rc.c_str(), GetParam().mode), 0);

    port_ = qvaetest::FreePort();
    ASSERT_TRUE(qvaetest::InstallRecipe("postfix/main.cf", t_ + "/conf/recipe-main.cf", {}));
    ASSERT_TRUE(qvaetest::WriteFile(t_ + "/conf/main.cf", MainCf()));
    ASSERT_TRUE(qvaetest::WriteFile(t_ + "/conf/master.cf", MasterCf()));
    ASSERT_TRUE(qvaetest::WriteFile(t_ + "/aliases", qvaetest::ReadFile("/etc/aliases")));
    RunResult check = qvaetest::Run({kPostfix, "-c", t_ + "/conf", "check"}, "");
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    const std::string start = "mount --bind '" + t_ + "/passwd' /etc/passwd && mount --bind '" + t_ +
                              "/spool' /var/mail && exec " + kMaster + " -c '" + t_ + "/conf' -d";
    ASSERT_TRUE(master_.Start({kUnshare, "--mount", "--propagation", "private", "/bin/sh", "-c", start},
                              {{"MAIL_CONFIG", t_ + "/conf"}}, t_ + "/master.out"));
    ASSERT_TRUE(qvaetest::WaitFor([&] { return qvaetest::PortOpen(port_); }))
        << qvaetest::ReadFile(t_ + "/master.out") << qvaetest::ReadFile(t_ + "/maillog");
  }

  // Debian's main.cf, then what docs/delivery.md has a site set: the host's
  // names, the recipe's lines and the agent's mailbox_command. The instance
  // keeps its queue, data, log and aliases file in the test's directory and
  // listens on a free loopback port; alias_maps keeps Postfix's default
  // kind of table (hash:), which exists only once newaliases has run.
  std::string MainCf() const {
    std::string recipe = qvaetest::ReadFile(t_ + "/conf/recipe-main.cf");
    // The recipe empties mailbox_command for the content filter; a delivery
    // recipe sets it instead (docs/delivery.md says use one, not both).
    recipe.replace(recipe.find("\nmailbox_command ="), std::string("\nmailbox_command =").size(),
                   "\n#mailbox_command =");
    return qvaetest::ReadFile(kMainCfDebian) +
           "\nmyhostname = qvae-test.invalid\nmydestination = example.test\n" + recipe +
           "mailbox_command = " + GetParam().mailbox_command +
           "\n"
           "queue_directory = " +
           t_ + "/queue\ndata_directory = " + t_ +
           "/data\n"
           "meta_directory = /etc/postfix\n"
           "alias_maps = hash:" +
           t_ + "/aliases\nalias_database = hash:" + t_ +
           "/aliases\n"
           // The mails are compared byte for byte: no header fields added
           // for local clients.
           "local_header_rewrite_clients =\n"
           "inet_interfaces = 127.0.0.1\n"
           "inet_protocols = ipv4\n"
           "maillog_file = " +
           t_ + "/maillog\nmaillog_file_prefixes = " + t_ + "\n";
  }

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
           "local     unix  -       n       n       -       -       local\n"
           "anvil     unix  -       -       n       -       1       anvil\n"
           "scache    unix  -       -       n       -       1       scache\n"
           "postlog   unix-dgram n  -       n       -       1       postlogd\n"
           "127.0.0.1:" +
           std::to_string(port_) + " inet n - n - - smtpd\n";
  }

  RunResult Send(const std::string& text, const std::string& sender, const std::string& rcpt) {
    return qvaetest::Run(
        {qvaetest::ProgramPath("qvae-test-smtp-send"), std::to_string(port_), "-f", sender, "--", rcpt},
        text);
  }

  // All mails of the inbox and Junk, as delivered.
  std::vector<std::string> Delivered() const {
    std::vector<std::string> all = qvaetest::MaildirMails(home_ + "/Maildir");
    for (const std::string& m : qvaetest::MaildirMails(home_ + "/Maildir/.Junk")) all.push_back(m);
    return all;
  }

  // Sends one mail and returns what was delivered for it.
  std::string Deliver(const std::string& text, const std::string& sender) {
    const std::vector<std::string> before = Delivered();
    RunResult r = Send(text, sender, "alice@example.test");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        qvaetest::WaitFor([&] { return Delivered().size() > before.size(); }, std::chrono::seconds(120)))
        << qvaetest::ReadFile(t_ + "/maillog");
    for (const std::string& m : Delivered()) {
      if (std::find(before.begin(), before.end(), m) == before.end()) return m;
    }
    return {};
  }

  Daemon d_;
  TempDir tmp_;
  qvaetest::MailSet set_;
  std::string t_, home_;
  uid_t uid_ = 0;
  int port_ = 0;
  qvaetest::ServerProcess master_;
};

// Without newaliases every recipient is refused (Postfix cannot read the
// aliases table, so it cannot tell whether the recipient exists); after it
// and a reload, mail is delivered. A stranger's mail carrying alice's marks, her verdict
// and a Delivered-To naming the stranger is analysed as new and delivered
// without those marks; her own return of the same mail is her correction.
TEST_P(PostfixLocalTest, NewaliasesThenOnlyTheUsersOwnReturnCorrects) {
  SampleMail good;
  for (const SampleMail& m : set_.mails) {
    if (m.name == "signature") good = m;
  }
  ASSERT_FALSE(good.text.empty());
  RunResult refused = Send(good.text, "bob@example.test", "alice@example.test");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("451"), std::string::npos) << refused.err;
  RunResult aliases = qvaetest::Run({"/usr/bin/newaliases", "-C", t_ + "/conf"}, "");
  ASSERT_EQ(aliases.status, 0) << aliases.out << aliases.err;
  // The servers that failed to open the table keep failing until reloaded.
  RunResult reload = qvaetest::Run({kPostfix, "-c", t_ + "/conf", "reload"}, "");
  ASSERT_EQ(reload.status, 0) << reload.out << reload.err;

  const std::string hers = WithoutDeliveryLines(Deliver(good.text, "bob@example.test"));
  Marks mine;
  EXPECT_EQ(qvaetest::StripMarks(hers, &mine), good.text + (GetParam().filter_adds_empty_line ? "\n" : ""))
      << hers.substr(0, 3000);
  ASSERT_TRUE(mine.found) << hers.substr(0, 3000);
  ASSERT_FALSE(mine.spam);
  const std::string saved = d_.root() + "alice/good/" + mine.qvid;
  ASSERT_TRUE(fs::exists(saved));

  const std::string stranger = "Delivered-To: mallory@elsewhere.test\n" + hers;
  const std::string copy = WithoutDeliveryLines(Deliver(stranger, "mallory@elsewhere.test"));
  // Her marks are gone (the Message-ID her delivery gave the mail stays);
  // the mail is the one sent, with the new marks.
  std::string expected = stranger;
  for (const std::string& mark : {"X-QuorvaneID: <" + mine.qvid + ">\n", std::string("X-Quorvane: <GOOD ")}) {
    const size_t at = expected.find(mark);
    ASSERT_NE(at, std::string::npos) << hers.substr(0, 3000);
    expected.erase(at, expected.find('\n', at) + 1 - at);
  }
  Marks fresh;
  EXPECT_EQ(qvaetest::StripMarks(copy, &fresh), expected) << copy.substr(0, 3000);
  EXPECT_TRUE(fresh.found);
  EXPECT_NE(fresh.qvid, mine.qvid);
  EXPECT_TRUE(fs::exists(saved)) << "her saved mail stays where it was";
  EXPECT_EQ(d_.Log().find("Message Tag Corrected"), std::string::npos);

  const std::string notice = Deliver(hers, "alice@example.test");
  EXPECT_NE(notice.find("Your message with QVID: " + mine.qvid + " originally marked"), std::string::npos)
      << notice.substr(0, 3000);
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_TRUE(fs::exists(d_.root() + "alice/spam/" + mine.qvid));
}

// Alice forwards two of her mails to herself, as mail programs forward
// them: one quoted inline, one attached whole. Each is her correction: the
// saved mail moves to the other folder and the notice is delivered. The
// same inline forward from a stranger corrects nothing.
TEST_P(PostfixLocalTest, TheUsersOwnForwardsCorrectAndAStrangersDoesNot) {
  ASSERT_EQ(qvaetest::Run({"/usr/bin/newaliases", "-C", t_ + "/conf"}, "").status, 0);
  ASSERT_EQ(qvaetest::Run({kPostfix, "-c", t_ + "/conf", "reload"}, "").status, 0);
  std::vector<SampleMail> picked;
  for (const SampleMail& m : set_.mails) {
    if (m.name == "signature" || m.name == "folded-subject-spam") picked.push_back(m);
  }
  ASSERT_EQ(picked.size(), 2u);
  std::string delivered[2];
  Marks marks[2];
  for (int i = 0; i < 2; ++i) {
    delivered[i] = WithoutDeliveryLines(Deliver(picked[static_cast<size_t>(i)].text, "bob@example.test"));
    qvaetest::StripMarks(delivered[i], &marks[i]);
    ASSERT_TRUE(marks[i].found) << delivered[i].substr(0, 3000);
  }
  const auto folder = [&](const Marks& m) { return m.spam ? std::string("spam/") : std::string("good/"); };
  const auto other = [&](const Marks& m) { return m.spam ? std::string("good/") : std::string("spam/"); };

  const std::string inline_forward = qvaetest::QuotedForward("alice@example.test", delivered[0]);
  const std::string stranger_forward = qvaetest::QuotedForward("mallory@elsewhere.test", delivered[0]);
  const std::string attached_forward = qvaetest::AttachedForward(delivered[1]);

  const std::string first = Deliver(inline_forward, "alice@example.test");
  EXPECT_NE(first.find("Your message with QVID: " + marks[0].qvid + " originally marked"), std::string::npos)
      << first.substr(0, 3000);
  EXPECT_TRUE(fs::exists(d_.root() + "alice/" + other(marks[0]) + marks[0].qvid)) << d_.Log();
  const std::string second = Deliver(attached_forward, "alice@example.test");
  EXPECT_NE(second.find("Your message with QVID: " + marks[1].qvid + " originally marked"), std::string::npos)
      << second.substr(0, 3000);
  EXPECT_TRUE(fs::exists(d_.root() + "alice/" + other(marks[1]) + marks[1].qvid)) << d_.Log();

  const std::string copy = WithoutDeliveryLines(Deliver(stranger_forward, "mallory@elsewhere.test"));
  Marks fresh;
  qvaetest::StripMarks(copy, &fresh);
  EXPECT_TRUE(fresh.found) << copy.substr(0, 3000);
  EXPECT_NE(fresh.qvid, marks[0].qvid);
  EXPECT_TRUE(fs::exists(d_.root() + "alice/" + other(marks[0]) + marks[0].qvid))
      << "the stranger's forward moved it back";
  EXPECT_FALSE(fs::exists(d_.root() + "alice/" + folder(marks[0]) + marks[0].qvid));
  EXPECT_EQ(qvaetest::Occurrences(d_.Log(), "Message Tag Corrected"), 2u) << d_.Log();
}

INSTANTIATE_TEST_SUITE_P(Agents, PostfixLocalTest, ::testing::ValuesIn(kAgents),
                         [](const ::testing::TestParamInfo<Agent>& i) { return std::string(i.param.name); });

}  // namespace
