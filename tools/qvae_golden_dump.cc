// qvae-golden-dump: the word counts of mailbox folders, as the engine's
// dictionaries hold them, printed in a fixed form for scripts/golden-check.sh.
//
//   qvae-golden-dump occurrences|messages FOLDER...
//
// Every file of each folder (in name order) is read whole and split by the
// filter's tokenizer.  "occurrences" counts every occurrence of a word (the
// counting of Graham's method), "messages" each word once per mail, the
// mail's distinct words gathered in a word set first (Robinson's method).
// For each folder it prints the mail count, the dictionary's word count and
// total, then every word with its count in the dictionary's own iteration
// order, then the answers of its ordered queries (n-th word, stem iteration,
// n-th word with a stem) at fixed positions, and the same words read back
// through a probability dictionary.  Bytes outside printable ASCII are
// written as \xHH, so the output is one line per entry whatever the mail.
//
// It reads the folders only; exit status 1 when a folder cannot be read or
// memory runs short, 2 on a usage error.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/freqdict.h"
#include "engine/probdict.h"
#include "lib/buffer.h"
#include "lib/buffer_scan.h"

namespace {

std::string printable(const char* word) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(word); *p != 0; ++p) {
    if (*p >= 0x21 && *p < 0x7F && *p != '\\') {
      out += static_cast<char>(*p);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", *p);
      out += hex;
    }
  }
  return out;
}

bool folderfiles(const std::string& folder, std::vector<std::string>* names) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    names->emplace_back(e->d_name);
  }
  closedir(dir);
  std::sort(names->begin(), names->end());
  return true;
}

// Counts one mail's words into d, the way the chosen method counts them.
bool countmail(freqdict* d, bffr* text, bool permessage) {
  char word[QVAE_WORD_SIZE];
  if (!permessage) {
    for (getatoken(text, word); word[0] != 0; getatoken(text, word)) {
      if (freqdict_add(d, word) != 1) return false;
    }
    return true;
  }
  probdict* set = probdict_create();
  if (set == nullptr) return false;
  for (getatoken(text, word); word[0] != 0; getatoken(text, word)) probdict_add(set, word, 1.0f);
  bool ok = true;
  for (probdict_queryfirstword(set, word); word[0] != 0; probdict_querynextword(set, word)) {
    if (freqdict_add(d, word) != 1) ok = false;
  }
  probdict_destroy(&set);
  return ok;
}

bool dumpfolder(const std::string& folder, bool permessage) {
  std::vector<std::string> names;
  if (!folderfiles(folder, &names)) {
    std::fprintf(stderr, "qvae-golden-dump: cannot read %s\n", folder.c_str());
    return false;
  }
  freqdict* d = freqdict_create();
  bffr* text = bffr_create(64 * 1024);
  if (d == nullptr || text == nullptr) {
    freqdict_destroy(&d);
    bffr_destroy(&text);
    return false;
  }
  bool ok = true;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    if (bffr_load(text, path.c_str()) != 1 || !countmail(d, text, permessage)) {
      std::fprintf(stderr, "qvae-golden-dump: cannot count %s\n", path.c_str());
      ok = false;
      break;
    }
  }
  bffr_destroy(&text);
  // The loader lays a dictionary out once a folder is in; answers must not
  // depend on it, so the dump asks after the same step.
  if (ok) freqdict_compact(d);

  std::printf("folder %s mails=%zu words=%u total=%u\n", folder.c_str(), names.size(), d->wordcount,
              d->totalcount);
  char word[DICT_WORDMAX + 1];
  std::vector<std::string> words;
  for (freqdict_queryfirstword(d, word); word[0] != 0; freqdict_querynextword(d, word)) {
    std::printf("%s\t%u\n", printable(word).c_str(), freqdict_queryfrequency(d, word));
    words.emplace_back(word);
  }
  // Ordered queries at fixed positions: every 97th word, and the stems made
  // of the first one to three bytes of every 211th word.
  for (uint32_t n = 0; n <= d->wordcount + 1; n += 97) {
    freqdict_querynthword(d, n, word);
    std::printf("nth %u %s\n", n, printable(word).c_str());
  }
  for (size_t i = 0; i < words.size(); i += 211) {
    for (size_t len = 1; len <= 3 && len <= words[i].size(); ++len) {
      const std::string stem = words[i].substr(0, len);
      size_t count = 0;
      std::string last;
      for (freqdict_queryfirstwordwithstem(d, stem.c_str(), word); word[0] != 0;
           freqdict_querynextwordwithstem(d, word)) {
        ++count;
        last = word;
      }
      freqdict_querynthwordwithstem(d, 2, stem.c_str(), word);
      std::printf("stem %s count=%zu last=%s second=%s\n", printable(stem.c_str()).c_str(), count,
                  printable(last.c_str()).c_str(), printable(word).c_str());
    }
  }

  // The same words with a probability each, read back in order.
  probdict* p = probdict_create();
  if (p != nullptr) {
    for (const std::string& w : words) {
      const uint32_t n = freqdict_queryfrequency(d, w.c_str());
      probdict_add(p, w.c_str(), static_cast<float>(n) / static_cast<float>(n + 1));
    }
    std::printf("probdict words=%u\n", p->wordcount);
    size_t i = 0;
    for (probdict_queryfirstword(p, word); word[0] != 0; probdict_querynextword(p, word), ++i) {
      if (i % 53 == 0) {
        std::printf("prob %s %.8f\n", printable(word).c_str(),
                    static_cast<double>(probdict_queryprobability(p, word)));
      }
    }
    probdict_querynthword(p, p->wordcount / 2, word);
    std::printf("probnth %s\n", printable(word).c_str());
    probdict_destroy(&p);
  } else {
    ok = false;
  }
  freqdict_destroy(&d);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "occurrences") != 0 && std::strcmp(argv[1], "messages") != 0)) {
    std::fprintf(stderr, "usage: qvae-golden-dump occurrences|messages FOLDER...\n");
    return 2;
  }
  const bool permessage = std::strcmp(argv[1], "messages") == 0;
  bool ok = true;
  for (int i = 2; i < argc; ++i) ok = dumpfolder(argv[i], permessage) && ok;
  return ok ? 0 : 1;
}
