// Objects kept in the secure item store, one generic-password item per key (service and
// account both the key, readable after first unlock), the value being the object's keyed
// archive. Without a keychain argument, the core environment's keychain is used.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/keychain_store.h"

namespace mvs {

class MERQKeyChainStore {
 public:
  MERQKeyChainStore() = delete;

  // The item's attributes: "class", "service", "account", "accessible".
  static nlohmann::json getKeychainQuery(const std::string& key);
  // Replaces the key's item with the archive of the object. True once it is stored.
  static bool save(const std::string& key, const nlohmann::json& data);
  // The stored object; nullopt when there is none or it cannot be read.
  static std::optional<nlohmann::json> load(const std::string& key);
  static void deleteKeyData(const std::string& key);

  // The same on a given keychain.
  static bool save(platform::KeychainStore& keychain, const std::string& key, const nlohmann::json& data);
  static std::optional<nlohmann::json> load(platform::KeychainStore& keychain, const std::string& key);
  static void deleteKeyData(platform::KeychainStore& keychain, const std::string& key);
};

}  // namespace mvs
