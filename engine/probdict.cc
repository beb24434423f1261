#include "engine/probdict.h"

#include <cmath>
#include <new>

#include "engine/dicttrie.h"

namespace {

struct probtraits {
  // Compared as a float: NaN is not equal to 0.0 and so ends a word.
  static bool isword(const pdicnode* n) noexcept { return !(n->prob == 0.0f); }
  static uint64_t weight(const pdicnode*) noexcept { return 0; }
};

}  // namespace

probdict* probdict_create() noexcept { return new (std::nothrow) probdict{}; }

void probdict_add(probdict* d, const char* word, float prob) noexcept {
  if (d == nullptr || word == nullptr || *word == 0) return;
  bool created;
  pdicnode* n = dicttrie::makepath(d, word, &created);
  if (n == nullptr) return;
  ++d->totalcount;
  if (created || n->prob == 0.0f) ++d->wordcount;
  n->prob = prob;
}

float probdict_queryprobability(const probdict* d, const char* word) noexcept {
  if (d == nullptr) return 0.0f;
  const pdicnode* n = dicttrie::walk<const pdicnode>(d->root, word);
  return n != nullptr ? n->prob : 0.0f;
}

void probdict_deleteword(probdict* d, const char* word) noexcept {
  if (d == nullptr) return;
  pdicnode** cut = nullptr;
  pdicnode* n = dicttrie::walkcut<probdict, probtraits>(d, word, &cut);
  if (n == nullptr || n->prob == 0.0f) return;
  --d->wordcount;
  // totalcount less the probability, truncated toward zero.  In double, so
  // that a count above 2^24 stays exact; a NaN leaves it alone and the result
  // is held to the counter's range instead of overflowing the conversion.
  const double rest = std::trunc(static_cast<double>(d->totalcount) - static_cast<double>(n->prob));
  if (rest == rest) {
    d->totalcount = rest <= 0.0 ? 0u : rest >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(rest);
  }
  n->prob = 0.0f;
  dicttrie::prune<probdict, probtraits>(d, n, cut);
}

void probdict_loadfromstream(probdict* d, FILE* stream, probdict_reader reader) noexcept {
  if (d == nullptr || reader == nullptr) return;
  for (const char* w = reader(stream); w != nullptr; w = reader(stream)) probdict_add(d, w, 0.0f);
}

void probdict_queryfirstword(probdict* d, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  dicttrie::firstword<probdict, probtraits>(d, out);
}

void probdict_querynextword(probdict* d, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  dicttrie::nextword<probdict, probtraits>(d, out);
}

void probdict_queryfirstwordwithstem(probdict* d, const char* stem, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  dicttrie::firstwordwithstem<probdict, probtraits>(d, stem, out);
}

void probdict_querynextwordwithstem(probdict* d, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  dicttrie::nextwordwithstem<probdict, probtraits>(d, out);
}

void probdict_querynthword(probdict* d, uint32_t n, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  dicttrie::nthword<probdict, probtraits>(d, n, out);
}

void probdict_querynthwordwithstem(probdict* d, uint32_t n, const char* stem, char* out) noexcept {
  if (d == nullptr) {
    out[0] = 0;
    return;
  }
  dicttrie::nthwordwithstem<probdict, probtraits>(d, n, stem, out);
}

void probdict_deletebranch(probdict* d, pdicnode** link) noexcept {
  if (d == nullptr || link == nullptr) return;
  if (link == &d->root) {
    dicttrie::releaseall(d);
    d->wordcount = 0;
    return;
  }
  if (*link == nullptr) return;
  const dicttrie::released r = dicttrie::releasebranch<probdict, probtraits>(d, link);
  d->nodecount -= r.nodes;
  d->nodebytes -= r.nodes * static_cast<uint32_t>(sizeof(pdicnode));
  d->wordcount = r.words < d->wordcount ? d->wordcount - r.words : 0;
}

void probdict_clear(probdict* d) noexcept {
  if (d == nullptr) return;
  probdict_deletebranch(d, &d->root);
  d->root = nullptr;
  d->wordcount = 0;
}

void probdict_destroy(probdict** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  probdict* d = *p;
  dicttrie::releaseall(d);
  dicttrie::releasepaths(d);
  d->wordcount = 0;
  delete d;
  *p = nullptr;
}

pdicnode* pdicnode_create() noexcept { return new (std::nothrow) pdicnode{}; }

void pdicnode_destroy(pdicnode** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  pdicnode* n = *p;
  if (n->next != nullptr || n->child != nullptr) return;
  delete n;
  *p = nullptr;
}
