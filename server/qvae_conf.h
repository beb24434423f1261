// The server's settings, filled once from the settings file.
//
// Each setting is a process-wide global named after its key in the file.
// `readconfig` (called by main before any other thread exists) gives every
// setting its default and then overrides it from the file; afterwards the
// settings never change, so every thread reads them without a lock. Only the
// test helpers below write them again, and only while no other thread runs.
//
// Where the file lives is decided when the daemon is built (the CMake cache
// variable QVAE_CONFIG_FILE, by default "/usr/local/etc/qvae.conf"); the
// daemon reads no arguments and no environment. A relative path names a file
// in the directory the daemon was started from. Detaching changes the working
// directory before the file is read, so main calls `qvae_conf_resolvepath`
// first, while the start directory is still the working directory.

#ifndef QVAE_SERVER_QVAE_CONF_H_
#define QVAE_SERVER_QVAE_CONF_H_

#include <cstddef>

#include "engine/settings.h"

// Every number a setting takes lies in its range, noted with the setting;
// a value outside it, or one that is not a number of the setting's kind,
// stops the start (`qvae_conf_invalid`).

// Most messages kept in each collection (good, spam) of a mailbox when it is
// loaded, 0 to INT_MAX. 0 means no limit: a quota left unset never removes
// a stored mail. Default 0.
extern int COLLMSGQUOTA;
// Stored only; nothing consults it. 0 to INT_MAX. Default 0.
extern int COLLSIZQUOTA;
// A mail whose spam probability is strictly above it is spam. 0 to 1.
// Default 0.9f.
extern float THRESHOLD;
// Connections served at once; above 0, the accept loop turns a client away
// with a busy line while this many are served. 0 to INT_MAX; 0: no cap.
// Default 16.
extern int MAXCONN;
// Above 0: connections one client address may hold at once; the accept
// loop turns away one more with the busy line. For daemons open to other
// hosts: local delivery agents all come from one address. 0 to INT_MAX.
// Default 0: no limit.
extern int MAXCONNPERHOST;
extern int MAXCONNMINUTES;
// Kilobytes; above 0, a connection whose mail data exceed MAXMSGSIZE * 1024
// bytes is dropped. 0 to INT_MAX; 0: no limit. Default 65536.
extern int MAXMSGSIZE;
// TCP port of the listener, 1 to 65535. Default 7923.
extern int LISTENPORT;
// Mailbox root; mailbox directory names are appended to it directly.
// `readconfig` makes a non-empty value end with "/" (the default becomes
// "/usr/home/quorvane/mailboxes/"). A value from the file has at most 255
// characters. It must be an existing directory (`qvae_conf_checkpath`).
extern char PATH[1024];
// Address written into "Return-Path" and "From" of the mails the server
// sends. Default "postmaster@localhost".
extern char ADMINADDR[256];
// Robinson's strength of the background, s, 0 to 1e6. Default 1.0f.
extern float S_BGSTRENGTH;
// Robinson's probability of a word seen too seldom, x, 0 to 1. Default 0.5f.
extern float X_BGPROBABILITY;
// Combining method: APPROACH_PAUL (Graham) or APPROACH_GARY (Robinson with
// chi-square). Default APPROACH_PAUL.
extern int APPROACH;
// Highest syslog level that reaches the log, 0 (EMERGENCY) to 7 (DEBUG).
// Default 7.
extern int SYSLOGLEVEL;

// Seconds a client has to complete each command line (counted from the
// moment the daemon starts waiting for it, so also the longest idle time
// between commands), to send a whole mail (counted from the go-ahead), and
// to take each reply; a client slower than that loses its connection and
// with it its mailbox. 0 to INT_MAX; 0: no limit. Default 300.
extern int TIMEOUT;
// IPv4 address the listener is bound to, dotted quad; "0.0.0.0" for every
// interface. Default "127.0.0.1".
extern char LISTENADDR[256];
// Client networks allowed to talk to the daemon: a comma-separated list of
// "a.b.c.d/n" (or a bare address, /32); blanks around the entries are
// ignored. The file may give it on several lines, which add up, to at most
// QVAE_ALLOWNETS_SIZE - 1 characters (a longer list is invalid). Default
// "127.0.0.0/8". Checked by `qvae_conf_clientallowed`.
inline constexpr int QVAE_ALLOWNETS_SIZE = 128 * 256;
extern char ALLOWNETS[QVAE_ALLOWNETS_SIZE];

// Values of APPROACH (positions in the list "PAUL=GARY"): APPROACH_PAUL and
// APPROACH_GARY of engine/settings.h.

// How mails are cut into words: TOKENIZER_PLAIN, the bytes as written
// (getatoken), or TOKENIZER_MIME, the mail read as mail (mail/mime_words.h).
// Counts are rebuilt from the saved mails at every load, so a change takes
// effect at the next start. Default TOKENIZER_PLAIN.
extern int TOKENIZER;
// Robinson's method leaves out words whose probability lies less than this
// far from 0.5, 0 to 0.5. Default 0.0f: every word counts.
extern float D_MINDEVIATION;
// 1 (YES): Robinson's method takes its background probability from the
// mailbox's own counts instead of X_BGPROBABILITY. Default 0 (NO).
extern int X_BGESTIMATE;
// 1 (YES): with TOKENIZER_MIME, where a mail comes from (the domains of its
// addresses, its sending hosts' networks and domains, its links' domains)
// counts as words of their own (mimewords_options::evidence). Default 0 (NO).
extern int ORIGINWORDS;

// TCP port of the metrics listener (server/metrics.h), 1 to 65535; 0 (the
// default) starts none. A value outside 0..65535 is invalid.
extern int METRICSPORT;
// IPv4 address the metrics listener is bound to, dotted quad. Default
// "127.0.0.1".
extern char METRICSADDR[256];
// Mailbox slots, the most mailboxes served at once: the loader fills at
// most this many at start-up and CRTE takes the rest. 1 to
// QVAE_MAXMAILBOXES_MOST; another value stops the start. Default 32.
inline constexpr long QVAE_MAXMAILBOXES_MOST = 65536;
extern int MAXMAILBOXES;
// Threads that load the mailboxes at start-up; 0: one per core. 0 to
// QVAE_LOADTHREADS_MOST; another value stops the start. Default 0.
inline constexpr long QVAE_LOADTHREADS_MOST = 256;
extern int LOADTHREADS;
// Above 0: each collection keeps its newest this many mails when it is
// loaded (by the time in a saved mail's name, else the file's modification
// time); the older ones leave as COLLMSGQUOTA's surplus does. 0 to INT_MAX.
// Default 0: no limit.
extern int KEEPNEWEST;
// Above 0: minutes between two refreshes of a mailbox, rounded up to a
// multiple of the timer's 20-minute pulse; 0: every 22 to 26 hours, drawn
// at random. 0, or QVAE_REFRESHMINUTES_LEAST (one pulse) to
// QVAE_REFRESHMINUTES_MOST: a shorter interval cannot be had. Default 0.
inline constexpr long QVAE_REFRESHMINUTES_LEAST = 20;
inline constexpr long QVAE_REFRESHMINUTES_MOST = 525600;
// MAXCONNMINUTES: how long a connection may live, ended between mails; 0 to
// QVAE_MAXCONNMINUTES_MOST (a week), 0 for no bound. Default 60.
inline constexpr long QVAE_MAXCONNMINUTES_MOST = 10080;
extern int REFRESHMINUTES;
// Several daemons on one shared mailbox root: the list of them, comma
// separated "host:port" entries, the same list, written the same way, as
// the clients' SERVERS (lib/rendezvous.h); several CLUSTER lines add up, to
// at most QVAE_CLUSTER_SIZE - 1 characters (a longer list is invalid).
// Empty (the default): this daemon loads every mailbox.
inline constexpr int QVAE_CLUSTER_SIZE = 64 * 256;
extern char CLUSTER[QVAE_CLUSTER_SIZE];
// This daemon's own entry of CLUSTER, exactly as written there. Required
// with CLUSTER, refused without it.
extern char CLUSTERSELF[256];

// Values of TOKENIZER: positions in the list "PLAIN=MIME".
inline constexpr int TOKENIZER_PLAIN = 0;
inline constexpr int TOKENIZER_MIME = 1;

// Makes the built-in settings file path absolute against the present working
// directory and remembers it for `readconfig`. main calls it first, before
// detaching; each call resolves anew. When the directory cannot be read the
// path stays as built.
void qvae_conf_resolvepath() noexcept;

// The path `readconfig` reads: the resolved one, or the built-in one while
// `qvae_conf_resolvepath` has not run. Valid for the life of the process.
const char* qvae_conf_path() noexcept;

// Sets every setting to its default (PATH without its "/" added).
void qvae_conf_setdefaults() noexcept;

// Sets the defaults, then overrides each setting the file at `path` gives,
// and appends "/" to a non-empty PATH lacking one. Returns 1 when the file
// was read, 0 when it cannot be opened (or memory ran out): the defaults are
// then in force. Writes nothing. A file that cannot be trusted whole is
// still read, and `qvae_conf_invalid` says why it must not be used.
int readconfigfrom(const char* path) noexcept;

// Why the settings last read must not be used, or nullptr when they may: a
// value of a setting that is not of its type or outside its range on any
// of its lines ("Invalid TIMEOUT: abc"), an entry line longer than the
// file's line limit, whose cut value would mean something else than was
// written, or a list setting longer than its array. Serving with any of
// them could widen access or drop a limit, so main stops the start.
const char* qvae_conf_invalid() noexcept;
// For a numeric setting refused by `qvae_conf_invalid`, what it takes
// and on which line ("Range of LISTENPORT: 1 to 65535 (settings file line
// 3)"); nullptr otherwise.
const char* qvae_conf_invalidrange() noexcept;

// The entry lines of the file last read that set nothing, one warning each
// ("Settings file line 4 ignored (unknown setting): TIMEOUTS=2"): no
// "KEY=VALUE", no value, a key that names no setting, or a setting already
// given on an earlier line (ALLOWNETS and CLUSTER lines add up instead).
// They are found before the log is open, so main logs them once it is.
// Quoted lines are cut to 80 characters and have every "%" doubled for the
// log. At most 32 lines are named; a further note counts the rest.
int qvae_conf_notecount() noexcept;
// Note i (from 0), or nullptr beyond the last.
const char* qvae_conf_note(int i) noexcept;

// 1 when PATH names an existing directory; else 0 with "Invalid PATH:
// <PATH> (<reason>)" in `why`.
int qvae_conf_checkpath(char* why, std::size_t size) noexcept;

// `readconfigfrom` on `qvae_conf_path()` (resolving it first when
// `qvae_conf_resolvepath` has not run). When the file cannot be read, writes
// "QVAE: Config file not found under <dir>.  Using defaults instead." to
// standard error, no line end, where <dir> is the file's directory.
void readconfig() noexcept;

// LISTENADDR as a network-order IPv4 address in *addr: 1, or 0 when it is
// not a dotted quad (*addr untouched).
int qvae_conf_listenaddr(unsigned int* addr) noexcept;

// Parses ALLOWNETS into the table `qvae_conf_clientallowed` consults: 1, or
// 0 when an entry is malformed (then the table allows nothing and *bad, when
// given, points into ALLOWNETS at the first malformed entry). readconfig and
// readconfigfrom call it; call it again after changing ALLOWNETS by hand.
int qvae_conf_parseallownets(const char** bad = nullptr) noexcept;

// 1 when the client address (network order) lies in one of the ALLOWNETS
// networks, else 0.
int qvae_conf_clientallowed(unsigned int addr) noexcept;

// The CLUSTER list and this daemon's index in it (*self), or nullptr when
// no CLUSTER is set (or the settings are invalid).
struct serverlist;
const serverlist* qvae_conf_cluster(int* self) noexcept;

// Fills the engine's record from the settings read: APPROACH, S_BGSTRENGTH,
// X_BGPROBABILITY, PATH, D_MINDEVIATION, X_BGESTIMATE, KEEPNEWEST and
// REFRESHMINUTES.  The word source
// (TOKENIZER) is main's to set: it lies in a layer above the engine.
void qvae_conf_engine(enginesettings* out) noexcept;

#endif  // QVAE_SERVER_QVAE_CONF_H_
