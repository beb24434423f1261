#include "lib/buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/util.h"

namespace {

// Positions are ints, so the storage never grows past 2^31 bytes; the
// content then stays below INT_MAX.
constexpr uint64_t kMaxCapacity = 0x80000000u;

inline void fail(const char* line) { fputs(line, stderr); }

inline bool valid(const bffr* b) {
  if (b == nullptr || b->base == nullptr) return false;
  if (b->end < 0 || static_cast<uint64_t>(b->end) >= b->capacity) return false;
  if (b->end == 0) return b->cursor == -1;
  return b->cursor >= 0 && b->cursor < b->end;
}

inline int widen(char c) { return static_cast<int>(static_cast<signed char>(c)); }

// Reallocates to new_cap (a doubling of the present capacity) and zero-fills
// from the end of the content; on failure nothing changes.
bool regrow(bffr* b, uint64_t new_cap) {
  void* p = realloc(b->base, static_cast<size_t>(new_cap));
  if (p == nullptr) return false;
  b->base = static_cast<char*>(p);
  memset(b->base + b->end, 0, static_cast<size_t>(new_cap) - static_cast<size_t>(b->end));
  b->capacity = static_cast<uint32_t>(new_cap);
  return true;
}

bool grow_once(bffr* b) {
  uint64_t new_cap = static_cast<uint64_t>(b->capacity) * 2;
  if (new_cap > kMaxCapacity) return false;
  return regrow(b, new_cap);
}

// Makes room for a content length of `len` with the capacity that appending
// byte by byte would reach (the smallest doubling with len <= capacity - 2),
// in one reallocation.
bool reserve(bffr* b, uint64_t len) {
  uint64_t cap = b->capacity;
  if (len + 2 <= cap) return true;
  while (len + 2 > cap) {
    cap *= 2;
    if (cap > kMaxCapacity) return false;
  }
  return regrow(b, cap);
}

// Extends the content by one NUL byte (already there: the tail is zero).
// Growth happens before the extension, which yields the same capacities as
// growing right after it but never lets the length reach capacity - 1 when
// the reallocation fails.
inline bool extend1(bffr* b) {
  if (static_cast<uint64_t>(b->end) + 2 >= b->capacity && !grow_once(b)) return false;
  ++b->end;
  return true;
}

// bffr_next on a valid buffer; false (nothing moved) when growth failed.
inline bool step(bffr* b) {
  if (b->cursor + 1 >= b->end) {
    if (!extend1(b)) return false;
  }
  ++b->cursor;
  return true;
}

// Appends n bytes at the end without touching the cursor; returns how many
// were appended (fewer only when memory runs out).
size_t append(bffr* b, const char* p, size_t n) {
  if (n == 0) return 0;
  if (!reserve(b, static_cast<uint64_t>(b->end) + n)) {
    // Out of memory: take what fits in the present block.
    size_t room = b->capacity - 2 - static_cast<size_t>(b->end);
    if (n > room) n = room;
  }
  memcpy(b->base + b->end, p, n);
  b->end += static_cast<int>(n);
  return n;
}

// Stores the bytes one after another from position `at`, overwriting the
// content and appending past its end; the cursor ends on the last byte
// written.  s is not empty.
void overwrite_from(bffr* b, int at, const char* s, size_t n) {
  size_t inside = static_cast<size_t>(b->end - at);
  if (n <= inside) {
    memcpy(b->base + at, s, n);
  } else {
    memcpy(b->base + at, s, inside);
    n = inside + append(b, s + inside, n - inside);
  }
  if (n > 0) b->cursor = at + static_cast<int>(n) - 1;
}

int seek(bffr* b, char c) {
  int from = b->cursor < 0 ? 0 : b->cursor;
  if (from >= b->end) return 0;
  const void* hit = memchr(b->base + from, static_cast<unsigned char>(c), static_cast<size_t>(b->end - from));
  if (hit == nullptr) return 0;
  b->cursor = static_cast<int>(static_cast<const char*>(hit) - b->base);
  return 1;
}

int goto_pos(bffr* b, long long pos) {
  if (pos < 0 || pos >= b->end) return 0;
  b->cursor = static_cast<int>(pos);
  return 1;
}

int peek_at(const bffr* b, long long pos) {
  if (pos < 0 || pos >= b->end) return 0;
  return widen(b->base[pos]);
}

void reset_flags(bffr* b) {
  b->tailmark = 0;
  b->firststore = 1;
  b->lineend = 0;
  b->tokenend = 0;
}

// Zero-fills the storage from the end of the content.
inline void zero_tail(bffr* b) { memset(b->base + b->end, 0, b->capacity - static_cast<size_t>(b->end)); }

// The cursor after the content shrank: same position, else the new last
// byte, else head.
inline void clamp_cursor(bffr* b, int old) {
  if (b->end == 0) {
    b->cursor = -1;
  } else {
    b->cursor = old < b->end ? old : b->end - 1;
  }
}

}  // namespace

// ---- Life cycle and state tests ----------------------------------------------

bffr* bffr_create(uint32_t capacity) noexcept {
  if (capacity < 2) capacity = 2;
  if (capacity > kMaxCapacity) return nullptr;
  bffr* b = new (std::nothrow) bffr;
  if (b == nullptr) return nullptr;
  b->base = static_cast<char*>(calloc(capacity, 1));
  if (b->base == nullptr) {
    delete b;
    return nullptr;
  }
  b->capacity = capacity;
  b->end = 0;
  b->cursor = -1;
  reset_flags(b);
  return b;
}

void bffr_clear(bffr* b) noexcept {
  if (b == nullptr || b->base == nullptr) {
    fail("_clear failed\n");
    return;
  }
  // Past the content the storage is zero already (the invariant every
  // operation keeps): only the content needs zeroing, not a storage that
  // one long line or large mail once grew.
  memset(b->base, 0, static_cast<size_t>(b->end));
  b->end = 0;
  b->cursor = -1;
}

void bffr_renew(bffr* b) noexcept {
  bffr_clear(b);
  if (b != nullptr && b->base != nullptr) reset_flags(b);
}

void bffr_destroy(bffr** p) noexcept {
  if (p == nullptr || !valid(*p)) {
    fail("_destroy failed\n");
    return;
  }
  free((*p)->base);
  delete *p;
  *p = nullptr;
}

int bffr_valid(const bffr* b) noexcept { return valid(b) ? 1 : 0; }

int bffr_isempty(const bffr* b) noexcept { return (b != nullptr && b->end == 0 && b->cursor == -1) ? 1 : 0; }

int bffr_isnull(const bffr* b) noexcept {
  if (b == nullptr) return 0;
  return (b->end == 0 || (b->base != nullptr && b->base[0] == '\0')) ? 1 : 0;
}

int bffr_grow(bffr* b) noexcept {
  if (!valid(b)) {
    fail("_grow failed\n");
    return 0;
  }
  return grow_once(b) ? 1 : 0;
}

int bffr_growasneeded(bffr* b) noexcept {
  if (!valid(b)) {
    fail("_growasneeded failed\n");
    return 0;
  }
  if (static_cast<uint64_t>(b->end) + 1 != b->capacity) return 1;
  return grow_once(b) ? 1 : 0;
}

int bffr_nullify(bffr* b, int from, uint32_t count) noexcept {
  // Tests only the pointers: the buffer may be mid-edit when this is used.
  if (b == nullptr || b->base == nullptr) {
    fail("_nullify failed\n");
    return 0;
  }
  if (from < 0) return 0;
  if (static_cast<uint64_t>(from) >= b->capacity) return 1;
  uint64_t room = b->capacity - static_cast<uint64_t>(from);
  memset(b->base + from, 0, static_cast<size_t>(count < room ? count : room));
  return 1;
}

// ---- Cursor and position ------------------------------------------------------

int bffr_reset(bffr* b) noexcept {
  if (!valid(b)) {
    fail("_reset failed\n");
    return 0;
  }
  if (b->end == 0) return 0;
  b->cursor = 0;
  reset_flags(b);
  return 1;
}

int bffr_goto(bffr* b, int pos) noexcept {
  if (!valid(b)) {
    fail("_goto failed\n");
    return 0;
  }
  return goto_pos(b, pos);
}

int bffr_relgoto(bffr* b, int delta) noexcept {
  if (!valid(b)) {
    fail("_relgoto failed\n");
    return 0;
  }
  return goto_pos(b, static_cast<long long>(b->cursor) + delta);
}

int bffr_seekchar(bffr* b, char c) noexcept {
  if (!valid(b)) {
    fail("_seekchar failed\n");
    return 0;
  }
  return seek(b, c);
}

int bffr_seeknul(bffr* b) noexcept {
  if (!valid(b)) {
    fail("_seeknul failed\n");
    return 0;
  }
  return seek(b, '\0');
}

void bffr_seekend(bffr* b) noexcept {
  if (!valid(b)) {
    fail("_seekend failed\n");
    return;
  }
  b->cursor = b->end - 1;
}

void bffr_next(bffr* b) noexcept {
  if (!valid(b)) {
    fail("_next failed\n");
    return;
  }
  step(b);
}

int bffr_back(bffr* b) noexcept {
  if (!valid(b)) {
    fail("_back failed\n");
    return 0;
  }
  if (b->cursor > 0) --b->cursor;
  return b->cursor > 0 ? 1 : 0;
}

int bffr_pos(const bffr* b) noexcept {
  if (!valid(b)) {
    fail("_pos failed\n");
    return -1;
  }
  return b->cursor;
}

char* bffr_head(bffr* b) noexcept {
  if (!valid(b)) {
    fail("_head failed\n");
    return nullptr;
  }
  return b->base;
}

int bffr_athead(const bffr* b) noexcept {
  if (!valid(b)) {
    fail("_athead failed\n");
    return 0;
  }
  return b->cursor == 0 ? 1 : 0;
}

int bffr_atchar(const bffr* b, char c) noexcept {
  if (!valid(b)) {
    fail("_atchar failed\n");
    return 0;
  }
  return (b->end > 0 && b->base[b->cursor] == c) ? 1 : 0;
}

int bffr_atnul(const bffr* b) noexcept {
  if (!valid(b)) {
    fail("_atnul failed\n");
    return 0;
  }
  return (b->end > 0 && b->base[b->cursor] == '\0') ? 1 : 0;
}

int bffr_atend(const bffr* b) noexcept {
  if (!valid(b)) {
    fail("_atend failed\n");
    return 0;
  }
  return b->cursor == b->end - 1 ? 1 : 0;
}

int bffr_attail(bffr* b) noexcept {
  if (!valid(b)) {
    fail("_attail failed\n");
    return 0;
  }
  int was = b->tailmark;
  b->tailmark = (b->cursor == b->end - 1) ? 1 : 0;
  return was;
}

int bffr_peek(const bffr* b, int pos) noexcept {
  if (!valid(b)) {
    fail("_peek failed\n");
    return 0;
  }
  return peek_at(b, pos);
}

// ---- Store and recall -----------------------------------------------------------

void bffr_stor(bffr* b, char c) noexcept {
  if (!valid(b) || b->end == 0) {
    fail("_stor failed\n");
    return;
  }
  b->base[b->cursor] = c;
}

void bffr_nextstor(bffr* b, char c) noexcept {
  if (!valid(b)) {
    fail("_nextstor failed\n");
    return;
  }
  if (step(b)) b->base[b->cursor] = c;
}

int bffr_nostor(bffr* b) noexcept {
  if (!valid(b)) return 0;
  int was = b->firststore;
  b->firststore = 0;
  return was;
}

void bffr_seqstor(bffr* b, char c) noexcept {
  if (!valid(b)) {
    fail("_seqstor failed\n");
    return;
  }
  if (b->cursor == 0) {
    if (bffr_nostor(b)) {
      b->base[0] = c;
    } else if (step(b)) {
      b->base[b->cursor] = c;
    }
  } else {
    if (step(b)) b->base[b->cursor] = c;
    b->firststore = 0;
  }
}

int bffr_recl(const bffr* b) noexcept {
  if (!valid(b)) {
    fail("_recl failed\n");
    return 0;
  }
  return b->end == 0 ? 0 : widen(b->base[b->cursor]);
}

int bffr_reclnext(bffr* b) noexcept {
  if (!valid(b)) {
    fail("_reclnext failed\n");
    return 0;
  }
  if (b->end == 0) return 0;
  int c = widen(b->base[b->cursor]);
  step(b);
  return c;
}

int bffr_seqrecl(bffr* b) noexcept {
  if (!valid(b)) {
    fail("_seqrecl failed\n");
    return 0;
  }
  if (b->end == 0) return 0;
  int c = widen(b->base[b->cursor]);
  if (b->cursor != b->end - 1) ++b->cursor;  // inside the content: no growth
  return c;
}

int bffr_relrecl(const bffr* b, int delta) noexcept {
  if (!valid(b)) {
    fail("_reclrel failed\n");
    return 0;
  }
  return peek_at(b, static_cast<long long>(b->cursor) + delta);
}

// ---- Editing ----------------------------------------------------------------------

int bffr_insrt(bffr* b, uint32_t n) noexcept {
  if (!valid(b)) {
    fail("_insrt failed\n");
    return 0;
  }
  if (n == 0) return 1;
  int result = 1;
  uint64_t want = static_cast<uint64_t>(b->end) + n;
  if (!reserve(b, want)) {
    // Out of memory (or past the size limit): open as much of the gap as
    // the present block allows.
    result = 0;
    n = b->capacity - 2 - static_cast<uint32_t>(b->end);
    if (n == 0) return 0;
  }
  if (b->end == 0) b->cursor = 0;
  char* at = b->base + b->cursor;
  memmove(at + n, at, static_cast<size_t>(b->end - b->cursor));
  memset(at, 0, n);
  b->end += static_cast<int>(n);
  return result;
}

int bffr_dele(bffr* b, uint32_t n) noexcept {
  if (!valid(b)) {
    fail("_dele failed\n");
    return 0;
  }
  if (b->end == 0 || n == 0) return 1;
  int c = b->cursor;
  int old_end = b->end;
  if (static_cast<uint64_t>(c) + n >= static_cast<uint64_t>(old_end)) {
    b->end = c;
  } else {
    memmove(b->base + c, b->base + c + n, static_cast<size_t>(old_end) - c - n);
    b->end = old_end - static_cast<int>(n);
  }
  memset(b->base + b->end, 0, static_cast<size_t>(old_end - b->end));
  clamp_cursor(b, c);
  return 1;
}

void bffr_copy(bffr* dst, const bffr* src) noexcept {
  if (dst == nullptr || src == nullptr || src->base == nullptr || dst->base == nullptr || src->end < 0 ||
      static_cast<uint64_t>(src->end) >= src->capacity) {
    fail("_copy failed\n");
    return;
  }
  if (dst == src) return;
  if (!reserve(dst, static_cast<uint64_t>(src->end))) {
    fail("_copy failed\n");
    return;
  }
  int old_end = dst->end;
  memcpy(dst->base, src->base, static_cast<size_t>(src->end));
  dst->end = src->end;
  if (old_end > dst->end) memset(dst->base + dst->end, 0, static_cast<size_t>(old_end - dst->end));
  dst->cursor = src->cursor;
}

void bffr_strcpy(bffr* b, const char* s) noexcept {
  if (!valid(b) || s == nullptr) {
    fail("_strcpy failed\n");
    return;
  }
  bffr_clear(b);
  append(b, s, strlen(s));
  b->cursor = b->end - 1;
}

void bffr_cat(bffr* dst, const bffr* src) noexcept {
  if (!valid(dst) || !valid(src)) {
    fail("_cat failed\n");
    return;
  }
  size_t n = static_cast<size_t>(src->end);
  if (n == 0) return;
  if (!reserve(dst, static_cast<uint64_t>(dst->end) + n)) {
    size_t room = dst->capacity - 2 - static_cast<size_t>(dst->end);
    if (n > room) n = room;
    if (n == 0) return;
  }
  // src may be dst itself: its bytes are read after the reallocation, and
  // the two ranges never overlap.
  memcpy(dst->base + dst->end, src->base, n);
  dst->end += static_cast<int>(n);
  if (dst->cursor < 0) dst->cursor = 0;
}

void bffr_strcat(bffr* b, const char* s) noexcept {
  if (!valid(b) || s == nullptr) {
    fail("_strcat failed\n");
    return;
  }
  append(b, s, strlen(s));
  b->cursor = b->end - 1;
}

int bffr_memcat(bffr* b, const char* p, uint32_t n) noexcept {
  if (!valid(b) || (p == nullptr && n > 0)) {
    fail("_memcat failed\n");
    return 0;
  }
  if (n == 0) return 1;
  const size_t done = append(b, p, n);
  if (done > 0) b->cursor = b->end - 1;
  return done == n ? 1 : 0;
}

void bffr_strinlay(bffr* b, const char* s) noexcept {
  if (!valid(b) || s == nullptr) {
    fail("_strinlay failed\n");
    return;
  }
  if (b->end == 0) return;
  size_t n = strlen(s);
  if (n == 0) {
    if (b->cursor > 0) --b->cursor;
    return;
  }
  // Stepping back and storing sequentially writes s from the cursor on.  At
  // position 0 the step back cannot happen, and a cleared firststore flag
  // would shift s one byte to the right over the content; s is written at
  // the cursor in every case instead.
  overwrite_from(b, b->cursor, s, n);
  b->firststore = 0;
}

int bffr_split(const bffr* src, bffr* left, char delim, bffr* right) noexcept {
  if (!valid(src) || left == nullptr || right == nullptr || left->base == nullptr || right->base == nullptr ||
      left == src || right == src || left == right) {
    fail("_split failed\n");
    return 0;
  }
  bffr_clear(left);
  bffr_clear(right);
  if (src->end == 0) return 0;
  size_t len = static_cast<size_t>(src->end);
  const char* hit = static_cast<const char*>(memchr(src->base, static_cast<unsigned char>(delim), len));
  if (hit == nullptr) {
    append(left, src->base, len);
  } else {
    size_t before = static_cast<size_t>(hit - src->base);
    append(left, src->base, before);
    append(right, hit + 1, len - before - 1);
  }
  if (left->end > 0) left->cursor = 0;
  if (right->end > 0) right->cursor = 0;
  bffr_reset(left);
  bffr_reset(right);
  return right->end > 0 ? 2 : 1;
}

int bffr_elim(bffr* b, char c) noexcept {
  if (!valid(b)) {
    fail("_elim failed\n");
    return 0;
  }
  if (b->end == 0) return 0;
  char* w = b->base;
  const char* r = b->base;
  const char* stop = b->base + b->end;
  for (; r < stop; ++r) {
    if (*r != c) *w++ = *r;
  }
  int removed = static_cast<int>(r - w);
  if (removed == 0) return 0;
  memset(w, 0, static_cast<size_t>(removed));
  b->end -= removed;
  clamp_cursor(b, b->cursor);
  return removed;
}

void bffr_put(const bffr* b, char* dest) noexcept {
  if (!valid(b) || dest == nullptr) {
    fail("_strput failed\n");
    return;
  }
  memcpy(dest, b->base, static_cast<size_t>(b->end));
  dest[b->end] = '\0';
}

// ---- Queries ----------------------------------------------------------------------

uint32_t bffr_size(const bffr* b) noexcept {
  if (!valid(b)) {
    fail("_size failed\n");
    return 0;
  }
  return static_cast<uint32_t>(b->end);
}

uint32_t bffr_strlen(const bffr* b) noexcept {
  if (!valid(b)) return 0;
  return static_cast<uint32_t>(strnlen(b->base, static_cast<size_t>(b->end)));
}

int bffr_strisub(const bffr* b, const char* s) noexcept {
  if (!valid(b) || s == nullptr) {
    fail("_strisub failed\n");
    return 255;
  }
  if (b->end == 0) return 255;
  return strisub(b->base, s);
}

int bffr_strsub(const bffr* b, const char* s) noexcept {
  if (!valid(b) || s == nullptr) {
    fail("_strsub failed\n");
    return 255;
  }
  if (b->end == 0) return 255;
  return strsub(b->base, s);
}

int bffr_strstr(const bffr* b, const char* s) noexcept {
  if (!valid(b) || s == nullptr) {
    fail("_strstr failed\n");
    return -1;
  }
  if (b->end == 0) return -1;
  const void* hit = memmem(b->base, static_cast<size_t>(b->end), s, strlen(s));
  return hit == nullptr ? -1 : static_cast<int>(static_cast<const char*>(hit) - b->base);
}

int bffr_isline(const bffr* b) noexcept {
  if (!valid(b)) {
    fail("_isline failed\n");
    return 0;
  }
  return memmem(b->base, static_cast<size_t>(b->end), "\r\n", 2) != nullptr ? 1 : 0;
}

// ---- File transfer -----------------------------------------------------------------

int bffr_load(bffr* b, const char* path) noexcept {
  if (!valid(b) || path == nullptr) {
    fail("_load failed\n");
    return 0;
  }
  // Plain descriptor reads: a mail file is read in one read and one that
  // finds its end, without a stream's buffer and its own fstat.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // A directory opens for reading but yields no bytes: it is not a file.
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (known && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  bffr_clear(b);
  // The capacity that growing byte by byte reaches for the size the file
  // says it has, at once; a file that changes meanwhile still grows on.
  if (known && S_ISREG(st.st_mode) && st.st_size > 0) (void)reserve(b, static_cast<uint64_t>(st.st_size));
  bool ok = true;
  for (;;) {
    const size_t room = b->capacity - 2 - static_cast<size_t>(b->end);
    if (room == 0) {
      // Grow only when another byte exists, so the capacity is the one that
      // appending the file byte by byte would reach.
      char ch;
      const ssize_t r = ::read(fd, &ch, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ok = r == 0;
        break;
      }
      if (!grow_once(b)) {
        ok = false;
        break;
      }
      b->base[b->end++] = ch;
      continue;
    }
    const ssize_t got = ::read(fd, b->base + b->end, room);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    b->end += static_cast<int>(got);
  }
  ::close(fd);
  if (!ok) {
    bffr_clear(b);
    return 0;
  }
  if (b->end > 0) b->cursor = 0;
  bffr_reset(b);
  return 1;
}

int bffr_save(const bffr* b, const char* path) noexcept {
  if (!valid(b) || path == nullptr) {
    fail("_save failed\n");
    return 0;
  }
  FILE* f = fopen(path, "w");
  if (f == nullptr) return 0;
  size_t n = static_cast<size_t>(b->end);
  bool ok = fwrite(b->base, 1, n, f) == n;
  if (fclose(f) != 0) ok = false;
  return ok ? 1 : 0;
}

// ---- Rest of the family ------------------------------------------------------------

int bffr_inrange(const bffr* b, int pos) noexcept {
  if (!valid(b)) {
    fail("_inrange failed\n");
    return 0;
  }
  return (pos >= 0 && pos < b->end) ? 1 : 0;
}

int bffr_poke(bffr* b, int pos, char c) noexcept {
  if (!valid(b)) {
    fail("_poke failed\n");
    return 0;
  }
  if (pos < 0 || pos >= b->end) return 0;
  b->base[pos] = c;
  return 1;
}

int bffr_repeat(bffr* b, char c, uint32_t n) noexcept {
  if (!valid(b)) {
    fail("_repeat failed\n");
    return 0;
  }
  if (b->end == 0) return 0;
  uint32_t room = static_cast<uint32_t>(b->end - b->cursor);
  memset(b->base + b->cursor, static_cast<unsigned char>(c), n < room ? n : room);
  return 1;
}

void bffr_fill(bffr* b, char c) noexcept {
  if (!valid(b)) {
    fail("_fill failed\n");
    return;
  }
  memset(b->base, static_cast<unsigned char>(c), static_cast<size_t>(b->end));
}

void bffr_toupper(bffr* b) noexcept {
  if (!valid(b)) {
    fail("_toupper failed\n");
    return;
  }
  for (char* p = b->base; p < b->base + b->end; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - ('a' - 'A'));
  }
}

void bffr_tolower(bffr* b) noexcept {
  if (!valid(b)) {
    fail("_tolower failed\n");
    return;
  }
  for (char* p = b->base; p < b->base + b->end; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + ('a' - 'A'));
  }
}

void bffr_show(const bffr* b) noexcept {
  if (!valid(b)) {
    fail("_show failed\n");
    return;
  }
  // Code page 437 glyphs standing in for the control bytes.
  constexpr char kNul = '\xB7', kBel = '\x0E', kBs = '\xAB', kHt = '\x1D', kLf = '\x17', kCr = '\x11';
  auto spaces = [](long n) {
    for (long i = 0; i < n; ++i) putchar(' ');
  };
  long indent = b->cursor < 0 ? 4 : 5 + static_cast<long>(b->cursor);
  spaces(indent);
  fputs("C\n", stdout);
  spaces(indent);
  fputs("\x19\n", stdout);
  printf("%4i ", static_cast<int>(b->capacity));
  for (uint32_t i = 0; i < b->capacity; ++i) {
    char c = b->base[i];
    switch (c) {
      case '\0':
        c = kNul;
        break;
      case '\a':
        c = kBel;
        break;
      case '\b':
        c = kBs;
        break;
      case '\t':
        c = kHt;
        break;
      case '\n':
        c = kLf;
        break;
      case '\r':
        c = kCr;
        break;
      default:
        break;
    }
    printf("%c", c);
  }
  putchar('\n');
  spaces(5);
  for (uint32_t i = 0; i < b->capacity; ++i) putchar('-');
  putchar('\n');
  spaces(5 + b->end);
  fputs("\x18\n", stdout);
  spaces(5 + b->end);
  fputs("L\n", stdout);
  putchar('\n');
  printf("%c=NUL        %c=BEL        %c=BS         %c=HT         %c=LF        %c=CR\n", kNul, kBel, kBs, kHt,
         kLf, kCr);
  for (int i = 0; i < 74; ++i) putchar('_');
  fputs("\n\n", stdout);
}
