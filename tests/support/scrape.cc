/*
 * Fetches a page from a daemon on loopback with a plain HTTP/1.0 GET, checks the status line and
 * content type of /metrics, and then finds one series' value by exact line prefix. IsUtf8 checks
 * text by converting it with iconv.
 */
#include "tests/support/scrape.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <vector>

namespace qvaetest {

std::string HttpGet(int port, const std::string& target, std::chrono::milliseconds timeout) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // HTTP/1.0 lets the server close after its answer, and that close is what ends the read loop.
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a peer that closed early into a failed send instead of a SIGPIPE that
    // would kill the test binary.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      // The timeout restarts with each chunk, so a slow but steady answer may take longer in
      // total; a quiet spell, an error or a close ends the loop.
      while (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  return got;
}

std::string Scrape(int port) {
  const std::string response = HttpGet(port, "/metrics");
  const size_t end = response.find("\r\n\r\n");
  EXPECT_TRUE(std::regex_search(response, std::regex(R"(^HTTP/1\.[01] 200 OK\r\n)")))
      << response.substr(0, 200);
  EXPECT_NE(response.find("Content-Type: text/plain"), std::string::npos) << response.substr(0, 400);
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string MetricValue(const std::string& page, const std::string& series) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    // The required space keeps "foo" from matching a line such as "foo_total 3".
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return line.substr(series.size() + 1);
    }
  }
  return "absent";
}

bool IsUtf8(const std::string& text) {
  iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::vector<char> in(text.begin(), text.end());
  // Each UTF-8 byte yields at most four UTF-32 bytes; the extra four keep the buffer non-empty for
  // empty text.
  std::vector<char> out(4 * text.size() + 4);
  char* from = in.data();
  size_t fromleft = in.size();
  char* to = out.data();
  size_t toleft = out.size();
  const size_t done = iconv(cd, &from, &fromleft, &to, &toleft);
  iconv_close(cd);
  return done != static_cast<size_t>(-1) && fromleft == 0;
}

}  // namespace qvaetest
