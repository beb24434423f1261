// qvae-test-smtp-send PORT [-G] [-i] [-f SENDER] [--] RECIPIENT...  < mail
//
// Submits one mail over SMTP to 127.0.0.1:PORT, taking sendmail's arguments,
// so that it can stand in for sendmail where a private Postfix instance
// cannot be reached by it. Line ends go out as CR LF, lines starting with a
// dot are stuffed, a missing final line end is supplied. Exits 0 when the
// server accepted the mail, 75 (EX_TEMPFAIL) otherwise, with the reason on
// standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kTempFail = 75;

class Smtp {
 public:
  explicit Smtp(int fd) : fd_(fd) {}
  bool Send(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t w = write(fd_, s.data() + done, s.size() - done);
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  }
  // Reads a whole (possibly multi-line) reply; returns its code, 0 on failure.
  int Reply(std::string& text) {
    text.clear();
    for (;;) {
      size_t nl;
      while ((nl = buf_.find("\r\n")) == std::string::npos) {
        char b[4096];
        ssize_t k = read(fd_, b, sizeof b);
        if (k <= 0) return 0;
        buf_.append(b, static_cast<size_t>(k));
      }
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 2);
      text += line + "\n";
      if (line.size() < 4 || line[3] != '-') return std::atoi(line.c_str());
    }
  }
  bool Step(const std::string& command, int want_class, std::string& why) {
    std::string text;
    if (!command.empty() && !Send(command + "\r\n")) {
      why = "cannot send " + command;
      return false;
    }
    int code = Reply(text);
    if (code / 100 != want_class) {
      why = (command.empty() ? std::string("greeting") : command) + ": " + (code ? text : "no reply");
      return false;
    }
    return true;
  }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: qvae-test-smtp-send PORT [-G] [-i] [-f SENDER] [--] RECIPIENT... < mail\n", stderr);
    return 64;
  }
  const int port = std::atoi(argv[1]);
  std::string sender;
  std::vector<std::string> rcpts;
  bool options = true;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (options && a == "--") {
      options = false;
    } else if (options && a == "-f" && i + 1 < argc) {
      sender = argv[++i];
    } else if (options && (a == "-G" || a == "-i")) {
    } else {
      rcpts.push_back(a);
    }
  }
  std::string mail((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("qvae-test-smtp-send: connect");
    return kTempFail;
  }
  Smtp s(fd);
  std::string why;
  bool ok =
      s.Step("", 2, why) && s.Step("EHLO localhost", 2, why) && s.Step("MAIL FROM:<" + sender + ">", 2, why);
  for (size_t i = 0; ok && i < rcpts.size(); ++i) ok = s.Step("RCPT TO:<" + rcpts[i] + ">", 2, why);
  ok = ok && s.Step("DATA", 3, why);
  if (ok) {
    std::string wire;
    wire.reserve(mail.size() + mail.size() / 16 + 8);
    size_t start = 0;
    while (start < mail.size()) {
      size_t nl = mail.find('\n', start);
      size_t end = nl == std::string::npos ? mail.size() : nl;
      size_t stop = end > start && mail[end - 1] == '\r' ? end - 1 : end;
      if (mail[start] == '.') wire += '.';
      wire.append(mail, start, stop - start);
      wire += "\r\n";
      start = nl == std::string::npos ? mail.size() : nl + 1;
    }
    ok = s.Send(wire) && s.Step(".", 2, why);
  }
  if (ok) s.Step("QUIT", 2, why);
  close(fd);
  if (!ok) {
    std::cerr << "qvae-test-smtp-send: " << why;
    return kTempFail;
  }
  return 0;
}
