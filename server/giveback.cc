#include "server/giveback.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/slot.h"
#include "lib/rendezvous.h"
#include "lib/syslogger.h"
#include "lib/urlencode.h"
#include "server/qvae_conf.h"

namespace {

// A connected socket to one address of the entry within the time left;
// -1 when none answers.
int connectto(const std::string& host, const std::string& port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) continue;
    if (connect(s, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (poll(&p, 1, timeout_ms) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        fd = s;
        continue;
      }
    }
    close(s);
  }
  freeaddrinfo(res);
  return fd;
}

// What the timer remembers of the mailboxes it gave back: a mailbox that
// clients bring here again although its first daemon answers is routed by
// a list that names the daemons otherwise than CLUSTER (or a first daemon
// that comes and goes).  Each return doubles the idle time before the next
// give-back, so such a mailbox is not loaded and given back over and over.
// Only the timer thread touches it.
struct givenback {
  int times = 0;        // give-backs so far
  bool warned = false;  // its return since the last give-back was logged
};
std::unordered_map<std::string, givenback>& history() {
  static auto* h = new std::unordered_map<std::string, givenback>();
  return *h;
}

// Doublings of the idle time at most: five ticks become about a day.
constexpr int kMostDoublings = 8;

// Logs, once per return, a mailbox brought back after a give-back.
void warnreturn(const mboxslot* s, givenback& g, const std::string& daemon) {
  if (g.times == 0 || g.warned) return;
  g.warned = true;
  char name[256];
  urllogname(s->name, name, sizeof name);
  char logstr[512];
  std::snprintf(logstr, sizeof logstr,
                "Mailbox %s brought here again after it was given back to %s: clients may name the daemons "
                "otherwise than CLUSTER does",
                name, daemon.c_str());
  sl_log(LOG_WARNING, logstr);
}

}  // namespace

bool giveback_greets(std::string_view entry, int timeout_ms) noexcept {
  try {
    const int fd =
        connectto(std::string(serverlist_host(entry)), std::string(serverlist_port(entry)), timeout_ms);
    if (fd < 0) return false;
    char line[128];
    size_t got = 0;
    bool greeted = false;
    while (got < sizeof line - 1) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1) break;
      const ssize_t n = recv(fd, line + got, sizeof line - 1 - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      line[got] = '\0';
      if (std::strstr(line, "\r\n") != nullptr) {
        greeted = std::strncmp(line, "+OK", 3) == 0;
        break;
      }
    }
    if (greeted) send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
    close(fd);
    return greeted;
  } catch (...) {
    return false;
  }
}

void giveback_tick(int tickseconds) noexcept {
  int self = -1;
  const serverlist* cluster = qvae_conf_cluster(&self);
  if (cluster == nullptr) return;
  const long long idle = static_cast<long long>(kGiveBackIdleTicks) * tickseconds;
  const long long now = mboxslot_clock();
  // Each daemon is asked once a tick: -1 not yet, 0 away, 1 greets.
  std::vector<int> greets(cluster->entries.size(), -1);
  char logstr[256];
  for (int i = 0; i < slot.size(); ++i) {
    mboxslot* s = slot[i].load(std::memory_order_acquire);
    if (s == nullptr || !s->inuse.load(std::memory_order_acquire)) continue;
    if (!s->foreign.load(std::memory_order_acquire) || s->parked.load(std::memory_order_acquire)) continue;
    const int first = rendezvous_first(cluster, s->name);
    if (first < 0 || first == self) continue;
    char daemon[256];
    urlprepare(cluster->entries[first].substr(0, 100).c_str(), daemon);
    givenback* remembered = nullptr;
    try {
      remembered = &history()[s->name];
    } catch (const std::bad_alloc&) {
      continue;
    }
    givenback& g = *remembered;
    warnreturn(s, g, daemon);
    if (now - s->released.load(std::memory_order_relaxed) < idle << std::min(g.times, kMostDoublings)) continue;
    if (greets[first] < 0) greets[first] = giveback_greets(cluster->entries[first], 1000) ? 1 : 0;
    if (greets[first] == 0) continue;
    // A client holding it now keeps it; the next tick looks again.
    if (!mboxslot_lock(s)) continue;
    const bool parked = mboxslot_park(s);
    mboxslot_unlock(s);
    if (!parked) continue;
    ++g.times;
    g.warned = false;
    char name[256];
    urllogname(s->name, name, sizeof name);
    std::snprintf(logstr, sizeof logstr, "Gave back SLOT %i (%s) to %s", i, name, daemon);
    sl_log(LOG_INFO, logstr);
  }
}
