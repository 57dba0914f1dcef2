#include "host/file_publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <sstream>

#include "host/failure.h"

namespace korvane {

namespace {

const char kJournalMagic[] = "korvane-fileset-journal 1";

[[noreturn]] void ThrowSystem(const std::string &what, int code) {
  throw Failure(FailureKind::kFileSystem, what, code);
}

bool Exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::string Join(const std::string &dir, const std::string &name) {
  return dir + "/" + name;
}

void SyncDescriptor(int fd, const std::string &path) {
  // Some file systems cannot sync a directory; that is no reason to fail.
  if (fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    const int code = errno;
    close(fd);
    ThrowSystem("Fail to sync '" + path + "'.", code);
  }
  close(fd);
}

void RenameOrThrow(const std::string &from, const std::string &to) {
  if (rename(from.c_str(), to.c_str()) != 0)
    ThrowSystem("Fail to rename '" + from + "' to '" + to + "'.", errno);
}

int RenameNoReplace(const std::string &from, const std::string &to) {
#ifdef SYS_renameat2
  if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /* NOREPLACE */) == 0)
    return 0;
  if (errno != ENOSYS && errno != EINVAL) return errno;
#endif
  // A hard link fails on an existing name, atomically; then the old name goes.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  if (unlink(from.c_str()) != 0) {
    const int code = errno;
    unlink(to.c_str());
    return code;
  }
  return 0;
}

Failure FilesetExists(const std::string &path) {
  return Failure(FailureKind::kFileExists,
                 "'" + path + "' exists; use overwrite = TRUE to replace the fileset.");
}

// A journal file locked by this process: the lock is what tells a live writer
// from a dead one, so it is taken on the inode that the name still denotes.
class JournalLock {
 public:
  // Waits up to `waitSeconds` for another holder; `create` makes the journal.
  // Locked() is false when it is held elsewhere or (without create) absent.
  JournalLock(const std::string &path, double waitSeconds, bool create) : path_(path) {
    const timespec pause = {0, 10 * 1000 * 1000};
    double waited = 0;
    for (;;) {
      fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
      if (fd_ < 0) {
        if (!create && errno == ENOENT) return;
        ThrowSystem("Fail to create '" + path + "'.", errno);
      }
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        struct stat held, named;
        if (fstat(fd_, &held) == 0 && stat(path.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev)
          return;
        // Unlinked by its last holder after we opened it: try the name again.
        Close();
        continue;
      }
      Close();
      if (waited >= waitSeconds) return;
      nanosleep(&pause, nullptr);
      waited += 0.01;
    }
  }
  // A journal without pending work goes with the lock; one whose rollback
  // failed stays for the next call.
  ~JournalLock() {
    if (fd_ >= 0 && !pending_) unlink(path_.c_str());
    Close();
  }
  JournalLock(const JournalLock &) = delete;
  JournalLock &operator=(const JournalLock &) = delete;

  bool Locked() const { return fd_ >= 0; }

  std::string Read() {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      const ssize_t got = pread(fd_, buffer, sizeof buffer, offset);
      if (got < 0) ThrowSystem("Fail to read '" + path_ + "'.", errno);
      if (got == 0) {
        pending_ = !text.empty();
        return text;
      }
      text.append(buffer, static_cast<size_t>(got));
      offset += got;
    }
  }

  // Replaces the content and makes it durable before anything it describes happens.
  void Write(const std::string &text) {
    if (ftruncate(fd_, 0) != 0) ThrowSystem("Fail to write '" + path_ + "'.", errno);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t put = pwrite(fd_, text.data() + done, text.size() - done,
                                 static_cast<off_t>(done));
      if (put < 0) ThrowSystem("Fail to write '" + path_ + "'.", errno);
      done += static_cast<size_t>(put);
    }
    if (fsync(fd_) != 0) ThrowSystem("Fail to sync '" + path_ + "'.", errno);
    pending_ = !text.empty();
  }

  // The prefix is free again: the name goes first, then the lock.
  void Release() {
    if (fd_ < 0) return;
    unlink(path_.c_str());
    Close();
  }

 private:
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::string path_;
  int fd_ = -1;
  bool pending_ = false;  // the journal lists a publication not yet committed
};

void AppendName(std::string *text, const std::string &name) {
  *text += std::to_string(name.size()) + " " + name + "\n";
}

std::string JournalText(const std::vector<FilesetFile> &files) {
  std::string text = std::string(kJournalMagic) + "\n" + std::to_string(getpid()) + " " +
                     HostName() + "\n";
  for (const FilesetFile &file : files) {
    AppendName(&text, file.part);
    AppendName(&text, file.final);
    AppendName(&text, file.aside);
  }
  return text;
}

bool ParseJournal(const std::string &text, std::vector<FilesetFile> *files) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kJournalMagic || !std::getline(in, line)) return false;
  auto name = [&in](std::string *out) {
    size_t length = 0;
    if (!(in >> length) || in.get() != ' ') return false;
    out->resize(length);
    if (!in.read(&(*out)[0], static_cast<std::streamsize>(length)) || in.get() != '\n')
      return false;
    return !out->empty() && out->find('/') == std::string::npos;
  };
  files->clear();
  FilesetFile file;
  while (in.peek() != EOF) {
    if (!name(&file.part) || !name(&file.final) || !name(&file.aside)) return false;
    files->push_back(file);
  }
  return !files->empty();
}

// Back to the old fileset from any state of a publication: the new files that
// are in place go back to their temporary names (.pgen first), the old ones come
// back (.pgen last), then the journal is emptied and the new files deleted.
// Every step is judged from what is on disk, so a rollback cut short by a kill
// is rolled back again from where it stopped.
void RollBack(const std::string &dir, const std::vector<FilesetFile> &files, JournalLock *lock) {
  for (const FilesetFile &file : files) {
    const std::string part = Join(dir, file.part), final = Join(dir, file.final);
    if (!Exists(part) && Exists(final)) RenameOrThrow(final, part);
  }
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    const std::string aside = Join(dir, file->aside);
    if (Exists(aside)) RenameOrThrow(aside, Join(dir, file->final));
  }
  SyncDirectory(dir);
  lock->Write("");
  for (const FilesetFile &file : files) unlink(Join(dir, file.part).c_str());
}

// The temporary files of `base` that runs of this host left and that no live
// process owns; with `firstOnly`, at most one.
std::vector<std::string> DeadLeftovers(const std::string &dir, const std::string &base,
                                       bool firstOnly) {
  std::vector<std::string> dead;
  DIR *listing = opendir(dir.c_str());
  if (listing == nullptr) return dead;
  const std::string host = HostName();
  while (dirent *entry = readdir(listing)) {
    long pid = 0;
    std::string owner;
    if (TemporaryOwner(entry->d_name, base, &pid, &owner) && owner == host &&
        !ProcessIsAlive(pid)) {
      dead.push_back(entry->d_name);
      if (firstOnly) break;
    }
  }
  closedir(listing);
  return dead;
}

void RecoverLocked(const std::string &dir, const std::string &base, JournalLock *lock) {
  const std::string text = lock->Read();
  if (text.empty()) return;
  std::vector<FilesetFile> files;
  if (!ParseJournal(text, &files))
    throw Failure(FailureKind::kDamagedSource,
                  "The journal '" + Join(dir, JournalName(base)) +
                      "' of an interrupted write is damaged; the files of the prefix may "
                      "be a mix of two filesets: check them, then delete the journal.");
  RollBack(dir, files, lock);
}

}  // namespace

void SyncFile(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowSystem("Fail to sync '" + path + "'.", errno);
  SyncDescriptor(fd, path);
}

void SyncDirectory(const std::string &dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ThrowSystem("Fail to sync '" + dir + "'.", errno);
  SyncDescriptor(fd, dir);
}

void PublishRename(const std::string &from, const std::string &to, bool replace) {
  if (replace) {
    RenameOrThrow(from, to);
    return;
  }
  const int code = RenameNoReplace(from, to);
  if (code == EEXIST)
    throw Failure(FailureKind::kFileExists,
                  "'" + to + "' exists; use overwrite = TRUE to replace it.");
  if (code != 0) ThrowSystem("Fail to rename '" + from + "' to '" + to + "'.", code);
}

bool ProcessIsAlive(long pid) {
  if (pid <= 0) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::string HostName() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

std::string TemporaryStem(const std::string &base) {
  static std::mt19937_64 generator(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  char random[17];
  snprintf(random, sizeof random, "%016llx", static_cast<unsigned long long>(generator()));
  return "." + base + ".korvane-" + std::to_string(getpid()) + "@" + HostName() + "-" + random;
}

bool TemporaryOwner(const std::string &name, const std::string &base, long *pid,
                    std::string *host) {
  const std::string start = "." + base + ".korvane-";
  if (name.compare(0, start.size(), start) != 0) return false;
  const size_t at = name.find('@', start.size());
  if (at == std::string::npos || at == start.size()) return false;
  const std::string digits = name.substr(start.size(), at - start.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9)
    return false;
  // The host ends at the dash before the 16 hex digits of the random part.
  const size_t end = name.rfind('-');
  if (end == std::string::npos || end <= at || name.size() < end + 17) return false;
  if (name.substr(end + 1, 16).find_first_not_of("0123456789abcdef") != std::string::npos)
    return false;
  const std::string suffix = name.substr(end + 17);
  if (suffix.size() < 5 || (suffix.compare(suffix.size() - 5, 5, ".part") != 0 &&
                            (suffix.size() < 4 || suffix.compare(suffix.size() - 4, 4, ".old") != 0)))
    return false;
  *pid = std::strtol(digits.c_str(), nullptr, 10);
  *host = name.substr(at + 1, end - at - 1);
  return true;
}

std::string JournalName(const std::string &base) { return "." + base + ".korvane-journal"; }

void PublishFileset(const std::string &dir, const std::string &base,
                    const std::vector<FilesetFile> &files, bool replace, double waitSeconds) {
  // Until the journal lists them, the new files are ours alone to delete; after
  // that, a rollback deletes them, or keeps them for the next call when it fails.
  bool listed = false;
  try {
    for (const FilesetFile &file : files) SyncFile(Join(dir, file.part));
    SyncDirectory(dir);

    JournalLock lock(Join(dir, JournalName(base)), waitSeconds, true);
    if (!lock.Locked())
      throw Failure(FailureKind::kFileExists,
                    "Another process is writing the fileset '" + Join(dir, files.front().final) +
                        "' (its journal '" + Join(dir, JournalName(base)) + "' is locked).");
    RecoverLocked(dir, base, &lock);
    if (!replace)
      for (const FilesetFile &file : files)
        if (Exists(Join(dir, file.final))) throw FilesetExists(Join(dir, file.final));
    // A directory at a final name would be moved aside and never deleted.
    for (const FilesetFile &file : files) {
      struct stat info;
      if (lstat(Join(dir, file.final).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        ThrowSystem("Fail to replace '" + Join(dir, file.final) + "'.", EISDIR);
    }

    lock.Write(JournalText(files));
    listed = true;
    SyncDirectory(dir);
    try {
      // Without overwrite the names were free at the check; a file made there
      // since is someone else's, and the no-replace rename below refuses it.
      if (replace)
        for (const FilesetFile &file : files) {
          const std::string final = Join(dir, file.final);
          if (Exists(final)) RenameOrThrow(final, Join(dir, file.aside));
        }
      for (auto file = files.rbegin(); file != files.rend(); ++file)
        if (replace)
          RenameOrThrow(Join(dir, file->part), Join(dir, file->final));
        else if (const int code = RenameNoReplace(Join(dir, file->part), Join(dir, file->final)))
          throw code == EEXIST ? FilesetExists(Join(dir, file->final))
                               : Failure(FailureKind::kFileSystem,
                                         "Fail to rename '" + Join(dir, file->part) + "' to '" +
                                             Join(dir, file->final) + "'.",
                                         code);
      SyncDirectory(dir);
    } catch (...) {
      // Back to the old fileset; when even that fails the journal stays for the
      // next call, and the first failure is the one the caller hears of.
      try {
        RollBack(dir, files, &lock);
      } catch (...) {
      }
      throw;
    }
    lock.Write("");
    for (const FilesetFile &file : files) unlink(Join(dir, file.aside).c_str());
    lock.Release();
  } catch (...) {
    if (!listed)
      for (const FilesetFile &file : files) unlink(Join(dir, file.part).c_str());
    throw;
  }
}

bool RecoverPrefix(const std::string &dir, const std::string &base, bool removeLeftovers) {
  const std::string journal = Join(dir, JournalName(base));
  const bool leftovers = removeLeftovers && !DeadLeftovers(dir, base, true).empty();
  if (!Exists(journal) && !leftovers) return true;
  JournalLock lock(journal, 0, leftovers);
  if (!lock.Locked()) return !Exists(journal);
  RecoverLocked(dir, base, &lock);
  if (removeLeftovers)
    for (const std::string &name : DeadLeftovers(dir, base, false)) unlink(Join(dir, name).c_str());
  lock.Release();
  return true;
}

}  // namespace korvane
