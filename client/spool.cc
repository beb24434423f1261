#include "client/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "client/readall.h"

namespace qvaetools {

namespace {

struct dir_closer {
  void operator()(DIR* d) const noexcept { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// Writes all of `text` to a file opened with `flags`; false (errno set)
// when it cannot be opened or written whole.
bool write_file(const std::string& path, int flags, std::string_view text) {
  unique_fd fd(open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) return false;
  return write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Appends one line.  A file whose last line has no line end (cut off by a
// crash, or edited by hand) gets one first, so that the two lines are not
// read as one; the check and the append are one write each, and another
// writer's line between them only leaves an empty line, which readers
// pass over.
bool append_line(const std::string& path, std::string line) {
  unique_fd fd(open(path.c_str(), O_APPEND | O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) return false;
  struct stat st {};
  char last = '\n';
  if (fstat(fd.get(), &st) == 0 && st.st_size > 0 && pread(fd.get(), &last, 1, st.st_size - 1) == 1 &&
      last != '\n') {
    line.insert(line.begin(), '\n');
  }
  return write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// A stream of its own over directory `dir_fd`, read from its beginning.
dir_ptr open_dir(int dir_fd) {
  unique_fd fd(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  dir_ptr d(fdopendir(fd.get()));
  if (d) fd.release();
  return d;
}

// Opens directory `name` under `dir_fd` and checks it: kOpen, kMissing,
// kRefused with `why`, or kError with errno set.
SpoolOpen open_trusted(int dir_fd, const char* name, unique_fd& fd, std::string& why) {
  fd.reset(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd) {
    const int e = errno;
    if (e == ENOENT) return SpoolOpen::kMissing;
    // A link is refused by O_NOFOLLOW with ELOOP, or with ENOTDIR for
    // O_DIRECTORY first: the link itself tells which.
    if ((e == ELOOP || e == ENOTDIR) && fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      why = "is a symbolic link";
      return SpoolOpen::kRefused;
    }
    errno = e;
    return SpoolOpen::kError;
  }
  if (fstat(fd.get(), &st) != 0) return SpoolOpen::kError;
  why = spool_distrust(st, geteuid());
  if (why.empty()) return SpoolOpen::kOpen;
  fd.reset();
  return SpoolOpen::kRefused;
}

bool transient(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS || e == EINTR; }

}  // namespace

std::optional<SpoolEntry> spool_parse(std::string_view text, std::string& why) {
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

std::string spool_distrust(const struct stat& st, uid_t uid) {
  if (!S_ISDIR(st.st_mode)) return "is no directory";
  if (st.st_uid != uid) {
    return "belongs to user id " + std::to_string(st.st_uid) + ", not to " + std::to_string(uid);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("is writable by ") + ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group") +
           " (mode " + mode + ")";
  }
  return "";
}

SpoolOpen spool_open(const std::string& dir, unique_fd& fd, std::string& why) {
  const SpoolOpen spool = open_trusted(AT_FDCWD, dir.c_str(), fd, why);
  if (spool != SpoolOpen::kOpen) return spool;
  unique_fd bad;
  switch (open_trusted(fd.get(), kSpoolBadDir, bad, why)) {
    case SpoolOpen::kOpen:
    case SpoolOpen::kMissing:
      return SpoolOpen::kOpen;
    case SpoolOpen::kRefused:
      why = std::string(kSpoolBadDir) + "/ in it " + why;
      fd.reset();
      return SpoolOpen::kRefused;
    case SpoolOpen::kError:
      // Something else where bad/ goes: moving an entry there fails and
      // says so; the spool itself is the user's.
      if (errno == ENOTDIR) return SpoolOpen::kOpen;
      break;
  }
  const int e = errno;
  fd.reset();
  errno = e;
  return SpoolOpen::kError;
}

SpoolLoad spool_load(int dir_fd, const std::string& name, SpoolEntry& entry, std::string& why) {
  // Non-blocking, so that a FIFO swapped in is found out instead of waited on.
  unique_fd fd(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  auto failed = [&why]() {
    const int e = errno;
    if (e == ENOENT) return SpoolLoad::kGone;
    if (transient(e)) return SpoolLoad::kFault;
    why = std::strerror(e);
    return SpoolLoad::kUnreadable;
  };
  if (!fd) return failed();
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return failed();
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return SpoolLoad::kUnreadable;
  }
  std::string text;
  if (!read_all(fd.get(), text)) return failed();
  auto parsed = spool_parse(text, why);
  if (!parsed) return SpoolLoad::kNoEntry;
  entry = std::move(*parsed);
  return SpoolLoad::kEntry;
}

std::vector<std::string> spool_list(const std::string& dir, int& err) {
  unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    err = errno;
    return {};
  }
  return spool_list(fd.get(), err);
}

std::vector<std::string> spool_list(int dir_fd, int& err) {
  std::vector<std::string> names;
  err = 0;
  dir_ptr d = open_dir(dir_fd);
  if (!d) {
    err = errno;
    return names;
  }
  while (dirent* de = readdir(d.get())) {
    // Whatever stands where bad/ goes is never an entry of its own.
    if (de->d_name[0] == '.' || std::strcmp(de->d_name, kSpoolBadDir) == 0) continue;
    struct stat st {};
    if (fstatat(dirfd(d.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(de->d_name);
  }
  d.reset();
  std::sort(names.begin(), names.end());
  return names;
}

void spool_sweep_temps(const std::string& dir) {
  unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) spool_sweep_temps(fd.get());
}

void spool_sweep_temps(int dir_fd) {
  dir_ptr d = open_dir(dir_fd);
  if (!d) return;
  const time_t now = std::time(nullptr);
  while (dirent* de = readdir(d.get())) {
    if (std::string_view(de->d_name).substr(0, sizeof kSpoolTempPrefix - 1) != kSpoolTempPrefix) continue;
    struct stat st {};
    if (fstatat(dirfd(d.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        now - st.st_mtime > kSpoolTempMaxAge) {
      unlinkat(dirfd(d.get()), de->d_name, 0);
    }
  }
}

std::optional<std::string> spool_set_aside(int dir_fd, const std::string& name) {
  if (mkdirat(dir_fd, kSpoolBadDir, 0700) != 0 && errno != EEXIST) return std::nullopt;
  unique_fd bad;
  std::string why;
  switch (open_trusted(dir_fd, kSpoolBadDir, bad, why)) {
    case SpoolOpen::kOpen:
      break;
    case SpoolOpen::kRefused:
      errno = EPERM;
      return std::nullopt;
    case SpoolOpen::kMissing:
    case SpoolOpen::kError:
      return std::nullopt;
  }
  // Names come again once the queue has been empty, so one set aside
  // earlier may hold this one's.
  std::string target = name;
  for (int n = 1;; ++n) {
    if (renameat2(dir_fd, name.c_str(), bad.get(), target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EINVAL) {
      // A file system without the flag: the same, checked first.
      struct stat st {};
      if (fstatat(bad.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        if (renameat(dir_fd, name.c_str(), bad.get(), target.c_str()) == 0) return target;
        return std::nullopt;
      }
      errno = EEXIST;
    }
    if (errno != EEXIST || n > 999) return std::nullopt;
    target = name + "." + std::to_string(n);
  }
}

bool spool_set_aside(const std::string& dir, const std::string& name) {
  unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && spool_set_aside(fd.get(), name).has_value();
}

SpoolLock::SpoolLock(std::string dir) : path_(std::move(dir) + "/" + kSpoolLockName) {}

SpoolLock::SpoolLock(int dir_fd) : dir_fd_(dir_fd), path_(kSpoolLockName) {}

SpoolLock::Result SpoolLock::take() {
  if (fd_) return Result::kTaken;
  fd_.reset(openat(dir_fd_, path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd_) return errno == ENOENT ? Result::kNoSpool : Result::kError;
  if (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    fd_.reset();
    errno = e;
    return e == EWOULDBLOCK ? Result::kHeld : Result::kError;
  }
  // Who holds it, for whoever must stop the worker.
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd_.get(), 0) == 0) {
    [[maybe_unused]] ssize_t n = pwrite(fd_.get(), pid.data(), pid.size(), 0);
  }
  return Result::kTaken;
}

void SpoolLock::release() {
  if (!fd_) return;
  [[maybe_unused]] int rc = ftruncate(fd_.get(), 0);
  fd_.reset();
}

LearntRecord::LearntRecord(std::string path) : path_(std::move(path)) {
  if (path_.empty()) return;
  std::string text;
  {
    unique_fd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    char buf[65536];
    for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  }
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

std::optional<bool> LearntRecord::last(const std::string& qvid) const {
  auto it = latest_.find(qvid);
  if (it == latest_.end()) return std::nullopt;
  return lines_[it->second].second;
}

bool LearntRecord::record(const std::string& qvid, bool spam) {
  if (path_.empty() || qvid.empty()) return true;
  add(qvid, spam);
  if (lines_.size() >= kLearntMax) return rewrite();
  return append_line(path_, qvid + (spam ? " spam\n" : " good\n"));
}

void LearntRecord::add(std::string qvid, bool spam) {
  latest_[qvid] = lines_.size();
  lines_.emplace_back(std::move(qvid), spam);
}

// The newest line of each QVID, at most kLearntKeep of them, in their
// order, written aside and renamed over the file.
bool LearntRecord::rewrite() {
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
  return write_file(tmp, O_CREAT | O_TRUNC, text) && rename(tmp.c_str(), path_.c_str()) == 0;
}

}  // namespace qvaetools
