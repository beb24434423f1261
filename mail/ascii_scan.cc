/*
 * Case-blind ASCII matching and trimming over string views, with no copies: findnocase scans for
 * candidates and confirms each through startsnocase, and trimblanks returns a narrowed view of its
 * argument.
 */
#include "mail/ascii_scan.h"

#include <glib.h>

bool startsnocase(std::string_view t, std::size_t at, std::string_view what) noexcept {
  // Assumes at <= t.size(); the size check keeps the comparison inside t, whose bytes need not end
  // in a NUL.
  if (t.size() - at < what.size()) return false;
  return g_ascii_strncasecmp(t.data() + at, what.data(), what.size()) == 0;
}

std::size_t findnocase(std::string_view t, std::size_t from, std::string_view what) noexcept {
  // An empty what matches at from itself: from 3 in a 3-byte view gives 3.
  if (what.empty()) return from <= t.size() ? from : std::string_view::npos;
  // Most bytes differ from the first one sought in either case: they are
  // passed over without a call.
  const char lo = g_ascii_tolower(what[0]);
  const char up = g_ascii_toupper(what[0]);
  for (std::size_t i = from; i + what.size() <= t.size(); ++i) {
    if ((t[i] == lo || t[i] == up) && startsnocase(t, i, what)) return i;
  }
  return std::string_view::npos;
}

bool equalnocase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimblanks(std::string_view v) noexcept {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n')) {
    v.remove_prefix(1);
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}
