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
// spool, which also holds its process id.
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
  void release() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace qvaetools

#endif  // QVAE_TOOLS_SPOOL_H_
