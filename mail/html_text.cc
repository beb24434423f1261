/*
 * Turns an HTML part into plain text in one forward scan: htmltext walks the bytes, skips comments
 * and the contents of script and style, puts a blank for each tag that is not inline, and decodes
 * entities through entity. When the cutter's options ask for links, attribute pulls each tag's
 * href and src values, urlhost cuts them to a host, and the host goes to the cutter as a "url:"
 * token and to linkdomain. Inline tags such as b or span add nothing, so the letters on both sides
 * stay one word.
 */
#include "mail/html_text.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mail/ascii_scan.h"

namespace {

// g_unichar_to_utf8 writes at most six bytes, so eight bytes of room always suffice.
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
  // The ';' must lie within ten bytes of the '&', so a name holds at most nine bytes; "&amp;" at 0
  // has semi 4 and consumes 5.
  if (semi == std::string_view::npos || semi - at > 10) return 0;
  const std::string_view name = t.substr(at + 1, semi - at - 1);
  if (name.size() >= 2 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    // Copied into its own string so that strtoul stops at the name's end and never reads on past
    // the ';'.
    const std::string digits(name.substr(hex ? 2 : 1));
    if (digits.empty()) return 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    // Any byte that is not a digit of the base stops strtoul early and rejects the whole entity.
    if (end == nullptr || *end != '\0') return 0;
    // Zero, values past U+10FFFF and values GLib rejects, such as surrogates, become a blank;
    // "&#x41;" gives 'A' and consumes 6 bytes.
    appendutf8(out, v > 0 && v < 0x110000 && g_unichar_validate(static_cast<gunichar>(v))
                        ? static_cast<gunichar>(v)
                        : ' ');
    return semi - at + 1;
  }
  static const struct {
    const char* name;
    gunichar c;
  } named[] = {{"amp", '&'},     {"lt", '<'},      {"gt", '>'},      {"quot", '"'},    {"apos", '\''},
               {"nbsp", ' '},    {"copy", 0xA9},   {"reg", 0xAE},    {"euro", 0x20AC}, {"pound", 0xA3},
               {"eacute", 0xE9}, {"egrave", 0xE8}, {"agrave", 0xE0}, {"uuml", 0xFC},   {"ouml", 0xF6},
               {"auml", 0xE4},   {"szlig", 0xDF},  {"ccedil", 0xE7}, {"ntilde", 0xF1}, {"trade", 0x2122}};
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
  // A match counts only at the tag's start or after whitespace, so "data-href" is not taken for
  // "href".
  for (size_t i = findnocase(tag, 0, name); i != std::string_view::npos; i = findnocase(tag, i + 1, name)) {
    if (i > 0 && !g_ascii_isspace(tag[i - 1])) continue;
    size_t k = i + name.size();
    while (k < tag.size() && g_ascii_isspace(tag[k])) ++k;
    if (k >= tag.size() || tag[k] != '=') continue;
    ++k;
    while (k < tag.size() && g_ascii_isspace(tag[k])) ++k;
    if (k >= tag.size()) return {};
    if (tag[k] == '"' || tag[k] == '\'') {
      const size_t close = tag.find(tag[k], k + 1);
      // An unclosed quote gives the rest of the tag as the value.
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
  // A leading '/' is skipped, so a closing tag such as "</b>" is inline too.
  size_t k = tag.size() > 0 && tag[0] == '/' ? 1 : 0;
  size_t e = k;
  while (e < tag.size() && g_ascii_isalnum(tag[e])) ++e;
  const std::string_view name = tag.substr(k, e - k);
  for (const char* n :
       {"b", "i", "u", "font", "span", "a", "em", "strong", "small", "big", "s", "sup", "sub"}) {
    if (name.size() == std::strlen(n) && g_ascii_strncasecmp(name.data(), n, name.size()) == 0) return true;
  }
  return false;
}

}  // namespace

std::string htmltext(std::string_view h, wordcutter& cut) {
  const mimewords_options& o = cut.options();
  std::string out;
  out.reserve(h.size() / 2);
  size_t i = 0;
  while (i < h.size()) {
    const char c = h[i];
    if (c == '<') {
      if (startsnocase(h, i, "<!--")) {
        const size_t e = h.find("-->", i + 4);
        // An unclosed comment drops the rest of the document.
        i = e == std::string_view::npos ? h.size() : e + 3;
        continue;
      }
      const size_t e = h.find('>', i + 1);
      if (e == std::string_view::npos) break;  // an unclosed tag ends the text
      const std::string_view tag = h.substr(i + 1, e - i - 1);
      for (std::string_view skip : {"script", "style"}) {
        if (startsnocase(tag, 0, skip)) {
          const std::string close = "</" + std::string(skip);
          // The closing tag itself is read on the next pass as an ordinary tag; without one, the
          // rest of the document is dropped.
          const size_t ce = findnocase(h, e + 1, close);
          i = ce == std::string_view::npos ? h.size() : ce;
          goto next;
        }
      }
      if (o.links) {
        // Both attributes are looked up on every tag, closing tags included.
        for (std::string_view a : {"href", "src"}) {
          const std::string_view host = urlhost(attribute(tag, a));
          if (!host.empty()) cut.token("url:", host);
          cut.linkdomain(host);
        }
      }
      // "w<b>or</b>d" gives "word", while "a<br>b" gives "a b".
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
    // An '&' that starts no known entity is kept as an ordinary byte.
    out += c;
    ++i;
  }
  return out;
}
