// Joining .pgen files that hold the same samples and follow each other in variant
// order into one .pgen. Records are copied byte for byte; only a record stored
// against an earlier one (main-track form 2 or 3) whose base is no longer the
// latest base before it in its block of the joined file (it now starts a block,
// or the block boundaries moved past its base) is re-encoded, its main track as
// a plain 2-bit array, its other tracks copied. The index is rebuilt: record
// types, the record-length width, 4-bit or 8-bit types and the reference flags.
// Every input record is decoded and checked by the reader on the way, so a
// damaged input is refused. Plain C++, no R headers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvane {

struct ConcatSource {
  std::string path;                   // the .pgen
  std::vector<int32_t> alleleCounts;  // per variant, from its variant table
  // The ID of a variant (from 0), for the message of a damaged record; may be empty.
  std::function<std::string(uint32_t)> namer;
};

struct ConcatCounts {
  uint64_t variants = 0;
  uint64_t reencoded = 0;  // records of form 2/3 written as plain records
};

// Writes the joined file to `partPath` (named `targetPath` in messages). `step`
// is called with the number of variants done since its last call (it may throw,
// for an interrupt). Throws Failure: kDamagedSource for a damaged input, kInput
// for inputs with different sample counts or too many variants together,
// kFileSystem for a failed write.
ConcatCounts ConcatenatePgen(const std::vector<ConcatSource> &sources, uint32_t sampleCount,
                             const std::string &partPath, const std::string &targetPath,
                             const std::function<void(uint32_t)> &step);

}  // namespace korvane
