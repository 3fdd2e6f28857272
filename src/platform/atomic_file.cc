#include "platform/atomic_file.h"

#include "platform/atomic_file_internal.h"
#include "platform/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace mvs::platform {
namespace {

constexpr const char* kTempInfix = ".tmp-";

std::mutex g_hookMutex;
AtomicWriteHook g_hook;

FileReadHook g_readHook;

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

bool writeAll(int fd, std::string_view content) {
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

bool writeFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
  if (path.empty()) return false;
  std::string tmp = path + kTempInfix + "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = hookAllows(tmp);
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename is durable only once the folder's entry is on disk. The new content is in place
  // from the rename on, though, so a folder that cannot be flushed (some file systems refuse)
  // costs a warning, not a failure the caller would act on while the new content already holds.
  int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) logWarn("atomic_file", "folder not flushed after rename");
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
    if (::link(path.c_str(), aside.c_str()) == 0) {
      if (leaveOriginal) return aside;
      if (::unlink(path.c_str()) != 0) {
        ::unlink(aside.c_str());
        return std::nullopt;
      }
      return aside;
    }
    if (errno == EEXIST) continue;
    // File systems without hard links: rename to a name that is free now.
    if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0) continue;
      if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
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
