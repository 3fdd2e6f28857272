// Keychain items as tests look at them: the value a read found, and an item of the file store
// that is there but cannot be read now.
#pragma once

#include <cerrno>
#include <optional>
#include <string>

#include "platform/atomic_file_internal.h"
#include "platform/keychain.h"

namespace mvs::test {

// The value a read found; nullopt for every other answer.
inline std::optional<Bytes> valueOf(const platform::KeychainRead& read) {
  if (read.state != platform::KeychainRead::State::Found) return std::nullopt;
  return read.value;
}

// While it lives, reading the file of the item `key` (its service and account) fails with EIO:
// the keychain holds the item but cannot give it now.
class UnreadableKeychainItem {
 public:
  UnreadableKeychainItem(const platform::Keychain& keychain, const std::string& key) {
    platform::setFileReadHookForTesting(
        [item = keychain.itemPath(key, key)](const std::string& path) { return path == item ? EIO : 0; });
  }
  ~UnreadableKeychainItem() { platform::setFileReadHookForTesting({}); }
  UnreadableKeychainItem(const UnreadableKeychainItem&) = delete;
  UnreadableKeychainItem& operator=(const UnreadableKeychainItem&) = delete;
};

}  // namespace mvs::test
