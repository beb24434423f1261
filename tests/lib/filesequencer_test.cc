/*
 * Tests the fileseq walker, which yields the files, or else the directories, directly inside one
 * directory. A walk starts with fileseq_firstfile or fileseq_firstdir and goes on with
 * fileseq_nextfile or fileseq_nextdir. Each call fills a 256-byte name buffer and returns 1 while
 * it has a name and 0 at the end. Every test builds a scratch tree under a temporary directory and
 * runs walks over it with a single fileseq object. They check the names a walk yields, the
 * path-length limits, and that a walk that ends, fails or is replaced leaves the object closed, by
 * reading its isopen, dirhandle and directory fields.
 */
#include "lib/filesequencer.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// fileseq_destroy takes the pointer's address, so the deleter passes its own copy, which the call
// may then clear.
struct seq_deleter {
  void operator()(fileseq* p) const noexcept { fileseq_destroy(&p); }
};
using seq_ptr = std::unique_ptr<fileseq, seq_deleter>;

enum class Kind { files, dirs };

// A fresh directory, removed with everything in it afterwards.
class FileseqTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path() + "/";
  }
  qvaetest::TempDir tmp_;

  // Each file holds one byte, so a walk meets a non-empty regular file.
  void makefile(const std::string& rel) {
    FILE* f = std::fopen((root_ + rel).c_str(), "w");
    ASSERT_NE(f, nullptr) << rel;
    std::fputs("x", f);
    std::fclose(f);
  }
  void makedir(const std::string& rel) { ASSERT_EQ(mkdir((root_ + rel).c_str(), 0700), 0) << rel; }
  // The target is used as given; the test passes absolute targets so that each link resolves no
  // matter which directory the walk reads.
  void makelink(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), (root_ + rel).c_str()), 0) << rel;
  }

  // Every name one walk yields, sorted (the stream's order is not ours), and
  // checks that the walk ends with 0 and an empty name, twice.
  static std::vector<std::string> walk(fileseq* s, const std::string& dir, Kind kind) {
    std::vector<std::string> names;
    char name[256];
    // The 'Z' fill shows whether a call really writes a terminated name; the terminator at 255
    // keeps the buffer a valid string even if it does not.
    std::memset(name, 'Z', sizeof name);
    name[255] = '\0';
    int more = kind == Kind::files ? fileseq_firstfile(s, dir.c_str(), name)
                                   : fileseq_firstdir(s, dir.c_str(), name);
    while (more == 1) {
      names.emplace_back(name);
      std::memset(name, 'Z', sizeof name);
      name[255] = '\0';
      more = kind == Kind::files ? fileseq_nextfile(s, name) : fileseq_nextdir(s, name);
    }
    EXPECT_EQ(more, 0);
    EXPECT_STREQ(name, "") << "a finished walk empties the name";
    EXPECT_EQ(s->isopen, 0);
    EXPECT_EQ(s->dirhandle, nullptr) << "a finished walk closes its stream";
    // After the end a further next call must still return 0 and blank the name, not replay "stale"
    // or an old entry.
    std::strcpy(name, "stale");
    EXPECT_EQ(kind == Kind::files ? fileseq_nextfile(s, name) : fileseq_nextdir(s, name), 0);
    EXPECT_STREQ(name, "");
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_;
};

TEST_F(FileseqTest, WalksYieldOnlyTheirKind) {
  makefile("a");
  makefile("b");
  makefile(".hidden");
  makedir("c");
  makedir(".d");
  // Only names directly inside the walked directory count; "inner" shows up only when "c/" itself
  // is walked.
  makefile("c/inner");  // below the walked level: never seen
  makelink(root_ + "c", "linkdir");
  makelink(root_ + "a", "linkfile");
  // The dangling link and the fifo below must appear in neither list, so a link counts by what it
  // resolves to and other file types are skipped.
  makelink(root_ + "nothing", "dangling");
  ASSERT_EQ(::mkfifo((root_ + "pipe").c_str(), 0600), 0);  // neither kind

  struct Case {
    const char* label;
    std::string dir;
    Kind kind;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"files", root_, Kind::files, {".hidden", "a", "b", "linkfile"}},
      {"dirs", root_, Kind::dirs, {".d", "c", "linkdir"}},
      {"files of a subdirectory", root_ + "c/", Kind::files, {"inner"}},
      {"dirs of a directory without any", root_ + "c/", Kind::dirs, {}},
      {"empty directory", root_ + ".d/", Kind::files, {}},
      {"no trailing slash: paths name nothing", root_.substr(0, root_.size() - 1), Kind::files, {}},
      {"no trailing slash, dirs", root_.substr(0, root_.size() - 1), Kind::dirs, {}},
      {"missing directory", root_ + "missing/", Kind::files, {}},
      {"missing directory, dirs", root_ + "missing/", Kind::dirs, {}},
      {"a regular file as directory", root_ + "a", Kind::files, {}},
  };
  seq_ptr s(fileseq_create());
  ASSERT_NE(s, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(walk(s.get(), c.dir, c.kind), c.expected);  // one object, many walks
  }
}

TEST_F(FileseqTest, JoinedPathLimit) {
  // root_ is "/tmp/qvae_fileseq_XXXXXX/"; names are sized so that the joined
  // path is exactly 259 characters, or one more.
  const std::size_t room = kFileseqMaxPath - root_.size();
  // The longer name must still fit the 256-byte name buffer with its terminator, or the test would
  // measure the buffer, not the path limit.
  ASSERT_LT(room + 1, 256u);
  const std::string fits(room, 'f');
  const std::string toolong(room + 1, 'g');
  const std::string dirfits(room, 'd');
  const std::string dirtoolong(room + 1, 'e');
  makefile(fits);
  makefile(toolong);
  makedir(dirfits);
  makedir(dirtoolong);
  // This passes only if kFileseqMaxPath is 259, so "fits" lands exactly on the limit and "toolong"
  // one past it.
  ASSERT_EQ(root_.size() + fits.size(), 259u);

  seq_ptr s(fileseq_create());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(walk(s.get(), root_, Kind::files), std::vector<std::string>{fits});
  EXPECT_EQ(walk(s.get(), root_, Kind::dirs), std::vector<std::string>{dirfits});

  // A directory text beyond 1023 characters is refused outright.
  std::string huge = root_;
  while (huge.size() <= static_cast<std::size_t>(kFileseqMaxDirectory)) huge += "./";
  char name[256] = "stale";
  EXPECT_EQ(fileseq_firstfile(s.get(), huge.c_str(), name), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(s->isopen, 0);
}

TEST_F(FileseqTest, NewFirstCallAbandonsTheWalkInProgress) {
  makefile("f1");
  makefile("f2");
  makedir("sub");
  seq_ptr s(fileseq_create());
  ASSERT_NE(s, nullptr);
  char name[256];

  // Fresh object: nothing in progress.
  std::strcpy(name, "stale");
  EXPECT_EQ(fileseq_nextfile(s.get(), name), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(s->isopen, 0);
  EXPECT_STREQ(s->directory, "");

  ASSERT_EQ(fileseq_firstfile(s.get(), root_.c_str(), name), 1);
  EXPECT_EQ(s->isopen, 1);
  EXPECT_EQ(s->directory, root_);
  // Starting a directory walk while the file walk is open drops the file walk; "sub" is the only
  // directory, so the next call ends it.
  ASSERT_EQ(fileseq_firstdir(s.get(), root_.c_str(), name), 1);
  EXPECT_STREQ(name, "sub");
  EXPECT_EQ(fileseq_nextdir(s.get(), name), 0);

  // A failed start leaves no walk behind either.
  ASSERT_EQ(fileseq_firstfile(s.get(), root_.c_str(), name), 1);
  // A failed start after a good one must not leave the earlier stream open for nextfile to go on
  // reading.
  EXPECT_EQ(fileseq_firstfile(s.get(), (root_ + "missing/").c_str(), name), 0);
  EXPECT_EQ(s->isopen, 0);
  EXPECT_EQ(fileseq_nextfile(s.get(), name), 0);

  // Destroyed mid-walk: the stream is closed (LeakSanitizer would report it).
  fileseq* raw = fileseq_create();
  ASSERT_NE(raw, nullptr);
  ASSERT_EQ(fileseq_firstfile(raw, root_.c_str(), name), 1);
  fileseq_destroy(&raw);
  EXPECT_EQ(raw, nullptr);
}

}  // namespace
