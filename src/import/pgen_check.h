// Cheap structure checks of a .pgen file before a reader trusts it: the magic
// bytes, the storage mode, the counts in the header, and that the variant index
// (block offsets and record lengths) adds up to the file's size. Reads the header
// and the index only, one block of 65536 variants at a time.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

// What is wrong with the file at `path`, as a phrase to follow "'x.pgen' ..."
// ("is truncated: ..."), or an empty string when every check passes.
// `variantCount` and `sampleCount` are the counts its .pvar and .psam list;
// `alleleCounts`, when not null, holds the .pvar's allele count of each of the
// `variantCount` variants. Record types are checked against them: a reserved
// main-track form, a multiallelic track on a variant of fewer than 3 alleles,
// a first record compressed against a previous one, and the length of a record
// that is only a 2-bit array.
std::string CheckPgenStructure(const std::string &path, uint64_t variantCount,
                               uint64_t sampleCount, const int32_t *alleleCounts = nullptr);

}  // namespace korvane
