// The wire form of a mail, shared by the programs that hand mails to the
// daemon (qvae-client, qvae-bench) and by qvae-tune, which must judge a mail
// as the daemon would receive it.
//
// The protocol ends a mail at the first line that is a single dot and does
// no dot-stuffing itself, so every line that begins with "." goes out with
// one more dot.  The daemon also closes a connection whose line outgrows
// 4,096 bytes, CR LF included: a longer line of a mail goes out as several
// lines.  The cut falls before a blank where one is near, so the pieces of a
// folded header's line stay one header (the later pieces begin with a blank
// and continue it) and no word is split; a line without such a blank is cut
// hard.  Only the transfer sees the pieces: the mail handed on keeps its
// lines whole.
#ifndef QVAE_CLIENT_WIRE_H_
#define QVAE_CLIENT_WIRE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvaetools {

// Bytes of a mail line per line on the wire, well inside the daemon's limit
// with the stuffed dot and CR LF.
inline constexpr size_t kWirePiece = 4000;

// One line on the wire: the bytes [from, to) of the mail, after a stuffed
// dot when `stuffed`.  The last piece of a mail line also stands for the
// line's end: `end` is where the next mail line begins (to == end for the
// other pieces, and for a last line without a line end).
struct WirePiece {
  size_t from = 0;
  size_t to = 0;
  size_t end = 0;
  bool stuffed = false;
  bool last = false;  // the last piece of its mail line
};

inline bool wire_blank(char c) { return c == ' ' || c == '\t'; }

// Lines end at LF; a CR right before the LF (or closing the mail) belongs
// to the line end.  A mail without a final line end still sends its last
// line.
std::vector<WirePiece> wire_pieces(std::string_view mail);

// CR LF line ends, long lines in pieces, leading dots doubled, appended to
// `out` (behind commands that go in the same write).  The end line is not
// included.
void append_wire(std::string& out, std::string_view mail);

std::string to_wire(std::string_view mail);

}  // namespace qvaetools

#endif  // QVAE_CLIENT_WIRE_H_
