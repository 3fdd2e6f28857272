// An output file asked about before the work that fills it, so a run that could not save its
// result says so at once rather than at its end; and written whole, or named with the reason.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace mvs::tools {

// Empty when `path` can be written, else why not ("the folder F does not exist" where its folder
// is missing, since "No such file or directory" reads as if the file itself were wanted). Its
// content is left as it is, and a file that was not there is not left behind.
inline std::string cannotWrite(const std::string& path) {
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return "the folder " + (folder.empty() ? std::string(".") : folder) + " does not exist";
  }
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  if (!existed) ::unlink(path.c_str());
  return {};
}

// Empty when this run can make files in `folder`, else why not; it tries, and leaves nothing.
inline std::string cannotMakeFilesIn(const std::string& folder) {
  std::string probe = folder + "/.write-check.XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// Writes `bytes` to `path`, made with `mode` (less the umask) when new and emptied first when
// there. A private mode (no access for group or others) also takes that of a file already there.
// Empty when every byte reached the file, else why not.
inline std::string writeWhole(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::strerror(errno);
  int error = (mode & 077) == 0 && ::fchmod(fd, mode) != 0 ? errno : 0;
  for (size_t at = 0; error == 0 && at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) at += size_t(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  return error == 0 ? std::string() : std::strerror(error);
}

// The same for bytes an encoder or a decoder gave (uint8_t).
inline std::string writeWhole(const std::string& path, std::span<const unsigned char> bytes, mode_t mode = 0644) {
  return writeWhole(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

// A picture's PNG bytes written whole; none stand for a picture its encoder refused.
inline std::string writeEncodedPng(const std::string& path, std::span<const unsigned char> png) {
  return png.empty() ? "the picture could not be encoded as PNG" : writeWhole(path, png);
}

}  // namespace mvs::tools
