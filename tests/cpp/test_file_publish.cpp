// Publishing files: renames that refuse to replace, the temporary names a later
// run reads its owner from, and a fileset replacement rolled back from every
// state a kill can leave it in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/failure.h"
#include "host/file_publish.h"

namespace {

using korvane::FailureKind;
using korvane::FilesetFile;

// A file that cannot be opened reads as "<missing>", while an empty one reads as "", because
// reading through rdbuf leaves the state of the input stream alone.
std::string Read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return in ? text.str() : "<missing>";
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next call looks at it. Existing content is truncated.
void Write(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// lstat does not follow links, so a dangling link counts as existing.
bool Exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// A fresh directory of this test process.
class PublishTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvane_publish_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  // The three files of prefix x: old ones at the final names, new ones at
  // temporary names.
  std::vector<FilesetFile> OldAndNew() {
    // One stem serves all three files, so for .pgen the entry is stem.pgen.part, x.pgen and
    // stem.pgen.old. The .old name is only reserved here; no file is written under it.
    const std::string stem = korvane::TemporaryStem("x");
    std::vector<FilesetFile> files;
    for (const char *ext : {".pgen", ".pvar", ".psam"}) {
      files.push_back({stem + ext + ".part", std::string("x") + ext, stem + ext + ".old"});
      Write(Path(files.back().final), std::string("old") + ext);
      Write(Path(files.back().part), std::string("new") + ext);
    }
    return files;
  }

  // Checks the content of the three final files, then only the number of directory entries, not
  // their names. With the three known to exist, a count of three leaves no room for a leftover. ls
  // -A also lists dot files, so a forgotten journal or temporary file is counted.
  void ExpectOnly(const std::vector<std::string> &names, const std::string &generation) {
    int count = 0;
    for (const char *ext : {".pgen", ".pvar", ".psam"})
      EXPECT_EQ(Read(Path(std::string("x") + ext)), generation + ext);
    std::string listing;
    const std::string command = "ls -A '" + dir_ + "'";
    FILE *ls = popen(command.c_str(), "r");
    char line[4096];
    while (fgets(line, sizeof line, ls)) {
      ++count;
      listing += line;
    }
    pclose(ls);
    EXPECT_EQ(count, static_cast<int>(names.size())) << listing;
  }

  std::string dir_;
};

TEST(TemporaryNames, CarryTheirProcessAndHost) {
  long pid = 0;
  std::string host;
  const std::string stem = korvane::TemporaryStem("my.set-1");
  ASSERT_TRUE(korvane::TemporaryOwner(stem + ".pgen.part", "my.set-1", &pid, &host));
  EXPECT_EQ(pid, static_cast<long>(getpid()));
  EXPECT_EQ(host, korvane::HostName());
  // The host contains both '-' and '.', which also separate the parts of the name, so cutting at
  // the first '-' after '@' would give "node" instead of the full host.
  ASSERT_TRUE(korvane::TemporaryOwner(".x.korvane-12@node-7.lab.org-0123456789abcdef.psam.old",
                                      "x", &pid, &host));
  EXPECT_EQ(pid, 12);
  EXPECT_EQ(host, "node-7.lab.org");
  // Refused in turn: another prefix, the journal, a name without a .part or .old ending, a 'g'
  // among the hex digits, an empty process number, one with a letter in it, and prefix xy when x
  // is asked for.
  for (const std::string &name : {stem + ".pgen.part", std::string(".x.korvane-journal"),
                                  std::string(".x.korvane-12@h-0123456789abcdef.pgen"),
                                  std::string(".x.korvane-12@h-0123456789abcdeg.part"),
                                  std::string(".x.korvane-@h-0123456789abcdef.part"),
                                  std::string(".x.korvane-1x@h-0123456789abcdef.part"),
                                  std::string(".xy.korvane-12@h-0123456789abcdef.part")})
    EXPECT_FALSE(korvane::TemporaryOwner(name, "x", &pid, &host)) << name;
  // The same process and prefix must still give different stems, so two publications never share
  // temporary names.
  EXPECT_NE(korvane::TemporaryStem("x"), korvane::TemporaryStem("x"));
}

TEST_F(PublishTest, RenameWithoutReplacingLeavesAnExistingName) {
  Write(Path("a"), "a");
  Write(Path("b"), "b");
  try {
    korvane::PublishRename(Path("a"), Path("b"), false);
    FAIL() << "replaced";
  } catch (const korvane::Failure &failure) {
    EXPECT_EQ(failure.kind(), FailureKind::kFileExists);
  }
  EXPECT_EQ(Read(Path("a")), "a");
  EXPECT_EQ(Read(Path("b")), "b");
  // A dangling link is a name too.
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("link").c_str()), 0);
  EXPECT_THROW(korvane::PublishRename(Path("a"), Path("link"), false), korvane::Failure);
  // The refused rename must not have created the link's target either.
  EXPECT_FALSE(Exists(Path("nowhere")));
  korvane::PublishRename(Path("a"), Path("c"), false);
  EXPECT_EQ(Read(Path("c")), "a");
  korvane::PublishRename(Path("c"), Path("b"), true);
  EXPECT_EQ(Read(Path("b")), "a");
  try {
    korvane::PublishRename(Path("missing"), Path("d"), false);
    FAIL() << "renamed a missing file";
  } catch (const korvane::Failure &failure) {
    // A missing source is reported as a system error with its errno, distinct from the kFileExists
    // of a taken target.
    EXPECT_EQ(failure.kind(), FailureKind::kFileSystem);
    EXPECT_EQ(failure.systemErrno(), ENOENT);
  }
}

TEST_F(PublishTest, AFilesetReplacesTheOldOneAndLeavesNothingElse) {
  const std::vector<FilesetFile> files = OldAndNew();
  korvane::PublishFileset(dir_, "x", files, true, 0);
  ExpectOnly({"x.pgen", "x.pvar", "x.psam"}, "new");
}

TEST_F(PublishTest, WithoutReplaceAnExistingFileRefusesAndChangesNothing) {
  std::vector<FilesetFile> files = OldAndNew();
  // Only x.pvar, the second of the three, stays in the way. A refusal noticed after x.pgen had
  // been renamed would leave a new x.pgen behind, which the check below would find.
  unlink(Path("x.pgen").c_str());
  unlink(Path("x.psam").c_str());
  try {
    korvane::PublishFileset(dir_, "x", files, false, 0);
    FAIL() << "published over x.pvar";
  } catch (const korvane::Failure &failure) {
    EXPECT_EQ(failure.kind(), FailureKind::kFileExists);
    EXPECT_NE(std::string(failure.what()).find("x.pvar' exists"), std::string::npos);
  }
  EXPECT_EQ(Read(Path("x.pvar")), "old.pvar");
  EXPECT_FALSE(Exists(Path("x.pgen")));
  EXPECT_FALSE(Exists(Path(korvane::JournalName("x"))));
}

// The journal a run writes before its first rename, then the steps of the
// publication one by one: a kill after any of them is rolled back by the next
// call to the complete old fileset.
TEST_F(PublishTest, EveryStateAKillLeavesIsRolledBack) {
  // Step 0 has the journal and no rename, step 6 has all six renames done. Even then the journal
  // still stands, so the publication counts as unfinished and the old files must return.
  for (int steps = 0; steps <= 6; ++steps) {
    // The fixture prepares one directory per test, so each round replaces it by hand; the last one
    // is removed by the fixture's own TearDown.
    TearDown();
    SetUp();
    const std::vector<FilesetFile> files = OldAndNew();
    // The owner is on this host with a process number above the largest Linux hands out, so it
    // cannot belong to a running process.
    std::string journal = "korvane-fileset-journal 1\n999999999 " + korvane::HostName() + "\n";
    // Each name is preceded by its length in bytes, as in "6 x.pgen", in the order part, final,
    // aside for each file.
    for (const FilesetFile &file : files)
      for (const std::string *name : {&file.part, &file.final, &file.aside})
        journal += std::to_string(name->size()) + " " + *name + "\n";
    Write(Path(korvane::JournalName("x")), journal);
    std::vector<std::pair<std::string, std::string>> renames;
    for (const FilesetFile &file : files) renames.push_back({file.final, file.aside});
    // All old files go aside first, then the new ones move in from last to first, so x.pgen
    // appears last. After 4 steps, for example, the three old files are aside and only x.psam is
    // new; the rollback must remove it and bring all three back.
    for (int i = 2; i >= 0; --i) renames.push_back({files[i].part, files[i].final});
    for (int i = 0; i < steps; ++i)
      ASSERT_EQ(rename(Path(renames[i].first).c_str(), Path(renames[i].second).c_str()), 0);
    EXPECT_TRUE(korvane::RecoverPrefix(dir_, "x", true)) << steps;
    ExpectOnly({"x.pgen", "x.pvar", "x.psam"}, "old");
  }
}

TEST_F(PublishTest, ADamagedJournalIsRefusedAndALockedOneLeftToItsHolder) {
  OldAndNew();
  const std::string journal = Path(korvane::JournalName("x"));
  // The name x.pgen has 6 bytes, not 7, and the list breaks off after it, so the journal cannot be
  // followed. The refusal must leave the old files as they are.
  Write(journal, "korvane-fileset-journal 1\n1 h\n7 x.pgen\n");
  try {
    korvane::RecoverPrefix(dir_, "x", true);
    FAIL() << "took a damaged journal";
  } catch (const korvane::Failure &failure) {
    EXPECT_EQ(failure.kind(), FailureKind::kDamagedSource);
  }
  EXPECT_EQ(Read(Path("x.pgen")), "old.pgen");
  // A live holder: the lock of another open file description.
  Write(journal, "");
  // flock belongs to the open file description, so this descriptor conflicts with one opened later
  // in the same process just as another process's would.
  const int fd = open(journal.c_str(), O_RDWR);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_FALSE(korvane::RecoverPrefix(dir_, "x", true));
  EXPECT_TRUE(Exists(journal));
  try {
    // The lock is held by this same thread and cannot be released during the call, so the
    // publication has to give up. OldAndNew writes the old files again, and they must survive the
    // refusal.
    korvane::PublishFileset(dir_, "x", OldAndNew(), true, 0.05);
    FAIL() << "published while another process holds the prefix";
  } catch (const korvane::Failure &failure) {
    EXPECT_EQ(failure.kind(), FailureKind::kFileExists);
  }
  EXPECT_EQ(Read(Path("x.pgen")), "old.pgen");
  // Closing the only descriptor drops the lock. The journal left behind is empty, which recovery
  // must accept and clear away rather than report as damaged.
  close(fd);
  EXPECT_TRUE(korvane::RecoverPrefix(dir_, "x", true));
  EXPECT_FALSE(Exists(journal));
}

}  // namespace
