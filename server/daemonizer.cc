#include "server/daemonizer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Forks; in every process but the child the call ends the process with
// status 0.  Buffered stdio output is flushed first and the leaving process
// uses _exit, so nothing the caller had buffered is written twice and no
// exit handlers of the server run in a process that is not the server.
void fork_and_leave() {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) return;
  if (pid < 0) std::perror("daemonizer()");
  _exit(0);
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
  if (dir != nullptr && dir[0] != '\0') {
    // The server builds absolute paths, so an unreachable directory is no
    // reason to stop.
    int rc = chdir(dir);
    (void)rc;
  }
  umask(mask);
}
