#include "engine/collection.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/mboxdir.h"
#include "engine/probdict.h"
#include "lib/buffer_scan.h"
#include "lib/filesequencer.h"

static_assert(QVAE_WORD_SIZE == DICT_WORDMAX + 1,
              "the dictionaries must deliver every word the tokenizer makes");

namespace {

// Work buffer of a file read; files are read whole.
constexpr uint32_t kWorkCapacity = 2048;

// Below this many nodes a dictionary fits the caches whatever its layout.
constexpr uint32_t kCompactFrom = 8192;

// Path arrays: a folder text and a file name always fit (engine/mboxdir.h).
constexpr std::size_t kPathSize = MBOXDIR_PATHSIZE;

// a + b into out; false when it does not fit (the caller then leaves the
// file alone rather than act on a cut path).
bool joinpath(char* out, const char* a, const char* b) noexcept {
  const int n = std::snprintf(out, kPathSize, "%s%s", a, b);
  return n >= 0 && static_cast<std::size_t>(n) < kPathSize;
}

// Where a word source's words go: counted straight into the dictionary, or
// gathered in a word set first.
struct sourcetarget {
  freqdict* dict;  // occurrences: each word counted in or out
  probdict* set;   // messages: each word once
  int sign;
};

void sourcesink(void* context, const char* word, std::size_t length) noexcept {
  auto* t = static_cast<sourcetarget*>(context);
  char w[QVAE_WORD_SIZE];
  if (length == 0) return;
  if (length > QVAE_WORD_MAX) length = QVAE_WORD_MAX;
  std::memcpy(w, word, length);
  w[length] = '\0';
  if (t->set != nullptr) {
    probdict_add(t->set, w, 1.0f);
  } else if (t->sign > 0) {
    freqdict_add(t->dict, w);
  } else {
    freqdict_subtract(t->dict, w);
  }
}

// Hands the text of work from its cursor to the collection's word source.
void sourcewords(const mailcoll* c, bffr* work, sourcetarget* target) noexcept {
  if (work->end <= 0 || work->cursor < 0) return;
  c->words(c->wordsarg, work->base + work->cursor,
           static_cast<std::size_t>(work->end - work->cursor), sourcesink, target);
}

// Counts the words of the text in work, from its cursor, in (sign +1) or
// out (sign -1), and empties work.  false when memory runs short before
// anything is counted.
bool counttext(mailcoll* c, mailcoll_tokenizer tokenizer, bffr* work, int sign) noexcept {
  char word[QVAE_WORD_SIZE];
  if (c->counting == MAILCOLL_OCCURRENCES) {
    if (c->words != nullptr) {
      sourcetarget target{c->freqdict, nullptr, sign};
      sourcewords(c, work, &target);
    } else {
      for (tokenizer(work, word); word[0] != 0; tokenizer(work, word)) {
        if (sign > 0) {
          freqdict_add(c->freqdict, word);
        } else {
          freqdict_subtract(c->freqdict, word);
        }
      }
    }
    c->msgcount += sign;
  } else if (c->counting == MAILCOLL_MESSAGES) {
    // The message's distinct words, each once, through a word set.
    probdict* set = probdict_create();
    if (set == nullptr) {
      bffr_clear(work);
      return false;
    }
    if (c->words != nullptr) {
      sourcetarget target{nullptr, set, sign};
      sourcewords(c, work, &target);
    } else {
      for (tokenizer(work, word); word[0] != 0; tokenizer(work, word)) probdict_add(set, word, 1.0f);
    }
    for (probdict_queryfirstword(set, word); word[0] != 0; probdict_querynextword(set, word)) {
      if (sign > 0) {
        freqdict_add(c->freqdict, word);
      } else {
        freqdict_subtract(c->freqdict, word);
      }
    }
    probdict_clear(set);
    probdict_destroy(&set);
    c->msgcount += sign;
  }
  bffr_clear(work);
  return true;
}

// Reads the file at path into work and counts its words in (sign +1) or out
// (sign -1).  false when the file cannot be read (nothing counted).
bool countfile(mailcoll* c, mailcoll_tokenizer tokenizer, bffr* work, const char* path,
               int sign) noexcept {
  if (work == nullptr || bffr_load(work, path) != 1) return false;
  return counttext(c, tokenizer, work, sign);
}

// The single-file operations: a work buffer of their own for one file.
void countone(mailcoll* c, mailcoll_tokenizer tokenizer, const char* path, int sign) noexcept {
  if (c == nullptr || tokenizer == nullptr || path == nullptr) return;
  bffr* work = bffr_create(kWorkCapacity);
  if (!countfile(c, tokenizer, work, path, sign)) std::fprintf(stderr, "could not open %s\n", path);
  if (work != nullptr) bffr_destroy(&work);
}

}  // namespace

const enginesettings* enginesettings_defaults() noexcept {
  static const enginesettings defaults;
  return &defaults;
}

mailcoll* mailcoll_create(int counting, const enginesettings* settings) noexcept {
  auto* c = new (std::nothrow) mailcoll{0, nullptr, counting, nullptr, nullptr};
  if (c == nullptr) return nullptr;
  if (settings != nullptr) {
    c->words = settings->words;
    c->wordsarg = settings->wordsarg;
  }
  c->freqdict = freqdict_create();
  if (c->freqdict == nullptr) {
    delete c;
    return nullptr;
  }
  return c;
}

void mailcoll_setmsgcount(mailcoll* c, int32_t count) noexcept {
  if (c != nullptr) c->msgcount = count;
}

void mailcoll_loadmessages(mailcoll* c, mailcoll_tokenizer tokenizer, const char* folder,
                           int quota) noexcept {
  if (c == nullptr || tokenizer == nullptr || folder == nullptr) return;
  fileseq* seq = fileseq_create();
  char name[256];
  if (seq == nullptr || fileseq_firstfile(seq, folder, name) != 1) {
    std::fprintf(stderr, "loadmessages: can't open or no files found in %s\n", folder);
    fileseq_destroy(&seq);
    return;
  }

  long surplus = 0;
  if (quota > 0) {
    long files = 1;
    while (fileseq_nextfile(seq, name) == 1) ++files;
    if (files > quota) surplus = files - quota;
    if (surplus > 0) {
      // The first surplus file goes to "common"; a file that stays is
      // removed by the walk below while a surplus remains.
      if (fileseq_firstfile(seq, folder, name) == 1) mboxdir_movetocommon(folder, name);
      --surplus;
    }
  }

  bffr* work = bffr_create(kWorkCapacity);
  char path[kPathSize];
  freqdict* d = c->freqdict;
  uint32_t laidout = d != nullptr ? d->nodecount : 0;
  bool counted = false;
  for (int more = fileseq_firstfile(seq, folder, name); more == 1; more = fileseq_nextfile(seq, name)) {
    if (!joinpath(path, folder, name)) continue;
    if (surplus > 0) {
      std::remove(path);
      --surplus;
      continue;
    }
    if (!countfile(c, tokenizer, work, path, +1)) {
      std::fprintf(stderr, "could not open %s\n", name);
      continue;
    }
    counted = true;
    // A trie grown word by word scatters its sibling lists; laying it out
    // anew each time it has grown fourfold keeps the rest of the load fast
    // (lookups on a laid-out trie run about five times faster), at a copy
    // cost of a third of the final size.  Measured on the corpus, fourfold
    // beat twofold and beat laying out only at the end.
    if (d != nullptr && d->nodecount >= kCompactFrom && d->nodecount / 4 >= laidout) {
      freqdict_compact(d);
      laidout = d->nodecount;
    }
  }
  // And once more at the end, for the lookups of the mails to come.
  if (counted && d != nullptr && d->nodecount != laidout) freqdict_compact(d);
  if (work != nullptr) bffr_destroy(&work);
  fileseq_destroy(&seq);
}

void mailcoll_loadmessage(mailcoll* c, mailcoll_tokenizer tokenizer, const char* path) noexcept {
  countone(c, tokenizer, path, +1);
}

int mailcoll_loadtext(mailcoll* c, mailcoll_tokenizer tokenizer, const bffr* text) noexcept {
  if (c == nullptr || tokenizer == nullptr || !bffr_valid(text)) return 0;
  // The tokenizer writes into what it reads, and the caller's text stays
  // as it is: the words come from a copy, in the state a file read leaves
  // (cursor on the first byte, scan flags reset).
  // Room for the copy and the NUL the tokenizer appends, at once.
  bffr* work = bffr_create(bffr_size(text) + 3);
  if (work == nullptr) return 0;
  bffr_copy(work, text);
  int done = 0;
  if (bffr_size(work) == bffr_size(text)) {
    bffr_reset(work);
    done = counttext(c, tokenizer, work, +1) ? 1 : 0;
  }
  bffr_destroy(&work);
  return done;
}

void mailcoll_unloadmessage(mailcoll* c, mailcoll_tokenizer tokenizer, const char* path) noexcept {
  countone(c, tokenizer, path, -1);
}

void mailcoll_destroy(mailcoll** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  mailcoll* c = *p;
  c->msgcount = 0;
  freqdict_destroy(&c->freqdict);
  delete c;
  *p = nullptr;
}
