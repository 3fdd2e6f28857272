#include "platform/atomic_file.h"

#include "platform/atomic_file_internal.h"
#include "platform/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace mvs::platform {
namespace {

constexpr const char* kTempInfix = ".tmp-";

std::mutex g_hookMutex;
AtomicWriteHook g_hook;

FileReadHook g_readHook;
FileStepHook g_stepHook;

int readHookError(const std::string& path) {
  FileReadHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    hook = g_readHook;
  }
  return hook ? hook(path) : 0;
}

bool hookAllows(const std::string& tmp) {
  AtomicWriteHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    hook = g_hook;
  }
  return !hook || hook(tmp);
}

// 0 when the step may run; else the errno it fails with, set in errno as the call would.
int stepRefused(FileStep step, const std::string& path) {
  FileStepHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    hook = g_stepHook;
  }
  const int error = hook ? hook(step, path) : 0;
  if (error != 0) errno = error;
  return error;
}

bool renameStep(const std::string& from, const std::string& to) {
  return stepRefused(FileStep::Rename, to) == 0 && ::rename(from.c_str(), to.c_str()) == 0;
}

bool linkStep(const std::string& from, const std::string& to) {
  return stepRefused(FileStep::Link, to) == 0 && ::link(from.c_str(), to.c_str()) == 0;
}

bool unlinkStep(const std::string& path) {
  return stepRefused(FileStep::Unlink, path) == 0 && ::unlink(path.c_str()) == 0;
}

bool fsyncStep(int fd, const std::string& path) { return stepRefused(FileStep::Fsync, path) == 0 && ::fsync(fd) == 0; }

// A new file "<path>.tmp-" and six letters or digits, opened for writing and locked for as long
// as the descriptor is open, so that another process clearing stale temporaries leaves it alone;
// -1 when none could be made.
int createTemporary(const std::string& path, std::string& tmp) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int tries = 0; tries < 100; ++tries) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    tmp = path + kTempInfix;
    for (unsigned char r : random) tmp += kLetters[r % (sizeof kLetters - 1)];
    if (stepRefused(FileStep::Create, tmp) != 0) return -1;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // A clearer may have taken the name away between the open and the lock: make another.
    struct stat st {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    ::close(fd);
  }
  return -1;
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool writeAll(int fd, const std::string& path, std::string_view content) {
  if (stepRefused(FileStep::Write, path) != 0) return false;
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void setAtomicWriteHookForTesting(AtomicWriteHook hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_hook = std::move(hook);
}

void setFileReadHookForTesting(FileReadHook hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_readHook = std::move(hook);
}

void setFileStepHookForTesting(FileStepHook hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_stepHook = std::move(hook);
}

const char* fileStepName(FileStep step) {
  switch (step) {
    case FileStep::Create:
      return "create";
    case FileStep::Write:
      return "write";
    case FileStep::Fsync:
      return "fsync";
    case FileStep::Rename:
      return "rename";
    case FileStep::Link:
      return "link";
    case FileStep::Unlink:
      return "unlink";
    case FileStep::FolderFsync:
      break;
  }
  return "folder fsync";
}

bool writeFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
  if (path.empty()) return false;
  // What a writer that ended before its rename left holds the whole file: the next write clears
  // it, whichever program makes it.
  removeStaleTemporaries(path);
  std::string tmp;
  int fd = createTemporary(path, tmp);
  if (fd < 0) return false;
  // The lock lives with the open file, so a second descriptor holds it until the rename is done
  // while the first one's close still reports what it reports.
  const int held = ::dup(fd);
  bool ok = held >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAll(fd, tmp, content) &&
            fsyncStep(fd, tmp);
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = hookAllows(tmp);
  if (ok) ok = renameStep(tmp, path);
  if (!ok) unlinkStep(tmp);
  if (held >= 0) ::close(held);
  if (!ok) return false;
  // The rename is durable only once the folder's entry is on disk. The new content is in place
  // from the rename on, though, so a folder that cannot be flushed (some file systems refuse)
  // costs a warning, not a failure the caller would act on while the new content already holds.
  const std::string folder = folderOf(path);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || stepRefused(FileStep::FolderFsync, folder) != 0 || ::fsync(dir) != 0)
    logWarn("atomic_file", "folder not flushed after rename");
  if (dir >= 0) ::close(dir);
  return true;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  FileRead read = readFile(path);
  if (read.state != FileRead::State::Read) return std::nullopt;
  return std::move(read.content);
}

FileRead readFile(const std::string& path) {
  FileRead out;
  if (const int error = readHookError(path); error != 0) {
    out.state = FileRead::State::Unreadable;
    out.error = error;
    return out;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    out.state = out.error == ENOENT ? FileRead::State::Missing : FileRead::State::Unreadable;
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      out.state = FileRead::State::Unreadable;
      out.content.clear();
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    out.content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out.state = FileRead::State::Read;
  return out;
}

namespace {

constexpr const char* kDamagedInfix = ".damaged-";

// The damaged copies beside `path` ("<path>.damaged-<n>", regular files), and the highest n taken
// by any name of that form.
struct DamagedCopies {
  std::vector<std::string> names;
  unsigned long long highest = 0;
};

DamagedCopies damagedCopiesOf(const std::string& path) {
  DamagedCopies copies;
  const std::string prefix = baseOf(path) + kDamagedInfix;
  DIR* dir = ::opendir(folderOf(path).c_str());
  if (!dir) return copies;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 18) continue;
    copies.highest = std::max(copies.highest, std::stoull(digits));
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      copies.names.push_back(folderOf(path) + "/" + name);
    }
  }
  ::closedir(dir);
  return copies;
}

// An earlier copy of the same file (a link to it) or of the same bytes: one damage is kept once.
std::optional<std::string> earlierCopy(const std::string& path, const struct stat& file,
                                       const std::vector<std::string>& copies) {
  std::optional<std::string> bytes;
  for (const std::string& copy : copies) {
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0) continue;
    if (st.st_dev == file.st_dev && st.st_ino == file.st_ino) return copy;
    if (st.st_size != file.st_size) continue;
    if (!bytes) {
      FileRead read = readFile(path);
      if (read.state != FileRead::State::Read) return std::nullopt;
      bytes = std::move(read.content);
    }
    FileRead other = readFile(copy);
    if (other.state == FileRead::State::Read && other.content == *bytes) return copy;
  }
  return std::nullopt;
}

// Copies the bytes of `path` (read through a link) to the new file `copy`, flushed to disk.
// EEXIST in errno when `copy` was taken meanwhile.
bool copyBytes(const std::string& path, const std::string& copy) {
  FileRead read = readFile(path);
  if (read.state != FileRead::State::Read) return false;
  if (stepRefused(FileStep::Create, copy) != 0) return false;
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = writeAll(fd, copy, read.content) && fsyncStep(fd, copy);
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    const int error = errno;
    unlinkStep(copy);
    errno = error == EEXIST ? EIO : error;
  }
  return ok;
}

}  // namespace

std::optional<std::string> keepDamagedAside(const std::string& path, bool leaveOriginal) {
  struct stat link {
  }, file{};
  if (::lstat(path.c_str(), &link) != 0 || ::stat(path.c_str(), &file) != 0) return std::nullopt;
  // Behind a symbolic link the bytes are copied: another link would follow whatever the file
  // it points to holds later.
  const bool linked = S_ISLNK(link.st_mode);
  const DamagedCopies copies = damagedCopiesOf(path);
  std::optional<std::string> aside = earlierCopy(path, file, copies.names);
  for (unsigned long long n = copies.highest + 1; !aside; ++n) {
    const std::string name = path + kDamagedInfix + std::to_string(n);
    // A hard link never replaces an existing name, so an earlier damaged copy stays; where the
    // file system has no hard links, a copy made only under a free name does the same.
    if (!linked) {
      if (linkStep(path, name)) {
        aside = name;
        break;
      }
      if (errno == EEXIST) continue;
    }
    if (copyBytes(path, name)) {
      aside = name;
    } else if (errno != EEXIST) {
      return std::nullopt;
    }
  }
  if (!leaveOriginal && !unlinkStep(path)) return std::nullopt;
  return aside;
}

void removeStaleTemporaries(const std::string& path) {
  std::string folder = folderOf(path);
  std::string prefix = baseOf(path) + kTempInfix;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    // A temporary whose writer still runs (in this process or another) is locked: left alone.
    const int fd = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(::dirfd(dir), name.c_str(), 0);
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace mvs::platform
