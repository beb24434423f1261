#include "mail/mime_words.h"

#include <gmime/gmime.h>

#include <cstring>
#include <iterator>
#include <mutex>

#include "lib/buffer.h"
#include "lib/buffer_scan.h"
#include "mail/ascii_scan.h"
#include "mail/direct_words.h"
#include "mail/gobject_refs.h"
#include "mail/mime_walk.h"
#include "mail/word_cutter.h"

namespace {

std::once_flag gmime_once;

// A charset's conversion module (glibc's gconv) is loaded when a converter
// from it is opened and unloaded when the last one closes, and GMime opens
// and closes one for every part and header it converts: without a converter
// kept open, each mail mapped and unmapped its charsets' modules again.
// One converter for each charset of most mail stays open for the life of
// the process (opened by mimewords_init); conversions are the same either
// way.  Rarer charsets are not kept: each kept converter holds about 32 KB
// of buffers and its module's pages, and keeping every charset met cost
// about 0.9 MB of peak memory on the sample corpus for no measurable gain.
// US-ASCII needs no module; WINDOWS-1252 is also the fallback of text that
// is no UTF-8 (parttext).
constexpr const char* kPinnedCharsets[] = {"ISO-8859-1", "WINDOWS-1252", "ISO-8859-15"};
GIConv pinned[std::size(kPinnedCharsets)];

// Content types in the raw text: a bound on the work the parser may face.
int contenttypes(std::string_view t) noexcept {
  int n = 0;
  for (size_t i = findnocase(t, 0, "content-type:"); i != std::string_view::npos;
       i = findnocase(t, i + 13, "content-type:")) {
    if (++n > kMimeMaxParts) break;
  }
  return n;
}

// Lines that begin with "--": the parser opens a part at each boundary
// line, with or without a Content-Type of its own, so their number bounds
// the parts it builds (a part without a header is a part all the same).
int delimiterlines(std::string_view t) noexcept {
  int n = t.substr(0, 2) == "--" ? 1 : 0;
  for (size_t i = t.find("\n--"); i != std::string_view::npos && n <= kMimeMaxDelimiters;
       i = t.find("\n--", i + 3)) {
    ++n;
  }
  return n;
}

}  // namespace

void mimewords_plain(std::string_view text, wordsink sink, void* context) noexcept {
  bffr* b = bffr_create(static_cast<uint32_t>(text.size()) + 3);
  if (b == nullptr) return;
  for (char c : text) bffr_nextstor(b, c);
  bffr_reset(b);
  char word[QVAE_WORD_SIZE];
  for (getatoken(b, word); word[0] != '\0'; getatoken(b, word)) sink(context, word, std::strlen(word));
  bffr_destroy(&b);
}

void mimewords_init() noexcept {
  std::call_once(gmime_once, [] {
    g_mime_init();
    // Header text in 8 bits without a declared charset: UTF-8 when it is
    // valid, else the charset most such mail was written in.
    static const char* fallback[] = {"UTF-8", "WINDOWS-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(g_mime_parser_options_get_default(), fallback);
    for (size_t k = 0; k < std::size(kPinnedCharsets); ++k) {
      pinned[k] = g_iconv_open("UTF-8", g_mime_charset_iconv_name(kPinnedCharsets[k]));
    }
  });
}

void mimewords_source(const void* arg, const char* text, std::size_t size, wordsink sink,
                      void* context) noexcept {
  static const mimewords_options defaults;
  const mimewords_options& o = arg != nullptr ? *static_cast<const mimewords_options*>(arg) : defaults;
  std::string_view t(text, size);
  // A mailbox's "From " separator line is no header: the parser would end
  // the header block on it.
  if (t.substr(0, 5) == "From ") {
    const size_t nl = t.find('\n');
    t.remove_prefix(nl == std::string_view::npos ? t.size() : nl + 1);
  }
  if (t.size() > kMimeMaxMail) {
    mimewords_plain(t, sink, context);
    return;
  }
  try {
    mimewords_init();
    wordcutter cut(o, sink, context);
    if (o.direct && directwords(t, cut)) return;
    if (contenttypes(t) > kMimeMaxParts || delimiterlines(t) > kMimeMaxDelimiters) {
      mimewords_plain(t, sink, context);
      return;
    }
    gref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(t.data(), t.size()));
    gref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    g_mime_parser_set_format(parser.p, GMIME_FORMAT_MESSAGE);
    gref<GMimeMessage> message(g_mime_parser_construct_message(parser.p, nullptr));
    if (message.p == nullptr) {
      mimewords_plain(t, sink, context);
      return;
    }
    mimewalk_message(message.p, cut);
  } catch (...) {
    // std::bad_alloc from the word texts: the words so far stay counted.
  }
}

std::vector<std::string> mimewords(std::string_view mail, const mimewords_options& options) {
  std::vector<std::string> out;
  mimewords_source(
      &options, mail.data(), mail.size(),
      [](void* context, const char* word, std::size_t length) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(word, length);
      },
      &out);
  return out;
}