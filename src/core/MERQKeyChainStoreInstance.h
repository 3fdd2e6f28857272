// Keychain values by key, and the device identifier that identifies this installation to the
// services. Without arguments they work on the core environment.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/MERQErrorTable.h"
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
  // back unchanged while the keychain item lives; nullopt when it cannot be stored. An item that
  // cannot be read now gives nullopt after reporting why to `failure` (nothing is made); a
  // damaged one is kept aside and a new identifier made in its place.
  static std::optional<std::string> device_udid(const MERQFailureBlock& failure = nullptr);
  // The same on a given keychain, drawing a new identifier from `uuids`.
  static std::optional<std::string> device_udid(platform::KeychainStore& keychain, platform::UuidSource& uuids,
                                                const MERQFailureBlock& failure = nullptr);
};

}  // namespace mvs
