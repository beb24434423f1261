#include "mail/analysis.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/freqdict.h"
#include "engine/mboxdir.h"
#include "engine/slot.h"
#include "engine/collection.h"
#include "lib/buffer.h"
#include "lib/buffer_scan.h"
#include "lib/modelcrc32.h"
#include "mail/mime_words.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace {

struct slot_deleter {
  void operator()(mboxslot* s) const noexcept { mboxslot_destroy(&s); }
};
using slot_ptr = std::unique_ptr<mboxslot, slot_deleter>;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Text(const bffr* b) { return std::string(b->base, bffr_size(b)); }

// A mailbox "alice" on disk with a few mails of each kind, loaded into a slot.
class AnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    std::snprintf(settings_.path, sizeof settings_.path, "%s/", tmp_.path().c_str());
    dir_ = tmp_.path() + "/alice";
    for (const char* folder : {"/good", "/spam"}) fs::create_directories(dir_ + folder);
    for (int i = 0; i < 3; ++i) {
      std::ofstream(dir_ + "/good/g" + std::to_string(i)) << "Subject: lunch\r\n\r\nlunch agenda meeting\r\n";
      std::ofstream(dir_ + "/spam/s" + std::to_string(i)) << "Subject: pills\r\n\r\ncheap pills casino\r\n";
    }
    s_.reset(mboxslot_create(&settings_));
    ASSERT_NE(s_, nullptr);
    mboxslot_load(s_.get(), "alice", 0);
    at_ = analysisplace{s_.get(), dir_.c_str(), 0.5f};
  }

  // The received mail as the connection holds it.
  bffr* Received(const std::string& text) {
    bffr* b = bffr_create(64);
    bffr_memcat(b, text.data(), static_cast<uint32_t>(text.size()));
    return b;
  }

  // A mail through every step, in information mode or revised.
  std::string Analyse(const std::string& text, bool revised, analysis* out = nullptr) {
    bffr* msg = Received(text);
    analysis a;
    EXPECT_EQ(analysis_read(&a, at_, &msg), ANALYSIS_NEW);
    analysis_score(&a, at_);
    EXPECT_EQ(analysis_name(&a, at_, &msg) & ANALYSIS_NONAMEMEMORY, 0);
    EXPECT_EQ(analysis_save(&a, at_), 0);
    from_ = a.from;
    std::string sent;
    if (revised) sent = Text(analysis_revise(&a, at_));
    analysis_countin(&a, at_);
    if (out != nullptr) {
      out->p = a.p;
      out->spam = a.spam;
      std::memcpy(out->qvid, a.qvid, sizeof a.qvid);
      out->name = a.name;
      out->from = from_;
    }
    analysis_end(&a);
    bffr_destroy(&msg);
    return sent;
  }

  // The slot's counts equal those of a fresh load of the same folders.
  void ExpectCountsOfAFreshLoad(const std::vector<std::string>& words) {
    slot_ptr fresh(mboxslot_create(&settings_));
    mboxslot_load(fresh.get(), "alice", 0);
    EXPECT_EQ(s_->good->msgcount, fresh->good->msgcount);
    EXPECT_EQ(s_->spam->msgcount, fresh->spam->msgcount);
    for (const std::string& w : words) {
      SCOPED_TRACE(w);
      EXPECT_EQ(freqdict_queryfrequency(s_->good->freqdict, w.c_str()),
                freqdict_queryfrequency(fresh->good->freqdict, w.c_str()));
      EXPECT_EQ(freqdict_queryfrequency(s_->spam->freqdict, w.c_str()),
                freqdict_queryfrequency(fresh->spam->freqdict, w.c_str()));
    }
  }

  std::string SavedPath(const analysis& a) { return dir_ + (a.spam ? "/spam/" : "/good/") + a.qvid; }

  // Every word of d with its count, in the dictionary's order.
  static std::vector<std::pair<std::string, uint32_t>> AllWords(freqdict* d) {
    std::vector<std::pair<std::string, uint32_t>> out;
    char w[DICT_WORDMAX + 1];
    for (freqdict_queryfirstword(d, w); w[0] != '\0'; freqdict_querynextword(d, w)) {
      out.emplace_back(w, freqdict_queryfrequency(d, w));
    }
    return out;
  }

  // Every count of the slot equals a fresh load's of the same folders.
  void ExpectAllCountsOfAFreshLoad() {
    slot_ptr fresh(mboxslot_create(&settings_));
    mboxslot_load(fresh.get(), "alice", 0);
    EXPECT_EQ(s_->good->msgcount, fresh->good->msgcount);
    EXPECT_EQ(s_->spam->msgcount, fresh->spam->msgcount);
    EXPECT_EQ(AllWords(s_->good->freqdict), AllWords(fresh->good->freqdict));
    EXPECT_EQ(AllWords(s_->spam->freqdict), AllWords(fresh->spam->freqdict));
  }

  countsource from_ = countsource::none;
  qvaetest::TempDir tmp_;
  enginesettings settings_;
  std::string dir_;
  slot_ptr s_;
  analysisplace at_;
};

TEST_F(AnalysisTest, AMailIsScoredNamedSavedAndCountedAsAFreshLoadCountsIt) {
  for (const bool revised : {false, true}) {
    SCOPED_TRACE(revised ? "revised" : "information");
    analysis spam, good;
    const std::string sent = Analyse("Subject: offer\r\n\r\ncheap  pills casino Xmark\r\n", revised, &spam);
    Analyse("Subject: notes\r\n\r\nlunch meeting agenda Ymark\r\n", revised, &good);
    EXPECT_EQ(spam.spam, 1);
    EXPECT_EQ(good.spam, 0);
    EXPECT_TRUE(qvid_wellformed(spam.qvid)) << spam.qvid;
    EXPECT_EQ(std::string(spam.qvid).substr(33), "alic");
    // Saved as the processor's text: blank runs shortened, no marks.
    EXPECT_EQ(ReadAll(SavedPath(spam)), "Subject: offer\r\n\r\ncheap pills casino Xmark\r\n");
    if (revised) {
      EXPECT_NE(sent.find("Subject: SPAM: offer\r\n"), std::string::npos) << sent;
      EXPECT_NE(sent.find("X-QuorvaneID: <" + std::string(spam.qvid) + ">\r\n"), std::string::npos) << sent;
    }
    // The revised reply's marks are not counted: only the saved text is.
    ExpectCountsOfAFreshLoad({"cheap", "pills", "Xmark", "Ymark", "SPAM", "X-QuorvaneID", "offer"});
  }
}

// A mail is read once where its received text and its saved text give the
// same words, and read again where they may not: either way its count is
// what a fresh load of the saved file counts, and its name's checksum
// covers the received text with the NULs a run of the tokenizer appends.
TEST_F(AnalysisTest, ReceivedShapesAreCountedAsTheirSavedFilesAndNamedByTheirText) {
  const std::string longrun(300, 'q');
  const struct {
    const char* name;
    std::string text;
    bool readonce;
  } cases[] = {
      {"CR LF lines", "Subject: notes\r\n\r\nlunch meeting agenda\r\n", true},
      {"LF lines, blank runs, tabs, trailing blanks",
       "Subject:   lunch\t\tnotes  \n\nlunch   meeting\tagenda \t\nnext\n", true},
      {"a lone CR and no line end at the end", "Subject: x\r\n\r\npills\rcasino cheap", true},
      {"a run longer than a word", "Subject: r\r\n\r\n" + longrun + " cheap\r\n", true},
      {"8-bit bytes and word characters", "Subject: \xe9t\xe9\r\n\r\nit's $5 off-line\r\n", true},
      {"a NUL inside a line", std::string("Subject: n\r\n\r\nlunch\0hidden words\r\ncheap\r\n", 42), false},
      {"nothing but a line end", "\r\n", true},
  };
  for (const auto& c : cases) {
    for (const bool revised : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (revised ? ", revised" : ", information"));
      analysis a;
      Analyse(c.text, revised, &a);
      EXPECT_EQ(from_ == countsource::words, c.readonce);
      ExpectAllCountsOfAFreshLoad();
      // The checksum: the text as received, run through the tokenizer.
      bffr* run = Received(c.text);
      bffr_reset(run);
      getatoken_pass(run);
      EXPECT_EQ(a.name.crc, bffr_crc32(run));
      bffr_destroy(&run);
    }
  }
}

// A word source that splits at blanks and line ends and reads "%0" as a
// NUL byte, as a decoding source can make one.
void PercentSource(const void*, const char* text, std::size_t size, wordsink sink, void* context) noexcept {
  std::string word;
  auto flush = [&] {
    if (!word.empty()) sink(context, word.data(), word.size());
    word.clear();
  };
  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') {
      flush();
    } else if (c == '%' && i + 1 < size && text[i + 1] == '0') {
      word += '\0';
      ++i;
    } else {
      word += c;
    }
  }
  flush();
}

// A mailbox that reads mails as mail scores the text it keeps: the score
// is that of the saved file against the mailbox as it stood, the words
// scored are the words counted (read once), and the counts are a fresh
// load's -- also where the received text reads otherwise than the saved
// one (a NUL ends its line in the saved text).  A word holding a NUL,
// which scoring and counting take differently, sends the count back to
// the text.
TEST_F(AnalysisTest, AMailboxReadingMailAsMailScoresAndCountsTheTextItKeeps) {
  static constexpr char kHidden[] = "Subject: n\n\nlunch agenda\0 cheap pills casino\nmeeting\n";
  const std::string hidden(kHidden, sizeof kHidden - 1);
  const struct {
    const char* name;
    wordsource source;
    std::string text;
    bool readonce;
  } cases[] = {
      {"plain text, LF lines and blank runs", mimewords_source,
       "Subject:  lunch   notes\n\nlunch  meeting \nagenda\n", true},
      {"quoted-printable with a soft break after blanks", mimewords_source,
       "Subject: q\nMIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n"
       "Content-Transfer-Encoding: quoted-printable\n\ncheap pi=  \nlls cas=\nino\n",
       true},
      {"multipart with a blank after a delimiter", mimewords_source,
       "Subject: m\nMIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"b\"\n\n"
       "--b \nContent-Type: text/plain\n\ncheap pills\n--b\nContent-Type: text/html\n\n"
       "<p>casino  <a href=\"http://x.example/\">go</a></p>\n--b--  \n",
       true},
      {"a NUL the saved text ends its line at", mimewords_source, hidden, true},
      {"a word holding a NUL", PercentSource, "Subject: p\n\ncheap%0pills lunch\n", false},
  };
  for (const auto& c : cases) {
    for (const bool revised : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (revised ? ", revised" : ", information"));
      settings_.words = c.source;
      s_.reset(mboxslot_create(&settings_));
      mboxslot_load(s_.get(), "alice", 0);
      at_.mbox = s_.get();
      slot_ptr before(mboxslot_create(&settings_));
      mboxslot_load(before.get(), "alice", 0);

      analysis a;
      Analyse(c.text, revised, &a);
      EXPECT_EQ(from_ == countsource::words, c.readonce);
      ExpectAllCountsOfAFreshLoad();
      bffr* saved = Received(ReadAll(SavedPath(a)));
      bffr_reset(saved);
      EXPECT_EQ(a.p, mboxslot_calculatespamprobability(before.get(), saved, getatoken));
      bffr_destroy(&saved);
    }
  }
}

TEST_F(AnalysisTest, AReturnedMailCorrectsItsSavedCopyAndStaleMarksGo) {
  analysis first;
  const std::string sent = Analyse("Subject: notes\r\n\r\nlunch meeting agenda\r\n", true, &first);
  ASSERT_EQ(first.spam, 0);
  ASSERT_TRUE(fs::exists(SavedPath(first)));

  // Returned as it was sent: its saved copy moves to spam.
  bffr* msg = Received(sent);
  analysis back;
  EXPECT_EQ(analysis_read(&back, at_, &msg), ANALYSIS_CORRECTED);
  EXPECT_STREQ(back.fwdqvid, first.qvid);
  analysis_end(&back);
  bffr_destroy(&msg);
  EXPECT_FALSE(fs::exists(dir_ + "/good/" + first.qvid));
  EXPECT_TRUE(fs::exists(dir_ + "/spam/" + first.qvid));
  ExpectCountsOfAFreshLoad({"lunch", "meeting", "agenda"});

  // Marks that name no saved mail are taken off before it is judged.
  std::string stale = sent;
  const std::string id = first.qvid;
  stale.replace(stale.find(id), id.size(), "2000-01-01-00-00-00-000-00000000-none");
  msg = Received(stale);
  analysis again;
  EXPECT_EQ(analysis_read(&again, at_, &msg), ANALYSIS_NEW);
  EXPECT_TRUE(again.marked);
  EXPECT_EQ(Text(msg).find("X-Quorvane"), std::string::npos) << Text(msg);
  analysis_end(&again);
  bffr_destroy(&msg);
}

TEST_F(AnalysisTest, TheSameTextWithinAMillisecondTakesTheNextName) {
  bffr* msg = Received("Subject: twice\r\n\r\nsame text\r\n");
  analysis a;
  ASSERT_EQ(analysis_read(&a, at_, &msg), ANALYSIS_NEW);
  analysis_score(&a, at_);
  analysis_name(&a, at_, &msg);
  const qvidname name = a.name;
  ASSERT_EQ(analysis_save(&a, at_), 0);
  const std::string firstname = a.qvid;
  analysis_countin(&a, at_);
  analysis_end(&a);

  // A second analysis named at the very same moment.
  bffr_clear(msg);
  bffr_memcat(msg, "Subject: twice\r\n\r\nsame text\r\n", 29);
  analysis b;
  ASSERT_EQ(analysis_read(&b, at_, &msg), ANALYSIS_NEW);
  analysis_score(&b, at_);
  analysis_name(&b, at_, &msg);
  b.name = name;
  qvid_format(b.name, "alice", b.qvid);
  ASSERT_EQ(std::string(b.qvid), firstname);
  ASSERT_EQ(analysis_save(&b, at_), 0);
  EXPECT_NE(std::string(b.qvid), firstname);
  qvidname next = name;
  qvid_next(&next);
  char expected[QVID_SIZE];
  qvid_format(next, "alice", expected);
  EXPECT_STREQ(b.qvid, expected);
  analysis_countin(&b, at_);
  analysis_end(&b);
  bffr_destroy(&msg);
  EXPECT_TRUE(fs::exists(dir_ + "/good/" + firstname) || fs::exists(dir_ + "/spam/" + firstname));
  EXPECT_TRUE(fs::exists(dir_ + "/good/" + expected) || fs::exists(dir_ + "/spam/" + expected));
  ExpectCountsOfAFreshLoad({"same", "text", "twice"});
}

TEST_F(AnalysisTest, ALargeMailIsCountedFromItsFileAndItsBufferGivenBack) {
  std::string large = "Subject: large\r\n\r\n";
  for (int i = 0; large.size() < ANALYSIS_LARGEMAIL + 1000; ++i) {
    large += "lunch word" + std::to_string(i % 5000) + " agenda\r\n";
  }
  bffr* msg = Received(large);
  const bffr* received = msg;
  analysis a;
  ASSERT_EQ(analysis_read(&a, at_, &msg), ANALYSIS_NEW);
  analysis_score(&a, at_);
  EXPECT_TRUE(a.large);
  EXPECT_EQ(a.mp, nullptr) << "scored without its processor beside it";
  ASSERT_EQ(analysis_name(&a, at_, &msg), 0);
  EXPECT_NE(msg, received) << "the large buffer was not given back";
  EXPECT_LT(msg->capacity, 1u << 16);
  ASSERT_EQ(analysis_save(&a, at_), 0);
  EXPECT_EQ(a.from, countsource::file);
  EXPECT_EQ(ReadAll(SavedPath(a)).size(), large.size());
  analysis_countin(&a, at_);
  analysis_end(&a);
  bffr_destroy(&msg);
  ExpectCountsOfAFreshLoad({"lunch", "agenda", "word17", "word4999"});
}

}  // namespace
