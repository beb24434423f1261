// servicecounts: what the connections did, counted for the daemon's metrics
// (server/metrics.h reads it when it is scraped): mails analysed and
// corrected per mailbox, refusals by reason, connections that timed out, and
// the time each analysis took.
//
// The connections count through the free functions below; nothing here
// changes a reply, a log line or a file, and the counting goes on whether
// or not anything reads it.
//
// Threads: every counter is a std::atomic, added to with relaxed order (a
// scrape needs no order between two counters, only each one whole). A
// mailbox's record is found once per selection (MBOX, CRTE) in a list that
// only grows, by a compare-and-swap on its head: no lock is taken for a mail
// or a selection. The records live as long as the process.
#ifndef QVAE_PROTOCOL_SERVICE_COUNTS_H_
#define QVAE_PROTOCOL_SERVICE_COUNTS_H_

#include <atomic>
#include <cstdint>
#include <string_view>

// Why a client was turned away, or its mail went unanalysed.
enum refusalreason : int {
  REFUSAL_BUSY = 0,      // "-ERR Mailbox is busy."
  REFUSAL_NOTAVAILABLE,  // "-ERR Mailbox not available, create with CRTE."
  REFUSAL_LOADING,       // "-ERR Mailbox not available at this time."
  REFUSAL_NOFREESLOT,    // "-ERR No free mailbox slot."
  REFUSAL_NAMETOOLONG,   // "-ERR Mailbox name too long."
  REFUSAL_TOOLARGE,      // "Connection Dropped: Message Too Long" (MAXMSGSIZE)
  REFUSAL_ACCESSDENIED,  // "-ERR Access denied." (ALLOWNETS)
  REFUSAL_SERVERBUSY,    // "-ERR Server busy, too many connections." (MAXCONN,
                         // MAXCONNPERHOST)
  REFUSAL_COUNT,
};

// The label value of each reason, in the order of refusalreason.
inline constexpr const char* kRefusalNames[REFUSAL_COUNT] = {
    "busy",          "not_available", "loading",       "no_free_slot",
    "name_too_long", "too_large",     "access_denied", "server_busy",
};

// Upper bounds, in seconds, of the analysis-time histogram's buckets; a
// last bucket without bound follows them. From a short plain mail (a
// millisecond) to a large MIME mail on a loaded machine (seconds).
inline constexpr int ANALYSIS_BUCKETS = 12;
inline constexpr double kAnalysisBounds[ANALYSIS_BUCKETS] = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 10.0,
};

// One mailbox's counts. `name` and `next` are written before the record is
// published and never change afterwards.
struct mailboxcounts {
  char name[128];                      // URL-encoded, as its directory
  std::atomic<uint64_t> analysed[2];   // [0] judged good, [1] judged spam
  std::atomic<uint64_t> corrected[2];  // [0] moved to good, [1] moved to spam
  // Steady-clock nanoseconds at which a connection selected the mailbox, 0
  // while no connection holds it.
  std::atomic<int64_t> heldsince;
  mailboxcounts* next;  // the record published before this one
};

struct servicecounts {
  std::atomic<uint64_t> refused[REFUSAL_COUNT];
  // "Connection Dropped: Timed Out": [0] waiting for a command, [1] within
  // a mail's data (the mail goes unanalysed).
  std::atomic<uint64_t> timedout[2];
  // Analyses per bucket, not cumulative: [i] took at most kAnalysisBounds[i]
  // and more than the bound before; [ANALYSIS_BUCKETS] took longer.
  std::atomic<uint64_t> analysisbucket[ANALYSIS_BUCKETS + 1];
  std::atomic<double> analysisseconds;    // sum over all analyses
  std::atomic<mailboxcounts*> mailboxes;  // the newest record; null: none yet
};

// The daemon's counts.
extern servicecounts servicestats;

// The record of the mailbox `name` (URL-encoded, at most 127 bytes),
// created and published on first use; nullptr for a longer name or when
// memory runs out (nothing is then counted for it).
mailboxcounts* servicecounts_mailbox(std::string_view name) noexcept;

// One refusal of `why`.
void servicecounts_refused(refusalreason why) noexcept;
// One connection dropped for want of a line within TIMEOUT; `inmail` when
// it was receiving a mail's data.
void servicecounts_timedout(bool inmail) noexcept;
// One analysed mail of the mailbox `m` (null: only its time is counted),
// judged spam when `spam` is not 0, which took `seconds`.
void servicecounts_analysed(mailboxcounts* m, int spam, double seconds) noexcept;
// One correction in the mailbox `m` (null: nothing), into spam when `tospam`
// is not 0, else into good.
void servicecounts_corrected(mailboxcounts* m, int tospam) noexcept;
// A connection took (held true) or gave up the mailbox `m`; null: nothing.
void servicecounts_held(mailboxcounts* m, bool held) noexcept;

#endif  // QVAE_PROTOCOL_SERVICE_COUNTS_H_
