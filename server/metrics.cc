#include "server/metrics.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "engine/collection.h"
#include "engine/slot.h"
#include "lib/urlencode.h"
#include "protocol/server_thread.h"
#include "protocol/service_counts.h"

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

double unixnow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const double g_started = unixnow();

// The last start-up load and refresh of one mailbox; a duration below 0 has
// not happened.
struct mailboxtimes {
  double loadseconds = -1.0;
  double loadended = 0.0;
  double refreshseconds = -1.0;
  double refreshended = 0.0;
};

std::mutex g_timeslock;
std::map<std::string, mailboxtimes, std::less<>>* g_times = nullptr;  // under g_timeslock
std::atomic<double> g_loaderseconds{-1.0};

void recordtime(std::string_view mailbox, bool refresh, double seconds) noexcept {
  std::lock_guard<std::mutex> guard(g_timeslock);
  try {
    if (g_times == nullptr) g_times = new std::map<std::string, mailboxtimes, std::less<>>();
    auto it = g_times->find(mailbox);
    if (it == g_times->end()) it = g_times->emplace(std::string(mailbox), mailboxtimes{}).first;
    (refresh ? it->second.refreshseconds : it->second.loadseconds) = seconds;
    (refresh ? it->second.refreshended : it->second.loadended) = unixnow();
  } catch (const std::exception&) {
    // Out of memory: this one timing is not shown.
  }
}

MetricFamily family(const char* name, const char* help, MetricType type) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

void addvalue(MetricFamily& f, std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  if (f.type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
}

const char* verdictname(int spam) { return spam != 0 ? "spam" : "good"; }

// Resident set size from /proc; 0 when it cannot be read.
double residentbytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0.0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0.0;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Whether `s` is well-formed UTF-8: no stray continuation byte, no
// overlong form, no surrogate, nothing past U+10FFFF, which is what a
// scraper's parser accepts in a label value.
bool isutf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t more = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the byte after the lead
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i <= more) return false;
    for (size_t k = 1; k <= more; ++k) {
      const unsigned char n = static_cast<unsigned char>(s[i + k]);
      if (n < (k == 1 ? lo : 0x80) || n > (k == 1 ? hi : 0xBF)) return false;
    }
    i += more + 1;
  }
  return true;
}

// A mailbox's directory name as a label value. The daemon names the
// directories of the mailboxes it creates by urlencode, so theirs are
// ASCII and shown as they are, and so is any other UTF-8 name; a directory
// someone else named with bytes that are no UTF-8 is shown as urlencode
// writes it (every byte other than a letter or digit as "%XX"), the name
// the daemon would have given it, since the text format takes UTF-8 only
// and a scraper drops the whole page over one bad label.
std::string mailboxlabel(std::string_view name) {
  if (isutf8(name)) return std::string(name);
  std::string encoded(3 * name.size() + 1, '\0');
  encoded.resize(urlencodelen(name.data(), name.size(), encoded.data()));
  return encoded;
}

// What the slot table holds, read once per scrape: each mailbox a slot is
// named for, true while it is loaded, false while it is given back
// (parked), so that a given-back mailbox leaves the page and a loaded one
// is on it from its load on.
using slotstates = std::unordered_map<std::string, bool>;

// Good and spam counts of every loaded mailbox; a mailbox whose counts are
// being changed right now is left out rather than waited for.
void collectslots(MetricFamily& mails, slotstates& states) {
  for (int i = 0; i < slot.size(); ++i) {
    mboxslot* s = slot[i].load(std::memory_order_acquire);
    if (s == nullptr || !s->inuse.load(std::memory_order_acquire)) continue;
    const bool parked = s->parked.load(std::memory_order_acquire) != 0;
    auto [state, fresh] = states.try_emplace(s->name, !parked);
    if (!fresh && !parked) state->second = true;
    if (parked) continue;
    std::shared_lock<slotdatalock> counts(s->datalock, std::try_to_lock);
    if (!counts.owns_lock()) continue;
    const int good = s->good != nullptr ? s->good->msgcount : 0;
    const int spam = s->spam != nullptr ? s->spam->msgcount : 0;
    counts.unlock();
    const std::string label = mailboxlabel(s->name);
    addvalue(mails, {{"mailbox", label}, {"verdict", "good"}}, good);
    addvalue(mails, {{"mailbox", label}, {"verdict", "spam"}}, spam);
  }
}

// Whether the mailbox `name` is given back: a slot keeps its name while it
// is parked. A name no slot holds is not given back; whatever was counted
// for it stays on the page.
bool givenback(const slotstates& states, const std::string& name) {
  auto it = states.find(name);
  return it != states.end() && !it->second;
}

// One mailbox's counters and held time.
void addmailbox(MetricFamily& analysed, MetricFamily& corrected, MetricFamily& held, const std::string& name,
                const mailboxcounts* m, int64_t now) {
  const std::string label = mailboxlabel(name);
  for (int spam = 0; spam < 2; ++spam) {
    addvalue(analysed, {{"mailbox", label}, {"verdict", verdictname(spam)}},
             m != nullptr ? static_cast<double>(m->analysed[spam].load(std::memory_order_relaxed)) : 0.0);
    addvalue(corrected, {{"mailbox", label}, {"verdict", verdictname(spam)}},
             m != nullptr ? static_cast<double>(m->corrected[spam].load(std::memory_order_relaxed)) : 0.0);
  }
  const int64_t since = m != nullptr ? m->heldsince.load(std::memory_order_relaxed) : 0;
  addvalue(held, {{"mailbox", label}},
           since != 0 && now > since ? static_cast<double>(now - since) / 1e9 : 0.0);
}

void collectconnections(std::vector<MetricFamily>& out, const slotstates& states) {
  MetricFamily analysed =
      family("qvae_mails_analysed_total", "Mails analysed, by mailbox and verdict.", MetricType::Counter);
  MetricFamily corrected =
      family("qvae_corrections_total",
             "Returned mails whose verdict was corrected, by mailbox and the verdict they "
             "were corrected to.",
             MetricType::Counter);
  MetricFamily held =
      family("qvae_mailbox_held_seconds",
             "How long the connection holding the mailbox has held it; 0 when none does.", MetricType::Gauge);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // Every mailbox a connection selected, then every loaded one none has
  // selected yet, at 0: a counter that appears only with its first mail
  // hides that mail from rate() and increase().
  std::unordered_set<std::string> counted;
  for (mailboxcounts* m = servicestats.mailboxes.load(std::memory_order_acquire); m != nullptr; m = m->next) {
    std::string name(m->name);
    if (givenback(states, name)) continue;
    addmailbox(analysed, corrected, held, name, m, now);
    counted.insert(std::move(name));
  }
  for (const auto& [name, loaded] : states) {
    if (loaded && counted.count(name) == 0) addmailbox(analysed, corrected, held, name, nullptr, now);
  }
  out.push_back(std::move(analysed));
  out.push_back(std::move(corrected));
  out.push_back(std::move(held));

  MetricFamily refused =
      family("qvae_refusals_total", "Clients turned away or mails left unanalysed, by the reason given.",
             MetricType::Counter);
  for (int r = 0; r < REFUSAL_COUNT; ++r) {
    addvalue(refused, {{"reason", kRefusalNames[r]}},
             static_cast<double>(servicestats.refused[r].load(std::memory_order_relaxed)));
  }
  out.push_back(std::move(refused));

  MetricFamily timeouts =
      family("qvae_timeouts_total",
             "Connections dropped for a client silent past TIMEOUT, waiting for a command or "
             "within a mail.",
             MetricType::Counter);
  addvalue(timeouts, {{"phase", "command"}},
           static_cast<double>(servicestats.timedout[0].load(std::memory_order_relaxed)));
  addvalue(timeouts, {{"phase", "mail"}},
           static_cast<double>(servicestats.timedout[1].load(std::memory_order_relaxed)));
  out.push_back(std::move(timeouts));

  // The count is the sum of the buckets as read, so that the histogram
  // holds together even while analyses end during the scrape.
  MetricFamily analysis = family("qvae_mail_analysis_seconds",
                                 "Time from a mail's last line to its answer sent and its words counted in.",
                                 MetricType::Histogram);
  ClientMetric h;
  uint64_t cumulative = 0;
  for (int b = 0; b <= ANALYSIS_BUCKETS; ++b) {
    cumulative += servicestats.analysisbucket[b].load(std::memory_order_relaxed);
    const double bound = b < ANALYSIS_BUCKETS ? kAnalysisBounds[b] : std::numeric_limits<double>::infinity();
    h.histogram.bucket.push_back(ClientMetric::Bucket{cumulative, bound});
  }
  h.histogram.sample_count = cumulative;
  h.histogram.sample_sum = servicestats.analysisseconds.load(std::memory_order_relaxed);
  analysis.metric.push_back(std::move(h));
  out.push_back(std::move(analysis));
}

void collecttimes(std::vector<MetricFamily>& out, const slotstates& states) {
  MetricFamily load =
      family("qvae_load_duration_seconds", "Time the start-up load of the mailbox took.", MetricType::Gauge);
  MetricFamily loadended =
      family("qvae_load_last_timestamp_seconds", "Unix time at which the start-up load of the mailbox ended.",
             MetricType::Gauge);
  MetricFamily refresh = family("qvae_refresh_duration_seconds", "Time the last refresh of the mailbox took.",
                                MetricType::Gauge);
  MetricFamily refreshended =
      family("qvae_refresh_last_timestamp_seconds",
             "Unix time at which the last refresh of the mailbox ended.", MetricType::Gauge);
  {
    std::lock_guard<std::mutex> guard(g_timeslock);
    if (g_times != nullptr) {
      for (const auto& [name, t] : *g_times) {
        if (givenback(states, name)) continue;
        const std::string label = mailboxlabel(name);
        if (t.loadseconds >= 0.0) {
          addvalue(load, {{"mailbox", label}}, t.loadseconds);
          addvalue(loadended, {{"mailbox", label}}, t.loadended);
        }
        if (t.refreshseconds >= 0.0) {
          addvalue(refresh, {{"mailbox", label}}, t.refreshseconds);
          addvalue(refreshended, {{"mailbox", label}}, t.refreshended);
        }
      }
    }
  }
  out.push_back(std::move(load));
  out.push_back(std::move(loadended));
  out.push_back(std::move(refresh));
  out.push_back(std::move(refreshended));

  const double loader = g_loaderseconds.load(std::memory_order_acquire);
  MetricFamily finished = family("qvae_loader_finished",
                                 "1 once the start-up loader has loaded every mailbox.", MetricType::Gauge);
  addvalue(finished, {}, loader >= 0.0 ? 1.0 : 0.0);
  out.push_back(std::move(finished));
  MetricFamily took =
      family("qvae_loader_duration_seconds", "Time the start-up loader took.", MetricType::Gauge);
  if (loader >= 0.0) addvalue(took, {}, loader);
  out.push_back(std::move(took));
}

std::vector<MetricFamily> collect() {
  std::vector<MetricFamily> out;
  MetricFamily mails =
      family("qvae_mailbox_mails", "Mails counted into the mailbox's corpus, by verdict.", MetricType::Gauge);
  slotstates states;
  collectslots(mails, states);
  out.push_back(std::move(mails));
  collectconnections(out, states);
  collecttimes(out, states);
  MetricFamily open = family("qvae_connections_open", "Client connections being served.", MetricType::Gauge);
  addvalue(open, {}, connectioncount.load(std::memory_order_acquire));
  out.push_back(std::move(open));
  MetricFamily memory =
      family("qvae_resident_memory_bytes", "Resident memory of the daemon.", MetricType::Gauge);
  addvalue(memory, {}, residentbytes());
  out.push_back(std::move(memory));
  MetricFamily started =
      family("qvae_start_time_seconds", "Unix time at which the daemon started.", MetricType::Gauge);
  addvalue(started, {}, g_started);
  out.push_back(std::move(started));
  return out;
}

// What the listener asks for at every scrape. The library serializes and
// escapes what this returns.
class collector : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    try {
      return collect();
    } catch (const std::exception&) {
      return {};
    }
  }
};

// The listener and what it collects, from metrics_start to the end of the
// process. Never destroyed: the daemon ends by being killed or by exit(),
// and a destructor run by exit() would stop the listener's threads while
// they may be answering a scrape.
std::shared_ptr<collector>* g_collector = nullptr;
prometheus::Exposer* g_exposer = nullptr;

// civetweb, under the listener, gives each connection one worker thread from
// its accept to its close; a connection that sends nothing holds its worker
// until the request timeout (30 s by civetweb's default), and the next
// connections queue behind the busy workers. With kWorkers workers, fewer
// than kWorkers connections that send nothing (or dribble) delay no scrape,
// and each further kWorkers delay one by at most kRequestTimeoutMs. The
// timeout counts from the start of a request's header, so a dribbling client
// gains nothing over a silent one; it also bounds each stalled send of the
// answer, which a scraper reading its page never meets. Keep-alive stays
// off, civetweb's default: a scraper's connection ends with its answer and
// holds no worker between scrapes.
constexpr const char* kWorkers = "16";
constexpr const char* kRequestTimeoutMs = "1000";

}  // namespace

double metrics_clock() noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void metrics_load_done(std::string_view mailbox, double seconds) noexcept {
  recordtime(mailbox, false, seconds);
}

void metrics_refresh_done(std::string_view mailbox, double seconds) noexcept {
  recordtime(mailbox, true, seconds);
}

void metrics_loader_done(double seconds) noexcept {
  g_loaderseconds.store(seconds < 0.0 ? 0.0 : seconds, std::memory_order_release);
}

std::string metrics_render() noexcept {
  try {
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, collect());
    return text.str();
  } catch (const std::exception&) {
    return {};
  }
}

bool metrics_start(const char* addr, int port, char* why, std::size_t whysize) noexcept {
  if (port < 1 || port > 65535) {
    std::snprintf(why, whysize, "port %d out of range", port);
    return false;
  }
  if (g_exposer != nullptr) {
    std::snprintf(why, whysize, "already listening");
    return false;
  }
  char where[64];
  std::snprintf(where, sizeof where, "%.15s:%d", addr, port);
  try {
    auto exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", where, "num_threads", kWorkers, "request_timeout_ms",
                                 kRequestTimeoutMs, "enable_keep_alive", "no"});
    auto held = std::make_unique<std::shared_ptr<collector>>(std::make_shared<collector>());
    exposer->RegisterCollectable(*held);
    g_collector = held.release();
    g_exposer = exposer.release();
    return true;
  } catch (const std::exception& e) {
    std::snprintf(why, whysize, "%s", e.what());
    return false;
  }
}
