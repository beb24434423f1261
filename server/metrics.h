// The operator's view: the daemon's metrics in the Prometheus text format,
// answered to "GET /metrics" on a listener of their own (METRICSADDR,
// METRICSPORT), started only when METRICSPORT is set.
//
// What is shown (every name starts with "qvae_"; label values are URL-encoded
// mailbox names, as their directories are named; a directory named with bytes
// that are no UTF-8 is shown as URL-encoding writes it, so the page stays
// UTF-8).
// Every mailbox a slot has loaded is shown, its counters at 0 until its
// first mail; a mailbox given back (parked, server/giveback.h) is not, until
// it is loaded again:
//   qvae_mailbox_mails{mailbox,verdict}            gauge, mails counted in
//                                                  (good/spam) per mailbox
//   qvae_mails_analysed_total{mailbox,verdict}     counter
//   qvae_corrections_total{mailbox,verdict}        counter, by the verdict the
//                                                  mail was corrected to
//   qvae_refusals_total{reason}                    counter (protocol/service_counts.h)
//   qvae_timeouts_total{phase}                     counter, "command" or "mail"
//   qvae_mail_analysis_seconds                     histogram
//   qvae_mailbox_held_seconds{mailbox}             gauge, how long a connection
//                                                  has held the mailbox (0: free)
//   qvae_load_duration_seconds{mailbox}            gauge, and the unix time it
//   qvae_load_last_timestamp_seconds{mailbox}      ended, of the start-up load
//   qvae_refresh_duration_seconds{mailbox}         gauge, of the last refresh,
//   qvae_refresh_last_timestamp_seconds{mailbox}   and when it ended
//   qvae_loader_finished                           gauge, 0 or 1
//   qvae_loader_duration_seconds                   gauge, once finished
//   qvae_start_time_seconds                        gauge, unix time of the start
//   qvae_connections_open                          gauge
//   qvae_resident_memory_bytes                     gauge
// The listener's library adds its own "exposer_" metrics about the scrapes.
// Its threads (metrics.cc says how many, and how long an idle connection
// may hold one) answer a scrape at once whatever a few other connections
// do.
//
// The counts of the connections come from protocol/service_counts.h and the
// slot table, read when the metrics are asked for; the loader and the timer
// report their work through the *_done calls below. Nothing here changes a
// reply, a log line or a file.
//
// Threads: every call may come from any thread. The load and refresh
// timings sit under a mutex of their own, taken once per mailbox load or
// refresh and once per scrape; a mailbox's counts are read under its
// `datalock`, only tried, so a scrape never waits for a load or holds up a
// change (a mailbox being loaded is left out of that scrape).
#ifndef QVAE_SERVER_METRICS_H_
#define QVAE_SERVER_METRICS_H_

#include <cstddef>
#include <string>
#include <string_view>

// Seconds on the steady clock, for measuring what the *_done calls report.
double metrics_clock() noexcept;

// The start-up load of one mailbox ended; it took `seconds`.
void metrics_load_done(std::string_view mailbox, double seconds) noexcept;
// A refresh of one mailbox ended; it took `seconds`.
void metrics_refresh_done(std::string_view mailbox, double seconds) noexcept;
// The loader has run to its end; it took `seconds`.
void metrics_loader_done(double seconds) noexcept;

// The text "GET /metrics" answers, as it stands now; empty when memory ran
// out.
std::string metrics_render() noexcept;

// Starts answering "GET /metrics" on `addr` (a dotted quad) and `port`
// (1 to 65535), on threads of the listener's own. true when it listens;
// false, with the reason in `why`, when it cannot. Called once, by main.
bool metrics_start(const char* addr, int port, char* why, std::size_t whysize) noexcept;

#endif  // QVAE_SERVER_METRICS_H_
