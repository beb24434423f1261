/*
 * Implements probdict on the shared slot table: dicttable::ops, given probtraits, does the
 * storing, finding, removing and ordered iteration, while the functions here check for a null
 * dictionary and keep wordcount, totalcount and version up to date. A slot counts as a word only
 * while its prob is not 0.0, so a word can be hidden and shown again without losing its slot.
 */
#include "engine/probdict.h"

#include <cmath>
#include <cstring>
#include <new>

namespace {

// The rule that dicttable::ops applies to every slot to decide whether it holds a present word.
struct probtraits {
  // Compared as a float: NaN is not equal to 0.0 and so ends a word.
  static bool isword(const pdicnode& s) noexcept { return !(s.prob == 0.0f); }
};

using table = dicttable::ops<probdict, probtraits>;

pdicnode* lookup(const probdict* d, const char* word) noexcept {
  // A null or empty word never reaches the table, so such a query answers "absent".
  if (word == nullptr || *word == 0) return nullptr;
  return table::find(d, {word, static_cast<uint32_t>(std::strlen(word))});
}

}  // namespace

probdict* probdict_create() noexcept {
  probdict* d = new (std::nothrow) probdict{};
  if (d == nullptr) return nullptr;
  d->wordcursor = d->stemcursor = dicttable::kNone;
  d->wordsdone = d->stemdone = 1;
  // All bits set, so it never equals the starting version 0.
  d->orderversion = ~uint64_t{0};
  return d;
}

void probdict_add(probdict* d, const char* word, float prob) noexcept {
  if (d == nullptr || word == nullptr || *word == 0) return;
  bool created;
  pdicnode* s = table::make(d, word, &created);
  if (s == nullptr) return;
  ++d->totalcount;
  const bool was = probtraits::isword(*s);
  // Counted on each 0.0 to nonzero change as well: add("a", 0.0) on a new word gives wordcount 1,
  // and a later add("a", 0.5) gives 2.
  if (created || s->prob == 0.0f) ++d->wordcount;
  s->prob = prob;
  // A word that appears or hides changes the order of the present words.
  if (!created && was != probtraits::isword(*s)) ++d->version;
}

float probdict_queryprobability(const probdict* d, const char* word) noexcept {
  if (d == nullptr) return 0.0f;
  const pdicnode* s = lookup(d, word);
  return s != nullptr ? s->prob : 0.0f;
}

void probdict_deleteword(probdict* d, const char* word) noexcept {
  if (d == nullptr) return;
  pdicnode* s = lookup(d, word);
  if (s == nullptr || s->prob == 0.0f) return;
  --d->wordcount;
  // totalcount less the probability, truncated toward zero.  In double, so
  // that a count above 2^24 stays exact; a NaN leaves it alone and the result
  // is held to the counter's range instead of overflowing the conversion.
  const double rest = std::trunc(static_cast<double>(d->totalcount) - static_cast<double>(s->prob));
  // False only for a NaN: for example totalcount 5 and prob 0.7 give 4.3, which truncates to 4.
  if (rest == rest) {
    d->totalcount = rest <= 0.0 ? 0u : rest >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(rest);
  }
  table::remove(d, s);
}

void probdict_loadfromstream(probdict* d, FILE* stream, probdict_reader reader) noexcept {
  if (d == nullptr || reader == nullptr) return;
  // Each word read also raises totalcount, and a new one raises wordcount, even though it stays
  // hidden.
  for (const char* w = reader(stream); w != nullptr; w = reader(stream)) probdict_add(d, w, 0.0f);
}

void probdict_queryfirstword(probdict* d, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  table::firstword(d, out);
}

void probdict_querynextword(probdict* d, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  table::nextword(d, out);
}

void probdict_queryfirstwordwithstem(probdict* d, const char* stem, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  table::firstwordwithstem(d, stem, out);
}

void probdict_querynextwordwithstem(probdict* d, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  table::nextwordwithstem(d, out);
}

void probdict_querynthword(probdict* d, uint32_t n, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  table::nthword(d, n, out);
}

void probdict_querynthwordwithstem(probdict* d, uint32_t n, const char* stem, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  table::nthwordwithstem(d, n, stem, out);
}

void probdict_deletebranch(probdict* d, pdicnode** link) noexcept {
  // Only the root link can be cleared; any other link returns with nothing changed.
  if (d == nullptr || link != &d->root) return;
  table::clear(d);
  d->wordcount = 0;
}

void probdict_clear(probdict* d) noexcept {
  if (d == nullptr) return;
  table::clear(d);
  d->wordcount = 0;
}

void probdict_destroy(probdict** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  // The table and arena go first, since they are reached only through the record.
  table::release(*p);
  delete *p;
  *p = nullptr;
}

// Belongs to no table: it has no hash and no arena offset.
pdicnode* pdicnode_create() noexcept { return new (std::nothrow) pdicnode{}; }

void pdicnode_destroy(pdicnode** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  delete *p;
  *p = nullptr;
}
