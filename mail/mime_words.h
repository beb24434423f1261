// mimewords: the words of a mail read as mail, for the engine's word source
// hook (engine/settings.h).
//
// The mail is parsed with GMime: its MIME structure is walked, every part's
// transfer encoding (base64, quoted-printable) is undone and its charset
// turned into UTF-8, so a word reads the same however it was sent.
//   - text parts give their words; an HTML part gives the words of its text
//     (tags, comments, scripts and styles dropped, entities decoded) and
//     "url:" + the host of each link (href, src);
//   - any other part gives only "type:" + its MIME type and the words of its
//     file name, each as "name:" + word;
//   - a nested message (message/rfc822) is read as a mail of its own;
//   - the header fields of mimewords_fields give their words with the field
//     name in front ("subject:cheap"); the other header fields give their
//     words as "head:" + word when `otherheaders` is set, else nothing.
// A word is a run of letters and digits of any script, with '$', '\'' and
// inner '-'; words outside the length bounds are left out.
//
// A mail of a common shape (text parts, plain or HTML, alone or in one
// multipart/alternative or multipart/mixed; the usual transfer encodings
// and charsets; plain "Name: value" header fields: mail/direct_words.h) is
// read directly, without GMime, with the same words the parser would give.
//
// Limits that keep a hostile or broken mail cheap: a mail larger than
// kMimeMaxMail bytes, one GMime cannot parse at all or one that is not read
// directly and holds more than kMimeMaxParts content types or more
// than kMimeMaxDelimiters lines starting with "--" (where the parser may
// open a part, with a header or without) gives the plain tokenizer's words
// (getatoken) instead; parts nested deeper than
// kMimeMaxDepth and the decoded text past kMimeMaxText bytes are left out.
//
// The jobs live apart: the cutter (mail/word_cutter.h), the direct reading
// (mail/direct_words.h), the MIME walk (mail/mime_walk.h) and HTML text
// (mail/html_text.h); this entry chooses between them and keeps the limits.
//
// Threads: mimewords_init() once per process before any other call (it is
// safe to call again, from any thread); afterwards any number of threads cut
// mails at once, each with objects of its own.  Nothing throws; memory
// shortage inside GMime ends the process as GLib does.
#ifndef QVAE_MAIL_MIME_WORDS_H_
#define QVAE_MAIL_MIME_WORDS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/settings.h"

inline constexpr std::size_t kMimeMaxMail = 4u << 20;
inline constexpr int kMimeMaxParts = 200;
// Far above kMimeMaxParts: "--" also begins signatures and rulers, and the
// parser builds a few thousand parts in milliseconds.
inline constexpr int kMimeMaxDelimiters = 2000;
inline constexpr int kMimeMaxDepth = 8;
inline constexpr std::size_t kMimeMaxText = 1u << 20;

// What to count.  The defaults are what measured best on the sample corpus
// (qvae-tune, 5-fold rotation over its training half): case kept (a word in
// capitals tells more than the same word in lower case), 2 to 40 bytes (3 to
// 25 lost a little), every header field (the selected ones alone lost as
// much as the decoding gained), no pairs (no gain for twice the words).
struct mimewords_options {
  bool lowercase = false;      // words folded to lower case (any script)
  std::size_t minlength = 2;   // shortest word kept, in bytes
  std::size_t maxlength = 40;  // longest word kept, in bytes (at most 200)
  bool pairs = false;          // also each two neighbouring body words, "a b"
  bool skippairs = false;      // also each two body words one apart, "a * c"
  // Where a mail comes from, as its own words: the domains of the
  // addresses in From, Reply-To, Return-Path, Sender and Message-ID
  // ("from-domain:example.com", also the last two labels alone when
  // longer), the networks (/24) and domains named in Received
  // ("received-ip:192.0.2", "received-domain:example.net") and the last two
  // labels of every link's host, in HTML and in text ("url-domain:").
  bool evidence = false;
  bool headers = true;       // the selected header fields, prefixed
  bool otherheaders = true;  // the other header fields' words, "head:" + word
  bool links = true;         // "url:" + host of HTML links
  // A mail of a common shape (mail/direct_words.h) read without the MIME
  // parser: the same words, several times faster.  Off only to compare the
  // two readings.
  bool direct = true;
};

// Header fields read, lower case, as their prefix reads.
extern const char* const mimewords_fields[];

// Initialises GMime for the process; later calls do nothing.
void mimewords_init() noexcept;

// The word source: arg is a const mimewords_options* (nullptr: the
// defaults above).  Calls mimewords_init() itself when needed.
void mimewords_source(const void* arg, const char* text, std::size_t size, wordsink sink,
                      void* context) noexcept;

// The same words in a list, in the order the source gives them.
std::vector<std::string> mimewords(std::string_view mail, const mimewords_options& options);

// The plain tokenizer's words (getatoken) of `text`, the reading of a mail
// past the limits above.
void mimewords_plain(std::string_view text, wordsink sink, void* context) noexcept;

#endif  // QVAE_MAIL_MIME_WORDS_H_
