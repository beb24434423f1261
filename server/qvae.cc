// The daemon's entry point: detach, read the settings, open the log, start
// the timer, listen, create the slot table, start the loader, then accept
// clients for the rest of the process's life, one detached thread each.
//
// There is no orderly shutdown: the process runs until it is killed, and
// everything in memory is rebuilt from the mailbox directories at the next
// start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/slot.h"
#include "lib/protocol_text.h"
#include "lib/syslogger.h"
#include "mail/mime_words.h"
#include "protocol/server_thread.h"
#include "protocol/service_counts.h"
#include "server/daemonizer.h"
#include "server/loader_thread.h"
#include "server/metrics.h"
#include "server/qvae_conf.h"
#include "server/timer_thread.h"

int lsnsock = -1;
sockaddr_in lsnaddr;
int clisock = -1;
sockaddr_in cliaddr;
char logstr[256];

namespace {

// What every slot works by; filled once the settings are read.
enginesettings engine;

// The reply to a client that would take the server past MAXCONN connections.
constexpr const auto& kBusyReply = PROTO_SERVERBUSY;
// The reply to a client from outside the ALLOWNETS networks.
constexpr char kRefusedReply[] = "-ERR Access denied.\r\n";

// Best effort: a one-line reply fits any socket buffer, and the client is
// closed whether or not it reads it.
void refuse(int sock, const char* reply, size_t len) {
  (void)send(sock, reply, len, MSG_NOSIGNAL);
  close(sock);
}

// While accept keeps failing (out of descriptors, say), one line a second
// says so: the first failure of each second is logged, the rest are not.
void logacceptfailure(int err) {
  static time_t lastlogged = 0;
  const time_t now = std::time(nullptr);
  if (now == lastlogged) return;
  lastlogged = now;
  sl_log(LOG_WARNING, std::strerror(err));
}

// A crowd of clients turned away for want of room must not flood the log
// as well: one line a second at most, for either limit.
void logrefusal(const char* why) {
  static time_t lastlogged = 0;
  const time_t now = std::time(nullptr);
  if (now == lastlogged) return;
  lastlogged = now;
  std::snprintf(logstr, sizeof logstr, "Server Refused %s: %s", inet_ntoa(cliaddr.sin_addr), why);
  sl_log(LOG_WARNING, logstr);
}

[[noreturn]] void fail(int level) {
  sl_log(level, std::strerror(errno));
  std::exit(-1);
}

// Starts a detached thread; returns the pthread error code (0 on success).
int startdetached(void* (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  rc = pthread_create(&tid, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

}  // namespace

[[noreturn]] void main_terminate(int code) {
  if (lsnsock >= 0) close(lsnsock);
  std::exit(code);
}

int main() {
  // The settings file may be named relative to the directory the daemon was
  // started from; pin it down before anything can change directory.
  qvae_conf_resolvepath();

  // PATH is still empty here, so the daemon keeps the directory it was
  // started in (relative settings and mailbox roots keep their meaning).
  // The starting command waits until the server listens, and ends with a
  // failure status when it does not get there.
  const int readyfd = daemonizer_waiting(PATH, 0x23);
  // A client that vanishes while it is being answered must cost only its own
  // connection: without this, the write would end the whole daemon.
  signal(SIGPIPE, SIG_IGN);
  readconfig();
  qvae_conf_engine(&engine);
  if (TOKENIZER == TOKENIZER_MIME) {
    mimewords_init();
    engine.words = mimewords_source;
    static mimewords_options words;
    words.evidence = ORIGINWORDS != 0;
    engine.wordsarg = &words;
  }
  sl_init("QVAE", LOG_DAEMON);
  sl_setmask((1 << (SYSLOGLEVEL + 1)) - 1);
  sl_log(LOG_NOTICE, "Server Started");
  // Lines that set nothing were found before the log was open; a typo there
  // leaves a setting at its default, which the operator should hear of.
  for (int i = 0; i < qvae_conf_notecount(); ++i) sl_log(LOG_WARNING, qvae_conf_note(i));
  // Settings cut short, of the wrong type or out of range could widen
  // access or drop a limit without anyone noticing; serving with them is
  // worse than not.
  if (const char* why = qvae_conf_invalid(); why != nullptr) {
    sl_logf(LOG_ERR, "%s", why);
    if (const char* range = qvae_conf_invalidrange(); range != nullptr) sl_logf(LOG_ERR, "%s", range);
    std::exit(-1);
  }
  // A mailbox root that is not there would serve no mailbox and create
  // none.
  if (char why[1200]; qvae_conf_checkpath(why, sizeof why) == 0) {
    sl_logf(LOG_ERR, "%s", why);
    std::exit(-1);
  }
  // The table's size is fixed before the timer thread, which walks it,
  // exists; its entries are filled once the server listens.
  if (!slot.resize(MAXMAILBOXES)) {
    sl_log(LOG_CRIT, "Could not create slot");
    std::exit(-1);
  }
  int clusterself = -1;
  const serverlist* cluster = qvae_conf_cluster(&clusterself);
  serviceclient_setup(serversettings{PATH, THRESHOLD, ADMINADDR, COLLMSGQUOTA, MAXMSGSIZE, TIMEOUT,
                                     MAXCONNPERHOST, &loaderfinished, cluster, clusterself, MAXCONNMINUTES});

  if (int rc = startdetached(starttimer, nullptr); rc != 0) {
    errno = rc;
    fail(LOG_ERR);
  }

  // A listener on the wrong address, or an access list that cannot be read,
  // would serve strangers or nobody: both end the start.
  in_addr_t listenaddr = 0;
  if (qvae_conf_listenaddr(&listenaddr) == 0) {
    std::snprintf(logstr, sizeof logstr, "Invalid LISTENADDR: %s", LISTENADDR);
    sl_logf(LOG_ERR, "%s", logstr);
    std::exit(-1);
  }
  if (const char* bad = nullptr; qvae_conf_parseallownets(&bad) == 0) {
    std::snprintf(logstr, sizeof logstr, "Invalid ALLOWNETS entry: %s", bad);
    sl_logf(LOG_ERR, "%s", logstr);
    std::exit(-1);
  }

  lsnsock = socket(AF_INET, SOCK_STREAM, 0);
  if (lsnsock < 0) fail(LOG_ERR);
  int one = 1;
  if (setsockopt(lsnsock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail(LOG_ERR);
  // A revised mail goes out in 1024-byte pieces and then its end line in a
  // send of its own; with Nagle's algorithm that last small segment waits
  // for the client's delayed acknowledgement, about 40 ms on every answer.
  // Set on the listener, the option comes with every accepted socket.
  (void)setsockopt(lsnsock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::memset(&lsnaddr, 0, sizeof lsnaddr);
  lsnaddr.sin_family = AF_INET;
  lsnaddr.sin_port = htons(static_cast<uint16_t>(LISTENPORT & 0xFFFF));
  lsnaddr.sin_addr.s_addr = listenaddr;
  if (bind(lsnsock, reinterpret_cast<sockaddr*>(&lsnaddr), sizeof lsnaddr) != 0) fail(LOG_ERR);
  // As long a queue as the system allows: a burst of clients waits there
  // for the accept loop instead of being connected and never greeted.
  if (listen(lsnsock, SOMAXCONN) != 0) fail(LOG_ERR);
  sl_log(LOG_INFO, "Server Listening");
  // Metrics asked for but not served would leave the operator blind
  // without a word: a listener that cannot be had ends the start too.
  if (METRICSPORT != 0) {
    char why[192];
    if (!metrics_start(METRICSADDR, METRICSPORT, why, sizeof why)) {
      std::snprintf(logstr, sizeof logstr, "Unable to listen for metrics on %s:%d: %s", METRICSADDR,
                    METRICSPORT, why);
      sl_logf(LOG_ERR, "%s", logstr);
      main_terminate(-1);
    }
    std::snprintf(logstr, sizeof logstr, "Metrics Listening on %s:%d", METRICSADDR, METRICSPORT);
    sl_log(LOG_INFO, logstr);
  }

  for (int i = 0; i < slot.size(); ++i) {
    mboxslot* s = mboxslot_create(&engine);
    if (s == nullptr) {
      sl_log(LOG_CRIT, "Could not create slot");
      main_terminate(-1);
    }
    slot[i].store(s, std::memory_order_release);
  }

  if (int rc = startdetached(doloadslot, nullptr); rc != 0) {
    errno = rc;
    fail(LOG_ERR);
  }
  daemonizer_ready(readyfd);

  for (;;) {
    socklen_t len = sizeof cliaddr;
    // Every client socket is non-blocking (the line channel reads it so):
    // made so by the accept itself, with no calls of its own on the way to
    // the greeting.
    clisock = accept4(lsnsock, reinterpret_cast<sockaddr*>(&cliaddr), &len, SOCK_NONBLOCK);
    if (clisock < 0) {
      const int err = errno;
      logacceptfailure(err);
      // Out of descriptors or memory, accept fails again at once until some
      // connection ends: pause briefly instead of spinning and flooding the log.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) usleep(100 * 1000);
      continue;
    }
    std::snprintf(logstr, sizeof logstr, "Server Contacted from %s", inet_ntoa(cliaddr.sin_addr));
    sl_log(LOG_NOTICE, logstr);

    if (qvae_conf_clientallowed(cliaddr.sin_addr.s_addr) == 0) {
      std::snprintf(logstr, sizeof logstr, "Server Refused %s: not in ALLOWNETS",
                    inet_ntoa(cliaddr.sin_addr));
      sl_log(LOG_WARNING, logstr);
      servicecounts_refused(REFUSAL_ACCESSDENIED);
      refuse(clisock, kRefusedReply, sizeof kRefusedReply - 1);
      continue;
    }
    if (MAXCONN > 0 && connectioncount.load(std::memory_order_acquire) >= MAXCONN) {
      logrefusal("too many connections");
      servicecounts_refused(REFUSAL_SERVERBUSY);
      refuse(clisock, kBusyReply, sizeof kBusyReply - 1);
      continue;
    }
    if (MAXCONNPERHOST > 0 && hostconnections_admit(cliaddr.sin_addr.s_addr, MAXCONNPERHOST) == 0) {
      logrefusal("too many connections from this address");
      servicecounts_refused(REFUSAL_SERVERBUSY);
      refuse(clisock, kBusyReply, sizeof kBusyReply - 1);
      continue;
    }

    connectioncount.fetch_add(1, std::memory_order_acq_rel);
    // The descriptor travels by value inside the pointer argument, so a
    // later accept cannot change what a starting thread receives.
    void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(clisock));
    if (int rc = startdetached(serviceclient, arg); rc != 0) {
      // One client is lost, not the service: log it, close it, go on.
      sl_log(LOG_ALERT, std::strerror(rc));
      connectioncount.fetch_sub(1, std::memory_order_acq_rel);
      if (MAXCONNPERHOST > 0) hostconnections_release(cliaddr.sin_addr.s_addr);
      close(clisock);
    }
  }
}
