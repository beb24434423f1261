#include "server/qvae_conf.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>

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

bool valid_int(const char* value) {
  const char *b, *e;
  trimmed(value, &b, &e);
  const char* digits = b < e && (*b == '+' || *b == '-') ? b + 1 : b;
  if (digits == e) return false;
  for (const char* d = digits; d < e; ++d) {
    if (*d < '0' || *d > '9') return false;
  }
  errno = 0;
  const long v = std::strtol(b, nullptr, 10);
  return errno == 0 && v >= INT_MIN && v <= INT_MAX;
}

bool valid_float(const char* value) {
  const char *b, *e;
  trimmed(value, &b, &e);
  if (b == e) return false;
  char* stop = nullptr;
  errno = 0;
  const double v = std::strtod(b, &stop);
  return stop == e && errno == 0 && std::isfinite(v) && std::isfinite(static_cast<float>(v));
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

enum class kind { integer, real, word, address, count };
struct settingrule {
  const char* key;
  kind k;
  const char* words;
  long least = 0;  // kind::count: the range of the value
  long most = 0;
};
const settingrule kRules[] = {
    {"COLLMSGQUOTA", kind::integer, nullptr},
    {"COLLSIZQUOTA", kind::integer, nullptr},
    {"THRESHOLD", kind::real, nullptr},
    {"MAXCONN", kind::integer, nullptr},
    {"MAXMSGSIZE", kind::integer, nullptr},
    {"LISTENPORT", kind::integer, nullptr},
    {"S_BGSTRENGTH", kind::real, nullptr},
    {"X_BGPROBABILITY", kind::real, nullptr},
    {"APPROACH", kind::word, kApproachWords},
    {"SYSLOGLEVEL", kind::word, kSyslogWords},
    {"TIMEOUT", kind::integer, nullptr},
    {"LISTENADDR", kind::address, nullptr},
    {"TOKENIZER", kind::word, kTokenizerWords},
    {"D_MINDEVIATION", kind::real, nullptr},
    {"X_BGESTIMATE", kind::word, kNoYesWords},
    {"MAXCONNPERHOST", kind::integer, nullptr},
    {"MAXCONNMINUTES", kind::count, nullptr, 0, QVAE_MAXCONNMINUTES_MOST},
    {"ORIGINWORDS", kind::word, kNoYesWords},
    {"MAXMAILBOXES", kind::count, nullptr, 1, QVAE_MAXMAILBOXES_MOST},
    {"LOADTHREADS", kind::count, nullptr, 0, QVAE_LOADTHREADS_MOST},
    {"KEEPNEWEST", kind::integer, nullptr},
    {"REFRESHMINUTES", kind::count, nullptr, 0, QVAE_REFRESHMINUTES_MOST},
    {"METRICSPORT", kind::count, nullptr, 0, 65535},
    {"METRICSADDR", kind::address, nullptr},
};

// An integer within the rule's range.
bool valid_count(const char* value, const settingrule& r) {
  if (!valid_int(value)) return false;
  const long v = std::strtol(value, nullptr, 10);
  return v >= r.least && v <= r.most;
}

// Checks every line of every setting with a type; the first fault found is
// written into `invalid`.
void checkfile(const conffile* file) {
  if (file->overlong != 0) {
    std::snprintf(invalid, sizeof invalid, "Invalid settings file: line %d longer than %d characters",
                  file->overlong, CONFFILE_MAXLINE);
    return;
  }
  for (const settingrule& r : kRules) {
    char value[CONFPAIR_MAXTEXT + 1];
    for (int n = 0; conffile_retrnth(file, r.key, n, value) == 1; ++n) {
      bool ok = false;
      switch (r.k) {
        case kind::integer:
          ok = valid_int(value);
          break;
        case kind::real:
          ok = valid_float(value);
          break;
        case kind::word:
          ok = valid_word(value, r.words);
          break;
        case kind::address:
          ok = valid_address(value);
          break;
        case kind::count:
          ok = valid_count(value, r);
          break;
      }
      if (!ok) {
        std::snprintf(invalid, sizeof invalid, "Invalid %s: %s", r.key, value);
        return;
      }
    }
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

int readconfigfrom(const char* path) noexcept {
  qvae_conf_setdefaults();
  invalid[0] = '\0';
  conffile* file = conffile_create(path);
  int read = file != nullptr ? 1 : 0;
  if (file != nullptr) {
    checkfile(file);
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
    char members[CONFPAIR_MAXTEXT + 1];
    for (int n = 0; conffile_retrnth(file, "CLUSTER", n, members) == 1; ++n) {
      const size_t used = std::strlen(CLUSTER);
      std::snprintf(CLUSTER + used, sizeof CLUSTER - used, "%s%s", n > 0 ? "," : "", members);
    }
    // Every ALLOWNETS line adds its networks: a long list need not fit one
    // line of the file.
    char nets[CONFPAIR_MAXTEXT + 1];
    for (int n = 0; conffile_retrnth(file, "ALLOWNETS", n, nets) == 1; ++n) {
      if (n == 0) ALLOWNETS[0] = '\0';
      const size_t used = std::strlen(ALLOWNETS);
      std::snprintf(ALLOWNETS + used, sizeof ALLOWNETS - used, "%s%s", n > 0 ? "," : "", nets);
    }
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
