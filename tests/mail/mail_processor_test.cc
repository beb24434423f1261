/*
 * Tests the mail processor: loading raw bytes into a CR LF text with a header index, looking up
 * and editing fields, opening and cutting raw gaps, and adding, reading back and removing the
 * verdict marks. Most tests load a text through load(), act on the processor, compare the
 * resulting text, and then run expect_index_matches_text, because every edit cuts bytes by the
 * positions the header records hold. Random texts are checked against reference_text and
 * reference_unfolded, which restate the loading and unfolding rules in plain loops. A final test
 * runs the tag round trip over a sample corpus when one is found beside the repository.
 */
#include "mail/mail_processor.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/owners.h"

namespace {

// A buffer holding exactly the bytes of s (NULs included).
bffr_ptr make_buffer(const std::string& s) {
  // The loop walks the std::string by its size, so embedded NULs are stored like any other byte.
  // Several loading cases depend on a NUL reaching the loader.
  bffr_ptr b(bffr_create(64));
  for (char c : s) bffr_nextstor(b.get(), c);
  return b;
}

// Loads into a new processor and expects mailproc_loadmail to return 1 for every input, empty text
// included. The tests then read the processor's own mail buffer, not src.
mailproc_ptr load(const std::string& text) {
  mailproc_ptr mp(mailproc_create());
  bffr_ptr src = make_buffer(text);
  // EXPECT and not ASSERT: gtest's ASSERT macros can only be used in functions returning void.
  EXPECT_EQ(mailproc_loadmail(mp.get(), src.get()), 1);
  return mp;
}

// Built from base and bffr_size, so NULs inside the text are kept in the returned string.
std::string text_of(const mailproc* mp) { return std::string(mp->mail->base, bffr_size(mp->mail)); }

std::string str(const bffr* b) { return std::string(b->base, bffr_size(b)); }

// Shows CR and LF so that failing texts can be read.
std::string visible(const std::string& s) {
  std::string out;
  // Each control byte becomes a two-character escape, so failing comparisons of CR LF texts print
  // readably in gtest output.
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

// The header list must be an exact index into the text: every record's
// name, colon, blank and raw value stand at its positions, and the value is
// one stretch of the text.  Edits cut bytes by these positions.
void expect_index_matches_text(const mailproc* mp) {
  // The view spans bffr_size bytes, so a NUL inside the text is an ordinary byte for every check
  // below.
  const std::string_view text(mp->mail->base, bffr_size(mp->mail));
  ASSERT_GE(mp->nheaders, 0);
  ASSERT_LE(mp->nheaders, MAILPROC_MAXHEADERS);
  // Slots past nheaders must be null, so a shrinking rebuild or a clear may not leave stale
  // records in the table.
  for (int i = mp->nheaders; i < MAILPROC_MAXHEADERS; ++i) EXPECT_EQ(mp->headers[i], nullptr);
  for (int i = 0; i < mp->nheaders; ++i) {
    const header* h = mp->headers[i];
    ASSERT_NE(h, nullptr);
    const std::string_view name(h->name->base, bffr_size(h->name));
    const std::string_view value(h->value->base, bffr_size(h->value));
    ASSERT_GE(h->linestart, 0);
    ASSERT_EQ(h->namelen, static_cast<int>(name.size()));
    // ": " before a value, a bare ":" before a line end.
    const size_t sep = static_cast<size_t>(h->valstart - h->linestart - h->namelen);
    ASSERT_TRUE(sep == 2 || sep == 1) << "header " << i;
    ASSERT_EQ(h->vallen, static_cast<int>(value.size()));
    ASSERT_LE(static_cast<size_t>(h->valstart + h->vallen), text.size());
    // The record is exact when the name stands at linestart, the separator follows (": " cut to
    // sep bytes, a lone ":" when sep is 1), a CR LF stands at valstart for a bare colon, and the
    // value's vallen bytes stand at valstart. The value carries its own line ends and continuation
    // lines.
    const bool exact = text.substr(h->linestart, h->namelen) == name &&
                       text.substr(h->linestart + h->namelen, sep) == std::string_view(": ", sep) &&
                       (sep == 2 || text.substr(h->valstart, 2) == "\r\n") &&
                       text.substr(h->valstart, h->vallen) == value;
    EXPECT_TRUE(exact) << "header " << i << " " << name << ": value " << visible(std::string(value))
                       << " text "
                       << visible(std::string(text.substr(h->linestart, h->namelen + 2 + h->vallen)));
    // Records must follow the text's order without overlap, so cutting one record's bytes never
    // touches another's.
    if (i > 0) {
      EXPECT_GE(h->linestart, mp->headers[i - 1]->valstart + mp->headers[i - 1]->vallen);
    }
  }
}

// One loading case: a trace label, the raw source bytes and the exact text expected after loading.
struct LoadCase {
  const char* what;
  std::string source;
  std::string text;
};

TEST(MailprocTest, LoadingNormalisesEveryLine) {
  // Empty input gains a filler header. A final lone LF adds an empty line. Blank runs shrink to
  // their first byte and trailing blanks go. A NUL drops the rest of its line, yet the line still
  // ends in CR LF.
  const LoadCase cases[] = {
      {"empty mail", "", "X-Filler: Null Message\r\n"},
      {"CR LF kept", "Subject: a\r\n\r\nbody\r\n", "Subject: a\r\n\r\nbody\r\n"},
      {"LF-only ends; the final lone LF yields one more empty line", "Subject: a\n\nbody\n",
       "Subject: a\r\n\r\nbody\r\n\r\n"},
      {"single LF", "\n", "\r\n\r\n"},
      {"blank runs", "Subject:  Hello   World  \r\n", "Subject: Hello World\r\n"},
      {"a run keeps its first byte", "a\t b \t c\r\n", "a\tb c\r\n"},
      {"leading blank stays single", "   x\r\n", " x\r\n"},
      {"blank-only line becomes empty", "A: 1\r\n \t \r\nbody\r\n", "A: 1\r\n\r\nbody\r\n"},
      {"lone CR ends a line", "a\rb\r\n", "a\r\nb\r\n"},
      {"no final line end", "a\r\nbc", "a\r\nbc\r\n"},
      {"a single byte after the last CR LF is kept", "a\r\nb", "a\r\nb\r\n"},
      {"a single byte after a lone CR is kept", "a\rb", "a\r\nb\r\n"},
      {"text after a NUL is lost, line end included", std::string("ab\0cd\r\nef\r\n", 11), "ab\r\nef\r\n"},
      {"a lone NUL is an empty line", std::string("\0", 1), "\r\n"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    mailproc_ptr mp = load(c.source);
    EXPECT_EQ(visible(text_of(mp.get())), visible(c.text));
    // Every loaded text must also leave an exact index, whatever its shape.
    expect_index_matches_text(mp.get());
  }
}

// The loading rules written out plainly: lines end at LF, CR LF or a lone
// CR; each is cut at a NUL, its blank runs keep their first byte, a
// trailing blank goes, CR LF ends it; a final lone LF adds an empty line.
std::string reference_text(const std::string& src) {
  // An empty source gives the filler line, as the loader does for the empty mail.
  if (src.empty()) return "X-Filler: Null Message\r\n";
  std::string out;
  // j stops at the first CR or LF. i then skips two bytes for CR LF and one for a lone CR or LF,
  // and stays at the end when the last line has no line end. Example: "a\rb\r\n" yields the lines
  // "a" and "b".
  for (size_t i = 0; i < src.size();) {
    size_t j = i;
    while (j < src.size() && src[j] != '\r' && src[j] != '\n') ++j;
    std::string line = src.substr(i, j - i);
    i = j < src.size() ? j + (src[j] == '\r' && j + 1 < src.size() && src[j + 1] == '\n' ? 2 : 1) : j;
    // find gives npos when the line has no NUL, and substr(0, npos) keeps the whole line.
    line = line.substr(0, line.find('\0'));
    std::string norm;
    for (char c : line) {
      const bool blank = c == ' ' || c == '\t';
      // A blank right after a blank is dropped, so a run keeps its first byte: "a\t b" becomes
      // "a\tb".
      if (blank && !norm.empty() && (norm.back() == ' ' || norm.back() == '\t')) continue;
      norm += c;
    }
    // After collapsing, at most one trailing blank is left, so one pop_back removes it. A
    // blank-only line becomes empty.
    if (!norm.empty() && (norm.back() == ' ' || norm.back() == '\t')) norm.pop_back();
    out += norm + "\r\n";
  }
  // The split loop emits nothing after a final LF, so the extra empty line the loader makes for a
  // final lone LF is added here. A final CR LF adds nothing. Example: "\n" gives "\r\n" from the
  // loop plus "\r\n" here. src is not empty here, so back() is valid.
  if (src.back() == '\n' && (src.size() == 1 || src[src.size() - 2] != '\r')) out += "\r\n";
  return out;
}

// A value unfolded: CR and LF dropped, a blank dropped after a blank or at
// the start.
std::string reference_unfolded(const std::string& value) {
  std::string out;
  // last_blank starts true, so leading blanks are dropped. CR and LF are skipped without touching
  // it, so "a  \r\n\t \tb" unfolds to "a b" and "a\r\n\tb" to "a\tb".
  bool last_blank = true;
  for (char c : value) {
    if (c == '\r' || c == '\n') continue;
    const bool blank = c == ' ' || c == '\t';
    if (blank && last_blank) continue;
    out += c;
    last_blank = blank;
  }
  return out;
}

// Random texts of the bytes the rules tell apart, lines of every length (past
// the loader's 4 KB blocks too), against the rules written out plainly.
TEST(MailprocTest, LoadingFollowsTheRulesOnRandomTexts) {
  // A fixed seed makes every run draw the same 3000 texts, so a failure can be reproduced.
  std::mt19937 rng(20261213);
  // The pieces are what the rules tell apart: word bytes, single and mixed blanks, each kind of
  // line end, NUL, header-like prefixes, and starts of continuation lines.
  const std::string pieces[] = {
      "a",         "Bc",   " ", "  ", "\t",    " \t ",  "\r", "\n", "\r\n", std::string(1, '\0'),
      "Subject: ", "X-A:", "-", ":",  "\r\n ", "\r\n\t"};
  for (int t = 0; t < 3000; ++t) {
    std::string src;
    const int n = static_cast<int>(rng() % 60);
    for (int k = 0; k < n; ++k) src += pieces[rng() % std::size(pieces)];
    // Every hundredth text gets a line of 5000 to 9999 bytes with a trailing blank, long enough to
    // span more than one of the loader's blocks.
    if (t % 100 == 0) src += std::string(5000 + rng() % 5000, 'w') + "  x \r\n";
    // Only the first 200 bytes are traced, to keep failure output short.
    SCOPED_TRACE(visible(src.substr(0, 200)));
    mailproc_ptr mp = load(src);
    // ASSERT stops the whole test at the first text that loads wrongly, instead of piling header
    // failures on top of it.
    ASSERT_EQ(visible(text_of(mp.get())), visible(reference_text(src)));
    expect_index_matches_text(mp.get());
    // Each record's unfolded text must equal its raw value unfolded by the plain rules, for every
    // generated shape.
    for (int i = 0; i < mp->nheaders; ++i) {
      const header* h = mp->headers[i];
      ASSERT_EQ(visible(str(h->unfolded)), visible(reference_unfolded(str(h->value)))) << "header " << i;
    }
  }
}

TEST(MailprocTest, EmptyMailHasTheFillerHeader) {
  mailproc_ptr mp = load("");
  // The empty mail's filler is its only record, found case-insensitively at index 0 with its
  // unfolded value copied out.
  ASSERT_EQ(mp->nheaders, 1);
  char out[64];
  EXPECT_EQ(mailproc_getheader(mp.get(), 0, "x-filler", out), 0);
  EXPECT_STREQ(out, "Null Message");
}

TEST(MailprocTest, LoadingAgainReplacesTheMail) {
  // A second load replaces text and index instead of appending: three records become one.
  mailproc_ptr mp = load("A: 1\r\nB: 2\r\nC: 3\r\n");
  ASSERT_EQ(mp->nheaders, 3);
  bffr_ptr src = make_buffer("D: 4\r\n");
  EXPECT_EQ(mailproc_loadmail(mp.get(), src.get()), 1);
  EXPECT_EQ(text_of(mp.get()), "D: 4\r\n");
  EXPECT_EQ(mp->nheaders, 1);
  expect_index_matches_text(mp.get());
}

// One expected record: its name, its unfolded value, and inbody, which is 1 for a header-shaped
// line after the empty line.
struct Recorded {
  const char* name;
  const char* unfolded;
  int inbody;
};

struct ParseCase {
  const char* what;
  const char* text;
  std::vector<Recorded> headers;
};

TEST(MailprocTest, ParsesHeaderLines) {
  // A field name must start the line. It may not hold an underscore or '>', may not start with
  // '-', and needs ": " or a bare ":" at the line end after it. The value starts after the first
  // colon. Header-shaped body lines are recorded with inbody 1, but indented lines never extend
  // them.
  const ParseCase cases[] = {
      {"plain header section and body",
       "From: a\r\nTo: b\r\n\r\nhello\r\n",
       {{"From", "a", 0}, {"To", "b", 0}}},
      {"folded value unfolds",
       "Subject: a\r\n\tb\r\n  c\r\nTo: d\r\n",
       {{"Subject", "a\tb c", 0}, {"To", "d", 0}}},
      {"names with invalid bytes and bad separators are no headers",
       "X_Flag: 1\r\nSubject:x\r\n-Lead: 1\r\n Indent: 1\r\n>From: a\r\nX-Ok-9: y\r\n",
       {{"X-Ok-9", "y", 0}}},
      {"a name and its colon alone are a field, empty or continued on the next line",
       "X-Keywords: \r\nSubject:\r\n\t later\r\nOrganization:\r\n\r\nX-Body:\r\n",
       {{"X-Keywords", "", 0}, {"Subject", "later", 0}, {"Organization", "", 0}, {"X-Body", "", 1}}},
      {"first colon splits",
       "Date: 12:30: now\r\nURL: http://x\r\n",
       {{"Date", "12:30: now", 0}, {"URL", "http://x", 0}}},
      {"a body header is recorded with inbody 1; its indented lines do not extend it",
       "A: 1\r\n\r\nX-Test: 1\r\n  more\r\n",
       {{"A", "1", 0}, {"X-Test", "1", 1}}},
      {"an mbox From line is no header", "From a@b Thu Aug 22 12:36:23 2002\r\nTo: c\r\n", {{"To", "c", 0}}},
      {"indent at the start continues nothing", " x\r\nA: 1\r\n", {{"A", "1", 0}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    mailproc_ptr mp = load(c.text);
    // The count is asserted first so the loop below cannot index past c.headers.
    ASSERT_EQ(mp->nheaders, static_cast<int>(c.headers.size()));
    for (int i = 0; i < mp->nheaders; ++i) {
      EXPECT_EQ(str(mp->headers[i]->name), c.headers[i].name);
      EXPECT_EQ(visible(str(mp->headers[i]->unfolded)), visible(c.headers[i].unfolded));
      EXPECT_EQ(mp->headers[i]->inbody, c.headers[i].inbody);
    }
    expect_index_matches_text(mp.get());
  }
}

TEST(MailprocTest, LookupsMatchNamesWithoutCaseAndBySection) {
  // Records: subject 0, Subjects 1, Received 2, To 3, folded Received 4, then body X-Test 5 and
  // body Received 6. "Subjects" must not match a lookup of "Subject".
  mailproc_ptr mp = load(
      "subject: x\r\nSubjects: y\r\nReceived: r1\r\nTo: t\r\nReceived: r2\r\n  r2b\r\n"
      "\r\nX-Test: 1\r\nReceived: body\r\n");
  // out starts non-empty to show that a failed lookup sets it to "".
  char out[64] = "untouched";
  EXPECT_EQ(mailproc_getheader(mp.get(), 0, "Subject", out), 0);
  EXPECT_STREQ(out, "x");
  // Section 0 is the header section and 1 the body, so X-Test is found only in the body, at 5.
  EXPECT_EQ(mailproc_getheader(mp.get(), 0, "X-Test", out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(mailproc_getheader(mp.get(), 1, "x-test", out), 5);
  EXPECT_STREQ(out, "1");
  // A name prefix does not match. A null out still returns the index.
  EXPECT_EQ(mailproc_getheader(mp.get(), 0, "Subj", nullptr), -1);
  EXPECT_EQ(mailproc_getheader(mp.get(), 0, "Subject", nullptr), 0);

  std::vector<int> found;
  // getheaderfollowing continues after index i within the same section and returns -1 past the
  // last match, so the loop finds 2 and 4 but not body record 6.
  for (int i = mailproc_getheader(mp.get(), 0, "Received", out); i >= 0;
       i = mailproc_getheaderfollowing(mp.get(), 0, "Received", i, out)) {
    found.push_back(i);
  }
  EXPECT_EQ(found, (std::vector<int>{2, 4}));
  // In section 1, the next Received after 4 is body record 6.
  EXPECT_EQ(mailproc_getheaderfollowing(mp.get(), 1, "Received", 4, out), 6);
  EXPECT_STREQ(out, "body");

  char folded[64] = "untouched";
  // getfolded copies the raw value with its line ends. The two blanks before r2b are already one,
  // because loading collapsed the run.
  EXPECT_EQ(mailproc_getfolded(mp.get(), 4, folded), 4);
  EXPECT_EQ(visible(folded), visible("r2\r\n r2b\r\n"));
  strcpy(folded, "untouched");
  // With seven records, 0 to 6, index 7 and index -1 both return the index passed and leave folded
  // untouched.
  EXPECT_EQ(mailproc_getfolded(mp.get(), 7, folded), 7);
  EXPECT_EQ(mailproc_getfolded(mp.get(), -1, folded), -1);
  EXPECT_STREQ(folded, "untouched");
}

// One edit case: the text before, which edit to run with which name and value, the expected
// return, and the expected text. Set and delete return the field's index, or -1 when no field of
// the header section matches.
struct EditCase {
  const char* what;
  const char* before;
  enum { kSet, kDelete, kInsert } op;
  const char* name;
  const char* value;
  int result;
  const char* after;
};

TEST(MailprocTest, EditsWorkOnTheText) {
  // Set turns a field's whole folded value into one line, and delete removes all of its lines. A
  // name found only in the body is never edited. Insert goes just before the empty line, and a
  // text with no header section gets a new field and an empty line in front, so the old text
  // becomes body.
  const EditCase cases[] = {
      {"set on a folded header leaves one line", "Subject: a\r\n\tb\r\nTo: c\r\n\r\nbody\r\n", EditCase::kSet,
       "subject", "new value", 0, "Subject: new value\r\nTo: c\r\n\r\nbody\r\n"},
      {"delete on a folded header removes all its lines",
       "From: f\r\nSubject: a\r\n\tb\r\n c\r\nTo: c\r\n\r\nbody\r\n", EditCase::kDelete, "Subject", "", 1,
       "From: f\r\nTo: c\r\n\r\nbody\r\n"},
      {"set takes the first of equal names", "X: 1\r\nX: 2\r\n", EditCase::kSet, "X", "9", 0,
       "X: 9\r\nX: 2\r\n"},
      {"set of a header found only in the body changes nothing", "To: a\r\n\r\nSubject: b\r\n",
       EditCase::kSet, "Subject", "x", -1, "To: a\r\n\r\nSubject: b\r\n"},
      {"delete of an absent header changes nothing", "To: a\r\n\r\nSubject: b\r\n", EditCase::kDelete,
       "Subject", "", -1, "To: a\r\n\r\nSubject: b\r\n"},
      {"insert after the filler", "", EditCase::kInsert, "X-New", "v", 1,
       "X-Filler: Null Message\r\nX-New: v\r\n"},
      {"insert goes directly before the empty line", "A: 1\r\nB: 2\r\n\r\nC: 3\r\nbody\r\n",
       EditCase::kInsert, "X-New", "v", 2, "A: 1\r\nB: 2\r\nX-New: v\r\n\r\nC: 3\r\nbody\r\n"},
      {"insert after a folded last header", "A: 1\r\n 2\r\n\r\nb\r\n", EditCase::kInsert, "X-New", "v", 1,
       "A: 1\r\n 2\r\nX-New: v\r\n\r\nb\r\n"},
      {"insert into a mail without headers makes it body", "hello\r\n", EditCase::kInsert, "X-New", "v", 1,
       "X-New: v\r\n\r\nhello\r\n"},
      {"insert never goes into the body when only body headers are recorded",
       "no header\r\n\r\nNote: x\r\nmore\r\n", EditCase::kInsert, "X-New", "v", 1,
       "X-New: v\r\n\r\nno header\r\n\r\nNote: x\r\nmore\r\n"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.what);
    mailproc_ptr mp = load(c.before);
    int r = 0;
    switch (c.op) {
      case EditCase::kSet:
        r = mailproc_setheader(mp.get(), c.name, c.value);
        break;
      case EditCase::kDelete:
        r = mailproc_deleteheader(mp.get(), c.name);
        break;
      case EditCase::kInsert:
        r = mailproc_insertheader(mp.get(), c.name, c.value);
        break;
    }
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(visible(text_of(mp.get())), visible(c.after));
    // Each edit must leave positions that still match the shifted text.
    expect_index_matches_text(mp.get());
  }
}

// An indented line continues a header only right after that header's own
// lines.  Were it attached across a stray line, the header's value would be
// two stretches of text, and replacing it would cut the stray line's bytes.
TEST(MailprocTest, IndentedLineAfterAStrayLineContinuesNothing) {
  const char* mail =
      "Subject: hello\r\n"
      "stray line\r\n"
      "\tindented\r\n"
      "To: x\r\n"
      "\r\n"
      "body\r\n";
  // The stray line has no colon, so it ends Subject's lines, and the tab line after it continues
  // nothing.
  mailproc_ptr mp = load(mail);
  expect_index_matches_text(mp.get());
  ASSERT_EQ(mp->nheaders, 2);
  // Subject's value is its own line only, with its CR LF.
  EXPECT_EQ(visible(str(mp->headers[0]->value)), visible("hello\r\n"));

  // Set returns record index 0 and rewrites only Subject's line, leaving the stray and indented
  // lines in place.
  EXPECT_EQ(mailproc_setheader(mp.get(), "Subject", "SPAM: hello"), 0);
  EXPECT_EQ(visible(text_of(mp.get())),
            visible("Subject: SPAM: hello\r\nstray line\r\n\tindented\r\nTo: x\r\n\r\nbody\r\n"));
  EXPECT_EQ(mailproc_deleteheader(mp.get(), "Subject"), 0);
  EXPECT_EQ(visible(text_of(mp.get())), visible("stray line\r\n\tindented\r\nTo: x\r\n\r\nbody\r\n"));
  expect_index_matches_text(mp.get());
}

std::string many_headers(int count) {
  // Builds lines "H0: v0" up to "H<count-1>: v<count-1>", each ending in CR LF. The 64-byte buffer
  // fits any int.
  std::string s;
  char line[64];
  for (int i = 0; i < count; ++i) {
    snprintf(line, sizeof(line), "H%d: v%d\r\n", i, i);
    s += line;
  }
  return s;
}

TEST(MailprocTest, RecordsAtMost128Headers) {
  // 130 header lines, but only MAILPROC_MAXHEADERS records (128). H128 and H129 stand in the
  // section unrecorded, so the lookup of H129 fails.
  mailproc_ptr mp = load(many_headers(130) + "\r\nbody\r\n");
  EXPECT_EQ(mp->nheaders, 128);
  EXPECT_EQ(str(mp->headers[127]->name), "H127");
  EXPECT_EQ(mailproc_getheader(mp.get(), 0, "H129", nullptr), -1);
  expect_index_matches_text(mp.get());

  // Far more header lines, in the header section and the body, with
  // continuation lines throughout: still 128 records, nothing written past
  // the table (the sanitizers watch).
  std::string big = many_headers(1000);
  // A tab continuation line goes after each CR LF. Searching again 12 bytes on passes the CR LF
  // inside the inserted "\tcont\r\n" (7 bytes after at). It cannot pass the next header line's own
  // CR LF, which is at least 15 bytes after at, since the shortest line "H0: v0" has 6 bytes.
  for (size_t at = big.find("\r\n"); at != std::string::npos; at = big.find("\r\n", at + 12)) {
    big.insert(at + 2, "\tcont\r\n");
  }
  // The same lines after the empty line are body lines, so header-shaped lines stand on both sides
  // of the section's end.
  mailproc_ptr mp2 = load(big + "\r\n" + big);
  EXPECT_EQ(mp2->nheaders, 128);
  expect_index_matches_text(mp2.get());
  // The limit bounds the index, not the header section: a new field goes
  // after its last one (the 1000th, with its continuation line).
  EXPECT_EQ(mp2->nfields, 1000);
  // nfields counts every field of the header section, recorded or not. The insert lands after the
  // 1000th field and its continuation line, and returns 1000.
  EXPECT_EQ(mailproc_insertheader(mp2.get(), "X-New", "v"), 1000);
  EXPECT_EQ(mp2->nheaders, 128);
  EXPECT_EQ(mp2->nfields, 1001);
  expect_index_matches_text(mp2.get());
  // The new field must directly follow all of big, with the empty line after it.
  const std::string added = big + "X-New: v\r\n\r\n";
  EXPECT_TRUE(text_of(mp2.get()).compare(0, added.size(), added) == 0);
}

// The 129th header line is not recorded, so an indented line after it
// belongs to no record: it must not be added to the 128th header.
TEST(MailprocTest, IndentedLineAfterAnUnrecordedHeaderContinuesNothing) {
  // H128 is the 129th header line, and its tab line follows a field that has no record.
  std::string mail = many_headers(128) + "H128: v128\r\n\tcont\r\n\r\nbody\r\n";
  mailproc_ptr mp = load(mail);
  ASSERT_EQ(mp->nheaders, 128);
  // Record 127's value stays "v127\r\n". The continuation after the unrecorded H128 is not added
  // to it.
  EXPECT_EQ(visible(str(mp->headers[127]->value)), visible("v127\r\n"));
  expect_index_matches_text(mp.get());

  // Set returns 127 and rewrites only H127's line. H128 and its continuation keep their bytes.
  EXPECT_EQ(mailproc_setheader(mp.get(), "H127", "new"), 127);
  std::string expected = many_headers(127) + "H127: new\r\nH128: v128\r\n\tcont\r\n\r\nbody\r\n";
  EXPECT_EQ(text_of(mp.get()), expected);
  // Delete returns the removed index and takes out only H127's line.
  EXPECT_EQ(mailproc_deleteheader(mp.get(), "H127"), 127);
  EXPECT_EQ(text_of(mp.get()), many_headers(127) + "H128: v128\r\n\tcont\r\n\r\nbody\r\n");
  // H128 is now the 128th record, with its continuation line.
  ASSERT_EQ(mp->nheaders, 128);
  EXPECT_EQ(visible(str(mp->headers[127]->value)), visible("v128\r\n\tcont\r\n"));
  expect_index_matches_text(mp.get());
}

TEST(MailprocTest, RawGapsAndDeletions) {
  mailproc_ptr mp = load("A: 1\r\n");
  // insert(pos, n) opens n NUL bytes at pos and returns 1. pos equal to the size (6) appends.
  EXPECT_EQ(mailproc_insert(mp.get(), 6, 2), 1);  // at the end
  EXPECT_EQ(text_of(mp.get()), std::string("A: 1\r\n\0\0", 8));
  EXPECT_EQ(mailproc_insert(mp.get(), 0, 1), 1);
  EXPECT_EQ(text_of(mp.get()), std::string("\0A: 1\r\n\0\0", 9));
  // A position past the end (10 with size 9) or a negative one returns 0 and leaves the size at 9.
  EXPECT_EQ(mailproc_insert(mp.get(), 10, 1), 0);
  EXPECT_EQ(mailproc_insert(mp.get(), -1, 1), 0);
  EXPECT_EQ(bffr_size(mp->mail), 9u);
  // After the first NUL is removed the text is 8 bytes. A length of 100 at 6 is cut to the 2 bytes
  // that remain.
  mailproc_delete(mp.get(), 0, 1);
  mailproc_delete(mp.get(), 6, 100);
  EXPECT_EQ(text_of(mp.get()), "A: 1\r\n");
  mailproc_delete(mp.get(), 6, 1);  // outside: nothing
  EXPECT_EQ(text_of(mp.get()), "A: 1\r\n");
  // A rebuild over text with NULs in it keeps the index exact.
  EXPECT_EQ(mailproc_insert(mp.get(), 4, 1), 1);
  EXPECT_EQ(mailproc_rebuildheaders(mp.get()), 0);
  EXPECT_EQ(str(mp->headers[0]->value), std::string("1\0\r\n", 4));
  expect_index_matches_text(mp.get());

  // clearmail empties the text and drops every record, so slot 0 is null and a rebuild of the
  // empty text returns -1. Raw insert still works on the empty text.
  mailproc_clearmail(mp.get());
  EXPECT_EQ(bffr_size(mp->mail), 0u);
  EXPECT_EQ(mp->nheaders, 0);
  EXPECT_EQ(mp->headers[0], nullptr);
  EXPECT_EQ(mailproc_rebuildheaders(mp.get()), -1);
  EXPECT_EQ(mailproc_insert(mp.get(), 0, 3), 1);
  EXPECT_EQ(bffr_size(mp->mail), 3u);
}

TEST(MailprocTest, SavesAndCopiesTheText) {
  const std::string mail = "Subject: a\r\n\r\nbody \xff\r\n";
  mailproc_ptr mp = load(mail);
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  // savemail writes the exact bytes, the 0xff byte included, and returns 1.
  EXPECT_EQ(mailproc_savemail(mp.get(), f), 1);
  rewind(f);
  std::string back;
  for (int c; (c = fgetc(f)) != EOF;) back += static_cast<char>(c);
  fclose(f);
  EXPECT_EQ(back, mail);

  // The destination's longer old content is replaced, not overwritten as a prefix, so no old tail
  // remains.
  bffr_ptr dst = make_buffer("old content that is longer than the mail text");
  mailproc_copytobuffer(mp.get(), dst.get());
  EXPECT_EQ(str(dst.get()), mail);
}

TEST(MailprocTest, HeaderRecords) {
  header* h = header_create();
  ASSERT_NE(h, nullptr);
  // A new record has no position (-1), empty lengths, inbody 0, and a value buffer of at least 64
  // bytes.
  EXPECT_EQ(h->linestart, -1);
  EXPECT_EQ(h->valstart, -1);
  EXPECT_EQ(h->namelen, 0);
  EXPECT_EQ(h->vallen, 0);
  EXPECT_EQ(h->inbody, 0);
  EXPECT_GE(h->value->capacity, 64u);

  // header_strcpy sets name and raw value but leaves unfolded empty until header_unfold runs.
  header_strcpy(h, "Subject", "a  \r\n\t \tb\r\n");
  EXPECT_EQ(str(h->name), "Subject");
  EXPECT_EQ(bffr_size(h->unfolded), 0u);
  header_unfold(h);
  EXPECT_EQ(visible(str(h->unfolded)), visible("a b"));
  header_strcpy(h, "X", "a\r\n\tb\r\n");
  header_unfold(h);
  EXPECT_EQ(visible(str(h->unfolded)), visible("a\tb"));

  h->linestart = 3;
  h->vallen = 7;
  h->inbody = 1;
  // header_clear empties all three buffers and resets positions, lengths and inbody, whatever they
  // held.
  header_clear(h);
  EXPECT_EQ(bffr_size(h->name) + bffr_size(h->value) + bffr_size(h->unfolded), 0u);
  EXPECT_EQ(h->linestart, -1);
  EXPECT_EQ(h->vallen, 0);
  EXPECT_EQ(h->inbody, 0);
  // header_destroy nulls the pointer, and a second call on the null pointer is accepted.
  header_destroy(&h);
  EXPECT_EQ(h, nullptr);
  header_destroy(&h);

  // A new processor starts with no records, threshold 0, and a mail buffer of at least 4 bytes.
  mailproc* mp = mailproc_create();
  ASSERT_NE(mp, nullptr);
  EXPECT_EQ(mp->nheaders, 0);
  EXPECT_EQ(mp->threshold, 0.0f);
  EXPECT_GE(mp->mail->capacity, 4u);
  mailproc_destroy(&mp);
  EXPECT_EQ(mp, nullptr);
}

// ---- Verdict marks ------------------------------------------------------------------

mailproc_ptr load_with_threshold(const std::string& text, float threshold) {
  // The threshold decides the verdict when tagging: only a probability strictly above it marks
  // spam.
  mailproc_ptr mp = load(text);
  mp->threshold = threshold;
  return mp;
}

// Everything a buffer shows: content, cursor, scan flags, and whether the
// storage past the content is zero.
std::string buffer_state(const bffr* b) {
  // zerotail is false when any byte between end and capacity is non-zero, so leftovers in unused
  // storage show up in the state string.
  bool zerotail = true;
  for (uint32_t i = static_cast<uint32_t>(b->end); i < b->capacity; ++i)
    zerotail = zerotail && b->base[i] == 0;
  // The four scan flags are printed in a row after the cursor, so any flag left set differs from a
  // fresh buffer's.
  return visible(str(b)) + " cursor " + std::to_string(b->cursor) + " flags " + std::to_string(b->tailmark) +
         std::to_string(b->firststore) + std::to_string(b->lineend) + std::to_string(b->tokenend) +
         (zerotail ? " zero tail" : " TAIL NOT ZERO");
}

// Everything a processor shows after it loaded `text` and was tagged.
std::string processor_state(const std::string& text) {
  // The dump shows a fresh processor and a fresh record before loading, then the loaded text with
  // every record, then the tagged text. Anything inherited from earlier processors on this thread
  // shows as a difference.
  mailproc_ptr mp(mailproc_create());
  std::string out = "new: " + buffer_state(mp->mail) + " headers " + std::to_string(mp->nheaders) +
                    " threshold " + std::to_string(mp->threshold) + "\n";
  header* h = header_create();
  out += "record: " + buffer_state(h->name) + buffer_state(h->value) + buffer_state(h->unfolded) +
         std::to_string(h->linestart) + std::to_string(h->namelen) + std::to_string(h->valstart) +
         std::to_string(h->vallen) + std::to_string(h->inbody) + "\n";
  header_destroy(&h);
  bffr_ptr src = make_buffer(text);
  mailproc_loadmail(mp.get(), src.get());
  out += "loaded: " + buffer_state(mp->mail) + "\n";
  for (int i = 0; i < mp->nheaders; ++i) {
    const header* r = mp->headers[i];
    out += buffer_state(r->name) + " = " + buffer_state(r->value) + " / " + buffer_state(r->unfolded) +
           " at " + std::to_string(r->linestart) + "," + std::to_string(r->valstart) + "," +
           std::to_string(r->vallen) + "," + std::to_string(r->inbody) + "\n";
  }
  // 0.9 above 0.5 takes the spam path, so the subject edit is part of the state too.
  mp->threshold = 0.5f;
  mailproc_addtagandheaders(mp.get(), "id", 0.9f);
  out += "tagged: " + buffer_state(mp->mail) + "\n";
  return out;
}

// A thread keeps what its processors took for the next ones: a processor
// and a record made after a mail with long fields, edits and buffers left
// in the middle of a scan read exactly as those of a thread that never had
// one.
TEST(MailprocTest, AProcessorMadeAfterAnotherReadsAsANewOne) {
  // next has a folded From and a header-shaped body line, so records of both sections are dumped.
  const std::string next = "Subject: next\r\nFrom: a@example.org\r\n folded\r\n\r\nbody: line\r\n";
  std::string fresh;
  // Run on a new thread, so nothing from earlier processors can be kept, and fresh is the
  // reference state.
  std::thread([&] { fresh = processor_state(next); }).join();

  // A 3000-byte subject and 100 more fields grow the buffers and the record table well past their
  // starting sizes.
  std::string before = "Subject: " + std::string(3000, 'x') + "\r\n";
  for (int i = 0; i < 100; ++i) before += "X-" + std::to_string(i) + ": v  " + std::to_string(i) + "\r\n";
  before += "\r\nbody  text\r\n";
  {
    mailproc_ptr mp(mailproc_create());
    bffr_ptr src = make_buffer(before);
    ASSERT_EQ(mailproc_loadmail(mp.get(), src.get()), 1);
    mp->threshold = 0.5f;
    mailproc_addtagandheaders(mp.get(), "id", 0.9f);
    // Left in the middle of a scan: every flag off its new value.
    for (bffr* b : {mp->mail, mp->headers[1]->name, mp->headers[1]->value, mp->headers[1]->unfolded}) {
      b->tailmark = 1;
      b->firststore = 0;
      b->lineend = 1;
      b->tokenend = 1;
    }
  }
  // The processor and record made after that one was destroyed must dump exactly as on the new
  // thread.
  EXPECT_EQ(processor_state(next), fresh);
  // And once more, from what that processor left.
  EXPECT_EQ(processor_state(next), fresh);
}

// One tagging case. Threshold and probability are used only by the adding test.
struct TagCase {
  const char* what;
  const char* before;
  float threshold;
  float probability;
  const char* after;
};

TEST(TagTest, AddsTheMarks) {
  // A subject gains "SPAM: " only when the probability exceeds the threshold. The Message-ID is
  // replaced, or added after the last field. The identifier mark and the verdict, with eight
  // decimals, follow. A missing or empty subject becomes "<No Subject>". 0.9f prints as 0.89999998
  // because the float nearest 0.9 lies just below it.
  const TagCase cases[] = {
      {"spam above the threshold", "Subject: Hello\r\nMessage-ID: <old@x>\r\n\r\nbody\r\n", 0.5f, 0.9f,
       "Subject: SPAM: Hello\r\nMessage-ID: <id-1>\r\nX-QuorvaneID: <id-1>\r\n"
       "X-Quorvane: <SPAM 0.89999998>\r\n\r\nbody\r\n"},
      {"equal to the threshold is good; the subject stays",
       "Subject: Hello\r\nMessage-ID: <old@x>\r\n\r\nbody\r\n", 0.5f, 0.5f,
       "Subject: Hello\r\nMessage-ID: <id-1>\r\nX-QuorvaneID: <id-1>\r\n"
       "X-Quorvane: <GOOD 0.50000000>\r\n\r\nbody\r\n"},
      {"spam without subject and Message-ID", "From: a\r\n\r\nbody\r\n", 0.5f, 1.0f,
       "From: a\r\nSubject: SPAM: <No Subject>\r\nMessage-ID: <id-1>\r\nX-QuorvaneID: <id-1>\r\n"
       "X-Quorvane: <SPAM 1.00000000>\r\n\r\nbody\r\n"},
      {"a folded subject is tagged on one line where it stood",
       "Subject: a\r\n\tb\r\nTo: x\r\n\r\nSubject: body\r\n", 0.5f, 0.75f,
       "Subject: SPAM: a\tb\r\nTo: x\r\nMessage-ID: <id-1>\r\nX-QuorvaneID: <id-1>\r\n"
       "X-Quorvane: <SPAM 0.75000000>\r\n\r\nSubject: body\r\n"},
      {"marks go after a last field with an empty value",
       "From: a@b.test\r\nSubject: hi\r\nX-Keywords: \r\n\r\nhello there\r\n", 0.5f, 0.25f,
       "From: a@b.test\r\nSubject: hi\r\nX-Keywords:\r\nMessage-ID: <id-1>\r\nX-QuorvaneID: <id-1>\r\n"
       "X-Quorvane: <GOOD 0.25000000>\r\n\r\nhello there\r\n"},
      {"an empty subject is tagged, not joined by a second one", "Subject: \r\nFrom: a\r\n\r\nbody\r\n", 0.5f,
       1.0f,
       "Subject: SPAM: <No Subject>\r\nFrom: a\r\nMessage-ID: <id-1>\r\nX-QuorvaneID: <id-1>\r\n"
       "X-Quorvane: <SPAM 1.00000000>\r\n\r\nbody\r\n"},
      {"a subject that starts on its next line is tagged on one line", "Subject:\r\n Hello\r\n\r\nbody\r\n",
       0.5f, 1.0f,
       "Subject: SPAM: Hello\r\nMessage-ID: <id-1>\r\nX-QuorvaneID: <id-1>\r\n"
       "X-Quorvane: <SPAM 1.00000000>\r\n\r\nbody\r\n"},
      {"an empty Message-ID is the one replaced", "Message-ID:\r\nTo: b\r\n\r\nbody\r\n", 0.5f, 0.0f,
       "Message-ID: <id-1>\r\nTo: b\r\nX-QuorvaneID: <id-1>\r\n"
       "X-Quorvane: <GOOD 0.00000000>\r\n\r\nbody\r\n"},
      {"the empty mail", "", 0.5f, 0.0f,
       "X-Filler: Null Message\r\nMessage-ID: <id-1>\r\nX-QuorvaneID: <id-1>\r\n"
       "X-Quorvane: <GOOD 0.00000000>\r\n"},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.what);
    mailproc_ptr mp = load_with_threshold(c.before, c.threshold);
    mailproc_addtagandheaders(mp.get(), "id-1", c.probability);
    EXPECT_EQ(visible(text_of(mp.get())), visible(c.after));
    // Tagging must leave positions that match the grown text.
    expect_index_matches_text(mp.get());
  }
}

TEST(TagTest, TaggedSubjectIsCutTo255Bytes) {
  // The tagged subject is cut to 255 bytes, so after the 6-byte "SPAM: " only 249 bytes of the 300
  // remain.
  const std::string subject(300, 'x');
  mailproc_ptr mp = load_with_threshold("Subject: " + subject + "\r\n\r\nb\r\n", 0.5f);
  mailproc_addtagandheaders(mp.get(), "q", 0.99f);
  char out[400];
  ASSERT_EQ(mailproc_getheader(mp.get(), 0, "Subject", out), 0);
  EXPECT_EQ(std::string(out), "SPAM: " + subject.substr(0, 249));
}

// The index records at most 128 fields; the marks go after the header
// section's last field all the same, in their order, and are read back and
// taken off from there, however many fields stand before them.  Body lines
// that look like marks are never taken for them.
TEST(TagTest, MarksFollowTheLastFieldOfAnyHeader) {
  // Mark-shaped lines behind the empty line, which must survive tagging, reading and removal
  // unchanged.
  const std::string body = "\r\nX-QuorvaneID: <in-body>\r\nX-Quorvane: <GOOD 0.1>\r\n";
  // Counts around the 128-record limit: 127 and 128 fit in the table, while 129 and 200 put the
  // last fields past it.
  for (int count : {127, 128, 129, 200}) {
    for (bool own : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << count << " fields, " << (own ? "" : "no ") << "Subject and Message-ID");
      // Either a Subject and a Message-ID close the header section (past
      // the index's last record from 129 fields on), or a folded field does.
      const std::string head = own ? many_headers(count - 2) : many_headers(count - 1);
      // Without own, a folded X-Last closes the section, and Subject and Message-ID are added
      // after it.
      const std::string tail = own ? "Subject: Hello\r\nMessage-ID: <old@x>\r\n" : "X-Last: a\r\n\tb\r\n";
      mailproc_ptr mp = load_with_threshold(head + tail + body, 0.5f);
      ASSERT_EQ(mp->nfields, count);
      int in_section = 0;
      while (in_section < mp->nheaders && mp->headers[in_section]->inbody == 0) ++in_section;
      EXPECT_EQ(in_section, std::min(count, MAILPROC_MAXHEADERS));

      mailproc_addtagandheaders(mp.get(), "id-1", 0.9f);
      const std::string marked = own ? "Subject: SPAM: Hello\r\nMessage-ID: <id-1>\r\n"
                                     : tail + "Subject: SPAM: <No Subject>\r\nMessage-ID: <id-1>\r\n";
      const std::string marks = "X-QuorvaneID: <id-1>\r\nX-Quorvane: <SPAM 0.89999998>\r\n";
      ASSERT_EQ(visible(text_of(mp.get())), visible(head + marked + marks + body));
      // The two marks add two fields. Without own, the added Subject and Message-ID make four.
      EXPECT_EQ(mp->nfields, count + (own ? 2 : 4));
      expect_index_matches_text(mp.get());

      char mid[MAILPROC_TAGTEXT], qvid[MAILPROC_TAGTEXT];
      float qvp = 0;
      int isspam = 0;
      // The read finds the marks past the index and returns 1, with both identifiers and the spam
      // verdict.
      EXPECT_EQ(mailproc_getmidqvidqvp(mp.get(), mid, qvid, &qvp, &isspam), 1);
      EXPECT_STREQ(mid, "id-1");
      EXPECT_STREQ(qvid, "id-1");
      EXPECT_EQ(isspam, 1);
      EXPECT_FLOAT_EQ(qvp, 0.9f);

      // Removal takes off the marks and the "SPAM: " prefix. The replaced Message-ID stays, and an
      // added subject stays as "<No Subject>".
      mailproc_removetagandheaders(mp.get());
      const std::string unmarked = own ? "Subject: Hello\r\nMessage-ID: <id-1>\r\n"
                                       : tail + "Subject: <No Subject>\r\nMessage-ID: <id-1>\r\n";
      EXPECT_EQ(visible(text_of(mp.get())), visible(head + unmarked + body));
      expect_index_matches_text(mp.get());
      // With the marks gone the read returns 0, yet mid still reports the Message-ID.
      EXPECT_EQ(mailproc_getmidqvidqvp(mp.get(), mid, qvid, &qvp, &isspam), 0);
      EXPECT_STREQ(mid, "id-1");
    }
  }
}

// Edits find a field past the index by its place in the header section,
// with its continuation lines, and never one of the body.
TEST(MailprocTest, EditsReachFieldsPastTheIndex) {
  const std::string head = many_headers(150);
  // 150 H fields, then a folded X-Far at field 150 and X-End at 151, so nfields is 152.
  mailproc_ptr mp = load(head + "X-Far: a\r\n b\r\nX-End: e\r\n\r\nX-Body: 1\r\n");
  ASSERT_EQ(mp->nfields, 152);
  // Set matches past the index without regard to case, returns the field's place 150, and drops
  // its continuation line.
  EXPECT_EQ(mailproc_setheader(mp.get(), "x-far", "new"), 150);
  EXPECT_EQ(text_of(mp.get()), head + "X-Far: new\r\nX-End: e\r\n\r\nX-Body: 1\r\n");
  EXPECT_EQ(mailproc_setheader(mp.get(), "H140", "w"), 140);
  // After the delete, X-End takes place 150. X-Body is in the body, so set and delete both return
  // -1 and change nothing.
  EXPECT_EQ(mailproc_deleteheader(mp.get(), "X-Far"), 150);
  EXPECT_EQ(mailproc_deleteheader(mp.get(), "X-Body"), -1);
  EXPECT_EQ(mailproc_setheader(mp.get(), "X-Body", "2"), -1);
  std::string expected = head;
  expected.replace(expected.find("H140: v140"), 10, "H140: w");
  EXPECT_EQ(text_of(mp.get()), expected + "X-End: e\r\n\r\nX-Body: 1\r\n");
  EXPECT_EQ(mp->nfields, 151);
  expect_index_matches_text(mp.get());
}

TEST(TagTest, RemovesTheMarks) {
  // Only an exact-case "SPAM: " prefix and marks of the header section are taken off. A folded
  // tagged subject becomes one line joined by a blank, and mark-like body lines stay. Threshold
  // and probability are unused here.
  const TagCase cases[] = {
      {"tagged spam",
       "Subject: SPAM: Hello\r\nMessage-ID: <q>\r\nX-QuorvaneID: <q>\r\n"
       "X-Quorvane: <SPAM 0.90000000>\r\nTo: x\r\n\r\nbody\r\n",
       0, 0, "Subject: Hello\r\nMessage-ID: <q>\r\nTo: x\r\n\r\nbody\r\n"},
      {"the prefix is matched with its case", "Subject: spam: Hello\r\nX-QuorvaneID: <q>\r\n\r\n", 0, 0,
       "Subject: spam: Hello\r\n\r\n"},
      {"a folded tagged subject becomes one line", "Subject: SPAM: a\r\n b\r\nTo: x\r\n", 0, 0,
       "Subject: a b\r\nTo: x\r\n"},
      {"quoted marks in the body stay",
       "Subject: fwd\r\n\r\nX-QuorvaneID: <q>\r\n> X-Quorvane: <GOOD 0.1>\r\n", 0, 0,
       "Subject: fwd\r\n\r\nX-QuorvaneID: <q>\r\n> X-Quorvane: <GOOD 0.1>\r\n"},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.what);
    mailproc_ptr mp = load(c.before);
    mailproc_removetagandheaders(mp.get());
    EXPECT_EQ(visible(text_of(mp.get())), visible(c.after));
    expect_index_matches_text(mp.get());
  }
}

// One read case: the text, the expected return, and the Message-ID, identifier, probability and
// verdict expected to be written out.
struct ReadCase {
  const char* what;
  std::string text;
  int result;
  const char* mid;
  const char* qvid;
  float qvp;
  int isspam;
};

TEST(TagTest, ReadsTheMarksBack) {
  // Marks count only as fields of the header section, which ends at an empty or blank-only line.
  // The first field of each name wins, even when empty. The identifier is the bracketed text with
  // blank runs shrunk and edge blanks trimmed ("<  a   b >" gives "a b"), and it is empty without
  // brackets or with an unclosed one. The return is 1 once an identifier field stands, and a
  // verdict word sets isspam even without a number.
  const ReadCase cases[] = {
      {"marks quoted in a forward's body are not read",
       "Message-ID: <fwd@x>\r\nSubject: Fwd: hi\r\n\r\n> Message-ID: <orig@y>\r\n"
       "> X-QuorvaneID: <a1b2c3>\r\n> X-Quorvane: <GOOD 0.01000000>\r\n",
       0, "fwd@x", "", 0.0f, 0},
      {"marks pasted as body lines are not read",
       "Subject: hi\r\n\r\nX-QuorvaneID: <a1b2c3>\r\nX-Quorvane: <GOOD 0.01000000>\r\n", 0, "", "", 0.0f, 0},
      {"a blank-only line ends the header section too",
       "Subject: hi\r\n \t \r\nX-QuorvaneID: <a1b2c3>\r\nX-Quorvane: <SPAM 0.9>\r\n", 0, "", "", 0.0f, 0},
      {"header marks read, body copies ignored",
       "X-Quorvane: <SPAM 0.9>\r\nX-QuorvaneID: <head>\r\n\r\nX-QuorvaneID: <body>\r\n"
       "X-Quorvane: <GOOD 0.1>\r\n",
       1, "", "head", 0.9f, 1},
      {"a folded identifier is read unfolded", "X-QuorvaneID: see\r\n <fold>\r\n", 1, "", "fold", 0.0f, 0},
      {"own header lines", "X-Quorvane: <SPAM 0.75000000>\r\nX-QuorvaneID: <q-1>\r\n", 1, "", "q-1", 0.75f,
       1},
      {"an identifier without brackets still counts", "X-QuorvaneID: a1b2c3\r\n", 1, "", "", 0.0f, 0},
      {"no marks", "Subject: x\r\n\r\nbody: text\r\n", 0, "", "", 0.0f, 0},
      {"the first line of each name wins",
       "X-QuorvaneID: <first>\r\nX-QuorvaneID: <second>\r\nX-Quorvane: <GOOD 0.2>\r\n"
       "X-Quorvane: <SPAM 0.9>\r\n",
       1, "", "first", 0.2f, 0},
      {"names in any case, blanks in the value",
       "x-quorvaneid:   <  a   b >\r\nmessage-ID: <m>\r\nX-QUORVANE: <SPAM 0.5>\r\n", 1, "m", "a b", 0.5f, 1},
      {"quoted or spaced names are no fields",
       "> X-QuorvaneID: <q>\r\nX-QuorvaneID : <r>\r\n>X-Quorvane: <SPAM 0.5>\r\n", 0, "", "", 0.0f, 0},
      {"a field without value is the first one: it names no QVID",
       "X-QuorvaneID:\r\nX-QuorvaneID: <late>\r\n", 1, "", "", 0.0f, 0},
      {"a verdict without number", "X-Quorvane: <SPAM>\r\n", 0, "", "", 0.0f, 1},
      {"a verdict that is no number", "X-Quorvane: <SPAM abc>\r\n", 0, "", "", 0.0f, 1},
      {"unclosed bracket", "X-QuorvaneID: <abc\r\n", 1, "", "", 0.0f, 0},
      {"LF-only source lines", "X-QuorvaneID: <lf>\nX-Quorvane: <SPAM 0.5>\n", 1, "", "lf", 0.5f, 1},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    mailproc_ptr mp = load(c.text);
    // Every output starts with junk, so each case shows what the read writes even when it returns
    // 0.
    char mid[MAILPROC_TAGTEXT] = "junk";
    char qvid[MAILPROC_TAGTEXT] = "junk";
    float qvp = -1.0f;
    int isspam = -1;
    EXPECT_EQ(mailproc_getmidqvidqvp(mp.get(), mid, qvid, &qvp, &isspam), c.result);
    EXPECT_STREQ(mid, c.mid);
    EXPECT_STREQ(qvid, c.qvid);
    EXPECT_FLOAT_EQ(qvp, c.qvp);
    EXPECT_EQ(isspam, c.isspam);
  }
}

// The identifiers come from the client's text; a long one must not run past
// the caller's 256-byte arrays.
TEST(TagTest, LongTagTextsAreCut) {
  const std::string longid(5000, 'z');
  // 5000-byte identifiers and a number padded with 3000 zeros, all from the client's text.
  mailproc_ptr mp = load("Message-ID: <" + longid + ">\r\nX-QuorvaneID: <" + longid +
                         ">\r\nX-Quorvane: <SPAM " + std::string(3000, '0') + "0.5>\r\n");
  std::vector<char> mid(MAILPROC_TAGTEXT), qvid(MAILPROC_TAGTEXT);
  float qvp = 0;
  int isspam = 0;
  EXPECT_EQ(mailproc_getmidqvidqvp(mp.get(), mid.data(), qvid.data(), &qvp, &isspam), 1);
  // Each copy is cut to MAILPROC_TAGTEXT - 1 bytes plus its terminator, and the verdict is still
  // read.
  EXPECT_EQ(std::string(mid.data()), longid.substr(0, MAILPROC_TAGTEXT - 1));
  EXPECT_EQ(std::string(qvid.data()), longid.substr(0, MAILPROC_TAGTEXT - 1));
  EXPECT_EQ(isspam, 1);
}

TEST(TagTest, TagsReadBackAndRemoveOnAFixture) {
  mailproc_ptr mp =
      load_with_threshold("Subject: lunch\r\n at noon\r\nMessage-ID: <m@x>\r\n\r\nsee you\r\n", 0.9f);
  mailproc_addtagandheaders(mp.get(), "20240101120000123-ABCDEF01-test", 0.95f);
  char mid[MAILPROC_TAGTEXT], qvid[MAILPROC_TAGTEXT];
  float qvp;
  int isspam;
  ASSERT_EQ(mailproc_getmidqvidqvp(mp.get(), mid, qvid, &qvp, &isspam), 1);
  EXPECT_STREQ(mid, "20240101120000123-ABCDEF01-test");
  EXPECT_STREQ(qvid, "20240101120000123-ABCDEF01-test");
  EXPECT_EQ(isspam, 1);
  EXPECT_FLOAT_EQ(qvp, 0.95f);
  mailproc_removetagandheaders(mp.get());
  // After removal the folded subject is one line joined by a blank, and the Message-ID remains the
  // tagged identifier.
  EXPECT_EQ(visible(text_of(mp.get())),
            visible("Subject: lunch at noon\r\nMessage-ID: <20240101120000123-ABCDEF01-test>\r\n"
                    "\r\nsee you\r\n"));
}

// ---- Round trip over the sample corpus --------------------------------------------------

std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  // QVAE_SOURCE_DIR must be a string literal, joined to the relative path at compile time.
  const std::string root = QVAE_SOURCE_DIR "/../shared/corpus";
  for (const char* folder : {"/ham", "/spam"}) {
    std::string dir = root + folder;
    DIR* d = opendir(dir.c_str());
    // A missing folder is skipped, so an absent corpus gives an empty list.
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      // Entries starting with '.' are skipped, "." and ".." among them.
      if (e->d_name[0] == '.') continue;
      files.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return files;
}

bool section_has(const mailproc* mp, const char* name) {
  // The const_cast exists only because mailproc_getheader takes a non-const processor. A null out
  // asks for the index alone.
  return mailproc_getheader(const_cast<mailproc*>(mp), 0, name, nullptr) >= 0;
}

TEST(TagTest, RoundTripOverTheCorpus) {
  const std::vector<std::string> files = corpus_files();
  if (files.empty()) GTEST_SKIP() << "no sample corpus beside the repository";
  int n = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    bffr_ptr src(bffr_create(4096));
    ASSERT_EQ(bffr_load(src.get(), path.c_str()), 1);
    mailproc_ptr mp(mailproc_create());
    mailproc_ptr orig(mailproc_create());
    ASSERT_EQ(mailproc_loadmail(mp.get(), src.get()), 1);
    ASSERT_EQ(mailproc_loadmail(orig.get(), src.get()), 1);
    expect_index_matches_text(mp.get());
    const std::string original = text_of(mp.get());
    // The first LF must directly follow the first CR, because loading ends every line with CR LF.
    ASSERT_EQ(original.find('\n'), original.find("\r\n") + 1);

    // What the subject should come back as: its unfolded value.
    int s = mailproc_getheader(mp.get(), 0, "Subject", nullptr);
    const bool had_subject = s >= 0;
    const std::string subject = had_subject ? str(mp->headers[s]->unfolded) : "";
    // When the first record is not a section field, the mail has no header section, and tagging
    // must create one.
    const bool had_section_header = mp->nheaders > 0 && mp->headers[0]->inbody == 0;

    mp->threshold = 0.5f;
    // n % 1000 / 1000 lies in [0, 0.999], so p runs from 0.5001 to 0.9996. It always exceeds the
    // threshold 0.5 and differs from file to file.
    const float p = 0.5f + 0.5f * static_cast<float>(n % 1000) / 1000.0f + 1e-4f;
    char id[64];
    // The identifier is built from n, so each file's marks carry a different value.
    snprintf(id, sizeof(id), "20020822123623%03d-%08X-corpus", n % 1000, n);
    mailproc_addtagandheaders(mp.get(), id, p);
    expect_index_matches_text(mp.get());
    ASSERT_TRUE(section_has(mp.get(), "X-QuorvaneID"));
    ASSERT_TRUE(section_has(mp.get(), "X-Quorvane"));

    char mid[MAILPROC_TAGTEXT], qvid[MAILPROC_TAGTEXT];
    float qvp = 0;
    int isspam = 0;
    ASSERT_EQ(mailproc_getmidqvidqvp(mp.get(), mid, qvid, &qvp, &isspam), 1);
    EXPECT_STREQ(qvid, id);
    EXPECT_EQ(isspam, 1);
    char written[32], read[32];
    // Eight-decimal renderings are compared, because the verdict mark writes the probability with
    // eight decimals.
    snprintf(written, sizeof(written), "%.8f", static_cast<double>(p));
    snprintf(read, sizeof(read), "%.8f", static_cast<double>(qvp));
    EXPECT_STREQ(read, written);

    mailproc_removetagandheaders(mp.get());
    expect_index_matches_text(mp.get());
    EXPECT_FALSE(section_has(mp.get(), "X-QuorvaneID"));
    EXPECT_FALSE(section_has(mp.get(), "X-Quorvane"));
    char out_subject[4096];
    ASSERT_GE(mailproc_getheader(mp.get(), 0, "Subject", out_subject), 0);
    // A missing or empty subject comes back as "<No Subject>". Subjects longer than 249 bytes were
    // cut when tagged, so they are not compared.
    if (!had_subject || subject.empty()) {
      EXPECT_STREQ(out_subject, "<No Subject>");
    } else if (subject.size() <= 255 - 6) {
      EXPECT_EQ(out_subject, subject);
    }

    // Apart from the subject and the Message-ID the text is the original.
    mailproc_deleteheader(mp.get(), "Subject");
    mailproc_deleteheader(mp.get(), "Message-ID");
    mailproc_deleteheader(orig.get(), "Subject");
    mailproc_deleteheader(orig.get(), "Message-ID");
    // A mail without header lines received its marks in front of an empty
    // line.
    EXPECT_EQ(text_of(mp.get()), (had_section_header ? "" : "\r\n") + text_of(orig.get()));
    ++n;
  }
  // Every corpus file went through the whole loop without an ASSERT ending it.
  EXPECT_EQ(n, static_cast<int>(files.size()));
}

}  // namespace
