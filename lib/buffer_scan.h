// Readers that walk a bffr from its cursor and hand out pieces of it: the
// next word (getatoken, the tokenizer of the whole filter), the next line
// (bffr_getlnbf, bffr_getln), the text between two delimiters
// (bffr_getquoted), and further word readers (bffr_gettok, bffr_gettokbfx,
// and the pattern tokenizer bffr_gettokbf).
//
// Words.  A token character is an ASCII letter, an ASCII digit, '-', '\''
// or '$'; every other byte value separates words, NUL and 0x80..0xFF
// included.  A word is a run of token characters of at most 256 characters,
// exactly as written (no case folding, no minimum length).  Word arrays hold
// QVAE_WORD_SIZE bytes (256 characters and the terminating NUL).
//
// State.  The readers keep their state in the source buffer: its cursor and
// its scan flags (tailmark through bffr_attail, lineend for the line
// readers, tokenend for bffr_gettok and bffr_gettokbfx).  A caller calls
// bffr_reset on the source before it starts reading and stops at the first
// end report (empty word or result 0).
//
// Side effect kept on purpose: getatoken reads with bffr_reclnext, and
// reading past the last content byte appends a NUL byte to the content.  A
// text ending in CR LF thus gains exactly one NUL by the time the empty word
// is returned, and the checksum of every saved mail is taken over that
// grown content.
//
// Threads: no locks.  Each buffer belongs to one thread at a time; any
// number of threads may run these readers on different buffers at once.
// The pattern of bffr_gettokbf is compiled once per process, safely even
// when several threads make the first call together.
//
// Errors: the bffr_ readers write their fixed line to standard error
// ("_getlnbf failed\n", ...) and return 0 when the source is not valid or
// an output pointer is NULL.  getatoken is silent.
#ifndef QVAE_LIB_BUFFER_SCAN_H_
#define QVAE_LIB_BUFFER_SCAN_H_

#include <cstddef>

#include "lib/buffer.h"

// Longest word getatoken and bffr_gettok hand out, and the array size that
// holds it with its NUL.
inline constexpr int QVAE_WORD_MAX = 256;
inline constexpr int QVAE_WORD_SIZE = QVAE_WORD_MAX + 1;

// Writes the next word of text, from its cursor, into word (at least
// QVAE_WORD_SIZE bytes) as a NUL-terminated string; an empty string when no
// word is left.  The byte that ends a word is consumed; when a word stops at
// 256 characters the token character in hand is dropped and the rest of the
// run makes the next word.  May grow text (appended NULs): head pointers are
// invalidated.  An empty or invalid text (or NULL) yields the empty word.
void getatoken(bffr* text, char* word) noexcept;
// getatoken, returning the length of the word it wrote (0 for the empty
// word), so that a caller need not measure it again.
int getatoken_length(bffr* text, char* word) noexcept;

// Leaves text exactly as calling getatoken on it until the empty word comes
// would (cursor, content with the appended NULs, capacity), without cutting
// the words before its last run of token characters: for a caller that
// takes its words from elsewhere but reads the text as the tokenizer leaves
// it.
void getatoken_pass(bffr* text) noexcept;

// How many NUL bytes calling getatoken on text until the empty word comes
// would append to it (what getatoken_pass appends), leaving text as it is:
// the checksum of a saved mail covers them, whether or not its words were
// cut by getatoken.  0 for an empty or invalid text.
int getatoken_tailnuls(const bffr* text) noexcept;

// Hands sink(context, word, length) every word getatoken would cut from the
// n bytes at text, read from their first byte, in the same order (words of
// 1 to QVAE_WORD_MAX bytes, never NUL-terminated), without a buffer to grow:
// the tokenizer as a word source.
using getatoken_sink = void (*)(void* context, const char* word, std::size_t length);
void getatoken_each(const char* text, std::size_t n, getatoken_sink sink, void* context) noexcept;

// Next line of src, line end (LF, CR LF, or a CR not followed by LF)
// included, into line (cleared first).  1 while a line (possibly empty) was
// delivered, 0 once the text is exhausted; the call returning 0 leaves line
// as it was.  Because the end is learned through bffr_attail's one-call
// delay, a text whose last byte is a lone LF yields one further empty line.
// An empty src yields no line.  "_getlnbf failed\n".
int bffr_getlnbf(bffr* src, bffr* line) noexcept;

// bffr_getlnbf into the caller's array out, NUL-terminated; out must hold
// the longest line and its NUL.  "_getln failed\n".
int bffr_getln(bffr* src, char* out) noexcept;

// The bytes between the first `open` at or after src's cursor and the next
// `close`, into out (cleared first); 1 when both were found, else 0 with
// out empty.  src's cursor does not move.  "_getquoted failed\n".
int bffr_getquoted(bffr* src, char open, bffr* out, char close) noexcept;

// Next word of src into out (QVAE_WORD_SIZE bytes), read with bffr_seqrecl
// and ended by bffr_attail: separators are skipped; a word stops at a
// separator or at 256 characters (the following byte is then left for the
// next call).  1 when a word was delivered; when the text end was reached
// while collecting it, tokenend is set and the next call clears it and
// returns 0.  0 with an empty word when only separators remain.
// "_gettok failed\n".
int bffr_gettok(bffr* src, char* out) noexcept;

// As bffr_gettok, the word stored into out (cleared first, bffr_seqstor)
// without a length limit.  "_gettokbfx failed\n".
int bffr_gettokbfx(bffr* src, bffr* out) noexcept;

// Compiles the pattern tokenizer's POSIX extended regular expression (see
// buffer_scan.cc) once per process; later calls do nothing.  Writes
// "regcomp error\n" to standard error when compilation fails (a later call
// tries again).  Safe to call from several threads.
void bffr_gettokbf_init() noexcept;

// Pattern tokenizer: the leftmost-longest match, from src's cursor, of
// numbers ("$19.99", "12-34-5678"), dotted names ("file.txt",
// "www.example.com") or words of letters, digits, '\'', '$' and '-',
// copied into tok (cleared first); src's cursor moves past the match.
// Matching stops at the first NUL byte of the content.  Returns 1 for a
// match that does not reach the last byte of the text; 0 when there is no
// further match (tok empty) or when the match reached the text's end (tok
// then holds that last match).  Compiles the pattern on first use.
// "_gettokbf failed\n".
int bffr_gettokbf(bffr* src, bffr* tok) noexcept;

#endif  // QVAE_LIB_BUFFER_SCAN_H_
