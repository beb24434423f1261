// mboxslot: one mailbox in memory, the process-wide table `slot` of them
// (SLOTCOUNT unless the program sizes it otherwise), and the two ways of
// scoring a mail against a mailbox (Graham's and Robinson's).
//
// A slot holds the mailbox's directory name under the mailbox root, the
// engine settings it works by (engine/settings.h), its `good` and
// `spam` collections (engine/collection.h), a link to the slot of the shared
// mailbox "common" (the slot itself until the loader links it), the reply
// modes a client chose, and a lock that is only ever tried, never waited
// for: whoever holds it (one client connection, a loading thread, or the
// refresh timer at the start and end of a refresh) is the only one changing
// the slot.  A refresh builds without it (engine/refresh.h).
//
// Ownership: a slot owns its two collections and its lock, not its settings.
// Slots live for the whole process; main fills every entry of `slot` with
// mboxslot_create.
// A toknprob owns its word buffer.
//
// Threads:
//  - `slot` entries are atomic pointers: the loader exchanges two of them
//    while connections look mailboxes up, and a reader sees either pointer,
//    never a torn one.
//  - `inuse` is published with release order after `name` is written, so a
//    thread that reads `inuse` == 1 (acquire) may then read `name`.  A slot
//    whose `inuse` is 0 may be getting its name written by a loader.
//  - `common`, `locked` and `refreshcountdown` are atomics: the loader links
//    slots that connections are already scoring against, a failed lock
//    attempt records its outcome from another thread, and the timer counts
//    down while a slot may be (re)loaded.
//  - `attn`, `rply`, the collections and their dictionaries belong to the
//    holder of the lock.  Robinson's method also reads the `common` slot's
//    collections without that slot's lock, under `datalock` shared; every
//    change to a slot's collections holds `datalock` exclusively.
#ifndef QVAE_ENGINE_SLOT_H_
#define QVAE_ENGINE_SLOT_H_

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "engine/collection.h"
#include "engine/settings.h"
#include "lib/buffer.h"

// The reader/writer lock of a slot's collections (`datalock`). Writers are
// served first: once a change waits, new readers queue behind it. With the
// readers first (what std::shared_mutex gives on glibc), connections
// scoring back to back against `common` keep its read side taken without
// a gap, and a save, correction or refresh of common waits as long as the
// load lasts, holding common's slot lock all the while. Meets the shared
// mutex requirements, so std::shared_lock and std::unique_lock take it.
// Not recursive: a thread must not take it twice.
class slotdatalock {
 public:
  slotdatalock() noexcept;
  ~slotdatalock();
  slotdatalock(const slotdatalock&) = delete;
  slotdatalock& operator=(const slotdatalock&) = delete;

  void lock() noexcept { pthread_rwlock_wrlock(&rw_); }
  bool try_lock() noexcept { return pthread_rwlock_trywrlock(&rw_) == 0; }
  void unlock() noexcept { pthread_rwlock_unlock(&rw_); }
  void lock_shared() noexcept { pthread_rwlock_rdlock(&rw_); }
  bool try_lock_shared() noexcept { return pthread_rwlock_tryrdlock(&rw_) == 0; }
  void unlock_shared() noexcept { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

// The scoring and loading calls take the tokenizer as an argument; every
// caller passes getatoken (lib/buffer_scan.h).  The word array it is handed
// holds 257 bytes.
using mboxslot_tokenizer = mailcoll_tokenizer;

struct mboxrefresh;  // engine/refresh.h

struct mboxslot {
  char name[256];                  // encoded directory name; "" until loaded
  const enginesettings* settings;  // never null; outlives the slot
  std::atomic<mboxslot*> common;   // the shared mailbox's slot, or itself
  mailcoll* good;                  // owned
  mailcoll* spam;                  // owned
  int attn;                        // 0 IMDT, 1 DLYD, 2 HELD; not read here
  int rply;                        // 0 RVSD, 1 INFO
  std::atomic<int> inuse;          // holds a mailbox; set by load, never cleared
  // Set (release, after `name`) by a loader that has given the slot the
  // name of a mailbox it will load but has not begun: a client asking for
  // that mailbox meanwhile sets `wanted`, and the loader takes it next.
  std::atomic<int> pending;
  std::atomic<int> wanted;
  std::mutex mutex;                   // only ever tried (mboxslot_lock)
  std::atomic<int> locked;            // outcome of the last lock / unlock call
  std::atomic<int> refreshcountdown;  // 20-minute pulses to the next refresh
  // Thread holding `mutex` (default id when free): lets a second try by the
  // holder answer "busy" and lets an unlock by anyone else be refused,
  // instead of the undefined behaviour std::mutex gives both.
  std::atomic<std::thread::id> owner;
  // Guards the contents of `good` and `spam` against connections of other
  // mailboxes, which read this slot through their `common` link without its
  // lock. Every change to the collections (load, save, correction, refresh)
  // holds it exclusively; those readers hold it shared, so they see the
  // counts before or after a change, never half of one. The slot's own user
  // needs no share: it and the refresh exclude each other by `mutex`.
  slotdatalock datalock;
  // A refresh being built beside the collections (engine/refresh.h), or
  // null.  Set and cleared under `datalock` exclusively; every change of
  // the collections notes the mail it concerns there, under the same hold.
  std::atomic<mboxrefresh*> refreshing;
  // A site of several daemons on one root (CLUSTER): `foreign` is 1 for a
  // mailbox loaded here on demand while another daemon is first for it;
  // `parked` is 1 while such a mailbox is given back, its counts emptied
  // and its place kept for its name; `released` is the steady-clock second
  // the lock was last let go, so that an idle slot can be told.
  std::atomic<int> foreign;
  std::atomic<int> parked;
  std::atomic<long long> released;
};

// A word with its probability.
struct toknprob {
  bffr* token;  // owned; created with capacity 256
  float prob;
};

// Slots of a table that nobody sized.
inline constexpr int SLOTCOUNT = 32;

// The slot table: a fixed number of atomic slot pointers, SLOTCOUNT until
// the program sizes it (the daemon: MAXMAILBOXES) before any other thread
// runs.  Entries are created by main and never replaced by new objects;
// only the loader exchanges two of them.  Loops over the table run over
// size() entries.
class slottable {
 public:
  slottable() noexcept { resize(SLOTCOUNT); }
  ~slottable() { delete[] entries_; }
  slottable(const slottable&) = delete;
  slottable& operator=(const slottable&) = delete;

  // n null entries in place of the present ones (which must hold no slot
  // any more); false, with the table unchanged, for n below 1 or when
  // memory is short.  Only while no other thread uses the table.
  bool resize(int n) noexcept;
  int size() const noexcept { return size_; }
  std::atomic<mboxslot*>& operator[](int i) noexcept { return entries_[i]; }
  std::atomic<mboxslot*>* begin() noexcept { return entries_; }
  std::atomic<mboxslot*>* end() noexcept { return entries_ + size_; }

 private:
  std::atomic<mboxslot*>* entries_ = nullptr;
  int size_ = 0;
};

extern slottable slot;

// New empty slot working by `settings` (nullptr: enginesettings_defaults()):
// name "", common = itself, attn, rply, inuse, locked and refreshcountdown
// 0, two empty collections counting as the settings' approach reads them.
// nullptr when memory runs out (nothing stays allocated).
mboxslot* mboxslot_create(const enginesettings* settings = nullptr) noexcept;

// Destroys both collections and the record; sets *p to nullptr.  The slot
// must not be locked by another thread.  Does nothing for a null *p.
void mboxslot_destroy(mboxslot** p) noexcept;

// Tries the lock without waiting.  1 when it was taken; 0 when it is busy,
// held by anyone, the calling thread included.  The result is stored in
// `locked`.  0 for a null slot.
int mboxslot_lock(mboxslot* s) noexcept;

// Releases the lock held by the calling thread: 0.  A slot whose lock the
// calling thread does not hold is left as it is and EPERM is returned
// (EINVAL for a null slot).  The result is stored in `locked`.
int mboxslot_unlock(mboxslot* s) noexcept;

// A fresh refresh countdown, 66..78, each value as likely, drawn for
// `mailbox` (its directory name, or nullptr): every draw takes fresh bits
// from the system's random source mixed with the mailbox's name, so the
// mailboxes of a site loaded within one second still spread their
// refreshes over the whole window.  Any thread may draw.
int mboxslot_drawcountdown(const char* mailbox = nullptr) noexcept;
// The countdown of the slot's next refresh: its settings' refreshpulses when
// set, else a draw of mboxslot_drawcountdown.
int mboxslot_nextcountdown(const mboxslot* s) noexcept;

// Makes the slot hold mailbox `name` (may be s->name itself): copies the
// name, sets `inuse`, draws `refreshcountdown`, then counts the folders
// root + name + "/good/" and "/spam/" (root: the settings' path) into the
// collections with getatoken (or the settings' word source) and `quota` (0
// or below: no limit), adding to what they hold.  Counts under `datalock`,
// taken exclusively; the slot lock is the caller's (the loader and CRTE hold
// it, so no client selects a half-loaded mailbox).  Does nothing for a null
// slot or name, or a name longer than 255 bytes (it could only name a
// different directory once cut).
void mboxslot_load(mboxslot* s, const char* name, int quota) noexcept;

// Moves the saved mail `filename` between the folders of the mailbox whose
// directory is `dirpath` (root + name, no trailing "/") and its counts
// between the collections: direction 0 from "good" to "spam", any other
// from "spam" to "good" (only 0 and 1 move anything; other directions change
// nothing and still answer 1 when the files allow the move).
// 1 when done; 0, with files and counts unchanged, when the source is not a
// regular file, anything exists at the target, the file name is not a plain
// name (empty, ".", ".." or holding "/"), a path does not fit a mboxpath
// (engine/mboxdir.h), or the file system refuses the move.
int mboxslot_fixmessage(mboxslot* s, const char* dirpath, int direction, const char* filename) noexcept;

// Rebuilds both collections from the mailbox's folders (trimmed to `quota`)
// and draws a new refresh countdown. The new collections are built aside
// and exchanged under `datalock`, so readers through a `common` link wait
// only for the exchange. The caller holds the slot's lock, all through the
// rebuild (engine/refresh.h rebuilds without holding it). A refresh under
// way beside the collections is spoiled. When memory runs short the old
// collections stay.
void mboxslot_refresh(mboxslot* s, int quota) noexcept;

// Gives a mailbox back to the daemon that is first for it: both collections
// are exchanged for empty ones under `datalock` (the memory goes) and the
// slot is marked `parked`; it keeps its name, so the mailbox finds its place
// again.  The caller holds the slot's lock.  Does nothing for a null slot or
// when memory for the empty collections is short (false then).
bool mboxslot_park(mboxslot* s) noexcept;

// Loads a parked mailbox again from its folders (mboxslot_refresh) and
// clears `parked`.  The caller holds the slot's lock.
void mboxslot_unpark(mboxslot* s, int quota) noexcept;

// Seconds on the steady clock, as `released` holds them.
long long mboxslot_clock() noexcept;

// Counts one saved mail file (complete path) into the slot's `spam`
// collection when `spam` is not 0, else into `good`, with getatoken: the
// last step of saving an analysed mail.  Does nothing for a null slot.
// The caller holds the slot's lock.  The mail is read and cut without
// `datalock`; only the adding of its words holds it.  A mail of many
// words into the shared mailbox "common" (Robinson's method) is counted
// into a copy of the collection, which then replaces it under `datalock`:
// connections scoring against common wait at most for an ordinary mail's
// worth of adding, never for a whole costly mail.
void mboxslot_countin(mboxslot* s, int spam, const char* path) noexcept;
// The same for a mail whose saved file, named `name` in its folder, holds
// exactly the bytes of `text`: counted from memory instead of read back
// (mailcoll_loadtext).  text is left unchanged.  The name tells a refresh
// under way which mail changed (nullptr: none can be under way).
void mboxslot_countintext(mboxslot* s, int spam, const bffr* text, const char* name = nullptr) noexcept;
// The same for words gathered once already (mboxslot_scorekeepingwords):
// what counting in the text they were cut from would count.  words stay
// the caller's.
void mboxslot_countinwords(mboxslot* s, int spam, const mailcoll_words* words,
                           const char* name = nullptr) noexcept;

// Spam probability of the mail in `mail` (read from its cursor: the caller
// resets it first) against slot s, by the approach of its settings:
// Robinson's method for APPROACH_GARY, Graham's for any other value.
// Between 0 and 1; 0.5 for a null slot or mail.  With getatoken or a word
// source the mail is left byte for byte as it was (getatoken_tailnuls tells
// what a run of the tokenizer would have appended).
float mboxslot_calculatespamprobability(mboxslot* s, bffr* mail, mboxslot_tokenizer tok) noexcept;

// mboxslot_calculatespamprobability that also hands the mail's words to the
// caller in *words (owned by the caller, mailcoll_freewords), gathered as a
// collection of s gathers the same text for counting in, so that a mail is
// read once for its score and its count.  *words is nullptr when a word
// holds a NUL (counting takes it up to the NUL, scoring whole) or memory
// ran short: the caller then counts from the text.
float mboxslot_scorekeepingwords(mboxslot* s, bffr* mail, mailcoll_words** words) noexcept;

// Graham's method, in 32-bit floats: each distinct word gets a probability
// from the slot's own counts (good counts doubled; words seen 1 to 4 times
// in all are left out, words seen nowhere get 0.4); the 15 farthest from 0.5
// (ties: the first in ascending signed-byte order) combine by Bayes' rule.
// 0.5 for a mail without a usable word.
float mboxslot_calculatepaulprob(mboxslot* s, bffr* mail, mboxslot_tokenizer tok) noexcept;

// Robinson's method: each distinct word's probability from the slot's and
// its `common` slot's pooled counts, shrunk toward the settings' background
// with their strength, all combined by Fisher's inverse chi-square test.
// With the settings' minimum deviation, words whose probability lies closer
// to 0.5 are left out (none left: 0.5); with background estimation, the
// background is the mean probability of the mail's words seen at least
// twice in the pooled counts (the set background when none is).
// Always a number between 0 and 1, also for mails of thousands of words and
// for settings that make a word's probability exactly 0 or 1.
float mboxslot_calculategaryprob(mboxslot* s, bffr* mail, mboxslot_tokenizer tok) noexcept;

// Probability that a chi-square variable with v (even) degrees of freedom is
// at least x, clamped to 1.0.  Odd v: writes "_chisq failed\n" to standard
// error and returns 0.0.  Exact for large x too (0.0 for x = +infinity).
double chisq(double x, int v) noexcept;

// New pair: token an empty bffr of capacity 256, prob 0.0.  nullptr when
// memory runs out.
toknprob* toknprob_create() noexcept;

// Destroys the token buffer and the pair; sets *p to nullptr.
void toknprob_destroy(toknprob** p) noexcept;

#endif  // QVAE_ENGINE_SLOT_H_
