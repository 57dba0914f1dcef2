/*
 * Checks which PGEN headers and indexes ReadPgenIndex accepts, and what it says of the ones it
 * refuses. MakePgen builds a consistent file in memory, a test changes a few bytes of it or
 * expects other counts, and Check writes the bytes to a temporary file, reads the index and
 * returns the failure's message. An empty string means the file was accepted, so tests of good
 * files compare with "" and the others search for a fragment of the message. The bytes are patched
 * at fixed positions, which depend on the layout MakePgen writes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host/failure.h"
#include "read/pgen_header.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Appends the lowest `width` bytes of the value, least significant first, and drops higher ones:
// 300 in two bytes becomes 0x2C 0x01.
void PutLittleEndian(Bytes &out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// A whole variable-width PGEN file: header, index and records of `recordLen`
// bytes each, all of type 4 (a difflist, whose length the checks leave alone).
Bytes MakePgen(uint32_t variants, uint32_t samples, bool phased, int lengthBytes,
               uint32_t recordLen) {
  // Rounded up, so 65536 variants make one block and 65537 make two; no variants make none, which
  // leaves the 12 fixed bytes alone.
  const uint32_t blocks = (variants + 65535) / 65536;
  uint64_t indexBytes = 0;
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t k = std::min<uint32_t>(65536, variants - 65536 * b);
    // With `phased` a record type takes a whole byte, otherwise two types share one and an odd
    // count rounds up. The lengths follow the types within each block.
    indexBytes += (phased ? k : (k + 1) / 2) + uint64_t(k) * lengthBytes;
  }
  const uint64_t headerSize = 12 + 8 * blocks + indexBytes;
  Bytes out = {0x6C, 0x1B, 0x10};
  PutLittleEndian(out, variants, 4);
  PutLittleEndian(out, samples, 4);
  // The low two bits hold the bytes per length less one, and 4 marks one-byte types: three-byte
  // lengths with `phased` give 0x46.
  out.push_back(uint8_t((lengthBytes - 1) | (phased ? 4 : 0) | 0x40));
  // All blocks before b are full, so its first record lies b * 65536 records after the header.
  for (uint32_t b = 0; b < blocks; ++b)
    PutLittleEndian(out, headerSize + uint64_t(b) * 65536 * recordLen, 8);
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t k = std::min<uint32_t>(65536, variants - 65536 * b);
    out.insert(out.end(), phased ? k : (k + 1) / 2, phased ? 0x04 : 0x44);
    // An odd count leaves the last byte's high half unused, and it must be zero. This has to
    // happen before the lengths are appended, while that byte is still the last.
    if (!phased && k % 2) out.back() = 0x04;
    for (uint32_t v = 0; v < k; ++v) PutLittleEndian(out, recordLen, lengthBytes);
  }
  out.resize(out.size() + uint64_t(variants) * recordLen, 0x55);
  return out;
}

// Without `alleles` the checks that need allele counts do not apply.
std::string Check(const Bytes &bytes, uint64_t variants, uint64_t samples,
                  const int32_t *alleles = nullptr) {
  // One file per process: the test binaries run side by side.
  const std::string path = testing::TempDir() + "pgen_check_" + std::to_string(getpid()) + ".pgen";
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return "test file not written";
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  std::string problem;
  try {
    korvane::ReadPgenIndex(path, variants, samples, alleles);
  } catch (const korvane::Failure &failure) {
    problem = failure.what();
    // The suffix makes a failure of another kind visible in the returned text.
    if (failure.kind() != korvane::FailureKind::kDamagedSource) problem += " (not damage)";
  }
  std::remove(path.c_str());
  return problem;
}

}  // namespace

TEST(PgenHeader, WellFormedFilesPass) {
  struct Case { uint32_t variants, samples; bool phased; int lengthBytes; uint32_t recordLen; };
  // The counts lie on both sides of a block's end, with odd ones for the half-filled type byte and
  // 300 for a length that needs its second byte.
  for (const Case &c : std::vector<Case>{{1, 1, false, 1, 3},
                                         {3, 10, true, 2, 300},
                                         {0, 4, false, 1, 1},
                                         {65536, 2, false, 1, 1},
                                         {65537, 2, false, 1, 1},
                                         {65537, 2, true, 3, 2}}) {
    EXPECT_EQ(Check(MakePgen(c.variants, c.samples, c.phased, c.lengthBytes, c.recordLen),
                    c.variants, c.samples),
              "")
        << c.variants << " variants";
  }
}

// Damage to the second block's index or offset is found as well as the first's.
TEST(PgenHeader, DamageIsNamed) {
  const Bytes good = MakePgen(65537, 2, false, 1, 1);
  const size_t secondOffset = 12 + 8;
  struct Case {
    const char *name;
    std::function<void(Bytes &)> damage;
    const char *expected;
  };
  // The index of `good` is 32768 bytes of types and 65536 of lengths, then one of each for the
  // second block. The length patched to 9 is therefore the header's last byte and adds 8 bytes to
  // the sum.
  const std::vector<Case> cases = {
      {"truncated record", [](Bytes &b) { b.pop_back(); }, "is truncated: its variant index adds up"},
      {"extra byte", [](Bytes &b) { b.push_back(0); }, "is damaged: its variant index adds up"},
      {"second block offset too early", [&](Bytes &b) { b[secondOffset] -= 1; }, "block 2"},
      {"second block length", [](Bytes &b) { b[12 + 16 + 32768 + 65536 + 1] = 9; },
       "variant index adds up"},
      {"into the index", [](Bytes &b) { b.resize(12 + 16 + 100); }, "is truncated: its variant index"},
      {"magic", [](Bytes &b) { b[1] = 0x1C; }, "0x6c 0x1b"},
      {"fixed-width mode", [](Bytes &b) { b[2] = 0x02; }, "storage mode 0x02"},
      {"control byte", [](Bytes &b) { b[11] = 0x48; }, "unknown control byte 0x48"},
  };
  for (const Case &c : cases) {
    Bytes bytes = good;
    c.damage(bytes);
    EXPECT_NE(Check(bytes, 65537, 2).find(c.expected), std::string::npos) << c.name;
  }
  EXPECT_NE(Check(good, 65536, 2).find("has 65537 variants in its header"), std::string::npos);
  EXPECT_NE(Check(good, 65537, 3).find("has 2 samples in its header"), std::string::npos);
  // The untouched file passes, so the refusals above come from the damage or the differing counts.
  EXPECT_EQ(Check(good, 65537, 2), "");
}

// Record types that cannot be right, found from the index alone.
TEST(PgenHeader, ImpossibleRecordTypesAreNamed) {
  const Bytes good = MakePgen(3, 8, true, 1, 3);  // types at bytes 20..22, lengths 23..25
  const std::vector<int32_t> biallelic = {2, 2, 2}, triallelic = {3, 3, 3};
  struct Case {
    const char *name;
    size_t at;
    uint8_t value;
    const std::vector<int32_t> *alleles;
    const char *expected;
  };
  // With one byte per type, each patch changes a single variant. 0x0C is form 4 with the
  // multiallelic bit 8 added; type 0 needs 2 bytes for 8 samples, but the records have 3.
  const std::vector<Case> cases = {
      {"reserved form", 21, 5, &biallelic, "variant 2 has the reserved record type 5"},
      {"first against a previous", 20, 2, &biallelic, "first variant is stored relative"},
      {"multiallelic track on two alleles", 22, 0x0C, &biallelic,
       "variant 3 has a multiallelic track but 2 alleles"},
      {"2-bit array of the wrong length", 21, 0, &biallelic,
       "record of variant 2 takes 3 bytes, but a 2-bit array of its samples takes 2"},
  };
  for (const Case &c : cases) {
    Bytes bytes = good;
    bytes[c.at] = c.value;
    EXPECT_NE(Check(bytes, 3, 8, c.alleles->data()).find(c.expected), std::string::npos)
        << c.name << ": " << Check(bytes, 3, 8, c.alleles->data());
  }
  // A multiallelic track is fine where the .pvar lists 3 alleles, and without counts.
  Bytes multiallelic = good;
  multiallelic[22] = 0x0C;
  EXPECT_EQ(Check(multiallelic, 3, 8, triallelic.data()), "");
  EXPECT_EQ(Check(multiallelic, 3, 8), "");
  // A 2-bit array of exactly ceil(n / 4) bytes passes.
  Bytes plain = MakePgen(3, 8, true, 1, 2);
  plain[21] = 0;
  EXPECT_EQ(Check(plain, 3, 8, biallelic.data()), "");
}
