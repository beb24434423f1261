// Which daemon of a site's list takes a mailbox: how little moves when a
// daemon comes or goes, the name weighed as the daemons weigh it, and which
// refusals send the client on to the next daemon.
#include "client/routing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "lib/rendezvous.h"

namespace {

serverlist parsed(const std::string& text) {
  serverlist l;
  EXPECT_TRUE(serverlist_parse(text, &l)) << text;
  return l;
}

std::vector<std::string> names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("user" + std::to_string(i));
  return out;
}

std::string owner(const serverlist& l, const std::string& name) {
  return routing_order(&l, name).front().entry;
}

TEST(Routing, SharesAreEvenAndAFourthDaemonTakesOnlyItsQuarter) {
  const serverlist three = parsed("10.0.0.1:7923,10.0.0.2:7923,10.0.0.3:7923");
  const serverlist four = parsed("10.0.0.1:7923,10.0.0.2:7923,10.0.0.3:7923,10.0.0.4:7923");
  const std::vector<std::string> all = names(10000);
  std::map<std::string, int> share;
  int moved = 0;
  for (const std::string& n : all) {
    const std::string before = owner(three, n);
    const std::string after = owner(four, n);
    ++share[before];
    if (before != after) {
      ++moved;
      // A mailbox that moves goes to the new daemon, never between old ones.
      EXPECT_EQ(after, "10.0.0.4:7923") << n;
    }
  }
  for (const auto& [entry, count] : share) {
    EXPECT_GT(count, 3033) << entry;  // a third of 10,000, give or take 300
    EXPECT_LT(count, 3633) << entry;
  }
  EXPECT_GT(moved, 2250);  // a quarter of 10,000, give or take 250
  EXPECT_LT(moved, 2750);
}

TEST(Routing, RemovingADaemonMovesOnlyItsMailboxesEachToItsNext) {
  const serverlist four = parsed("a:1,b:2,c:3,d:4");
  const serverlist without_c = parsed("a:1,b:2,d:4");
  for (const std::string& n : names(10000)) {
    const std::vector<route> order = routing_order(&four, n);
    ASSERT_EQ(order.size(), 4u);
    const std::string now = owner(without_c, n);
    if (order[0].entry != "c:3") {
      EXPECT_EQ(now, order[0].entry) << n;
    } else {
      // The client's next try after c is where c's mailboxes go.
      EXPECT_EQ(now, order[1].entry) << n;
    }
  }
}

TEST(Routing, AnEmptyListHasNoRoute) {
  serverlist empty;
  EXPECT_TRUE(routing_order(&empty, "x").empty());
  EXPECT_TRUE(routing_order(nullptr, "x").empty());
}

// The client weighs the name it sends as the daemons weigh the directory
// name, its encoded form.
TEST(Routing, WeighsTheEncodedNameAndSplitsHostAndPort) {
  const serverlist l = parsed("[::1]:7001,127.0.0.1:7002,localhost:7003");
  for (const std::string name : {"a.b@example.org", "alice", "x y", "%"}) {
    std::string encoded;
    for (unsigned char c : name) {
      if (std::isalnum(c)) {
        encoded += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        encoded += hex;
      }
    }
    const std::vector<route> order = routing_order(&l, name);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].entry, l.entries[rendezvous_first(&l, encoded)]) << name;
  }
  std::map<std::string, std::pair<std::string, std::string>> split;
  for (const route& r : routing_order(&l, "alice")) split[r.entry] = {r.host, r.port};
  EXPECT_EQ(split["[::1]:7001"], (std::pair<std::string, std::string>{"::1", "7001"}));
  EXPECT_EQ(split["127.0.0.1:7002"], (std::pair<std::string, std::string>{"127.0.0.1", "7002"}));
  EXPECT_EQ(split["localhost:7003"], (std::pair<std::string, std::string>{"localhost", "7003"}));
}

TEST(Routing, OnlyAnUnreachableDaemonOrOneWithoutRoomIsPassedOver) {
  struct Case {
    routing_refusal why;
    const char* line;
    bool next;
  };
  const Case cases[] = {
      {routing_refusal::unreachable, "", true},
      {routing_refusal::reply, "-ERR No free mailbox slot.\r\n", true},
      {routing_refusal::reply, "-ERR Mailbox is busy.\r\n", false},
      {routing_refusal::reply, "-ERR Mailbox not available at this time.\r\n", false},
      {routing_refusal::reply, "-ERR Server busy, too many connections.\r\n", false},
      {routing_refusal::reply, "-ERR Mailbox not available, create with CRTE.\r\n", false},
      {routing_refusal::reply, "-ERR Access denied.\r\n", false},
      {routing_refusal::reply, "-ERR Mailbox name too long.\r\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(routing_passover(c.why, c.line), c.next) << c.line;
}

}  // namespace
