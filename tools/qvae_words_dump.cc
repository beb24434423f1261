// The words the daemon cuts from each mail file, one per line, for showing
// that a change of the word cutting keeps every word:
//
//   qvae-words-dump [--plain|--parser] [--share] FILE...   (or the file names on standard input)
//
// Default: the mail-aware words (TOKENIZER=MIME, the built-in options);
// --plain: the plain tokenizer's; --parser: the mail-aware words with every
// mail read through the MIME parser (the output must equal the default's).  Each file gives a line "== <name>
// <words>" and then its words in the order they come, bytes outside printable ASCII and the backslash written
// as \xHH.  Two runs' outputs are compared with cmp or diff.  --share adds, on standard error at the end, how
// many of the mails the direct reading took (the rest went through the parser).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "mail/direct_words.h"
#include "mail/mime_words.h"
#include "mail/word_cutter.h"

namespace {

void sink(void* context, const char* word, std::size_t length) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(word, length);
}

int directmails = 0;
int allmails = 0;

void nosink(void*, const char*, std::size_t) {}

// Whether the direct reading takes the mail, on the text mimewords_source
// hands it.
bool readdirectly(std::string_view t, const mimewords_options& options) {
  if (t.substr(0, 5) == "From ") {
    const std::size_t nl = t.find('\n');
    t.remove_prefix(nl == std::string_view::npos ? t.size() : nl + 1);
  }
  if (t.size() > kMimeMaxMail) return false;
  wordcutter cut(options, nosink, nullptr);
  return directwords(t, cut);
}

void dump(const std::string& name, bool plain, bool share, const mimewords_options& options) {
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "qvae-words-dump: cannot read %s\n", name.c_str());
    return;
  }
  const std::string mail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  if (share) {
    ++allmails;
    if (readdirectly(mail, options)) ++directmails;
  }
  if (plain) {
    mimewords_plain(mail, sink, &words);
  } else {
    mimewords_source(&options, mail.data(), mail.size(), sink, &words);
  }
  std::string out = "== " + name + " " + std::to_string(words.size()) + "\n";
  for (const std::string& w : words) {
    for (unsigned char c : w) {
      if (c < 0x20 || c >= 0x7F || c == '\\') {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool plain = false;
  bool share = false;
  mimewords_options options;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plain") == 0) {
      plain = true;
    } else if (std::strcmp(argv[i], "--parser") == 0) {
      options.direct = false;
    } else if (std::strcmp(argv[i], "--share") == 0) {
      share = true;
    } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::puts(
          "usage: qvae-words-dump [--plain|--parser] [--share] FILE...   (no FILE: names on standard input)");
      return 0;
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (!plain) mimewords_init();
  if (files.empty()) {
    for (std::string line; std::getline(std::cin, line);) {
      if (!line.empty()) dump(line, plain, share, options);
    }
  } else {
    for (const std::string& f : files) dump(f, plain, share, options);
  }
  if (share) std::fprintf(stderr, "read directly: %d of %d mails\n", directmails, allmails);
  return 0;
}
