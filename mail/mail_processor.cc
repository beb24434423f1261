#include "mail/mail_processor.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>

#include "lib/protocol_text.h"
#include "lib/util.h"

namespace {

constexpr char kFiller[] = "X-Filler: Null Message\r\n";
constexpr const auto& kSpamPrefix = PROTO_SPAM_TAG;
// The whole subject of a spam mail that has none, or an empty one.
constexpr char kNoSubjectTagged[] = "SPAM: <No Subject>";
static_assert(std::string_view(kNoSubjectTagged).substr(0, sizeof PROTO_SPAM_TAG - 1) == PROTO_SPAM_TAG &&
              std::string_view(kNoSubjectTagged).substr(sizeof PROTO_SPAM_TAG - 1) == PROTO_NO_SUBJECT);
constexpr size_t kSpamPrefixLen = sizeof(kSpamPrefix) - 1;
// A tagged subject, prefix included, is cut to this many bytes.
constexpr size_t kMaxTaggedSubject = 255;
// Texts stay well inside a bffr's int positions.
constexpr size_t kMaxText = 0x7ffffff0u;

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The first CR or LF in [p, end), or end.  Sixteen bytes at a time where
// the processor has SSE2 (every x86-64 does): most lines are a few dozen
// bytes, where one pass for both bytes beats a search for each.
const char* first_line_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
  }
#endif
  while (p < end && *p != '\r' && *p != '\n') ++p;
  return p;
}

// Length of the line that starts at p, its line end included.  A line ends
// after LF, after CR LF, or after a CR that no LF follows; the last line
// may have no end.
size_t line_length(const char* p, const char* end) {
  const char* e = first_line_end(p, end);
  if (e == end) return static_cast<size_t>(end - p);
  if (*e == '\r' && e + 1 < end && e[1] == '\n') ++e;
  return static_cast<size_t>(e + 1 - p);
}

// Appends n bytes (NULs allowed) to b in one gap, the cursor ending on the
// last byte.  false with b unchanged when memory runs out.
bool append_span(bffr* b, const char* p, size_t n) {
  if (n == 0) return true;
  uint32_t old = bffr_size(b);
  if (n > kMaxText - old) return false;
  if (bffr_memcat(b, p, static_cast<uint32_t>(n))) return true;
  // Memory ran out part of the way: what was appended goes again.
  if (bffr_size(b) > old) {
    bffr_goto(b, static_cast<int>(old));
    bffr_dele(b, bffr_size(b) - old);
  }
  return false;
}

// Gives back the end of a gap of n bytes that append_span opened at `at`,
// of which the first `used` were written.
void close_gap(bffr* b, uint32_t at, size_t used, size_t n) {
  if (used < n) {
    bffr_goto(b, static_cast<int>(at + used));
    bffr_dele(b, static_cast<uint32_t>(n - used));
  }
  bffr_seekend(b);
}

// Collects bytes on the stack and appends them to a buffer in blocks, so a
// producer pays one buffer call per block instead of one per byte.
class Appender {
 public:
  static constexpr size_t kBlock = 4096;
  explicit Appender(bffr* b) noexcept : b_(b) {}
  // Room for k more bytes in the block (flushing it first when needed);
  // nullptr when k exceeds a block.  Written bytes are kept by commit().
  char* room(size_t k) noexcept {
    if (k > kBlock) return nullptr;
    if (kBlock - n_ < k) flush();
    return chunk_ + n_;
  }
  void commit(const char* end) noexcept { n_ = static_cast<size_t>(end - chunk_); }
  void put(char c) noexcept {
    if (n_ == kBlock) flush();
    chunk_[n_++] = c;
  }
  // false once any block could not be appended.
  bool flush() noexcept {
    if (n_ > 0 && !append_span(b_, chunk_, n_)) ok_ = false;
    n_ = 0;
    return ok_;
  }
  // The buffer with every block appended, to append to directly; nullptr
  // once an append failed.
  bffr* flushed() noexcept { return flush() ? b_ : nullptr; }
  void fail() noexcept { ok_ = false; }

 private:
  bffr* b_;
  size_t n_ = 0;
  bool ok_ = true;
  char chunk_[kBlock];
};

// Appends the unfolded form of p[0..n) to u: CR and LF dropped, a blank
// dropped when the byte written before it is a blank.  That rule only looks
// at the byte written last, so a continuation line can be unfolded on its
// own and appended: a header with many continuation lines stays linear.
bool unfold_append(bffr* u, const char* p, size_t n) {
  if (n == 0) return true;
  const uint32_t old = bffr_size(u);
  // Blanks before a value's first byte are dropped too: a value that starts
  // on a continuation line reads like one that starts after ": ".
  bool last_blank = old == 0 || is_blank(u->base[old - 1]);
  // The unfolded bytes never outnumber the raw ones: write them straight
  // into a gap of n bytes and give back what is left over.
  if (!append_span(u, p, n)) return false;
  char* const out = bffr_head(u) + old;
  char* o = out;
  // Every byte is written, and kept (the position moves past it) unless it
  // is a blank after a blank: no branch per byte on the blanks.
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '\r' || c == '\n') continue;
    const bool blank = is_blank(c);
    *o = c;
    o += !(blank && last_blank);
    last_blank = blank;
  }
  close_gap(u, old, static_cast<size_t>(o - out), n);
  return true;
}

// Copies the whole content of b and a NUL into out.
void put_bytes(const bffr* b, char* out) {
  if (bffr_size(b) == 0) {
    out[0] = '\0';
  } else {
    bffr_put(b, out);
  }
}

// Whether a line of `len` bytes (its line end included) opens a field: a
// name of letters, digits and '-' (starting with a letter or digit) up to
// the line's first ':', and a blank after it, or nothing after it: a field
// whose value is empty or starts on the next line ("X-Keywords: " loses its
// trailing blank to the normalisation) is still a field, and the marks go
// after it, not above it.  Walking the name finds that colon without
// searching the whole line: any other byte before the first ':'
// disqualifies the line anyway.  *namelen and *sep (bytes between the name
// and the value: ": " or ":") are set when it does.
bool opens_field(const char* line, size_t len, size_t* namelen, size_t* sep) {
  if (len == 0 || !is_alnum(line[0])) return false;
  size_t i = 1;
  while (i < len && (is_alnum(line[i]) || line[i] == '-')) ++i;
  if (i + 1 < len && line[i] == ':' && (line[i + 1] == ' ' || line[i + 1] == '\r')) {
    *namelen = i;
    *sep = line[i + 1] == ' ' ? 2 : 1;
    return true;
  }
  return false;
}

int find_header(const mailproc* mp, int inbody, const char* name, int from) {
  if (name == nullptr) return -1;
  if (from < 0) from = 0;
  for (int i = from; i < mp->nheaders; ++i) {
    const header* h = mp->headers[i];
    if (h->inbody == inbody && bffr_strisub(h->name, name) == 2) return i;
  }
  return -1;
}

// Opens a gap of n bytes at pos and fills it with the parts, in order.  On
// failure the text is left as it was.
bool write_gap(mailproc* mp, int pos, const char* const* parts, const size_t* lens, int nparts) {
  size_t n = 0;
  for (int i = 0; i < nparts; ++i) n += lens[i];
  uint32_t old = bffr_size(mp->mail);
  if (n == 0) return true;
  if (n > kMaxText - old) return false;
  if (!mailproc_insert(mp, pos, static_cast<int>(n))) {
    uint32_t added = bffr_size(mp->mail) - old;
    if (added > 0) mailproc_delete(mp, pos, static_cast<int>(added));
    return false;
  }
  char* at = bffr_head(mp->mail) + pos;
  for (int i = 0; i < nparts; ++i) {
    memcpy(at, parts[i], lens[i]);
    at += lens[i];
  }
  return true;
}

// The normalised form of one source line (its bytes before the line end),
// written to o, which has room for n bytes; the end written.  The line is
// cut at its first NUL (`nuls`: whether it may hold one), every run of
// blanks keeps only its first byte, and a trailing blank is dropped.  Every
// byte is written, and kept (the position moves past it) unless it is a
// blank after a blank, so a run of blanks costs no branch per byte; a run
// at the line's end then gives its first byte back.
char* normalise_into(const char* p, size_t n, char* o, bool nuls) {
  if (nuls) {
    if (const void* nul = memchr(p, '\0', n)) n = static_cast<size_t>(static_cast<const char*>(nul) - p);
  }
  bool prev_blank = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    const bool blank = is_blank(c);
    *o = c;
    o += !(blank && prev_blank);
    prev_blank = blank;
  }
  return o - prev_blank;
}

// Appends the normalised line and CR LF: in the block, or, for a line
// longer than a block, straight into a gap of the text that gives back
// what normalising left over.
void put_normalised_line(Appender& out, const char* p, size_t n, bool nuls) {
  if (char* o = out.room(n + 2)) {  // the normalised line is never longer
    o = normalise_into(p, n, o, nuls);
    *o++ = '\r';
    *o++ = '\n';
    out.commit(o);
    return;
  }
  bffr* b = out.flushed();
  if (b == nullptr) return;
  const uint32_t old = bffr_size(b);
  if (!append_span(b, p, n)) {
    out.fail();
    return;
  }
  char* const start = bffr_head(b) + old;
  close_gap(b, old, static_cast<size_t>(normalise_into(p, n, start, nuls) - start), n);
  if (!append_span(b, "\r\n", 2)) out.fail();
}

// Trims a view in the manner of strtrim: every run of blanks reduced to its
// first byte, then no blank at either end; the result is cut at a NUL and
// at max - 1 bytes, and written with its NUL into out.
void copy_trimmed(const char* p, size_t n, char* out, size_t max) {
  const char* nul = static_cast<const char*>(memchr(p, '\0', n));
  if (nul != nullptr) n = static_cast<size_t>(nul - p);
  while (n > 0 && is_blank(p[0])) ++p, --n;
  while (n > 0 && is_blank(p[n - 1])) --n;
  size_t k = 0;
  bool prev_blank = false;
  for (size_t i = 0; i < n && k + 1 < max; ++i) {
    char c = p[i];
    if (is_blank(c)) {
      if (prev_blank) continue;
      prev_blank = true;
    } else {
      prev_blank = false;
    }
    out[k++] = c;
  }
  out[k] = '\0';
}

// The text between the first '<' and the next '>' of a record's unfolded
// value, trimmed as copy_trimmed does; "" without such a pair.
void bracketed_value(const header* h, char* out, size_t max) {
  const size_t n = bffr_strlen(h->unfolded);
  const char* v = h->unfolded->base;
  const char* open = n == 0 ? nullptr : static_cast<const char*>(memchr(v, '<', n));
  const char* close =
      open == nullptr
          ? nullptr
          : static_cast<const char*>(memchr(open + 1, '>', static_cast<size_t>(v + n - open - 1)));
  if (close == nullptr) {
    out[0] = '\0';
    return;
  }
  copy_trimmed(open + 1, static_cast<size_t>(close - open - 1), out, max);
}

// The content of b as a new string (up to its first NUL), for values taken
// out of a record that the next rebuild reuses; delete[] it.
char* dup_cstring(const bffr* b) {
  size_t n = bffr_strlen(b);
  char* s = new (std::nothrow) char[n + 1];
  if (s == nullptr) return nullptr;
  memcpy(s, b->base, n);
  s[n] = '\0';
  return s;
}

void freeheader(header* h) noexcept {
  bffr_destroy(&h->name);
  bffr_destroy(&h->value);
  bffr_destroy(&h->unfolded);
  delete h;
}

void freeprocessor(mailproc* mp) noexcept {
  bffr_destroy(&mp->mail);
  delete mp;
}

// What the last mails' processors of a thread took, kept for its next
// mails: a processor is made and given back for every mail, and the few
// dozen header records of each would be a few hundred allocations.
// Bounded, so that an idle connection thread holds little: records whose
// buffers stayed small, one processor whose text stayed under kKeptText.
constexpr int kKeptHeaders = 64;
constexpr uint32_t kKeptHeaderBytes = 1024;
constexpr uint32_t kKeptText = 64 * 1024;

struct recycler {
  header* headers[kKeptHeaders] = {};
  int nheaders = 0;
  mailproc* processor = nullptr;
  bool alive = true;  // false once the thread's exit freed what was kept
  ~recycler() {
    alive = false;
    for (int i = 0; i < nheaders; ++i) freeheader(headers[i]);
    nheaders = 0;
    if (processor != nullptr) freeprocessor(processor);
    processor = nullptr;
  }
};
thread_local recycler kept;

bool keepable(const bffr* b) noexcept { return bffr_valid(b) != 0 && b->capacity <= kKeptHeaderBytes; }

struct header_deleter {
  void operator()(header* h) const noexcept { header_destroy(&h); }
};
using header_holder = std::unique_ptr<header, header_deleter>;

// A header-section field found by name: its record, or a record parsed from
// the text for a field past the index's last record.
struct section_field {
  const header* h = nullptr;
  int index = -1;  // its place among the header section's fields
  header_holder parsed;
};

bool same_name(const char* p, size_t n, const char* name) {
  if (strlen(name) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char a = p[i], b = name[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
    if (a != b) return false;
  }
  return true;
}

// A record of the field whose opening line starts at `at`, its value
// running to `end`; nullptr when memory runs out.
header_holder parse_field(const char* text, size_t at, size_t namelen, size_t sep, size_t end) {
  header_holder h(header_create());
  if (!h) return h;
  const char* val = text + at + namelen + sep;
  const size_t vallen = end - (at + namelen + sep);
  if (!append_span(h->name, text + at, namelen) || !append_span(h->value, val, vallen) ||
      !unfold_append(h->unfolded, val, vallen)) {
    return nullptr;
  }
  h->linestart = static_cast<int>(at);
  h->namelen = static_cast<int>(namelen);
  h->valstart = static_cast<int>(at + namelen + sep);
  h->vallen = static_cast<int>(vallen);
  return h;
}

// The first header-section field named `name` into f, looked for in the
// index and then in the text past its last record: the index holds at most
// MAILPROC_MAXHEADERS fields, and the marks of a mail with more stand past
// them.  false when there is none (or memory runs out for a record).
bool find_section_field(const mailproc* mp, const char* name, section_field& f) {
  const int i = find_header(mp, 0, name, 0);
  if (i >= 0) {
    f.h = mp->headers[i];
    f.index = i;
    return true;
  }
  // The records of the header section come first in the index.
  int recorded = 0;
  while (recorded < mp->nheaders && mp->headers[recorded]->inbody == 0) ++recorded;
  if (name == nullptr || mp->nfields <= recorded || mp->sectionend < 0) return false;
  const char* text = bffr_head(mp->mail);
  const header* last = recorded > 0 ? mp->headers[recorded - 1] : nullptr;
  const size_t end = static_cast<size_t>(mp->sectionend);
  size_t pos = last != nullptr ? static_cast<size_t>(last->valstart + last->vallen) : 0;
  int index = recorded;  // fields before the one found
  size_t at = 0, namelen = 0, sep = 0;
  bool found = false;
  for (size_t len = 0; pos < end; pos += len) {
    len = line_length(text + pos, text + end);
    size_t nlen = 0, nsep = 0;
    if (opens_field(text + pos, len, &nlen, &nsep)) {
      if (found) break;
      if (same_name(text + pos, nlen, name)) {
        found = true;
        at = pos, namelen = nlen, sep = nsep;
      } else {
        ++index;
      }
    } else if (found && !is_blank(text[pos])) {
      break;  // a stray line ends the field
    }
  }
  if (!found) return false;
  f.parsed = parse_field(text, at, namelen, sep, pos);
  f.h = f.parsed.get();
  f.index = index;
  return f.h != nullptr;
}

}  // namespace

// ---- Header records -----------------------------------------------------------

header* header_create() noexcept {
  if (kept.alive && kept.nheaders > 0) return kept.headers[--kept.nheaders];
  header* h = new (std::nothrow) header;
  if (h == nullptr) return nullptr;
  h->name = bffr_create(64);
  h->value = bffr_create(64);
  h->unfolded = bffr_create(64);
  if (h->name == nullptr || h->value == nullptr || h->unfolded == nullptr) {
    if (h->name != nullptr) bffr_destroy(&h->name);
    if (h->value != nullptr) bffr_destroy(&h->value);
    if (h->unfolded != nullptr) bffr_destroy(&h->unfolded);
    delete h;
    return nullptr;
  }
  h->linestart = -1;
  h->namelen = 0;
  h->valstart = -1;
  h->vallen = 0;
  h->inbody = 0;
  return h;
}

void header_clear(header* h) noexcept {
  if (h == nullptr) return;
  bffr_clear(h->name);
  bffr_clear(h->value);
  bffr_clear(h->unfolded);
  h->linestart = -1;
  h->namelen = 0;
  h->valstart = -1;
  h->vallen = 0;
  h->inbody = 0;
}

void header_strcpy(header* h, const char* name, const char* value) noexcept {
  if (h == nullptr) return;
  bffr_strcpy(h->name, name);
  bffr_strcpy(h->value, value);
}

void header_unfold(header* h) noexcept {
  if (h == nullptr) return;
  bffr_clear(h->unfolded);
  unfold_append(h->unfolded, h->value->base, bffr_size(h->value));
}

void header_destroy(header** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  header* h = *p;
  *p = nullptr;
  if (kept.alive && kept.nheaders < kKeptHeaders && keepable(h->name) && keepable(h->value) &&
      keepable(h->unfolded)) {
    // Kept as header_create makes a record.
    header_clear(h);
    for (bffr* b : {h->name, h->value, h->unfolded}) bffr_renew(b);
    kept.headers[kept.nheaders++] = h;
    return;
  }
  freeheader(h);
}

// ---- Mail processor -------------------------------------------------------------

mailproc* mailproc_create() noexcept {
  if (kept.alive && kept.processor != nullptr) {
    mailproc* mp = kept.processor;
    kept.processor = nullptr;
    return mp;
  }
  mailproc* mp = new (std::nothrow) mailproc;
  if (mp == nullptr) return nullptr;
  mp->mail = bffr_create(4);
  if (mp->mail == nullptr) {
    delete mp;
    return nullptr;
  }
  for (header*& h : mp->headers) h = nullptr;
  mp->nheaders = 0;
  mp->nfields = 0;
  mp->sectionend = -1;
  mp->threshold = 0.0f;
  return mp;
}

void mailproc_clearmail(mailproc* mp) noexcept {
  if (mp == nullptr) return;
  bffr_clear(mp->mail);
  for (header*& h : mp->headers) header_destroy(&h);
  mp->nheaders = 0;
  mp->nfields = 0;
  mp->sectionend = -1;
}

void mailproc_destroy(mailproc** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  mailproc* mp = *p;
  *p = nullptr;
  for (header*& h : mp->headers) header_destroy(&h);
  if (kept.alive && kept.processor == nullptr && bffr_valid(mp->mail) && mp->mail->capacity <= kKeptText) {
    // Kept as mailproc_create makes one.
    bffr_renew(mp->mail);
    mp->nheaders = 0;
    mp->nfields = 0;
    mp->sectionend = -1;
    mp->threshold = 0.0f;
    kept.processor = mp;
    return;
  }
  freeprocessor(mp);
}

int mailproc_loadmail(mailproc* mp, bffr* src) noexcept {
  if (mp == nullptr) return 0;
  mailproc_clearmail(mp);
  bool ok = true;
  if (bffr_valid(src) && bffr_size(src) > 0) {
    bffr_reset(src);
    const char* text = bffr_head(src);
    const char* end = text + bffr_size(src);
    Appender out(mp->mail);
    // Lines are searched for a NUL only when the text holds one.
    const bool nuls = memchr(text, '\0', static_cast<size_t>(end - text)) != nullptr;
    // Lines are cut where the buffer's line reader cuts them, but its
    // late end report is not followed where it would drop data: a single
    // byte after the last CR-ended line is a line of its own here.
    for (const char* p = text; p < end;) {
      size_t len = line_length(p, end);
      size_t body = len;
      while (body > 0 && (p[body - 1] == '\n' || p[body - 1] == '\r')) --body;
      put_normalised_line(out, p, body, nuls);
      p += len;
    }
    // The line reader learns of the text's end one call late after a lone
    // LF and hands out one more, empty, line; saved mails have always
    // carried it.
    if (end[-1] == '\n' && (end - text == 1 || end[-2] != '\r')) {
      out.put('\r');
      out.put('\n');
    }
    ok = out.flush();
  }
  if (bffr_size(mp->mail) == 0) bffr_strcpy(mp->mail, kFiller);
  mailproc_rebuildheaders(mp);
  return ok ? 1 : 0;
}

int mailproc_savemail(mailproc* mp, FILE* f) noexcept {
  if (mp == nullptr || f == nullptr) return 0;
  size_t n = bffr_size(mp->mail);
  if (n == 0) return 1;
  return fwrite(mp->mail->base, 1, n, f) == n ? 1 : 0;
}

void mailproc_copytobuffer(mailproc* mp, bffr* dst) noexcept {
  if (mp == nullptr) return;
  bffr_copy(dst, mp->mail);
}

int mailproc_rebuildheaders(mailproc* mp) noexcept {
  if (mp == nullptr) return -1;
  // Records of the previous parse are cleared and reused in order: a rebuild
  // follows every edit, and allocating four blocks per header each time
  // would dominate the cost of tagging a mail.
  const int old_n = mp->nheaders;
  int n = 0;
  bool failed = false;
  bool last_incomplete = false;  // the failure hit a record being filled
  const char* text = bffr_head(mp->mail);
  const size_t size = text != nullptr ? bffr_size(mp->mail) : 0;

  bool inbody = false;
  header* cur = nullptr;
  // Whether the line just read belongs to `cur`.  An indented line extends
  // a header only then, so a recorded value is always one stretch of the
  // text and edits by valstart/vallen cut exactly its bytes; an indented
  // line after a stray line, or after an unrecorded header line beyond the
  // last record, continues nothing.
  bool cur_open = false;
  int nfields = 0;
  size_t sectionend = 0;
  bool section_open = false;  // the line read may continue the section's last field

  for (size_t pos = 0; pos < size && !failed;) {
    const char* line = text + pos;
    const size_t len = line_length(line, text + size);
    if (line[0] == '\r') inbody = true;

    size_t namelen = 0;
    size_t sep = 0;
    const bool opens = opens_field(line, len, &namelen, &sep);

    // The header section's extent counts every field, recorded or not.
    if (opens && !inbody) {
      ++nfields;
      sectionend = pos + len;
      section_open = true;
    } else if (!inbody && section_open && is_blank(line[0])) {
      sectionend = pos + len;
    } else {
      section_open = false;
    }

    if (opens) {
      cur_open = false;
      if (n < MAILPROC_MAXHEADERS) {
        header* h;
        if (n < old_n) {
          h = mp->headers[n];
          header_clear(h);
        } else {
          h = header_create();
          if (h == nullptr) {
            failed = true;
            break;
          }
          mp->headers[n] = h;
        }
        ++n;
        const size_t vallen = len - namelen - sep;
        const char* val = line + namelen + sep;
        if (!append_span(h->name, line, namelen) || !append_span(h->value, val, vallen) ||
            !unfold_append(h->unfolded, val, vallen)) {
          failed = last_incomplete = true;
          break;
        }
        h->linestart = static_cast<int>(pos);
        h->namelen = static_cast<int>(namelen);
        h->valstart = static_cast<int>(pos + namelen + sep);
        h->vallen = static_cast<int>(vallen);
        h->inbody = inbody ? 1 : 0;
        cur = h;
        cur_open = true;
      }
    } else if (!inbody && cur_open && is_blank(line[0])) {
      if (!append_span(cur->value, line, len) || !unfold_append(cur->unfolded, line, len)) {
        failed = last_incomplete = true;
        break;
      }
      cur->vallen += static_cast<int>(len);
    } else {
      cur_open = false;
    }
    pos += len;
  }

  for (int i = n; i < old_n; ++i) header_destroy(&mp->headers[i]);
  if (last_incomplete) {
    --n;
    header_destroy(&mp->headers[n]);
  }
  mp->nheaders = n;
  mp->nfields = nfields;
  mp->sectionend = nfields > 0 ? static_cast<int>(sectionend) : -1;
  bffr_reset(mp->mail);
  if (failed) return -1;
  return n - 1;
}

int mailproc_getheader(mailproc* mp, int inbody, const char* name, char* out) noexcept {
  return mailproc_getheaderfollowing(mp, inbody, name, -1, out);
}

int mailproc_getheaderfollowing(mailproc* mp, int inbody, const char* name, int after, char* out) noexcept {
  int i = -1;
  if (mp != nullptr && after < mp->nheaders) i = find_header(mp, inbody, name, after + 1);
  if (out != nullptr) {
    if (i >= 0) {
      put_bytes(mp->headers[i]->unfolded, out);
    } else {
      out[0] = '\0';
    }
  }
  return i;
}

int mailproc_getfolded(mailproc* mp, int index, char* out) noexcept {
  if (mp != nullptr && out != nullptr && index >= 0 && index < mp->nheaders) {
    put_bytes(mp->headers[index]->value, out);
  }
  return index;
}

int mailproc_getsectionfield(mailproc* mp, const char* name, bffr* out) noexcept {
  section_field f;
  if (mp == nullptr || !find_section_field(mp, name, f)) {
    bffr_clear(out);
    return -1;
  }
  bffr_copy(out, f.h->unfolded);
  return f.index;
}

int mailproc_insert(mailproc* mp, int pos, int n) noexcept {
  if (mp == nullptr || n < 0) return 0;
  int size = static_cast<int>(bffr_size(mp->mail));
  if (pos < 0 || pos > size) return 0;
  if (n == 0) return 1;
  if (pos == size) {
    // bffr_insrt opens its gap before the cursor's byte; past the last byte
    // there is none, so the gap starts with the NUL that bffr_next appends.
    bffr_seekend(mp->mail);
    bffr_next(mp->mail);
    if (static_cast<int>(bffr_size(mp->mail)) != size + 1) return 0;
    return n > 1 ? bffr_insrt(mp->mail, static_cast<uint32_t>(n - 1)) : 1;
  }
  bffr_goto(mp->mail, pos);
  return bffr_insrt(mp->mail, static_cast<uint32_t>(n));
}

void mailproc_delete(mailproc* mp, int pos, int n) noexcept {
  if (mp == nullptr || n <= 0) return;
  if (!bffr_goto(mp->mail, pos)) return;
  bffr_dele(mp->mail, static_cast<uint32_t>(n));
}

int mailproc_setheader(mailproc* mp, const char* name, const char* value) noexcept {
  section_field f;
  if (mp == nullptr || value == nullptr || !find_section_field(mp, name, f)) return -1;
  const int i = f.index;
  const int pos = f.h->valstart;
  const int oldlen = f.h->vallen;
  // A field that had no value has no blank after its colon yet.
  const bool bare = f.h->valstart == f.h->linestart + f.h->namelen + 1;
  // The new value goes in before the old one is cut out, so running out of
  // memory leaves the mail as it was.
  const char* parts[] = {" ", value, "\r\n"};
  const size_t lens[] = {1, strlen(value), 2};
  const int first = bare ? 0 : 1;
  if (!write_gap(mp, pos, parts + first, lens + first, 3 - first)) return -1;
  mailproc_delete(mp, pos + static_cast<int>((bare ? 1 : 0) + lens[1] + 2), oldlen);
  mailproc_rebuildheaders(mp);
  return i;
}

int mailproc_deleteheader(mailproc* mp, const char* name) noexcept {
  section_field f;
  if (mp == nullptr || !find_section_field(mp, name, f)) return -1;
  mailproc_delete(mp, f.h->linestart, f.h->valstart - f.h->linestart + f.h->vallen);
  mailproc_rebuildheaders(mp);
  return f.index;
}

int mailproc_insertheader(mailproc* mp, const char* name, const char* value) noexcept {
  if (mp == nullptr || name == nullptr || value == nullptr) return -1;
  // Right after the header section's last field, recorded or not, so that
  // added fields keep their order whatever the index holds.  Without a
  // field in the header section (body headers only, or none) the new line
  // goes in front of the text as for a mail without headers, never into
  // the body.
  const char* parts[] = {name, ": ", value, "\r\n", "\r\n"};
  const size_t lens[] = {strlen(name), 2, strlen(value), 2, 2};
  bool ok;
  int result;
  if (mp->sectionend >= 0) {
    ok = write_gap(mp, mp->sectionend, parts, lens, 4);
    result = mp->nfields;
  } else {
    ok = write_gap(mp, 0, parts, lens, 5);
    result = 1;
  }
  if (!ok) {
    fputs("Did not insert!\n", stderr);
    return -1;
  }
  mailproc_rebuildheaders(mp);
  return result;
}

// ---- Verdict marks ----------------------------------------------------------------

void mailproc_addtagandheaders(mailproc* mp, const char* identifier, float probability) noexcept {
  if (mp == nullptr || identifier == nullptr) return;
  const bool spam = probability > mp->threshold;

  if (spam) {
    section_field subject;
    const bool found = find_section_field(mp, "Subject", subject);
    if (found && bffr_strlen(subject.h->unfolded) == 0) {
      mailproc_setheader(mp, "Subject", kNoSubjectTagged);
    } else if (found) {
      char tagged[kMaxTaggedSubject + 1];
      memcpy(tagged, kSpamPrefix, kSpamPrefixLen);
      size_t n = bffr_strlen(subject.h->unfolded);
      if (n > kMaxTaggedSubject - kSpamPrefixLen) n = kMaxTaggedSubject - kSpamPrefixLen;
      memcpy(tagged + kSpamPrefixLen, subject.h->unfolded->base, n);
      tagged[kSpamPrefixLen + n] = '\0';
      mailproc_setheader(mp, "Subject", tagged);
    } else {
      mailproc_insertheader(mp, "Subject", kNoSubjectTagged);
    }
  }

  size_t idlen = strlen(identifier);
  char* bracketed = new (std::nothrow) char[idlen + 3];
  if (bracketed != nullptr) {
    bracketed[0] = '<';
    memcpy(bracketed + 1, identifier, idlen);
    bracketed[idlen + 1] = '>';
    bracketed[idlen + 2] = '\0';
    if (mailproc_setheader(mp, "Message-ID", bracketed) < 0) {
      mailproc_insertheader(mp, "Message-ID", bracketed);
    }
    mailproc_insertheader(mp, PROTO_MARK_QVID, bracketed);
    delete[] bracketed;
  }

  char verdict[96];
  snprintf(verdict, sizeof(verdict), "<%s %.8f>", spam ? "SPAM" : "GOOD", static_cast<double>(probability));
  mailproc_insertheader(mp, PROTO_MARK_VERDICT, verdict);
  // Every edit above ended with a rebuild, so the header list is current.
}

void mailproc_removetagandheaders(mailproc* mp) noexcept {
  if (mp == nullptr) return;
  section_field subject;
  if (find_section_field(mp, "Subject", subject) &&
      strncmp(subject.h->unfolded->base, kSpamPrefix, kSpamPrefixLen) == 0) {
    // The rebuild after the edit reuses the record, so the rest is copied out.
    char* rest = dup_cstring(subject.h->unfolded);
    if (rest != nullptr) {
      mailproc_setheader(mp, "Subject", rest + kSpamPrefixLen);
      delete[] rest;
    }
  }
  mailproc_deleteheader(mp, PROTO_MARK_QVID);
  mailproc_deleteheader(mp, PROTO_MARK_VERDICT);
}

int mailproc_getmidqvidqvp(mailproc* mp, char* mid, char* qvid, float* qvp, int* isspam) noexcept {
  if (mid != nullptr) mid[0] = '\0';
  if (qvid != nullptr) qvid[0] = '\0';
  if (qvp != nullptr) *qvp = 0.0f;
  if (isspam != nullptr) *isspam = 0;
  if (mp == nullptr) return 0;

  // Only the header section's own fields count, found as
  // mailproc_removetagandheaders finds those it deletes, past the index's
  // last record too: text in a body is whatever a sender chose to write
  // there, quoted forwards included, and must never pick one of the
  // mailbox's saved mails.
  section_field f;
  if (mid != nullptr && find_section_field(mp, "Message-ID", f)) bracketed_value(f.h, mid, MAILPROC_TAGTEXT);
  if (section_field v; find_section_field(mp, PROTO_MARK_VERDICT, v)) {
    char verdict[MAILPROC_TAGTEXT];
    bracketed_value(v.h, verdict, sizeof(verdict));
    if (isspam != nullptr) *isspam = strncmp(verdict, "SPAM", 4) == 0 ? 1 : 0;
    // The number follows the verdict word and its blank; a shorter text
    // holds none.
    if (qvp != nullptr && strlen(verdict) >= 5) *qvp = static_cast<float>(atof(verdict + 5));
  }
  section_field q;
  if (!find_section_field(mp, PROTO_MARK_QVID, q)) return 0;
  if (qvid != nullptr) bracketed_value(q.h, qvid, MAILPROC_TAGTEXT);
  return 1;
}
