// The rendezvous order of a mailbox over a list of daemons (highest random
// weight): every daemon gets a weight for the mailbox, and the mailbox
// belongs to the daemon of the highest weight, failing that to the next.
// Adding a daemon moves to it only the mailboxes it now weighs highest for;
// removing one moves only its own, each to its next daemon.
//
// The client (client/routing) and the daemon (which loads at start-up only
// the mailboxes it is first for) both order by these functions, so the two
// cannot disagree about who is first.
//
// The weight, fixed for every build and host:
//   h = FNV-1a 64 (offset basis 0xcbf29ce484222325, prime 0x100000001b3)
//       over the bytes of the entry in its normal form ("host:port",
//       serverlist_normal), so that lists that spell one daemon otherwise
//       (a client's SERVERS, the daemons' CLUSTER) still agree,
//       one NUL byte, and the bytes of the mailbox's directory name (its
//       URL-encoded name, lib/urlencode.h);
//   weight = h passed through the 64-bit finaliser of MurmurHash3
//       (x ^= x >> 33; x *= 0xff51afd7ed558ccd; x ^= x >> 33;
//        x *= 0xc4ceb9fe1a85ec53; x ^= x >> 33),
// because FNV-1a alone leaves names that differ in their last byte close
// together in the high bits, and the order compares whole words.  Equal
// weights order by the entry's bytes, the smaller first.
#ifndef QVAE_LIB_RENDEZVOUS_H_
#define QVAE_LIB_RENDEZVOUS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A list of daemons, each entry "host:port" in its normal form; the
// entries are what the weights are computed over.
struct serverlist {
  std::vector<std::string> entries;
};

// Reads a comma list "host:port,host:port,...".  A host may be a name, an
// IPv4 address or an IPv6 address in brackets ("[::1]:7923"); the port is
// 1 to 65535.  Blanks around the commas are taken off and every entry is
// kept in its normal form.  False, with *out emptied, for an empty list, an
// empty or malformed entry, a daemon given twice (in any spelling), or when
// memory is short.
bool serverlist_parse(std::string_view text, serverlist* out) noexcept;

// The normal form of a well-formed entry: a name in lower case without a
// trailing ".", an IPv4 or IPv6 address as inet_ntop writes it (IPv6 in
// brackets), the port without leading zeros.  "Mail1.Example.:07923" and
// "mail1.example:7923" are one daemon; a name and its address are not (no
// name is looked up: a site's resolver may answer otherwise tomorrow).
// Throws std::bad_alloc.
std::string serverlist_normal(std::string_view entry);

// Index of `entry` (in any spelling of it) in the list, or -1.
int serverlist_find(const serverlist* list, std::string_view entry) noexcept;

// The host and the port of an entry the list accepted.
std::string_view serverlist_host(std::string_view entry) noexcept;
std::string_view serverlist_port(std::string_view entry) noexcept;

// The weight of `entry` for the mailbox whose directory name is `mailbox`.
uint64_t rendezvous_weight(std::string_view entry, std::string_view mailbox) noexcept;

// Index of the daemon first for the mailbox; -1 for an empty list.
int rendezvous_first(const serverlist* list, std::string_view mailbox) noexcept;

// Every index of the list, the daemon first for the mailbox first, into
// order[0 .. size-1] (the caller gives room for every entry).
void rendezvous_order(const serverlist* list, std::string_view mailbox, int* order) noexcept;

#endif  // QVAE_LIB_RENDEZVOUS_H_
