#include "mail/direct_words.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mail/ascii_scan.h"

// Most mail is still one text/plain part without a transfer encoding, in
// printable ASCII, its header fields of the plain "Name: value" form.  Such
// a mail gives the same words read directly as through the parser: the
// charset conversion is the identity on ASCII, and unfolding only turns line
// breaks into blanks, which separate words anyway.  Reading it directly
// skips building GMime's objects, most of the cost of a mail.  Anything
// else, however harmless it may be, goes to the parser.

namespace {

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

}  // namespace

bool directwords(std::string_view t, wordcutter& cut) {
  const mimewords_options& o = cut.options();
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
      if (!mimewords_fieldprefix(f.name, o, &prefix)) continue;
      cut.text(t.substr(f.from, f.to - f.from), prefix);
    }
  }
  cut.budget -= body.size();
  cut.text(body, {});
  return true;
}
