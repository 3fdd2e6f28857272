// Where the keychain keeps its items: the desktop session's Secret Service when it offers one,
// else a folder of owner-only files (see keychain.h and secret_service_keychain.h).
#pragma once

#include <optional>
#include <string>

#include "platform/types.h"

namespace mvs::platform {

// One item per (service, account) pair, any bytes for either.
class KeychainStore {
 public:
  virtual ~KeychainStore() = default;

  // Replaces any item of the pair with one holding `value`. True once it is kept.
  virtual bool save(const std::string& service, const std::string& account, const Bytes& value) = 0;
  // The item's value; nullopt when there is none or it cannot be read.
  virtual std::optional<Bytes> load(const std::string& service, const std::string& account) const = 0;
  // Deletes the item. True when one existed.
  virtual bool remove(const std::string& service, const std::string& account) = 0;
};

// The process's keychain, chosen once, at its first use, and named in one log line: the
// session's Secret Service (items of the file store Keychain::standard() move into it), else
// that file store. MVS_KEYCHAIN=files in the environment pins the file store.
KeychainStore& standardKeychain();

}  // namespace mvs::platform
