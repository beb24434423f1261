#include "lib/buffer_scan.h"

#include <regex.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "lib/token_class.h"

namespace {

inline bool is_token(int c) noexcept { return kTokenClass[static_cast<unsigned char>(c)] != 0; }

void diag(const char* line) noexcept { std::fputs(line, stderr); }

// Where a reader puts the bytes it hands out: a caller's char array or a
// bffr filled with bffr_seqstor.
class ArraySink {
 public:
  explicit ArraySink(char* out) noexcept : out_(out) {}
  void clear() noexcept {
    n_ = 0;
    out_[0] = '\0';
  }
  void put(int c) noexcept {
    out_[n_++] = static_cast<char>(c);
    out_[n_] = '\0';
  }
  size_t size() const noexcept { return n_; }

 private:
  char* out_;
  size_t n_ = 0;
};

class BffrSink {
 public:
  explicit BffrSink(bffr* out) noexcept : out_(out) {}
  void clear() noexcept {
    bffr_clear(out_);
    n_ = 0;
  }
  void put(int c) noexcept {
    bffr_seqstor(out_, static_cast<char>(c));
    ++n_;
  }
  size_t size() const noexcept { return n_; }

 private:
  bffr* out_;
  size_t n_ = 0;
};

// The line reader on a valid source.  The end of the text is learned from
// bffr_attail one call late, which is why a final lone LF yields one more,
// empty, line: callers and stored files have always seen that.
template <class Sink>
int read_line(bffr* src, Sink& line) noexcept {
  if (bffr_isempty(src)) {
    // The sequential readers would hand out a NUL byte that is not in the
    // text (bffr_seqrecl returns 0 on an empty buffer), or nothing at all,
    // depending on flags left over from the buffer's previous content,
    // which bffr_reset cannot clear on an empty buffer.  An empty text has
    // no line.
    src->lineend = 0;
    return 0;
  }
  if (src->lineend) {
    src->lineend = 0;
    return 0;
  }
  line.clear();
  for (;;) {
    if (bffr_attail(src)) {
      src->lineend = 1;
      return 1;
    }
    int c = bffr_seqrecl(src);
    line.put(c);
    if (c == '\n') return 1;
    if (c == '\r') {
      if (bffr_attail(src)) {
        src->lineend = 1;
        return 1;
      }
      if (bffr_recl(src) == '\n') {
        line.put(bffr_seqrecl(src));
        if (bffr_attail(src)) src->lineend = 1;
      }
      return 1;
    }
  }
}

// The word reader on a valid source.  Every bffr_attail is followed by a
// bffr_seqrecl (or ends the call), so the latch always describes the byte
// read last; a word stopped by `limit` leaves the next byte unread.
template <class Sink>
int read_word(bffr* src, Sink& out, size_t limit) noexcept {
  out.clear();
  if (src->tokenend) {
    src->tokenend = 0;
    return 0;
  }
  int c;
  do {
    if (bffr_attail(src)) return 0;  // only separators were left
    c = bffr_seqrecl(src);
  } while (!is_token(c));
  for (;;) {
    out.put(c);
    if (out.size() == limit) return 1;
    if (bffr_attail(src)) {
      src->tokenend = 1;
      return 1;
    }
    c = bffr_seqrecl(src);
    if (!is_token(c)) return 1;
  }
}

// Pattern of bffr_gettokbf: numbers, dotted names, plain words.
const char rex[] =
    "(\\$?([[:digit:]]+[.-]?)+[[:digit:]]+)"
    "|(([[:alnum:]-]+(\\.[[:alnum:]]{2,3})+)+)"
    "|([[:alnum:]'$-]+)";
regex_t tokre;
// Set with release once tokre is compiled; readers test it with acquire, so
// a thread that sees it set also sees the compiled pattern.
std::atomic<bool> re_inited{false};
std::mutex re_mutex;

}  // namespace

void getatoken(bffr* text, char* word) noexcept { (void)getatoken_length(text, word); }

int getatoken_length(bffr* text, char* word) noexcept {
  if (word == nullptr) return 0;
  word[0] = '\0';
  // An unreadable text is exhausted: stepping it would never reach an end.
  if (!bffr_valid(text) || text->end == 0) return 0;

  // The walk works on the raw storage and goes through bffr_next only to
  // read the last content byte, which appends the NUL that stands after it;
  // the effect on the buffer is that of bffr_atend/bffr_reclnext per byte.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text->base);
  int pos = text->cursor;
  int last = text->end - 1;
  int c;

  // Reads the byte at pos and steps on, exactly like bffr_reclnext.
  auto reclnext = [&]() noexcept -> int {
    if (pos < last) return p[pos++];
    int ch = p[pos];
    text->cursor = pos;
    bffr_next(text);  // appends a NUL and may move the storage
    p = reinterpret_cast<const unsigned char*>(text->base);
    pos = text->cursor;
    last = text->end - 1;
    return ch;
  };

  // Skip separators; reading the last byte ends the skip whatever it is.
  for (;;) {
    while (pos < last && !kTokenClass[p[pos]]) ++pos;
    bool atend = pos >= last;
    c = reclnext();
    if (kTokenClass[c] || atend) break;
  }

  int n = 0;
  while (kTokenClass[c] && n < QVAE_WORD_MAX) {
    word[n++] = static_cast<char>(c);
    c = reclnext();
  }
  word[n] = '\0';
  text->cursor = pos;
  return n;
}

void getatoken_pass(bffr* text) noexcept {
  if (!bffr_valid(text) || text->end == 0) return;
  // Every byte before the last one is read once, in order, and a separator
  // there ends the word or the skip it meets without touching the buffer:
  // the next call starts right behind it either way.  So the calls up to
  // the last such separator leave nothing but the cursor behind it, and
  // only the run from there on needs the tokenizer itself (it decides how
  // many NULs the end gains).
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text->base);
  for (int i = text->end - 2; i >= text->cursor; --i) {
    if (!kTokenClass[p[i]]) {
      text->cursor = i + 1;
      break;
    }
  }
  char word[QVAE_WORD_SIZE];
  do {
    getatoken(text, word);
  } while (word[0] != '\0');
}

int getatoken_tailnuls(const bffr* text) noexcept {
  if (!bffr_valid(text) || text->end == 0) return 0;
  // Only the run behind the last separator before the final byte reaches
  // the end (getatoken_pass): a copy of it, read to the empty word, shows
  // how many NULs the end gains.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text->base);
  int from = text->cursor < 0 ? 0 : text->cursor;
  for (int i = text->end - 2; i >= from; --i) {
    if (!kTokenClass[p[i]]) {
      from = i + 1;
      break;
    }
  }
  const auto tail = static_cast<uint32_t>(text->end - from);
  // A text ending in two separators (every mail, whose last line ends in
  // CR LF): the run reads the last byte alone and gains one NUL.
  if (tail == 1 && !kTokenClass[p[text->end - 1]]) return 1;
  bffr* copy = bffr_create(tail + 8);
  if (copy == nullptr) return 0;
  int added = 0;
  if (bffr_memcat(copy, text->base + from, tail) == 1 && bffr_size(copy) == tail) {
    bffr_reset(copy);
    getatoken_pass(copy);
    added = static_cast<int>(bffr_size(copy) - tail);
  }
  bffr_destroy(&copy);
  return added;
}

namespace {

// Bit k set when p[k] is a token byte, for the w <= 16 bytes at p.
uint32_t tokenmask(const unsigned char* p, std::size_t w) noexcept {
  if (w == 16) return tokenclass_mask16(p);
  uint32_t m = 0;
  for (std::size_t k = 0; k < w; ++k) m |= static_cast<uint32_t>(kTokenClass[p[k]]) << k;
  return m;
}

// Hands the run [start, end) on as getatoken cuts it: a run longer than a
// word loses the token character in hand when a word fills up, and the
// rest makes the next word.
void emitrun(const char* text, std::size_t start, std::size_t end, getatoken_sink sink,
             void* context) noexcept {
  for (std::size_t k = start; k < end;) {
    const std::size_t len = std::min<std::size_t>(QVAE_WORD_MAX, end - k);
    sink(context, text + k, len);
    k += len;
    if (len == QVAE_WORD_MAX && k < end) ++k;
  }
}

}  // namespace

// The text is classed sixteen bytes at a time into a bit mask, and a
// block's runs are found by counting zeros in it: a mail's few hundred
// words cost a few operations each rather than a table lookup per byte.
void getatoken_each(const char* text, std::size_t n, getatoken_sink sink, void* context) noexcept {
  if (text == nullptr || sink == nullptr) return;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t start = kNone;  // where the run in hand began
  for (std::size_t i = 0; i < n;) {
    const std::size_t w = std::min<std::size_t>(16, n - i);
    const uint32_t inblock = (1u << w) - 1;
    const uint32_t tokens = tokenmask(p + i, w);
    std::size_t k = 0;
    while (k < w) {
      // The next byte that changes the state: a token outside a run, a
      // separator inside one.
      const uint32_t wanted = (start == kNone ? tokens : ~tokens & inblock) >> k;
      if (wanted == 0) break;
      k += static_cast<std::size_t>(__builtin_ctz(wanted));
      if (start == kNone) {
        start = i + k;
      } else {
        emitrun(text, start, i + k, sink, context);
        start = kNone;
      }
    }
    i += w;
  }
  if (start != kNone) emitrun(text, start, n, sink, context);
}

int bffr_getlnbf(bffr* src, bffr* line) noexcept {
  if (!bffr_valid(src) || line == nullptr) {
    diag("_getlnbf failed\n");
    return 0;
  }
  BffrSink sink(line);
  return read_line(src, sink);
}

int bffr_getln(bffr* src, char* out) noexcept {
  if (!bffr_valid(src) || out == nullptr) {
    diag("_getln failed\n");
    return 0;
  }
  ArraySink sink(out);
  return read_line(src, sink);
}

int bffr_getquoted(bffr* src, char open, bffr* out, char close) noexcept {
  if (!bffr_valid(src) || out == nullptr || out == src) {
    diag("_getquoted failed\n");
    return 0;
  }
  bffr_clear(out);
  const char* p = src->base;
  const size_t end = static_cast<size_t>(src->end);
  const size_t from = src->cursor < 0 ? 0 : static_cast<size_t>(src->cursor);
  if (from >= end) return 0;
  const void* o = std::memchr(p + from, open, end - from);
  if (o == nullptr) return 0;
  const size_t first = static_cast<size_t>(static_cast<const char*>(o) - p) + 1;
  if (first >= end) return 0;
  const void* cl = std::memchr(p + first, close, end - first);
  if (cl == nullptr) return 0;  // out is still empty
  const size_t stop = static_cast<size_t>(static_cast<const char*>(cl) - p);
  for (size_t i = first; i < stop; ++i) bffr_seqstor(out, p[i]);
  return 1;
}

int bffr_gettok(bffr* src, char* out) noexcept {
  if (!bffr_valid(src) || out == nullptr) {
    diag("_gettok failed\n");
    return 0;
  }
  ArraySink sink(out);
  return read_word(src, sink, QVAE_WORD_MAX);
}

int bffr_gettokbfx(bffr* src, bffr* out) noexcept {
  if (!bffr_valid(src) || out == nullptr || out == src) {
    diag("_gettokbfx failed\n");
    return 0;
  }
  BffrSink sink(out);
  return read_word(src, sink, 0);  // size never equals 0 after a put
}

void bffr_gettokbf_init() noexcept {
  if (re_inited.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(re_mutex);
  if (re_inited.load(std::memory_order_relaxed)) return;
  if (regcomp(&tokre, rex, REG_EXTENDED) != 0) {
    diag("regcomp error\n");
    return;
  }
  re_inited.store(true, std::memory_order_release);
}

int bffr_gettokbf(bffr* src, bffr* tok) noexcept {
  if (!bffr_valid(src) || tok == nullptr || tok == src) {
    diag("_gettokbf failed\n");
    return 0;
  }
  if (!re_inited.load(std::memory_order_acquire)) {
    bffr_gettokbf_init();
    if (!re_inited.load(std::memory_order_acquire)) return 0;
  }
  bffr_clear(tok);
  const int from = src->cursor < 0 ? 0 : src->cursor;
  regmatch_t m[8];
  if (regexec(&tokre, src->base + from, 8, m, 0) != 0) return 0;
  if (m[0].rm_so < 0 || m[0].rm_eo <= m[0].rm_so) return 0;
  const int start = from + static_cast<int>(m[0].rm_so);
  const int stop = from + static_cast<int>(m[0].rm_eo);
  bffr_goto(src, start);
  int reported = 0;
  for (int i = start; i < stop; ++i) {
    bffr_seqstor(tok, static_cast<char>(bffr_seqrecl(src)));
    if (bffr_attail(src)) reported = 1;
  }
  // The latch reports the end one call late: a one-byte match on the last
  // byte would pass as 1 and be handed out again by the next call.  A match
  // that reaches the end always ends the reading.
  if (reported || stop == src->end) return 0;
  return 1;
}
