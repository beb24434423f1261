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
// An entry that cannot be read goes to bad/ as well, and one that cannot
// even be moved there is passed over: neither holds up the entries after it.
//
// Only a spool of the user's own is used: a directory (not a symbolic link
// to one) owned by the user running the program, that neither its group nor
// others may write, and so its bad/.  Anyone else who may write there could
// queue corrections in the user's name or swap what the user queued.  The
// check is made on the opened directory, and the worker then works through
// that descriptor, so that a link swapped in after the check leads nowhere.
//
// One worker at a time: it holds a lock (flock) on the file ".worker" in the
// spool, which also holds its process id while it runs, so that a writer
// can tell whether a worker runs without taking the lock itself.
#ifndef QVAE_CLIENT_SPOOL_H_
#define QVAE_CLIENT_SPOOL_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/owners.h"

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
std::optional<SpoolEntry> spool_parse(std::string_view text, std::string& why);

// Why a directory with these attributes is no spool of the user with
// effective user id `uid`, or "" when it is one.
std::string spool_distrust(const struct stat& st, uid_t uid);

enum class SpoolOpen { kOpen, kMissing, kRefused, kError };

// Opens spool `dir` into `fd` without following a symbolic link and checks
// it, and its bad/ when there is one, on the opened directories: kOpen;
// kMissing when there is no spool (nothing was ever queued); kRefused with
// the reason in `why` when the spool or its bad/ is no directory of the
// user's own (see above); kError with errno set otherwise.
SpoolOpen spool_open(const std::string& dir, unique_fd& fd, std::string& why);

// What reading one entry came to.
enum class SpoolLoad {
  kEntry,       // read and parsed
  kGone,        // removed since it was listed
  kUnreadable,  // no regular file, or one that cannot be read: `why` says why
  kNoEntry,     // read, but no entry: `why` says why
  kFault,       // the reader itself is short of descriptors or memory (errno set)
};

// Reads entry `name` of the spool opened as `dir_fd` into `entry`.  Only a
// regular file is read, and never waited for.
SpoolLoad spool_load(int dir_fd, const std::string& name, SpoolEntry& entry, std::string& why);

// The names of the entries in `dir`, sorted: regular files whose names do
// not begin with "." and are not "bad".  `err` is 0, or the errno of a directory that cannot
// be read.  The second form lists the spool opened as `dir_fd`.
std::vector<std::string> spool_list(const std::string& dir, int& err);
std::vector<std::string> spool_list(int dir_fd, int& err);

// Removes the temporary files of writers that died before renaming them:
// regular files named ".tmp-..." last changed more than kSpoolTempMaxAge
// seconds ago.  A spool that cannot be read is left alone.
void spool_sweep_temps(const std::string& dir);
void spool_sweep_temps(int dir_fd);

// Moves entry `name` into bad/ of the spool (made 0700 when missing), by
// rename and never over a file set aside before: a name taken there gets
// ".1", ".2", ... .  The name it got in bad/; nullopt with errno set when it
// cannot be moved, or EPERM when bad/ is no directory of the user's own.
std::optional<std::string> spool_set_aside(int dir_fd, const std::string& name);
bool spool_set_aside(const std::string& dir, const std::string& name);

// The worker's lock on a spool, held while the object lives or until
// release().  The lock is an flock on the spool's ".worker" file: it is
// per open file, so a second SpoolLock is refused even in the same process.
class SpoolLock {
 public:
  enum class Result { kTaken, kHeld, kNoSpool, kError };

  explicit SpoolLock(std::string dir);
  // The lock of the spool opened as `dir_fd`, which must stay open while
  // the object lives.
  explicit SpoolLock(int dir_fd);
  ~SpoolLock() { release(); }
  SpoolLock(const SpoolLock&) = delete;
  SpoolLock& operator=(const SpoolLock&) = delete;

  // Takes the lock without waiting; kHeld when another worker has it,
  // kNoSpool when there is no spool (nothing was ever queued), kError with
  // errno set otherwise.  Taking a lock already held by this object is
  // kTaken.
  Result take();
  // The process id goes first: whoever finds the file empty, or naming a
  // process that is gone, knows no worker sends the queue.
  void release();

 private:
  int dir_fd_ = AT_FDCWD;
  std::string path_;  // relative to dir_fd_
  unique_fd fd_;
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
  // Reads the file; a missing one is empty, and lines that are not
  // "QVID spam|good" are passed over.  Nothing is recorded when `path` is
  // empty.
  explicit LearntRecord(std::string path);

  // What the mail was last taught: true spam, false good; nullopt when
  // nothing is recorded.
  std::optional<bool> last(const std::string& qvid) const;

  // Records a correction; false (errno set) when the file cannot be
  // written.  An empty QVID, or an empty path, records nothing and is no
  // failure.
  bool record(const std::string& qvid, bool spam);

  // How many lines the record holds: the file's readable ones and those
  // recorded since, after any cut.
  size_t lines() const { return lines_.size(); }

 private:
  void add(std::string qvid, bool spam);
  bool rewrite();

  std::string path_;
  std::vector<std::pair<std::string, bool>> lines_;  // as in the file, oldest first
  std::unordered_map<std::string, size_t> latest_;   // QVID -> its newest line
};

}  // namespace qvaetools

#endif  // QVAE_CLIENT_SPOOL_H_
