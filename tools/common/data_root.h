// The data root a tool runs with, asked about before any work: a library that cannot write
// there fails later, and far from the cause (a service's answer that cannot be kept, a recording
// that cannot be made).
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/paths.h"
#include "tools/common/output_file.h"

namespace mvs::tools {

// Empty when `root` is a folder (made when missing, as the library makes it) that this run can
// make files in; else why not.
inline std::string dataRootProblem(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  errno = 0;
  if (!mvs::platform::makeDirs(root)) return std::strerror(errno ? errno : ENOTDIR);
  return cannotMakeFilesIn(root);
}

}  // namespace mvs::tools
