// The spool of corrections: one directory per user (~/.qvae-spool, 0700)
// into which the Dovecot wrapper qvae-learn puts one file per move, and out
// of which one worker (qvae-client --spool) sends them to the daemon.
//
// An entry is a regular file whose name does not begin with ".": its first
// line says what the user taught and for which mailbox,
//
//     QVAE-LEARN spam|good recipient ADDRESS      (the mailbox an address names)
//     QVAE-LEARN spam|good mailbox NAME           (the mailbox by its name)
//
// and the rest of the file is the mail.  Entries are written under a name
// beginning with ".tmp-" and renamed, so that a worker never reads half of
// one, and their names sort in the order the moves were made.  The worker
// sends them in name order and removes each once the daemon has taken it
// or refused it for good; an entry it cannot read as one goes to bad/ in
// the spool, where it stays for someone to look at.
//
// One worker at a time: it holds a lock (flock) on the file ".worker" in the
// spool, which also holds its process id while it runs, so that a writer
// can tell whether a worker runs without taking the lock itself.
#ifndef QVAE_TOOLS_SPOOL_H_
#define QVAE_TOOLS_SPOOL_H_

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvaetools {

inline constexpr std::string_view kSpoolMagic = "QVAE-LEARN";
inline constexpr char kSpoolLockName[] = ".worker";
inline constexpr char kSpoolTempPrefix[] = ".tmp-";
inline constexpr char kSpoolBadDir[] = "bad";
// A temporary file this old belongs to a writer that died half way.
inline constexpr time_t kSpoolTempMaxAge = 3600;

// One queued correction.
struct SpoolEntry {
  bool spam = false;        // the user filed the mail as spam (else as good)
  bool by_address = false;  // `who` is an address naming the mailbox, else its name
  std::string who;
  std::string mail;
};

// Reads an entry's text; nullopt with the reason in `why` when it is none.
inline std::optional<SpoolEntry> spool_parse(std::string_view text, std::string& why) {
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) {
    why = "no first line";
    return std::nullopt;
  }
  std::string_view line = text.substr(0, nl);
  SpoolEntry e;
  e.mail = std::string(text.substr(nl + 1));
  auto word = [&line]() {
    const size_t sp = line.find(' ');
    std::string_view w = line.substr(0, sp);
    line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
    return w;
  };
  if (word() != kSpoolMagic) {
    why = "the first line does not begin with " + std::string(kSpoolMagic);
    return std::nullopt;
  }
  const std::string_view verdict = word();
  if (verdict != "spam" && verdict != "good") {
    why = "the verdict is neither spam nor good";
    return std::nullopt;
  }
  e.spam = verdict == "spam";
  const std::string_view kind = word();
  if (kind != "recipient" && kind != "mailbox") {
    why = "the mailbox is given neither as recipient nor as mailbox";
    return std::nullopt;
  }
  e.by_address = kind == "recipient";
  // The rest of the line, blanks included, names the mailbox.
  if (line.empty() || line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
    why = "no usable mailbox or address";
    return std::nullopt;
  }
  e.who = std::string(line);
  return e;
}

// The names of the entries in `dir`, sorted: regular files whose names do
// not begin with ".".  `err` is 0, or the errno of a directory that cannot
// be read.
inline std::vector<std::string> spool_list(const std::string& dir, int& err) {
  std::vector<std::string> names;
  err = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    err = errno;
    return names;
  }
  while (dirent* de = readdir(d)) {
    if (de->d_name[0] == '.') continue;
    struct stat st {};
    if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(de->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes the temporary files of writers that died before renaming them.
inline void spool_sweep_temps(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  const time_t now = std::time(nullptr);
  while (dirent* de = readdir(d)) {
    if (std::string_view(de->d_name).substr(0, sizeof kSpoolTempPrefix - 1) != kSpoolTempPrefix) continue;
    struct stat st {};
    if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        now - st.st_mtime > kSpoolTempMaxAge) {
      unlinkat(dirfd(d), de->d_name, 0);
    }
  }
  closedir(d);
}

// Moves entry `name` into bad/ of the spool (made 0700 when missing); false
// with errno set when it cannot.
inline bool spool_set_aside(const std::string& dir, const std::string& name) {
  const std::string bad = dir + "/" + kSpoolBadDir;
  if (mkdir(bad.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return rename((dir + "/" + name).c_str(), (bad + "/" + name).c_str()) == 0;
}

// The worker's lock on a spool, held while the object lives or until
// release().
class SpoolLock {
 public:
  enum class Result { kTaken, kHeld, kNoSpool, kError };

  explicit SpoolLock(std::string dir) : path_(std::move(dir) + "/" + kSpoolLockName) {}
  ~SpoolLock() { release(); }
  SpoolLock(const SpoolLock&) = delete;
  SpoolLock& operator=(const SpoolLock&) = delete;

  // Takes the lock without waiting; kHeld when another worker has it,
  // kNoSpool when there is no spool (nothing was ever queued), kError with
  // errno set otherwise.
  Result take() {
    if (fd_ >= 0) return Result::kTaken;
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return errno == ENOENT ? Result::kNoSpool : Result::kError;
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      close(fd_);
      fd_ = -1;
      errno = e;
      return e == EWOULDBLOCK ? Result::kHeld : Result::kError;
    }
    // Who holds it, for whoever must stop the worker.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd_, 0) == 0) {
      [[maybe_unused]] ssize_t n = pwrite(fd_, pid.data(), pid.size(), 0);
    }
    return Result::kTaken;
  }
  // The process id goes first: whoever finds the file empty, or naming a
  // process that is gone, knows no worker sends the queue.
  void release() {
    if (fd_ < 0) return;
    [[maybe_unused]] int rc = ftruncate(fd_, 0);
    close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// What each mail was last taught, by QVID (~/.qvae-learnt): a stored mail
// keeps the marks of its delivery, which go stale once it is corrected, so
// a mail moved into Junk and out again must be shown to the daemon with the
// verdict it holds by then.  One line "QVID spam|good" per correction the
// daemon took, appended as it goes.
//
// Bounded: when a line makes the file kLearntMax lines, it is rewritten
// with the newest line of each QVID only, at most the kLearntKeep newest.
// A line matters only while the user may still move that mail the other
// way again; a thousand corrected mails are months of one user's moves, and
// a mail corrected longer ago is handled from its marks alone (moved back,
// the daemon no longer finds its copy where the marks say and analyses it
// afresh).
inline constexpr size_t kLearntKeep = 1000;
inline constexpr size_t kLearntMax = 1100;

class LearntRecord {
 public:
  // Reads the file; a missing one is empty.  Nothing is recorded when
  // `path` is empty.
  explicit LearntRecord(std::string path) : path_(std::move(path)) {
    if (path_.empty()) return;
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      const size_t sp = line.find(' ');
      if (sp == std::string_view::npos) continue;
      const std::string_view what = line.substr(sp + 1);
      if (what != "spam" && what != "good") continue;
      add(std::string(line.substr(0, sp)), what == "spam");
    }
  }

  // What the mail was last taught: true spam, false good; nullopt when
  // nothing is recorded.
  std::optional<bool> last(const std::string& qvid) const {
    auto it = latest_.find(qvid);
    if (it == latest_.end()) return std::nullopt;
    return lines_[it->second].second;
  }

  // Records a correction; false (errno set) when the file cannot be written.
  bool record(const std::string& qvid, bool spam) {
    if (path_.empty() || qvid.empty()) return true;
    add(qvid, spam);
    if (lines_.size() >= kLearntMax) return rewrite();
    const std::string line = qvid + (spam ? " spam\n" : " good\n");
    int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok;
  }

  size_t lines() const { return lines_.size(); }

 private:
  void add(std::string qvid, bool spam) {
    latest_[qvid] = lines_.size();
    lines_.emplace_back(std::move(qvid), spam);
  }

  // The newest line of each QVID, at most kLearntKeep of them, in their
  // order, written aside and renamed over the file.
  bool rewrite() {
    std::vector<bool> keep(lines_.size(), false);
    size_t kept = 0;
    for (size_t i = lines_.size(); i-- > 0 && kept < kLearntKeep;) {
      if (latest_[lines_[i].first] == i) {
        keep[i] = true;
        ++kept;
      }
    }
    std::vector<std::pair<std::string, bool>> old;
    old.swap(lines_);
    latest_.clear();
    std::string text;
    for (size_t i = 0; i < old.size(); ++i) {
      if (!keep[i]) continue;
      text += old[i].first + (old[i].second ? " spam\n" : " good\n");
      add(std::move(old[i].first), old[i].second);
    }
    const std::string tmp = path_ + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok && rename(tmp.c_str(), path_.c_str()) == 0;
  }

  std::string path_;
  std::vector<std::pair<std::string, bool>> lines_;  // as in the file, oldest first
  std::unordered_map<std::string, size_t> latest_;   // QVID -> its newest line
};

}  // namespace qvaetools

#endif  // QVAE_TOOLS_SPOOL_H_
