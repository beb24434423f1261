#include "lib/syslogger.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

sl_state* sl = nullptr;
int sl_exists = 0;

namespace {

constexpr int kIdentMax = 255;
constexpr int kAllLevels = 0xFF;

// Serialises creating the state and opening the log when the first
// messages arrive from several threads at once.
std::mutex open_mutex;
// The state once the log is open.  sl_log reads it instead of `sl` so the
// fast path needs no lock: the release store after openlog publishes every
// field the reader uses.
std::atomic<sl_state*> ready{nullptr};

int clamp_level(int level) {
  if (level < LOG_EMERG) return LOG_EMERG;
  if (level > LOG_DEBUG) return LOG_DEBUG;
  return level;
}

// The state, opened; nullptr when it cannot be created.
sl_state* opened_state() {
  sl_state* s = ready.load(std::memory_order_acquire);
  if (s != nullptr) return s;
  std::lock_guard<std::mutex> guard(open_mutex);
  if (!sl_exists) sl_init(nullptr, LOG_USER);
  s = sl;
  if (s == nullptr) return nullptr;
  if (!s->opened.load(std::memory_order_relaxed)) {
    int options = LOG_PID;
    if (s->echo) options |= LOG_PERROR;
    if (s->console) options |= LOG_CONS;
    openlog(s->ident, options, s->facility);
    s->opened.store(1, std::memory_order_relaxed);
  }
  ready.store(s, std::memory_order_release);
  return s;
}

// Copies text into out with every "%%" turned into "%"; out holds at least
// strlen(text) + 1 bytes (the result is never longer).
void collapse_percent(const char* text, char* out) {
  while (*text != '\0') {
    if (text[0] == '%' && text[1] == '%') ++text;
    *out++ = *text++;
  }
  *out = '\0';
}

void emit(const sl_state* s, int level, const char* text) {
  int facility = s != nullptr ? s->facility : LOG_USER;
  if (std::strchr(text, '%') == nullptr) {
    syslog(facility | level, "%s", text);
    return;
  }
  char local[512];
  size_t need = std::strlen(text) + 1;
  char* work = need <= sizeof local ? local : static_cast<char*>(std::malloc(need));
  if (work == nullptr) {
    // Out of memory for a long line: the doubled signs stay, the rest of
    // the message is still worth having.
    syslog(facility | level, "%s", text);
    return;
  }
  collapse_percent(text, work);
  syslog(facility | level, "%s", work);
  if (work != local) std::free(work);
}

// 1 when a message of this (clamped) level is to go out.
bool passes(const sl_state* s, int level) { return s == nullptr || (s->mask & (1 << level)) != 0; }

}  // namespace

void sl_init(const char* ident, int facility) noexcept {
  if (sl_exists) return;
  sl_state* s = new (std::nothrow) sl_state{};
  if (s == nullptr) return;
  if (ident != nullptr && ident[0] != '\0') {
    size_t n = std::strlen(ident);
    if (n > kIdentMax) n = kIdentMax;
    s->ident = static_cast<char*>(std::malloc(n + 1));
    if (s->ident == nullptr) {
      delete s;
      return;
    }
    std::memcpy(s->ident, ident, n);
    s->ident[n] = '\0';
  }
  s->mask = kAllLevels;
  setlogmask(s->mask);
  s->facility = facility;
  s->echo = 1;
  s->console = 0;
  s->opened.store(0, std::memory_order_relaxed);
  sl = s;
  sl_exists = 1;
}

void sl_setmask(int mask) noexcept {
  if (!sl_exists) sl_init(nullptr, LOG_USER);
  if (sl == nullptr) return;
  sl->mask = mask;
  setlogmask(mask);
}

void sl_setmaskbit(int bits) noexcept {
  if (sl == nullptr) return;
  sl->mask |= bits;
  setlogmask(sl->mask);
}

void sl_resetmaskbit(int bits) noexcept {
  if (sl == nullptr) return;
  sl->mask &= ~bits;
  setlogmask(sl->mask);
}

void sl_setoptions(int echo, int console) noexcept {
  if (sl == nullptr) return;
  sl->echo = echo;
  sl->console = console;
}

void sl_log(int level, const char* text) noexcept {
  if (text == nullptr) return;
  level = clamp_level(level);
  const sl_state* s = opened_state();
  if (!passes(s, level)) return;
  emit(s, level, text);
}

void sl_logf(int level, const char* fmt, ...) noexcept {
  if (fmt == nullptr) return;
  level = clamp_level(level);
  const sl_state* s = opened_state();
  if (!passes(s, level)) return;

  char local[512];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(local, sizeof local, fmt, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof local) {
    emit(s, level, local);
    return;
  }
  char* big = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (big == nullptr) {
    emit(s, level, local);  // the first 511 bytes rather than nothing
    return;
  }
  va_start(args, fmt);
  std::vsnprintf(big, static_cast<size_t>(n) + 1, fmt, args);
  va_end(args);
  emit(s, level, big);
  std::free(big);
}

int sl_enabled(int level) noexcept { return passes(opened_state(), clamp_level(level)) ? 1 : 0; }

void sl_done() noexcept {
  std::lock_guard<std::mutex> guard(open_mutex);
  if (sl != nullptr) {
    if (sl->opened.load(std::memory_order_relaxed)) closelog();
    std::free(sl->ident);
    delete sl;
  }
  ready.store(nullptr, std::memory_order_release);
  sl = nullptr;
  sl_exists = 0;
}
