/*
 * Tests the settings-file reader at two levels. The upper level is the daemon's global settings,
 * filled by readconfigfrom and readconfig, with their verdicts from qvae_conf_invalid,
 * qvae_conf_invalidrange and qvae_conf_checkpath and their notes about ignored lines. Beneath it
 * are the conffile and confpair objects that split a file into numbered entry lines and KEY=VALUE
 * pairs. The ConfTest fixture gives each test a fresh temporary directory and writes a settings
 * file into it. It then calls readconfigfrom and compares the globals, snapshotted through
 * Settings and Current, with the defaults plus each case's changes. Every read is expected to
 * start again from the defaults, so the fixture spoils two globals beforehand and TearDown resets
 * them all, while the ConfFileTest tests drive conffile and confpair directly without touching the
 * globals.
 */
#include "lib/configfile.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "lib/buffer.h"
#include "lib/rendezvous.h"
#include "server/qvae_conf.h"
#include "tests/support/tempdir.h"

namespace {

// The settings as values, so that a case states all of them and a setting
// changed by mistake shows up.
struct Settings {
  // The field defaults are the values a missing file must leave (MissingFileLeavesDefaults
  // compares with Settings{}), and the field order must match Current and the positional
  // initialiser of the "every key" case.
  int collmsgquota = 0;
  int collsizquota = 0;
  float threshold = 0.9f;
  int maxconn = 16;
  int maxmsgsize = 65536;
  int listenport = 7923;
  std::string path = "/usr/home/quorvane/mailboxes/";
  std::string adminaddr = "postmaster@localhost";
  float s_bgstrength = 1.0f;
  float x_bgprobability = 0.5f;
  int approach = 0;
  int sysloglevel = 7;
  int timeout = 300;
  std::string listenaddr = "127.0.0.1";
  std::string allownets = "127.0.0.0/8";
  int metricsport = 0;
  std::string metricsaddr = "127.0.0.1";
  // A defaulted memberwise comparison, so EXPECT_EQ fails on any single field; float fields are
  // compared exactly with ==.
  bool operator==(const Settings&) const = default;
};

// gtest finds this overload by argument lookup in the same namespace and uses it to print both
// sides of a failed comparison, naming every setting so the one that differs can be spotted.
void PrintTo(const Settings& s, std::ostream* os) {
  *os << "{COLLMSGQUOTA=" << s.collmsgquota << " COLLSIZQUOTA=" << s.collsizquota
      << " THRESHOLD=" << s.threshold << " MAXCONN=" << s.maxconn << " MAXMSGSIZE=" << s.maxmsgsize
      << " LISTENPORT=" << s.listenport << " PATH='" << s.path << "' ADMINADDR='" << s.adminaddr
      << "' S_BGSTRENGTH=" << s.s_bgstrength << " X_BGPROBABILITY=" << s.x_bgprobability
      << " APPROACH=" << s.approach << " SYSLOGLEVEL=" << s.sysloglevel << " TIMEOUT=" << s.timeout
      << " LISTENADDR='" << s.listenaddr << "' ALLOWNETS='" << s.allownets
      << "' METRICSPORT=" << s.metricsport << " METRICSADDR='" << s.metricsaddr << "'}";
}

// Snapshots the globals positionally in Settings' field order; the string fields are copied into
// std::string, so later changes to the globals leave the snapshot alone.
Settings Current() {
  return {COLLMSGQUOTA, COLLSIZQUOTA, THRESHOLD,    MAXCONN,         MAXMSGSIZE, LISTENPORT,
          PATH,         ADMINADDR,    S_BGSTRENGTH, X_BGPROBABILITY, APPROACH,   SYSLOGLEVEL,
          TIMEOUT,      LISTENADDR,   ALLOWNETS,    METRICSPORT,     METRICSADDR};
}

// A fresh directory per test, removed with its files afterwards; the
// working directory is restored too.
class ConfTest : public ::testing::Test {
 protected:
  // getcwd records the start directory so tests that chdir can be undone in TearDown; an empty
  // dir_ means no temporary directory was made, and the test stops there.
  void SetUp() override {
    ASSERT_NE(getcwd(oldcwd_, sizeof oldcwd_), nullptr);
    ASSERT_FALSE(dir_.empty());
    // Something else than the defaults, so a reset is visible.
    MAXCONN = -99;
    PATH[0] = '\0';
  }
  // Restores the working directory and every setting to its default, so values one test leaves,
  // including the spoiled MAXCONN and PATH, don't reach the next.
  void TearDown() override {
    ASSERT_EQ(chdir(oldcwd_), 0);
    qvae_conf_setdefaults();
  }
  // Binary mode writes "\r" and a missing final line end exactly as given; writing the same name
  // again within a test replaces the earlier file.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A failed mkdir, for example on an existing directory, fails the test but still returns the
  // path.
  std::string Subdir(const std::string& name) {
    std::string path = dir_ + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    return path;
  }

  // Members initialise in declaration order: dir_ is taken from tmp_, so tmp_ must stay declared
  // before it.
  char oldcwd_[PATH_MAX];
  qvaetest::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// One table row: a file's text, and the changes it should make to the default settings.
struct Case {
  const char* name;
  std::string text;
  std::function<void(Settings&)> expect;  // applied to the defaults
};

// 300 characters, longer than the 258-character line limit the last rows exercise.
const std::string kLong(300, 'a');

// Every row is read through the same file name in turn, so each row also checks that a read starts
// from the defaults rather than from the previous row's values.
const Case kCases[] = {
    {"empty file", "", [](Settings&) {}},
    {"comments and blank lines only", "# settings\n\n   \n\t# PATH=/x/\n  # MAXCONN=3\r\n", [](Settings&) {}},
    {"every key",
     "COLLMSGQUOTA=100\nCOLLSIZQUOTA=2000\nTHRESHOLD=0.75\nMAXCONN=4\nMAXMSGSIZE=512\n"
     "LISTENPORT=8123\nPATH=/srv/mail/\nADMINADDR=admin@example.org\nS_BGSTRENGTH=0.45\n"
     "X_BGPROBABILITY=0.52\nAPPROACH=GARY\nSYSLOGLEVEL=NOTICE\n",
     [](Settings& s) {
       s = {100, 2000, 0.75f, 4, 512, 8123, "/srv/mail/", "admin@example.org", 0.45f, 0.52f, 1, 5};
     }},
    {"keys and words ignore case; values keep it",
     "approach=gary\nSysLogLevel=warning\nadminaddr=Ops@Example.ORG\nPath=/Srv/\n",
     [](Settings& s) {
       // Keys and enumeration words match in any case, giving approach 1 for "gary" and syslog
       // level 4 for "warning", while string values keep their case.
       s.approach = 1;
       s.sysloglevel = 4;
       s.adminaddr = "Ops@Example.ORG";
       s.path = "/Srv/";
     }},
    {"lowest syslog word", "SYSLOGLEVEL=EMERGENCY\n", [](Settings& s) { s.sysloglevel = 0; }},
    {"critical", "SYSLOGLEVEL=critical\n", [](Settings& s) { s.sysloglevel = 2; }},
    {"enumeration value not listed", "APPROACH=ROBINSON\nSYSLOGLEVEL=7\nSYSLOGLEVEL=LOUD\n",
     [](Settings&) {}},
    {"enumeration takes first listed value", "APPROACH=NONE\nAPPROACH=GARY\nAPPROACH=PAUL\n",
     [](Settings& s) { s.approach = 1; }},
    {"first occurrence wins", "MAXCONN=5\nMAXCONN=9\nPATH=/a/\nPATH=/b/\n",
     [](Settings& s) {
       // Only the first line of a key is used; the later MAXCONN and PATH lines change nothing.
       s.maxconn = 5;
       s.path = "/a/";
     }},
    {"number followed by text", "LISTENPORT=8000x\n", [](Settings& s) { s.listenport = 8000; }},
    {"values that are not numbers", "LISTENPORT=abc\nTHRESHOLD=high\nMAXMSGSIZE=x12\nMAXCONN=-\n",
     [](Settings& s) {
       // Text that starts with no number reads as zero, while "8000x" in the row before keeps its
       // leading 8000; refusing such values is left to qvae_conf_invalid, not to the read.
       s.listenport = 0;
       s.threshold = 0.0f;
       s.maxmsgsize = 0;
       s.maxconn = 0;
     }},
    {"out-of-range values stored unchanged",
     "LISTENPORT=-1\nCOLLMSGQUOTA=-5\nTHRESHOLD=1.5\nX_BGPROBABILITY=-0.25\nMAXMSGSIZE=+0\n",
     [](Settings& s) {
       // The read stores out-of-range values as written, and "+0" is taken as 0; range checks come
       // from qvae_conf_invalid and qvae_conf_invalidrange.
       s.listenport = -1;
       s.collmsgquota = -5;
       s.threshold = 1.5f;
       s.x_bgprobability = -0.25f;
       s.maxmsgsize = 0;
     }},
    {"numbers beyond the types are clamped",
     "MAXMSGSIZE=99999999999\nCOLLSIZQUOTA=-99999999999\nS_BGSTRENGTH=1e39\n",
     [](Settings& s) {
       // Integers beyond int are clamped to its limits, and a real beyond float's largest finite
       // value becomes infinity.
       s.maxmsgsize = std::numeric_limits<int>::max();
       s.collsizquota = std::numeric_limits<int>::min();
       s.s_bgstrength = std::numeric_limits<float>::infinity();
     }},
    {"blank after the equals sign belongs to the value", "PATH= /srv/mail/\n",
     [](Settings& s) { s.path = " /srv/mail/"; }},
    {"blank before the equals sign spoils the key", "PATH =/srv/mail/\nMAXCONN\t=3\n", [](Settings&) {}},
    {"indented and trailing blanks", "   THRESHOLD=0.95   \n\t\tMAXCONN=7\t\nADMINADDR=a  \t b\n",
     [](Settings& s) {
       // Blanks at the ends of a line are dropped, and a run of blanks and tabs inside a value
       // becomes one space: "a  \t b" gives "a b".
       s.threshold = 0.95f;
       s.maxconn = 7;
       s.adminaddr = "a b";
     }},
    {"hash inside a value", "PATH=/x/#y\n", [](Settings& s) { s.path = "/x/#y/"; }},
    {"further equals signs dropped", "ADMINADDR=a=b\n", [](Settings& s) { s.adminaddr = "ab"; }},
    {"empty value skipped", "PATH=\nMAXCONN=\n", [](Settings&) {}},
    {"empty key matches nothing", "=x\n=MAXCONN=3\nMAXCONN==4\n", [](Settings& s) { s.maxconn = 4; }},
    {"PATH gets its slash", "PATH=/srv/mail\n", [](Settings& s) { s.path = "/srv/mail/"; }},
    {"CR LF line ends and no final line end", "MAXCONN=3\r\nPATH=/p/\r\nLISTENPORT=99",
     [](Settings& s) {
       // A "\r\n" end is stripped like "\n", and the last line counts without any line end.
       s.maxconn = 3;
       s.path = "/p/";
       s.listenport = 99;
     }},
    {"client settings", "TIMEOUT=30\nLISTENADDR=0.0.0.0\nALLOWNETS=127.0.0.1/32, 192.0.2.0/24\n",
     [](Settings& s) {
       // ALLOWNETS keeps its text as written, including the blank after the comma; the networks
       // are parsed only later by qvae_conf_parseallownets.
       s.timeout = 30;
       s.listenaddr = "0.0.0.0";
       s.allownets = "127.0.0.1/32, 192.0.2.0/24";
     }},
    {"metrics listener", "METRICSPORT=9100\nMETRICSADDR=192.0.2.7\n",
     [](Settings& s) {
       s.metricsport = 9100;
       s.metricsaddr = "192.0.2.7";
     }},
    {"line cut at a lone CR", "MAXCONN=3\rMAXMSGSIZE=4\n", [](Settings& s) { s.maxconn = 3; }},
    {"over-long line cut at 258 characters, its tail no line of its own",
     "ADMINADDR=" + kLong + "\nX=" + std::string(256, 'y') + "MAXCONN=3\nLISTENPORT=5\n",
     [](Settings& s) {
       // The first line is 10 + 300 = 310 characters, cut to 258, which leaves 258 − 10 = 248 for
       // the value. The second is "X=" + 256 y + "MAXCONN=3", whose first 258 characters end just
       // before "MAXCONN=3". That tail is dropped rather than read as a line, so MAXCONN keeps its
       // default. In the next row, "PATH=/" + 260 p is cut to 258, leaving "/" and 252 p before
       // the slash is added.
       s.adminaddr = std::string(248, 'a');
       s.listenport = 5;
     }},
    {"over-long PATH cut, then its slash added", "PATH=/" + std::string(260, 'p') + "\n",
     [](Settings& s) { s.path = "/" + std::string(252, 'p') + "/"; }},
};

// readconfigfrom returns 1 when a file was read, and the comparison covers all the snapshotted
// globals, so a setting changed by mistake fails the row.
TEST_F(ConfTest, ReadsTheCasesTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = Write("case.conf", c.text);
    EXPECT_EQ(readconfigfrom(path.c_str()), 1);
    Settings want;
    c.expect(want);
    EXPECT_EQ(Current(), want);
  }
}

// Which files the daemon must not start with, and why; the file is read
// all the same (the values above hold), the verdict is qvae_conf_invalid's.
TEST_F(ConfTest, InvalidSettingsAreNamed) {
  const std::string nets = "ALLOWNETS=" + std::string(240, ' ') + "192.0.2.200/31\n";
  const struct {
    std::string text;
    const char* why;  // nullptr: may be used
  } cases[] = {
      {"", nullptr},
      {"# ALLOWNETS=" + std::string(300, 'x') + "\nMAXCONN=3\n", nullptr},
      {"TIMEOUT= 30 \nTHRESHOLD=0.95\nTHRESHOLD=1\nMAXCONN=0\nLISTENPORT=+80\n", nullptr},
      {"THRESHOLD=0.95\nTHRESHOLD=1.5\n", "Invalid THRESHOLD: 1.5"},
      {"MAXCONN=-1\n", "Invalid MAXCONN: -1"},
      {"approach=gary\nSYSLOGLEVEL=info\nTOKENIZER=MIME\nX_BGESTIMATE=yes\nS_BGSTRENGTH=1e3\n", nullptr},
      {"LISTENADDR=0.0.0.0\nPATH=/srv/mail/\nADMINADDR=a b\nUNKNOWN=whatever\n", nullptr},
      {"ALLOWNETS=10.0.0.0/8\nALLOWNETS=192.0.2.200/31\n", nullptr},
      {"TIMEOUT=abc\n", "Invalid TIMEOUT: abc"},
      {"TIMEOUT=30\ntimeout=3O\n", "Invalid TIMEOUT: 3O"},
      {"LISTENADDR=999.1.1.1\n", "Invalid LISTENADDR: 999.1.1.1"},
      {"LISTENPORT=8000x\n", "Invalid LISTENPORT: 8000x"},
      {"MAXMSGSIZE=99999999999\n", "Invalid MAXMSGSIZE: 99999999999"},
      {"MAXCONN=-\n", "Invalid MAXCONN: -"},
      {"THRESHOLD=high\n", "Invalid THRESHOLD: high"},
      {"X_BGPROBABILITY=0.5.1\n", "Invalid X_BGPROBABILITY: 0.5.1"},
      {"S_BGSTRENGTH=1e39\n", "Invalid S_BGSTRENGTH: 1e39"},
      {"D_MINDEVIATION=nan\n", "Invalid D_MINDEVIATION: nan"},
      {"APPROACH=NONE\nAPPROACH=GARY\n", "Invalid APPROACH: NONE"},
      {"SYSLOGLEVEL=LOUD\n", "Invalid SYSLOGLEVEL: LOUD"},
      {"TOKENIZER=HTML\n", "Invalid TOKENIZER: HTML"},
      {"X_BGESTIMATE=maybe\n", "Invalid X_BGESTIMATE: maybe"},
      {"ORIGINWORDS=sometimes\n", "Invalid ORIGINWORDS: sometimes"},
      {"ORIGINWORDS=yes\n", nullptr},
      {"METRICSPORT=0\nMETRICSPORT=65535\nMETRICSADDR=0.0.0.0\n", nullptr},
      {"METRICSPORT=9100x\n", "Invalid METRICSPORT: 9100x"},
      {"METRICSPORT=65536\n", "Invalid METRICSPORT: 65536"},
      {"METRICSPORT=9100\nMETRICSPORT=-1\n", "Invalid METRICSPORT: -1"},
      {"METRICSADDR=::1\n", "Invalid METRICSADDR: ::1"},
      {"MAXMAILBOXES=4096\nLOADTHREADS=0\nKEEPNEWEST=0\nREFRESHMINUTES=0\n", nullptr},
      {"KEEPNEWEST=-1\n", "Invalid KEEPNEWEST: -1"},
      {"MAXMAILBOXES=1\nLOADTHREADS=256\nKEEPNEWEST=500\nREFRESHMINUTES=525600\n", nullptr},
      {"MAXMAILBOXES=0\n", "Invalid MAXMAILBOXES: 0"},
      {"MAXMAILBOXES=65537\n", "Invalid MAXMAILBOXES: 65537"},
      {"MAXMAILBOXES=many\n", "Invalid MAXMAILBOXES: many"},
      {"LOADTHREADS=-1\n", "Invalid LOADTHREADS: -1"},
      {"LOADTHREADS=257\n", "Invalid LOADTHREADS: 257"},
      {"KEEPNEWEST=1k\n", "Invalid KEEPNEWEST: 1k"},
      {"REFRESHMINUTES=-20\n", "Invalid REFRESHMINUTES: -20"},
      {"CLUSTER=a:1,b:2\nCLUSTERSELF=b:2\n", nullptr},
      {"CLUSTER=a:1,b:2\n", "Invalid CLUSTERSELF: "},
      {"CLUSTER=a:1,b:2\nCLUSTERSELF=b:3\n", "Invalid CLUSTERSELF: b:3"},
      {"CLUSTERSELF=b:2\n", "Invalid CLUSTERSELF: b:2 (no CLUSTER)"},
      {"CLUSTER=a:1,,b:2\nCLUSTERSELF=a:1\n", "Invalid CLUSTER: a:1,,b:2"},
      {"CLUSTER=a:1,a:1\nCLUSTERSELF=a:1\n", "Invalid CLUSTER: a:1,a:1"},
      {"MAXCONN=3\n" + nets, "Invalid settings file: line 2 longer than 258 characters"},
      {"X=" + std::string(300, 'y') + "\n", "Invalid settings file: line 1 longer than 258 characters"},
  };
  // Every occurrence of a key is checked, not only the one that is used. THRESHOLD=0.95 then 1.5
  // keeps 0.95 but is still refused for 1.5, and "timeout=3O" is refused after a valid TIMEOUT=30.
  // A CLUSTER without CLUSTERSELF reports an empty CLUSTERSELF value, and a 300-character comment
  // line is no error because only entry lines are held to the limit.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text.substr(0, 60));
    const std::string path = Write("check.conf", k.text);
    EXPECT_EQ(readconfigfrom(path.c_str()), 1);
    const char* why = qvae_conf_invalid();
    if (k.why == nullptr) {
      // The streamed message is built only when the expectation fails, and why is then non-null.
      EXPECT_EQ(why, nullptr) << why;
    } else {
      // ASSERT, so EXPECT_STREQ below is not reached with a null pointer.
      ASSERT_NE(why, nullptr);
      EXPECT_STREQ(why, k.why);
    }
  }
  // A missing file returns 0 and leaves no verdict behind from the previous file.
  EXPECT_EQ(readconfigfrom((dir_ + "/absent.conf").c_str()), 0);
  EXPECT_EQ(qvae_conf_invalid(), nullptr) << "no file: the defaults";
}

// ALLOWNETS on several lines: the networks of every line count, in file
// order, and a malformed entry on any of them spoils the list.
TEST_F(ConfTest, AllowNetsOnSeveralLines) {
  // inet_pton writes the address in network byte order, the form passed to qvae_conf_clientallowed
  // here.
  auto addr = [](const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
  };
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += "ALLOWNETS=10." + std::to_string(i) + ".0.0/16, 172.16." + std::to_string(i) + ".0/24\n";
  text += "ALLOWNETS=192.0.2.200/31\n";
  ASSERT_EQ(readconfigfrom(Write("nets.conf", text).c_str()), 1);
  EXPECT_EQ(qvae_conf_invalid(), nullptr);
  EXPECT_EQ(qvae_conf_parseallownets(), 1);
  for (const char* in : {"10.0.1.1", "10.39.255.1", "172.16.39.9", "192.0.2.200", "192.0.2.201"}) {
    EXPECT_EQ(qvae_conf_clientallowed(addr(in)), 1) << in;
  }
  for (const char* out : {"10.40.0.1", "172.16.40.1", "192.0.2.2", "192.0.2.202", "127.0.0.1"}) {
    EXPECT_EQ(qvae_conf_clientallowed(addr(out)), 0) << out;
  }
  // One malformed entry on the second line makes the whole parse fail, and the out-parameter names
  // it.
  ASSERT_EQ(readconfigfrom(Write("nets.conf", "ALLOWNETS=10.0.0.0/8\nALLOWNETS=1.2.3\n").c_str()), 1);
  const char* bad = nullptr;
  EXPECT_EQ(qvae_conf_parseallownets(&bad), 0);
  EXPECT_STREQ(bad, "1.2.3");
}

// ALLOWNETS: which client addresses each list lets in, and which lists
// are refused whole (they then let nobody in).
TEST_F(ConfTest, AllowedClientNetworks) {
  // Unlike the helper above, this one checks that each test address parses.
  auto addr = [](const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
  };
  struct NetCase {
    const char* nets;
    bool valid;
    std::vector<const char*> in, out;
  } cases[] = {
      {"127.0.0.0/8", true, {"127.0.0.1", "127.255.255.254"}, {"128.0.0.1", "10.0.0.1"}},
      {"127.0.0.1/32", true, {"127.0.0.1"}, {"127.0.0.2"}},
      {"127.0.0.1", true, {"127.0.0.1"}, {"127.0.0.2"}},
      {" 10.1.2.3/8 ,192.0.2.128/25", true, {"10.200.0.1", "192.0.2.200"}, {"192.0.2.127", "11.0.0.1"}},
      {"0.0.0.0/0", true, {"1.2.3.4", "255.255.255.255"}, {}},
      {"127.0.0.1/33", false, {}, {"127.0.0.1"}},
      {"127.0.0.1/", false, {}, {"127.0.0.1"}},
      {"127.0.0.1,", false, {}, {"127.0.0.1"}},
      {"localhost", false, {}, {"127.0.0.1"}},
      {"127.0.0.1/8x", false, {}, {"127.0.0.1"}},
      {"10.0.0.0/8,1.2.3", false, {}, {"10.0.0.1"}},
  };
  for (const NetCase& k : cases) {
    SCOPED_TRACE(k.nets);
    // Writes the list straight into the global, bypassing the file reader, so each case tests only
    // parsing and matching.
    std::snprintf(ALLOWNETS, sizeof ALLOWNETS, "%s", k.nets);
    const char* bad = nullptr;
    EXPECT_EQ(qvae_conf_parseallownets(&bad), k.valid ? 1 : 0);
    if (!k.valid) {
      // On failure, bad points at the offending entry; its exact text is checked for one list
      // below.
      EXPECT_NE(bad, nullptr);
    }
    for (const char* a : k.in) EXPECT_EQ(qvae_conf_clientallowed(addr(a)), 1) << a;
    for (const char* a : k.out) EXPECT_EQ(qvae_conf_clientallowed(addr(a)), 0) << a;
  }
  // Of two entries only the second is malformed, and bad is expected to hold just "1.2.3", not the
  // whole list.
  std::snprintf(ALLOWNETS, sizeof ALLOWNETS, "%s", "10.0.0.0/8,1.2.3");
  const char* bad = nullptr;
  qvae_conf_parseallownets(&bad);
  EXPECT_STREQ(bad, "1.2.3") << "the first malformed entry is named";

  unsigned int listen = 0;
  std::snprintf(LISTENADDR, sizeof LISTENADDR, "%s", "0.0.0.0");
  EXPECT_EQ(qvae_conf_listenaddr(&listen), 1);
  EXPECT_EQ(listen, addr("0.0.0.0"));
  std::snprintf(LISTENADDR, sizeof LISTENADDR, "%s", "any");
  EXPECT_EQ(qvae_conf_listenaddr(&listen), 0);
}

// The settings beside the specified ones: off by default, read like the
// others, and handed to the engine's record with the scoring ones.
// The site settings: their defaults keep the specified daemon (32 slots,
// one load thread per core, no age limit, the drawn refresh), and the
// engine's share of them reaches its record.
TEST_F(ConfTest, SiteSettingsAndTheirDefaults) {
  const struct {
    const char* text;
    int mailboxes, threads, keep, minutes;
    int enginekeep, pulses;
  } cases[] = {
      {"", 32, 0, 0, 0, 0, 0},
      {"MAXMAILBOXES=4096\nLOADTHREADS=3\nKEEPNEWEST=2000\nREFRESHMINUTES=20\n", 4096, 3, 2000, 20, 2000, 1},
      {"maxmailboxes=64\nKEEPNEWEST=0\nREFRESHMINUTES=21\n", 64, 0, 0, 21, 0, 2},
      {"REFRESHMINUTES=1440\n", 32, 0, 0, 1440, 0, 72},
  };
  // The defaults are 32 mailboxes, 0 threads, no keep limit and no refresh. The expected pulses
  // fit a 20-minute pulse rounded up: 20 minutes give 1, 21 give 2 and 1440 give 72, and
  // e.keepnewest follows KEEPNEWEST.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(readconfigfrom(Write("site.conf", c.text).c_str()), 1);
    EXPECT_EQ(qvae_conf_invalid(), nullptr);
    EXPECT_EQ(MAXMAILBOXES, c.mailboxes);
    EXPECT_EQ(LOADTHREADS, c.threads);
    EXPECT_EQ(KEEPNEWEST, c.keep);
    EXPECT_EQ(REFRESHMINUTES, c.minutes);
    enginesettings e;
    qvae_conf_engine(&e);
    EXPECT_EQ(e.keepnewest, c.enginekeep);
    EXPECT_EQ(e.refreshpulses, c.pulses);
  }
}

// CLUSTER: the list in file order over as many lines as it takes, and this
// daemon's place in it; none at all without the setting.
TEST_F(ConfTest, ClusterListAndSelf) {
  // CLUSTERSELF comes before the list lines it refers to.
  std::string text = "CLUSTERSELF=qvae-41.qvae:7923\n";
  std::string expected;
  for (int line = 0; line < 6; ++line) {
    text += "CLUSTER=";
    for (int k = 0; k < 8; ++k) {
      const std::string e = "qvae-" + std::to_string(line * 8 + k) + ".qvae:7923";
      text += (k > 0 ? "," : "") + e;
    }
    text += "\n";
  }
  ASSERT_EQ(readconfigfrom(Write("cluster.conf", text).c_str()), 1);
  EXPECT_EQ(qvae_conf_invalid(), nullptr);
  int self = -1;
  // self receives the index of the CLUSTERSELF entry in the list.
  const serverlist* list = qvae_conf_cluster(&self);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->entries.size(), 48u);
  EXPECT_EQ(list->entries[0], "qvae-0.qvae:7923");
  EXPECT_EQ(list->entries[47], "qvae-47.qvae:7923");
  EXPECT_EQ(self, 41);
  // Rereading a file without CLUSTER drops the earlier list, and the accessor then returns
  // nullptr.
  ASSERT_EQ(readconfigfrom(Write("cluster.conf", "MAXCONN=3\n").c_str()), 1);
  EXPECT_EQ(qvae_conf_cluster(&self), nullptr);
}

TEST_F(ConfTest, WordAndRobinsonSettingsReachTheEngineRecord) {
  struct {
    const char* text;
    int tokenizer;
    float mindeviation;
    int estimate;
    // A default member initialiser, so rows that give only four values leave origin at 0.
    int origin = 0;
  } cases[] = {
      {"", TOKENIZER_PLAIN, 0.0f, 0},
      {"TOKENIZER=MIME\nD_MINDEVIATION=0.1\nX_BGESTIMATE=YES\nORIGINWORDS=YES\n", TOKENIZER_MIME, 0.1f, 1, 1},
      {"TOKENIZER=mime\nX_BGESTIMATE=no\noriginwords=no\n", TOKENIZER_MIME, 0.0f, 0, 0},
      {"TOKENIZER=HTML\nX_BGESTIMATE=MAYBE\n", TOKENIZER_PLAIN, 0.0f, 0},
  };
  // TOKENIZER=HTML and X_BGESTIMATE=MAYBE fall back to plain and 0 here, although
  // qvae_conf_invalid refuses them in the other test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row is appended to a fixed prefix, so the engine fields that don't vary are checked
    // against the same values every time; "PATH=/srv/m" comes back with its slash added.
    ASSERT_EQ(readconfigfrom(Write("new.conf", std::string("APPROACH=GARY\nS_BGSTRENGTH=0.3\n"
                                                           "X_BGPROBABILITY=0.45\nPATH=/srv/m\n") +
                                                   c.text)
                                 .c_str()),
              1);
    EXPECT_EQ(TOKENIZER, c.tokenizer);
    EXPECT_EQ(D_MINDEVIATION, c.mindeviation);
    EXPECT_EQ(X_BGESTIMATE, c.estimate);
    EXPECT_EQ(ORIGINWORDS, c.origin);
    enginesettings e;
    // A non-null callback, so a null value after the call can only come from qvae_conf_engine.
    e.words = [](const void*, const char*, std::size_t, wordsink, void*) {};  // cleared by the fill
    qvae_conf_engine(&e);
    EXPECT_EQ(e.approach, APPROACH_GARY);
    EXPECT_EQ(e.strength, 0.3f);
    EXPECT_EQ(e.background, 0.45f);
    EXPECT_STREQ(e.path, "/srv/m/");
    EXPECT_EQ(e.mindeviation, c.mindeviation);
    EXPECT_EQ(e.estimatebackground, c.estimate);
    EXPECT_EQ(e.words, nullptr);
  }
}

// A file of any length is read whole: the last of hundreds of lines still
// counts, whatever the lines before it are.
TEST_F(ConfTest, ReadsAFileOfAnyLength) {
  std::string nets;
  for (int i = 0; i < 250; ++i) nets += "ALLOWNETS=10." + std::to_string(i) + ".0.0/16\n";
  // The comment line holds an "=" but gives no pair and no note.
  ASSERT_EQ(readconfigfrom(Write("nets.conf", nets + "# a comment=takes no pair\nMAXCONN=3\n").c_str()), 1);
  EXPECT_EQ(MAXCONN, 3);
  EXPECT_EQ(qvae_conf_invalid(), nullptr);
  // The message is streamed only on failure, when at least one note exists.
  EXPECT_EQ(qvae_conf_notecount(), 0) << qvae_conf_note(0);
  in_addr last{};
  ASSERT_EQ(inet_pton(AF_INET, "10.249.1.1", &last), 1);
  EXPECT_EQ(qvae_conf_clientallowed(last.s_addr), 1);

  std::string filler;
  // 250 unknown keys, K0 to K249, come before two known ones: unknown lines don't stop the read.
  for (int i = 0; i < 250; ++i) filler += "K" + std::to_string(i) + "=v\n";
  ASSERT_EQ(readconfigfrom(Write("a.conf", filler + "MAXCONN=4\nMAXMSGSIZE=5\n").c_str()), 1);
  EXPECT_EQ(MAXCONN, 4);
  EXPECT_EQ(MAXMSGSIZE, 5);
  // Every filler line is an unknown setting; the log hears of 32 of them.
  ASSERT_EQ(qvae_conf_notecount(), 33);
  EXPECT_STREQ(qvae_conf_note(0), "Settings file line 1 ignored (unknown setting): K0=v");
  EXPECT_STREQ(qvae_conf_note(31), "Settings file line 32 ignored (unknown setting): K31=v");
  EXPECT_STREQ(qvae_conf_note(32), "Settings file: 218 more lines ignored");
  EXPECT_EQ(qvae_conf_note(33), nullptr);
}

// Every number a setting takes lies in its range; a value outside it, or
// one that is not a number of its kind, is refused, and the range said.
TEST_F(ConfTest, NumericSettingsKeepToTheirRanges) {
  const struct {
    std::string text;
    const char* why;    // nullptr: may be used
    const char* range;  // the line that follows the refusal
  } cases[] = {
      // Ports.
      {"LISTENPORT=1\nLISTENPORT=65535\nMETRICSPORT=0\nMETRICSPORT=65535\n", nullptr, nullptr},
      {"LISTENPORT=93886\n", "Invalid LISTENPORT: 93886",
       "Range of LISTENPORT: 1 to 65535 (settings file line 1)"},
      {"LISTENPORT=0\n", "Invalid LISTENPORT: 0", "Range of LISTENPORT: 1 to 65535 (settings file line 1)"},
      {"LISTENPORT=-7923\n", "Invalid LISTENPORT: -7923",
       "Range of LISTENPORT: 1 to 65535 (settings file line 1)"},
      {"LISTENPORT=8000x\n", "Invalid LISTENPORT: 8000x",
       "Range of LISTENPORT: 1 to 65535 (settings file line 1)"},
      {"# port\n\nLISTENPORT=80\nlistenport=0\n", "Invalid LISTENPORT: 0",
       "Range of LISTENPORT: 1 to 65535 (settings file line 4)"},
      {"METRICSPORT=65536\n", "Invalid METRICSPORT: 65536",
       "Range of METRICSPORT: 0 to 65535 (settings file line 1)"},
      // Quotas, caps and limits: 0 is none, no upper bound but int's.
      {"COLLMSGQUOTA=0\nCOLLSIZQUOTA=2147483647\nMAXCONN=0\nMAXCONNPERHOST=2147483647\n"
       "MAXMSGSIZE=0\nTIMEOUT=0\nKEEPNEWEST=2147483647\n",
       nullptr, nullptr},
      {"COLLMSGQUOTA=-1\n", "Invalid COLLMSGQUOTA: -1",
       "Range of COLLMSGQUOTA: 0 to 2147483647 (settings file line 1)"},
      {"COLLSIZQUOTA=-1\n", "Invalid COLLSIZQUOTA: -1",
       "Range of COLLSIZQUOTA: 0 to 2147483647 (settings file line 1)"},
      {"MAXCONNPERHOST=-2\n", "Invalid MAXCONNPERHOST: -2",
       "Range of MAXCONNPERHOST: 0 to 2147483647 (settings file line 1)"},
      {"MAXMSGSIZE=-1\n", "Invalid MAXMSGSIZE: -1",
       "Range of MAXMSGSIZE: 0 to 2147483647 (settings file line 1)"},
      {"TIMEOUT=-1\n", "Invalid TIMEOUT: -1", "Range of TIMEOUT: 0 to 2147483647 (settings file line 1)"},
      {"TIMEOUT=2147483648\n", "Invalid TIMEOUT: 2147483648",
       "Range of TIMEOUT: 0 to 2147483647 (settings file line 1)"},
      {"TIMEOUT=abc\n", "Invalid TIMEOUT: abc", "Range of TIMEOUT: 0 to 2147483647 (settings file line 1)"},
      // Slots and threads.
      {"MAXMAILBOXES=65536\nLOADTHREADS=256\n", nullptr, nullptr},
      {"MAXMAILBOXES=0\n", "Invalid MAXMAILBOXES: 0",
       "Range of MAXMAILBOXES: 1 to 65536 (settings file line 1)"},
      {"LOADTHREADS=257\n", "Invalid LOADTHREADS: 257",
       "Range of LOADTHREADS: 0 to 256 (settings file line 1)"},
      // The refresh: off, or at least one pulse.
      {"REFRESHMINUTES=0\nREFRESHMINUTES=20\nREFRESHMINUTES=21\nREFRESHMINUTES=525600\n", nullptr, nullptr},
      {"REFRESHMINUTES=19\n", "Invalid REFRESHMINUTES: 19",
       "Range of REFRESHMINUTES: 0, or 20 to 525600 (settings file line 1)"},
      {"REFRESHMINUTES=1\n", "Invalid REFRESHMINUTES: 1",
       "Range of REFRESHMINUTES: 0, or 20 to 525600 (settings file line 1)"},
      {"REFRESHMINUTES=525601\n", "Invalid REFRESHMINUTES: 525601",
       "Range of REFRESHMINUTES: 0, or 20 to 525600 (settings file line 1)"},
      // Reals.
      {"THRESHOLD=0\nTHRESHOLD=1\nX_BGPROBABILITY=0\nX_BGPROBABILITY=1.0\nS_BGSTRENGTH=0\n"
       "S_BGSTRENGTH=1e6\nD_MINDEVIATION=0\nD_MINDEVIATION=0.5\n",
       nullptr, nullptr},
      {"THRESHOLD=1.01\n", "Invalid THRESHOLD: 1.01", "Range of THRESHOLD: 0 to 1 (settings file line 1)"},
      {"THRESHOLD=-0.1\n", "Invalid THRESHOLD: -0.1", "Range of THRESHOLD: 0 to 1 (settings file line 1)"},
      {"X_BGPROBABILITY=1.5\n", "Invalid X_BGPROBABILITY: 1.5",
       "Range of X_BGPROBABILITY: 0 to 1 (settings file line 1)"},
      {"S_BGSTRENGTH=-1\n", "Invalid S_BGSTRENGTH: -1",
       "Range of S_BGSTRENGTH: 0 to 1000000 (settings file line 1)"},
      {"S_BGSTRENGTH=1000001\n", "Invalid S_BGSTRENGTH: 1000001",
       "Range of S_BGSTRENGTH: 0 to 1000000 (settings file line 1)"},
      {"D_MINDEVIATION=0.51\n", "Invalid D_MINDEVIATION: 0.51",
       "Range of D_MINDEVIATION: 0 to 0.5 (settings file line 1)"},
      {"D_MINDEVIATION=x\n", "Invalid D_MINDEVIATION: x",
       "Range of D_MINDEVIATION: 0 to 0.5 (settings file line 1)"},
      // Words have no range to tell.
      {"APPROACH=ROBINSON\n", "Invalid APPROACH: ROBINSON", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    ASSERT_EQ(readconfigfrom(Write("range.conf", k.text).c_str()), 1);
    const char* why = qvae_conf_invalid();
    // The range note is read alongside the refusal; both are checked in every row, including the
    // valid ones.
    const char* range = qvae_conf_invalidrange();
    if (k.why == nullptr) {
      EXPECT_EQ(why, nullptr) << why;
    } else {
      ASSERT_NE(why, nullptr);
      EXPECT_STREQ(why, k.why);
    }
    if (k.range == nullptr) {
      EXPECT_EQ(range, nullptr) << range;
    } else {
      ASSERT_NE(range, nullptr);
      EXPECT_STREQ(range, k.range);
    }
  }
}

// Lines that set nothing are named, with their number and text; comments,
// blank lines, keys in any case and list settings given again are not.
TEST_F(ConfTest, LinesThatSetNothingAreNamed) {
  const std::string text =
      "# TIMEOUTS=2 in a comment\n"
      "\n"
      "TIMEOUTS=2\n"
      "TIMEOUT 2\n"
      "TIMEOUT =2\n"
      "  timeout=5  \n"
      "Timeout=7\n"
      "PATH=\n"
      "=x\n"
      "ALLOWNETS=10.0.0.0/8\n"
      "ALLOWNETS=127.0.0.0/8\n"
      "LOG=100%% sure %s\n"
      "K=" +
      std::string(200, 'v') + "\n";
  ASSERT_EQ(readconfigfrom(Write("notes.conf", text).c_str()), 1);
  EXPECT_EQ(qvae_conf_invalid(), nullptr) << qvae_conf_invalid();
  EXPECT_EQ(TIMEOUT, 5) << "the first line of a key holds";
  std::vector<std::string> notes;
  for (int i = 0; i < qvae_conf_notecount(); ++i) notes.emplace_back(qvae_conf_note(i));
  // Each "%" is doubled in a note, "%s" included, and a long text is cut to 80 characters, "K="
  // and 78 v, followed by "...".
  const std::vector<std::string> expected = {
      "Settings file line 3 ignored (unknown setting): TIMEOUTS=2",
      "Settings file line 4 ignored (not KEY=VALUE): TIMEOUT 2",
      "Settings file line 5 ignored (blank before \"=\"): TIMEOUT =2",
      "Settings file line 7 ignored (TIMEOUT already set on line 6): Timeout=7",
      "Settings file line 8 ignored (no value): PATH=",
      "Settings file line 9 ignored (unknown setting): =x",
      // The log turns "%%" into "%": the line comes out as written.
      "Settings file line 12 ignored (unknown setting): LOG=100%%%% sure %%s",
      "Settings file line 13 ignored (unknown setting): K=" + std::string(78, 'v') + "...",
  };
  EXPECT_EQ(notes, expected);

  // A file of known settings, each once, says nothing; nor does a missing one.
  ASSERT_EQ(readconfigfrom(Write("notes.conf", "PATH=/srv/\nTIMEOUT=5\nallownets=10.0.0.0/8\n").c_str()), 1);
  EXPECT_EQ(qvae_conf_notecount(), 0);
  EXPECT_EQ(qvae_conf_note(0), nullptr);
  // Notes start afresh with each read: the earlier file's count does not carry over, and a missing
  // file leaves none.
  ASSERT_EQ(readconfigfrom(Write("notes.conf", "X=1\n").c_str()), 1);
  EXPECT_EQ(qvae_conf_notecount(), 1);
  EXPECT_EQ(readconfigfrom((dir_ + "/absent.conf").c_str()), 0);
  EXPECT_EQ(qvae_conf_notecount(), 0);
}

// The shipped example names known settings only, each once, in range.
TEST_F(ConfTest, TheExampleSettingsAreValidAndQuiet) {
  // QVAE_SOURCE_DIR comes from the build; an empty read fails the test instead of passing on an
  // empty file.
  std::ifstream in(std::string(QVAE_SOURCE_DIR) + "/etc/qvae.conf.example");
  std::stringstream example;
  example << in.rdbuf();
  ASSERT_FALSE(example.str().empty());
  ASSERT_EQ(readconfigfrom(Write("example.conf", example.str()).c_str()), 1);
  EXPECT_EQ(qvae_conf_invalid(), nullptr) << qvae_conf_invalid();
  EXPECT_EQ(qvae_conf_notecount(), 0) << qvae_conf_note(0);
  // Every setting written out in it, commented or not, is in range too.
  std::string uncommented;
  for (std::string line; std::getline(example, line);) {
    // A line counts as a commented-out setting when it starts with "#", holds "=" and has no
    // space; only the first "#" is removed, so prose comments, which have spaces, stay comments.
    if (line.rfind("#", 0) == 0 && line.find('=') != std::string::npos && line.find(' ') == std::string::npos)
      line.erase(0, 1);
    uncommented += line + "\n";
  }
  ASSERT_EQ(readconfigfrom(Write("example.conf", uncommented).c_str()), 1);
  EXPECT_EQ(qvae_conf_invalid(), nullptr) << qvae_conf_invalid();
}

// List settings too long for their arrays are refused, not cut.
TEST_F(ConfTest, OverlongListsAreRefused) {
  // Lines of 10 entries of 17 characters: 180 characters a line with the
  // comma that joins it, so 91 lines fit the 16,383 and 92 do not.
  auto cluster = [](int lines) {
    // Self is the first entry, q0000, which every list built here contains.
    std::string text = "CLUSTERSELF=q0000.ex.org:7923\n";
    for (int line = 0; line < lines; ++line) {
      text += "CLUSTER=";
      for (int k = 0; k < 10; ++k) {
        char entry[32];
        // Entries are numbered line*10+k in four digits, 17 characters each plus the joining
        // comma.
        std::snprintf(entry, sizeof entry, "%sq%04d.ex.org:7923", k > 0 ? "," : "", line * 10 + k);
        text += entry;
      }
      text += "\n";
    }
    return text;
  };
  // 91 lines join to 91 × 180 − 1 = 16379 characters, within 16383, and yield 910 entries; 92
  // lines make 16559 and are refused.
  ASSERT_EQ(readconfigfrom(Write("cluster.conf", cluster(91)).c_str()), 1);
  EXPECT_EQ(qvae_conf_invalid(), nullptr) << qvae_conf_invalid();
  int self = -1;
  const serverlist* list = qvae_conf_cluster(&self);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->entries.size(), 910u);
  EXPECT_EQ(list->entries.back(), "q0909.ex.org:7923");

  ASSERT_EQ(readconfigfrom(Write("cluster.conf", cluster(92)).c_str()), 1);
  ASSERT_NE(qvae_conf_invalid(), nullptr);
  EXPECT_STREQ(qvae_conf_invalid(), "Invalid CLUSTER: list longer than 16383 characters");
  // A list that is too long has no range to report.
  EXPECT_EQ(qvae_conf_invalidrange(), nullptr);

  // Entries 10.1.k.0/24 take 11 characters for k below 10 and 12 for k of 10 and 11, so with 11
  // commas a list line is 145 characters, 146 when joined. 250 lines then make 36500, beyond
  // 32767, while each 155-character line stays under the line limit.
  std::string nets;
  // 250 lines of about 146 characters.
  for (int line = 0; line < 250; ++line) {
    nets += "ALLOWNETS=";
    for (int k = 0; k < 12; ++k)
      nets += (k > 0 ? "," : "") + std::string("10.1.") + std::to_string(k) + ".0/24";
    nets += "\n";
  }
  ASSERT_EQ(readconfigfrom(Write("nets.conf", nets).c_str()), 1);
  ASSERT_NE(qvae_conf_invalid(), nullptr);
  EXPECT_STREQ(qvae_conf_invalid(), "Invalid ALLOWNETS: list longer than 32767 characters");
}

// The mailbox root must be a directory that exists.
TEST_F(ConfTest, PathMustBeAnExistingDirectory) {
  // A plain file, used as a path that exists but is not a directory.
  const std::string file = Write("plain", "x");
  const struct {
    std::string path;
    const char* why;  // nullptr: accepted
  } cases[] = {
      {dir_, nullptr},
      {dir_ + "/", nullptr},
      {dir_ + "/absent", "No such file or directory"},
      {file, "Not a directory"},
      {file + "/below", "Not a directory"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    ASSERT_EQ(readconfigfrom(Write("path.conf", "PATH=" + k.path + "\n").c_str()), 1);
    // Preset with a marker, so the accepted cases can show that checkpath leaves the buffer alone
    // on success.
    char why[1200] = "untouched";
    if (k.why == nullptr) {
      EXPECT_EQ(qvae_conf_checkpath(why, sizeof why), 1);
      EXPECT_STREQ(why, "untouched");
    } else {
      EXPECT_EQ(qvae_conf_checkpath(why, sizeof why), 0);
      // The message shows the path with the slash the reader appends, followed by the system's
      // error text in parentheses.
      std::string slashed = k.path.back() == '/' ? k.path : k.path + "/";
      EXPECT_EQ(std::string(why), "Invalid PATH: " + slashed + " (" + k.why + ")");
    }
  }
}

TEST_F(ConfTest, MissingFileLeavesDefaults) {
  // A non-default value before the read shows that even a read that finds no file resets to the
  // defaults.
  MAXCONN = 1;
  EXPECT_EQ(readconfigfrom((dir_ + "/absent.conf").c_str()), 0);
  EXPECT_EQ(Current(), Settings{});
  // A directory opens on some systems but reads nothing: just as unusable.
  EXPECT_EQ(readconfigfrom(dir_.c_str()), 0);
  EXPECT_EQ(Current(), Settings{});
}

// The daemon resolves its built-in path before detaching changes directory;
// the file is then found in the start directory, and the notice for a
// missing one names the directory searched, without a line end.
TEST_F(ConfTest, ReadconfigUsesStartDirectoryAndNotice) {
  // QVAE_CONFIG_FILE comes from the build: either the absolute installed path or a relative name
  // used by test builds.
  const std::string builtin = QVAE_CONFIG_FILE;
  if (builtin == "/usr/local/etc/qvae.conf") {
    // The installed build: the file may or may not exist on this host.
    qvae_conf_resolvepath();
    EXPECT_STREQ(qvae_conf_path(), "/usr/local/etc/qvae.conf");
    // The notice is checked only when the file is absent; on a host that has it, the test asserts
    // only the resolved path.
    if (access(qvae_conf_path(), F_OK) != 0) {
      ::testing::internal::CaptureStderr();
      readconfig();
      EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                "QVAE: Config file not found under /usr/local/etc.  Using defaults instead.");
    }
    return;
  }
  ASSERT_NE(builtin[0], '/') << "tests build with a relative settings file";
  std::string start = Subdir("start");
  std::string elsewhere = Subdir("elsewhere");
  char real[PATH_MAX];
  // realpath resolves any symbolic links in the temporary directory's path, matching how the
  // working directory is reported after chdir.
  ASSERT_NE(realpath(start.c_str(), real), nullptr);
  std::string realstart = real;

  // Resolving in start and then moving elsewhere follows the daemon's order: the path is fixed
  // before the directory changes.
  ASSERT_EQ(chdir(start.c_str()), 0);
  qvae_conf_resolvepath();
  EXPECT_EQ(std::string(qvae_conf_path()), realstart + "/" + builtin);
  ASSERT_EQ(chdir(elsewhere.c_str()), 0);

  ::testing::internal::CaptureStderr();
  readconfig();
  std::string dir = realstart + "/" + builtin;
  // Cutting at the last "/" leaves the directory the notice names; the notice ends with "instead."
  // and has no line end.
  dir.erase(dir.rfind('/'));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "QVAE: Config file not found under " + dir + ".  Using defaults instead.");
  EXPECT_EQ(Current(), Settings{});

  // A file with the same relative name in the current directory must not be found, because the
  // path was resolved in start.
  Write("elsewhere/" + builtin, "MAXCONN=2\n");  // must not be read
  // Only a bare file name can be written straight into start; a name with directories would need
  // those created first.
  if (builtin.find('/') == std::string::npos) {
    Write("start/" + builtin, "MAXCONN=3\n");
    ::testing::internal::CaptureStderr();
    readconfig();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(MAXCONN, 3);
  }
}

// The first entry line longer than the limit is recorded, whatever its
// kind; comments and blank lines of any length are not entries.
TEST(ConfFileTest, OverlongEntryLinesAreRecorded) {
  qvaetest::TempDir dir;
  const struct {
    std::string text;
    int overlong;
  } cases[] = {
      {"A=" + std::string(256, 'x') + "\n", 0},
      {"A=" + std::string(256, 'x') + "\r\n", 0},
      {"A=" + std::string(257, 'x') + "\n", 1},
      {"A=" + std::string(256, 'x') + "\r" + std::string(300, 'z') + "\n", 0},
      {"#" + std::string(400, 'c') + "\n\n" + std::string(300, ' ') + "\nB=1\nA=" + std::string(300, 'x') +
           "\nC=" + std::string(300, 'x') + "\n",
       5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text.size());
    std::ofstream(dir / "f.conf", std::ios::binary) << k.text;
    conffile* f = conffile_create((dir / "f.conf").c_str());
    ASSERT_NE(f, nullptr);
    // overlong holds the line number of the first over-long entry, or 0 when there is none.
    EXPECT_EQ(f->overlong, k.overlong);
    conffile_destroy(&f);
  }
}

// Every entry line is kept with its number and text, and with the pair it
// gave; comments and blank lines are not entries, and a pair knows its line.
TEST(ConfFileTest, EntryLinesKeepTheirNumbers) {
  qvaetest::TempDir dir;
  std::ofstream(dir / "f.conf", std::ios::binary)
      << "# comment\n\n  A = b  \nNOEQUALS\r\nC=\n=d\n\t# indented comment\nE=f=g";
  conffile* f = conffile_create((dir / "f.conf").c_str());
  ASSERT_NE(f, nullptr);
  const std::vector<std::tuple<int, std::string, int>> want = {
      {3, "A = b", 0}, {4, "NOEQUALS", -1}, {5, "C=", -1}, {6, "=d", 1}, {8, "E=f=g", 2}};
  std::vector<std::tuple<int, std::string, int>> got;
  for (const confline& l : f->lines) got.emplace_back(l.number, l.text, l.pair);
  EXPECT_EQ(got, want);
  ASSERT_EQ(f->pair.size(), 3u);
  EXPECT_EQ(f->pair[0]->line, 3);
  // The key keeps the blank before "=", and in "E=f=g" the further "=" is dropped from the value.
  EXPECT_STREQ(bffr_head(f->pair[0]->key), "A ");
  EXPECT_EQ(f->pair[1]->line, 6);
  EXPECT_EQ(f->pair[2]->line, 8);
  EXPECT_STREQ(bffr_head(f->pair[2]->value), "fg");
  conffile_destroy(&f);
}

TEST(ConfFileTest, NthValueOfAKey) {
  qvaetest::TempDir dir;
  std::ofstream(dir / "f.conf") << "K=a\nX=b\nk=c\nK=d\n";
  conffile* f = conffile_create((dir / "f.conf").c_str());
  ASSERT_NE(f, nullptr);
  char value[256];
  std::vector<std::string> got;
  // Keys match in any case, so "K", "k" and "K" give a, c and d in file order, skipping X.
  for (int n = 0; conffile_retrnth(f, "K", n, value) == 1; ++n) got.emplace_back(value);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c", "d"}));
  std::strcpy(value, "untouched");
  // A miss returns 0 and leaves the destination unchanged, whether the index is past the last
  // match, the key is unknown or the file is null.
  EXPECT_EQ(conffile_retrnth(f, "K", 3, value), 0);
  EXPECT_EQ(conffile_retrnth(f, "Y", 0, value), 0);
  EXPECT_STREQ(value, "untouched");
  EXPECT_EQ(conffile_retrnth(nullptr, "K", 0, value), 0);
  conffile_destroy(&f);
}

TEST(ConfFileTest, LongKeysAndValuesAreCut) {
  // 256-character key in a line of 258: the key keeps 255.
  std::string key(256, 'k');
  std::string value(256, 'v');
  // mkstemp replaces the six X's with a unique name and creates the file, which is then closed and
  // rewritten through ofstream.
  char tmpl[] = "/tmp/qvae_conffile_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(tmpl, std::ios::binary) << key << "=x\nV=" << value << "\n";
  conffile* f = conffile_create(tmpl);
  // The file can be removed once conffile_create has read it, because the lookups use only the
  // object.
  std::remove(tmpl);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->pair.size(), 2u);

  // Heap arrays of exactly 256 bytes, so a write past them is caught.
  std::vector<char> dest(256, '?');
  // The cut key is found by its 255-character prefix and no longer by the full 256-character key.
  EXPECT_EQ(conffile_retrstr(f, key.substr(0, 255).c_str(), dest.data()), 1);
  EXPECT_STREQ(dest.data(), "x");
  EXPECT_EQ(conffile_retrstr(f, key.c_str(), dest.data()), 0);
  // "v" matches key V in any case; the value keeps 255 characters, which with its terminator
  // exactly fills the 256-byte array.
  EXPECT_EQ(conffile_retrstr(f, "v", dest.data()), 1);
  EXPECT_EQ(std::string(dest.data()), value.substr(0, 255));
  conffile_destroy(&f);
  // conffile_destroy sets the caller's pointer to null.
  EXPECT_EQ(f, nullptr);

  // A pair fed directly with a line far beyond a file line.
  confpair* p = confpair_create();
  ASSERT_NE(p, nullptr);
  std::string line = std::string(1000, 'K') + "=" + std::string(1000, 'V');
  // Key and value are each cut to 255 characters even without the file's line limit.
  EXPECT_EQ(confpair_retr(p, line.c_str()), 1);
  EXPECT_EQ(bffr_strlen(p->key), 255u);
  EXPECT_EQ(bffr_strlen(p->value), 255u);
  confpair_destroy(&p);
  EXPECT_EQ(p, nullptr);
}

TEST(ConfFileTest, PairSplitting) {
  struct {
    const char* line;
    int result;
    const char* key;
    const char* value;
  } cases[] = {
      {"A=b=c", 1, "A", "bc"}, {"=x", 1, "", "x"},     {"A==", 1, "A", ""},      {"A=", 0, "old", "pair"},
      {"A", 0, "old", "pair"}, {"", 0, "old", "pair"}, {"k = v", 1, "k ", " v"},
  };
  // A failed split leaves the earlier pair "old"/"pair" as it was. "A==" succeeds with an empty
  // value once the second "=" is dropped, while "A=" fails, and "=x" succeeds with an empty key;
  // blanks around "=" stay with key and value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    confpair* p = confpair_create();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(confpair_set(p, "old", "pair"), 1);
    EXPECT_EQ(confpair_retr(p, c.line), c.result);
    EXPECT_STREQ(bffr_head(p->key), c.key);
    EXPECT_STREQ(bffr_head(p->value), c.value);
    confpair_destroy(&p);
  }
}

TEST(ConfFileTest, TypedLookups) {
  char tmpl[] = "/tmp/qvae_conffile_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  // Two MODE lines in different case, a number with a leading blank and trailing text, a real in
  // exponent form, and a key whose value is just "=".
  std::ofstream(tmpl, std::ios::binary) << "Mode=slow\nmode=Fast\nN= -42z\nF=2.5e-1\nEmpty==\n";
  conffile* f = conffile_create(tmpl);
  std::remove(tmpl);
  ASSERT_NE(f, nullptr);

  int i = 77;
  // The word list is split at "=" and numbered from 0, so SLOW is 1.
  EXPECT_EQ(conffile_retrenum(f, "MODE", "FAST=SLOW", &i), 1);
  EXPECT_EQ(i, 1);  // first pair with a listed value: "slow"
  i = 77;
  EXPECT_EQ(conffile_retrenum(f, "MODE", "TURBO=FAST", &i), 1);
  EXPECT_EQ(i, 1);  // "slow" unlisted, "Fast" is word 1
  i = 77;
  // With no listed value among the pairs, or no key at all, the lookup returns 0 and i keeps 77.
  EXPECT_EQ(conffile_retrenum(f, "MODE", "TURBO", &i), 0);
  EXPECT_EQ(conffile_retrenum(f, "MISSING", "TURBO", &i), 0);
  EXPECT_EQ(i, 77);
  // A leading blank and a trailing "z" don't stop the integer: " -42z" reads as -42.
  EXPECT_EQ(conffile_retrint(f, "n", &i), 1);
  EXPECT_EQ(i, -42);
  EXPECT_EQ(conffile_retrint(f, "NN", &i), 0);
  EXPECT_EQ(i, -42);
  float x = 7.0f;
  EXPECT_EQ(conffile_retrfloat(f, "f", &x), 1);
  // 2.5e-1 is 0.25, exact in float, so the exact comparison holds.
  EXPECT_EQ(x, 0.25f);
  // An empty key finds nothing in this file.
  EXPECT_EQ(conffile_retrfloat(f, "", &x), 0);
  char dest[256] = "untouched";
  EXPECT_EQ(conffile_retrstr(f, "MODE", dest), 1);
  EXPECT_STREQ(dest, "slow");
  // "Empty==" leaves an empty value once the second "=" is dropped, yet the lookup succeeds,
  // unlike a line that ends right after "=".
  EXPECT_EQ(conffile_retrstr(f, "EMPTY", dest), 1);
  EXPECT_STREQ(dest, "");
  conffile_destroy(&f);
  // A file that cannot be opened gives no object.
  EXPECT_EQ(conffile_create("/nonexistent/qvae.conf"), nullptr);
}

}  // namespace
