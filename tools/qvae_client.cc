// qvae-client: hands one mail from standard input to the qvae daemon and
// writes the answer to standard output, for use in a delivery chain.
//
//   qvae-client [-d HOST] [-p PORT] [-t SECONDS] [--create] [-i|--info]
//               [-E|--exit-code] MAILBOX
//
// The protocol ends a mail, and a reply, at the first line that is a single
// dot, and the daemon does no dot-stuffing. This client therefore stuffs
// every line that begins with "." with one more dot on the way in and takes
// it off again on the way out, so no line of a real mail can end the
// exchange early.
//
// It never loses a mail: whenever the daemon cannot be reached, refuses,
// answers with an error or stays silent past the timeout, the original mail
// goes to standard output unchanged and the reason to standard error.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int kExitTempFail = 75;  // EX_TEMPFAIL: the delivery agent retries later
constexpr int kExitUsage = 64;     // EX_USAGE

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "7923";
  int timeout = 30;
  bool create = false;
  bool info = false;
  bool exitcode = false;
  std::string mailbox;
};

void usage(std::FILE* to) {
  std::fputs(
      "usage: qvae-client [-d HOST] [-p PORT] [-t SECONDS] [--create] [-i|--info]\n"
      "                   [-E|--exit-code] MAILBOX  < mail\n"
      "  -d, --host HOST      daemon address (default 127.0.0.1)\n"
      "  -p, --port PORT      daemon port (default 7923)\n"
      "  -t, --timeout SECS   give up after SECS seconds (default 30)\n"
      "      --create         create MAILBOX when it does not exist\n"
      "  -i, --info           print the QVID and the probability instead of the mail\n"
      "  -E, --exit-code      exit 0 for good mail, 1 for spam, 75 when the daemon failed\n",
      to);
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "-d" || a == "--host") {
      if (!value(o.host)) return std::nullopt;
    } else if (a == "-p" || a == "--port") {
      if (!value(o.port)) return std::nullopt;
    } else if (a == "-t" || a == "--timeout") {
      std::string t;
      if (!value(t)) return std::nullopt;
      char* end = nullptr;
      long v = std::strtol(t.c_str(), &end, 10);
      if (end == t.c_str() || *end != '\0' || v <= 0 || v > 86400) return std::nullopt;
      o.timeout = static_cast<int>(v);
    } else if (a == "--create") {
      o.create = true;
    } else if (a == "-i" || a == "--info") {
      o.info = true;
    } else if (a == "-E" || a == "--exit-code") {
      o.exitcode = true;
    } else if (!a.empty() && a[0] == '-') {
      return std::nullopt;
    } else if (o.mailbox.empty()) {
      o.mailbox = std::string(a);
    } else {
      return std::nullopt;
    }
  }
  if (o.mailbox.empty()) return std::nullopt;
  return o;
}

// Converts the mail to CR LF lines, stuffing leading dots, with a line end
// after the last line whether or not the input had one.
std::string to_wire(const std::string& mail) {
  std::string out;
  out.reserve(mail.size() + mail.size() / 32 + 8);
  size_t start = 0;
  while (start < mail.size()) {
    size_t nl = mail.find('\n', start);
    size_t end = nl == std::string::npos ? mail.size() : nl;
    size_t stop = end;
    if (stop > start && mail[stop - 1] == '\r') --stop;
    if (mail[start] == '.') out += '.';
    out.append(mail, start, stop - start);
    out += "\r\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Takes the end line off a reply, unstuffs leading dots and gives the lines
// the wanted line end.
std::string from_wire(const std::string& reply, bool crlf) {
  std::string out;
  out.reserve(reply.size());
  size_t start = 0;
  while (start < reply.size()) {
    size_t nl = reply.find("\r\n", start);
    if (nl == std::string::npos) nl = reply.size();
    std::string_view line(reply.data() + start, nl - start);
    if (line == ".") break;
    if (!line.empty() && line[0] == '.') line.remove_prefix(1);
    out.append(line);
    out += crlf ? "\r\n" : "\n";
    start = nl + 2;
  }
  return out;
}

class Connection {
 public:
  explicit Connection(int timeout_s)
      : deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s)) {}
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }

  bool open(const std::string& host, const std::string& port, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      why = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
      return false;
    }
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) continue;
      if (connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, left_ms()) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
            err == 0) {
          // The mail and its end line go out in two sends; without this
          // the second waits for the daemon's delayed acknowledgement.
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          fd_ = fd;
          break;
        }
        why = err != 0 ? std::strerror(err) : "connection timed out";
      } else {
        why = std::strerror(errno);
      }
      close(fd);
    }
    freeaddrinfo(res);
    if (fd_ < 0) why = "cannot connect to " + host + ":" + port + ": " + why;
    return fd_ >= 0;
  }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, left_ms()) != 1) return false;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One line with its CR LF; nullopt on timeout or close.
  std::optional<std::string> line() {
    for (;;) {
      size_t at = buf_.find("\r\n");
      if (at != std::string::npos) {
        std::string l = buf_.substr(0, at + 2);
        buf_.erase(0, at + 2);
        return l;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Lines up to and including the line ".\r\n".
  std::optional<std::string> until_dot(std::string first) {
    std::string all = std::move(first);
    if (all == ".\r\n") return all;
    for (;;) {
      auto l = line();
      if (!l) return std::nullopt;
      all += *l;
      if (*l == ".\r\n") return all;
    }
  }

 private:
  int left_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left_ms()) != 1) return false;
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  std::chrono::steady_clock::time_point deadline_;
  int fd_ = -1;
  std::string buf_;
};

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// What the daemon answered for the mail.
struct Answer {
  std::string text;   // what goes to standard output
  bool spam = false;  // the verdict, for --exit-code
};

// Runs the exchange; on failure returns nullopt with the reason in `why`.
std::optional<Answer> exchange(const Options& o, const std::string& mail, bool crlf, std::string& why) {
  Connection c(o.timeout);
  if (!c.open(o.host, o.port, why)) return std::nullopt;
  auto expect_ok = [&](const std::optional<std::string>& l, const char* what) {
    if (!l) {
      why = std::string("no answer to ") + what;
      return false;
    }
    if (!starts_with(*l, "+OK")) {
      why = std::string(what) + " refused: " + chomp(*l);
      return false;
    }
    return true;
  };
  if (!expect_ok(c.line(), "greeting")) return std::nullopt;
  if (!c.send_all("MBOX " + o.mailbox + "\r\n")) {
    why = "cannot send";
    return std::nullopt;
  }
  auto sel = c.line();
  if (sel && starts_with(*sel, "-ERR Mailbox not available, create with CRTE.") && o.create) {
    if (!c.send_all("CRTE " + o.mailbox + "\r\n")) {
      why = "cannot send";
      return std::nullopt;
    }
    sel = c.line();
  }
  if (!expect_ok(sel, "MBOX")) return std::nullopt;
  // The reply mode belongs to the mailbox and outlives connections, so it is
  // set every time; the revised mail carries the verdict in both modes.
  if (!c.send_all("RPLY RVSD\r\n") || !expect_ok(c.line(), "RPLY")) {
    if (why.empty()) why = "cannot send";
    return std::nullopt;
  }
  if (!c.send_all("DATA\r\n") || !expect_ok(c.line(), "DATA")) {
    if (why.empty()) why = "cannot send";
    return std::nullopt;
  }
  if (!c.send_all(to_wire(mail)) || !c.send_all(".\r\n")) {
    why = "cannot send the mail";
    return std::nullopt;
  }
  auto first = c.line();
  if (!first) {
    why = "no answer to the mail within the timeout";
    return std::nullopt;
  }
  if (starts_with(*first, "-ERR")) {
    why = "mail refused: " + chomp(*first);
    return std::nullopt;
  }
  auto all = c.until_dot(*first);
  if (!all) {
    why = "answer cut short";
    return std::nullopt;
  }
  Answer a;
  // The verdict (judged against the daemon's own threshold) and the
  // identifier stand in the revised mail's header section; a correction
  // notice has neither and counts as good.
  const std::string& r = *all;
  size_t body = r.find("\r\n\r\n");
  // The tag headers are added behind other header lines, never first.
  auto header = [&](std::string_view name) -> std::string {
    const std::string key = "\r\n" + std::string(name) + ": <";
    size_t at = r.find(key);
    if (at == std::string::npos || (body != std::string::npos && at > body)) return {};
    size_t from = at + key.size();
    size_t to = r.find('>', from);
    size_t eol = r.find("\r\n", from);
    if (to == std::string::npos || (eol != std::string::npos && to > eol)) return {};
    return r.substr(from, to - from);
  };
  std::string verdict = header("X-Quorvane");
  a.spam = starts_with(verdict, "SPAM");
  if (o.info) {
    std::string qvid = header("X-QuorvaneID");
    if (qvid.empty() || verdict.size() < 6) {
      a.text = from_wire(r, crlf);  // a correction notice
    } else {
      a.text = "QVID: " + qvid + " QVP: " + verdict.substr(5) + (crlf ? "\r\n" : "\n");
    }
  } else {
    a.text = from_wire(r, crlf);
  }
  c.send_all("QUIT\r\n");
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return 0;
    }
  }
  auto opts = parse(argc, argv);
  if (!opts) {
    usage(stderr);
    return kExitUsage;
  }
  std::string mail((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const bool crlf = mail.find("\r\n") != std::string::npos;

  std::string why;
  auto answer = exchange(*opts, mail, crlf, why);
  if (!answer) {
    std::fprintf(stderr, "qvae-client: %s; mail passed through unchanged\n", why.c_str());
    std::fwrite(mail.data(), 1, mail.size(), stdout);
    std::fflush(stdout);
    return opts->exitcode ? kExitTempFail : 0;
  }
  std::fwrite(answer->text.data(), 1, answer->text.size(), stdout);
  std::fflush(stdout);
  return opts->exitcode && answer->spam ? 1 : 0;
}
