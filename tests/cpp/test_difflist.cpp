// Byte layout of PGEN difflists: count varint, group headers, extra-length bytes,
// packed 2-bit values, deltas.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pgen/pgen_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Repeat(uint8_t byte, size_t times) { return Bytes(times, byte); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<uint32_t> Ramp(uint32_t count, uint32_t first, uint32_t step) {
  std::vector<uint32_t> ids(count);
  for (uint32_t k = 0; k < count; ++k) ids[k] = first + k * step;
  return ids;
}

struct DifflistCase {
  std::string name;
  std::vector<uint32_t> ids;
  Bytes values;  // empty: the difflist carries no values
  uint32_t width;
  Bytes expected;
};

std::vector<DifflistCase> DifflistCases() {
  std::vector<DifflistCase> cases;
  cases.push_back({"empty", {}, {}, 1, {0x00}});
  cases.push_back({"one entry with value", {5}, {2}, 1, {0x01, 0x05, 0x02}});
  cases.push_back({"two entries with values", {5, 9}, {2, 3}, 1, {0x02, 0x05, 0x0E, 0x04}});
  cases.push_back({"two entries without values", {5, 9}, {}, 1, {0x02, 0x05, 0x04}});
  cases.push_back({"only the two low bits of a value are stored", {5, 9}, {0xFE, 0x07}, 1,
                   {0x02, 0x05, 0x0E, 0x04}});
  // 64 entries: a single full group, 63 deltas, no extra-length byte.
  cases.push_back({"one full group", Ramp(64, 0, 2), {}, 1, Cat({{0x40, 0x00}, Repeat(0x02, 63)})});
  // 65 entries: headers ids[0] and ids[64], one extra-length byte, 17 value bytes, group 1
  // has no deltas.
  cases.push_back({"65 entries with values", Ramp(65, 0, 1), Bytes(65, 1), 1,
                   Cat({{0x41, 0x00, 0x40, 0x00}, Repeat(0x55, 16), {0x01}, Repeat(0x01, 63)})});
  // 128 entries: two full groups, one extra-length byte, 63 deltas each; width 2 headers.
  cases.push_back({"two full groups", Ramp(128, 0, 3), {}, 2,
                   Cat({{0x80, 0x01, 0x00, 0x00, 0xC0, 0x00, 0x00}, Repeat(0x03, 126)})});
  // 200 entries: count C8 01, four headers, three extra-length bytes, 63+63+63+7 deltas.
  cases.push_back({"200 entries without values", Ramp(200, 0, 1), {}, 1,
                   Cat({{0xC8, 0x01, 0x00, 0x40, 0x80, 0xC0, 0x00, 0x00, 0x00}, Repeat(0x01, 196)})});
  // A delta of 300 is AC 02 and adds 1 to its group's extra-length byte.
  {
    std::vector<uint32_t> ids = Ramp(65, 299, 1);
    ids[0] = 0;  // ids: 0, 300, 301, ..., 363
    cases.push_back({"two-byte delta", ids, {}, 2,
                     Cat({{0x41, 0x00, 0x00, 0x6B, 0x01, 0x01, 0xAC, 0x02}, Repeat(0x01, 62)})});
  }
  cases.push_back({"width 2 header of 300", {300}, {}, 2, {0x01, 0x2C, 0x01}});
  cases.push_back({"width 2 second header of 300", Ramp(65, 236, 1), {}, 2,
                   Cat({{0x41, 0xEC, 0x00, 0x2C, 0x01, 0x00}, Repeat(0x01, 63)})});
  cases.push_back({"width 3 header", {0x030201}, {1}, 3, {0x01, 0x01, 0x02, 0x03, 0x01}});
  cases.push_back({"width 4 header and five-byte delta", {0x04030201, 0xFFFFFFFF}, {}, 4,
                   {0x02, 0x01, 0x02, 0x03, 0x04, 0xFE, 0xFB, 0xF3, 0xDF, 0x0F}});
  // Four-byte deltas (2^21) in a full group: extra length 63 * 3 = 189.
  cases.push_back({"four-byte deltas", Ramp(65, 0, 1u << 21), {}, 4,
                   [] {
                     Bytes delta = {0x80, 0x80, 0x80, 0x01};
                     Bytes out = {0x41, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x08, 189};
                     for (int k = 0; k < 63; ++k) out.insert(out.end(), delta.begin(), delta.end());
                     return out;
                   }()});
  return cases;
}

TEST(AppendDifflist, WritesTheDocumentedBytes) {
  for (const DifflistCase &c : DifflistCases()) {
    SCOPED_TRACE(c.name);
    Bytes out;
    korvane::AppendDifflist(out, c.ids.empty() ? nullptr : c.ids.data(),
                            c.values.empty() ? nullptr : c.values.data(),
                            static_cast<uint32_t>(c.ids.size()), c.width);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(AppendDifflist, AppendsBehindExistingBytes) {
  Bytes out = {0xAA, 0xBB};
  const std::vector<uint32_t> ids = Ramp(65, 0, 1);
  korvane::AppendDifflist(out, ids.data(), nullptr, 65, 1);
  // The extra-length byte sits right after the headers, not at a position counted from 0.
  EXPECT_EQ(out, Cat({{0xAA, 0xBB, 0x41, 0x00, 0x40, 0x00}, Repeat(0x01, 63)}));
}

TEST(AppendDifflist, VarintCountBoundaries) {
  struct Case {
    uint32_t count;
    Bytes prefix;
  };
  for (const Case &c : std::vector<Case>{{127, {0x7F}}, {128, {0x80, 0x01}}, {300, {0xAC, 0x02}},
                                          {16384, {0x80, 0x80, 0x01}}}) {
    SCOPED_TRACE(c.count);
    const std::vector<uint32_t> ids = Ramp(c.count, 0, 1);
    Bytes out;
    korvane::AppendDifflist(out, ids.data(), nullptr, c.count, 3);
    ASSERT_GE(out.size(), c.prefix.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.prefix.size()), c.prefix);
    const size_t groups = (c.count + 63) / 64;
    EXPECT_EQ(out.size(), c.prefix.size() + 3 * groups + (groups - 1) + (c.count - groups));
  }
}

}  // namespace
