// Shared pieces of the delivery-recipe tests: the mails they deliver, the
// check that a delivered mail is the sent one plus the client's marks, the
// recipe files with the programs of this build tree put in, and servers
// (Postfix, Dovecot) that the tests start and always stop.
#ifndef QVAE_TESTS_CONTRIB_RECIPE_SUPPORT_H_
#define QVAE_TESTS_CONTRIB_RECIPE_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qvaetest {

// One mail the tests deliver; `spammy` is what it was written or labelled as.
struct SampleMail {
  std::string name;
  std::string text;
  bool spammy = false;
};

// What the tests feed a mailbox and then deliver to it.
struct MailSet {
  std::vector<SampleMail> train;  // seeded into the mailbox's good and spam folders
  std::vector<SampleMail> mails;  // delivered through a recipe
  bool from_corpus = false;
};

// Hand-made mails of every shape a delivery chain must keep: blanks and
// tabs, "-- ", a folded header, LF and CR LF, no final line end, no Subject,
// no header at all, a 20,000-byte line, lines "." and "..", an own
// Message-ID; good and spam vocabulary, with training mails for both.
MailSet FixtureMails();
// The fixtures, plus a deterministic sample of ../shared/corpus when it is
// there: every n-th file of ham/ and spam/ in name order, `per_kind` of each
// to deliver and `train_per_kind` other ones of each to seed the mailbox.
// The environment variable QVAE_RECIPE_SAMPLE overrides `per_kind` for a
// longer run (as many as the corpus holds beside the training mails).
MailSet SampleMails(size_t per_kind, size_t train_per_kind);
// Writes the training mails into `root`/`mailbox`/good and .../spam.
bool SeedMailbox(const std::string& root, const std::string& mailbox, const MailSet& set);

// What the client's marks said about a mail.
struct Marks {
  bool found = false;  // an X-QuorvaneID and an X-Quorvane line were there
  bool spam = false;
  std::string qvid;
};
// Takes off exactly what the client adds to a mail's header section: the
// X-QuorvaneID and X-Quorvane lines, a Message-ID line holding the QVID, a
// "Subject: SPAM: <No Subject>" line and the "SPAM: " after "Subject: ".
// Written from the mark format alone, not from the client's code.
std::string StripMarks(const std::string& delivered, Marks* marks);

// Changes every CR LF into LF.
std::string ToLf(const std::string& text);

// A forward of `original` to alice as mail programs make one: every line
// quoted with "> " below a note (from `from`), or the original attached
// whole as a message/rfc822 part (from alice).
std::string QuotedForward(const std::string& from, const std::string& original);
std::string AttachedForward(const std::string& original);

// How often `what` stands in `text`.
size_t Occurrences(const std::string& text, const std::string& what);

// The contents of the mails in a maildir's new/ and cur/, sorted.
std::vector<std::string> MaildirMails(const std::string& maildir);

// Copies a recipe file from the source tree's contrib/ to `to`, with each
// `from` string of `subst` replaced; keeps it executable when it was.
bool InstallRecipe(const std::string& contrib_path, const std::string& to,
                   const std::vector<std::pair<std::string, std::string>>& subst);
// Copies a program of this build tree into `dir` (as NAME.bin), where the
// unprivileged users that Postfix and Dovecot run it as can reach it.
// Returns its path (empty on failure).
std::string CopyProgram(const std::string& name, const std::string& dir);
// Writes a client settings file for a daemon on `port` and, beside it, a
// script that runs a copy of this build's qvae-client with that file.
// Returns the script's path (empty on failure).
std::string ClientShim(const std::string& dir, int port);
// True when `path` exists and is executable.
bool Executable(const std::string& path);

// A server process a test starts (Postfix's master, Dovecot). It is stopped
// by pid when the object goes, gets SIGTERM when the test program dies, and
// its pid is recorded where the build's clean-up sweep finds it.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts argv with `env` added to the environment, both output streams
  // into `log`. False when it cannot be started.
  bool Start(const std::vector<std::string>& argv,
             const std::vector<std::pair<std::string, std::string>>& env, const std::string& log);
  // SIGTERM, a grace period, then SIGKILL; waits for the process.
  void Stop();
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Polls `ready` every 50 ms until it holds or `timeout` passes.
template <typename F>
bool WaitFor(F ready, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// True when something accepts TCP connections on 127.0.0.1:port.
bool PortOpen(int port);

}  // namespace qvaetest

#include <thread>

template <typename F>
bool qvaetest::WaitFor(F ready, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

#endif  // QVAE_TESTS_CONTRIB_RECIPE_SUPPORT_H_
