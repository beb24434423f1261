// A user's forward of one of their delivered mails to themselves, taken as
// the return of that mail.
//
// The daemon takes a mail as a correction by the marks in its header
// section alone: marks in a body are whatever a sender wrote there.  A
// forward carries the original's marks inside, though: quoted inline
// ("> X-QuorvaneID: <...>"), plain in the block of header lines a mail
// program writes below its forward banner ("-------- Forwarded Message
// --------", "---------- Forwarded message ---------", "-----Original
// Message-----", "----- Forwarded message from ... -----", a line of
// underscores, "Begin forwarded message:"), or in the header of an attached
// message/rfc822 part.  For the user's own mail only (the caller decides
// that by the envelope), the client copies those marks into the header
// section of what it hands the daemon, so that the daemon's own return
// path sees a return: it moves the saved mail and answers with its notice,
// built from the forward's header (its To, and its "Fwd: " subject, which
// the notice drops).  When the marks name no saved mail, the daemon takes
// them off again and analyses the forward itself, the mail that is
// delivered, so its marks fit the client's copy as for any other mail.
//
// The first mark of each kind wins, in text order.  A forward whose header
// carries a mark of its own is a return already and left to the daemon.
// The original's marks count only as a pair: a QVID of the daemon's form
// and a verdict "SPAM" or "GOOD" with its number, so that a forward never
// makes the daemon guess a direction.
//
// Reading is linear in the mail: inline marks only in the first
// kForwardWindow bytes of the body, and the MIME structure walked only up
// to the end of the first message/rfc822 part's header.  An attached
// message is read only in the identity encodings (7bit, 8bit, binary, the
// only ones a message/rfc822 part may have); text parts are read as they
// stand, so quoted-printable shows the marks (they hold no byte it would
// encode) and base64 hides them.
#ifndef QVAE_CLIENT_FORWARD_H_
#define QVAE_CLIENT_FORWARD_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qvaetools {

// A forward's note, banner and the original's header lines stand in this
// much of the body; a mail's header runs to a few KB even with a long chain
// of Received fields.
inline constexpr size_t kForwardWindow = 64 * 1024;

// The text between the angle brackets of the first mark of each kind, empty
// when there is none (or it has no brackets).
struct ForwardedMarks {
  std::string qvid;
  std::string verdict;
  bool has_qvid = false;
  bool has_verdict = false;
};

// The marks of the original in `body`, a mail's body whose header section
// gave `content_type` (its unfolded Content-Type value, "" for none).
ForwardedMarks forwarded_marks(std::string_view body, std::string_view content_type);

// `mail` with the original's marks put at the end of its header section,
// in the mail's line end; nullopt when it carries no pair of them, or a
// mark of its own in its header section.
std::optional<std::string> forward_as_return(std::string_view mail);

}  // namespace qvaetools

#endif  // QVAE_CLIENT_FORWARD_H_
