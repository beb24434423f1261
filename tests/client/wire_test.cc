// A mail in its transfer form: CR LF line ends, long lines in pieces the
// daemon takes, leading dots doubled.
#include "client/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qvaetools::kWirePiece;
using qvaetools::to_wire;
using qvaetools::wire_pieces;

TEST(WireTest, LineEndsDotsAndAMissingLastLineEnd) {
  struct Case {
    const char* what;
    std::string mail;
    std::string wire;
  } cases[] = {
      {"LF and CR LF alike", "a\nb\r\n", "a\r\nb\r\n"},
      {"leading dots doubled", ".\n..x\n x.\n", "..\r\n...x\r\n x.\r\n"},
      {"a last line without a line end is sent", "a\nlast", "a\r\nlast\r\n"},
      {"empty lines kept", "\n\nx\n", "\r\n\r\nx\r\n"},
      {"the empty mail", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(to_wire(c.mail), c.wire);
  }
}

TEST(WireTest, ALongLineGoesInPiecesThatTogetherAreTheLine) {
  std::string words;
  while (words.size() < 3 * kWirePiece) words += "word ";
  const std::string solid(3 * kWirePiece + 7, 'x');
  for (const std::string& line : {words, solid, "." + solid}) {
    const std::string mail = line + "\nnext\n";
    std::string joined;
    size_t pieces = 0;
    for (const auto& p : wire_pieces(mail)) {
      EXPECT_LE(p.to - p.from, kWirePiece);
      joined += mail.substr(p.from, p.to - p.from);
      if (p.last) joined += "\n";
      ++pieces;
    }
    EXPECT_EQ(joined, mail);
    EXPECT_GE(pieces, 4u);
    // A piece that starts with a dot is stuffed, so the daemon takes the
    // dot as the mail's own.
    for (const auto& p : wire_pieces(mail)) {
      EXPECT_EQ(p.stuffed, p.from < p.to && mail[p.from] == '.');
    }
  }
}

}  // namespace
