#include "protocol/socketline.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "lib/util.h"

namespace {

constexpr int kLineLimit = 4096;
constexpr size_t kChunk = 1024;  // one piece of sockline_sendbuffer
constexpr int kSliceMs = 250;
constexpr uint32_t kInitialCapacity = 256;

// Milliseconds on a clock that only goes forward.
long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The moment a wait that starts now must end by; 0 for no limit.
long long deadline_of(const sockline* s) {
  return s->timeout > 0 ? now_ms() + static_cast<long long>(s->timeout) * 1000 : 0;
}

// Waits in 250 ms slices until fd is ready for `events` or reports a
// condition (error, hang-up, bad descriptor) that the following recv or send
// turns into its failure; so a broken socket never leaves the caller
// spinning here.  A negative descriptor is not waited for at all.  false
// when the deadline (0: none) passed first.  Called only after the socket
// said EAGAIN: in a busy session the data is usually there already, and a
// poll before every transfer would double the system calls.
bool await(int fd, short events, long long deadline) {
  if (fd < 0) return true;
  pollfd p{};
  p.fd = fd;
  p.events = events;
  for (;;) {
    int slice = kSliceMs;
    if (deadline != 0) {
      const long long left = deadline - now_ms();
      if (left <= 0) return false;
      if (left < slice) slice = static_cast<int>(left);
    }
    p.revents = 0;
    if (poll(&p, 1, slice) > 0 && p.revents != 0) return true;
  }
}

// Index of the CR of the first CR LF in data[0, n), or n when none.
size_t find_crlf(const char* data, size_t n) {
  size_t from = 0;
  while (from + 1 < n) {
    const void* cr = std::memchr(data + from, '\r', n - from - 1);
    if (cr == nullptr) break;
    size_t i = static_cast<size_t>(static_cast<const char*>(cr) - data);
    if (data[i + 1] == '\n') return i;
    from = i + 1;
  }
  return n;
}

// The content grows by n bytes in one copy, the cursor on the last of them.
void append(bffr* b, const char* data, size_t n) { bffr_memcat(b, data, static_cast<uint32_t>(n)); }

// Moves k bytes into `line`.  false when that takes the line beyond the
// limit: the line then holds the first limit + 1 bytes and the rest is
// dropped, as if the bytes had been taken one at a time until the limit
// test failed.
bool take_into_line(sockline* s, const char* data, size_t k) {
  size_t have = bffr_size(s->line);
  if (s->limit > 0 && have + k > static_cast<size_t>(s->limit)) {
    size_t fit = static_cast<size_t>(s->limit) + 1 > have ? static_cast<size_t>(s->limit) + 1 - have : 0;
    append(s->line, data, fit);
    return false;
  }
  append(s->line, data, k);
  return true;
}

// Length of the line end's share of data[0, n): the bytes up to and
// including the LF that completes the first CR LF, counting a CR that
// already closes `line`; n when the line does not end in it.
size_t line_share(const sockline* s, const char* data, size_t n, bool* ended) {
  uint32_t have = bffr_size(s->line);
  if (n > 0 && have > 0 && data[0] == '\n' && bffr_peek(s->line, static_cast<int>(have) - 1) == '\r') {
    *ended = true;
    return 1;
  }
  size_t cr = find_crlf(data, n);
  *ended = cr < n;
  return *ended ? cr + 2 : n;
}

}  // namespace

sockline* sockline_create(int sock, int limit) noexcept {
  sockline* s = new (std::nothrow) sockline{};
  if (s == nullptr) return nullptr;
  s->line = bffr_create(kInitialCapacity);
  s->pending = bffr_create(kInitialCapacity);
  if (s->line == nullptr || s->pending == nullptr) {
    if (s->line != nullptr) bffr_destroy(&s->line);
    if (s->pending != nullptr) bffr_destroy(&s->pending);
    delete s;
    return nullptr;
  }
  s->sock = sock;
  s->pendingused = 0;
  s->limit = limit;
  s->timeout = 0;
  s->timedout = 0;
  s->spanend = 0;
  return s;
}

void sockline_reset(sockline* s) noexcept {
  if (s == nullptr) return;
  bffr_clear(s->line);
  bffr_clear(s->pending);
  s->pendingused = 0;
}

int sockline_get(sockline* s) noexcept {
  if (s == nullptr) return 0;
  s->limit = kLineLimit;
  bffr_clear(s->line);
  if (s->timedout) return 0;

  // Bytes kept from the last call come first.  The line is empty, so no CR
  // from before can pair with a leading LF here.  Delivered lines are only
  // counted off the head of `pending`, never moved out of it: a mail that
  // came in one receive is handed out line by line without shifting the
  // rest of it each time.
  const uint32_t stored = bffr_size(s->pending);
  if (s->pendingused < stored) {
    const char* data = bffr_head(s->pending) + s->pendingused;
    const uint32_t kept = stored - s->pendingused;
    bool ended = false;
    size_t k = line_share(s, data, kept, &ended);
    if (!take_into_line(s, data, k)) {
      bffr_clear(s->pending);
      s->pendingused = 0;
      return 0;
    }
    if (ended) {
      if (k == kept) {
        bffr_clear(s->pending);
        s->pendingused = 0;
      } else {
        s->pendingused += static_cast<uint32_t>(k);
      }
      return static_cast<int>(bffr_size(s->line));
    }
  }
  bffr_clear(s->pending);
  s->pendingused = 0;

  // The clock is read only for a line that has to be received: most lines
  // of a mail come out of `pending`, and the moments between the call's
  // start and here are a scan of bytes already in memory.
  long long deadline = deadline_of(s);
  if (s->spanend != 0 && (deadline == 0 || s->spanend < deadline)) deadline = s->spanend;

  // The pending bytes are used up, so at most the tail of one receive is
  // ever kept: pending stays below SOCKLINE_RECEIVE bytes.
  char chunk[SOCKLINE_RECEIVE];
  for (;;) {
    ssize_t got = recv(s->sock, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing there yet (or a spurious wake-up, no reason to drop the
      // client): wait for it, as long as the line may still take.
      if (!await(s->sock, POLLIN, deadline)) {
        s->timedout = 1;
        return 0;
      }
      continue;
    }
    if (got <= 0) return 0;
    size_t n = static_cast<size_t>(got);
    bool ended = false;
    size_t k = line_share(s, chunk, n, &ended);
    if (!take_into_line(s, chunk, k)) return 0;
    if (ended) {
      append(s->pending, chunk + k, n - k);
      return static_cast<int>(bffr_size(s->line));
    }
  }
}

namespace {

// sockline_send with the moment (0: none) by which the peer must have taken
// the bytes.
int send_until(sockline* s, const char* data, size_t* count, long long deadline) {
  if (s == nullptr || count == nullptr) return 0;
  if (s->timedout) {
    *count = 0;
    return 0;
  }
  if (data == nullptr) {
    *count = 0;
    return 1;
  }
  const size_t total = *count;
  size_t sent = 0;
  int ok = 1;
  while (sent < total) {
    // MSG_NOSIGNAL: the server installs no signal handlers, and a client
    // hanging up before its answer must not kill the whole daemon.
    ssize_t r = send(s->sock, data + sent, total - sent, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The peer's window is full: wait until it reads, or give up on a
        // peer that does not.
        if (!await(s->sock, POLLOUT, deadline)) {
          s->timedout = 1;
          ok = 0;
          break;
        }
        continue;
      }
      std::perror("sockline_send");
      ok = 0;
      break;
    }
    sent += static_cast<size_t>(r);
  }
  *count = sent;
  return ok;
}

}  // namespace

int sockline_send(sockline* s, const char* data, size_t* count) noexcept {
  return s != nullptr ? send_until(s, data, count, deadline_of(s)) : 0;
}

namespace {

// Sends all of `line` and empties it.
void send_line(sockline* s) {
  size_t n = bffr_size(s->line);
  if (n > 0) sockline_send(s, bffr_head(s->line), &n);
  bffr_clear(s->line);
}

}  // namespace

void sockline_put(sockline* s, const char* text) noexcept {
  if (s == nullptr) return;
  if (text == nullptr) {
    bffr_clear(s->line);
    return;
  }
  bffr_strcpy(s->line, text);
  send_line(s);
}

void sockline_lineput(sockline* s, char c) noexcept {
  if (s == nullptr) return;
  bffr_seekend(s->line);
  bffr_nextstor(s->line, c);
  if (hascrlf(bffr_head(s->line))) send_line(s);
}

void sockline_lineflush(sockline* s) noexcept {
  if (s == nullptr || bffr_size(s->line) == 0) return;
  if (!hascrlf(bffr_head(s->line))) {
    bffr_seekend(s->line);
    bffr_nextstor(s->line, '\r');
    bffr_nextstor(s->line, '\n');
  }
  send_line(s);
}

namespace {

// Pieces handed to the kernel in one sendmmsg.
constexpr size_t kBatch = 64;

// Sends data[0, total) in pieces of kChunk bytes, as many pieces as the
// socket takes in one sendmmsg: each piece stays a record of its own on a
// socket that keeps them, and a mail costs one system call rather than one
// per kilobyte.  A piece the batch cannot send (the socket full, or an
// error) goes through send_until, which waits, reports and goes on with the
// next piece as a send of its own would.
// `flags` go with every piece of the batches (MSG_MORE: the stream joins
// them into full segments with the bytes of the next send).
void send_pieces(sockline* s, const char* data, size_t total, long long deadline, int flags) {
  mmsghdr msgs[kBatch];
  iovec vecs[kBatch];
  size_t off = 0;
  while (off < total && !s->timedout) {
    size_t n = 0;
    for (size_t at = off; at < total && n < kBatch; at += kChunk, ++n) {
      vecs[n].iov_base = const_cast<char*>(data + at);
      vecs[n].iov_len = total - at < kChunk ? total - at : kChunk;
      msgs[n] = mmsghdr{};
      msgs[n].msg_hdr.msg_iov = &vecs[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
    }
    const int r = ::sendmmsg(s->sock, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL | flags);
    if (r <= 0) {
      size_t piece = vecs[0].iov_len;
      send_until(s, data + off, &piece, deadline);
      off += vecs[0].iov_len;
      continue;
    }
    for (int k = 0; k < r; ++k) {
      const size_t sent = msgs[k].msg_len;
      if (sent < vecs[k].iov_len) {
        // Only part of the piece fitted: the rest of it, then on.
        size_t rest = vecs[k].iov_len - sent;
        send_until(s, data + off + sent, &rest, deadline);
      }
      off += vecs[k].iov_len;
      if (sent < vecs[k].iov_len) break;
    }
  }
}

void sendbuffer(sockline* s, bffr* buf, int flags) {
  bffr_reset(buf);
  // Only the staging line is emptied: bytes the client sent ahead are its
  // next command (or its next mail) and wait in `pending`.
  bffr_clear(s->line);
  const size_t total = bffr_size(buf);
  const char* data = bffr_head(buf);
  if (data != nullptr) send_pieces(s, data, total, deadline_of(s), flags);
  bffr_reset(buf);
}

}  // namespace

void sockline_sendbuffer(sockline* s, bffr* buf) noexcept {
  if (s == nullptr || buf == nullptr) return;
  sendbuffer(s, buf, 0);
}

void sockline_sendbuffermore(sockline* s, bffr* buf) noexcept {
  if (s == nullptr || buf == nullptr) return;
  sendbuffer(s, buf, MSG_MORE);
}

void sockline_span(sockline* s, int seconds) noexcept {
  if (s == nullptr) return;
  s->spanend = seconds > 0 ? now_ms() + static_cast<long long>(seconds) * 1000 : 0;
}

void sockline_spanuntil(sockline* s, long long end_ms) noexcept {
  if (s == nullptr) return;
  s->spanend = end_ms > 0 ? end_ms : 0;
}

long long sockline_now() noexcept { return now_ms(); }

void sockline_destroy(sockline** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  bffr_destroy(&(*p)->line);
  bffr_destroy(&(*p)->pending);
  delete *p;
  *p = nullptr;
}
