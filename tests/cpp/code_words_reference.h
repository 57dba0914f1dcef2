// The packed-code loops of code_words.h one sample at a time: what both builds must
// match. Built for the tests only.
#pragma once

#include <cstdint>

#include "pgen/code_words.h"

namespace korvane::words::reference {

void PackCodes(const uint8_t *codes, uint32_t sampleCount, uint64_t *words);
void CountCodes(const uint64_t *words, uint32_t sampleCount, uint32_t counts[4]);
DiffCounts CountDiffs(const uint64_t *words, const uint64_t *base, uint32_t sampleCount);
bool PackDosages(const int *column, uint32_t sampleCount, uint64_t *words);

}  // namespace korvane::words::reference
