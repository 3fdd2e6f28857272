// Keychain values by key, and the device identifier that identifies this installation to the
// services. Without arguments they work on the core environment.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/keychain_store.h"
#include "platform/uuid_source.h"

namespace mvs {

class MERQKeyChainStoreInstance {
 public:
  MERQKeyChainStoreInstance() = delete;

  static constexpr const char* kKeychainUDIDKey = "kKeychainUDIDKey";

  static std::optional<nlohmann::json> getKeyChainValueForKey(const std::string& key);
  static bool saveKeyChainValue(const nlohmann::json& value, const std::string& key);

  // 32 upper-case hexadecimal digits (a random UUID without its hyphens), made once and read
  // back unchanged while the keychain item lives; nullopt when it cannot be stored.
  static std::optional<std::string> device_udid();
  // The same on a given keychain, drawing a new identifier from `uuids`.
  static std::optional<std::string> device_udid(platform::KeychainStore& keychain, platform::UuidSource& uuids);
};

}  // namespace mvs
