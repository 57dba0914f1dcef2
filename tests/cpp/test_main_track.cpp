// Main-track encoding: form choice (difflist, 1-bit, 2-bit), the documented bytes, and a
// random round trip through an independent decoder and an independent model of the choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pgen/pgen_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using korvane::PgenWriter;

// Codes written as digits, one per sample: "00000002".
Bytes Codes(const std::string &digits) {
  Bytes codes;
  for (char d : digits) codes.push_back(static_cast<uint8_t>(d - '0'));
  return codes;
}

std::string Times(const std::string &piece, size_t times) {
  std::string all;
  for (size_t k = 0; k < times; ++k) all += piece;
  return all;
}

uint32_t IndexWidth(uint32_t sampleCount) {
  return sampleCount <= 0xFF ? 1 : sampleCount <= 0xFFFF ? 2 : sampleCount <= 0xFFFFFF ? 3 : 4;
}

// A writer holding one variant's codes, with stale scratch content the encoder must ignore.
void LoadCodes(PgenWriter &writer, const Bytes &codes) {
  writer.sampleCount = static_cast<uint32_t>(codes.size());
  writer.sampleIndexBytes = IndexWidth(writer.sampleCount);
  writer.genoCodes = codes;
  writer.hetFlags.assign(codes.size(), 0);
  writer.phasedFlags.assign(codes.size(), 0);
  writer.phaseBits.assign(codes.size(), 0);
  writer.recordBuf.assign(3, 0xEE);
  writer.diffSamples.assign(2, 7);
  writer.diffValues.assign(2, 3);
}

struct Counters {
  uint32_t plain, oneBit, difflist;
  explicit Counters(const PgenWriter &w)
      : plain(w.nPlainRecords), oneBit(w.nOneBitRecords), difflist(w.nDifflistRecords) {}
};

// ---- Documented cases -------------------------------------------------------------

struct MainTrackCase {
  std::string name;
  std::string codes;
  uint8_t type;
  Bytes expected;
};

TEST(EncodeMainTrack, WritesTheDocumentedBytes) {
  const std::vector<MainTrackCase> cases = {
      {"all hom-ref", "00000000", 4, {0x00}},
      {"one sample hom-ref", "0", 4, {0x00}},
      {"all hom-alt", "22222222", 6, {0x00}},
      {"all missing", "33333333", 7, {0x00}},
      {"difflist of one", "0000000002", 4, {0x01, 0x09, 0x02}},
      {"difflist of two", "0000020003000000", 4, {0x02, 0x05, 0x0E, 0x04}},
      {"difflist against missing", "3313333333333333", 7, {0x01, 0x02, 0x01}},
      {"difflist longer than plain", "00000002", 0, {0x00, 0x80}},
      {"no gate passes", "00000023", 0, {0x00, 0xE0}},
      {"hom-alt difflist longer than plain", "22222220", 0, {0xAA, 0x2A}},
      {"code 1 never as difflist base, N = 16", Times("1", 16), 1, {0x01, 0xFF, 0xFF, 0x00}},
      {"1-bit gate closed at N = 15", Times("1", 15), 0, {0x55, 0x55, 0x55, 0x15}},
      {"one sample het", "1", 0, {0x01}},
      {"tie of 0 and 1 ranks 0 first", Times("01", 8), 1, {0x01, 0xAA, 0xAA, 0x00}},
      {"tie of 0 and 2 ranks 0 first", Times("0", 8) + Times("2", 8), 1, {0x02, 0x00, 0xFF, 0x00}},
      {"tie of 2 and 3 ranks 2 first", Times("2", 16) + Times("3", 16), 1,
       {0x09, 0x00, 0x00, 0xFF, 0xFF, 0x00}},
      {"1-bit with a patch", Times("0", 16) + Times("2", 15) + "3", 1,
       {0x02, 0x00, 0x00, 0xFF, 0x7F, 0x01, 0x1F, 0x03}},
      {"1-bit codes 0 and 3", Times("03", 8), 1, {0x03, 0xAA, 0xAA, 0x00}},
      {"1-bit codes 1 and 2", Times("12", 8), 1, {0x05, 0xAA, 0xAA, 0x00}},
      {"1-bit codes 1 and 3", Times("13", 8), 1, {0x06, 0xAA, 0xAA, 0x00}},
      {"two-byte sample index", Times("0", 299) + "1", 4, {0x01, 0x2B, 0x01, 0x01}},
  };
  for (const MainTrackCase &c : cases) {
    SCOPED_TRACE(c.name);
    PgenWriter writer;
    LoadCodes(writer, Codes(c.codes));
    const Counters before(writer);
    EXPECT_EQ(writer.EncodeMainTrack(), c.type);
    EXPECT_EQ(writer.recordBuf, c.expected);
    const Counters after(writer);
    EXPECT_EQ(after.plain - before.plain, c.type == 0 ? 1u : 0u);
    EXPECT_EQ(after.oneBit - before.oneBit, c.type == 1 ? 1u : 0u);
    EXPECT_EQ(after.difflist - before.difflist, c.type >= 4 ? 1u : 0u);
  }
}

// N = 64: the difflist gate is diff <= 8 and c[second] <= 8 - 2 = 6; the 1-bit gate is rare < 4.
TEST(EncodeMainTrack, GateBoundaries) {
  struct Case {
    std::string name;
    std::string codes;
    uint8_t type;
  };
  const std::vector<Case> cases = {
      {"second code at its limit", Times("2", 6) + Times("0", 58), 4},
      {"second code one over", Times("2", 7) + Times("0", 57), 1},
      {"second over, rare does not lift the limit", Times("2", 7) + "3" + Times("0", 56), 1},
      {"diff at its limit", Times("2", 6) + "33" + Times("0", 56), 4},
      {"diff one over, rare below a sixteenth", Times("2", 6) + "333" + Times("0", 55), 1},
      {"rare at a sixteenth", Times("2", 5) + "3333" + Times("0", 55), 0},
      {"top code 1 with no other code", Times("1", 64), 1},
      {"top code 1 with few others", Times("1", 62) + "20", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PgenWriter writer;
    LoadCodes(writer, Codes(c.codes));
    EXPECT_EQ(writer.EncodeMainTrack(), c.type);
  }
}

// ---- Independent reference: decoder and model of the form choice -------------------

class ByteReader {
 public:
  explicit ByteReader(const Bytes &bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  uint8_t Byte() {
    if (pos_ >= bytes_.size()) {
      ok_ = false;
      return 0;
    }
    return bytes_[pos_++];
  }
  uint32_t Varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      const uint8_t b = Byte();
      value |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return static_cast<uint32_t>(value);
    }
    ok_ = false;
    return 0;
  }
  uint32_t Fixed(uint32_t width) {
    uint32_t value = 0;
    for (uint32_t b = 0; b < width; ++b) value |= uint32_t(Byte()) << (8 * b);
    return value;
  }

 private:
  const Bytes &bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Reads a difflist with values, checking that each group's deltas start where the
// extra-length bytes say and that unused bits are zero.
void ReadDifflist(ByteReader &in, uint32_t width, std::vector<uint32_t> &ids, Bytes &values) {
  const uint32_t count = in.Varint();
  ids.clear();
  values.clear();
  if (count == 0) return;
  const uint32_t groups = (count + 63) / 64;
  std::vector<uint32_t> headers(groups);
  for (uint32_t g = 0; g < groups; ++g) headers[g] = in.Fixed(width);
  std::vector<uint32_t> extra(groups, 0);
  for (uint32_t g = 0; g + 1 < groups; ++g) extra[g] = in.Byte();
  for (uint32_t k = 0; k < count; k += 4) {
    const uint8_t packed = in.Byte();
    for (uint32_t j = 0; j < 4; ++j) {
      if (k + j < count)
        values.push_back((packed >> (2 * j)) & 3);
      else
        EXPECT_EQ((packed >> (2 * j)) & 3, 0) << "padding of the value bytes";
    }
  }
  size_t groupStart = in.pos();
  for (uint32_t g = 0; g < groups; ++g) {
    EXPECT_EQ(in.pos(), groupStart) << "deltas of group " << g;
    ids.push_back(headers[g]);
    const uint32_t end = std::min(count, 64 * g + 64);
    for (uint32_t k = 64 * g + 1; k < end; ++k) ids.push_back(ids.back() + in.Varint());
    groupStart += 63 + extra[g];
  }
}

Bytes DecodeMainTrack(const Bytes &track, uint8_t type, uint32_t sampleCount, uint32_t width) {
  ByteReader in(track);
  Bytes codes(sampleCount, 0);
  auto readBits = [&](uint32_t bitsPerSample, auto store) {
    const uint32_t perByte = 8 / bitsPerSample, mask = (1u << bitsPerSample) - 1;
    for (uint32_t i = 0; i < sampleCount; i += perByte) {
      const uint8_t packed = in.Byte();
      for (uint32_t j = 0; j < perByte; ++j) {
        const uint32_t field = (packed >> (bitsPerSample * j)) & mask;
        if (i + j < sampleCount)
          store(i + j, field);
        else
          EXPECT_EQ(field, 0u) << "padding of the bit array";
      }
    }
  };
  std::vector<uint32_t> ids;
  Bytes values;
  if (type == 0) {
    readBits(2, [&](uint32_t i, uint32_t code) { codes[i] = static_cast<uint8_t>(code); });
  } else if (type == 1) {
    const uint8_t pair = in.Byte();
    uint8_t low = 0, high = 0;
    switch (pair) {
      case 1: low = 0, high = 1; break;
      case 2: low = 0, high = 2; break;
      case 3: low = 0, high = 3; break;
      case 5: low = 1, high = 2; break;
      case 6: low = 1, high = 3; break;
      case 9: low = 2, high = 3; break;
      default: ADD_FAILURE() << "bad 1-bit leading byte " << int(pair); return {};
    }
    readBits(1, [&](uint32_t i, uint32_t bit) { codes[i] = bit ? high : low; });
    ReadDifflist(in, width, ids, values);
    for (size_t k = 0; k < ids.size(); ++k) {
      EXPECT_TRUE(values[k] != low && values[k] != high) << "patch repeats a leading code";
      EXPECT_EQ(codes[ids[k]], low) << "patched sample has its bit set";
    }
  } else if (type == 4 || type == 6 || type == 7) {
    std::fill(codes.begin(), codes.end(), static_cast<uint8_t>(type - 4));
    ReadDifflist(in, width, ids, values);
    for (uint8_t v : values) EXPECT_NE(v, type - 4) << "difflist repeats its base code";
  } else {
    ADD_FAILURE() << "record type " << int(type);
    return {};
  }
  for (size_t k = 0; k < ids.size(); ++k) {
    if (k > 0) {
      EXPECT_LT(ids[k - 1], ids[k]) << "difflist not ascending";
    }
    if (ids[k] >= sampleCount) {
      ADD_FAILURE() << "difflist index " << ids[k] << " beyond " << sampleCount;
      return {};
    }
    codes[ids[k]] = values[k];
  }
  EXPECT_TRUE(in.ok()) << "track ends early";
  EXPECT_EQ(in.pos(), track.size()) << "bytes left after the main track";
  return codes;
}

uint32_t VarintLength(uint32_t x) {
  uint32_t length = 1;
  while (x >= 0x80) x >>= 7, ++length;
  return length;
}

// Size of a difflist with values over the samples whose code is neither keepA nor keepB.
uint32_t DifflistSize(const Bytes &codes, uint8_t keepA, uint8_t keepB, uint32_t width) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < codes.size(); ++i)
    if (codes[i] != keepA && codes[i] != keepB) ids.push_back(i);
  const uint32_t count = static_cast<uint32_t>(ids.size());
  if (count == 0) return 1;
  const uint32_t groups = (count + 63) / 64;
  uint32_t size = VarintLength(count) + groups * width + (groups - 1) + (count + 3) / 4;
  for (uint32_t k = 1; k < count; ++k)
    if (k % 64 != 0) size += VarintLength(ids[k] - ids[k - 1]);
  return size;
}

struct ExpectedForm {
  uint8_t type;
  uint32_t size;
};

// The choice restated from the counts: rank by count, smaller code first on ties; the
// difflist gate in its "diff <= N/8 and c[second] <= N/8 - 2 N/64" form.
ExpectedForm ChooseForm(const Bytes &codes) {
  const uint32_t n = static_cast<uint32_t>(codes.size());
  uint32_t count[4] = {0, 0, 0, 0};
  for (uint8_t c : codes) ++count[c];
  std::vector<uint8_t> order = {0, 1, 2, 3};
  std::stable_sort(order.begin(), order.end(),
                   [&](uint8_t a, uint8_t b) { return count[a] > count[b]; });
  const uint8_t top = order[0], second = order[1];
  const uint32_t plain = (n + 3) / 4, width = IndexWidth(n);
  if (top != 1 && n - count[top] <= n / 8 && count[second] <= n / 8 - 2 * (n / 64)) {
    const uint32_t size = DifflistSize(codes, top, top, width);
    return size <= plain ? ExpectedForm{static_cast<uint8_t>(4 + top), size} : ExpectedForm{0, plain};
  }
  if (n - count[top] - count[second] < n / 16) {
    const uint32_t size = 1 + (n + 7) / 8 + DifflistSize(codes, top, second, width);
    return size <= plain ? ExpectedForm{1, size} : ExpectedForm{0, plain};
  }
  return {0, plain};
}

// Random variants: sizes from 1 to 700 and code mixes from uniform to nearly constant.
Bytes RandomCodes(std::mt19937 &rng) {
  static const uint32_t kEdgeSizes[] = {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 128, 255, 256, 257, 700};
  uint32_t n;
  if (rng() % 4 == 0)
    n = kEdgeSizes[rng() % (sizeof kEdgeSizes / sizeof kEdgeSizes[0])];
  else
    n = 1 + rng() % 700;

  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double weight[4];
  const uint32_t mix = rng() % 4;
  const uint8_t lead = rng() % 4, other = (lead + 1 + rng() % 3) % 4;
  static const double kRareRates[] = {0.0, 0.005, 0.02, 0.06, 0.1, 0.125, 0.14, 0.3};
  const double rate = kRareRates[rng() % 8];
  for (int c = 0; c < 4; ++c) weight[c] = unit(rng);
  if (mix == 1) {  // one dominant code
    for (int c = 0; c < 4; ++c) weight[c] *= rate;
    weight[lead] = 1.0;
  } else if (mix == 2) {  // two leading codes, a few others
    for (int c = 0; c < 4; ++c) weight[c] *= rate;
    weight[lead] = 1.0;
    weight[other] = unit(rng);
  } else if (mix == 3) {  // only two codes at all
    for (int c = 0; c < 4; ++c) weight[c] = 0.0;
    weight[lead] = 1.0;
    weight[other] = rate;
  }
  std::discrete_distribution<int> pick(weight, weight + 4);
  Bytes codes(n);
  // Runs of one code now and then, so deltas of all lengths occur.
  const bool clustered = rng() % 5 == 0;
  for (uint32_t i = 0; i < n; ++i)
    codes[i] = static_cast<uint8_t>(clustered && i > 0 && rng() % 4 != 0 ? codes[i - 1] : pick(rng));
  return codes;
}

TEST(EncodeMainTrack, RandomVariantsRoundTripWithinPlainSize) {
  std::mt19937 rng(20240611);
  PgenWriter writer;  // one writer for all variants, as the block routine uses it
  uint32_t seen[8] = {0};
  for (int trial = 0; trial < 4000; ++trial) {
    const Bytes codes = RandomCodes(rng);
    const uint32_t n = static_cast<uint32_t>(codes.size());
    writer.sampleCount = n;
    writer.sampleIndexBytes = IndexWidth(n);
    writer.genoCodes = codes;
    const Counters before(writer);
    const uint8_t type = writer.EncodeMainTrack();
    const Counters after(writer);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", N = " + std::to_string(n) + ", type " +
                 std::to_string(type));

    ASSERT_LE(writer.recordBuf.size(), (n + 3) / 4u);
    ASSERT_EQ((after.plain - before.plain) + (after.oneBit - before.oneBit) +
                  (after.difflist - before.difflist),
              1u);
    EXPECT_EQ(after.plain - before.plain, type == 0 ? 1u : 0u);
    EXPECT_EQ(after.oneBit - before.oneBit, type == 1 ? 1u : 0u);
    const ExpectedForm expected = ChooseForm(codes);
    ASSERT_EQ(type, expected.type);
    ASSERT_EQ(writer.recordBuf.size(), expected.size);
    ASSERT_EQ(DecodeMainTrack(writer.recordBuf, type, n, writer.sampleIndexBytes), codes);
    ++seen[type];
  }
  // The mix above reaches every form; a change that starves one would hide its faults.
  for (uint8_t type : {0, 1, 4, 6, 7}) EXPECT_GT(seen[type], 50u) << "type " << int(type);
}

TEST(EncodeMainTrack, ReusesItsBuffersOnceGrown) {
  std::mt19937 rng(7);
  std::vector<Bytes> variants;
  for (int k = 0; k < 300; ++k) {
    Bytes codes = RandomCodes(rng);
    codes.resize(700, codes.back());  // one sample count per writer
    variants.push_back(codes);
  }
  PgenWriter writer;
  LoadCodes(writer, variants[0]);
  auto encodeAll = [&] {
    for (const Bytes &codes : variants) {
      std::copy(codes.begin(), codes.end(), writer.genoCodes.begin());
      writer.EncodeMainTrack();
    }
  };
  encodeAll();
  const uint8_t *record = writer.recordBuf.data();
  const uint32_t *samples = writer.diffSamples.data();
  const uint8_t *values = writer.diffValues.data();
  encodeAll();
  EXPECT_EQ(writer.recordBuf.data(), record);
  EXPECT_EQ(writer.diffSamples.data(), samples);
  EXPECT_EQ(writer.diffValues.data(), values);
}

}  // namespace
