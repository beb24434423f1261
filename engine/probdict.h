// probdict: word -> 32-bit float probability, the table of freqdict with a
// float in each slot in place of the count.
//
// It is the short-lived table of one message: the collection loader uses it
// as the set of distinct words of a mail, and the combining methods keep in
// it each distinct word of the mail under analysis with its probability.
// Structure, iteration order (ascending signed bytes) and iterations are
// those of freqdict (engine/freqdict.h); nodecount is the bytes of the words
// held, hidden ones (0.0) included, nodebytes the memory held.
//
// A word ends at a node exactly when its prob is not 0.0 (a NaN counts as a
// word end); a word whose probability is 0.0 is absent for every query and
// for both iterations, although its slot may stay (probdict_add with 0.0,
// probdict_loadfromstream).
//
// Counters: wordcount counts the words made present (a word added with 0.0
// as a new word counts too, as does each 0.0 -> nonzero change);
// totalcount counts probdict_add calls with a non-empty word.
//
// Ownership: the record owns its table and arena; pdicnode_create /
// pdicnode_destroy handle stand-alone slots only.
// Threads: none; every instance belongs to the call that created it.
// Every operation tolerates a null dictionary.  Query outputs are arrays of
// at least DICT_WORDMAX + 1 (257) bytes; each query first empties its output.
// The empty word is ignored by every operation.
#ifndef QVAE_ENGINE_PROBDICT_H_
#define QVAE_ENGINE_PROBDICT_H_

#include <cstdint>
#include <cstdio>

#include "engine/dicttable.h"

// One slot of the table.
struct pdicnode {
  uint32_t hash;  // the word's hash; 0 = a free slot
  uint32_t word;  // the word's offset in the arena
  float prob;     // the word's probability; 0.0 = hidden
};

// The fields of freqdict (engine/freqdict.h), with pdicnode slots.
struct probdict {
  pdicnode* root;
  uint32_t mask;
  uint32_t used;
  char* arena;
  uint32_t arenasize;
  uint32_t arenacap;
  uint32_t deadbytes;
  uint32_t* order;
  uint32_t ordersize;
  uint32_t ordercap;
  uint64_t version;
  uint64_t orderversion;
  uint32_t wordcursor;
  uint32_t stemcursor;
  uint32_t wordat;
  uint32_t stemat;
  char* stem;
  uint32_t stemlen;
  uint32_t stemcap;
  uint32_t wordcount;
  uint32_t totalcount;
  uint32_t nodecount;
  uint32_t nodebytes;
  int wordsdone;
  int stemdone;
};

// Reads one word from stream; returns it NUL-terminated, or nullptr at the
// end.  The string stays the reader's (typically a static or caller array).
using probdict_reader = char* (*)(FILE* stream);

// A new empty dictionary, or nullptr when memory is short.
probdict* probdict_create() noexcept;

// Sets word's probability, replacing any earlier value.  When memory for a
// new word is short nothing changes.
void probdict_add(probdict* d, const char* word, float prob) noexcept;

// The probability of word; 0.0 when absent.
float probdict_queryprobability(const probdict* d, const char* word) noexcept;

// Removes word (nothing when absent or 0.0); totalcount drops by the probability, truncated toward zero.
void probdict_deleteword(probdict* d, const char* word) noexcept;

// Adds every word reader returns from stream with probability 0.0, until it
// returns nullptr.  Such words stay invisible until an add gives them a
// nonzero probability.
void probdict_loadfromstream(probdict* d, FILE* stream, probdict_reader reader) noexcept;

// Iterations and n-th word queries, as the freqdict ones.
void probdict_queryfirstword(probdict* d, char* out) noexcept;
void probdict_querynextword(probdict* d, char* out) noexcept;
void probdict_queryfirstwordwithstem(probdict* d, const char* stem, char* out) noexcept;
void probdict_querynextwordwithstem(probdict* d, char* out) noexcept;
void probdict_querynthword(probdict* d, uint32_t n, char* out) noexcept;
void probdict_querynthwordwithstem(probdict* d, uint32_t n, const char* stem, char* out) noexcept;

// On &d->root: frees the table and the arena, *link none, wordcount,
// nodecount and nodebytes 0; totalcount, a count of add calls, stays.  The
// table has no other links, so any other link is left alone.
void probdict_deletebranch(probdict* d, pdicnode** link) noexcept;

// Frees every word: root none, wordcount 0.  totalcount keeps its value.
void probdict_clear(probdict* d) noexcept;

// Frees the table, the arena and the record; *p becomes nullptr.
void probdict_destroy(probdict** p) noexcept;

// A stand-alone slot with every field 0 (prob 0.0), or nullptr.
pdicnode* pdicnode_create() noexcept;
// Frees a stand-alone slot; *p then becomes nullptr.
void pdicnode_destroy(pdicnode** p) noexcept;

#endif  // QVAE_ENGINE_PROBDICT_H_
