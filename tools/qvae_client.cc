// qvae-client: hands one mail from standard input to the qvae daemon and
// writes it to standard output with the verdict's marks added, for use in a
// delivery chain; with --learn it tells the daemon what a user made of a
// mail (moved it into or out of Junk).
//
//   qvae-client [-c FILE] [-d HOST] [-p PORT] [-t SECONDS] [--create]
//               [-i|--info] [-E|--exit-code] [-v]
//               [--sender ADDRESS [--to ADDRESS]] (MAILBOX | -r ADDRESS)
//   qvae-client --learn spam|good [...] (MAILBOX | -r ADDRESS)
//   qvae-client --spool DIR [--learnt FILE] [--retry-for SECONDS] [--syslog]
//               [-c FILE] [-d HOST] [-p PORT] [-t SECONDS]
//
// A mail that carries the marks of one of the mailbox's saved mails is
// taken by the daemon as the user's correction of that mail.  Only the user
// may make one: given the envelope sender (--sender), the client hands the
// marks on only when the sender is the recipient's own address (--to, else
// the -r ADDRESS; with neither, no address is the user's own).  Any other
// mail loses every X-Quorvane and X-QuorvaneID field of its header before
// the daemon or the delivery sees it, as a delivery filter strips its own
// fields from incoming mail: a stranger can neither correct a saved mail
// nor bring in a verdict of its own.  The user's own forward of a delivered
// mail (inline, or the mail attached) is handed in as its return, with the
// original's marks in the header the daemon reads (client/forward.h), so it
// corrects as a return does; a stranger's forward is a mail like any other.
//
// The mail handed on is the client's own copy of what it read, byte for
// byte, with the marks the daemon's revised reply shows put in where the
// daemon put them (client/marks.h): the daemon's reply is its normalised
// text of the mail, which a delivery chain must not pass on.
//
// It never loses a mail: whenever the daemon cannot be reached, refuses,
// closes the connection or stays silent past the timeout, the original mail
// (a stranger's without its marks) goes to standard output unchanged and
// the reason to standard error.  A busy mailbox (another delivery to it
// under way) is waited for.
//
// With --spool it is the worker that sends the corrections a Dovecot
// wrapper queued (client/spool.h), so that an IMAP move never waits for the
// daemon and no move is forgotten while the daemon is down.
//
// A delivery agent starts it once per mail, so the start is part of every
// delivery: it reads and writes with plain system calls (no stream objects
// or locale to set up) and hands the mail in with the commands before it in
// one write.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "client/forward.h"
#include "client/lineconn.h"
#include "client/marks.h"
#include "client/readall.h"
#include "client/routing.h"
#include "client/settings.h"
#include "client/spool.h"
#include "client/wire.h"
#include "lib/protocol_text.h"
#include "lib/qvid.h"
#include "lib/rendezvous.h"

#ifndef QVAE_CLIENT_CONFIG_FILE
#define QVAE_CLIENT_CONFIG_FILE "/usr/local/etc/qvae-client.conf"
#endif

namespace {

constexpr int kExitSpam = 1;
constexpr int kExitUsage = 64;     // EX_USAGE
constexpr int kExitTempFail = 75;  // EX_TEMPFAIL: the delivery agent retries later
constexpr int kExitNoPerm = 77;    // EX_NOPERM: a spool someone else may write is not used

constexpr std::string_view kBusy = proto_line(PROTO_BUSY);
constexpr std::string_view kNotAvailable = proto_line(PROTO_NOTAVAILABLE_CREATE);
// Transient refusals: another delivery holds the mailbox, the daemon is
// still loading mailboxes, the daemon serves as many connections as it may.
constexpr std::string_view kNotAvailableNow = proto_line(PROTO_NOTAVAILABLE_NOW);
constexpr std::string_view kServerBusy = proto_line(PROTO_SERVERBUSY);
constexpr char kCorrected[] = "has been correctly recognized as ";

enum class Learn { kNone, kSpam, kGood };

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "7923";
  // SERVERS of the settings file: several daemons on one mailbox root, each
  // mailbox tried in its rendezvous order (client/routing.h).  Empty: the
  // one daemon at host:port.  -d or -p on the command line leave it unused.
  serverlist servers;
  int timeout = 30;
  // Which of the three the command line gave: they win over the file.
  bool host_set = false, port_set = false, timeout_set = false;
  std::string config;  // -c FILE
  bool create = false;
  bool info = false;
  bool exitcode = false;
  bool verbose = false;
  Learn learn = Learn::kNone;
  std::string mailbox;
  std::string recipient;
  bool recipient_set = false;
  std::string sender;  // the envelope sender, "" for the null sender
  bool sender_set = false;
  std::string to;  // the recipient's own address, for --sender
  bool to_set = false;
  std::string spool;    // --spool DIR: send the corrections queued there
  int retry_for = 120;  // seconds an unreachable daemon is tried again, with --spool
  bool retry_for_set = false;
  bool syslog = false;  // --syslog: the worker logs to syslog, not to standard error
  std::string learnt;   // --learnt FILE: what each mail was last taught, with --spool
};

void usage(std::FILE* to) {
  std::fputs(
      "usage: qvae-client [options] MAILBOX  < mail\n"
      "       qvae-client [options] -r ADDRESS  < mail\n"
      "       qvae-client --learn spam|good [options] (MAILBOX | -r ADDRESS)  < mail\n"
      "       qvae-client --spool DIR [--learnt FILE] [--retry-for SECS] [--syslog] [-c FILE] [-d HOST]\n"
      "                   [-p PORT] [-t SECS]\n"
      "  -c, --config FILE     settings file (HOST=, PORT=, SERVERS=, TIMEOUT=); default\n"
      "                        $QVAE_CLIENT_CONFIG, else " QVAE_CLIENT_CONFIG_FILE
      "\n"
      "                        (that one may be missing)\n"
      "  -d, --host HOST       daemon address (default 127.0.0.1)\n"
      "  -p, --port PORT       daemon port (default 7923)\n"
      "  -t, --timeout SECS    give up after SECS seconds (default 30)\n"
      "  -r, --recipient ADDR  mailbox named by an address: its local part in\n"
      "                        lower case, without a +extension\n"
      "      --sender ADDR     the envelope sender: the mail's marks (X-Quorvane,\n"
      "                        X-QuorvaneID) reach the daemon, and may correct one of\n"
      "                        its saved mails, only when ADDR is the recipient's own\n"
      "                        address; any other mail loses those header fields\n"
      "      --to ADDR         the recipient's own address (default: the -r ADDRESS;\n"
      "                        with MAILBOX and no --to, no sender is the recipient)\n"
      "      --create          create the mailbox when it does not exist\n"
      "  -i, --info            print the QVID and the probability instead of the mail\n"
      "  -E, --exit-code       exit 0 for good mail, 1 for spam, 75 when the daemon failed\n"
      "  -v, --verbose         say on standard error how long a busy daemon or mailbox\n"
      "                        was waited for\n"
      "  -l, --learn spam|good the user filed the mail as spam (into Junk) or as good\n"
      "                        (out of Junk): correct the daemon when it thought otherwise;\n"
      "                        nothing goes to standard output\n"
      "      --spool DIR       send the corrections queued in DIR (by the Dovecot wrapper\n"
      "                        qvae-learn), oldest first by name: each file a first line\n"
      "                        \"QVAE-LEARN spam|good recipient ADDRESS\" (or \"mailbox NAME\")\n"
      "                        and the mail. An entry goes once the daemon has taken it or\n"
      "                        refused it for good, stays while the daemon is unreachable\n"
      "                        or busy; one that cannot be read or is no entry goes to\n"
      "                        DIR/bad/ and holds up none after it. DIR (and DIR/bad/)\n"
      "                        must be a directory of the user's own that neither group\n"
      "                        nor others may write, not a symbolic link. One worker\n"
      "                        per DIR (lock DIR/.worker); one line per event on standard\n"
      "                        error, its syslog level in front (<6> info, <4> warning,\n"
      "                        <3> error), as systemd and logger --prio-prefix read it\n"
      "      --learnt FILE     with --spool: what each mail was last taught, by QVID (one\n"
      "                        line \"QVID spam|good\" per correction; at 1,100 lines cut to\n"
      "                        the newest line of each QVID, the newest 1,000): a mail\n"
      "                        taught before goes to the daemon with that verdict in its\n"
      "                        marks, so that moving it back corrects it back\n"
      "      --retry-for SECS  with --spool: how long an unreachable daemon is tried\n"
      "                        again (default 120), before the rest is left for the next run\n"
      "      --syslog          with --spool: log to syslog (facility mail, as qvae-learn)\n"
      "                        instead of standard error\n"
      "Delivery: the mail goes to standard output with the verdict's marks added; when\n"
      "the daemon fails it goes unchanged, with the reason on standard error.\n"
      "Exit status: 0 (good mail, or any verdict without -E), 1 spam (-E), 75 daemon\n"
      "failed (-E), 64 bad arguments.\n"
      "--learn exit status: 0 done (corrected, or nothing to correct), 75 nothing\n"
      "done (daemon unreachable, refusing, silent, or no confirmation), 64 bad arguments;\n"
      "one line on standard output (0) or standard error (75) says which.\n"
      "--spool exit status: 0 the queue is sent (or another worker sends it), 75 entries\n"
      "left for the next run (the daemon unreachable or busy past --retry-for, or an\n"
      "entry that could not be moved to DIR/bad/), 77 DIR refused as above, nothing sent,\n"
      "64 bad arguments.\n",
      to);
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  qvaetools::ArgWalk args(argc, argv);
  for (std::string_view a; args.next(a);) {
    if (a == "-d" || a == "--host") {
      if (!args.value(o.host)) return std::nullopt;
      o.host_set = true;
    } else if (a == "-p" || a == "--port") {
      if (!args.value(o.port) || o.port.empty()) return std::nullopt;
      o.port_set = true;
    } else if (a == "-t" || a == "--timeout") {
      std::string t;
      if (!args.value(t) || !qvaetools::parse_int(t, 1, 86400, o.timeout)) return std::nullopt;
      o.timeout_set = true;
    } else if (a == "-c" || a == "--config") {
      if (!args.value(o.config) || o.config.empty()) return std::nullopt;
    } else if (a == "-r" || a == "--recipient") {
      if (!args.value(o.recipient)) return std::nullopt;
      o.recipient_set = true;
    } else if (a == "--sender") {
      if (!args.value(o.sender)) return std::nullopt;
      o.sender_set = true;
    } else if (a == "--to") {
      if (!args.value(o.to)) return std::nullopt;
      o.to_set = true;
    } else if (a == "-l" || a == "--learn") {
      std::string what;
      if (!args.value(what)) return std::nullopt;
      if (what == "spam") {
        o.learn = Learn::kSpam;
      } else if (what == "good" || what == "ham") {
        o.learn = Learn::kGood;
      } else {
        return std::nullopt;
      }
    } else if (a == "--spool") {
      if (!args.value(o.spool) || o.spool.empty()) return std::nullopt;
    } else if (a == "--learnt") {
      if (!args.value(o.learnt) || o.learnt.empty()) return std::nullopt;
    } else if (a == "--syslog") {
      o.syslog = true;
    } else if (a == "--retry-for") {
      std::string t;
      if (!args.value(t) || !qvaetools::parse_int(t, 0, 86400, o.retry_for)) return std::nullopt;
      o.retry_for_set = true;
    } else if (a == "--create") {
      o.create = true;
    } else if (a == "-i" || a == "--info") {
      o.info = true;
    } else if (a == "-E" || a == "--exit-code") {
      o.exitcode = true;
    } else if (a == "-v" || a == "--verbose") {
      o.verbose = true;
    } else if (a.empty() || !qvaetools::ArgWalk::operand(a, o.mailbox)) {
      return std::nullopt;
    }
  }
  // The worker takes the mailbox, the verdict and the mail from each entry.
  if (!o.spool.empty()) {
    const bool mail_options = !o.mailbox.empty() || o.recipient_set || o.sender_set || o.to_set || o.create ||
                              o.info || o.exitcode || o.learn != Learn::kNone;
    if (mail_options) return std::nullopt;
    return o;
  }
  if (o.retry_for_set || o.syslog || !o.learnt.empty()) return std::nullopt;
  // Exactly one of MAILBOX and --recipient names the mailbox.
  if (o.mailbox.empty() == !o.recipient_set) return std::nullopt;
  // The sender matters only to a delivery; --learn is the user's own doing.
  if (o.learn != Learn::kNone && (o.sender_set || o.to_set)) return std::nullopt;
  if (o.to_set && !o.sender_set) return std::nullopt;
  return o;
}

// The settings file in force: -c, else $QVAE_CLIENT_CONFIG, else the built-in
// path, which alone may be missing.  A value the command line gave stays.
bool load_settings(Options& o, std::string& why) {
  qvaetools::ClientSettings file;
  bool ok = false;
  if (!o.config.empty()) {
    ok = qvaetools::settings_read(o.config, false, file, why);
  } else if (const char* env = std::getenv("QVAE_CLIENT_CONFIG"); env != nullptr && *env != '\0') {
    ok = qvaetools::settings_read(env, false, file, why);
  } else {
    ok = qvaetools::settings_read(QVAE_CLIENT_CONFIG_FILE, true, file, why);
  }
  if (!ok) return false;
  if (file.host && !o.host_set) o.host = *file.host;
  if (file.port && !o.port_set) o.port = *file.port;
  if (file.timeout && !o.timeout_set) o.timeout = *file.timeout;
  o.servers = std::move(file.servers);
  return true;
}

// The mailbox an address names, the way sites name mailboxes: the local
// part (before the last "@"; an address without one is taken whole), angle
// brackets and a surrounding pair of quotes taken off, cut at the first
// "+", in lower case.
std::string mailbox_from_address(std::string_view a) {
  std::string_view v = qvaetools::trim_blanks(a);
  if (v.size() >= 2 && v.front() == '<' && v.back() == '>') v = v.substr(1, v.size() - 2);
  size_t at = v.rfind('@');
  if (at != std::string_view::npos) v = v.substr(0, at);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  size_t plus = v.find('+');
  if (plus != std::string_view::npos) v = v.substr(0, plus);
  std::string out(v);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Calls `take` with each line of the header section of a text with CR LF
// or LF lines (line end cut) until it answers true; whether one did.
template <typename Take>
bool header_lines(std::string_view text, Take take) {
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return false;
    if (take(line)) return true;
    pos = end + 1;
  }
  return false;
}

// The bracketed value of a header line named `name`; nullopt for a line of
// another name, empty for one without a bracketed value.
std::optional<std::string> bracketed(std::string_view line, std::string_view name) {
  const std::string_view n = qvaetools::header_name(line);
  if (n.empty() || !qvaetools::ascii_iequal(n, name)) return std::nullopt;
  const std::string_view v = line.substr(n.size() + 2);
  const size_t open = v.find('<');
  const size_t close = v.find('>', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string();
  return std::string(v.substr(open + 1, close - open - 1));
}

// The bracketed value of the first header `name` in the header section of
// a text with CR LF or LF lines; empty when there is none.
std::string mark(std::string_view text, std::string_view name) {
  std::string found;
  header_lines(text, [&](std::string_view line) {
    const std::optional<std::string> v = bracketed(line, name);
    if (v) found = *v;
    return v.has_value();
  });
  return found;
}

// The verdict a revised reply carries in its header section.
struct Verdict {
  std::string qvid;
  bool spam = false;
  std::string text;  // "SPAM 0.99..." as written
};

std::optional<Verdict> verdict_of(std::string_view text) {
  Verdict v;
  v.qvid = mark(text, "X-QuorvaneID");
  v.text = mark(text, "X-Quorvane");
  if (v.qvid.empty() || v.text.size() < 6) return std::nullopt;
  v.spam = starts_with(v.text, "SPAM");
  return v;
}

// Pauses between attempts at something another delivery holds: from 10 ms,
// doubling up to 500 ms, each drawn between half and all of it so that
// clients that met at one busy mailbox do not all come back together.
class Backoff {
 public:
  explicit Backoff(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

  // Sleeps the next pause; false (without sleeping) when it would end past
  // the deadline.
  bool pause() {
    if (!refused_) {
      // Seeded at the first refusal: a delivery that meets none spends
      // nothing on it.
      refused_ = true;
      first_refusal_ = std::chrono::steady_clock::now();
      jitter_.seed(static_cast<unsigned>(getpid()) ^
                   static_cast<unsigned>(first_refusal_.time_since_epoch().count()));
    }
    auto sleep = pause_ / 2 + std::chrono::milliseconds(jitter_() % (pause_.count() / 2 + 1));
    if (std::chrono::steady_clock::now() + sleep >= deadline_) return false;
    std::this_thread::sleep_for(sleep);
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds(500));
    return true;
  }
  // Time from the first refusal until now; 0 without one.
  std::chrono::milliseconds waited() const {
    if (!refused_) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 first_refusal_);
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point first_refusal_;
  bool refused_ = false;
  std::minstd_rand jitter_;
  std::chrono::milliseconds pause_{10};
};

// What a failed exchange says about the mail: nothing, because the daemon
// was absent, busy, silent or went away (worth another try later); that the
// daemon closed the connection on the mail itself, which it does to a mail
// over its size limit and which looks like a daemon going away; that the
// daemon refused it for good (its mailbox is unknown, or the answer
// confirms nothing); or that the set-up is at fault (a bad settings file,
// a daemon that refuses this host).
enum class Failed { kAbsent, kClosedOnMail, kRefused, kFault };

// One conversation with the daemon; every wait shares one deadline.
class Session {
 public:
  explicit Session(const Options& o)
      : o_(o), deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout)) {}

  // Connects and selects the mailbox, at the daemons of its order one after
  // the other (client/routing.h) until one takes it.  A daemon at its
  // connection limit and a mailbox that is busy or still loading are waited
  // for at the daemon that said so.  False with the reason in why(): with
  // every daemon passed over, the reasons of all, the first daemon's first.
  bool open(const std::string& mailbox) {
    Backoff backoff(deadline_);
    const std::vector<route> routes = routes_for(mailbox);
    if (routes.empty()) return fail("no daemon to ask: memory short", Failed::kFault);
    std::string passed;
    for (size_t r = 0; r < routes.size(); ++r) {
      const bool last = r + 1 == routes.size();
      const Step step = open_at(routes[r], mailbox, backoff, last);
      if (step == Step::kDone) {
        waited_ = backoff.waited();
        used_ = routes[r];
        return true;
      }
      if (step == Step::kFailed) return false;
      passed += (passed.empty() ? "" : "; ") + why_;
    }
    why_ = passed;
    return false;
  }

  // The daemon that took the mailbox, once open() succeeded.
  const route& used() const { return used_; }

  // Hands in a mail to the selected mailbox; the raw reply up to and
  // including its end line.  hand_in_wire takes text already in wire form
  // (end line not included).
  //
  // The commands before the mail go in one write with it: with a mailbox
  // selected the daemon accepts RPLY RVSD and DATA every time, and it reads
  // the lines a client sends ahead in order, so its answers are those of a
  // command-by-command dialogue, with one round trip instead of three.  The
  // reply mode belongs to the mailbox and outlives connections, so the first
  // mail of a connection sets it every time.
  std::optional<std::string> hand_in(std::string_view mail) { return exchange(mail, true); }
  std::optional<std::string> hand_in_wire(std::string_view wire) { return exchange(wire, false); }

  void quit() { c_->send_all("QUIT\r\n"); }
  const std::string& why() const { return why_; }
  Failed failed() const { return failed_; }
  // How long a busy daemon or mailbox was waited for.
  std::chrono::milliseconds waited() const { return waited_; }

 private:
  std::optional<std::string> exchange(std::string_view text, bool to_wire) {
    std::string out = mode_set_ ? "DATA\r\n" : "RPLY RVSD\r\nDATA\r\n";
    if (to_wire) {
      qvaetools::append_wire(out, text);
    } else {
      out.append(text);
    }
    out += ".\r\n";
    if (!c_->send_all(out)) {
      fail("cannot send the mail: " + c_->failure_text(), on_mail());
      return std::nullopt;
    }
    if (!mode_set_ && !expect_ok(c_->line(), "RPLY RVSD", Failed::kRefused)) return std::nullopt;
    mode_set_ = true;
    if (!expect_ok(c_->line(), "DATA", Failed::kRefused)) return std::nullopt;
    auto first = c_->line();
    if (!first) {
      fail("no answer to the mail: " + c_->failure_text(), on_mail());
      return std::nullopt;
    }
    if (starts_with(*first, "-ERR")) {
      fail("mail refused: " + chomp(*first), Failed::kRefused);
      return std::nullopt;
    }
    auto all = c_->until_dot(*first);
    if (!all) fail("answer cut short: " + c_->failure_text());
    return all;
  }

  // A connection that ends while the mail goes in or before its answer:
  // the daemon may have closed it on the mail, or gone away.
  Failed on_mail() const {
    return c_->failure() == qvaetools::LineConnection::Failure::kTimedOut ? Failed::kAbsent
                                                                          : Failed::kClosedOnMail;
  }

  bool fail(std::string why, Failed failed = Failed::kAbsent) {
    why_ = std::move(why);
    failed_ = failed;
    return false;
  }

  // An answer that is no +OK fails as `refused`; no answer at all as absent.
  bool expect_ok(const std::optional<std::string>& l, const std::string& what, Failed refused) {
    if (!l) return fail("no answer to " + what + ": " + c_->failure_text());
    if (!starts_with(*l, "+OK")) return fail(what + " refused: " + chomp(*l), refused);
    return true;
  }

  // What one daemon of the order came to: it took the mailbox, the client
  // moves on to the next (routing_passover), or the attempt ends.
  enum class Step { kDone, kNext, kFailed };

  // The daemons to ask: the settings' SERVERS in the mailbox's order, or
  // the one daemon at host:port (also when -d or -p was given).
  std::vector<route> routes_for(const std::string& mailbox) const {
    if (!o_.servers.entries.empty() && !o_.host_set && !o_.port_set)
      return routing_order(&o_.servers, mailbox);
    return {route{o_.host + ":" + o_.port, o_.host, o_.port}};
  }

  // Connects to one daemon and selects the mailbox there.
  Step open_at(const route& to, const std::string& mailbox, Backoff& backoff, bool last) {
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      c_ = std::make_unique<qvaetools::LineConnection>(std::max(left, std::chrono::milliseconds(1)),
                                                       qvaetools::LineConnection::Budget::kWholeExchange);
      // A host that is gone without a word (no reset) must not take the
      // whole budget from the daemons after it.
      if (!last) c_->limit_connect(kConnectMost);
      std::string err;
      if (!c_->open(to.host, to.port, err)) {
        fail("daemon unreachable: " + err);
        return Step::kNext;
      }
      auto greeting = c_->line();
      if (greeting && starts_with(*greeting, kServerBusy)) {
        if (!backoff.pause()) {
          fail("timed out: the daemon stayed busy (" + chomp(*greeting) + ")");
          return Step::kFailed;
        }
        continue;
      }
      if (!greeting) {
        fail("no answer to greeting: " + c_->failure_text());
        return Step::kNext;
      }
      if (!expect_ok(greeting, "greeting", Failed::kFault)) return Step::kFailed;
      break;
    }
    return select(mailbox, backoff);
  }

  // MBOX, with CRTE when asked to create, again after a pause while another
  // delivery holds the mailbox or the daemon is still loading mailboxes.
  Step select(const std::string& mailbox, Backoff& backoff) {
    for (;;) {
      if (!c_->send_all("MBOX " + mailbox + "\r\n")) {
        fail("cannot send MBOX: " + c_->failure_text());
        return Step::kNext;
      }
      auto sel = c_->line();
      if (sel && starts_with(*sel, kNotAvailable) && o_.create) {
        if (!c_->send_all("CRTE " + mailbox + "\r\n")) {
          fail("cannot send CRTE: " + c_->failure_text());
          return Step::kNext;
        }
        sel = c_->line();
      }
      if (!sel) {
        fail("no answer to MBOX " + mailbox + ": " + c_->failure_text());
        return Step::kNext;
      }
      if (!(starts_with(*sel, kBusy) || starts_with(*sel, kNotAvailableNow))) {
        if (routing_passover(routing_refusal::reply, *sel)) {
          fail("MBOX " + mailbox + " refused: " + chomp(*sel), Failed::kRefused);
          return Step::kNext;
        }
        return expect_ok(sel, "MBOX " + mailbox, Failed::kRefused) ? Step::kDone : Step::kFailed;
      }
      if (!backoff.pause()) {
        fail("timed out: mailbox " + mailbox + " stayed busy (" + chomp(*sel) + ")");
        return Step::kFailed;
      }
    }
  }

  static constexpr std::chrono::milliseconds kConnectMost{3000};
  route used_;

  const Options& o_;
  std::unique_ptr<qvaetools::LineConnection> c_;
  std::chrono::steady_clock::time_point deadline_;
  std::string why_;
  Failed failed_ = Failed::kAbsent;
  std::chrono::milliseconds waited_{0};
  bool mode_set_ = false;
};

std::string no_mailbox(const Options& o) {
  if (o.recipient_set) return "the address \"" + o.recipient + "\" names no mailbox";
  return "no usable mailbox name";
}

// Straight to the descriptor: nothing else goes to standard output, so a
// stdio buffer would only copy.  Returns `status`, or EX_TEMPFAIL when the
// text could not all be written: the delivery agent must not take a mail
// cut short as delivered, and retries it.
int write_out(std::string_view s, int status) {
  while (!s.empty()) {
    ssize_t n = write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "qvae-client: cannot hand the mail on: %s\n",
                   n < 0 ? std::strerror(errno) : "nothing written");
      return kExitTempFail;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return status;
}

// The reply without its end line and with its leading dots unstuffed, in
// the given line end (a correction notice handed on in place of the mail).
std::string unwire(std::string_view reply, std::string_view eol) {
  std::string out;
  for (const std::string& l : qvaetools::reply_lines(reply)) {
    std::string_view line = l;
    if (!line.empty() && line[0] == '.') line.remove_prefix(1);
    out.append(line);
    out.append(eol);
  }
  return out;
}

// How a mail the daemon did not mark was handed on.
const char* passed(bool stripped) {
  return stripped ? "mail passed through with only its X-Quorvane fields taken off"
                  : "mail passed through unchanged";
}

// `mail` is what is delivered, `seen` what the daemon is handed (the same
// mail, or the user's forward as a return); `stranger` when it lost its
// marks because the sender is not the recipient (`stripped`: it had some).
int deliver(const Options& o, const std::string& mailbox, const std::string& seen, const std::string& mail,
            bool stranger, bool stripped) {
  auto pass = [&](const std::string& why, int status) {
    std::fprintf(stderr, "qvae-client: %s; %s\n", why.c_str(), passed(stripped));
    return write_out(mail, status);
  };
  const int failed = o.exitcode ? kExitTempFail : 0;
  if (mailbox.empty()) return pass(no_mailbox(o), failed);

  Session s(o);
  std::optional<std::string> reply;
  if (s.open(mailbox)) reply = s.hand_in(seen);
  if (!reply) return pass(s.why(), failed);
  s.quit();
  if (o.verbose && s.waited().count() > 0) {
    std::fprintf(stderr, "qvae-client: daemon or mailbox %s busy; waited %lld ms\n", mailbox.c_str(),
                 static_cast<long long>(s.waited().count()));
  }

  const std::string_view eol = qvaetools::mail_line_end(mail);
  auto v = verdict_of(*reply);
  if (!v) {
    // A stranger's mail carries no marks, so it corrects nothing, and
    // whatever the daemon answered must not take its place.
    if (stranger) return pass("the daemon's reply to a mail without marks holds no verdict", failed);
    // The mail carried the marks of one of the mailbox's saved mails: the
    // daemon corrected that mail and answered with its notice.
    return write_out(unwire(*reply, eol), 0);
  }
  const int status = o.exitcode && v->spam ? kExitSpam : 0;
  if (o.info) {
    return write_out("QVID: " + v->qvid + " QVP: " + v->text.substr(5) + std::string(eol), status);
  }
  auto marked = qvaetools::apply_marks(mail, *reply, v->qvid);
  if (!marked) {
    return pass("the daemon's reply (" + v->text + ", QVID " + v->qvid +
                    ") does not match the mail, its marks cannot be placed",
                status);
  }
  return write_out(*marked, status);
}

// Whether the header section of `text` holds a field `name` whose bracketed
// value is `value`.
bool holds_mark(std::string_view text, std::string_view name, std::string_view value) {
  return header_lines(text, [&](std::string_view line) {
    const std::string_view n = qvaetools::header_name(line);
    return !n.empty() && qvaetools::ascii_iequal(n, name) &&
           line.find("<" + std::string(value) + ">") != std::string_view::npos;
  });
}

// Why the daemon's answer to a mail handed in as a correction to `want`
// confirms none, as far as the answer and the QVID of the marks sent
// (`sent`, empty when the mail carried none the daemon would take) tell.
std::string unconfirmed(const std::string& answer, const char* want, const std::string& sent) {
  std::string why = "the daemon's answer confirms no correction";
  if (auto v = verdict_of(answer)) {
    why += ": it analysed the mail as a new one (" + v->text.substr(0, 4) + ", QVID " + v->qvid + ")";
    if (sent.empty()) return why + ", as it carries no usable marks";
    // A daemon that read the marks takes them off before it analyses.
    if (holds_mark(answer, "X-QuorvaneID", sent)) {
      return why + ", as it found no marks in the mail (QVID " + sent + " still in its answer)";
    }
    return why + ": the mailbox holds no saved mail with QVID " + sent +
           " where its marks say (an unknown QVID, or one corrected already)";
  }
  if (answer.find(kCorrected) != std::string::npos &&
      answer.find(std::string(kCorrected) + want + ":") == std::string::npos) {
    const char* other = std::string_view(want) == "SPAM" ? "GOOD" : "SPAM";
    return why + ": it corrected the saved mail" + (sent.empty() ? "" : " (QVID " + sent + ")") + " to " +
           other + ", not to " + want;
  }
  const size_t eol = answer.find_first_of("\r\n");
  return why + ": it answered \"" + answer.substr(0, std::min(eol, size_t{200})) + "\"";
}

// What teaching the daemon came to: done (corrected, or nothing to
// correct), or failed as `failed` says; `line` says what happened.
struct Learnt {
  bool done = false;
  Failed failed = Failed::kAbsent;
  std::string line;
  route via;  // the daemon that had the mail, when one took the mailbox
};

// The user filed the mail as spam or as good: the daemon is made to agree.
Learnt learn_mail(const Options& o, const std::string& mailbox, bool want_spam, const std::string& mail) {
  const char* want = want_spam ? "SPAM" : "GOOD";
  const char* other = want_spam ? "GOOD" : "SPAM";
  auto done = [](std::string what) { return Learnt{true, Failed::kAbsent, std::move(what), {}}; };
  auto failed = [](Failed f, std::string why) { return Learnt{false, f, std::move(why), {}}; };

  auto own = verdict_of(mail);
  if (own && !qvid_wellformed(own->qvid)) own.reset();
  if (own && own->spam == want_spam) {
    return done("already " + std::string(want) + " (QVID " + own->qvid + "): nothing to do");
  }

  Session s(o);
  if (!s.open(mailbox)) return failed(s.failed(), s.why());
  // A notice that says the saved copy now counts as what the user wants.
  auto confirmed = [&](const std::string& reply) {
    return reply.find(std::string(kCorrected) + want + ":") != std::string::npos;
  };
  auto reply = s.hand_in(mail);
  if (!reply) {
    Learnt l = failed(s.failed(), s.why());
    l.via = s.used();
    return l;
  }
  auto now = verdict_of(*reply);
  if (!now) {
    s.quit();
    if (!confirmed(*reply)) return failed(Failed::kRefused, unconfirmed(*reply, want, own ? own->qvid : ""));
    return done("corrected " + std::string(other) + " -> " + want +
                (own ? " (QVID " + own->qvid + ")" : std::string()));
  }
  // The mail was analysed: it had no marks, or marks of a saved mail the
  // mailbox no longer holds where they say.
  const std::string before = own ? " (its QVID " + own->qvid + " was not found)" : "";
  if (now->spam == want_spam) {
    s.quit();
    return done("analysed as " + std::string(want) + " (QVID " + now->qvid + ")" + before +
                ": nothing to correct");
  }
  // Returned at once: the revised mail is already in wire form.
  std::string wire = *reply;
  wire.resize(wire.size() - 3);  // its end line goes again with the mail
  auto notice = s.hand_in_wire(wire);
  if (!notice) {
    Learnt l = failed(s.failed(), s.why());
    l.via = s.used();
    return l;
  }
  s.quit();
  if (!confirmed(*notice)) return failed(Failed::kRefused, unconfirmed(*notice, want, now->qvid));
  return done("analysed as " + std::string(other) + " (QVID " + now->qvid + ")" + before + ", corrected -> " +
              want);
}

// --learn: one line on standard output when done, on standard error when not.
int learn(const Options& o, const std::string& mailbox, const std::string& mail) {
  if (mailbox.empty()) {
    std::fprintf(stderr, "qvae-client: nothing learnt: %s\n", no_mailbox(o).c_str());
    return kExitTempFail;
  }
  Learnt r = learn_mail(o, mailbox, o.learn == Learn::kSpam, mail);
  if (!r.done) {
    std::fprintf(stderr, "qvae-client: nothing learnt: %s\n", r.line.c_str());
    return kExitTempFail;
  }
  std::printf("qvae-client: %s\n", r.line.c_str());
  std::fflush(stdout);
  return 0;
}

// ---- --spool: the worker --------------------------------------------------------------

// Where the worker's lines go: standard error, each with its syslog level
// in front ("<4>"), the way systemd's journal and logger --prio-prefix read
// a level from a program's output; or, for a worker started in the
// background (--syslog), syslog itself, facility mail, as "qvae-learn".
bool g_syslog = false;

void spool_log(int level, const std::string& text) {
  if (g_syslog) {
    syslog(LOG_MAIL | level, "%s", text.c_str());
    return;
  }
  const std::string line = "<" + std::to_string(level) + ">qvae-client: " + text + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Whether the daemon greets a new connection: after a connection closed on
// a mail, it tells a daemon that refused the mail from one that went away.
bool daemon_greets(const Options& o, const route& daemon) {
  qvaetools::LineConnection c(std::chrono::seconds(std::min(o.timeout, 5)),
                              qvaetools::LineConnection::Budget::kWholeExchange);
  std::string err;
  if (!c.open(daemon.host, daemon.port, err)) return false;
  auto greeting = c.line();
  const bool up = greeting && (starts_with(*greeting, "+OK") || starts_with(*greeting, kServerBusy));
  if (up) c.send_all("QUIT\r\n");
  return up;
}

// How one entry reads in the log: what was taught, and the mail's QVID.
std::string spool_what(const qvaetools::SpoolEntry& e) {
  const std::string qvid = mark(e.mail, "X-QuorvaneID");
  return std::string(e.spam ? "spam" : "good") +
         (qvid.empty() ? " (a mail without QVID)" : " (QVID " + qvid + ")");
}

// The mail with the verdict of its first X-Quorvane header field made
// `spam` or good: what the mail holds by now, where its marks are those of
// its delivery.
std::string with_verdict(std::string mail, bool spam) {
  size_t pos = 0;
  while (pos < mail.size()) {
    size_t nl = mail.find('\n', pos);
    size_t end = nl == std::string::npos ? mail.size() : nl;
    std::string_view line(mail.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    std::string_view n = qvaetools::header_name(line);
    if (!n.empty() && qvaetools::ascii_iequal(n, "X-Quorvane")) {
      const size_t open = line.find('<');
      if (open != std::string_view::npos &&
          (line.substr(open + 1, 4) == "SPAM" || line.substr(open + 1, 4) == "GOOD")) {
        mail.replace(pos + open + 1, 4, spam ? "SPAM" : "GOOD");
      }
      break;
    }
    pos = end + 1;
  }
  return mail;
}

// Moves entry `name`, which `what` says is none, to bad/ of the spool
// opened as `spoolfd`, with an error naming both; one that cannot be moved
// joins `skipped`, so that it holds up no entry after it.
void set_aside(int spoolfd, const std::string& dir, const std::string& name, const std::string& what,
               std::set<std::string>& skipped) {
  const std::string path = dir + "/" + name;
  const std::string bad = dir + "/" + qvaetools::kSpoolBadDir;
  if (auto moved = qvaetools::spool_set_aside(spoolfd, name)) {
    spool_log(LOG_ERR, "entry " + path + " " + what + ": moved to " + bad + "/" + *moved);
    return;
  }
  spool_log(LOG_ERR,
            "entry " + path + " " + what + " and cannot be moved to " + bad + ": " + std::strerror(errno));
  skipped.insert(name);
}

// Opens spool `dir` into `spoolfd`, checked, and takes its lock into `lock`:
// nothing when the worker goes on, else the status it ends with now.
std::optional<int> take_spool(const std::string& dir, unique_fd& spoolfd,
                              std::optional<qvaetools::SpoolLock>& lock) {
  std::string distrust;
  switch (qvaetools::spool_open(dir, spoolfd, distrust)) {
    case qvaetools::SpoolOpen::kOpen:
      break;
    case qvaetools::SpoolOpen::kMissing:  // nothing was ever queued
      return 0;
    case qvaetools::SpoolOpen::kRefused:
      spool_log(LOG_ERR, "the spool " + dir + " " + distrust + ": not used, nothing sent");
      return kExitNoPerm;
    case qvaetools::SpoolOpen::kError:
      spool_log(LOG_ERR, "cannot open the spool " + dir + ": " + std::strerror(errno));
      return kExitTempFail;
  }
  lock.emplace(spoolfd.get());
  switch (lock->take()) {
    case qvaetools::SpoolLock::Result::kTaken:
      return std::nullopt;
    case qvaetools::SpoolLock::Result::kHeld:  // another worker sends the queue
    case qvaetools::SpoolLock::Result::kNoSpool:
      return 0;
    case qvaetools::SpoolLock::Result::kError:
      break;
  }
  spool_log(LOG_ERR, "cannot lock the spool " + dir + ": " + std::strerror(errno));
  return kExitTempFail;
}

// Sends the spool's entries oldest first until none is left.  A daemon that
// is absent is tried again, with pauses from 0.5 s growing to 5 s, until
// --retry-for seconds pass without progress; the entries then stay for the
// next run.  Once the queue is empty the worker waits a second for more
// (the moves of one IMAP command come one by one), then ends.
int spool(const Options& o) {
  using Clock = std::chrono::steady_clock;
  const std::string& dir = o.spool;
  unique_fd spoolfd;
  std::optional<qvaetools::SpoolLock> lock;
  if (auto status = take_spool(dir, spoolfd, lock)) return *status;
  qvaetools::spool_sweep_temps(spoolfd.get());
  qvaetools::LearntRecord learnt(o.learnt);

  const auto retry_for = std::chrono::seconds(o.retry_for);
  const auto linger = std::chrono::seconds(1);
  const auto quiet = std::chrono::milliseconds(200);
  auto progress = Clock::now();  // the last entry taken, or the start
  auto idle_since = Clock::now();
  auto arrived = Clock::now();  // the last time the queue grew
  size_t expected = 0;          // entries in the queue as the worker left it
  auto pause = std::chrono::milliseconds(500);
  bool outage_logged = false;
  // Entries that could be neither read nor moved to bad/: passed over
  // until the next run, which tries them again.
  std::set<std::string> skipped;
  auto listed = [&](int& err) {
    std::vector<std::string> names = qvaetools::spool_list(spoolfd.get(), err);
    std::erase_if(names, [&](const std::string& n) { return skipped.count(n) != 0; });
    return names;
  };
  const auto done = [&] { return skipped.empty() ? 0 : kExitTempFail; };
  for (;;) {
    int err = 0;
    std::vector<std::string> names = listed(err);
    if (err == ENOENT) return 0;  // the spool was removed
    if (err != 0) {
      spool_log(LOG_ERR, "cannot read the spool " + dir + ": " + std::strerror(err));
      return kExitTempFail;
    }
    // The moves of one IMAP command are queued one by one while it waits;
    // the worker lets such a burst end before it sends, so as not to take
    // the processor from the command it is part of.
    if (names.size() > expected) arrived = Clock::now();
    expected = names.size();
    if (!names.empty() && Clock::now() - arrived < quiet) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (names.empty()) {
      if (Clock::now() - idle_since < linger) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // An entry renamed in while the lock was held, by a wrapper that then
      // found the lock taken and started no worker, shows in this last look.
      lock->release();
      names = listed(err);
      if (names.empty() || lock->take() != qvaetools::SpoolLock::Result::kTaken) return done();
      continue;
    }

    const std::string& name = names.front();
    const std::string path = dir + "/" + name;
    std::optional<qvaetools::SpoolEntry> entry{std::in_place};
    std::string why;
    switch (qvaetools::spool_load(spoolfd.get(), name, *entry, why)) {
      case qvaetools::SpoolLoad::kEntry:
        break;
      case qvaetools::SpoolLoad::kGone:
        continue;
      case qvaetools::SpoolLoad::kFault:
        spool_log(LOG_ERR, "cannot read " + path + ": " + std::strerror(errno));
        return kExitTempFail;
      case qvaetools::SpoolLoad::kUnreadable:
        set_aside(spoolfd.get(), dir, name, "cannot be read (" + why + ")", skipped);
        expected = names.size() - 1;
        continue;
      case qvaetools::SpoolLoad::kNoEntry:
        entry.reset();
        break;
    }
    std::string mailbox;
    if (entry) {
      mailbox = entry->by_address ? mailbox_from_address(entry->who) : entry->who;
      if (mailbox.empty() || mailbox.find('\n') != std::string::npos) {
        why = "\"" + entry->who + "\" names no mailbox";
        entry.reset();
      }
    }
    if (!entry) {
      set_aside(spoolfd.get(), dir, name, "is no queued correction (" + why + ")", skipped);
      expected = names.size() - 1;
      continue;
    }

    const std::string qvid = mark(entry->mail, "X-QuorvaneID");
    if (auto last = learnt.last(qvid)) entry->mail = with_verdict(std::move(entry->mail), *last);
    Learnt r = learn_mail(o, mailbox, entry->spam, entry->mail);
    if (!r.done && r.failed == Failed::kClosedOnMail) {
      if (daemon_greets(o, r.via)) {
        r.failed = Failed::kRefused;
        r.line += " (the daemon, still up, closed the connection on this mail: larger than its MAXMSGSIZE?)";
      } else {
        r.failed = Failed::kAbsent;
      }
    }
    const std::string who = "mailbox " + mailbox + ": ";
    if (r.done || r.failed == Failed::kRefused) {
      if (unlinkat(spoolfd.get(), name.c_str(), 0) != 0) {
        spool_log(LOG_ERR, who + "cannot remove the sent entry " + path + ": " + std::strerror(errno));
        return kExitTempFail;
      }
      if (r.done) {
        spool_log(LOG_INFO, who + r.line);
        if (!learnt.record(qvid, entry->spam)) {
          spool_log(LOG_ERR,
                    who + "cannot write " + o.learnt + ": " + std::strerror(errno) + " (QVID " + qvid + ")");
        }
      } else {
        spool_log(LOG_WARNING, who + spool_what(*entry) + " dropped, the daemon refused it: " + r.line);
      }
      progress = idle_since = Clock::now();
      expected = names.size() - 1;
      pause = std::chrono::milliseconds(500);
      outage_logged = false;
      continue;
    }

    // Absent, busy or refusing this host: the entry and those after it stay.
    const int level = r.failed == Failed::kFault ? LOG_ERR : LOG_WARNING;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - progress);
    if (Clock::now() + pause - progress > retry_for) {
      spool_log(level, who + spool_what(*entry) + " not learnt: " + r.line + "; " +
                           std::to_string(names.size()) + " queued in " + dir + " after " +
                           std::to_string(waited.count()) + " s of trying, left for the next run");
      return kExitTempFail;
    }
    if (!outage_logged) {
      spool_log(level, who + spool_what(*entry) + " not learnt yet: " + r.line + "; " +
                           std::to_string(names.size()) + " queued in " + dir + ", trying again");
      outage_logged = true;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(5000));
    idle_since = Clock::now();
  }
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
  Options& o = *opts;
  if (!o.spool.empty()) {
    // A worker started by a program that leaves its own descriptors open
    // (Dovecot hands its index files, log pipes and sockets to the programs
    // it runs) would hold them for as long as it runs.
    close_range(3, ~0U, 0);
    if (o.syslog) openlog("qvae-learn", LOG_PID, LOG_MAIL);
    g_syslog = o.syslog;
    std::string why;
    if (!load_settings(o, why)) {
      spool_log(LOG_ERR, why + "; the spool " + o.spool + " stays as it is");
      return kExitTempFail;
    }
    return spool(o);
  }
  std::string mail;
  if (!qvaetools::read_all(STDIN_FILENO, mail)) {
    // Half a mail must neither be analysed nor handed on: the delivery
    // agent keeps the whole one and tries again.
    std::fprintf(stderr, "qvae-client: cannot read the mail: %s; nothing handed on\n", std::strerror(errno));
    return kExitTempFail;
  }

  std::string mailbox = o.recipient_set ? mailbox_from_address(o.recipient) : o.mailbox;
  // A name is one protocol line.
  if (mailbox.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) mailbox.clear();

  // Taken off first, so that no road onward (the daemon unreachable
  // included) hands on a mark the sender brought.
  const std::string& own = o.to_set ? o.to : o.recipient;
  const bool stranger = o.sender_set && !qvaetools::same_address(o.sender, own);
  bool stripped = false;
  if (stranger) mail = qvaetools::without_marks(mail, &stripped);

  std::string why;
  if (!load_settings(o, why)) {
    if (o.learn != Learn::kNone) {
      std::fprintf(stderr, "qvae-client: nothing learnt: %s\n", why.c_str());
      return kExitTempFail;
    }
    std::fprintf(stderr, "qvae-client: %s; %s\n", why.c_str(), passed(stripped));
    return write_out(mail, o.exitcode ? kExitTempFail : 0);
  }
  if (o.learn != Learn::kNone) return learn(o, mailbox, mail);
  // Only a sender known to be the user may correct by forwarding: marks in
  // a body are anybody's to write.
  const bool user = o.sender_set && !stranger;
  const std::optional<std::string> returned = user ? qvaetools::forward_as_return(mail) : std::nullopt;
  return deliver(o, mailbox, returned ? *returned : mail, mail, stranger, stripped);
}
