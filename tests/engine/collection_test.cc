#include "engine/collection.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/buffer_scan.h"
#include "lib/filesequencer.h"

namespace {

namespace fs = std::filesystem;

using counts = std::map<std::string, uint32_t>;

// Every word and count of a dictionary, through its own iteration.
counts contents(freqdict* d) {
  counts out;
  char w[DICT_WORDMAX + 1];
  for (freqdict_queryfirstword(d, w); w[0] != 0; freqdict_querynextword(d, w))
    out[w] = freqdict_queryfrequency(d, w);
  return out;
}

// A scratch directory tree that is removed afterwards.
class MailcollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qvae-mailcoll-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    c = mailcoll_create();
    ASSERT_NE(c, nullptr);
  }
  void TearDown() override {
    mailcoll_destroy(&c);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Writes text into root/rel (parents made) and returns the full path.
  std::string write(const std::string& rel, const std::string& text) {
    const fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // Regular files of a folder in the directory's listing order.
  static std::vector<std::string> listing(const std::string& folder) {
    std::vector<std::string> out;
    fileseq* s = fileseq_create();
    char name[256];
    for (int more = fileseq_firstfile(s, folder.c_str(), name); more == 1; more = fileseq_nextfile(s, name))
      out.emplace_back(name);
    fileseq_destroy(&s);
    return out;
  }

  std::string root;
  mailcoll* c = nullptr;
};

TEST_F(MailcollTest, CountsOccurrencesOrMessagesByItsMode) {
  const std::string path = write("m1", "buy buy now\r\n");
  const struct {
    int counting;
    uint32_t buy, now;
    int32_t msgcount;
  } cases[] = {
      {MAILCOLL_OCCURRENCES, 2, 1, 1},
      {MAILCOLL_MESSAGES, 1, 1, 1},
      {7, 0, 0, 0},  // no such method: read, nothing counted
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.counting);
    mailcoll* m = mailcoll_create(k.counting);
    ASSERT_NE(m, nullptr);
    mailcoll_loadmessage(m, getatoken, path.c_str());
    EXPECT_EQ(freqdict_queryfrequency(m->freqdict, "buy"), k.buy);
    EXPECT_EQ(freqdict_queryfrequency(m->freqdict, "now"), k.now);
    EXPECT_EQ(m->msgcount, k.msgcount);
    mailcoll_destroy(&m);
    EXPECT_EQ(m, nullptr);
  }
}

// Words from a source: every whole text goes to it, the tokenizer is not
// used, and the counting mode applies as to the tokenizer's words.
void twoandone(const void* arg, const char* text, std::size_t size, wordsink sink, void* context) {
  *static_cast<std::string*>(const_cast<void*>(arg)) = std::string(text, size);
  sink(context, "two", 3);
  sink(context, "one", 3);
  sink(context, "two", 3);
}

TEST_F(MailcollTest, AWordSourceCutsTheWholeText) {
  const std::string path = write("m", "plain words\r\n");
  std::string seen;
  enginesettings settings;
  settings.words = twoandone;
  settings.wordsarg = &seen;
  for (int counting : {MAILCOLL_OCCURRENCES, MAILCOLL_MESSAGES}) {
    SCOPED_TRACE(counting);
    mailcoll* m = mailcoll_create(counting, &settings);
    ASSERT_NE(m, nullptr);
    mailcoll_loadmessage(m, getatoken, path.c_str());
    EXPECT_EQ(seen, "plain words\r\n");
    EXPECT_EQ(contents(m->freqdict),
              (counts{{"one", 1}, {"two", counting == MAILCOLL_OCCURRENCES ? 2u : 1u}}));
    EXPECT_EQ(m->msgcount, 1);
    mailcoll_unloadmessage(m, getatoken, path.c_str());
    EXPECT_TRUE(contents(m->freqdict).empty());
    EXPECT_EQ(m->msgcount, 0);
    mailcoll_destroy(&m);
  }
}

// A source's word is counted as the dictionaries take a C string: up to
// its first NUL, at most 256 bytes; nothing when that leaves it empty.
void awkwardwords(const void*, const char*, std::size_t, wordsink sink, void* context) {
  const std::string longword(300, 'L');
  sink(context, "ab\0cd", 5);
  sink(context, "ab", 2);
  sink(context, "\0ab", 3);
  sink(context, "", 0);
  sink(context, longword.data(), longword.size());
  sink(context, longword.data(), 256);
}

TEST_F(MailcollTest, SourceWordsEndAtTheirFirstNulAndAtTheLongestWord) {
  const std::string path = write("m", "x\r\n");
  enginesettings settings;
  settings.words = awkwardwords;
  for (int counting : {MAILCOLL_OCCURRENCES, MAILCOLL_MESSAGES}) {
    SCOPED_TRACE(counting);
    mailcoll* m = mailcoll_create(counting, &settings);
    ASSERT_NE(m, nullptr);
    mailcoll_loadmessage(m, getatoken, path.c_str());
    const uint32_t twice = counting == MAILCOLL_OCCURRENCES ? 2u : 1u;
    EXPECT_EQ(contents(m->freqdict), (counts{{"ab", twice}, {std::string(256, 'L'), twice}}));
    mailcoll_unloadmessage(m, getatoken, path.c_str());
    EXPECT_TRUE(contents(m->freqdict).empty());
    mailcoll_destroy(&m);
  }
}

TEST_F(MailcollTest, UnloadingRestoresEveryCount) {
  const std::string a = write("a", "Subject: cheap pills\r\n\r\ncheap cheap PILLS now, now!\r\n");
  const std::string b = write("b", "Subject: lunch\r\n\r\nlunch now? cheap place\r\n");
  for (int counting : {MAILCOLL_OCCURRENCES, MAILCOLL_MESSAGES}) {
    SCOPED_TRACE(counting);
    mailcoll* only = mailcoll_create(counting);
    mailcoll_loadmessage(only, getatoken, b.c_str());

    mailcoll* m = mailcoll_create(counting);
    mailcoll_loadmessage(m, getatoken, a.c_str());
    mailcoll_loadmessage(m, getatoken, b.c_str());
    EXPECT_EQ(m->msgcount, 2);
    mailcoll_unloadmessage(m, getatoken, a.c_str());
    EXPECT_EQ(m->msgcount, 1);
    EXPECT_EQ(contents(m->freqdict), contents(only->freqdict));
    EXPECT_EQ(m->freqdict->nodecount, only->freqdict->nodecount) << "words of a alone are pruned";
    EXPECT_EQ(m->freqdict->totalcount, only->freqdict->totalcount);

    mailcoll_unloadmessage(m, getatoken, b.c_str());
    EXPECT_EQ(m->msgcount, 0);
    EXPECT_EQ(m->freqdict->root, nullptr);
    EXPECT_EQ(m->freqdict->wordcount, 0u);
    EXPECT_EQ(m->freqdict->totalcount, 0u);
    EXPECT_EQ(m->freqdict->nodecount, 0u);
    mailcoll_destroy(&m);
    mailcoll_destroy(&only);
  }
}

TEST_F(MailcollTest, LongestWordsAreCountedWhole) {
  // 256 letters make one word; a run of 300 makes one of 256 and, with the
  // 257th letter dropped, one of 43.
  const std::string w256(256, 'w');
  const std::string run300 = std::string(256, 'r') + "X" + std::string(43, 's');
  const std::string path = write("long", w256 + " " + run300 + "\r\n");
  for (int counting : {MAILCOLL_OCCURRENCES, MAILCOLL_MESSAGES}) {
    SCOPED_TRACE(counting);
    mailcoll* m = mailcoll_create(counting);
    mailcoll_loadmessage(m, getatoken, path.c_str());
    EXPECT_EQ(contents(m->freqdict),
              (counts{{std::string(43, 's'), 1}, {std::string(256, 'r'), 1}, {w256, 1}}));
    mailcoll_unloadmessage(m, getatoken, path.c_str());
    EXPECT_EQ(m->freqdict->root, nullptr);
    mailcoll_destroy(&m);
  }
}

TEST_F(MailcollTest, TextInMemoryCountsAsItsSavedFile) {
  // Texts whose end, NUL bytes, long runs or 8-bit bytes could make a copy
  // in memory tokenize differently from the file read back.
  const std::string texts[] = {
      "",
      "Subject: hi\r\n\r\nbuy buy now\r\n",
      "no line end at all, last word at the very end",
      std::string("nul\0inside\0\0words x\0", 20),
      std::string(300, 'r') + " " + std::string(256, 'w') + "\r\n",
      "8-bit \xe4\xf6\xfc \xff\xfe words \x80x\r\n.\r\n",
      std::string(5000, 'a') + " tail",  // beyond one work block
  };
  for (int counting : {MAILCOLL_OCCURRENCES, MAILCOLL_MESSAGES}) {
    mailcoll* fromfile = mailcoll_create(counting);
    mailcoll* frommemory = mailcoll_create(counting);
    ASSERT_NE(fromfile, nullptr);
    ASSERT_NE(frommemory, nullptr);
    int i = 0;
    for (const std::string& t : texts) {
      SCOPED_TRACE(testing::Message() << "counting " << counting << " text " << i);
      const std::string path = write("t" + std::to_string(i++), t);
      mailcoll_loadmessage(fromfile, getatoken, path.c_str());

      bffr* text = bffr_create(16);
      ASSERT_NE(text, nullptr);
      for (char ch : t) {
        bffr_seekend(text);
        bffr_nextstor(text, ch);
      }
      // A cursor left anywhere: the text is still read from its first byte.
      if (!t.empty()) bffr_goto(text, static_cast<int>(t.size() / 2));
      const int cursor = bffr_pos(text);
      EXPECT_EQ(mailcoll_loadtext(frommemory, getatoken, text), 1);
      EXPECT_EQ(std::string(text->base, bffr_size(text)), t) << "the text is left alone";
      EXPECT_EQ(bffr_pos(text), cursor);
      bffr_destroy(&text);

      EXPECT_EQ(frommemory->msgcount, fromfile->msgcount);
      EXPECT_EQ(contents(frommemory->freqdict), contents(fromfile->freqdict));
      EXPECT_EQ(frommemory->freqdict->totalcount, fromfile->freqdict->totalcount);
    }
    EXPECT_EQ(frommemory->msgcount, 7);
    mailcoll_destroy(&fromfile);
    mailcoll_destroy(&frommemory);
  }
  EXPECT_EQ(mailcoll_loadtext(nullptr, getatoken, nullptr), 0);
  EXPECT_EQ(mailcoll_loadtext(c, getatoken, nullptr), 0);
  EXPECT_EQ(c->msgcount, 0);
}

TEST_F(MailcollTest, MissingFileSaysSoWithItsPath) {
  const std::string path = root + "/nothere";
  testing::internal::CaptureStderr();
  mailcoll_loadmessage(c, getatoken, path.c_str());
  mailcoll_unloadmessage(c, getatoken, path.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "could not open " + path + "\ncould not open " + path + "\n");
  EXPECT_EQ(c->msgcount, 0);
  EXPECT_EQ(c->freqdict->root, nullptr);
}

TEST_F(MailcollTest, MissingOrEmptyFolderLeavesTheCollectionAlone) {
  mailcoll_loadmessage(c, getatoken, write("keep", "kept words").c_str());
  fs::create_directories(root + "/box/empty/sub");  // a subdirectory is no message
  for (const std::string& folder : {root + "/box/missing/", root + "/box/empty/"}) {
    SCOPED_TRACE(folder);
    testing::internal::CaptureStderr();
    mailcoll_loadmessages(c, getatoken, folder.c_str(), 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "loadmessages: can't open or no files found in " + folder + "\n");
    EXPECT_EQ(c->msgcount, 1);
    EXPECT_EQ(contents(c->freqdict), (counts{{"kept", 1}, {"words", 1}}));
  }
}

// Seven mails in a folder with quota 5.  The first file of the listing goes
// to the same folder of "common", the second is removed, five are counted;
// in a folder of "common" itself the first two are removed.
TEST_F(MailcollTest, QuotaTrimsTheSurplus) {
  // A mailbox root reached through a symbolic link: "common" must still be
  // recognised as itself.
  fs::create_directories(root + "/real");
  fs::create_directory_symlink(root + "/real", root + "/link");
  const struct {
    const char* box;  // mailbox whose folder is loaded
    const char* via;  // how the root is named in the folder path
    bool intocommon;  // the first surplus file lands in common/good
  } cases[] = {
      {"alice", "real", true},
      {"common", "real", false},
      {"common", "link", false},
      {"bob", "link", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.box) + " via " + k.via);
    fs::remove_all(root + "/real");
    fs::create_directories(root + "/real/common/good");
    const std::string folder = root + "/" + k.via + "/" + k.box + "/good/";
    for (int i = 0; i < 7; ++i) {
      write(std::string("real/") + k.box + "/good/mail" + std::to_string(i),
            "word" + std::to_string(i) + " all\n");
    }
    fs::create_directories(root + "/real/" + k.box + "/good/subfolder");
    const std::vector<std::string> before = listing(folder);
    ASSERT_EQ(before.size(), 7u);

    mailcoll* m = mailcoll_create();
    mailcoll_loadmessages(m, getatoken, folder.c_str(), 5);

    const std::vector<std::string> after = listing(folder);
    const std::vector<std::string> kept(before.begin() + 2, before.end());
    EXPECT_EQ(std::set<std::string>(after.begin(), after.end()),
              std::set<std::string>(kept.begin(), kept.end()));
    EXPECT_EQ(m->msgcount, 5);
    EXPECT_EQ(freqdict_queryfrequency(m->freqdict, "all"), 5u);
    for (const std::string& name : kept) {
      const std::string word = "word" + name.substr(4);
      EXPECT_EQ(freqdict_queryfrequency(m->freqdict, word.c_str()), 1u) << word;
    }
    const std::vector<std::string> common = listing(root + "/real/common/good/");
    if (k.intocommon) {
      EXPECT_EQ(common, std::vector<std::string>{before[0]}) << "moved under its own name";
      std::ifstream moved(root + "/real/common/good/" + before[0]);
      std::string text((std::istreambuf_iterator<char>(moved)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "word" + before[0].substr(4) + " all\n");
    } else {
      EXPECT_EQ(common.size(), 5u);
    }
    mailcoll_destroy(&m);
  }
}

// KEEPNEWEST: a folder keeps its newest mails by age, the time in a saved
// mail's name before the file's own time; the older leave as a quota's
// surplus does (the oldest into common, removed in common itself), after
// the quota has taken its surplus by listing order.
TEST_F(MailcollTest, KeepNewestKeepsTheYoungestByTheirNamesOrFileTimes) {
  // Names with a time (written now, so their file times say nothing) and
  // plain names whose file times are set; ages in order, oldest first.
  struct Mail {
    std::string name;
    time_t filetime;  // 0: left as written
  };
  const std::vector<Mail> byage = {
      {"x-oldest", 1772000000},  // 2026-02-25
      {"2026-03-01-10-00-00-000-AAAAAAAA-alic", 0},
      {"2026-03-01-10-00-00-001-BBBBBBBB-alic", 0},  // a millisecond later
      {"2026-03-03-09-30-00-000-CCCCCCCC-alic", 0},
      {"x-newest", 1900000000},  // 2030
  };
  const struct {
    const char* box;
    int quota, keep;
  } cases[] = {
      {"alice", 0, 3}, {"alice", 0, 5}, {"alice", 0, 1}, {"common", 0, 2}, {"alice", 4, 2}, {"alice", 2, 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.box) + " quota " + std::to_string(k.quota) + " keep " +
                 std::to_string(k.keep));
    fs::remove_all(root + "/alice");
    fs::remove_all(root + "/common");
    fs::create_directories(root + "/common/good");
    const std::string folder = root + "/" + k.box + "/good/";
    for (size_t i = 0; i < byage.size(); ++i) {
      const std::string path =
          write(std::string(k.box) + "/good/" + byage[i].name, "w" + std::to_string(i) + "\n");
      if (byage[i].filetime != 0) {
        const timespec times[2] = {{byage[i].filetime, 0}, {byage[i].filetime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      }
    }
    // What stays: the quota takes the first of the listing beyond it, the
    // newest limit then the oldest of the rest.
    const std::vector<std::string> listed = listing(folder);
    std::vector<std::string> quotaleft;
    std::vector<std::string> intocommon;
    const size_t surplus =
        k.quota > 0 && listed.size() > static_cast<size_t>(k.quota) ? listed.size() - k.quota : 0;
    for (size_t i = 0; i < listed.size(); ++i) (i < surplus ? intocommon : quotaleft).push_back(listed[i]);
    if (intocommon.size() > 1) intocommon.resize(1);
    std::vector<std::string> kept;
    std::vector<std::string> old;
    for (const Mail& m : byage) {
      if (std::find(quotaleft.begin(), quotaleft.end(), m.name) != quotaleft.end()) old.push_back(m.name);
    }
    const size_t leaving = old.size() > static_cast<size_t>(k.keep) ? old.size() - k.keep : 0;
    if (leaving > 0) intocommon.push_back(old[0]);
    kept.assign(old.begin() + static_cast<long>(leaving), old.end());

    mailcoll* m = mailcoll_create();
    mailcoll_loadfolder(m, getatoken, folder.c_str(), k.quota, k.keep, nullptr, nullptr);
    const std::vector<std::string> after = listing(folder);
    EXPECT_EQ(std::set<std::string>(after.begin(), after.end()),
              std::set<std::string>(kept.begin(), kept.end()));
    EXPECT_EQ(m->msgcount, static_cast<int32_t>(kept.size()));
    for (size_t i = 0; i < byage.size(); ++i) {
      const bool stays = std::find(kept.begin(), kept.end(), byage[i].name) != kept.end();
      EXPECT_EQ(freqdict_queryfrequency(m->freqdict, ("w" + std::to_string(i)).c_str()), stays ? 1u : 0u)
          << i;
    }
    const std::vector<std::string> common = listing(root + "/common/good/");
    if (std::string(k.box) == "common") {
      EXPECT_EQ(common.size(), kept.size()) << "in common itself the old ones are removed";
    } else {
      EXPECT_EQ(std::set<std::string>(common.begin(), common.end()),
                std::set<std::string>(intocommon.begin(), intocommon.end()));
    }
    mailcoll_destroy(&m);
  }
}

TEST_F(MailcollTest, AMailsAgeIsTheTimeInItsNameElseItsFileTime) {
  const std::string folder = root + "/f/";
  const std::string plain = write("f/plain", "x\n");
  const timespec times[2] = {{1800000000, 250000000}, {1800000000, 250000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, plain.c_str(), times, 0), 0);
  write("f/2026-12-12-17-05-09-123-CBF43926-alic", "y\n");
  write("f/2026-12-12-17-05-0x-123-CBF43926-alic", "z\n");
  tm local{};
  local.tm_year = 126;
  local.tm_mon = 11;
  local.tm_mday = 12;
  local.tm_hour = 17;
  local.tm_min = 5;
  local.tm_sec = 9;
  local.tm_isdst = -1;
  const long long named = static_cast<long long>(std::mktime(&local)) * 1000 + 123;
  EXPECT_EQ(mailcoll_mailage(folder.c_str(), "2026-12-12-17-05-09-123-CBF43926-alic"), named);
  EXPECT_EQ(mailcoll_mailage(folder.c_str(), "plain"), 1800000000250LL);
  // Not a QVID's form: the file's own time, which is about now.
  const long long now = static_cast<long long>(std::time(nullptr)) * 1000;
  EXPECT_NEAR(static_cast<double>(mailcoll_mailage(folder.c_str(), "2026-12-12-17-05-0x-123-CBF43926-alic")),
              static_cast<double>(now), 120000.0);
  EXPECT_EQ(mailcoll_mailage(folder.c_str(), "absent"), -1);
  EXPECT_EQ(mailcoll_mailage(nullptr, "plain"), -1);
}

// A save's temporary inside a folder is no mail, wherever it falls in the
// listing: neither counted nor reckoned against the quota nor moved.
TEST_F(MailcollTest, TemporariesAreNeverCounted) {
  fs::create_directories(root + "/common/good");
  for (int i = 0; i < 3; ++i) write("dave/good/m" + std::to_string(i), "kept words\n");
  for (const char* t : {".saving-a", ".saving-2026-Q", ".creating-x"}) {
    write(std::string("dave/good/") + t, "half written\n");
  }
  const std::string folder = root + "/dave/good/";
  for (int quota : {0, 3}) {
    SCOPED_TRACE(quota);
    mailcoll* m = mailcoll_create();
    mailcoll_loadmessages(m, getatoken, folder.c_str(), quota);
    EXPECT_EQ(m->msgcount, 3);
    EXPECT_EQ(freqdict_queryfrequency(m->freqdict, "half"), 0u);
    EXPECT_EQ(listing(folder).size(), 6u);
    EXPECT_TRUE(listing(root + "/common/good/").empty());
    mailcoll_destroy(&m);
  }
  // A folder holding only temporaries holds no mail.
  write("erin/spam/.saving-b", "half\n");
  mailcoll* m = mailcoll_create();
  testing::internal::CaptureStderr();
  mailcoll_loadmessages(m, getatoken, (root + "/erin/spam/").c_str(), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no files found"), std::string::npos);
  EXPECT_EQ(m->msgcount, 0);
  mailcoll_destroy(&m);
}

TEST_F(MailcollTest, NoQuotaOrRoomEnoughKeepsEveryFile) {
  fs::create_directories(root + "/common/spam");
  for (int i = 0; i < 7; ++i) write("carol/spam/m" + std::to_string(i), "spam words\n");
  const std::string folder = root + "/carol/spam/";
  for (int quota : {0, -3, 7, 100}) {
    SCOPED_TRACE(quota);
    mailcoll* m = mailcoll_create(MAILCOLL_MESSAGES);
    mailcoll_loadmessages(m, getatoken, folder.c_str(), quota);
    EXPECT_EQ(m->msgcount, 7);
    EXPECT_EQ(freqdict_queryfrequency(m->freqdict, "spam"), 7u);
    EXPECT_EQ(listing(folder).size(), 7u);
    EXPECT_TRUE(listing(root + "/common/spam/").empty());
    mailcoll_destroy(&m);
  }
}

// Enough distinct words that the folder load lays its trie out anew while
// it runs: the counts must be those of loading the files one by one.
TEST_F(MailcollTest, LargeFolderCountsAsItsFilesOneByOne) {
  std::vector<std::string> paths;
  for (int f = 0; f < 30; ++f) {
    std::string text;
    for (int k = 0; k < 400; ++k) text += "w" + std::to_string((f * 7919 + k * 104729) % 20011) + " common\n";
    paths.push_back(write("big/good/m" + std::to_string(f), text));
  }
  for (int counting : {MAILCOLL_OCCURRENCES, MAILCOLL_MESSAGES}) {
    SCOPED_TRACE(counting);
    mailcoll* folder = mailcoll_create(counting);
    mailcoll* single = mailcoll_create(counting);
    mailcoll_loadmessages(folder, getatoken, (root + "/big/good/").c_str(), 0);
    for (const std::string& p : paths) mailcoll_loadmessage(single, getatoken, p.c_str());
    EXPECT_GT(folder->freqdict->nodecount, 8192u);
    EXPECT_EQ(folder->msgcount, 30);
    EXPECT_EQ(contents(folder->freqdict), contents(single->freqdict));
    EXPECT_EQ(folder->freqdict->nodecount, single->freqdict->nodecount);
    for (const std::string& p : paths) mailcoll_unloadmessage(folder, getatoken, p.c_str());
    EXPECT_EQ(folder->freqdict->root, nullptr);
    EXPECT_EQ(folder->msgcount, 0);
    mailcoll_destroy(&folder);
    mailcoll_destroy(&single);
  }
}

TEST_F(MailcollTest, SetMsgcountAndNullCollections) {
  mailcoll_setmsgcount(c, 42);
  EXPECT_EQ(c->msgcount, 42);
  mailcoll_setmsgcount(nullptr, 1);
  mailcoll_loadmessage(nullptr, getatoken, "x");
  mailcoll_loadmessages(nullptr, getatoken, "x/", 1);
  mailcoll* none = nullptr;
  mailcoll_destroy(&none);
  mailcoll_destroy(nullptr);
}

}  // namespace
