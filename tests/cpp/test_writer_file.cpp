// The writer's file at open: the zero header already on disk, a name that does not
// depend on the working directory, and the system's reason kept for a failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "pgen/pgen_writer.h"

namespace {

std::vector<unsigned char> FileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

std::string TempDir() {
  char pattern[] = "/tmp/korvane-writer-XXXXXX";
  const char *dir = mkdtemp(pattern);
  return dir == nullptr ? std::string() : std::string(dir);
}

}  // namespace

TEST(PgenWriterFile, ZeroHeaderIsOnDiskOnceOpen) {
  const std::string path = TempDir() + "/open.pgen";
  korvane::PgenWriter w;
  korvane::OpenPgenWriter(w, path.c_str(), 1000, 65537, false, 2);
  // Read while the stream is still open: nothing may wait in its buffer.
  EXPECT_EQ(FileBytes(path), std::vector<unsigned char>(w.headerSize, 0));
  korvane::AbandonPgenWriter(w);
}

TEST(PgenWriterFile, RelativeNameIsMadeAbsolute) {
  const std::string dir = TempDir();
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  korvane::PgenWriter w;
  korvane::OpenPgenWriter(w, "rel.pgen", 1, 1, false, 2);
  ASSERT_EQ(chdir(before), 0);
  EXPECT_EQ(w.fileName, dir + "/rel.pgen");
  korvane::AbandonPgenWriter(w);  // from another directory, the writer's own file goes
  EXPECT_EQ(std::fopen((dir + "/rel.pgen").c_str(), "rb"), nullptr);
}

TEST(PgenWriterFile, FailureKeepsTheSystemsReason) {
  korvane::PgenWriter w;
  korvane::lastWriterErrno = 0;
  const std::string path = TempDir() + "/missing/a.pgen";
  try {
    korvane::OpenPgenWriter(w, path.c_str(), 1, 1, false, 2);
    ADD_FAILURE();
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), "Fail to create '" + path + "'.");
  }
  EXPECT_EQ(korvane::lastWriterErrno, ENOENT);
}

TEST(PgenWriterFile, FullDeviceFailsAtOpen) {
  // The flush after the zero header meets the full device before Open returns.
  korvane::PgenWriter w;
  korvane::lastWriterErrno = 0;
  try {
    korvane::OpenPgenWriter(w, "/dev/full", 1, 1, false, 2);
    ADD_FAILURE();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Fail to write the PGEN file.");
  }
  EXPECT_EQ(korvane::lastWriterErrno, ENOSPC);
}
