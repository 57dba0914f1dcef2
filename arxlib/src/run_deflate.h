// A zlib stream writer for bytes that are mostly runs: sparse 2-bit genotype
// planes, flags, repeated values. It looks for no matches but repeats of the
// previous byte (deflate's distance 1) and writes one block with Huffman codes
// made for it, so it costs a small part of a general compressor's time and comes
// out as small or smaller where runs are most of the data. Any inflater reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace arx {

class RunDeflater {
 public:
  // out becomes the zlib stream of in[0 .. size) when it takes at most maxBytes;
  // false otherwise (the bytes are not runs enough), out then unspecified.
  bool Compress(const uint8_t *in, size_t size, size_t maxBytes, std::vector<uint8_t> &out);

  // Tokens: a literal byte 0-255, or kRepeat + n for n (3 to 258) repeats of the
  // previous byte.
  static constexpr int kRepeat = 256;
  static constexpr int kTokenKinds = kRepeat + 259;

 private:
  bool Tokenize(const uint8_t *in, size_t size, size_t maxBytes);

  std::vector<uint16_t> tokens_;  // reused: a chunk's tokens
  size_t tokenCount_ = 0;
  uint32_t tokenCounts_[kTokenKinds];
  // Each token's bits as written (its code, extra bits, distance code) and count.
  uint32_t tokenBits_[kTokenKinds];
  uint8_t tokenBitCount_[kTokenKinds];
};

// Code lengths, at most `limit` bits, of a Huffman code for symbols 0 .. n-1 of
// the given frequencies: a symbol of frequency 0 gets length 0, except that at
// least two symbols get a length, so that the code is always complete.
void HuffmanLengths(const uint32_t *frequencies, int n, int limit, uint8_t *lengths);

}  // namespace arx
