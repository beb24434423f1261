// The line channel over real sockets: stream socket pairs (the channel's end
// non-blocking, as accepted client sockets are), loopback TCP for segments
// that really arrive apart, and sequenced-packet pairs where every send
// arrives as one record, so the sizes of the pieces sent can be seen.
#include "protocol/socketline.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/owners.h"

namespace {

using namespace std::chrono_literals;

std::string Line(sockline* s) { return std::string(bffr_head(s->line), bffr_size(s->line)); }
// The received bytes not yet delivered as lines.
std::string Pending(sockline* s) {
  const uint32_t size = bffr_size(s->pending);
  EXPECT_LE(s->pendingused, size);
  return std::string(bffr_head(s->pending) + s->pendingused, size - s->pendingused);
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t r = write(fd, data.data() + off, data.size() - off);
    ASSERT_GT(r, 0) << std::strerror(errno);
    off += static_cast<size_t>(r);
  }
}

// Channel end [0] (non-blocking) and peer end [1] of a socket pair.
struct Pair {
  unique_fd chan, peer;
  explicit Pair(int type = SOCK_STREAM) {
    int fds[2];
    if (socketpair(AF_UNIX, type, 0, fds) == 0) {
      chan.reset(fds[0]);
      peer.reset(fds[1]);
      SetNonBlocking(fds[0]);
    }
  }
};

// Connected loopback TCP sockets, Nagle off on the peer so each write
// leaves as a segment of its own.
struct TcpPair {
  unique_fd chan, peer;
  TcpPair() {
    unique_fd lsn(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lsn.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lsn.get(), 1) != 0 ||
        getsockname(lsn.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    peer.reset(socket(AF_INET, SOCK_STREAM, 0));
    if (connect(peer.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    int one = 1;
    setsockopt(peer.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    chan.reset(accept(lsn.get(), nullptr, nullptr));
    SetNonBlocking(chan.get());
  }
};

struct ChannelDeleter {
  void operator()(sockline* s) const { sockline_destroy(&s); }
};
using ChannelPtr = std::unique_ptr<sockline, ChannelDeleter>;

ChannelPtr MakeChannel(int fd) {
  ChannelPtr s(sockline_create(fd, 1024));
  if (s) sockline_reset(s.get());
  return s;
}

// Records waiting on the peer end of a sequenced-packet pair, without
// waiting for more.
std::vector<std::string> Records(int fd) {
  std::vector<std::string> out;
  char buf[8192];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0) break;
    out.emplace_back(buf, static_cast<size_t>(r));
  }
  return out;
}

TEST(SocklineTest, CreateAndDestroy) {
  sockline* s = sockline_create(7, 1024);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->sock, 7);
  EXPECT_EQ(s->limit, 1024);
  ASSERT_NE(s->line, nullptr);
  ASSERT_NE(s->pending, nullptr);
  EXPECT_EQ(s->line->capacity, 256u);
  EXPECT_EQ(s->pending->capacity, 256u);
  sockline_destroy(&s);
  EXPECT_EQ(s, nullptr);
  sockline_destroy(&s);  // a second destroy is harmless
}

// Everything is written before reading; after the listed lines the peer
// closes, so one more get must give 0.
TEST(SocklineTest, LinesFromWrittenBytes) {
  const std::string x1023(1023, 'x');
  const std::string y4094(4094, 'y');
  const std::string y4095(4095, 'y');
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> lines;  // an empty string: that get gives 0
  };
  // Lines of 1024 bytes, n / 1024 of them, before a case's own bytes, so
  // that these come at the end of the first receive.
  const auto filled = [](size_t n, const std::string& input, const std::vector<std::string>& lines) {
    const std::string fill = std::string(1022, 'f') + "\r\n";
    std::pair<std::string, std::vector<std::string>> out;
    for (size_t i = 0; i < n / 1024; ++i) {
      out.first += fill;
      out.second.push_back(fill);
    }
    out.first += input;
    out.second.insert(out.second.end(), lines.begin(), lines.end());
    return out;
  };
  // Each first receive, a full one, ends with the CR.
  const size_t upto = SOCKLINE_RECEIVE - 1024;
  const auto crlf = filled(upto, x1023 + "\r\ncd\r\n", {x1023 + "\r\n", "cd\r\n"});
  const auto crcrlf = filled(upto, x1023 + "\r\r\n", {x1023 + "\r\r\n"});
  const auto lfopens = filled(upto, std::string(1024, 'x') + "\nq\r\n", {std::string(1024, 'x') + "\nq\r\n"});
  const Case cases[] = {
      {"two lines in one segment", "MBOX abc\r\nQUIT\r\n", {"MBOX abc\r\n", "QUIT\r\n"}},
      {"LF alone is data", "abc\ndef\r\n", {"abc\ndef\r\n"}},
      {"CR alone is data", "a\rb\r\r\n", {"a\rb\r\r\n"}},
      {"LF CR is no line end", "a\n\rb\r\n", {"a\n\rb\r\n"}},
      {"empty line", "\r\n\r\nz\r\n", {"\r\n", "\r\n", "z\r\n"}},
      {"NUL bytes are data",
       std::string("a\0b\r\n\0\r\n", 8),
       {std::string("a\0b\r\n", 5), std::string("\0\r\n", 3)}},
      // Written at once, the first receive ends with the CR and the second
      // starts with the LF.
      {"CR LF across receives", crlf.first, crlf.second},
      {"CR then CR LF across receives", crcrlf.first, crcrlf.second},
      {"LF opening a receive after no CR", lfopens.first, lfopens.second},
      {"exactly 4096 bytes", y4094 + "\r\nnext\r\n", {y4094 + "\r\n", "next\r\n"}},
      {"4097 bytes", y4095 + "\r\nnext\r\n", {""}},
      {"4097 bytes without line end", std::string(5000, 'z'), {""}},
      {"peer closes mid-line", "QUIT\r\nparti", {"QUIT\r\n", ""}},
      {"peer closes at once", "", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    ASSERT_TRUE(p.chan);
    ChannelPtr s = MakeChannel(p.chan.get());
    ASSERT_TRUE(s);
    std::thread writer([&] {
      WriteAll(p.peer.get(), c.input);
      shutdown(p.peer.get(), SHUT_WR);
    });
    for (const std::string& want : c.lines) {
      EXPECT_EQ(sockline_get(s.get()), static_cast<int>(want.size()));
      if (!want.empty()) {
        EXPECT_EQ(Line(s.get()), want);
      }
    }
    if (!c.lines.back().empty()) {
      EXPECT_EQ(sockline_get(s.get()), 0) << "after the last line";
    }
    writer.join();
  }
}

TEST(SocklineTest, BytesBehindALineWaitForTheNextCall) {
  Pair p;
  ChannelPtr s = MakeChannel(p.chan.get());
  ASSERT_TRUE(s);
  WriteAll(p.peer.get(), "MBOX abc\r\nQUIT\r\nDA");
  EXPECT_EQ(sockline_get(s.get()), 10);
  EXPECT_EQ(Line(s.get()), "MBOX abc\r\n");
  EXPECT_EQ(Pending(s.get()), "QUIT\r\nDA");
  // Served from pending alone: nothing more is on the socket, so a call that
  // waited for it would never return.
  EXPECT_EQ(sockline_get(s.get()), 6);
  EXPECT_EQ(Line(s.get()), "QUIT\r\n");
  EXPECT_EQ(Pending(s.get()), "DA");
  // The kept start of a line is joined by the next segment.
  WriteAll(p.peer.get(), "TA\r\n");
  EXPECT_EQ(sockline_get(s.get()), 6);
  EXPECT_EQ(Line(s.get()), "DATA\r\n");
  EXPECT_EQ(Pending(s.get()), "");
  // The limit stored at creation is not the one that applies.
  EXPECT_EQ(s->limit, 4096);
}

// Segments that really arrive apart, with the reader waiting in between.
TEST(SocklineTest, LineEndSplitAcrossSegments) {
  TcpPair t;
  ASSERT_TRUE(t.chan);
  ChannelPtr s = MakeChannel(t.chan.get());
  ASSERT_TRUE(s);
  std::thread writer([&] {
    WriteAll(t.peer.get(), "ab\r");
    std::this_thread::sleep_for(100ms);
    WriteAll(t.peer.get(), "\ncd\r\n");
    std::this_thread::sleep_for(100ms);
    WriteAll(t.peer.get(), "abc\n");
    std::this_thread::sleep_for(100ms);
    WriteAll(t.peer.get(), "def\r");
    std::this_thread::sleep_for(100ms);
    WriteAll(t.peer.get(), "\n");
  });
  EXPECT_EQ(sockline_get(s.get()), 4);
  EXPECT_EQ(Line(s.get()), "ab\r\n");
  EXPECT_EQ(Pending(s.get()), "cd\r\n");
  EXPECT_EQ(sockline_get(s.get()), 4);
  EXPECT_EQ(Line(s.get()), "cd\r\n");
  EXPECT_EQ(sockline_get(s.get()), 9);
  EXPECT_EQ(Line(s.get()), "abc\ndef\r\n");
  writer.join();
}

// A silent peer keeps the call waiting through many slices; it returns as
// soon as the line is complete.
TEST(SocklineTest, SilentPeerKeepsTheCallWaiting) {
  Pair p;
  ChannelPtr s = MakeChannel(p.chan.get());
  ASSERT_TRUE(s);
  WriteAll(p.peer.get(), "HEL");
  std::atomic<int> result{-1};
  std::thread reader([&] { result = sockline_get(s.get()); });
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(result.load(), -1) << "returned without a line";
  WriteAll(p.peer.get(), "LO\r\n");
  // Guards a call that never returns; the loop ends as soon as it does.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (result.load() == -1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  reader.join();
  EXPECT_EQ(result.load(), 7);
  EXPECT_EQ(Line(s.get()), "HELLO\r\n");
}

// Random lines (lone CRs and LFs included) written in random pieces over
// TCP come out exactly as sent.
TEST(SocklineTest, RandomLinesInRandomPieces) {
  std::mt19937 rng(20240611);
  std::vector<std::string> lines;
  std::string stream;
  for (int i = 0; i < 400; ++i) {
    std::string l;
    int len = std::uniform_int_distribution<int>(0, i % 50 == 0 ? 4094 : 300)(rng);
    while (static_cast<int>(l.size()) < len) {
      char c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
      if (c == '\n' && !l.empty() && l.back() == '\r') continue;
      l.push_back(c);
    }
    if (!l.empty() && l.back() == '\r') l.back() = 'r';
    l += "\r\n";
    lines.push_back(l);
    stream += l;
  }
  TcpPair t;
  ASSERT_TRUE(t.chan);
  ChannelPtr s = MakeChannel(t.chan.get());
  ASSERT_TRUE(s);
  std::thread writer([&] {
    std::mt19937 wrng(7);
    size_t off = 0;
    while (off < stream.size()) {
      size_t n = std::min<size_t>(stream.size() - off, std::uniform_int_distribution<size_t>(1, 3000)(wrng));
      WriteAll(t.peer.get(), stream.substr(off, n));
      off += n;
      if (wrng() % 8 == 0) std::this_thread::sleep_for(1ms);
    }
    shutdown(t.peer.get(), SHUT_WR);
  });
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(sockline_get(s.get()), static_cast<int>(lines[i].size())) << "line " << i;
    ASSERT_EQ(Line(s.get()), lines[i]) << "line " << i;
    ASSERT_LT(bffr_size(s->pending), SOCKLINE_RECEIVE);
  }
  EXPECT_EQ(sockline_get(s.get()), 0);
  writer.join();
}

TEST(SocklineTest, SendBufferInPiecesOf1024) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
  } cases[] = {
      {2500, {1024, 1024, 452}}, {1024, {1024}}, {2048, {1024, 1024}}, {1023, {1023}}, {1, {1}}, {0, {}},
  };
  // Marked for joining with the next send or not, the pieces are the same.
  for (auto send : {sockline_sendbuffer, sockline_sendbuffermore})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + (send == sockline_sendbuffer ? "" : ", more follows"));
      Pair p(SOCK_SEQPACKET);
      ASSERT_TRUE(p.chan);
      ChannelPtr s = MakeChannel(p.chan.get());
      bffr_ptr buf(bffr_create(64));
      std::string content;
      for (size_t i = 0; i < c.size; ++i) content.push_back(static_cast<char>('A' + i % 26));
      if (c.size > 7) content[7] = '\0';  // sent like any other byte
      for (char ch : content) bffr_nextstor(buf.get(), ch);
      if (c.size > 1) bffr_goto(buf.get(), 1);
      send(s.get(), buf.get());
      std::vector<std::string> got = Records(p.peer.get());
      std::vector<size_t> sizes;
      std::string joined;
      for (const std::string& r : got) {
        sizes.push_back(r.size());
        joined += r;
      }
      EXPECT_EQ(sizes, c.pieces);
      EXPECT_EQ(joined, content);
      EXPECT_EQ(bffr_pos(buf.get()), c.size > 0 ? 0 : -1);
    }
}

// A mail marked for joining and its end line arrive whole over TCP, with
// Nagle off on the sender as the daemon has it.
TEST(SocklineTest, AMailAndItsEndLineArriveWhole) {
  TcpPair t;
  ASSERT_TRUE(t.chan && t.peer);
  int one = 1;
  setsockopt(t.chan.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ChannelPtr s = MakeChannel(t.chan.get());
  std::string mail;
  for (int i = 0; mail.size() < 5000; ++i) mail += "line " + std::to_string(i) + "\r\n";
  bffr_ptr buf(bffr_create(64));
  for (char ch : mail) bffr_nextstor(buf.get(), ch);
  sockline_sendbuffermore(s.get(), buf.get());
  sockline_put(s.get(), ".\r\n");
  const std::string expected = mail + ".\r\n";
  std::string got;
  char chunk[8192];
  while (got.size() < expected.size()) {
    const ssize_t n = recv(t.peer.get(), chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0);
    got.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, expected);
}

// Sending a mail keeps a next command the client sent ahead.
TEST(SocklineTest, SendBufferKeepsPendingInput) {
  Pair p;
  ChannelPtr s = MakeChannel(p.chan.get());
  WriteAll(p.peer.get(), ".\r\nQUIT\r\n");
  EXPECT_EQ(sockline_get(s.get()), 3);
  EXPECT_EQ(Pending(s.get()), "QUIT\r\n");
  bffr_ptr buf(bffr_create(64));
  bffr_strcpy(buf.get(), "reply\r\n");
  sockline_sendbuffer(s.get(), buf.get());
  EXPECT_EQ(Pending(s.get()), "QUIT\r\n");
  EXPECT_EQ(Line(s.get()), "");
  char got[16] = {};
  EXPECT_EQ(recv(p.peer.get(), got, sizeof got, 0), 7);
  EXPECT_STREQ(got, "reply\r\n");
  WriteAll(p.peer.get(), "MBOX x\r\n");
  EXPECT_EQ(sockline_get(s.get()), 6);
  EXPECT_EQ(Line(s.get()), "QUIT\r\n");
  EXPECT_EQ(sockline_get(s.get()), 8);
  EXPECT_EQ(Line(s.get()), "MBOX x\r\n");
}

// With a timeout, a line that is not complete in time, and a send the peer
// does not take in time, fail and mark the channel; nothing more is read or
// sent on it, and nothing is reported on standard error.
TEST(SocklineTest, TimeoutEndsSlowLinesAndUntakenSends) {
  {
    Pair p;
    ChannelPtr s = MakeChannel(p.chan.get());
    s->timeout = 1;
    WriteAll(p.peer.get(), "MBOX al");
    EXPECT_EQ(sockline_get(s.get()), 0);
    EXPECT_EQ(s->timedout, 1);
    WriteAll(p.peer.get(), "ice\r\n");
    EXPECT_EQ(sockline_get(s.get()), 0) << "a timed-out channel reads on";
  }
  {
    Pair p;
    ChannelPtr s = MakeChannel(p.chan.get());
    s->timeout = 1;
    WriteAll(p.peer.get(), "DATA\r\n");
    EXPECT_EQ(sockline_get(s.get()), 6);
    EXPECT_EQ(s->timedout, 0);
    // Far more than the socket buffers hold, and a peer that never reads.
    const std::string big(4u << 20, 'x');
    bffr_ptr buf(bffr_create(static_cast<uint32_t>(big.size()) + 2));
    bffr_strcpy(buf.get(), big.c_str());
    testing::internal::CaptureStderr();
    sockline_sendbuffer(s.get(), buf.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s->timedout, 1);
    size_t n = 3;
    EXPECT_EQ(sockline_send(s.get(), "+OK", &n), 0);
    EXPECT_EQ(n, 0u);
  }
}

TEST(SocklineTest, PutAndCharacterWriters) {
  Pair p(SOCK_SEQPACKET);
  ASSERT_TRUE(p.chan);
  ChannelPtr s = MakeChannel(p.chan.get());
  using Records_ = std::vector<std::string>;

  sockline_put(s.get(), "+OK\r\n");
  EXPECT_EQ(Records(p.peer.get()), Records_{"+OK\r\n"});
  EXPECT_EQ(Line(s.get()), "");
  sockline_put(s.get(), "");  // not even an empty record
  sockline_put(s.get(), nullptr);
  EXPECT_EQ(Records(p.peer.get()), Records_{});
  EXPECT_EQ(Line(s.get()), "");

  for (char c : std::string("ok\r")) sockline_lineput(s.get(), c);
  EXPECT_EQ(Records(p.peer.get()), Records_{}) << "sent before the LF";
  sockline_lineput(s.get(), '\n');
  EXPECT_EQ(Records(p.peer.get()), Records_{"ok\r\n"});

  sockline_lineput(s.get(), 'o');
  sockline_lineput(s.get(), 'k');
  sockline_lineflush(s.get());
  sockline_lineflush(s.get());
  EXPECT_EQ(Records(p.peer.get()), Records_{"ok\r\n"});
  EXPECT_EQ(Line(s.get()), "");
}

TEST(SocklineTest, SendContinuesPartialSendsUntilAllIsOut) {
  Pair p;
  ChannelPtr s = MakeChannel(p.chan.get());
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < data.size()) {
      ssize_t r = read(p.peer.get(), buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
      if (got.size() % 7 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  size_t count = data.size();
  EXPECT_EQ(sockline_send(s.get(), data.data(), &count), 1);
  EXPECT_EQ(count, data.size());
  reader.join();
  EXPECT_TRUE(got == data);

  count = 0;
  EXPECT_EQ(sockline_send(s.get(), "x", &count), 1);
  EXPECT_EQ(count, 0u);
}

// A client that hung up: the send fails and is reported, the process lives.
TEST(SocklineTest, SendToClosedPeerFailsWithoutSignal) {
  Pair p;
  ChannelPtr s = MakeChannel(p.chan.get());
  p.peer.reset();
  std::fflush(stderr);
  int saved = dup(2);
  FILE* cap = std::tmpfile();
  ASSERT_NE(cap, nullptr);
  dup2(fileno(cap), 2);
  size_t count = 10;
  int ok = sockline_send(s.get(), "0123456789", &count);
  bffr_ptr buf(bffr_create(64));
  bffr_strcpy(buf.get(), std::string(1500, 'm').c_str());
  sockline_sendbuffer(s.get(), buf.get());  // both pieces fail, both reported
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::rewind(cap);
  char text[512] = {};
  size_t n = std::fread(text, 1, sizeof text - 1, cap);
  std::fclose(cap);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(count, 0u);
  const std::string line = std::string("sockline_send: ") + std::strerror(EPIPE) + "\n";
  EXPECT_EQ(std::string(text, n), line + line + line);
}

// poll has no descriptor ceiling; an fd_set stops at 1024.
TEST(SocklineTest, DescriptorAbove1024) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  constexpr int kHigh = 1500;
  ASSERT_GT(static_cast<long>(rl.rlim_max), kHigh + 10)
      << "the hard descriptor limit is too low for this test";
  if (rl.rlim_cur <= kHigh + 10) {
    rlimit raised = rl;
    raised.rlim_cur = kHigh + 11;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  Pair p;
  ASSERT_EQ(dup2(p.chan.get(), kHigh), kHigh);
  unique_fd high(kHigh);
  ChannelPtr s = MakeChannel(high.get());
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);  // the get has to wait
    WriteAll(p.peer.get(), "MBOX high\r\n");
  });
  EXPECT_EQ(sockline_get(s.get()), 11);
  EXPECT_EQ(Line(s.get()), "MBOX high\r\n");
  writer.join();
  sockline_put(s.get(), "+OK\r\n");
  char got[8] = {};
  EXPECT_EQ(recv(p.peer.get(), got, sizeof got, 0), 5);
  EXPECT_STREQ(got, "+OK\r\n");
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace
