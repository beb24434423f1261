// qvae-bench: a load driver for the qvae daemon. It hands a set of mails to
// the daemon over N concurrent connections, each on a mailbox of its own, and
// reports the throughput and the latency of the answer to each mail.
//
//   qvae-bench [-H HOST] [-p PORT] [-m PREFIX] [-c N] [--create] [--feedback]
//              [-r FILE] [-t SECONDS] [--threshold P] [-q] MAILS
//
// MAILS is a folder (its regular files, sent in sorted name order) or a list
// file: one path per line, optionally followed by a tab and "spam" or "ham".
// Without that column a mail's label is taken from the name of the folder it
// lies in ("spam"; "ham" or "good"). Labels are needed only for --feedback
// and for the verdict column of the results file.
//
// Mail i goes to connection i mod N, so every run hands each mailbox the same
// mails in the same order. Connection i works on the mailbox PREFIX followed
// by i. The reply mode belongs to the mailbox and outlives connections, so it
// is set explicitly on every connection: INFO for plain runs, RVSD for
// --feedback, where a verdict that contradicts the label is corrected at once
// by sending the tagged mail back, as a user would.
//
// Mails are read and converted before the clock starts, into the wire form
// qvae-client sends: LF line ends become CR LF, every line that begins with
// "." gets one more "." (so that no line of a real mail ends the transfer
// early) and a line longer than the protocol allows goes as several lines.
// The daemon does not unstuff, so the stored copy keeps the extra dot; one
// byte per such line changes nothing that a benchmark measures.
//
// The summary ends with one line of key=value pairs for scripts:
//   RESULT mails=... bytes=... conns=... seconds=... mails_per_s=...
//          mb_per_s=... p50_ms=... p99_ms=... max_ms=... errors=...
//          [wrong=... corrected=...]
// MB are 10^6 bytes of mail as sent on the wire.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/lineconn.h"
#include "client/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitUsage = 64;

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "7923";
  std::string prefix = "bench";
  int conns = 1;
  bool create = false;
  bool feedback = false;
  bool quiet = false;
  int timeout = 120;
  double threshold = 0.9;
  std::string results;
  std::string mails;
};

void usage(std::FILE* to) {
  std::fputs(
      "usage: qvae-bench [options] MAILS\n"
      "  MAILS                 a folder of mails (sent in sorted name order) or a list\n"
      "                        file: one path per line, optionally TAB spam|ham\n"
      "  -H, --host HOST       daemon address (default 127.0.0.1)\n"
      "  -p, --port PORT       daemon port (default 7923)\n"
      "  -m, --mailbox PREFIX  connection i uses mailbox PREFIX<i> (default bench)\n"
      "  -c, --connections N   concurrent connections, 1 to 4096 (default 1); each needs\n"
      "                        a mailbox slot (MAXMAILBOXES) and a connection (MAXCONN)\n"
      "      --create          create a missing mailbox with CRTE\n"
      "  -f, --feedback        online run: revised replies; a verdict that contradicts\n"
      "                        the mail's label is corrected at once by sending the\n"
      "                        tagged mail back\n"
      "  -r, --results FILE    one line per mail: path conn label qvid p verdict ms corrected\n"
      "  -t, --timeout SECS    longest wait for any answer (default 120)\n"
      "      --threshold P     verdict threshold for the results file in INFO mode\n"
      "                        (default 0.9, the daemon's default)\n"
      "  -q, --quiet           print only the RESULT line\n",
      to);
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  qvaetools::ArgWalk args(argc, argv);
  for (std::string_view a; args.next(a);) {
    std::string v;
    if (a == "-H" || a == "--host") {
      if (!args.value(o.host)) return std::nullopt;
    } else if (a == "-p" || a == "--port") {
      if (!args.value(o.port)) return std::nullopt;
    } else if (a == "-m" || a == "--mailbox") {
      if (!args.value(o.prefix) || o.prefix.empty()) return std::nullopt;
    } else if (a == "-c" || a == "--connections") {
      // Each connection holds a mailbox of its own: as many as the
      // daemon's slots allow (MAXMAILBOXES, at most 65536).
      if (!args.value(v) || !qvaetools::parse_int(v, 1, 4096, o.conns)) return std::nullopt;
    } else if (a == "-t" || a == "--timeout") {
      if (!args.value(v) || !qvaetools::parse_int(v, 1, 86400, o.timeout)) return std::nullopt;
    } else if (a == "--threshold") {
      if (!args.value(v)) return std::nullopt;
      char* end = nullptr;
      o.threshold = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0') return std::nullopt;
    } else if (a == "-r" || a == "--results") {
      if (!args.value(o.results)) return std::nullopt;
    } else if (a == "--create") {
      o.create = true;
    } else if (a == "-f" || a == "--feedback") {
      o.feedback = true;
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (!qvaetools::ArgWalk::operand(a, o.mails)) {
      return std::nullopt;
    }
  }
  if (o.mails.empty()) return std::nullopt;
  return o;
}

enum Label { kUnknown = -1, kHam = 0, kSpam = 1 };

const char* label_name(int l) { return l == kSpam ? "spam" : l == kHam ? "ham" : "-"; }

int label_of(std::string_view word) {
  if (word == "spam") return kSpam;
  if (word == "ham" || word == "good") return kHam;
  return kUnknown;
}

// The label a mail's folder gives it: ".../spam/x" is spam.
int label_from_path(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return kUnknown;
  size_t start = path.rfind('/', slash - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return label_of(std::string_view(path).substr(start, slash - start));
}

struct Mail {
  std::string path;
  int label = kUnknown;
  std::string wire;  // CR LF lines, dots stuffed, followed by the end line
};

// The wire form of a mail followed by the end line ".".
std::string to_wire(std::string_view mail) { return qvaetools::to_wire(mail) + ".\r\n"; }

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

// The mails named by MAILS, in sending order; nullopt with a reason on error.
std::optional<std::vector<Mail>> load_mails(const std::string& what, std::string& why) {
  struct stat st {};
  if (stat(what.c_str(), &st) != 0) {
    why = what + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<Mail> mails;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(what.c_str());
    if (d == nullptr) {
      why = what + ": " + std::strerror(errno);
      return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string p = what + "/" + e->d_name;
      struct stat fs {};
      if (stat(p.c_str(), &fs) == 0 && S_ISREG(fs.st_mode)) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
      Mail m;
      m.path = what + "/" + n;
      m.label = label_from_path(m.path);
      mails.push_back(std::move(m));
    }
  } else {
    std::ifstream in(what);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      Mail m;
      size_t tab = line.find('\t');
      if (tab == std::string::npos) {
        m.path = line;
        m.label = label_from_path(line);
      } else {
        m.path = line.substr(0, tab);
        m.label = label_of(std::string_view(line).substr(tab + 1));
        if (m.label == kUnknown) {
          why = what + ": unknown label in line: " + line;
          return std::nullopt;
        }
      }
      mails.push_back(std::move(m));
    }
  }
  if (mails.empty()) {
    why = what + ": no mails";
    return std::nullopt;
  }
  for (auto& m : mails) {
    std::string raw;
    if (!read_file(m.path, raw)) {
      why = m.path + ": cannot read";
      return std::nullopt;
    }
    m.wire = to_wire(raw);
  }
  return mails;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// One client connection; every wait is bounded by the timeout, counted
// afresh for each answer.
class Link : public qvaetools::LineConnection {
 public:
  explicit Link(int timeout_s) : LineConnection(std::chrono::seconds(timeout_s), Budget::kEachWait) {}
};

// What became of one mail.
struct Outcome {
  bool ok = false;
  int conn = 0;
  double ms = 0;
  std::string qvid;
  double p = -1;
  int verdict = kUnknown;  // the daemon's verdict (feedback) or p > threshold (INFO)
  bool corrected = false;
};

// Releases all connections at once, when every one has its mailbox selected,
// so that selection and mailbox creation stay out of the timed part.
class Gate {
 public:
  explicit Gate(int n) : waiting_(n) {}
  // Returns false when another connection failed to get ready.
  bool arrive(bool ok) {
    std::unique_lock<std::mutex> lk(m_);
    if (!ok) failed_ = true;
    if (--waiting_ == 0) {
      start_ = Clock::now();
      cv_.notify_all();
    } else {
      cv_.wait(lk, [&] { return waiting_ == 0; });
    }
    return !failed_;
  }
  Clock::time_point start() const { return start_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_;
  bool failed_ = false;
  Clock::time_point start_;
};

class Worker {
 public:
  Worker(const Options& o, int index, std::vector<Mail>& mails, std::vector<Outcome>& out)
      : o_(o),
        index_(index),
        mailbox_(o.prefix + std::to_string(index)),
        mails_(mails),
        out_(out),
        link_(o.timeout) {}

  void run(Gate& gate) {
    bool ready = prepare();
    if (!gate.arrive(ready)) {
      if (ready) error("stopped: another connection could not start");
      return;
    }
    for (size_t i = static_cast<size_t>(index_); i < mails_.size(); i += static_cast<size_t>(o_.conns)) {
      if (!one(i)) return;
    }
    if (link_.send_all("QUIT\r\n")) link_.line();
    end_ = Clock::now();
  }

  const std::string& why() const { return why_; }
  Clock::time_point end() const { return end_; }
  int wrong() const { return wrong_; }

 private:
  void error(const std::string& why) {
    if (why_.empty()) why_ = mailbox_ + ": " + why;
  }

  // Sends a command line and returns its one-line answer.
  std::optional<std::string> ask(const std::string& cmd) {
    if (!link_.send_all(cmd + "\r\n")) {
      error("cannot send " + cmd + ": " + link_.failure_text());
      return std::nullopt;
    }
    auto l = link_.line();
    if (!l) error("no answer to " + cmd + ": " + link_.failure_text());
    return l;
  }

  // Connects, selects (or creates) the mailbox and sets its reply mode.
  bool prepare() {
    std::string why;
    if (!link_.open(o_.host, o_.port, why)) {
      error(why);
      return false;
    }
    auto greet = link_.line();
    if (!greet || !starts_with(*greet, "+OK")) {
      error("no greeting");
      return false;
    }
    const auto give_up = Clock::now() + std::chrono::seconds(o_.timeout);
    bool created = false;
    for (;;) {
      auto sel = ask("MBOX " + mailbox_);
      if (!sel) return false;
      if (starts_with(*sel, "+OK")) break;
      // While the daemon still loads its mailboxes, or another connection
      // (or the daemon's refresh) holds this one, the answer is to wait.
      bool retry = starts_with(*sel, "-ERR Mailbox not available at this time") ||
                   starts_with(*sel, "-ERR Mailbox is busy");
      if (starts_with(*sel, "-ERR Mailbox not available, create with CRTE") && o_.create && !created) {
        auto made = ask("CRTE " + mailbox_);
        if (!made) return false;
        created = true;
        if (starts_with(*made, "+OK")) break;  // created and selected
        // Created after the loader finished, or by someone else meanwhile:
        // select it by name.
        if (made->find("done.") != std::string::npos || starts_with(*made, "-ERR Mailbox already exists")) {
          continue;
        }
        error("CRTE refused: " + chomp(*made));
        return false;
      }
      if (!retry || Clock::now() > give_up) {
        error("MBOX refused: " + chomp(*sel));
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    auto mode = ask(o_.feedback ? "RPLY RVSD" : "RPLY INFO");
    if (!mode) return false;
    if (!starts_with(*mode, "+OK")) {
      error("RPLY refused: " + chomp(*mode));
      return false;
    }
    return true;
  }

  // Hands one mail (already in wire form, end line included) in and returns
  // the complete answer: one line in INFO mode, a mail up to "." otherwise.
  std::optional<std::string> hand_in(std::string_view wire, bool multiline) {
    auto go = ask("DATA");
    if (!go) return std::nullopt;
    if (!starts_with(*go, "+OK")) {
      error("DATA refused: " + chomp(*go));
      return std::nullopt;
    }
    if (!link_.send_all(wire)) {
      error("cannot send a mail: " + link_.failure_text());
      return std::nullopt;
    }
    auto first = link_.line();
    if (!first) {
      error("no answer to a mail: " + link_.failure_text());
      return std::nullopt;
    }
    if (!multiline || starts_with(*first, "-ERR")) return first;
    auto all = link_.until_dot(std::move(*first));
    if (!all) error("answer cut short: " + link_.failure_text());
    return all;
  }

  // The bracketed value of a tag header in the header section of a revised mail.
  static std::string tag(const std::string& r, std::string_view name) {
    size_t body = r.find("\r\n\r\n");
    const std::string key = "\r\n" + std::string(name) + ": <";
    size_t at = r.find(key);
    if (at == std::string::npos || (body != std::string::npos && at > body)) return {};
    size_t from = at + key.size();
    size_t to = r.find('>', from);
    size_t eol = r.find("\r\n", from);
    if (to == std::string::npos || (eol != std::string::npos && to > eol)) return {};
    return r.substr(from, to - from);
  }

  bool one(size_t i) {
    Mail& m = mails_[i];
    Outcome& res = out_[i];
    res.conn = index_;
    const auto t0 = Clock::now();
    auto answer = hand_in(m.wire, o_.feedback);
    if (!answer) return false;
    if (!o_.feedback) {
      char qvid[256];
      double p = 0;
      if (std::sscanf(answer->c_str(), "+OK QVID: %255s QVP: %lf", qvid, &p) != 2) {
        error(m.path + ": unexpected answer: " + chomp(*answer));
        return false;
      }
      res.qvid = qvid;
      res.p = p;
      res.verdict = p > o_.threshold ? kSpam : kHam;
    } else {
      std::string qvid = tag(*answer, "X-QuorvaneID");
      std::string verdict = tag(*answer, "X-Quorvane");
      if (qvid.empty() || verdict.size() < 6) {
        error(m.path + ": answer without tag headers: " + chomp(answer->substr(0, 200)));
        return false;
      }
      res.qvid = qvid;
      res.verdict = starts_with(verdict, "SPAM") ? kSpam : kHam;
      res.p = std::atof(verdict.c_str() + 5);
      if (m.label != kUnknown && res.verdict != m.label) {
        ++wrong_;
        // The revised mail goes back as it came, end line included. Its
        // stuffed lines came back stuffed, so no line of it is a lone dot.
        auto notice = hand_in(*answer, true);
        if (!notice) return false;
        if (notice->find("has been correctly recognized") == std::string::npos) {
          error(m.path + ": correction not taken: " + chomp(notice->substr(0, 200)));
          return false;
        }
        res.corrected = true;
      }
    }
    res.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    res.ok = true;
    return true;
  }

  const Options& o_;
  int index_;
  std::string mailbox_;
  std::vector<Mail>& mails_;
  std::vector<Outcome>& out_;
  Link link_;
  std::string why_;
  Clock::time_point end_{};
  int wrong_ = 0;
};

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double pct) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(pct / 100.0 * static_cast<double>(sorted.size())));
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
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
  const Options& o = *opts;
  std::string why;
  auto loaded = load_mails(o.mails, why);
  if (!loaded) {
    std::fprintf(stderr, "qvae-bench: %s\n", why.c_str());
    return 1;
  }
  std::vector<Mail>& mails = *loaded;
  if (o.feedback) {
    for (auto& m : mails) {
      if (m.label == kUnknown) {
        std::fprintf(stderr, "qvae-bench: --feedback needs a label for %s\n", m.path.c_str());
        return kExitUsage;
      }
    }
  }
  const int conns = std::min<int>(o.conns, static_cast<int>(mails.size()));
  Options eff = o;
  eff.conns = conns;

  std::vector<Outcome> out(mails.size());
  std::vector<std::unique_ptr<Worker>> workers;
  Gate gate(conns);
  std::vector<std::thread> threads;
  try {
    for (int i = 0; i < conns; ++i) workers.push_back(std::make_unique<Worker>(eff, i, mails, out));
    for (int i = 0; i < conns; ++i)
      threads.emplace_back([&, i] { workers[static_cast<size_t>(i)]->run(gate); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvae-bench: cannot start connections: %s\n", e.what());
    std::_Exit(1);
  }
  for (auto& t : threads) t.join();

  Clock::time_point end = gate.start();
  int failed_conns = 0;
  int wrong = 0;
  for (auto& w : workers) {
    if (!w->why().empty()) {
      std::fprintf(stderr, "qvae-bench: %s\n", w->why().c_str());
      ++failed_conns;
    }
    end = std::max(end, w->end());
    wrong += w->wrong();
  }

  std::vector<double> lat;
  size_t bytes = 0;
  int errors = 0;
  int corrected = 0;
  for (size_t i = 0; i < mails.size(); ++i) {
    if (!out[i].ok) {
      ++errors;
      continue;
    }
    lat.push_back(out[i].ms);
    // The end line is protocol, not mail.
    bytes += mails[i].wire.size() - 3;
    corrected += out[i].corrected ? 1 : 0;
  }
  std::sort(lat.begin(), lat.end());
  const double secs = std::chrono::duration<double>(end - gate.start()).count();
  const double rate = secs > 0 ? static_cast<double>(lat.size()) / secs : 0;
  const double mbs = secs > 0 ? static_cast<double>(bytes) / 1e6 / secs : 0;

  if (!o.results.empty()) {
    std::FILE* f = std::fopen(o.results.c_str(), "w");
    if (f == nullptr) {
      std::fprintf(stderr, "qvae-bench: %s: %s\n", o.results.c_str(), std::strerror(errno));
      return 1;
    }
    std::fputs("# path\tconn\tlabel\tqvid\tp\tverdict\tms\tcorrected\n", f);
    for (size_t i = 0; i < mails.size(); ++i) {
      const Outcome& r = out[i];
      if (!r.ok) {
        std::fprintf(f, "%s\t%d\t%s\t-\t-\tfailed\t-\t0\n", mails[i].path.c_str(), r.conn,
                     label_name(mails[i].label));
        continue;
      }
      std::fprintf(f, "%s\t%d\t%s\t%s\t%.8f\t%s\t%.3f\t%d\n", mails[i].path.c_str(), r.conn,
                   label_name(mails[i].label), r.qvid.c_str(), r.p, label_name(r.verdict), r.ms,
                   r.corrected ? 1 : 0);
    }
    std::fclose(f);
  }

  const double p50 = percentile(lat, 50), p99 = percentile(lat, 99), mx = lat.empty() ? 0 : lat.back();
  if (!o.quiet) {
    std::printf("qvae-bench: %zu of %zu mails, %.2f MB over %d connection(s) in %.3f s\n", lat.size(),
                mails.size(), static_cast<double>(bytes) / 1e6, conns, secs);
    std::printf("  rate     %.1f mails/s   %.2f MB/s\n", rate, mbs);
    std::printf("  latency  p50 %.3f ms   p99 %.3f ms   max %.3f ms\n", p50, p99, mx);
    if (o.feedback) std::printf("  feedback %d wrong verdicts, %d corrected\n", wrong, corrected);
  }
  std::printf(
      "RESULT mails=%zu bytes=%zu conns=%d seconds=%.6f mails_per_s=%.2f mb_per_s=%.3f p50_ms=%.3f "
      "p99_ms=%.3f max_ms=%.3f errors=%d",
      lat.size(), bytes, conns, secs, rate, mbs, p50, p99, mx, errors);
  if (o.feedback) std::printf(" wrong=%d corrected=%d", wrong, corrected);
  std::printf("\n");
  return errors == 0 && failed_conns == 0 ? 0 : 1;
}
