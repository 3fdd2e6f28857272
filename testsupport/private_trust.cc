#include "testsupport/private_trust.h"

#include <curl/curl.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>

#include "testsupport/private_namespace.h"

namespace mvs::test {
namespace {

namespace fs = std::filesystem;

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
  if (std::string r = enterPrivateNamespaces(); !r.empty()) {
    reason_ = r;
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
    if (std::string r = bindOver(folderCopy_, folder_); !r.empty()) {
      reason_ = r;
      return;
    }
  }
  if (!bundle_.empty()) {
    bundleCopy_ = dir_.file("bundle.pem");
    if (!writeFile(bundleCopy_, systemBundle_)) {
      reason_ = "no copy of the CA bundle";
      return;
    }
    if (std::string r = bindOver(bundleCopy_, bundle_); !r.empty()) {
      reason_ = r;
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
