#include "core/MERQKeyChainStore.h"

#include "core/CoreEnvironment.h"
#include "platform/keyed_archive.h"

namespace mvs {

namespace {

platform::KeychainStore& sharedKeychain() { return CoreEnvironment::shared().resolvedKeychain(); }

}  // namespace

nlohmann::json MERQKeyChainStore::getKeychainQuery(const std::string& key) {
  return {{"class", "genericPassword"}, {"service", key}, {"account", key}, {"accessible", "afterFirstUnlock"}};
}

bool MERQKeyChainStore::save(const std::string& key, const nlohmann::json& data) {
  return save(sharedKeychain(), key, data);
}

std::optional<nlohmann::json> MERQKeyChainStore::load(const std::string& key) { return load(sharedKeychain(), key); }

void MERQKeyChainStore::deleteKeyData(const std::string& key) { deleteKeyData(sharedKeychain(), key); }

bool MERQKeyChainStore::save(platform::KeychainStore& keychain, const std::string& key, const nlohmann::json& data) {
  const nlohmann::json query = getKeychainQuery(key);
  auto archive = platform::KeyedArchive::archive(data);
  if (!archive) return false;
  return keychain.save(query["service"].get<std::string>(), query["account"].get<std::string>(), *archive);
}

std::optional<nlohmann::json> MERQKeyChainStore::load(platform::KeychainStore& keychain, const std::string& key) {
  const nlohmann::json query = getKeychainQuery(key);
  auto bytes = keychain.load(query["service"].get<std::string>(), query["account"].get<std::string>());
  if (!bytes) return std::nullopt;
  return platform::KeyedArchive::unarchive(*bytes);
}

void MERQKeyChainStore::deleteKeyData(platform::KeychainStore& keychain, const std::string& key) {
  const nlohmann::json query = getKeychainQuery(key);
  keychain.remove(query["service"].get<std::string>(), query["account"].get<std::string>());
}

}  // namespace mvs
