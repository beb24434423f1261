#include "engine/freqdict.h"

#include <new>

#include "engine/dicttrie.h"

namespace {

struct freqtraits {
  static bool isword(const fdicnode* n) noexcept { return n->count != 0; }
  static uint64_t weight(const fdicnode* n) noexcept { return n->count; }
};

// Removes the word ending at n (count > 0; found by walkcut with cut) and
// prunes its dead nodes.
void deleteat(freqdict* d, fdicnode* n, fdicnode** cut) noexcept {
  --d->wordcount;
  d->totalcount -= n->count;
  n->count = 0;
  dicttrie::prune<freqdict, freqtraits>(d, n, cut);
}

}  // namespace

freqdict* freqdict_create() noexcept { return new (std::nothrow) freqdict{}; }

int freqdict_add(freqdict* d, const char* word) noexcept {
  if (d == nullptr) return 0;
  if (word == nullptr || *word == 0) return 1;
  bool created;
  fdicnode* n = dicttrie::makepath(d, word, &created);
  if (n == nullptr) return 0;
  if (n->count == 0) ++d->wordcount;
  ++n->count;
  ++d->totalcount;
  return 1;
}

void freqdict_subtract(freqdict* d, const char* word) noexcept {
  if (d == nullptr) return;
  fdicnode** cut = nullptr;
  fdicnode* n = dicttrie::walkcut<freqdict, freqtraits>(d, word, &cut);
  if (n == nullptr || n->count == 0) return;
  if (n->count > 1) {
    --n->count;
    --d->totalcount;
  } else {
    deleteat(d, n, cut);
  }
}

uint32_t freqdict_queryfrequency(const freqdict* d, const char* word) noexcept {
  if (d == nullptr) return 0;
  const fdicnode* n = dicttrie::walk<const fdicnode>(d->root, word);
  return n != nullptr ? n->count : 0;
}

void freqdict_deleteword(freqdict* d, const char* word) noexcept {
  if (d == nullptr) return;
  fdicnode** cut = nullptr;
  fdicnode* n = dicttrie::walkcut<freqdict, freqtraits>(d, word, &cut);
  if (n == nullptr || n->count == 0) return;
  deleteat(d, n, cut);
}

void freqdict_queryfirstword(freqdict* d, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  dicttrie::firstword<freqdict, freqtraits>(d, out);
}

void freqdict_querynextword(freqdict* d, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  dicttrie::nextword<freqdict, freqtraits>(d, out);
}

void freqdict_queryfirstwordwithstem(freqdict* d, const char* stem, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  dicttrie::firstwordwithstem<freqdict, freqtraits>(d, stem, out);
}

void freqdict_querynextwordwithstem(freqdict* d, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  dicttrie::nextwordwithstem<freqdict, freqtraits>(d, out);
}

void freqdict_querynthword(freqdict* d, uint32_t n, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  dicttrie::nthword<freqdict, freqtraits>(d, n, out);
}

void freqdict_querynthwordwithstem(freqdict* d, uint32_t n, const char* stem, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  dicttrie::nthwordwithstem<freqdict, freqtraits>(d, n, stem, out);
}

void freqdict_deletebranch(freqdict* d, fdicnode** link) noexcept {
  if (d == nullptr || link == nullptr) return;
  if (link == &d->root) {
    // The whole trie: hand the store back without visiting a node.
    dicttrie::releaseall(d);
    d->wordcount = 0;
    d->totalcount = 0;
    return;
  }
  if (*link == nullptr) return;
  const dicttrie::released r = dicttrie::releasebranch<freqdict, freqtraits>(d, link);
  d->nodecount -= r.nodes;
  d->nodebytes -= r.nodes * static_cast<uint32_t>(sizeof(fdicnode));
  d->wordcount -= r.words;
  d->totalcount -= static_cast<uint32_t>(r.weight);
}

void freqdict_destroy(freqdict** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  freqdict* d = *p;
  dicttrie::releaseall(d);
  dicttrie::releasepaths(d);
  d->wordcount = 0;
  delete d;
  *p = nullptr;
}

fdicnode* fdicnode_create() noexcept { return new (std::nothrow) fdicnode{}; }

void fdicnode_destroy(fdicnode** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  fdicnode* n = *p;
  if (n->next != nullptr || n->child != nullptr) return;
  delete n;
  *p = nullptr;
}

int freqdict_compact(freqdict* d) noexcept {
  if (d == nullptr) return 0;
  return dicttrie::compact(d) ? 1 : 0;
}
