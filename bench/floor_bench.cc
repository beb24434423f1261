// The floor under scoring one mail at a time over one connection: what the
// exchange and the saving cost with no mail work at all.  A server thread
// answers each mail as the daemon's protocol does (a command line, the
// go-ahead, the mail, the answer) and, when saving, creates the file as the
// daemon does (the other folder looked at, a temporary name written, closed
// and renamed into the folder).  No
// parsing, no words, no dictionaries: whatever the daemon does on top of
// this comes on top of these rates.  The pipelined rows send the command
// and the mail in one write, which saves the client's wait for the
// go-ahead.  Mails of 3,900 and 7,500 bytes, the mean sizes of the two
// samples' test halves, or of the size `--bytes=N` asks for.  Besides the rate, `server_cpu_us` is the server
// thread's CPU time (user and system) per mail: the least any daemon
// speaking this exchange spends per mail, to set beside a CPU budget.  With
// two threads, two clients each have a connection and a server of their
// own, as two connections share the daemon's machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kCommand[] = "DATA\r\n";
const char kGoAhead[] = "+OK send the mail\r\n";
const char kAnswer[] = "+OK 0.500000 spam=0 0000000000000001\r\n";

bool readall(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool sendall(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

double threadcpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct served {
  unsigned long mails = 0;
  double cpu = 0;  // seconds of the server thread from the first command on
};

void server(int listener, bool save, bool pipelined, size_t size, const std::string& folder, served* out) {
  const int c = accept(listener, nullptr, nullptr);
  if (c < 0) return;
  const int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string mail(size, '\0');
  char command[sizeof kCommand - 1];
  double start = 0;
  unsigned long n = 0;
  for (;; ++n) {
    if (!readall(c, command, sizeof command)) break;
    if (n == 0) start = threadcpu();
    if (!pipelined && !sendall(c, kGoAhead, sizeof kGoAhead - 1)) break;
    if (!readall(c, mail.data(), mail.size())) break;
    if (save) {
      const std::string name = std::to_string(n);
      const std::string temp = folder + "/.saving-" + name;
      struct stat st;
      if (lstat((folder + "/spam/" + name).c_str(), &st) == 0) break;
      const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) break;
      const bool ok = write(fd, mail.data(), mail.size()) == static_cast<ssize_t>(mail.size());
      if (close(fd) != 0 || !ok || rename(temp.c_str(), (folder + "/good/" + name).c_str()) != 0) break;
    }
    if (pipelined && !sendall(c, kGoAhead, sizeof kGoAhead - 1)) break;
    if (!sendall(c, kAnswer, sizeof kAnswer - 1)) break;
  }
  if (n > 0) *out = {n, threadcpu() - start};
  close(c);
}

void BM_ExchangeFloor(benchmark::State& state) {
  const bool save = state.range(0) != 0;
  const bool pipelined = state.range(1) != 0;
  const auto size = static_cast<size_t>(state.range(2));
  char pattern[] = "/tmp/qvae-floor-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string folder = pattern;
  std::filesystem::create_directory(folder + "/good");
  std::filesystem::create_directory(folder + "/spam");
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("no loopback listener");
    if (listener >= 0) close(listener);
    std::filesystem::remove_all(folder);
    return;
  }
  served result;
  std::thread t(server, listener, save, pipelined, size, folder, &result);
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const std::string mail(size, 'x');
  const std::string both = kCommand + mail;
  char reply[sizeof kGoAhead + sizeof kAnswer];
  for (auto _ : state) {
    if (!ok) break;
    if (pipelined) {
      ok =
          sendall(s, both.data(), both.size()) && readall(s, reply, sizeof kGoAhead - 1 + sizeof kAnswer - 1);
    } else {
      ok = sendall(s, kCommand, sizeof kCommand - 1) && readall(s, reply, sizeof kGoAhead - 1) &&
           sendall(s, mail.data(), mail.size()) && readall(s, reply, sizeof kAnswer - 1);
    }
  }
  if (!ok) state.SkipWithError("the exchange failed");
  state.SetItemsProcessed(state.iterations());
  close(s);
  t.join();
  if (result.mails > 0) {
    state.counters["server_cpu_us"] = benchmark::Counter(result.cpu * 1e6 / static_cast<double>(result.mails),
                                                         benchmark::Counter::kAvgThreads);
  }
  close(listener);
  std::filesystem::remove_all(folder);
}
}  // namespace

// `--bytes=N` sets the mails' size (the comparison passes its test half's
// mean); without it, the two samples' means.
int main(int argc, char** argv) {
  std::vector<int64_t> sizes = {3900, 7500};
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--bytes=", 8) == 0) {
      const long n = std::strtol(argv[i] + 8, nullptr, 10);
      if (n < 1 || n > (1L << 24)) {
        std::fprintf(stderr, "bench_floor: --bytes wants 1 to %ld\n", 1L << 24);
        return 2;
      }
      sizes = {n};
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::RegisterBenchmark("BM_ExchangeFloor", BM_ExchangeFloor)
      ->ArgNames({"save", "pipelined", "bytes"})
      ->ArgsProduct({{0, 1}, {0, 1}, sizes})
      ->ThreadRange(1, 2)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
