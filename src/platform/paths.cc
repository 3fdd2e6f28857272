#include "platform/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace mvs::platform {
namespace {

std::mutex g_mutex;
std::string g_root;  // empty until set or first resolved
std::string g_resourceRoot;  // empty until set

#ifndef MVS_INSTALL_RESOURCE_DIR
#define MVS_INSTALL_RESOURCE_DIR "/usr/local/share/mvsignature/resources"
#endif

std::string defaultRoot() {
  if (const char* env = std::getenv("MVS_DATA_ROOT"); env && env[0] == '/') return env;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    return std::string(xdg) + "/mvsignature";
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::string(home) + "/.local/share/mvsignature";
  return "/tmp/mvsignature";
}

std::string subDir(const char* name) {
  std::string dir = dataRoot() + "/" + name;
  makeDirs(dir);
  return dir;
}

}  // namespace

bool makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
  }
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool setDataRoot(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath[0] != '/') return false;
  std::string root = absolutePath;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_root = root;
  return true;
}

std::string dataRoot() {
  std::string root;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_root.empty()) g_root = defaultRoot();
    root = g_root;
  }
  makeDirs(root);
  return root;
}

bool setResourceRoot(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath[0] != '/') return false;
  std::string root = absolutePath;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_resourceRoot = root;
  return true;
}

std::string resourceRoot() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_resourceRoot.empty()) return g_resourceRoot;
  }
  if (const char* env = std::getenv("MVS_RESOURCE_ROOT"); env && env[0] == '/') return env;
  return MVS_INSTALL_RESOURCE_DIR;
}

std::string documentsDir() { return subDir("Documents"); }
std::string cachesDir() { return subDir("Library/Caches"); }
std::string libraryDir() { return subDir("Library"); }

}  // namespace mvs::platform
