/*
 * Keeps a word-to-count dictionary on top of the generic slot table dicttable::ops. It adds the
 * wordcount and totalcount counters, which every add, subtract and delete here updates alongside
 * its table call. Null dictionaries and null or empty words are turned away before they reach the
 * table. The batch calls walk their input in chunks of table::kBatch so the table can hash or look
 * up a whole chunk before the per-word step.
 */
#include "engine/freqdict.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct freqtraits {
  // The trait handed to dicttable::ops: a slot whose count is 0 is not taken for a word.
  static bool isword(const fdicnode& s) noexcept { return s.count != 0; }
};

using table = dicttable::ops<freqdict, freqtraits>;

// Empty and null words are answered before any hashing; the length comes from strlen, so word must
// be NUL-terminated.
fdicnode* lookup(const freqdict* d, const char* word) noexcept {
  if (word == nullptr || *word == 0) return nullptr;
  return table::find(d, {word, static_cast<uint32_t>(std::strlen(word))});
}

// The counters are lowered while the slot still holds its count, before table::remove is given the
// slot.
void deleteat(freqdict* d, fdicnode* s) noexcept {
  --d->wordcount;
  d->totalcount -= s->count;
  table::remove(d, s);
}

}  // namespace

// orderversion starts all ones so it differs from version (0), and the cursors start at none with
// both iterations marked done.
freqdict* freqdict_create() noexcept {
  freqdict* d = new (std::nothrow) freqdict{};
  if (d == nullptr) return nullptr;
  d->wordcursor = d->stemcursor = dicttable::kNone;
  d->wordsdone = d->stemdone = 1;
  d->orderversion = ~uint64_t{0};
  return d;
}

// Only the two counters are set here beyond the table copy; a failed table copy destroys the
// half-made dictionary and yields nullptr.
freqdict* freqdict_copy(const freqdict* d) noexcept {
  if (d == nullptr) return nullptr;
  freqdict* c = freqdict_create();
  if (c == nullptr) return nullptr;
  if (!table::copy(c, d)) {
    freqdict_destroy(&c);
    return nullptr;
  }
  c->wordcount = d->wordcount;
  c->totalcount = d->totalcount;
  return c;
}

// The word's count and totalcount rise by one whether the slot was new or found; wordcount rises
// only for a new slot.
int freqdict_add(freqdict* d, const char* word) noexcept {
  if (d == nullptr) return 0;
  if (word == nullptr || *word == 0) return 1;
  bool created;
  fdicnode* s = table::make(d, word, &created);
  if (s == nullptr) return 0;
  if (created) ++d->wordcount;
  ++s->count;
  ++d->totalcount;
  return 1;
}

// Works in chunks of at most kBatch words: with n = 2*kBatch + 3, three chunks run, the last of 3
// words. A word that gets no slot sets the result to 0 but the rest are still counted. Empty words
// and zero counts are skipped after the prefetch.
int freqdict_addlengths(freqdict* d, uint32_t n, const char* const* words, const uint32_t* lens,
                        const uint32_t* counts, const uint32_t* given) noexcept {
  if (d == nullptr) return 0;
  if (n == 0) return 1;
  if (words == nullptr || lens == nullptr || counts == nullptr) return 0;
  int ok = 1;
  uint32_t hashes[table::kBatch];
  for (uint32_t at = 0; at < n; at += table::kBatch) {
    const uint32_t m = n - at < table::kBatch ? n - at : table::kBatch;
    table::prefetch(d, m, words + at, lens + at, hashes, given != nullptr ? given + at : nullptr);
    for (uint32_t k = 0; k < m; ++k) {
      const uint32_t count = counts[at + k];
      if (lens[at + k] == 0 || count == 0) continue;
      bool created;
      fdicnode* s = table::make(d, words[at + k], lens[at + k], hashes[k], &created);
      if (s == nullptr) {
        ok = 0;
        continue;
      }
      if (created) ++d->wordcount;
      s->count += count;
      d->totalcount += count;
    }
  }
  return ok;
}

// A count of 1 deletes the word instead of dropping to 0, since a zero count would no longer be a
// word by freqtraits.
void freqdict_subtract(freqdict* d, const char* word) noexcept {
  if (d == nullptr) return;
  fdicnode* s = lookup(d, word);
  if (s == nullptr) return;
  if (s->count > 1) {
    --s->count;
    --d->totalcount;
  } else {
    deleteat(d, s);
  }
}

uint32_t freqdict_queryfrequency(const freqdict* d, const char* word) noexcept {
  if (d == nullptr) return 0;
  const fdicnode* s = lookup(d, word);
  return s != nullptr ? s->count : 0;
}

uint32_t freqdict_querylength(const freqdict* d, const char* word, uint32_t len) noexcept {
  if (d == nullptr || word == nullptr || len == 0) return 0;
  const fdicnode* s = table::find(d, {word, len});
  return s != nullptr ? s->count : 0;
}

// When counts is null nothing is written; when the dictionary or either input array is null, every
// count is set to 0.
void freqdict_querylengths(const freqdict* d, uint32_t n, const char* const* words, const uint32_t* lens,
                           uint32_t* counts, const uint32_t* given) noexcept {
  if (n == 0 || counts == nullptr) return;
  if (d == nullptr || words == nullptr || lens == nullptr) {
    for (uint32_t k = 0; k < n; ++k) counts[k] = 0;
    return;
  }
  fdicnode* slots[table::kBatch];
  for (uint32_t at = 0; at < n; at += table::kBatch) {
    const uint32_t m = n - at < table::kBatch ? n - at : table::kBatch;
    table::findmany(d, m, words + at, lens + at, slots, given != nullptr ? given + at : nullptr);
    for (uint32_t k = 0; k < m; ++k) {
      // The empty word is never a word.
      counts[at + k] = slots[k] != nullptr && lens[at + k] != 0 ? slots[k]->count : 0;
    }
  }
}

void freqdict_deleteword(freqdict* d, const char* word) noexcept {
  if (d == nullptr) return;
  if (fdicnode* s = lookup(d, word)) deleteat(d, s);
}

void freqdict_queryfirstword(freqdict* d, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  table::firstword(d, out);
}

void freqdict_querynextword(freqdict* d, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  table::nextword(d, out);
}

void freqdict_queryfirstwordwithstem(freqdict* d, const char* stem, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  table::firstwordwithstem(d, stem, out);
}

void freqdict_querynextwordwithstem(freqdict* d, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  table::nextwordwithstem(d, out);
}

void freqdict_querynthword(freqdict* d, uint32_t n, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  table::nthword(d, n, out);
}

void freqdict_querynthwordwithstem(freqdict* d, uint32_t n, const char* stem, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  table::nthwordwithstem(d, n, stem, out);
}

// Only the link &d->root empties the dictionary, and both counters are reset after table::clear.
void freqdict_deletebranch(freqdict* d, fdicnode** link) noexcept {
  if (d == nullptr || link != &d->root) return;
  table::clear(d);
  d->wordcount = 0;
  d->totalcount = 0;
}

int freqdict_compact(freqdict* d) noexcept {
  if (d == nullptr) return 0;
  return table::compact(d);
}

uint32_t freqdict_longestprobe(const freqdict* d) noexcept {
  return d != nullptr ? table::longestprobe(d) : 0;
}

// table::release frees the table's memory before the record itself is deleted.
void freqdict_destroy(freqdict** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  table::release(*p);
  delete *p;
  *p = nullptr;
}

// The braces give a slot with every field 0.
fdicnode* fdicnode_create() noexcept { return new (std::nothrow) fdicnode{}; }

void fdicnode_destroy(fdicnode** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  delete *p;
  *p = nullptr;
}
