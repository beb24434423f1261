/*
 * Builds the mails the delivery-recipe tests send, checks what arrives against them, and runs the
 * servers those tests need. FixtureMails and SampleMails produce a MailSet. SeedMailbox writes its
 * training part into the mailbox's good and spam folders, and the rest is delivered. StripMarks
 * removes the header lines the client adds, so that a delivered mail, normalised with ToLf and
 * collected with MaildirMails, can be compared with the sent one. InstallRecipe, CopyProgram and
 * ClientShim put recipe files and this build's programs in place, and ServerProcess forks each
 * server into its own process group and keeps a pid record under the build tree until Stop kills
 * that group.
 */
#include "tests/contrib/recipe_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "tests/support/daemon_harness.h"

#ifndef QVAE_SOURCE_DIR
#error "QVAE_SOURCE_DIR must name the source tree"
#endif

namespace qvaetest {

namespace fs = std::filesystem;

namespace {

// Every spam training and fixture mail repeats one word list and every good one the other, so a
// fixture's vocabulary always matches its own training class.
const std::string kSpamWords = "cheap pills viagra casino winner offer";
const std::string kGoodWords = "meeting agenda minutes project lunch tomorrow";

// Returns bare file names, not paths, of regular files only; a missing or unreadable directory
// yields an empty list because errors go to `ec`. Sorting makes corpus sampling deterministic.
std::vector<std::string> SortedFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Lines of a text, each with its own line end (the last may have none).
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A line's end includes its '\n'; a final line without one runs to the text's end, so "a\nb"
    // gives "a\n" and "b".
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Strips at most one LF and then one CR, so a CR LF line and an LF line compare equal.
std::string_view Content(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Text between the first '<' and the next '>' after it, e.g. "X: <ab>" gives "ab"; empty when
// either bracket is missing.
std::string Bracketed(std::string_view value) {
  size_t open = value.find('<');
  size_t close = open == std::string_view::npos ? open : value.find('>', open);
  if (close == std::string_view::npos) return {};
  return std::string(value.substr(open + 1, close - open - 1));
}

std::string PidDir() { return std::string(QVAE_BINARY_DIR) + "/e2e-pids"; }

}  // namespace

MailSet FixtureMails() {
  MailSet set;
  // Six spam and six good training mails, named fs0..fs5 and fg0..fg5.
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    set.train.push_back({"fs" + n, "Subject: " + kSpamWords + "\n\n" + kSpamWords + "\n", true});
    set.train.push_back({"fg" + n, "Subject: " + kGoodWords + "\n\n" + kGoodWords + "\n", false});
  }
  // Appends 46 bytes (the 45-byte list plus a space) per pass until at least 20000: 435 passes,
  // 20010 bytes.
  const std::string long_line = [] {
    std::string s;
    while (s.size() < 20000) s += kGoodWords + " ";
    return s;
  }();
  set.mails = {
      {"blanks-and-tabs",
       "From: a@example.test\nSubject: " + kGoodWords + "  with\ttabs \n\n" + kGoodWords +
           "  \n\tindented\t\tline  \n   \ncolumns   aligned\t|\n",
       false},
      {"signature", "From: a@example.test\nSubject: lunch\n\n" + kGoodWords + "\n-- \nAlice \n", false},
      {"folded-header",
       "From: a@example.test\nTo: first@example.test,\n\tsecond@example.test,\n    third@example.test\n"
       "Subject: " +
           kGoodWords + "\n\n" + kGoodWords + "\n",
       false},
      {"folded-subject-spam",
       "From: s@example.test\nSubject: " + kSpamWords + "\n  continued " + kSpamWords + "\n\n" + kSpamWords +
           "\n",
       true},
      {"crlf-good",
       "From: a@example.test\r\nSubject: " + kGoodWords + "\r\n\r\n" + kGoodWords + "\r\n-- \r\n", false},
      {"crlf-spam", "From: s@example.test\r\nSubject: " + kSpamWords + "\r\n\r\n" + kSpamWords + "\r\n",
       true},
      {"no-final-line-end", "From: a@example.test\nSubject: " + kGoodWords + "\n\n" + kGoodWords, false},
      {"no-subject-spam", "From: s@example.test\nTo: b@example.test\n\n" + kSpamWords + "\n", true},
      {"no-header-at-all", kSpamWords + "\n" + kSpamWords + "\n", true},
      {"long-line", "From: a@example.test\nSubject: " + kGoodWords + "\n\n" + long_line + "\nend\n", false},
      {"dot-lines", "From: a@example.test\nSubject: " + kGoodWords + "\n\n" + kGoodWords + "\n.\n..\n.x\n",
       false},
      {"own-message-id-spam",
       "Message-ID: <own.1@example.test>\nFrom: s@example.test\nSubject: " + kSpamWords + "\n\n" +
           kSpamWords + "\n",
       true},
  };
  return set;
}

MailSet SampleMails(size_t per_kind, size_t train_per_kind) {
  MailSet set = FixtureMails();
  // Text that is not a number parses as 0, which delivers no corpus mail.
  if (const char* n = std::getenv("QVAE_RECIPE_SAMPLE")) per_kind = std::strtoul(n, nullptr, 10);
  const std::string root = QVAE_SOURCE_DIR "/../shared/corpus";
  for (const char* kind : {"ham", "spam"}) {
    const std::string dir = root + "/" + kind;
    std::vector<std::string> names = SortedFiles(dir);
    // A kind folder with no more files than the training count is skipped entirely and leaves
    // `from_corpus` untouched.
    if (names.size() <= train_per_kind) continue;
    // Worked case: 100 files, train_per_kind 10, per_kind 5 give deliver_n 5, want 15, stride
    // 100/15 = 6, every 15/5 = 3. Files 0, 6, …, 84 are taken, and those at j = 0, 3, 6, 9, 12 are
    // delivered while the other 10 train.
    const size_t deliver_n = std::min(per_kind, names.size() - train_per_kind);
    const size_t want = deliver_n + train_per_kind;
    set.from_corpus = true;
    const size_t stride = names.size() / want;
    // With nothing to deliver, `every` exceeds every j except 0, and there `delivered < 0` fails,
    // so all picked files train.
    const size_t every = deliver_n == 0 ? want + 1 : want / deliver_n;
    size_t delivered = 0;
    for (size_t j = 0; j < want; ++j) {
      const std::string& name = names[j * stride];
      // Only the "spam" kind starts with 's', so that decides `spammy`.
      SampleMail m{std::string(kind) + "-" + name, ReadFile(dir + "/" + name), kind[0] == 's'};
      // The files keep the mbox envelope line; a mail in a delivery chain
      // starts with its header.
      if (m.text.rfind("From ", 0) == 0) m.text.erase(0, m.text.find('\n') + 1);
      // Delivered mails are spread through the folder between the training ones.
      bool deliver = j % every == 0 && delivered < deliver_n;
      delivered += deliver ? 1 : 0;
      (deliver ? set.mails : set.train).push_back(std::move(m));
    }
  }
  return set;
}

// `root` and `mailbox` are joined with no separator between them; the first failed write stops
// seeding and returns false.
bool SeedMailbox(const std::string& root, const std::string& mailbox, const MailSet& set) {
  if (!MakeMailbox(root, mailbox)) return false;
  for (const SampleMail& m : set.train) {
    if (!WriteFile(root + mailbox + (m.spammy ? "/spam/" : "/good/") + m.name, m.text)) return false;
  }
  return true;
}

// header_end ends up as the index of the first empty line, or the line count when there is none.
std::string StripMarks(const std::string& delivered, Marks* marks) {
  Marks found;
  std::vector<std::string_view> lines = Lines(delivered);
  size_t header_end = 0;
  while (header_end < lines.size() && !Content(lines[header_end]).empty()) ++header_end;
  // First the two tag lines, which give the QVID the Message-ID is checked against.
  std::vector<bool> drop(lines.size(), false);
  for (size_t i = 0; i < header_end; ++i) {
    std::string_view c = Content(lines[i]);
    if (StartsWithNoCase(c, "X-QuorvaneID:")) {
      found.qvid = Bracketed(c);
      drop[i] = true;
    } else if (StartsWithNoCase(c, "X-Quorvane:")) {
      found.found = true;
      found.spam = Bracketed(c).rfind("SPAM", 0) == 0;
      drop[i] = true;
    }
  }
  // A tag line without a QVID counts as unmarked, and then nothing besides the two tag lines is
  // removed.
  found.found = found.found && !found.qvid.empty();
  std::string out;
  out.reserve(delivered.size());
  // These flags make only the first matching Subject line of each kind change.
  bool subject_done = false, no_subject_done = false;
  bool header_kept = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (drop[i]) continue;
    // A mail that had no header at all gets one made only of marks, with the
    // empty line that ends it.
    if (i == header_end && i > 0 && found.found && !header_kept) continue;
    std::string_view line = lines[i];
    if (i < header_end && found.found) {
      std::string_view c = Content(line);
      // Only a Message-ID equal to the QVID is dropped, so a mail's own Message-ID, as in
      // own-message-id-spam, stays.
      if (StartsWithNoCase(c, "Message-ID:") && Bracketed(c) == found.qvid) continue;
      // The added line stands apart from a Subject the mail has, which is
      // the case when that one is empty.
      if (found.spam && !no_subject_done && c == "Subject: SPAM: <No Subject>") {
        no_subject_done = true;
        continue;
      }
      if (found.spam && !subject_done && StartsWithNoCase(c, "Subject: ")) {
        subject_done = true;
        // "Subject: " is 9 bytes, so this checks the next 6. The output keeps the line's own
        // "Subject: " and everything after "SPAM: ", its line end included: "Subject: SPAM:
        // cheap\n" becomes "Subject: cheap\n".
        if (c.substr(9, 6) == "SPAM: ") {
          out.append(line.substr(0, 9));
          out.append(line.substr(15));
          header_kept = true;
          continue;
        }
      }
    }
    // Once any header line has been written, the empty line at header_end is kept.
    header_kept = header_kept || i < header_end;
    out.append(line);
  }
  // `marks` may be null when only the stripped text is wanted.
  if (marks) *marks = found;
  return out;
}

// Only a CR directly followed by LF is dropped; a lone CR stays.
std::string ToLf(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Contents of new/ and cur/ are merged and sorted by text, so the order depends neither on file
// names nor on the folder. A missing folder adds nothing.
std::vector<std::string> MaildirMails(const std::string& maildir) {
  std::vector<std::string> mails;
  for (const char* sub : {"/new", "/cur"}) {
    for (const std::string& f : SortedFiles(maildir + sub))
      mails.push_back(ReadFile(maildir + sub + "/" + f));
  }
  std::sort(mails.begin(), mails.end());
  return mails;
}

bool InstallRecipe(const std::string& contrib_path, const std::string& to,
                   const std::vector<std::pair<std::string, std::string>>& subst) {
  const std::string from = QVAE_SOURCE_DIR "/contrib/" + contrib_path;
  std::string text = ReadFile(from);
  // An empty text is treated as failure.
  if (text.empty()) return false;
  for (const auto& [a, b] : subst) {
    // The search resumes after the inserted text, so a replacement that contains `a` is not
    // replaced again: "X" to "XX" in "X" gives "XX". Pairs apply in order, each to the result of
    // the previous one.
    for (size_t at = text.find(a); at != std::string::npos; at = text.find(a, at + b.size())) {
      text.replace(at, a.size(), b);
    }
  }
  if (!WriteFile(to, text)) return false;
  struct stat st {};
  if (stat(from.c_str(), &st) != 0) return false;
  // Any execute bit on the source gives 0755, otherwise 0644.
  return chmod(to.c_str(), (st.st_mode & 0111) ? 0755 : 0644) == 0;
}

std::string CopyProgram(const std::string& name, const std::string& dir) {
  const std::string to = dir + "/" + name + ".bin";
  std::error_code ec;
  // overwrite_existing lets repeated calls refresh an earlier copy.
  fs::copy_file(ProgramPath(name), to, fs::copy_options::overwrite_existing, ec);
  if (ec || chmod(to.c_str(), 0755) != 0) return {};
  return to;
}

std::string ClientShim(const std::string& dir, int port) {
  const std::string conf = dir + "/qvae-client.conf";
  const std::string shim = dir + "/qvae-client";
  const std::string client = CopyProgram("qvae-client", dir);
  if (client.empty()) return {};
  if (!WriteFile(conf, "HOST=127.0.0.1\nPORT=" + std::to_string(port) + "\nTIMEOUT=20\n")) return {};
  // The script sets QVAE_CLIENT_CONFIG to the settings file and execs the copied client with all
  // its arguments. Both paths are single-quoted, so `dir` must not contain a single quote.
  if (!WriteFile(shim, "#!/bin/sh\nQVAE_CLIENT_CONFIG='" + conf + "' exec '" + client + "' \"$@\"\n")) {
    return {};
  }
  if (chmod(shim.c_str(), 0755) != 0 || chmod(conf.c_str(), 0644) != 0) return {};
  return shim;
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

bool ServerProcess::Start(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          const std::string& log) {
  // Any earlier server held by this object is stopped first, so `pid_` is never overwritten while
  // still alive.
  Stop();
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Its own process group, so that Stop() reaches the server's children too.
    setpgid(0, 0);
    // The check against the pid taken before fork catches a parent that died before the death
    // signal was armed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    // Appending keeps the output of earlier starts in the same log.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (fd < 0 || null < 0) _exit(127);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a path; any failure in the child ends it with
    // status 127.
    execv(args[0], args.data());
    _exit(127);
  }
  // Set from both sides so the group exists whichever process runs first, as Stop's kill(-pid)
  // needs.
  setpgid(pid, pid);
  pid_ = pid;
  std::error_code ec;
  fs::create_directories(PidDir(), ec);
  // The record is named by pid and holds the program path; a failed write is ignored.
  WriteFile(PidDir() + "/" + std::to_string(pid), argv[0] + "\n");
  return true;
}

bool ServerProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Zero means the child still runs. Once it has been reaped, or waitpid fails, this reports
  // false.
  return waitpid(pid_, &status, WNOHANG) == 0;
}

void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  // Cleared before signalling, so a second Stop, such as the destructor's, returns at once.
  pid_ = -1;
  kill(pid, SIGTERM);
  int status = 0;
  // Any non-zero waitpid result, reaped or error, ends the 10-second wait.
  bool gone = WaitFor([&] { return waitpid(pid, &status, WNOHANG) != 0; }, std::chrono::seconds(10));
  if (!gone) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // The children of the server leave on their own once it is gone; whatever
  // of its group is still there after a grace period is killed.
  if (!WaitFor([&] { return kill(-pid, 0) != 0; }, std::chrono::seconds(10))) kill(-pid, SIGKILL);
  std::error_code ec;
  fs::remove(PidDir() + "/" + std::to_string(pid), ec);
}

bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A blocking connect; the socket is closed whatever the outcome.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string QuotedForward(const std::string& from, const std::string& original) {
  std::string quoted;
  for (size_t at = 0; at < original.size();) {
    // A last line without '\n' still ends at the text's end: "a\nb\n" gives "> a\n> b\n", and "a"
    // gives "> a\n". The CR of a CR LF line stays inside the quote.
    const size_t end = std::min(original.find('\n', at), original.size());
    quoted += "> " + original.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return "From: " + from +
         "\nTo: alice@example.test\nSubject: Fwd: misjudged\n\nThis one was misjudged.\n\n" + quoted;
}

std::string AttachedForward(const std::string& original) {
  return "From: alice@example.test\nTo: alice@example.test\nSubject: Fwd: misjudged too\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"fwd-1\"\n\n--fwd-1\nContent-Type: text/plain\n\nSee the "
         "attached mail.\n--fwd-1\nContent-Type: message/rfc822\n\n" +
         original + "\n--fwd-1--\n";
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moving on by one byte counts overlapping matches: "aa" in "aaa" counts 2.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace qvaetest
