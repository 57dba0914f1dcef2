// The container library's run writer: its streams must inflate, through zlib (as
// HDF5's deflate filter reads them), to exactly the bytes given.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "run_deflate.h"

namespace {

std::vector<uint8_t> Inflated(const std::vector<uint8_t> &stream, size_t size) {
  // One byte more than expected, so that a stream one byte too long shows up as a wrong size.
  // uncompress takes the capacity in `written` and leaves the number of bytes it produced there.
  std::vector<uint8_t> out(size + 1);
  uLongf written = uLongf(out.size());
  EXPECT_EQ(uncompress(out.data(), &written, stream.data(), uLong(stream.size())), Z_OK);
  out.resize(written);
  return out;
}

// Kraft's sum of a code, in units of 2^-15: 2^15 for a complete code.
uint32_t KraftSum(const uint8_t *lengths, int n) {
  // A code of length L takes 2^(15 - L) units: lengths 1, 2 and 2 give 16384 + 8192 + 8192 =
  // 32768. Length 0 marks a symbol without a code and is skipped; lengths over 15 would break the
  // shift.
  uint32_t sum = 0;
  for (int s = 0; s < n; ++s)
    if (lengths[s]) sum += 1u << (15 - lengths[s]);
  return sum;
}

struct Bytes {
  std::string label;
  std::vector<uint8_t> values;
};

// The seed is fixed, so the shapes are the same in each run. Their order matters too: the limit
// test takes the sparse chunk by its index, 2.
std::vector<Bytes> RunShapes() {
  std::mt19937 random(7);
  std::vector<Bytes> shapes;
  // `share` is the chance that a byte is not 0, and such bytes lie in 1 to `values`; a share of 0
  // gives zeros throughout.
  auto sparse = [&](const std::string &label, size_t size, double share, int values) {
    std::vector<uint8_t> bytes(size);
    std::bernoulli_distribution carrier(share);
    for (uint8_t &b : bytes) b = carrier(random) ? uint8_t(1 + random() % values) : 0;
    shapes.push_back({label, bytes});
  };
  sparse("one byte", 1, 1, 255);
  sparse("two equal bytes", 2, 0, 1);
  sparse("sparse planes, a chunk", 262144, 0.04, 255);
  sparse("sparse 2-bit codes", 100003, 0.01, 3);
  sparse("rare carriers", 65536, 0.0005, 255);
  shapes.push_back({"one value, a chunk", std::vector<uint8_t>(262144, 0x55)});
  // Deflate's matches cover 3 to 258 bytes. After one literal, a run of 259 is exactly one full
  // match, 260 and 261 leave a rest too short for a match, and 262 leaves the shortest one; 517 is
  // a literal and two full matches.
  for (size_t size : {3, 258, 259, 260, 261, 262, 516, 517})
    shapes.push_back({"a run of " + std::to_string(size), std::vector<uint8_t>(size, 0xFF)});
  std::vector<uint8_t> runs;  // every run length from 1 to 300, values alternating
  for (size_t length = 1; length <= 300; ++length) runs.insert(runs.end(), length, uint8_t(length % 2 ? 0 : 0xAA));
  shapes.push_back({"runs of every length", runs});
  std::vector<uint8_t> literals(4096);  // all 256 byte values, each in a short run
  // 4096 / 16 gives 256 runs, and as 37 is odd its multiples modulo 256 take each byte value once.
  for (size_t i = 0; i < literals.size(); ++i) literals[i] = uint8_t(i / 16 * 37);
  shapes.push_back({"every byte value", literals});
  return shapes;
}

TEST(RunDeflate, StreamsInflateToTheBytesGiven) {
  // One writer and one output vector serve all shapes, so anything left over from the previous
  // stream would show.
  arx::RunDeflater writer;
  std::vector<uint8_t> stream;
  for (const Bytes &shape : RunShapes()) {
    SCOPED_TRACE(shape.label);
    // The 64 spare bytes are for inputs too small to shrink: zlib's header and checksum alone take
    // 6 bytes.
    ASSERT_TRUE(writer.Compress(shape.values.data(), shape.values.size(), shape.values.size() + 64, stream));
    EXPECT_EQ(Inflated(stream, shape.values.size()), shape.values);
  }
}

TEST(RunDeflate, KeepsToTheLimitItIsGiven) {
  arx::RunDeflater writer;
  std::vector<uint8_t> stream;
  const std::vector<Bytes> shapes = RunShapes();
  const std::vector<uint8_t> &planes = shapes[2].values;
  ASSERT_TRUE(writer.Compress(planes.data(), planes.size(), planes.size(), stream));
  const size_t fits = stream.size();
  EXPECT_LT(fits, planes.size() / 8);
  // The limit is inclusive: the exact size is accepted and gives a stream of the same size, and
  // one byte less is refused.
  EXPECT_TRUE(writer.Compress(planes.data(), planes.size(), fits, stream));
  EXPECT_EQ(stream.size(), fits);
  EXPECT_FALSE(writer.Compress(planes.data(), planes.size(), fits - 1, stream));
  // Bytes that are not runs give up early, however much room there is.
  std::mt19937 random(3);
  std::vector<uint8_t> noise(262144);
  for (uint8_t &b : noise) b = uint8_t(random());
  EXPECT_FALSE(writer.Compress(noise.data(), noise.size(), noise.size() / 8, stream));
  // An empty input is refused rather than written as an empty stream, even with room to spare.
  EXPECT_FALSE(writer.Compress(noise.data(), 0, 100, stream));
  // The same writer goes on writing good streams after a refusal.
  ASSERT_TRUE(writer.Compress(planes.data(), planes.size(), planes.size(), stream));
  EXPECT_EQ(Inflated(stream, planes.size()), planes);
}

TEST(RunDeflate, HuffmanLengthsAreCompleteAndWithinTheLimit) {
  struct Case {
    std::string label;
    std::vector<uint32_t> frequencies;
    int limit;
  };
  // Fibonacci frequencies give the deepest Huffman tree, since each merge takes in just one more
  // symbol: 40 symbols reach 39 bits. Both limits below therefore force the lengths to be
  // shortened.
  std::vector<uint32_t> fibonacci{1, 1};
  while (fibonacci.size() < 40) fibonacci.push_back(fibonacci[fibonacci.size() - 1] + fibonacci[fibonacci.size() - 2]);
  std::vector<uint32_t> lengthCodes(19, 0);
  lengthCodes[18] = 1000;
  const std::vector<Case> cases = {
      {"frequencies that would make a code 39 bits deep", fibonacci, 15},
      {"the same, 7 bits at most", std::vector<uint32_t>(fibonacci.begin(), fibonacci.begin() + 19), 7},
      {"one symbol used", lengthCodes, 7},
      {"none used", std::vector<uint32_t>(286, 0), 15},
      {"all equal", std::vector<uint32_t>(286, 5), 15}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> lengths(c.frequencies.size());
    arx::HuffmanLengths(c.frequencies.data(), int(c.frequencies.size()), c.limit, lengths.data());
    int coded = 0;
    for (size_t s = 0; s < lengths.size(); ++s) {
      EXPECT_LE(lengths[s], c.limit);
      if (c.frequencies[s]) EXPECT_GT(lengths[s], 0);
      coded += lengths[s] > 0;
    }
    // A complete code needs two symbols, so unused ones get lengths when fewer are used: two codes
    // of 1 bit sum to 2^15, a single one to half of that.
    EXPECT_GE(coded, 2);
    EXPECT_EQ(KraftSum(lengths.data(), int(lengths.size())), 1u << 15);
  }
}

}  // namespace
