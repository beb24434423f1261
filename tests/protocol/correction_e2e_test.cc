// End-to-end tests of tag corrections: a real daemon judges a mail, the user
// sends the tagged mail back, and the saved copy, the counts and the notice
// are checked from the outside (files, replies, the log).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/daemon_harness.h"
#include "tests/protocol/e2e_lines.h"

namespace fs = std::filesystem;

namespace {

using qvaetest::Client;
using qvaetest::Daemon;
using qvaetest::ListFiles;
using qvaetest::MakeMailbox;
using qvaetest::ReadFile;
using qvaetest::WriteFile;
using qvaetest::e2e::kGoodBody;
using qvaetest::e2e::kGreeting;
using qvaetest::e2e::kSpamBody;

const char kAdmin[] = "admin@example.net";

// A mail as a delivery agent hands it in, with the header fields the notice
// copies (Delivered-To, two Received with continuation lines, To).
std::string Original(const std::string& mailbox, const std::string& subject, const std::string& body) {
  return "Delivered-To: " + mailbox +
         "@example.org\r\n"
         "Received: from relay.example.org (relay [192.0.2.1])\r\n"
         "\tby mx.example.org; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
         "Received: from sender.example.com\r\n"
         "\tby relay.example.org\r\n"
         "From: sender@example.com\r\n"
         "To: " +
         mailbox +
         "@example.org\r\n"
         "Subject: " +
         subject +
         "\r\n"
         "Message-ID: <m1@example.com>\r\n"
         "\r\n" +
         body;
}

// Five spam and five good mails, so that Graham's method calls the offer
// SPAM and the lunch GOOD.
void Seed(const std::string& root, const std::string& mailbox) {
  ASSERT_TRUE(MakeMailbox(root, mailbox));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(WriteFile(root + mailbox + "/spam/s" + std::to_string(i),
                          "Subject: cheap offer\r\n\r\n" + std::string(kSpamBody)));
    ASSERT_TRUE(WriteFile(root + mailbox + "/good/g" + std::to_string(i),
                          "Subject: lunch\r\n\r\n" + std::string(kGoodBody)));
  }
}

void Open(Client& c, const Daemon& d) {
  ASSERT_TRUE(c.Connect(d.port()));
  ASSERT_EQ(c.ReadLine(), kGreeting);
}

// DATA, the mail (CR LF line ends) and the end line.
void SendMail(Client& c, const std::string& mail) {
  ASSERT_EQ(c.Command("DATA"), "+OK Go ahead, end with <.>+<CR>+<LF> on a clean line.\r\n");
  ASSERT_TRUE(c.Send(mail));
  ASSERT_TRUE(c.Send(".\r\n"));
}

std::string HeaderSection(const std::string& mail) {
  size_t end = mail.find("\r\n\r\n");
  return end == std::string::npos ? mail : mail.substr(0, end + 2);
}

std::string Capture(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The folder ("good" or "spam") of a mailbox holding the file, or "".
std::string FolderOf(const std::string& root, const std::string& mailbox, const std::string& file) {
  std::string found;
  for (const char* folder : {"good", "spam"}) {
    struct stat st {};
    if (stat((root + mailbox + "/" + folder + "/" + file).c_str(), &st) == 0) {
      found += found.empty() ? folder : std::string("+") + folder;
    }
  }
  return found;
}

// The same float the server gets by reading the tag's number back, printed
// as the notice prints it.
std::string Reprinted(const std::string& decimal) {
  char out[32];
  std::snprintf(out, sizeof out, "%.8f", static_cast<double>(static_cast<float>(std::atof(decimal.c_str()))));
  return out;
}

// A mail forwarded inline: every line of the tagged mail in its body,
// quoted with `quote` ("> ", or "" for lines pasted as they were).
std::string InlineForward(const std::string& tagged, const std::string& subject, const std::string& quote) {
  std::string out = "From: user@example.org\r\nTo: report@example.org\r\nSubject: Fwd: " + subject +
                    "\r\n\r\nThis one was judged wrongly.\r\n\r\n";
  std::istringstream in(tagged);
  for (std::string line; std::getline(in, line);) out += quote + line + "\n";
  return out;
}

std::string Prob(const std::string& infoline) { return Capture(infoline, R"(QVP: (\d\.\d{8})\r\n$)"); }

// Where the returned mail carries the original's marks.
enum class Carried { kHeader, kQuotedBody, kPastedBody };

struct CorrectionCase {
  const char* name;
  bool spam;  // the original mail is the offer (SPAM) or the lunch (GOOD)
  Carried carried;
  bool othermailbox;  // sent back to a mailbox that did not save it
};

// Each case: the original mail is judged in mailbox "o<i>"; sent back to
// "o<i>" (or "t<i>"); sent back a second time; then the original is sent
// once more (INFO) to read the probability that the moved counts give.
TEST(CorrectionE2E, ReturnedTaggedMails) {
  const CorrectionCase cases[] = {
      {"spam returned in the header", true, Carried::kHeader, false},
      {"good returned in the header", false, Carried::kHeader, false},
      // Marks in a body are anybody's text: a forward quoting them, or a
      // stranger pasting them, corrects nothing.
      {"spam quoted in a forward's body", true, Carried::kQuotedBody, false},
      {"good quoted in a forward's body", false, Carried::kQuotedBody, false},
      {"good pasted unquoted into a body", false, Carried::kPastedBody, false},
      {"spam returned to another mailbox", true, Carried::kHeader, true},
  };
  const int n = static_cast<int>(std::size(cases));
  Daemon d(qvaetest::Settings{{"ADMINADDR", kAdmin}});
  for (int i = 0; i < n; ++i) {
    Seed(d.root(), "o" + std::to_string(i));
    Seed(d.root(), "t" + std::to_string(i));
  }
  ASSERT_TRUE(d.Start()) << d.Log();

  std::map<std::string, std::string> probes;  // origin mailbox -> probe QVID
  std::map<std::string, std::string> probeprob;
  for (int i = 0; i < n; ++i) {
    const CorrectionCase& k = cases[i];
    SCOPED_TRACE(k.name);
    const std::string origin = "o" + std::to_string(i);
    const std::string target = k.othermailbox ? "t" + std::to_string(i) : origin;
    const std::string subject = k.spam ? "cheap offer" : "lunch";
    const std::string original = Original(origin, subject, k.spam ? kSpamBody : kGoodBody);
    const std::string recorded = k.spam ? "SPAM" : "GOOD";
    const std::string corrected = k.spam ? "GOOD" : "SPAM";
    const bool corrects = k.carried == Carried::kHeader && !k.othermailbox;

    Client c;
    Open(c, d);
    ASSERT_EQ(c.Command("MBOX " + origin), "+OK Mailbox ready.\r\n");
    SendMail(c, original);
    const std::string tagged = c.ReadUntilDot();
    const std::string qvid = Capture(tagged, "X-QuorvaneID: <([^>]+)>");
    const std::string qvp = Capture(tagged, "X-Quorvane: <" + recorded + R"( (\d\.\d{8})>)");
    ASSERT_FALSE(qvid.empty()) << tagged;
    ASSERT_FALSE(qvp.empty()) << "the seeds decide the verdict\n" << tagged;
    ASSERT_EQ(FolderOf(d.root(), origin, qvid), k.spam ? "spam" : "good");
    const std::string tagbody = tagged.substr(0, tagged.size() - 3);  // without ".\r\n"
    const std::string savedcopy = ReadFile(d.root() + origin + "/" + (k.spam ? "spam/" : "good/") + qvid);

    // What the user sends back.
    std::string returned;
    if (k.carried != Carried::kHeader) {
      returned = InlineForward(tagbody, (k.spam ? "SPAM: " : "") + subject,
                               k.carried == Carried::kQuotedBody ? "> " : "");
    } else {
      returned = tagbody;
      const std::string was = "Subject: " + std::string(k.spam ? "SPAM: " : "") + subject + "\r\n";
      size_t at = returned.find(was);
      ASSERT_NE(at, std::string::npos) << returned;
      returned.replace(at, was.size(),
                       "Subject: Fwd: " + std::string(k.spam ? "SPAM: " : "") + subject + "\r\n");
    }

    Client& back = c;  // a mailbox is selected by one connection at a time
    ASSERT_EQ(back.Command("MBOX " + target), "+OK Mailbox ready.\r\n");
    const size_t correctionsbefore = Occurrences(d.Log(), "Message Tag Corrected");
    SendMail(back, returned);
    const std::string answer = back.ReadUntilDot();

    if (!corrects) {
      // Analysed as a new mail of the mailbox it was sent to; the saved
      // copy stays where it was.
      const std::string fresh = Capture(HeaderSection(answer), "X-QuorvaneID: <([^>]+)>");
      EXPECT_NE(fresh, "");
      EXPECT_NE(fresh, qvid);
      EXPECT_EQ(fresh.substr(fresh.size() - 5), "-" + target.substr(0, 1) + std::to_string(i) + "34")
          << answer;
      EXPECT_EQ(Occurrences(HeaderSection(answer), "X-QuorvaneID:"), 1u) << answer;
      EXPECT_EQ(FolderOf(d.root(), origin, qvid), k.spam ? "spam" : "good");
      if (k.othermailbox) {
        EXPECT_EQ(FolderOf(d.root(), target, qvid), "");
      }
      EXPECT_EQ(Occurrences(d.Log(), "Message Tag Corrected"), correctionsbefore);
      if (k.carried != Carried::kHeader) {
        // The body comes back as it went, the marks in it included.
        const std::string quote = k.carried == Carried::kQuotedBody ? "> " : "";
        EXPECT_NE(answer.find("\r\n" + quote + "X-QuorvaneID: <" + qvid + ">\r\n" + quote + "X-Quorvane: <" +
                              recorded + " " + qvp + ">\r\n"),
                  std::string::npos)
            << answer;
      }
    } else {
      // The notice, line by line; only the Date line varies.
      std::string expected = "Return-Path: <" + std::string(kAdmin) + ">\r\n";
      expected += "Delivered-To: " + origin + "@example.org\r\n";
      expected += "Received: (Quorvane Analysis Engine v1.0)\r\n";
      {
        expected +=
            "Received: from relay.example.org (relay [192.0.2.1])\r\n"
            "\tby mx.example.org; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
            "Received: from sender.example.com\r\n"
            "\tby relay.example.org\r\n";
      }
      expected += "From: Quorvane Server <" + std::string(kAdmin) + ">\r\n";
      expected += "To: " + origin + "@example.org\r\n";
      expected += "Subject: Message Tag Correction: " + std::string(k.spam ? "G O O D" : "S P A M") + ": " +
                  subject + "\r\n";
      expected +=
          "Mime-Version: 1.0\r\n"
          "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
          "Date: *\r\n"
          "X-Mailer: Quorvane Analysis Engine v1.0\r\n"
          "\r\n"
          "Message from Quorvane Server\r\n"
          "\r\n"
          "Your message with QVID: " +
          qvid +
          " originally marked\r\n"
          "as " +
          recorded + ": " + Reprinted(qvp) + ", has been correctly recognized as " + corrected +
          ": 0.50000000.\r\n"
          ".\r\n";
      std::string got = answer;
      std::smatch m;
      std::regex date(R"(\r\nDate: ([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [^\r\n]*)\r\n)");
      ASSERT_TRUE(std::regex_search(got, m, date)) << got;
      EXPECT_LE(m[1].length(), 34);
      got.replace(m.position(1), m.length(1), "*");
      EXPECT_EQ(got, expected);

      EXPECT_EQ(FolderOf(d.root(), origin, qvid), k.spam ? "good" : "spam");
      EXPECT_EQ(ReadFile(d.root() + origin + "/" + (k.spam ? "good/" : "spam/") + qvid), savedcopy)
          << "the file moves unchanged";
      const std::string log = d.Log();
      EXPECT_EQ(Occurrences(log, "Message Tag Corrected"), correctionsbefore + 1);
      EXPECT_NE(log.find(" Message Tag Corrected " + recorded + "->" + corrected + "\n"), std::string::npos);
      // The returned mail itself is neither analysed nor saved.
      EXPECT_EQ(ListFiles(d.root() + origin + "/good").size() + ListFiles(d.root() + origin + "/spam").size(),
                11u);
    }

    // Sent back once more: the file has moved already, so this is a new
    // mail; the old tags leave its header section.
    SendMail(back, returned);
    const std::string again = back.ReadUntilDot();
    const std::string newqvid = Capture(again, "X-QuorvaneID: <([^>]+)>");
    ASSERT_FALSE(newqvid.empty()) << again;
    EXPECT_NE(newqvid, qvid);
    EXPECT_EQ(again.find("Message Tag Correction"), std::string::npos);
    EXPECT_EQ(Occurrences(HeaderSection(again), "X-QuorvaneID:"), 1u) << again;
    EXPECT_EQ(Occurrences(HeaderSection(again), "X-Quorvane:"), 1u) << again;
    const std::string newfolder = FolderOf(d.root(), target, newqvid);
    ASSERT_TRUE(newfolder == "good" || newfolder == "spam") << newfolder;
    const std::string saved = ReadFile(d.root() + target + "/" + newfolder + "/" + newqvid);
    EXPECT_EQ(HeaderSection(saved).find("X-QuorvaneID"), std::string::npos) << saved;
    EXPECT_EQ(HeaderSection(saved).find("X-Quorvane:"), std::string::npos) << saved;
    EXPECT_EQ(FolderOf(d.root(), origin, qvid), (k.spam != corrects) ? "spam" : "good")
        << "a second return moves nothing";

    // The original once more: its probability shows where its words are
    // counted now.
    ASSERT_EQ(c.Command("MBOX " + origin), "+OK Mailbox ready.\r\n");
    ASSERT_EQ(c.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
    SendMail(c, original);
    const std::string info = c.ReadLine();
    const std::string p = Prob(info);
    ASSERT_FALSE(p.empty()) << info;
    if (corrects) {
      if (k.spam) {
        EXPECT_LT(std::stod(p), std::stod(qvp)) << "the offer's words now count as good too";
      } else {
        EXPECT_GT(std::stod(p), std::stod(qvp)) << "the lunch's words now count as spam too";
      }
    }
    probes[origin] = Capture(info, R"(QVID: (\S+) )");
    probeprob[origin] = p;
    c.Close();
  }

  // The counts in memory equal the files on disk: a daemon that loads the
  // same files (less the probes) scores the probe mail the same to the last
  // digit.
  Daemon fresh;
  for (int i = 0; i < n; ++i) {
    const std::string origin = "o" + std::to_string(i);
    ASSERT_TRUE(MakeMailbox(fresh.root(), origin));
    for (const char* folder : {"good", "spam"}) {
      for (const std::string& f : ListFiles(d.root() + origin + "/" + folder)) {
        if (f == probes[origin]) continue;
        ASSERT_TRUE(WriteFile(fresh.root() + origin + "/" + folder + "/" + f,
                              ReadFile(d.root() + origin + "/" + folder + "/" + f)));
      }
    }
  }
  ASSERT_TRUE(fresh.Start()) << fresh.Log();
  for (int i = 0; i < n; ++i) {
    const CorrectionCase& k = cases[i];
    SCOPED_TRACE(k.name);
    const std::string origin = "o" + std::to_string(i);
    Client c;
    Open(c, fresh);
    ASSERT_EQ(c.Command("MBOX " + origin), "+OK Mailbox ready.\r\n");
    ASSERT_EQ(c.Command("RPLY INFO"), "+OK Information only will be sent.\r\n");
    SendMail(c, Original(origin, k.spam ? "cheap offer" : "lunch", k.spam ? kSpamBody : kGoodBody));
    EXPECT_EQ(Prob(c.ReadLine()), probeprob[origin]);
  }
}

// A mail of `fields` header fields as a long delivery chain makes one: the
// hops' Received fields on top, the sender's own fields after them, so that
// Subject and Message-ID stand past the 128th field once there are more.
std::string LongHeader(const std::string& mailbox, int fields, const std::string& body) {
  std::string received;
  for (int i = 0; i < fields - 5; ++i) {
    const std::string hop = std::to_string(i);
    received +=
        "Received: from hop" + hop + ".example.org\r\n\tby hop" + std::to_string(i + 1) + ".example.org\r\n";
  }
  return "Delivered-To: " + mailbox + "@example.org\r\n" + received +
         "From: sender@example.com\r\nTo: " + mailbox +
         "@example.org\r\nSubject: cheap offer\r\nMessage-ID: <m1@example.com>\r\n\r\n" + body;
}

// However many fields a mail's header holds, the revised mail carries the
// marks right after its last field, in their order, and the mail returned
// as it came is taken as its correction.
TEST(CorrectionE2E, MailsWithManyHeaderFieldsAreMarkedInPlaceAndCorrected) {
  const int counts[] = {127, 128, 129, 200};
  Daemon d(qvaetest::Settings{{"ADMINADDR", kAdmin}});
  for (int n : counts) Seed(d.root(), "l" + std::to_string(n));
  ASSERT_TRUE(d.Start()) << d.Log();
  for (int n : counts) {
    SCOPED_TRACE(std::to_string(n) + " header fields");
    const std::string mailbox = "l" + std::to_string(n);
    const std::string original = LongHeader(mailbox, n, kSpamBody);
    Client c;
    Open(c, d);
    ASSERT_EQ(c.Command("MBOX " + mailbox), "+OK Mailbox ready.\r\n");
    ASSERT_EQ(c.Command("RPLY RVSD"), "+OK Revised reply will be sent.\r\n");
    SendMail(c, original);
    const std::string tagged = c.ReadUntilDot();
    const std::string qvid = Capture(tagged, "X-QuorvaneID: <([^>]+)>");
    const std::string qvp = Capture(tagged, R"(X-Quorvane: <SPAM (\d\.\d{8})>)");
    ASSERT_FALSE(qvid.empty()) << tagged;
    ASSERT_FALSE(qvp.empty()) << "the seeds decide the verdict\n" << tagged;

    // The subject tagged and the Message-ID replaced where they stood, the
    // two marks added after the last field.
    std::string expected = HeaderSection(original);
    expected.replace(expected.find("Subject: cheap offer"), 20, "Subject: SPAM: cheap offer");
    expected.replace(expected.find("<m1@example.com>"), 16, "<" + qvid + ">");
    expected += "X-QuorvaneID: <" + qvid + ">\r\nX-Quorvane: <SPAM " + qvp + ">\r\n";
    EXPECT_EQ(HeaderSection(tagged), expected);
    ASSERT_EQ(FolderOf(d.root(), mailbox, qvid), "spam");

    // The user's own return of the mail as delivered.
    const size_t before = Occurrences(d.Log(), "Message Tag Corrected");
    SendMail(c, tagged.substr(0, tagged.size() - 3));
    const std::string notice = c.ReadUntilDot();
    EXPECT_NE(notice.find("\r\nTo: " + mailbox + "@example.org\r\n"), std::string::npos) << notice;
    EXPECT_NE(notice.find("\r\nSubject: Message Tag Correction: G O O D: cheap offer\r\n"), std::string::npos)
        << notice;
    EXPECT_NE(notice.find("Your message with QVID: " + qvid + " originally marked\r\nas SPAM: " +
                          Reprinted(qvp) + ", has been correctly recognized as GOOD: 0.50000000.\r\n"),
              std::string::npos)
        << notice;
    EXPECT_EQ(FolderOf(d.root(), mailbox, qvid), "good");
    EXPECT_EQ(Occurrences(d.Log(), "Message Tag Corrected SPAM->GOOD\n"), before + 1) << d.Log();
    c.Close();
  }
}

// Every file under a directory with its content, the daemon's log left out.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file() || it->path().filename() == "daemon.log") continue;
    files[it->path().string()] = ReadFile(it->path().string());
  }
  return files;
}

// QVIDs that the server never makes must name no file: not inside the
// mailbox's folders, not outside them.
TEST(CorrectionE2E, MalformedQvidsMoveNothing) {
  Daemon d;
  Seed(d.root(), "alice");
  ASSERT_TRUE(MakeMailbox(d.root(), "bob"));
  ASSERT_TRUE(d.Start()) << d.Log();
  // Files a traversal could reach: beside the mailbox root, in another
  // mailbox, and inside alice's own tree outside her folders.
  ASSERT_TRUE(WriteFile(d.dir() + "/sentinel", "outside\n"));
  ASSERT_TRUE(WriteFile(d.dir() + "/sentinel-x", "outside\n"));
  ASSERT_TRUE(WriteFile(d.root() + "bob/spam/b1", "bob's\n"));
  ASSERT_TRUE(WriteFile(d.root() + "alice/spam/x", "not a mail\n"));

  Client c;
  Open(c, d);
  ASSERT_EQ(c.Command("MBOX alice"), "+OK Mailbox ready.\r\n");
  SendMail(c, Original("alice", "cheap offer", kSpamBody));
  const std::string tagged = c.ReadUntilDot();
  const std::string qvid = Capture(tagged, "X-QuorvaneID: <([^>]+)>");
  ASSERT_EQ(qvid.size(), 37u) << tagged;
  ASSERT_EQ(FolderOf(d.root(), "alice", qvid), "spam");

  const std::string cases[] = {
      "../../etc/passwd",
      "../../../sentinel",
      "%2E%2E%2F%2E%2E%2F%2E%2E%2Fsentinel-x",  // the form's characters only: never decoded
      "../../bob/spam/b1",
      "../spam/" + qvid,
      "./" + qvid,
      qvid + "/",
      "/" + qvid.substr(1),
      qvid.substr(0, 20) + "/" + qvid.substr(21),  // 37 characters, one "/"
      qvid.substr(0, 20) + "." + qvid.substr(21),
      qvid.substr(0, 36),
      qvid + "4",
      "x",
      "..",
      ".",
      "",
      " " + qvid.substr(1),
      qvid.substr(0, 36) + "\x01",
  };
  for (const std::string& bad : cases) {
    SCOPED_TRACE("X-QuorvaneID: <" + bad + ">");
    const auto before = Snapshot(d.dir());
    const size_t corrections = Occurrences(d.Log(), "Message Tag Corrected");
    SendMail(c, "Subject: Fwd: SPAM: cheap offer\r\nX-QuorvaneID: <" + bad +
                    ">\r\nX-Quorvane: <SPAM 0.99000000>\r\n\r\nreturned\r\n");
    const std::string answer = c.ReadUntilDot();
    // No notice: analysed as a new mail, saved, and tagged afresh.
    EXPECT_EQ(answer.find("Message Tag Correction"), std::string::npos) << answer;
    const std::string fresh = Capture(answer, "X-QuorvaneID: <([^>]+)>");
    EXPECT_EQ(fresh.size(), 37u) << answer;
    EXPECT_EQ(Occurrences(d.Log(), "Message Tag Corrected"), corrections);
    auto after = Snapshot(d.dir());
    // The one new file is the saved new mail; everything else is as it was.
    const std::string newfile = d.root() + "alice/" + FolderOf(d.root(), "alice", fresh) + "/" + fresh;
    EXPECT_EQ(after.erase(newfile), 1u) << newfile;
    EXPECT_EQ(after, before);
  }
  EXPECT_EQ(ReadFile(d.dir() + "/sentinel"), "outside\n");
  EXPECT_EQ(FolderOf(d.root(), "alice", qvid), "spam");

  // The well-formed QVID of the same mail is a correction: the refusals
  // above came from the QVIDs alone.
  SendMail(c, "Subject: Fwd: SPAM: cheap offer\r\nX-QuorvaneID: <" + qvid +
                  ">\r\nX-Quorvane: <SPAM 0.99000000>\r\n\r\nreturned\r\n");
  const std::string notice = c.ReadUntilDot();
  EXPECT_NE(notice.find("Subject: Message Tag Correction: G O O D: cheap offer\r\n"), std::string::npos)
      << notice;
  EXPECT_EQ(FolderOf(d.root(), "alice", qvid), "good");
}

// Connections of other mailboxes score with Robinson's method against
// "common" while common's own connection saves mails into it and corrects
// them, and mailboxes are created and selected meanwhile. Under
// ThreadSanitizer the daemon itself must report nothing.
TEST(CorrectionE2E, ConcurrentGaryScoringWhileCommonIsCorrected) {
  Daemon d(qvaetest::Settings{{"APPROACH", "GARY"}});
  Seed(d.root(), "common");
  constexpr int kScorers = 3;
  constexpr int kMails = 25;
  constexpr int kCorrections = 10;
  for (int u = 0; u < kScorers; ++u) Seed(d.root(), "u" + std::to_string(u));
  ASSERT_TRUE(d.Start()) << d.Log();

  std::atomic<int> bad{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int u = 0; u < kScorers; ++u) {
    threads.emplace_back([&, u] {
      Client c;
      if (!c.Connect(d.port()) || c.ReadLine() != kGreeting ||
          c.Command("MBOX u" + std::to_string(u)) != "+OK Mailbox ready.\r\n" ||
          c.Command("RPLY INFO") != "+OK Information only will be sent.\r\n") {
        bad.fetch_add(1);
        return;
      }
      for (int i = 0; i < kMails; ++i) {
        const std::string mail = "Subject: note " + std::to_string(i) + "\r\n\r\n" +
                                 (i % 2 ? kSpamBody : kGoodBody) + "word" + std::to_string(i) + "\r\n";
        if (c.Command("DATA").rfind("+OK Go ahead", 0) != 0 || !c.Send(mail + ".\r\n")) {
          bad.fetch_add(1);
          return;
        }
        // "+OK QVID: " 37 characters " QVP: " d.dddddddd CR LF; no regex
        // here: compiling one is not thread-safe in every C++ library.
        const std::string line = c.ReadLine();
        const size_t at = 10 + 37;
        const bool wellformed = line.size() == at + 6 + 10 + 2 && line.rfind("+OK QVID: ", 0) == 0 &&
                                line.compare(at, 6, " QVP: ") == 0 && line[at + 7] == '.';
        const double p = wellformed ? std::atof(line.c_str() + at + 6) : -1.0;
        if (!(p >= 0.0 && p <= 1.0)) {
          bad.fetch_add(1);
          return;
        }
      }
    });
  }
  // Mailboxes come and go from the slot table's point of view: created on
  // one connection while another looks names up.
  threads.emplace_back([&] {
    Client c;
    if (!c.Connect(d.port()) || c.ReadLine() != kGreeting) {
      bad.fetch_add(1);
      return;
    }
    for (int k = 0; k < 6; ++k) {
      if (c.Command("CRTE n" + std::to_string(k)) != "+OK Mailbox ready.\r\n") bad.fetch_add(1);
    }
  });
  threads.emplace_back([&] {
    Client c;
    if (!c.Connect(d.port()) || c.ReadLine() != kGreeting) {
      bad.fetch_add(1);
      return;
    }
    for (int k = 0; !stop.load(); k = (k + 1) % 6) {
      if (c.Command("MBOX n" + std::to_string(k)).empty()) {
        bad.fetch_add(1);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  // Common's own connection. Its failures are counted, not asserted, so
  // that the other threads are joined and the daemon's log is shown.
  int notices = 0;
  {
    Client owner;
    const auto command = [&](const std::string& line, const std::string& reply) {
      return owner.Command(line) == reply;
    };
    bool ok = owner.Connect(d.port()) && owner.ReadLine() == kGreeting &&
              command("MBOX common", "+OK Mailbox ready.\r\n");
    const std::string goahead = "+OK Go ahead, end with <.>+<CR>+<LF> on a clean line.\r\n";
    for (int i = 0; ok && i < kCorrections; ++i) {
      const std::string mail =
          Original("common", "cheap offer", std::string(kSpamBody) + "extra" + std::to_string(i) + "\r\n");
      ok = command("DATA", goahead) && owner.Send(mail + ".\r\n");
      std::string returned = ok ? owner.ReadUntilDot() : "";
      ok = returned.find("X-QuorvaneID: <") != std::string::npos;
      if (!ok) break;
      returned.resize(returned.size() - 3);
      ok = command("DATA", goahead) && owner.Send(returned + ".\r\n");
      if (ok && owner.ReadUntilDot().find("Subject: Message Tag Correction: ") != std::string::npos)
        ++notices;
    }
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(notices, kCorrections);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(d.Running());
  const std::string log = d.Log();
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error"), std::string::npos);
}

}  // namespace
