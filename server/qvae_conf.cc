#include "server/qvae_conf.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "lib/buffer.h"
#include "lib/configfile.h"
#include "lib/rendezvous.h"

#ifndef QVAE_CONFIG_FILE
#define QVAE_CONFIG_FILE "/usr/local/etc/qvae.conf"
#endif

int COLLMSGQUOTA;
int COLLSIZQUOTA;
float THRESHOLD;
int MAXCONN;
int MAXCONNPERHOST;
int MAXCONNMINUTES;
int MAXMSGSIZE;
int LISTENPORT;
char PATH[1024];
char ADMINADDR[256];
float S_BGSTRENGTH;
float X_BGPROBABILITY;
int APPROACH;
int SYSLOGLEVEL;
int TIMEOUT;
char LISTENADDR[256];
char ALLOWNETS[QVAE_ALLOWNETS_SIZE];
int TOKENIZER;
float D_MINDEVIATION;
int X_BGESTIMATE;
int ORIGINWORDS;
int METRICSPORT;
char METRICSADDR[256];
int MAXMAILBOXES;
int LOADTHREADS;
int KEEPNEWEST;
int REFRESHMINUTES;
char CLUSTER[QVAE_CLUSTER_SIZE];
char CLUSTERSELF[256];

namespace {

constexpr char kBuiltinPath[] = QVAE_CONFIG_FILE;
constexpr char kApproachWords[] = "PAUL=GARY";
constexpr char kTokenizerWords[] = "PLAIN=MIME";
constexpr char kNoYesWords[] = "NO=YES";
constexpr char kSyslogWords[] = "EMERGENCY=ALERT=CRITICAL=ERROR=WARNING=NOTICE=INFO=DEBUG";

// The path readconfig reads; holds the built-in one until resolved.
char resolved_path[4096] = QVAE_CONFIG_FILE;
bool resolved = false;

// The parsed ALLOWNETS: network and mask in host order. Written with the
// settings, before any other thread runs; read-only afterwards.
struct clientnet {
  uint32_t net;
  uint32_t mask;
};
constexpr int kMaxNets = 1024;
clientnet nets[kMaxNets];
int netcount = 0;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One entry "a.b.c.d" or "a.b.c.d/n" (n from 0 to 32), blanks trimmed.
bool parse_net(const char* begin, const char* end, clientnet* out) {
  while (begin < end && is_blank(*begin)) ++begin;
  while (end > begin && is_blank(end[-1])) --end;
  char text[64];
  size_t len = static_cast<size_t>(end - begin);
  if (len == 0 || len >= sizeof text) return false;
  std::memcpy(text, begin, len);
  text[len] = '\0';
  int bits = 32;
  if (char* slash = std::strchr(text, '/'); slash != nullptr) {
    *slash = '\0';
    const char* digits = slash + 1;
    if (*digits == '\0' || std::strlen(digits) > 2) return false;
    bits = 0;
    for (const char* d = digits; *d != '\0'; ++d) {
      if (*d < '0' || *d > '9') return false;
      bits = bits * 10 + (*d - '0');
    }
    if (bits > 32) return false;
  }
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  const uint32_t mask = bits == 0 ? 0u : ~0u << (32 - bits);
  // "10.1.2.3/8" means the network 10.0.0.0/8: host bits are masked off.
  out->mask = mask;
  out->net = ntohl(a.s_addr) & mask;
  return true;
}

// Why the settings last read must not be used; empty when they may.
char invalid[512];

// CLUSTER read into its entries; CLUSTERSELF's index there, -1 without one.
serverlist g_cluster;
int g_clusterself = -1;

// Reads CLUSTER and CLUSTERSELF; a list that is malformed, a self that is
// not one of its entries, or a self without a list makes the settings
// invalid.
void readcluster() noexcept {
  g_cluster.entries.clear();
  g_clusterself = -1;
  if (CLUSTER[0] == '\0') {
    if (CLUSTERSELF[0] != '\0' && invalid[0] == '\0') {
      std::snprintf(invalid, sizeof invalid, "Invalid CLUSTERSELF: %s (no CLUSTER)", CLUSTERSELF);
    }
    return;
  }
  if (!serverlist_parse(CLUSTER, &g_cluster)) {
    if (invalid[0] == '\0') std::snprintf(invalid, sizeof invalid, "Invalid CLUSTER: %.400s", CLUSTER);
    return;
  }
  g_clusterself = serverlist_find(&g_cluster, CLUSTERSELF);
  if (g_clusterself < 0 && invalid[0] == '\0') {
    std::snprintf(invalid, sizeof invalid, "Invalid CLUSTERSELF: %s", CLUSTERSELF);
  }
}

// A value without its surrounding blanks.
void trimmed(const char* value, const char** begin, const char** end) {
  *begin = value;
  *end = value + std::strlen(value);
  while (*begin < *end && is_blank(**begin)) ++*begin;
  while (*end > *begin && is_blank((*end)[-1])) --*end;
}

// The number a value holds, as strtol (here) or strtod (read_real) reads
// it; false when the value holds more than the number and blanks around it,
// or a number its setting's type cannot hold.
bool read_int(const char* value, double* out) {
  const char *b, *e;
  trimmed(value, &b, &e);
  const char* digits = b < e && (*b == '+' || *b == '-') ? b + 1 : b;
  if (digits == e) return false;
  for (const char* d = digits; d < e; ++d) {
    if (*d < '0' || *d > '9') return false;
  }
  errno = 0;
  const long v = std::strtol(b, nullptr, 10);
  *out = static_cast<double>(v);
  return errno == 0 && v >= INT_MIN && v <= INT_MAX;
}

bool read_real(const char* value, double* out) {
  const char *b, *e;
  trimmed(value, &b, &e);
  if (b == e) return false;
  char* stop = nullptr;
  errno = 0;
  *out = std::strtod(b, &stop);
  return stop == e && errno == 0 && std::isfinite(*out) && std::isfinite(static_cast<float>(*out));
}

bool valid_word(const char* value, const char* list) {
  const size_t n = std::strlen(value);
  for (const char* w = list;;) {
    const char* end = std::strchr(w, '=');
    const size_t len = end != nullptr ? static_cast<size_t>(end - w) : std::strlen(w);
    if (len == n && strncasecmp(w, value, n) == 0) return true;
    if (end == nullptr) return false;
    w = end + 1;
  }
}

bool valid_address(const char* value) {
  in_addr a{};
  return inet_pton(AF_INET, value, &a) == 1;
}

// integer and real carry a range; text takes any value; list is text whose
// lines add up instead of the first one holding.
enum class kind { integer, real, word, address, text, list };
struct settingrule {
  const char* key;
  kind k;
  const char* words = nullptr;
  double least = 0;  // integer, real: the range of the value
  double most = 0;
  bool zero = false;  // 0 is taken as well, below `least` (off)
};
constexpr double kIntMost = INT_MAX;
// Every setting the file may name. A quota, a cap or a limit of 0 means
// none; a negative one would mean the same, so it is refused as a slip.
const settingrule kRules[] = {
    {"COLLMSGQUOTA", kind::integer, nullptr, 0, kIntMost},
    {"COLLSIZQUOTA", kind::integer, nullptr, 0, kIntMost},
    {"THRESHOLD", kind::real, nullptr, 0, 1},
    {"MAXCONN", kind::integer, nullptr, 0, kIntMost},
    {"MAXMSGSIZE", kind::integer, nullptr, 0, kIntMost},
    {"LISTENPORT", kind::integer, nullptr, 1, 65535},
    {"PATH", kind::text},
    {"ADMINADDR", kind::text},
    // qvae-tune's own bounds: a strength beyond them leaves every word at
    // the background, a deviation beyond 0.5 leaves out every word.
    {"S_BGSTRENGTH", kind::real, nullptr, 0, 1e6},
    {"X_BGPROBABILITY", kind::real, nullptr, 0, 1},
    {"APPROACH", kind::word, kApproachWords},
    {"SYSLOGLEVEL", kind::word, kSyslogWords},
    {"TIMEOUT", kind::integer, nullptr, 0, kIntMost},
    {"LISTENADDR", kind::address},
    {"ALLOWNETS", kind::list},
    {"TOKENIZER", kind::word, kTokenizerWords},
    {"D_MINDEVIATION", kind::real, nullptr, 0, 0.5},
    {"X_BGESTIMATE", kind::word, kNoYesWords},
    {"MAXCONNPERHOST", kind::integer, nullptr, 0, kIntMost},
    {"MAXCONNMINUTES", kind::integer, nullptr, 0, QVAE_MAXCONNMINUTES_MOST},
    {"ORIGINWORDS", kind::word, kNoYesWords},
    {"MAXMAILBOXES", kind::integer, nullptr, 1, QVAE_MAXMAILBOXES_MOST},
    {"LOADTHREADS", kind::integer, nullptr, 0, QVAE_LOADTHREADS_MOST},
    {"KEEPNEWEST", kind::integer, nullptr, 0, kIntMost},
    // An interval below the timer's pulse cannot be had; one that is no
    // multiple of it is rounded up, as documented.
    {"REFRESHMINUTES", kind::integer, nullptr, QVAE_REFRESHMINUTES_LEAST, QVAE_REFRESHMINUTES_MOST, true},
    {"METRICSPORT", kind::integer, nullptr, 0, 65535},
    {"METRICSADDR", kind::address},
    {"CLUSTER", kind::list},
    {"CLUSTERSELF", kind::text},
};

// What a numeric setting takes, for the line that follows its refusal.
char invalidrange[128];

void describe_range(const settingrule& r, int line) {
  std::snprintf(invalidrange, sizeof invalidrange, "Range of %s: %s%.10g to %.10g (settings file line %d)",
                r.key, r.zero ? "0, or " : "", r.least, r.most, line);
}

// One line's value of the rule's setting is of its type and, for a number,
// in its range.
bool valid_value(const settingrule& r, const char* value) {
  double v = 0;
  switch (r.k) {
    case kind::integer:
      return read_int(value, &v) && ((v >= r.least && v <= r.most) || (r.zero && v == 0));
    case kind::real:
      return read_real(value, &v) && v >= r.least && v <= r.most;
    case kind::word:
      return valid_word(value, r.words);
    case kind::address:
      return valid_address(value);
    case kind::text:
    case kind::list:
      return true;
  }
  return false;
}

// The rule of a key, by its name regardless of case; nullptr for none.
const settingrule* rule_of(const char* key) {
  for (const settingrule& r : kRules) {
    if (strcasecmp(r.key, key) == 0) return &r;
  }
  return nullptr;
}

// Checks every line of every setting, in file order; the first fault found
// is written into `invalid`, and for a number its range into
// `invalidrange`. One pass over the pairs: a file of any length costs no
// more than its reading.
void checkfile(const conffile* file) {
  if (file->overlong != 0) {
    std::snprintf(invalid, sizeof invalid, "Invalid settings file: line %d longer than %d characters",
                  file->overlong, CONFFILE_MAXLINE);
    return;
  }
  for (const confpair* p : file->pair) {
    const settingrule* r = rule_of(bffr_head(p->key));
    const char* value = bffr_head(p->value);
    if (r == nullptr || valid_value(*r, value)) continue;
    std::snprintf(invalid, sizeof invalid, "Invalid %s: %s", r->key, value);
    if (r->k == kind::integer || r->k == kind::real) describe_range(*r, p->line);
    return;
  }
}

// The lines of the file that set nothing, said while the file is read and
// logged once the log is open. The first kMaxNotes are kept; a file of
// nothing else must not flood the log.
constexpr int kMaxNotes = 32;
constexpr int kNoteText = 80;  // characters of a line quoted
char notes[kMaxNotes][256];
int notecount = 0;
int notesmore = 0;

void note_line(const confline& line, const char* why) {
  if (notecount == kMaxNotes) {
    ++notesmore;
    return;
  }
  // The log turns "%%" into "%": every "%" of the line is doubled so that
  // it comes out as written.
  char quoted[2 * kNoteText + 4];
  size_t q = 0;
  for (size_t i = 0; i < line.text.size() && i < kNoteText; ++i) {
    if (line.text[i] == '%') quoted[q++] = '%';
    quoted[q++] = line.text[i];
  }
  if (line.text.size() > kNoteText) {
    std::memcpy(quoted + q, "...", 3);
    q += 3;
  }
  quoted[q] = '\0';
  std::snprintf(notes[notecount++], sizeof notes[0], "Settings file line %d ignored (%s): %s", line.number,
                why, quoted);
}

// Notes every entry line that gives no setting: no "KEY=VALUE", an empty
// value, a key no setting has (a blank before "=" makes one), a setting
// given again (the first line holds; list settings add up instead).
void notefile(const conffile* file) {
  int first[std::size(kRules)] = {};
  for (const confline& line : file->lines) {
    if (line.pair < 0) {
      note_line(line, line.text.find('=') == std::string::npos ? "not KEY=VALUE" : "no value");
      continue;
    }
    const confpair* p = file->pair[static_cast<size_t>(line.pair)];
    const char* key = bffr_head(p->key);
    const settingrule* r = rule_of(key);
    if (r == nullptr) {
      // A trimmed line has at most one blank before its "=".
      char bare[CONFPAIR_MAXTEXT + 1];
      const size_t n = std::strlen(key);
      const bool blank = n > 0 && n <= CONFPAIR_MAXTEXT && is_blank(key[n - 1]);
      if (blank) {
        std::memcpy(bare, key, n - 1);
        bare[n - 1] = '\0';
      }
      note_line(line, blank && rule_of(bare) != nullptr ? "blank before \"=\"" : "unknown setting");
      continue;
    }
    int& seen = first[r - kRules];
    if (seen == 0) {
      seen = line.number;
    } else if (r->k != kind::list) {
      char why[64];
      std::snprintf(why, sizeof why, "%s already set on line %d", r->key, seen);
      note_line(line, why);
    }
  }
}

// Appends the values of every line of a list setting, comma separated; a
// list that does not fit makes the settings invalid rather than shorter.
void readlist(const conffile* file, const char* key, char* dest, size_t size) {
  size_t used = 0;
  bool first = true;
  for (const confpair* p : file->pair) {
    if (strcasecmp(bffr_head(p->key), key) != 0) continue;
    const int wrote = std::snprintf(dest + used, size - used, "%s%s", first ? "" : ",", bffr_head(p->value));
    first = false;
    if (wrote < 0 || static_cast<size_t>(wrote) >= size - used) {
      if (invalid[0] == '\0') {
        std::snprintf(invalid, sizeof invalid, "Invalid %s: list longer than %zu characters", key, size - 1);
      }
      return;
    }
    used += static_cast<size_t>(wrote);
  }
}

void copy_text(char* dest, size_t size, const char* src) noexcept {
  std::strncpy(dest, src, size - 1);
  dest[size - 1] = '\0';
}

}  // namespace

void qvae_conf_resolvepath() noexcept {
  resolved = true;
  copy_text(resolved_path, sizeof resolved_path, kBuiltinPath);
  if (kBuiltinPath[0] == '/') return;
  char cwd[sizeof resolved_path];
  if (getcwd(cwd, sizeof cwd) == nullptr) return;
  size_t c = std::strlen(cwd);
  size_t b = std::strlen(kBuiltinPath);
  bool slash = c > 0 && cwd[c - 1] == '/';
  if (c + (slash ? 0 : 1) + b >= sizeof resolved_path) return;
  std::memcpy(resolved_path, cwd, c);
  if (!slash) resolved_path[c++] = '/';
  std::memcpy(resolved_path + c, kBuiltinPath, b + 1);
}

const char* qvae_conf_path() noexcept { return resolved_path; }

void qvae_conf_setdefaults() noexcept {
  COLLMSGQUOTA = 0;
  COLLSIZQUOTA = 0;
  THRESHOLD = 0.9f;
  MAXCONN = 16;
  MAXCONNPERHOST = 0;
  MAXCONNMINUTES = 60;
  MAXMSGSIZE = 65536;
  LISTENPORT = 7923;
  copy_text(PATH, sizeof PATH, "/usr/home/quorvane/mailboxes");
  copy_text(ADMINADDR, sizeof ADMINADDR, "postmaster@localhost");
  SYSLOGLEVEL = 7;
  APPROACH = APPROACH_PAUL;
  S_BGSTRENGTH = 1.0f;
  X_BGPROBABILITY = 0.5f;
  TIMEOUT = 300;
  copy_text(LISTENADDR, sizeof LISTENADDR, "127.0.0.1");
  copy_text(ALLOWNETS, sizeof ALLOWNETS, "127.0.0.0/8");
  TOKENIZER = TOKENIZER_PLAIN;
  D_MINDEVIATION = 0.0f;
  X_BGESTIMATE = 0;
  ORIGINWORDS = 0;
  METRICSPORT = 0;
  copy_text(METRICSADDR, sizeof METRICSADDR, "127.0.0.1");
  MAXMAILBOXES = 32;
  LOADTHREADS = 0;
  KEEPNEWEST = 0;
  REFRESHMINUTES = 0;
  CLUSTER[0] = '\0';
  CLUSTERSELF[0] = '\0';
}

int qvae_conf_listenaddr(unsigned int* addr) noexcept {
  in_addr a{};
  if (inet_pton(AF_INET, LISTENADDR, &a) != 1) return 0;
  *addr = a.s_addr;
  return 1;
}

int qvae_conf_parseallownets(const char** bad) noexcept {
  netcount = 0;
  int count = 0;
  const char* p = ALLOWNETS;
  for (;;) {
    const char* comma = std::strchr(p, ',');
    const char* end = comma != nullptr ? comma : p + std::strlen(p);
    if (count == kMaxNets || !parse_net(p, end, &nets[count])) {
      if (bad != nullptr) *bad = p;
      return 0;
    }
    ++count;
    if (comma == nullptr) break;
    p = comma + 1;
  }
  netcount = count;
  return 1;
}

int qvae_conf_clientallowed(unsigned int addr) noexcept {
  const uint32_t a = ntohl(addr);
  for (int i = 0; i < netcount; ++i) {
    if ((a & nets[i].mask) == nets[i].net) return 1;
  }
  return 0;
}

const char* qvae_conf_invalid() noexcept { return invalid[0] != '\0' ? invalid : nullptr; }

const char* qvae_conf_invalidrange() noexcept {
  return invalid[0] != '\0' && invalidrange[0] != '\0' ? invalidrange : nullptr;
}

int qvae_conf_notecount() noexcept { return notecount + (notesmore > 0 ? 1 : 0); }

const char* qvae_conf_note(int i) noexcept {
  if (i >= 0 && i < notecount) return notes[i];
  if (i != notecount || notesmore == 0) return nullptr;
  static char more[64];
  std::snprintf(more, sizeof more, "Settings file: %d more lines ignored", notesmore);
  return more;
}

int qvae_conf_checkpath(char* why, std::size_t size) noexcept {
  struct stat st {};
  int err = ENOTDIR;
  if (stat(PATH, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    return 1;
  }
  std::snprintf(why, size, "Invalid PATH: %s (%s)", PATH, std::strerror(err));
  return 0;
}

int readconfigfrom(const char* path) noexcept {
  qvae_conf_setdefaults();
  invalid[0] = '\0';
  invalidrange[0] = '\0';
  notecount = 0;
  notesmore = 0;
  conffile* file = conffile_create(path);
  int read = file != nullptr ? 1 : 0;
  if (file != nullptr) {
    checkfile(file);
    notefile(file);
    conffile_retrint(file, "COLLMSGQUOTA", &COLLMSGQUOTA);
    conffile_retrint(file, "COLLSIZQUOTA", &COLLSIZQUOTA);
    conffile_retrfloat(file, "THRESHOLD", &THRESHOLD);
    conffile_retrint(file, "MAXCONN", &MAXCONN);
    conffile_retrint(file, "MAXMSGSIZE", &MAXMSGSIZE);
    conffile_retrint(file, "LISTENPORT", &LISTENPORT);
    // retrstr fills 256 characters; PATH's larger array leaves room for the
    // "/" added below.
    conffile_retrstr(file, "PATH", PATH);
    conffile_retrstr(file, "ADMINADDR", ADMINADDR);
    conffile_retrfloat(file, "S_BGSTRENGTH", &S_BGSTRENGTH);
    conffile_retrfloat(file, "X_BGPROBABILITY", &X_BGPROBABILITY);
    if (conffile_retrenum(file, "APPROACH", kApproachWords, &APPROACH) == 1 && APPROACH != APPROACH_PAUL &&
        APPROACH != APPROACH_GARY) {
      APPROACH = APPROACH_PAUL;
    }
    if (conffile_retrenum(file, "TOKENIZER", kTokenizerWords, &TOKENIZER) == 1 &&
        TOKENIZER != TOKENIZER_PLAIN && TOKENIZER != TOKENIZER_MIME) {
      TOKENIZER = TOKENIZER_PLAIN;
    }
    conffile_retrfloat(file, "D_MINDEVIATION", &D_MINDEVIATION);
    if (conffile_retrenum(file, "X_BGESTIMATE", kNoYesWords, &X_BGESTIMATE) == 1 && X_BGESTIMATE != 0 &&
        X_BGESTIMATE != 1) {
      X_BGESTIMATE = 0;
    }
    if (conffile_retrenum(file, "ORIGINWORDS", kNoYesWords, &ORIGINWORDS) == 1 && ORIGINWORDS != 0 &&
        ORIGINWORDS != 1) {
      ORIGINWORDS = 0;
    }
    if (conffile_retrenum(file, "SYSLOGLEVEL", kSyslogWords, &SYSLOGLEVEL) == 1 && SYSLOGLEVEL > 7) {
      SYSLOGLEVEL = 7;
    }
    conffile_retrint(file, "TIMEOUT", &TIMEOUT);
    conffile_retrint(file, "MAXCONNPERHOST", &MAXCONNPERHOST);
    conffile_retrint(file, "MAXCONNMINUTES", &MAXCONNMINUTES);
    conffile_retrint(file, "MAXMAILBOXES", &MAXMAILBOXES);
    conffile_retrint(file, "LOADTHREADS", &LOADTHREADS);
    conffile_retrint(file, "KEEPNEWEST", &KEEPNEWEST);
    conffile_retrint(file, "REFRESHMINUTES", &REFRESHMINUTES);
    conffile_retrstr(file, "LISTENADDR", LISTENADDR);
    conffile_retrint(file, "METRICSPORT", &METRICSPORT);
    conffile_retrstr(file, "METRICSADDR", METRICSADDR);
    conffile_retrstr(file, "CLUSTERSELF", CLUSTERSELF);
    readlist(file, "CLUSTER", CLUSTER, sizeof CLUSTER);
    // Every ALLOWNETS line adds its networks: a long list need not fit one
    // line of the file.
    readlist(file, "ALLOWNETS", ALLOWNETS, sizeof ALLOWNETS);
    conffile_destroy(&file);
  }
  qvae_conf_parseallownets();
  readcluster();
  // Mailbox directories are PATH followed directly by the encoded name; a
  // root without its "/" (the default has none) would glue the name onto its
  // last component. An empty PATH stays empty: "/" would put mailboxes at the
  // file-system root.
  size_t n = std::strlen(PATH);
  if (n > 0 && PATH[n - 1] != '/' && n + 1 < sizeof PATH) {
    PATH[n] = '/';
    PATH[n + 1] = '\0';
  }
  return read;
}

const serverlist* qvae_conf_cluster(int* self) noexcept {
  if (g_clusterself < 0) return nullptr;
  if (self != nullptr) *self = g_clusterself;
  return &g_cluster;
}

void qvae_conf_engine(enginesettings* out) noexcept {
  *out = enginesettings{};
  out->approach = APPROACH;
  out->strength = S_BGSTRENGTH;
  out->background = X_BGPROBABILITY;
  out->mindeviation = D_MINDEVIATION;
  out->estimatebackground = X_BGESTIMATE;
  out->keepnewest = KEEPNEWEST > 0 ? KEEPNEWEST : 0;
  // A refresh comes on a 20-minute pulse: the interval rounds up to one.
  out->refreshpulses = REFRESHMINUTES > 0 ? (REFRESHMINUTES + 19) / 20 : 0;
  static_assert(sizeof out->path == sizeof PATH, "the mailbox root fits whole");
  std::memcpy(out->path, PATH, sizeof PATH);
}

void readconfig() noexcept {
  if (!resolved) qvae_conf_resolvepath();
  if (readconfigfrom(resolved_path) == 1) return;
  // The notice names the directory that was searched.
  const char* slash = std::strrchr(resolved_path, '/');
  int dirlen = slash == nullptr ? 1 : slash == resolved_path ? 1 : static_cast<int>(slash - resolved_path);
  const char* dir = slash == nullptr ? "." : resolved_path;
  std::fprintf(stderr, "QVAE: Config file not found under %.*s.  Using defaults instead.", dirlen, dir);
}
