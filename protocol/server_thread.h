// One client connection: the line protocol a delivery agent speaks, the
// reception of mails, their analysis and answer, tag corrections, and the
// saving of every analysed mail into the mailbox's corpus.
//
// Each accepted client is served by a detached thread of its own whose entry
// is `serviceclient`. The connection record and its line channel belong to
// that thread alone. A connection holds the lock of the mailbox slot it has
// selected, from MBOX (or CRTE) until it selects another mailbox or ends, so
// one connection at a time works with a mailbox.
#ifndef QVAE_PROTOCOL_SERVER_THREAD_H_
#define QVAE_PROTOCOL_SERVER_THREAD_H_

#include <atomic>
#include <cstdint>

struct bffr;
struct mailboxcounts;
struct mailproc;
struct mboxslot;
struct sockline;
struct serverlist;

// Connection states; the values are those of the `state` field.
enum {
  STATE_NEW = 0,
  STATE_CONNECTED = 10,
  STATE_MAILBOXREADY = 50,
  STATE_RECEIVINGDATA = 110,
  STATE_SERVERPROCESSING = 120,
  STATE_QUITTING = 140,
};

struct connection {
  int sock;               // connected socket; owned, closed by terminate
  char arg[128];          // argument of the current ATTN, RPLY or CRTE
  char mboxname[128];     // selected mailbox, URL-encoded (its directory name)
  int state;              // one of the STATE_ values
  int handled;            // 1 when the current line was a command
  mboxslot* mbox;         // selected slot, locked by this connection; or null
  char path[256];         // PATH followed directly by mboxname
  mailproc* mp;           // the mail being analysed; exists only during analysis
  bffr* msg;              // the mail being received, CR LF included
  bffr* reply;            // the revised mail or correction notice being sent
  char logstr[256];       // the log line being formatted
  char loghdr[256];       // "ServiceClient(TID=%08X):"
  sockline* channel;      // the connection's line channel
  uint64_t rcvd;          // bytes of the current mail received so far
  uint32_t peer;          // the client's IPv4 address, network order
  int hostcounted;        // 1 when counted in hostconnections (MAXCONNPERHOST)
  mailboxcounts* counts;  // the selected mailbox's metrics; null: none
  // Monotonic milliseconds (sockline's clock) by which the next mail must be
  // on its way while a mailbox is selected: TIMEOUT from the selection or
  // from the last mail's answer, whatever other commands come meanwhile;
  // 0: no bound.  `holdof` is the slot it was set for, so that selecting
  // the same mailbox again does not start a new allowance.
  long long holdend;
  const mboxslot* holdof;
  // Monotonic milliseconds after which the connection ends at its next
  // command (MAXCONNMINUTES from its start); 0: no bound.
  long long lifeend;
};

// What connections need of the daemon's settings and state. main fills it
// from the settings file and hands it over with serviceclient_setup before
// it accepts the first client; it does not change afterwards.
struct serversettings {
  const char* path;       // mailbox root, ending with "/" (PATH)
  float threshold;        // above it a mail is spam (THRESHOLD)
  const char* adminaddr;  // sender of correction notices (ADMINADDR)
  int collmsgquota;       // message quota of a loaded folder (COLLMSGQUOTA)
  int maxmsgsize;         // kilobytes; above 0, longer mails end the connection
  int timeout;            // seconds a command, a whole mail or a reply may
                          // take, and a connection may stay idle (TIMEOUT)
  int maxconnperhost;     // above 0: connections one address may hold
  // 1 once the mailbox loader has run to its end (release order).
  const std::atomic<int>* loaderfinished;
  // Several daemons on one root (CLUSTER), and this one's index there; null
  // for a daemon on its own. With it, a mailbox of the root that no slot
  // holds is loaded when a client selects it (the others' share, taken over
  // while its daemon is away), where a daemon on its own answers that no
  // slot is free.
  const serverlist* cluster = nullptr;
  int clusterself = -1;
  // Minutes a connection may live; it ends between mails once they are
  // over (MAXCONNMINUTES). 0: no bound.
  int maxconnminutes = 0;
};

// Copies the record the connections work by. Called by main while no
// connection is served; the strings it points to must live as long as the
// process.
void serviceclient_setup(const serversettings& settings) noexcept;

// Connections being served at this moment; the accept loop compares it with
// MAXCONN before it starts another one, and `terminate` counts it down.
extern std::atomic<int> connectioncount;

// Connections served per client address, counted only while
// MAXCONNPERHOST is above 0: the accept loop admits a client with
// hostconnections_admit, which counts it and answers 1 while fewer than
// `limit` connections from its address are served (0: refused, nothing
// counted, also when memory for the count is short); the connection's
// `terminate` counts it off. Any thread.
int hostconnections_admit(uint32_t addr, int limit) noexcept;
void hostconnections_release(uint32_t addr) noexcept;

// Thread entry: the argument carries the accepted descriptor by value
// (cast through intptr_t). Serves the client to its end; never returns.
void* serviceclient(void* arg);

void initialize(connection* c);
[[noreturn]] void terminate(connection* c, int code);

void process_mbox(connection* c);
void process_attn(connection* c);
void process_rply(connection* c);
void process_data(connection* c);
void process_crte(connection* c);
void process_quit(connection* c);
void process_service(connection* c);

#endif  // QVAE_PROTOCOL_SERVER_THREAD_H_
