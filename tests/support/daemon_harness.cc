#include "tests/support/daemon_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#ifndef QVAE_BINARY_DIR
#error "QVAE_BINARY_DIR must name the build tree"
#endif

namespace qvaetest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool MakeMailbox(const std::string& root, const std::string& name) {
  std::error_code ec;
  fs::create_directories(fs::path(root) / name / "good", ec);
  if (ec) return false;
  fs::create_directories(fs::path(root) / name / "spam", ec);
  return !ec;
}

int FreePort() {
  // Below the kernel's range for ephemeral ports: a port handed out from
  // that range may be taken by any test's outgoing connection between a
  // daemon's stop and its restart on the same port, and the restart fails.
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  if (low <= 20000) low = 32768;
  // Test programs run side by side, and a port is only free "a moment
  // ago": each process draws from a block of its own (by its pid), so two
  // programs do not pick the same port before either has bound it, and one
  // restarting its daemon never finds another's there.
  constexpr int kFirst = 10000;
  constexpr int kBlock = 32;
  const int blocks = (low - kFirst) / kBlock;
  static int next = 0;
  const int base = kFirst + (static_cast<int>(getpid()) % blocks) * kBlock;
  auto bindable = [](int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return free;
  };
  for (int tries = 0; tries < kBlock; ++tries) {
    const int port = base + next++ % kBlock;
    if (bindable(port)) return port;
  }
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> ports(kFirst, low - 1);
  for (int tries = 0; tries < 200; ++tries) {
    const int port = ports(pick);
    if (bindable(port)) return port;
  }
  return -1;
}

std::string DaemonPath() { return std::string(QVAE_BINARY_DIR) + "/qvae"; }

std::string ProgramPath(const std::string& name) { return std::string(QVAE_BINARY_DIR) + "/" + name; }

RunResult Run(const std::vector<std::string>& argv, const std::string& input,
              std::chrono::milliseconds timeout) {
  RunResult r;
  // A child that exits before reading all its input must not end the test.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe(in) != 0) return r;
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  size_t written = 0;
  bool in_open = true;
  if (input.empty()) {
    close(in[1]);
    in_open = false;
  }
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  auto deadline = Clock::now() + timeout;
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && Clock::now() < deadline) {
    pollfd p[3];
    int n = 0;
    int io = -1, oo = -1, eo = -1;
    if (in_open) {
      io = n;
      p[n++] = {in[1], POLLOUT, 0};
    }
    if (out_open) {
      oo = n;
      p[n++] = {out[0], POLLIN, 0};
    }
    if (err_open) {
      eo = n;
      p[n++] = {err[0], POLLIN, 0};
    }
    if (poll(p, n, 100) <= 0) continue;
    if (io >= 0 && (p[io].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 || written == input.size()) {
        close(in[1]);
        in_open = false;
      }
    }
    char buf[65536];
    if (oo >= 0 && (p[oo].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t k = read(out[0], buf, sizeof buf);
      if (k > 0)
        r.out.append(buf, static_cast<size_t>(k));
      else
        out_open = false;
    }
    if (eo >= 0 && (p[eo].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t k = read(err[0], buf, sizeof buf);
      if (k > 0)
        r.err.append(buf, static_cast<size_t>(k));
      else
        err_open = false;
    }
  }
  if (in_open) close(in[1]);
  close(out[0]);
  close(err[0]);
  if (out_open || err_open) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

namespace {

std::string PidDir() { return std::string(QVAE_BINARY_DIR) + "/e2e-pids"; }

void RecordPid(pid_t pid) {
  std::error_code ec;
  fs::create_directories(PidDir(), ec);
  WriteFile(PidDir() + "/" + std::to_string(pid), DaemonPath() + "\n");
}

void ForgetPid(pid_t pid) {
  std::error_code ec;
  fs::remove(PidDir() + "/" + std::to_string(pid), ec);
}

bool Alive(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0) return false;
  // A zombie is as good as gone: it only waits for its reaper.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return !(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Finds the daemon started in `dir` by its working directory and executable,
// for the case where its log tag cannot be read.
pid_t FindByCwd(const std::string& dir) {
  std::error_code ec;
  std::string want = fs::canonical(dir, ec).string();
  std::string exe = fs::canonical(DaemonPath(), ec).string();
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code ec2;
    auto cwd = fs::read_symlink(e.path() / "cwd", ec2);
    if (ec2 || cwd.string() != want) continue;
    auto ex = fs::read_symlink(e.path() / "exe", ec2);
    if (ec2 || ex.string() != exe) continue;
    return static_cast<pid_t>(std::atoi(name.c_str()));
  }
  return -1;
}

}  // namespace

Daemon::Daemon(std::vector<std::pair<std::string, std::string>> settings) : settings_(std::move(settings)) {
  root_ = dir_.path() + "/mailboxes/";
  logpath_ = dir_.path() + "/daemon.log";
  std::error_code ec;
  fs::create_directories(root_, ec);
  port_ = FreePort();
}

Daemon::~Daemon() { Stop(); }

bool Daemon::Start(std::chrono::milliseconds timeout, bool loaded) {
  // Each run writes a log of its own: a restarted daemon must not be taken
  // for ready, or for the process to kill, by what the last one wrote.
  if (++runs_ > 1) logpath_ = dir_.path() + "/daemon-" + std::to_string(runs_) + ".log";
  bool have_path = false, have_port = false;
  std::string conf;
  for (const auto& [k, v] : settings_) {
    if (k == "PATH") have_path = true;
    if (k == "LISTENPORT") {
      have_port = true;
      port_ = std::atoi(v.c_str());
    }
    conf += k + "=" + v + "\n";
  }
  if (!have_path) conf += "PATH=" + root_ + "\n";
  if (!have_port) conf += "LISTENPORT=" + std::to_string(port_) + "\n";
  if (!WriteFile(dir_.path() + "/qvae.conf", conf)) return false;

  // A restart on the same port can meet the port still held for a moment
  // (a connection of the daemon just killed, closing); the start is tried
  // again then, for a few seconds, and never for any other failure.
  for (int tries = 0;; ++tries) {
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
      if (chdir(dir_.path().c_str()) != 0) _exit(126);
      int log = open(logpath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int null = open("/dev/null", O_RDONLY);
      if (log < 0 || null < 0) _exit(126);
      dup2(null, 0);
      dup2(log, 1);
      dup2(log, 2);
      execl(DaemonPath().c_str(), "qvae", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    startstatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The starting command waits for the daemon to listen; a failure status
    // means there is no daemon to wait for.
    if (startstatus_ == 0) break;
    const std::string log = Log();
    if (tries >= 20 || log.find("Address already in use") == std::string::npos ||
        log.find("for metrics") != std::string::npos) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    logpath_ = dir_.path() + "/daemon-" + std::to_string(++runs_) + ".log";
  }

  auto deadline = Clock::now() + timeout;
  // The log tag names the daemon itself; the scan by working directory is
  // only a fallback, since it can also find the short-lived middle process
  // of the double fork.
  auto fallback = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < deadline && pid_ <= 0) {
    std::string log = Log();
    size_t at = log.find("QVAE[");
    if (at != std::string::npos) {
      pid_ = static_cast<pid_t>(std::atoi(log.c_str() + at + 5));
    } else if (Clock::now() > fallback) {
      pid_t p = FindByCwd(dir_.path());
      if (p > 0 && Alive(p)) pid_ = p;
    }
    if (pid_ <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ <= 0) return false;
  RecordPid(pid_);
  StartWatcher();

  while (Clock::now() < deadline) {
    std::string log = Log();
    if (!loaded || log.find(" Finished\n") != std::string::npos ||
        log.find("Can't open path") != std::string::npos) {
      Client probe;
      // The probe takes its first line before it goes: a peer gone before
      // the greeting is sent would make the daemon report the failed send.
      if (probe.Connect(port_, std::chrono::milliseconds(500)) &&
          !probe.ReadLine(std::chrono::seconds(5)).empty()) {
        return true;
      }
    }
    if (!Alive(pid_)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Daemon::StartWatcher() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // Prepared before the fork: the child may only make plain system calls.
  const std::string exe = fs::canonical(DaemonPath()).string();
  char procexe[64];
  std::snprintf(procexe, sizeof procexe, "/proc/%d/exe", static_cast<int>(pid_));
  const pid_t daemon = pid_;
  pid_t w = fork();
  if (w < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (w == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_IGN);
    // Hold nothing of the test's but the read end, so that only the test
    // process keeps this pipe (and no other watcher's) open.
    if (fds[0] > 3) close_range(3, static_cast<unsigned>(fds[0]) - 1, 0);
    close_range(static_cast<unsigned>(fds[0]) + 1, ~0U, 0);
    char c;
    for (;;) {
      ssize_t n = read(fds[0], &c, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    char target[PATH_MAX];
    ssize_t len = readlink(procexe, target, sizeof target - 1);
    if (len > 0) {
      target[len] = '\0';
      if (std::strcmp(target, exe.c_str()) == 0) kill(daemon, SIGKILL);
    }
    _exit(0);
  }
  close(fds[0]);
  watcher_ = w;
  watchpipe_ = fds[1];
}

bool Daemon::Running() const { return Alive(pid_); }

std::vector<std::string> Daemon::Diagnostics() const {
  // The logger echoes "QVAE[pid]: text"; the loader's and the refresh's
  // messages carry their counts on lines of their own.
  static const std::regex echo(R"(QVAE\[\d+\]: .*|(GOOD|SPAM): -?\d+)");
  std::vector<std::string> lines;
  std::istringstream in(Log());
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, echo)) lines.push_back(line);
  }
  return lines;
}

void Daemon::Stop() {
  if (pid_ <= 0) return;
  std::string unexpected;
  for (const std::string& line : Diagnostics()) {
    bool expected = false;
    for (const std::string& needle : expected_) expected = expected || line.find(needle) != std::string::npos;
    if (!expected) unexpected += "\n" + line;
  }
  if (!unexpected.empty()) ADD_FAILURE() << "the daemon wrote to standard error:" << unexpected;
  if (Alive(pid_)) {
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Alive(pid_) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Alive(pid_)) {
      kill(pid_, SIGKILL);
      deadline = Clock::now() + std::chrono::seconds(5);
      while (Alive(pid_) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ForgetPid(pid_);
  pid_ = -1;
  if (watchpipe_ >= 0) close(watchpipe_);
  watchpipe_ = -1;
  if (watcher_ > 0) waitpid(watcher_, nullptr, 0);
  watcher_ = -1;
}

std::string Daemon::Log() const { return ReadFile(logpath_); }

bool Daemon::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  do {
    if (Log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return false;
}

Client::~Client() { Close(); }

int Client::Socket() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf_ > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf_, sizeof rcvbuf_);
  if (!source_.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, source_.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

bool Client::ConnectTo(const std::string& address, int port) {
  Close();
  int fd = Socket();
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  pending_.clear();
  eof_ = false;
  return true;
}

bool Client::Connect(int port, std::chrono::milliseconds timeout) {
  Close();
  auto deadline = Clock::now() + timeout;
  do {
    int fd = Socket();
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      fd_ = fd;
      pending_.clear();
      eof_ = false;
      return true;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return false;
}

void Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Client::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

bool Client::Fill(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string Client::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t at = pending_.find("\r\n");
    if (at != std::string::npos) {
      std::string line = pending_.substr(0, at + 2);
      pending_.erase(0, at + 2);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !Fill(left)) return {};
  }
}

std::string Client::ReadUntilDot(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string all;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {};
    std::string line = ReadLine(left);
    if (line.empty()) return {};
    all += line;
    if (line == ".\r\n") return all;
  }
}

std::string Client::ReadBytes(size_t n, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (pending_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !Fill(left)) break;
  }
  std::string out = pending_.substr(0, std::min(n, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (!Fill(left) && !eof_) {
      if (Clock::now() >= deadline) return false;
    }
  }
  return true;
}

}  // namespace qvaetest
