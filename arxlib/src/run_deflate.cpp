/*
 * Compresses a buffer of mostly runs into a zlib stream of one dynamic Huffman block. Compress has
 * Tokenize split the input into runs, which fills tokens_ and tokenCounts_; the counts give the
 * Huffman lengths and codes, and these give each token's bits and the exact stream size before any
 * output. BitWriter then packs the header, code lengths and tokens, and the Adler-32 of the input
 * comes last. Each call overwrites the token members, so one RunDeflater must not serve two calls
 * at once.
 */
#include "run_deflate.h"

#include <zlib.h>
#ifdef ARX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

namespace arx {
namespace {

constexpr int kLiteralLengthCodes = 286;  // 0-255 bytes, 256 end of block, 257-285 lengths
constexpr int kEndOfBlock = 256;
constexpr int kMostRepeat = 258;
constexpr int kCodeLengthCodes = 19;
// The order in which a block header gives the lengths of the code length code.
constexpr uint8_t kCodeLengthOrder[kCodeLengthCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

// For each repeat length 3 to 258: its length code and the extra bits after it.
struct LengthCodes {
  uint16_t symbol[kMostRepeat + 1];
  uint8_t extraBits[kMostRepeat + 1];
  uint8_t extraValue[kMostRepeat + 1];
  LengthCodes() {
    static const uint16_t base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const uint8_t extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    int code = 0;
    // code moves to the last base not above n: n = 14 stops at base 13, giving symbol 266 with 1
    // extra bit of value 1. 258 has its own code without extra bits, so 257 ends the range of base
    // 227, with extra value 30.
    for (int n = 3; n <= kMostRepeat; ++n) {
      while (code + 1 < 29 && base[code + 1] <= n) ++code;
      symbol[n] = uint16_t(257 + code);
      extraBits[n] = extra[code];
      extraValue[n] = uint8_t(n - base[code]);
    }
  }
};

const LengthCodes &Lengths() {
  static const LengthCodes codes;
  return codes;
}

// Bit k set where byte p + k differs from the byte before it, for k from 0 to 63
// (p at least 1).
uint64_t ChangeMask(const uint8_t *p) {
#if defined(__SSE2__)
  // Loading from p and from p - 1 sets each byte against the one before it. The compare marks
  // equal bytes, hence the inversion at the end. Bytes p - 1 to p + 63 must be readable.
  uint64_t same = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k - 1));
    same |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(here, before)))) << (16 * k);
  }
  return ~same;
#else
  uint64_t changed = 0;
  for (int k = 0; k < 64; ++k) changed |= uint64_t(p[k] != p[k - 1]) << k;
  return changed;
#endif
}

// Huffman codes go out top bit first while BitWriter sends the low bit first, so 110 in 3 bits
// becomes 011.
uint16_t Reversed(uint16_t code, int bits) {
  uint16_t out = 0;
  for (int i = 0; i < bits; ++i, code >>= 1) out = uint16_t((out << 1) | (code & 1));
  return out;
}

// Canonical codes of the given lengths, bit-reversed as deflate sends them.
void CanonicalCodes(const uint8_t *lengths, int n, uint16_t *codes) {
  uint16_t count[16] = {0}, next[16] = {0};
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  // Symbols without a code must not shift the first codes. Lengths {2, 1, 0, 2} give next[1] = 0
  // and next[2] = 2, so symbols 1, 0 and 3 get 0, 10 and 11 before reversal.
  count[0] = 0;
  uint16_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = uint16_t((code + count[bits - 1]) << 1);
    next[bits] = code;
  }
  for (int s = 0; s < n; ++s)
    codes[s] = lengths[s] ? Reversed(next[lengths[s]]++, lengths[s]) : 0;
}

// Bits written least significant first, as deflate packs them.
class BitWriter {
 public:
  explicit BitWriter(uint8_t *out) : out_(out) {}
  // At most 31 bits wait between calls, so a count up to 32 fits in pending_. Any bit set above
  // count would corrupt what follows.
  void Put(uint32_t bits, int count) {
    pending_ |= uint64_t(bits) << pendingCount_;
    pendingCount_ += count;
    if (pendingCount_ >= 32) {
      for (int i = 0; i < 4; ++i) *out_++ = uint8_t(pending_ >> (8 * i));
      pending_ >>= 32;
      pendingCount_ -= 32;
    }
  }
  uint8_t *Flush() {
    for (; pendingCount_ > 0; pendingCount_ -= 8, pending_ >>= 8) *out_++ = uint8_t(pending_);
    pendingCount_ = 0;
    return out_;
  }

 private:
  uint8_t *out_;
  uint64_t pending_ = 0;
  int pendingCount_ = 0;
};

uint32_t Adler32(const uint8_t *in, size_t size) {
#ifdef ARX_HAVE_LIBDEFLATE
  return libdeflate_adler32(1, in, size);
#else
  uLong sum = adler32(0L, Z_NULL, 0);
  for (size_t done = 0; done < size;) {
    // zlib's length argument is a uInt, so a large input goes in pieces of at most 1 GiB.
    const size_t piece = std::min<size_t>(size - done, size_t(1) << 30);
    sum = adler32(sum, in + done, uInt(piece));
    done += piece;
  }
  return uint32_t(sum);
#endif
}

}  // namespace

// Joins the two lightest nodes until one root is left; a symbol's length is its leaf's depth. When
// that exceeds limit, halving the frequencies evens them out towards 1 and so flattens the tree.
// This ends only if limit has room for n equal symbols (286 need 9 bits). n may be at most 320.
void HuffmanLengths(const uint32_t *frequencies, int n, int limit, uint8_t *lengths) {
  constexpr int kMostSymbols = 320;
  uint32_t frequency[kMostSymbols];
  int used = 0;
  for (int s = 0; s < n; ++s) {
    frequency[s] = frequencies[s];
    used += frequency[s] != 0;
  }
  for (int s = 0; s < n && used < 2; ++s) {
    if (frequency[s] == 0) {
      frequency[s] = 1;
      ++used;
    }
  }
  int leaf[kMostSymbols];
  uint64_t weight[2 * kMostSymbols];
  int parent[2 * kMostSymbols];
  uint8_t depth[2 * kMostSymbols];
  for (;;) {
    int leaves = 0;
    for (int s = 0; s < n; ++s)
      if (frequency[s] != 0) leaf[leaves++] = s;
    std::sort(leaf, leaf + leaves, [&](int a, int b) {
      return frequency[a] != frequency[b] ? frequency[a] < frequency[b] : a < b;
    });
    if (leaves < 2) {  // n is 1
      std::fill(lengths, lengths + n, uint8_t(1));
      return;
    }
    for (int k = 0; k < leaves; ++k) weight[k] = frequency[leaf[k]];
    // Two queues: the sorted leaves, and the joined nodes, made in order of weight.
    int nextLeaf = 0, nextJoined = leaves, made = leaves;
    // On equal weights the leaf goes first, which keeps the tree shallower. When nextJoined equals
    // made the joined queue is empty and its weight not yet set, so that test comes first.
    auto take = [&] {
      if (nextLeaf < leaves && (nextJoined == made || weight[nextLeaf] <= weight[nextJoined]))
        return nextLeaf++;
      return nextJoined++;
    };
    while (made < 2 * leaves - 1) {
      const int a = take(), b = take();
      weight[made] = weight[a] + weight[b];
      parent[a] = parent[b] = made;
      ++made;
    }
    const int root = made - 1;
    depth[root] = 0;
    int deepest = 0;
    // A parent is made after its children and has a higher index, so going down from the root
    // finds its depth already set.
    for (int k = root - 1; k >= 0; --k) {
      depth[k] = uint8_t(depth[parent[k]] + 1);
      deepest = std::max<int>(deepest, depth[k]);
    }
    if (deepest <= limit) {
      std::fill(lengths, lengths + n, uint8_t(0));
      for (int k = 0; k < leaves; ++k) lengths[leaf[k]] = depth[k];
      return;
    }
    // Too deep: flatten the frequencies (none becomes 0) and build again.
    for (int s = 0; s < n; ++s)
      if (frequency[s] != 0) frequency[s] = (frequency[s] + 1) / 2;
  }
}

bool RunDeflater::Tokenize(const uint8_t *in, size_t size, size_t maxBytes) {
  // Each byte yields at most one token, so size entries are enough.
  if (tokens_.size() < size) tokens_.resize(size);
  std::fill(tokenCounts_, tokenCounts_ + kTokenKinds, 0u);
  uint16_t *token = tokens_.data();
  // The bytes from `start` to `end` all equal in[start]: a literal, then repeats.
  auto run = [&](size_t start, size_t end) {
    const uint8_t byte = in[start];
    *token++ = byte;
    ++tokenCounts_[byte];
    size_t left = end - start - 1;
    // Deflate has no repeat below 3, so a rest of 1 or 2 goes out as literals. 262 equal bytes
    // become a literal and repeats of 258 and 3; 260 become a literal, a repeat of 258 and another
    // literal.
    for (; left >= 3; left -= std::min<size_t>(left, kMostRepeat)) {
      const size_t repeat = std::min<size_t>(left, kMostRepeat);
      *token++ = uint16_t(kRepeat + repeat);
      ++tokenCounts_[kRepeat + repeat];
    }
    tokenCounts_[byte] += uint32_t(left);
    for (; left > 0; --left) *token++ = byte;
  };
  // A chunk whose first 32nd already takes more tokens than its budget allows at
  // a few bits each is not runs: give up early rather than at the end.
  const size_t checkAt = size / 32;
  bool checked = false;
  size_t start = 0, p = 1;
  for (; p + 64 <= size; p += 64) {
    for (uint64_t changes = ChangeMask(in + p); changes != 0; changes &= changes - 1) {
      const size_t change = p + size_t(__builtin_ctzll(changes));
      run(start, change);
      start = change;
    }
    if (!checked && p >= checkAt) {
      checked = true;
      const double tokens = double(token - tokens_.data());
      // Counting 4 bits a token, this gives up at over twice the budget's share for the bytes so
      // far. With size 65536 and maxBytes 16384 the check comes at p = 2049 and refuses more than
      // 2049 tokens.
      if (tokens * 4 > 16.0 * double(maxBytes) * double(p) / double(size)) return false;
    }
  }
  for (; p < size; ++p) {
    if (in[p] != in[p - 1]) {
      run(start, p);
      start = p;
    }
  }
  // No change marks the end of the last run. run reads in[start], so size must be at least 1;
  // Compress turns empty input away first.
  run(start, size);
  tokenCount_ = size_t(token - tokens_.data());
  return true;
}

bool RunDeflater::Compress(const uint8_t *in, size_t size, size_t maxBytes,
                           std::vector<uint8_t> &out) {
  if (size == 0 || !Tokenize(in, size, maxBytes)) return false;
  const LengthCodes &lengthCodes = Lengths();

  uint32_t literalFrequency[kLiteralLengthCodes] = {0};
  for (int b = 0; b < 256; ++b) literalFrequency[b] = tokenCounts_[b];
  literalFrequency[kEndOfBlock] = 1;
  for (int n = 3; n <= kMostRepeat; ++n)
    literalFrequency[lengthCodes.symbol[n]] += tokenCounts_[kRepeat + n];
  uint8_t codeLengths[kLiteralLengthCodes + 2];
  HuffmanLengths(literalFrequency, kLiteralLengthCodes, 15, codeLengths);
  int literalCodes = kLiteralLengthCodes;
  while (literalCodes > 257 && codeLengths[literalCodes - 1] == 0) --literalCodes;
  uint16_t literalCode[kLiteralLengthCodes];
  CanonicalCodes(codeLengths, kLiteralLengthCodes, literalCode);
  // Two distance codes of 1 bit, only the first (distance 1) used: a complete
  // code, which every inflater takes.
  const int distanceCodes = 2;
  // The header codes literal and distance lengths as one sequence, so these follow the last
  // literal length sent. They can overwrite entries of unused symbols, so literalCode has to be
  // made before this.
  codeLengths[literalCodes] = 1;
  codeLengths[literalCodes + 1] = 1;

  // The code lengths, run-length coded with symbols 16 (repeat the last 3-6
  // times), 17 (3-10 zeros) and 18 (11-138 zeros).
  const int lengthCount = literalCodes + distanceCodes;
  uint8_t lengthSymbol[kLiteralLengthCodes + 2], lengthExtra[kLiteralLengthCodes + 2];
  int lengthSymbols = 0;
  uint32_t lengthSymbolFrequency[kCodeLengthCodes] = {0};
  auto emit = [&](int symbol, int extra) {
    lengthSymbol[lengthSymbols] = uint8_t(symbol);
    lengthExtra[lengthSymbols++] = uint8_t(extra);
    ++lengthSymbolFrequency[symbol];
  };
  // Symbol 16 copies the length before it, so a nonzero length first goes out as itself: 9 equal
  // ones become the length, 16 for 6 more (extra 3) and two plain ones. 150 zeros become 18 for
  // 138 (extra 127) and 18 for 12 (extra 1).
  for (int k = 0; k < lengthCount;) {
    const uint8_t length = codeLengths[k];
    int run = 1;
    while (k + run < lengthCount && codeLengths[k + run] == length) ++run;
    k += run;
    if (length == 0) {
      for (; run >= 11; run -= std::min(run, 138)) emit(18, std::min(run, 138) - 11);
      if (run >= 3) {
        emit(17, run - 3);
        run = 0;
      }
    } else {
      emit(length, 0);
      for (--run; run >= 3; run -= std::min(run, 6)) emit(16, std::min(run, 6) - 3);
    }
    for (; run > 0; --run) emit(length, 0);
  }
  static const uint8_t kLengthSymbolExtraBits[kCodeLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                   0, 0, 0, 0, 0, 0, 2, 3, 7};
  uint8_t lengthCodeLengths[kCodeLengthCodes];
  HuffmanLengths(lengthSymbolFrequency, kCodeLengthCodes, 7, lengthCodeLengths);
  uint16_t lengthCode[kCodeLengthCodes];
  CanonicalCodes(lengthCodeLengths, kCodeLengthCodes, lengthCode);
  int lengthCodesSent = kCodeLengthCodes;
  // The header field holds this number less 4, so at least 4 lengths are sent.
  while (lengthCodesSent > 4 && lengthCodeLengths[kCodeLengthOrder[lengthCodesSent - 1]] == 0)
    --lengthCodesSent;

  // Every token's bits, and the stream's size before a bit is written.
  uint64_t bits = 3 + 5 + 5 + 4 + 3 * uint64_t(lengthCodesSent) + codeLengths[kEndOfBlock];
  for (int k = 0; k < lengthSymbols; ++k)
    bits += lengthCodeLengths[lengthSymbol[k]] + kLengthSymbolExtraBits[lengthSymbol[k]];
  for (int b = 0; b < 256; ++b) {
    tokenBits_[b] = literalCode[b];
    tokenBitCount_[b] = codeLengths[b];
    bits += uint64_t(tokenCounts_[b]) * codeLengths[b];
  }
  for (int n = 3; n <= kMostRepeat; ++n) {
    // From literalCodes on, length may be one of the distance lengths stored there. Those repeats
    // have a count of 0, so neither the total nor the stream uses them.
    const int symbol = lengthCodes.symbol[n], length = codeLengths[symbol];
    const int extra = lengthCodes.extraBits[n];
    // The length code, its extra bits, then distance code 0 (a single 0 bit).
    tokenBits_[kRepeat + n] = uint32_t(literalCode[symbol]) |
                              (uint32_t(lengthCodes.extraValue[n]) << length);
    // The distance bit is 0 and only adds to the count. If symbol 266 has a 7-bit code, a repeat
    // of 14 takes 7 + 1 + 1 = 9 bits.
    tokenBitCount_[kRepeat + n] = uint8_t(length + extra + 1);
    bits += uint64_t(tokenCounts_[kRepeat + n]) * uint64_t(length + extra + 1);
  }
  // The 2 header bytes, the block rounded up to whole bytes and the 4 checksum bytes. A stream
  // over maxBytes is refused before out is touched.
  const size_t streamBytes = 2 + size_t((bits + 7) / 8) + 4;
  if (streamBytes > maxBytes) return false;

  out.resize(streamBytes + 8);  // the writer stores 4 bytes at a time
  out[0] = 0x78;  // deflate, 32 KiB window
  // The two header bytes as one big-endian number must divide by 31: 0x7801 is 30721 = 31 * 991.
  out[1] = 0x01;  // no dictionary, fastest; the header's check bits
  BitWriter writer(out.data() + 2);
  writer.Put(1 | (2 << 1), 3);  // the last block, dynamic Huffman codes
  writer.Put(uint32_t(literalCodes - 257), 5);
  writer.Put(uint32_t(distanceCodes - 1), 5);
  writer.Put(uint32_t(lengthCodesSent - 4), 4);
  for (int k = 0; k < lengthCodesSent; ++k) writer.Put(lengthCodeLengths[kCodeLengthOrder[k]], 3);
  for (int k = 0; k < lengthSymbols; ++k) {
    const int symbol = lengthSymbol[k];
    writer.Put(lengthCode[symbol], lengthCodeLengths[symbol]);
    if (kLengthSymbolExtraBits[symbol]) writer.Put(lengthExtra[k], kLengthSymbolExtraBits[symbol]);
  }
  for (size_t k = 0; k < tokenCount_; ++k) {
    const uint16_t token = tokens_[k];
    writer.Put(tokenBits_[token], tokenBitCount_[token]);
  }
  writer.Put(literalCode[kEndOfBlock], codeLengths[kEndOfBlock]);
  uint8_t *end = writer.Flush();
  const uint32_t check = Adler32(in, size);
  // zlib stores the checksum most significant byte first, unlike the bits of the block.
  for (int i = 3; i >= 0; --i) *end++ = uint8_t(check >> (8 * i));
  // Drops the writer's spare room. A length other than the one computed beforehand counts as
  // failure.
  out.resize(size_t(end - out.data()));
  return out.size() == streamBytes;
}

}  // namespace arx
