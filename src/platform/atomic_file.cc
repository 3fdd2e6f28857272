#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/atomic_file_internal.h"
#include "platform/log.h"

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

// A new file "<path>.tmp-" and six letters or digits, opened for writing; -1 when none could be made.
int createTemporary(const std::string& path, std::string& tmp) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int tries = 0; tries < 100; ++tries) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    tmp = path + kTempInfix;
    for (unsigned char r : random) tmp += kLetters[r % (sizeof kLetters - 1)];
    if (stepRefused(FileStep::Create, tmp) != 0) return -1;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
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
  std::string tmp;
  int fd = createTemporary(path, tmp);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAll(fd, tmp, content) && fsyncStep(fd, tmp);
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = hookAllows(tmp);
  if (ok) ok = renameStep(tmp, path);
  if (!ok) {
    unlinkStep(tmp);
    return false;
  }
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

std::optional<std::string> keepDamagedAside(const std::string& path, bool leaveOriginal) {
  for (int n = 1; n < 1000; ++n) {
    const std::string aside = path + ".damaged-" + std::to_string(n);
    // A hard link never replaces an existing name, so an earlier damaged copy stays.
    if (linkStep(path, aside)) {
      if (leaveOriginal) return aside;
      if (!unlinkStep(path)) {
        unlinkStep(aside);
        return std::nullopt;
      }
      return aside;
    }
    if (errno == EEXIST) continue;
    // File systems without hard links: rename to a name that is free now.
    if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0) continue;
      if (renameStep(path, aside)) return aside;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void removeStaleTemporaries(const std::string& path) {
  std::string folder = folderOf(path);
  std::string prefix = baseOf(path) + kTempInfix;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
      ::unlinkat(::dirfd(dir), name.c_str(), 0);
  }
  ::closedir(dir);
}

}  // namespace mvs::platform
