// freqdict: word -> unsigned occurrence count, a byte-string trie.
//
// Each message collection owns one, holding how often each word of its mails
// was counted; the combining methods ask it for single counts.  The trie is a
// first-child / next-sibling structure: one byte per node, words sharing a
// prefix share its nodes, and a word ends at the node of its last byte
// (count > 0).  Siblings stand in ascending order of their byte as a signed
// value, so bytes 0x80..0xFF sort before 0x00..0x7F; the iteration yields the
// words in that order, a word before every word that extends it.
//
// Invariants after every operation: sibling bytes strictly ascending; every
// node without children ends a word (removing a word removes the nodes that
// no longer lead to one); the empty string is never a word.  Words are
// compared byte for byte, case kept.
//
// Ownership: the record owns all its nodes; they come from a store inside the
// record (engine/nodepool.h) and are released only through this family.
// fdicnode_create/fdicnode_destroy make and free stand-alone nodes, never
// nodes that belong to a dictionary.
//
// Threads: no lock.  One thread at a time may use a dictionary; the
// iteration cursors live in the record, so two iterations over one
// dictionary cannot run at once.  freqdict_queryfrequency only reads.
//
// Every operation tolerates a null dictionary (it does nothing; queries
// answer 0 / the empty word).  Query outputs are arrays of at least
// DICT_WORDMAX + 1 (257) bytes; each query first empties its output.
#ifndef QVAE_ENGINE_FREQDICT_H_
#define QVAE_ENGINE_FREQDICT_H_

#include <cstdint>

#include "engine/nodepool.h"

struct fdicnode {
  int8_t ch;          // the word's byte at this depth
  uint32_t count;     // occurrences of the word that ends here; 0 = none
  fdicnode* next;     // next sibling (next greater ch), or none
  fdicnode* child;    // first node of the next byte's sibling list
};

struct freqdict {
  fdicnode* root;        // first node of the first-byte list; none when empty
  fdicnode* wordcursor;  // whole-dictionary iteration: the next word's node
  fdicnode* stemcursor;  // stem iteration: the next word's node
  fdicnode* stemfirst;   // node of the stem's first byte (kept, never read)
  fdicnode* stemlast;    // node of the stem's last byte: bounds the stem walk
  uint32_t wordcount;    // distinct words
  uint32_t totalcount;   // sum of all counts
  uint32_t nodecount;    // nodes in the trie
  uint32_t nodebytes;    // nodecount * sizeof(fdicnode)
  int wordsdone;         // the whole-dictionary iteration is over
  int stemdone;          // the stem iteration is over
  nodepool<fdicnode> pool;  // where the nodes live
  nodepath<fdicnode> wordpath;  // way down to wordcursor
  nodepath<fdicnode> stempath;  // way down to stemcursor (stemlast at stemdepth)
  uint32_t stemdepth;     // length of the stem
};

// A new empty dictionary (every field 0 / none), or nullptr when memory is
// short.
freqdict* freqdict_create() noexcept;

// Counts one more occurrence of word.  Returns 1, or 0 when a node cannot be
// allocated; the dictionary is then unchanged.  The empty word counts
// nothing and returns 1.
int freqdict_add(freqdict* d, const char* word) noexcept;

// Counts one occurrence less; a word whose count would drop to 0 is deleted
// with the nodes that lead to no other word.  Absent words: no change.
void freqdict_subtract(freqdict* d, const char* word) noexcept;

// The count of word; 0 when absent or empty.
uint32_t freqdict_queryfrequency(const freqdict* d, const char* word) noexcept;

// Removes word with all its count, and the nodes that lead to no other word.
void freqdict_deleteword(freqdict* d, const char* word) noexcept;

// Whole-dictionary iteration: the first word / the next word, or the empty
// word when there is none left.  Adding or removing words invalidates the
// iteration: start again with queryfirstword (a next call whose position was
// removed delivers the empty word).  A word longer than DICT_WORDMAX comes
// out as its first DICT_WORDMAX bytes.
void freqdict_queryfirstword(freqdict* d, char* out) noexcept;
void freqdict_querynextword(freqdict* d, char* out) noexcept;

// Stem iteration, independent of the whole-dictionary one: the stem itself
// when it is a word, then every word that extends it, in iteration order.
// An empty stem or one that is no path of the trie yields nothing.
void freqdict_queryfirstwordwithstem(freqdict* d, const char* stem, char* out) noexcept;
void freqdict_querynextwordwithstem(freqdict* d, char* out) noexcept;

// The n-th word (from 1) of the whole iteration; empty when n is 0 or above
// wordcount.  Runs the iteration n steps and puts wordcursor back (wordsdone
// keeps what the run left).
void freqdict_querynthword(freqdict* d, uint32_t n, char* out) noexcept;
// The n-th word beginning with stem (same bound on n); leaves the stem
// iteration after its n-th step.  Empty when the stem has fewer words.
void freqdict_querynthwordwithstem(freqdict* d, uint32_t n, const char* stem, char* out) noexcept;

// Frees the node *link points to, its following siblings and all their
// descendants, sets *link to none, and lowers wordcount, totalcount,
// nodecount and nodebytes by what went.  REQUIRES: link is &d->root or a
// next/child field of one of d's nodes.  On &d->root it empties the
// dictionary (how a collection is emptied before a reload).  Releasing a
// branch that is not the root may leave its parent a childless non-word;
// that is the caller's business.  Never recursive.
void freqdict_deletebranch(freqdict* d, fdicnode** link) noexcept;

// Lays the nodes out anew in one block, every sibling list side by side, so
// that lookups scan adjacent memory; words, counts, order and counters stay.
// Meant for after a bulk load (the collection calls it when a folder has
// been counted in): a trie grown word by word has its lists scattered over
// the heap.  Node addresses change and running iterations end.  Returns 1,
// or 0 when the block cannot be allocated (the dictionary is then as it
// was).  Needs up to nodebytes of extra memory while it runs; the block of
// the previous layout goes back to the system page by page as its nodes are
// copied, so a dictionary laid out before needs little more than the nodes
// added since.
int freqdict_compact(freqdict* d) noexcept;

// Frees every node and the record; *p becomes nullptr.
void freqdict_destroy(freqdict** p) noexcept;

// A stand-alone node with every field 0 / none, or nullptr.
fdicnode* fdicnode_create() noexcept;
// Frees a stand-alone node, and only when it has no next and no child;
// *p then becomes nullptr.
void fdicnode_destroy(fdicnode** p) noexcept;

#endif  // QVAE_ENGINE_FREQDICT_H_
