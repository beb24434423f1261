// freqdict: word -> unsigned occurrence count.
//
// Each message collection owns one, holding how often each word of its mails
// was counted; the combining methods ask it for single counts, once per
// distinct word of every mail scored, and the saved mail's words are counted
// in one by one.  Those point operations are what the dictionary is built
// for: a hash table of slots over an arena of word bytes (engine/dicttable.h),
// 40 to 60 bytes per distinct word held, one hash and usually one slot and one
// arena read per operation.
//
// Iteration order: ascending byte values taken as signed, so bytes
// 0x80..0xFF sort before 0x00..0x7F, a word before every word that extends
// it.  The ordered operations (whole and stem iteration, n-th word) sort the
// words when they are first asked for after a word came or went; nothing on
// the per-mail path asks for them.  Words are compared byte for byte, case
// kept; the empty string is never a word.
//
// Counters: wordcount is the number of distinct words, totalcount the sum of
// their counts, nodecount the bytes of the distinct words (the most nodes a
// byte trie of them could need), nodebytes the memory the table, the arena
// and the sorted order hold.
//
// Ownership: the record owns its table and arena; fdicnode_create /
// fdicnode_destroy make and free stand-alone slots, never slots of a
// dictionary.
//
// Threads: no lock.  One thread at a time may use a dictionary; the
// iteration cursors and the sorted order live in the record, so two
// iterations over one dictionary cannot run at once, and even the queries
// that only read may sort.  freqdict_queryfrequency only reads.
//
// Every operation tolerates a null dictionary (it does nothing; queries
// answer 0 / the empty word).  Query outputs are arrays of at least
// DICT_WORDMAX + 1 (257) bytes; each query first empties its output.
#ifndef QVAE_ENGINE_FREQDICT_H_
#define QVAE_ENGINE_FREQDICT_H_

#include <cstdint>

#include "engine/dicttable.h"

// One slot of the table.
struct fdicnode {
  uint32_t hash;   // the word's hash; 0 = a free slot
  uint32_t word;   // the word's offset in the arena
  uint32_t count;  // occurrences of the word
};

struct freqdict {
  fdicnode* root;         // the table's slots; none when the dictionary is empty
  uint32_t mask;          // slots - 1 (a power of two less one)
  uint32_t used;          // slots holding a word
  char* arena;            // the words' bytes (see engine/dicttable.h)
  uint32_t arenasize;     // bytes written, dead ones included
  uint32_t arenacap;      // bytes allocated
  uint32_t deadbytes;     // bytes of removed words
  uint32_t* order;        // arena offsets of the words in iteration order
  uint32_t ordersize;     // words in order
  uint32_t ordercap;      // room in order
  uint64_t version;       // raised whenever a word comes or goes
  uint64_t orderversion;  // version that order was sorted at
  uint32_t wordcursor;    // whole-dictionary iteration: the next word's offset
  uint32_t stemcursor;    // stem iteration: the next word's offset
  uint32_t wordat;        // wordcursor's index in order when it was set
  uint32_t stemat;        // the same for stemcursor
  char* stem;             // stem of the stem iteration (NUL-terminated)
  uint32_t stemlen;
  uint32_t stemcap;
  uint32_t wordcount;   // distinct words
  uint32_t totalcount;  // sum of all counts
  uint32_t nodecount;   // bytes of the distinct words
  uint32_t nodebytes;   // memory held by the table, the arena and the order
  int wordsdone;        // the whole-dictionary iteration is over
  int stemdone;         // the stem iteration is over
};

// A new empty dictionary (every field 0 / none), or nullptr when memory is
// short.
freqdict* freqdict_create() noexcept;

// A new dictionary holding the words and counts of d, laid out as d is:
// adding words to it leaves it as adding them to d would.  Only reads d.
// nullptr for a null d or when memory is short.
freqdict* freqdict_copy(const freqdict* d) noexcept;

// Counts one more occurrence of word.  Returns 1, or 0 when memory for a new
// word is short; the dictionary is then unchanged.  The empty word counts
// nothing and returns 1.
int freqdict_add(freqdict* d, const char* word) noexcept;

// Counts counts[k] more occurrences of each of n words given as bytes and
// lengths (no terminator needed), in the order given: the same dictionary
// as that many freqdict_add calls, word after word, but the table's memory
// is fetched for a batch of words at once.  Empty words and counts of 0
// count nothing.  Returns 1, or 0 when memory for some new word was short
// (that word is left out, the others are counted).
// `hashes`, when given: each word's wordhash32 (lib/wordhash.h), which the
// caller has already, so the words are not hashed again.
int freqdict_addlengths(freqdict* d, uint32_t n, const char* const* words, const uint32_t* lens,
                        const uint32_t* counts, const uint32_t* hashes = nullptr) noexcept;

// Counts one occurrence less; a word whose count would drop to 0 is deleted.
// Absent words: no change.
void freqdict_subtract(freqdict* d, const char* word) noexcept;

// The count of word; 0 when absent or empty.
uint32_t freqdict_queryfrequency(const freqdict* d, const char* word) noexcept;
// The same for the len bytes at word, which need no terminator.
uint32_t freqdict_querylength(const freqdict* d, const char* word, uint32_t len) noexcept;
// The counts of n words given as bytes and lengths, into counts[0..n-1];
// the same answers as freqdict_querylength one by one, several times faster
// for a large dictionary (the memory fetches of all the words overlap).
// `hashes` as for freqdict_addlengths.
void freqdict_querylengths(const freqdict* d, uint32_t n, const char* const* words, const uint32_t* lens,
                           uint32_t* counts, const uint32_t* hashes = nullptr) noexcept;

// Removes word with all its count.
void freqdict_deleteword(freqdict* d, const char* word) noexcept;

// Whole-dictionary iteration: the first word / the next word, or the empty
// word when there is none left.  Adding or removing words invalidates the
// iteration: start again with queryfirstword.  Removing the word the
// iteration would deliver next ends it (the next call delivers the empty
// word) unless a word extending it is left, which then comes next.  A word longer than DICT_WORDMAX comes
// out as its first DICT_WORDMAX bytes.
void freqdict_queryfirstword(freqdict* d, char* out) noexcept;
void freqdict_querynextword(freqdict* d, char* out) noexcept;

// Stem iteration, independent of the whole-dictionary one: the stem itself
// when it is a word, then every word that extends it, in iteration order.
// An empty stem, or one that no word begins with, yields nothing; the
// iteration ends as soon as no word begins with its stem.
void freqdict_queryfirstwordwithstem(freqdict* d, const char* stem, char* out) noexcept;
void freqdict_querynextwordwithstem(freqdict* d, char* out) noexcept;

// The n-th word (from 1) of the whole iteration; empty when n is 0 or above
// wordcount.  Runs the iteration n steps and puts wordcursor back (wordsdone
// keeps what the run left).
void freqdict_querynthword(freqdict* d, uint32_t n, char* out) noexcept;
// The n-th word beginning with stem (same bound on n); leaves the stem
// iteration after its n-th step.  Empty when the stem has fewer words.
void freqdict_querynthwordwithstem(freqdict* d, uint32_t n, const char* stem, char* out) noexcept;

// On &d->root: empties the dictionary (how a collection is emptied before
// a reload), every counter 0, the table and the arena freed, *link none.
// The table has no other links, so any other link is left alone.
void freqdict_deletebranch(freqdict* d, fdicnode** link) noexcept;

// Gives back what a bulk load or many removals left over: the arena without
// the bytes of removed words, the table no larger than its load needs, the
// sorted order dropped.  Words, counts, order, counters and running
// iterations stay.  The collection calls it when a folder has been counted
// in.  Returns 1, or 0 when memory is short (the dictionary then keeps
// every word, perhaps with its old table).
int freqdict_compact(freqdict* d) noexcept;

// The longest run of slots a lookup walks past a word's home slot (0 for
// an empty dictionary): bounded whatever words were added, since their
// hash is keyed (lib/wordhash.h).
uint32_t freqdict_longestprobe(const freqdict* d) noexcept;

// Frees the table, the arena and the record; *p becomes nullptr.
void freqdict_destroy(freqdict** p) noexcept;

// A stand-alone slot with every field 0, or nullptr.
fdicnode* fdicnode_create() noexcept;
// Frees a stand-alone slot; *p then becomes nullptr.
void fdicnode_destroy(fdicnode** p) noexcept;

#endif  // QVAE_ENGINE_FREQDICT_H_
