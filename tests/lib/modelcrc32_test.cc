/*
 * Tests the modelcrc32 engine, whose numbered configurations (0 to 9) each set a CRC width,
 * reflection, initial value and table. Every CRC is computed three ways: byte by byte through
 * initialize, block and crc; in one call over a table; and from a FILE stream. All three must
 * agree with each other and with known check values. Helper functions build a configured engine
 * and run each way. The last tests apply the same engine, in configuration 0, to bffr_crc32, which
 * checksums a buffer's whole content and must leave its cursor alone.
 */
#include "lib/modelcrc32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/buffer.h"
#include "lib/owners.h"

namespace {

struct crc_deleter {
  void operator()(modelcrc32* p) const noexcept { modelcrc32_destroy(&p); }
};
using crc_ptr = std::unique_ptr<modelcrc32, crc_deleter>;

// EXPECT rather than ASSERT lets this non-void helper report a failure; callers then ASSERT_TRUE
// on the result.
crc_ptr makeengine(int configuration) {
  crc_ptr c(modelcrc32_create());
  EXPECT_NE(c, nullptr);
  if (c) {
    EXPECT_EQ(modelcrc32_configure(c.get(), configuration), 1);
  }
  return c;
}

uint32_t bytewise(modelcrc32* c, const std::string& data) {
  modelcrc32_initialize(c);
  modelcrc32_block(c, data.data(), data.size());
  return modelcrc32_crc(c);
}

// The table routines come in reflected and normal forms, and this picks by refin, so every
// configuration is tested through the form it uses.
uint32_t tablewise(const modelcrc32* c, const std::string& data) {
  return c->refin ? modelcrc32_fastreflectedcrc(c, data.data(), data.size())
                  : modelcrc32_fastnormalcrc(c, data.data(), data.size());
}

uint32_t streamwise(const modelcrc32* c, const std::string& data) {
  FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return 0;
  EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  // fwrite leaves the position at the end; without the rewind the stream routines would read
  // nothing and return the empty-input CRC.
  std::rewind(f);
  const uint32_t r =
      c->refin ? modelcrc32_fastreflectedcrcfromstream(c, f) : modelcrc32_fastnormalcrcfromstream(c, f);
  std::fclose(f);
  return r;
}

// Callers pass a fixed-seed generator, so every run feeds the same bytes and a failure can be
// reproduced.
std::string randombytes(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(byte(rng));
  return s;
}

struct ConfigCase {
  int number;
  const char* name;
  int width;
  int refin;
  uint32_t check;
  // The expected stderr line prints the CRC right-aligned in eight columns without leading zeros:
  // 0x0C73 appears after the colon as six spaces, then "C73".
  const char* selftestline;
};

const ConfigCase kConfigs[] = {
    {0, "CRC-32", 32, 1, 0xCBF43926u, "SELF-TEST PASSED: CBF43926\n"},
    {1, "CRC-32", 32, 1, 0xCBF43926u, "SELF-TEST PASSED: CBF43926\n"},
    {2, "CRC-32", 32, 1, 0xCBF43926u, "SELF-TEST PASSED: CBF43926\n"},
    {3, "CRC-32", 32, 1, 0xCBF43926u, "SELF-TEST PASSED: CBF43926\n"},
    {4, "CRC-32C", 32, 1, 0xE3069283u, "SELF-TEST PASSED: E3069283\n"},
    {5, "CRC-16", 16, 1, 0xBB3Du, "SELF-TEST PASSED:     BB3D\n"},
    {6, "LHA", 16, 1, 0x779Eu, "SELF-TEST PASSED:     779E\n"},
    {7, "CRC-CCITT", 16, 0, 0x29B1u, "SELF-TEST PASSED:     29B1\n"},
    {8, "XModem", 16, 1, 0x0C73u, "SELF-TEST PASSED:      C73\n"},
    {9, "CRC-16", 16, 1, 0xBB3Du, "SELF-TEST PASSED:     BB3D\n"},
};

TEST(ModelCrc32Test, EveryConfigurationMeetsItsCheckValueAllThreeWays) {
  const std::string check = "123456789";
  for (const auto& k : kConfigs) {
    SCOPED_TRACE(k.number);
    auto c = makeengine(k.number);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->configuration, k.number);
    EXPECT_STREQ(c->name, k.name);
    EXPECT_EQ(c->width, k.width);
    EXPECT_EQ(c->refin, k.refin);
    // Every configuration reflects output exactly when it reflects input, so refout is checked
    // against the same refin column.
    EXPECT_EQ(c->refout, k.refin);
    EXPECT_EQ(c->check, k.check);
    EXPECT_EQ(bytewise(c.get(), check), k.check);
    EXPECT_EQ(tablewise(c.get(), check), k.check);
    EXPECT_EQ(streamwise(c.get(), check), k.check);
  }
}

TEST(ModelCrc32Test, SelfTestWritesItsLineOnStandardError) {
  for (const auto& k : kConfigs) {
    SCOPED_TRACE(k.number);
    auto c = makeengine(k.number);
    ASSERT_TRUE(c);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int passed = modelcrc32_selftest(c.get());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(err, k.selftestline);
    EXPECT_EQ(out, "");
  }

  // A wrong check value: the line says FAILED with the CRC actually found.
  auto c = makeengine(7);
  ASSERT_TRUE(c);
  // The check is set one below the real CRC 0x29B1, so the self-test must fail and print the value
  // it computed, not the expected one.
  c->check = 0x29B0u;
  testing::internal::CaptureStderr();
  EXPECT_EQ(modelcrc32_selftest(c.get()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "SELF-TEST FAILED:     29B1\n");
}

TEST(ModelCrc32Test, KnownVectorsBeyondTheCheckString) {
  // Published values, independent of the check strings above.
  struct Vector {
    int number;
    std::string data;
    uint32_t crc;
  };
  const Vector vectors[] = {
      {0, "", 0x00000000u},
      {0, "a", 0xE8B7BE43u},
      {0, "The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {4, "", 0x00000000u},
      {4, "The quick brown fox jumps over the lazy dog", 0x22620404u},
      {4, std::string(32, '\0'), 0x8A9136AAu},
      {4, std::string(32, '\xFF'), 0x62A8AB43u},
      {5, "", 0x0000u},
      {7, "", 0xFFFFu},
      {7, "A", 0xB915u},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(testing::Message() << v.number << " '" << v.data << "'");
    auto c = makeengine(v.number);
    ASSERT_TRUE(c);
    EXPECT_EQ(bytewise(c.get(), v.data), v.crc);
    EXPECT_EQ(tablewise(c.get(), v.data), v.crc);
  }
}

TEST(ModelCrc32Test, TableAndStreamAgreeWithBitwiseOnRandomData) {
  std::mt19937 rng(20240601);
  // Lengths around the stream's 65535-byte chunk make the chunk seams count.
  const std::size_t lengths[] = {1, 2, 7, 8, 9, 255, 1000, 65534, 65535, 65536, 140000};
  for (const auto& k : kConfigs) {
    auto c = makeengine(k.number);
    ASSERT_TRUE(c);
    for (std::size_t n : lengths) {
      SCOPED_TRACE(testing::Message() << "config " << k.number << " length " << n);
      const std::string data = randombytes(rng, n);
      const uint32_t expected = bytewise(c.get(), data);
      EXPECT_EQ(tablewise(c.get(), data), expected);
      EXPECT_EQ(streamwise(c.get(), data), expected);
      // A 16-bit configuration must never leave bits set above its width mask.
      EXPECT_EQ(expected & ~modelcrc32_widthmask(c.get()), 0u);
    }
  }
}

TEST(ModelCrc32Test, RegisterLifecycle) {
  auto c = makeengine(0);
  ASSERT_TRUE(c);

  // Nothing fed: init ^ xorout after refout.
  modelcrc32_initialize(c.get());
  EXPECT_EQ(modelcrc32_crc(c.get()), 0u);

  // Fed in pieces, read in between: reading does not disturb the register.
  modelcrc32_initialize(c.get());
  modelcrc32_block(c.get(), "1234", 4);
  const uint32_t partial = modelcrc32_crc(c.get());
  EXPECT_EQ(modelcrc32_crc(c.get()), partial);
  // block returns the count of bytes it consumed, here all 5, and feeding "1234" then "56789"
  // gives the same CRC as "123456789" in one piece.
  EXPECT_EQ(modelcrc32_block(c.get(), "56789", 5), 5u);
  EXPECT_EQ(modelcrc32_crc(c.get()), 0xCBF43926u);
  EXPECT_EQ(modelcrc32_crc(c.get()), 0xCBF43926u);

  // A byte from 0x80 up counts as its unsigned value, whether it arrives as
  // a negative char or as 0..255.
  modelcrc32_initialize(c.get());
  modelcrc32_next(c.get(), static_cast<char>('\xE9'));
  const uint32_t fromchar = modelcrc32_crc(c.get());
  modelcrc32_initialize(c.get());
  modelcrc32_next(c.get(), 0xE9);
  EXPECT_EQ(modelcrc32_crc(c.get()), fromchar);
  // Configuration 0 reflects, so the reflected table routine over the same single byte must match
  // the byte-by-byte result.
  EXPECT_EQ(fromchar, modelcrc32_fastreflectedcrc(c.get(), "\xE9", 1));

  // Reconfiguring keeps the register; an unknown number changes nothing.
  modelcrc32_initialize(c.get());
  modelcrc32_block(c.get(), "123", 3);
  // The raw register is read before reconfiguring, to show that configure changes parameters and
  // table but not the running register.
  const uint32_t reg = c->reg;
  EXPECT_EQ(modelcrc32_configure(c.get(), 4), 1);
  EXPECT_EQ(c->reg, reg);
  // Numbers outside 0 to 9 return 0 and leave configuration 4, with its name and table, in force.
  EXPECT_EQ(modelcrc32_configure(c.get(), 10), 0);
  EXPECT_EQ(modelcrc32_configure(c.get(), -1), 0);
  EXPECT_EQ(c->configuration, 4);
  EXPECT_STREQ(c->name, "CRC-32C");
  // The table route matching the CRC-32C check value shows the table was rebuilt for the new
  // configuration.
  EXPECT_EQ(tablewise(c.get(), "123456789"), 0xE3069283u);
}

TEST(ModelCrc32Test, BitHelpersAndTableEntries) {
  auto c32 = makeengine(0);
  auto c16 = makeengine(7);
  ASSERT_TRUE(c32 && c16);
  struct Reflect {
    uint32_t value;
    int bits;
    uint32_t expected;
  };
  const Reflect reflects[] = {
      {0x01u, 8, 0x80u},
      {0x80u, 8, 0x01u},
      {0xABCD0001u, 4, 0xABCD0008u},  // bits above the low four are kept
      {0x00000001u, 32, 0x80000000u},
      {0x04C11DB7u, 32, 0xEDB88320u},
      {0x1021u, 16, 0x8408u},
      {0x12345678u, 0, 0x12345678u},
  };
  for (const auto& r : reflects) {
    EXPECT_EQ(modelcrc32_reflect(c32.get(), r.value, r.bits), r.expected)
        << std::hex << r.value << " over " << std::dec << r.bits;
  }
  EXPECT_EQ(modelcrc32_widthmask(c32.get()), 0xFFFFFFFFu);
  EXPECT_EQ(modelcrc32_widthmask(c16.get()), 0xFFFFu);
  EXPECT_EQ(modelcrc32_bitmask(c32.get(), 0), 1u);
  EXPECT_EQ(modelcrc32_bitmask(c32.get(), 31), 0x80000000u);
  // Bit 32 of a 32-bit word gives 0 rather than an undefined shift.
  EXPECT_EQ(modelcrc32_bitmask(c32.get(), 32), 0u);

  // Well-known entries of the zip table and of the CCITT table.
  EXPECT_EQ(modelcrc32_gettableentry(c32.get(), 0), 0u);
  EXPECT_EQ(modelcrc32_gettableentry(c32.get(), 1), 0x77073096u);
  EXPECT_EQ(modelcrc32_gettableentry(c32.get(), 255), 0x2D02EF8Du);
  EXPECT_EQ(modelcrc32_gettableentry(c16.get(), 1), 0x1021u);
  EXPECT_EQ(modelcrc32_gettableentry(c16.get(), 255), 0x1EF0u);
  // The stored table must equal the entries computed one by one, so the fast routines and
  // gettableentry never disagree.
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(c32->table[i], modelcrc32_gettableentry(c32.get(), i)) << i;
    ASSERT_EQ(c16->table[i], modelcrc32_gettableentry(c16.get(), i)) << i;
  }
}

TEST(ModelCrc32Test, DestroyClearsThePointer) {
  modelcrc32* c = modelcrc32_create();
  ASSERT_NE(c, nullptr);
  // A new engine starts in configuration 0 without a configure call.
  EXPECT_EQ(c->configuration, 0);
  EXPECT_STREQ(c->name, "CRC-32");
  modelcrc32_destroy(&c);
  EXPECT_EQ(c, nullptr);
  modelcrc32_destroy(&c);  // a second call is harmless
}

// ---- bffr_crc32 ----------------------------------------------------------------

bffr_ptr makebuffer(const std::string& bytes) {
  // The buffer starts from bffr_create(8) and is filled one byte at a time with bffr_nextstor, so
  // long inputs go through the buffer's growth.
  bffr_ptr b(bffr_create(8));
  EXPECT_NE(b, nullptr);
  if (!b) return b;
  for (char ch : bytes) bffr_nextstor(b.get(), ch);
  EXPECT_EQ(bffr_size(b.get()), bytes.size());
  return b;
}

TEST(BffrCrc32Test, ChecksumOfTheWholeContentNulsIncluded) {
  auto engine = makeengine(0);
  ASSERT_TRUE(engine);
  struct Case {
    const char* label;
    std::string bytes;
    uint32_t expected;
  };
  const Case cases[] = {
      {"check string", "123456789", 0xCBF43926u},
      {"empty", "", 0u},
      {"x CR LF NUL", std::string("x\r\n\0", 4), 0x7DF82CB6u},
      {"leading NUL", std::string("\0abc", 4), 0xEB2147CCu},
      {"only NULs", std::string(37, '\0'), 0x24D17F64u},
      {"high bytes", "\xFF\x80\xE9\x7F", 0x5172E665u},
      {"mail-like", "Subject: hi\r\n\r\nbody\r\n", 0xE47FF94Du},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto b = makebuffer(c.bytes);
    ASSERT_TRUE(b);
    // The cursor is noted before the checksum to prove bffr_crc32 only reads the content.
    const int cursor = bffr_pos(b.get());
    EXPECT_EQ(bffr_crc32(b.get()), c.expected);
    EXPECT_EQ(bffr_pos(b.get()), cursor) << "the cursor must not move";
    EXPECT_EQ(bffr_size(b.get()), c.bytes.size());
    // The engine in configuration 0 checks each expected value independently of the buffer code.
    EXPECT_EQ(bytewise(engine.get(), c.bytes), c.expected) << "engine, configuration 0";
  }
  // A NUL inside changes the checksum: the content is not read as a string.
  auto withnul = makebuffer(std::string("x\r\n\0", 4));
  auto without = makebuffer("x\r\n");
  EXPECT_NE(bffr_crc32(withnul.get()), bffr_crc32(without.get()));
}

TEST(BffrCrc32Test, MatchesTheByteByByteEngineAtEveryLength) {
  // Every length up to 80 covers each tail length after each count of
  // eight-byte steps; the long one covers several storage doublings.
  auto engine = makeengine(0);
  ASSERT_TRUE(engine);
  std::mt19937 rng(7);
  std::vector<std::size_t> lengths;
  // Lengths 0 to 80 give every tail of 0 to 7 bytes after 0 to 10 full eight-byte steps.
  for (std::size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  lengths.push_back(100003);
  for (std::size_t n : lengths) {
    const std::string data = randombytes(rng, n);
    auto b = makebuffer(data);
    ASSERT_TRUE(b);
    ASSERT_EQ(bffr_crc32(b.get()), bytewise(engine.get(), data)) << "length " << n;
  }
}

TEST(BffrCrc32Test, InvalidBufferWritesItsLineAndGivesZero) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(bffr_crc32(nullptr), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "_crc32 failed\n");

  // Content but a cursor at head breaks the cursor invariant.
  auto b = makebuffer("abc");
  ASSERT_TRUE(b);
  const int saved = b->cursor;
  b->cursor = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(bffr_crc32(b.get()), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "_crc32 failed\n");
  // The cursor is put back so the buffer is destroyed in the state it was built in.
  b->cursor = saved;
}

}  // namespace
