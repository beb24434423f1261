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
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "engine/collection.h"
#include "engine/slot.h"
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

// Good and spam counts of every loaded mailbox; a mailbox whose counts are
// being changed right now is left out rather than waited for.
void collectslots(MetricFamily& mails) {
  for (int i = 0; i < slot.size(); ++i) {
    mboxslot* s = slot[i].load(std::memory_order_acquire);
    if (s == nullptr || !s->inuse.load(std::memory_order_acquire)) continue;
    std::shared_lock<slotdatalock> counts(s->datalock, std::try_to_lock);
    if (!counts.owns_lock()) continue;
    const int good = s->good != nullptr ? s->good->msgcount : 0;
    const int spam = s->spam != nullptr ? s->spam->msgcount : 0;
    counts.unlock();
    addvalue(mails, {{"mailbox", s->name}, {"verdict", "good"}}, good);
    addvalue(mails, {{"mailbox", s->name}, {"verdict", "spam"}}, spam);
  }
}

void collectconnections(std::vector<MetricFamily>& out) {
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
  for (mailboxcounts* m = servicestats.mailboxes.load(std::memory_order_acquire); m != nullptr; m = m->next) {
    for (int spam = 0; spam < 2; ++spam) {
      addvalue(analysed, {{"mailbox", m->name}, {"verdict", verdictname(spam)}},
               static_cast<double>(m->analysed[spam].load(std::memory_order_relaxed)));
      addvalue(corrected, {{"mailbox", m->name}, {"verdict", verdictname(spam)}},
               static_cast<double>(m->corrected[spam].load(std::memory_order_relaxed)));
    }
    const int64_t since = m->heldsince.load(std::memory_order_relaxed);
    addvalue(held, {{"mailbox", m->name}},
             since != 0 && now > since ? static_cast<double>(now - since) / 1e9 : 0.0);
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

void collecttimes(std::vector<MetricFamily>& out) {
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
        if (t.loadseconds >= 0.0) {
          addvalue(load, {{"mailbox", name}}, t.loadseconds);
          addvalue(loadended, {{"mailbox", name}}, t.loadended);
        }
        if (t.refreshseconds >= 0.0) {
          addvalue(refresh, {{"mailbox", name}}, t.refreshseconds);
          addvalue(refreshended, {{"mailbox", name}}, t.refreshended);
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
  collectslots(mails);
  out.push_back(std::move(mails));
  collectconnections(out);
  collecttimes(out);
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
        std::vector<std::string>{"listening_ports", where, "num_threads", "2"});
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
