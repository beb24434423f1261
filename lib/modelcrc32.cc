/*
 * Computes CRCs of up to 32 bits from a numbered parameter set, which modelcrc32_configure copies
 * out of kParams into a modelcrc32 before building the object's 256-entry table through
 * modelcrc32_gettableentry. The bit-by-bit path (modelcrc32_initialize, then _next or _block, then
 * _crc) keeps its state in reg, unreflected, and reflects only when the result is read. The table
 * paths start from init on every call and read only the table, so a configuration must exist
 * before them, as modelcrc32_create ensures. bffr_crc32 uses neither path: it runs its own
 * slicing-by-8 CRC-32 over tables built at compile time.
 */
#include "lib/modelcrc32.h"

#include <array>
#include <cstring>
#include <new>

#include "lib/buffer.h"

namespace {

// One parameter set; poly and init are unreflected, and width is 16 or 32 in every row of kParams.
struct crcparams {
  const char* name;
  int width;
  uint32_t poly;
  uint32_t init;
  int refin;
  int refout;
  uint32_t xorout;
  uint32_t check;
};

// Indexed by configuration number. Several numbers share a set (0-3 are all
// CRC-32, 5 and 9 are CRC-16) and stay distinct only in `configuration`.
constexpr crcparams kParams[10] = {
    {"CRC-32", 32, 0x04C11DB7u, 0xFFFFFFFFu, 1, 1, 0xFFFFFFFFu, 0xCBF43926u},
    {"CRC-32", 32, 0x04C11DB7u, 0xFFFFFFFFu, 1, 1, 0xFFFFFFFFu, 0xCBF43926u},
    {"CRC-32", 32, 0x04C11DB7u, 0xFFFFFFFFu, 1, 1, 0xFFFFFFFFu, 0xCBF43926u},
    {"CRC-32", 32, 0x04C11DB7u, 0xFFFFFFFFu, 1, 1, 0xFFFFFFFFu, 0xCBF43926u},
    {"CRC-32C", 32, 0x1EDC6F41u, 0xFFFFFFFFu, 1, 1, 0xFFFFFFFFu, 0xE3069283u},
    {"CRC-16", 16, 0x8005u, 0x0000u, 1, 1, 0x0000u, 0xBB3Du},
    {"LHA", 16, 0x4003u, 0x0000u, 1, 1, 0x0000u, 0x779Eu},
    {"CRC-CCITT", 16, 0x1021u, 0xFFFFu, 0, 0, 0x0000u, 0x29B1u},
    {"XModem", 16, 0x8408u, 0x0000u, 1, 1, 0x0000u, 0x0C73u},
    {"CRC-16", 16, 0x8005u, 0x0000u, 1, 1, 0x0000u, 0xBB3Du},
};

// Reverses all 32 bits by swapping ever larger groups: single bits, pairs, nibbles, bytes, then
// the two 16-bit halves.
constexpr uint32_t bitreverse32(uint32_t v) noexcept {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  v = ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
  return (v >> 16) | (v << 16);
}

// Example: value 0x01 and b 8 give low 0xFF; bitreverse32(1) is 0x80000000, and shifting it right
// by 24 gives 0x80. The b == 32 case builds low without shifting a 32-bit value by 32.
constexpr uint32_t reflectbits(uint32_t value, int b) noexcept {
  if (b <= 0) return value;
  if (b > 32) b = 32;
  const uint32_t low = b == 32 ? 0xFFFFFFFFu : ((uint32_t{1} << b) - 1);
  return (value & ~low) | (bitreverse32(value & low) >> (32 - b));
}

// Built as twice a (width-1)-bit mask plus one, so no shift reaches 32: width 16 gives 0x7FFF * 2
// + 1 = 0xFFFF, and width 32 gives 0xFFFFFFFF. Width must be at least 1.
constexpr uint32_t widthmaskof(int width) noexcept { return ((uint32_t{1} << (width - 1)) - 1) * 2 + 1; }

// ---- CRC-32 for bffr_crc32 -------------------------------------------------
//
// The checksum names every saved mail, so it must be exactly the CRC-32 of
// the byte-by-byte engine in configuration 0; it is computed here by
// slicing-by-8 over tables built at compile time instead, eight bytes per
// step and with no engine to allocate, which is what makes it cheap enough
// to run on every received mail. The tests hold it to the engine's result.

using slicetables = std::array<std::array<uint32_t, 256>, 8>;

// t[0][i] is the reflected CRC-32 step for byte i, made by eight shift-and-XOR rounds. t[s][i]
// carries that value through s more zero bytes, each one a one-byte table step on the row before
// it.
constexpr slicetables makeslicetables() noexcept {
  slicetables t{};
  constexpr uint32_t kReflectedPoly = bitreverse32(0x04C11DB7u);  // 0xEDB88320
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1u) ? (r >> 1) ^ kReflectedPoly : r >> 1;
    t[0][i] = r;
  }
  for (int s = 1; s < 8; ++s) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t prev = t[s - 1][i];
      t[s][i] = (prev >> 8) ^ t[0][prev & 0xFFu];
    }
  }
  return t;
}

constexpr slicetables kCrc32Tables = makeslicetables();

inline uint32_t load32le(const unsigned char* p) noexcept {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Eight bytes per round. The first four are XORed into the register as a little-endian word,
// matching the reflected form's low-byte-first order. Each byte is then looked up in the row for
// the number of bytes that still follow it: t[7] for the first, t[0] for the last. Leftover bytes
// take the one-table step. For n 0 the result is 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
uint32_t crc32slice8(const unsigned char* p, std::size_t n) noexcept {
  const auto& t = kCrc32Tables;
  uint32_t crc = 0xFFFFFFFFu;
  while (n >= 8) {
    const uint32_t one = crc ^ load32le(p);
    const uint32_t two = load32le(p + 4);
    crc = t[7][one & 0xFFu] ^ t[6][(one >> 8) & 0xFFu] ^ t[5][(one >> 16) & 0xFFu] ^ t[4][one >> 24] ^
          t[3][two & 0xFFu] ^ t[2][(two >> 8) & 0xFFu] ^ t[1][(two >> 16) & 0xFFu] ^ t[0][two >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFFu];
  return crc ^ 0xFFFFFFFFu;
}

// Size of one fread in the stream forms; each call keeps its buffer on the stack.
constexpr std::size_t kStreamChunk = 65535;

// Table-driven running states, so that the block and stream forms share one
// loop each.
uint32_t normalupdate(const modelcrc32* c, uint32_t r, const unsigned char* p, std::size_t n) noexcept {
  // MSB-first register: r >> shift brings its top byte down to serve as the index. Bits pushed
  // above the width are dropped by the & 0xFF here and by the caller's final mask.
  const int shift = c->width - 8;
  for (std::size_t i = 0; i < n; ++i) r = (r << 8) ^ c->table[(p[i] ^ (r >> shift)) & 0xFFu];
  return r;
}

// Reflected register, low byte first. The caller has already reflected init, and the table holds
// reflected entries, so no byte needs reflecting here.
uint32_t reflectedupdate(const modelcrc32* c, uint32_t r, const unsigned char* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) r = (r >> 8) ^ c->table[(p[i] ^ r) & 0xFFu];
  return r;
}

}  // namespace

modelcrc32* modelcrc32_create() noexcept {
  modelcrc32* c = new (std::nothrow) modelcrc32{};
  if (c == nullptr) return nullptr;
  // Number 0 is in range, so this call cannot fail.
  modelcrc32_configure(c, 0);
  // Defined rather than left to chance: a caller that forgets to initialise
  // gets the CRC of what it fed, not of stale memory.
  c->reg = c->init;
  return c;
}

void modelcrc32_destroy(modelcrc32** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  delete *p;
  *p = nullptr;
}

int modelcrc32_configure(modelcrc32* c, int number) noexcept {
  // An out-of-range number returns before any field is written, so the object keeps its previous
  // set.
  if (c == nullptr || number < 0 || number > 9) return 0;
  const crcparams& s = kParams[number];
  c->configuration = number;
  // Zeroing the field first and copying at most 255 characters keeps name terminated.
  std::memset(c->name, 0, sizeof c->name);
  std::strncpy(c->name, s.name, sizeof c->name - 1);
  c->width = s.width;
  c->poly = s.poly;
  c->init = s.init;
  c->refin = s.refin;
  c->refout = s.refout;
  c->xorout = s.xorout;
  c->check = s.check;
  // The table depends on width, poly and refin, so it is rebuilt after they are set. reg is left
  // unchanged, so a byte-by-byte run needs modelcrc32_initialize after a change of set.
  modelcrc32_generatetable(c);
  return 1;
}

void modelcrc32_initialize(modelcrc32* c) noexcept {
  if (c == nullptr) return;
  c->reg = c->init;
}

void modelcrc32_next(modelcrc32* c, int byte) noexcept {
  if (c == nullptr) return;
  // Bit-serial division, MSB first. The byte, reflected first when refin is set, enters at the top
  // of the width-bit register. Eight shift-and-XOR rounds follow, each masked to the width so a
  // 16-bit register does not grow.
  const uint32_t top = uint32_t{1} << (c->width - 1);
  const uint32_t mask = widthmaskof(c->width);
  uint32_t b = static_cast<uint32_t>(byte) & 0xFFu;
  if (c->refin) b = reflectbits(b, 8);
  uint32_t r = c->reg ^ (b << (c->width - 8));
  for (int i = 0; i < 8; ++i) {
    r = (r & top) ? (r << 1) ^ c->poly : r << 1;
    r &= mask;
  }
  c->reg = r;
}

std::size_t modelcrc32_block(modelcrc32* c, const void* data, std::size_t length) noexcept {
  // Null data feeds nothing and returns 0 rather than length.
  if (c == nullptr || data == nullptr) return 0;
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < length; ++i) modelcrc32_next(c, p[i]);
  return length;
}

uint32_t modelcrc32_crc(const modelcrc32* c) noexcept {
  if (c == nullptr) return 0;
  // Example: CRC-32 with nothing fed after initialize gives reg 0xFFFFFFFF, which is still
  // 0xFFFFFFFF after reflection; XOR with xorout then gives 0.
  return (c->refout ? reflectbits(c->reg, c->width) : c->reg) ^ c->xorout;
}

uint32_t modelcrc32_fastnormalcrc(const modelcrc32* c, const void* data, std::size_t length) noexcept {
  if (c == nullptr) return 0;
  uint32_t r = c->init;
  // Null data gives the CRC of no bytes: init, masked and XORed with xorout.
  if (data != nullptr) r = normalupdate(c, r, static_cast<const unsigned char*>(data), length);
  return (r & widthmaskof(c->width)) ^ c->xorout;
}

uint32_t modelcrc32_fastreflectedcrc(const modelcrc32* c, const void* data, std::size_t length) noexcept {
  if (c == nullptr) return 0;
  // init is reflected over the width because this register runs in reflected form. The final
  // register is then already in output order, so only xorout is applied.
  uint32_t r = reflectbits(c->init, c->width);
  if (data != nullptr) r = reflectedupdate(c, r, static_cast<const unsigned char*>(data), length);
  return r ^ c->xorout;
}

uint32_t modelcrc32_fastnormalcrcfromstream(const modelcrc32* c, FILE* f) noexcept {
  if (c == nullptr) return 0;
  uint32_t r = c->init;
  if (f != nullptr) {
    unsigned char chunk[kStreamChunk];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) r = normalupdate(c, r, chunk, got);
  }
  return (r & widthmaskof(c->width)) ^ c->xorout;
}

uint32_t modelcrc32_fastreflectedcrcfromstream(const modelcrc32* c, FILE* f) noexcept {
  if (c == nullptr) return 0;
  uint32_t r = reflectbits(c->init, c->width);
  if (f != nullptr) {
    unsigned char chunk[kStreamChunk];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) r = reflectedupdate(c, r, chunk, got);
  }
  return r ^ c->xorout;
}

int modelcrc32_selftest(const modelcrc32* c) noexcept {
  if (c == nullptr) return 0;
  // n is 9: sizeof counts the terminating NUL, which the - 1 removes.
  static constexpr char kCheckInput[] = "123456789";
  const std::size_t n = sizeof kCheckInput - 1;
  // The choice depends on refin alone. Both forms read c->table, so the test also checks the table
  // that modelcrc32_generatetable built.
  const uint32_t crc =
      c->refin ? modelcrc32_fastreflectedcrc(c, kCheckInput, n) : modelcrc32_fastnormalcrc(c, kCheckInput, n);
  const unsigned int shown = crc;
  if (crc == c->check) {
    std::fprintf(stderr, "SELF-TEST PASSED: %8X\n", shown);
    return 1;
  }
  std::fprintf(stderr, "SELF-TEST FAILED: %8X\n", shown);
  return 0;
}

uint32_t modelcrc32_bitmask(const modelcrc32*, int n) noexcept {
  // The range check keeps the shift defined; the object argument is not used.
  if (n < 0 || n > 31) return 0;
  return uint32_t{1} << n;
}

uint32_t modelcrc32_widthmask(const modelcrc32* c) noexcept {
  if (c == nullptr) return 0;
  return widthmaskof(c->width);
}

uint32_t modelcrc32_reflect(const modelcrc32*, uint32_t value, int b) noexcept {
  return reflectbits(value, b);
}

uint32_t modelcrc32_gettableentry(const modelcrc32* c, int index) noexcept {
  if (c == nullptr || index < 0 || index > 255) return 0;
  // Computes one entry by the bit-serial rule. The index is reflected when refin is set and placed
  // at the top of the register, then eight rounds run. For a reflected table the result is
  // reflected back over the width. Index 0 gives 0 in every set.
  const uint32_t top = uint32_t{1} << (c->width - 1);
  uint32_t r = static_cast<uint32_t>(index);
  if (c->refin) r = reflectbits(r, 8);
  r <<= c->width - 8;
  for (int i = 0; i < 8; ++i) r = (r & top) ? (r << 1) ^ c->poly : r << 1;
  if (c->refin) r = reflectbits(r, c->width);
  return r & widthmaskof(c->width);
}

void modelcrc32_generatetable(modelcrc32* c) noexcept {
  if (c == nullptr) return;
  for (int i = 0; i < 256; ++i) c->table[i] = modelcrc32_gettableentry(c, i);
}

uint32_t bffr_crc32(const bffr* b) noexcept {
  if (!bffr_valid(b)) {
    std::fputs("_crc32 failed\n", stderr);
    return 0;
  }
  // An empty buffer gives 0 without reaching crc32slice8. An invalid buffer also gives 0, so a 0
  // alone does not tell the two apart.
  if (b->end <= 0) return 0;
  // end counts the content bytes from base. It is positive here, so the cast cannot wrap.
  return crc32slice8(reinterpret_cast<const unsigned char*>(b->base), static_cast<std::size_t>(b->end));
}
