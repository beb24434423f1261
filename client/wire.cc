/*
 * Walks the mail line by line and cuts any line longer than kWirePiece into pieces; append_wire
 * writes each piece as one CR LF line with a leading dot doubled, and to_wire does the same into a
 * new string.
 */
#include "client/wire.h"

namespace qvaetools {

std::vector<WirePiece> wire_pieces(std::string_view mail) {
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
      // Each piece becomes a line of its own on the wire, so a later piece that begins with a dot
      // is stuffed too.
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

void append_wire(std::string& out, std::string_view mail) {
  out.reserve(out.size() + mail.size() + mail.size() / 32 + 8);
  for (const WirePiece& p : wire_pieces(mail)) {
    if (p.stuffed) out += '.';
    out.append(mail.substr(p.from, p.to - p.from));
    out += "\r\n";
  }
}

std::string to_wire(std::string_view mail) {
  std::string out;
  append_wire(out, mail);
  return out;
}

}  // namespace qvaetools
