// The spool of corrections on disk: reading an entry, listing and sweeping
// a spool, setting an entry aside, the worker's lock and the record of what
// was taught, on real files in a temporary directory.
#include "client/spool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace {

using qvaetools::LearntRecord;
using qvaetools::SpoolLock;
using Result = SpoolLock::Result;

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The names in a directory, sorted, whatever they are.
std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets a file's times `seconds` into the past.
void Age(const std::string& path, int seconds) {
  timeval tv[2];
  gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= seconds;
  tv[1] = tv[0];
  ASSERT_EQ(lutimes(path.c_str(), tv), 0) << path;
}

TEST(SpoolParseTest, AnEntryGivesVerdictMailboxAndTheMailAsItIs) {
  struct Case {
    std::string text;
    bool spam, by_address;
    std::string who, mail;
  } cases[] = {
      {"QVAE-LEARN spam recipient Alice+x@example.org\nSubject: hi\r\n\r\nbody\n", true, true,
       "Alice+x@example.org", "Subject: hi\r\n\r\nbody\n"},
      {"QVAE-LEARN good mailbox alice\n", false, false, "alice", ""},
      // The rest of the line names the mailbox, blanks included.
      {"QVAE-LEARN good mailbox  two words \nx", false, false, " two words ", "x"},
      {"QVAE-LEARN spam mailbox a\n\n\n", true, false, "a", "\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    auto e = qvaetools::spool_parse(c.text, why);
    ASSERT_TRUE(e) << why;
    EXPECT_EQ(e->spam, c.spam);
    EXPECT_EQ(e->by_address, c.by_address);
    EXPECT_EQ(e->who, c.who);
    EXPECT_EQ(e->mail, c.mail);
  }
}

TEST(SpoolParseTest, WhatIsNoEntryIsRefusedWithItsReason) {
  const std::string no_magic = "the first line does not begin with QVAE-LEARN";
  const std::string no_verdict = "the verdict is neither spam nor good";
  const std::string no_kind = "the mailbox is given neither as recipient nor as mailbox";
  const std::string no_who = "no usable mailbox or address";
  struct Case {
    std::string what, text, why;
  } cases[] = {
      {"empty", "", "no first line"},
      {"truncated before the line end", "QVAE-LEARN spam recipient alice", "no first line"},
      {"bad magic", "QVAE-LEARX spam mailbox a\nmail", no_magic},
      {"magic in lower case", "qvae-learn spam mailbox a\nmail", no_magic},
      {"magic with a tail", "QVAE-LEARNED spam mailbox a\nmail", no_magic},
      {"a blank in front", " QVAE-LEARN spam mailbox a\nmail", no_magic},
      {"magic alone", "QVAE-LEARN\nmail", no_verdict},
      {"ham is not a verdict here", "QVAE-LEARN ham mailbox a\nmail", no_verdict},
      {"two blanks", "QVAE-LEARN  spam mailbox a\nmail", no_verdict},
      {"verdict in upper case", "QVAE-LEARN SPAM mailbox a\nmail", no_verdict},
      {"kind missing", "QVAE-LEARN spam\nmail", no_kind},
      {"unknown kind", "QVAE-LEARN spam folder a\nmail", no_kind},
      {"mailbox missing", "QVAE-LEARN spam mailbox\nmail", no_who},
      {"mailbox empty", "QVAE-LEARN spam recipient \nmail", no_who},
      {"CR LF line end", "QVAE-LEARN spam mailbox a\r\nmail", no_who},
      {"NUL in the name", std::string("QVAE-LEARN spam mailbox a\0b\nmail", 32), no_who},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_FALSE(qvaetools::spool_parse(c.text, why));
    EXPECT_EQ(why, c.why);
  }
}

// A spool directory of its own for each test.
class SpoolDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  std::string Dir() const { return tmp_.path(); }
  std::string Path(const std::string& name) const { return tmp_ / name; }

  qvaetest::TempDir tmp_;
};

TEST_F(SpoolDirTest, ListingGivesTheEntriesInNameOrderAndNothingElse) {
  for (const char* name : {"20", "1", "10", ".tmp-5", ".worker"}) ASSERT_TRUE(WriteFile(Path(name), "x"));
  ASSERT_EQ(mkdir(Path("bad").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(Path("3-dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink(Path("1").c_str(), Path("2-link").c_str()), 0);
  int err = -1;
  EXPECT_EQ(qvaetools::spool_list(Dir(), err), (std::vector<std::string>{"1", "10", "20"}));
  EXPECT_EQ(err, 0);

  EXPECT_TRUE(qvaetools::spool_list(Path("missing"), err).empty());
  EXPECT_EQ(err, ENOENT);
}

TEST_F(SpoolDirTest, OnlyStaleTemporaryFilesAreSwept) {
  struct Case {
    std::string name;
    int age;
    bool file;
    bool stays;
  } cases[] = {
      {".tmp-stale", 2 * 3600, true, false},
      {".tmp-just-past", static_cast<int>(qvaetools::kSpoolTempMaxAge) + 60, true, false},
      {".tmp-fresh", 60, true, true},
      {".tmp-stale-dir", 2 * 3600, false, true},
      {"old-entry", 2 * 3600, true, true},
      {".worker", 2 * 3600, true, true},
  };
  for (const Case& c : cases) {
    if (c.file) {
      ASSERT_TRUE(WriteFile(Path(c.name), "half"));
    } else {
      ASSERT_EQ(mkdir(Path(c.name).c_str(), 0700), 0);
    }
    Age(Path(c.name), c.age);
  }
  qvaetools::spool_sweep_temps(Dir());
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(Path(c.name)), c.stays) << c.name;
  }
  // A spool that is not there is no error.
  qvaetools::spool_sweep_temps(Path("missing"));
}

TEST_F(SpoolDirTest, AnEntrySetAsideGoesIntoBadWhichOnlyTheOwnerReads) {
  ASSERT_TRUE(WriteFile(Path("1"), "not an entry"));
  ASSERT_TRUE(WriteFile(Path("2"), "nor this"));
  ASSERT_TRUE(qvaetools::spool_set_aside(Dir(), "1"));
  ASSERT_TRUE(qvaetools::spool_set_aside(Dir(), "2")) << "bad/ that is there already is used";
  EXPECT_EQ(ReadFile(Path("bad/1")), "not an entry");
  EXPECT_EQ(ReadFile(Path("bad/2")), "nor this");
  EXPECT_FALSE(std::filesystem::exists(Path("1")));
  struct stat st {};
  ASSERT_EQ(stat(Path("bad").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  errno = 0;
  EXPECT_FALSE(qvaetools::spool_set_aside(Dir(), "gone"));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_FALSE(qvaetools::spool_set_aside(Path("missing"), "1")) << "no spool, no bad/ in it";
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SpoolDirTest, OneWorkerHoldsTheLockAndNamesItself) {
  SpoolLock first(Dir());
  ASSERT_EQ(first.take(), Result::kTaken);
  EXPECT_EQ(first.take(), Result::kTaken) << "taking it again is no conflict with itself";
  EXPECT_EQ(ReadFile(Path(".worker")), std::to_string(getpid()) + "\n");
  {
    SpoolLock second(Dir());
    EXPECT_EQ(second.take(), Result::kHeld);
  }
  first.release();
  EXPECT_EQ(ReadFile(Path(".worker")), "") << "a released lock names no worker";
  {
    SpoolLock second(Dir());
    EXPECT_EQ(second.take(), Result::kTaken);
    SpoolLock third(Dir());
    EXPECT_EQ(third.take(), Result::kHeld);
  }
  // The one that went out of scope let go.
  EXPECT_EQ(first.take(), Result::kTaken);
  struct stat st {};
  ASSERT_EQ(stat(Path(".worker").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SpoolDirTest, NoSpoolIsNoWorkAndALinkIsNoLock) {
  SpoolLock none(Path("missing"));
  EXPECT_EQ(none.take(), Result::kNoSpool);

  // The lock file is never followed to somewhere else.
  ASSERT_TRUE(WriteFile(Path("target"), "keep"));
  ASSERT_EQ(mkdir(Path("linked").c_str(), 0700), 0);
  ASSERT_EQ(symlink(Path("target").c_str(), Path("linked/.worker").c_str()), 0);
  SpoolLock linked(Path("linked"));
  errno = 0;
  EXPECT_EQ(linked.take(), Result::kError);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(ReadFile(Path("target")), "keep");
}

// ---- what the worker cannot use, and the spool it may use ----

// An open descriptor of a directory, for the forms that take one.
unique_fd OpenDir(const std::string& path) { return unique_fd(open(path.c_str(), O_RDONLY | O_DIRECTORY)); }

// Each way an entry can be no entry is told apart from one that was
// removed meanwhile, says why, and is set aside whole, as it was, so that
// nothing is lost: the worker goes on with the next.
TEST_F(SpoolDirTest, WhatCannotBeReadOrIsNoEntryIsToldWhyAndSetAsideWhole) {
  using qvaetools::SpoolLoad;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    SpoolLoad load;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"garbage", [](const std::string& p) { ASSERT_TRUE(WriteFile(p, "\x01\xff garbage\n\n")); },
       SpoolLoad::kNoEntry, "the first line does not begin with QVAE-LEARN"},
      {"empty", [](const std::string& p) { ASSERT_TRUE(WriteFile(p, "")); }, SpoolLoad::kNoEntry,
       "no first line"},
      // A name listed as a file that is something else by the time it is read.
      {"a-directory",
       [](const std::string& p) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         ASSERT_TRUE(WriteFile(p + "/inside", "kept"));
       },
       SpoolLoad::kUnreadable, "not a regular file"},
      // Opened for reading, a FIFO would wait for a writer for ever.
      {"a-fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, SpoolLoad::kUnreadable,
       "not a regular file"},
      {"a-link",
       [this](const std::string& p) {
         ASSERT_TRUE(WriteFile(Path("outside"), "QVAE-LEARN spam mailbox alice\nmail"));
         ASSERT_EQ(symlink(Path("outside").c_str(), p.c_str()), 0);
       },
       SpoolLoad::kUnreadable, std::strerror(ELOOP)},
  };
  ASSERT_EQ(mkdir(Path("spool").c_str(), 0700), 0);
  const unique_fd spool = OpenDir(Path("spool"));
  ASSERT_TRUE(spool);
  for (const Case& c : cases) c.make(Path("spool/" + c.name));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvaetools::SpoolEntry e;
    std::string why;
    EXPECT_EQ(qvaetools::spool_load(spool.get(), c.name, e, why), c.load);
    EXPECT_EQ(why, c.why);
    struct stat before {};
    ASSERT_EQ(lstat(Path("spool/" + c.name).c_str(), &before), 0);
    EXPECT_EQ(qvaetools::spool_set_aside(spool.get(), c.name), c.name);
    struct stat after {};
    ASSERT_EQ(lstat(Path("spool/bad/" + c.name).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "moved, not copied";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Path("spool/" + c.name))));
  }
  EXPECT_EQ(ReadFile(Path("spool/bad/a-directory/inside")), "kept");
  EXPECT_EQ(ReadFile(Path("outside")), "QVAE-LEARN spam mailbox alice\nmail");

  // An entry is read whole; one removed since it was listed is no fault.
  ASSERT_TRUE(WriteFile(Path("spool/good"), "QVAE-LEARN good recipient a@b\nSubject: x\n\nbody\n"));
  qvaetools::SpoolEntry e;
  std::string why;
  ASSERT_EQ(qvaetools::spool_load(spool.get(), "good", e, why), SpoolLoad::kEntry) << why;
  EXPECT_EQ(e.who, "a@b");
  EXPECT_EQ(e.mail, "Subject: x\n\nbody\n");
  EXPECT_EQ(qvaetools::spool_load(spool.get(), "gone", e, why), SpoolLoad::kGone);
}

// Mode 000 keeps out only a user without CAP_DAC_OVERRIDE; root reads it.
TEST_F(SpoolDirTest, AnEntryItsUserMayNotReadIsUnreadable) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root reads a file of mode 000; the other unreadable entries are tested";
  ASSERT_TRUE(WriteFile(Path("1"), "QVAE-LEARN spam mailbox alice\nmail"));
  ASSERT_EQ(chmod(Path("1").c_str(), 0), 0);
  const unique_fd spool = OpenDir(Dir());
  qvaetools::SpoolEntry e;
  std::string why;
  EXPECT_EQ(qvaetools::spool_load(spool.get(), "1", e, why), qvaetools::SpoolLoad::kUnreadable);
  EXPECT_EQ(why, std::strerror(EACCES));
  EXPECT_EQ(qvaetools::spool_set_aside(spool.get(), "1"), "1");
}

// Names come again once the queue has been empty: what was set aside
// earlier under a name stays, and the newcomer gets a suffix.
TEST_F(SpoolDirTest, WhatIsSetAsideNeverReplacesWhatWasBefore) {
  const unique_fd spool = OpenDir(Dir());
  for (const char* text : {"first", "second", "third"}) {
    ASSERT_TRUE(WriteFile(Path("1000000001.42"), text));
    ASSERT_TRUE(qvaetools::spool_set_aside(spool.get(), "1000000001.42"));
  }
  EXPECT_EQ(ReadFile(Path("bad/1000000001.42")), "first");
  EXPECT_EQ(ReadFile(Path("bad/1000000001.42.1")), "second");
  EXPECT_EQ(ReadFile(Path("bad/1000000001.42.2")), "third");
}

// Where bad/ cannot take it, an entry stays as it is, and the reason is the
// errno: bad/ no directory, or one the user does not own alone.
TEST_F(SpoolDirTest, AnEntryBadCannotTakeStaysWhereItIs) {
  struct Case {
    std::string what;
    std::function<void()> make;
    int err;
  } cases[] = {
      {"bad/ a file", [this] { ASSERT_TRUE(WriteFile(Path("bad"), "")); }, ENOTDIR},
      {"bad/ writable by others",
       [this] {
         ASSERT_EQ(mkdir(Path("bad").c_str(), 0700), 0);
         ASSERT_EQ(chmod(Path("bad").c_str(), 0777), 0);
       },
       EPERM},
      {"bad/ a link", [this] { ASSERT_EQ(symlink("/tmp", Path("bad").c_str()), 0); }, EPERM},
  };
  const unique_fd spool = OpenDir(Dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Path("bad"));
    c.make();
    ASSERT_TRUE(WriteFile(Path("1"), "no entry"));
    errno = 0;
    EXPECT_EQ(qvaetools::spool_set_aside(spool.get(), "1"), std::nullopt);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(ReadFile(Path("1")), "no entry");
    int err = -1;
    EXPECT_EQ(qvaetools::spool_list(spool.get(), err), std::vector<std::string>{"1"})
        << "what stands where bad/ goes is no entry";
  }
}

// Only a directory of the user's own that no one else may write is a spool,
// and so its bad/; a link to one is not.
TEST_F(SpoolDirTest, OnlyASpoolOfTheUsersOwnIsOpened) {
  using qvaetools::SpoolOpen;
  struct Case {
    std::string what;
    mode_t mode;  // of the spool
    std::function<void(const std::string&)> more;
    SpoolOpen result;
    std::string why;
  };
  auto bad_mode = [](mode_t m) {
    return [m](const std::string& s) {
      ASSERT_EQ(mkdir((s + "/bad").c_str(), 0700), 0);
      ASSERT_EQ(chmod((s + "/bad").c_str(), m), 0);
    };
  };
  auto nothing = [](const std::string&) {};
  const std::vector<Case> cases = {
      {"0700", 0700, nothing, SpoolOpen::kOpen, ""},
      {"others may read", 0755, nothing, SpoolOpen::kOpen, ""},
      {"bad/ 0700", 0700, bad_mode(0700), SpoolOpen::kOpen, ""},
      {"a file where bad/ goes", 0700, [](const std::string& s) { ASSERT_TRUE(WriteFile(s + "/bad", "")); },
       SpoolOpen::kOpen, ""},
      {"group may write", 0770, nothing, SpoolOpen::kRefused, "is writable by its group (mode 0770)"},
      {"others may write", 0702, nothing, SpoolOpen::kRefused, "is writable by others (mode 0702)"},
      {"sticky, as /tmp", 01777, nothing, SpoolOpen::kRefused, "is writable by others (mode 1777)"},
      {"bad/ group may write", 0700, bad_mode(0720), SpoolOpen::kRefused,
       "bad/ in it is writable by its group (mode 0720)"},
      {"bad/ others may write", 0700, bad_mode(0777), SpoolOpen::kRefused,
       "bad/ in it is writable by others (mode 0777)"},
      {"bad/ a link", 0700,
       [this](const std::string& s) { ASSERT_EQ(symlink(Dir().c_str(), (s + "/bad").c_str()), 0); },
       SpoolOpen::kRefused, "bad/ in it is a symbolic link"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string s = Path("spool" + std::to_string(n++));
    ASSERT_EQ(mkdir(s.c_str(), 0700), 0);
    ASSERT_EQ(chmod(s.c_str(), c.mode), 0);
    c.more(s);
    unique_fd fd;
    std::string why;
    EXPECT_EQ(qvaetools::spool_open(s, fd, why), c.result);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(static_cast<bool>(fd), c.result == SpoolOpen::kOpen);
  }

  // A link to a spool of the user's own is not followed.
  ASSERT_EQ(symlink(Path("spool0").c_str(), Path("link").c_str()), 0);
  unique_fd fd;
  std::string why;
  EXPECT_EQ(qvaetools::spool_open(Path("link"), fd, why), SpoolOpen::kRefused);
  EXPECT_EQ(why, "is a symbolic link");
  EXPECT_FALSE(fd);
  EXPECT_EQ(qvaetools::spool_open(Path("missing"), fd, why), SpoolOpen::kMissing);
  ASSERT_TRUE(WriteFile(Path("file"), ""));
  errno = 0;
  EXPECT_EQ(qvaetools::spool_open(Path("file"), fd, why), SpoolOpen::kError);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(SpoolDirTest, ASpoolOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a directory to another user (chown) needs root";
  const uid_t other = 65534;
  ASSERT_EQ(mkdir(Path("theirs").c_str(), 0700), 0);
  ASSERT_EQ(chown(Path("theirs").c_str(), other, other), 0);
  ASSERT_EQ(mkdir(Path("mine").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(Path("mine/bad").c_str(), 0700), 0);
  ASSERT_EQ(chown(Path("mine/bad").c_str(), other, other), 0);
  unique_fd fd;
  std::string why;
  EXPECT_EQ(qvaetools::spool_open(Path("theirs"), fd, why), qvaetools::SpoolOpen::kRefused);
  EXPECT_EQ(why, "belongs to user id 65534, not to 0");
  EXPECT_EQ(qvaetools::spool_open(Path("mine"), fd, why), qvaetools::SpoolOpen::kRefused);
  EXPECT_EQ(why, "bad/ in it belongs to user id 65534, not to 0");
  EXPECT_FALSE(fd);
  // Nor is an entry moved into a bad/ that another user took since.
  ASSERT_EQ(chown(Path("mine/bad").c_str(), 0, 0), 0);
  ASSERT_EQ(qvaetools::spool_open(Path("mine"), fd, why), qvaetools::SpoolOpen::kOpen) << why;
  ASSERT_EQ(chown(Path("mine/bad").c_str(), other, other), 0);
  ASSERT_TRUE(WriteFile(Path("mine/1"), "no entry"));
  errno = 0;
  EXPECT_EQ(qvaetools::spool_set_aside(fd.get(), "1"), std::nullopt);
  EXPECT_EQ(errno, EPERM);
  EXPECT_TRUE(std::filesystem::exists(Path("mine/1")));
}

// Once opened, the spool is the directory that was checked: a link swapped
// in for it afterwards changes neither what is listed nor where the lock,
// a removal or bad/ go.
TEST_F(SpoolDirTest, ALinkSwappedInAfterTheCheckLeadsNowhere) {
  ASSERT_EQ(mkdir(Path("spool").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(Path("spool/1"), "no entry"));
  ASSERT_TRUE(WriteFile(Path("elsewhere/9"), "QVAE-LEARN spam mailbox alice\n"));
  unique_fd fd;
  std::string why;
  ASSERT_EQ(qvaetools::spool_open(Path("spool"), fd, why), qvaetools::SpoolOpen::kOpen) << why;
  ASSERT_EQ(rename(Path("spool").c_str(), Path("checked").c_str()), 0);
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("spool").c_str()), 0);

  int err = -1;
  EXPECT_EQ(qvaetools::spool_list(fd.get(), err), std::vector<std::string>{"1"});
  EXPECT_EQ(err, 0);
  SpoolLock lock(fd.get());
  ASSERT_EQ(lock.take(), Result::kTaken);
  EXPECT_EQ(ReadFile(Path("checked/.worker")), std::to_string(getpid()) + "\n");
  EXPECT_TRUE(qvaetools::spool_set_aside(fd.get(), "1"));
  EXPECT_EQ(ReadFile(Path("checked/bad/1")), "no entry");
  EXPECT_EQ(ListNames(Path("elsewhere")), std::vector<std::string>{"9"});
}

// ---- the record of what was taught ----

TEST_F(SpoolDirTest, TheRecordSaysWhatEachMailWasLastTaught) {
  const std::string file = Path("learnt");
  ASSERT_TRUE(
      WriteFile(file, "Q1 spam\nQ2 good\nQ1 good\nnoverdict\nQ3 ham\nQ4 spam \n\nQ6 x spam\nQ5 spam\n"));
  LearntRecord r(file);
  EXPECT_EQ(r.lines(), 4u) << "only lines \"QVID spam|good\" count";
  EXPECT_EQ(r.last("Q1"), false);
  EXPECT_EQ(r.last("Q2"), false);
  EXPECT_EQ(r.last("Q3"), std::nullopt);
  EXPECT_EQ(r.last("Q4"), std::nullopt);
  EXPECT_EQ(r.last("Q6"), std::nullopt);
  EXPECT_EQ(r.last("Q6 x"), std::nullopt);
  EXPECT_EQ(r.last("Q5"), true);

  ASSERT_TRUE(r.record("Q2", true));
  EXPECT_EQ(r.last("Q2"), true);
  EXPECT_EQ(r.lines(), 5u);
  EXPECT_EQ(ReadFile(file),
            "Q1 spam\nQ2 good\nQ1 good\nnoverdict\nQ3 ham\nQ4 spam \n\nQ6 x spam\nQ5 spam\nQ2 spam\n")
      << "a line is appended, nothing else is touched";
  // A fresh reading agrees with what was recorded.
  EXPECT_EQ(LearntRecord(file).last("Q2"), true);

  // A last line without its line end is read too, and the next line
  // recorded goes on a line of its own.
  ASSERT_TRUE(WriteFile(file, "Q1 spam\nQ1 good"));
  LearntRecord cut(file);
  EXPECT_EQ(cut.last("Q1"), false);
  ASSERT_TRUE(cut.record("Q7", true));
  EXPECT_EQ(ReadFile(file), "Q1 spam\nQ1 good\nQ7 spam\n");
  const LearntRecord reread(file);
  EXPECT_EQ(reread.last("Q1"), false);
  EXPECT_EQ(reread.last("Q7"), true);
}

TEST_F(SpoolDirTest, AMissingRecordIsEmptyAndMadeOnlyTheOwnerReads) {
  const std::string file = Path("learnt");
  LearntRecord r(file);
  EXPECT_EQ(r.lines(), 0u);
  EXPECT_EQ(r.last("Q1"), std::nullopt);
  ASSERT_TRUE(r.record("Q1", false));
  EXPECT_EQ(ReadFile(file), "Q1 good\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SpoolDirTest, NothingIsRecordedWithoutAPathOrAQvid) {
  LearntRecord none("");
  EXPECT_TRUE(none.record("Q1", true));
  EXPECT_EQ(none.last("Q1"), std::nullopt);

  const std::string file = Path("learnt");
  LearntRecord r(file);
  EXPECT_TRUE(r.record("", true));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(r.lines(), 0u);
}

TEST_F(SpoolDirTest, ARecordThatCannotBeWrittenSaysSo) {
  LearntRecord r(Path("no-such-dir/learnt"));
  errno = 0;
  EXPECT_FALSE(r.record("Q1", true));
  EXPECT_EQ(errno, ENOENT);
}

// At kLearntMax lines the record keeps the newest line of each QVID, at
// most kLearntKeep of them, oldest first; below it, it only grows.
TEST_F(SpoolDirTest, TheRecordIsCutToTheNewestLineOfEachMail) {
  static_assert(qvaetools::kLearntMax == 1100 && qvaetools::kLearntKeep == 1000);
  const std::string file = Path("learnt");
  auto qvid = [](int i) { return "Q" + std::to_string(i); };
  // 1,098 lines: A taught long ago, 1,047 other mails, the first 50 of them
  // taught a second time.
  std::string text = "A spam\n";
  for (int i = 0; i < 1047; ++i) text += qvid(i) + " spam\n";
  for (int i = 0; i < 50; ++i) text += qvid(i) + " good\n";
  ASSERT_TRUE(WriteFile(file, text));
  LearntRecord r(file);
  ASSERT_EQ(r.lines(), 1098u);

  ASSERT_TRUE(r.record("B", true));  // 1,099: appended
  EXPECT_EQ(r.lines(), 1099u);
  EXPECT_EQ(ReadFile(file), text + "B spam\n");

  ASSERT_TRUE(r.record("A", false));  // 1,100: cut
  std::string want;
  for (int i = 99; i < 1047; ++i) want += qvid(i) + " spam\n";  // the 948 newest of the ones taught once
  for (int i = 0; i < 50; ++i) want += qvid(i) + " good\n";
  want += "B spam\nA good\n";
  EXPECT_EQ(ReadFile(file), want);
  EXPECT_EQ(r.lines(), 1000u);
  EXPECT_FALSE(std::filesystem::exists(file + ".new"));

  // What was cut is forgotten, what stayed still decides, in memory and on disk.
  const LearntRecord reread(file);
  EXPECT_EQ(reread.lines(), 1000u);
  EXPECT_EQ(reread.last("Q98"), std::nullopt);
  EXPECT_EQ(reread.last("Q99"), true);
  EXPECT_EQ(reread.last("Q0"), false);
  EXPECT_EQ(reread.last("A"), false);
  EXPECT_EQ(r.last("Q98"), std::nullopt);
  EXPECT_EQ(r.last("Q0"), false);

  // The cut record grows again by appending.
  ASSERT_TRUE(r.record("C", true));
  EXPECT_EQ(ReadFile(file), want + "C spam\n");
}

}  // namespace
