#include "core/MERQKeyChainStoreInstance.h"

#include <algorithm>

#include "core/CoreEnvironment.h"
#include "core/MERQKeyChainStore.h"

namespace mvs {

std::optional<nlohmann::json> MERQKeyChainStoreInstance::getKeyChainValueForKey(const std::string& key) {
  return MERQKeyChainStore::load(key);
}

bool MERQKeyChainStoreInstance::saveKeyChainValue(const nlohmann::json& value, const std::string& key) {
  return MERQKeyChainStore::save(key, value);
}

std::optional<std::string> MERQKeyChainStoreInstance::device_udid() {
  const CoreEnvironment& env = CoreEnvironment::shared();
  return device_udid(env.resolvedKeychain(), env.resolvedUuidSource());
}

std::optional<std::string> MERQKeyChainStoreInstance::device_udid(platform::KeychainStore& keychain,
                                                                  platform::UuidSource& uuids) {
  auto value = MERQKeyChainStore::load(keychain, kKeychainUDIDKey);
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    std::string udid = uuids.nextText(true);
    udid.erase(std::remove(udid.begin(), udid.end(), '-'), udid.end());
    MERQKeyChainStore::save(keychain, kKeychainUDIDKey, udid);
  }
  // Read back, so that a failed store answers nullopt rather than an identifier that changes.
  value = MERQKeyChainStore::load(keychain, kKeychainUDIDKey);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace mvs
