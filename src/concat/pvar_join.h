// The .pvar side of joining filesets, on the text as it is: one pass over each
// input's body gives what the join checks (the allele count of every variant, the
// runs of each chromosome with their first and last positions and IDs) without
// building a table, and the joined .pvar is the shared header followed by the
// bodies byte for byte. Plain C++, no R headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// 0-based fields of a body line of `fields` tab-separated fields; `id` may be
// kNoPvarColumn.
constexpr unsigned kNoPvarColumn = ~0u;
struct PvarColumns {
  unsigned fields = 0;
  unsigned chrom = 0, pos = 1, id = 2, alt = 4;
};

// Consecutive lines of one chromosome (lines counted from 0).
struct PvarRun {
  std::string chrom;
  uint64_t first = 0, last = 0;
  int64_t firstPos = 0, lastPos = 0;
  std::string firstId, lastId;
};

struct PvarScan {
  std::vector<int32_t> alleleCounts;  // 1 for ALT ".", else 2 + its commas
  std::vector<PvarRun> runs;
  uint64_t bodyOffset = 0;  // where the body starts: past the lines that start with '#'
};

// Scans the body of `path` that follows the '#' lines from byte `offset` on (byte
// counts of lines read as text may miss their CRs). Throws Failure: kDamagedSource naming the
// file and line for a line without the header's number of fields or with a
// position that is not a whole number, kFileSystem where the file cannot be read.
PvarScan ScanPvarBody(const std::string &path, uint64_t offset, const PvarColumns &columns);

// Field `field` (0-based, tab-separated) of body line `line` (from 0) of `path`,
// the body starting at byte `bodyOffset`; empty where the file has no such line
// or field, or cannot be read. For messages: it reads the body up to that line.
std::string PvarFieldOfLine(const std::string &path, uint64_t bodyOffset, uint64_t line,
                            unsigned field);

struct PvarBody {
  std::string path;
  uint64_t offset = 0;
};

// Writes `header` and then each body (a missing last newline added) to
// `partPath`, named `targetPath` in messages; throws Failure(kFileSystem).
void WriteJoinedPvar(const std::string &header, const std::vector<PvarBody> &bodies,
                     const std::string &partPath, const std::string &targetPath);

}  // namespace korvane
