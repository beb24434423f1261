// The text of an HTML part as the mail-aware reading counts it: tags,
// comments, scripts and styles dropped, entities decoded, and the hosts of
// its links (href, src) handed to the cutter as "url:" words (and origin
// words when asked).  Linear in the part's size, whatever it holds.
#ifndef QVAE_MAIL_HTML_TEXT_H_
#define QVAE_MAIL_HTML_TEXT_H_

#include <string>
#include <string_view>

#include "mail/word_cutter.h"

// The text of an HTML document; its link hosts go to `cut`.
std::string htmltext(std::string_view h, wordcutter& cut);

#endif  // QVAE_MAIL_HTML_TEXT_H_
