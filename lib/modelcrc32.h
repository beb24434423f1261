// modelcrc32: a CRC engine of up to 32 bits after the Rocksoft parameter
// model (width, poly, init, refin, refout, xorout, check), as used by the
// common catalogues of CRC parameters.
//
// One object holds one parameter set chosen by number (modelcrc32_configure):
//   0-3 "CRC-32"    (ISO-HDLC / IEEE 802.3, zip, PNG)   check 0xCBF43926
//   4   "CRC-32C"   (Castagnoli, iSCSI)                 check 0xE3069283
//   5,9 "CRC-16"    (ARC)                               check 0xBB3D
//   6   "LHA"       (poly 0x4003, reflected)            check 0x779E
//   7   "CRC-CCITT" (CCITT-FALSE / IBM-3740)            check 0x29B1
//   8   "XModem"    (poly 0x8408, reflected)            check 0x0C73
// plus its 256-entry lookup table and a running register for the
// byte-by-byte interface. 16-bit CRCs come back in the low 16 bits.
//
// Two ways to compute:
//  - byte by byte: modelcrc32_initialize, then modelcrc32_next/_block any
//    number of times, modelcrc32_crc to read (the register is kept, so more
//    bytes may follow);
//  - whole block by table: modelcrc32_fast{normal,reflected}crc[fromstream],
//    which start from init and never touch the register. "normal" is for
//    refin = refout = 0 (only configuration 7), "reflected" for both 1.
//
// bffr_crc32 is the server's one use: the CRC-32 of a text buffer, which
// names every saved mail, so its value must never change.
//
// Ownership: modelcrc32_create allocates, modelcrc32_destroy frees and
// clears the caller's pointer. Threads: an object belongs to one thread at a
// time; bffr_crc32 keeps no state and may run on any thread.
#ifndef QVAE_LIB_MODELCRC32_H_
#define QVAE_LIB_MODELCRC32_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct bffr;

struct modelcrc32 {
  int configuration;    // number given to modelcrc32_configure
  char name[256];       // "CRC-32", "CRC-32C", ...
  int width;            // 16 or 32
  uint32_t poly;        // generator, top bit implied, unreflected
  uint32_t init;        // register at the start, unreflected
  int refin;            // 1: input bytes bit-reversed before they enter
  int refout;           // 1: final register bit-reversed over the width
  uint32_t xorout;      // XORed into the final result
  uint32_t check;       // expected CRC of "123456789"
  uint32_t reg;         // running state of the byte-by-byte interface
  uint32_t table[256];  // regenerated at every configuration
};

// New object in configuration 0 (CRC-32) with its table; its register
// starts at init. NULL when memory runs out.
modelcrc32* modelcrc32_create() noexcept;
// Releases *p and sets it to NULL; a NULL *p is ignored.
void modelcrc32_destroy(modelcrc32** p) noexcept;

// Selects parameter set `number` (0..9) and regenerates the table; the
// register is left alone. Returns 1, or 0 with the object unchanged for a
// number outside 0..9.
int modelcrc32_configure(modelcrc32* c, int number) noexcept;
// register = init: starts a new byte-by-byte computation.
void modelcrc32_initialize(modelcrc32* c) noexcept;
// Feeds one byte (its low 8 bits, unsigned; a negative char is fine) bit by
// bit into the register.
void modelcrc32_next(modelcrc32* c, int byte) noexcept;
// Feeds `length` bytes through modelcrc32_next; returns length.
std::size_t modelcrc32_block(modelcrc32* c, const void* data, std::size_t length) noexcept;
// CRC of the bytes fed since the last modelcrc32_initialize; the register is
// not changed.
uint32_t modelcrc32_crc(const modelcrc32* c) noexcept;

// CRC of one whole block by table lookup, from init; the register is neither
// read nor changed. normal: refin = refout = 0; reflected: both 1.
uint32_t modelcrc32_fastnormalcrc(const modelcrc32* c, const void* data, std::size_t length) noexcept;
uint32_t modelcrc32_fastreflectedcrc(const modelcrc32* c, const void* data, std::size_t length) noexcept;
// The same over everything readable from the open stream f (read in chunks
// of up to 65535 bytes until a read returns nothing). The stream is not
// closed.
uint32_t modelcrc32_fastnormalcrcfromstream(const modelcrc32* c, FILE* f) noexcept;
uint32_t modelcrc32_fastreflectedcrcfromstream(const modelcrc32* c, FILE* f) noexcept;

// CRC of "123456789" by the table (non-reflected for a non-reflected
// configuration, reflected otherwise) against the check value. Writes
// "SELF-TEST PASSED: %8X\n" and returns 1, or "SELF-TEST FAILED: %8X\n"
// and returns 0, on standard error.
int modelcrc32_selftest(const modelcrc32* c) noexcept;

// 1 shifted left by n (0 for n outside 0..31).
uint32_t modelcrc32_bitmask(const modelcrc32* c, int n) noexcept;
// The low `width` bits set; never shifts by 32.
uint32_t modelcrc32_widthmask(const modelcrc32* c) noexcept;
// value with its low b bits in reverse order, the bits above kept
// (b <= 0 returns value; b above 32 counts as 32).
uint32_t modelcrc32_reflect(const modelcrc32* c, uint32_t value, int b) noexcept;
// Table entry `index` (0..255) computed from the parameters; 0 for an index
// out of range. modelcrc32_generatetable stores all 256 in c->table.
uint32_t modelcrc32_gettableentry(const modelcrc32* c, int index) noexcept;
void modelcrc32_generatetable(modelcrc32* c) noexcept;

// CRC-32 (configuration 0) of every content byte of b, embedded NULs
// included, first to last; the cursor does not move. An empty buffer gives
// 0. An invalid buffer writes "_crc32 failed\n" and gives 0.
uint32_t bffr_crc32(const bffr* b) noexcept;

#endif  // QVAE_LIB_MODELCRC32_H_
