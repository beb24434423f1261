/*
 * Parses a comma-separated list of host:port entries into normalised text, so one daemon written
 * two ways compares equal. It also ranks the entries for a mailbox by rendezvous hashing. An
 * entry's weight is an FNV-1a hash over the entry, a NUL and the mailbox, passed through a mixing
 * finaliser. The highest weight comes first, and equal weights fall back to the entry text.
 * rendezvous_first and rendezvous_order use the same rule, so order[0] is the entry
 * rendezvous_first returns.
 */
#include "lib/rendezvous.h"

#include <arpa/inet.h>

#include <algorithm>
#include <new>

namespace {

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

uint64_t fnv1a(uint64_t h, std::string_view bytes) noexcept {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

uint64_t finalise(uint64_t x) noexcept {
  // Alternating xor-shifts and multiplications spread each input bit across the whole word before
  // weights are compared.
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The colon before the port: the last one, outside an IPv6 address's brackets.
size_t portcolon(std::string_view entry) {
  // Examples: "[::1]:25" gives 5, the colon after the bracket; "host:25" gives 4; "::1:25" gives
  // npos because its first and last colons differ; "[::1]" without a port gives npos.
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos || close + 1 >= entry.size() || entry[close + 1] != ':') {
      return std::string_view::npos;
    }
    return close + 1;
  }
  const size_t colon = entry.rfind(':');
  // A bare IPv6 address would leave the port ambiguous.
  if (colon == std::string_view::npos || entry.find(':') != colon) return std::string_view::npos;
  return colon;
}

bool wellformed(std::string_view entry) {
  const size_t colon = portcolon(entry);
  // A colon at 0 would leave the host empty.
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = entry.substr(0, colon);
  if (host == "[]") return false;
  for (char c : host) {
    // Bytes below 0x21 are spaces and control characters; commas and slashes are refused as well.
    if (blank(c) || c == ',' || c == '/' || static_cast<unsigned char>(c) < 0x21) return false;
  }
  const std::string_view port = entry.substr(colon + 1);
  // At most five digits keeps p small. Leading zeros count toward the five, so "00025" is accepted
  // as 25 but "000025" is not.
  if (port.empty() || port.size() > 5) return false;
  long p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  return p >= 1 && p <= 65535;
}

// The numeric form inet_ntop gives an address, or empty when `host` is no
// address of `family`.
std::string numeric(int family, const std::string& host) {
  unsigned char bytes[16];
  char text[INET6_ADDRSTRLEN];
  // inet_pton followed by inet_ntop turns any accepted spelling into one printed form, such as
  // "0:0:0:0:0:0:0:1" into "::1", so different spellings of one address compare equal.
  if (inet_pton(family, host.c_str(), bytes) != 1) return {};
  if (inet_ntop(family, bytes, text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace

std::string serverlist_normal(std::string_view entry) {
  const size_t colon = portcolon(entry);
  // Text without a port colon is returned as given.
  if (colon == std::string_view::npos) return std::string(entry);
  std::string host(serverlist_host(entry));
  std::string_view port = entry.substr(colon + 1);
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (entry.front() == '[') {
    const std::string v6 = numeric(AF_INET6, host);
    // A bracketed host that does not parse as IPv6 keeps its text.
    return "[" + (v6.empty() ? host : v6) + "]:" + std::string(port);
  }
  const std::string v4 = numeric(AF_INET, host);
  if (!v4.empty()) return v4 + ":" + std::string(port);
  // Names are the same in any letter case, and with or without the root's
  // dot at their end.
  for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Example: "Host.Lan.:025" gives "host.lan:25".
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  return host + ":" + std::string(port);
}

bool serverlist_parse(std::string_view text, serverlist* out) noexcept {
  if (out == nullptr) return false;
  out->entries.clear();
  try {
    while (true) {
      const size_t comma = text.find(',');
      // Each piece is trimmed of spaces and tabs. An empty piece, as from ",," or a trailing
      // comma, fails wellformed.
      const std::string_view written = trimmed(text.substr(0, comma));
      if (!wellformed(written)) {
        // Every failure leaves entries empty, never a partial list.
        out->entries.clear();
        return false;
      }
      std::string entry = serverlist_normal(written);
      // Duplicates are judged after normalisation, so "HOST:25, host.:025" fails.
      if (serverlist_find(out, entry) >= 0) {
        out->entries.clear();
        return false;
      }
      out->entries.push_back(std::move(entry));
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  } catch (const std::bad_alloc&) {
    out->entries.clear();
    return false;
  }
  return true;
}

int serverlist_find(const serverlist* list, std::string_view entry) noexcept {
  if (list == nullptr) return -1;
  try {
    // The query is normalised the same way, so any spelling of a listed entry finds it. Running
    // out of memory reads as not found.
    const std::string normal = serverlist_normal(entry);
    for (size_t i = 0; i < list->entries.size(); ++i) {
      if (list->entries[i] == normal) return static_cast<int>(i);
    }
  } catch (const std::bad_alloc&) {
  }
  return -1;
}

std::string_view serverlist_host(std::string_view entry) noexcept {
  const size_t colon = portcolon(entry);
  if (colon == std::string_view::npos) return {};
  std::string_view host = entry.substr(0, colon);
  // Strips the brackets from an IPv6 host; portcolon only accepts a bracketed host when its ']'
  // comes before the port colon.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

std::string_view serverlist_port(std::string_view entry) noexcept {
  const size_t colon = portcolon(entry);
  // The port text as written, leading zeros included.
  return colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
}

uint64_t rendezvous_weight(std::string_view entry, std::string_view mailbox) noexcept {
  uint64_t h = fnv1a(kFnvBasis, entry);
  // The NUL between entry and mailbox keeps ("ab", "c") and ("a", "bc") from hashing the same
  // bytes.
  h = fnv1a(h, std::string_view("\0", 1));
  return finalise(fnv1a(h, mailbox));
}

namespace {
// Whether entry a comes before entry b for the mailbox.
bool before(std::string_view a, uint64_t wa, std::string_view b, uint64_t wb) {
  // Higher weight comes first; equal weights go by entry text, so distinct entries always have a
  // strict order.
  return wa != wb ? wa > wb : a < b;
}
}  // namespace

int rendezvous_first(const serverlist* list, std::string_view mailbox) noexcept {
  // Returns -1 for a null or empty list; otherwise an index into entries.
  if (list == nullptr || list->entries.empty()) return -1;
  int best = 0;
  uint64_t bestw = rendezvous_weight(list->entries[0], mailbox);
  for (size_t i = 1; i < list->entries.size(); ++i) {
    const uint64_t w = rendezvous_weight(list->entries[i], mailbox);
    if (before(list->entries[i], w, list->entries[best], bestw)) {
      best = static_cast<int>(i);
      bestw = w;
    }
  }
  return best;
}

void rendezvous_order(const serverlist* list, std::string_view mailbox, int* order) noexcept {
  // order must have room for entries.size() ints. Each index appears once, best first; an empty
  // list writes nothing.
  if (list == nullptr || order == nullptr) return;
  const size_t n = list->entries.size();
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<int>(i);
  // Insertion sort: lists are a handful of daemons, and nothing is allocated.
  for (size_t i = 1; i < n; ++i) {
    const int k = order[i];
    // Weights are recomputed at every comparison rather than stored, so nothing is allocated.
    const uint64_t wk = rendezvous_weight(list->entries[k], mailbox);
    size_t j = i;
    while (j > 0) {
      const int prev = order[j - 1];
      if (!before(list->entries[k], wk, list->entries[prev], rendezvous_weight(list->entries[prev], mailbox)))
        break;
      order[j] = prev;
      --j;
    }
    order[j] = k;
  }
}
