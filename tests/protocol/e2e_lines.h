// The daemon's fixed replies and the first steps of a connection, shared by
// the end-to-end tests.
#ifndef QVAE_TESTS_PROTOCOL_E2E_LINES_H_
#define QVAE_TESTS_PROTOCOL_E2E_LINES_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/daemon_harness.h"

namespace qvaetest::e2e {

inline constexpr char kGreeting[] = "+OK Quorvane Analysis Engine (QVAE) v1.0 READY.\r\n";
inline constexpr char kGoAhead[] = "+OK Go ahead, end with <.>+<CR>+<LF> on a clean line.\r\n";
inline constexpr char kReady[] = "+OK Mailbox ready.\r\n";
inline constexpr char kInfoMode[] = "+OK Information only will be sent.\r\n";
inline constexpr char kBusy[] = "-ERR Mailbox is busy.\r\n";
inline constexpr char kServerBusy[] = "-ERR Server busy, too many connections.\r\n";

// Bodies of a mail the test mailboxes take for spam and for good.
inline constexpr char kSpamBody[] = "cheap offer pills viagra now\r\n";
inline constexpr char kGoodBody[] = "meeting agenda lunch tomorrow\r\n";

// Connects and reads the greeting.
inline void Open(Client& c, const Daemon& d) {
  ASSERT_TRUE(c.Connect(d.port()));
  ASSERT_EQ(c.ReadLine(), kGreeting);
}

// Subdirectories of the mailbox root, sorted.
inline std::vector<std::string> Mailboxes(const Daemon& d) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d.root())) {
    if (e.is_directory()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qvaetest::e2e

#endif  // QVAE_TESTS_PROTOCOL_E2E_LINES_H_
