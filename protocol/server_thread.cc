#include "protocol/server_thread.h"

#include <netinet/in.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_map>

#include "engine/claim.h"
#include "engine/collection.h"
#include "engine/mboxdir.h"
#include "engine/slot.h"
#include "lib/buffer.h"
#include "lib/buffer_scan.h"
#include "lib/modelcrc32.h"
#include "lib/protocol_text.h"
#include "lib/syslogger.h"
#include "lib/urlencode.h"
#include "lib/util.h"
#include "mail/analysis.h"
#include "mail/mail_processor.h"
#include "mail/notice.h"
#include "protocol/service_counts.h"
#include "protocol/socketline.h"

std::atomic<int> connectioncount{0};

namespace {

// The settings every connection works by (serviceclient_setup). Written by
// main before the first connection thread starts, only read afterwards.
// Until then: no loader to wait for.
std::atomic<int> g_noloader{1};
serversettings g_settings{"", 0.9f, "", 0, 0, 0, 0, &g_noloader};

// Connections per client address (hostconnections_admit); entries go when
// their count drops to 0, so the table holds the addresses being served.
std::mutex g_hostlock;
std::unordered_map<uint32_t, int>* g_hosts = nullptr;

bool loaderdone() { return g_settings.loaderfinished->load(std::memory_order_acquire) != 0; }

constexpr const auto& kGreeting = PROTO_GREETING;
constexpr char kNoMailbox[] = "-ERR No mailbox selected.\r\n";
constexpr char kNotImplemented[] = "-ERR Not implemented.\r\n";
constexpr const auto& kNotAvailableCreate = PROTO_NOTAVAILABLE_CREATE;
constexpr const auto& kBusy = PROTO_BUSY;
constexpr const auto& kReady = PROTO_READY;
constexpr const auto& kNoFreeSlot = PROTO_NOFREESLOT;
constexpr const auto& kNotAvailableNow = PROTO_NOTAVAILABLE_NOW;
constexpr char kNameTooLong[] = "-ERR Mailbox name too long.\r\n";
constexpr char kExists[] = "-ERR Mailbox already exists.\r\n";
constexpr char kNotCreated[] = "-ERR Mailbox could not be created.\r\n";
constexpr char kDelayed[] = "-ERR Mailbox creation is being delayed, please Wait...";
constexpr char kDelayedDone[] = " done.\r\n";
constexpr char kDelayedFailed[] = " failed.\r\n";
constexpr const auto& kGoAhead = PROTO_GOAHEAD;
constexpr const auto& kGoodbye = PROTO_GOODBYE;
constexpr char kEndLine[] = ".\r\n";

// The log line of a score names it SPAM above 0.9 whatever THRESHOLD is: it
// is the label the log has always used, so that log readers and their
// scripts see the same word for the same score under every setting. The
// verdict itself (folder, tag, answer) follows THRESHOLD. Compared in
// double, as the score is printed.
constexpr double kLogSpamLabel = 0.9;

// Formats "<loghdr> <text>" into c->logstr and logs it. Texts that carry
// names from clients or from disk have had their "%" doubled by the caller.
// A level the log mask drops is not formatted at all: every command logs at
// DEBUG, which a server in service rarely lets through.
void clog(connection* c, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void clog(connection* c, int level, const char* fmt, ...) {
  if (!sl_enabled(level)) return;
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::snprintf(c->logstr, sizeof c->logstr, "%s %s", c->loghdr, text);
  sl_log(level, c->logstr);
}

void reply(connection* c, const char* text) { sockline_put(c->channel, text); }

// Answers a refusal and counts it by its reason.
void refuse(connection* c, const char* text, refusalreason why) {
  servicecounts_refused(why);
  reply(c, text);
}

// The text of the current line from its sixth character on (after the
// command word and its blank), with the line end already cut.
const char* argument(connection* c) {
  const char* line = bffr_head(c->channel->line);
  size_t len = std::strlen(line);
  return len >= 5 ? line + 5 : line + len;
}

void release_selection(connection* c) {
  if (c->mbox != nullptr) {
    servicecounts_held(c->counts, false);
    c->counts = nullptr;
    mboxslot_unlock(c->mbox);
    c->mbox = nullptr;
  }
}

// TIMEOUT from now on sockline's clock; 0 without TIMEOUT.
long long allowance_end() {
  return g_settings.timeout > 0 ? sockline_now() + static_cast<long long>(g_settings.timeout) * 1000 : 0;
}

void select_mailbox(connection* c, mboxslot* s, const char* name, const char* dir) {
  // Selecting the mailbox it held a moment ago is no progress: a client
  // must not keep a mailbox from others by selecting it again and again.
  if (s != c->holdof) {
    c->holdof = s;
    c->holdend = allowance_end();
  }
  c->mbox = s;
  std::snprintf(c->mboxname, sizeof c->mboxname, "%s", name);
  std::snprintf(c->path, sizeof c->path, "%s", dir);
  c->state = STATE_MAILBOXREADY;
  c->counts = servicecounts_mailbox(name);
  servicecounts_held(c->counts, true);
}

// The directory of the encoded mailbox name under the root; false when it
// does not fit the connection's `path` field, with room for "/good" and
// "/spam" behind it when `withfolders` (CRTE), so that every mailbox a
// client can create it can also select.
bool mailboxdir(mboxpath& dir, const char* encoded, bool withfolders) {
  if (!mboxdir_mailbox(dir, g_settings.path, encoded)) return false;
  return std::strlen(dir) + (withfolders ? 5 : 0) < sizeof connection::path;
}

// URL-encodes a mailbox name into a field of the connection record; false
// when the encoded name would not fit it (it is then refused whole rather
// than cut into some other mailbox's name).
bool encodename(const char* name, char (&out)[128]) {
  size_t len = std::strlen(name);
  // Encoding at most triples a name; a line holds at most 4094 characters.
  if (len >= 4096) return false;
  char wide[3 * 4096 + 1];
  urlencode(name, wide);
  if (std::strlen(wide) >= sizeof out) return false;
  std::memcpy(out, wide, std::strlen(wide) + 1);
  return true;
}

bool mode_is(const char* arg, const char* word) { return strisub(arg, word) == 2; }

// Copies the command argument into c->arg; false when it does not fit.
bool take_argument(connection* c) {
  const char* a = argument(c);
  if (std::strlen(a) >= sizeof c->arg) {
    c->arg[0] = '\0';
    return false;
  }
  std::strcpy(c->arg, a);
  return true;
}

}  // namespace

void serviceclient_setup(const serversettings& settings) noexcept { g_settings = settings; }

int hostconnections_admit(uint32_t addr, int limit) noexcept {
  std::lock_guard<std::mutex> guard(g_hostlock);
  try {
    if (g_hosts == nullptr) g_hosts = new std::unordered_map<uint32_t, int>();
    int& n = (*g_hosts)[addr];
    if (n >= limit) {
      if (n == 0) g_hosts->erase(addr);
      return 0;
    }
    ++n;
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void hostconnections_release(uint32_t addr) noexcept {
  std::lock_guard<std::mutex> guard(g_hostlock);
  if (g_hosts == nullptr) return;
  auto it = g_hosts->find(addr);
  if (it == g_hosts->end()) return;
  if (--it->second <= 0) g_hosts->erase(it);
}

void initialize(connection* c) {
  c->state = STATE_NEW;
  c->path[0] = '\0';
  c->arg[0] = '\0';
  c->mboxname[0] = '\0';
  c->handled = 0;
  c->mp = nullptr;
  c->msg = bffr_create(2048);
  c->reply = bffr_create(2048);
  c->channel = nullptr;
  c->rcvd = 0;
  c->peer = 0;
  c->hostcounted = 0;
  c->mbox = nullptr;
  c->counts = nullptr;
  c->holdend = 0;
  c->holdof = nullptr;
  c->lifeend = g_settings.maxconnminutes > 0
                   ? sockline_now() + static_cast<long long>(g_settings.maxconnminutes) * 60000
                   : 0;
  clog(c, LOG_DEBUG, "Initialized");
}

void terminate(connection* c, int code) {
  sockline_destroy(&c->channel);
  release_selection(c);
  if (c->hostcounted) hostconnections_release(c->peer);
  mailproc_destroy(&c->mp);
  if (c->msg != nullptr) bffr_destroy(&c->msg);
  if (c->reply != nullptr) bffr_destroy(&c->reply);
  // Counted down before the close: a client that sees this connection end
  // finds its place free under MAXCONN.
  connectioncount.fetch_sub(1, std::memory_order_acq_rel);
  close(c->sock);
  delete c;
  pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(code)));
}

namespace {
void log_ondemand(connection* c, const char* encoded) {
  char shown[256];
  urllogname(encoded, shown, sizeof shown);
  clog(c, LOG_INFO, "Mailbox %s loaded on demand", shown);
}
}  // namespace

void process_mbox(connection* c) {
  const char* name = argument(c);
  // Encoding can triple a name; a name that does not fit its field is
  // refused whole rather than cut into some other mailbox's name.
  char candidate[sizeof c->mboxname];
  if (!encodename(name, candidate)) {
    clog(c, LOG_DEBUG, "MailboxError");
    refuse(c, kNameTooLong, REFUSAL_NAMETOOLONG);
    return;
  }
  clog(c, LOG_DEBUG, "Identified");
  mboxpath dir;
  if (!mailboxdir(dir, candidate, false)) {
    clog(c, LOG_DEBUG, "MailboxError");
    refuse(c, kNameTooLong, REFUSAL_NAMETOOLONG);
    return;
  }
  if (!direxists(dir)) {
    clog(c, LOG_DEBUG, "MailboxError");
    refuse(c, kNotAvailableCreate, REFUSAL_NOTAVAILABLE);
    return;
  }
  release_selection(c);
  mboxslot* s = nullptr;
  bool unparked = false;
  slotclaim_result found = slotclaim_find(candidate, g_settings.collmsgquota, &s, &unparked);
  if (found == slotclaim_result::ready) {
    if (unparked) log_ondemand(c, candidate);
    select_mailbox(c, s, candidate, dir);
    clog(c, LOG_DEBUG, "MailboxReady");
    reply(c, kReady);
    return;
  }
  if (found == slotclaim_result::notfound && g_settings.cluster != nullptr && loaderdone()) {
    // Loaded while the client waits for the answer to MBOX, as CRTE loads:
    // the client's own timeout bounds the wait, and its next command finds
    // the mailbox whole.
    const slotclaimsite site{g_settings.cluster, g_settings.clusterself};
    found = slotclaim_ondemand(candidate, g_settings.collmsgquota, site, &s);
    if (found == slotclaim_result::ready) {
      select_mailbox(c, s, candidate, dir);
      log_ondemand(c, candidate);
      reply(c, kReady);
      return;
    }
  }
  if (found == slotclaim_result::busy) {
    clog(c, LOG_NOTICE, "MailboxBusy");
    refuse(c, kBusy, REFUSAL_BUSY);
    c->state = STATE_CONNECTED;
    return;
  }
  clog(c, LOG_DEBUG, "MailboxError");
  c->state = STATE_CONNECTED;
  if (loaderdone()) {
    refuse(c, kNoFreeSlot, REFUSAL_NOFREESLOT);
  } else {
    refuse(c, kNotAvailableNow, REFUSAL_LOADING);
  }
}

void process_attn(connection* c) {
  bool fits = take_argument(c);
  clog(c, LOG_DEBUG, "SetAttnMode");
  if (fits && mode_is(c->arg, "IMDT")) {
    c->mbox->attn = 0;
    reply(c, "+OK Attn to req will be immediate resulting in less TIME but less PRECISION.\r\n");
  } else if (fits && mode_is(c->arg, "DLYD")) {
    c->mbox->attn = 1;
    reply(c, "+OK Attn to req will be delayed resulting in more TIME but more PRECISION.\r\n");
  } else if (fits && mode_is(c->arg, "HELD")) {
    c->mbox->attn = 2;
    reply(c, "+OK Attn to req will be held resulting in most TIME but most PRECISION.\r\n");
  } else {
    reply(c, "-ERR Invalid ATTN mode.\r\n");
  }
}

void process_rply(connection* c) {
  bool fits = take_argument(c);
  clog(c, LOG_DEBUG, "SetRplyMode");
  if (fits && mode_is(c->arg, "RVSD")) {
    c->mbox->rply = 0;
    reply(c, "+OK Revised reply will be sent.\r\n");
  } else if (fits && mode_is(c->arg, "INFO")) {
    c->mbox->rply = 1;
    reply(c, "+OK Information only will be sent.\r\n");
  } else {
    reply(c, "-ERR Invalid RPLY mode.\r\n");
  }
}

void process_data(connection* c) {
  c->state = STATE_RECEIVINGDATA;
  clog(c, LOG_DEBUG, "ReceivingData");
  reply(c, kGoAhead);
  // The whole mail, not each of its lines, must arrive within TIMEOUT: a
  // client trickling a line at a time would otherwise hold its connection
  // and its mailbox for as long as it likes.
  sockline_span(c->channel, g_settings.timeout);
  c->rcvd = 0;
  bffr_clear(c->msg);
}

void process_crte(connection* c) {
  char encoded[sizeof c->mboxname];
  mboxpath dir;
  bool fits = take_argument(c);
  if (fits) strtrim(c->arg);
  if (!fits || !encodename(c->arg, encoded)) {
    clog(c, LOG_DEBUG, "CreatingMailbox");
    refuse(c, kNameTooLong, REFUSAL_NAMETOOLONG);
    return;
  }
  if (!mailboxdir(dir, encoded, true)) {
    clog(c, LOG_DEBUG, "CreatingMailbox");
    refuse(c, kNameTooLong, REFUSAL_NAMETOOLONG);
    return;
  }
  clog(c, LOG_DEBUG, "CreatingMailbox");
  if (direxists(dir)) {
    reply(c, kExists);
    return;
  }

  if (loaderdone()) {
    // The claimed slot stays locked until it is selected here, so no other
    // connection can select the mailbox while it loads.
    mboxslot* s = nullptr;
    int err = 0;
    switch (slotclaim_create(encoded, dir, g_settings.collmsgquota, &s, &err)) {
      case slotclaim_result::ready:
        release_selection(c);
        select_mailbox(c, s, encoded, dir);
        clog(c, LOG_DEBUG, "MailboxReady");
        reply(c, kReady);
        return;
      case slotclaim_result::exists:
        reply(c, kExists);
        return;
      case slotclaim_result::busy:
        refuse(c, kBusy, REFUSAL_BUSY);
        return;
      case slotclaim_result::noslot:
        refuse(c, kNoFreeSlot, REFUSAL_NOFREESLOT);
        return;
      case slotclaim_result::notfound:  // finding only: creation never answers it
        return;
      case slotclaim_result::failed: {
        char prepared[512];
        urlprepare(encoded, prepared);
        clog(c, LOG_ERR, "CreateMailbox(): Unable to create mailbox %s: %s", prepared, std::strerror(err));
        reply(c, kNotCreated);
        return;
      }
    }
    return;
  }

  reply(c, kDelayed);
  while (!loaderdone()) sleep(10);
  mboxslot* s = nullptr;
  int err = 0;
  if (slotclaim_create(encoded, dir, g_settings.collmsgquota, &s, &err) != slotclaim_result::ready) {
    reply(c, kDelayedFailed);
    return;
  }
  mboxslot_unlock(s);
  reply(c, kDelayedDone);
}

void process_quit(connection* c) {
  c->state = STATE_QUITTING;
  clog(c, LOG_DEBUG, "Quitting");
  reply(c, kGoodbye);
}

namespace {

// The text of a Date header for this moment, in local time.
void noticedate(connection* c, char (&date)[64]) {
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) {
    clog(c, LOG_WARNING, "ProcessService(): Unable to get timezone");
  }
  time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  if (std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %Z", &local) == 0) date[0] = '\0';
}

// Sends the correction notice for the returned mail of `a`, whose saved
// copy has been moved.
void send_notice(connection* c, const analysis& a) {
  char date[64];
  noticedate(c, date);
  const noticeinfo info{g_settings.adminaddr, a.fwdqvid, a.fwdqvp, a.fwdspam, date};
  notice_build(c->reply, a.mp, &info);
  sockline_sendbuffer(c->channel, c->reply);
}

}  // namespace

namespace {

// Answers the analysed mail: one information line (INFO) or the mail with
// its verdict's marks (RVSD), sent straight from the processor: a copy in
// `reply` would only cost the mail's size once more.
void answer(connection* c, analysis* a, const analysisplace& at) {
  if (c->mbox->rply == 1) {
    char line[384];
    std::snprintf(line, sizeof line, "+OK QVID: %s QVP: %.8f\r\n", a->qvid, static_cast<double>(a->p));
    reply(c, line);
    return;
  }
  bffr* revised = analysis_revise(a, at);
  bffr_clear(c->reply);
  sockline_sendbuffermore(c->channel, revised);
  reply(c, kEndLine);
}

void endanalysis(connection* c, analysis* a) {
  analysis_end(a);
  c->mp = nullptr;
}

}  // namespace

void process_service(connection* c) {
  const auto started = std::chrono::steady_clock::now();
  c->state = STATE_SERVERPROCESSING;
  clog(c, LOG_DEBUG, "ServerProcessing");
  const analysisplace at{c->mbox, c->path, g_settings.threshold};
  analysis a;
  const int read = analysis_read(&a, at, &c->msg);
  c->mp = a.mp;
  if (read == ANALYSIS_NOMEMORY) {
    clog(c, LOG_CRIT, "Could not create mail processor");
    terminate(c, -1);
  }
  if (read == ANALYSIS_CORRECTED) {
    clog(c, LOG_INFO, "Message Tag Corrected %s->%s", a.fwdspam ? "SPAM" : "GOOD",
         a.fwdspam ? "GOOD" : "SPAM");
    servicecounts_corrected(c->counts, a.fwdspam ? 0 : 1);
    send_notice(c, a);
    c->state = STATE_MAILBOXREADY;
    clog(c, LOG_DEBUG, "MailboxReady");
    endanalysis(c, &a);
    return;
  }
  if (a.marked) bffr_clear(c->reply);

  const float p = analysis_score(&a, at);
  c->mp = a.mp;
  clog(c, LOG_INFO, "Probability of mail being spam: %.8f (%s)", static_cast<double>(p),
       static_cast<double>(p) > kLogSpamLabel ? "SPAM" : "GOOD");
  const int naming = analysis_name(&a, at, &c->msg);
  c->mp = a.mp;
  if ((naming & ANALYSIS_CLOCKFAILED) != 0) clog(c, LOG_WARNING, "SaveMessageFile(): Unable to get timezone");
  if ((naming & ANALYSIS_NONAMEMEMORY) != 0) {
    clog(c, LOG_CRIT, "Could not create mail processor");
    terminate(c, -1);
  }
  const int err = analysis_save(&a, at);
  char prepared[512];
  urlprepare(a.qvid, prepared);
  if (err != 0) {
    clog(c, LOG_ERR, "SaveMessageFile(): Unable to save message %s: %s", prepared, std::strerror(err));
  } else {
    clog(c, LOG_INFO, "Message saved: %s", prepared);
  }
  answer(c, &a, at);
  analysis_countin(&a, at);
  c->mp = a.mp;
  c->state = STATE_MAILBOXREADY;
  clog(c, LOG_DEBUG, "MailboxReady");
  endanalysis(c, &a);
  servicecounts_analysed(c->counts, a.spam,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

namespace {

// The moment by which the next command must arrive: the selected
// mailbox's allowance and the connection's life, whichever ends first; 0
// for none.
long long commandend(const connection* c) {
  long long end = c->mbox != nullptr ? c->holdend : 0;
  if (c->lifeend != 0 && (end == 0 || c->lifeend < end)) end = c->lifeend;
  return end;
}

// A connection past its allowance or its life ends before its next
// command is served: a client that keeps sending commands, however fast,
// gets no more time than a silent one.
void endoverdue(connection* c) {
  const long long end = commandend(c);
  if (end != 0 && sockline_now() >= end) {
    clog(c, LOG_WARNING, "Connection Dropped: Timed Out");
    servicecounts_timedout(false);
    terminate(c, -1);
  }
  sockline_spanuntil(c->channel, end);
}

}  // namespace

void* serviceclient(void* arg) {
  const int sock = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  sockaddr_in peer{};
  socklen_t peerlen = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerlen) != 0) peer.sin_addr.s_addr = 0;
  connection* c = new (std::nothrow) connection;
  if (c == nullptr) {
    if (g_settings.maxconnperhost > 0) hostconnections_release(peer.sin_addr.s_addr);
    close(sock);
    connectioncount.fetch_sub(1, std::memory_order_acq_rel);
    return nullptr;
  }
  c->sock = sock;
  std::snprintf(c->loghdr, sizeof c->loghdr,
                "ServiceClient(TID=%08X):", static_cast<unsigned>(static_cast<uintptr_t>(pthread_self())));
  clog(c, LOG_NOTICE, "Servicing...");
  initialize(c);
  c->peer = peer.sin_addr.s_addr;
  c->hostcounted = g_settings.maxconnperhost > 0 ? 1 : 0;
  c->channel = sockline_create(sock, 1024);
  if (c->channel == nullptr || c->msg == nullptr || c->reply == nullptr) {
    clog(c, LOG_CRIT, "Could not create connection buffers");
    terminate(c, -1);
  }
  sockline_reset(c->channel);
  c->channel->timeout = g_settings.timeout;
  if (c->state == STATE_NEW) {
    reply(c, kGreeting);
    c->state = STATE_CONNECTED;
  }

  struct command {
    const char* word;
    int takesarg;
    void (*handler)(connection*);
    int needsmailbox;
  };
  static const command commands[] = {
      {"MBOX ", 1, process_mbox, 0}, {"ATTN ", 1, process_attn, 1}, {"RPLY ", 1, process_rply, 1},
      {"DATA", 0, process_data, 1},  {"QUIT", 0, process_quit, 0},  {"CRTE ", 1, process_crte, 0},
  };

  while (c->state != STATE_QUITTING) {
    if (c->state != STATE_RECEIVINGDATA) endoverdue(c);
    if (sockline_get(c->channel) == 0) {
      // A client that stops sending within a line, or does not take its
      // reply, gives up its connection and its mailbox.
      if (c->channel->timedout) {
        clog(c, LOG_WARNING, "Connection Dropped: Timed Out");
        servicecounts_timedout(c->state == STATE_RECEIVINGDATA);
      } else {
        clog(c, LOG_WARNING, "Disconnected.");
      }
      terminate(c, -1);
    }
    bffr* line = c->channel->line;
    if (c->state == STATE_RECEIVINGDATA) {
      if (std::strcmp(bffr_head(line), kEndLine) == 0) {
        sockline_span(c->channel, 0);
        process_service(c);
        c->holdend = allowance_end();
        continue;
      }
      c->rcvd += bffr_size(line);
      // The limit is reckoned in 64 bits: a large setting must not wrap into
      // a small one.
      if (g_settings.maxmsgsize > 0 && c->rcvd > static_cast<uint64_t>(g_settings.maxmsgsize) * 1024u) {
        clog(c, LOG_ALERT, "Connection Dropped: Message Too Long");
        servicecounts_refused(REFUSAL_TOOLARGE);
        terminate(c, 1);
      }
      bffr_cat(c->msg, line);
      continue;
    }

    delcrlf(bffr_head(line));
    c->handled = 0;
    for (const command& cmd : commands) {
      int r = bffr_strisub(line, cmd.word);
      if (r != (cmd.takesarg ? 1 : 2)) continue;
      c->handled = 1;
      if (cmd.needsmailbox && c->state != STATE_MAILBOXREADY) {
        reply(c, kNoMailbox);
      } else {
        cmd.handler(c);
      }
      break;
    }
    if (!c->handled) {
      clog(c, LOG_DEBUG, "Command not implemented.");
      reply(c, kNotImplemented);
    }
  }
  clog(c, LOG_NOTICE, "Finished.");
  terminate(c, 0);
}
