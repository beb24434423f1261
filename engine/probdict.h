// probdict: word -> 32-bit float probability, the trie of freqdict with a
// float in each node in place of the count.
//
// It is the short-lived table of one message: the collection loader uses it
// as the set of distinct words of a mail, and the combining methods keep in
// it each distinct word of the mail under analysis with its probability.
// Structure, sibling order (ascending signed bytes), pruning and iterations
// are those of freqdict (engine/freqdict.h).
//
// A word ends at a node exactly when its prob is not 0.0 (a NaN counts as a
// word end); a word whose probability is 0.0 is absent for every query and
// for both iterations, although its nodes may stay (probdict_add with 0.0,
// probdict_loadfromstream).
//
// Counters: wordcount counts the words made present (a word added with 0.0
// onto new nodes counts too, as does each 0.0 -> nonzero change);
// totalcount counts probdict_add calls with a non-empty word.
//
// Ownership: the record owns its nodes (a store inside the record);
// pdicnode_create/pdicnode_destroy handle stand-alone nodes only.
// Threads: none; every instance belongs to the call that created it.
// Every operation tolerates a null dictionary.  Query outputs are arrays of
// at least DICT_WORDMAX + 1 (257) bytes; each query first empties its output.
// The empty word is ignored by every operation.
#ifndef QVAE_ENGINE_PROBDICT_H_
#define QVAE_ENGINE_PROBDICT_H_

#include <cstdint>
#include <cstdio>

#include "engine/nodepool.h"

struct pdicnode {
  int8_t ch;         // the word's byte at this depth
  float prob;        // probability of the word that ends here; 0.0 = none
  pdicnode* next;    // next sibling (next greater ch), or none
  pdicnode* child;   // first node of the next byte's sibling list
};

struct probdict {
  pdicnode* root;
  pdicnode* wordcursor;
  pdicnode* stemcursor;
  pdicnode* stemfirst;
  pdicnode* stemlast;
  uint32_t wordcount;
  uint32_t totalcount;
  uint32_t nodecount;
  uint32_t nodebytes;  // nodecount * sizeof(pdicnode)
  int wordsdone;
  int stemdone;
  nodepool<pdicnode> pool;  // where the nodes live
  nodepath<pdicnode> wordpath;  // way down to wordcursor
  nodepath<pdicnode> stempath;  // way down to stemcursor (stemlast at stemdepth)
  uint32_t stemdepth;     // length of the stem
};

// Reads one word from stream; returns it NUL-terminated, or nullptr at the
// end.  The string stays the reader's (typically a static or caller array).
using probdict_reader = char* (*)(FILE* stream);

// A new empty dictionary, or nullptr when memory is short.
probdict* probdict_create() noexcept;

// Sets word's probability, replacing any earlier value.  When a node cannot
// be allocated nothing changes.
void probdict_add(probdict* d, const char* word, float prob) noexcept;

// The probability of word; 0.0 when absent.
float probdict_queryprobability(const probdict* d, const char* word) noexcept;

// Removes word (nothing when absent or 0.0) and prunes its dead nodes;
// totalcount drops by the probability, truncated toward zero.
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

// Frees the node *link points to, its following siblings and all their
// descendants, and sets *link to none; lowers wordcount (by the present
// words released, never below 0), nodecount and nodebytes; totalcount, a
// count of add calls, stays.  REQUIRES: link is &d->root or a next/child
// field of one of d's nodes.  Never recursive.
void probdict_deletebranch(probdict* d, pdicnode** link) noexcept;

// Frees every node: root none, wordcount 0.  totalcount keeps its value.
void probdict_clear(probdict* d) noexcept;

// Frees every node and the record; *p becomes nullptr.
void probdict_destroy(probdict** p) noexcept;

// A stand-alone node with every field 0 / none (prob 0.0), or nullptr.
pdicnode* pdicnode_create() noexcept;
// Frees a stand-alone node, and only when it has no next and no child;
// *p then becomes nullptr.
void pdicnode_destroy(pdicnode** p) noexcept;

#endif  // QVAE_ENGINE_PROBDICT_H_
