// The list of daemons a site writes, and the rendezvous hash and order
// that the client and the daemons both go by.
#include "lib/rendezvous.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

TEST(ServerList, ReadsEntriesInNormalFormAndRefusesMalformedOnes) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"127.0.0.1:7923", true, {"127.0.0.1:7923"}},
      {"a:1, b:2 ,c:65535", true, {"a:1", "b:2", "c:65535"}},
      {"qvae-0.qvae.mail.svc.cluster.local:7923", true, {"qvae-0.qvae.mail.svc.cluster.local:7923"}},
      {"[::1]:7923,[2001:db8::2]:7924", true, {"[::1]:7923", "[2001:db8::2]:7924"}},
      {"", false, {}},
      {"a:1,,b:2", false, {}},
      {"a:1,", false, {}},
      {"a", false, {}},
      {"a:", false, {}},
      {":7923", false, {}},
      {"a:0", false, {}},
      {"a:65536", false, {}},
      {"a:79x", false, {}},
      {"::1:7923", false, {}},
      {"[::1]7923", false, {}},
      {"a b:1", false, {}},
      {"a:1,a:1", false, {}},
      // One daemon however the list spells it.
      {"Mail1.Example.:07923", true, {"mail1.example:7923"}},
      {"[2001:DB8:0:0::2]:7924", true, {"[2001:db8::2]:7924"}},
      {"[::FFFF:127.0.0.1]:1", true, {"[::ffff:127.0.0.1]:1"}},
      {"a:1,A:01", false, {}},
      {"127.0.0.1:7923,127.0.0.1.:7923", false, {}},
  };
  for (const Case& c : cases) {
    serverlist l;
    l.entries = {"left:1"};
    EXPECT_EQ(serverlist_parse(c.text, &l), c.ok) << c.text;
    EXPECT_EQ(l.entries, c.entries) << c.text;
  }
  EXPECT_EQ(serverlist_host("[::1]:7923"), "::1");
  EXPECT_EQ(serverlist_port("[::1]:7923"), "7923");
  EXPECT_EQ(serverlist_host("q-0.q:8000"), "q-0.q");
  EXPECT_EQ(serverlist_port("q-0.q:8000"), "8000");
}

// Lists that spell the daemons otherwise order every mailbox alike, and
// find a daemon by any spelling of it.
TEST(ServerList, SpellingsOfOneListAgreeOnEveryMailbox) {
  serverlist daemons;
  serverlist clients;
  ASSERT_TRUE(serverlist_parse("mail1.example:7923,[2001:db8::2]:7923,10.0.0.3:7923", &daemons));
  ASSERT_TRUE(serverlist_parse(" MAIL1.example.:7923 , [2001:DB8::0:2]:07923,10.0.0.3:7923", &clients));
  for (const char* box : {"alice", "bob", "carol", "a%2Eb", "common"}) {
    EXPECT_EQ(rendezvous_first(&daemons, box), rendezvous_first(&clients, box)) << box;
  }
  EXPECT_EQ(serverlist_find(&daemons, "Mail1.Example:07923"), 0);
  EXPECT_EQ(serverlist_find(&daemons, "[2001:DB8::2]:7923"), 1);
  EXPECT_EQ(serverlist_find(&daemons, "mail1.example:7924"), -1);
  EXPECT_EQ(serverlist_find(&daemons, "mail2.example:7923"), -1);
}

// The weight is the documented one (lib/rendezvous.h), computed here from
// that description by a separate program: a daemon and a client built
// apart, or on other hosts, agree.
TEST(Rendezvous, WeightIsTheDocumentedHash) {
  EXPECT_EQ(rendezvous_weight("127.0.0.1:7923", "alice"), 0x2bb0973cf66affd5ULL);
  EXPECT_EQ(rendezvous_weight("qvae-0.qvae:7923", "a%2Eb"), 0x4a7f38bffe826692ULL);
  EXPECT_EQ(rendezvous_weight("[::1]:7923", ""), 0x95956d7073d83b32ULL);
  // The separator keeps entry and name apart: "a:1" + "2x" is not "a:12" + "x".
  EXPECT_NE(rendezvous_weight("a:1", "2x"), rendezvous_weight("a:12", "x"));
}

TEST(Rendezvous, OrderIsEveryDaemonOnceByWeightWhateverTheListOrder) {
  serverlist l, shuffled;
  ASSERT_TRUE(serverlist_parse("a:1,b:2,c:3,d:4,e:5", &l));
  ASSERT_TRUE(serverlist_parse("d:4,b:2,e:5,a:1,c:3", &shuffled));
  for (int i = 0; i < 200; ++i) {
    const std::string n = "user" + std::to_string(i);
    std::vector<int> order(5), other(5);
    rendezvous_order(&l, n, order.data());
    rendezvous_order(&shuffled, n, other.data());
    EXPECT_EQ(order[0], rendezvous_first(&l, n));
    std::set<int> seen(order.begin(), order.end());
    EXPECT_EQ(seen.size(), 5u);
    for (size_t k = 0; k < order.size(); ++k) {
      if (k > 0) {
        EXPECT_GE(rendezvous_weight(l.entries[order[k - 1]], n), rendezvous_weight(l.entries[order[k]], n));
      }
      EXPECT_EQ(l.entries[order[k]], shuffled.entries[other[k]]) << n;
    }
  }
  EXPECT_EQ(rendezvous_first(nullptr, "x"), -1);
  serverlist empty;
  EXPECT_EQ(rendezvous_first(&empty, "x"), -1);
}

}  // namespace
