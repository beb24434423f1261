#include "engine/collection.h"

#include <sys/stat.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/mboxdir.h"
#include "engine/wordtable.h"
#include "lib/buffer_scan.h"
#include "lib/filesequencer.h"

static_assert(QVAE_WORD_SIZE == DICT_WORDMAX + 1,
              "the dictionaries must deliver every word the tokenizer makes");

namespace {

// Work buffer of a file read; files are read whole.
constexpr uint32_t kWorkCapacity = 2048;

// Work buffers larger than this are not kept from file to file.
constexpr uint32_t kWorkKeep = 64u << 10;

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

}  // namespace

struct mailcoll_words {
  wordtable table;
};

namespace {

// A thread's spare set of words: one mail's words after another reuse its
// storage instead of allocating and growing a table anew.  A table grown
// past kSpareKeep (some 2,000 distinct words) is not kept: every loading
// and connection thread holds one, and a few large mails would otherwise
// raise the daemon's memory for good.
constexpr std::size_t kSpareKeep = 64u << 10;

struct sparewords {
  mailcoll_words* words = nullptr;
  ~sparewords() { delete words; }
};
thread_local sparewords spare;

// Takes one occurrence of a source's word out of the dictionary.
void subtractsink(void* context, const char* word, std::size_t length) noexcept {
  if (length > QVAE_WORD_MAX) length = QVAE_WORD_MAX;
  // The dictionaries take a word up to its first NUL, as a C string.
  if (const void* nul = std::memchr(word, 0, length))
    length = static_cast<std::size_t>(static_cast<const char*>(nul) - word);
  if (length == 0) return;
  char w[QVAE_WORD_SIZE];
  std::memcpy(w, word, length);
  w[length] = '\0';
  freqdict_subtract(static_cast<freqdict*>(context), w);
}

// The words of the text in work, from its cursor, into the table.
void gatherwords(const mailcoll* c, mailcoll_tokenizer tokenizer, bffr* work, wordtable& table) noexcept {
  wordtable_read(table, c->words, c->wordsarg, tokenizer, work, true);
}

// Counts each word of the table in, `once` or as often as it came, in the
// order the words first came (the dictionary then makes its words in the
// same order as counting every occurrence would).
void countin(freqdict* d, const wordtable& table, bool once) noexcept {
  wordtable_batches(table, nullptr,
                    [&](uint32_t m, const char* const* words, const uint32_t* lens, const uint32_t* indices,
                        const uint32_t* hashes) {
                      uint32_t counts[kWordBatch];
                      for (uint32_t k = 0; k < m; ++k) counts[k] = once ? 1 : table.at(indices[k]).count;
                      freqdict_addlengths(d, m, words, lens, counts, hashes);
                    });
}

// Counts each word of the table out once.
void countoutonce(freqdict* d, const wordtable& table) noexcept {
  char w[QVAE_WORD_SIZE];
  for (uint32_t j = 0; j < table.size(); ++j) {
    const uint32_t n = std::min<uint32_t>(table.at(j).length, QVAE_WORD_MAX);
    std::memcpy(w, table.word(j), n);
    w[n] = '\0';
    freqdict_subtract(d, w);
  }
}

// Counts the words of the text in work, from its cursor, in (sign +1) or
// out (sign -1), and empties work.  Counted in, a mail's words are gathered
// in its word table and handed to the dictionary in batches, each distinct
// word once; counted out, every occurrence is taken off on its own (a
// correction, not the path of every mail).
bool counttext(mailcoll* c, mailcoll_tokenizer tokenizer, bffr* work, int sign) noexcept {
  if (c->counting == MAILCOLL_OCCURRENCES && sign < 0) {
    if (c->words != nullptr) {
      if (work->end > 0 && work->cursor >= 0) {
        c->words(c->wordsarg, work->base + work->cursor, static_cast<std::size_t>(work->end - work->cursor),
                 subtractsink, c->freqdict);
      }
    } else {
      char word[QVAE_WORD_SIZE];
      for (tokenizer(work, word); word[0] != 0; tokenizer(work, word)) freqdict_subtract(c->freqdict, word);
    }
    c->msgcount += sign;
  } else if (c->counting == MAILCOLL_OCCURRENCES || c->counting == MAILCOLL_MESSAGES) {
    const bool once = c->counting == MAILCOLL_MESSAGES;
    mailcoll_words* w = mailcoll_newwords();
    wordtable own;  // only when no memory is left for a set of words
    wordtable& table = w != nullptr ? w->table : own;
    gatherwords(c, tokenizer, work, table);
    if (sign > 0) {
      countin(c->freqdict, table, once);
    } else {
      countoutonce(c->freqdict, table);
    }
    mailcoll_freewords(&w);
    c->msgcount += sign;
  }
  bffr_clear(work);
  return true;
}

// Reads the file at path into work and counts its words in (sign +1) or out
// (sign -1).  false when the file cannot be read (nothing counted).
bool countfile(mailcoll* c, mailcoll_tokenizer tokenizer, bffr* work, const char* path, int sign) noexcept {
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

// The folder's walk over its mails: a save's temporary is never one, even
// inside a folder where nothing of ours puts it.
int nextmail(fileseq* seq, char* name) noexcept {
  int more = fileseq_nextfile(seq, name);
  while (more == 1 && mboxdir_istemp(name)) more = fileseq_nextfile(seq, name);
  return more;
}

int firstmail(fileseq* seq, const char* folder, char* name) noexcept {
  const int more = fileseq_firstfile(seq, folder, name);
  return more == 1 && mboxdir_istemp(name) ? nextmail(seq, name) : more;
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
  mailcoll_loadfolder(c, tokenizer, folder, quota, 0, nullptr, nullptr);
}

long long mailcoll_mailage(const char* folder, const char* name) noexcept {
  if (folder == nullptr || name == nullptr) return -1;
  // YYYY-MM-DD-hh-mm-ss-mmm-: the form every saved mail's name starts with.
  static constexpr char kForm[] = "dddd-dd-dd-dd-dd-dd-ddd-";
  bool qvid = std::strlen(name) >= sizeof kForm - 1;
  for (std::size_t i = 0; qvid && i < sizeof kForm - 1; ++i) {
    qvid = kForm[i] == 'd' ? name[i] >= '0' && name[i] <= '9' : name[i] == kForm[i];
  }
  if (qvid) {
    auto num = [name](int at, int n) {
      int v = 0;
      for (int i = 0; i < n; ++i) v = v * 10 + (name[at + i] - '0');
      return v;
    };
    tm local{};
    local.tm_year = num(0, 4) - 1900;
    local.tm_mon = num(5, 2) - 1;
    local.tm_mday = num(8, 2);
    local.tm_hour = num(11, 2);
    local.tm_min = num(14, 2);
    local.tm_sec = num(17, 2);
    local.tm_isdst = -1;
    const time_t t = std::mktime(&local);
    if (t != static_cast<time_t>(-1)) return static_cast<long long>(t) * 1000 + num(20, 3);
  }
  char path[kPathSize];
  struct stat st;
  if (!joinpath(path, folder, name) || ::stat(path, &st) != 0) return -1;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

namespace {

// The names of the folder's files beyond the newest `keep`, oldest first,
// among the files a walk lists now; empty when no more than `keep` are
// there or memory is short (nothing then leaves).
std::vector<std::string> oldestbeyond(fileseq* seq, const char* folder, long keep) noexcept {
  std::vector<std::string> leaving;
  try {
    std::vector<std::pair<long long, std::string>> aged;
    char name[256];
    for (int more = firstmail(seq, folder, name); more == 1; more = nextmail(seq, name)) {
      aged.emplace_back(mailcoll_mailage(folder, name), name);
    }
    if (static_cast<long>(aged.size()) <= keep) return leaving;
    std::sort(aged.begin(), aged.end());
    const std::size_t n = aged.size() - static_cast<std::size_t>(keep);
    leaving.reserve(n);
    for (std::size_t i = 0; i < n; ++i) leaving.push_back(std::move(aged[i].second));
  } catch (const std::bad_alloc&) {
    leaving.clear();
  }
  return leaving;
}

}  // namespace

void mailcoll_loadfolder(mailcoll* c, mailcoll_tokenizer tokenizer, const char* folder, int quota,
                         int keepnewest, mailcoll_counted counted, void* arg) noexcept {
  if (c == nullptr || tokenizer == nullptr || folder == nullptr) return;
  fileseq* seq = fileseq_create();
  char name[256];
  if (seq == nullptr || firstmail(seq, folder, name) != 1) {
    std::fprintf(stderr, "loadmessages: can't open or no files found in %s\n", folder);
    fileseq_destroy(&seq);
    return;
  }

  long surplus = 0;
  if (quota > 0) {
    long files = 1;
    while (nextmail(seq, name) == 1) ++files;
    if (files > quota) surplus = files - quota;
    if (surplus > 0) {
      // The first surplus file goes to "common"; a file that stays is
      // removed by the walk below while a surplus remains.
      if (firstmail(seq, folder, name) == 1) mboxdir_movetocommon(folder, name);
      --surplus;
    }
  }
  // The newest limit applies to what the quota leaves: the quota's removals
  // are made first, so that the ages are taken of the files that stay.
  std::vector<std::string> old;
  if (keepnewest > 0) {
    if (surplus > 0) {
      char path[kPathSize];
      for (int more = firstmail(seq, folder, name); more == 1 && surplus > 0; more = nextmail(seq, name)) {
        if (joinpath(path, folder, name)) std::remove(path);
        --surplus;
      }
      surplus = 0;
    }
    old = oldestbeyond(seq, folder, keepnewest);
    if (!old.empty()) {
      mboxdir_movetocommon(folder, old[0].c_str());
      char path[kPathSize];
      for (std::size_t i = 1; i < old.size(); ++i) {
        if (joinpath(path, folder, old[i].c_str())) std::remove(path);
      }
    }
  }

  bffr* work = bffr_create(kWorkCapacity);
  char path[kPathSize];
  freqdict* d = c->freqdict;
  uint32_t laidout = d != nullptr ? d->nodecount : 0;
  bool counted_any = false;
  for (int more = firstmail(seq, folder, name); more == 1; more = nextmail(seq, name)) {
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
    counted_any = true;
    if (counted != nullptr) counted(arg, name);
    // Reading a file clears the whole work buffer first, so a buffer grown
    // for one large mail would cost every later file a clear of that size.
    if (work != nullptr && work->capacity > kWorkKeep) {
      bffr_destroy(&work);
      work = bffr_create(kWorkCapacity);
    }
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
  if (counted_any && d != nullptr && d->nodecount != laidout) freqdict_compact(d);
  if (work != nullptr) bffr_destroy(&work);
  fileseq_destroy(&seq);
}

void mailcoll_loadmessage(mailcoll* c, mailcoll_tokenizer tokenizer, const char* path) noexcept {
  countone(c, tokenizer, path, +1);
}

namespace {

int counttextcopy(mailcoll* c, mailcoll_tokenizer tokenizer, const bffr* text, int sign) noexcept {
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
    done = counttext(c, tokenizer, work, sign) ? 1 : 0;
  }
  bffr_destroy(&work);
  return done;
}

}  // namespace

int mailcoll_unloadtext(mailcoll* c, mailcoll_tokenizer tokenizer, const bffr* text) noexcept {
  return counttextcopy(c, tokenizer, text, -1);
}

int mailcoll_loadtext(mailcoll* c, mailcoll_tokenizer tokenizer, const bffr* text) noexcept {
  return counttextcopy(c, tokenizer, text, +1);
}

namespace {

// The words of the text in work, from its cursor; work is emptied.
mailcoll_words* gatherwork(const mailcoll* c, mailcoll_tokenizer tokenizer, bffr* work) noexcept {
  mailcoll_words* w = mailcoll_newwords();
  if (w != nullptr && (c->counting == MAILCOLL_OCCURRENCES || c->counting == MAILCOLL_MESSAGES)) {
    gatherwords(c, tokenizer, work, w->table);
  }
  bffr_clear(work);
  return w;
}

}  // namespace

mailcoll_words* mailcoll_gathertext(const mailcoll* c, mailcoll_tokenizer tokenizer,
                                    const bffr* text) noexcept {
  if (c == nullptr || tokenizer == nullptr || !bffr_valid(text)) return nullptr;
  // A copy in the state a file read leaves, as mailcoll_loadtext reads it.
  bffr* work = bffr_create(bffr_size(text) + 3);
  if (work == nullptr) return nullptr;
  bffr_copy(work, text);
  mailcoll_words* w = nullptr;
  if (bffr_size(work) == bffr_size(text)) {
    bffr_reset(work);
    w = gatherwork(c, tokenizer, work);
  }
  bffr_destroy(&work);
  return w;
}

mailcoll_words* mailcoll_gatherfile(const mailcoll* c, mailcoll_tokenizer tokenizer,
                                    const char* path) noexcept {
  if (c == nullptr || tokenizer == nullptr || path == nullptr) return nullptr;
  bffr* work = bffr_create(kWorkCapacity);
  mailcoll_words* w = nullptr;
  if (work != nullptr && bffr_load(work, path) == 1) {
    w = gatherwork(c, tokenizer, work);
  } else {
    std::fprintf(stderr, "could not open %s\n", path);
  }
  if (work != nullptr) bffr_destroy(&work);
  return w;
}

uint32_t mailcoll_wordcount(const mailcoll_words* w) noexcept { return w != nullptr ? w->table.size() : 0; }

void mailcoll_addwords(mailcoll* c, const mailcoll_words* w) noexcept {
  if (c == nullptr || w == nullptr) return;
  if (c->counting != MAILCOLL_OCCURRENCES && c->counting != MAILCOLL_MESSAGES) return;
  countin(c->freqdict, w->table, c->counting == MAILCOLL_MESSAGES);
  ++c->msgcount;
}

mailcoll_words* mailcoll_newwords() noexcept {
  if (mailcoll_words* w = spare.words; w != nullptr) {
    spare.words = nullptr;
    return w;
  }
  return new (std::nothrow) mailcoll_words;
}

wordtable* mailcoll_wordtable(mailcoll_words* w) noexcept { return w != nullptr ? &w->table : nullptr; }

void mailcoll_freewords(mailcoll_words** w) noexcept {
  if (w == nullptr || *w == nullptr) return;
  if (spare.words == nullptr && (*w)->table.heldbytes() <= kSpareKeep) {
    (*w)->table.clear();
    spare.words = *w;
  } else {
    delete *w;
  }
  *w = nullptr;
}

mailcoll* mailcoll_copy(const mailcoll* c) noexcept {
  if (c == nullptr) return nullptr;
  auto* copy = new (std::nothrow) mailcoll{c->msgcount, nullptr, c->counting, c->words, c->wordsarg};
  if (copy == nullptr) return nullptr;
  copy->freqdict = freqdict_copy(c->freqdict);
  if (copy->freqdict == nullptr) {
    delete copy;
    return nullptr;
  }
  return copy;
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

void mailcoll_releasefreed() noexcept {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}
