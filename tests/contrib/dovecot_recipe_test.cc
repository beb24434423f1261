// The Dovecot set-up of contrib/dovecot/ with a real Dovecot started by the
// test (its own configuration, loopback port, run and mail directories) and
// a real daemon: delivery through dovecot-lda runs the Sieve filter and files
// spam into Junk; moves made by an IMAP client over a socket teach the daemon
// through IMAPSieve; a move never fails, not even with the daemon stopped,
// and never waits for the daemon: it is queued, and a worker sends it.
// Beside settings of a site's own (an administrator's rules, Dovecot's
// IMAPSieve antispam how-to) read before or after ours, both keep working,
// delivering by dovecot-lda and by LMTP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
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

constexpr char kDovecot[] = "/usr/sbin/dovecot";
constexpr char kLda[] = "/usr/lib/dovecot/dovecot-lda";
constexpr char kSievec[] = "/usr/bin/sievec";
// What docs/delivery.md gives sievec for QVAE's scripts besides its configuration:
// their extensions, which a site's plain sieve_global_extensions read after
// ours leaves out where no protocol block applies, as for sievec.
constexpr char kSievecExtensions[] = "+vnd.dovecot.filter +vnd.dovecot.execute +special-use";
constexpr char kImapSievePlugin[] = "/usr/lib/dovecot/modules/lib95_imap_sieve_plugin.so";
// The mail user; Dovecot refuses root, and the test runs as root.
constexpr int kMailUid = 65534;

const std::string kSpamWords = "cheap pills viagra casino winner offer";
const std::string kGoodWords = "meeting agenda minutes project lunch tomorrow";

std::string Capture(const std::string& text, const std::string& re) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(re)) ? m[1].str() : std::string();
}

// Stands in for logger(1) (-t, -p, --prio-prefix), which would write to a
// system log the test cannot read: each message as "TAG FACILITY.LEVEL TEXT"
// into `log`.
std::string LoggerScript(const std::string& log) {
  return "#!/bin/sh\n"
         "tag=logger prio=user.notice prefix=\n"
         "while [ $# -gt 0 ]; do\n"
         "  case \"$1\" in\n"
         "  -t) tag=\"$2\"; shift 2 ;;\n"
         "  -p) prio=\"$2\"; shift 2 ;;\n"
         "  --prio-prefix) prefix=1; shift ;;\n"
         "  --) shift; break ;;\n"
         "  *) break ;;\n"
         "  esac\n"
         "done\n"
         "if [ $# -gt 0 ]; then echo \"$tag $prio $*\" >>'" +
         log +
         "'; exit 0; fi\n"
         "while IFS= read -r line; do\n"
         "  p=\"$prio\"\n"
         "  case \"$prefix$line\" in\n"
         "  1\"<\"[0-7]\">\"*)\n"
         "    n=\"${line#<}\"; n=\"${n%%>*}\"; line=\"${line#*>}\"\n"
         "    set -- emerg alert crit err warning notice info debug; shift \"$n\"\n"
         "    p=\"${prio%%.*}.$1\" ;;\n"
         "  esac\n"
         "  echo \"$tag $p $line\" >>'" +
         log +
         "'\n"
         "done\n";
}

// The lines of a log that hold every one of `words`.
std::vector<std::string> LinesWith(const std::string& log, const std::vector<std::string>& words) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < log.size()) {
    size_t nl = log.find('\n', at);
    std::string line = log.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? log.size() : nl + 1;
    bool all = true;
    for (const std::string& w : words) all = all && line.find(w) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

// The test's own IMAP client: tagged commands, untagged lines collected.
class Imap {
 public:
  bool Open(int port) {
    if (!c_.Connect(port)) return false;
    return c_.ReadLine().rfind("* OK", 0) == 0;
  }
  // Sends one command; returns every line up to and including the tagged one.
  std::string Command(const std::string& command) {
    std::string tag = "a";
    tag += std::to_string(++n_);
    if (!c_.SendLine(tag + " " + command)) return {};
    std::string all;
    for (;;) {
      std::string line = c_.ReadLine();
      if (line.empty()) return all;
      all += line;
      if (line.rfind(tag + " ", 0) == 0) {
        last_ok_ = line.rfind(tag + " OK", 0) == 0;
        return all;
      }
    }
  }
  bool Ok(const std::string& command) { return !Command(command).empty() && last_ok_; }
  // Ok(), and how long the server took to answer.
  bool TimedOk(const std::string& command, std::chrono::milliseconds* took) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = Ok(command);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return ok;
  }
  // UIDs of the selected mailbox's mails whose header contains `text`.
  std::vector<std::string> Search(const std::string& header, const std::string& text) {
    std::string r = Command("UID SEARCH HEADER " + header + " \"" + text + "\"");
    std::vector<std::string> uids;
    std::string list = Capture(r, R"(\* SEARCH([ 0-9]*)\r\n)");
    for (size_t at = 0; (at = list.find_first_of("0123456789", at)) != std::string::npos;) {
      size_t end = list.find(' ', at);
      uids.push_back(list.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end;
    }
    return uids;
  }

 private:
  qvaetest::Client c_;
  int n_ = 0;
  bool last_ok_ = false;
};

class DovecotRecipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {kDovecot, kLda, kSievec}) {
      if (!qvaetest::Executable(p)) {
        GTEST_SKIP() << p
                     << " is not installed (Debian packages dovecot-core, dovecot-imapd, dovecot-sieve); "
                     << "CI installs them";
      }
    }
    if (!fs::exists(kImapSievePlugin)) GTEST_SKIP() << "Pigeonhole (dovecot-sieve) is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "a private Dovecot with its own mail user needs root";

    set_ = qvaetest::SampleMails(6, 60);
    ASSERT_TRUE(qvaetest::SeedMailbox(d_.root(), "alice", set_));
    ASSERT_TRUE(d_.Start()) << d_.Log();

    const std::string t = tmp_.path();
    ASSERT_EQ(chmod(t.c_str(), 0755), 0);
    for (const char* sub : {"/run", "/state", "/mail", "/mail/alice", "/qvae", "/qvae/bin"}) {
      ASSERT_EQ(mkdir((t + sub).c_str(), 0755), 0) << sub;
    }
    ASSERT_EQ(chown((t + "/mail").c_str(), kMailUid, kMailUid), 0);
    ASSERT_EQ(chown((t + "/mail/alice").c_str(), kMailUid, kMailUid), 0);
    const std::string client = qvaetest::ClientShim(t, d_.port());
    ASSERT_FALSE(client.empty());
    syslog_ = t + "/syslog";
    worker_log_ = t + "/worker.log";
    for (const std::string& f : {syslog_, worker_log_}) {
      ASSERT_TRUE(qvaetest::WriteFile(f, ""));
      ASSERT_EQ(chmod(f.c_str(), 0666), 0);
    }
    ASSERT_TRUE(qvaetest::WriteFile(t + "/logger", LoggerScript(syslog_)));
    ASSERT_EQ(chmod((t + "/logger").c_str(), 0755), 0);
    std::vector<std::pair<std::string, std::string>> subst = {
        {"/etc/dovecot/qvae", t + "/qvae"},
        {"/usr/local/bin/qvae-client", client},
        {"/usr/bin/logger", t + "/logger"},
        // The worker's lines, which it would send to syslog, into a file.
        {"--syslog </dev/null >/dev/null 2>&1 &", "</dev/null >/dev/null 2>>'" + worker_log_ + "' &"}};
    ASSERT_NO_FATAL_FAILURE(InstallSite(t, &subst));
    for (const char* f :
         {"90-qvae.conf", "qvae-deliver.sieve", "qvae-learn.sieve", "bin/qvae-filter", "bin/qvae-learn"}) {
      ASSERT_TRUE(qvaetest::InstallRecipe(std::string("dovecot/") + f, t + "/qvae/" + f, subst)) << f;
    }
    port_ = qvaetest::FreePort();
    lmtp_port_ = qvaetest::FreePort();
    conf_ = t + "/dovecot.conf";
    log_ = t + "/dovecot.log";
    ASSERT_TRUE(qvaetest::WriteFile(t + "/users", "alice:{PLAIN}secret:" + std::to_string(kMailUid) + ":" +
                                                      std::to_string(kMailUid) + "::" + t +
                                                      "/mail/alice::\n"));
    ASSERT_TRUE(qvaetest::WriteFile(conf_, DovecotConf(t)));
    // Global scripts are compiled ahead: Dovecot, running as the mail user,
    // may not write their binaries beside them.
    for (const char* s : {"qvae/qvae-deliver", "qvae/qvae-learn", "site/delivery", "site/archive",
                          "site/report-spam", "site/report-ham"}) {
      if (!fs::exists(t + "/" + s + ".sieve")) continue;
      std::vector<std::string> argv = {kSievec, "-c", conf_, t + "/" + s + ".sieve"};
      if (std::string(s).rfind("qvae/", 0) == 0) argv.insert(argv.begin() + 3, {"-x", kSievecExtensions});
      RunResult r = qvaetest::Run(argv, "");
      ASSERT_EQ(r.status, 0) << s << ": " << r.out << r.err;
    }
    ASSERT_TRUE(dovecot_.Start({kDovecot, "-F", "-c", conf_}, {}, t + "/dovecot.out"));
    ASSERT_TRUE(qvaetest::WaitFor([&] { return qvaetest::PortOpen(port_); }))
        << qvaetest::ReadFile(t + "/dovecot.out") << qvaetest::ReadFile(log_);
  }

  // Dovecot first, so that no move starts another worker; then the worker a
  // move started, by the pid in its lock, and whatever such a move was
  // starting just then.
  void TearDown() override {
    dovecot_.Stop();
    const std::string lock = Spool() + "/.worker";
    auto free_since = std::chrono::steady_clock::now();
    qvaetest::WaitFor(
        [&] {
          const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return true;
          const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
          close(fd);
          if (!held) return std::chrono::steady_clock::now() - free_since > std::chrono::milliseconds(500);
          const pid_t pid = std::atoi(qvaetest::ReadFile(lock).c_str());
          if (pid > 1) kill(pid, SIGKILL);
          free_since = std::chrono::steady_clock::now();
          return false;
        },
        std::chrono::seconds(10));
  }

  std::string Spool() const { return tmp_.path() + "/mail/alice/.qvae-spool"; }
  // The moves queued and not yet taken by the daemon.
  std::vector<std::string> Queued() const {
    std::vector<std::string> entries;
    for (const std::string& f : qvaetest::ListFiles(Spool())) {
      if (f[0] != '.') entries.push_back(f);
    }
    return entries;
  }
  // Every queued move sent, within `timeout`.
  bool Drained(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return qvaetest::WaitFor([&] { return Queued().empty(); }, timeout);
  }
  // The wrappers' lines, as logger(1) was given them.
  std::string Syslog() const { return qvaetest::ReadFile(syslog_); }
  // The worker's lines, each with its level in front ("<4>").
  std::string WorkerLog() const { return qvaetest::ReadFile(worker_log_); }

  std::string DovecotConf(const std::string& t) const {
    const std::string site = SiteSettings() == Site::kNone ? "" : "!include " + SiteFile(t) + "\n";
    const bool site_first = SiteSettings() == Site::kHowToBefore;
    return "protocols = imap lmtp\n"
           "base_dir = " +
           t +
           "/run\n"
           "state_dir = " +
           t +
           "/state\n"
           "instance_name = qvae-test-" +
           std::to_string(port_) +
           "\n"
           "listen = 127.0.0.1\n"
           "ssl = no\n"
           "disable_plaintext_auth = no\n"
           "log_path = " +
           log_ +
           "\n"
           "mail_location = maildir:~/Maildir\n"
           "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " +
           t +
           "/users\n}\n"
           "userdb {\n  driver = passwd-file\n  args = " +
           t +
           "/users\n}\n"
           "service imap-login {\n"
           "  inet_listener imap {\n    address = 127.0.0.1\n    port = " +
           std::to_string(port_) +
           "\n  }\n"
           "  inet_listener imaps {\n    port = 0\n  }\n"
           "}\n"
           // The client of a sanitizer build reserves terabytes of address
           // space, which the imap process's default limit (256M) forbids.
           "service imap {\n  vsz_limit = 0\n}\n"
           "service lmtp {\n  vsz_limit = 0\n"
           "  inet_listener lmtp {\n    address = 127.0.0.1\n    port = " +
           std::to_string(lmtp_port_) +
           "\n  }\n}\n"
           // LMTP's recipients are addresses; the users are named by their
           // local part.
           "auth_username_format = %Ln\n"
           "namespace inbox {\n  inbox = yes\n  separator = /\n"
           "  mailbox Junk {\n    special_use = \\Junk\n  }\n"
           "  mailbox \"Deleted Messages\" {\n    special_use = \\Trash\n  }\n"
           "}\n" +
           (site_first ? site : "") + "!include " + t + "/qvae/90-qvae.conf\n" + (site_first ? "" : site);
  }

  // Settings of the site's own beside ours, in a file read after ours (as
  // Debian reads 90-sieve.conf or a 99-antispam.conf after 90-qvae.conf) or
  // before it.
  enum class Site {
    kNone,
    // A delivery script of the administrator's, and an IMAPSieve rule for
    // copies into Archive; read after ours.
    kAdmin,
    // Dovecot's IMAPSieve antispam how-to, as a site writes it: rules 1 and 2
    // report copies into and out of its Spam folder to programs of its own.
    kHowToAfter,
    kHowToBefore,
  };
  virtual Site SiteSettings() const { return Site::kNone; }
  bool HowTo() const { return SiteSettings() == Site::kHowToAfter || SiteSettings() == Site::kHowToBefore; }

  // The site's programs write what they were called with into site.log;
  // ours are merged as docs/delivery.md says: they take the next free numbers.
  void InstallSite(const std::string& t, std::vector<std::pair<std::string, std::string>>* subst) {
    if (SiteSettings() == Site::kNone) return;
    for (const char* sub : {"/site", "/site/bin"}) ASSERT_EQ(mkdir((t + sub).c_str(), 0755), 0) << sub;
    ASSERT_TRUE(qvaetest::WriteFile(t + "/site.log", ""));
    ASSERT_EQ(chmod((t + "/site.log").c_str(), 0666), 0);
    ASSERT_TRUE(qvaetest::WriteFile(t + "/site/bin/mark",
                                    "#!/bin/sh\ncat >/dev/null\necho \"$*\" >>" + t + "/site.log\n"));
    ASSERT_EQ(chmod((t + "/site/bin/mark").c_str(), 0755), 0);
    std::vector<std::pair<std::string, std::string>> scripts;
    if (SiteSettings() == Site::kAdmin) {
      subst->insert(subst->end(),
                    {{"sieve_before =", "sieve_before2 ="}, {"imapsieve_mailbox1_", "imapsieve_mailbox2_"}});
      for (const char* what : {"delivery", "archive"}) {
        scripts.emplace_back(what, std::string("require [\"vnd.dovecot.pipe\", \"copy\"];\n"
                                               "pipe :copy \"mark\" [\"") +
                                       what + "\"];\n");
      }
    } else {
      subst->insert(subst->end(), {{"imapsieve_mailbox1_", "imapsieve_mailbox3_"}});
      for (const char* what : {"spam", "ham"}) {
        scripts.emplace_back(std::string("report-") + what,
                             std::string("require [\"vnd.dovecot.pipe\", \"copy\", \"imapsieve\", "
                                         "\"environment\", \"variables\"];\n"
                                         "if environment :matches \"imap.user\" \"*\" { set \"username\" "
                                         "\"${1}\"; }\n"
                                         "pipe :copy \"mark\" [\"") +
                                 what + "\", \"${username}\"];\n");
      }
    }
    for (const auto& [name, text] : scripts) {
      ASSERT_TRUE(qvaetest::WriteFile(t + "/site/" + name + ".sieve", text)) << name;
    }
    ASSERT_TRUE(qvaetest::WriteFile(SiteFile(t), SiteConf(t)));
  }

  std::string SiteFile(const std::string& t) const {
    return t + (SiteSettings() == Site::kHowToBefore ? "/site/10-antispam.conf" : "/site/99-antispam.conf");
  }

  std::string SiteConf(const std::string& t) const {
    switch (SiteSettings()) {
      case Site::kNone:
        return "";
      case Site::kAdmin:
        return "plugin {\n"
               "  sieve_before = " +
               t +
               "/site/delivery.sieve\n"
               "  sieve_pipe_bin_dir = " +
               t +
               "/site/bin\n"
               "  imapsieve_mailbox1_name = Archive\n"
               "  imapsieve_mailbox1_causes = COPY\n"
               "  imapsieve_mailbox1_before = file:" +
               t + "/site/archive.sieve\n}\n";
      case Site::kHowToAfter:
      case Site::kHowToBefore:
        break;
    }
    return "protocol imap {\n"
           "  mail_plugins = $mail_plugins imap_sieve\n"
           "}\n"
           "plugin {\n"
           "  sieve_plugins = sieve_imapsieve sieve_extprograms\n"
           "  # From elsewhere to Spam folder\n"
           "  imapsieve_mailbox1_name = Spam\n"
           "  imapsieve_mailbox1_causes = COPY\n"
           "  imapsieve_mailbox1_before = file:" +
           t +
           "/site/report-spam.sieve\n"
           "  # From Spam folder to elsewhere\n"
           "  imapsieve_mailbox2_name = *\n"
           "  imapsieve_mailbox2_from = Spam\n"
           "  imapsieve_mailbox2_causes = COPY\n"
           "  imapsieve_mailbox2_before = file:" +
           t +
           "/site/report-ham.sieve\n"
           "  sieve_pipe_bin_dir = " +
           t +
           "/site/bin\n"
           "  sieve_global_extensions = +vnd.dovecot.pipe +vnd.dovecot.environment\n"
           "}\n";
  }

  std::string Maildir(const std::string& folder) const {
    return tmp_.path() + "/mail/alice/Maildir" + (folder == "INBOX" ? "" : "/." + folder);
  }

  // Delivers through dovecot-lda; returns the stored mail and its folder.
  // `address` is the envelope recipient (-a; Dovecot's default is the login).
  std::pair<std::string, std::string> Deliver(const SampleMail& m,
                                              const std::string& sender = "sender@example.test",
                                              const std::string& address = "") {
    const auto inbox = qvaetest::MaildirMails(Maildir("INBOX"));
    const auto junk = qvaetest::MaildirMails(Maildir("Junk"));
    std::vector<std::string> argv = {kLda, "-c", conf_, "-d", "alice", "-f", sender};
    if (!address.empty()) argv.insert(argv.end(), {"-a", address});
    RunResult r = qvaetest::Run(argv, m.text);
    EXPECT_EQ(r.status, 0) << m.name << ": " << r.err << qvaetest::ReadFile(log_);
    for (auto [before, folder] : {std::pair{&inbox, "INBOX"}, {&junk, "Junk"}}) {
      auto now = qvaetest::MaildirMails(Maildir(folder));
      if (now.size() == before->size() + 1) {
        for (const std::string& mail : now) {
          if (std::find(before->begin(), before->end(), mail) == before->end()) return {mail, folder};
        }
      }
    }
    ADD_FAILURE() << m.name << ": no new mail in INBOX or Junk\n" << qvaetest::ReadFile(log_);
    return {};
  }

  // Delivers over LMTP, as Postfix's lmtp transport does; returns the
  // stored mail and its folder, empty when Dovecot refused it.
  std::pair<std::string, std::string> DeliverByLmtp(const SampleMail& m, const std::string& sender,
                                                    const std::string& recipient) {
    const auto inbox = qvaetest::MaildirMails(Maildir("INBOX"));
    const auto junk = qvaetest::MaildirMails(Maildir("Junk"));
    qvaetest::Client c;
    if (!c.Connect(lmtp_port_) || c.ReadLine().rfind("220", 0) != 0 || !c.SendLine("LHLO test")) return {};
    for (std::string line = c.ReadLine(); line.rfind("250 ", 0) != 0; line = c.ReadLine()) {
      if (line.rfind("250-", 0) != 0) return {};
    }
    if (c.Command("MAIL FROM:<" + sender + ">").rfind("250", 0) != 0 ||
        c.Command("RCPT TO:<" + recipient + ">").rfind("250", 0) != 0 ||
        c.Command("DATA").rfind("354", 0) != 0) {
      return {};
    }
    std::string data;
    for (size_t at = 0; at < m.text.size();) {
      size_t nl = m.text.find('\n', at);
      if (nl == std::string::npos) nl = m.text.size();
      const std::string line = m.text.substr(at, nl - at);
      data += (line.rfind('.', 0) == 0 ? "." : "") + line + "\r\n";
      at = nl + 1;
    }
    const std::string reply = c.Send(data + ".\r\n") ? c.ReadLine() : std::string();
    c.Command("QUIT");
    EXPECT_EQ(reply.rfind("250", 0), 0u) << reply << qvaetest::ReadFile(log_);
    for (auto [before, folder] : {std::pair{&inbox, "INBOX"}, {&junk, "Junk"}}) {
      for (const std::string& mail : qvaetest::MaildirMails(Maildir(folder))) {
        if (std::find(before->begin(), before->end(), mail) == before->end()) return {mail, folder};
      }
    }
    return {};
  }

  // A good mail and a spam of the test words, delivered: their marks, the
  // delivered texts and the folders they landed in.
  struct Delivered {
    Marks good, spam;
    std::string goodtext, spamtext, goodfolder, spamfolder;
  };
  Delivered DeliverLunchAndOffer() {
    const SampleMail lunch{
        "lunch", "From: a@example.test\nSubject: lunch " + kGoodWords + "\n\n" + kGoodWords + "\n", false};
    const SampleMail offer{
        "offer", "From: s@example.test\nSubject: offer " + kSpamWords + "\n\n" + kSpamWords + "\n", true};
    Delivered d;
    std::tie(d.goodtext, d.goodfolder) = Deliver(lunch);
    std::tie(d.spamtext, d.spamfolder) = Deliver(offer);
    qvaetest::StripMarks(d.goodtext, &d.good);
    qvaetest::StripMarks(d.spamtext, &d.spam);
    return d;
  }

  // Where the daemon keeps the saved copy: "good", "spam" or "".
  std::string SavedIn(const std::string& qvid) const {
    for (const char* f : {"good", "spam"}) {
      if (fs::exists(d_.root() + "alice/" + f + "/" + qvid)) return f;
    }
    return "";
  }

  std::vector<std::string> Saved(const char* folder) const {
    return qvaetest::ListFiles(d_.root() + "alice/" + folder);
  }

  // The daemon's probability for `mail` in mailbox alice (INFO reply).
  static std::string Probe(int port, const std::string& mail) {
    qvaetest::Client c;
    if (!c.Connect(port)) return "no connection";
    c.ReadLine();
    c.Command("MBOX alice");
    c.Command("RPLY INFO");
    c.Command("DATA");
    c.Send(mail + ".\r\n");
    std::string info = c.ReadLine();
    c.Command("RPLY RVSD");
    return Capture(info, R"(QVP: (\S+))");
  }

  // The counts the daemon works with equal its files: a fresh daemon loading
  // the same files gives a probe the same probability to the last digit.
  void ExpectCountsMatchFiles() {
    Daemon fresh;
    ASSERT_TRUE(qvaetest::MakeMailbox(fresh.root(), "alice"));
    for (const char* f : {"good", "spam"}) {
      for (const std::string& name : Saved(f)) {
        const std::string rel = std::string("alice/") + f + "/" + name;
        ASSERT_TRUE(qvaetest::WriteFile(fresh.root() + rel, qvaetest::ReadFile(d_.root() + rel)));
      }
    }
    ASSERT_TRUE(fresh.Start()) << fresh.Log();
    const std::string probe = "Subject: probe\r\n\r\n" + kGoodWords + " " + kSpamWords + " lunch offer\r\n";
    const std::string running = Probe(d_.port(), probe);
    ASSERT_FALSE(running.empty());
    EXPECT_EQ(running, Probe(fresh.port(), probe));
  }

  Daemon d_;
  TempDir tmp_;
  MailSet set_;
  int port_ = 0;
  int lmtp_port_ = 0;
  std::string conf_, log_, syslog_, worker_log_;
  qvaetest::ServerProcess dovecot_;
};

TEST_F(DovecotRecipeTest, DeliveryFilesByVerdictAndKeepsTheMail) {
  int spam = 0, good = 0;
  for (const SampleMail& m : set_.mails) {
    SCOPED_TRACE(m.name);
    auto [stored, folder] = Deliver(m);
    Marks marks;
    const std::string plain = qvaetest::StripMarks(stored, &marks);
    ASSERT_TRUE(marks.found) << stored.substr(0, 2000) << qvaetest::ReadFile(log_);
    EXPECT_EQ(folder, marks.spam ? "Junk" : "INBOX");
    EXPECT_EQ(SavedIn(marks.qvid), marks.spam ? "spam" : "good");
    // Dovecot stores LF line ends; everything else is the mail as sent.
    EXPECT_EQ(qvaetest::ToLf(plain), qvaetest::ToLf(m.text)) << "stored:\n" << stored.substr(0, 3000);
    (marks.spam ? spam : good) += 1;
  }
  EXPECT_GT(spam, 0);
  EXPECT_GT(good, 0);
  EXPECT_EQ(Saved("good").size() + Saved("spam").size(), set_.train.size() + set_.mails.size());

  EXPECT_EQ(Syslog(), "") << "nothing to say while the daemon answers";

  d_.Stop();
  for (const SampleMail& m : set_.mails) {
    SCOPED_TRACE(m.name + " with the daemon stopped");
    auto [stored, folder] = Deliver(m);
    EXPECT_EQ(folder, "INBOX");
    EXPECT_EQ(stored, qvaetest::ToLf(m.text));
  }
  // One warning per mail, naming the user; the daemon's absence is no error.
  const std::string log = Syslog();
  EXPECT_EQ(LinesWith(log, {"qvae-filter mail.warning user alice: daemon unreachable: cannot connect to",
                            "mail passed through unchanged"})
                .size(),
            set_.mails.size())
      << log;
  EXPECT_EQ(LinesWith(log, {"qvae-filter"}).size(), set_.mails.size()) << log;
}

// Marks from outside: a forged verdict, in any spelling, neither files a
// mail into Junk nor is stored; a stranger's mail carrying alice's QVID
// and verdict in its header corrects nothing and is stored as sent but for
// those fields; the same mail from alice to herself is her correction.
TEST_F(DovecotRecipeTest, OnlyTheUsersOwnMarksCount) {
  SampleMail good;
  for (const SampleMail& m : set_.mails) {
    if (!m.spammy) good = m;
  }
  ASSERT_FALSE(good.text.empty());
  for (const char* name : {"X-Quorvane", "x-quorvane", "X-QUORVANE"}) {
    SCOPED_TRACE(name);
    SampleMail forged = good;
    forged.text = std::string(name) + ": <SPAM 0.99999999>\n" + good.text;
    auto [stored, folder] = Deliver(forged);
    Marks marks;
    const std::string plain = qvaetest::StripMarks(stored, &marks);
    ASSERT_TRUE(marks.found) << stored.substr(0, 2000);
    EXPECT_FALSE(marks.spam);
    EXPECT_EQ(folder, "INBOX");
    EXPECT_EQ(plain, qvaetest::ToLf(good.text)) << "stored:\n" << stored.substr(0, 3000);
    EXPECT_EQ(stored.find("0.99999999"), std::string::npos) << stored.substr(0, 3000);
  }

  auto [hers, folder] = Deliver(good, "sender@example.test", "alice@example.test");
  Marks mine;
  qvaetest::StripMarks(hers, &mine);
  ASSERT_TRUE(mine.found) << hers.substr(0, 2000);
  ASSERT_EQ(SavedIn(mine.qvid), "good");
  SampleMail returned = good;
  returned.text = hers;
  const size_t saved = Saved("good").size() + Saved("spam").size();
  auto [copy, copy_folder] = Deliver(returned, "mallory@elsewhere.test", "alice@example.test");
  Marks fresh;
  std::string expected = hers;
  for (const std::string& mark : {"X-QuorvaneID: <" + mine.qvid + ">\n", std::string("X-Quorvane: <GOOD ")}) {
    const size_t at = expected.find(mark);
    ASSERT_NE(at, std::string::npos) << hers.substr(0, 2000);
    expected.erase(at, expected.find('\n', at) + 1 - at);
  }
  EXPECT_EQ(qvaetest::StripMarks(copy, &fresh), expected) << "stored:\n" << copy.substr(0, 3000);
  EXPECT_NE(fresh.qvid, mine.qvid);
  EXPECT_EQ(SavedIn(mine.qvid), "good");
  EXPECT_EQ(Saved("good").size() + Saved("spam").size(), saved + 1);

  auto [notice, notice_folder] = Deliver(returned, "alice@example.test", "alice@example.test");
  EXPECT_NE(notice.find("Your message with QVID: " + mine.qvid + " originally marked"), std::string::npos)
      << notice.substr(0, 2000);
  EXPECT_EQ(SavedIn(mine.qvid), "spam");
}

}  // namespace

namespace {

// alice forwards two of her mails to herself through Dovecot's delivery,
// one quoted inline and one attached: each is her correction. A stranger's
// forward of the same mail corrects nothing.
TEST_F(DovecotRecipeTest, TheUsersOwnForwardsCorrectAndAStrangersDoesNot) {
  std::vector<SampleMail> picked;
  for (const SampleMail& m : set_.mails) {
    if (m.name == "signature" || m.name == "folded-subject-spam") picked.push_back(m);
  }
  ASSERT_EQ(picked.size(), 2u);
  std::string delivered[2];
  Marks marks[2];
  for (size_t i = 0; i < 2; ++i) {
    delivered[i] = Deliver(picked[i], "sender@example.test", "alice@example.test").first;
    qvaetest::StripMarks(delivered[i], &marks[i]);
    ASSERT_TRUE(marks[i].found) << delivered[i].substr(0, 2000);
  }
  const auto flipped = [](const Marks& m) { return std::string(m.spam ? "good" : "spam"); };
  SampleMail forward = picked[0];
  forward.text = qvaetest::QuotedForward("alice@example.test", delivered[0]);
  auto [first, first_folder] = Deliver(forward, "alice@example.test", "alice@example.test");
  EXPECT_NE(first.find("Your message with QVID: " + marks[0].qvid + " originally marked"), std::string::npos)
      << first.substr(0, 2000);
  EXPECT_EQ(SavedIn(marks[0].qvid), flipped(marks[0]));
  forward.text = qvaetest::AttachedForward(delivered[1]);
  auto [second, second_folder] = Deliver(forward, "alice@example.test", "alice@example.test");
  EXPECT_NE(second.find("Your message with QVID: " + marks[1].qvid + " originally marked"), std::string::npos)
      << second.substr(0, 2000);
  EXPECT_EQ(SavedIn(marks[1].qvid), flipped(marks[1]));

  forward.text = qvaetest::QuotedForward("mallory@elsewhere.test", delivered[0]);
  auto [copy, copy_folder] = Deliver(forward, "mallory@elsewhere.test", "alice@example.test");
  Marks fresh;
  qvaetest::StripMarks(copy, &fresh);
  EXPECT_TRUE(fresh.found) << copy.substr(0, 2000);
  EXPECT_NE(fresh.qvid, marks[0].qvid);
  EXPECT_EQ(SavedIn(marks[0].qvid), flipped(marks[0])) << "the stranger's forward moved it back";
  EXPECT_EQ(qvaetest::Occurrences(d_.Log(), "Message Tag Corrected"), 2u) << d_.Log();
}

// A mail whose header holds 200 fields and more once Dovecot adds its own
// is stored with the marks right after its last field, in their order, and
// its move into Junk corrects it as it does any other.
TEST_F(DovecotRecipeTest, AMailOfManyHeaderFieldsIsMarkedInPlaceAndCorrectedByAMove) {
  std::string text;
  for (int i = 0; i < 196; ++i) {
    text += "Received: from hop" + std::to_string(i) + ".example.test\n\tby mx.example.test\n";
  }
  text += "From: a@example.test\nTo: alice@example.test\nSubject: lunch " + kGoodWords +
          "\nMessage-ID: <many@example.test>\n\n" + kGoodWords + "\n";
  auto [stored, folder] = Deliver(SampleMail{"200 header fields", text, false});
  ASSERT_EQ(folder, "INBOX") << stored;
  Marks marks;
  const std::string unmarked = qvaetest::StripMarks(stored, &marks);
  ASSERT_TRUE(marks.found) << stored;
  EXPECT_FALSE(marks.spam);
  // Nothing but the marks was added to the sender's fields and body.
  EXPECT_NE(unmarked.find(text.substr(0, text.find("\n\n"))), std::string::npos) << unmarked;
  EXPECT_TRUE(unmarked.ends_with("\n\n" + kGoodWords + "\n")) << unmarked;
  const std::string head = stored.substr(0, stored.find("\n\n") + 1);
  const std::string tail = "X-QuorvaneID: <" + marks.qvid + ">\nX-Quorvane: <GOOD 0.";
  ASSERT_GT(head.size(), tail.size() + 10);
  EXPECT_EQ(head.substr(head.size() - tail.size() - 10, tail.size()), tail) << head;
  ASSERT_EQ(SavedIn(marks.qvid), "good");

  Imap imap;
  ASSERT_TRUE(imap.Open(port_)) << qvaetest::ReadFile(log_);
  ASSERT_TRUE(imap.Ok("LOGIN alice secret"));
  ASSERT_TRUE(imap.Ok("CREATE Junk"));  // no spam was delivered to make it
  ASSERT_TRUE(imap.Ok("SELECT INBOX"));
  std::vector<std::string> uid = imap.Search("X-QuorvaneID", marks.qvid);
  ASSERT_EQ(uid.size(), 1u);
  const std::string moved = imap.Command("UID MOVE " + uid[0] + " Junk");
  ASSERT_NE(moved.find(" OK"), std::string::npos) << moved << qvaetest::ReadFile(log_);
  EXPECT_TRUE(qvaetest::WaitFor([&] { return SavedIn(marks.qvid) == "spam"; }, std::chrono::seconds(30)))
      << d_.Log() << qvaetest::ReadFile(log_);
  EXPECT_NE(d_.Log().find("Message Tag Corrected GOOD->SPAM"), std::string::npos) << d_.Log();
}

// A move is one IMAP command; the time it takes includes the IMAPSieve
// script, which queues the move; the worker it starts sends it.
TEST_F(DovecotRecipeTest, MovesIntoAndOutOfJunkTeachTheDaemon) {
  auto [g, s, gtext, stext, gfolder, sfolder] = DeliverLunchAndOffer();
  ASSERT_EQ(gfolder, "INBOX");
  ASSERT_EQ(sfolder, "Junk");
  ASSERT_EQ(SavedIn(g.qvid), "good");
  ASSERT_EQ(SavedIn(s.qvid), "spam");

  Imap imap;
  ASSERT_TRUE(imap.Open(port_)) << qvaetest::ReadFile(log_);
  ASSERT_TRUE(imap.Ok("LOGIN alice secret"));
  ASSERT_TRUE(imap.Ok("CREATE Archive"));
  // Second copies of both, for moving each mail a second time below; copies
  // within a folder or into Archive teach nothing.
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(imap.Ok("SELECT INBOX"));
  std::vector<std::string> uid = imap.Search("X-QuorvaneID", g.qvid);
  ASSERT_EQ(uid.size(), 1u);
  auto start = Clock::now();
  ASSERT_TRUE(imap.Ok("UID COPY " + uid[0] + " Archive"));
  const auto plain_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  ASSERT_TRUE(imap.Ok("SELECT Junk"));
  uid = imap.Search("X-QuorvaneID", s.qvid);
  ASSERT_EQ(uid.size(), 1u);
  ASSERT_TRUE(imap.Ok("UID COPY " + uid[0] + " Junk"));
  EXPECT_EQ(SavedIn(g.qvid), "good");
  EXPECT_EQ(SavedIn(s.qvid), "spam");

  // The good mail into Junk with UID MOVE.
  ASSERT_TRUE(imap.Ok("SELECT INBOX"));
  uid = imap.Search("X-QuorvaneID", g.qvid);
  ASSERT_EQ(uid.size(), 1u);
  start = Clock::now();
  ASSERT_TRUE(imap.Ok("UID MOVE " + uid[0] + " Junk"));
  const auto into_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_TRUE(qvaetest::WaitFor([&] { return SavedIn(g.qvid) == "spam"; }, std::chrono::seconds(10)))
      << d_.Log() << qvaetest::ReadFile(log_);
  // The spam out of Junk with COPY, STORE and EXPUNGE.
  ASSERT_TRUE(imap.Ok("SELECT Junk"));
  uid = imap.Search("X-QuorvaneID", s.qvid);
  ASSERT_EQ(uid.size(), 2u);
  start = Clock::now();
  ASSERT_TRUE(imap.Ok("UID COPY " + uid[0] + " INBOX"));
  const auto out_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  ASSERT_TRUE(imap.Ok("UID STORE " + uid[0] + " +FLAGS.SILENT (\\Deleted)"));
  ASSERT_TRUE(imap.Ok("EXPUNGE"));
  EXPECT_TRUE(qvaetest::WaitFor([&] { return SavedIn(s.qvid) == "good"; }, std::chrono::seconds(10)))
      << d_.Log() << qvaetest::ReadFile(log_);
  std::printf(
      "one move answered: into Junk %lld ms, out of Junk %lld ms (a copy that teaches nothing: %lld ms)\n",
      static_cast<long long>(into_ms), static_cast<long long>(out_ms), static_cast<long long>(plain_ms));
  RecordProperty("move_into_junk_ms", std::to_string(into_ms));
  RecordProperty("move_out_of_junk_ms", std::to_string(out_ms));

  // One correction each way, and the counts moved with the files.
  ASSERT_TRUE(Drained()) << WorkerLog() << Syslog();
  auto count = [](const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(d_.Log(), "Message Tag Corrected GOOD->SPAM"), 1u);
  EXPECT_EQ(count(d_.Log(), "Message Tag Corrected SPAM->GOOD"), 1u);
  ExpectCountsMatchFiles();

  // Moving the same mails the same way a second time changes nothing.
  const auto good_before = Saved("good"), spam_before = Saved("spam");
  ASSERT_TRUE(imap.Ok("SELECT Archive"));
  uid = imap.Search("X-QuorvaneID", g.qvid);
  ASSERT_EQ(uid.size(), 1u);
  ASSERT_TRUE(imap.Ok("UID MOVE " + uid[0] + " Junk"));
  ASSERT_TRUE(imap.Ok("SELECT Junk"));
  uid = imap.Search("X-QuorvaneID", s.qvid);
  ASSERT_EQ(uid.size(), 1u);
  ASSERT_TRUE(imap.Ok("UID MOVE " + uid[0] + " INBOX"));
  ASSERT_TRUE(Drained()) << WorkerLog() << Syslog();
  EXPECT_EQ(Saved("good"), good_before);
  EXPECT_EQ(Saved("spam"), spam_before);
  EXPECT_EQ(count(d_.Log(), "Message Tag Corrected"), 2u);
  ExpectCountsMatchFiles();

  // Moved back, the mail is corrected back, though its marks still say what
  // its delivery said.
  const size_t files = Saved("good").size() + Saved("spam").size();
  ASSERT_TRUE(imap.Ok("SELECT Junk"));
  uid = imap.Search("X-QuorvaneID", g.qvid);
  ASSERT_EQ(uid.size(), 2u);
  ASSERT_TRUE(imap.Ok("UID MOVE " + uid[0] + ":" + uid[1] + " INBOX"));
  EXPECT_TRUE(qvaetest::WaitFor([&] { return SavedIn(g.qvid) == "good"; }, std::chrono::seconds(10)))
      << d_.Log() << qvaetest::ReadFile(log_);
  ASSERT_TRUE(Drained()) << WorkerLog() << Syslog();
  EXPECT_EQ(count(d_.Log(), "Message Tag Corrected SPAM->GOOD"), 2u);
  EXPECT_EQ(Saved("good").size() + Saved("spam").size(), files);
  ExpectCountsMatchFiles();

  // With the daemon stopped a move still succeeds, both ways, and the mail
  // is where the user put it.
  d_.Stop();
  ASSERT_TRUE(imap.Ok("SELECT INBOX"));
  for (const std::string& qvid : {g.qvid, s.qvid}) {
    uid = imap.Search("X-QuorvaneID", qvid);
    ASSERT_FALSE(uid.empty()) << qvid;
    EXPECT_TRUE(imap.Ok("UID MOVE " + uid[0] + " Junk")) << qvid;
  }
  ASSERT_TRUE(imap.Ok("SELECT Junk"));
  uid = imap.Search("X-QuorvaneID", s.qvid);
  ASSERT_FALSE(uid.empty());
  EXPECT_TRUE(imap.Ok("UID MOVE " + uid[0] + " INBOX"));
  EXPECT_EQ(imap.Search("X-QuorvaneID", g.qvid).size(), 1u);
  ASSERT_TRUE(imap.Ok("SELECT INBOX"));
  EXPECT_EQ(imap.Search("X-QuorvaneID", s.qvid).size(), 2u) << "both copies of the spam";
  EXPECT_TRUE(imap.Ok("LOGOUT"));
}

}  // namespace

namespace {

size_t Count(const std::string& log, const std::string& what) {
  size_t n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

// The trash is known by its \Trash flag as well as by the name Trash:
// spam thrown away from Junk into either teaches nothing. A mail appended
// into Junk (how mbsync and offlineimap move mail) teaches spam; appended
// anywhere else, nothing. Each IMAP command runs its scripts before it
// answers, so once the append into Junk has taught, every earlier command
// has had its chance to teach as well.
TEST_F(DovecotRecipeTest, TrashByFlagTeachesNothingAndAppendIntoJunkTeachesSpam) {
  auto [g, s, gtext, stext, gfolder, sfolder] = DeliverLunchAndOffer();
  ASSERT_EQ(gfolder, "INBOX");
  ASSERT_EQ(sfolder, "Junk");
  ASSERT_EQ(SavedIn(g.qvid), "good");
  ASSERT_EQ(SavedIn(s.qvid), "spam");
  const auto good_before = Saved("good"), spam_before = Saved("spam");

  Imap imap;
  ASSERT_TRUE(imap.Open(port_)) << qvaetest::ReadFile(log_);
  ASSERT_TRUE(imap.Ok("LOGIN alice secret"));
  for (const char* folder : {"Trash", "\"Deleted Messages\"", "Archive"}) {
    ASSERT_TRUE(imap.Ok(std::string("CREATE ") + folder));
  }
  ASSERT_TRUE(imap.Ok("SELECT Junk"));
  std::vector<std::string> uid = imap.Search("X-QuorvaneID", s.qvid);
  ASSERT_EQ(uid.size(), 1u);
  ASSERT_TRUE(imap.Ok("UID COPY " + uid[0] + " Trash"));
  ASSERT_TRUE(imap.Ok("UID MOVE " + uid[0] + " \"Deleted Messages\""));
  ASSERT_TRUE(imap.Ok("SELECT \"Deleted Messages\""));
  EXPECT_EQ(imap.Search("X-QuorvaneID", s.qvid).size(), 1u);

  auto append = [&](const std::string& folder, const std::string& mail) {
    std::string crlf;
    for (char c : mail) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    return imap.Ok("APPEND " + folder + " {" + std::to_string(crlf.size()) + "+}\r\n" + crlf);
  };
  ASSERT_TRUE(append("INBOX", stext));
  ASSERT_TRUE(append("Archive", stext));
  ASSERT_TRUE(append("Junk", gtext));
  EXPECT_TRUE(qvaetest::WaitFor([&] { return SavedIn(g.qvid) == "spam"; }, std::chrono::seconds(10)))
      << d_.Log() << qvaetest::ReadFile(log_);
  ASSERT_TRUE(Drained()) << WorkerLog() << Syslog();
  // Only the append was queued: nothing about the spam thrown away.
  EXPECT_EQ(LinesWith(WorkerLog() + Syslog(), {s.qvid}), std::vector<std::string>{})
      << WorkerLog() << Syslog();
  EXPECT_EQ(WorkerLog(), "<6>qvae-client: mailbox alice: corrected GOOD -> SPAM (QVID " + g.qvid + ")\n");
  EXPECT_EQ(SavedIn(s.qvid), "spam");
  EXPECT_EQ(Count(d_.Log(), "Message Tag Corrected GOOD->SPAM"), 1u) << d_.Log();
  EXPECT_EQ(Count(d_.Log(), "Message Tag Corrected SPAM->GOOD"), 0u) << d_.Log();
  EXPECT_EQ(Saved("good").size() + Saved("spam").size(), good_before.size() + spam_before.size());
  EXPECT_EQ(Saved("spam").size(), spam_before.size() + 1);
  ExpectCountsMatchFiles();
  EXPECT_TRUE(imap.Ok("LOGOUT"));
}

}  // namespace

namespace {

class DovecotBesideAdminRulesTest : public DovecotRecipeTest {
 protected:
  Site SiteSettings() const override { return Site::kAdmin; }
};

// With the administrator's own sieve_before and imapsieve_mailbox1 and ours
// renumbered to the next free numbers, both run: theirs on every delivery and
// on a copy into Archive, ours filing spam into Junk and learning from moves.
TEST_F(DovecotBesideAdminRulesTest, OursAndTheAdministratorsRulesBothRun) {
  const std::string conf = qvaetest::ReadFile(tmp_.path() + "/qvae/90-qvae.conf");
  ASSERT_NE(conf.find("sieve_before2 ="), std::string::npos) << conf;
  ASSERT_NE(conf.find("imapsieve_mailbox2_name"), std::string::npos) << conf;
  auto [g, s, gtext, stext, gfolder, sfolder] = DeliverLunchAndOffer();
  EXPECT_EQ(gfolder, "INBOX");
  EXPECT_EQ(sfolder, "Junk");
  ASSERT_EQ(SavedIn(g.qvid), "good");
  EXPECT_EQ(SavedIn(s.qvid), "spam");

  Imap imap;
  ASSERT_TRUE(imap.Open(port_)) << qvaetest::ReadFile(log_);
  ASSERT_TRUE(imap.Ok("LOGIN alice secret"));
  ASSERT_TRUE(imap.Ok("CREATE Archive"));
  ASSERT_TRUE(imap.Ok("SELECT INBOX"));
  std::vector<std::string> uid = imap.Search("X-QuorvaneID", g.qvid);
  ASSERT_EQ(uid.size(), 1u);
  ASSERT_TRUE(imap.Ok("UID COPY " + uid[0] + " Archive"));
  ASSERT_TRUE(imap.Ok("UID MOVE " + uid[0] + " Junk"));
  EXPECT_TRUE(qvaetest::WaitFor([&] { return SavedIn(g.qvid) == "spam"; }, std::chrono::seconds(10)))
      << d_.Log() << qvaetest::ReadFile(log_);
  EXPECT_EQ(qvaetest::ReadFile(tmp_.path() + "/site.log"), "delivery\ndelivery\narchive\n")
      << qvaetest::ReadFile(log_);
  EXPECT_TRUE(imap.Ok("LOGOUT"));
}

class DovecotBesideAntispamHowToTest : public DovecotRecipeTest, public ::testing::WithParamInterface<bool> {
 protected:
  Site SiteSettings() const override { return GetParam() ? Site::kHowToBefore : Site::kHowToAfter; }
};

// Dovecot's IMAPSieve antispam how-to beside ours, its file read after ours
// or before, with only our rule renumbered as docs/delivery.md says: mail is
// delivered with its marks and spam filed into Junk; a move into Junk
// teaches the daemon; copies into and out of the site's Spam folder run the
// site's programs and teach the daemon nothing; Dovecot logs no error and no
// warning.
TEST_P(DovecotBesideAntispamHowToTest, OursAndTheSitesLearningBothWork) {
  const std::string conf = qvaetest::ReadFile(tmp_.path() + "/qvae/90-qvae.conf");
  ASSERT_NE(conf.find("imapsieve_mailbox3_name = *"), std::string::npos) << conf;
  ASSERT_EQ(conf.find("imapsieve_mailbox1_"), std::string::npos) << conf;
  auto [g, s, gtext, stext, gfolder, sfolder] = DeliverLunchAndOffer();
  ASSERT_TRUE(g.found && s.found) << gtext.substr(0, 2000) << qvaetest::ReadFile(log_);
  EXPECT_FALSE(g.spam);
  EXPECT_TRUE(s.spam);
  EXPECT_EQ(gfolder, "INBOX");
  EXPECT_EQ(sfolder, "Junk");
  ASSERT_EQ(SavedIn(g.qvid), "good");
  EXPECT_EQ(SavedIn(s.qvid), "spam");
  EXPECT_EQ(Syslog(), "");

  // Delivered over LMTP too.
  const SampleMail offer{
      "offer by LMTP",
      "From: s@example.test\nSubject: another offer " + kSpamWords + "\n\n" + kSpamWords + "\n", true};
  auto [by_lmtp, lmtp_folder] = DeliverByLmtp(offer, "s@example.test", "alice@example.test");
  Marks lmtp_marks;
  // Dovecot's LMTP puts its trace fields (Return-Path, Delivered-To,
  // Received) on top; the rest is the mail as sent.
  const std::string plain = qvaetest::StripMarks(by_lmtp, &lmtp_marks), sent = qvaetest::ToLf(offer.text);
  EXPECT_EQ(plain.rfind("Return-Path: <s@example.test>\n", 0), 0u) << plain;
  EXPECT_TRUE(plain.size() > sent.size() && plain.compare(plain.size() - sent.size(), sent.size(), sent) == 0)
      << plain;
  EXPECT_TRUE(lmtp_marks.found && lmtp_marks.spam) << by_lmtp.substr(0, 2000) << qvaetest::ReadFile(log_);
  EXPECT_EQ(lmtp_folder, "Junk");
  EXPECT_EQ(SavedIn(lmtp_marks.qvid), "spam");

  Imap imap;
  ASSERT_TRUE(imap.Open(port_)) << qvaetest::ReadFile(log_);
  ASSERT_TRUE(imap.Ok("LOGIN alice secret"));
  ASSERT_TRUE(imap.Ok("CREATE Spam"));
  ASSERT_TRUE(imap.Ok("SELECT INBOX"));
  std::vector<std::string> uid = imap.Search("X-QuorvaneID", g.qvid);
  ASSERT_EQ(uid.size(), 1u);
  ASSERT_TRUE(imap.Ok("UID COPY " + uid[0] + " Spam"));
  ASSERT_TRUE(imap.Ok("SELECT Spam"));
  std::vector<std::string> in_spam = imap.Search("X-QuorvaneID", g.qvid);
  ASSERT_EQ(in_spam.size(), 1u);
  ASSERT_TRUE(imap.Ok("UID MOVE " + in_spam[0] + " INBOX"));
  // Each command runs its scripts before it answers.
  EXPECT_EQ(qvaetest::ReadFile(tmp_.path() + "/site.log"), "spam alice\nham alice\n")
      << qvaetest::ReadFile(log_);
  EXPECT_EQ(Queued(), std::vector<std::string>{});

  ASSERT_TRUE(imap.Ok("SELECT INBOX"));
  ASSERT_TRUE(imap.Ok("UID MOVE " + uid[0] + " Junk"));
  EXPECT_TRUE(qvaetest::WaitFor([&] { return SavedIn(g.qvid) == "spam"; }, std::chrono::seconds(10)))
      << d_.Log() << qvaetest::ReadFile(log_);
  ASSERT_TRUE(Drained()) << WorkerLog() << Syslog();
  EXPECT_EQ(WorkerLog(), "<6>qvae-client: mailbox alice: corrected GOOD -> SPAM (QVID " + g.qvid + ")\n");
  EXPECT_EQ(Count(d_.Log(), "Message Tag Corrected"), 1u) << d_.Log();
  EXPECT_EQ(qvaetest::ReadFile(tmp_.path() + "/site.log"), "spam alice\nham alice\n");
  EXPECT_TRUE(imap.Ok("LOGOUT"));

  const std::string log = qvaetest::ReadFile(log_);
  EXPECT_EQ(LinesWith(log, {"Error"}), std::vector<std::string>{}) << log;
  EXPECT_EQ(LinesWith(log, {"Warning"}), std::vector<std::string>{}) << log;
}

INSTANTIATE_TEST_SUITE_P(SiteFile, DovecotBesideAntispamHowToTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ReadBeforeOurs" : "ReadAfterOurs");
                         });

}  // namespace

namespace {

// A filter that cannot run, its program gone or the client it calls, is
// logged, and the mail goes on unmarked to the user's own Sieve script, which
// still files it; a verdict the mail brings along files nothing into Junk.
TEST_F(DovecotRecipeTest, AFailedFilterLeavesTheUsersOwnRulesRunning) {
  const std::string t = tmp_.path();
  const std::string program = t + "/qvae/bin/qvae-filter";
  const std::string working = qvaetest::ReadFile(program);
  const std::string own = t + "/mail/alice/.dovecot.sieve";
  ASSERT_TRUE(
      qvaetest::WriteFile(own,
                          "require [\"fileinto\", \"mailbox\"];\n"
                          "if header :contains \"Subject\" \"lunch\" { fileinto :create \"Lunch\"; }\n"));
  ASSERT_EQ(chown(own.c_str(), kMailUid, kMailUid), 0);

  struct Breakage {
    const char* name;
    std::function<bool()> apply;
    bool wrapper_runs;  // and logs what went wrong, as an error naming the user
  };
  const std::vector<Breakage> breakages = {
      {"the client missing",
       [&] {
         std::string broken = working;
         const std::string client = t + "/qvae-client";
         const size_t at = broken.find(client);
         if (at == std::string::npos) return false;
         broken.insert(at, "/nonexistent");
         return qvaetest::WriteFile(program, broken);
       },
       true},
      {"the filter program missing", [&] { return unlink(program.c_str()) == 0; }, false},
  };
  struct Case {
    SampleMail mail;
    const char* folder;
  };
  const std::vector<Case> cases = {
      {{"lunch", "From: a@example.test\nSubject: lunch " + kGoodWords + "\n\n" + kGoodWords + "\n", false},
       "Lunch"},
      {{"forged",
        "X-Quorvane: <SPAM 0.99999999>\nFrom: s@example.test\nSubject: offer " + kSpamWords + "\n\n" +
            kSpamWords + "\n",
        true},
       "INBOX"},
  };
  for (const Breakage& b : breakages) {
    SCOPED_TRACE(b.name);
    ASSERT_TRUE(b.apply());
    const size_t logged = qvaetest::ReadFile(log_).size();
    const size_t syslogged = Syslog().size();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.mail.name);
      const auto before = qvaetest::MaildirMails(Maildir(c.folder));
      const auto junk = qvaetest::MaildirMails(Maildir("Junk"));
      RunResult r =
          qvaetest::Run({kLda, "-c", conf_, "-d", "alice", "-f", "sender@example.test"}, c.mail.text);
      EXPECT_EQ(r.status, 0) << r.err << qvaetest::ReadFile(log_);
      auto now = qvaetest::MaildirMails(Maildir(c.folder));
      ASSERT_EQ(now.size(), before.size() + 1) << qvaetest::ReadFile(log_);
      for (const std::string& mail : now) {
        if (std::find(before.begin(), before.end(), mail) == before.end()) {
          EXPECT_EQ(mail, qvaetest::ToLf(c.mail.text));
        }
      }
      EXPECT_EQ(qvaetest::MaildirMails(Maildir("Junk")).size(), junk.size());
    }
    const std::string log = qvaetest::ReadFile(log_).substr(logged);
    EXPECT_EQ(Count(log, "qvae-filter failed for alice"), cases.size()) << log;
    const std::string sys = Syslog().substr(syslogged);
    EXPECT_EQ(LinesWith(sys, {"qvae-filter mail.err user alice: ", "/nonexistent"}).size(),
              b.wrapper_runs ? cases.size() : 0u)
        << sys;
    EXPECT_EQ(LinesWith(sys, {"qvae-filter"}).size(), b.wrapper_runs ? cases.size() : 0u) << sys;
  }
  EXPECT_EQ(Saved("good").size() + Saved("spam").size(), set_.train.size()) << d_.Log();
}

}  // namespace

namespace {

// A mail the daemon analysed for alice, with its marks, straight over the
// protocol: the revised reply without its end line (the protocol does no
// dot-stuffing).
std::string Analysed(int port, const std::string& mail) {
  qvaetest::Client c;
  if (!c.Connect(port)) return {};
  c.ReadLine();
  if (c.Command("MBOX alice").rfind("+OK", 0) != 0 || c.Command("RPLY RVSD").rfind("+OK", 0) != 0) return {};
  if (c.Command("DATA").rfind("+OK", 0) != 0) return {};
  c.Send(mail + ".\r\n");
  std::string reply = c.ReadUntilDot();
  c.Command("QUIT");
  if (reply.size() < 3) return {};
  reply.resize(reply.size() - 3);
  return reply;
}

// The daemon stopped while five mails are moved into Junk: IMAP answers
// each move at once (it only queues it), every move is kept, the daemon's
// absence is a warning naming the mailbox and a QVID, and once the daemon
// is back all five are learnt within a minute. The bound is the fault's
// margin, not the figure: a move that waited for the worker would wait the
// two minutes it keeps trying; an idle machine answers in tens of
// milliseconds, a loaded one in a few hundred (the figures are printed and
// kept as the test's property down_moves_ms).
TEST_F(DovecotRecipeTest, MovesWhileTheDaemonIsDownAreAnsweredAtOnceAndLearntWhenItIsBack) {
  std::vector<std::string> qvids;
  for (int i = 0; i < 5; ++i) {
    const SampleMail m{"lunch" + std::to_string(i),
                       "From: a@example.test\nSubject: lunch " + std::to_string(i) + " " + kGoodWords +
                           "\n\n" + kGoodWords + " " + std::to_string(i) + "\n",
                       false};
    auto [text, folder] = Deliver(m);
    Marks marks;
    qvaetest::StripMarks(text, &marks);
    ASSERT_EQ(folder, "INBOX");
    ASSERT_EQ(SavedIn(marks.qvid), "good");
    qvids.push_back(marks.qvid);
  }
  Imap imap;
  ASSERT_TRUE(imap.Open(port_)) << qvaetest::ReadFile(log_);
  ASSERT_TRUE(imap.Ok("LOGIN alice secret"));
  ASSERT_TRUE(imap.Ok("CREATE Junk"));
  ASSERT_TRUE(imap.Ok("SELECT INBOX"));

  d_.Stop();
  std::vector<long long> took;
  for (const std::string& qvid : qvids) {
    SCOPED_TRACE(qvid);
    std::vector<std::string> uid = imap.Search("X-QuorvaneID", qvid);
    ASSERT_EQ(uid.size(), 1u);
    std::chrono::milliseconds ms{0};
    ASSERT_TRUE(imap.TimedOk("UID MOVE " + uid[0] + " Junk", &ms));
    EXPECT_LT(ms.count(), 5000) << "the move waited for something";
    took.push_back(ms.count());
  }
  std::printf("five moves with the daemon stopped, answered in %lld %lld %lld %lld %lld ms\n", took[0],
              took[1], took[2], took[3], took[4]);
  std::string figures;
  for (long long t : took) figures += (figures.empty() ? "" : " ") + std::to_string(t);
  RecordProperty("down_moves_ms", figures);
  // Kept, each in a file of the user's alone, in a directory of the user's alone.
  const std::vector<std::string> queued = Queued();
  EXPECT_EQ(queued.size(), 5u);
  struct stat st {};
  ASSERT_EQ(stat(Spool().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kMailUid));
  for (const std::string& f : queued) {
    ASSERT_EQ(stat((Spool() + "/" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  for (const std::string& qvid : qvids) EXPECT_EQ(SavedIn(qvid), "good");
  // The worker the first move started finds the daemon gone, and says so
  // once, as a warning naming the mailbox and the mail it could not send
  // (and how many moves were queued by then: the later ones race it).
  ASSERT_TRUE(qvaetest::WaitFor([&] { return !WorkerLog().empty(); })) << Syslog();
  EXPECT_TRUE(
      std::regex_match(WorkerLog(), std::regex("<4>qvae-client: mailbox alice: spam \\(QVID " + qvids[0] +
                                               "\\) not learnt yet: daemon unreachable: cannot connect to "
                                               "[^\n]*; [1-5] queued in " +
                                               Spool() + ", trying again\n")))
      << WorkerLog();

  ASSERT_TRUE(d_.Start()) << d_.Log();
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(qvaetest::WaitFor(
      [&] {
        return std::all_of(qvids.begin(), qvids.end(),
                           [&](const std::string& q) { return SavedIn(q) == "spam"; });
      },
      std::chrono::seconds(60)))
      << WorkerLog() << d_.Log();
  const auto learnt_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count();
  std::printf("all five learnt %lld ms after the daemon was back\n", static_cast<long long>(learnt_ms));
  RecordProperty("learnt_after_restart_ms", std::to_string(learnt_ms));
  ASSERT_TRUE(Drained()) << WorkerLog() << Syslog();
  EXPECT_EQ(Count(d_.Log(), "Message Tag Corrected GOOD->SPAM"), 5u);
  const std::string log = WorkerLog();
  for (const std::string& qvid : qvids) {
    EXPECT_EQ(
        LinesWith(log, {"<6>qvae-client: mailbox alice: corrected GOOD -> SPAM (QVID " + qvid + ")"}).size(),
        1u)
        << log;
  }
  EXPECT_EQ(LinesWith(log, {"<"}).size(), 6u) << log;
  EXPECT_EQ(Syslog(), "");
  ExpectCountsMatchFiles();
  EXPECT_TRUE(imap.Ok("LOGOUT"));
}

// Fifty mails moved into Junk with one command: IMAP answers long before a
// move that waited for the daemon would (a client's timeout, 10 s and more,
// per mail), and afterwards the daemon has learnt every one of them. The
// bound is the fault's margin, not the figure: an idle machine answers in
// about a second, a loaded one (four builds beside the tests) in five (the
// figure is printed and kept as the test's property fifty_moves_ms).
TEST_F(DovecotRecipeTest, FiftyMailsMovedAtOnceAreAnsweredWellBeforeAnyTimeoutAndAllLearnt) {
  Imap imap;
  ASSERT_TRUE(imap.Open(port_)) << qvaetest::ReadFile(log_);
  ASSERT_TRUE(imap.Ok("LOGIN alice secret"));
  ASSERT_TRUE(imap.Ok("CREATE Junk"));
  std::vector<std::string> qvids;
  for (int i = 0; i < 50; ++i) {
    const std::string mail = "From: a@example.test\r\nSubject: minutes " + std::to_string(i) + "\r\n\r\n" +
                             kGoodWords + " item " + std::to_string(i) + "\r\n";
    const std::string marked = Analysed(d_.port(), mail);
    Marks marks;
    qvaetest::StripMarks(marked, &marks);
    ASSERT_TRUE(marks.found && !marks.spam) << marked;
    qvids.push_back(marks.qvid);
    ASSERT_TRUE(imap.Ok("APPEND INBOX {" + std::to_string(marked.size()) + "+}\r\n" + marked));
  }
  ASSERT_TRUE(imap.Ok("SELECT INBOX"));
  std::chrono::milliseconds took{0};
  ASSERT_TRUE(imap.TimedOk("UID MOVE 1:* Junk", &took));
  std::printf("fifty mails moved into Junk, answered in %lld ms\n", static_cast<long long>(took.count()));
  RecordProperty("fifty_moves_ms", std::to_string(took.count()));
  EXPECT_LT(took.count(), 8000);
  ASSERT_TRUE(imap.Ok("SELECT Junk"));
  EXPECT_EQ(imap.Search("X-QuorvaneID", "-alic").size(), 50u);

  const auto moved = std::chrono::steady_clock::now();
  EXPECT_TRUE(qvaetest::WaitFor(
      [&] {
        return std::all_of(qvids.begin(), qvids.end(),
                           [&](const std::string& q) { return SavedIn(q) == "spam"; });
      },
      std::chrono::seconds(120)))
      << WorkerLog() << d_.Log();
  std::printf("all fifty learnt %lld ms after the move\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - moved)
                                         .count()));
  ASSERT_TRUE(Drained()) << WorkerLog() << Syslog();
  EXPECT_EQ(Count(d_.Log(), "Message Tag Corrected GOOD->SPAM"), 50u);
  EXPECT_EQ(LinesWith(WorkerLog(), {"<6>qvae-client: mailbox alice: corrected GOOD -> SPAM (QVID "}).size(),
            50u)
      << WorkerLog();
  EXPECT_EQ(LinesWith(WorkerLog(), {"<"}).size(), 50u) << WorkerLog();
  EXPECT_EQ(Syslog(), "");
  ExpectCountsMatchFiles();
  EXPECT_TRUE(imap.Ok("LOGOUT"));
}

}  // namespace

namespace {

// qvae-learn on its own, as IMAPSieve runs it (the mail user's HOME and
// USER, the mail on standard input), with a client that only records how a
// worker was started: each move queued whole, in order, in files of the
// user's alone.
class LearnWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string t = tmp_.path();
    ASSERT_TRUE(qvaetest::WriteFile(t + "/client", "#!/bin/sh\necho \"$*\" >>'" + t + "/started'\n"));
    ASSERT_EQ(chmod((t + "/client").c_str(), 0755), 0);
    ASSERT_TRUE(qvaetest::WriteFile(t + "/logger", LoggerScript(t + "/syslog")));
    ASSERT_EQ(chmod((t + "/logger").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t + "/home").c_str(), 0755), 0);
    ASSERT_TRUE(qvaetest::InstallRecipe(
        "dovecot/bin/qvae-learn", t + "/qvae-learn",
        {{"/usr/local/bin/qvae-client", t + "/client"}, {"/usr/bin/logger", t + "/logger"}}));
  }

  // Runs the wrapper for one move; its status must be 0, its output empty.
  void Move(const std::string& want, const std::string& mail) {
    const std::string t = tmp_.path();
    qvaetest::RunResult r =
        qvaetest::Run({"/usr/bin/env", "-i", "HOME=" + t + "/home", "USER=alice@example.org",
                       "PATH=/usr/bin:/bin", "/bin/sh", t + "/qvae-learn", want},
                      mail);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  std::string SpoolDir() const { return tmp_.path() + "/home/.qvae-spool"; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const std::string& f : qvaetest::ListFiles(SpoolDir())) {
      if (f[0] != '.') out.push_back(f);
    }
    return out;
  }

  TempDir tmp_;
};

TEST_F(LearnWrapperTest, QueuesEachMoveWholeAndInOrder) {
  const std::vector<std::pair<std::string, std::string>> moves = {
      {"spam",
       "From: a@example.test\nSubject: lunch\nX-QuorvaneID: <2026-12-13-10-00-00-000-0A0B0C0D-alic>\n"
       "X-Quorvane: <GOOD 0.01000000>\n\nlunch tomorrow\n"},
      {"good",
       "From: a@example.test\nSubject: lunch\nX-QuorvaneID: <2026-12-13-10-00-00-000-0A0B0C0D-alic>\n"
       "X-Quorvane: <GOOD 0.01000000>\n\nlunch tomorrow\n"},
      {"spam", "no header, no final line end"},
      {"good", std::string("binary \0\r\n\xff bytes\n", 18)},
  };
  // Ten moves: the names must sort as numbers past 9 as well.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [want, mail] : moves) Move(want, mail);
  }
  const std::vector<std::string> entries = Entries();
  ASSERT_EQ(entries.size(), 3 * moves.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i]);
    const auto& [want, mail] = moves[i % moves.size()];
    EXPECT_EQ(qvaetest::ReadFile(SpoolDir() + "/" + entries[i]),
              "QVAE-LEARN " + want + " recipient alice@example.org\n" + mail);
    EXPECT_TRUE(std::regex_match(entries[i], std::regex("10000000" + std::string(i + 1 < 10 ? "0" : "") +
                                                        std::to_string(i + 1) + "\\.[0-9]+")));
    struct stat st {};
    ASSERT_EQ(stat((SpoolDir() + "/" + entries[i]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st {};
  ASSERT_EQ(stat(SpoolDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file left; a worker started for the spool (the stand-in
  // never holds the lock, so each move starts one).
  for (const std::string& f : qvaetest::ListFiles(SpoolDir())) EXPECT_NE(f.rfind(".tmp-", 0), 0u) << f;
  const std::string worker =
      "--spool " + SpoolDir() + " --learnt " + tmp_.path() + "/home/.qvae-learnt --syslog";
  EXPECT_TRUE(qvaetest::WaitFor([&] {
    return LinesWith(qvaetest::ReadFile(tmp_.path() + "/started"), {worker}).size() == entries.size();
  })) << qvaetest::ReadFile(tmp_.path() + "/started");
  EXPECT_EQ(qvaetest::ReadFile(tmp_.path() + "/syslog"), "");
}

// A spool that cannot be written loses nothing: the wrapper sends the
// correction at once, as a last resort, and says so as an error naming the
// user; anything but spam or good is refused as one.
TEST_F(LearnWrapperTest, WithoutASpoolTheMoveIsSentAtOnce) {
  ASSERT_TRUE(qvaetest::WriteFile(
      tmp_.path() + "/client",
      "#!/bin/sh\ncat >/dev/null\necho \"qvae-client: nothing learnt: daemon unreachable: "
      "cannot connect\" >&2\nexit 75\n"));
  // A file where the spool should be (a mode would not stop root).
  ASSERT_TRUE(qvaetest::WriteFile(SpoolDir(), ""));
  Move("spam", "Subject: hi\n\nhello\n");
  Move("maybe", "Subject: hi\n\nhello\n");
  const std::string log = qvaetest::ReadFile(tmp_.path() + "/syslog");
  EXPECT_EQ(
      LinesWith(log, {"qvae-learn mail.warning user alice@example.org: nothing learnt: daemon unreachable: "
                      "cannot connect (sent at once: the spool " +
                      SpoolDir() + " cannot be written)"})
          .size(),
      1u)
      << log;
  EXPECT_EQ(
      LinesWith(log,
                {"qvae-learn mail.err user alice@example.org: called with \"maybe\", neither spam nor good"})
          .size(),
      1u)
      << log;
}

// A spool someone else may write is not used, as the worker uses none: the
// wrapper writes nothing into it, starts no worker on it, says why as an
// error, and sends the correction at once, so that the move is not lost.
TEST_F(LearnWrapperTest, ASpoolSomeoneElseMayWriteIsNotWritten) {
  const std::string t = tmp_.path();
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string why;
  };
  std::vector<Case> cases = {
      {"writable by others", [&] { ASSERT_EQ(chmod(SpoolDir().c_str(), 0777), 0); },
       "is writable by its group or others"},
      {"writable by its group", [&] { ASSERT_EQ(chmod(SpoolDir().c_str(), 0770), 0); },
       "is writable by its group or others"},
      {"a link to a directory",
       [&] {
         ASSERT_EQ(rmdir(SpoolDir().c_str()), 0);
         ASSERT_EQ(symlink((t + "/elsewhere").c_str(), SpoolDir().c_str()), 0);
       },
       "is a symbolic link"},
  };
  // Giving the spool to another user takes root.
  if (geteuid() == 0) {
    cases.push_back({"another user's", [&] { ASSERT_EQ(chown(SpoolDir().c_str(), 65534, 65534), 0); },
                     "is not the user's own"});
  }
  ASSERT_EQ(mkdir((t + "/elsewhere").c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(SpoolDir());
    std::filesystem::remove(t + "/syslog");
    std::filesystem::remove(t + "/started");
    ASSERT_EQ(mkdir(SpoolDir().c_str(), 0700), 0);
    c.make();
    Move("spam", "Subject: hi\n\nhello\n");
    EXPECT_EQ(Entries(), std::vector<std::string>{});
    EXPECT_EQ(qvaetest::ListFiles(SpoolDir()), std::vector<std::string>{}) << "not even a temporary file";
    EXPECT_EQ(qvaetest::ListFiles(t + "/elsewhere"), std::vector<std::string>{});
    const std::string log = qvaetest::ReadFile(t + "/syslog");
    EXPECT_EQ(LinesWith(log, {"qvae-learn mail.err user alice@example.org: the spool " + SpoolDir() + " " +
                              c.why + ": not used"})
                  .size(),
              1u)
        << log;
    EXPECT_EQ(LinesWith(log, {"qvae-learn mail.info user alice@example.org: ",
                              "(sent at once: the spool " + SpoolDir() + " is not used)"})
                  .size(),
              1u)
        << log;
    EXPECT_EQ(qvaetest::ReadFile(t + "/started"), "--learn spam --recipient alice@example.org\n");
  }
}

}  // namespace
