// The settings file as an operator meets it, with the real daemon: a value
// outside its range, a mailbox root that is not there or a list too long to
// hold ends the start with status 1 and says why; a line that sets nothing
// is named in the log and the daemon serves; a long file counts to its last
// line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/protocol/e2e_lines.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/tempdir.h"

namespace {

using qvaetest::Client;
using qvaetest::Daemon;
using qvaetest::Settings;
using qvaetest::e2e::kGreeting;

// CLUSTER lines of 10 entries each, 180 characters a line: 92 lines are more
// than the list holds.
Settings OverlongCluster() {
  Settings settings{{"CLUSTERSELF", "q0000.ex.org:7923"}};
  for (int line = 0; line < 92; ++line) {
    std::string entries;
    for (int k = 0; k < 10; ++k) {
      char entry[32];
      std::snprintf(entry, sizeof entry, "%sq%04d.ex.org:7923", k > 0 ? "," : "", line * 10 + k);
      entries += entry;
    }
    settings.emplace_back("CLUSTER", entries);
  }
  return settings;
}

TEST(SettingsE2E, RefusedSettingsStopTheStart) {
  qvaetest::TempDir elsewhere;
  const std::string absent = elsewhere.path() + "/absent/";
  const struct {
    Settings settings;
    std::vector<std::string> logged;
  } cases[] = {
      {{{"LISTENPORT", "93886"}},
       {"Invalid LISTENPORT: 93886\n", "Range of LISTENPORT: 1 to 65535 (settings file line 1)\n"}},
      {{{"PATH", absent}}, {"Invalid PATH: " + absent + " (No such file or directory)\n"}},
      {OverlongCluster(), {"Invalid CLUSTER: list longer than 16383 characters\n"}},
      {{{"REFRESHMINUTES", "5"}},
       {"Invalid REFRESHMINUTES: 5\n",
        "Range of REFRESHMINUTES: 0, or 20 to 525600 (settings file line 1)\n"}},
      {{{"THRESHOLD", "0.9"}, {"THRESHOLD", "1.5"}},
       {"Invalid THRESHOLD: 1.5\n", "Range of THRESHOLD: 0 to 1 (settings file line 2)\n"}},
      {{{"TIMEOUT", "-1"}},
       {"Invalid TIMEOUT: -1\n", "Range of TIMEOUT: 0 to 2147483647 (settings file line 1)\n"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.logged.front());
    Daemon d(k.settings);
    EXPECT_FALSE(d.Start());
    EXPECT_EQ(d.StartStatus(), 1) << d.Log();
    const std::string log = d.Log();
    size_t at = log.find("]: Server Started\n");
    ASSERT_NE(at, std::string::npos) << log;
    // Each line in its order, each a log line of its own.
    for (const std::string& line : k.logged) {
      at = log.find("]: " + line, at);
      EXPECT_NE(at, std::string::npos) << line << log;
    }
    EXPECT_EQ(log.find("Server Listening"), std::string::npos) << log;
    EXPECT_FALSE(d.Running());
  }
}

// A typo leaves its setting at the default and the daemon serves, but the
// log names the line; so do a blank before "=" and a setting given twice.
TEST(SettingsE2E, LinesThatSetNothingAreLoggedAndTheDaemonServes) {
  Daemon d(Settings{{"TIMEOUTS", "2"}, {"TIMEOUT ", "2"}, {"MAXCONN", "4"}, {"maxconn", "5"}});
  ASSERT_TRUE(d.Start()) << d.Log();
  EXPECT_EQ(d.StartStatus(), 0);
  const std::string log = d.Log();
  size_t at = log.find("]: Server Started\n");
  ASSERT_NE(at, std::string::npos) << log;
  for (const std::string line : {
           "]: Settings file line 1 ignored (unknown setting): TIMEOUTS=2\n",
           "]: Settings file line 2 ignored (blank before \"=\"): TIMEOUT =2\n",
           "]: Settings file line 4 ignored (MAXCONN already set on line 3): maxconn=5\n",
           "]: Server Listening\n",
       }) {
    at = log.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << log;
  }
  Client c;
  ASSERT_TRUE(c.Connect(d.port()));
  EXPECT_EQ(c.ReadLine(), kGreeting);
}

// 250 ALLOWNETS lines come before the PATH and LISTENPORT lines the harness
// adds: the daemon listens on that port, serves the network of the 250th
// line, and a file of known settings adds nothing to the log.
TEST(SettingsE2E, AFileOfHundredsOfLinesIsReadWhole) {
  Settings settings;
  for (int i = 0; i < 249; ++i) settings.emplace_back("ALLOWNETS", "10." + std::to_string(i) + ".0.0/16");
  settings.emplace_back("ALLOWNETS", "127.0.0.0/8");
  Daemon d(settings);
  ASSERT_TRUE(d.Start()) << d.Log();
  EXPECT_EQ(d.StartStatus(), 0);
  Client c;
  ASSERT_TRUE(c.Connect(d.port()));
  EXPECT_EQ(c.ReadLine(), kGreeting);
  EXPECT_EQ(d.Log().find("Settings file"), std::string::npos) << d.Log();
  EXPECT_EQ(d.Log().find("Invalid"), std::string::npos) << d.Log();
}

}  // namespace
