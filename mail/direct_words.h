// The direct reading: a mail of the simplest form (one text/plain part
// without a transfer encoding, printable ASCII, header fields of the plain
// "Name: value" form, no encoded words) cut without the MIME parser, with
// the words the parser would give.  Anything else is left to the parser.
#ifndef QVAE_MAIL_DIRECT_WORDS_H_
#define QVAE_MAIL_DIRECT_WORDS_H_

#include <string_view>

#include "mail/word_cutter.h"

// Cuts `t` into `cut` when it is a mail of the simplest form; false, with
// no word given, when it is not.
bool directwords(std::string_view t, wordcutter& cut);

#endif  // QVAE_MAIL_DIRECT_WORDS_H_
