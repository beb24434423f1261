#include "server/loader_thread.h"

#include <pthread.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "engine/mboxdir.h"
#include "engine/slot.h"
#include "lib/filesequencer.h"
#include "lib/syslogger.h"
#include "lib/urlencode.h"
#include "server/metrics.h"
#include "server/qvae_conf.h"

std::atomic<int> loaderfinished{0};

int mailbox_removeleftovers(const mboxslot* s) noexcept {
  mboxpath dir;
  return mboxdir_mailbox(dir, s->settings->path, s->name) ? mboxdir_removetemps(dir) : 0;
}

void* doloadslot(void*) {
  char loghdr[256];
  char logstr[256];
  std::snprintf(loghdr, sizeof loghdr, "DoLoadSlot(TID=%08X):",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(
                    reinterpret_cast<void*>(pthread_self()))));
  std::snprintf(logstr, sizeof logstr, "%s Loading...", loghdr);
  sl_log(LOG_NOTICE, logstr);
  const double loaderstarted = metrics_clock();

  fileseq* seq = fileseq_create();
  char dirname[256] = "";
  if (seq == nullptr || fileseq_firstdir(seq, PATH, dirname) == 0) {
    char root[512];
    urlprepare(PATH, root);
    std::snprintf(logstr, sizeof logstr, "%s Can't open path %s", loghdr, root);
    sl_log(LOG_NOTICE, logstr);
    fileseq_destroy(&seq);
    metrics_loader_done(metrics_clock() - loaderstarted);
    loaderfinished.store(1, std::memory_order_release);
    return nullptr;
  }

  int loaded = 0;
  int more = 1;
  for (; more != 0 && loaded < SLOTCOUNT; more = fileseq_nextdir(seq, dirname)) {
    // A creation cut off by a crash: never a mailbox, and in the way of the
    // next creation of its name.
    if (mboxdir_istemp(dirname)) {
      mboxdir_removemaking(PATH, dirname);
      continue;
    }
    mboxslot* s = slot[loaded].load(std::memory_order_acquire);
    // Loaded under the slot's own lock: a client that selects the mailbox
    // while its corpus is still being counted is told it is busy instead of
    // reading half-built dictionaries.
    mboxslot_lock(s);
    const double loadstarted = metrics_clock();
    // A mailbox without one of its folders would answer a mail with a QVID
    // it cannot save.
    if (mboxpath dir; mboxdir_mailbox(dir, PATH, dirname)) mboxdir_complete(dir);
    mboxslot_load(s, dirname, COLLMSGQUOTA);
    mailbox_removeleftovers(s);
    int good = s->good->msgcount;
    int spam = s->spam->msgcount;
    mboxslot_unlock(s);
    metrics_load_done(s->name, metrics_clock() - loadstarted);

    char name[256];
    urllogname(s->name, name, sizeof name);
    std::snprintf(logstr, sizeof logstr, "%s Finished Loading SLOT %i (%s)\nGOOD: %i\nSPAM: %i",
                  loghdr, loaded, name, good, spam);
    sl_log(LOG_INFO, logstr);
    ++loaded;
  }
  fileseq_destroy(&seq);

  // Put the shared mailbox first, then point every other mailbox at it.
  for (int i = 1; i < SLOTCOUNT; ++i) {
    mboxslot* s = slot[i].load(std::memory_order_acquire);
    if (!s->inuse) break;
    if (std::strcmp(s->name, "common") == 0) {
      mboxslot* first = slot[0].load(std::memory_order_acquire);
      slot[0].store(s, std::memory_order_release);
      slot[i].store(first, std::memory_order_release);
    }
  }
  mboxslot* common = slot[0].load(std::memory_order_acquire);
  // Without a mailbox named "common" there is no shared corpus: each mailbox
  // keeps pointing at itself rather than at an unrelated user's mail.
  if (common->inuse && std::strcmp(common->name, "common") == 0) {
    for (int i = 1; i < SLOTCOUNT; ++i) {
      mboxslot* s = slot[i].load(std::memory_order_acquire);
      if (!s->inuse) break;
      s->common = common;
    }
  }

  metrics_loader_done(metrics_clock() - loaderstarted);
  loaderfinished.store(1, std::memory_order_release);
  std::snprintf(logstr, sizeof logstr, "%s Finished", loghdr);
  sl_log(LOG_NOTICE, logstr);
  return nullptr;
}
