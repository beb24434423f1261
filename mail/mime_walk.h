// The MIME walk: a parsed mail's header fields and parts handed to the
// cutter.  Text parts give their decoded text (HTML through htmltext);
// other parts their type and file name; a nested message is walked as a
// mail of its own.  Parts nested deeper than kMimeMaxDepth, parts past
// kMimeMaxParts and decoded text past the cutter's budget are left out.
#ifndef QVAE_MAIL_MIME_WALK_H_
#define QVAE_MAIL_MIME_WALK_H_

#include <gmime/gmime.h>

#include "mail/word_cutter.h"

// The words of a parsed message, into `cut`.
void mimewalk_message(GMimeMessage* message, wordcutter& cut);

#endif  // QVAE_MAIL_MIME_WALK_H_
