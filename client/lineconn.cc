/*
 * A CR LF line-oriented TCP client connection, plus small helpers for parsing command-line
 * arguments and numbers. open tries a numeric address first and falls back to getaddrinfo, then
 * connects each candidate through a nonblocking socket whose wait poll bounds. send_all writes a
 * whole request, while line and until_dot hand out CR LF-terminated text from buf_, which
 * next_line_end grows through fill and take trims. Every wait gets its limit from wait_ms, which
 * is either the full timeout for each wait or whatever is left of one deadline set at
 * construction. Failures are stored in failure_ and errno_, and failure_text turns them into a
 * message.
 */
#include "client/lineconn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qvaetools {

// Accepts a base-10 number in [lo, hi] only when strtol consumes the whole text; "65536" with hi
// 65535 fails, and so do "" and "5 ".
bool parse_int(std::string_view s, long lo, long hi, int& out) {
  std::string t(s);  // strtol reads a terminated string
  char* end = nullptr;
  // Clearing errno first means ERANGE can only come from this strtol call.
  errno = 0;
  long v = std::strtol(t.c_str(), &end, 10);
  // The whole view is the number: a NUL inside it ends strtol's reading
  // but not the text.
  if (t.empty() || end != t.c_str() + t.size() || errno != 0 || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

// A CR is stripped only from the end, so "\t42\r" becomes "42".
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Any -h or --help after argv[0] counts, even when it appears where an option's value would go.
bool wantshelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
  }
  return false;
}

// The index is advanced before it is read, and false comes back once it passes argc_.
bool ArgWalk::next(std::string_view& a) {
  if (++i_ >= argc_) return false;
  a = argv_[i_];
  return true;
}

// Takes the following argument as this option's value; when there is none, it returns false and
// leaves the index unchanged.
bool ArgWalk::value(std::string& out) {
  if (i_ + 1 >= argc_) return false;
  out = argv_[++i_];
  return true;
}

// Only the first operand is taken; a second one, or anything starting with '-', is refused.
bool ArgWalk::operand(std::string_view a, std::string& out) {
  if ((!a.empty() && a[0] == '-') || !out.empty()) return false;
  out = std::string(a);
  return true;
}

namespace {

// An IPv4 or IPv6 address in numeric form and a port of digits alone;
// anything else (a name, a service name, a shortened IPv4 form) is left to
// getaddrinfo.
bool numeric_address(const std::string& host, const std::string& port, sockaddr_storage& out,
                     socklen_t& len) {
  int p = 0;
  // The digit check comes first because strtol would also accept forms such as " 25" or "+25";
  // those are sent on to getaddrinfo instead.
  if (port.find_first_not_of("0123456789") != std::string::npos || !parse_int(port, 0, 65535, p)) {
    return false;
  }
  // The IPv4 and IPv6 views share the same storage in out, and IPv4 is tried first.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(p));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(p));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

// Because the deadline is fixed here, with the shared budget the resolving, the connecting and
// every exchange all count against this one timeout.
LineConnection::LineConnection(std::chrono::milliseconds timeout, Budget budget)
    : timeout_(timeout), budget_(budget), deadline_(std::chrono::steady_clock::now() + timeout) {}

bool LineConnection::open(const std::string& host, const std::string& port, std::string& why) {
  sockaddr_storage numeric{};
  socklen_t numeric_len = 0;
  if (numeric_address(host, port, numeric, numeric_len)) {
    connect_to(reinterpret_cast<const sockaddr*>(&numeric), numeric_len, why);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      why = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
      return false;
    }
    // Addresses are tried in order until fd_ holds a connected socket; why keeps the text of the
    // last failure.
    for (addrinfo* a = res; a != nullptr && !fd_; a = a->ai_next) connect_to(a->ai_addr, a->ai_addrlen, why);
    freeaddrinfo(res);
  }
  if (!fd_) {
    why = "cannot connect to " + host + ":" + port + ": " + why;
    return false;
  }
  // Every exchange is a request and its answer: without this the last
  // small segment can wait for the peer's delayed acknowledgement.
  int one = 1;
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool LineConnection::send_all(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE, which fail_errno reports as kClosed, instead of
    // raising SIGPIPE.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On EAGAIN from the nonblocking socket, the code waits until it is writable, within
      // wait_ms.
      if (errno != EAGAIN) return fail_errno();
      pollfd p{fd_.get(), POLLOUT, 0};
      int r = poll(&p, 1, wait_ms());
      if (r == 0) return fail(Failure::kTimedOut);
      if (r < 0 && errno != EINTR) return fail_errno();
      continue;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string LineConnection::failure_text() const {
  switch (failure_) {
    case Failure::kClosed:
      return "connection closed by the daemon";
    case Failure::kTimedOut:
      return "timed out";
    case Failure::kError:
      return "connection failed: " + std::string(std::strerror(errno_));
    case Failure::kNone:
      break;
  }
  return "no failure";
}

// The line is returned with its CR LF; nullopt means a timeout or close, and failure_ records
// which.
std::optional<std::string> LineConnection::line() {
  size_t end = 0;
  if (!next_line_end(pos_, end)) return std::nullopt;
  std::string l = buf_.substr(pos_, end - pos_);
  take(end);
  return l;
}

// Lines are scanned from at without being taken, and then everything from pos_ through the ".\r\n"
// line is appended and taken in one step.
std::optional<std::string> LineConnection::until_dot(std::string first) {
  std::string all = std::move(first);
  if (all == ".\r\n") return all;
  size_t at = pos_;
  for (;;) {
    size_t end = 0;
    if (!next_line_end(at, end)) return std::nullopt;
    if (std::string_view(buf_).substr(at, end - at) == ".\r\n") {
      all.append(buf_, pos_, end - pos_);
      take(end);
      return all;
    }
    at = end;
  }
}

void LineConnection::connect_to(const sockaddr* addr, socklen_t addrlen, std::string& why) {
  // A nonblocking socket makes connect return EINPROGRESS, so poll can bound how long it waits.
  unique_fd fd(socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK, 0));
  if (!fd) {
    why = std::strerror(errno);
    return;
  }
  if (connect(fd.get(), addr, addrlen) == 0 || errno == EINPROGRESS) {
    pollfd p{fd.get(), POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    int ms = wait_ms();
    // A positive connect_most_ caps the wait; for example, wait_ms 5000 with connect_most_ 2000 ms
    // waits 2000.
    if (connect_most_.count() > 0 && connect_most_.count() < ms) ms = static_cast<int>(connect_most_.count());
    if (poll(&p, 1, ms) == 1 && getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      fd_ = std::move(fd);
      return;
    }
    // An err of 0 here means poll did not report the socket writable in time.
    why = err != 0 ? std::strerror(err) : "connection timed out";
  } else {
    why = std::strerror(errno);
  }
}

int LineConnection::wait_ms() const {
  // With the shared budget, time already past the deadline clamps to 0, so poll returns at once
  // instead of receiving a negative timeout, which would mean waiting forever.
  if (budget_ == Budget::kEachWait) return static_cast<int>(timeout_.count());
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool LineConnection::fail(Failure f) {
  failure_ = f;
  return false;
}

bool LineConnection::fail_errno() {
  errno_ = errno;
  // A broken pipe or a reset counts as the daemon closing the connection.
  return fail(errno_ == EPIPE || errno_ == ECONNRESET ? Failure::kClosed : Failure::kError);
}

// The end (past its CR LF) of the line that begins at `from`, receiving
// until it is complete; false on timeout or close.
bool LineConnection::next_line_end(size_t from, size_t& end) {
  size_t scan = from;
  for (;;) {
    size_t at = buf_.find("\r\n", scan);
    if (at != std::string::npos) {
      end = at + 2;
      return true;
    }
    // The search resumes one byte before the old end, so a CR at the end of one chunk still pairs
    // with an LF at the start of the next.
    scan = buf_.size() > from ? buf_.size() - 1 : from;
    if (!fill()) return false;
  }
}

// Everything before `end` has been handed out.  The buffer starts afresh
// once all of it has (after every answer, as the daemon sends nothing
// unasked), and sheds a long handed-out part otherwise.
void LineConnection::take(size_t end) {
  // For example, pos_ 70000 of a 100000-byte buffer erases the taken part, while pos_ 70000 of
  // 150000 keeps it because it is not yet past half.
  pos_ = end;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536 && pos_ > buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

bool LineConnection::fill() {
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    int r = poll(&p, 1, wait_ms());
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return fail(Failure::kTimedOut);
    if (r < 0) return fail_errno();
    char chunk[65536];
    ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
    // Readiness from poll can still yield EAGAIN, so the wait is simply repeated.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // recv returning 0 is the peer's orderly close.
    if (n == 0) return fail(Failure::kClosed);
    if (n < 0) return fail_errno();
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

}  // namespace qvaetools
