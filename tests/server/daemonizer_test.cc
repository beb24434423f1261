// The daemon start, run for real.  The test process makes itself the reaper
// of its orphans (PR_SET_CHILD_SUBREAPER), so the intermediate child and the
// daemon are re-parented to it: it can see the daemon adopted, reap every
// process the start created and check their exit statuses, and nothing
// outlives the test.
#include "server/daemonizer.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(10);

// What the daemon finds out about itself, sent back over a pipe.
struct Report {
  pid_t pid, ppid, sid, pgid;
  mode_t umask;
  mode_t filemode, dirmode;
  char cwd[PATH_MAX];
};

// Waits for `pid` (or any child with -1) without hanging the test; returns
// the reaped pid, 0 on time-out, -1 when there is no child left.
pid_t WaitFor(pid_t pid, int* status, Clock::duration patience) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r != 0) return r;
    if (Clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string CurrentDir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

class DaemonizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    // Whatever a failed case left running is ended and reaped here.
    for (pid_t p : leftovers_) kill(p, SIGKILL);
    int status;
    while (WaitFor(-1, &status, std::chrono::seconds(2)) > 0) {
    }
  }

  qvaetest::TempDir tmp_;
  const std::string root_ = tmp_.path();
  std::vector<pid_t> leftovers_;
};

// In the daemon: waits for the test's go, then for its adoption by the test
// process, then reports and ends.  Never returns.
[[noreturn]] void DaemonBody(FILE* out, int go_fd, pid_t reaper, const std::string& probe) {
  char go;
  if (read(go_fd, &go, 1) != 1) _exit(3);
  const auto deadline = Clock::now() + kPatience;
  while (getppid() != reaper) {
    if (Clock::now() > deadline) _exit(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Report r{};
  r.pid = getpid();
  r.ppid = getppid();
  r.sid = getsid(0);
  r.pgid = getpgrp();
  r.umask = umask(0);
  umask(r.umask);
  const std::string file = probe + ".file", dir = probe + ".dir";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0666);
  if (fd < 0 || mkdir(dir.c_str(), 0777) != 0) _exit(5);
  close(fd);
  struct stat st;
  stat(file.c_str(), &st);
  r.filemode = st.st_mode & 07777;
  stat(dir.c_str(), &st);
  r.dirmode = st.st_mode & 07777;
  if (getcwd(r.cwd, sizeof r.cwd) == nullptr) _exit(6);
  std::fprintf(out, "report\n");
  std::fwrite(&r, sizeof r, 1, out);
  _exit(std::fclose(out) == 0 ? 0 : 7);
}

TEST_F(DaemonizerTest, DetachesIntoOwnSessionWithDirectoryAndMask) {
  const std::string inherited = CurrentDir();
  const std::string target = root_ + "/mailboxes";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  struct Case {
    std::string dir;
    mode_t mask;
    std::string expect_cwd;
    mode_t expect_file, expect_dir;
  } cases[] = {
      {target, 043, target, 0624, 0734},
      {"", 022, inherited, 0644, 0755},
      {root_ + "/missing", 077, inherited, 0600, 0700},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("dir '" + c.dir + "'");
    const std::string probe = root_ + "/probe" + std::to_string(n++);
    int report[2], go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t reaper = getpid();
    std::fflush(nullptr);
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      close(report[0]);
      close(go[1]);
      // Buffered, unflushed output from before the start must reach the
      // stream exactly once.
      FILE* out = fdopen(report[1], "w");
      if (out == nullptr) _exit(2);
      static char buf[4096];
      setvbuf(out, buf, _IOFBF, sizeof buf);
      std::fprintf(out, "starting\n");
      daemonizer(c.dir.c_str(), c.mask);
      DaemonBody(out, go[0], reaper, probe);
    }
    close(report[1]);
    close(go[0]);

    // The started process ends at once, with 0, while the daemon is still
    // waiting for the go.
    int status = -1;
    const pid_t ended = WaitFor(starter, &status, kPatience);
    if (ended != starter) leftovers_.push_back(starter);
    ASSERT_EQ(ended, starter) << "the started process did not end on its own";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    std::string got;
    char chunk[512];
    ssize_t r;
    while ((r = read(report[0], chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(r));
    close(report[0]);

    // Both processes the start created end with 0 and are reaped here.
    std::map<pid_t, int> reaped;
    for (int i = 0; i < 2; ++i) {
      pid_t p = WaitFor(-1, &status, kPatience);
      ASSERT_GT(p, 0) << "a process of the start is still running";
      reaped[p] = status;
    }
    for (const auto& [pid, st] : reaped) {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "pid " << pid << " status " << st;
    }

    const std::string head = "starting\nreport\n";
    ASSERT_EQ(got.size(), head.size() + sizeof(Report)) << got.substr(0, 40);
    ASSERT_EQ(got.substr(0, head.size()), head);
    Report rep;
    std::memcpy(&rep, got.data() + head.size(), sizeof rep);

    // Adopted by the reaper, in a new session led by the intermediate child,
    // which the daemon does not lead itself.
    EXPECT_EQ(rep.ppid, reaper);
    EXPECT_NE(rep.sid, getsid(0));
    EXPECT_NE(rep.sid, rep.pid);
    EXPECT_EQ(rep.pgid, rep.sid);
    EXPECT_EQ(reaped.count(rep.pid), 1u);
    EXPECT_EQ(reaped.count(rep.sid), 1u) << "the session leader is the intermediate child";
    EXPECT_EQ(rep.umask, c.mask);
    EXPECT_EQ(rep.filemode, c.expect_file);
    EXPECT_EQ(rep.dirmode, c.expect_dir);
    EXPECT_STREQ(rep.cwd, c.expect_cwd.c_str());
  }
  EXPECT_EQ(CurrentDir(), inherited) << "the test process itself is untouched";
}

// The waiting start: the started process ends only once the daemon has
// said it is ready (status 0), or with status 1 when the daemon ends
// without saying so; it never ends before the daemon's word.
TEST_F(DaemonizerTest, WaitingStartReportsTheDaemonsOutcome) {
  for (bool ready : {true, false}) {
    SCOPED_TRACE(ready ? "ready" : "failed");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::fflush(nullptr);
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      close(go[1]);
      const int fd = daemonizer_waiting(root_.c_str(), 022);
      if (fd < 0) _exit(9);
      char g;
      if (read(go[0], &g, 1) != 1) _exit(3);
      if (ready) daemonizer_ready(fd);
      _exit(ready ? 0 : 2);
    }
    close(go[0]);
    int status = -1;
    EXPECT_EQ(WaitFor(starter, &status, std::chrono::milliseconds(300)), 0)
        << "the started process ended before the daemon's word";
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    const pid_t ended = WaitFor(starter, &status, kPatience);
    if (ended != starter) leftovers_.push_back(starter);
    ASSERT_EQ(ended, starter);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ready ? 0 : 1);
    // The intermediate child and the daemon are reaped here.
    for (int i = 0; i < 2; ++i) ASSERT_GT(WaitFor(-1, &status, kPatience), 0);
  }
}

}  // namespace
