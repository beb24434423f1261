#include "protocol/service_counts.h"

#include <chrono>
#include <cstring>
#include <new>

servicecounts servicestats{};

namespace {

// The record named `name` among `from` and the records published before it,
// down to (not including) `stop`; nullptr when none.
mailboxcounts* findfrom(mailboxcounts* from, const mailboxcounts* stop, std::string_view name) {
  for (mailboxcounts* m = from; m != nullptr && m != stop; m = m->next) {
    if (name == m->name) return m;
  }
  return nullptr;
}

}  // namespace

mailboxcounts* servicecounts_mailbox(std::string_view name) noexcept {
  if (name.size() >= sizeof mailboxcounts::name) return nullptr;
  mailboxcounts* head = servicestats.mailboxes.load(std::memory_order_acquire);
  if (mailboxcounts* found = findfrom(head, nullptr, name); found != nullptr) return found;
  mailboxcounts* fresh = new (std::nothrow) mailboxcounts{};
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh->name, name.data(), name.size());
  fresh->name[name.size()] = '\0';
  for (;;) {
    fresh->next = head;
    if (servicestats.mailboxes.compare_exchange_weak(head, fresh, std::memory_order_acq_rel,
                                                     std::memory_order_acquire)) {
      return fresh;
    }
    // Another selection published records meanwhile: the same name may be
    // among them, and the list keeps one record per name.
    if (mailboxcounts* found = findfrom(head, fresh->next, name); found != nullptr) {
      delete fresh;
      return found;
    }
  }
}

void servicecounts_refused(refusalreason why) noexcept {
  if (why < 0 || why >= REFUSAL_COUNT) return;
  servicestats.refused[why].fetch_add(1, std::memory_order_relaxed);
}

void servicecounts_timedout(bool inmail) noexcept {
  servicestats.timedout[inmail ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
}

void servicecounts_analysed(mailboxcounts* m, int spam, double seconds) noexcept {
  if (m != nullptr) m->analysed[spam != 0 ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
  int bucket = 0;
  while (bucket < ANALYSIS_BUCKETS && seconds > kAnalysisBounds[bucket]) ++bucket;
  servicestats.analysisbucket[bucket].fetch_add(1, std::memory_order_relaxed);
  servicestats.analysisseconds.fetch_add(seconds, std::memory_order_relaxed);
}

void servicecounts_corrected(mailboxcounts* m, int tospam) noexcept {
  if (m != nullptr) m->corrected[tospam != 0 ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
}

void servicecounts_held(mailboxcounts* m, bool held) noexcept {
  if (m == nullptr) return;
  int64_t now = 0;
  if (held) {
    now = std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::steady_clock::now().time_since_epoch())
              .count();
    // 0 means "not held"; a clock that reads 0 is taken as a nanosecond on.
    if (now == 0) now = 1;
  }
  m->heldsince.store(now, std::memory_order_relaxed);
}
