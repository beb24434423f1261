// A user's forward of a delivered mail handed in as its return: the
// original's marks, found where mail programs put them, go into the
// forward's header section; nothing else changes.
#include "client/forward.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using qvaetools::forward_as_return;

// Two QVIDs that differ, so a case can show which original's mark was taken; both have the form
// the daemon writes, unlike the "../../etc" value that a case below refuses.
const std::string kQ1 = "2026-12-13-15-04-05-123-0000ABCD-alic";
const std::string kQ2 = "2026-12-13-15-04-06-456-0000BEEF-alic";
// Verdicts as they stand between the angle brackets of the daemon's header; a case below shows
// that another word ("MAYBE 0.5") makes no verdict.
const std::string kSpam = "SPAM 0.99000000";
const std::string kGood = "GOOD 0.01000000";

// The line end is a parameter so that a CR LF mail can expect its inserted marks in CR LF too.
std::string QvidLine(const std::string& q, const std::string& eol = "\n") {
  return "X-QuorvaneID: <" + q + ">" + eol;
}
std::string VerdictLine(const std::string& v, const std::string& eol = "\n") {
  return "X-Quorvane: <" + v + ">" + eol;
}

// The forward's own header, without the empty line that ends it.
std::string Head(const std::string& extra = "", const std::string& eol = "\n") {
  // Ends without the empty line; `extra` lines (a MIME header, a mark) come last, and each case's
  // body starts with the empty line itself.
  return "From: Alice <alice@example.org>" + eol + "To: alice@example.org" + eol +
         "Subject: Fwd: SPAM: cheap offer" + eol + extra;
}

// An original's header as mail programs show or attach it.
std::string Original(const std::string& marks, const std::string& eol = "\n") {
  // The Message-ID carries kQ1 as well, but the "only the verdict" case still yields nothing, so a
  // Message-ID never stands in for the X-QuorvaneID line.
  return "Received: from mx.example.net by mail.example.org" + eol + "From: Shop <shop@example.net>" + eol +
         "Subject: SPAM: cheap offer" + eol + "Message-ID: <" + kQ1 + ">" + eol + marks;
}

// Pairs with Attached, whose parts are delimited by the fixed "--b1", so callers pass "b1" unless
// a case tests a boundary the header never gave.
std::string Multipart(const std::string& boundary, const std::string& eol = "\n") {
  return "MIME-Version: 1.0" + eol + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"" + eol;
}

// A text part first, then a message/rfc822 part whose content is the original's header; the eol
// after `original` makes the empty line that ends that header, so "Cheap pills." is its body.
std::string Attached(const std::string& original, const std::string& eol = "\n") {
  return eol + "--b1" + eol + "Content-Type: text/plain" + eol + eol + "Marked wrongly." + eol + "--b1" +
         eol + "Content-Type: message/rfc822" + eol + eol + original + eol + "Cheap pills." + eol + "--b1--" +
         eol;
}

TEST(ForwardTest, TheOriginalsMarksGoIntoTheForwardsHeader) {
  const std::string spam_marks = QvidLine(kQ1) + VerdictLine(kSpam);
  const std::string crlf_marks = QvidLine(kQ1, "\r\n") + VerdictLine(kSpam, "\r\n");
  // A return keeps `head` and `body` byte for byte and inserts the QVID line and then the verdict
  // line between them, that is, at the end of the forward's header; an empty `qvid` means no
  // result at all.
  struct Case {
    const char* what;
    std::string head;  // the forward's header, where the marks go after
    std::string body;  // from the empty line that ends the header on
    std::string qvid;  // "" when the forward is no return
    std::string verdict;
    std::string eol = "\n";
  } cases[] = {
      {"Thunderbird inline: banner, then the original's header lines plain", Head(),
       "\nNot spam.\n\n-------- Forwarded Message --------\nSubject: \tSPAM: cheap offer\nFrom: \tShop "
       "<shop@example.net>\nX-QuorvaneID: \t<" +
           kQ1 + ">\nX-Quorvane: \t<" + kGood + ">\n\nLunch?\n",
       kQ1, kGood},
      {"Gmail inline in a quoted-printable text part of an alternative",
       Head("MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"000g\"\n"),
       "\n--000g\nContent-Type: text/plain; charset=\"UTF-8\"\nContent-Transfer-Encoding: "
       "quoted-printable\n\n---------- Forwarded message ---------\nFrom: Shop <shop@example.net>\nDate: "
       "Sun, "
       "13 Dec 2026\n" +
           spam_marks + "\n\nCheap pills=\n today\n--000g\nContent-Type: text/html\n\n<p>x</p>\n--000g--\n",
       kQ1, kSpam},
      {"mutt quoted, the original's header as '> ' lines", Head(),
       "\nSee below.\n\n> From: Shop <shop@example.net>\n> X-QuorvaneID: <" + kQ1 + ">\n> X-Quorvane: <" +
           kSpam + ">\n>\n> Cheap pills.\n",
       kQ1, kSpam},
      {"quoted twice, in CR LF", Head("", "\r\n"),
       "\r\n>> X-QuorvaneID: <" + kQ1 + ">\r\n> > X-Quorvane: <" + kSpam + ">\r\n", kQ1, kSpam, "\r\n"},
      {"mutt inline: an empty line after the banner", Head(),
       "\n----- Forwarded message from Shop <shop@example.net> -----\n\nDate: Sun, 13 Dec 2026\n" +
           spam_marks + "\nCheap pills.\n\n----- End forwarded message -----\n",
       kQ1, kSpam},
      {"Outlook plain text, CR LF", Head("", "\r\n"),
       "\r\n-----Original Message-----\r\nFrom: Shop\r\nSent: Sunday\r\n" + crlf_marks +
           "\r\nCheap pills.\r\n",
       kQ1, kSpam, "\r\n"},
      {"Outlook's rule of underscores", Head(),
       "\n________________________________\nFrom: Shop\n" + spam_marks + "\nCheap pills.\n", kQ1, kSpam},
      {"Apple Mail", Head(), "\nBegin forwarded message:\n\n" + spam_marks + "\nCheap pills.\n", kQ1, kSpam},
      {"attached, LF", Head(Multipart("b1")), Attached(Original(spam_marks)), kQ1, kSpam},
      {"attached, CR LF, boundary on a folded line, nested alternative before it",
       Head("MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n\tboundary=\"out er\"\r\n", "\r\n"),
       "\r\n--out er\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n--alt\r\nContent-Type: "
       "text/plain\r\n\r\nX-QuorvaneID: <" +
           kQ2 + ">\r\n--alt--\r\n--out er\r\nContent-Type: Message/RFC822\r\n\r\n" +
           Original(crlf_marks, "\r\n") + "\r\nbody\r\n--out er--\r\n",
       kQ1, kSpam, "\r\n"},
      {"attached, marks folded", Head(Multipart("b1")),
       Attached(Original("X-QuorvaneID:\n <" + kQ1 + ">\nX-Quorvane: <SPAM\n\t0.99000000>\n")), kQ1, kSpam},
      {"quoted, a mark folded onto a quoted continuation line", Head(),
       "\n> X-QuorvaneID:\n>  <" + kQ1 + ">\n> " + VerdictLine(kGood), kQ1, kGood},
      {"two forwarded originals: the first wins", Head(),
       "\n-------- Forwarded Message --------\n" + QvidLine(kQ1) + VerdictLine(kGood) +
           "\nOne.\n\n-------- Forwarded Message --------\n" + QvidLine(kQ2) + VerdictLine(kSpam) +
           "\nTwo.\n",
       kQ1, kGood},
      {"two attached originals: the first wins", Head(Multipart("b1")),
       "\n--b1\nContent-Type: message/rfc822\n\n" + QvidLine(kQ1) + VerdictLine(kGood) +
           "\none\n--b1\nContent-Type: message/rfc822\n\n" + QvidLine(kQ2) + VerdictLine(kSpam) +
           "\ntwo\n--b1--\n",
       kQ1, kGood},
      {"an inline copy before the attached one wins", Head(Multipart("b1")),
       "\n--b1\nContent-Type: text/plain\n\n> " + QvidLine(kQ2) + "> " + VerdictLine(kGood) +
           "\n--b1\nContent-Type: message/rfc822\n\n" + spam_marks + "\nx\n--b1--\n",
       kQ2, kGood},
      {"each kind's first: the QVID of one, the verdict of the next", Head(),
       "\n> " + QvidLine(kQ1) + "\n-------- Forwarded Message --------\n" + QvidLine(kQ2) +
           VerdictLine(kSpam),
       kQ1, kSpam},
      {"no marks: a banner and the usual four fields", Head(),
       "\n---------- Forwarded message ---------\nFrom: Shop\nDate: Sun\nSubject: x\nTo: alice\n\nhi\n", "",
       ""},
      {"only the QVID", Head(), "\n> " + QvidLine(kQ1) + "> From: Shop\n", "", ""},
      {"only the verdict", Head(Multipart("b1")), Attached(Original(VerdictLine(kSpam))), "", ""},
      {"a QVID not of the daemon's form", Head(), "\n> X-QuorvaneID: <../../etc>\n> " + VerdictLine(kSpam),
       "", ""},
      {"a QVID without brackets, first, spoils the pair", Head(),
       "\n> X-QuorvaneID: " + kQ2 + "\n> " + QvidLine(kQ1) + "> " + VerdictLine(kSpam), "", ""},
      {"a verdict that is no verdict", Head(), "\n> " + QvidLine(kQ1) + "> X-Quorvane: <MAYBE 0.5>\n", "",
       ""},
      {"marks pasted plain, no banner above them", Head(), "\nNote to self\n" + spam_marks, "", ""},
      {"plain marks below a banner's header block, in the original's body", Head(),
       "\n-------- Forwarded Message --------\nFrom: Shop\n\n" + spam_marks, "", ""},
      {"a mark in the forward's own header: a return already, left to the daemon", Head(VerdictLine(kGood)),
       "\n> " + spam_marks, "", ""},
      {"an attached original in base64", Head(Multipart("b1")),
       "\n--b1\nContent-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n" + spam_marks +
           "\n--b1--\n",
       "", ""},
      {"an attached original's body is not its header", Head(Multipart("b1")),
       "\n--b1\nContent-Type: message/rfc822\n\nFrom: Shop\n\n" + spam_marks + "--b1--\n", "", ""},
      {"a boundary the header never gave", Head(Multipart("b1")),
       "\n--b2\nContent-Type: message/rfc822\n\n" + spam_marks + "\n--b2--\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole mail is the forward's header followed by the body, which starts with its empty
    // line.
    const std::optional<std::string> out = forward_as_return(c.head + c.body);
    if (c.qvid.empty()) {
      EXPECT_EQ(out, std::nullopt);
      continue;
    }
    // The marks are written fresh in the daemon's form, whatever folding, quoting or tab the
    // original showed.
    EXPECT_EQ(out, c.head + QvidLine(c.qvid, c.eol) + VerdictLine(c.verdict, c.eol) + c.body);
  }
}

TEST(ForwardTest, AMailWithoutBodyOrHeaderEndIsNoForward) {
  EXPECT_EQ(forward_as_return(""), std::nullopt);
  // Without an empty line the quoted marks lie inside the header itself, so there is no body to
  // search.
  EXPECT_EQ(forward_as_return(Head() + "> " + QvidLine(kQ1) + "> " + VerdictLine(kSpam)), std::nullopt);
  // A header line hidden behind a lone CR is the daemon's header too.
  EXPECT_EQ(
      forward_as_return("From: a\rX-Quorvane: <GOOD 0.1>\n\n> " + QvidLine(kQ1) + "> " + VerdictLine(kSpam)),
      std::nullopt);
}

TEST(ForwardTest, InlineMarksCountInTheFirstWindowAndAttachedOnesBehindAnyText) {
  // About 8 MiB of 100-byte lines, large enough to push anything after it far beyond the inline
  // window.
  const std::string filler_line(99, 'x');
  std::string filler;
  while (filler.size() < 8 * 1024 * 1024) filler += filler_line + "\n";
  const std::string marks = QvidLine(kQ1) + VerdictLine(kSpam);

  // Inline: the marks' block starts right inside the window, and right
  // outside it.
  const std::string head = Head();
  // The empty line ending the header, then a line of kForwardWindow - 200 bytes, so the quoted
  // block starts a little before the window closes.
  const std::string lead = "\n" + std::string(qvaetools::kForwardWindow - 200, 'n') + "\n";
  const std::string inside = "> " + QvidLine(kQ1) + "> " + VerdictLine(kSpam);
  EXPECT_NE(forward_as_return(head + lead + inside + filler), std::nullopt);
  // 400 more bytes and a line end move the same block 401 bytes later, past the window's end, and
  // the marks no longer count.
  EXPECT_EQ(forward_as_return(head + lead + std::string(400, 'n') + "\n" + inside + filler), std::nullopt);

  // Attached behind a large text part and twenty levels of multipart.
  std::string nested, closing;
  // Level 0 opens with the outer "--b1" and each later level with the previous one's boundary:
  // level 1 opens "--n0" and declares n1; `closing` is built in reverse so the innermost level
  // closes first.
  for (int i = 0; i < 20; ++i) {
    const std::string b = "n" + std::to_string(i);
    nested += "--" + (i == 0 ? std::string("b1") : "n" + std::to_string(i - 1)) +
              "\nContent-Type: multipart/mixed; boundary=" + b + "\n\n";
    closing = "--" + b + "--\n" + closing;
  }
  // The original sits in the innermost multipart, behind the 8 MiB text part, and its marks still
  // count.
  const std::string deep = Head(Multipart("b1")) + "\n" + nested + "--n19\nContent-Type: text/plain\n\n" +
                           filler + "--n19\nContent-Type: message/rfc822\n\n" + Original(marks) + "\nbody\n" +
                           closing + "--b1--\n";
  const std::optional<std::string> out = forward_as_return(deep);
  ASSERT_NE(out, std::nullopt);
  // The marks go right after the forward's header and everything from the empty line on stays as
  // it was.
  EXPECT_EQ(*out, Head(Multipart("b1")) + marks + deep.substr(Head(Multipart("b1")).size()));

  // Thousands of levels, each with its boundary, and a huge body without
  // an attached original: read once, nothing found.
  std::string levels;
  // Each level declares the next boundary (l0 declares l1, l4999 declares l5000), giving 5000
  // nested multiparts with no attached original in any of them.
  for (int i = 0; i < 5000; ++i) {
    levels += "--l" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=l" +
              std::to_string(i + 1) + "\n\n";
  }
  // Two fillers (about 16 MiB), then a banner with plain marks at the very end: far outside the
  // window and not in any message/rfc822 part.
  const std::string huge = Head("Content-Type: multipart/mixed; boundary=l0\n") + "\n" + levels + filler +
                           filler + "-------- Forwarded Message --------\n" + marks;
  EXPECT_EQ(forward_as_return(huge), std::nullopt);
}

}  // namespace
