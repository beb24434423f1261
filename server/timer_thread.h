// The refresh timer: rebuilds every mailbox's word counts from its
// directories about once a day, so that the corpus in memory follows the
// files on disk.
//
// One detached thread ticks once a minute (the tick length is a build
// setting so that tests can run the clock fast); every twentieth tick is a
// pulse that counts down each loaded slot and refreshes the slots whose
// countdown ran out, one after the other: each is rebuilt beside its live
// counts while its mailbox goes on serving, and holds its lock only to
// start and to exchange the counts (engine/refresh.h). A slot in use when
// its refresh begins, or for half a minute when the rebuild is ready, is
// tried again on the next pulse.
//
// Every tick also checks for mailboxes to give back (server/giveback.h). A
// pass over a large site takes minutes, so between two rebuilds of a pass
// the check runs again once a tick's time has gone by since the last: a
// give-back waits at most for the rebuild under way.
#ifndef QVAE_SERVER_TIMER_THREAD_H_
#define QVAE_SERVER_TIMER_THREAD_H_

#include <atomic>

// Ticks since the timer thread started.
extern std::atomic<int> uptime;
// 1 on a tick that is a multiple of 20 (a pulse), else 0.
extern std::atomic<int> pulse20min;

// Seconds per tick: 60 in the daemon, shorter in test builds.
int timer_tickseconds() noexcept;

// Thread entry; the argument is ignored. Never returns.
void* starttimer(void* arg);

// The work of one tick: the give-back check; on a pulse, counts down every
// slot in use and refreshes those whose countdown ran out, with the check
// between the rebuilds.
void ontimer(unsigned count);

#endif  // QVAE_SERVER_TIMER_THREAD_H_
