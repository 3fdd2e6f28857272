/*
 * Provides the recordings folder, creating it on demand and checking it on each call, and clears
 * old recordings from it.
 */
#include "face_verification/NQFaceRecordFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/paths.h"

namespace mvs {

std::string NQFaceRecordFolder() {
  std::string caches = platform::cachesDir();
  if (caches.empty()) return {};
  std::string parent = caches + "/face_verification";
  std::string folder = parent + "/records";
  ::mkdir(parent.c_str(), 0700);
  ::mkdir(folder.c_str(), 0700);
  // The mkdir results are not looked at, since the folder may exist already; this check decides
  // instead. lstat does not follow a symbolic link, so a link in the folder's place fails the
  // directory test.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  // Any group or other permission bit, as in 0755, is removed by setting 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return {};
  return folder;
}

void NQFaceClearRecordFolder() {
  std::string folder = NQFaceRecordFolder();
  if (folder.empty()) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("NQFaceRecord", 0) == 0 && entry.path().extension() == ".mp4") std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace mvs
