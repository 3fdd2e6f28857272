// An output file asked about before the work that fills it, so a run that could not save its
// result says so at once rather than at its end.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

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

}  // namespace mvs::tools
