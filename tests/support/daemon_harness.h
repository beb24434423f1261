// Test harness for end-to-end tests: runs the real qvae daemon on a loopback
// port of its own, with a settings file and a mailbox root of its own, and
// talks the line protocol to it.
//
// The daemon detaches itself (double fork), so the harness learns its pid from
// the "QVAE[pid]" tag the logger echoes to standard error, and kills it by that
// pid when the test ends, whatever the outcome.
//
// In service the daemon's standard error carries nothing but the echo of its
// log lines and the collection loader's notice of an empty folder: when it is
// stopped, any other line there (a library's "_destroy failed", a
// "sockline_send: ..." report) fails the running test, unless the test
// announced it with ExpectDiagnostic. Every pid is also recorded in
// a directory that a CTest clean-up fixture sweeps, so a crashed test program
// cannot leave a daemon behind.
#ifndef QVAE_TESTS_SUPPORT_DAEMON_HARNESS_H_
#define QVAE_TESTS_SUPPORT_DAEMON_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/tempdir.h"

namespace qvaetest {

// Writes `text` to `path`, creating or truncating it. Returns false on failure.
bool WriteFile(const std::string& path, const std::string& text);
// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Names of the regular files in a directory, sorted.
std::vector<std::string> ListFiles(const std::string& dir);
// Makes `root`/`name`/good and `root`/`name`/spam.
bool MakeMailbox(const std::string& root, const std::string& name);
// A TCP port on 127.0.0.1 that was free a moment ago, outside the range
// the kernel gives outgoing connections (so a restart on it finds it free).
int FreePort();
// The qvae executable of this build tree.
std::string DaemonPath();
// An executable at the top of this build tree (qvae-client, ...).
std::string ProgramPath(const std::string& name);

// Result of running a program to its end.
struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};
// Runs argv[0] with `input` on its standard input and collects both output
// streams; kills it after `timeout`.
RunResult Run(const std::vector<std::string>& argv, const std::string& input,
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

using Settings = std::vector<std::pair<std::string, std::string>>;

class Daemon {
 public:
  // settings: extra key/value lines for the settings file; PATH and
  // LISTENPORT are filled by the harness unless given.
  explicit Daemon(std::vector<std::pair<std::string, std::string>> settings = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The mailbox root (ends in "/"); prepare mailboxes here before Start().
  const std::string& root() const { return root_; }
  const std::string& dir() const { return dir_.path(); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Starts the daemon and waits until it accepts connections and its loader
  // logged "Finished" (or "Can't open path"); with `loaded` false, only
  // until it accepts connections. False on timeout or failure, at once when
  // the starting command reports a failed start.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(20), bool loaded = true);
  // The exit status of the starting command of the latest Start (-1 when
  // it did not exit normally).
  int StartStatus() const { return startstatus_; }
  // Kills the daemon (SIGTERM, then SIGKILL) and waits until it is gone.
  void Stop();
  bool Running() const;

  // Everything the daemon wrote to standard error so far in its latest run.
  std::string Log() const;
  // The lines of standard error that are no echo of a log line.
  std::vector<std::string> Diagnostics() const;
  // Lets diagnostic lines holding `needle` pass the check at Stop().
  void ExpectDiagnostic(const std::string& needle) { expected_.push_back(needle); }
  // Waits until the log holds `needle`.
  bool WaitForLog(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void StartWatcher();
  TempDir dir_;
  std::string root_;
  std::string logpath_;  // the log of the latest run
  int runs_ = 0;
  int port_ = 0;
  int startstatus_ = -1;
  pid_t pid_ = -1;
  // A child of the test process that kills the daemon when the test process
  // dies without stopping it (a crash, a kill, a time-out): it waits for the
  // end of a pipe only the test process holds open.
  pid_t watcher_ = -1;
  int watchpipe_ = -1;
  std::vector<std::pair<std::string, std::string>> settings_;
  // Every new mailbox has empty folders, which the loader reports.
  std::vector<std::string> expected_{"loadmessages: can't open or no files found in "};
};

// One client connection speaking the line protocol.
class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connect(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Later connections leave from this local address (e.g. "127.0.0.2").
  void BindSource(const std::string& address) { source_ = address; }
  // Later connections get a receive buffer of about this many bytes, so a
  // client that does not read stalls the daemon's sends soon.
  void SetReceiveBuffer(int bytes) { rcvbuf_ = bytes; }
  // Connects to address:port once, without retrying; false when refused.
  bool ConnectTo(const std::string& address, int port);
  void Close();
  bool Send(const std::string& bytes);
  // Sends `line` followed by CR LF.
  bool SendLine(const std::string& line) { return Send(line + "\r\n"); }
  // Next line including its CR LF; empty on timeout or close.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Lines up to and including the line ".\r\n"; empty on timeout or close.
  std::string ReadUntilDot(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads exactly n bytes (or fewer on timeout/close).
  std::string ReadBytes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True when the peer closed the connection (reads EOF) within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // "SendLine + ReadLine".
  std::string Command(const std::string& line) {
    if (!SendLine(line)) return {};
    return ReadLine();
  }
  int fd() const { return fd_; }

 private:
  bool Fill(std::chrono::milliseconds timeout);
  int Socket();
  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
  std::string source_;
  int rcvbuf_ = 0;
};

}  // namespace qvaetest

#endif  // QVAE_TESTS_SUPPORT_DAEMON_HARNESS_H_
