// The files of contrib/cluster: every daemon's settings are valid, and its
// CLUSTER is, entry for entry as written, the clients' SERVERS, with the
// daemon's own entry among them: a list written two ways would send mail to
// daemons that do not load it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/rendezvous.h"
#include "server/qvae_conf.h"
#include "tests/support/tempdir.h"

namespace {

std::string Read(const std::string& rel) {
  std::ifstream in(std::string(QVAE_SOURCE_DIR) + "/" + rel);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of the first line "KEY=..." (leading blanks of the line, as in
// a YAML block, skipped).
std::string Value(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.compare(start, key.size() + 1, key + "=") == 0) {
      return line.substr(start + key.size() + 1);
    }
  }
  return "";
}

// Strips the YAML block indentation of the lines of `text` from `from` on.
std::string Block(const std::string& text, const std::string& from) {
  const size_t at = text.find(from);
  if (at == std::string::npos) return "";
  std::istringstream lines(text.substr(at + from.size()));
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    ", 0) != 0) break;
    out += line.substr(4) + "\n";
  }
  return out;
}

void ExpectDaemonSettings(const std::string& text, const std::string& servers) {
  qvaetest::TempDir dir;
  const std::string path = dir / "qvae.conf";
  std::ofstream(path) << text;
  ASSERT_EQ(readconfigfrom(path.c_str()), 1);
  EXPECT_EQ(qvae_conf_invalid(), nullptr) << qvae_conf_invalid();
  EXPECT_EQ(qvae_conf_notecount(), 0) << "a line that sets nothing: " << qvae_conf_note(0);
  int self = -1;
  const serverlist* cluster = qvae_conf_cluster(&self);
  ASSERT_NE(cluster, nullptr);
  serverlist clients;
  ASSERT_TRUE(serverlist_parse(servers, &clients)) << servers;
  EXPECT_EQ(cluster->entries, clients.entries);
  EXPECT_EQ(cluster->entries.size(), 3u);
}

TEST(ClusterFiles, HostSettingsMatchTheClients) {
  const std::string daemon = Read("contrib/cluster/qvae-mail1.conf");
  const std::string client = Read("contrib/cluster/qvae-client.conf");
  ASSERT_FALSE(daemon.empty());
  ExpectDaemonSettings(daemon, Value(client, "SERVERS"));
  EXPECT_NE(Read("contrib/cluster/qvae@.service").find("BindReadOnlyPaths=/usr/local/etc/qvae/%i.conf:"),
            std::string::npos);
}

TEST(ClusterFiles, EveryPodOfTheStatefulSetIsInTheList) {
  const std::string yaml = Read("contrib/cluster/kubernetes/qvae.yaml");
  const std::string daemon = Block(yaml, "qvae.conf.in: |\n");
  const std::string client = Block(yaml, "qvae-client.conf: |\n");
  ASSERT_NE(daemon.find("CLUSTERSELF=@SELF@"), std::string::npos);
  ASSERT_NE(yaml.find("replicas: 3"), std::string::npos);
  for (int pod = 0; pod < 3; ++pod) {
    SCOPED_TRACE(pod);
    std::string text = daemon;
    text.replace(text.find("@SELF@"), 6, "qvae-" + std::to_string(pod) + ".qvae.mail.svc.cluster.local:7923");
    ExpectDaemonSettings(text, Value(client, "SERVERS"));
  }
}

}  // namespace
