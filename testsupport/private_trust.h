// The system's trusted certificates as libcurl finds them by default (its CA bundle and the
// folder of hashed certificates beside it), replaced by copies a test or a benchmark may change,
// for the calling thread and the threads it starts from then on. A private mount namespace binds
// the copies over the real paths, so neither the machine nor the rest of the process sees them.
// It needs the right to make a mount namespace: root, or a user namespace, which a process gets
// only while it has a single thread; where neither is allowed, reason() says why.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>

#include "testsupport/temp_dir.h"

namespace mvs::test {

class PrivateSystemTrust {
 public:
  // Enters the namespace for good: the calling thread never leaves it.
  PrivateSystemTrust();
  PrivateSystemTrust(const PrivateSystemTrust&) = delete;
  PrivateSystemTrust& operator=(const PrivateSystemTrust&) = delete;

  bool ok() const { return reason_.empty(); }
  // Why the copies could not be put in place; empty when they are.
  const std::string& reason() const { return reason_; }
  // The system's paths, as libcurl names them (either may be empty).
  const std::string& bundlePath() const { return bundle_; }
  const std::string& folderPath() const { return folder_; }

  // The bundle as the system has it followed by `extraPem`, written over the copy in place.
  bool setBundle(const std::string& extraPem);
  // The certificate in the folder as c_rehash names it (subject hash, ".0"), or taken out.
  bool addToFolder(X509* cert);
  bool removeFromFolder(X509* cert);

 private:
  std::string hashedName(X509* cert) const;

  std::string reason_;
  std::string bundle_, folder_;
  std::string systemBundle_;  // what the system bundle held
  TempDir dir_{"private-trust"};
  std::string bundleCopy_, folderCopy_;
};

}  // namespace mvs::test
