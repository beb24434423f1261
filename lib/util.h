// String and line utilities: free functions on NUL-terminated byte strings,
// on lines of text, on small numbers and on file-system paths.
//
// Ownership: every function works in place on the caller's arrays and never
// allocates, except char2bin and char2hex, which return a malloc'd string the
// caller releases with free().  Functions that lengthen a string in place
// (addcrlf, addlf, addcr; strbackcat keeps its own 255-byte limit) rely on
// the caller's array having room.
//
// Errors: none are reported.  A function that finds nothing says so through
// its result (-1 for positions, 0 for tests and counts).
//
// Threads: the functions keep no state; any thread may call them on its own
// arrays.
#ifndef QVAE_LIB_UTIL_H_
#define QVAE_LIB_UTIL_H_

#include <cstdio>

// ---- Comparison ------------------------------------------------------------

// Four-way prefix comparison of a and b, byte by byte (strsub) or on the
// upper-case forms of ASCII letters (strisub):
//   2  equal (two empty strings are equal)
//   1  b is a proper prefix of a (b ended first; also b empty, a not)
//  -1  a is a proper prefix of b
//   0  they differ at some position
// Equality regardless of case is strisub(a, b) == 2.
int strsub(const char* a, const char* b) noexcept;
int strisub(const char* a, const char* b) noexcept;

// ---- Blanks (space 0x20 and tab 0x09), in place ----------------------------

// Reduces every run of two or more blanks to its first byte.
void strcompact(char* s) noexcept;
// strcompact, then removes one leading blank.
void strtrimleft(char* s) noexcept;
// strcompact, then removes one trailing blank.
void strtrimright(char* s) noexcept;
// strcompact, strtrimleft, strtrimright: no blank leads or trails, and
// inner runs are single blanks.
void strtrim(char* s) noexcept;

// ---- Character operations, in place ----------------------------------------

// Puts byte c in front of s; the result keeps at most 255 characters (the
// last ones are cut), so s needs room for 256 bytes.  c == NUL empties s.
void strbackcat(char c, char* s) noexcept;
// Removes every byte equal to c from s.
void strdrop(char* s, char c) noexcept;
// left := bytes before the first c; right := bytes after it, without further
// bytes equal to c.  Both are emptied first and need room for strlen(s)+1.
// Returns 0 for an empty s, 2 when some c is followed by a further byte,
// else 1 (no c, or c only as the last byte).
int strsplit(const char* s, char c, char* left, char* right) noexcept;

// ---- Line ends --------------------------------------------------------------

// Index of the first CR LF / LF / CR in s, or -1.
int poscrlf(const char* s) noexcept;
int poslf(const char* s) noexcept;
int poscr(const char* s) noexcept;
// 1 when the matching pos* function finds one, else 0.
int hascrlf(const char* s) noexcept;
int haslf(const char* s) noexcept;
int hascr(const char* s) noexcept;

// Appends CR LF unless s holds CR LF anywhere (needs 2 bytes of room).
void addcrlf(char* s) noexcept;
// Appends LF (CR) unless s holds one anywhere (needs 1 byte of room).
void addlf(char* s) noexcept;
void addcr(char* s) noexcept;
// Cuts s at its first CR LF; without one at its first CR; without one at its
// first LF; else leaves it.
void delcrlf(char* s) noexcept;
// Writes s to standard output, each CR as "CR" and each LF as "LF", then a
// newline.
void showcrlf(const char* s) noexcept;

// ---- Line reading -------------------------------------------------------------

// Reads from f into line up to and including the first LF, or to end of
// file; every byte value is data (CR and 0xFF included).  line is
// NUL-terminated and must hold the longest line plus its NUL.  Returns the
// number of bytes read, 0 at end of file (line then empty).
int fgetline(FILE* f, char* line) noexcept;
// As fgetline, reading from the string *src (stops at its NUL) and advancing
// *src past the line.
int sgetline(const char** src, char* line) noexcept;

// Feeds byte c to a running match of pattern whose progress is *pp (start
// with *pp == pattern).  Match: *pp steps on and the result is the number of
// bytes matched so far, or -1 when the whole pattern matched (*pp returns to
// pattern).  Mismatch: *pp returns to pattern, result 0.
int tokenmatch(const char* pattern, const char** pp, char c) noexcept;

// Moves the first n bytes of src (fewer when src is shorter) into dst,
// NUL-terminated, and removes them from src.  dst needs room for n+1 bytes.
void strpop(char* dst, char* src, unsigned n) noexcept;

// ---- Numbers ------------------------------------------------------------------

// Smaller / larger of two floats; b when neither is smaller / larger.
float min(float a, float b) noexcept;
float max(float a, float b) noexcept;

// New 9-byte string: the 8 bits of c, most significant first, as '0'/'1'.
// malloc'd (free() it); nullptr when memory runs out.
char* char2bin(char c) noexcept;
// New 3-byte string: two upper-case hexadecimal digits of c as unsigned.
// malloc'd (free() it); nullptr when memory runs out.
char* char2hex(char c) noexcept;
// base to the power exp (exp >= 0; a negative exp gives 1) in int arithmetic.
int powerof(int base, int exp) noexcept;
// Value of the hexadecimal string s (upper- or lower-case digits), stored
// through out.  Returns 1; 0 with *out untouched when s is empty, holds a
// byte that is not a hexadecimal digit, or is longer than 16 digits.
int hexstr2long(const char* s, long* out) noexcept;
// value as exactly `digits` upper-case hexadecimal digits with leading
// zeros (two's complement for negative values); with fewer digits than the
// value needs only the low digits remain.  out needs digits+1 bytes;
// digits <= 0 gives an empty string.
void long2hexstr(long value, int digits, char* out) noexcept;

// ---- Files --------------------------------------------------------------------

// 1 when the status of path can be read and it is a regular file.
int fileexists(const char* path) noexcept;
// 1 when the status of path can be read and it is a directory.
int direxists(const char* path) noexcept;

#endif  // QVAE_LIB_UTIL_H_
