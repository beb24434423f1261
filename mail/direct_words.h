// The direct reading: a mail of a common shape cut without the MIME parser,
// with the words the parser would give.  The shapes: one text/plain or
// text/html part, or a multipart/alternative or multipart/mixed of such
// parts (not nested, none attached, "inline" allowed); each part as it is or in
// quoted-printable or base64, in US-ASCII, UTF-8, ISO-8859-1, ISO-8859-15,
// windows-1252 or no declared charset (ASCII text also under the other
// ISO-8859 and windows-125x charsets); header fields in printable ASCII of
// the plain "Name: value" form, without encoded words.  Anything else, and
// any text GMime would read its own way (a lax encoding, a byte its charset
// lacks, a NUL), is left to the parser.
#ifndef QVAE_MAIL_DIRECT_WORDS_H_
#define QVAE_MAIL_DIRECT_WORDS_H_

#include <string_view>

#include "mail/word_cutter.h"

// Cuts `t` into `cut` when it is a mail of a shape read here; false, with
// no word given, when it is not.
bool directwords(std::string_view t, wordcutter& cut);

#endif  // QVAE_MAIL_DIRECT_WORDS_H_
