#include "engine/mboxdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// printf into a path array; false when the result does not fit.
bool buildpath(mboxpath& out, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
bool buildpath(mboxpath& out, const char* fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(out, sizeof out, fmt, ap);
  va_end(ap);
  return n >= 0 && static_cast<std::size_t>(n) < sizeof out;
}

bool regularfile(const char* path) noexcept {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool pathtaken(const char* path) noexcept {
  struct stat st;
  return ::lstat(path, &st) == 0 || errno != ENOENT;
}

// mkdir with the mailbox mode set outright (mkdir's mode passes the umask).
bool makedir(const char* dir) noexcept {
  if (::mkdir(dir, MBOXDIR_DIRMODE) != 0) return false;
  ::chmod(dir, MBOXDIR_DIRMODE);
  return true;
}

// rename(2) that never replaces: 0 or the system's error (EEXIST when the
// target is taken).  NFS and CephFS refuse RENAME_NOREPLACE (EINVAL): a file
// then goes by mboxdir_renameclaimed; a directory on a check before a plain
// rename, sound for the one caller: a creation runs under the claim lock
// (protocol/server_thread.cc), and a plain rename of a directory onto a
// mailbox another daemon made meanwhile fails, that one holding its folders.
int renamenew(const char* source, const char* target) noexcept {
  if (::renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  struct stat st;
  if (::lstat(source, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    if (pathtaken(target)) return EEXIST;
    return ::rename(source, target) == 0 ? 0 : errno;
  }
  return mboxdir_renameclaimed(source, target);
}

// FNV-1a 64 of a text: names a mailbox being made in a fixed length, so
// that the longest mailbox name still leaves room for the owner's part.
unsigned long long namehash(const char* text) noexcept {
  unsigned long long h = 0xcbf29ce484222325ULL;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    h = (h ^ *p) * 0x100000001b3ULL;
  }
  return h;
}

// The directory of a mailbox being made by this process, beside it: the
// making prefix, the owner, and a hash of the mailbox's last component.
bool makingpath(mboxpath& out, const char* mailbox) noexcept {
  const char* slash = std::strrchr(mailbox, '/');
  const int dirlen = slash != nullptr ? static_cast<int>(slash - mailbox + 1) : 0;
  return buildpath(out, "%.*s%s%s_%016llx", dirlen, mailbox, MBOXDIR_MAKINGPREFIX, mboxdir_owner(),
                   namehash(mailbox + dirlen));
}

// The name with either temporary prefix taken off; null for another name.
const char* afterprefix(const char* name) noexcept {
  if (std::strncmp(name, MBOXDIR_TEMPPREFIX, sizeof MBOXDIR_TEMPPREFIX - 1) == 0) {
    return name + sizeof MBOXDIR_TEMPPREFIX - 1;
  }
  if (std::strncmp(name, MBOXDIR_MAKINGPREFIX, sizeof MBOXDIR_MAKINGPREFIX - 1) == 0) {
    return name + sizeof MBOXDIR_MAKINGPREFIX - 1;
  }
  return nullptr;
}

// This host's name as it goes into an owner: bytes a file name and the
// owner's own separator cannot be confused by.
std::string ownerhost() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
  std::string out;
  for (const char* p = host; *p != '\0' && out.size() < 64; ++p) {
    const char c = *p;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-';
    out += plain ? c : '-';
  }
  return out;
}

// Whether an item of `dir` is older than `minage` seconds by its change
// time as the file system keeps it.
bool olderthan(int dirfd, const char* name, long minage) noexcept {
  struct stat st;
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && ::time(nullptr) - st.st_mtime >= minage;
}

// Removes a directory holding at most the two empty folders.
void removeempty(const char* dir) noexcept {
  mboxpath sub;
  if (buildpath(sub, "%s/good", dir)) ::rmdir(sub);
  if (buildpath(sub, "%s/spam", dir)) ::rmdir(sub);
  ::rmdir(dir);
}

// Whether the process umask takes bits of MBOXDIR_FILEMODE, so that a file
// made with that mode needs it set again.  Read once (the umask cannot be
// read without setting it, save from /proc): the daemon sets its umask at
// start, before any save.  Unreadable: true, the mode set every time.
bool umasktakesfilemode() noexcept {
  static const bool takes = [] {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) return true;
    bool result = true;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned mask = 0;
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        result = (mask & MBOXDIR_FILEMODE) != 0;
        break;
      }
    }
    std::fclose(f);
    return result;
  }();
  return takes;
}

// Writes all n bytes; 0 or the system's error.
int writeall(int fd, const char* data, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

}  // namespace

const char* mboxdir_owner() noexcept {
  static const std::string owner = [] {
    unsigned random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      // Without the kernel's randomness, time and address still set two
      // processes of one host and one pid (a container's restart) apart.
      random = static_cast<unsigned>(::time(nullptr)) ^ static_cast<unsigned>(reinterpret_cast<uintptr_t>(&random));
    }
    char tail[48];
    std::snprintf(tail, sizeof tail, "_%ld_%08x", static_cast<long>(::getpid()), random);
    return ownerhost() + tail;
  }();
  return owner.c_str();
}

bool mboxdir_ownedhere(const char* name) noexcept {
  const char* rest = name != nullptr ? afterprefix(name) : nullptr;
  if (rest == nullptr) return false;
  const char* mine = mboxdir_owner();
  if (std::strncmp(rest, mine, std::strlen(mine)) == 0 && rest[std::strlen(mine)] == '_') return true;
  // "<host>_<pid>_": another process of this host, which may have ended.
  const char* hostend = std::strchr(mine, '_');
  const std::size_t hostlen = static_cast<std::size_t>(hostend - mine);
  if (std::strncmp(rest, mine, hostlen) != 0 || rest[hostlen] != '_') return false;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(rest + hostlen + 1, &end, 10);
  if (errno != 0 || end == rest + hostlen + 1 || *end != '_' || pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

int mboxdir_renameclaimed(const char* source, const char* target) noexcept {
  if (source == nullptr || target == nullptr) return EINVAL;
  // An exclusive create is decided by the server (NFSv4 OPEN with
  // EXCLUSIVE4, a CephFS create with O_EXCL), also for a retransmitted
  // request, where a hard link's retransmission can report EEXIST for a
  // link it made itself; and it needs no hard links, which some shared
  // file systems lack.  The claim is empty: what readers may count for the
  // length of one rename is a mail without words, never half of one.
  const int fd = ::open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, MBOXDIR_FILEMODE);
  if (fd < 0) return errno;
  ::close(fd);
  if (::rename(source, target) != 0) {
    const int err = errno;
    ::unlink(target);
    return err;
  }
  return 0;
}

const char* mboxdir_foldername(int spam) noexcept { return spam != 0 ? "spam" : "good"; }

bool mboxdir_istemp(const char* name) noexcept {
  return name != nullptr && (std::strncmp(name, MBOXDIR_TEMPPREFIX, sizeof MBOXDIR_TEMPPREFIX - 1) == 0 ||
                             std::strncmp(name, MBOXDIR_MAKINGPREFIX, sizeof MBOXDIR_MAKINGPREFIX - 1) == 0);
}

bool mboxdir_plainname(const char* name) noexcept {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}

bool mboxdir_mailbox(mboxpath& out, const char* root, const char* name) noexcept {
  return root != nullptr && name != nullptr && buildpath(out, "%s%s", root, name);
}

bool mboxdir_folder(mboxpath& out, const char* mailbox, int spam) noexcept {
  return mailbox != nullptr && buildpath(out, "%s/%s/", mailbox, mboxdir_foldername(spam));
}

bool mboxdir_file(mboxpath& out, const char* mailbox, int spam, const char* file) noexcept {
  return mailbox != nullptr && mboxdir_plainname(file) &&
         buildpath(out, "%s/%s/%s", mailbox, mboxdir_foldername(spam), file);
}

bool mboxdir_temp(mboxpath& out, const char* mailbox, const char* file) noexcept {
  return mailbox != nullptr && mboxdir_plainname(file) &&
         buildpath(out, "%s/%s%s_%s", mailbox, MBOXDIR_TEMPPREFIX, mboxdir_owner(), file);
}

int mboxdir_create(const char* mailbox, int* err) noexcept {
  int dummy = 0;
  if (err == nullptr) err = &dummy;
  mboxpath making;
  mboxpath good;
  mboxpath spam;
  mboxpath placed;
  if (mailbox == nullptr || !makingpath(making, mailbox) || !buildpath(good, "%s/good", making) ||
      !buildpath(spam, "%s/spam", making) || !buildpath(placed, "%s/good", mailbox)) {
    *err = ENAMETOOLONG;
    return MBOXDIR_FAILED;
  }
  if (struct stat st; ::lstat(mailbox, &st) == 0) {
    *err = EEXIST;
    return MBOXDIR_EXISTS;
  }
  // The name is this process's alone: nothing of another creation, under
  // way or cut off, can be in the way or be taken for a leftover here.
  if (!makedir(making)) {
    *err = errno;
    return MBOXDIR_FAILED;
  }
  if (makedir(good) && makedir(spam)) {
    *err = renamenew(making, mailbox);
    if (*err == 0) return MBOXDIR_CREATED;
  } else {
    *err = errno;
  }
  removeempty(making);
  if (*err == EEXIST || *err == ENOTEMPTY) {
    *err = EEXIST;
    return MBOXDIR_EXISTS;
  }
  return MBOXDIR_FAILED;
}

int mboxdir_complete(const char* mailbox) noexcept {
  if (mailbox == nullptr) return -1;
  int made = 0;
  for (int spam = 0; spam <= 1; ++spam) {
    mboxpath folder;
    if (!buildpath(folder, "%s/%s", mailbox, mboxdir_foldername(spam))) return -1;
    struct stat st;
    if (::stat(folder, &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (!makedir(folder)) return -1;
    ++made;
  }
  return made;
}

bool mboxdir_removemaking(const char* root, const char* name, long minage) noexcept {
  mboxpath dir;
  if (root == nullptr || name == nullptr ||
      std::strncmp(name, MBOXDIR_MAKINGPREFIX, sizeof MBOXDIR_MAKINGPREFIX - 1) != 0 ||
      !mboxdir_plainname(name) || !buildpath(dir, "%s%s", root, name)) {
    return false;
  }
  if (minage > 0 && !mboxdir_ownedhere(name) && !olderthan(AT_FDCWD, dir, minage)) return false;
  removeempty(dir);
  return !pathtaken(dir);
}

bool mboxdir_taken(const char* mailbox, const char* file) noexcept {
  mboxpath path;
  return (mboxdir_file(path, mailbox, 0, file) && pathtaken(path)) ||
         (mboxdir_file(path, mailbox, 1, file) && pathtaken(path));
}

int mboxdir_save(const char* mailbox, int spam, const char* file, const char* data, std::size_t n) noexcept {
  if (!mboxdir_plainname(file) || (data == nullptr && n > 0)) return EINVAL;
  mboxpath target;
  mboxpath temp;
  if (!mboxdir_file(target, mailbox, spam, file) || !mboxdir_temp(temp, mailbox, file)) {
    return ENAMETOOLONG;
  }
  // A name taken in the verdict's own folder is refused by the rename; the
  // other folder has to be looked at.
  mboxpath other;
  if (!mboxdir_file(other, mailbox, spam != 0 ? 0 : 1, file)) return ENAMETOOLONG;
  if (pathtaken(other)) return EEXIST;
  // The temporary lies beside the folders, never inside them, where a
  // leftover would be counted as a mail.  Made new, so that its mode is the
  // one asked for here, less the umask; a leftover of a save cut off by a
  // crash, of any mode, goes first.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = ::open(temp, kFlags, MBOXDIR_FILEMODE);
  if (fd < 0 && errno == EEXIST && ::unlink(temp) == 0) fd = ::open(temp, kFlags, MBOXDIR_FILEMODE);
  if (fd < 0) return errno;
  int err = umasktakesfilemode() && ::fchmod(fd, MBOXDIR_FILEMODE) != 0 ? errno : 0;
  if (err == 0) err = writeall(fd, data, n);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) err = renamenew(temp, target);
  if (err != 0) std::remove(temp);
  return err;
}

bool mboxdir_movepaths(mboxpath& source, mboxpath& target, const char* mailbox, int fromspam,
                       const char* file) noexcept {
  if (!mboxdir_file(source, mailbox, fromspam, file) ||
      !mboxdir_file(target, mailbox, fromspam != 0 ? 0 : 1, file)) {
    return false;
  }
  // Anything at the target, not only a regular file, would make the move
  // fail or replace it.
  return regularfile(source) && !pathtaken(target);
}

bool mboxdir_move(const char* source, const char* target) noexcept {
  return source != nullptr && target != nullptr && renamenew(source, target) == 0;
}

bool mboxdir_movetocommon(const char* folder, const char* name) noexcept {
  if (folder == nullptr || name == nullptr) return false;
  mboxpath source;
  if (!buildpath(source, "%s%s", folder, name)) return false;

  // The folder's own name with its leading "/": "/good" of ".../alice/good/".
  std::size_t end = std::strlen(folder);
  if (end > 0 && folder[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && folder[start - 1] != '/') --start;
  if (start > 0) --start;

  mboxpath targetdir;
  if (!buildpath(targetdir, "%s../../common%.*s", folder, static_cast<int>(end - start), folder + start)) {
    return false;
  }
  mboxpath canontarget;
  mboxpath canonfolder;
  mboxpath target;
  // A folder of "common" that cannot be resolved (missing, unreadable) could
  // not receive the file either.
  if (realpath(targetdir, canontarget) == nullptr) return false;
  if (realpath(folder, canonfolder) != nullptr && std::strcmp(canonfolder, canontarget) == 0) {
    return std::remove(source) == 0;
  }
  if (!buildpath(target, "%s/%s", canontarget, name)) return false;
  return std::rename(source, target) == 0;
}

int mboxdir_removetemps(const char* mailbox, long minage) noexcept {
  if (mailbox == nullptr) return 0;
  DIR* d = ::opendir(mailbox);
  if (d == nullptr) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, MBOXDIR_TEMPPREFIX, sizeof MBOXDIR_TEMPPREFIX - 1) != 0) continue;
    if (minage > 0 && !mboxdir_ownedhere(e->d_name) && !olderthan(::dirfd(d), e->d_name, minage)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}
