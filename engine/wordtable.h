// wordtable: the distinct words of one mail, for one scoring or one count.
//
// A hash set over an arena of word bytes: each word is held once, with how
// often it was added, and the words stay in the order they first came, so
// that handing them on in that order does to a dictionary what adding every
// occurrence would have done (the same words created in the same order).
// Scoring adds the good and bad counts it gathers for each word.  Made and
// emptied per mail; it allocates nothing until the first word and grows by
// doubling, so a mail's few hundred words take a few small blocks, and a
// table emptied for the next mail keeps them.
//
// Words are byte strings of any content (a NUL is an ordinary byte); the
// empty word is never held.  Threads: none; a table belongs to its caller.
#ifndef QVAE_ENGINE_WORDTABLE_H_
#define QVAE_ENGINE_WORDTABLE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/settings.h"
#include "lib/buffer_scan.h"
#include "lib/wordhash.h"

struct wordentry {
  uint32_t offset;  // of the word's first byte in the arena
  uint32_t length;
  uint32_t hash;   // wordhash32 of the word, which the dictionaries take too
  uint32_t count;  // times the word was added
  uint32_t good;   // counts gathered from the dictionaries when scoring
  uint32_t bad;
};

class wordtable {
 public:
  wordtable() noexcept = default;
  wordtable(const wordtable&) = delete;
  wordtable& operator=(const wordtable&) = delete;
  ~wordtable() {
    std::free(arena_);
    std::free(entries_);
    std::free(buckets_);
  }

  // Adds one occurrence of the word.  false when memory runs out for a new
  // word: it is then left out, as a dictionary drops a word it has no room
  // for.
  bool add(const char* word, uint32_t length) noexcept {
    if (length == 0) return true;
    if ((count_ + 1) * 2 > bucketcount_ && !rehash()) return false;
    const uint32_t h = wordhash32(word, length);
    const uint32_t mask = bucketcount_ - 1;
    for (uint32_t i = h & mask;; i = (i + 1) & mask) {
      const uint32_t b = buckets_[i];
      if (b == 0) {
        if (!reserve(length)) return false;
        std::memcpy(arena_ + arenaused_, word, length);
        entries_[count_] = wordentry{static_cast<uint32_t>(arenaused_), length, h, 1, 0, 0};
        arenaused_ += length;
        buckets_[i] = ++count_;
        return true;
      }
      wordentry& e = entries_[b - 1];
      if (e.hash == h && e.length == length && std::memcmp(arena_ + e.offset, word, length) == 0) {
        ++e.count;
        return true;
      }
    }
  }

  // Empties the table and keeps its storage, for the next mail's words.
  void clear() noexcept {
    if (buckets_ != nullptr) {
      if (static_cast<std::size_t>(count_) * 8 < bucketcount_) {
        // A small mail after a large one: free only its own buckets, each
        // found from its word's home bucket on.
        const uint32_t mask = bucketcount_ - 1;
        for (uint32_t k = 0; k < count_; ++k) {
          uint32_t i = entries_[k].hash & mask;
          while (buckets_[i] != k + 1) i = (i + 1) & mask;
          buckets_[i] = 0;
        }
      } else {
        std::memset(buckets_, 0, sizeof(uint32_t) * bucketcount_);
      }
    }
    count_ = 0;
    arenaused_ = 0;
  }

  // Whether a word of the table holds a NUL byte.
  bool holdsnul() const noexcept { return arenaused_ > 0 && std::memchr(arena_, 0, arenaused_) != nullptr; }

  // Bytes of storage the table holds.
  std::size_t heldbytes() const noexcept {
    return arenacap_ + (sizeof(wordentry) / 2 + sizeof(uint32_t)) * static_cast<std::size_t>(bucketcount_);
  }

  // Entries by index, 0 .. size() - 1, in the order the words first came.
  wordentry& at(uint32_t i) noexcept { return entries_[i]; }
  const wordentry& at(uint32_t i) const noexcept { return entries_[i]; }
  const char* word(uint32_t i) const noexcept { return arena_ + entries_[i].offset; }
  uint32_t size() const noexcept { return count_; }

  // The longest run of buckets a lookup walks past its word's home bucket:
  // what a sender's choice of words could drive up.
  uint32_t longestprobe() const noexcept {
    uint32_t longest = 0;
    const uint32_t mask = bucketcount_ - 1;
    for (uint32_t i = 0; i < bucketcount_; ++i) {
      if (buckets_[i] == 0) continue;
      const wordentry& e = entries_[buckets_[i] - 1];
      longest = std::max(longest, (i - e.hash) & mask);
    }
    return longest;
  }

  // Ascending byte-string order with bytes compared as signed values, the
  // iteration order of the dictionaries; a word before its extensions.
  bool less(uint32_t a, uint32_t b) const noexcept {
    const wordentry& x = entries_[a];
    const wordentry& y = entries_[b];
    const signed char* p = reinterpret_cast<const signed char*>(arena_ + x.offset);
    const signed char* q = reinterpret_cast<const signed char*>(arena_ + y.offset);
    const uint32_t n = std::min(x.length, y.length);
    for (uint32_t i = 0; i < n; ++i) {
      if (p[i] != q[i]) return p[i] < q[i];
    }
    return x.length < y.length;
  }

 private:
  bool reserve(uint32_t length) noexcept {
    if (arenaused_ + length <= arenacap_) return true;
    std::size_t cap = arenacap_ == 0 ? 4096 : arenacap_ * 2;
    while (cap < arenaused_ + length) cap *= 2;
    if (cap > UINT32_MAX) return false;
    char* a = static_cast<char*>(std::realloc(arena_, cap));
    if (a == nullptr) return false;
    arena_ = a;
    arenacap_ = cap;
    return true;
  }

  // Doubles the bucket array (and the entry array with it) and re-files the
  // entries; the load factor stays at most one half.
  bool rehash() noexcept {
    const uint32_t nb = bucketcount_ == 0 ? 512 : bucketcount_ * 2;
    if (nb == 0 || nb > (1u << 30)) return false;
    auto* e = static_cast<wordentry*>(std::realloc(entries_, sizeof(wordentry) * (nb / 2)));
    if (e == nullptr) return false;
    entries_ = e;
    auto* b = static_cast<uint32_t*>(std::calloc(nb, sizeof(uint32_t)));
    if (b == nullptr) return false;
    std::free(buckets_);
    buckets_ = b;
    bucketcount_ = nb;
    const uint32_t mask = nb - 1;
    for (uint32_t k = 0; k < count_; ++k) {
      uint32_t i = entries_[k].hash & mask;
      while (buckets_[i] != 0) i = (i + 1) & mask;
      buckets_[i] = k + 1;
    }
    return true;
  }

  char* arena_ = nullptr;
  std::size_t arenaused_ = 0;
  std::size_t arenacap_ = 0;
  wordentry* entries_ = nullptr;
  uint32_t count_ = 0;
  uint32_t* buckets_ = nullptr;  // entry index + 1; 0 = free
  uint32_t bucketcount_ = 0;     // a power of two
};

// Hands the table's words to f in batches of at most kWordBatch, as
// f(n, words, lengths, indices, hashes): in the order of `order` (indices
// into the table), or in the table's own order for nullptr.  The
// dictionaries' batch operations take words this way.
inline constexpr uint32_t kWordBatch = 64;
template <class F>
void wordtable_batches(const wordtable& table, const uint32_t* order, F&& f) {
  const char* words[kWordBatch];
  uint32_t lens[kWordBatch];
  uint32_t indices[kWordBatch];
  uint32_t hashes[kWordBatch];
  for (uint32_t j = 0; j < table.size(); j += kWordBatch) {
    const uint32_t m = std::min(kWordBatch, table.size() - j);
    for (uint32_t k = 0; k < m; ++k) {
      indices[k] = order != nullptr ? order[j + k] : j + k;
      const wordentry& e = table.at(indices[k]);
      words[k] = table.word(indices[k]);
      lens[k] = e.length;
      hashes[k] = e.hash;
    }
    f(m, words, lens, indices, hashes);
  }
}

// Adds every word the tokenizer cuts from text, from its cursor, until it
// gives the empty word.  getatoken is asked for the words' lengths as well.
inline void wordtable_addtokens(wordtable& table, void (*tok)(bffr*, char*), bffr* text) noexcept {
  char word[QVAE_WORD_SIZE + 1];
  for (;;) {
    word[0] = '\0';
    uint32_t n;
    if (tok == getatoken) {
      n = static_cast<uint32_t>(getatoken_length(text, word));
    } else {
      tok(text, word);
      n = static_cast<uint32_t>(std::strlen(word));
    }
    if (n == 0) break;
    table.add(word, n);
  }
}

namespace wordtable_detail {

inline void addword(void* context, const char* word, std::size_t length) noexcept {
  if (length > QVAE_WORD_MAX) length = QVAE_WORD_MAX;
  static_cast<wordtable*>(context)->add(word, static_cast<uint32_t>(length));
}

// The dictionaries take a word up to its first NUL, as a C string.
inline void addwordcut(void* context, const char* word, std::size_t length) noexcept {
  if (length > QVAE_WORD_MAX) length = QVAE_WORD_MAX;
  if (const void* nul = std::memchr(word, 0, length)) {
    length = static_cast<std::size_t>(static_cast<const char*>(nul) - word);
  }
  static_cast<wordtable*>(context)->add(word, static_cast<uint32_t>(length));
}

}  // namespace wordtable_detail

// The engine's one way of reading a text's words, from its cursor, into
// the table: the mailbox's word source when it has one, else the
// tokenizer's words (getatoken's through getatoken_each, which leaves the
// text as it is; any other tokenizer run over the text).  `cutatnul`: a
// source's word goes in up to its first NUL, as counting takes it; scoring
// looks a word up whole.
inline void wordtable_read(wordtable& table, wordsource words, const void* wordsarg,
                           void (*tok)(bffr*, char*), bffr* text, bool cutatnul) noexcept {
  const bool readable = text != nullptr && text->end > 0 && text->cursor >= 0;
  if (words != nullptr) {
    if (readable) {
      words(wordsarg, text->base + text->cursor, static_cast<std::size_t>(text->end - text->cursor),
            cutatnul ? wordtable_detail::addwordcut : wordtable_detail::addword, &table);
    }
  } else if (tok == getatoken) {
    if (readable) {
      getatoken_each(text->base + text->cursor, static_cast<std::size_t>(text->end - text->cursor),
                     wordtable_detail::addword, &table);
    }
  } else if (tok != nullptr) {
    wordtable_addtokens(table, tok, text);
  }
}

#endif  // QVAE_ENGINE_WORDTABLE_H_
