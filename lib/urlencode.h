// Per-cent encoding of mailbox names.
//
// A client's mailbox name becomes a single directory name under the mailbox
// root: letters and digits stay, every other byte (blank, punctuation, "/",
// ".", bytes from 0x80 up) becomes "%" and two upper-case hex digits, so no
// name can climb out of the root or collide with "." and "..". The decoder
// turns a directory name back into the mailbox name for log lines;
// urlprepare doubles "%" in text that the logger will use as a format.
//
// Ownership: the caller owns both arrays; nothing is allocated.
// Threads: pure functions, safe from any thread.
#ifndef QVAE_LIB_URLENCODE_H_
#define QVAE_LIB_URLENCODE_H_

#include <cstddef>

// Encodes the n bytes at src (NULs included) into dst and terminates it.
// dst must hold 3 * n + 1 bytes. Returns the encoded length.
std::size_t urlencodelen(const char* src, std::size_t n, char* dst) noexcept;

// Decodes the n bytes at src into dst and terminates it; the result may hold
// NULs (from "%00"), hence the returned length. dst must hold n + 1 bytes.
// A "%" not followed by two hexadecimal digits is copied as it stands.
std::size_t urldecodelen(const char* src, std::size_t n, char* dst) noexcept;

// The NUL-terminated forms. dst is emptied first; a null src gives "".
// urlencode: dst holds 3 * strlen(src) + 1 bytes.
void urlencode(const char* src, char* dst) noexcept;
// urldecode: dst holds strlen(src) + 1 bytes.
void urldecode(const char* src, char* dst) noexcept;
// urlprepare: each "%" written twice. dst holds 2 * strlen(src) + 1 bytes.
void urlprepare(const char* src, char* dst) noexcept;

// A mailbox directory name as log lines show it: decoded, then prepared
// (its "%" doubled for the logger), cut to fit `outsize` bytes. `encoded`
// holds at most 255 bytes.
void urllogname(const char* encoded, char* out, std::size_t outsize) noexcept;

#endif  // QVAE_LIB_URLENCODE_H_
