#include "mail/word_cutter.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lib/buffer_scan.h"
#include "lib/token_class.h"
#include "mail/ascii_scan.h"
#include "mail/gobject_refs.h"

const char* const mimewords_fields[] = {"subject", "from",     "reply-to",   "to",
                                        "cc",      "x-mailer", "user-agent", nullptr};

namespace {

gunichar decode(std::string_view t, std::size_t* pos) noexcept {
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
  *pos = static_cast<std::size_t>(g_utf8_next_char(t.data() + *pos) - t.data());
  return c;
}

bool wordchar(gunichar c) noexcept {
  if (c < 0x80) return g_ascii_isalnum(static_cast<char>(c)) || c == '$' || c == '\'' || c == '-';
  return g_unichar_isalnum(c) || g_unichar_ismark(c);
}

bool hostchar(char c) noexcept { return g_ascii_isalnum(c) || c == '.' || c == '-'; }

// The host name or address starting at t[from], without dots at its ends.
std::string_view hostrun(std::string_view t, std::size_t from) noexcept {
  std::size_t end = from;
  while (end < t.size() && hostchar(t[end])) ++end;
  std::string_view run = t.substr(from, end - from);
  while (!run.empty() && (run.front() == '.' || run.front() == '-')) run.remove_prefix(1);
  while (!run.empty() && (run.back() == '.' || run.back() == '-')) run.remove_suffix(1);
  return run;
}

// "a.b.c" of an IPv4 address "a.b.c.d"; empty for anything else.
std::string_view ipv4net(std::string_view run) noexcept {
  int parts = 0;
  std::size_t lastdot = 0;
  std::size_t k = 0;
  while (k <= run.size()) {
    std::size_t e = k;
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

std::string_view lastlabels(std::string_view host, int n) noexcept {
  std::size_t at = host.size();
  for (int k = 0; k < n; ++k) {
    const std::size_t dot = host.rfind('.', at == 0 ? 0 : at - 1);
    if (dot == std::string_view::npos || at == 0) return host;
    at = dot;
  }
  return host.substr(at + 1);
}

}  // namespace

namespace {

// Where runs of ASCII bytes of one kind end, in one text: word bytes, or
// separators (ASCII, not word bytes).  Any byte from 0x80 on ends either
// run: it is decoded one character at a time.  The text is classed sixteen
// bytes at a time and a block's classes kept, so that the short words and
// gaps of text are found in the block by shifts, not classed again.
class asciiruns {
 public:
  explicit asciiruns(std::string_view t) noexcept
      : p_(reinterpret_cast<const unsigned char*>(t.data())), n_(t.size()) {}

  // The end of the run of word bytes (`words`) or of separators from `i`.
  std::size_t end(std::size_t i, bool words) noexcept {
    while (i < n_) {
      if (i < base_ || i >= base_ + 16) {
        if (i + 16 > n_) break;
        base_ = i;
        word_ = tokenclass_mask16(p_ + i);
        high_ = tokenclass_high16(p_ + i);
      }
      const uint32_t stop = (words ? ~word_ & 0xFFFFu : (word_ | high_)) >> (i - base_);
      if (stop != 0) return i + static_cast<std::size_t>(__builtin_ctz(stop));
      i = base_ + 16;
    }
    for (; i < n_; ++i) {
      const unsigned char b = p_[i];
      if (b >= 0x80 || (kTokenClass[b] != 0) != words) break;
    }
    return i;
  }

 private:
  const unsigned char* p_;
  std::size_t n_;
  std::size_t base_ = static_cast<std::size_t>(-1) / 2;  // no block classed yet
  uint32_t word_ = 0;
  uint32_t high_ = 0;
};

}  // namespace

// Cuts UTF-8 text (invalid bytes separate words) into words, each with
// `prefix` in front; pairs only for unprefixed text.  ASCII, most of any
// text, goes by runs classed in blocks; other characters are decoded.
void wordcutter::text(std::string_view t, std::string_view prefix) {
  previous_.clear();
  before_.clear();
  if (o_.evidence && prefix.empty()) textlinks(t);
  asciiruns runs(t);
  std::size_t i = 0;
  while (i < t.size()) {
    i = runs.end(i, false);
    if (i >= t.size()) break;
    // A word starts here, or this is a character that separates words.
    std::size_t start = i;
    std::size_t end = i;
    for (;;) {
      end = runs.end(end, true);
      if (end >= t.size() || static_cast<unsigned char>(t[end]) < 0x80) break;
      std::size_t next = end;
      if (!wordchar(decode(t, &next))) break;
      end = next;
    }
    if (end == start) {
      decode(t, &i);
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
void wordcutter::field(std::string_view name, std::string_view value) {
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
    if (name.size() != std::strlen(f.field) || g_ascii_strncasecmp(name.data(), f.field, name.size()) != 0) {
      continue;
    }
    for (std::size_t at = value.find('@'); at != std::string_view::npos; at = value.find('@', at + 1)) {
      domain(f.prefix, hostrun(value, at + 1));
    }
    return;
  }
  if (name.size() != 8 || g_ascii_strncasecmp(name.data(), "received", 8) != 0) return;
  std::size_t i = 0;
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
void wordcutter::linkdomain(std::string_view host) {
  if (!o_.evidence || host.empty()) return;
  std::string low(host);
  for (char& c : low) c = g_ascii_tolower(c);
  const std::string_view two = lastlabels(low, 2);
  if (two.find('.') != std::string_view::npos) token("url-domain:", two);
}

// One finished token (a host, a type) with its prefix, no bounds but the
// dictionary's.
void wordcutter::token(std::string_view prefix, std::string_view t) {
  if (t.empty()) return;
  std::string& w = scratch_;
  w.assign(prefix);
  w.append(t.substr(0, std::min<std::size_t>(t.size(), 200)));
  fold(&w, prefix.size());
  emit(w);
}

void wordcutter::fold(std::string* w, std::size_t from) const {
  if (!o_.lowercase) return;
  bool ascii = true;
  for (std::size_t k = from; k < w->size(); ++k) {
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

void wordcutter::word(std::string_view raw, std::string_view prefix) {
  if (raw.size() < o_.minlength || raw.size() > o_.maxlength || raw.empty()) {
    previous_.clear();
    return;
  }
  if (prefix.empty() && !o_.lowercase && !o_.pairs && !o_.skippairs) {
    sink_(context_, raw.data(), std::min<std::size_t>(raw.size(), QVAE_WORD_MAX));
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

void wordcutter::emit(const std::string& w) {
  if (w.empty()) return;
  sink_(context_, w.data(), std::min<std::size_t>(w.size(), QVAE_WORD_MAX));
}

// The domain in lower case, and its last two labels when longer.
void wordcutter::domain(const char* prefix, std::string_view d) {
  if (d.find('.') == std::string_view::npos) return;
  std::string low(d);
  for (char& c : low) c = g_ascii_tolower(c);
  token(prefix, low);
  const std::string_view two = lastlabels(low, 2);
  if (two.size() < low.size()) token(prefix, two);
}

// The hosts of the links written out in text ("http://host/...").
void wordcutter::textlinks(std::string_view t) {
  for (std::size_t at = t.find("://"); at != std::string_view::npos; at = t.find("://", at + 3)) {
    std::size_t s = at;
    while (s > 0 && g_ascii_isalpha(t[s - 1])) --s;
    if (s == at) continue;
    const std::string_view host = hostrun(t, at + 3);
    linkdomain(host);
  }
}

bool mimewords_fieldprefix(std::string_view name, const mimewords_options& o, std::string* prefix) {
  const char* selected = nullptr;
  for (const char* const* f = mimewords_fields; *f != nullptr && selected == nullptr; ++f) {
    if (equalnocase(name, *f)) selected = *f;
  }
  if (selected == nullptr && !o.otherheaders) return false;
  prefix->assign(selected != nullptr ? selected : "head");
  *prefix += ':';
  return true;
}
