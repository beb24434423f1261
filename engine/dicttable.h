// The word table shared by freqdict and probdict.  Internal to
// engine/freqdict.cc and engine/probdict.cc, which are its only users; the
// records' fields are declared in their own headers.
//
// A dictionary is an open-addressing hash table of slots (linear probing,
// a power-of-two number of slots, at most three quarters full, removal by
// shifting the following slots back, so there are no tombstones) and an
// arena holding the words' bytes.  A slot holds the word's 32-bit hash
// (never 0: 0 marks a free slot), the word's offset in the arena and the
// value.  In the arena a word is its length (one byte below 255, else 255
// and four bytes) followed by its bytes, with no terminator.  Removing a word
// leaves its bytes as dead space; the arena is packed again when the dead
// space outgrows the live one, and by compact().
//
// Point operations (add, count, remove) cost one hash of the word and
// usually one slot and one arena read.  Ordered operations (the whole and
// the stem iteration, n-th word) need the words in ascending signed-byte
// order, a word before its extensions: they sort the present words' offsets
// once and keep that order until a word comes or goes.  No operation on the
// per-mail path asks for order.
//
// Iterations behave as they did on the trie the dictionaries used to be,
// whose cursor stood on the node of the next word to deliver: a word added
// between the last delivered word and the cursor is not delivered; removing
// the cursor's word ends the iteration unless some word still extends it
// (its node would have stayed), in which case the iteration goes on with
// the first such word; a stem iteration ends as soon as no word begins with
// its stem.
#ifndef QVAE_ENGINE_DICTTABLE_H_
#define QVAE_ENGINE_DICTTABLE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "lib/wordhash.h"

// Longest word the dictionary iterations deliver whole: the tokenizer's
// longest word.  Output buffers of the query operations hold DICT_WORDMAX + 1
// bytes.  A longer word added by another caller is delivered as its first
// DICT_WORDMAX bytes.
inline constexpr std::size_t DICT_WORDMAX = 256;

namespace dicttable {

inline constexpr uint32_t kNone = 0xFFFFFFFFu;
// A first table for a mail's few hundred distinct words in a few doublings
// (GARY builds such a word set for every mail it counts).
inline constexpr uint32_t kFirstSlots = 64;
inline constexpr uint32_t kFirstArena = 1024;

struct word {
  const char* bytes;
  uint32_t len;
};

// A word's hash: keyed (lib/wordhash.h), so that no sender can choose
// words that share a run of slots.
inline uint32_t hashof(const char* p, std::size_t len) noexcept { return wordhash32(p, len); }

// The word stored at offset off of the arena.
inline word at(const char* arena, uint32_t off) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(arena + off);
  if (p[0] < 255) return {reinterpret_cast<const char*>(p + 1), p[0]};
  uint32_t len;
  std::memcpy(&len, p + 1, 4);
  return {reinterpret_cast<const char*>(p + 5), len};
}

inline uint32_t storedsize(uint32_t len) noexcept { return len + (len < 255 ? 1 : 5); }

// Ascending signed-byte order, a word before every word that extends it.
inline bool less(word a, word b) noexcept {
  const uint32_t n = a.len < b.len ? a.len : b.len;
  for (uint32_t i = 0; i < n; ++i) {
    const auto x = static_cast<int8_t>(a.bytes[i]);
    const auto y = static_cast<int8_t>(b.bytes[i]);
    if (x != y) return x < y;
  }
  return a.len < b.len;
}

inline bool startswith(word w, word prefix) noexcept {
  return w.len >= prefix.len && std::memcmp(w.bytes, prefix.bytes, prefix.len) == 0;
}

inline bool same(word a, word b) noexcept {
  return a.len == b.len && std::memcmp(a.bytes, b.bytes, a.len) == 0;
}

// Writes w as a query's answer: at most DICT_WORDMAX bytes and a NUL.
inline void spell(word w, char* out) noexcept {
  const std::size_t n = w.len < DICT_WORDMAX ? w.len : DICT_WORDMAX;
  std::memcpy(out, w.bytes, n);
  out[n] = 0;
}

// Operations over a dictionary record Dict with the fields declared in
// engine/freqdict.h; Traits says whether a slot's value makes its word
// present (probdict keeps words of probability 0.0 that count as absent).
template <class Dict, class Traits>
struct ops {
  using Slot = std::remove_pointer_t<decltype(Dict::root)>;

  static word wordat(const Dict* d, uint32_t off) noexcept { return at(d->arena, off); }

  // The longest run of slots a lookup walks past a word's home slot.
  static uint32_t longestprobe(const Dict* d) noexcept {
    if (d->root == nullptr) return 0;
    uint32_t longest = 0;
    for (uint32_t i = 0; i <= d->mask; ++i) {
      const Slot& s = d->root[i];
      if (s.hash != 0) longest = std::max(longest, (i - s.hash) & d->mask);
    }
    return longest;
  }

  // The slot of w, or nullptr.
  static Slot* find(const Dict* d, const char* w, uint32_t len, uint32_t h) noexcept {
    if (d->root == nullptr) return nullptr;
    for (uint32_t i = h & d->mask;; i = (i + 1) & d->mask) {
      Slot* s = d->root + i;
      if (s->hash == 0) return nullptr;
      if (s->hash == h && same(wordat(d, s->word), {w, len})) return s;
    }
  }

  static Slot* find(const Dict* d, word w) noexcept {
    return find(d, w.bytes, w.len, hashof(w.bytes, w.len));
  }

  // Fetches the home slots of n words (n at most kBatch) into the cache and
  // leaves their hashes in hashes[]: a run of makes that follows finds its
  // slots there instead of waiting for each in turn.
  // `given`: the words' hashes, when the caller has them already.
  static void prefetch(const Dict* d, uint32_t n, const char* const* words, const uint32_t* lens,
                       uint32_t* hashes, const uint32_t* given = nullptr) noexcept {
    for (uint32_t k = 0; k < n; ++k) {
      hashes[k] = given != nullptr ? given[k] : hashof(words[k], lens[k]);
      if (d->root != nullptr) __builtin_prefetch(d->root + (hashes[k] & d->mask));
    }
  }

  // The slots of n words (nullptr for an absent one), n at most kBatch.  A
  // lookup in a large table costs two cache misses, the slot and the word's
  // bytes; one word at a time they come one after the other.  Here every
  // word's home slot is fetched first, then the bytes of every candidate,
  // then the words are compared, so the misses of all n overlap.
  static constexpr uint32_t kBatch = 64;
  static void findmany(const Dict* d, uint32_t n, const char* const* words, const uint32_t* lens, Slot** out,
                       const uint32_t* given = nullptr) noexcept {
    uint32_t hashes[kBatch];
    if (d->root == nullptr) {
      for (uint32_t k = 0; k < n; ++k) out[k] = nullptr;
      return;
    }
    for (uint32_t k = 0; k < n; ++k) {
      hashes[k] = given != nullptr ? given[k] : hashof(words[k], lens[k]);
      __builtin_prefetch(d->root + (hashes[k] & d->mask));
    }
    for (uint32_t k = 0; k < n; ++k) {
      out[k] = nullptr;
      for (uint32_t i = hashes[k] & d->mask;; i = (i + 1) & d->mask) {
        Slot* s = d->root + i;
        if (s->hash == 0) break;
        if (s->hash == hashes[k]) {
          out[k] = s;
          __builtin_prefetch(d->arena + s->word);
          break;
        }
      }
    }
    for (uint32_t k = 0; k < n; ++k) {
      // A 32-bit hash that matches but a word that does not: look further.
      if (out[k] != nullptr && !same(wordat(d, out[k]->word), {words[k], lens[k]})) {
        out[k] = find(d, words[k], lens[k], hashes[k]);
      }
    }
  }

  static void book(Dict* d) noexcept {
    uint64_t bytes = static_cast<uint64_t>(d->root != nullptr ? d->mask + 1u : 0u) * sizeof(Slot) +
                     d->arenacap + static_cast<uint64_t>(d->ordercap) * sizeof(uint32_t);
    d->nodebytes = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
  }

  // Moves the slots into a table of n slots (a power of two).
  static bool rehash(Dict* d, uint32_t n) noexcept {
    auto* slots = static_cast<Slot*>(std::calloc(n, sizeof(Slot)));
    if (slots == nullptr) return false;
    if (d->root != nullptr) {
      for (uint32_t i = 0; i <= d->mask; ++i) {
        const Slot& s = d->root[i];
        if (s.hash == 0) continue;
        uint32_t j = s.hash & (n - 1);
        while (slots[j].hash != 0) j = (j + 1) & (n - 1);
        slots[j] = s;
      }
      std::free(d->root);
    }
    d->root = slots;
    d->mask = n - 1;
    book(d);
    return true;
  }

  static bool reserveslot(Dict* d) noexcept {
    if (d->root == nullptr) return rehash(d, kFirstSlots);
    const uint64_t n = static_cast<uint64_t>(d->mask) + 1;
    if ((static_cast<uint64_t>(d->used) + 1) * 4 <= n * 3) return true;
    if (n >= (1u << 31)) return false;
    return rehash(d, static_cast<uint32_t>(n * 2));
  }

  static bool reservearena(Dict* d, uint32_t more) noexcept {
    const uint64_t need = static_cast<uint64_t>(d->arenasize) + more;
    if (need <= d->arenacap) return true;
    if (need > 0xFFFFFFF0u) return false;
    uint64_t cap = d->arenacap != 0 ? d->arenacap : kFirstArena;
    while (cap < need) cap *= 2;
    if (cap > 0xFFFFFFF0u) cap = 0xFFFFFFF0u;
    auto* a = static_cast<char*>(std::realloc(d->arena, cap));
    if (a == nullptr) return false;
    d->arena = a;
    d->arenacap = static_cast<uint32_t>(cap);
    book(d);
    return true;
  }

  // The slot of w, made (value 0) when absent; nullptr when memory is short
  // (the dictionary is then unchanged).  *created tells which.
  static Slot* make(Dict* d, const char* w, bool* created) noexcept {
    const std::size_t len = std::strlen(w);
    *created = false;
    if (len > 0xFFFF0000u) return nullptr;
    return make(d, w, static_cast<uint32_t>(len), hashof(w, len), created);
  }

  // The same for the len bytes at w, whose hash h is known.
  static Slot* make(Dict* d, const char* w, uint32_t len, uint32_t h, bool* created) noexcept {
    *created = false;
    if (len > 0xFFFF0000u) return nullptr;
    if (Slot* s = find(d, w, len, h)) return s;
    const uint32_t size = storedsize(static_cast<uint32_t>(len));
    if (!reserveslot(d) || !reservearena(d, size)) return nullptr;
    auto* p = reinterpret_cast<unsigned char*>(d->arena + d->arenasize);
    if (len < 255) {
      *p++ = static_cast<unsigned char>(len);
    } else {
      *p++ = 255;
      const auto l = static_cast<uint32_t>(len);
      std::memcpy(p, &l, 4);
      p += 4;
    }
    std::memcpy(p, w, len);
    uint32_t i = h & d->mask;
    while (d->root[i].hash != 0) i = (i + 1) & d->mask;
    Slot* s = d->root + i;
    *s = Slot{};
    s->hash = h;
    s->word = d->arenasize;
    d->arenasize += size;
    ++d->used;
    d->nodecount += static_cast<uint32_t>(len);
    ++d->version;
    *created = true;
    return s;
  }

  // Ends or moves the iterations that a removal of the word at off touches;
  // called with the word's slot already gone.
  static void forget(Dict* d, uint32_t off) noexcept {
    const word w = wordat(d, off);
    if (!d->wordsdone && d->wordcursor == off && !extended(d, w)) {
      d->wordcursor = kNone;
      d->wordsdone = 1;
    }
    if (!d->stemdone && startswith(w, {d->stem, d->stemlen})) {
      if (!extended(d, {d->stem, d->stemlen}, true) || (d->stemcursor == off && !extended(d, w))) {
        d->stemcursor = kNone;
        d->stemdone = 1;
      }
    }
  }

  // Takes the slot s out (its word's bytes become dead space).
  static void remove(Dict* d, Slot* s) noexcept {
    const uint32_t off = s->word;
    const word w = wordat(d, off);
    uint32_t i = static_cast<uint32_t>(s - d->root);
    // Shift the following run back so that no lookup stops early.
    for (uint32_t j = (i + 1) & d->mask;; j = (j + 1) & d->mask) {
      const Slot& t = d->root[j];
      if (t.hash == 0) break;
      const uint32_t home = t.hash & d->mask;
      // t may move into i when i lies cyclically in [home, j).
      if (((j - home) & d->mask) >= ((j - i) & d->mask)) {
        d->root[i] = t;
        i = j;
      }
    }
    d->root[i] = Slot{};
    --d->used;
    d->nodecount -= w.len;
    d->deadbytes += storedsize(w.len);
    ++d->version;
    if (!d->wordsdone || !d->stemdone) forget(d, off);
    if (d->used == 0) {
      clear(d);
    } else if (d->deadbytes > d->arenasize / 2 && d->deadbytes > 4096) {
      pack(d);
    }
  }

  // Whether a present word begins with prefix: strictly longer than it
  // unless orequal.
  static bool extended(Dict* d, word prefix, bool orequal = false) noexcept {
    if (!sort(d)) return true;  // cannot tell: keep the iteration going
    uint32_t* const end = d->order + d->ordersize;
    uint32_t* p =
        std::lower_bound(d->order, end, prefix, [d](uint32_t o, word w) { return less(wordat(d, o), w); });
    for (; p != end; ++p) {
      const word w = wordat(d, *p);
      if (!startswith(w, prefix)) return false;
      if (orequal || w.len > prefix.len) return true;
    }
    return false;
  }

  // The present words' offsets in order, sorted when a word came or went.
  static bool sort(Dict* d) noexcept {
    if (d->orderversion == d->version && d->order != nullptr) return true;
    if (d->ordercap < d->used || d->order == nullptr) {
      const uint32_t cap = d->used > 0 ? d->used : 1;
      auto* o = static_cast<uint32_t*>(std::realloc(d->order, sizeof(uint32_t) * cap));
      if (o == nullptr) return false;
      d->order = o;
      d->ordercap = cap;
      book(d);
    }
    uint32_t n = 0;
    if (d->root != nullptr) {
      for (uint32_t i = 0; i <= d->mask; ++i) {
        const Slot& s = d->root[i];
        if (s.hash != 0 && Traits::isword(s)) d->order[n++] = s.word;
      }
    }
    const char* arena = d->arena;
    std::sort(d->order, d->order + n,
              [arena](uint32_t a, uint32_t b) { return less(at(arena, a), at(arena, b)); });
    d->ordersize = n;
    d->orderversion = d->version;
    return true;
  }

  // Index in the order of the first word not before w.
  static uint32_t position(const Dict* d, word w) noexcept {
    const uint32_t* p = std::lower_bound(d->order, d->order + d->ordersize, w,
                                         [d](uint32_t o, word x) { return less(wordat(d, o), x); });
    return static_cast<uint32_t>(p - d->order);
  }

  // One step of an iteration: delivers the word at *cursor (or, when that
  // word is gone, the first word that extends it) and moves *cursor to the
  // word after it that begins with prefix; *done when there is none.
  // *at is where the cursor's word stood in the order when it was set; while
  // no word came or went that is still its place, and the search is saved.
  static void deliver(Dict* d, word prefix, uint32_t* cursor, uint32_t* at, int* done, char* out) noexcept {
    if (*done || *cursor == kNone || !sort(d)) {
      *cursor = kNone;
      *done = 1;
      return;
    }
    const word c = wordat(d, *cursor);
    uint32_t k = *at < d->ordersize && d->order[*at] == *cursor ? *at : position(d, c);
    if (k < d->ordersize && !same(wordat(d, d->order[k]), c) && find(d, c) == nullptr) {
      // The cursor's word went, but a word extending it was still here; a
      // word that is only hidden (a probability of 0.0) is just passed.
      if (!startswith(wordat(d, d->order[k]), c)) k = d->ordersize;
    }
    if (k >= d->ordersize || !startswith(wordat(d, d->order[k]), prefix)) {
      *cursor = kNone;
      *done = 1;
      return;
    }
    spell(wordat(d, d->order[k]), out);
    if (k + 1 < d->ordersize && startswith(wordat(d, d->order[k + 1]), prefix)) {
      *cursor = d->order[k + 1];
      *at = k + 1;
    } else {
      *cursor = kNone;
      *done = 1;
    }
  }

  static void firstword(Dict* d, char* out) noexcept {
    out[0] = 0;
    d->wordsdone = 1;
    d->wordcursor = kNone;
    if (d->used == 0 || !sort(d) || d->ordersize == 0) return;
    d->wordsdone = 0;
    d->wordcursor = d->order[0];
    d->wordat = 0;
    deliver(d, {"", 0}, &d->wordcursor, &d->wordat, &d->wordsdone, out);
  }

  static void nextword(Dict* d, char* out) noexcept {
    out[0] = 0;
    deliver(d, {"", 0}, &d->wordcursor, &d->wordat, &d->wordsdone, out);
  }

  static bool setstem(Dict* d, const char* stem) noexcept {
    const std::size_t len = std::strlen(stem);
    if (len > 0xFFFF0000u) return false;
    if (len + 1 > d->stemcap) {
      auto* s = static_cast<char*>(std::realloc(d->stem, len + 1));
      if (s == nullptr) return false;
      d->stem = s;
      d->stemcap = static_cast<uint32_t>(len + 1);
    }
    std::memcpy(d->stem, stem, len + 1);
    d->stemlen = static_cast<uint32_t>(len);
    return true;
  }

  static void firstwordwithstem(Dict* d, const char* stem, char* out) noexcept {
    out[0] = 0;
    d->stemdone = 1;
    d->stemcursor = kNone;
    if (stem == nullptr || *stem == 0 || d->used == 0 || !setstem(d, stem) || !sort(d)) return;
    const word s{d->stem, d->stemlen};
    const uint32_t k = position(d, s);
    if (k >= d->ordersize || !startswith(wordat(d, d->order[k]), s)) return;
    d->stemdone = 0;
    d->stemcursor = d->order[k];
    d->stemat = k;
    deliver(d, s, &d->stemcursor, &d->stemat, &d->stemdone, out);
  }

  static void nextwordwithstem(Dict* d, char* out) noexcept {
    out[0] = 0;
    deliver(d, {d->stem, d->stemlen}, &d->stemcursor, &d->stemat, &d->stemdone, out);
  }

  // The n-th word; the whole iteration's cursor stays, its end flag is what
  // a run of n steps would leave.
  static void nthword(Dict* d, uint32_t n, char* out) noexcept {
    out[0] = 0;
    if (n == 0 || n > d->wordcount) return;
    if (!sort(d)) return;
    if (n > d->ordersize) {
      d->wordsdone = 1;
      return;
    }
    spell(wordat(d, d->order[n - 1]), out);
    d->wordsdone = n < d->ordersize ? 0 : 1;
  }

  static void nthwordwithstem(Dict* d, uint32_t n, const char* stem, char* out) noexcept {
    out[0] = 0;
    if (n == 0 || n > d->wordcount) return;
    firstwordwithstem(d, stem, out);
    for (uint32_t i = 1; i < n; ++i) nextwordwithstem(d, out);
  }

  // Writes the live words into a fresh arena, in slot order, and mends the
  // slots and the iterations' cursors; the dead space goes.
  static bool pack(Dict* d) noexcept {
    if (d->root == nullptr) return true;
    const uint32_t live = d->arenasize - d->deadbytes;
    // Cursors on removed words keep their bytes too.
    uint32_t extra = 0;
    const bool wordlive = !d->wordsdone && d->wordcursor != kNone;
    const bool stemlive = !d->stemdone && d->stemcursor != kNone;
    if (wordlive) extra += storedsize(wordat(d, d->wordcursor).len);
    if (stemlive) extra += storedsize(wordat(d, d->stemcursor).len);
    uint32_t cap = kFirstArena;
    while (cap < live + extra) cap *= 2;
    auto* a = static_cast<char*>(std::malloc(cap));
    if (a == nullptr) return false;
    uint32_t size = 0;
    auto copy = [&](uint32_t off) {
      const uint32_t n = storedsize(wordat(d, off).len);
      std::memcpy(a + size, d->arena + off, n);
      size += n;
      return size - n;
    };
    uint32_t wordnew = kNone, stemnew = kNone;
    for (uint32_t i = 0; i <= d->mask; ++i) {
      Slot& s = d->root[i];
      if (s.hash == 0) continue;
      const uint32_t old = s.word;
      s.word = copy(old);
      if (wordlive && old == d->wordcursor) wordnew = s.word;
      if (stemlive && old == d->stemcursor) stemnew = s.word;
    }
    if (wordlive && wordnew == kNone) wordnew = copy(d->wordcursor);
    if (stemlive && stemnew == kNone) stemnew = copy(d->stemcursor);
    std::free(d->arena);
    d->arena = a;
    d->arenasize = size;
    d->arenacap = cap;
    d->deadbytes = 0;
    if (wordlive) d->wordcursor = wordnew;
    if (stemlive) d->stemcursor = stemnew;
    // Offsets changed: the order is sorted again when it is next asked for.
    ++d->version;
    book(d);
    return true;
  }

  // Lays the table out anew: no dead space in the arena, the slots as few as
  // the load allows, no order kept.
  static int compact(Dict* d) noexcept {
    if (d->root == nullptr) return 1;
    uint32_t n = kFirstSlots;
    while (static_cast<uint64_t>(d->used) * 4 > static_cast<uint64_t>(n) * 3) n *= 2;
    if (n != d->mask + 1 && !rehash(d, n)) return 0;
    if (!pack(d)) return 0;
    std::free(d->order);
    d->order = nullptr;
    d->ordersize = d->ordercap = 0;
    book(d);
    return 1;
  }

  // Frees the table and the arena: the dictionary holds no word.
  static void clear(Dict* d) noexcept {
    std::free(d->root);
    std::free(d->arena);
    std::free(d->order);
    d->root = nullptr;
    d->arena = nullptr;
    d->order = nullptr;
    d->mask = d->used = d->arenasize = d->arenacap = d->deadbytes = 0;
    d->ordersize = d->ordercap = 0;
    d->nodecount = 0;
    ++d->version;
    d->wordcursor = d->stemcursor = kNone;
    d->wordsdone = d->stemdone = 1;
    book(d);
  }

  // Makes the empty dictionary `to` hold the words and values of `from`,
  // laid out as they are there (the same slots, the same arena offsets), so
  // that what is added to it afterwards lands where it would have landed
  // in `from`.  No order and no iteration is copied.  false when memory is
  // short (`to` is then left empty).
  static bool copy(Dict* to, const Dict* from) noexcept {
    if (from->root == nullptr) return true;
    const std::size_t slots = static_cast<std::size_t>(from->mask) + 1;
    auto* root = static_cast<Slot*>(std::malloc(slots * sizeof(Slot)));
    auto* arena = static_cast<char*>(std::malloc(from->arenacap != 0 ? from->arenacap : 1));
    if (root == nullptr || arena == nullptr) {
      std::free(root);
      std::free(arena);
      return false;
    }
    std::memcpy(root, from->root, slots * sizeof(Slot));
    if (from->arenasize != 0) std::memcpy(arena, from->arena, from->arenasize);
    to->root = root;
    to->mask = from->mask;
    to->used = from->used;
    to->arena = arena;
    to->arenasize = from->arenasize;
    to->arenacap = from->arenacap;
    to->deadbytes = from->deadbytes;
    to->nodecount = from->nodecount;
    ++to->version;
    book(to);
    return true;
  }

  static void release(Dict* d) noexcept {
    clear(d);
    std::free(d->stem);
    d->stem = nullptr;
    d->stemcap = d->stemlen = 0;
  }
};

}  // namespace dicttable

#endif  // QVAE_ENGINE_DICTTABLE_H_
