/*
 * Tests qvid names: a 37-character text of the form date-time, milliseconds, eight upper-case hex
 * digits of a CRC, then a four-character tag taken from the mailbox. qvid_wellformed accepts only
 * that exact shape with a tag free of slashes, dots and spaces. qvid_format builds a name from a
 * qvidname's time and CRC plus a mailbox. qvid_next moves the time on by one millisecond.
 */
#include "lib/qvid.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>

namespace {

TEST(QvidTest, OnlyTheDaemonsFormIsWellFormed) {
  // This string's length is asserted equal to QVID_LENGTH, so every case below that is one
  // character shorter or longer is rejected on length alone.
  const std::string good = "2026-12-13-15-04-05-123-0000ABCD-alic";
  ASSERT_EQ(good.size(), QVID_LENGTH);
  struct Case {
    std::string qvid;
    bool wellformed;
  } cases[] = {
      {good, true},
      {"2026-12-13-15-04-05-123-0000ABCD-a%2F", true},  // an encoded name's tag
      {good.substr(1), false},
      {good + "x", false},
      {"2026-12-13-15-04-05-123-0000ABCD-../", false},
      {"2026-12-13-15-04-05-123-0000ABCD-a/b", false},
      {"2026-12-13-15-04-05-123-0000ABCD-a b", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qvid);
    EXPECT_EQ(qvid_wellformed(c.qvid), c.wellformed);
  }
}

// TZ is fixed at UTC so the formatted date does not depend on the host's zone; TearDown restores
// the old TZ or removes it, and tzset makes each change take effect.
class QvidFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_ = tz != nullptr;
    if (had_) saved_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_ = false;
  std::string saved_;
};

TEST_F(QvidFormatTest, TimeChecksumAndTheMailboxsFirstFourCharacters) {
  struct Case {
    long usec;
    uint32_t crc;
    const char* mailbox;
    const char* qvid;
  } cases[] = {
      {123456, 0xABCD, "alice", "2026-12-13-15-04-05-123-0000ABCD-alic"},
      {0, 0xFFFFFFFFu, "ab", "2026-12-13-15-04-05-000-FFFFFFFF-ab34"},
      {999999, 1, "", "2026-12-13-15-04-05-999-00000001-1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qvid);
    qvidname n;
    n.named.tv_sec = 1797174245;  // 2026-12-13 15:04:05 UTC
    n.named.tv_usec = c.usec;
    n.crc = c.crc;
    char out[QVID_SIZE];
    qvid_format(n, c.mailbox, out);
    EXPECT_STREQ(out, c.qvid);
    EXPECT_TRUE(qvid_wellformed(out));
  }
}

TEST_F(QvidFormatTest, TheNextNameIsOneMillisecondOnAcrossTheSecond) {
  qvidname n;
  n.named.tv_sec = 1797174245;
  // 998500 microseconds shows as 999 after one step; the second step reaches 1000500, which
  // carries into second 06 with milliseconds 000.
  n.named.tv_usec = 998500;
  char out[QVID_SIZE];
  qvid_next(&n);
  qvid_format(n, "box", out);
  EXPECT_STREQ(out, "2026-12-13-15-04-05-999-00000000-box4");
  qvid_next(&n);
  qvid_format(n, "box", out);
  EXPECT_STREQ(out, "2026-12-13-15-04-06-000-00000000-box4");
}

}  // namespace
