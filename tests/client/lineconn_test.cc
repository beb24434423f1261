// The client's connection to a daemon, over a real loopback socket whose
// other end the test plays, and the command-line helpers of the tools.
#include "client/lineconn.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/owners.h"

namespace {

using qvaetools::ArgWalk;
using qvaetools::LineConnection;
using Failure = LineConnection::Failure;
using Budget = LineConnection::Budget;
using namespace std::chrono_literals;

TEST(ParseIntTest, AcceptsOnlyADecimalNumberInRange) {
  struct Case {
    const char* text;
    long lo, hi;
    bool ok;
    int value;
  } cases[] = {
      {"5", 1, 10, true, 5},
      {"1", 1, 10, true, 1},
      {"10", 1, 10, true, 10},
      {"0", 1, 10, false, 0},
      {"11", 1, 10, false, 0},
      {"-1", 0, 86400, false, 0},
      {"+7", 0, 86400, true, 7},
      {" 42", 0, 86400, true, 42},  // strtol's leading white space
      {"42 ", 0, 86400, false, 0},
      {"", 0, 10, false, 0},
      {"5x", 0, 10, false, 0},
      {"x5", 0, 10, false, 0},
      {"0x10", 0, 100, false, 0},
      {"99999999999999999999", 0, 86400, false, 0},  // out of long's range
      {"65535", 0, 65535, true, 65535},
      {"65536", 0, 65535, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    int out = -99;
    EXPECT_EQ(qvaetools::parse_int(c.text, c.lo, c.hi, out), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : -99) << "a refused number leaves the result alone";
  }
}

TEST(ParseIntTest, ReadsOnlyTheViewNotTheBytesBehindIt) {
  const std::string text = "123456";
  int out = 0;
  ASSERT_TRUE(qvaetools::parse_int(std::string_view(text).substr(0, 3), 0, 1000, out));
  EXPECT_EQ(out, 123);
  // Nor less than the view: a NUL inside it is no end of the number.
  EXPECT_FALSE(qvaetools::parse_int(std::string_view("5\0junk", 6), 0, 1000, out));
  EXPECT_FALSE(qvaetools::parse_int(std::string_view("5\0", 2), 0, 1000, out));
  EXPECT_EQ(out, 123);
}

TEST(TrimBlanksTest, BlanksGoAtBothEndsAndACarriageReturnAtTheEnd) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"  a b\t", "a b"},
      {"value\r", "value"},
      {"value \r \t", "value"},
      {"\rvalue", "\rvalue"},  // a CR in front is data
      {"a\nb", "a\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.in + "\"");
    EXPECT_EQ(qvaetools::trim_blanks(c.in), c.out);
  }
}

// argv as main() gets it, from string literals.
struct Argv {
  explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
    for (std::string& s : args) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(args.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> args;
  std::vector<char*> ptrs;
};

TEST(ArgWalkTest, HelpWinsWhereverItStands) {
  struct Case {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"prog"}, false},
      {{"prog", "-h"}, true},
      {{"prog", "-p", "1", "--help"}, true},
      {{"prog", "box", "-h", "--bad"}, true},
      {{"prog", "--helpme", "-hh", "help"}, false},
  };
  for (Case& c : cases) {
    Argv a(c.args);
    EXPECT_EQ(qvaetools::wantshelp(a.argc(), a.argv()), c.help) << c.args.back();
  }
}

TEST(ArgWalkTest, OptionsTakeTheNextArgumentAndOneOperandIsLeft) {
  Argv a({"prog", "-p", "7923", "box", "-v", "-c"});
  ArgWalk args(a.argc(), a.argv());
  std::string_view arg;
  std::string port, operand, config;

  ASSERT_TRUE(args.next(arg));
  EXPECT_EQ(arg, "-p");
  ASSERT_TRUE(args.value(port));
  EXPECT_EQ(port, "7923");
  ASSERT_TRUE(args.next(arg));
  EXPECT_TRUE(ArgWalk::operand(arg, operand));
  EXPECT_EQ(operand, "box");
  ASSERT_TRUE(args.next(arg));
  EXPECT_EQ(arg, "-v");
  EXPECT_FALSE(ArgWalk::operand(arg, operand)) << "an option is no operand";
  ASSERT_TRUE(args.next(arg));
  EXPECT_EQ(arg, "-c");
  EXPECT_FALSE(args.value(config)) << "the command line ends before the option's value";
  EXPECT_FALSE(args.next(arg));

  // A second operand is refused, and the first stays.
  EXPECT_FALSE(ArgWalk::operand("other", operand));
  EXPECT_EQ(operand, "box");
}

// A listening loopback socket for the connection under test, and the
// accepted end of it, on which the test writes what a daemon would.  The
// writer thread a test starts is joined before the sockets close.
class LineConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_.get(), 4), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = std::to_string(ntohs(a.sin_port));
  }
  // A test that stopped reading early must not leave the writer blocked.
  void TearDown() override {
    if (!writer_.joinable()) return;
    if (peer_) shutdown(peer_.get(), SHUT_RDWR);
    writer_.join();
  }

  // Connects `c` and takes the daemon's end.
  void Connect(LineConnection& c, const std::string& host = "127.0.0.1") {
    std::string why;
    ASSERT_TRUE(c.open(host, port_, why)) << why;
    peer_.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer_);
  }
  // Writes the pieces one by one with a pause between them, so that each
  // arrives in a read of its own; then closes the daemon's end when `close`.
  void Send(std::vector<std::string> pieces, bool close = false) {
    writer_ = std::thread([this, pieces = std::move(pieces), close] {
      for (const std::string& p : pieces) {
        std::this_thread::sleep_for(20ms);
        std::string_view rest = p;
        while (!rest.empty()) {
          ssize_t n = send(peer_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) return;
          rest.remove_prefix(static_cast<size_t>(n));
        }
      }
      if (close) shutdown(peer_.get(), SHUT_RDWR);
    });
  }
  std::string Received() {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(peer_.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    return got;
  }

  unique_fd listener_;
  unique_fd peer_;
  std::string port_;
  std::thread writer_;
};

TEST_F(LineConnectionTest, ALineSplitOverReadsComesWholeAndInOrder) {
  LineConnection c(5s, Budget::kWholeExchange);
  Connect(c);
  // The CR and its LF arrive in different reads.
  Send({"+OK he", "llo\r", "\nsecond\r\nthird", "\r\n"});
  EXPECT_EQ(c.line(), "+OK hello\r\n");
  EXPECT_EQ(c.line(), "second\r\n");
  EXPECT_EQ(c.line(), "third\r\n");
  EXPECT_EQ(c.failure(), Failure::kNone);
  EXPECT_EQ(c.failure_text(), "no failure");
}

TEST_F(LineConnectionTest, AReplyUpToTheEndLineIsReadInOnePassAndWhatFollowsStays) {
  LineConnection c(5s, Budget::kWholeExchange);
  Connect(c);
  Send({"+OK reply\r\nX: 1\r\n", "\r\n.body\r\n.", "\r\n+OK next\r\n"});
  auto first = c.line();
  ASSERT_TRUE(first);
  EXPECT_EQ(c.until_dot(*first), "+OK reply\r\nX: 1\r\n\r\n.body\r\n.\r\n")
      << "a line that only begins with a dot ends nothing";
  EXPECT_EQ(c.line(), "+OK next\r\n");
  // An end line on its own is the whole reply.
  EXPECT_EQ(c.until_dot(".\r\n"), ".\r\n");
}

// Lines longer than a read, and many lines handed out while more wait in
// the buffer, come back byte for byte.
TEST_F(LineConnectionTest, LongLinesAndManyLinesComeBackByteForByte) {
  LineConnection c(10s, Budget::kEachWait);
  Connect(c);
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) lines.push_back(std::string(1000, static_cast<char>('a' + i % 26)) + "\r\n");
  lines.push_back(std::string(300000, 'L') + "\r\n");
  lines.push_back("last\r\n");
  std::string all;
  for (const std::string& l : lines) all += l;
  Send({all});
  for (size_t i = 0; i < lines.size(); ++i) {
    auto got = c.line();
    ASSERT_TRUE(got) << "line " << i << ": " << c.failure_text();
    ASSERT_EQ(*got, lines[i]) << "line " << i;
  }
}

TEST_F(LineConnectionTest, ADaemonClosingMidLineIsAClosedConnection) {
  LineConnection c(5s, Budget::kWholeExchange);
  Connect(c);
  Send({"+OK whole\r\n", "half a li"}, /*close=*/true);
  EXPECT_EQ(c.line(), "+OK whole\r\n");
  EXPECT_EQ(c.line(), std::nullopt);
  EXPECT_EQ(c.failure(), Failure::kClosed);
  EXPECT_EQ(c.failure_text(), "connection closed by the daemon");
}

TEST_F(LineConnectionTest, SendingToAGoneDaemonFailsAsClosedWithoutASignal) {
  LineConnection c(5s, Budget::kWholeExchange);
  Connect(c);
  EXPECT_TRUE(c.send_all("MBOX alice\r\n"));
  EXPECT_EQ(Received(), "MBOX alice\r\n");
  peer_.reset();  // the closed end answers the next data with a reset
  const std::string block(65536, 'x');
  bool sent = true;
  for (int i = 0; i < 100 && sent; ++i) sent = c.send_all(block);
  EXPECT_FALSE(sent);
  EXPECT_EQ(c.failure(), Failure::kClosed) << c.failure_text();
}

// The two budgets: a delivery's whole exchange shares one deadline, which
// starts with the connection object; a load driver's timeout starts again
// for each wait.
TEST_F(LineConnectionTest, ASilentDaemonTimesOutWithinTheBudget) {
  struct Case {
    const char* what;
    Budget budget;
    bool full_wait;  // else the wait ends at once
  } cases[] = {
      {"each wait has the whole timeout", Budget::kEachWait, true},
      {"the spent budget is not given again", Budget::kWholeExchange, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LineConnection c(300ms, k.budget);
    Connect(c);
    std::this_thread::sleep_for(400ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.line(), std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - start;
    // A budget given again waits the full 300 ms: the bound is just under
    // it, the most a loaded machine may take to return at once.
    if (k.full_wait) {
      EXPECT_GE(waited, 290ms);
    } else {
      EXPECT_LT(waited, 250ms);
    }
    EXPECT_EQ(c.failure(), Failure::kTimedOut);
    EXPECT_EQ(c.failure_text(), "timed out");
  }
  {
    // What has arrived is read, however much of the budget is spent.
    LineConnection c(100ms, Budget::kWholeExchange);
    Connect(c);
    ASSERT_EQ(write(peer_.get(), "+OK\r\n", 5), 5);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(c.line(), "+OK\r\n");
  }
}

TEST_F(LineConnectionTest, EveryFormOfTheAddressConnects) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    LineConnection c(5s, Budget::kWholeExchange);
    Connect(c, host);
    ASSERT_TRUE(c.send_all("QUIT\r\n"));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Received(), "QUIT\r\n");
  }
}

TEST_F(LineConnectionTest, AnUnreachableDaemonIsNamedInTheReason) {
  // A bound socket that does not listen refuses connections.
  unique_fd quiet(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(quiet);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(quiet.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(quiet.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));

  LineConnection c(5s, Budget::kWholeExchange);
  std::string why;
  EXPECT_FALSE(c.open("127.0.0.1", port, why));
  EXPECT_EQ(why, "cannot connect to 127.0.0.1:" + port + ": Connection refused");
}

}  // namespace
