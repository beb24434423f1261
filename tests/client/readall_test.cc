// Reading a descriptor to its end: a file, a pipe filled in pieces, and a
// descriptor that cannot be read.
#include "client/readall.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "lib/owners.h"
#include "tests/support/tempdir.h"

namespace {

using qvaetools::read_all;

// Byte i is (i * 7 + i / 251) cut to a char: byte 0 is NUL, and byte 251 is (1757 + 1) mod 256 =
// 222, so the i / 251 term shifts the pattern each time 251 bytes have passed.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// out starts as "before:", so the expected value shows that read_all appends to the string rather
// than replacing it. The sizes run from empty to past 65,536 bytes.
TEST(ReadAllTest, AFileIsAppendedWholeNulBytesIncluded) {
  qvaetest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{200001}}) {
    SCOPED_TRACE(size);
    const std::string text = Pattern(size);
    const std::string path = dir / "f";
    // The ofstream is a temporary, closed at the end of this statement, so the whole text is on
    // disk before the open below.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::string out = "before:";
    ASSERT_TRUE(read_all(fd.get(), out));
    EXPECT_EQ(out, "before:" + text);
  }
}

// A pipe gives what has been written so far; the reader goes on to the end.
TEST(ReadAllTest, APipeIsReadUntilItsWriterCloses) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  unique_fd rd(p[0]);
  unique_fd wr(p[1]);
  const std::string text = Pattern(300000);
  std::thread writer([&wr, &text] {
    // 300,000 bytes go out as four pieces of 70,000 and one of 20,000, with pauses between them,
    // so the reader meets a pipe holding only part of the text.
    for (size_t at = 0; at < text.size(); at += 70000) {
      const size_t n = std::min<size_t>(70000, text.size() - at);
      if (write(wr.get(), text.data() + at, n) != static_cast<ssize_t>(n)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Closing the only write end is what gives the reader end of file; without it, read_all would
    // wait for ever.
    wr.reset();
  });
  std::string out;
  const bool ok = read_all(rd.get(), out);
  // Joined before the checks so that the writer is finished and wr is closed either way.
  writer.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, text);
}

TEST(ReadAllTest, ADescriptorThatCannotBeReadFailsWithErrno) {
  qvaetest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  unique_fd d(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d);
  std::string out = "kept";
  // Cleared so that EISDIR can come only from read_all, and out must keep "kept" when the read
  // fails.
  errno = 0;
  EXPECT_FALSE(read_all(d.get(), out));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(out, "kept");

  errno = 0;
  // An invalid descriptor fails with EBADF.
  EXPECT_FALSE(read_all(-1, out));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
