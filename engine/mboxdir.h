// mboxdir: the layout of a mailbox on disk, and the only code that builds its
// paths or changes its files.
//
//   <root><name>/                  the mailbox (the root ends with "/")
//   <root><name>/good/<qvid>       saved mails judged (or corrected) good
//   <root><name>/spam/<qvid>       saved mails judged (or corrected) spam
//   <root><name>/.saving-<owner>_<qvid>
//                                  a mail being written; renamed into its
//                                  folder once whole, so a folder never
//                                  holds half a mail
//   <root>.creating-<owner>_<hash>/
//                                  a mailbox being made, with its two
//                                  folders; renamed into place whole
//
// <owner> names the process that makes a temporary (mboxdir_owner): several
// daemons may share one root, and a temporary that two of them could both
// make would let one remove or overwrite the other's work under way.
//   <root>common/good/, .../spam/  the shared mailbox; a folder reaches the
//                                  same folder of it as
//                                  <folder>../../common/<good|spam>
//
// One path-size rule: every path is built into an array of MBOXDIR_PATHSIZE
// bytes (mboxpath).  A root of up to 1023 bytes, a name of up to 255, a
// folder and a file name of up to 255 always fit; a builder answers false
// rather than cut a path that does not.
//
// Directories are made 0700 and saved mails 0600, whatever the umask says:
// they hold other people's mail.  For saved mails the umask is read once, at
// the first save of the process (the daemon sets it at start): a umask that
// takes none of 0600's bits leaves the mode as the file is made with.
//
// Threads: no state of its own but the process's owner name, made once.
// Whoever holds a mailbox's slot lock is the
// only one saving into or moving within it; the caller of each function is
// responsible for that.
#ifndef QVAE_ENGINE_MBOXDIR_H_
#define QVAE_ENGINE_MBOXDIR_H_

#include <sys/types.h>

#include <climits>
#include <cstddef>

inline constexpr std::size_t MBOXDIR_PATHSIZE = PATH_MAX;
using mboxpath = char[MBOXDIR_PATHSIZE];

inline constexpr mode_t MBOXDIR_DIRMODE = 0700;
inline constexpr mode_t MBOXDIR_FILEMODE = 0600;

// Prefix of a save's temporary file in the mailbox's directory.
inline constexpr char MBOXDIR_TEMPPREFIX[] = ".saving-";

// Prefix of a mailbox being made, beside the mailboxes under the root.  An
// encoded mailbox name never starts with "." (it becomes "%2E"), so no
// client's mailbox can carry it.
inline constexpr char MBOXDIR_MAKINGPREFIX[] = ".creating-";

// True for a name that a save or a creation uses while it is under way
// (either prefix above): never a mail and never a mailbox, wherever it is.
bool mboxdir_istemp(const char* name) noexcept;

// This process's part of its temporaries' names, "<host>_<pid>_<random>":
// the host name cut to 64 bytes of [A-Za-z0-9.-] (any other byte becomes
// "-"), the process id and 32 random bits in hex, so that no two processes
// share it, on one host or on several.  Made at the first call.
const char* mboxdir_owner() noexcept;

// Whether the temporary `name` (with either prefix) is this process's own,
// or a leftover of a process of this host that has ended: no other daemon
// can be at work on it.  False for every other name, the names of other
// hosts' daemons among them.
bool mboxdir_ownedhere(const char* name) noexcept;

// The folder of a verdict: "spam" when spam is not 0, else "good".
const char* mboxdir_foldername(int spam) noexcept;

// A saved mail is named by one path component: not empty, not "." or "..",
// no "/".  Only such a name may be joined to a folder.
bool mboxdir_plainname(const char* name) noexcept;

// root + name: the mailbox's directory, without a trailing "/".
bool mboxdir_mailbox(mboxpath& out, const char* root, const char* name) noexcept;

// mailbox + "/good/" or "/spam/": a folder as the collections load it.
bool mboxdir_folder(mboxpath& out, const char* mailbox, int spam) noexcept;

// mailbox + "/good/" or "/spam/" + file; false also for a file name that is
// not a plain name.
bool mboxdir_file(mboxpath& out, const char* mailbox, int spam, const char* file) noexcept;

// mailbox + "/.saving-" + owner + "_" + file: where this process writes
// the file before it is renamed into its folder.
bool mboxdir_temp(mboxpath& out, const char* mailbox, const char* file) noexcept;

// Outcomes of mboxdir_create.
enum { MBOXDIR_FAILED = -1, MBOXDIR_EXISTS = 0, MBOXDIR_CREATED = 1 };

// Makes the mailbox directory and its two folders: all three are made
// aside (".creating-<owner>_<hash of the name>" beside it) and renamed into
// place at once, so a crash leaves the mailbox whole or not there at all,
// and a creation of the same name by another daemon at the same moment
// either wins whole or finds this one's.  MBOXDIR_CREATED;
// MBOXDIR_EXISTS when the directory is there already, also when another
// daemon's creation won the race (nothing of it changed);
// MBOXDIR_FAILED with *err set to the system's error when any of the three
// cannot be made (nothing of them stays).  err may be null.
int mboxdir_create(const char* mailbox, int* err) noexcept;

// Makes whichever of the two folders of an existing mailbox is missing (a
// mailbox made by hand, or cut off by a crash of an older creation).  How
// many were made; -1 when one cannot be made.
int mboxdir_complete(const char* mailbox) noexcept;

// Removes a mailbox left half made by a crash during its creation: the
// directory `<root><name>` (`name` carries the prefix) and its empty
// folders.  Another daemon's creation may be under way on a shared root:
// with `minage` above 0, a directory that is not this host's leftover
// (mboxdir_ownedhere) goes only when unchanged for `minage` seconds.  true
// when it is gone.
bool mboxdir_removemaking(const char* root, const char* name, long minage = 0) noexcept;

// True when a saved mail named `file` is in either folder of the mailbox:
// a name is unique within its mailbox, so that a correction finds one file
// and never moves it onto another.
bool mboxdir_taken(const char* mailbox, const char* file) noexcept;

// Saves n bytes as `file` in the folder of the verdict: written whole to the
// temporary, then renamed into the folder without replacing anything there.
// 0 when the file is in place; otherwise the system's error, with no
// temporary left and nothing in the folder changed: EEXIST when a mail of
// that name is in either folder (the caller picks another name), EINVAL for
// a name that is not plain, ENAMETOOLONG for a path that does not fit.
int mboxdir_save(const char* mailbox, int spam, const char* file, const char* data, std::size_t n) noexcept;

// The two paths of moving saved mail `file` from folder `fromspam` into the
// other folder.  false, with nothing to move, when the name is not plain, a
// path does not fit, the source is not a regular file, or anything (not only
// a regular file) is at the target.
bool mboxdir_movepaths(mboxpath& source, mboxpath& target, const char* mailbox, int fromspam,
                       const char* file) noexcept;

// Renames source to target unless something is at the target; true when
// done.
bool mboxdir_move(const char* source, const char* target) noexcept;

// Takes the surplus file `name` out of `folder` (ending with "/"): moved
// into the same folder of the shared mailbox "common", or removed when
// `folder` is that folder itself.  The two are compared in canonical form
// (".." resolved, links followed), so a relative or linked root still
// recognises "common".  When "common" cannot be resolved, or the file cannot
// be moved, it stays; false then.
bool mboxdir_movetocommon(const char* folder, const char* name) noexcept;

// Removes the temporaries "<mailbox>/.saving-*" that saves cut off by a
// crash left behind.  The caller holds the mailbox's slot lock, so no save
// of its own is under way; on a root other daemons share (CLUSTER), one of
// theirs may be: with `minage` above 0, this host's leftovers
// (mboxdir_ownedhere) go at once and every other temporary only when
// unchanged for `minage` seconds (0: every one goes).  How many were
// removed.
int mboxdir_removetemps(const char* mailbox, long minage = 0) noexcept;

// The no-replace rename for file systems without RENAME_NOREPLACE (NFS,
// CephFS): claims the target's name by an exclusive create of an empty
// file, then renames the source over that claim.  0, or the system's error
// with the source where it was and no claim left: EEXIST when anything is
// at the target.
int mboxdir_renameclaimed(const char* source, const char* target) noexcept;

#endif  // QVAE_ENGINE_MBOXDIR_H_
