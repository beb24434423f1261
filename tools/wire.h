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
#ifndef QVAE_TOOLS_WIRE_H_
#define QVAE_TOOLS_WIRE_H_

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
inline std::vector<WirePiece> wire_pieces(std::string_view mail) {
  std::vector<WirePiece> out;
  size_t start = 0;
  while (start < mail.size()) {
    size_t nl = mail.find('\n', start);
    const size_t end = nl == std::string_view::npos ? mail.size() : nl + 1;
    size_t stop = nl == std::string_view::npos ? mail.size() : nl;
    if (stop > start && mail[stop - 1] == '\r') --stop;
    size_t from = start;
    for (;;) {
      WirePiece p;
      p.from = from;
      p.stuffed = from < mail.size() && from < stop && mail[from] == '.';
      if (stop - from <= kWirePiece) {
        p.to = stop;
        p.end = end;
        p.last = true;
        out.push_back(p);
        break;
      }
      size_t cut = from + kWirePiece;
      // A blank in the later half of the piece: the next piece begins with it.
      size_t b = cut;
      while (b > from + kWirePiece / 2 && !wire_blank(mail[b])) --b;
      if (wire_blank(mail[b]) && b > from) cut = b;
      p.to = p.end = cut;
      out.push_back(p);
      from = cut;
    }
    start = end;
  }
  return out;
}

// CR LF line ends, long lines in pieces, leading dots doubled, appended to
// `out` (behind commands that go in the same write).  The end line is not
// included.
inline void append_wire(std::string& out, std::string_view mail) {
  out.reserve(out.size() + mail.size() + mail.size() / 32 + 8);
  for (const WirePiece& p : wire_pieces(mail)) {
    if (p.stuffed) out += '.';
    out.append(mail.substr(p.from, p.to - p.from));
    out += "\r\n";
  }
}

inline std::string to_wire(std::string_view mail) {
  std::string out;
  append_wire(out, mail);
  return out;
}

}  // namespace qvaetools

#endif  // QVAE_TOOLS_WIRE_H_
