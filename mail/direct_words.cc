#include "mail/direct_words.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mail/ascii_scan.h"
#include "mail/html_text.h"

// Most mail is still one text part, plain or HTML, its header fields of the
// plain "Name: value" form.  Such a mail gives the same words read directly
// as through the parser when its transfer encoding and charset are undone
// the way GMime undoes them, and unfolding only turns line breaks into
// blanks, which separate words anyway.  Reading it directly skips building
// GMime's objects (a stream, a filter chain and a converter per part), most
// of the cost of a mail.  Wherever GMime's result could differ (a lax
// encoding GMime reads its own way, a charset not handled here), the mail
// goes to the parser, however harmless it may be.

namespace {

// The charsets whose conversion to UTF-8 is done here.
enum class charset { none, ascii, utf8, latin1, latin9, cp1252, asciionly };

// A charset under which printable ASCII reads as itself: the other
// ISO-8859 and windows-125x ones are handled for ASCII text only.
bool asciicharset(std::string_view c) noexcept {
  for (std::string_view family : {"iso-8859-", "windows-125"}) {
    if (c.size() > family.size() && c.size() <= family.size() + 2 &&
        equalnocase(c.substr(0, family.size()), family)) {
      return std::all_of(c.begin() + static_cast<std::ptrdiff_t>(family.size()), c.end(),
                         [](char d) { return d >= '0' && d <= '9'; });
    }
  }
  return false;
}

bool charsetof(std::string_view c, charset* out) noexcept {
  if (equalnocase(c, "us-ascii") || equalnocase(c, "ascii")) {
    *out = charset::ascii;
  } else if (equalnocase(c, "utf-8")) {
    *out = charset::utf8;
  } else if (equalnocase(c, "iso-8859-1")) {
    *out = charset::latin1;
  } else if (equalnocase(c, "iso-8859-15")) {
    *out = charset::latin9;
  } else if (equalnocase(c, "windows-1252")) {
    *out = charset::cp1252;
  } else if (asciicharset(c)) {
    *out = charset::asciionly;
  } else {
    return false;
  }
  return true;
}

// Only ASCII (any high bit fails), eight bytes at a time.
bool asciitext(std::string_view t) noexcept {
  size_t i = 0;
  uint64_t high = 0;
  for (; i + 8 <= t.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    high |= w;
  }
  for (; i < t.size(); ++i) high |= static_cast<unsigned char>(t[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// windows-1252's 0x80 to 0x9F as the system's converter reads them; 0 for
// the five bytes it refuses.
constexpr uint16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void pututf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A single-byte charset's text in UTF-8; false when a byte has no
// character in it.
bool frombytes(std::string_view t, charset c, std::string* out) {
  std::string u;
  u.reserve(t.size() + t.size() / 8);
  for (char ch : t) {
    const unsigned char b = static_cast<unsigned char>(ch);
    uint32_t code = b;
    if (c == charset::cp1252 && b >= 0x80 && b < 0xA0) {
      code = kCp1252High[b - 0x80];
      if (code == 0) return false;
    } else if (c == charset::latin9) {
      switch (b) {
        case 0xA4:
          code = 0x20AC;
          break;
        case 0xA6:
          code = 0x0160;
          break;
        case 0xA8:
          code = 0x0161;
          break;
        case 0xB4:
          code = 0x017D;
          break;
        case 0xB8:
          code = 0x017E;
          break;
        case 0xBC:
          code = 0x0152;
          break;
        case 0xBD:
          code = 0x0153;
          break;
        case 0xBE:
          code = 0x0178;
          break;
        default:
          break;
      }
    }
    pututf8(&u, code);
  }
  *out = std::move(u);
  return true;
}

int hexdigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Quoted-printable in its strict form: every '=' begins two hex digits or
// a soft line break, and the text does not end inside either.  false for
// anything else, which GMime reads in ways of its own.
bool quoteddecode(std::string_view t, std::string* out) {
  std::string_view end = t;
  while (!end.empty() && (end.back() == '\n' || end.back() == '\r')) end.remove_suffix(1);
  if (!end.empty() && end.back() == '=') return false;
  std::string d;
  d.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    const size_t eq = t.find('=', i);
    const size_t stop = eq == std::string_view::npos ? t.size() : eq;
    d.append(t.data() + i, stop - i);
    if (eq == std::string_view::npos) break;
    if (eq + 1 < t.size() && t[eq + 1] == '\n') {
      i = eq + 2;
    } else if (eq + 2 < t.size() && t[eq + 1] == '\r' && t[eq + 2] == '\n') {
      i = eq + 3;
    } else if (eq + 2 < t.size() && hexdigit(t[eq + 1]) >= 0 && hexdigit(t[eq + 2]) >= 0) {
      d.push_back(static_cast<char>(hexdigit(t[eq + 1]) * 16 + hexdigit(t[eq + 2])));
      i = eq + 3;
    } else {
      return false;
    }
  }
  *out = std::move(d);
  return true;
}

int base64value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// GMime decodes base64 in blocks of this many input bytes and drops one
// output byte for each '=' among the last two symbols of a block: padding
// split across two blocks drops a byte of the text before it.
constexpr size_t kGmimeReadBlock = 4096;

// Base64 in its strict form: symbols and line breaks (blanks allowed),
// whole groups of four, '=' only as the padding of the last one.
bool base64decode(std::string_view t, std::string* out) {
  std::string d;
  d.reserve(t.size() / 4 * 3);
  uint32_t saved = 0;
  int n = 0;
  int pad = 0;
  size_t firstpad = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      if (n < 2 || ++pad + n > 4) return false;
      if (pad == 1) firstpad = i;
      if (pad == 2 && firstpad / kGmimeReadBlock != i / kGmimeReadBlock) return false;
      continue;
    }
    const int v = base64value(c);
    if (v < 0 || pad > 0) return false;
    saved = saved << 6 | static_cast<uint32_t>(v);
    if (++n == 4) {
      d.push_back(static_cast<char>(saved >> 16));
      d.push_back(static_cast<char>(saved >> 8));
      d.push_back(static_cast<char>(saved));
      saved = 0;
      n = 0;
    }
  }
  if (pad > 0) {
    if (n + pad != 4) return false;
    if (n == 2) {
      d.push_back(static_cast<char>(saved >> 4));
    } else {
      d.push_back(static_cast<char>(saved >> 10));
      d.push_back(static_cast<char>(saved >> 2));
    }
  } else if (n != 0) {
    return false;
  }
  *out = std::move(d);
  return true;
}

bool tokenchar(char c) noexcept { return g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '+'; }

enum class kind { plain, html, multipart };

// A boundary as written by mail programs: the characters RFC 2046 allows
// but the blank, 1 to 70 of them.
bool boundaryvalue(std::string_view b) noexcept {
  if (b.empty() || b.size() > 70) return false;
  return std::all_of(b.begin(), b.end(),
                     [](char c) { return g_ascii_isalnum(c) || std::strchr("'()+_,-./:=?", c) != nullptr; });
}

// "text/plain", "text/html", or "multipart/alternative" or
// "multipart/mixed" with a boundary, optionally with parameters of the form
// name=token or name="text"; at most one charset among them, one that
// charsetof knows, and for a multipart exactly one boundary.
bool contenttype(std::string_view v, kind* k, charset* cs, std::string_view* boundary) noexcept {
  v = trimblanks(v);
  constexpr struct {
    std::string_view name;
    kind k;
  } kTypes[] = {{"text/plain", kind::plain},
                {"text/html", kind::html},
                {"multipart/alternative", kind::multipart},
                {"multipart/mixed", kind::multipart}};
  bool known = false;
  for (const auto& t : kTypes) {
    if (v.size() >= t.name.size() && equalnocase(v.substr(0, t.name.size()), t.name)) {
      *k = t.k;
      v.remove_prefix(t.name.size());
      known = true;
      break;
    }
  }
  if (!known) return false;
  bool named = false;
  *boundary = {};
  for (;;) {
    v = trimblanks(v);
    if (v.empty()) break;
    if (v.front() != ';') return false;
    v = trimblanks(v.substr(1));
    if (v.empty()) break;
    size_t n = 0;
    while (n < v.size() && tokenchar(v[n])) ++n;
    const std::string_view name = v.substr(0, n);
    v = trimblanks(v.substr(n));
    if (name.empty() || v.empty() || v.front() != '=') return false;
    v = trimblanks(v.substr(1));
    std::string_view value;
    if (!v.empty() && v.front() == '"') {
      const size_t close = v.find('"', 1);
      if (close == std::string_view::npos) return false;
      value = v.substr(1, close - 1);
      if (value.find('\\') != std::string_view::npos) return false;
      v.remove_prefix(close + 1);
    } else {
      n = 0;
      while (n < v.size() && tokenchar(v[n])) ++n;
      value = v.substr(0, n);
      v.remove_prefix(n);
    }
    if (value.empty()) return false;
    if (equalnocase(name, "charset")) {
      if (named || !charsetof(value, cs)) return false;
      named = true;
    } else if (equalnocase(name, "boundary")) {
      if (!boundary->empty() || !boundaryvalue(value)) return false;
      *boundary = value;
    }
  }
  return (*k == kind::multipart) == !boundary->empty();
}

enum class transfer { identity, quoted, base64 };

bool transferof(std::string_view e, transfer* out) noexcept {
  e = trimblanks(e);
  if (equalnocase(e, "7bit") || equalnocase(e, "8bit")) {
    *out = transfer::identity;
  } else if (equalnocase(e, "quoted-printable")) {
    *out = transfer::quoted;
  } else if (equalnocase(e, "base64")) {
    *out = transfer::base64;
  } else {
    return false;
  }
  return true;
}

// The decoded text of the part in UTF-8 as the MIME walk's parttext gives
// it: GMime converts from the declared charset, and text that is still no
// UTF-8 (no charset declared) is read as windows-1252, or as ISO-8859-1
// where windows-1252 has no character.  false where GMime's converter
// would meet a byte its charset does not have.
// *text is t itself or *out.
bool toutf8(std::string_view t, charset cs, std::string* out, std::string_view* text) {
  if (std::memchr(t.data(), 0, t.size()) != nullptr) return false;  // GMime's text ends there
  *text = t;
  if (asciitext(t)) return true;
  switch (cs) {
    case charset::ascii:
    case charset::asciionly:
      return false;
    case charset::latin1:
    case charset::latin9:
    case charset::cp1252:
      break;
    case charset::utf8:
      return g_utf8_validate(t.data(), static_cast<gssize>(t.size()), nullptr);
    case charset::none:
      if (g_utf8_validate(t.data(), static_cast<gssize>(t.size()), nullptr)) return true;
      if (!frombytes(t, charset::cp1252, out) && !frombytes(t, charset::latin1, out)) return false;
      *text = *out;
      return true;
  }
  if (!frombytes(t, cs, out)) return false;
  *text = *out;
  return true;
}

}  // namespace

namespace {

struct field {
  std::string_view name;
  size_t from, to;  // the value: t[from, to), continuation lines included
  bool content;     // a Content- field
};

// The header block of t from `i` on, in printable ASCII, every field of the
// plain "Name: value" form; *i ends behind its empty line.  false for
// anything else, and for a block without an end.
bool headerblock(std::string_view t, size_t* i, std::vector<field>* fields) {
  for (;;) {
    const size_t nl = t.find('\n', *i);
    if (nl == std::string_view::npos) return false;  // no body: the parser decides
    std::string_view line = t.substr(*i, nl - *i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (char c : line) {
      if (!(c >= 0x20 && c <= 0x7E) && c != '\t') return false;
    }
    if (line.empty()) {
      *i = nl + 1;
      return true;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (fields->empty() || trimblanks(line).empty()) return false;
      fields->back().to = nl;
    } else {
      const size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) return false;
      const std::string_view name = line.substr(0, colon);
      if (name.find_first_of(" \t") != std::string_view::npos) return false;
      fields->push_back({name, *i + colon + 1, nl, startsnocase(name, 0, "content-")});
    }
    *i = nl + 1;
  }
}

// What the Content- fields of a header block say; text/plain without a
// transfer encoding when there are none.
struct shape {
  kind k = kind::plain;
  charset cs = charset::none;
  transfer te = transfer::identity;
  std::string_view boundary;
};

// "inline", alone or with parameters: a part shown as text.
bool inlinedisposition(std::string_view v) noexcept {
  v = trimblanks(v);
  if (v.size() < 6 || !equalnocase(v.substr(0, 6), "inline")) return false;
  v.remove_prefix(6);
  v = trimblanks(v);
  return v.empty() || v.front() == ';';
}

bool shapeof(std::string_view t, const std::vector<field>& fields, shape* sh) {
  bool type = false;
  bool encoding = false;
  bool disposition = false;
  for (const field& f : fields) {
    const std::string_view value = t.substr(f.from, f.to - f.from);
    if (value.find("=?") != std::string_view::npos) return false;  // encoded words
    if (!f.content) continue;
    if (equalnocase(f.name, "content-type")) {
      if (type || !contenttype(value, &sh->k, &sh->cs, &sh->boundary)) return false;
      type = true;
    } else if (equalnocase(f.name, "content-transfer-encoding")) {
      if (encoding || !transferof(value, &sh->te)) return false;
      encoding = true;
    } else if (equalnocase(f.name, "content-disposition")) {
      // Only an attachment with a file name is no text to the MIME walk.
      if (disposition || !inlinedisposition(value)) return false;
      disposition = true;
    }
  }
  return true;
}

// One text part's content, decoded and in UTF-8: the content itself when
// nothing changed it, else a text of its own.
struct leaf {
  bool html = false;
  bool owned = false;
  std::string store;
  std::string_view view;
  std::string_view text() const noexcept { return owned ? std::string_view(store) : view; }
};

bool readleaf(std::string_view content, const shape& sh, leaf* out) {
  out->html = sh.k == kind::html;
  std::string decoded;
  std::string_view body = content;
  if (sh.te == transfer::quoted) {
    if (!quoteddecode(content, &decoded)) return false;
    body = decoded;
  } else if (sh.te == transfer::base64) {
    if (!base64decode(content, &decoded)) return false;
    body = decoded;
  }
  std::string_view text;
  if (!toutf8(body, sh.cs, &out->store, &text)) return false;
  if (text.data() == content.data()) {
    out->view = content;
  } else {
    if (text.data() == decoded.data()) out->store = std::move(decoded);
    out->owned = true;
  }
  return true;
}

// Most parts a multipart read here may have.
constexpr size_t kMaxLeaves = 32;

// The text parts of a multipart body with boundary b: every line that
// begins with "--b" is "--b" or, once and last, "--b--", the first of them
// opens the first part, and each part is text of a shape read here.  The
// text before the first and after the last delimiter is no part's.
bool multipartleaves(std::string_view body, std::string_view b, std::vector<leaf>* leaves) {
  std::vector<size_t> starts;  // behind each part's delimiter line
  std::vector<size_t> limits;  // the next delimiter line's start
  bool closed = false;
  size_t i = 0;
  while (i < body.size()) {
    const size_t nl = body.find('\n', i);
    const size_t lineend = nl == std::string_view::npos ? body.size() : nl;
    std::string_view line = body.substr(i, lineend - i);
    // A line that does not begin with "--" and the boundary is text, as a
    // signature's "-- " is; one that does is a delimiter, exactly.
    if (line.size() >= 2 + b.size() && line[0] == '-' && line[1] == '-' && line.substr(2, b.size()) == b) {
      if (line.back() == '\r') line.remove_suffix(1);
      if (closed) return false;
      const std::string_view tail = line.substr(2 + b.size());
      if (!tail.empty() && tail != "--") return false;
      if (!starts.empty()) limits.push_back(i);
      if (tail == "--") {
        closed = true;
      } else {
        if (starts.size() == kMaxLeaves) return false;
        starts.push_back(nl == std::string_view::npos ? body.size() : nl + 1);
      }
    }
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  if (!closed || starts.empty()) return false;
  for (size_t k = 0; k < starts.size(); ++k) {
    // The part's header and content, and the line break before the
    // delimiter, which belongs to the delimiter.
    const std::string_view area = body.substr(starts[k], limits[k] - starts[k]);
    size_t end = area.size();
    if (end > 0 && area[end - 1] == '\n') --end;
    if (end > 0 && area[end - 1] == '\r') --end;
    std::vector<field> fields;
    size_t at = 0;
    if (!headerblock(area, &at, &fields) || at > end) return false;
    shape sh;
    if (!shapeof(area, fields, &sh) || sh.k == kind::multipart) return false;
    leaves->emplace_back();
    if (!readleaf(area.substr(at, end - at), sh, &leaves->back())) return false;
  }
  return true;
}

}  // namespace

bool directwords(std::string_view t, wordcutter& cut) {
  const mimewords_options& o = cut.options();
  std::vector<field> fields;
  size_t i = 0;
  if (!headerblock(t, &i, &fields) || fields.empty()) return false;
  shape sh;
  if (!shapeof(t, fields, &sh)) return false;
  const std::string_view raw = t.substr(i);
  if (raw.size() > cut.budget && sh.te == transfer::identity) return false;
  std::vector<leaf> leaves;
  if (sh.k == kind::multipart) {
    if (sh.te != transfer::identity || !multipartleaves(raw, sh.boundary, &leaves)) return false;
  } else {
    leaves.emplace_back();
    if (!readleaf(raw, sh, &leaves.back())) return false;
  }
  size_t total = 0;
  for (const leaf& l : leaves) total += l.text().size();
  if (total > cut.budget) return false;

  if (o.headers) {
    std::string prefix;
    for (const field& f : fields) {
      // The parser gives the Content- fields to the body part, whose header
      // fields are not read.
      if (f.content) continue;
      cut.field(f.name, t.substr(f.from, f.to - f.from));
      if (!mimewords_fieldprefix(f.name, o, &prefix)) continue;
      cut.text(t.substr(f.from, f.to - f.from), prefix);
    }
  }
  for (const leaf& l : leaves) {
    cut.budget -= l.text().size();
    if (l.html) {
      cut.text(htmltext(l.text(), cut), {});
    } else {
      cut.text(l.text(), {});
    }
  }
  return true;
}
