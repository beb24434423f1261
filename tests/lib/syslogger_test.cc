// The logger against the host's real syslog.  Every message that passes the
// mask is echoed by syslog itself to standard error (LOG_PERROR), so the
// tests capture descriptor 2 and read back exactly what syslog wrote.
#include "lib/syslogger.h"

#include <errno.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Redirects descriptor 2 into a temporary file until Stop.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(2);
    if (file_ != nullptr && saved_ >= 0) dup2(fileno(file_), 2);
  }
  ~StderrCapture() {
    Stop();
    if (file_ != nullptr) std::fclose(file_);
  }
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
      std::string out;
      std::rewind(file_);
      char chunk[4096];
      size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) out.append(chunk, n);
      text_ = out;
    }
    return text_;
  }

 private:
  FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

std::string Prefix(const char* ident) { return std::string(ident) + "[" + std::to_string(getpid()) + "]: "; }

class SlTest : public ::testing::Test {
 protected:
  void SetUp() override { sl_done(); }
  void TearDown() override { sl_done(); }
};

TEST_F(SlTest, TextIsNeverAFormat) {
  const std::string long_in = std::string(1500, 'a') + "%%" + std::string(600, 'b') + "%s";
  const std::string long_out = std::string(1500, 'a') + "%" + std::string(600, 'b') + "%s";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"100%% done", "100% done"},
      {"client said %s%n", "client said %s%n"},
      {"%s%s%s%s%s%s%s%s%n%n%n%p%x%*d", "%s%s%s%s%s%s%s%s%n%n%n%p%x%*d"},
      {"50%", "50%"},
      {"%%%", "%%"},
      {"%%%%", "%%"},
      {"%m", "%m"},
      {"Server Started", "Server Started"},
      {"", ""},
      {"Finished Loading SLOT 0 (a%%20b)\nGOOD: 3\nSPAM: 1",
       "Finished Loading SLOT 0 (a%20b)\nGOOD: 3\nSPAM: 1"},
      {long_in, long_out},
  };
  sl_init("QVAE", LOG_DAEMON);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    StderrCapture cap;
    errno = EBADF;  // what a "%m" format would have printed
    sl_log(LOG_INFO, c.in.c_str());
    EXPECT_EQ(cap.Stop(), Prefix("QVAE") + c.out + "\n");
  }
}

TEST_F(SlTest, FormattedFrontEnd) {
  sl_init("QVAE", LOG_DAEMON);
  {
    StderrCapture cap;
    // A mailbox name passed through urlprepare and a raw client word.
    sl_logf(LOG_DEBUG, "ServiceClient(TID=%08X): MBOX %s %s", 0xABCu, "a%%20b", "%n%s");
    EXPECT_EQ(cap.Stop(), Prefix("QVAE") + "ServiceClient(TID=00000ABC): MBOX a%20b %n%s\n");
  }
  {
    // Longer than the formatter's first buffer: nothing is cut.
    const std::string word(3000, 'w');
    StderrCapture cap;
    sl_logf(LOG_INFO, "%s|%d%%", word.c_str(), 7);
    EXPECT_EQ(cap.Stop(), Prefix("QVAE") + word + "|7%\n");
  }
}

// Mask as main sets it from SYSLOGLEVEL: (1 << (level + 1)) - 1.
TEST_F(SlTest, LevelsAboveTheMaskAreDropped) {
  struct Case {
    const char* what;
    void (*setup)();
    int expect_mask;
    int passing[8];  // per level 1..7 (index 0 unused: EMERG is not sent)
  } cases[] = {
      {"default", [] {}, 0xFF, {0, 1, 1, 1, 1, 1, 1, 1}},
      {"WARNING", [] { sl_setmask((1 << 5) - 1); }, 0x1F, {0, 1, 1, 1, 1, 0, 0, 0}},
      {"ALERT", [] { sl_setmask((1 << 2) - 1); }, 0x03, {0, 1, 0, 0, 0, 0, 0, 0}},
      {"no DEBUG", [] { sl_resetmaskbit(1 << 7); }, 0x7F, {0, 1, 1, 1, 1, 1, 1, 0}},
      {"INFO back",
       [] {
         sl_setmask(0x3F);
         sl_setmaskbit(1 << 6);
       },
       0x7F,
       {0, 1, 1, 1, 1, 1, 1, 0}},
      // setlogmask(0) would leave the old mask in force; the logger drops all.
      {"nothing", [] { sl_setmask(0); }, 0x00, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sl_done();
    sl_init("QVAE", LOG_DAEMON);
    c.setup();
    ASSERT_NE(sl, nullptr);
    EXPECT_EQ(sl->mask, c.expect_mask);
    for (int level = 1; level <= 7; ++level) {
      StderrCapture cap;
      sl_log(level, "level test");
      EXPECT_EQ(cap.Stop(), c.passing[level] ? Prefix("QVAE") + "level test\n" : "") << "level " << level;
      StderrCapture capf;
      sl_logf(level, "level %d", level);
      EXPECT_EQ(capf.Stop(), c.passing[level] ? Prefix("QVAE") + "level " + std::to_string(level) + "\n" : "")
          << "sl_logf level " << level;
      EXPECT_EQ(sl_enabled(level), c.passing[level]) << "sl_enabled level " << level;
    }
    // Out-of-range levels are clamped as sl_log clamps them.
    EXPECT_EQ(sl_enabled(99), sl_enabled(LOG_DEBUG));
  }
}

TEST_F(SlTest, StateLifecycle) {
  // The first ident and facility stay.
  sl_init("QVAE", LOG_DAEMON);
  sl_init("OTHER", LOG_USER);
  ASSERT_EQ(sl_exists, 1);
  EXPECT_STREQ(sl->ident, "QVAE");
  EXPECT_EQ(sl->facility, 24);
  EXPECT_EQ(sl->echo, 1);
  EXPECT_EQ(sl->console, 0);
  {
    StderrCapture cap;
    sl_log(LOG_NOTICE, "first");
    EXPECT_EQ(cap.Stop(), Prefix("QVAE") + "first\n");
  }
  EXPECT_EQ(sl->opened.load(), 1);
  sl_done();
  EXPECT_EQ(sl, nullptr);
  EXPECT_EQ(sl_exists, 0);

  // A mask before any init: user facility, no ident (syslog then names the
  // program).
  sl_setmask(0xFF);
  ASSERT_EQ(sl_exists, 1);
  EXPECT_EQ(sl->ident, nullptr);
  EXPECT_EQ(sl->facility, 8);
  {
    StderrCapture cap;
    sl_log(LOG_NOTICE, "anonymous");
    EXPECT_EQ(cap.Stop(), Prefix(program_invocation_short_name) + "anonymous\n");
  }
  sl_done();

  // An empty ident counts as none; a long one is cut to 255 characters.
  sl_init("", LOG_DAEMON);
  EXPECT_EQ(sl->ident, nullptr);
  sl_done();
  const std::string longident(300, 'q');
  sl_init(longident.c_str(), LOG_DAEMON);
  EXPECT_EQ(std::string(sl->ident), longident.substr(0, 255));
  sl_done();

  // Echo off before the log is opened: nothing on standard error.
  sl_init("QVAE", LOG_DAEMON);
  sl_setoptions(0, 0);
  {
    StderrCapture cap;
    sl_log(LOG_NOTICE, "silent");
    EXPECT_EQ(cap.Stop(), "");
  }
  sl_done();

  // Logging with no state at all creates one and still reaches the log.
  {
    StderrCapture cap;
    sl_log(LOG_NOTICE, "unprepared 5%%");
    EXPECT_EQ(cap.Stop(), Prefix(program_invocation_short_name) + "unprepared 5%\n");
  }
  EXPECT_EQ(sl_exists, 1);
  EXPECT_EQ(sl->facility, 8);

  // A NULL text is ignored.
  {
    StderrCapture cap;
    sl_log(LOG_NOTICE, nullptr);
    EXPECT_EQ(cap.Stop(), "");
  }
}

// Many threads whose very first calls race for the lazy opening.
TEST_F(SlTest, ConcurrentFirstUse) {
  constexpr int kThreads = 8;
  constexpr int kLines = 50;
  sl_init("QVAE", LOG_DAEMON);
  StderrCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) sl_logf(LOG_INFO, "T%d L%d 100%%%%", t, i);
    });
  }
  for (std::thread& th : threads) th.join();
  const std::string out = cap.Stop();
  std::vector<int> seen(kThreads * kLines, 0);
  size_t pos = 0;
  int lines = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    ++lines;
    int t = -1, i = -1;
    char tail[16] = "";
    std::string expect_prefix = Prefix("QVAE");
    ASSERT_EQ(line.compare(0, expect_prefix.size(), expect_prefix), 0) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + expect_prefix.size(), "T%d L%d %15s", &t, &i, tail), 3) << line;
    EXPECT_STREQ(tail, "100%") << line;
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
    ++seen[t * kLines + i];
  }
  EXPECT_EQ(lines, kThreads * kLines);
  for (int v : seen) EXPECT_EQ(v, 1);
}

}  // namespace
