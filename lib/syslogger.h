// The system logger: one small wrapper around the host's syslog that every
// thread logs through.
//
// One process-wide state object (`sl`, with `sl_exists` telling whether it
// is there) holds the log identity, the facility, the level mask and two
// output options.  The system log is opened lazily, at the first `sl_log`.
//
// Texts are never used as a format.  Callers double every "%" of outside
// text (urlprepare) and may write "%%" for a literal per-cent sign; `sl_log`
// turns each "%%" into "%" itself and hands the result to syslog through
// "%s", so a line comes out as it was meant and a stray "%" from a client
// (even "%s%n") is written literally and does no harm.
//
// Ownership: the state object and its copy of the ident belong to the
// logger; `sl_done` releases them.  The ident stays alive while the log is
// open because syslog keeps a pointer to it.
//
// Threads: `sl_init`, `sl_setmask`, `sl_setmaskbit`, `sl_resetmaskbit`,
// `sl_setoptions` and `sl_done` are for the main thread while no other
// thread logs.  `sl_log`, `sl_logf` and `sl_enabled` may be called from any
// thread; the lazy opening is serialised, so concurrent first calls are safe
// too.
#ifndef QVAE_LIB_SYSLOGGER_H_
#define QVAE_LIB_SYSLOGGER_H_

#include <syslog.h>  // LOG_ERR, LOG_NOTICE ... for the callers' levels

#include <atomic>

struct sl_state {
  int mask;                 // bit n set lets level n through (setlogmask)
  char* ident;              // up to 255 characters, or nullptr for none
  int facility;             // LOG_DAEMON (24), LOG_USER (8) ...
  std::atomic<int> opened;  // 1 once openlog has run
  int echo;                 // 1: LOG_PERROR, every message also on stderr
  int console;              // 1: LOG_CONS, fall back to the console
};

extern sl_state* sl;
extern int sl_exists;

// Creates the state object unless it exists (then nothing changes, so the
// first ident and facility stay): mask 0xFF handed to setlogmask at once,
// ident copied when given and not empty (cut to 255 characters), echo 1,
// console 0, not opened.  When memory runs out `sl_exists` stays 0.
void sl_init(const char* ident, int facility) noexcept;
// Stores the mask and hands it to setlogmask; creates the state first
// (no ident, user facility) when there is none.
void sl_setmask(int mask) noexcept;
// Sets / clears the given bits of the mask and hands it to setlogmask.
// Without a state object they do nothing.
void sl_setmaskbit(int bits) noexcept;
void sl_resetmaskbit(int bits) noexcept;
// Stores the echo and console flags; they apply when the log is next opened.
void sl_setoptions(int echo, int console) noexcept;
// Logs `text` at `level` (0 EMERG .. 7 DEBUG; values outside are clamped
// into that range) with the stored facility, "%%" turned into "%".  A level
// whose mask bit is clear is dropped here, also when the mask is 0 (which
// setlogmask cannot express).  Without a state object one is created as by
// `sl_setmask`; if that fails the text still goes to syslog with the host's
// defaults.  A NULL text logs nothing.
void sl_log(int level, const char* text) noexcept;
// printf-style front end of `sl_log`: formats the message (any length) and
// logs it as `sl_log` does, so a "%%" that reaches the formatted text (a
// name passed through urlprepare) comes out as one "%".  Nothing is
// formatted for a level the mask drops.
void sl_logf(int level, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
// 1 when a message of `level` (clamped as by `sl_log`) would go out, 0 when
// the mask drops it: callers that build a costly text ask first.  Has the
// same side effects as the start of `sl_log` (the state is created and the
// log opened when they are not yet).
int sl_enabled(int level) noexcept;
// Closes the log if it is open, releases the ident and the state object,
// sets `sl` to nullptr and `sl_exists` to 0.
void sl_done() noexcept;

#endif  // QVAE_LIB_SYSLOGGER_H_
