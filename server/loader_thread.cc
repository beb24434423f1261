#include "server/loader_thread.h"

#include <pthread.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/mboxdir.h"
#include "engine/slot.h"
#include "lib/filesequencer.h"
#include "lib/rendezvous.h"
#include "lib/syslogger.h"
#include "lib/urlencode.h"
#include "server/metrics.h"
#include "server/qvae_conf.h"

std::atomic<int> loaderfinished{0};

namespace {

// On a shared root another daemon may be saving into a mailbox or making
// one right now; that takes far less than an hour, file times come from the
// file server's clock, and an hour leaves room for its difference from
// ours.  Alone on its root, the daemon's every temporary is a leftover.
long leftoverage() {
  constexpr long kSharedTempAge = 3600;
  return qvae_conf_cluster(nullptr) != nullptr ? kSharedTempAge : 0;
}

}  // namespace

int mailbox_removeleftovers(const mboxslot* s) noexcept {
  const long minage = leftoverage();
  mboxpath dir;
  return mboxdir_mailbox(dir, s->settings->path, s->name) ? mboxdir_removetemps(dir, minage) : 0;
}

namespace {

// One start-up's loading: the mailboxes to load, in the order of the
// directory listing, each already named in the slot it goes to, and the
// state the loading threads share.
//
// Every mailbox is loaded under its slot's lock and becomes selectable
// when its load is done, whatever the others do. "common" goes first, so
// that the others are linked to it as they come; a mailbox a client asked
// for (its slot's `wanted`) goes before the rest. The log lines are
// written in listing order all the same, each once every mailbox listed
// before it is done: the log reads as one loader's, whatever the threads.
struct loadplan {
  const char* loghdr;
  std::vector<mboxslot*> slots;  // by listing index
  int common = -1;               // listing index of "common", or -1

  std::mutex pick;          // guards taken and cursor
  std::vector<char> taken;  // by listing index
  std::vector<int> order;   // listing indices, "common" first
  size_t cursor = 0;        // order[cursor..] may be untaken

  std::mutex link;           // guards loaded and commonready
  std::vector<char> loaded;  // by listing index
  bool commonready = false;

  std::mutex log;  // guards lines and logged
  std::vector<std::string> lines;
  std::vector<char> done;
  size_t logged = 0;
};

// The listing index of the next mailbox to load, or -1 when none is left.
int nextmailbox(loadplan& p) {
  std::lock_guard<std::mutex> guard(p.pick);
  // A mailbox a client waits for comes first.
  for (size_t j = p.cursor; j < p.order.size(); ++j) {
    const int k = p.order[j];
    if (!p.taken[k] && p.slots[k]->wanted.load(std::memory_order_acquire) != 0) {
      p.taken[k] = 1;
      return k;
    }
  }
  while (p.cursor < p.order.size() && p.taken[p.order[p.cursor]]) ++p.cursor;
  if (p.cursor == p.order.size()) return -1;
  const int k = p.order[p.cursor++];
  p.taken[k] = 1;
  return k;
}

// Points the mailbox at "common" once that is loaded; when k is "common",
// every mailbox loaded before it.
void linkcommon(loadplan& p, int k) {
  std::lock_guard<std::mutex> guard(p.link);
  p.loaded[k] = 1;
  if (p.common < 0) return;
  mboxslot* common = p.slots[p.common];
  if (k == p.common) {
    p.commonready = true;
    for (size_t i = 0; i < p.slots.size(); ++i) {
      if (p.loaded[i] && static_cast<int>(i) != p.common)
        p.slots[i]->common.store(common, std::memory_order_release);
    }
  } else if (p.commonready) {
    p.slots[k]->common.store(common, std::memory_order_release);
  }
}

// Hands the log line of mailbox k over; writes every line whose turn has come.
void logloaded(loadplan& p, int k, std::string line) {
  std::lock_guard<std::mutex> guard(p.log);
  p.lines[k] = std::move(line);
  p.done[k] = 1;
  while (p.logged < p.done.size() && p.done[p.logged]) {
    sl_log(LOG_INFO, p.lines[p.logged].c_str());
    std::string().swap(p.lines[p.logged]);
    ++p.logged;
  }
}

void loadmailboxes(loadplan* plan) {
  loadplan& p = *plan;
  for (int k = nextmailbox(p); k >= 0; k = nextmailbox(p)) {
    mboxslot* s = p.slots[k];
    // Loaded under the slot's own lock: a client that selects the mailbox
    // while its corpus is still being counted is told it is busy instead of
    // reading half-built dictionaries.
    mboxslot_lock(s);
    const double loadstarted = metrics_clock();
    // A mailbox without one of its folders would answer a mail with a QVID
    // it cannot save.
    if (mboxpath dir; mboxdir_mailbox(dir, PATH, s->name)) mboxdir_complete(dir);
    mboxslot_load(s, s->name, COLLMSGQUOTA);
    mailbox_removeleftovers(s);
    const int good = s->good->msgcount;
    const int spam = s->spam->msgcount;
    linkcommon(p, k);
    mboxslot_unlock(s);
    metrics_load_done(s->name, metrics_clock() - loadstarted);

    char name[256];
    urllogname(s->name, name, sizeof name);
    char logstr[256];
    std::snprintf(logstr, sizeof logstr, "%s Finished Loading SLOT %i (%s)\nGOOD: %i\nSPAM: %i", p.loghdr, k,
                  name, good, spam);
    logloaded(p, k, logstr);
  }
}

// Threads to load n mailboxes on: LOADTHREADS, or one per core.
int loadthreads(size_t n) {
  unsigned t = LOADTHREADS > 0 ? static_cast<unsigned>(LOADTHREADS) : std::thread::hardware_concurrency();
  if (t == 0) t = 1;
  if (t > n) t = static_cast<unsigned>(n);
  return t > 0 ? static_cast<int>(t) : 1;
}

}  // namespace

void* doloadslot(void*) {
  char loghdr[256];
  char logstr[256];
  std::snprintf(loghdr, sizeof loghdr, "DoLoadSlot(TID=%08X):",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self()))));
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

  // The mailboxes in listing order, as many as there are slots; the k-th
  // goes to slot k, except that "common" and the first exchange places, so
  // that "common" sits at index 0.
  std::vector<std::string> names;
  const size_t slots = static_cast<size_t>(slot.size());
  for (int more = 1; more != 0 && names.size() < slots; more = fileseq_nextdir(seq, dirname)) {
    // A creation cut off by a crash, or another daemon's under way: never
    // a mailbox.
    if (mboxdir_istemp(dirname)) {
      mboxdir_removemaking(PATH, dirname, leftoverage());
      continue;
    }
    // Another daemon of CLUSTER is first for it: it is loaded here only
    // when a client brings it, while that daemon is away.
    if (int self = -1; const serverlist* cluster = qvae_conf_cluster(&self)) {
      if (std::strcmp(dirname, "common") != 0 && rendezvous_first(cluster, dirname) != self) continue;
    }
    names.emplace_back(dirname);
  }
  fileseq_destroy(&seq);

  loadplan p;
  p.loghdr = loghdr;
  const size_t n = names.size();
  for (size_t k = 0; k < n; ++k) {
    if (names[k] == "common") p.common = static_cast<int>(k);
  }
  if (p.common > 0) {
    mboxslot* first = slot[0].load(std::memory_order_acquire);
    slot[0].store(slot[p.common].load(std::memory_order_acquire), std::memory_order_release);
    slot[p.common].store(first, std::memory_order_release);
  }
  p.slots.resize(n);
  p.taken.assign(n, 0);
  p.loaded.assign(n, 0);
  p.lines.resize(n);
  p.done.assign(n, 0);
  if (p.common >= 0) p.order.push_back(p.common);
  for (size_t k = 0; k < n; ++k) {
    const int listed = static_cast<int>(k);
    const int at = listed == p.common ? 0 : listed == 0 && p.common > 0 ? p.common : listed;
    mboxslot* s = slot[at].load(std::memory_order_acquire);
    // Directory names are shorter than a slot's name field.
    std::snprintf(s->name, sizeof s->name, "%s", names[k].c_str());
    s->pending.store(1, std::memory_order_release);
    p.slots[k] = s;
    if (listed != p.common) p.order.push_back(listed);
  }

  std::vector<std::thread> helpers;
  for (int t = 1; t < loadthreads(n); ++t) {
    try {
      helpers.emplace_back(loadmailboxes, &p);
    } catch (const std::system_error&) {
      break;  // fewer threads load the same mailboxes
    }
  }
  loadmailboxes(&p);
  for (std::thread& h : helpers) h.join();

  metrics_loader_done(metrics_clock() - loaderstarted);
  loaderfinished.store(1, std::memory_order_release);
  std::snprintf(logstr, sizeof logstr, "%s Finished", loghdr);
  sl_log(LOG_NOTICE, logstr);
  return nullptr;
}
