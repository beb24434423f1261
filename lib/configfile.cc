#include "lib/configfile.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "lib/buffer.h"
#include "lib/util.h"

namespace {

struct file_closer {
  void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct conffile_deleter {
  void operator()(conffile* f) const noexcept { conffile_destroy(&f); }
};

// Copies at most CONFPAIR_MAXTEXT bytes of `text` into `b`. 1 when all of
// them arrived (bffr_strcpy reports a failed growth only through the length).
int store_cut(bffr* b, std::string_view text) noexcept {
  char cut[CONFPAIR_MAXTEXT + 1];
  size_t n = text.size() < CONFPAIR_MAXTEXT ? text.size() : CONFPAIR_MAXTEXT;
  std::memcpy(cut, text.data(), n);
  cut[n] = '\0';
  bffr_strcpy(b, cut);
  return bffr_strlen(b) == std::strlen(cut) ? 1 : 0;
}

// Reads one line into `line` (room for CONFFILE_MAXLINE + 1 bytes), without
// its LF. Bytes beyond CONFFILE_MAXLINE are read and dropped, so the tail of
// an over-long line cannot pass for a line of its own. false at end of file
// when nothing was read. *cut is set when bytes before the line's CR or LF
// were dropped.
bool read_line(FILE* f, char* line, bool* cut) noexcept {
  int n = 0;
  bool any = false;
  bool ended = false;  // a CR was seen: what follows is no longer the line
  *cut = false;
  int c;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (c == '\r') ended = true;
    if (n < CONFFILE_MAXLINE) {
      line[n++] = static_cast<char>(c);
    } else if (!ended) {
      *cut = true;
    }
  }
  line[n] = '\0';
  return any;
}

bool key_matches(const confpair* p, const char* key) noexcept { return bffr_strisub(p->key, key) == 2; }

const char* value_of(const confpair* p) noexcept { return bffr_head(p->value); }

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Number of the word of the "="-separated list equal to `value`, or -1.
int word_number(std::string_view list, std::string_view value) noexcept {
  int number = 0;
  for (;;) {
    size_t eq = list.find('=');
    if (equals_ignoring_case(list.substr(0, eq), value)) return number;
    if (eq == std::string_view::npos) return -1;
    list.remove_prefix(eq + 1);
    ++number;
  }
}

struct confpair_deleter {
  void operator()(confpair* p) const noexcept { confpair_destroy(&p); }
};

// Keeps one entry line and the pair it gives. false when memory runs out.
bool add_line(conffile* file, int number, const char* text) noexcept {
  try {
    file->lines.push_back(confline{number, text, -1});
    std::unique_ptr<confpair, confpair_deleter> p(confpair_create());
    if (!p) return false;
    if (confpair_retr(p.get(), text) != 1) return true;
    p->line = number;
    file->pair.push_back(p.get());
    p.release();
    file->lines.back().pair = static_cast<int>(file->pair.size()) - 1;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

confpair* confpair_create() noexcept {
  confpair* p = new (std::nothrow) confpair{nullptr, nullptr, 0};
  if (p == nullptr) return nullptr;
  p->key = bffr_create(8);
  p->value = bffr_create(8);
  if (p->key == nullptr || p->value == nullptr) {
    confpair_destroy(&p);
    return nullptr;
  }
  return p;
}

int confpair_set(confpair* pair, const char* key, const char* value) noexcept {
  if (pair == nullptr || key == nullptr || value == nullptr) return 0;
  int ok = store_cut(pair->key, key);
  return store_cut(pair->value, value) & ok;
}

int confpair_retr(confpair* pair, const char* line) noexcept {
  if (pair == nullptr || line == nullptr) return 0;
  std::string_view text(line);
  size_t eq = text.find('=');
  // The first "=" must have a character after it; a trailing "=" alone
  // carries no value.
  if (eq == std::string_view::npos || eq + 1 == text.size()) return 0;

  char key[CONFPAIR_MAXTEXT + 1];
  size_t k = eq < CONFPAIR_MAXTEXT ? eq : CONFPAIR_MAXTEXT;
  std::memcpy(key, line, k);
  key[k] = '\0';
  char value[CONFPAIR_MAXTEXT + 1];
  size_t n = 0;
  for (char c : text.substr(eq + 1)) {
    if (c != '=' && n < CONFPAIR_MAXTEXT) value[n++] = c;
  }
  value[n] = '\0';
  return confpair_set(pair, key, value);
}

void confpair_destroy(confpair** pair) noexcept {
  if (pair == nullptr || *pair == nullptr) return;
  if ((*pair)->key != nullptr) bffr_destroy(&(*pair)->key);
  if ((*pair)->value != nullptr) bffr_destroy(&(*pair)->value);
  delete *pair;
  *pair = nullptr;
}

conffile* conffile_create(const char* name) noexcept {
  if (name == nullptr) return nullptr;
  std::unique_ptr<conffile, conffile_deleter> file(new (std::nothrow) conffile{});
  if (!file) return nullptr;
  std::strncpy(file->name, name, CONFPAIR_MAXTEXT);
  file->name[CONFPAIR_MAXTEXT] = '\0';

  file_ptr f(std::fopen(name, "r"));
  if (!f) return nullptr;
  char line[CONFFILE_MAXLINE + 1];
  bool cut = false;
  for (int number = 1; read_line(f.get(), line, &cut); ++number) {
    delcrlf(line);
    strtrim(line);
    if (line[0] == '\0' || line[0] == '#') continue;
    if (cut && file->overlong == 0) file->overlong = number;
    if (!add_line(file.get(), number, line)) return nullptr;
  }
  // A path that opens but cannot be read (a directory, an I/O error) is as
  // unusable as a missing file; half a file would pass for a whole one.
  if (std::ferror(f.get())) return nullptr;
  return file.release();
}

int conffile_retrstr(const conffile* file, const char* key, char* dest) noexcept {
  if (file == nullptr || key == nullptr || dest == nullptr) return 0;
  for (const confpair* p : file->pair) {
    if (!key_matches(p, key)) continue;
    // Values are kept at CONFPAIR_MAXTEXT characters, so this fits 256.
    std::strncpy(dest, value_of(p), CONFPAIR_MAXTEXT);
    dest[CONFPAIR_MAXTEXT] = '\0';
    return 1;
  }
  return 0;
}

int conffile_retrint(const conffile* file, const char* key, int* out) noexcept {
  if (file == nullptr || key == nullptr || out == nullptr) return 0;
  for (const confpair* p : file->pair) {
    if (!key_matches(p, key)) continue;
    long v = std::strtol(value_of(p), nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    *out = static_cast<int>(v);
    return 1;
  }
  return 0;
}

int conffile_retrfloat(const conffile* file, const char* key, float* out) noexcept {
  if (file == nullptr || key == nullptr || out == nullptr) return 0;
  for (const confpair* p : file->pair) {
    if (!key_matches(p, key)) continue;
    // Read as a double and narrowed; IEEE narrowing gives infinity beyond
    // the float range.
    *out = static_cast<float>(std::strtod(value_of(p), nullptr));
    return 1;
  }
  return 0;
}

int conffile_retrenum(const conffile* file, const char* key, const char* list, int* out) noexcept {
  if (file == nullptr || key == nullptr || list == nullptr || out == nullptr) return 0;
  for (const confpair* p : file->pair) {
    if (!key_matches(p, key)) continue;
    int number = word_number(list, value_of(p));
    if (number >= 0) {
      *out = number;
      return 1;
    }
  }
  return 0;
}

int conffile_retrnth(const conffile* file, const char* key, int n, char* dest) noexcept {
  if (file == nullptr || key == nullptr || dest == nullptr) return 0;
  for (const confpair* p : file->pair) {
    if (!key_matches(p, key) || n-- > 0) continue;
    std::strncpy(dest, value_of(p), CONFPAIR_MAXTEXT);
    dest[CONFPAIR_MAXTEXT] = '\0';
    return 1;
  }
  return 0;
}

void conffile_destroy(conffile** file) noexcept {
  if (file == nullptr || *file == nullptr) return;
  for (confpair*& p : (*file)->pair) confpair_destroy(&p);
  delete *file;
  *file = nullptr;
}
