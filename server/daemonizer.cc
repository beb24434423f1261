#include "server/daemonizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>

namespace {

constexpr char kReadyWord = 'R';

// Forks; in every process but the child the call ends the process with
// status 0.  Buffered stdio output is flushed first and the leaving process
// uses _exit, so nothing the caller had buffered is written twice and no
// exit handlers of the server run in a process that is not the server.
//
// With `waitfd` (the read end of the readiness pipe, -1 for none; its
// write end is `writefd`) the leaving process waits for the server's word
// first: status 0 when it comes, 1 when every writer is gone without it.
void fork_and_leave(int waitfd = -1, int writefd = -1) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (waitfd >= 0) ::close(waitfd);
    return;
  }
  if (pid < 0) std::perror("daemonizer()");
  if (waitfd < 0) _exit(0);
  if (pid < 0) _exit(1);
  ::close(writefd);
  char word = 0;
  ssize_t n;
  while ((n = ::read(waitfd, &word, 1)) < 0 && errno == EINTR) {
  }
  _exit(n == 1 && word == kReadyWord ? 0 : 1);
}

void settle(const char* dir, mode_t mask) {
  if (dir != nullptr && dir[0] != '\0') {
    // The server builds absolute paths, so an unreachable directory is no
    // reason to stop.
    int rc = chdir(dir);
    (void)rc;
  }
  umask(mask);
}

}  // namespace

void daemonizer(const char* dir, mode_t mask) noexcept {
  fork_and_leave();
  if (setsid() <= 0) {
    std::perror("daemonizer()");
    return;
  }
  // A session leader could acquire a controlling terminal by opening one;
  // the grandchild, not a leader, never can.
  fork_and_leave();
  settle(dir, mask);
}

int daemonizer_waiting(const char* dir, mode_t mask) noexcept {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    daemonizer(dir, mask);
    return -1;
  }
  fork_and_leave(fds[0], fds[1]);
  if (setsid() <= 0) {
    std::perror("daemonizer()");
    return fds[1];
  }
  // The intermediate child's copy of the write end goes with it; the
  // started process waits for the server's copy alone.
  fork_and_leave();
  settle(dir, mask);
  return fds[1];
}

void daemonizer_ready(int fd) noexcept {
  if (fd < 0) return;
  ssize_t n;
  while ((n = ::write(fd, &kReadyWord, 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
}
