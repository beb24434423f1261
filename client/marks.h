// The verdict's marks, taken from the daemon's revised reply and put into
// the client's own copy of the mail, so that a delivery chain hands on the
// bytes it was given plus the marks and nothing else.
//
// The revised reply is the daemon's text of the mail: the lines it
// received, each cut at its first NUL, blank runs shortened to their first
// byte, trailing blanks dropped, every line ending in CR LF (a lone CR ends
// a line too), and the marks edited into it.  The client rebuilds that text
// line by line from its copy (the daemon view), remembering which bytes of
// the copy each line stands for, and walks the view and the reply side by
// side.  A line both hold is handed on as the copy has it.  The reply's
// other lines are the daemon's edits, of four kinds only:
//  - the first Subject of the header section, "SPAM: " put before its
//    value (the daemon writes the whole subject again on one line; the
//    copy keeps its own and gains the six bytes after "Subject: "), or
//    an empty one made "SPAM: <No Subject>";
//  - Message-ID replaced by the QVID: the copy keeps its own;
//  - a Subject "SPAM: <No Subject>", a Message-ID, X-QuorvaneID and
//    X-Quorvane added behind the header section's last header, or in front
//    of a mail without one, followed there by an empty line: added to the
//    copy, with the line end its first line uses;
//  - a mail that carried marks of an earlier analysis which the daemon
//    could not take as a correction: it took off the first X-QuorvaneID and
//    X-Quorvane and the subject's "SPAM: " before analysing it, and so does
//    the copy, so that the mail never carries two verdicts.
// An added line goes in where the daemon put it, but never into the middle
// of a line of the copy (a line the transfer cut into pieces).
#ifndef QVAE_CLIENT_MARKS_H_
#define QVAE_CLIENT_MARKS_H_

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/wire.h"
#include "lib/protocol_text.h"

namespace qvaetools {

// One line of the daemon's text, without its CR LF, and the bytes [from, to)
// of the mail it stands for (line end included; empty for the filler line
// the daemon gives an empty mail).  `ends_line` when those bytes close a
// line of the mail.
struct ViewLine {
  std::string text;
  size_t from = 0;
  size_t to = 0;
  bool ends_line = true;
};

std::string daemon_normalised(std::string_view s);

std::vector<ViewLine> daemon_view(std::string_view mail);

// The lines of a reply without their CR LF, up to the end line.
std::vector<std::string> reply_lines(std::string_view reply);

bool ascii_iequal(std::string_view a, std::string_view b);

// The name of a header line as the daemon reads one (letters, digits and
// '-', starting with a letter or digit, then ": ", or ":" that ends the
// line); empty for other lines.
std::string_view header_name(std::string_view line);

// The line end the mail's first line uses: CR LF or LF.
std::string_view mail_line_end(std::string_view mail);

// Whether two envelope addresses are the same: local parts equal byte for
// byte (a local part may tell case apart), domains equal in any case.  Each
// is taken without surrounding blanks and one pair of angle brackets, and
// must hold an "@" with something on both sides: the null sender "<>" and
// a bare login equal nothing.
bool same_address(std::string_view a, std::string_view b);

// The names of the marks a stranger's mail may not bring in.
bool is_mark_name(std::string_view line);

// The mail without any X-Quorvane or X-QuorvaneID field (names in any case,
// continuation lines included) in its header section, so that the daemon
// finds no marks to take as a correction and the delivered mail carries no
// verdict but the one the daemon gives it.  `removed` (may be nullptr) is
// set when anything was taken out; everything else stays byte for byte.
//
// The fields are found in the daemon's view of the mail (daemon_view), not
// in the mail's own lines: a lone CR or the transfer's cut of a long line
// starts a line of the daemon's text, and a field hidden there would reach
// it.  A field that is a whole line of the mail leaves with its line end; a
// field inside a line leaves without, so the line around it keeps its end
// and no empty line (the end of the header section) appears.
// Taking bytes out can join what was cut apart into a new piece, so the
// search runs again until it finds nothing: whatever it returns, the daemon
// sees no mark in its header section.
std::string without_marks(std::string_view mail, bool* removed = nullptr);

inline constexpr std::string_view kSpamTag = PROTO_SPAM_TAG;
// The subject the daemon tags when a mail has none, or an empty one.
inline constexpr std::string_view kNoSubject = PROTO_NO_SUBJECT;
// The daemon cuts a tagged subject to this many bytes.
inline constexpr size_t kTaggedSubjectMax = 255;

// The copy of `mail` with the marks of `reply` (the daemon's revised reply,
// raw, end line included) put in; nullopt when the reply is not the mail's
// text with those edits (the caller then knows nothing of where they go).
std::optional<std::string> apply_marks(std::string_view mail, std::string_view reply, std::string_view qvid);

}  // namespace qvaetools

#endif  // QVAE_CLIENT_MARKS_H_
