// sockline: one connected (non-blocking) TCP socket seen as a line channel
// for the client protocol.
//
// Reading: `sockline_get` returns one line at a time.  A line ends only at
// CR immediately followed by LF (also when the CR closes one received
// segment and the LF opens the next); a lone CR or LF is ordinary data.
// A receive takes whatever has arrived, up to SOCKLINE_RECEIVE bytes, so a
// mail sent in one piece comes in one or two receives rather than one per
// kilobyte; the bytes behind the line wait in `pending` (from `pendingused`
// on) for the next call.  Every call applies the limit of 4096 bytes per
// line, CR LF included.
//
// Writing: `sockline_send` sends everything it is given, continuing partial
// sends; the other writers stage their text in `line` and empty it, so a
// received line must be used before anything is sent.
//
// Waiting: a receive or send that finds the socket not ready waits for it in
// slices of 250 ms (poll, so any descriptor number is fine).  With `timeout`
// above 0, a line not complete within that many seconds of the start of
// `sockline_get`, or a send (a whole `sockline_sendbuffer`) not taken within
// that many seconds, fails and sets `timedout`; from then on the channel
// reads and sends nothing.  With `timeout` 0 (as created) a silent peer
// keeps `sockline_get` waiting.  A span of several lines (a whole mail) can
// be bounded as well: `sockline_span` sets a moment by which every line
// must be complete, whatever each one's own allowance, so a peer that
// trickles a line at a time cannot stretch the span without end.
//
// Ownership: the record owns both buffers; the socket belongs to the caller
// (the connection thread), which closes it.  Threads: a channel belongs to
// one thread; it has no lock.
#ifndef QVAE_PROTOCOL_SOCKETLINE_H_
#define QVAE_PROTOCOL_SOCKETLINE_H_

#include <cstddef>
#include <cstdint>

#include "lib/buffer.h"

// Most bytes one receive takes.
inline constexpr std::size_t SOCKLINE_RECEIVE = 16384;

struct sockline {
  int sock;              // connected socket; used, never closed
  bffr* line;            // last line read (with CR LF), or outgoing text staged
  bffr* pending;         // bytes received behind the lines delivered so far
  uint32_t pendingused;  // bytes at the head of `pending` already delivered
  int limit;             // longest line in bytes, CR LF included
  int timeout;           // seconds a line or a send may take; 0: no limit
  int timedout;          // 1 once a wait ran past `timeout`
  long long spanend;     // monotonic milliseconds by which lines must be
                         // complete (sockline_span); 0: none
};

// New channel on `sock`; `limit` is stored but every `sockline_get` sets it
// to 4096; `timeout` 0, `timedout` 0.  NULL when memory runs out (nothing
// stays allocated).
sockline* sockline_create(int sock, int limit) noexcept;
// Empties `line` and `pending`.
void sockline_reset(sockline* s) noexcept;
// Reads the next line into `line` and returns its length, CR LF included.
// Returns 0 when the peer closed the connection (also mid-line: the partial
// line is not delivered), when a receive fails, when the line grows beyond
// 4096 bytes, or when it is not complete within `timeout` seconds (then
// `timedout` is 1); the channel is then good for nothing but destroying.
int sockline_get(sockline* s) noexcept;
// Sends the bytes of `text` up to its NUL (nothing for "" or NULL); `line`
// is empty afterwards.  A failed send is reported by `sockline_send`.
void sockline_put(sockline* s, const char* text) noexcept;
// Appends c to `line`; once `line` (as a C string) holds CR LF, sends all of
// it and empties it.
void sockline_lineput(sockline* s, char c) noexcept;
// When `line` is not empty: appends CR LF unless it holds one, sends all of
// it and empties it.
void sockline_lineflush(sockline* s) noexcept;
// Sends *count bytes from data.  On return *count holds the bytes actually
// sent.  1 when no send failed (also for *count == 0), 0 when one did: then
// "sockline_send: <error text>" went to standard error.  A peer that has
// gone away gives 0, never SIGPIPE.  A peer that does not take the bytes
// within `timeout` seconds gives 0 as well, with `timedout` set and nothing
// written to standard error.
int sockline_send(sockline* s, const char* data, size_t* count) noexcept;
// Sends the whole content of buf in pieces of 1024 bytes (the last one
// shorter), each a send of its own (a record on a socket that keeps them),
// many of them handed over in one system call; a failed piece is reported
// as `sockline_send` reports it and does not stop the next, a timed-out one
// does (the `timeout` counts for the whole buffer).
// Empties `line` first; received bytes still pending (a pipelined next
// command) stay for the next `sockline_get`.  buf's cursor ends on its first
// byte.
void sockline_sendbuffer(sockline* s, bffr* buf) noexcept;
// sockline_sendbuffer for a buffer the caller follows at once with another
// send (a mail before its end line): the same pieces, marked for the
// stream to join with what comes next, so that a mail of a few kilobytes
// leaves as one segment with its end line, not one per piece.  A stream
// left without that next send holds the last bytes back for up to 200 ms.
void sockline_sendbuffermore(sockline* s, bffr* buf) noexcept;
// From now on, every line must be complete within `seconds` seconds of
// this call, on top of each line's own `timeout`; `seconds` 0 or below
// lifts the bound.  Nothing for NULL.
void sockline_span(sockline* s, int seconds) noexcept;
// The same bound as a moment of sockline_now's clock; 0 lifts it.
void sockline_spanuntil(sockline* s, long long end_ms) noexcept;
// Monotonic milliseconds, the clock of every bound of the channel.
long long sockline_now() noexcept;
// Destroys both buffers and the record, sets *p to NULL.
void sockline_destroy(sockline** p) noexcept;

#endif  // QVAE_PROTOCOL_SOCKETLINE_H_
