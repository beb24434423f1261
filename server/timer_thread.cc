#include "server/timer_thread.h"

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "engine/collection.h"
#include "engine/slot.h"
#include "lib/syslogger.h"
#include "lib/urlencode.h"
#include "server/loader_thread.h"
#include "server/metrics.h"
#include "server/qvae_conf.h"

#ifndef QVAE_TICK_SECONDS
#define QVAE_TICK_SECONDS 60
#endif

std::atomic<int> uptime{0};
std::atomic<int> pulse20min{0};

int timer_tickseconds() noexcept { return QVAE_TICK_SECONDS; }

void ontimer(unsigned count) {
  const int pulse = count % 20 == 0 ? 1 : 0;
  pulse20min.store(pulse, std::memory_order_relaxed);
  if (!pulse) return;

  char logstr[256];
  for (int i = 0; i < SLOTCOUNT; ++i) {
    mboxslot* s = slot[i].load(std::memory_order_acquire);
    if (s == nullptr || !s->inuse.load(std::memory_order_acquire)) continue;
    if (s->refreshcountdown.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) continue;
    s->refreshcountdown.store(mboxslot_drawcountdown(), std::memory_order_release);

    char name[256];
    urllogname(s->name, name, sizeof name);
    if (!mboxslot_lock(s)) {
      std::snprintf(logstr, sizeof logstr, "Unable to refresh SLOT %i (%s): Slot locked", i, name);
      sl_log(LOG_INFO, logstr);
      continue;
    }
    const double started = metrics_clock();
    mailbox_removeleftovers(s);
    mboxslot_refresh(s, COLLMSGQUOTA);
    metrics_refresh_done(s->name, metrics_clock() - started);
    const int good = s->good->msgcount;
    const int spam = s->spam->msgcount;
    mboxslot_unlock(s);
    std::snprintf(logstr, sizeof logstr, "Finished refreshing SLOT %i (%s)\nGOOD: %i\nSPAM: %i", i, name,
                  good, spam);
    sl_log(LOG_INFO, logstr);
  }
}

void* starttimer(void*) {
  char loghdr[256];
  char logstr[256];
  std::snprintf(loghdr, sizeof loghdr, "StartTimer(TID=%08X):",
                static_cast<unsigned>(static_cast<uintptr_t>(pthread_self())));
  std::snprintf(logstr, sizeof logstr, "%s Started.", loghdr);
  sl_log(LOG_NOTICE, logstr);
  uptime.store(0, std::memory_order_relaxed);
  for (;;) {
    sleep(static_cast<unsigned>(timer_tickseconds()));
    const int now = uptime.fetch_add(1, std::memory_order_relaxed) + 1;
    ontimer(static_cast<unsigned>(now));
  }
}
