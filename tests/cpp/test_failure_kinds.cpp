// The kind each failure of the writer carries, which the R boundary turns into the
// class of its condition: the caller's counts and calls, a file operation the
// system refused (with errno), a broken file; the message text stays the writer's.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/failure.h"
#include "pgen/pgen_writer.h"
#include "pgen/variant_record.h"

namespace {

struct Caught {
  korvane::FailureKind kind;
  int systemErrno;
  std::string message;
};

// Runs the work and copies what the failure carried, so the checks can follow outside the catch
// block. An exception of another type is not caught here and fails the test by itself.
template <class Work>
Caught KindOf(Work &&work) {
  try {
    work();
  } catch (const korvane::Failure &e) {
    return {e.kind(), e.systemErrno(), e.what()};
  }
  // ADD_FAILURE does not end the test, so a placeholder goes back. Its kInput could satisfy a
  // caller's check of the kind, but the test has already failed.
  ADD_FAILURE() << "no korvane::Failure thrown";
  return {korvane::FailureKind::kInput, -1, ""};
}

// mkdtemp fills in the pattern in place, hence the writable array, and makes a new directory on
// each call. Directories inside name are not created.
std::string TempPath(const char *name) {
  char pattern[] = "/tmp/korvane-kinds-XXXXXX";
  const char *dir = mkdtemp(pattern);
  return std::string(dir == nullptr ? "/tmp" : dir) + "/" + name;
}

}  // namespace

TEST(FailureKinds, RefusedCountsAreInput) {
  korvane::PgenWriter w;
  const Caught noSample = KindOf([&] { korvane::OpenPgenWriter(w, "/dev/null", 0, 1, false, 2); });
  EXPECT_EQ(noSample.kind, korvane::FailureKind::kInput);
  EXPECT_EQ(noSample.message, "No sample.");
  const Caught alleles = KindOf([&] { korvane::ComputePgenLayout(1, 1, false, 256); });
  EXPECT_EQ(alleles.kind, korvane::FailureKind::kInput);
}

TEST(FailureKinds, FileFailuresCarryTheSystemsReason) {
  korvane::PgenWriter missing;
  // The directory "none" does not exist, so creating the file must fail with ENOENT.
  const std::string path = TempPath("none/a.pgen");
  const Caught create =
      KindOf([&] { korvane::OpenPgenWriter(missing, path.c_str(), 1, 1, false, 2); });
  EXPECT_EQ(create.kind, korvane::FailureKind::kFileSystem);
  EXPECT_EQ(create.systemErrno, ENOENT);
  EXPECT_EQ(create.message, "Fail to create '" + path + "'.");

  korvane::PgenWriter full;
  // /dev/full opens normally and refuses each write with ENOSPC, so the failure has to surface
  // before OpenPgenWriter returns.
  const Caught write = KindOf([&] { korvane::OpenPgenWriter(full, "/dev/full", 1, 1, false, 2); });
  EXPECT_EQ(write.kind, korvane::FailureKind::kFileSystem);
  EXPECT_EQ(write.systemErrno, ENOSPC);
}

TEST(FailureKinds, BadCallsAndOrderAreInput) {
  korvane::PgenWriter w;
  const std::string path = TempPath("calls.pgen");
  korvane::OpenPgenWriter(w, path.c_str(), 2, 1, false, 2);
  const std::vector<uint8_t> calls = {0, 5, 0, 0};  // allele 5 of a biallelic variant
  const int two = 2;
  try {
    w.WriteBlock(calls.data(), nullptr, &two, 1, false);
    ADD_FAILURE();
  } catch (const korvane::InvalidAlleleIndex &e) {
    EXPECT_EQ(e.kind(), korvane::FailureKind::kInput);
    EXPECT_STREQ(e.what(), korvane::kInvalidAlleleMessage);
  }
  // One variant was declared and the refused block must not count as written, so finishing finds 0
  // of 1.
  const Caught fewer = KindOf([&] { korvane::FinishPgenWriter(w); });
  EXPECT_EQ(fewer.kind, korvane::FailureKind::kInput);
  EXPECT_EQ(fewer.message, "Fewer variants than expected.");
  korvane::AbandonPgenWriter(w);
}
