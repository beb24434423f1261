// The texts daemon and client share: the replies a client acts on, the
// names of the marks a revised mail carries and the subject's tag.  Header
// only, so the client checks a reply by the very text the daemon sends
// without linking any of the daemon's code.
#ifndef QVAE_LIB_PROTOCOL_TEXT_H_
#define QVAE_LIB_PROTOCOL_TEXT_H_

#include <cstddef>
#include <string_view>

// Replies, each one line with its CR LF.
inline constexpr char PROTO_GREETING[] = "+OK Quorvane Analysis Engine (QVAE) v1.0 READY.\r\n";
inline constexpr char PROTO_READY[] = "+OK Mailbox ready.\r\n";
inline constexpr char PROTO_GOAHEAD[] = "+OK Go ahead, end with <.>+<CR>+<LF> on a clean line.\r\n";
inline constexpr char PROTO_GOODBYE[] = "+OK Goodbye!\r\n";
inline constexpr char PROTO_BUSY[] = "-ERR Mailbox is busy.\r\n";
inline constexpr char PROTO_NOTAVAILABLE_CREATE[] = "-ERR Mailbox not available, create with CRTE.\r\n";
inline constexpr char PROTO_NOTAVAILABLE_NOW[] = "-ERR Mailbox not available at this time.\r\n";
inline constexpr char PROTO_NOFREESLOT[] = "-ERR No free mailbox slot.\r\n";
inline constexpr char PROTO_SERVERBUSY[] = "-ERR Server busy, too many connections.\r\n";

// A reply as a client compares a line it read: without its CR LF.
constexpr std::string_view proto_line(std::string_view reply) {
  return reply.substr(0, reply.size() >= 2 ? reply.size() - 2 : reply.size());
}

// The marks of an analysed mail and the tag of a spam mail's subject.
inline constexpr char PROTO_MARK_QVID[] = "X-QuorvaneID";
inline constexpr char PROTO_MARK_VERDICT[] = "X-Quorvane";
inline constexpr char PROTO_SPAM_TAG[] = "SPAM: ";
// The subject a spam mail without one, or with an empty one, is given.
inline constexpr char PROTO_NO_SUBJECT[] = "<No Subject>";

#endif  // QVAE_LIB_PROTOCOL_TEXT_H_
