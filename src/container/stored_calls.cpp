#include "container/stored_calls.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "container/plane_layout.h"
#include "pgen/allele_codes.h"

namespace korvane {

namespace {

// What a call of a one-plane variant reads as, for each 4-bit pair of slot values
// (first slot in the low bits) and each allele limit that changes it (values reach
// 3 at most, so limits from 4 on act alike).
struct OnePlaneTables {
  // [0]: the smaller first (R's NA is the smallest int); [1]: as stored, for a
  // phased call. Indexed by the phase flag, so that random flags cost no branch.
  int32_t byFlag[5][2][16][2];
  int32_t copies[5][16];
  // Both calls of a packed byte (low nibble first), unphased.
  int32_t orderedByte[5][256][4];
  int32_t copiesByte[5][256][2];
  OnePlaneTables() {
    for (int limit = 0; limit <= 4; ++limit)
      for (int pair = 0; pair < 16; ++pair) {
        const int a = pair & 3, b = pair >> 2;
        const int32_t first = a < limit ? a : kIntegerNA, second = b < limit ? b : kIntegerNA;
        byFlag[limit][1][pair][0] = first;
        byFlag[limit][1][pair][1] = second;
        byFlag[limit][0][pair][0] = std::min(first, second);
        byFlag[limit][0][pair][1] = std::max(first, second);
        copies[limit][pair] =
            first == kIntegerNA || second == kIntegerNA ? kIntegerNA : first + second;
      }
    for (int limit = 0; limit <= 4; ++limit)
      for (int byte = 0; byte < 256; ++byte)
        for (int half = 0; half < 2; ++half) {
          const int pair = (byte >> (4 * half)) & 15;
          orderedByte[limit][byte][2 * half] = byFlag[limit][0][pair][0];
          orderedByte[limit][byte][2 * half + 1] = byFlag[limit][0][pair][1];
          copiesByte[limit][byte][half] = copies[limit][pair];
        }
  }
};

const OnePlaneTables &Tables() {
  static const OnePlaneTables tables;
  return tables;
}

inline unsigned SlotPair(const uint8_t *packed, uint64_t slot) {  // slot is even
  return (packed[slot >> 2] >> ((slot & 2) * 2)) & 15u;
}

inline bool FlagBit(const uint8_t *bits, uint64_t at) { return (bits[at >> 3] >> (at & 7)) & 1u; }

// Where one variant's planes sit in the buffer: plane p of the call of sample s
// (from firstSample on) at slot firstSlot + p * stride + 2 * (s - firstSample), its
// phase flag at bit firstFlag + s - firstSample of the flag buffer.
struct VariantPiece {
  uint64_t firstSlot;
  uint64_t stride;
  uint64_t firstFlag;
  uint32_t firstSample;
  int32_t planes;
  int32_t alleleCount;
};

class CallWriter {
 public:
  CallWriter(const StoredCallsRequest &request, bool phased)
      : request_(request), phased_(phased && !request.dosage), width_(request.dosage ? 1 : 2) {}

  // Writes the calls of one variant into result column `column`: of the samples
  // in order[from, to) (pairs of stored sample and result position), or with a
  // null order of samples `from` to `to` - 1, whose result positions are the same.
  void Write(const uint8_t *packed, const uint8_t *flags, const VariantPiece &piece,
             const std::pair<uint32_t, uint32_t> *order, uint64_t from, uint64_t to,
             uint64_t column, int32_t *calls, int32_t *phase) const {
    int32_t *callColumn = calls + column * request_.selectedCount * width_;
    int32_t *phaseColumn = phased_ ? phase + column * request_.selectedCount : nullptr;
    const OnePlaneTables &tables = Tables();
    const int limit = piece.alleleCount < 0 ? 0 : std::min(piece.alleleCount, 4);
    if (!order && piece.planes == 1 && !phased_) {
      // Every sample in order, unphased: two calls per packed byte.
      uint64_t k = from;
      uint64_t slot = piece.firstSlot + 2 * (k - piece.firstSample);
      if (k < to && (slot & 2) != 0) {  // the first call is a high nibble
        WriteOne(packed, slot, limit, k, callColumn);
        ++k;
        slot += 2;
      }
      const uint8_t *byte = packed + (slot >> 2);
      if (request_.dosage) {
        for (; k + 2 <= to; k += 2, ++byte)
          std::memcpy(callColumn + k, tables.copiesByte[limit][*byte], 2 * sizeof(int32_t));
      } else {
        for (; k + 2 <= to; k += 2, ++byte)
          std::memcpy(callColumn + 2 * k, tables.orderedByte[limit][*byte], 4 * sizeof(int32_t));
      }
      if (k < to)
        WriteOne(packed, piece.firstSlot + 2 * (k - piece.firstSample), limit, k, callColumn);
      return;
    }
    if (!order && piece.planes == 1 && !request_.dosage) {
      // Every sample in order, phased.
      for (uint64_t k = from; k < to; ++k) {
        const uint64_t at = k - piece.firstSample;
        const unsigned flag = FlagBit(flags, piece.firstFlag + at);
        phaseColumn[k] = int32_t(flag);
        const int32_t *two = tables.byFlag[limit][flag][SlotPair(packed, piece.firstSlot + 2 * at)];
        callColumn[2 * k] = two[0];
        callColumn[2 * k + 1] = two[1];
      }
      return;
    }
    for (uint64_t k = from; k < to; ++k) {
      const uint32_t sample = order ? order[k].first : uint32_t(k);
      const uint64_t result = order ? order[k].second : k;
      const uint64_t slot = piece.firstSlot + 2 * uint64_t(sample - piece.firstSample);
      const bool flag = phased_ && FlagBit(flags, piece.firstFlag + sample - piece.firstSample);
      if (phaseColumn) phaseColumn[result] = flag;
      if (piece.planes == 1) {
        const unsigned pair = SlotPair(packed, slot);
        if (request_.dosage) {
          callColumn[result] = tables.copies[limit][pair];
        } else {
          const int32_t *two = tables.byFlag[limit][flag][pair];
          callColumn[2 * result] = two[0];
          callColumn[2 * result + 1] = two[1];
        }
        continue;
      }
      int32_t first, second;
      AlleleIndices(packed, slot, piece, &first, &second);
      if (request_.dosage) {
        callColumn[result] =
            first == kIntegerNA || second == kIntegerNA ? kIntegerNA : first + second;
      } else {
        if (!flag && first > second) std::swap(first, second);
        callColumn[2 * result] = first;
        callColumn[2 * result + 1] = second;
      }
    }
  }

 private:
  // One unphased call of a one-plane variant.
  void WriteOne(const uint8_t *packed, uint64_t slot, int limit, uint64_t result,
                int32_t *callColumn) const {
    const unsigned pair = SlotPair(packed, slot);
    if (request_.dosage) {
      callColumn[result] = Tables().copies[limit][pair];
    } else {
      callColumn[2 * result] = Tables().byFlag[limit][0][pair][0];
      callColumn[2 * result + 1] = Tables().byFlag[limit][0][pair][1];
    }
  }

  static void AlleleIndices(const uint8_t *packed, uint64_t slot, const VariantPiece &piece,
                            int32_t *first, int32_t *second) {
    uint32_t a = 0, b = 0;
    for (int32_t p = 0; p < piece.planes; ++p, slot += piece.stride) {
      const unsigned pair = SlotPair(packed, slot);
      a = WithPlaneValue(a, uint32_t(p), pair & 3u);
      b = WithPlaneValue(b, uint32_t(p), pair >> 2);
    }
    const uint32_t limit = piece.alleleCount < 0 ? 0 : uint32_t(piece.alleleCount);
    *first = a < limit ? int32_t(a) : kIntegerNA;
    *second = b < limit ? int32_t(b) : kIntegerNA;
  }

  const StoredCallsRequest &request_;
  const bool phased_;
  const uint64_t width_;
};

uint64_t ColumnOf(const StoredCallsRequest &request, uint64_t j) {
  return request.columns ? uint64_t(request.columns[j]) : j;
}

}  // namespace

void ReadStoredCalls(const StoredCallsRequest &request, const PackedReader &readPlanes,
                     const PackedReader &readFlags, int32_t *calls, int32_t *phase) {
  const uint64_t n = request.sampleCount;
  if (n == 0 || request.selectedCount == 0 || request.variantCount == 0) return;
  const uint64_t slots = 2 * n;
  const bool phased = readFlags != nullptr && !request.dosage;

  std::vector<uint64_t> planeStart(request.storedVariants + 1, 0);
  int32_t maxPlanes = 1;
  for (uint64_t v = 0; v < request.storedVariants; ++v) {
    planeStart[v + 1] = planeStart[v] + uint64_t(request.planes[v]);
    maxPlanes = std::max(maxPlanes, request.planes[v]);
  }
  // Two samples of every plane take a byte: the least a piece can hold.
  const size_t bufferBytes = std::max(request.bufferBytes, size_t(maxPlanes));
  const uint64_t capacity = 4 * uint64_t(bufferBytes);  // slots
  std::vector<uint8_t> packed(bufferBytes);
  // A piece holds at most capacity / 2 calls, so as many flags.
  std::vector<uint8_t> flags(phased ? bufferBytes / 4 + 2 : 0);

  // Selected samples in stored order, so that sample ranges take a span of them.
  std::vector<std::pair<uint32_t, uint32_t>> order;
  if (request.samples != nullptr) {
    order.resize(request.selectedCount);
    for (uint32_t r = 0; r < request.selectedCount; ++r)
      order[r] = {uint32_t(request.samples[r]), r};
    std::sort(order.begin(), order.end());
  }
  const std::pair<uint32_t, uint32_t> *sorted = order.empty() ? nullptr : order.data();
  const uint64_t selected = request.selectedCount;
  const CallWriter writer(request, phased);

  uint64_t j = 0;
  while (j < request.variantCount) {
    const uint64_t v = uint64_t(request.variants[j]);
    const uint64_t need = uint64_t(request.planes[v]) * slots;
    if (need > capacity) {
      // One variant in ranges of samples, each plane read into a stretch of its own
      // that starts on a byte.
      const int32_t planes = request.planes[v];
      const uint64_t chunk =
          std::max<uint64_t>(2, (capacity / uint64_t(planes) / 2) & ~uint64_t(1));
      const uint64_t stride = 2 * chunk;
      uint64_t from = 0;
      for (uint64_t a = 0; a < n; a += chunk) {
        const uint64_t b = std::min(n, a + chunk);
        uint64_t to = b;
        if (sorted) {
          to = from;
          while (to < selected && sorted[to].first < b) ++to;
          if (to == from) continue;  // no selected sample in this range
        }
        for (int32_t p = 0; p < planes; ++p)
          readPlanes((planeStart[v] + uint64_t(p)) * slots + 2 * a, 2 * (b - a),
                     packed.data() + uint64_t(p) * stride / 4);
        if (phased) readFlags(v * n + a, b - a, flags.data());
        const VariantPiece piece{0, stride, 0, uint32_t(a), planes, request.alleleCounts[v]};
        writer.Write(packed.data(), flags.data(), piece, sorted, sorted ? from : a, to,
                     ColumnOf(request, j), calls, phase);
        from = to;
      }
      ++j;
      continue;
    }
    // The following variants, as long as they go forward and the stretch of stored
    // variants they lie in fits the buffer, in one read: a stretch with a few
    // unselected variants in it is cheaper to read than a range each.
    uint64_t end = j + 1;
    while (end < request.variantCount && request.variants[end] >= request.variants[end - 1] &&
           (planeStart[uint64_t(request.variants[end]) + 1] - planeStart[v]) * slots <= capacity)
      ++end;
    const uint64_t last = uint64_t(request.variants[end - 1]) + 1;  // past the stretch
    readPlanes(planeStart[v] * slots, (planeStart[last] - planeStart[v]) * slots, packed.data());
    if (phased) readFlags(v * n, (last - v) * n, flags.data());
    for (uint64_t k = j; k < end; ++k) {
      const uint64_t stored = uint64_t(request.variants[k]);
      const VariantPiece piece{(planeStart[stored] - planeStart[v]) * slots,
                               slots,
                               (stored - v) * n,
                               0,
                               request.planes[stored],
                               request.alleleCounts[stored]};
      writer.Write(packed.data(), flags.data(), piece, sorted, 0, sorted ? selected : n,
                   ColumnOf(request, k), calls, phase);
    }
    j = end;
  }
}

}  // namespace korvane
