/*
 * Tests notice_build by loading each returned mail from a data file into a mail processor and
 * building a notice into a buffer that already holds stale text. The built notice must equal the
 * stored expected file, and the loaded mail must be unchanged. A second test checks that a null
 * argument leaves the output buffer untouched.
 */
#include "mail/notice.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/buffer.h"
#include "lib/owners.h"
#include "mail/mail_processor.h"

namespace {

// Reads the data file whole in binary mode, so the CRLF line endings are kept; a missing file
// gives an empty string, which the test rejects.
std::string datafile(const std::string& name) {
  std::ifstream in(std::string(QVAE_SOURCE_DIR) + "/tests/mail/data/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mail must load with a result of 1; otherwise the expectation records a failure, but the
// processor is still returned.
mailproc_ptr load(const std::string& text) {
  mailproc_ptr mp(mailproc_create());
  bffr_ptr src(bffr_create(64));
  bffr_strcpy(src.get(), text.c_str());
  EXPECT_EQ(mailproc_loadmail(mp.get(), src.get()), 1);
  return mp;
}

// Each returned mail against the notice stored beside it: the headers
// carried over (folded, missing, tagged subjects) and both directions.
TEST(NoticeTest, MatchesStoredNotices) {
  struct row {
    const char* returned;
    const char* expected;
    noticeinfo info;
  };
  const row rows[] = {
      {"notice_returned.eml",
       "notice_tospam_expected.txt",
       {"admin@example.com", "2026-12-12-10-00-00-123-0A1B2C3D-alic", 0.99876543f, 1,
        "Sat, 12 Dec 2026 10:05:00 UTC"}},
      {"notice_bare.eml",
       "notice_bare_expected.txt",
       {"postmaster@localhost", "2026-01-02-03-04-05-006-FFFFFFFF-bob1", 0.01f, 0, ""}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.returned);
    const std::string returned = datafile(r.returned);
    const std::string expected = datafile(r.expected);
    ASSERT_FALSE(returned.empty());
    ASSERT_FALSE(expected.empty());
    mailproc_ptr mp = load(returned);
    const std::string before(mp->mail->base, bffr_size(mp->mail));
    bffr_ptr out(bffr_create(16));
    // The stale text shows that notice_build replaces the buffer's content instead of appending to
    // it.
    bffr_strcpy(out.get(), "stale content\r\n");
    notice_build(out.get(), mp.get(), &r.info);
    EXPECT_EQ(std::string(out->base, bffr_size(out.get())), expected);
    EXPECT_EQ(std::string(mp->mail->base, bffr_size(mp->mail)), before) << "the returned mail is read only";
  }
}

TEST(NoticeTest, NullArgumentsLeaveTheBufferAlone) {
  bffr_ptr out(bffr_create(16));
  bffr_strcpy(out.get(), "kept");
  const noticeinfo info{"a@b", "q", 0.5f, 0, "d"};
  notice_build(out.get(), nullptr, &info);
  mailproc_ptr mp = load("Subject: x\r\n\r\nbody\r\n");
  notice_build(out.get(), mp.get(), nullptr);
  notice_build(nullptr, mp.get(), &info);
  // None of the three calls, each given one null argument, may write to the buffer.
  EXPECT_STREQ(bffr_head(out.get()), "kept");
}

}  // namespace
