// Publishing files written under temporary names: synced to disk, then renamed
// into place, one file or a whole fileset (.pgen, .pvar, .psam) as a unit.
// Plain C++ over POSIX calls; failures are korvane::Failure (kFileExists for a
// name only overwrite may replace, kFileSystem with errno for the rest).
//
// A fileset is replaced under a journal, `.<base>.korvane-journal` beside it,
// locked with flock() while a process works on the prefix (the lock dies with
// the process, so a locked journal means a live writer). Before the first
// rename the journal lists the three files; the old files are moved aside
// (.pgen first), the new ones moved in (.pgen last), so that whenever a .pgen
// stands at the prefix, the other two files are of its generation. Emptying the
// journal commits; a journal left with its list by a killed run is rolled back
// by the next call on the prefix.
#pragma once

#include <string>
#include <vector>

namespace korvane {

// fsync() of a file, or of a directory (so that renames in it are durable).
void SyncFile(const std::string &path);
void SyncDirectory(const std::string &dir);

// Renames `from` to `to`. Without `replace`, an existing `to` (also a symlink,
// also one that appears while we rename) is a kFileExists failure and is left
// as it is: renameat2(RENAME_NOREPLACE), or link() then unlink() where the file
// system lacks it.
void PublishRename(const std::string &from, const std::string &to, bool replace);

// Whether process `pid` of this host exists (kill(pid, 0) does not say ESRCH).
bool ProcessIsAlive(long pid);
std::string HostName();

// The start of every temporary name of a run for `base` (a file name without
// directory): ".<base>.korvane-<pid>@<host>-<random>". A later run parses the
// process and host back out of it (TemporaryOwner) to tell a dead run's
// leftovers from a live one's.
std::string TemporaryStem(const std::string &base);
// For a name made from TemporaryStem(base) + suffix: its process and host.
bool TemporaryOwner(const std::string &name, const std::string &base, long *pid,
                    std::string *host);

// One file of a fileset: its temporary name, its final name and the name its
// old version is moved aside to, all in the directory of the fileset.
struct FilesetFile {
  std::string part;
  std::string final;
  std::string aside;
};

// Puts `files` (in .pgen, .pvar, .psam order) in place as a unit. Without
// `replace`, any existing final name fails with kFileExists naming it and
// nothing changes. A failure on the way rolls back to the old fileset before it
// is thrown. The temporary files are the function's from the call on: it deletes them on
// failure, except after a rollback that failed too, whose journal the next call
// completes with them. `waitSeconds` bounds the wait for
// another live writer of the prefix.
void PublishFileset(const std::string &dir, const std::string &base,
                    const std::vector<FilesetFile> &files, bool replace, double waitSeconds);

// What the next call on a prefix does first: a journal left by a dead run is
// rolled back (the old fileset comes back), and, with `removeLeftovers`, the
// temporary files of dead runs of this host named for `base` are deleted.
// Returns false when a live process holds the prefix (then nothing is done).
bool RecoverPrefix(const std::string &dir, const std::string &base, bool removeLeftovers);

// The journal's own name in the directory of the fileset.
std::string JournalName(const std::string &base);

}  // namespace korvane
