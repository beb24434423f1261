// The client side of the daemon's line protocol, shared by qvae-client and
// qvae-bench: one connection with a buffered CR LF line reader, which tells
// why a wait failed (the wire form of a mail is in client/wire.h); and the
// small pieces of command-line reading both programs share.
//
// Ownership: a LineConnection owns its socket and closes it when it goes.
// Threads: one connection belongs to one thread at a time.
#ifndef QVAE_CLIENT_LINECONN_H_
#define QVAE_CLIENT_LINECONN_H_

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/owners.h"

namespace qvaetools {

// A decimal number from lo to hi with nothing after it (strtol's leading
// white space and sign are taken); false, `out` untouched, otherwise.
bool parse_int(std::string_view s, long lo, long hi, int& out);

// `s` without leading blanks (space, tab) and without trailing blanks and
// CR: a value as a settings file or a command line gives it.
std::string_view trim_blanks(std::string_view s);

// True when any argument is -h or --help: help wins over every other one.
bool wantshelp(int argc, char** argv);

// A tool's command line, one argument at a time: an option's value is the
// argument after it, and the one argument that is no option is the operand.
class ArgWalk {
 public:
  ArgWalk(int argc, char** argv) : argc_(argc), argv_(argv) {}
  // The next argument; false after the last.
  bool next(std::string_view& a);
  // The value of the option just read; false when the command line ends.
  bool value(std::string& out);
  // An argument no option took: the operand when it is the first one and
  // does not look like an option; false otherwise.
  static bool operand(std::string_view a, std::string& out);

 private:
  int argc_;
  char** argv_;
  int i_ = 0;
};

// One connection to the daemon. Every wait is bounded: either by one
// deadline for the whole exchange (a delivery agent's budget) or by the
// timeout counted afresh for each wait (a load driver's).  The deadline of
// a whole exchange starts when the object is made, not when it connects.
class LineConnection {
 public:
  enum class Budget { kWholeExchange, kEachWait };
  // Why the last send or wait for a line failed.
  enum class Failure { kNone, kClosed, kTimedOut, kError };

  LineConnection(std::chrono::milliseconds timeout, Budget budget);
  LineConnection(const LineConnection&) = delete;
  LineConnection& operator=(const LineConnection&) = delete;

  // Connects to the first address of host:port that answers; false with the
  // reason in `why`.  A numeric address with a numeric port needs no
  // resolver: getaddrinfo would read the resolver's files (and in a static
  // program look for name-service modules) on every delivery.
  bool open(const std::string& host, const std::string& port, std::string& why);

  // Sends all of `data`; false with failure() set when the peer is gone,
  // the budget runs out or the socket fails.
  bool send_all(std::string_view data);

  // Connecting waits at most this long, whatever the budget leaves.
  void limit_connect(std::chrono::milliseconds most) { connect_most_ = most; }

  Failure failure() const { return failure_; }
  // The failure in words: "closed by the daemon", "timed out", ...
  std::string failure_text() const;

  // The next line with its CR LF; nullopt on timeout or close.
  std::optional<std::string> line();

  // Lines from `first` up to and including the end line ".", read in one
  // pass over what arrives (a reply of many lines is not taken apart line
  // by line).
  std::optional<std::string> until_dot(std::string first);

 private:
  // One attempt; on success the connection's descriptor is set, else `why`
  // says what failed.
  void connect_to(const sockaddr* addr, socklen_t addrlen, std::string& why);
  int wait_ms() const;
  bool fail(Failure f);
  bool fail_errno();
  bool next_line_end(size_t from, size_t& end);
  void take(size_t end);
  bool fill();

  std::chrono::milliseconds timeout_;
  Budget budget_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds connect_most_{0};  // 0: the budget alone
  unique_fd fd_;
  std::string buf_;
  size_t pos_ = 0;  // buf_ before it has been handed out
  Failure failure_ = Failure::kNone;
  int errno_ = 0;
};

}  // namespace qvaetools

#endif  // QVAE_CLIENT_LINECONN_H_
