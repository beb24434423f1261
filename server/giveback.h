// Giving mailboxes back on a site of several daemons on one root (CLUSTER).
//
// A daemon loads at start-up only the mailboxes it is first for; while the
// first daemon of a mailbox is away, clients bring that mailbox to the next
// one, which loads it on demand (protocol/server_thread.cc, MBOX).  Once
// such a mailbox has been idle for kGiveBackIdleTicks timer ticks and the
// daemon first for it greets again, this one parks it: its counts go, its
// place stays for its name (mboxslot_park), and a client that brings it
// here again has it loaded afresh.  Clients go to the first daemon whenever
// it answers, so giving back frees memory; it moves no mail.
//
// Runs on the timer thread, once a tick, and between the rebuilds of a
// refresh pass once a tick's time has gone by; nothing happens without
// CLUSTER.
#ifndef QVAE_SERVER_GIVEBACK_H_
#define QVAE_SERVER_GIVEBACK_H_

#include <string_view>

// Ticks a taken-over mailbox stays unused before it is given back: five
// minutes in the daemon (one-second ticks in test builds: five seconds).
inline constexpr int kGiveBackIdleTicks = 5;

// The check of one tick: parks every mailbox loaded on demand whose first
// daemon greets, unused for kGiveBackIdleTicks ticks of `tickseconds`
// seconds.  Each daemon is asked at most once per call.
void giveback_tick(int tickseconds) noexcept;

// Whether the daemon of a CLUSTER entry ("host:port") greets with "+OK"
// within `timeout_ms` for the connection and again for the greeting; it is
// told QUIT at once, so its log shows a connection that ended in order.
bool giveback_greets(std::string_view entry, int timeout_ms) noexcept;

#endif  // QVAE_SERVER_GIVEBACK_H_
