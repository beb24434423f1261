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

#include "tools/lineconn.h"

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
  qvaetools::ArgWalk args(argc, argv);
  for (std::string_view a; args.next(a);) {
    if (a == "-d" || a == "--host") {
      if (!args.value(o.host)) return std::nullopt;
    } else if (a == "-p" || a == "--port") {
      if (!args.value(o.port)) return std::nullopt;
    } else if (a == "-t" || a == "--timeout") {
      std::string t;
      if (!args.value(t) || !qvaetools::parse_int(t, 1, 86400, o.timeout)) return std::nullopt;
    } else if (a == "--create") {
      o.create = true;
    } else if (a == "-i" || a == "--info") {
      o.info = true;
    } else if (a == "-E" || a == "--exit-code") {
      o.exitcode = true;
    } else if (!qvaetools::ArgWalk::operand(a, o.mailbox)) {
      return std::nullopt;
    }
  }
  if (o.mailbox.empty()) return std::nullopt;
  return o;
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
  qvaetools::LineConnection c(std::chrono::seconds(o.timeout),
                              qvaetools::LineConnection::Budget::kWholeExchange);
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
  if (!c.send_all(qvaetools::to_wire(mail)) || !c.send_all(".\r\n")) {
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
  if (qvaetools::wantshelp(argc, argv)) {
    usage(stdout);
    return 0;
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
