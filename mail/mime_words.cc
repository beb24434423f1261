#include "mail/mime_words.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <mutex>

#include "lib/buffer.h"
#include "lib/buffer_scan.h"

const char* const mimewords_fields[] = {"subject", "from", "reply-to", "to", "cc",
                                        "x-mailer", "user-agent", nullptr};

namespace {

std::once_flag gmime_once;

// A charset's conversion module (glibc's gconv) is loaded when a converter
// from it is opened and unloaded when the last one closes, and GMime opens
// and closes one for every part and header it converts: without a converter
// kept open, each mail mapped and unmapped its charsets' modules again.
// One converter for each charset of most mail stays open for the life of
// the process (opened by mimewords_init); conversions are the same either
// way.  Rarer charsets are not kept: each kept converter holds about 32 KB
// of buffers and its module's pages, and keeping every charset met cost
// about 0.9 MB of peak memory on the sample corpus for no measurable gain.
// US-ASCII needs no module; WINDOWS-1252 is also the fallback of text that
// is no UTF-8 (parttext).
constexpr const char* kPinnedCharsets[] = {"ISO-8859-1", "WINDOWS-1252", "ISO-8859-15"};
GIConv pinned[std::size(kPinnedCharsets)];

// Owns one GObject reference.
template <typename T>
struct gref {
  T* p = nullptr;
  explicit gref(T* q) noexcept : p(q) {}
  gref(const gref&) = delete;
  gref& operator=(const gref&) = delete;
  ~gref() {
    if (p != nullptr) g_object_unref(p);
  }
};

// Owns one g_malloc'd string.
struct gstr {
  char* p = nullptr;
  explicit gstr(char* q) noexcept : p(q) {}
  gstr(const gstr&) = delete;
  gstr& operator=(const gstr&) = delete;
  ~gstr() { g_free(p); }
};

// Words as they are found: bounds, case, prefix and pairs applied, then
// handed to the sink.
class cutter {
 public:
  cutter(const mimewords_options& o, wordsink sink, void* context) noexcept
      : o_(o), sink_(sink), context_(context) {}

  // Cuts UTF-8 text (invalid bytes separate words) into words, each with
  // `prefix` in front; pairs only for unprefixed text.
  void text(std::string_view t, std::string_view prefix) {
    previous_.clear();
    before_.clear();
    if (o_.evidence && prefix.empty()) textlinks(t);
    size_t i = 0;
    while (i < t.size()) {
      // A word starts here, or this is a separator.  ASCII, most of any
      // text, is told by a table without decoding.
      size_t start = i;
      size_t end = i;
      while (end < t.size()) {
        const unsigned char b = static_cast<unsigned char>(t[end]);
        if (b < 0x80) {
          if (!kAsciiWord[b]) break;
          ++end;
          continue;
        }
        size_t next = end;
        const gunichar c = decode(t, &next);
        if (!wordchar(c)) break;
        end = next;
      }
      if (end == start) {
        size_t next = i;
        decode(t, &next);
        i = next;
        continue;
      }
      i = end;
      // Inner '-' and '\'' only: trim them from both ends.
      while (start < end && (t[start] == '-' || t[start] == '\'')) ++start;
      while (end > start && (t[end - 1] == '-' || t[end - 1] == '\'')) --end;
      word(t.substr(start, end - start), prefix);
    }
    previous_.clear();
    before_.clear();
  }

  // The evidence of one header field (mimewords_options::evidence).
  void field(std::string_view name, std::string_view value) {
    if (!o_.evidence) return;
    static constexpr struct {
      const char* field;
      const char* prefix;
    } kAddressFields[] = {{"from", "from-domain:"},
                          {"reply-to", "reply-to-domain:"},
                          {"return-path", "return-path-domain:"},
                          {"sender", "sender-domain:"},
                          {"message-id", "message-id-domain:"}};
    for (const auto& f : kAddressFields) {
      if (name.size() != std::strlen(f.field) ||
          g_ascii_strncasecmp(name.data(), f.field, name.size()) != 0) {
        continue;
      }
      for (size_t at = value.find('@'); at != std::string_view::npos; at = value.find('@', at + 1)) {
        domain(f.prefix, hostrun(value, at + 1));
      }
      return;
    }
    if (name.size() != 8 || g_ascii_strncasecmp(name.data(), "received", 8) != 0) return;
    size_t i = 0;
    while (i < value.size()) {
      if (!hostchar(value[i])) {
        ++i;
        continue;
      }
      const std::string_view run = hostrun(value, i);
      i += run.size();
      if (run.empty()) {
        ++i;
        continue;
      }
      if (const std::string_view net = ipv4net(run); !net.empty()) {
        token("received-ip:", net);
      } else if (run.find('.') != std::string_view::npos &&
                 std::any_of(run.begin(), run.end(), [](char c) { return g_ascii_isalpha(c); })) {
        domain("received-domain:", run);
      }
    }
  }

  // A link's host, as "url-domain:" + its last two labels.
  void linkdomain(std::string_view host) {
    if (!o_.evidence || host.empty()) return;
    std::string low(host);
    for (char& c : low) c = g_ascii_tolower(c);
    const std::string_view two = lastlabels(low, 2);
    if (two.find('.') != std::string_view::npos) token("url-domain:", two);
  }

  // One finished token (a host, a type) with its prefix, no bounds but the
  // dictionary's.
  void token(std::string_view prefix, std::string_view t) {
    if (t.empty()) return;
    std::string& w = scratch_;
    w.assign(prefix);
    w.append(t.substr(0, std::min<size_t>(t.size(), 200)));
    fold(&w, prefix.size());
    emit(w);
  }

  size_t budget = kMimeMaxText;  // decoded text still to read

 private:
  // wordchar() of every ASCII character.
  static constexpr auto kAsciiWord = [] {
    std::array<bool, 128> a{};
    for (int c = 0; c < 128; ++c) {
      a[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '$' ||
             c == '\'' || c == '-';
    }
    return a;
  }();

  static gunichar decode(std::string_view t, size_t* pos) noexcept {
    const unsigned char b = static_cast<unsigned char>(t[*pos]);
    if (b < 0x80) {
      ++*pos;
      return b;
    }
    const gunichar c = g_utf8_get_char_validated(t.data() + *pos, static_cast<gssize>(t.size() - *pos));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++*pos;
      return 0;
    }
    *pos = static_cast<size_t>(g_utf8_next_char(t.data() + *pos) - t.data());
    return c;
  }

  static bool wordchar(gunichar c) noexcept {
    if (c < 0x80) return g_ascii_isalnum(static_cast<char>(c)) || c == '$' || c == '\'' || c == '-';
    return g_unichar_isalnum(c) || g_unichar_ismark(c);
  }

  void fold(std::string* w, size_t from) const {
    if (!o_.lowercase) return;
    bool ascii = true;
    for (size_t k = from; k < w->size(); ++k) {
      const unsigned char b = static_cast<unsigned char>((*w)[k]);
      if (b >= 0x80) {
        ascii = false;
        break;
      }
      (*w)[k] = static_cast<char>(g_ascii_tolower(static_cast<char>(b)));
    }
    if (ascii) return;
    gstr low(g_utf8_strdown(w->data() + from, static_cast<gssize>(w->size() - from)));
    if (low.p != nullptr) w->replace(from, std::string::npos, low.p);
  }

  void word(std::string_view raw, std::string_view prefix) {
    if (raw.size() < o_.minlength || raw.size() > o_.maxlength || raw.empty()) {
      previous_.clear();
      return;
    }
    if (prefix.empty() && !o_.lowercase && !o_.pairs && !o_.skippairs) {
      sink_(context_, raw.data(), std::min<size_t>(raw.size(), QVAE_WORD_MAX));
      return;
    }
    // Built in a buffer kept from word to word: no allocation per word.
    std::string& w = scratch_;
    w.assign(prefix);
    w.append(raw);
    fold(&w, prefix.size());
    emit(w);
    if ((o_.pairs || o_.skippairs) && prefix.empty()) {
      if (o_.pairs && !previous_.empty()) emit(previous_ + " " + w);
      if (o_.skippairs && !before_.empty()) emit(before_ + " * " + w);
      before_ = previous_;
      previous_ = w;
    }
  }

  void emit(const std::string& w) {
    if (w.empty()) return;
    sink_(context_, w.data(), std::min<size_t>(w.size(), QVAE_WORD_MAX));
  }

  static bool hostchar(char c) noexcept { return g_ascii_isalnum(c) || c == '.' || c == '-'; }

  // The host name or address starting at t[from], without dots at its ends.
  static std::string_view hostrun(std::string_view t, size_t from) noexcept {
    size_t end = from;
    while (end < t.size() && hostchar(t[end])) ++end;
    std::string_view run = t.substr(from, end - from);
    while (!run.empty() && (run.front() == '.' || run.front() == '-')) run.remove_prefix(1);
    while (!run.empty() && (run.back() == '.' || run.back() == '-')) run.remove_suffix(1);
    return run;
  }

  // "a.b.c" of an IPv4 address "a.b.c.d"; empty for anything else.
  static std::string_view ipv4net(std::string_view run) noexcept {
    int parts = 0;
    size_t lastdot = 0;
    size_t k = 0;
    while (k <= run.size()) {
      size_t e = k;
      while (e < run.size() && g_ascii_isdigit(run[e])) ++e;
      if (e == k || e - k > 3) return {};
      ++parts;
      if (e == run.size()) break;
      if (run[e] != '.') return {};
      lastdot = e;
      k = e + 1;
    }
    return parts == 4 ? run.substr(0, lastdot) : std::string_view{};
  }

  static std::string_view lastlabels(std::string_view host, int n) noexcept {
    size_t at = host.size();
    for (int k = 0; k < n; ++k) {
      const size_t dot = host.rfind('.', at == 0 ? 0 : at - 1);
      if (dot == std::string_view::npos || at == 0) return host;
      at = dot;
    }
    return host.substr(at + 1);
  }

  // The domain in lower case, and its last two labels when longer.
  void domain(const char* prefix, std::string_view d) {
    if (d.find('.') == std::string_view::npos) return;
    std::string low(d);
    for (char& c : low) c = g_ascii_tolower(c);
    token(prefix, low);
    const std::string_view two = lastlabels(low, 2);
    if (two.size() < low.size()) token(prefix, two);
  }

  // The hosts of the links written out in text ("http://host/...").
  void textlinks(std::string_view t) {
    for (size_t at = t.find("://"); at != std::string_view::npos; at = t.find("://", at + 3)) {
      size_t s = at;
      while (s > 0 && g_ascii_isalpha(t[s - 1])) --s;
      if (s == at) continue;
      const std::string_view host = hostrun(t, at + 3);
      linkdomain(host);
    }
  }

  const mimewords_options& o_;
  wordsink sink_;
  void* context_;
  std::string previous_;
  std::string before_;  // the word before previous_
  std::string scratch_;
};

// ---- HTML --------------------------------------------------------------------------

bool startsnocase(std::string_view t, size_t at, std::string_view what) noexcept {
  if (t.size() - at < what.size()) return false;
  return g_ascii_strncasecmp(t.data() + at, what.data(), what.size()) == 0;
}

size_t findnocase(std::string_view t, size_t from, std::string_view what) noexcept {
  if (what.empty()) return from <= t.size() ? from : std::string_view::npos;
  // Most bytes differ from the first one sought in either case: they are
  // passed over without a call.
  const char lo = g_ascii_tolower(what[0]);
  const char up = g_ascii_toupper(what[0]);
  for (size_t i = from; i + what.size() <= t.size(); ++i) {
    if ((t[i] == lo || t[i] == up) && startsnocase(t, i, what)) return i;
  }
  return std::string_view::npos;
}

void appendutf8(std::string* out, gunichar c) {
  char b[8];
  const int n = g_unichar_to_utf8(c, b);
  out->append(b, static_cast<size_t>(n));
}

// Decodes the entity at t[at] ('&'); returns the bytes consumed (0: not an
// entity, the '&' stays as it is).
size_t entity(std::string_view t, size_t at, std::string* out) {
  // Sought among the next bytes only: a run of '&' with no ';' behind them
  // would otherwise be searched to its end once per '&'.
  const size_t semi = t.substr(0, std::min(t.size(), at + 11)).find(';', at);
  if (semi == std::string_view::npos || semi - at > 10) return 0;
  const std::string_view name = t.substr(at + 1, semi - at - 1);
  if (name.size() >= 2 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string digits(name.substr(hex ? 2 : 1));
    if (digits.empty()) return 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    if (end == nullptr || *end != '\0') return 0;
    appendutf8(out, v > 0 && v < 0x110000 && g_unichar_validate(static_cast<gunichar>(v))
                        ? static_cast<gunichar>(v)
                        : ' ');
    return semi - at + 1;
  }
  static const struct {
    const char* name;
    gunichar c;
  } named[] = {{"amp", '&'},     {"lt", '<'},      {"gt", '>'},      {"quot", '"'},
               {"apos", '\''},   {"nbsp", ' '},    {"copy", 0xA9},   {"reg", 0xAE},
               {"euro", 0x20AC}, {"pound", 0xA3},  {"eacute", 0xE9}, {"egrave", 0xE8},
               {"agrave", 0xE0}, {"uuml", 0xFC},   {"ouml", 0xF6},   {"auml", 0xE4},
               {"szlig", 0xDF},  {"ccedil", 0xE7}, {"ntilde", 0xF1}, {"trade", 0x2122}};
  for (const auto& e : named) {
    if (name == e.name) {
      appendutf8(out, e.c);
      return semi - at + 1;
    }
  }
  return 0;
}

// The host of a URL ("http://Host.Example:80/x" -> "host.example"); empty
// for a URL without one.
std::string_view urlhost(std::string_view url) noexcept {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  const size_t at = rest.find_first_of("@/?#");
  if (at != std::string_view::npos && rest[at] == '@') rest.remove_prefix(at + 1);
  const size_t stop = rest.find_first_of("/:?#\\ \t\r\n\"'>");
  return rest.substr(0, stop);
}

// The value of attribute `name` inside tag text (between '<' and '>').
std::string_view attribute(std::string_view tag, std::string_view name) noexcept {
  for (size_t i = findnocase(tag, 0, name); i != std::string_view::npos;
       i = findnocase(tag, i + 1, name)) {
    if (i > 0 && !g_ascii_isspace(tag[i - 1])) continue;
    size_t k = i + name.size();
    while (k < tag.size() && g_ascii_isspace(tag[k])) ++k;
    if (k >= tag.size() || tag[k] != '=') continue;
    ++k;
    while (k < tag.size() && g_ascii_isspace(tag[k])) ++k;
    if (k >= tag.size()) return {};
    if (tag[k] == '"' || tag[k] == '\'') {
      const size_t close = tag.find(tag[k], k + 1);
      return tag.substr(k + 1, close == std::string_view::npos ? std::string_view::npos : close - k - 1);
    }
    size_t e = k;
    while (e < tag.size() && !g_ascii_isspace(tag[e])) ++e;
    return tag.substr(k, e - k);
  }
  return {};
}

// Tags that sit inside a word's letters without ending it.
bool inlinetag(std::string_view tag) noexcept {
  size_t k = tag.size() > 0 && tag[0] == '/' ? 1 : 0;
  size_t e = k;
  while (e < tag.size() && g_ascii_isalnum(tag[e])) ++e;
  const std::string_view name = tag.substr(k, e - k);
  for (const char* n : {"b", "i", "u", "font", "span", "a", "em", "strong", "small", "big", "s", "sup", "sub"}) {
    if (name.size() == std::strlen(n) && g_ascii_strncasecmp(name.data(), n, name.size()) == 0) return true;
  }
  return false;
}

// The text of an HTML document, and its link hosts handed to the cutter.
std::string htmltext(std::string_view h, cutter& cut, const mimewords_options& o) {
  std::string out;
  out.reserve(h.size() / 2);
  size_t i = 0;
  while (i < h.size()) {
    const char c = h[i];
    if (c == '<') {
      if (startsnocase(h, i, "<!--")) {
        const size_t e = h.find("-->", i + 4);
        i = e == std::string_view::npos ? h.size() : e + 3;
        continue;
      }
      const size_t e = h.find('>', i + 1);
      if (e == std::string_view::npos) break;  // an unclosed tag ends the text
      const std::string_view tag = h.substr(i + 1, e - i - 1);
      for (std::string_view skip : {"script", "style"}) {
        if (startsnocase(tag, 0, skip)) {
          const std::string close = "</" + std::string(skip);
          const size_t ce = findnocase(h, e + 1, close);
          i = ce == std::string_view::npos ? h.size() : ce;
          goto next;
        }
      }
      if (o.links) {
        for (std::string_view a : {"href", "src"}) {
          const std::string_view host = urlhost(attribute(tag, a));
          if (!host.empty()) cut.token("url:", host);
          cut.linkdomain(host);
        }
      }
      if (!inlinetag(tag)) out += ' ';
      i = e + 1;
    next:
      continue;
    }
    if (c == '&') {
      const size_t n = entity(h, i, &out);
      if (n > 0) {
        i += n;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// ---- Parts ------------------------------------------------------------------------

// Text of a text part in UTF-8: transfer encoding undone, its charset
// converted; bytes that are no UTF-8 read as windows-1252.
std::string parttext(GMimePart* part) {
  gstr t(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
  if (t.p == nullptr) return {};
  std::string s(t.p);
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    gstr u(g_convert(s.data(), static_cast<gssize>(s.size()), "UTF-8", "WINDOWS-1252", nullptr,
                     nullptr, nullptr));
    if (u.p == nullptr) {
      u.p = g_convert(s.data(), static_cast<gssize>(s.size()), "UTF-8", "ISO-8859-1", nullptr,
                      nullptr, nullptr);
    }
    if (u.p != nullptr) s = u.p;
  }
  return s;
}

bool equalnocase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The prefix of a header field's words: its own name for the selected
// fields, "head" for the others.  false when the field is not read.
bool fieldprefix(std::string_view name, const mimewords_options& o, std::string* prefix) {
  const char* selected = nullptr;
  for (const char* const* f = mimewords_fields; *f != nullptr && selected == nullptr; ++f) {
    if (equalnocase(name, *f)) selected = *f;
  }
  if (selected == nullptr && !o.otherheaders) return false;
  prefix->assign(selected != nullptr ? selected : "head");
  *prefix += ':';
  return true;
}

struct walker {
  cutter& cut;
  const mimewords_options& o;
  int parts = 0;

  void headers(GMimeObject* object) {
    if (!o.headers) return;
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    if (list == nullptr) return;
    const int n = g_mime_header_list_get_count(list);
    for (int k = 0; k < n; ++k) {
      GMimeHeader* h = g_mime_header_list_get_header_at(list, k);
      const char* name = g_mime_header_get_name(h);
      const char* value = g_mime_header_get_value(h);
      if (name == nullptr || value == nullptr) continue;
      cut.field(name, value);
      std::string prefix;
      if (!fieldprefix(name, o, &prefix)) continue;
      std::string v(value);
      if (!g_utf8_validate(v.data(), static_cast<gssize>(v.size()), nullptr)) {
        gstr u(g_convert(v.data(), static_cast<gssize>(v.size()), "UTF-8", "WINDOWS-1252",
                         nullptr, nullptr, nullptr));
        if (u.p != nullptr) v = u.p;
      }
      cut.text(v, prefix);
    }
  }

  void message(GMimeMessage* m, int depth) {
    headers(GMIME_OBJECT(m));
    GMimeObject* body = g_mime_message_get_mime_part(m);
    if (body != nullptr) object(body, depth + 1);
  }

  void object(GMimeObject* obj, int depth) {
    if (obj == nullptr || depth > kMimeMaxDepth || ++parts > kMimeMaxParts) return;
    if (GMIME_IS_MULTIPART(obj)) {
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      const int n = g_mime_multipart_get_count(mp);
      for (int k = 0; k < n && parts <= kMimeMaxParts; ++k) {
        object(g_mime_multipart_get_part(mp, k), depth + 1);
      }
      return;
    }
    if (GMIME_IS_MESSAGE_PART(obj)) {
      GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
      if (m != nullptr) message(m, depth);
      return;
    }
    if (!GMIME_IS_PART(obj)) return;
    GMimePart* part = GMIME_PART(obj);
    GMimeContentType* type = g_mime_object_get_content_type(obj);
    const bool text = type != nullptr && g_mime_content_type_is_type(type, "text", "*");
    const bool attached = [&] {
      GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj);
      return d != nullptr && g_mime_content_disposition_is_attachment(d) &&
             g_mime_part_get_filename(part) != nullptr;
    }();
    if (text && GMIME_IS_TEXT_PART(obj) && !attached) {
      if (cut.budget == 0) return;
      std::string t = parttext(part);
      if (t.size() > cut.budget) t.resize(cut.budget);
      cut.budget -= t.size();
      if (g_mime_content_type_is_type(type, "text", "html")) t = htmltext(t, cut, o);
      cut.text(t, {});
      return;
    }
    if (type != nullptr) {
      gstr mime(g_mime_content_type_get_mime_type(type));
      if (mime.p != nullptr) cut.token("type:", mime.p);
    }
    if (const char* name = g_mime_part_get_filename(part); name != nullptr) {
      cut.text(name, "name:");
    }
  }
};

// ---- Mails of the simplest form ---------------------------------------------------

// Most mail is still one text/plain part without a transfer encoding, in
// printable ASCII, its header fields of the plain "Name: value" form.  Such
// a mail gives the same words read directly as through the parser: the
// charset conversion is the identity on ASCII, and unfolding only turns line
// breaks into blanks, which separate words anyway.  Reading it directly
// skips building GMime's objects, most of the cost of a mail.  Anything
// else, however harmless it may be, goes to the parser.

std::string_view trimblanks(std::string_view v) noexcept {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n')) {
    v.remove_prefix(1);
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

// A charset under which printable ASCII reads as itself.
bool asciicharset(std::string_view c) noexcept {
  if (equalnocase(c, "us-ascii") || equalnocase(c, "ascii") || equalnocase(c, "utf-8")) return true;
  for (std::string_view family : {"iso-8859-", "windows-125"}) {
    if (c.size() > family.size() && c.size() <= family.size() + 2 &&
        equalnocase(c.substr(0, family.size()), family)) {
      return std::all_of(c.begin() + static_cast<std::ptrdiff_t>(family.size()), c.end(),
                         [](char d) { return d >= '0' && d <= '9'; });
    }
  }
  return false;
}

// Only ASCII and no NUL (the parser's text ends at a NUL).
bool asciitext(std::string_view t) noexcept {
  if (std::memchr(t.data(), 0, t.size()) != nullptr) return false;
  // Eight bytes at a time: any high bit anywhere fails.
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

bool tokenchar(char c) noexcept {
  return g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '+';
}

// "text/plain", optionally with parameters of the form name=token or
// name="text", any charset among them one of asciicharset's.
bool plaintexttype(std::string_view v) noexcept {
  v = trimblanks(v);
  if (v.size() < 10 || !equalnocase(v.substr(0, 10), "text/plain")) return false;
  v.remove_prefix(10);
  for (;;) {
    v = trimblanks(v);
    if (v.empty()) return true;
    if (v.front() != ';') return false;
    v = trimblanks(v.substr(1));
    if (v.empty()) return true;
    size_t k = 0;
    while (k < v.size() && tokenchar(v[k])) ++k;
    const std::string_view name = v.substr(0, k);
    v = trimblanks(v.substr(k));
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
      k = 0;
      while (k < v.size() && tokenchar(v[k])) ++k;
      value = v.substr(0, k);
      v.remove_prefix(k);
    }
    if (value.empty()) return false;
    if (equalnocase(name, "charset") && !asciicharset(value)) return false;
  }
}

// Cuts `t` when it is a mail of the simplest form; false, with no word
// given, when it is not.
bool simplewords(std::string_view t, cutter& cut, const mimewords_options& o) {
  struct field {
    std::string_view name;
    size_t from, to;  // the value: t[from, to), continuation lines included
    bool content;     // a Content- field
  };
  std::vector<field> fields;
  size_t i = 0;
  for (;;) {
    const size_t nl = t.find('\n', i);
    if (nl == std::string_view::npos) return false;  // no body: the parser decides
    std::string_view line = t.substr(i, nl - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (char c : line) {
      if (!(c >= 0x20 && c <= 0x7E) && c != '\t') return false;
    }
    if (line.empty()) {
      i = nl + 1;
      break;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (fields.empty() || trimblanks(line).empty()) return false;
      fields.back().to = nl;
    } else {
      const size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) return false;
      const std::string_view name = line.substr(0, colon);
      if (name.find_first_of(" \t") != std::string_view::npos) return false;
      fields.push_back({name, i + colon + 1, nl, startsnocase(name, 0, "content-")});
    }
    i = nl + 1;
  }
  if (fields.empty()) return false;
  bool type = false;
  bool encoding = false;
  for (const field& f : fields) {
    const std::string_view value = t.substr(f.from, f.to - f.from);
    if (value.find("=?") != std::string_view::npos) return false;  // encoded words
    if (!f.content) continue;
    if (equalnocase(f.name, "content-type")) {
      if (type || !plaintexttype(value)) return false;
      type = true;
    } else if (equalnocase(f.name, "content-transfer-encoding")) {
      const std::string_view e = trimblanks(value);
      if (encoding || !(equalnocase(e, "7bit") || equalnocase(e, "8bit"))) return false;
      encoding = true;
    } else if (equalnocase(f.name, "content-disposition")) {
      return false;
    }
  }
  const std::string_view body = t.substr(i);
  if (body.size() > cut.budget) return false;
  if (!asciitext(body)) return false;

  if (o.headers) {
    std::string prefix;
    for (const field& f : fields) {
      // The parser gives the Content- fields to the body part, whose header
      // fields are not read.
      if (f.content) continue;
      cut.field(f.name, t.substr(f.from, f.to - f.from));
      if (!fieldprefix(f.name, o, &prefix)) continue;
      cut.text(t.substr(f.from, f.to - f.from), prefix);
    }
  }
  cut.budget -= body.size();
  cut.text(body, {});
  return true;
}

// Content types in the raw text: a bound on the work the parser may face.
int contenttypes(std::string_view t) noexcept {
  int n = 0;
  for (size_t i = findnocase(t, 0, "content-type:"); i != std::string_view::npos;
       i = findnocase(t, i + 13, "content-type:")) {
    if (++n > kMimeMaxParts) break;
  }
  return n;
}

// Lines that begin with "--": the parser opens a part at each boundary
// line, with or without a Content-Type of its own, so their number bounds
// the parts it builds (a part without a header is a part all the same).
int delimiterlines(std::string_view t) noexcept {
  int n = t.substr(0, 2) == "--" ? 1 : 0;
  for (size_t i = t.find("\n--"); i != std::string_view::npos && n <= kMimeMaxDelimiters;
       i = t.find("\n--", i + 3)) {
    ++n;
  }
  return n;
}

void plainwords(std::string_view text, wordsink sink, void* context) {
  bffr* b = bffr_create(static_cast<uint32_t>(text.size()) + 3);
  if (b == nullptr) return;
  for (char c : text) bffr_nextstor(b, c);
  bffr_reset(b);
  char word[QVAE_WORD_SIZE];
  for (getatoken(b, word); word[0] != '\0'; getatoken(b, word)) sink(context, word, std::strlen(word));
  bffr_destroy(&b);
}

}  // namespace

void mimewords_init() noexcept {
  std::call_once(gmime_once, [] {
    g_mime_init();
    // Header text in 8 bits without a declared charset: UTF-8 when it is
    // valid, else the charset most such mail was written in.
    static const char* fallback[] = {"UTF-8", "WINDOWS-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(g_mime_parser_options_get_default(), fallback);
    for (size_t k = 0; k < std::size(kPinnedCharsets); ++k) {
      pinned[k] = g_iconv_open("UTF-8", g_mime_charset_iconv_name(kPinnedCharsets[k]));
    }
  });
}

void mimewords_source(const void* arg, const char* text, std::size_t size, wordsink sink,
                      void* context) noexcept {
  static const mimewords_options defaults;
  const mimewords_options& o = arg != nullptr ? *static_cast<const mimewords_options*>(arg) : defaults;
  std::string_view t(text, size);
  // A mailbox's "From " separator line is no header: the parser would end
  // the header block on it.
  if (t.substr(0, 5) == "From ") {
    const size_t nl = t.find('\n');
    t.remove_prefix(nl == std::string_view::npos ? t.size() : nl + 1);
  }
  if (t.size() > kMimeMaxMail) {
    plainwords(t, sink, context);
    return;
  }
  try {
    mimewords_init();
    cutter cut(o, sink, context);
    if (o.direct && simplewords(t, cut, o)) return;
    if (contenttypes(t) > kMimeMaxParts || delimiterlines(t) > kMimeMaxDelimiters) {
      plainwords(t, sink, context);
      return;
    }
    gref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(t.data(), t.size()));
    gref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    g_mime_parser_set_format(parser.p, GMIME_FORMAT_MESSAGE);
    gref<GMimeMessage> message(g_mime_parser_construct_message(parser.p, nullptr));
    if (message.p == nullptr) {
      plainwords(t, sink, context);
      return;
    }
    walker w{cut, o};
    w.message(message.p, 0);
  } catch (...) {
    // std::bad_alloc from the word texts: the words so far stay counted.
  }
}

std::vector<std::string> mimewords(std::string_view mail, const mimewords_options& options) {
  std::vector<std::string> out;
  mimewords_source(
      &options, mail.data(), mail.size(),
      [](void* context, const char* word, std::size_t length) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(word, length);
      },
      &out);
  return out;
}
