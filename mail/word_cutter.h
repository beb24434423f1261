// wordcutter: the words of decoded text as the mail-aware reading counts
// them.  Every reading of a mail (the MIME walk, the direct reading of
// mails of common shapes, HTML text) hands its text here; the cutter applies the
// options (bounds, case, prefix, pairs, origin words) and gives each word to
// the sink.
//
// A word is a run of letters and digits of any script, with '$', '\'' and
// inner '-'; invalid UTF-8 bytes separate words.
//
// Threads: a cutter belongs to the reading of one mail.  Nothing throws but
// std::bad_alloc from its word texts.
#ifndef QVAE_MAIL_WORD_CUTTER_H_
#define QVAE_MAIL_WORD_CUTTER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "mail/mime_words.h"

class wordcutter {
 public:
  wordcutter(const mimewords_options& o, wordsink sink, void* context) noexcept
      : o_(o), sink_(sink), context_(context) {}

  // Cuts UTF-8 text into words, each with `prefix` in front; pairs only
  // for unprefixed text.
  void text(std::string_view t, std::string_view prefix);
  // The origin words of one header field (mimewords_options::evidence).
  void field(std::string_view name, std::string_view value);
  // A link's host, as "url-domain:" + its last two labels.
  void linkdomain(std::string_view host);
  // One finished token (a host, a type) with its prefix, no bounds but the
  // dictionary's.
  void token(std::string_view prefix, std::string_view t);

  const mimewords_options& options() const noexcept { return o_; }

  std::size_t budget = kMimeMaxText;  // decoded text still to read

 private:
  void fold(std::string* w, std::size_t from) const;
  void word(std::string_view raw, std::string_view prefix);
  void emit(const std::string& w);
  void domain(const char* prefix, std::string_view d);
  void textlinks(std::string_view t);

  const mimewords_options& o_;
  wordsink sink_;
  void* context_;
  std::string previous_;
  std::string before_;  // the word before previous_
  std::string scratch_;
};

// The prefix of a header field's words: its own name for the fields of
// mimewords_fields, "head" for the others.  false when the field is not read.
bool mimewords_fieldprefix(std::string_view name, const mimewords_options& o, std::string* prefix);

#endif  // QVAE_MAIL_WORD_CUTTER_H_
