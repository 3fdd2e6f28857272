#include "testsupport/private_trust.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace mvs::test {
namespace {

namespace fs = std::filesystem;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeProcFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A mount namespace of the calling thread's own; as root directly, else inside a user namespace
// that maps this user to root (allowed only while the process has one thread).
std::string enterMountNamespace() {
  if (::unshare(CLONE_NEWNS) == 0) return "";
  const int first = errno;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    errno = first;
    return errnoText("no mount namespace of our own (unshare)");
  }
  if (!writeProcFile("/proc/self/setgroups", "deny") ||
      !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return errnoText("no user mapping in the new user namespace");
  return "";
}

std::string defaultPath(CURLINFO what) {
  std::string path;
  if (CURL* e = curl_easy_init()) {
    char* p = nullptr;
    if (curl_easy_getinfo(e, what, &p) == CURLE_OK && p) path = p;
    curl_easy_cleanup(e);
  }
  return path;
}

}  // namespace

PrivateSystemTrust::PrivateSystemTrust() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bundle_ = defaultPath(CURLINFO_CAINFO);
  folder_ = defaultPath(CURLINFO_CAPATH);
  if (bundle_.empty() && folder_.empty()) {
    reason_ = "libcurl names no CA bundle or folder of its own";
    return;
  }
  if (!bundle_.empty()) systemBundle_ = readFile(bundle_);
  if (std::string r = enterMountNamespace(); !r.empty()) {
    reason_ = r;
    return;
  }
  // Nothing mounted from here on reaches the namespace we came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    reason_ = errnoText("mounts not made private");
    return;
  }
  std::error_code ec;
  if (!folder_.empty()) {
    // The folder's entries as they are (links stay links), the bundle copied with them.
    folderCopy_ = dir_.file("folder");
    fs::create_directory(folderCopy_, ec);
    for (const auto& entry : fs::directory_iterator(folder_, ec)) {
      const fs::path to = fs::path(folderCopy_) / entry.path().filename();
      if (entry.is_symlink()) {
        fs::copy_symlink(entry.path(), to, ec);
      } else if (entry.is_regular_file()) {
        fs::copy_file(entry.path(), to, ec);
      }
    }
    if (::mount(folderCopy_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      reason_ = errnoText("the CA folder not replaced");
      return;
    }
  }
  if (!bundle_.empty()) {
    bundleCopy_ = dir_.file("bundle.pem");
    if (!writeFile(bundleCopy_, systemBundle_) ||
        ::mount(bundleCopy_.c_str(), bundle_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      reason_ = errnoText("the CA bundle not replaced");
      return;
    }
  }
}

bool PrivateSystemTrust::setBundle(const std::string& extraPem) {
  // In place: the bound path keeps the file it was bound to.
  return ok() && !bundleCopy_.empty() && writeFile(bundleCopy_, systemBundle_ + extraPem);
}

std::string PrivateSystemTrust::hashedName(X509* cert) const {
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  return folderCopy_ + "/" + name;
}

bool PrivateSystemTrust::addToFolder(X509* cert) {
  if (!ok() || folderCopy_.empty() || !cert) return false;
  FILE* f = std::fopen(hashedName(cert).c_str(), "w");
  if (!f) return false;
  bool written = PEM_write_X509(f, cert) == 1;
  return std::fclose(f) == 0 && written;
}

bool PrivateSystemTrust::removeFromFolder(X509* cert) {
  return ok() && !folderCopy_.empty() && cert && std::remove(hashedName(cert).c_str()) == 0;
}

}  // namespace mvs::test
