#include "engine/mboxdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;

std::string readfile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writefile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

mode_t modeof(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every builder: what it makes of its arguments, and where it refuses.
TEST(MboxdirPaths, BuildersTable) {
  const std::string longname(MBOXDIR_PATHSIZE, 'x');
  const std::string nearfull(MBOXDIR_PATHSIZE - 12, 'r');  // room for "/good/" but no file
  enum kind { mailbox, folder, file, temp };
  struct row {
    kind k;
    std::string a, b;
    int spam;
    bool ok;
    std::string want;
  };
  const row rows[] = {
      {mailbox, "/srv/q/", "alice", 0, true, "/srv/q/alice"},
      {mailbox, "rel/", "bob%20x", 0, true, "rel/bob%20x"},
      {mailbox, "/srv/q/", longname, 0, false, ""},
      {folder, "/srv/q/alice", "", 0, true, "/srv/q/alice/good/"},
      {folder, "/srv/q/alice", "", 1, true, "/srv/q/alice/spam/"},
      {folder, "/srv/q/alice", "", 7, true, "/srv/q/alice/spam/"},
      {file, "/srv/q/alice", "2026-Q", 0, true, "/srv/q/alice/good/2026-Q"},
      {file, "/srv/q/alice", "2026-Q", 1, true, "/srv/q/alice/spam/2026-Q"},
      {file, "/srv/q/alice", "", 0, false, ""},
      {file, "/srv/q/alice", ".", 0, false, ""},
      {file, "/srv/q/alice", "..", 0, false, ""},
      {file, "/srv/q/alice", "../../bob/good/x", 0, false, ""},
      {file, "/srv/q/alice", "a/b", 1, false, ""},
      {file, nearfull, "abcdefghijkl", 0, false, ""},
      {temp, "/srv/q/alice", "2026-Q", 0, true, std::string("/srv/q/alice/.saving-") + mboxdir_owner() + "_2026-Q"},
      {temp, "/srv/q/alice", "../x", 0, false, ""},
  };
  for (const row& r : rows) {
    mboxpath out;
    bool ok = false;
    switch (r.k) {
      case mailbox:
        ok = mboxdir_mailbox(out, r.a.c_str(), r.b.c_str());
        break;
      case folder:
        ok = mboxdir_folder(out, r.a.c_str(), r.spam);
        break;
      case file:
        ok = mboxdir_file(out, r.a.c_str(), r.spam, r.b.c_str());
        break;
      case temp:
        ok = mboxdir_temp(out, r.a.c_str(), r.b.c_str());
        break;
    }
    SCOPED_TRACE("kind " + std::to_string(r.k) + " " + r.a.substr(0, 20) + " " + r.b.substr(0, 20));
    ASSERT_EQ(ok, r.ok);
    if (ok) {
      EXPECT_EQ(std::string(out), r.want);
    }
  }
}

TEST(MboxdirPaths, PlainNames) {
  for (const char* good : {"a", "2026-01-01-00-00-00-000-0000ABCD-alic", "...", ".x", "a%2Fb"}) {
    EXPECT_TRUE(mboxdir_plainname(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "/", "a/", "/etc/passwd"}) {
    EXPECT_FALSE(mboxdir_plainname(bad)) << bad;
  }
  EXPECT_FALSE(mboxdir_plainname(nullptr));
}

class MboxdirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    mbox = tmp / "alice";
  }
  qvaetest::TempDir tmp;
  std::string mbox;
};

TEST_F(MboxdirTest, CreateMakesPrivateFoldersOnce) {
  const mode_t old = ::umask(0);  // a lax umask must not loosen the modes
  int err = 0;
  EXPECT_EQ(mboxdir_create(mbox.c_str(), &err), MBOXDIR_CREATED);
  ::umask(old);
  for (const std::string& d : {mbox, mbox + "/good", mbox + "/spam"}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
    EXPECT_EQ(modeof(d), MBOXDIR_DIRMODE) << d;
  }
  writefile(mbox + "/good/keep", "x");
  EXPECT_EQ(mboxdir_create(mbox.c_str(), &err), MBOXDIR_EXISTS);
  EXPECT_EQ(err, EEXIST);
  EXPECT_TRUE(fs::exists(mbox + "/good/keep")) << "an existing mailbox is left alone";
}

TEST_F(MboxdirTest, CreateFailureLeavesNothing) {
  int err = 0;
  const std::string nowhere = tmp / "missing/alice";
  EXPECT_EQ(mboxdir_create(nowhere.c_str(), &err), MBOXDIR_FAILED);
  EXPECT_EQ(err, ENOENT);
  // A file where a folder should go: the directory made first goes again.
  ASSERT_EQ(::mkdir(mbox.c_str(), 0700), 0);
  const std::string blocked = mbox + "/inner";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  writefile(blocked + "/x", "");
  const std::string under = blocked + "/x/box";
  EXPECT_EQ(mboxdir_create(under.c_str(), &err), MBOXDIR_FAILED);
  EXPECT_EQ(err, ENOTDIR);
  EXPECT_EQ(mboxdir_create(nullptr, nullptr), MBOXDIR_FAILED);
}

TEST_F(MboxdirTest, SaveWritesWholeFileThroughTemporary) {
  ASSERT_EQ(mboxdir_create(mbox.c_str(), nullptr), MBOXDIR_CREATED);
  const std::string text("Subject: x\r\n\r\nbody\0with NUL\r\n", 30);
  const mode_t old = ::umask(0);
  EXPECT_EQ(mboxdir_save(mbox.c_str(), 1, "Q1", text.data(), text.size()), 0);
  ::umask(old);
  EXPECT_EQ(readfile(mbox + "/spam/Q1"), text);
  EXPECT_EQ(modeof(mbox + "/spam/Q1"), MBOXDIR_FILEMODE);
  EXPECT_FALSE(fs::exists(mbox + "/.saving-Q1"));
  EXPECT_EQ(mboxdir_save(mbox.c_str(), 0, "Q2", nullptr, 0), 0);
  EXPECT_EQ(fs::file_size(mbox + "/good/Q2"), 0u);
}

// A temporary left by a save cut off by a crash, of any mode and length,
// does not leak into the next save of that name.
TEST_F(MboxdirTest, SaveReplacesALeftoverTemporary) {
  ASSERT_EQ(mboxdir_create(mbox.c_str(), nullptr), MBOXDIR_CREATED);
  // This process's own name: a save of its own cut off (a failed close
  // that left the file); no other process's save can be at it.
  mboxpath leftover;
  ASSERT_TRUE(mboxdir_temp(leftover, mbox.c_str(), "Q5"));
  writefile(leftover, "a much longer text from before the crash");
  ASSERT_EQ(::chmod(leftover, 0644), 0);
  EXPECT_EQ(mboxdir_save(mbox.c_str(), 0, "Q5", "new", 3), 0);
  EXPECT_EQ(readfile(mbox + "/good/Q5"), "new");
  EXPECT_EQ(modeof(mbox + "/good/Q5"), MBOXDIR_FILEMODE);
  EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(MboxdirTest, SaveFailuresLeaveNoFile) {
  ASSERT_EQ(mboxdir_create(mbox.c_str(), nullptr), MBOXDIR_CREATED);
  EXPECT_EQ(mboxdir_save(mbox.c_str(), 0, "../escape", "x", 1), EINVAL);
  EXPECT_EQ(mboxdir_save(mbox.c_str(), 0, "", "x", 1), EINVAL);
  // The folder is gone: the rename fails and the temporary goes with it.
  fs::remove(mbox + "/good");
  EXPECT_EQ(mboxdir_save(mbox.c_str(), 0, "Q3", "x", 1), ENOENT);
  mboxpath temp;
  ASSERT_TRUE(mboxdir_temp(temp, mbox.c_str(), "Q3"));
  EXPECT_FALSE(fs::exists(temp));
  for (const auto& e : fs::directory_iterator(mbox)) EXPECT_EQ(e.path().filename(), "spam");
  const std::string gone = tmp / "nobody";
  EXPECT_EQ(mboxdir_save(gone.c_str(), 0, "Q4", "x", 1), ENOENT);
}

TEST_F(MboxdirTest, MovePathsTable) {
  ASSERT_EQ(mboxdir_create(mbox.c_str(), nullptr), MBOXDIR_CREATED);
  writefile(mbox + "/good/g", "g");
  writefile(mbox + "/spam/s", "s");
  writefile(mbox + "/good/both", "1");
  writefile(mbox + "/spam/both", "2");
  fs::create_directory(mbox + "/good/dir");
  fs::create_directory(mbox + "/spam/blocked");
  writefile(mbox + "/good/blocked", "b");
  struct row {
    int fromspam;
    const char* file;
    bool ok;
  };
  const row rows[] = {
      {0, "g", true},          {1, "s", true},    {1, "g", false},       {0, "s", false},
      {0, "both", false},      {0, "dir", false}, {0, "blocked", false}, {0, "missing", false},
      {0, "../good/g", false}, {0, "", false},
  };
  for (const row& r : rows) {
    mboxpath source;
    mboxpath target;
    EXPECT_EQ(mboxdir_movepaths(source, target, mbox.c_str(), r.fromspam, r.file), r.ok)
        << r.fromspam << " " << r.file;
    if (r.ok) {
      EXPECT_EQ(std::string(source), mbox + "/" + (r.fromspam ? "spam/" : "good/") + r.file);
      EXPECT_EQ(std::string(target), mbox + "/" + (r.fromspam ? "good/" : "spam/") + r.file);
    }
  }
  mboxpath source;
  mboxpath target;
  ASSERT_TRUE(mboxdir_movepaths(source, target, mbox.c_str(), 0, "g"));
  EXPECT_TRUE(mboxdir_move(source, target));
  EXPECT_EQ(readfile(mbox + "/spam/g"), "g");
  EXPECT_FALSE(mboxdir_move(source, target)) << "the source is gone";
}

TEST_F(MboxdirTest, MoveToCommonTable) {
  for (const char* m : {"alice", "common"}) {
    ASSERT_EQ(mboxdir_create((tmp / m).c_str(), nullptr), MBOXDIR_CREATED);
  }
  // A linked root reaches the same "common".
  fs::create_directory_symlink(tmp.path(), tmp / "link");
  struct row {
    std::string folder;  // relative to the temporary root, ends with "/"
    const char* file;
    bool ok;
    std::string landed;  // where the file is afterwards; "" when removed
  };
  const row rows[] = {
      {"alice/good/", "a1", true, "common/good/a1"},
      {"alice/spam/", "a2", true, "common/spam/a2"},
      {"link/alice/spam/", "a3", true, "common/spam/a3"},
      {"common/good/", "c1", true, ""},
      {"link/common/spam/", "c2", true, ""},
      {"alice/good/", "missing", false, ""},
  };
  for (const row& r : rows) {
    const std::string folder = tmp / r.folder;
    if (std::string(r.file) != "missing") writefile(folder + r.file, r.file);
    EXPECT_EQ(mboxdir_movetocommon(folder.c_str(), r.file), r.ok) << r.folder << r.file;
    EXPECT_FALSE(fs::exists(folder + r.file)) << r.folder << r.file;
    if (!r.landed.empty()) {
      EXPECT_EQ(readfile(tmp / r.landed), r.file);
    }
  }
  // Without a "common" the file stays where it is.
  fs::remove_all(tmp / "common");
  writefile(tmp / "alice/good/a4", "a4");
  EXPECT_FALSE(mboxdir_movetocommon((tmp / "alice/good/").c_str(), "a4"));
  EXPECT_TRUE(fs::exists(tmp / "alice/good/a4"));
}

TEST_F(MboxdirTest, RemoveTempsTakesOnlyTemporaries) {
  ASSERT_EQ(mboxdir_create(mbox.c_str(), nullptr), MBOXDIR_CREATED);
  writefile(mbox + "/.saving-Q1", "half");
  writefile(mbox + "/.saving-", "");
  writefile(mbox + "/.savingQ", "not one");
  writefile(mbox + "/good/.saving-Q2", "inside a folder: a mail");
  writefile(mbox + "/notes", "n");
  EXPECT_EQ(mboxdir_removetemps(mbox.c_str()), 2);
  EXPECT_FALSE(fs::exists(mbox + "/.saving-Q1"));
  EXPECT_FALSE(fs::exists(mbox + "/.saving-"));
  for (const char* kept : {"/.savingQ", "/good/.saving-Q2", "/notes", "/good", "/spam"}) {
    EXPECT_TRUE(fs::exists(mbox + kept)) << kept;
  }
  EXPECT_EQ(mboxdir_removetemps((tmp / "nobody").c_str()), 0);
  EXPECT_EQ(mboxdir_removetemps(nullptr), 0);
}

// On a shared root another daemon's save may be under way: with a least
// age, only temporaries older than it go.
TEST_F(MboxdirTest, RemoveTempsWithAnAgeLeavesRecentOnes) {
  ASSERT_EQ(mboxdir_create(mbox.c_str(), nullptr), MBOXDIR_CREATED);
  writefile(mbox + "/.saving-old", "crashed long ago");
  writefile(mbox + "/.saving-new", "being written");
  fs::last_write_time(mbox + "/.saving-old", fs::file_time_type::clock::now() - std::chrono::hours(2));
  EXPECT_EQ(mboxdir_removetemps(mbox.c_str(), 3600), 1);
  EXPECT_FALSE(fs::exists(mbox + "/.saving-old"));
  EXPECT_TRUE(fs::exists(mbox + "/.saving-new"));
  EXPECT_EQ(mboxdir_removetemps(mbox.c_str(), 0), 1);
  EXPECT_FALSE(fs::exists(mbox + "/.saving-new"));

  // This process's own temporaries are never another daemon's save: they
  // go whatever their age.
  mboxpath mine;
  ASSERT_TRUE(mboxdir_temp(mine, mbox.c_str(), "2026-Q"));
  writefile(mine, "cut off");
  writefile(mbox + "/.saving-elsewhere_7_0badcafe_2026-Q", "another daemon's, under way");
  EXPECT_EQ(mboxdir_removetemps(mbox.c_str(), 3600), 1);
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(mbox + "/.saving-elsewhere_7_0badcafe_2026-Q"));
}

// Another daemon's save of the same name into the same mailbox, under way
// while this one saves: neither touches the other's temporary.
TEST_F(MboxdirTest, SaveLeavesAnotherDaemonsTemporaryAlone) {
  ASSERT_EQ(mboxdir_create(mbox.c_str(), nullptr), MBOXDIR_CREATED);
  const std::string others = mbox + "/.saving-elsewhere_7_0badcafe_2026-Q";
  writefile(others, "another daemon's save, half written");
  EXPECT_EQ(mboxdir_save(mbox.c_str(), 0, "2026-Q", "whole", 5), 0);
  EXPECT_EQ(readfile(mbox + "/good/2026-Q"), "whole");
  EXPECT_EQ(readfile(others), "another daemon's save, half written");
}

// The rename NFS and CephFS are left with: the target claimed by an
// exclusive create, the source renamed over the claim; nothing replaced,
// no claim left behind by a failure.
TEST_F(MboxdirTest, ClaimedRenameNeverReplacesAndLeavesNoClaim) {
  ASSERT_EQ(mboxdir_create(mbox.c_str(), nullptr), MBOXDIR_CREATED);
  struct row {
    const char* source;  // written first unless null
    const char* target;  // written first unless null
    int result;
    const char* at_target;  // what the target holds afterwards, null: nothing
    bool source_stays;
  };
  const row rows[] = {
      {"moved", nullptr, 0, "moved", false},
      {"mail", "other mail", EEXIST, "other mail", true},
      {"mail", "", EEXIST, "", true},
      {nullptr, nullptr, ENOENT, nullptr, false},
  };
  for (const row& r : rows) {
    const std::string source = mbox + "/good/Q";
    const std::string target = mbox + "/spam/Q";
    fs::remove(source);
    fs::remove(target);
    if (r.source != nullptr) writefile(source, r.source);
    if (r.target != nullptr) writefile(target, r.target);
    EXPECT_EQ(mboxdir_renameclaimed(source.c_str(), target.c_str()), r.result) << r.source;
    EXPECT_EQ(fs::exists(target), r.at_target != nullptr) << r.source;
    if (r.at_target != nullptr) {
      EXPECT_EQ(readfile(target), r.at_target);
    }
    EXPECT_EQ(fs::exists(source), r.source_stays) << r.source;
    if (r.source_stays) {
      EXPECT_EQ(readfile(source), r.source);
    }
  }
  // A directory in the way is refused as well.
  fs::create_directory(mbox + "/spam/D");
  writefile(mbox + "/good/D", "mail");
  EXPECT_EQ(mboxdir_renameclaimed((mbox + "/good/D").c_str(), (mbox + "/spam/D").c_str()), EEXIST);
  EXPECT_TRUE(fs::is_directory(mbox + "/spam/D"));
  EXPECT_EQ(mboxdir_renameclaimed(nullptr, "x"), EINVAL);
}

// A creation is made aside and renamed into place: another creation of the
// name under way (another daemon's) is left alone, a mailbox that appeared
// meanwhile is left alone, and nothing of this one stays aside.
TEST_F(MboxdirTest, CreateIsWholeOrAbsent) {
  const std::string others = tmp / ".creating-elsewhere_7_0badcafe_0000000000000001";
  ASSERT_EQ(::mkdir(others.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((others + "/good").c_str(), 0700), 0);
  int err = 0;
  EXPECT_EQ(mboxdir_create(mbox.c_str(), &err), MBOXDIR_CREATED);
  EXPECT_TRUE(fs::is_directory(others + "/good"));
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    const std::string name = e.path().filename();
    EXPECT_TRUE(name == "alice" || e.path() == others) << name;
  }
  EXPECT_TRUE(fs::is_directory(mbox + "/good"));
  EXPECT_TRUE(fs::is_directory(mbox + "/spam"));
  EXPECT_EQ(modeof(mbox), MBOXDIR_DIRMODE);

  // Even an empty directory of the name is an existing mailbox, not one to
  // replace.
  const std::string bare = tmp / "bare";
  ASSERT_EQ(::mkdir(bare.c_str(), 0700), 0);
  EXPECT_EQ(mboxdir_create(bare.c_str(), &err), MBOXDIR_EXISTS);
  EXPECT_EQ(err, EEXIST);
  EXPECT_FALSE(fs::exists(bare + "/good"));
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().find(mboxdir_owner()) != std::string::npos) << e.path();
  }
}

// Processes of one root (daemons sharing it) creating the same names at
// once: every mailbox ends whole, made by exactly one of them, and nothing
// is left aside.
TEST_F(MboxdirTest, ConcurrentCreationsOfOneNameLeaveOneWholeMailbox) {
  constexpr int kProcesses = 4;
  constexpr int kNames = 60;
  std::vector<pid_t> children;
  int pipes[kProcesses][2];
  for (int p = 0; p < kProcesses; ++p) {
    ASSERT_EQ(::pipe(pipes[p]), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child is a process of its own, with an owner of its own.
      int created = 0;
      for (int i = 0; i < kNames; ++i) {
        const std::string name = tmp / ("m" + std::to_string(i));
        int err = 0;
        const int r = mboxdir_create(name.c_str(), &err);
        if (r == MBOXDIR_CREATED) ++created;
        if (r == MBOXDIR_FAILED) ::_exit(2);
      }
      const ssize_t w = ::write(pipes[p][1], &created, sizeof created);
      ::_exit(w == static_cast<ssize_t>(sizeof created) ? 0 : 3);
    }
    ::close(pipes[p][1]);
    children.push_back(pid);
  }
  int total = 0;
  for (int p = 0; p < kProcesses; ++p) {
    int status = 0;
    ASSERT_EQ(::waitpid(children[static_cast<size_t>(p)], &status, 0), children[static_cast<size_t>(p)]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    int created = 0;
    EXPECT_EQ(::read(pipes[p][0], &created, sizeof created), static_cast<ssize_t>(sizeof created));
    ::close(pipes[p][0]);
    total += created;
  }
  EXPECT_EQ(total, kNames);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    ++entries;
    EXPECT_TRUE(fs::is_directory(e.path() / "good")) << e.path();
    EXPECT_TRUE(fs::is_directory(e.path() / "spam")) << e.path();
  }
  EXPECT_EQ(entries, kNames);
}

// The owner sets this process's temporaries apart from every other's: the
// host as a file name may carry it, the process, and a random part.
TEST(MboxdirOwner, NamesThisProcessAlone) {
  const std::string owner = mboxdir_owner();
  EXPECT_EQ(owner, mboxdir_owner());
  const size_t first = owner.find('_');
  const size_t second = owner.find('_', first + 1);
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(owner.find('_', second + 1), std::string::npos);
  EXPECT_EQ(owner.substr(first + 1, second - first - 1), std::to_string(::getpid()));
  EXPECT_EQ(owner.size() - second - 1, 8u);
  EXPECT_EQ(owner.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_"),
            std::string::npos);

  // A process that ended: its pid is free (until the system reuses it).
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string host = owner.substr(0, first);
  struct row {
    std::string name;
    bool ours;
  };
  const row rows[] = {
      {".saving-" + owner + "_2026-Q", true},
      {".creating-" + owner + "_0123456789abcdef", true},
      {".saving-" + host + "_" + std::to_string(gone) + "_00000000_2026-Q", true},
      {".saving-" + host + "_" + std::to_string(::getppid()) + "_00000000_2026-Q", false},
      {".saving-" + host + "x_" + std::to_string(gone) + "_00000000_2026-Q", false},
      {".saving-elsewhere_" + std::to_string(gone) + "_00000000_2026-Q", false},
      {".saving-2026-01-01-00-00-00-000-00000000-alic", false},
      {".saving-" + host + "_x_00000000_2026-Q", false},
      {"alice", false},
      {owner, false},
  };
  for (const row& r : rows) EXPECT_EQ(mboxdir_ownedhere(r.name.c_str()), r.ours) << r.name;
  EXPECT_FALSE(mboxdir_ownedhere(nullptr));
}

TEST_F(MboxdirTest, CompleteMakesOnlyMissingFolders) {
  ASSERT_EQ(::mkdir(mbox.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((mbox + "/good").c_str(), 0700), 0);
  writefile(mbox + "/good/m", "kept");
  EXPECT_EQ(mboxdir_complete(mbox.c_str()), 1);
  EXPECT_TRUE(fs::is_directory(mbox + "/spam"));
  EXPECT_EQ(modeof(mbox + "/spam"), MBOXDIR_DIRMODE);
  EXPECT_EQ(readfile(mbox + "/good/m"), "kept");
  EXPECT_EQ(mboxdir_complete(mbox.c_str()), 0);
  EXPECT_EQ(mboxdir_complete((tmp / "nobody").c_str()), -1);
  EXPECT_EQ(mboxdir_complete(nullptr), -1);
}

// On a shared root only this host's leftovers and old ones go; another
// daemon's creation under way stays.
TEST_F(MboxdirTest, RemoveMakingWithAnAgeLeavesOthersRecentCreations) {
  const std::string root = tmp.path() + "/";
  const std::string mine = std::string(".creating-") + mboxdir_owner() + "_0000000000000001";
  const std::string others = ".creating-elsewhere_7_0badcafe_0000000000000002";
  const std::string old = ".creating-elsewhere_7_0badcafe_0000000000000003";
  for (const std::string& d : {mine, others, old}) fs::create_directories(tmp / (d + "/good"));
  fs::last_write_time(tmp / old, fs::file_time_type::clock::now() - std::chrono::hours(2));
  EXPECT_TRUE(mboxdir_removemaking(root.c_str(), mine.c_str(), 3600));
  EXPECT_FALSE(mboxdir_removemaking(root.c_str(), others.c_str(), 3600));
  EXPECT_TRUE(mboxdir_removemaking(root.c_str(), old.c_str(), 3600));
  EXPECT_TRUE(fs::exists(tmp / (others + "/good")));
  EXPECT_FALSE(fs::exists(tmp / mine));
  EXPECT_FALSE(fs::exists(tmp / old));
}

TEST_F(MboxdirTest, RemoveMakingTakesOnlyCreationLeftovers) {
  const std::string making = tmp / ".creating-bob";
  fs::create_directories(making + "/good");
  EXPECT_TRUE(mboxdir_removemaking((tmp.path() + "/").c_str(), ".creating-bob"));
  EXPECT_FALSE(fs::exists(making));
  ASSERT_EQ(mboxdir_create(mbox.c_str(), nullptr), MBOXDIR_CREATED);
  EXPECT_FALSE(mboxdir_removemaking((tmp.path() + "/").c_str(), "alice"));
  EXPECT_TRUE(fs::exists(mbox + "/good"));
  // One holding a file is not ours to take.
  fs::create_directories(making + "/spam");
  writefile(making + "/spam/x", "x");
  EXPECT_FALSE(mboxdir_removemaking((tmp.path() + "/").c_str(), ".creating-bob"));
  EXPECT_TRUE(fs::exists(making + "/spam/x"));
}

TEST(MboxdirPaths, TemporaryNames) {
  for (const char* temp : {".saving-", ".saving-2026-Q", ".creating-", ".creating-alice"}) {
    EXPECT_TRUE(mboxdir_istemp(temp)) << temp;
  }
  for (const char* plain : {"", "saving-x", ".savingx", "2026-Q", "%2Ecreating-x", ".creatingx"}) {
    EXPECT_FALSE(mboxdir_istemp(plain)) << plain;
  }
  EXPECT_FALSE(mboxdir_istemp(nullptr));
}

// A name is unique within its mailbox: a save never replaces a mail of
// either folder, and leaves no temporary when it is refused.
TEST_F(MboxdirTest, SaveNeverReplacesAMail) {
  ASSERT_EQ(mboxdir_create(mbox.c_str(), nullptr), MBOXDIR_CREATED);
  ASSERT_EQ(mboxdir_save(mbox.c_str(), 0, "Q1", "first", 5), 0);
  ASSERT_EQ(mboxdir_save(mbox.c_str(), 1, "Q2", "second", 6), 0);
  struct row {
    int spam;
    const char* file;
  };
  for (const row& r : {row{0, "Q1"}, row{1, "Q1"}, row{0, "Q2"}, row{1, "Q2"}}) {
    EXPECT_EQ(mboxdir_save(mbox.c_str(), r.spam, r.file, "clash", 5), EEXIST) << r.spam << r.file;
    EXPECT_FALSE(fs::exists(mbox + "/.saving-" + r.file));
  }
  EXPECT_EQ(readfile(mbox + "/good/Q1"), "first");
  EXPECT_EQ(readfile(mbox + "/spam/Q2"), "second");
  EXPECT_FALSE(fs::exists(mbox + "/spam/Q1"));
  EXPECT_FALSE(fs::exists(mbox + "/good/Q2"));
  // A move never lands on a mail either.
  writefile(mbox + "/good/Q2", "third");
  EXPECT_FALSE(mboxdir_move((mbox + "/good/Q2").c_str(), (mbox + "/spam/Q2").c_str()));
  EXPECT_EQ(readfile(mbox + "/spam/Q2"), "second");
}

}  // namespace
