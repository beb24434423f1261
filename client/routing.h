// Which daemon qvae-client hands a mailbox's mail to, when a site runs
// several daemons on one shared mailbox root (the client's SERVERS list).
//
// A mailbox goes to the daemons in its rendezvous order (lib/rendezvous.h,
// the order the daemons themselves load by): the first one that can be
// reached and takes the mailbox analyses the mail.  A daemon is passed over
// only for a reason that says it cannot serve the mailbox now and another
// can (routing_passover); a mailbox that is busy or still loading is waited
// for where it is, since another daemon would only load a second copy.
#ifndef QVAE_CLIENT_ROUTING_H_
#define QVAE_CLIENT_ROUTING_H_

#include <string>
#include <string_view>
#include <vector>

#include "lib/rendezvous.h"

// One daemon to try: its entry as written in the list, host and port.
struct route {
  std::string entry;
  std::string host;
  std::string port;
};

// The daemons for the mailbox `name` (as the client sends it in MBOX), its
// first daemon first.  Empty for an empty list or when memory is short.
std::vector<route> routing_order(const serverlist* list, std::string_view name) noexcept;

// Why one daemon did not take the mailbox.
enum class routing_refusal {
  unreachable,  // no connection, or it closed before the greeting
  reply,        // a "-ERR" line to the greeting or to MBOX
};

// Whether the client moves on to the next daemon of the order: true for a
// daemon it cannot reach, and for "-ERR No free mailbox slot." (this daemon
// has no room for the mailbox, another may).  False for every other reply:
// "-ERR Mailbox is busy.", "-ERR Mailbox not available at this time." and
// "-ERR Server busy, too many connections." are waited for at the same
// daemon; "-ERR Mailbox not available, create with CRTE." and "-ERR Access
// denied." hold for every daemon of a shared root.
bool routing_passover(routing_refusal why, std::string_view line) noexcept;

#endif  // QVAE_CLIENT_ROUTING_H_
