// qvae-client against the real daemon: the mail handed on is the mail read,
// byte for byte, plus the verdict's marks; the verdict reaches the exit
// code; a busy mailbox is waited for; no failure loses a mail; --learn
// corrects the daemon the way a user's move means.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_harness.h"

namespace {

using qvaetest::Daemon;
using qvaetest::ListFiles;
using qvaetest::MakeMailbox;
using qvaetest::ProgramPath;
using qvaetest::ReadFile;
using qvaetest::RunResult;
using qvaetest::WriteFile;

const std::string kSpamWords = "cheap pills viagra casino winner offer";
const std::string kGoodWords = "meeting agenda minutes project lunch tomorrow";

// The lines of a text, each with its own line end (the last may have none).
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    size_t end = nl == std::string::npos ? s.size() : nl + 1;
    out.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string Content(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether the header section holds a header `name` (lower case) with a
// value, as the daemon reads headers: "Name: " and something not blank.
bool HasHeader(const std::string& mail, const std::string& name) {
  for (const std::string& line : Lines(mail)) {
    const std::string c = Content(line);
    if (c.empty()) return false;
    if (Lower(c).rfind(name + ": ", 0) == 0 &&
        c.find_first_not_of(" \t", name.size() + 1) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// What the client added to a mail, found and taken off without the
// client's code: exactly the lines of the marks and the subject's "SPAM: ".
struct Unmarked {
  std::string text;  // the output with the marks taken off
  std::string qvid;
  bool spam = false;
  std::string problem;  // empty when the marks were all there, once, in place
};

// `strict_place`: the mail's header section ends at its first empty line
// with only header lines the daemon recognises, so the marks stand right
// before that empty line.
Unmarked TakeOffMarks(const std::string& out, const std::string& in, bool headerless,
                      bool strict_place = true) {
  Unmarked u;
  std::vector<std::string> lines = Lines(out);
  const std::regex qvid_line("X-QuorvaneID: <([^>]+)>\r?\n?");
  const std::regex verdict_line("X-Quorvane: <(SPAM|GOOD) [01]\\.[0-9]{8}>\r?\n?");
  std::smatch m;
  size_t qi = lines.size(), vi = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::regex_match(lines[i], m, qvid_line)) {
      if (qi != lines.size()) u.problem += "two X-QuorvaneID lines; ";
      qi = i;
      u.qvid = m[1];
    } else if (std::regex_match(lines[i], m, verdict_line)) {
      if (vi != lines.size()) u.problem += "two X-Quorvane lines; ";
      vi = i;
      u.spam = m[1] == "SPAM";
    }
  }
  if (qi == lines.size() || vi == lines.size()) {
    u.problem += "marks missing; ";
    return u;
  }
  const std::string eol = [&] {
    size_t nl = in.find('\n');
    return nl != std::string::npos && nl > 0 && in[nl - 1] == '\r' ? std::string("\r\n") : "\n";
  }();
  // The daemon adds X-QuorvaneID, then X-Quorvane, behind the header
  // section's last header: the header section ends right after them.
  if (vi != qi + 1) u.problem += "X-Quorvane not right after X-QuorvaneID; ";
  if (strict_place && vi + 1 < lines.size() && Content(lines[vi + 1]) != "" &&
      in.find("\n\n") != std::string::npos && in.find("\r\n\r\n") == std::string::npos && !headerless) {
    u.problem += "marks not at the end of the header section; ";
  }
  std::vector<bool> drop(lines.size(), false);
  drop[qi] = drop[vi] = true;
  const bool had_mid = HasHeader(in, "message-id");
  const bool had_subject = HasHeader(in, "subject");
  // A first Subject that is empty is the one tagged: its line, as the mail has it.
  std::string empty_subject;
  for (const std::string& line : Lines(in)) {
    const std::string c = Content(line);
    if (c.empty()) break;
    if (Lower(c).rfind("subject:", 0) == 0) {
      if (c.find_first_not_of(" \t", 8) == std::string::npos) empty_subject = line;
      break;
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string c = Content(lines[i]);
    if (!had_mid && c == "Message-ID: <" + u.qvid + ">") drop[i] = true;
    if (!had_subject && empty_subject.empty() && c == "Subject: SPAM: <No Subject>") drop[i] = true;
    if (c == "Message-ID: <" + u.qvid + ">" && had_mid) u.problem += "the mail's Message-ID replaced; ";
  }
  size_t last_dropped = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!drop[i]) continue;
    last_dropped = i;
    // Added lines end as the mail's header lines do.
    if (i + 1 < lines.size() &&
        lines[i].substr(lines[i].size() - std::min(lines[i].size(), eol.size())) != eol) {
      u.problem += "added line with another line end; ";
    }
  }
  if (headerless) {
    // A mail without a header gets its marks in front, and an empty line.
    if (last_dropped + 1 < lines.size() && Content(lines[last_dropped + 1]).empty()) {
      drop[last_dropped + 1] = true;
    } else {
      u.problem += "no empty line behind the marks of a mail without header; ";
    }
  }
  bool untagged = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (drop[i]) continue;
    if (!untagged && u.spam && !empty_subject.empty() && Content(lines[i]) == "Subject: SPAM: <No Subject>") {
      lines[i] = empty_subject;
      untagged = true;
    }
    if (!untagged && u.spam && Lower(lines[i]).rfind("subject: ", 0) == 0 &&
        lines[i].compare(9, 6, "SPAM: ") == 0) {
      lines[i].erase(9, 6);
      untagged = true;
    }
    u.text += lines[i];
  }
  if (u.spam && (had_subject || !empty_subject.empty()) && !untagged)
    u.problem += "spam without the subject tag; ";
  return u;
}

// A daemon whose mailbox "alice" has learnt the two vocabularies.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No settings file of the machine's may change what is tested.
    setenv("QVAE_CLIENT_CONFIG", "/dev/null", 1);
    ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
    for (int i = 0; i < 6; ++i) {
      const std::string n = std::to_string(i);
      WriteFile(d.root() + "alice/spam/s" + n, "Subject: " + kSpamWords + "\r\n\r\n" + kSpamWords + "\r\n");
      WriteFile(d.root() + "alice/good/g" + n, "Subject: " + kGoodWords + "\r\n\r\n" + kGoodWords + "\r\n");
    }
    ASSERT_TRUE(d.Start()) << d.Log();
  }
  void TearDown() override { unsetenv("QVAE_CLIENT_CONFIG"); }

  std::vector<std::string> Args(std::vector<std::string> args) {
    std::vector<std::string> argv = {ProgramPath("qvae-client"), "-p", std::to_string(d.port()), "-t", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  RunResult Client(std::vector<std::string> args, const std::string& mail) {
    return qvaetest::Run(Args(std::move(args)), mail);
  }
  size_t Saved(const std::string& box, const char* folder) {
    return ListFiles(d.root() + box + "/" + folder).size();
  }

  Daemon d{qvaetest::Settings{{"SYSLOGLEVEL", "INFO"}}};
};

TEST_F(ClientTest, MailHandedOnByteForByteApartFromTheMarks) {
  const std::string s = kSpamWords, g = kGoodWords;
  const std::string long_line(20000, 'x');
  std::string long_words;
  while (long_words.size() < 20000) long_words += s + " ";
  struct Case {
    const char* name;
    std::string mail;
    bool spam;
    bool headerless = false;
  } cases[] = {
      {"blanks and tabs",
       "Subject:  two  blanks\tand tab \nFrom: a@b \n\nbody  with   runs\t\tand tabs  \n  indented\n" + g +
           "\n",
       false},
      {"signature", "Subject: sig\n\n" + s + "\n-- \nSig  Name\n", true},
      {"folded header",
       "Subject: " + s + "\n  continued\tline\nReceived: from x\n\tby y  with z\n\n" + s + "\n", true},
      {"LF", "From: a@b\nSubject: lf\n\n" + g + "\n", false},
      {"CR LF", "From: a@b\r\nSubject: crlf\r\n\r\n" + s + "\r\n", true},
      {"mixed line ends", "From: a@b\r\nSubject: mixed\r\n\r\n" + g + "\nlf line\r\ncrlf line\n", false},
      {"no final line end", "Subject: open\n\n" + s + "\nlast line  ", true},
      {"no Subject, spam", "From: a@b\n\n" + s + "\n", true},
      {"no Subject, good", "From: a@b\n\n" + g + "\n", false},
      {"no header, spam", s + "\nmore  text\n", true, true},
      {"no header, good, CR LF", g + "\r\nmore\r\n", false, true},
      {"20,000-byte line", "Subject: long\n\n" + s + "\n" + long_line + "\n" + s + "\n", true},
      {"20,000-byte line of words", "Subject: words\n\n" + long_words + "\nend\n", true},
      {"long folded header line", "Subject: hi\nX-Long: " + long_words + "\n\n" + g + "\n", false},
      {"dot lines", "Subject: dots\n\n" + g + "\n.\n..\n. \n.x\n...\n", false},
      {"own Message-ID", "Message-ID:  <own@example.org> \nSubject: " + g + "\n\n" + g + "\n", false},
      {"NUL and lone CR", std::string("Subject: nul\n\n") + g + "\na\0b  c\nx\ry\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Client({"-E", "alice"}, c.mail);
    ASSERT_EQ(r.status, c.spam ? 1 : 0) << r.err;
    EXPECT_EQ(r.err, "");
    Unmarked u = TakeOffMarks(r.out, c.mail, c.headerless);
    EXPECT_EQ(u.problem, "") << r.out;
    EXPECT_EQ(u.spam, c.spam);
    EXPECT_EQ(u.text, c.mail) << r.out;
  }
}

TEST_F(ClientTest, OwnMessageIdStaysAndNoHeaderGetsMarksInFront) {
  RunResult r = Client({"alice"}, "Message-Id: <a@b>\n\n" + kGoodWords + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Message-Id: <a@b>\nX-QuorvaneID: <", 0), 0u) << r.out;

  RunResult bare = Client({"alice"}, kSpamWords);
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_TRUE(std::regex_match(bare.out, std::regex("Subject: SPAM: <No Subject>\n"
                                                    "Message-ID: <([^>]+)>\n"
                                                    "X-QuorvaneID: <\\1>\n"
                                                    "X-Quorvane: <SPAM [01]\\.[0-9]{8}>\n\n" +
                                                    kSpamWords)))
      << bare.out;

  // A mail of header lines only, without a final line end, still ends without one.
  RunResult open = Client({"alice"}, "Subject: x");
  ASSERT_EQ(open.status, 0) << open.err;
  EXPECT_TRUE(
      std::regex_match(open.out, std::regex("Subject: x\nMessage-ID: <[^>]+>\n"
                                            "X-QuorvaneID: <[^>]+>\nX-Quorvane: <GOOD [01]\\.[0-9]{8}>")))
      << open.out;
}

// Header fields with nothing after the colon are fields: the marks go after
// the last of them, and an empty Subject is the one tagged, so the mail
// keeps a single Subject.
TEST_F(ClientTest, EmptyFieldsKeepTheMarksBelowThemAndOneSubject) {
  const std::string marks = "Message-ID: <([^>]+)>\nX-QuorvaneID: <\\1>\nX-Quorvane: <";
  struct Case {
    const char* name;
    std::string mail;
    int status;
    std::string expected;  // a regular expression for the whole output
  } cases[] = {
      {"an empty last field", "From: a@b.test\nSubject: hi\nX-Keywords: \n\nhello there " + kGoodWords + "\n",
       0,
       "From: a@b\\.test\nSubject: hi\nX-Keywords: \n" + marks + "GOOD [01]\\.[0-9]{8}>\n\nhello there " +
           kGoodWords + "\n"},
      {"empty fields between others, CR LF",
       "Organization:\r\nFrom: a@b.test\r\nX-Keywords: \r\n\r\n" + kGoodWords + "\r\n", 0,
       "Organization:\r\nFrom: a@b\\.test\r\nX-Keywords: \r\n" +
           std::regex_replace(marks, std::regex("\n"), "\r\n") + "GOOD [01]\\.[0-9]{8}>\r\n\r\n" +
           kGoodWords + "\r\n"},
      {"an empty Subject, spam", "From: a@b.test\nSubject: \n\n" + kSpamWords + "\n", 1,
       "From: a@b\\.test\nSubject: SPAM: <No Subject>\n" + marks + "SPAM [01]\\.[0-9]{8}>\n\n" + kSpamWords +
           "\n"},
      {"a Subject on its next line, spam",
       "Subject:\n " + kSpamWords + "\nFrom: a@b.test\n\n" + kSpamWords + "\n", 1,
       "Subject: SPAM:\n " + kSpamWords + "\nFrom: a@b\\.test\n" + marks + "SPAM [01]\\.[0-9]{8}>\n\n" +
           kSpamWords + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Client({"-E", "alice"}, c.mail);
    ASSERT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.expected))) << r.out;
  }
}

TEST_F(ClientTest, StaleMarksOfAnUnknownMailAreReplacedNotDoubled) {
  // Marks of a saved mail this mailbox does not hold: the daemon takes them
  // off and analyses the mail afresh, and so does the client's copy.
  const std::string mail = "Subject: SPAM: " + kGoodWords +
                           "\nX-QuorvaneID: <2020-01-01-00-00-00-000-00000000-alic>\n"
                           "X-Quorvane: <SPAM 0.99000000>\n\n" +
                           kGoodWords + "\n";
  RunResult r = Client({"-E", "alice"}, mail);
  ASSERT_EQ(r.status, 0) << r.err;
  Unmarked u = TakeOffMarks(r.out, "Subject: x\n\n", false);
  EXPECT_EQ(u.problem, "") << r.out;
  EXPECT_EQ(u.text, "Subject: " + kGoodWords + "\n\n" + kGoodWords + "\n") << r.out;
}

// A mail of alice's, delivered and marked GOOD, then sent in again: a
// correction only when it comes back from alice herself with the marks in
// its header.  Any other mail loses the X-Quorvane fields of its header
// (its body is never touched), is analysed as a new mail and is handed on
// as it came plus the new marks.
TEST_F(ClientTest, OnlyTheUsersOwnReturnCorrects) {
  auto lunch_mail = [](int n) {
    return "From: bob@example.net\nMessage-ID: <lunch" + std::to_string(n) +
           "@example.net>\nSubject: " + kGoodWords + "\n\n" + kGoodWords + "\n";
  };
  const std::string lunch = lunch_mail(0);
  RunResult first = Client({"-r", "alice@example.org"}, lunch);
  ASSERT_EQ(first.status, 0) << first.err;
  Unmarked marks = TakeOffMarks(first.out, lunch, false);
  ASSERT_EQ(marks.problem, "") << first.out;
  ASSERT_FALSE(marks.spam);
  const std::string qvid = marks.qvid;
  const std::string id = "<" + qvid + ">";
  const std::string verdict = first.out.substr(first.out.find("X-Quorvane: <GOOD"));
  const std::string good_line = verdict.substr(0, verdict.find('\n') + 1);  // "X-Quorvane: <GOOD ...>\n"
  const std::string good_value = good_line.substr(12, good_line.size() - 13);
  const std::string head = "From: mallory@evil.test\nSubject: " + kGoodWords + "\n";
  const std::string body = "\n" + kGoodWords + "\n";
  const std::vector<std::string> stranger = {"-r", "alice@example.org", "--sender", "mallory@evil.test"};
  const std::vector<std::string> herself = {"-r", "alice@example.org", "--sender", "alice@example.org"};

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string mail;
    std::string handed_on;  // the mail as the delivery gets it, new marks aside
  } cases[] = {
      {"her delivered mail, sent by a stranger", stranger, first.out, lunch},
      {"her marks in a stranger's header, any case, folded", stranger,
       head + "x-quorvaneid: " + id + "\nX-QUORVANE:\n " + good_value + "\nX-Other: kept\n" + body,
       head + "X-Other: kept\n" + body},
      {"her marks hidden behind a lone CR", stranger,
       head + "X-Note: x\rX-QuorvaneID: " + id + "\r\n" + good_line + body, head + "X-Note: x\r\n" + body},
      {"her identifier in the second piece of a long line", stranger,
       head + "X-Long: " + std::string(3992, 'a') + "X-QuorvaneID: " + id + "\n" + good_line + body,
       head + "X-Long: " + std::string(3992, 'a') + "\n" + body},
      {"the null sender", {"-r", "alice@example.org", "--sender", ""}, first.out, lunch},
      {"her local part in another case",
       {"-r", "alice@example.org", "--sender", "Alice@example.org"},
       first.out,
       lunch},
      {"MAILBOX without --to: nobody is the user",
       {"--sender", "alice@example.org", "alice"},
       first.out,
       lunch},
      {"her marks quoted in a stranger's body", stranger,
       head + body + "> X-QuorvaneID: " + id + "\n> " + good_line,
       head + body + "> X-QuorvaneID: " + id + "\n> " + good_line},
      {"her marks pasted in her own forward's body", herself,
       head + body + "X-QuorvaneID: " + id + "\n" + good_line,
       head + body + "X-QuorvaneID: " + id + "\n" + good_line},
      {"a forged verdict", stranger, head + "X-Quorvane: <SPAM 0.99000000>\n" + body, head + body},
      {"a forged verdict in lower case", stranger, head + "x-quorvane: <SPAM 0.99000000>\n" + body,
       head + body},
      {"a forged verdict in upper case", stranger, "X-QUORVANE: <SPAM 0.99000000>\n" + head + body,
       head + body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t saved_before = Saved("alice", "good") + Saved("alice", "spam");
    std::vector<std::string> args = c.args;
    args.push_back("-E");
    RunResult r = Client(args, c.mail);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Header and body apart: a body may hold lines that look like marks.
    auto split = [](const std::string& m) {
      const size_t end = m.find("\n\n");
      return std::make_pair(m.substr(0, end + 1), m.substr(end + 1));
    };
    const auto [out_head, out_body] = split(r.out);
    const auto [want_head, want_body] = split(c.handed_on);
    Unmarked u = TakeOffMarks(out_head, want_head, false);
    EXPECT_EQ(u.problem, "") << r.out;
    EXPECT_FALSE(u.spam) << r.out;
    EXPECT_NE(u.qvid, qvid);
    EXPECT_EQ(u.text, want_head) << r.out;
    EXPECT_EQ(out_body, want_body) << r.out;
    EXPECT_TRUE(std::filesystem::exists(d.root() + "alice/good/" + qvid))
        << "her saved mail stays where it was";
    EXPECT_EQ(Saved("alice", "good") + Saved("alice", "spam"), saved_before + 1) << "analysed as a new mail";
  }
  EXPECT_EQ(d.Log().find("Message Tag Corrected"), std::string::npos);

  // Her own return corrects as it always did, whichever way the recipes
  // name her address; a second return finds the file moved and is analysed.
  const std::vector<std::string> own[] = {
      {"-r", "alice@example.org", "--sender", "<alice@EXAMPLE.org>"},
      {"--sender", "alice@example.org", "--to", "alice@Example.ORG", "-E", "alice"},
  };
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const std::string mail = lunch_mail(k + 1);
    RunResult delivered = Client({"alice"}, mail);
    ASSERT_EQ(delivered.status, 0) << delivered.err;
    const std::string q = TakeOffMarks(delivered.out, mail, false).qvid;
    ASSERT_TRUE(std::filesystem::exists(d.root() + "alice/good/" + q)) << delivered.out;
    RunResult back = Client(own[k], delivered.out);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_NE(back.out.find("Your message with QVID: " + q + " originally marked\nas GOOD: "),
              std::string::npos)
        << back.out;
    EXPECT_TRUE(std::filesystem::exists(d.root() + "alice/spam/" + q));
    RunResult again = Client(own[k], delivered.out);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find("Message Tag Correction"), std::string::npos) << again.out;
    EXPECT_EQ(TakeOffMarks(again.out, mail, false).text, mail) << again.out;
  }
}

// The user's own forward of a delivered mail, inline or attached, corrects
// it as a return does: the notice takes the forward's place and the saved
// mail moves.  A stranger's forward of the same mail is a new mail, and so
// is the user's second forward, once the saved mail has moved: each is
// handed on as it came, with only the new marks added.
TEST_F(ClientTest, TheUsersOwnForwardCorrectsAStrangersIsANewMail) {
  auto deliver = [&](const std::string& words, const char* folder) {
    const std::string mail =
        "From: shop@example.net\nTo: alice@example.org\nSubject: " + words + "\n\n" + words + "\n";
    RunResult r = Client({"-r", "alice@example.org"}, mail);
    const std::string q = TakeOffMarks(r.out, mail, false).qvid;
    EXPECT_TRUE(std::filesystem::exists(d.root() + "alice/" + folder + "/" + q)) << r.out << r.err;
    return std::make_pair(r.out, q);
  };
  auto crlf = [](const std::string& s) { return std::regex_replace(s, std::regex("\n"), "\r\n"); };
  const auto [spam_mail, spam_q] = deliver(kSpamWords, "spam");
  const auto [good_mail, good_q] = deliver(kGoodWords, "good");
  ASSERT_FALSE(spam_q.empty());
  ASSERT_FALSE(good_q.empty());
  const std::string head = "From: Alice <alice@example.org>\nTo: alice@example.org\n";
  const std::string spam_head = spam_mail.substr(0, spam_mail.find("\n\n") + 1);

  struct Case {
    const char* what;
    std::string forward;
    std::string qvid;
    const char* from;
    const char* to;
    const char* label;
    std::string subject;
  } cases[] = {
      {"inline, below Thunderbird's banner",
       head + "Subject: Fwd: SPAM: " + kSpamWords + "\n\nNot spam.\n\n-------- Forwarded Message --------\n" +
           spam_head + "\n" + kSpamWords + "\n",
       spam_q, "spam", "good", "G O O D", kSpamWords},
      {"attached as message/rfc822, CR LF",
       crlf(head + "Subject: Fwd: " + kGoodWords +
            "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"fw\"\n\n--fw\nContent-Type: "
            "text/plain\n\nThis is spam.\n--fw\nContent-Type: message/rfc822\n\n" +
            good_mail + "\n--fw--\n"),
       good_q, "good", "spam", "S P A M", kGoodWords},
  };
  const std::vector<std::string> stranger = {"-r", "alice@example.org", "--sender", "mallory@evil.test"};
  const std::vector<std::string> herself = {"-r", "alice@example.org", "--sender", "alice@example.org"};
  size_t corrections = 0;
  // A mail analysed as new: the forward as it came, the new marks in its
  // header (its body holds the original's).
  auto handed_on_as_new = [&](const RunResult& r, const std::string& forward) {
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string gap = forward.find("\r\n") != std::string::npos ? "\r\n\r\n" : "\n\n";
    const size_t out_end = r.out.find(gap), in_end = forward.find(gap);
    ASSERT_NE(out_end, std::string::npos) << r.out;
    Unmarked u = TakeOffMarks(r.out.substr(0, out_end + gap.size() / 2),
                              forward.substr(0, in_end + gap.size() / 2), false, false);
    EXPECT_EQ(u.problem, "") << r.out;
    EXPECT_EQ(u.text, forward.substr(0, in_end + gap.size() / 2)) << r.out;
    EXPECT_EQ(r.out.substr(out_end), forward.substr(in_end)) << r.out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t saved_before = Saved("alice", "good") + Saved("alice", "spam");
    handed_on_as_new(Client(stranger, c.forward), c.forward);
    EXPECT_TRUE(std::filesystem::exists(d.root() + "alice/" + c.from + "/" + c.qvid)) << "nothing moved";
    EXPECT_EQ(Saved("alice", "good") + Saved("alice", "spam"), saved_before + 1) << "saved as a new mail";
    EXPECT_EQ(
        d.Log().find("Message Tag Corrected " + std::string(c.from == std::string("spam") ? "SPAM" : "GOOD")),
        std::string::npos);

    RunResult own = Client(herself, c.forward);
    EXPECT_EQ(own.status, 0) << own.err;
    const std::string eol = c.forward.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    EXPECT_NE(
        own.out.find("Subject: Message Tag Correction: " + std::string(c.label) + ": " + c.subject + eol),
        std::string::npos)
        << own.out;
    EXPECT_NE(own.out.find("Your message with QVID: " + c.qvid + " originally marked" + eol),
              std::string::npos)
        << own.out;
    EXPECT_TRUE(std::filesystem::exists(d.root() + "alice/" + c.to + "/" + c.qvid)) << "moved";
    EXPECT_FALSE(std::filesystem::exists(d.root() + "alice/" + c.from + "/" + c.qvid));
    EXPECT_EQ(Saved("alice", "good") + Saved("alice", "spam"), saved_before + 1) << "the forward not saved";
    const std::string logged =
        std::string("Message Tag Corrected ") + (c.from[0] == 's' ? "SPAM->GOOD" : "GOOD->SPAM");
    EXPECT_TRUE(d.WaitForLog(logged)) << d.Log();
    corrections += 1;

    // Moved already: her second forward is a new mail, unaltered.
    handed_on_as_new(Client(herself, c.forward), c.forward);
    EXPECT_TRUE(std::filesystem::exists(d.root() + "alice/" + c.to + "/" + c.qvid));
    EXPECT_EQ(Saved("alice", "good") + Saved("alice", "spam"), saved_before + 2);
  }
  // One correction for each of her first forwards, none for the rest.
  const std::string log = d.Log();
  size_t logged = 0;
  for (size_t at = log.find("Message Tag Corrected"); at != std::string::npos;
       at = log.find("Message Tag Corrected", at + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, corrections) << log;

  // With the daemon down her forward goes on as it came: the marks the
  // daemon was to read never reach the delivery.
  d.Stop();
  for (const Case& c : cases) {
    RunResult r = Client({"-E", "-r", "alice@example.org", "--sender", "alice@example.org"}, c.forward);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.out, c.forward);
  }
}

// With the daemon down a stranger's mail still loses its marks: a forged
// verdict must not reach a Junk rule by this road either.
TEST_F(ClientTest, AStrangersMarksGoWhenTheDaemonIsDown) {
  d.Stop();
  const std::string plain = "From: mallory@evil.test\nSubject: hi\n\nX-Quorvane: <SPAM 0.9>\n";
  const std::string forged = "X-Quorvane: <SPAM 0.99000000>\n" + plain;
  struct Case {
    std::vector<std::string> args;
    std::string out;
    const char* how;
  } cases[] = {
      {{"-E", "-r", "alice@example.org", "--sender", "mallory@evil.test"},
       plain,
       "; mail passed through with only its X-Quorvane fields taken off\n"},
      {{"-E", "-r", "alice@example.org", "--sender", "alice@example.org"},
       forged,
       "; mail passed through unchanged\n"},
      {{"-E", "-r", "alice@example.org"}, forged, "; mail passed through unchanged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    RunResult r = Client(c.args, forged);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find("daemon unreachable"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.how), std::string::npos) << r.err;
  }
}

TEST_F(ClientTest, VerdictReachesInfoLineAndExitCode) {
  struct Case {
    std::string body;
    int code;
    const char* verdict;
  } cases[] = {{kSpamWords, 1, "SPAM"}, {kGoodWords, 0, "GOOD"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    const std::string mail = "Subject: " + c.body + "\n\n" + c.body + "\n";
    RunResult info = Client({"-i", "-E", "alice"}, mail);
    EXPECT_EQ(info.status, c.code) << info.err;
    EXPECT_TRUE(info.out.rfind("QVID: ", 0) == 0 && info.out.find(" QVP: ") != std::string::npos &&
                std::count(info.out.begin(), info.out.end(), '\n') == 1)
        << info.out;
    RunResult revised = Client({"--exit-code", "alice"}, mail);
    EXPECT_EQ(revised.status, c.code) << revised.err;
    EXPECT_NE(revised.out.find(std::string("X-Quorvane: <") + c.verdict), std::string::npos) << revised.out;
  }
}

TEST_F(ClientTest, CreateMakesMissingMailbox) {
  const std::string mail = "Subject: hi\n\nhello\n";
  RunResult missing = Client({"-E", "nobody"}, mail);
  EXPECT_EQ(missing.status, 75);
  EXPECT_EQ(missing.out, mail);
  EXPECT_NE(missing.err.find("refused: -ERR Mailbox not available, create with CRTE."), std::string::npos)
      << missing.err;
  RunResult created = Client({"--create", "-E", "nobody"}, mail);
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.out.find("X-QuorvaneID: <"), std::string::npos);
}

TEST_F(ClientTest, RecipientNamesTheMailbox) {
  const std::string mail = "Subject: " + kSpamWords + "\n\n" + kSpamWords + "\n";
  for (const char* address : {"alice@example.org", "Alice+lists@Example.org", "<ALICE@example.org>",
                              "\"alice\"@example.org", "alice", " Alice+x "}) {
    SCOPED_TRACE(address);
    const size_t before = Saved("alice", "spam");
    RunResult r = Client({"-E", "-r", address}, mail);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Saved("alice", "spam"), before + 1);
  }
  for (const char* address : {"@example.org", "+x@example.org", "<>"}) {
    SCOPED_TRACE(address);
    RunResult r = Client({"-E", "--recipient", address}, mail);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.out, mail);
    EXPECT_NE(r.err.find("names no mailbox"), std::string::npos) << r.err;
  }
}

TEST_F(ClientTest, SettingsFileGivesTheDaemonAndFlagsWin) {
  qvaetest::TempDir dir;
  const std::string conf = dir.path() + "/client.conf";
  WriteFile(conf, "# the test daemon\nHOST=127.0.0.1\nPORT=" + std::to_string(d.port()) + "\ntimeout=20\n");
  const std::string mail = "Subject: " + kGoodWords + "\n\n" + kGoodWords + "\n";
  const std::string client = ProgramPath("qvae-client");
  // -c, then the environment, name the file.
  RunResult byflag = qvaetest::Run({client, "-c", conf, "-E", "alice"}, mail);
  EXPECT_EQ(byflag.status, 0) << byflag.err;
  EXPECT_NE(byflag.out.find("X-QuorvaneID: <"), std::string::npos);
  setenv("QVAE_CLIENT_CONFIG", conf.c_str(), 1);
  RunResult byenv = qvaetest::Run({client, "-E", "alice"}, mail);
  EXPECT_EQ(byenv.status, 0) << byenv.err;
  EXPECT_NE(byenv.out.find("X-QuorvaneID: <"), std::string::npos);
  // A flag wins over the file: port 1 refuses.
  RunResult flagwins = qvaetest::Run({client, "-p", "1", "-E", "alice"}, mail);
  EXPECT_EQ(flagwins.status, 75);
  EXPECT_NE(flagwins.err.find("daemon unreachable: cannot connect to 127.0.0.1:1"), std::string::npos)
      << flagwins.err;

  // A named file that is missing or wrong: the mail passes, the reason is told.
  WriteFile(conf, "PORT=" + std::to_string(d.port()) + "\nTIMEOUT=soon\n");
  for (const std::string& named : {conf, dir.path() + "/missing.conf"}) {
    RunResult r = qvaetest::Run({client, "-c", named, "-E", "alice"}, mail);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.out, mail);
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
  }
}

// The daemon's address in every form -d takes: numeric addresses are used
// as they are, anything else goes through the resolver.
TEST_F(ClientTest, EveryFormOfTheDaemonsAddressReachesIt) {
  const std::string mail = "Subject: " + kGoodWords + "\n\n" + kGoodWords + "\n";
  const std::string port = std::to_string(d.port());
  struct Case {
    std::string host;
    bool analysed;
    std::string err;  // part of the failure line
  } cases[] = {
      {"127.0.0.1", true, ""},
      {"localhost", true, ""},  // a name: the resolver
      {"127.1", true, ""},      // the short IPv4 form, which only the resolver reads
      // IPv6 is read as an address (not looked up); the daemon listens on IPv4.
      {"::1", false, "daemon unreachable: cannot connect to ::1:" + port + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    RunResult r = Client({"-d", c.host, "-E", "alice"}, mail);
    if (c.analysed) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("X-Quorvane: <GOOD"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 75);
      EXPECT_EQ(r.out, mail);
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
}

TEST_F(ClientTest, FallbackSaysWhatHappened) {
  const std::string mail = "Subject: keep me\r\n\r\nbody\n.\nmore";  // mixed ends, final line open
  // The daemon closes the connection of a mail over its size limit.
  Daemon small(qvaetest::Settings{{"MAXMSGSIZE", "1"}});
  ASSERT_TRUE(MakeMailbox(small.root(), "alice"));
  for (const char* f : {"good", "spam"}) {
    for (const std::string& name : ListFiles(d.root() + "alice/" + f)) {
      ASSERT_TRUE(WriteFile(small.root() + "alice/" + f + "/" + name,
                            ReadFile(d.root() + "alice/" + f + "/" + name)));
    }
  }
  ASSERT_TRUE(small.Start()) << small.Log();
  RunResult closed =
      qvaetest::Run({ProgramPath("qvae-client"), "-p", std::to_string(small.port()), "-E", "alice"},
                    "Subject: big\n\n" + std::string(5000, 'a') + "\n");
  EXPECT_EQ(closed.status, 75);
  EXPECT_NE(closed.err.find("connection closed by the daemon"), std::string::npos) << closed.err;

  // A mailbox held by another connection for longer than the timeout.
  qvaetest::Client holder;
  ASSERT_TRUE(holder.Connect(d.port()));
  holder.ReadLine();
  ASSERT_EQ(holder.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
  RunResult busy = qvaetest::Run(
      {ProgramPath("qvae-client"), "-p", std::to_string(d.port()), "-t", "1", "-E", "alice"}, mail);
  EXPECT_EQ(busy.status, 75);
  EXPECT_EQ(busy.out, mail);
  EXPECT_NE(busy.err.find("timed out: mailbox alice stayed busy (-ERR Mailbox is busy.)"), std::string::npos)
      << busy.err;
  holder.Close();

  d.Stop();
  struct Case {
    std::vector<std::string> flags;
    int status;
  } cases[] = {{{}, 0}, {{"-E"}, 75}, {{"-i", "--exit-code"}, 75}};
  for (const Case& c : cases) {
    std::vector<std::string> args = c.flags;
    args.push_back("alice");
    RunResult r = Client(args, mail);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, mail);
    EXPECT_NE(r.err.find("qvae-client: daemon unreachable: cannot connect to 127.0.0.1:"), std::string::npos)
        << r.err;
  }
}

// A mail the client cannot read whole, or cannot hand on whole, must not
// count as delivered: the delivery agent gets EX_TEMPFAIL and tries again.
TEST_F(ClientTest, AMailNotReadOrHandedOnWhollyIsRetried) {
  const std::string mail = "Subject: " + kGoodWords + "\r\n\r\n" + kGoodWords + "\r\n";
  struct Case {
    const char* redirect;  // of the client's standard input or output
    const char* message;
    bool analysed;
  } cases[] = {
      // Reading a directory fails (EISDIR) before any byte of a mail.
      {"< /", "qvae-client: cannot read the mail: ", false},
      // Every write to /dev/full fails (ENOSPC).
      {"> /dev/full", "qvae-client: cannot hand the mail on: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    const size_t before = Saved("alice", "good");
    std::vector<std::string> argv = {"/bin/sh", "-c", std::string("exec \"$@\" ") + c.redirect, "sh"};
    for (const std::string& a : Args({"alice"})) argv.push_back(a);
    RunResult r = qvaetest::Run(argv, mail);
    EXPECT_EQ(r.status, 75) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Saved("alice", "good"), before + (c.analysed ? 1 : 0));
  }
}

// Eight deliveries at once to one mailbox: each waits its turn and is analysed.
TEST_F(ClientTest, EightClientsAtOnceAreAllAnalysed) {
  // Rounds: the mailbox first held by the test until every client has met
  // it busy, then free for all eight at once.
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "free");
    qvaetest::Client holder;
    if (held) {
      ASSERT_TRUE(holder.Connect(d.port()));
      holder.ReadLine();
      ASSERT_EQ(holder.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
    }
    const size_t before = Saved("alice", "spam");
    auto busy_lines = [&] {
      const std::string log = d.Log();
      size_t n = 0;
      for (size_t at = log.find("MailboxBusy"); at != std::string::npos; at = log.find("MailboxBusy", at + 1))
        ++n;
      return n;
    };
    const size_t busy0 = busy_lines();
    // One shell starts the eight, each with files of its own for input and
    // output, so no client holds another's pipe open.
    qvaetest::TempDir io;
    std::string script;
    for (int i = 0; i < 8; ++i) {
      const std::string n = io.path() + "/" + std::to_string(i);
      WriteFile(n + ".in", "Subject: " + kSpamWords + " " + std::to_string(i) + "\n\n" + kSpamWords + "\n");
      script += "( '" + ProgramPath("qvae-client") + "' -p " + std::to_string(d.port()) +
                " -t 20 -v -E alice <" + n + ".in >" + n + ".out 2>" + n + ".err; echo $? >" + n +
                ".status ) &\n";
    }
    script += "wait\n";
    RunResult shell;
    std::thread starter([&] { shell = qvaetest::Run({"/bin/sh", "-c", script}, ""); });
    if (held) {
      for (int tries = 0; tries < 400 && busy_lines() < busy0 + 8; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_GE(busy_lines(), busy0 + 8) << "the clients met the busy mailbox";
      // QUIT, not a close: the clients inherited the socket.
      EXPECT_EQ(holder.Command("QUIT"), "+OK Goodbye!\r\n");
    }
    starter.join();
    ASSERT_EQ(shell.status, 0) << shell.err;
    std::vector<RunResult> results(8);
    for (int i = 0; i < 8; ++i) {
      const std::string n = io.path() + "/" + std::to_string(i);
      results[i].status = std::atoi(ReadFile(n + ".status").c_str());
      results[i].out = ReadFile(n + ".out");
      results[i].err = ReadFile(n + ".err");
    }
    long most = 0;
    for (const RunResult& r : results) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.out.find("X-Quorvane: <SPAM"), std::string::npos) << r.err;
      std::smatch m;
      if (std::regex_search(r.err, m, std::regex("waited ([0-9]+) ms")))
        most = std::max(most, std::stol(m[1]));
    }
    EXPECT_EQ(Saved("alice", "spam"), before + 8);
    std::cout << "[ measured ] " << (held ? "held" : "free") << ": longest wait for the busy mailbox " << most
              << " ms\n";
  }
}

TEST(ClientBusyDaemon, ConnectionLimitIsWaitedFor) {
  setenv("QVAE_CLIENT_CONFIG", "/dev/null", 1);
  Daemon d(qvaetest::Settings{{"MAXCONN", "1"}, {"SYSLOGLEVEL", "INFO"}});
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  ASSERT_TRUE(d.Start()) << d.Log();
  auto contacts = [&] {
    const std::string log = d.Log();
    size_t n = 0;
    for (size_t at = log.find("Server Contacted"); at != std::string::npos;
         at = log.find("Server Contacted", at + 1))
      ++n;
    return n;
  };
  // The harness's own first contact may still hold the one connection.
  qvaetest::Client holder;
  bool in = false;
  for (int tries = 0; tries < 100 && !in; ++tries) {
    holder.Close();
    ASSERT_TRUE(holder.Connect(d.port()));
    in = holder.ReadLine().rfind("+OK", 0) == 0;
    if (!in) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(in);
  const size_t before = contacts();
  RunResult r;
  std::thread client([&] {
    r = qvaetest::Run(
        {ProgramPath("qvae-client"), "-p", std::to_string(d.port()), "-t", "20", "-v", "-E", "alice"},
        "Subject: hi\n\nhello\n");
  });
  // Turned away at least twice, then the connection is free.
  for (int tries = 0; tries < 400 && contacts() < before + 2; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(contacts(), before + 2);
  EXPECT_EQ(holder.Command("QUIT"), "+OK Goodbye!\r\n");  // the client inherited the socket
  client.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("X-QuorvaneID: <"), std::string::npos);
  EXPECT_NE(r.err.find("busy; waited "), std::string::npos) << r.err;
  unsetenv("QVAE_CLIENT_CONFIG");
}

// ---- --learn ------------------------------------------------------------------------

TEST_F(ClientTest, LearnCorrectsOnlyWhatTheUserContradicts) {
  const std::string good_mail = "Subject: " + kGoodWords + "\n\n" + kGoodWords + "\n";
  const std::string spam_mail = "Subject: " + kSpamWords + "\n\n" + kSpamWords + "\n";
  RunResult delivered = Client({"alice"}, good_mail);  // marked GOOD
  ASSERT_EQ(delivered.status, 0) << delivered.err;
  const std::string qvid = TakeOffMarks(delivered.out, good_mail, false).qvid;
  ASSERT_FALSE(qvid.empty()) << delivered.out;
  ASSERT_TRUE(std::filesystem::exists(d.root() + "alice/good/" + qvid));

  // Already what the user wants: nothing goes to the daemon.
  RunResult same = Client({"--learn", "good", "alice"}, delivered.out);
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "qvae-client: already GOOD (QVID " + qvid + "): nothing to do\n");
  EXPECT_TRUE(std::filesystem::exists(d.root() + "alice/good/" + qvid));

  // The other thing: returned, and the saved copy moves.
  const size_t good_before = Saved("alice", "good");
  RunResult moved = Client({"--learn", "spam", "alice"}, delivered.out);
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, "qvae-client: corrected GOOD -> SPAM (QVID " + qvid + ")\n");
  EXPECT_TRUE(std::filesystem::exists(d.root() + "alice/spam/" + qvid));
  EXPECT_EQ(Saved("alice", "good"), good_before - 1);

  // Without marks: analysed, and returned at once when the verdict is the other.
  const size_t spam_before = Saved("alice", "spam");
  RunResult agreed = Client({"--learn", "spam", "alice"}, spam_mail);
  EXPECT_EQ(agreed.status, 0) << agreed.err;
  EXPECT_TRUE(std::regex_match(
      agreed.out, std::regex("qvae-client: analysed as SPAM \\(QVID [^)]+\\): nothing to correct\n")))
      << agreed.out;
  EXPECT_EQ(Saved("alice", "spam"), spam_before + 1);

  RunResult flipped = Client({"-r", "Alice@example.org", "--learn", "good"}, spam_mail);
  EXPECT_EQ(flipped.status, 0) << flipped.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      flipped.out, m, std::regex("qvae-client: analysed as SPAM \\(QVID ([^)]+)\\), corrected -> GOOD\n")))
      << flipped.out;
  EXPECT_TRUE(std::filesystem::exists(d.root() + "alice/good/" + std::string(m[1])));
  EXPECT_EQ(Saved("alice", "spam"), spam_before + 1);
}

// A good mail of 200 header fields, as long delivery chains make them: the
// hops' Received fields first, the sender's own fields last.
std::string ManyFieldsMail() {
  std::string mail;
  for (int i = 0; i < 196; ++i) {
    mail += "Received: from hop" + std::to_string(i) + ".example.org\n\tby mx.example.org\n";
  }
  return mail + "From: a@example.com\nTo: alice@example.org\nSubject: " + kGoodWords +
         "\nMessage-ID: <m@x>\n\n" + kGoodWords + "\n";
}

// A mail of 200 header fields is handed on with the marks right after its
// last field, and the user's move into Junk corrects it like any other.
TEST_F(ClientTest, AMailOfManyHeaderFieldsIsMarkedAfterItsLastFieldAndCorrected) {
  const std::string mail = ManyFieldsMail();
  RunResult delivered = Client({"alice"}, mail);
  ASSERT_EQ(delivered.status, 0) << delivered.err;
  const Unmarked u = TakeOffMarks(delivered.out, mail, false);
  EXPECT_EQ(u.problem, "");
  EXPECT_EQ(u.text, mail);
  EXPECT_FALSE(u.spam);
  const std::string header = delivered.out.substr(0, delivered.out.find("\n\n") + 1);
  // Right after the last field, in their order.
  const std::string tail = "Message-ID: <m@x>\nX-QuorvaneID: <" + u.qvid + ">\nX-Quorvane: <GOOD ";
  ASSERT_GT(header.size(), tail.size() + 12);
  EXPECT_EQ(header.substr(header.size() - tail.size() - 12, tail.size()), tail) << header;
  ASSERT_TRUE(std::filesystem::exists(d.root() + "alice/good/" + u.qvid));

  RunResult moved = Client({"--learn", "spam", "alice"}, delivered.out);
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, "qvae-client: corrected GOOD -> SPAM (QVID " + u.qvid + ")\n");
  EXPECT_TRUE(std::filesystem::exists(d.root() + "alice/spam/" + u.qvid));
  EXPECT_NE(d.Log().find("Message Tag Corrected GOOD->SPAM"), std::string::npos) << d.Log();
}

TEST_F(ClientTest, LearnFailureLeavesEverythingAndSaysSo) {
  const std::string mail = "Subject: " + kGoodWords + "\n\n" + kGoodWords + "\n";
  RunResult refused = Client({"--learn", "spam", "nobody"}, mail);
  EXPECT_EQ(refused.status, 75);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(
      refused.err,
      "qvae-client: nothing learnt: MBOX nobody refused: -ERR Mailbox not available, create with CRTE.\n");
  d.Stop();
  RunResult down = Client({"--learn", "spam", "alice"}, mail);
  EXPECT_EQ(down.status, 75);
  EXPECT_EQ(down.out, "");
  EXPECT_TRUE(
      std::regex_match(down.err, std::regex("qvae-client: nothing learnt: daemon unreachable: cannot "
                                            "connect to 127\\.0\\.0\\.1:[0-9]+: Connection refused\n")))
      << down.err;
}

// A daemon that reads no marks in a returned mail (as one whose header
// index stopped short of them did) answers it with a fresh analysis.  The
// peer here plays such a daemon on a loopback socket, answering every mail
// as a new one with the mail's own lines kept; the client must say why the
// correction failed, not only that none was confirmed.
TEST(ClientLearnReason, AnAnswerThatCorrectsNothingSaysWhy) {
  setenv("QVAE_CLIENT_CONFIG", "/dev/null", 1);
  const int lsock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lsock, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(listen(lsock, 1), 0);
  socklen_t alen = sizeof a;
  ASSERT_EQ(getsockname(lsock, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  std::thread peer([lsock] {
    const int c = accept(lsock, nullptr, nullptr);
    if (c < 0) return;
    const timeval guard{30, 0};  // a client that hangs must not hang the test
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    auto say = [c](const std::string& t) {
      return send(c, t.data(), t.size(), MSG_NOSIGNAL) == ssize_t(t.size());
    };
    std::string in;
    auto line = [&](std::string& l) {
      for (;;) {
        const size_t nl = in.find("\r\n");
        if (nl != std::string::npos) {
          l = in.substr(0, nl + 2);
          in.erase(0, nl + 2);
          return true;
        }
        char buf[4096];
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
      }
    };
    int mails = 0;
    bool on = say("+OK Quorvane Analysis Engine (QVAE) v1.0 READY.\r\n");
    for (std::string l; on && line(l);) {
      if (l.rfind("MBOX ", 0) == 0) {
        on = say("+OK Mailbox ready.\r\n");
      } else if (l == "RPLY RVSD\r\n") {
        on = say("+OK Revised reply will be sent.\r\n");
      } else if (l == "DATA\r\n") {
        on = say("+OK Go ahead, end with <.>+<CR>+<LF> on a clean line.\r\n");
        std::string mail;
        for (std::string m; on && (on = line(m)) && m != ".\r\n";) mail += m;
        const std::string q = "2026121402000000" + std::to_string(++mails) + "-0000ABCD-alic";
        on = on && say("X-QuorvaneID: <" + q + ">\r\nX-Quorvane: <GOOD 0.10000000>\r\n" + mail + ".\r\n");
      } else {
        say("+OK Goodbye!\r\n");
        break;
      }
    }
    close(c);
  });
  const RunResult r = qvaetest::Run({ProgramPath("qvae-client"), "-p", std::to_string(ntohs(a.sin_port)),
                                     "-t", "20", "--learn", "spam", "alice"},
                                    "Subject: hello\n\nbody\n");
  peer.join();
  close(lsock);
  unsetenv("QVAE_CLIENT_CONFIG");
  EXPECT_EQ(r.status, 75);
  EXPECT_EQ(r.out, "");
  // The first answer's QVID came back in the returned mail and stands in
  // the second answer still: the daemon did not read it.
  EXPECT_EQ(
      r.err,
      "qvae-client: nothing learnt: the daemon's answer confirms no correction: it analysed the mail as a "
      "new one (GOOD, QVID 20261214020000002-0000ABCD-alic), as it found no marks in the mail (QVID "
      "20261214020000001-0000ABCD-alic still in its answer)\n");
}

TEST(ClientUsage, BadArgumentsAreRefused) {
  const std::string c = ProgramPath("qvae-client");
  for (std::vector<std::string> argv :
       std::vector<std::vector<std::string>>{{c, "-t", "x", "box"},
                                             {c},
                                             {c, "box", "other"},
                                             {c, "-r", "a@b", "box"},
                                             {c, "--learn", "maybe", "box"},
                                             {c, "--learn"},
                                             {c, "-c"},
                                             {c, "--sender"},
                                             {c, "--to", "a@b", "box"},
                                             {c, "--learn", "spam", "--sender", "a@b", "box"},
                                             {c, "--spool"},
                                             {c, "--spool", "/tmp", "box"},
                                             {c, "--spool", "/tmp", "--learn", "spam"},
                                             {c, "--spool", "/tmp", "-r", "a@b"},
                                             {c, "--retry-for", "5", "box"},
                                             {c, "--spool", "/tmp", "--retry-for", "-1"}}) {
    RunResult r = qvaetest::Run(argv, "");
    EXPECT_EQ(r.status, 64) << argv.size();
  }
  RunResult help = qvaetest::Run({c, "--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--learn exit status"), std::string::npos);
  EXPECT_NE(help.out.find("--spool exit status"), std::string::npos);
}

// ---- --spool: the worker that sends queued corrections ------------------------------------

// A spool as the Dovecot wrapper fills it, and the worker run on it.
class SpoolTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_EQ(mkdir(spool_.path().c_str(), 0700), 0);
  }
  // Writes entry `name` as the wrapper does: its line, then the mail.
  void Queue(const std::string& name, const std::string& line, const std::string& mail) {
    ASSERT_TRUE(WriteFile(spool_ / name, line + "\n" + mail));
  }
  RunResult Worker(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--spool", spool_.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Client(args, "");
  }
  // A mail the daemon analysed for alice, with its marks.
  std::string Delivered(const std::string& mail, std::string* qvid) {
    RunResult r = Client({"alice"}, mail);
    EXPECT_EQ(r.status, 0) << r.err;
    *qvid = TakeOffMarks(r.out, mail, false).qvid;
    EXPECT_FALSE(qvid->empty()) << r.out;
    return r.out;
  }
  std::string SavedIn(const std::string& qvid) {
    for (const char* f : {"good", "spam"}) {
      if (std::filesystem::exists(d.root() + "alice/" + f + "/" + qvid)) return f;
    }
    return "";
  }
  // A mail moved into Junk once, then out again: its marks rewritten to what
  // the first move taught, as the wrapper queues the second.
  static std::string Remarked(std::string mail, const std::string& from, const std::string& to) {
    const size_t at = mail.find("X-Quorvane: <" + from);
    if (at != std::string::npos) mail.replace(at + 13, from.size(), to);
    return mail;
  }

  // The user's home, and in it the spool.
  struct Spool {
    qvaetest::TempDir home;
    std::string path() const { return home.path() + "/.qvae-spool"; }
    std::string operator/(const std::string& rel) const { return path() + "/" + rel; }
  } spool_;
  std::string Learnt() const { return spool_.home.path() + "/.qvae-learnt"; }
  const std::string good_mail_ = "Subject: " + kGoodWords + "\n\n" + kGoodWords + "\n";
  const std::string spam_mail_ = "Subject: " + kSpamWords + "\n\n" + kSpamWords + "\n";
};

// Names decide the order, not the times the files were written: the same
// mail into Junk and out again ends where the user left it, corrected twice.
// Sent the other way round, it would end in spam.
TEST_F(SpoolTest, EntriesGoInNameOrderAndEachIsDroppedOnceTheDaemonTookIt) {
  std::string qvid;
  const std::string mail = Delivered(good_mail_, &qvid);
  ASSERT_EQ(SavedIn(qvid), "good");
  Queue("1765000000000000002.20", "QVAE-LEARN good recipient Alice@Example.org",
        Remarked(mail, "GOOD", "SPAM"));
  Queue("1765000000000000001.10", "QVAE-LEARN spam recipient alice", mail);
  Queue("1765000000000000003.30", "QVAE-LEARN spam mailbox alice", spam_mail_);
  const size_t files = Saved("alice", "good") + Saved("alice", "spam");

  RunResult r = Worker();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("<6>qvae-client: mailbox alice: corrected GOOD -> SPAM \\(QVID " + qvid +
                        "\\)\n<6>qvae-client: mailbox alice: corrected SPAM -> GOOD \\(QVID " + qvid +
                        "\\)\n<6>qvae-client: mailbox alice: analysed as SPAM \\(QVID "
                        "[^)]+\\): nothing to correct\n")))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(SavedIn(qvid), "good");
  EXPECT_EQ(Saved("alice", "good") + Saved("alice", "spam"), files + 1);
  const std::string log = d.Log();
  const size_t to_spam = log.find("Message Tag Corrected GOOD->SPAM");
  ASSERT_NE(to_spam, std::string::npos) << log;
  EXPECT_NE(log.find("Message Tag Corrected SPAM->GOOD", to_spam), std::string::npos) << log;
  EXPECT_EQ(ListFiles(spool_.path()), std::vector<std::string>{".worker"});
  EXPECT_FALSE(std::filesystem::exists(spool_ / "bad"));
}

// A move into Junk of a mail of 200 header fields, queued and sent by the
// worker, corrects it as it does any other.
TEST_F(SpoolTest, AMailOfManyHeaderFieldsIsCorrectedThroughTheSpool) {
  std::string qvid;
  const std::string mail = Delivered(ManyFieldsMail(), &qvid);
  ASSERT_EQ(SavedIn(qvid), "good");
  Queue("1765000000000000001.10", "QVAE-LEARN spam recipient alice", mail);
  RunResult r = Worker();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "<6>qvae-client: mailbox alice: corrected GOOD -> SPAM (QVID " + qvid + ")\n");
  EXPECT_EQ(SavedIn(qvid), "spam");
  EXPECT_NE(d.Log().find("Message Tag Corrected GOOD->SPAM"), std::string::npos) << d.Log();
  EXPECT_EQ(ListFiles(spool_.path()), std::vector<std::string>{".worker"});
}

// Whatever keeps the daemon from taking an entry now leaves it, and the ones
// after it, where they are: a stopped daemon, a mailbox another delivery
// holds, a daemon that accepts and says nothing. Once the cause is gone the
// next run sends them.
TEST_F(SpoolTest, EntriesStayWhileTheDaemonCannotTakeThem) {
  std::string qvid;
  const std::string mail = Delivered(good_mail_, &qvid);
  qvaetest::Client holder;
  int silent = -1;
  struct Case {
    const char* name;
    std::function<void()> cause, cure;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"daemon stopped", [&] { d.Stop(); }, [&] { ASSERT_TRUE(d.Start()) << d.Log(); },
       "daemon unreachable: cannot connect to 127\\.0\\.0\\.1:[0-9]+: Connection refused"},
      {"mailbox busy",
       [&] {
         ASSERT_TRUE(holder.Connect(d.port()));
         holder.ReadLine();
         ASSERT_EQ(holder.Command("MBOX alice").rfind("+OK", 0), 0u);
       },
       [&] { EXPECT_EQ(holder.Command("QUIT"), "+OK Goodbye!\r\n"); },
       "timed out: mailbox alice stayed busy \\(-ERR Mailbox is busy\\.\\)"},
      {"daemon silent",
       [&] {
         // Something else on the port: it takes connections and never greets.
         d.Stop();
         silent = socket(AF_INET, SOCK_STREAM, 0);
         int one = 1;
         setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_port = htons(static_cast<uint16_t>(d.port()));
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         // The port may stay held a moment after the daemon's end.
         int bound = -1;
         for (int tries = 0; tries < 40 && bound != 0; ++tries) {
           bound = bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
           if (bound != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
         ASSERT_EQ(bound, 0) << std::strerror(errno);
         ASSERT_EQ(listen(silent, 8), 0);
       },
       [&] {
         close(silent);
         ASSERT_TRUE(d.Start()) << d.Log();
       },
       "no answer to greeting: timed out"},
  };
  bool spam = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spam = !spam;
    const std::string want = spam ? "spam" : "good";
    const std::string entry = spam ? mail : Remarked(mail, "GOOD", "SPAM");
    Queue("1", "QVAE-LEARN " + want + " recipient alice", entry);
    Queue("2", "QVAE-LEARN spam mailbox alice", spam_mail_);
    c.cause();
    RunResult kept = Worker({"-t", "2", "--retry-for", "0"});
    EXPECT_EQ(kept.status, 75) << kept.err;
    EXPECT_TRUE(std::regex_match(kept.err,
                                 std::regex("<4>qvae-client: mailbox alice: " + want + " \\(QVID " + qvid +
                                            "\\) not learnt: " + c.reason + "; 2 queued in " + spool_.path() +
                                            " after [0-9] s of trying, left for the next run\n")))
        << kept.err;
    EXPECT_EQ(ReadFile(spool_ / "1"), "QVAE-LEARN " + want + " recipient alice\n" + entry);
    EXPECT_EQ(ReadFile(spool_ / "2"), "QVAE-LEARN spam mailbox alice\n" + spam_mail_);
    c.cure();
    RunResult sent = Worker();
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(SavedIn(qvid), want);
    EXPECT_EQ(ListFiles(spool_.path()), std::vector<std::string>{".worker"}) << sent.err;
  }
}

// A worker started while the daemon is down keeps trying, says so once, and
// sends everything when the daemon is back.
TEST_F(SpoolTest, AWorkerWaitsForTheDaemonToComeBack) {
  std::string qvid;
  const std::string mail = Delivered(good_mail_, &qvid);
  Queue("1", "QVAE-LEARN spam recipient alice", mail);
  d.Stop();
  RunResult r;
  std::thread worker([&] { r = Worker(); });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(d.Start()) << d.Log();
  worker.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("<4>qvae-client: mailbox alice: spam \\(QVID " + qvid +
                        "\\) not learnt yet: daemon unreachable: [^\n]*; 1 queued in " + spool_.path() +
                        ", trying again\n<6>qvae-client: mailbox alice: "
                        "corrected GOOD -> SPAM \\(QVID " +
                        qvid + "\\)\n")))
      << r.err;
  EXPECT_EQ(SavedIn(qvid), "spam");
}

// A refusal for good drops the entry, with a warning that names it, and the
// queue goes on: a mailbox the daemon does not have, and a mail the daemon
// closes the connection on while it stays up (over its size limit).
TEST_F(SpoolTest, WhatTheDaemonRefusesForGoodIsDroppedAndTheQueueGoesOn) {
  Daemon small(qvaetest::Settings{{"MAXMSGSIZE", "1"}, {"SYSLOGLEVEL", "INFO"}});
  ASSERT_TRUE(MakeMailbox(small.root(), "alice"));
  for (const char* f : {"good", "spam"}) {
    for (const std::string& name : ListFiles(d.root() + "alice/" + f)) {
      ASSERT_TRUE(WriteFile(small.root() + "alice/" + f + "/" + name,
                            ReadFile(d.root() + "alice/" + f + "/" + name)));
    }
  }
  ASSERT_TRUE(small.Start()) << small.Log();
  std::string big;
  while (big.size() < 4096) big += kGoodWords + "\n";
  struct Case {
    const char* name;
    int port;
    std::string line, mail, reason;
  };
  const std::vector<Case> cases = {
      {"no such mailbox", d.port(), "QVAE-LEARN spam mailbox nobody", good_mail_,
       "MBOX nobody refused: -ERR Mailbox not available, create with CRTE\\."},
      {"over the size limit", small.port(), "QVAE-LEARN spam mailbox alice", "Subject: big\n\n" + big,
       "(no answer to the mail|cannot send the mail): connection closed by the daemon \\(the daemon, still "
       "up, "
       "closed the connection on this mail: larger than its MAXMSGSIZE\\?\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue("1", c.line, c.mail);
    Queue("2", "QVAE-LEARN good mailbox alice", spam_mail_);
    const size_t good =
        ListFiles(c.port == d.port() ? d.root() + "alice/good" : small.root() + "alice/good").size();
    RunResult r = qvaetest::Run(
        {ProgramPath("qvae-client"), "-p", std::to_string(c.port), "-t", "20", "--spool", spool_.path()}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(
        r.err,
        std::regex(
            "<4>qvae-client: mailbox (nobody|alice): spam \\(a mail without QVID\\) dropped, the daemon "
            "refused it: " +
            c.reason +
            "\n<6>qvae-client: mailbox alice: analysed as SPAM \\(QVID "
            "[^)]+\\), corrected -> GOOD\n")))
        << r.err;
    EXPECT_EQ(ListFiles(spool_.path()), std::vector<std::string>{".worker"});
    EXPECT_EQ(ListFiles(c.port == d.port() ? d.root() + "alice/good" : small.root() + "alice/good").size(),
              good + 1);
  }
}

// A file that is no entry is moved aside into bad/, whole, with an error
// naming it; it is neither sent nor tried again, and the entries after it go.
TEST_F(SpoolTest, AFileThatIsNoEntryIsSetAsideAndNotTriedAgain) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"1-no-line", "QVAE-LEARN spam recipient alice"},
      {"2-a-bare-mail", good_mail_},
      {"3-verdict", "QVAE-LEARN maybe recipient alice\n" + good_mail_},
      {"4-kind", "QVAE-LEARN spam user alice\n" + good_mail_},
      {"5-no-name", "QVAE-LEARN spam recipient \n" + good_mail_},
      {"6-no-mailbox", "QVAE-LEARN spam recipient +lists@example.org\n" + good_mail_},
      {"7-cr", "QVAE-LEARN spam mailbox alice\r\n" + good_mail_},
  };
  for (const auto& [name, text] : bad) ASSERT_TRUE(WriteFile(spool_ / name, text));
  Queue("8-entry", "QVAE-LEARN good mailbox alice", spam_mail_);
  const size_t files = Saved("alice", "good") + Saved("alice", "spam");
  RunResult r = Worker();
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(spool_ / ("bad/" + name)), text);
    EXPECT_NE(
        r.err.find("<3>qvae-client: entry " + spool_.path() + "/" + name + " is no queued correction ("),
        std::string::npos)
        << r.err;
  }
  EXPECT_NE(r.err.find("): moved to " + spool_.path() +
                       "/bad/7-cr\n<6>qvae-client: mailbox alice: analysed as SPAM"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Saved("alice", "good") + Saved("alice", "spam"), files + 1);
  struct stat st {};
  ASSERT_EQ(stat((spool_ / "bad").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  RunResult again = Worker();
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(ListFiles(spool_ / "bad").size(), bad.size());
}

// How many corrections the daemon's log records.
size_t Corrections(const std::string& log) {
  size_t n = 0;
  for (size_t at = log.find("Message Tag Corrected"); at != std::string::npos;
       at = log.find("Message Tag Corrected", at + 1)) {
    ++n;
  }
  return n;
}

// An entry the worker cannot use, between good ones, goes to bad/ and holds
// up none of them: every other correction reaches the daemon in one run,
// which ends as a run that sent the queue, and the next run finds nothing.
TEST_F(SpoolTest, ABadEntryAmongGoodOnesIsSetAsideAndHoldsUpNone) {
  std::vector<std::string> qvids(4);
  for (size_t i = 0; i < qvids.size(); ++i) {
    const std::string mail =
        Delivered("Subject: " + kGoodWords + " " + std::to_string(i) + "\n\n" + kGoodWords + "\n", &qvids[i]);
    Queue(std::to_string(i < 2 ? i + 1 : i + 3), "QVAE-LEARN spam recipient alice", mail);
  }
  const std::string garbage = "\x01\x02 not a correction\n" + good_mail_;
  ASSERT_TRUE(WriteFile(spool_ / "3", garbage));
  std::vector<std::string> bad = {"3"};
  // Root reads a file of mode 000: only another user's worker finds it unreadable.
  if (geteuid() != 0) {
    Queue("4", "QVAE-LEARN good mailbox alice", spam_mail_);
    ASSERT_EQ(chmod((spool_ / "4").c_str(), 0), 0);
    bad.push_back("4");
  }
  ASSERT_EQ(Corrections(d.Log()), 0u);

  RunResult r = Worker();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.err.find("<3>qvae-client: entry " + spool_.path() +
                 "/3 is no queued correction (the first line does not begin with QVAE-LEARN): moved to " +
                 spool_.path() + "/bad/3\n"),
      std::string::npos)
      << r.err;
  if (bad.size() > 1) {
    EXPECT_NE(r.err.find("<3>qvae-client: entry " + spool_.path() + "/4 cannot be read (" +
                         std::strerror(EACCES) + "): moved to " + spool_.path() + "/bad/4\n"),
              std::string::npos)
        << r.err;
  }
  for (const std::string& qvid : qvids) {
    EXPECT_NE(r.err.find("<6>qvae-client: mailbox alice: corrected GOOD -> SPAM (QVID " + qvid + ")\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(SavedIn(qvid), "spam") << qvid;
  }
  EXPECT_EQ(Corrections(d.Log()), qvids.size()) << d.Log();
  EXPECT_EQ(ListFiles(spool_.path()), std::vector<std::string>{".worker"});
  EXPECT_EQ(ListFiles(spool_ / "bad"), bad);
  EXPECT_EQ(ReadFile(spool_ / "bad/3"), garbage);

  RunResult again = Worker();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(Corrections(d.Log()), qvids.size());
  EXPECT_EQ(ListFiles(spool_ / "bad"), bad);
}

// An entry that cannot even be moved to bad/ (a file is in its way) is
// passed over with an error naming it; the entries after it still go, and
// the run ends with the status of entries left, since it stays queued.
TEST_F(SpoolTest, AnEntryThatCannotBeSetAsideHoldsUpNone) {
  ASSERT_TRUE(WriteFile(spool_ / "bad", ""));
  ASSERT_TRUE(WriteFile(spool_ / "1", "no entry\n"));
  Queue("2", "QVAE-LEARN good mailbox alice", spam_mail_);
  RunResult r = Worker();
  EXPECT_EQ(r.status, 75) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("<3>qvae-client: entry " + spool_.path() +
                        "/1 is no queued correction \\(the first line does not begin with QVAE-LEARN\\) and "
                        "cannot be moved to " +
                        spool_.path() + "/bad: " + std::strerror(ENOTDIR) +
                        "\n<6>qvae-client: mailbox alice: analysed as SPAM \\(QVID [^)]+\\), corrected -> "
                        "GOOD\n")))
      << r.err;
  EXPECT_EQ(Corrections(d.Log()), 1u) << d.Log();
  EXPECT_EQ(ListFiles(spool_.path()), (std::vector<std::string>{".worker", "1", "bad"}));
  EXPECT_EQ(ReadFile(spool_ / "1"), "no entry\n");
}

// A spool someone else may write (or a link in its place) is not used: the
// worker says why and ends with status 77 without taking its lock or
// sending anything. Made the user's own, it is sent.
TEST_F(SpoolTest, ASpoolSomeoneElseMayWriteIsRefusedAndNothingSent) {
  std::string qvid;
  const std::string mail = Delivered(good_mail_, &qvid);
  Queue("1", "QVAE-LEARN spam recipient alice", mail);
  const std::string real = spool_.home / "real";
  struct Case {
    std::string what;
    std::function<void()> cause, cure;
    std::string why;
  };
  auto mode = [](const std::string& p, mode_t m) { return [p, m] { ASSERT_EQ(chmod(p.c_str(), m), 0); }; };
  std::vector<Case> cases = {
      {"writable by others", mode(spool_.path(), 0777), mode(spool_.path(), 0700),
       "is writable by others (mode 0777)"},
      {"writable by its group", mode(spool_.path(), 0730), mode(spool_.path(), 0700),
       "is writable by its group (mode 0730)"},
      {"bad/ writable by others",
       [&] {
         ASSERT_EQ(mkdir((spool_ / "bad").c_str(), 0700), 0);
         ASSERT_EQ(chmod((spool_ / "bad").c_str(), 0777), 0);
       },
       [&] { ASSERT_EQ(rmdir((spool_ / "bad").c_str()), 0); },
       "bad/ in it is writable by others (mode 0777)"},
      {"a link to a spool",
       [&] {
         ASSERT_EQ(rename(spool_.path().c_str(), real.c_str()), 0);
         ASSERT_EQ(symlink(real.c_str(), spool_.path().c_str()), 0);
       },
       [&] {
         ASSERT_EQ(unlink(spool_.path().c_str()), 0);
         ASSERT_EQ(rename(real.c_str(), spool_.path().c_str()), 0);
       },
       "is a symbolic link"},
  };
  // Giving the spool to another user takes root.
  if (geteuid() == 0) {
    cases.push_back({"another user's", [&] { ASSERT_EQ(chown(spool_.path().c_str(), 65534, 65534), 0); },
                     [&] { ASSERT_EQ(chown(spool_.path().c_str(), 0, 0), 0); },
                     "belongs to user id 65534, not to 0"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.cause();
    RunResult r = Worker();
    EXPECT_EQ(r.status, 77) << r.err;
    EXPECT_EQ(r.err,
              "<3>qvae-client: the spool " + spool_.path() + " " + c.why + ": not used, nothing sent\n");
    c.cure();
    EXPECT_EQ(ListFiles(spool_.path()), std::vector<std::string>{"1"}) << "neither lock nor entry touched";
    EXPECT_EQ(Corrections(d.Log()), 0u) << d.Log();
  }
  RunResult r = Worker();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "<6>qvae-client: mailbox alice: corrected GOOD -> SPAM (QVID " + qvid + ")\n");
  EXPECT_EQ(Corrections(d.Log()), 1u);
}

// One worker per spool: while another holds the lock a second leaves the
// queue alone. The systemd unit's own command line sends it.
TEST_F(SpoolTest, OneWorkerAtATimeAndTheUnitsCommandSendsTheQueue) {
  std::string qvid;
  const std::string mail = Delivered(good_mail_, &qvid);
  Queue("1", "QVAE-LEARN spam recipient alice", mail);
  {
    const std::string lockpath = spool_ / ".worker";
    const int fd = open(lockpath.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    RunResult r = Worker();
    close(fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ListFiles(spool_.path()), (std::vector<std::string>{".worker", "1"}));
  }

  // The unit's ExecStart, with the user's home and this build's client put in.
  const std::string unit =
      ReadFile(std::string(QVAE_SOURCE_DIR) + "/contrib/dovecot/systemd/qvae-spool.service");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(unit, m, std::regex("\nExecStart=(\\S+) (.*)\n"))) << unit;
  EXPECT_EQ(m[1], "/usr/local/bin/qvae-client");
  std::vector<std::string> argv = {ProgramPath("qvae-client")};
  std::istringstream words(m[2]);
  for (std::string w; words >> w;) {
    if (w.rfind("%h/", 0) == 0) w = spool_.home.path() + w.substr(2);
    argv.push_back(w);
  }
  EXPECT_EQ(argv, (std::vector<std::string>{ProgramPath("qvae-client"), "--spool", spool_.path(), "--learnt",
                                            Learnt()}));
  qvaetest::TempDir conf;
  ASSERT_TRUE(WriteFile(conf / "qvae-client.conf", "PORT=" + std::to_string(d.port()) + "\n"));
  setenv("QVAE_CLIENT_CONFIG", (conf / "qvae-client.conf").c_str(), 1);
  RunResult r = qvaetest::Run(argv, "");
  setenv("QVAE_CLIENT_CONFIG", "/dev/null", 1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "<6>qvae-client: mailbox alice: corrected GOOD -> SPAM (QVID " + qvid + ")\n");
  EXPECT_EQ(SavedIn(qvid), "spam");
  EXPECT_EQ(ReadFile(Learnt()), qvid + " spam\n");
}

// With a record of what was taught, the marks of a mail's delivery count
// only until it is first corrected: moved into Junk, out, in again (queued
// each time with the marks it was delivered with), it is corrected each
// time; moved the same way twice, nothing is sent the second time.
TEST_F(SpoolTest, TheRecordOfWhatWasTaughtDecidesOverStaleMarks) {
  std::string qvid;
  const std::string mail = Delivered(good_mail_, &qvid);
  int n = 0;
  for (const char* want : {"spam", "good", "good", "spam"}) {
    Queue(std::to_string(++n), std::string("QVAE-LEARN ") + want + " recipient alice", mail);
  }
  RunResult r = Worker({"--learnt", Learnt()});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string who = "<6>qvae-client: mailbox alice: ";
  EXPECT_EQ(r.err, who + "corrected GOOD -> SPAM (QVID " + qvid + ")\n" + who +
                       "corrected SPAM -> GOOD (QVID " + qvid + ")\n" + who + "already GOOD (QVID " + qvid +
                       "): nothing to do\n" + who + "corrected GOOD -> SPAM (QVID " + qvid + ")\n");
  EXPECT_EQ(SavedIn(qvid), "spam");
  EXPECT_EQ(ReadFile(Learnt()), qvid + " spam\n" + qvid + " good\n" + qvid + " good\n" + qvid + " spam\n");
  struct stat st {};
  ASSERT_EQ(stat(Learnt().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The record stays bounded: at 1,100 lines it is cut to the newest line of
// each QVID, at most the newest 1,000, and what it still says decides.
TEST_F(SpoolTest, TheRecordOfWhatWasTaughtStaysBounded) {
  std::string qvid;
  const std::string mail = Delivered(good_mail_, &qvid);
  auto other = [](int i) {
    char b[64];
    std::snprintf(b, sizeof b, "2026-12-13-10-00-00-000-%08X-alic", i);
    return std::string(b);
  };
  // 1,099 lines: the delivered mail taught spam long ago, then 1,048 other
  // mails, the first 50 of them taught twice.
  std::string record = qvid + " spam\n";
  for (int i = 0; i < 1048; ++i) record += other(i) + " spam\n";
  for (int i = 0; i < 50; ++i) record += other(i) + " good\n";
  ASSERT_TRUE(WriteFile(Learnt(), record));
  // Its marks say GOOD; the record, still whole when the entry is read,
  // says spam: nothing to do, and one line more cuts the record.
  Queue("1", "QVAE-LEARN spam recipient alice", mail);
  RunResult r = Worker({"--learnt", Learnt()});
  EXPECT_EQ(r.err, "<6>qvae-client: mailbox alice: already SPAM (QVID " + qvid + "): nothing to do\n");
  EXPECT_EQ(SavedIn(qvid), "good");

  std::vector<std::string> want;
  for (int i = 99; i < 1048; ++i) want.push_back(other(i) + " spam\n");
  for (int i = 0; i < 50; ++i) want.push_back(other(i) + " good\n");
  want.push_back(qvid + " spam\n");
  std::string joined;
  for (const std::string& l : want) joined += l;
  EXPECT_EQ(want.size(), 1000u);
  EXPECT_EQ(ReadFile(Learnt()), joined);
}

// ---- qvae-bench -------------------------------------------------------------------------

TEST_F(ClientTest, BenchSendsLongLinesInPieces) {
  qvaetest::TempDir mails;
  WriteFile(mails.path() + "/a.eml",
            "Subject: long\n\n" + std::string(12000, 'y') + "\n" + kSpamWords + "\n");
  WriteFile(mails.path() + "/b.eml", "Subject: short\n\n" + kGoodWords + "\n");
  RunResult r = qvaetest::Run({ProgramPath("qvae-bench"), "-p", std::to_string(d.port()), "--create", "-m",
                               "long", "-q", mails.path()},
                              "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("mails=2 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("errors=0"), std::string::npos) << r.out;
}

// ---- The sample corpus (opt-in: slow) ---------------------------------------------------

TEST(ClientCorpus, EveryMailHandedOnByteForByte) {
  const char* opt = std::getenv("QVAE_CLIENT_CORPUS");
  if (opt == nullptr || *opt == '\0') {
    GTEST_SKIP() << "opt-in: QVAE_CLIENT_CORPUS=1 (or a corpus directory) runs every mail of "
                    "../shared/corpus through the client";
  }
  std::string dir = opt;
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    dir = std::string(QVAE_SOURCE_DIR) + "/../shared/corpus";
  if (stat((dir + "/ham").c_str(), &st) != 0) GTEST_SKIP() << "no corpus at " << dir;
  // The mailbox has learnt the corpus itself, so both verdicts occur.
  Daemon d;
  ASSERT_TRUE(MakeMailbox(d.root(), "alice"));
  struct Folder {
    const char* corpus;
    const char* mailbox;
  } folders[] = {{"ham", "good"}, {"spam", "spam"}};
  for (const Folder& f : folders) {
    for (const std::string& name : ListFiles(dir + "/" + f.corpus)) {
      ASSERT_TRUE(WriteFile(d.root() + "alice/" + f.mailbox + "/" + name,
                            ReadFile(dir + "/" + f.corpus + "/" + name)));
    }
  }
  ASSERT_TRUE(d.Start(std::chrono::seconds(120))) << d.Log();
  setenv("QVAE_CLIENT_CONFIG", "/dev/null", 1);
  // Three thousand runs: the clients skip the leak check at exit.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  size_t passed = 0, total = 0, spam = 0;
  for (const Folder& f : folders) {
    for (const std::string& name : ListFiles(dir + "/" + f.corpus)) {
      const std::string mail = ReadFile(dir + "/" + f.corpus + "/" + name);
      RunResult r = qvaetest::Run(
          {ProgramPath("qvae-client"), "-p", std::to_string(d.port()), "-t", "60", "-E", "alice"}, mail);
      ++total;
      Unmarked u = TakeOffMarks(r.out, mail, false);
      const bool ok = (r.status == 0 || r.status == 1) && r.err.empty() && u.problem.empty() &&
                      u.text == mail && u.spam == (r.status == 1);
      EXPECT_TRUE(ok) << f.corpus << "/" << name << ": status " << r.status << " " << r.err << u.problem;
      if (ok) ++passed;
      if (r.status == 1) ++spam;
    }
  }
  unsetenv("ASAN_OPTIONS");
  unsetenv("QVAE_CLIENT_CONFIG");
  std::cout << "[ measured ] corpus: " << passed << " of " << total << " mails handed on byte for byte ("
            << spam << " tagged spam)\n";
}

}  // namespace
