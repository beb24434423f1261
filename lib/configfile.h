// A parsed key=value settings file (`conffile`) and one of its pairs
// (`confpair`), with typed lookups for text, integers, floats and
// enumerations.
//
// File format: one entry per line; a line ends at LF (the last needs none)
// and is cut at its first CR or LF. Only the first CONFFILE_MAXLINE
// characters of a line count; the rest of an over-long line is discarded, it
// never becomes a line of its own, and the file records the first such line
// (`overlong`) so that its reader can refuse a setting cut short. Each line
// is trimmed (blank runs shrink to one blank, one leading and one trailing
// blank go). Empty lines and lines starting with "#" are skipped; every
// other line is an entry line, kept with its number and text (`lines`) so
// that a reader can name the lines it has no use for. An entry line splits
// at its first "=" that has a character after it: key before, value after,
// with every further "=" dropped from the value ("A=b=c" gives "A" and
// "bc"). Entry lines without such an "=" give no pair. No blanks are removed
// around the "=". Keys and values keep at most CONFPAIR_MAXTEXT characters
// (longer ones are cut). A file of any length is read whole.
//
// Keys match regardless of letter case; values keep theirs. Text, integer
// and float lookups use the first pair of a key; an enumeration lookup uses
// the first pair whose value is one of its words.
//
// Ownership: a conffile owns its pairs, a pair owns its two buffers. No
// locks: one thread at a time (the server reads its file before any other
// thread starts).

#ifndef QVAE_LIB_CONFIGFILE_H_
#define QVAE_LIB_CONFIGFILE_H_

#include <string>
#include <vector>

struct bffr;

// Characters of a line that count, before its line end.
inline constexpr int CONFFILE_MAXLINE = 258;
// Characters kept of a key, a value and the file name.
inline constexpr int CONFPAIR_MAXTEXT = 255;

struct confpair {
  bffr* key;    // capacity 8 at creation; grows
  bffr* value;  // capacity 8 at creation; grows
  int line;     // number (from 1) of the file line it came from; 0 when set by hand
};

// An entry line of the file: neither blank nor a comment.
struct confline {
  int number;        // from 1, counting every line of the file
  std::string text;  // trimmed, at most CONFFILE_MAXLINE characters
  int pair;          // index of the pair it gave in `conffile::pair`, or -1
};

struct conffile {
  char name[CONFPAIR_MAXTEXT + 1];  // the file's name, cut to 255
  std::vector<confpair*> pair;      // the pairs read, in file order
  std::vector<confline> lines;      // the entry lines, in file order
  int overlong;                     // number (from 1) of the first entry line longer than
                                    // CONFFILE_MAXLINE; 0 when none is
};

// A new pair with two empty buffers and line 0, or nullptr when memory
// runs out.
confpair* confpair_create() noexcept;
// Copies key and value (each cut to CONFPAIR_MAXTEXT characters) into the
// pair. Returns 1, or 0 when a buffer cannot hold them or an argument is
// null.
int confpair_set(confpair* pair, const char* key, const char* value) noexcept;
// Splits a trimmed line at its first "=" that has a character after it and
// stores key and value. Returns 1, or 0 with the pair unchanged when the line
// holds no such "=" (comments are the file reader's business).
int confpair_retr(confpair* pair, const char* line) noexcept;
// Releases both buffers and the pair; sets *pair to nullptr.
void confpair_destroy(confpair** pair) noexcept;

// Reads the file `name` into a new object. nullptr when the file cannot be
// opened or memory runs out; nothing stays allocated then.
conffile* conffile_create(const char* name) noexcept;
// Copies the value of the first pair keyed `key` into dest, which holds 256
// characters. Returns 1; 0 with dest untouched when no pair matches.
int conffile_retrstr(const conffile* file, const char* key, char* dest) noexcept;
// Converts the first matching value as strtol with base 10 does (blanks and
// a sign lead, conversion stops at a non-digit, no digits give 0; values
// beyond int are clamped) and stores it. 1, or 0 with nothing stored.
int conffile_retrint(const conffile* file, const char* key, int* out) noexcept;
// Converts the first matching value as strtod does (no number gives 0) and
// stores it as a float (beyond the float range: infinity). 1, or 0 with
// nothing stored.
int conffile_retrfloat(const conffile* file, const char* key, float* out) noexcept;
// `list` holds words separated by "=", numbered from 0 ("PAUL=GARY"). For
// each pair keyed `key`, in file order, its value is compared regardless of
// case with each word; the first equal word's number is stored and 1
// returned. 0 with nothing stored when no matching pair has a listed value.
int conffile_retrenum(const conffile* file, const char* key, const char* list, int* out) noexcept;
// Copies the value of the n-th pair (from 0) keyed `key` into dest, which
// holds 256 characters: for a setting given on several lines. 1; 0 with
// dest untouched when there are fewer such pairs. Each call walks the pairs
// from the first: a reader of every line of a long file walks `pair` once
// instead.
int conffile_retrnth(const conffile* file, const char* key, int n, char* dest) noexcept;
// Releases every pair and the object; sets *file to nullptr.
void conffile_destroy(conffile** file) noexcept;

#endif  // QVAE_LIB_CONFIGFILE_H_
