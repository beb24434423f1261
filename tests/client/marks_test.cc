// The verdict's marks put into the client's own copy of a mail: a mail and
// the daemon's revised reply give the mail handed on, byte for byte.
#include "client/marks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using qvaetools::apply_marks;
using qvaetools::same_address;
using qvaetools::without_marks;

// Serves as the third argument to apply_marks and as the ID inside each Message-ID and
// X-QuorvaneID line below, so every reply and expected output carries this same value.
const char kQvid[] = "2026-12-13-15-04-05-123-0000ABCD-alic";

// The marks the daemon adds, with its CR LF line ends.
std::string Marks(const char* verdict) {
  // Both lines end in CR LF as the reply does. Expected outputs for LF mail spell the marks out
  // with LF; only the CR LF mail's output reuses Marks.
  return std::string("X-QuorvaneID: <") + kQvid + ">\r\nX-Quorvane: <" + verdict + ">\r\n";
}

// The reply has the daemon's CR LF line ends and a closing ".\r\n", yet each output keeps the
// mail's own line ends, blanks and folding. For example, mail "Subject:\n Hello" with reply
// "Subject: SPAM: Hello" gives "Subject: SPAM:\n Hello": the tag goes after the colon and the fold
// stays.
TEST(MarksTest, TheMailHandedOnIsTheMailWithTheDaemonsMarks) {
  // The Message-ID the daemon adds. It reaches the output only when the mail has none of its own;
  // in the own-Message-ID case the output drops it and keeps "<own@x>".
  const std::string id = std::string("Message-ID: <") + kQvid + ">";
  struct Case {
    const char* what;
    std::string mail;
    // Always ends with the line ".\r\n", which the expected outputs never contain.
    std::string reply;  // as the daemon sends it, end line included
    // nullopt where the reply's body does not match the mail's, as in the last case, where "c"
    // stands for "b".
    std::optional<std::string> out;
  } cases[] = {
      {"marks after a last field with an empty value",
       "From: a@b.test\nSubject: hi\nX-Keywords: \n\nhello there\n",
       "From: a@b.test\r\nSubject: hi\r\nX-Keywords:\r\n" + id + "\r\n" + Marks("GOOD 0.10000000") +
           "\r\nhello there\r\n.\r\n",
       "From: a@b.test\nSubject: hi\nX-Keywords: \n" + id + "\nX-QuorvaneID: <" + kQvid +
           ">\nX-Quorvane: <GOOD 0.10000000>\n\nhello there\n"},
      {"an empty Subject tagged, not joined by a second", "From: a@b.test\nSubject: \n\nbody\n",
       "From: a@b.test\r\nSubject: SPAM: <No Subject>\r\n" + id + "\r\n" + Marks("SPAM 0.99000000") +
           "\r\nbody\r\n.\r\n",
       "From: a@b.test\nSubject: SPAM: <No Subject>\n" + id + "\nX-QuorvaneID: <" + kQvid +
           ">\nX-Quorvane: <SPAM 0.99000000>\n\nbody\n"},
      {"a Subject on its next line tagged after its colon", "Subject:\n Hello\n\nbody\n",
       "Subject: SPAM: Hello\r\n" + id + "\r\n" + Marks("SPAM 0.99000000") + "\r\nbody\r\n.\r\n",
       "Subject: SPAM:\n Hello\n" + id + "\nX-QuorvaneID: <" + kQvid +
           ">\nX-Quorvane: <SPAM 0.99000000>\n\nbody\n"},
      {"the tag after \"Subject: \", the mail's own blanks kept", "Subject:  two  blanks\r\n\r\nx\r\n",
       "Subject: SPAM: two blanks\r\n" + id + "\r\n" + Marks("SPAM 0.90000000") + "\r\nx\r\n.\r\n",
       "Subject: SPAM:  two  blanks\r\n" + id + "\r\n" + Marks("SPAM 0.90000000") + "\r\nx\r\n"},
      {"the mail's own Message-ID stays", "Message-ID: <own@x>\nSubject: a\n\nb\n",
       id + "\r\nSubject: a\r\n" + Marks("GOOD 0.10000000") + "\r\nb\r\n.\r\n",
       "Message-ID: <own@x>\nSubject: a\nX-QuorvaneID: <" + std::string(kQvid) +
           ">\nX-Quorvane: <GOOD 0.10000000>\n\nb\n"},
      {"a mail without a header gets the marks in front", "just text\n",
       "Subject: SPAM: <No Subject>\r\n" + id + "\r\n" + Marks("SPAM 1.00000000") + "\r\njust text\r\n.\r\n",
       "Subject: SPAM: <No Subject>\n" + id + "\nX-QuorvaneID: <" + kQvid +
           ">\nX-Quorvane: <SPAM 1.00000000>\n\njust text\n"},
      {"a reply that is not the mail: nothing handed on as marked", "Subject: a\n\nb\n",
       "Subject: a\r\n" + Marks("GOOD 0.10000000") + "\r\nc\r\n.\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The optional compares equal only when both are empty or both hold the same bytes, so a
    // marked mail returned where nullopt is wanted fails too.
    EXPECT_EQ(apply_marks(c.mail, c.reply, kQvid), c.out);
  }
}

// A header field named X-Quorvane or X-QuorvaneID, in any case and with its folded lines, is
// dropped from the header. The body and longer names such as X-Quorvane-Note stay.
TEST(MarksTest, AStrangersMarksLeaveTheHeaderOnly) {
  struct Case {
    const char* what;
    std::string mail;
    std::string out;
    bool removed;
  } cases[] = {
      {"any spelling, folded lines with them",
       "From: x\nX-QUORVANE: <SPAM\n 0.9>\nx-quorvaneid: <q>\nTo: y\n\nb\n", "From: x\nTo: y\n\nb\n", true},
      {"marks quoted in the body stay", "From: x\n\nX-Quorvane: <GOOD 0.1>\n> X-QuorvaneID: <q>\n",
       "From: x\n\nX-Quorvane: <GOOD 0.1>\n> X-QuorvaneID: <q>\n", false},
      {"a field behind a lone CR inside a line goes", "Subject: a\rX-Quorvane: <SPAM 1>\nTo: y\n\nb\n",
       "Subject: a\nTo: y\n\nb\n", true},
      {"other fields alike in name stay", "X-Quorvane-Note: kept\n\nb\n", "X-Quorvane-Note: kept\n\nb\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts opposite to the expected flag, so the check below passes only if without_marks writes
    // the flag itself.
    bool removed = !c.removed;
    // In the lone-CR case, the CR ends "Subject: a" and goes along with the field behind it,
    // leaving "Subject: a\n".
    EXPECT_EQ(without_marks(c.mail, &removed), c.out);
    EXPECT_EQ(removed, c.removed);
  }
}

// Angle brackets, surrounding blanks and the domain's case are ignored, but the local part's case
// is not. "<>", a name without "@" and an empty local part never match, not even themselves.
TEST(MarksTest, OnlyTheRecipientsOwnAddressIsTheSame) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"alice@example.test", "<alice@EXAMPLE.test>", true},
      {" alice@example.test ", "alice@example.test", true},
      {"Alice@example.test", "alice@example.test", false},  // a local part may tell case apart
      {"alice@example.test", "alice@example.org", false},
      {"<>", "<>", false},
      {"alice", "alice", false},
      {"@example.test", "@example.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(same_address(c.a, c.b), c.same);
  }
}

}  // namespace
