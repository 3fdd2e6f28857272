#include "platform/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

// The program's own resource root, compiled into the program by the CMake target that links the
// library (mvs_resource_root): the build tree's staged bundles, or the installed package's.
// Absent from a program built any other way.
extern "C" const char* mvs_package_resource_root() __attribute__((weak));

namespace mvs::platform {
namespace {

// The roots live as long as the process: the library's workers read them while it exits (a
// clean-up of recordings, a file finished on a queue).
struct Roots {
  std::mutex mutex;
  std::string root;  // empty until set or first resolved
  std::string resourceRoot;  // empty until set
  // $MVS_RESOURCE_ROOT as last read, and the absolute folder it named then.
  std::string envSeen;
  std::string envRoot;
};
Roots& roots() {
  static auto* r = new Roots;
  return *r;
}

#ifndef MVS_INSTALL_RESOURCE_DIR
#define MVS_INSTALL_RESOURCE_DIR "/usr/local/share/mvsignature/resources"
#endif

enum class RootSource { Host, Environment, Program, Install };

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string resolveResourceRoot(RootSource* source) {
  Roots& r = roots();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.resourceRoot.empty()) {
    *source = RootSource::Host;
    return r.resourceRoot;
  }
  if (const char* env = std::getenv("MVS_RESOURCE_ROOT"); env && env[0]) {
    *source = RootSource::Environment;
    // Resolved once per value: a host that changes folder later keeps reading the same bundles.
    if (r.envSeen != env || r.envRoot.empty()) {
      std::error_code ec;
      auto path = std::filesystem::absolute(env, ec);
      r.envSeen = env;
      r.envRoot = withoutTrailingSlash(ec ? env : path.lexically_normal().string());
    }
    return r.envRoot;
  }
  if (mvs_package_resource_root) {
    if (const char* program = mvs_package_resource_root(); program && program[0] == '/') {
      *source = RootSource::Program;
      return program;
    }
  }
  *source = RootSource::Install;
  return MVS_INSTALL_RESOURCE_DIR;
}

const char* sourceName(RootSource source) {
  switch (source) {
    case RootSource::Host: return "set by the host";
    case RootSource::Environment: return "from MVS_RESOURCE_ROOT";
    case RootSource::Program: return "the one this program was built with";
    case RootSource::Install: return "the library's install prefix";
  }
  return "";
}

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
  Roots& r = roots();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.root = root;
  return true;
}

std::string dataRoot() {
  std::string root;
  {
    Roots& r = roots();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.root.empty()) r.root = defaultRoot();
    root = r.root;
  }
  makeDirs(root);
  return root;
}

bool setResourceRoot(const std::string& absolutePath) {
  if (!absolutePath.empty() && absolutePath[0] != '/') return false;
  std::string root = withoutTrailingSlash(absolutePath);
  Roots& r = roots();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.resourceRoot = root;
  return true;
}

std::string resourceRoot() {
  RootSource source;
  return resolveResourceRoot(&source);
}

std::string resourceRootProblem(const std::vector<std::string>& bundles) {
  RootSource source;
  const std::string root = resolveResourceRoot(&source);
  const std::string where = "resource root " + root + " (" + sourceName(source) + ")";
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return where + ": no folder there";
  for (const auto& b : bundles) {
    const std::string bundle = root + "/" + b;
    if (::stat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return where + " holds no " + b;
  }
  return {};
}

std::string documentsDir() { return subDir("Documents"); }
std::string cachesDir() { return subDir("Library/Caches"); }
std::string libraryDir() { return subDir("Library"); }

}  // namespace mvs::platform
