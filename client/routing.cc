/*
 * Turns a server list and a mailbox name into the daemons to try, in order, and decides whether
 * one daemon's refusal sends the client on to the next. The name is encoded before it is ranked,
 * so the order is the one the daemons compute from the directory name.
 */
#include "client/routing.h"

#include <memory>
#include <new>

#include "lib/protocol_text.h"
#include "lib/urlencode.h"

std::vector<route> routing_order(const serverlist* list, std::string_view name) noexcept {
  std::vector<route> out;
  if (list == nullptr || list->entries.empty()) return out;
  try {
    // The daemons weigh a mailbox by its directory name, the encoded one.
    std::string encoded(3 * name.size() + 1, '\0');
    encoded.resize(urlencodelen(name.data(), name.size(), encoded.data()));
    std::vector<int> order(list->entries.size());
    rendezvous_order(list, encoded, order.data());
    out.reserve(order.size());
    for (int i : order) {
      const std::string& e = list->entries[static_cast<size_t>(i)];
      out.push_back(route{e, std::string(serverlist_host(e)), std::string(serverlist_port(e))});
    }
  } catch (const std::bad_alloc&) {
    // A partly built list is dropped, so a caller short of memory gets the empty result the header
    // promises rather than a truncated order.
    out.clear();
  }
  return out;
}

bool routing_passover(routing_refusal why, std::string_view line) noexcept {
  if (why == routing_refusal::unreachable) return true;
  constexpr std::string_view kNoFreeSlot = proto_line(PROTO_NOFREESLOT);
  // Only the start of the line is compared, so any line that begins with the no-free-slot text
  // counts as one.
  return line.substr(0, kNoFreeSlot.size()) == kNoFreeSlot;
}
