// bffr: the growable byte buffer in which the server holds and passes text.
//
// The content may hold NUL bytes anywhere and its length counts them; the
// storage past the content is kept zero-filled, so bffr_head() is always a
// NUL-terminated string (ending at the first NUL of the content).  Besides
// the bytes the record carries a cursor and four scan flags, so one object
// serves as a string, as a byte tape written or read one byte at a time, and
// as the source of the line and word readers (lib/buffer_scan.h).
//
// Invariants kept by every operation (a buffer meeting them is valid):
//  - 0 <= cursor < end, or end == 0 and cursor == -1 (the head position);
//  - every storage byte from position end to capacity-1 is NUL;
//  - between operations end <= capacity - 2: when an operation makes the
//    length capacity - 1 the storage doubles at once.
//
// Ownership: bffr_create allocates the record and its storage; bffr_destroy
// frees both and clears the caller's pointer (lib/owners.h has bffr_ptr).
// A pointer from bffr_head borrows the storage and is invalidated by any
// operation that can grow the buffer.
//
// Threads: no lock; a buffer belongs to one thread at a time.
//
// Errors: an operation whose argument test fails writes one fixed line to
// standard error ("_<name> failed\n", e.g. "_grow failed\n"; bffr_relrecl
// writes "_reclrel failed\n", bffr_put "_strput failed\n") and returns 0,
// NULL or nothing.  Nothing throws.
//
// Bytes handed in or out are char values widened to int with their sign
// (0x80..0xFF come out negative).
#ifndef QVAE_LIB_BUFFER_H_
#define QVAE_LIB_BUFFER_H_

#include <cstdint>

struct bffr {
  char* base;         // storage block of `capacity` bytes, owned
  int cursor;         // current byte; -1 (head) exactly when empty
  int end;            // one past the last content byte == content length
  uint32_t capacity;  // bytes allocated at base
  int tailmark;       // end-of-text latch of bffr_attail
  int firststore;     // next bffr_seqstor at position 0 overwrites in place
  int lineend;        // line reader delivered the last line
  int tokenend;       // word reader delivered the last word
};

// ---- Life cycle and state tests ----------------------------------------------

// New empty buffer with `capacity` bytes of storage (capacity >= 2; smaller
// values are raised to 2), scan flags as after bffr_reset.  NULL when
// memory runs out.  Silent.
bffr* bffr_create(uint32_t capacity) noexcept;
// Length 0, cursor at head, whole storage zero-filled; scan flags kept.
// Tests only for NULL, so it also repairs an invalid buffer.
void bffr_clear(bffr* b) noexcept;
// bffr_clear with the scan flags of a new buffer: b reads as bffr_create
// left it, with the storage it has grown kept.
void bffr_renew(bffr* b) noexcept;
// Frees storage and record and sets *p to NULL.  An invalid *p is left
// alone ("_destroy failed\n").
void bffr_destroy(bffr** p) noexcept;
// 1 when b is not NULL and the cursor invariant holds.  Silent.
int bffr_valid(const bffr* b) noexcept;
// 1 when not NULL, length 0 and cursor at head.  Silent.
int bffr_isempty(const bffr* b) noexcept;
// 1 when not NULL and empty or its first byte is NUL.  Silent.
int bffr_isnull(const bffr* b) noexcept;
// Doubles the storage; 1 on success, 0 (buffer unchanged, no diagnostic
// line for the allocation failure) when it cannot.
int bffr_grow(bffr* b) noexcept;
// bffr_grow when length == capacity - 1 (its result); 1 otherwise.
int bffr_growasneeded(bffr* b) noexcept;
// Writes NUL over up to `count` bytes from `from`, never past the storage.
// 0 when from < 0.  Internal to the buffer.
int bffr_nullify(bffr* b, int from, uint32_t count) noexcept;

// ---- Cursor and position ------------------------------------------------------

// Non-empty: cursor to 0, tailmark 0, firststore 1, lineend 0, tokenend 0,
// returns 1.  Empty: changes nothing, returns 0.
int bffr_reset(bffr* b) noexcept;
// Cursor to pos when 0 <= pos < length (1); else 0, cursor unchanged.
int bffr_goto(bffr* b, int pos) noexcept;
// bffr_goto(b, cursor + delta).
int bffr_relgoto(bffr* b, int delta) noexcept;
// Searches from the cursor's byte (position 0 when at head) to the last
// content byte for c: found -> cursor there, 1; else 0, cursor unchanged.
int bffr_seekchar(bffr* b, char c) noexcept;
// bffr_seekchar for NUL inside the content (never the terminator).
int bffr_seeknul(bffr* b) noexcept;
// Cursor to the last content byte (head when empty).
void bffr_seekend(bffr* b) noexcept;
// Cursor + 1; stepping past the last byte appends one NUL byte as content
// and leaves the cursor on it (may grow: head pointers invalidated).
void bffr_next(bffr* b) noexcept;
// Cursor - 1 when above 0 (never to head); 1 when still above 0 after.
int bffr_back(bffr* b) noexcept;
// The cursor (-1 when empty).
int bffr_pos(const bffr* b) noexcept;
// First storage byte: the content as a NUL-terminated string; NULL on
// failure.  Borrowed: invalid after any operation that can grow.
char* bffr_head(bffr* b) noexcept;
// cursor == 0.
int bffr_athead(const bffr* b) noexcept;
// Not empty and the cursor's byte is c.
int bffr_atchar(const bffr* b, char c) noexcept;
// bffr_atchar for NUL.
int bffr_atnul(const bffr* b) noexcept;
// cursor == length - 1 (on the last byte, or at head of an empty buffer).
int bffr_atend(const bffr* b) noexcept;
// Returns tailmark's value, then stores bffr_atend into it: the one-call
// delay the sequential readers rely on.
int bffr_attail(bffr* b) noexcept;
// Byte at pos when 0 <= pos < length; else 0.
int bffr_peek(const bffr* b, int pos) noexcept;

// ---- Store and recall -----------------------------------------------------------

// Overwrites the cursor's byte ("_stor failed\n" on an empty buffer).
void bffr_stor(bffr* b, char c) noexcept;
// bffr_next, then overwrite the new cursor byte: the append primitive when
// the buffer is empty or the cursor is on the last byte.
void bffr_nextstor(bffr* b, char c) noexcept;
// Returns firststore and clears it; 0 on an invalid buffer.  Internal.
int bffr_nostor(bffr* b) noexcept;
// Sequential store: after bffr_reset the first store overwrites byte 0,
// later ones go to the following bytes (appending past the end).
void bffr_seqstor(bffr* b, char c) noexcept;
// The cursor's byte; 0 when empty.
int bffr_recl(const bffr* b) noexcept;
// The cursor's byte, then bffr_next (reading past the end appends a NUL);
// 0 and no move when empty.
int bffr_reclnext(bffr* b) noexcept;
// Sequential recall: bffr_reclnext unless on the last byte, where it
// returns the last byte again without moving.  Pair with bffr_attail.
int bffr_seqrecl(bffr* b) noexcept;
// bffr_peek(b, cursor + delta) ("_reclrel failed\n").
int bffr_relrecl(const bffr* b, int delta) noexcept;

// ---- Editing ----------------------------------------------------------------------

// Opens a gap of n NUL bytes at the cursor (the bytes from the cursor move
// n places right, the cursor stays on the first NUL of the gap).  Empty
// buffer: cursor to 0, content n NULs.  0 when growth fails (shorter gap).
int bffr_insrt(bffr* b, uint32_t n) noexcept;
// Removes n bytes from the cursor (fewer when the content ends first); the
// cursor keeps its position, or goes to the new last byte, or to head when
// emptied.  Returns 1; does nothing on an empty buffer.
int bffr_dele(bffr* b, uint32_t n) noexcept;
// dst := src's whole content (NULs included), length and cursor position.
// Tests only that both pointers are not NULL.
void bffr_copy(bffr* dst, const bffr* src) noexcept;
// Clears, then appends the bytes of s up to its NUL; cursor on the last
// byte (head when s is empty).  NULL s is a failure.
void bffr_strcpy(bffr* b, const char* s) noexcept;
// Appends src's whole content (NULs included) to dst; dst's cursor keeps
// its position, or goes to 0 when dst was empty and now is not.
void bffr_cat(bffr* dst, const bffr* src) noexcept;
// Cursor to the last byte, then appends the bytes of s; cursor ends on the
// last byte.  NULL s is a failure.
void bffr_strcat(bffr* b, const char* s) noexcept;
// Appends the n bytes at p (NULs included); cursor ends on the last byte
// (left as it was when n is 0).  1 when all were appended; 0 when memory ran
// out (the bytes that fit the storage already there are appended) or for a
// NULL p with n above 0.
int bffr_memcat(bffr* b, const char* p, uint32_t n) noexcept;
// Overwrites in place: bffr_back, then bffr_seqstor of each byte of s
// (bytes beyond the end are appended).  Meant for the NUL gap bffr_insrt
// opened at the cursor.  Empty buffer: left alone, silent.
void bffr_strinlay(bffr* b, const char* s) noexcept;
// left := bytes of src before the first delim, right := bytes after it
// (delim dropped; none -> all go left); both reset.  Returns 0 when src is
// empty, 2 when right is not empty, else 1.  src must be valid, left and
// right not NULL (and distinct from src).
int bffr_split(const bffr* src, bffr* left, char delim, bffr* right) noexcept;
// Removes every byte equal to c; returns how many.  The cursor keeps its
// position, or goes to the new last byte (head when emptied).
int bffr_elim(bffr* b, char c) noexcept;
// Copies every content byte (NULs included) to dest and a final NUL; dest
// holds at least length + 1 bytes ("_strput failed\n").
void bffr_put(const bffr* b, char* dest) noexcept;

// ---- Queries ----------------------------------------------------------------------

// Length in bytes, NULs included.
uint32_t bffr_size(const bffr* b) noexcept;
// Length up to the first NUL; 0 when empty.  Silent.
uint32_t bffr_strlen(const bffr* b) noexcept;
// strisub / strsub (lib/util.h) of the content as a C string and s; 255 when
// the buffer is empty or on failure.
int bffr_strisub(const bffr* b, const char* s) noexcept;
int bffr_strsub(const bffr* b, const char* s) noexcept;
// Position of the first occurrence of s in the whole content (embedded NULs
// match nothing in s); -1 when none or on failure.  An empty s is found at 0
// in a non-empty buffer.
int bffr_strstr(const bffr* b, const char* s) noexcept;
// 1 when the content holds CR immediately followed by LF anywhere.
int bffr_isline(const bffr* b) noexcept;

// ---- File transfer -----------------------------------------------------------------

// Loads the whole file at path as bytes: clears, appends, bffr_reset; 1.
// 0 when it cannot be opened or read (buffer untouched, silent).
int bffr_load(bffr* b, const char* path) noexcept;
// Writes every content byte (no terminator) to path, created or truncated;
// 1, or 0 when it cannot be opened or written.
int bffr_save(const bffr* b, const char* path) noexcept;

// ---- Rest of the family ------------------------------------------------------------

// 1 when 0 <= pos < length.
int bffr_inrange(const bffr* b, int pos) noexcept;
// Overwrites the byte at pos with c; 1 when pos is in range, else 0.
int bffr_poke(bffr* b, int pos, char c) noexcept;
// Overwrites up to n bytes from the cursor with c, never past the content;
// 1, or 0 when empty.
int bffr_repeat(bffr* b, char c, uint32_t n) noexcept;
// Overwrites every content byte with c.
void bffr_fill(bffr* b, char c) noexcept;
// Case-maps every content byte (ASCII letters only).
void bffr_toupper(bffr* b) noexcept;
void bffr_tolower(bffr* b) noexcept;
// Developer's dump of storage, cursor and length to standard output.
void bffr_show(const bffr* b) noexcept;

#endif  // QVAE_LIB_BUFFER_H_
