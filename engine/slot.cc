#include "engine/slot.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>

#include "engine/freqdict.h"
#include "engine/mboxdir.h"
#include "engine/refresh.h"
#include "engine/wordtable.h"
#include "lib/buffer_scan.h"
#include "lib/util.h"
#include "lib/wordhash.h"

slottable slot;

bool slottable::resize(int n) noexcept {
  if (n < 1) return false;
  auto* entries = new (std::nothrow) std::atomic<mboxslot*>[static_cast<std::size_t>(n)];
  if (entries == nullptr) return false;
  for (int i = 0; i < n; ++i) entries[i].store(nullptr, std::memory_order_relaxed);
  delete[] entries_;
  entries_ = entries;
  size_ = n;
  return true;
}

namespace {

// ---- The word table of one scoring call --------------------------------------
//
// Both methods need each distinct word of the mail once, and an order among
// the words: Graham breaks ties by ascending signed-byte order, and Robinson
// multiplies in it (a product's last bit depends on the order of its
// factors).  The mail's word table (engine/wordtable.h) gives the "once";
// the counts are looked up in the table's own order (the dictionaries are
// hash tables: no order makes a lookup cheaper); and only the words whose
// order matters are sorted: none for Graham, whose fifteen are picked by
// distance and byte order at once, and for Robinson the words that go into
// the product (or into the background's mean).

// Puts the n table indices at idx into ascending signed-byte order of their
// words.  Sorted by the words' first eight bytes as one number first, the
// bytes compared as signed values as the order asks (a shorter word padded
// with the smallest byte value), and by the whole words only where those
// agree: the same order, with most comparisons one integer compare.
void sortbyword(const wordtable& table, uint32_t* idx, uint32_t n) noexcept {
  if (n < 2) return;
  struct keyed {
    uint64_t key;
    uint32_t index;
  };
  keyed* keys = static_cast<keyed*>(std::malloc(sizeof(keyed) * n));
  if (keys == nullptr) {
    std::sort(idx, idx + n, [&](uint32_t a, uint32_t b) { return table.less(a, b); });
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned char* w = reinterpret_cast<const unsigned char*>(table.word(idx[i]));
    const uint32_t len = std::min<uint32_t>(table.at(idx[i]).length, 8);
    uint64_t key = 0;
    for (uint32_t k = 0; k < 8; ++k) key = (key << 8) | (k < len ? (w[k] ^ 0x80u) : 0u);
    keys[i] = keyed{key, idx[i]};
  }
  std::sort(keys, keys + n, [&](const keyed& a, const keyed& b) {
    return a.key != b.key ? a.key < b.key : table.less(a.index, b.index);
  });
  for (uint32_t i = 0; i < n; ++i) idx[i] = keys[i].index;
  std::free(keys);
}

// Adds each word's count in d to its entry's good or bad count, asking for
// a batch of words at a time.
void gathercounts(const freqdict* d, wordtable& table, bool bad) noexcept {
  wordtable_batches(table, nullptr,
                    [&](uint32_t m, const char* const* words, const uint32_t* lens, const uint32_t* indices,
                        const uint32_t* hashes) {
                      uint32_t counts[kWordBatch];
                      freqdict_querylengths(d, m, words, lens, counts, hashes);
                      for (uint32_t k = 0; k < m; ++k) {
                        wordentry& e = table.at(indices[k]);
                        (bad ? e.bad : e.good) += counts[k];
                      }
                    });
}

// The folder `spam` of mailbox `name` under `root`, as collections load it.
// The root holds at most 1023 bytes and the name 255: this always fits.
void folderpath(mboxpath& out, const char* root, const char* name, int spam) noexcept {
  mboxpath mailbox;
  if (!mboxdir_mailbox(mailbox, root, name) || !mboxdir_folder(out, mailbox, spam)) out[0] = '\0';
}

constexpr double kRenormBelow = 0x1p-512;

// A word's other spelling: ASCII letters in lower case, '-', '\'' and '$'
// dropped.  false when it is the word itself or nothing is left.
bool otherspelling(const char* word, uint32_t length, char* out, uint32_t* outlength) noexcept {
  uint32_t n = 0;
  bool changed = false;
  for (uint32_t i = 0; i < length; ++i) {
    const char c = word[i];
    if (c == '-' || c == '\'' || c == '$') {
      changed = true;
      continue;
    }
    const char low = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    changed = changed || low != c;
    out[n++] = low;
  }
  out[n] = '\0';
  *outlength = n;
  return changed && n > 0;
}

// Gives every word of the table that no collection has seen the counts of
// its other spelling in s and in k (the shared mailbox, read under its lock
// as the caller reads it).
void otherspellings(mboxslot* s, mboxslot* k, wordtable& table) noexcept {
  char other[QVAE_WORD_SIZE + 1];
  uint32_t length = 0;
  std::shared_lock<slotdatalock> reading;
  if (k != s) reading = std::shared_lock<slotdatalock>(k->datalock);
  for (uint32_t i = 0; i < table.size(); ++i) {
    wordentry& e = table.at(i);
    if (e.bad != 0 || e.good != 0) continue;
    if (!otherspelling(table.word(i), e.length, other, &length)) continue;
    e.bad = freqdict_queryfrequency(s->spam->freqdict, other);
    e.good = freqdict_queryfrequency(s->good->freqdict, other);
    if (k != s) {
      e.bad += freqdict_queryfrequency(k->spam->freqdict, other);
      e.good += freqdict_queryfrequency(k->good->freqdict, other);
    }
  }
}

}  // namespace

// ---- Slot life cycle ---------------------------------------------------------------

slotdatalock::slotdatalock() noexcept {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
#if defined(__GLIBC__)
  // glibc's default serves readers first; its writer preference needs the
  // non-recursive kind (a reader never takes the lock twice here).
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

slotdatalock::~slotdatalock() { pthread_rwlock_destroy(&rw_); }

mboxslot* mboxslot_create(const enginesettings* settings) noexcept {
  auto* s = new (std::nothrow) mboxslot;
  if (s == nullptr) return nullptr;
  s->name[0] = '\0';
  s->settings = settings != nullptr ? settings : enginesettings_defaults();
  s->common.store(s, std::memory_order_relaxed);
  s->good = mailcoll_create(s->settings->approach, s->settings);
  s->spam = mailcoll_create(s->settings->approach, s->settings);
  s->attn = 0;
  s->rply = 0;
  s->inuse.store(0, std::memory_order_relaxed);
  s->pending.store(0, std::memory_order_relaxed);
  s->wanted.store(0, std::memory_order_relaxed);
  s->locked.store(0, std::memory_order_relaxed);
  s->refreshcountdown.store(0, std::memory_order_relaxed);
  s->owner.store(std::thread::id(), std::memory_order_relaxed);
  s->refreshing.store(nullptr, std::memory_order_relaxed);
  s->foreign.store(0, std::memory_order_relaxed);
  s->parked.store(0, std::memory_order_relaxed);
  s->released.store(0, std::memory_order_relaxed);
  if (s->good == nullptr || s->spam == nullptr) {
    mailcoll_destroy(&s->good);
    mailcoll_destroy(&s->spam);
    delete s;
    return nullptr;
  }
  return s;
}

void mboxslot_destroy(mboxslot** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  mboxslot* s = *p;
  if (s->owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    mboxslot_unlock(s);
  }
  mailcoll_destroy(&s->good);
  mailcoll_destroy(&s->spam);
  delete s;
  *p = nullptr;
}

// ---- Lock ------------------------------------------------------------------------------

int mboxslot_lock(mboxslot* s) noexcept {
  if (s == nullptr) return 0;
  const std::thread::id me = std::this_thread::get_id();
  // Only the holder ever stores its own id here, so seeing it means the
  // caller already holds the lock; trying again would be undefined.
  if (s->owner.load(std::memory_order_relaxed) == me || !s->mutex.try_lock()) {
    s->locked.store(0, std::memory_order_relaxed);
    return 0;
  }
  s->owner.store(me, std::memory_order_relaxed);
  s->locked.store(1, std::memory_order_relaxed);
  return 1;
}

int mboxslot_unlock(mboxslot* s) noexcept {
  if (s == nullptr) return EINVAL;
  if (s->owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    s->locked.store(EPERM, std::memory_order_relaxed);
    return EPERM;
  }
  s->released.store(mboxslot_clock(), std::memory_order_relaxed);
  // Everything stored before the release is seen by the next holder.
  s->locked.store(0, std::memory_order_relaxed);
  s->owner.store(std::thread::id(), std::memory_order_relaxed);
  s->mutex.unlock();
  return 0;
}

// ---- Loading ----------------------------------------------------------------------------

namespace {

// 64 bits of the system's random source; should it refuse them (no entropy
// yet, or no such call), the clock and a count of the draws, which still
// differ from one draw to the next.
uint64_t randombits() noexcept {
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
  static std::atomic<uint64_t> draws{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<uint64_t>(now) * 0x9E3779B97F4A7C15ull ^ draws.fetch_add(1, std::memory_order_relaxed);
}

// A bijection of 64-bit words that spreads every input bit over the whole
// result (the finaliser of splitmix64).
uint64_t mix64(uint64_t x) noexcept {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

int mboxslot_drawcountdown(const char* mailbox) noexcept {
  uint64_t bits = randombits();
  // The mailbox's keyed hash, so that draws of different mailboxes differ
  // even where the source repeats itself.  A fixed word xor-ed into uniform
  // bits and mixed by a bijection leaves them uniform.
  if (mailbox != nullptr) bits ^= wordhash(mailbox, std::strlen(mailbox));
  // 13 values from 2^64: the bias of the remainder is below 10^-18.
  return 66 + static_cast<int>(mix64(bits) % 13);
}

int mboxslot_nextcountdown(const mboxslot* s) noexcept {
  if (s != nullptr && s->settings->refreshpulses > 0) return s->settings->refreshpulses;
  return mboxslot_drawcountdown(s != nullptr ? s->name : nullptr);
}

void mboxslot_load(mboxslot* s, const char* name, int quota) noexcept {
  if (s == nullptr || name == nullptr) return;
  size_t len = std::strlen(name);
  if (len >= sizeof s->name) return;
  // A refresh reloads under the slot's own name; rewriting it would only
  // race with threads reading it.
  if (name != s->name) std::memcpy(s->name, name, len + 1);
  s->inuse.store(1, std::memory_order_release);
  s->refreshcountdown.store(mboxslot_nextcountdown(s), std::memory_order_relaxed);

  mboxpath folder;
  std::unique_lock<slotdatalock> writing(s->datalock);
  folderpath(folder, s->settings->path, s->name, 0);
  mailcoll_loadfolder(s->good, getatoken, folder, quota, s->settings->keepnewest, nullptr, nullptr);
  folderpath(folder, s->settings->path, s->name, 1);
  mailcoll_loadfolder(s->spam, getatoken, folder, quota, s->settings->keepnewest, nullptr, nullptr);
}

void mboxslot_refresh(mboxslot* s, int quota) noexcept {
  if (s == nullptr || !s->inuse.load(std::memory_order_acquire)) return;
  mailcoll* good = mailcoll_create(s->settings->approach, s->settings);
  mailcoll* spam = mailcoll_create(s->settings->approach, s->settings);
  if (good == nullptr || spam == nullptr) {
    mailcoll_destroy(&good);
    mailcoll_destroy(&spam);
    return;
  }
  s->refreshcountdown.store(mboxslot_nextcountdown(s), std::memory_order_relaxed);
  mboxpath folder;
  folderpath(folder, s->settings->path, s->name, 0);
  mailcoll_loadfolder(good, getatoken, folder, quota, s->settings->keepnewest, nullptr, nullptr);
  folderpath(folder, s->settings->path, s->name, 1);
  mailcoll_loadfolder(spam, getatoken, folder, quota, s->settings->keepnewest, nullptr, nullptr);
  {
    std::unique_lock<slotdatalock> writing(s->datalock);
    std::swap(s->good, good);
    std::swap(s->spam, spam);
    mboxrefresh_spoil(s->refreshing.load(std::memory_order_acquire));
  }
  // The old dictionaries are released outside the lock: readers wait only
  // for the exchange.
  mailcoll_destroy(&good);
  mailcoll_destroy(&spam);
  mailcoll_releasefreed();
}

long long mboxslot_clock() noexcept {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool mboxslot_park(mboxslot* s) noexcept {
  if (s == nullptr) return false;
  mailcoll* good = mailcoll_create(s->settings->approach, s->settings);
  mailcoll* spam = mailcoll_create(s->settings->approach, s->settings);
  if (good == nullptr || spam == nullptr) {
    mailcoll_destroy(&good);
    mailcoll_destroy(&spam);
    return false;
  }
  {
    std::unique_lock<slotdatalock> writing(s->datalock);
    std::swap(s->good, good);
    std::swap(s->spam, spam);
    mboxrefresh_spoil(s->refreshing.load(std::memory_order_acquire));
  }
  s->parked.store(1, std::memory_order_release);
  mailcoll_destroy(&good);
  mailcoll_destroy(&spam);
  mailcoll_releasefreed();
  return true;
}

void mboxslot_unpark(mboxslot* s, int quota) noexcept {
  if (s == nullptr) return;
  mboxslot_refresh(s, quota);
  s->parked.store(0, std::memory_order_release);
}

// ---- Tag correction ------------------------------------------------------------------

int mboxslot_fixmessage(mboxslot* s, const char* dirpath, int direction, const char* filename) noexcept {
  if (s == nullptr || dirpath == nullptr) return 0;
  const bool tospam = direction == 0;
  mboxpath source;
  mboxpath target;
  if (!mboxdir_movepaths(source, target, dirpath, tospam ? 0 : 1, filename)) return 0;
  if (direction != 0 && direction != 1) return 1;

  std::unique_lock<slotdatalock> writing(s->datalock);
  mailcoll* from = tospam ? s->good : s->spam;
  mailcoll* to = tospam ? s->spam : s->good;
  // Counting out re-reads the words from the source, so it comes first.
  mailcoll_unloadmessage(from, getatoken, source);
  if (!mboxdir_move(source, target)) {
    // The file stayed: so do its counts.
    mailcoll_loadmessage(from, getatoken, source);
    return 0;
  }
  mailcoll_loadmessage(to, getatoken, target);
  mboxrefresh_note(s->refreshing.load(std::memory_order_acquire), filename);
  return 1;
}

namespace {

// A mail of more distinct words than this, counted into the shared mailbox,
// goes into a copy of the collection that then takes the original's place:
// adding this many words in place holds the readers no longer than
// scoring an ordinary mail does.
constexpr uint32_t kCountInPlace = 4096;

// Whether other mailboxes' connections read s through their `common` link.
bool readbyothers(const mboxslot* s) noexcept {
  return s->settings->approach == APPROACH_GARY && std::strcmp(s->name, "common") == 0;
}

// Counts the gathered words of one mail into the collection `spam` of s.
// The words were cut without datalock (the caller holds the slot's lock,
// so nothing else changes the collections); readers of common wait only
// for the adding, or for the exchange of a copy the words went into.
// `name` is the saved mail's file name, for a refresh under way.
void countwords(mboxslot* s, int spam, const mailcoll_words* words, const char* name) noexcept {
  mailcoll*& target = spam != 0 ? s->spam : s->good;
  if (mailcoll_wordcount(words) > kCountInPlace && readbyothers(s)) {
    mailcoll* copy = mailcoll_copy(target);
    if (copy != nullptr) {
      mailcoll_addwords(copy, words);
      {
        std::unique_lock<slotdatalock> writing(s->datalock);
        std::swap(target, copy);
        mboxrefresh_note(s->refreshing.load(std::memory_order_acquire), name);
      }
      mailcoll_destroy(&copy);
      return;
    }
    // No memory for a copy: counted in place, as any other mailbox counts.
  }
  std::unique_lock<slotdatalock> writing(s->datalock);
  mailcoll_addwords(target, words);
  mboxrefresh_note(s->refreshing.load(std::memory_order_acquire), name);
}

}  // namespace

void mboxslot_countin(mboxslot* s, int spam, const char* path) noexcept {
  if (s == nullptr || path == nullptr) return;
  mailcoll_words* words = mailcoll_gatherfile(spam != 0 ? s->spam : s->good, getatoken, path);
  if (words == nullptr) return;
  const char* slash = std::strrchr(path, '/');
  countwords(s, spam, words, slash != nullptr ? slash + 1 : path);
  mailcoll_freewords(&words);
}

void mboxslot_countinwords(mboxslot* s, int spam, const mailcoll_words* words, const char* name) noexcept {
  if (s == nullptr || words == nullptr) return;
  countwords(s, spam, words, name);
}

void mboxslot_countintext(mboxslot* s, int spam, const bffr* text, const char* name) noexcept {
  if (s == nullptr || text == nullptr) return;
  mailcoll_words* words = mailcoll_gathertext(spam != 0 ? s->spam : s->good, getatoken, text);
  if (words == nullptr) return;
  countwords(s, spam, words, name);
  mailcoll_freewords(&words);
}

// ---- Scoring ---------------------------------------------------------------------------

float mboxslot_calculatespamprobability(mboxslot* s, bffr* mail, mboxslot_tokenizer tok) noexcept {
  if (s != nullptr && s->settings->approach == APPROACH_GARY) {
    return mboxslot_calculategaryprob(s, mail, tok);
  }
  return mboxslot_calculatepaulprob(s, mail, tok);
}

namespace {

// Graham's and Robinson's methods over the mail's words read into `table`,
// which the caller may keep.
float paulprob(mboxslot* s, bffr* mail, mboxslot_tokenizer tok, wordtable& table) noexcept;
float garyprob(mboxslot* s, bffr* mail, mboxslot_tokenizer tok, wordtable& table) noexcept;

}  // namespace

float mboxslot_scorekeepingwords(mboxslot* s, bffr* mail, mailcoll_words** words) noexcept {
  *words = nullptr;
  if (s == nullptr || mail == nullptr) return 0.5f;
  *words = mailcoll_newwords();
  wordtable* table = mailcoll_wordtable(*words);
  if (table == nullptr) return mboxslot_calculatespamprobability(s, mail, getatoken);
  const float p = s->settings->approach == APPROACH_GARY ? garyprob(s, mail, getatoken, *table)
                                                         : paulprob(s, mail, getatoken, *table);
  // Scoring looks a word up whole, counting takes it up to its first NUL:
  // a table holding such a word is not what counting the text would count.
  // Only a word source can cut one; the tokenizer's words are token bytes.
  if (s->settings->words != nullptr && table->holdsnul()) mailcoll_freewords(words);
  return p;
}

namespace {

// A scoring whose words are not kept: in the thread's spare table.
template <class Method>
float scorewith(mboxslot* s, bffr* mail, mboxslot_tokenizer tok, Method method) noexcept {
  mailcoll_words* words = mailcoll_newwords();
  if (words == nullptr) {
    wordtable own;
    return method(s, mail, tok, own);
  }
  const float p = method(s, mail, tok, *mailcoll_wordtable(words));
  mailcoll_freewords(&words);
  return p;
}

}  // namespace

float mboxslot_calculatepaulprob(mboxslot* s, bffr* mail, mboxslot_tokenizer tok) noexcept {
  if (s == nullptr || mail == nullptr || tok == nullptr) return 0.5f;
  return scorewith(s, mail, tok, paulprob);
}

float mboxslot_calculategaryprob(mboxslot* s, bffr* mail, mboxslot_tokenizer tok) noexcept {
  if (s == nullptr || mail == nullptr || tok == nullptr) return 0.5f;
  return scorewith(s, mail, tok, garyprob);
}

namespace {

float paulprob(mboxslot* s, bffr* mail, mboxslot_tokenizer tok, wordtable& table) noexcept {
  wordtable_read(table, s->settings->words, s->settings->wordsarg, tok, mail, false);
  gathercounts(s->good->freqdict, table, false);
  gathercounts(s->spam->freqdict, table, true);
  const float ngood = max(1.0f, static_cast<float>(s->good->msgcount));
  const float nbad = max(1.0f, static_cast<float>(s->spam->msgcount));

  // The fifteen words farthest from neutral, and among equal distances the
  // first in byte order: the same pick as taking the greatest, deleting it
  // from the table and looking again, best first.
  struct pick {
    float d;
    float p;
    uint32_t index;
  };
  auto better = [&](const pick& a, const pick& b) noexcept {
    return a.d > b.d || (a.d == b.d && table.less(a.index, b.index));
  };
  constexpr uint32_t kChosen = 15;
  pick top[kChosen];  // the best so far, best first
  uint32_t chosen = 0;
  for (uint32_t j = 0; j < table.size(); ++j) {
    const wordentry& e = table.at(j);
    const uint32_t g = 2 * e.good;  // good counts weigh double
    const uint32_t b = e.bad;
    float p;
    if (g + b > 4) {
      const float rg = min(1.0f, static_cast<float>(g) / ngood);
      const float rb = min(1.0f, static_cast<float>(b) / nbad);
      p = max(0.01f, min(0.99f, rb / (rg + rb)));
    } else if (g == 0 && b == 0) {
      p = 0.4f;
    } else {
      continue;  // seen, but too seldom to tell
    }
    const pick c{std::fabs(p - 0.5f), p, j};
    if (chosen == kChosen && !better(c, top[kChosen - 1])) continue;
    uint32_t i = chosen < kChosen ? chosen++ : kChosen - 1;
    for (; i > 0 && better(c, top[i - 1]); --i) top[i] = top[i - 1];
    top[i] = c;
  }

  float P = 1.0f;
  float Q = 1.0f;
  for (uint32_t i = 0; i < chosen; ++i) {
    P = P * top[i].p;
    Q = Q * (1.0f - top[i].p);
  }
  return P / (P + Q);
}

float garyprob(mboxslot* s, bffr* mail, mboxslot_tokenizer tok, wordtable& table) noexcept {
  mboxslot* k = s->common.load(std::memory_order_acquire);
  if (k == nullptr) k = s;
  wordtable_read(table, s->settings->words, s->settings->wordsarg, tok, mail, false);
  gathercounts(s->spam->freqdict, table, true);
  gathercounts(s->good->freqdict, table, false);
  int32_t kspam = s->spam->msgcount;
  int32_t kgood = s->good->msgcount;
  if (k != s) {
    // The shared mailbox is read without its slot lock, while its own
    // connection may save into it and the timer may rebuild it: its
    // counts and message totals are taken together under one share.
    std::shared_lock<slotdatalock> reading(k->datalock);
    gathercounts(k->spam->freqdict, table, true);
    gathercounts(k->good->freqdict, table, false);
    kspam = k->spam->msgcount;
    kgood = k->good->msgcount;
  }
  if (s->settings->otherspellings != 0) otherspellings(s, k, table);
  const double nbad = max(1.0f, static_cast<float>(s->spam->msgcount + kspam));
  const double ngood = max(1.0f, static_cast<float>(s->good->msgcount + kgood));
  const double strength = s->settings->strength;
  const double mindeviation = s->settings->mindeviation;
  double background = s->settings->background;
  const uint32_t words = table.size();
  // Table indices of the words that go into a sum or a product, put in
  // byte order.
  uint32_t* idx = words > 0 ? static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * words)) : nullptr;
  if (words > 0 && idx == nullptr) return 0.5f;
  // The pooled counts of word j, doubled for an unlinked slot: it is its
  // own common, so its counts go in twice.
  auto counts = [&](uint32_t j, uint32_t* bad, uint32_t* good) noexcept {
    const wordentry& e = table.at(j);
    *bad = e.bad;
    *good = e.good;
    if (k == s) {
      *bad += *bad;
      *good += *good;
    }
  };
  if (s->settings->estimatebackground != 0) {
    // The mean unshrunk probability of the mail's words that the mailbox
    // has seen at least twice: what an unseen word is likely to be here.
    double sum = 0.0;
    uint32_t seen = 0;
    for (uint32_t j = 0; j < words; ++j) {
      uint32_t bad, good;
      counts(j, &bad, &good);
      if (static_cast<uint64_t>(bad) + good >= 2) idx[seen++] = j;
    }
    sortbyword(table, idx, seen);
    for (uint32_t i = 0; i < seen; ++i) {
      uint32_t bad, good;
      counts(idx[i], &bad, &good);
      const double b = bad / nbad;
      const double g = good / ngood;
      sum += b / (b + g);
    }
    if (seen > 0) background = sum / seen;
  }

  // Word j's probability, shrunk toward the background, as the 32-bit float
  // it is kept as.
  auto probability = [&](uint32_t j) noexcept {
    uint32_t bad, good;
    counts(j, &bad, &good);
    // 64 bits: the truncation of the sum cannot overflow.
    const long long n = static_cast<long long>(static_cast<double>(bad) + static_cast<double>(good));
    const double b = bad / nbad;
    const double g = good / ngood;
    const double p = b + g > 0 ? b / (b + g) : 0.5;
    double f;
    if (strength + static_cast<double>(n) == 0.0) {
      // No background weight and no evidence (a strength of 0, a word seen
      // nowhere): 0/0 by the formula; its limit is the background itself.
      f = background;
    } else {
      f = (strength * background + static_cast<double>(n) * p) / (strength + static_cast<double>(n));
    }
    // Only settings outside their meaning (a negative strength, a
    // background outside 0..1) can leave 0..1; keep every factor a
    // probability so the combination stays one.
    if (std::isnan(f)) f = 0.5;
    f = std::clamp(f, 0.0, 1.0);
    return static_cast<double>(static_cast<float>(f));
  };
  uint32_t used = 0;
  for (uint32_t j = 0; j < words; ++j) {
    if (mindeviation > 0.0 && std::fabs(probability(j) - 0.5) < mindeviation) continue;
    idx[used++] = j;
  }
  sortbyword(table, idx, used);

  // Mantissas multiply, exponents add apart.  A product that falls below
  // 2^-512 is scaled back by its own power of two, which is exact: the
  // value is unchanged, it only can no longer underflow to 0.
  double Pm = 1.0;
  double Qm = 1.0;
  int Pe = 0;
  int Qe = 0;
  for (uint32_t i = 0; i < used; ++i) {
    const double fw = probability(idx[i]);
    int ex = 0;
    Pm = Pm * std::frexp(fw, &ex);
    Pe += ex;
    if (Pm < kRenormBelow) {
      Pm = std::frexp(Pm, &ex);
      Pe += ex;
    }
    Qm = Qm * std::frexp(1.0 - fw, &ex);
    Qe += ex;
    if (Qm < kRenormBelow) {
      Qm = std::frexp(Qm, &ex);
      Qe += ex;
    }
  }
  std::free(idx);

  // A factor of exactly 0 (a word of probability 0 or 1) makes its product
  // 0 and ln -infinity; chisq answers 0 for the infinite statistic, so such
  // a word decides its side of the test, as in the limit.
  const double lnP = std::log(Pm) + Pe * std::numbers::ln2;
  const double lnQ = std::log(Qm) + Qe * std::numbers::ln2;
  const int v = static_cast<int>(2 * used);
  const double A = chisq(-2.0 * lnP, v);
  const double B = chisq(-2.0 * lnQ, v);
  return static_cast<float>((A + 1.0 - B) / 2.0);
}

}  // namespace

double chisq(double x, int v) noexcept {
  if (v % 2 != 0) {
    std::fputs("_chisq failed\n", stderr);
    return 0.0;
  }
  const double m = x / 2.0;
  double sum;
  if (!(m > 700.0)) {
    double term = std::exp(-m);
    sum = term;
    for (int i = 1; i <= v / 2 - 1; ++i) {
      term = term * (m / i);
      sum = sum + term;
      // Once a term is 0 every later one is too: the sum is final.
      if (term == 0.0) break;
    }
  } else {
    // e^-m underflows past m ~ 708 and the plain sum would collapse to 0
    // even where the tail is near 1: sum the terms as logarithms instead.
    if (std::isinf(m)) return 0.0;
    double lt = -m;
    double L = lt;
    for (int i = 1; i <= v / 2 - 1; ++i) {
      lt = lt + std::log(m / i);
      const double tail = std::exp(-std::fabs(L - lt));
      L = std::max(L, lt) + std::log1p(tail);
      // Past the peak (i >= m) lt only falls while L cannot: once a term
      // adds exactly nothing, none after it can.
      if (tail == 0.0 && lt < L && i >= m) break;
    }
    sum = std::exp(L);
  }
  return sum > 1.0 ? 1.0 : sum;
}

// ---- Word/probability pair --------------------------------------------------------------

toknprob* toknprob_create() noexcept {
  auto* t = new (std::nothrow) toknprob;
  if (t == nullptr) return nullptr;
  t->token = bffr_create(256);
  if (t->token == nullptr) {
    delete t;
    return nullptr;
  }
  t->prob = 0.0f;
  return t;
}

void toknprob_destroy(toknprob** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  bffr_destroy(&(*p)->token);
  delete *p;
  *p = nullptr;
}
