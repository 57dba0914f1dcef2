// The .pvar side of a join: a body scanned across read chunks gives every
// variant's allele count and the chromosome runs, damaged lines are refused
// naming the variant, and the joined file is the header and the bodies as they are.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "concat/pvar_join.h"
#include "host/failure.h"
#include "temp_path.h"

namespace {

// Binary mode keeps "\r\n" and "\n" as given on any platform. The stream is a temporary, so the
// file is flushed and closed when the statement ends, before a scan opens it.
void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Must stay an array: sizeof kHeader - 1 is used below as the header's length in bytes, which a
// pointer would not give.
const char kHeader[] = "##fileformat=PVARv1.0\n#CHROM\tPOS\tID\tREF\tALT\tINFO\n";
// Six fields a line, then the zero-based places of CHROM, POS, ID and ALT in kHeader. REF has no
// entry, since it adds one allele whatever it says.
const korvane::PvarColumns kColumns{6, 0, 1, 2, 4};

// More lines than one read chunk holds (4 MiB), so that lines straddle chunks;
// CRLF line ends and no newline after the last line.
TEST(PvarJoin, ScanCountsAllelesAndRunsAcrossChunks) {
  const std::string path = ProcessTempPath("scan") + ".pvar";
  std::string text = kHeader;
  const int lines = 150000;  // about 5 MiB
  for (int i = 0; i < lines; ++i) {
    // Runs of 100000, 49999 and 1 lines; the last shows that a run begun on the final line is
    // still closed.
    const char *chrom = i < 100000 ? "1" : i < 149999 ? "chr2" : "X";
    // One, three and no alternative alleles, which with the reference make counts of 2, 4 and 1.
    const char *alt = i % 3 == 0 ? "G" : i % 3 == 1 ? "G,T,CA" : ".";
    // The INFO padding of 0 to 16 characters varies the line length, so a chunk's end is not tied
    // to one place in a line.
    text += std::string(chrom) + "\t" + std::to_string(10 * i + 5) + "\tid" + std::to_string(i) +
            "\tA\t" + alt + "\tINFO=" + std::string(size_t(i % 17), 'x') +
            (i + 1 < lines ? "\r\n" : "");
  }
  WriteFile(path, text);
  const korvane::PvarScan scan = korvane::ScanPvarBody(path, 0, kColumns);
  EXPECT_EQ(scan.bodyOffset, sizeof kHeader - 1);
  ASSERT_EQ(scan.alleleCounts.size(), size_t(lines));
  // The first three lines cover the three ALT forms; the others are the two sides of a chromosome
  // change and the last line, which has no line end.
  for (int i : {0, 1, 2, 99999, 100000, lines - 1})
    EXPECT_EQ(scan.alleleCounts[size_t(i)], i % 3 == 0 ? 2 : i % 3 == 1 ? 4 : 1) << i;
  ASSERT_EQ(scan.runs.size(), 3u);
  const struct {
    const char *chrom;
    // Variant numbers from 0, both ends included, so X runs from 149999 to 149999.
    uint64_t first, last;
  } expected[] = {{"1", 0, 99999}, {"chr2", 100000, 149998}, {"X", 149999, 149999}};
  for (size_t r = 0; r < 3; ++r) {
    const korvane::PvarRun &run = scan.runs[r];
    EXPECT_EQ(run.chrom, expected[r].chrom);
    EXPECT_EQ(run.first, expected[r].first);
    EXPECT_EQ(run.last, expected[r].last);
    // The position written for line i was 10 * i + 5, so the run's ends can be worked out from its
    // variant numbers: chr2 starts at 1000005.
    EXPECT_EQ(run.firstPos, int64_t(10 * run.first + 5));
    EXPECT_EQ(run.lastPos, int64_t(10 * run.last + 5));
    EXPECT_EQ(run.firstId, "id" + std::to_string(run.first));
    EXPECT_EQ(run.lastId, "id" + std::to_string(run.last));
  }
  std::remove(path.c_str());
}

TEST(PvarJoin, DamagedLinesAreRefusedNamingTheVariant) {
  const std::string path = ProcessTempPath("damaged") + ".pvar";
  const std::string good = "1\t10\ta\tA\tG\t.\n";
  const struct {
    const char *line;
    const char *says;
  } cases[] = {
      {"1\t20\tb\tA\tG\n", "has 5 fields; its header names 6"},
      {"1\t20\tb\tA\tG\t.\textra\n", "has 7 fields"},
      {"\n", "has 0 fields"},
      {"1\t2x0\tb\tA\tG\t.\n", "has the position '2x0'"},
      {"1\t-20\tb\tA\tG\t.\n", "has the position '-20'"},
      {"1\t\tb\tA\tG\t.\n", "has the position ''"},
  };
  for (const auto &c : cases) {
    // A good line goes before and after the damaged one. The message counts variants from 1, so
    // the damaged line is variant 2, and the scan must stop there although the next line is sound.
    WriteFile(path, kHeader + good + c.line + good);
    try {
      korvane::ScanPvarBody(path, 0, kColumns);
      // ADD_FAILURE records the miss and lets the remaining cases run, where FAIL would leave the
      // test.
      ADD_FAILURE() << "accepted " << c.line;
    } catch (const korvane::Failure &failure) {
      EXPECT_EQ(failure.kind(), korvane::FailureKind::kDamagedSource);
      const std::string message = failure.what();
      EXPECT_NE(message.find("Variant 2 of '" + path + "'"), std::string::npos) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
  }
  std::remove(path.c_str());
}

// The body starts past the '#' lines, CRLF header lines too.
TEST(PvarJoin, BodyStartsPastTheHeaderLines) {
  const std::string path = ProcessTempPath("crlf") + ".pvar";
  const std::string header = "##a=1\r\n#CHROM\tPOS\tID\tREF\tALT\tINFO\r\n";
  WriteFile(path, header + "1\t10\ta\tA\tG\t.\r\n");
  // The first header line, "##a=1\r\n", is 7 bytes, so the second scan starts at the #CHROM line.
  // The body offset is the same for both, as it counts from the start of the file and not from
  // where the scan began.
  for (uint64_t from : {uint64_t(0), uint64_t(7)}) {
    const korvane::PvarScan scan = korvane::ScanPvarBody(path, from, kColumns);
    EXPECT_EQ(scan.bodyOffset, header.size());
    EXPECT_EQ(scan.alleleCounts, std::vector<int32_t>{2});
  }
  // A file with a header and no variants is accepted: the body starts at the end of the file, and
  // there are no counts and no runs.
  WriteFile(path, header);
  const korvane::PvarScan empty = korvane::ScanPvarBody(path, 0, kColumns);
  EXPECT_EQ(empty.bodyOffset, header.size());
  EXPECT_TRUE(empty.alleleCounts.empty() && empty.runs.empty());
  std::remove(path.c_str());
}

TEST(PvarJoin, JoinedFileIsTheHeaderAndTheBodiesAsTheyAre) {
  const std::string a = ProcessTempPath("a") + ".pvar", b = ProcessTempPath("b") + ".pvar",
                    out = ProcessTempPath("joined") + ".pvar";
  WriteFile(a, std::string(kHeader) + "1\t10\ta\tA\tG\t.\n");
  WriteFile(b, std::string(kHeader) + "2\t5\tb\tA\tG\tX=1\r\n2\t6\tc\tC\t.\t.");  // no last newline
  // Each source comes with the offset where its body starts, so its own header is left behind. The
  // CRLF inside b is kept, and the newline missing at its end is added.
  korvane::WriteJoinedPvar("#H\n", {{a, sizeof kHeader - 1}, {b, sizeof kHeader - 1}}, out, "x.pvar");
  EXPECT_EQ(ReadFile(out), "#H\n1\t10\ta\tA\tG\t.\n2\t5\tb\tA\tG\tX=1\r\n2\t6\tc\tC\t.\t.\n");
  try {
    korvane::WriteJoinedPvar("#H\n", {{a + ".absent", 0}}, out, "x.pvar");
    ADD_FAILURE() << "joined a missing file";
  } catch (const korvane::Failure &failure) {
    // A source that cannot be opened is a file system failure, a different kind from the damaged
    // source of a bad line.
    EXPECT_EQ(failure.kind(), korvane::FailureKind::kFileSystem);
  }
  for (const std::string &path : {a, b, out}) std::remove(path.c_str());
}

}  // namespace
