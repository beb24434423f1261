#include "server/timer_thread.h"

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "engine/collection.h"
#include "engine/refresh.h"
#include "engine/slot.h"
#include "lib/syslogger.h"
#include "lib/urlencode.h"
#include "server/giveback.h"
#include "server/loader_thread.h"
#include "server/metrics.h"
#include "server/qvae_conf.h"

#ifndef QVAE_TICK_SECONDS
#define QVAE_TICK_SECONDS 60
#endif

std::atomic<int> uptime{0};
std::atomic<int> pulse20min{0};

int timer_tickseconds() noexcept { return QVAE_TICK_SECONDS; }

namespace {

// Catch-up passes before each try of the lock: each takes the mails noted
// during the one before, so the rest left for the lock shrinks to what a
// client does within one pass.
constexpr int kCatchupPasses = 4;
// How long the exchange waits for a moment the mailbox is free, trying its
// lock every kRetryMillis, before the refresh is given up until the next
// pulse.
constexpr int kRetryMillis = 2;
constexpr int kFinishTries = 15000;

// Rebuilds slot s beside its live counts (engine/refresh.h): the slot lock is
// held only to start, while leftovers of crashed saves go, and to finish,
// while the mails counted meanwhile are made right and the counts exchanged.
// false when the slot stayed locked (or memory ran short): nothing changed.
// The counts exchanged in *good and *spam.
bool refreshslot(mboxslot* s, int* good, int* spam) {
  if (!mboxslot_lock(s)) return false;
  mailbox_removeleftovers(s);
  mboxrefresh* r = mboxrefresh_begin(s, COLLMSGQUOTA);
  mboxslot_unlock(s);
  if (r == nullptr) return false;
  mboxrefresh_build(r);
  for (int tries = 0; tries < kFinishTries; ++tries) {
    for (int pass = 0; pass < kCatchupPasses && mboxrefresh_catchup(r) > 0; ++pass) {
    }
    if (mboxslot_lock(s)) {
      const bool done = mboxrefresh_finish(&r);
      *good = s->good->msgcount;
      *spam = s->spam->msgcount;
      mboxslot_unlock(s);
      return done;
    }
    usleep(kRetryMillis * 1000);
  }
  mboxrefresh_abandon(&r);
  return false;
}

// When the give-back check last ran.  Only the thread running ontimer
// touches it.
std::chrono::steady_clock::time_point g_lastgiveback;

void givebackcheck() noexcept {
  g_lastgiveback = std::chrono::steady_clock::now();
  giveback_tick(timer_tickseconds());
}

// Between two rebuilds of a pass: the check a tick would have made, once a
// tick's time has gone by since the last.  A pass over a large site takes
// minutes; without this, a mailbox due to be given back would wait for the
// whole pass, and a check after every rebuild would ask away daemons for a
// greeting a thousand times a pass.
void givebackbetween() noexcept {
  if (std::chrono::steady_clock::now() - g_lastgiveback >= std::chrono::seconds(timer_tickseconds())) {
    givebackcheck();
  }
}

}  // namespace

void ontimer(unsigned count) {
  const int pulse = count % 20 == 0 ? 1 : 0;
  pulse20min.store(pulse, std::memory_order_relaxed);
  givebackcheck();
  if (!pulse) return;

  char logstr[256];
  for (int i = 0; i < slot.size(); ++i) {
    mboxslot* s = slot[i].load(std::memory_order_acquire);
    if (s == nullptr || !s->inuse.load(std::memory_order_acquire)) continue;
    // Given back: nothing to keep up to date until it is asked for again.
    if (s->parked.load(std::memory_order_acquire)) continue;
    if (s->refreshcountdown.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) continue;
    s->refreshcountdown.store(mboxslot_nextcountdown(s), std::memory_order_release);

    char name[256];
    urllogname(s->name, name, sizeof name);
    int good = 0;
    int spam = 0;
    const double started = metrics_clock();
    if (!refreshslot(s, &good, &spam)) {
      std::snprintf(logstr, sizeof logstr, "Unable to refresh SLOT %i (%s): Slot locked", i, name);
      sl_log(LOG_INFO, logstr);
      // Tried again on the next pulse, not a whole countdown later.
      s->refreshcountdown.store(1, std::memory_order_release);
      givebackbetween();
      continue;
    }
    metrics_refresh_done(s->name, metrics_clock() - started);
    std::snprintf(logstr, sizeof logstr, "Finished refreshing SLOT %i (%s)\nGOOD: %i\nSPAM: %i", i, name,
                  good, spam);
    sl_log(LOG_INFO, logstr);
    givebackbetween();
  }
}

void* starttimer(void*) {
  char loghdr[256];
  char logstr[256];
  std::snprintf(loghdr, sizeof loghdr,
                "StartTimer(TID=%08X):", static_cast<unsigned>(static_cast<uintptr_t>(pthread_self())));
  std::snprintf(logstr, sizeof logstr, "%s Started.", loghdr);
  sl_log(LOG_NOTICE, logstr);
  uptime.store(0, std::memory_order_relaxed);
  for (;;) {
    sleep(static_cast<unsigned>(timer_tickseconds()));
    const int now = uptime.fetch_add(1, std::memory_order_relaxed) + 1;
    ontimer(static_cast<unsigned>(now));
  }
}
