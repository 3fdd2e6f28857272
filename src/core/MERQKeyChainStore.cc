#include "core/MERQKeyChainStore.h"

#include <utility>

#include "core/CoreEnvironment.h"
#include "platform/keyed_archive.h"

namespace mvs {

namespace {

platform::KeychainStore& sharedKeychain() { return CoreEnvironment::shared().resolvedKeychain(); }

}  // namespace

void MERQKeyChainStore::Read::damagedIfNot(bool rightKind, std::string_view kind) {
  if (state != State::Found || rightKind) return;
  state = State::Damaged;
  why = "it holds no " + std::string(kind);
  value = nullptr;
}

const MERQErrorEntry& MERQKeyChainStore::Read::failure() const {
  if (state == State::Damaged) return MERQErrorTable::kKeychainDamaged;
  switch (fault) {
    case platform::KeychainFault::Locked:
      return MERQErrorTable::kKeychainLocked;
    case platform::KeychainFault::NotRunning:
      return MERQErrorTable::kKeychainNotRunning;
    case platform::KeychainFault::NoAnswer:
    case platform::KeychainFault::Busy:
      break;
  }
  return MERQErrorTable::kKeychainNoAnswer;
}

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
  Read r = read(keychain, key);
  if (r.state != Read::State::Found) return std::nullopt;
  return std::move(r.value);
}

namespace {

// The object a platform read found, by the same rules for every read.
MERQKeyChainStore::Read objectOf(platform::KeychainRead item) {
  MERQKeyChainStore::Read out;
  out.state = item.state;
  out.fault = item.fault;
  out.why = std::move(item.why);
  if (item.state != MERQKeyChainStore::Read::State::Found) return out;
  auto object = platform::KeyedArchive::unarchive(item.value);
  if (!object) {
    out.state = MERQKeyChainStore::Read::State::Damaged;
    out.why = "its value is no keyed archive";
    return out;
  }
  out.value = std::move(*object);
  return out;
}

std::pair<std::string, std::string> itemOf(const std::string& key) {
  const nlohmann::json query = MERQKeyChainStore::getKeychainQuery(key);
  return {query["service"].get<std::string>(), query["account"].get<std::string>()};
}

}  // namespace

MERQKeyChainStore::Read MERQKeyChainStore::read(platform::KeychainStore& keychain, const std::string& key) {
  const auto [service, account] = itemOf(key);
  return objectOf(keychain.load(service, account));
}

MERQKeyChainStore::Making::Making(platform::KeychainStore& keychain, const std::string& key)
    : making_(keychain, itemOf(key).first, itemOf(key).second), read_(objectOf(making_.read())) {}

bool MERQKeyChainStore::Making::keep(const nlohmann::json& data) {
  auto archive = platform::KeyedArchive::archive(data);
  return archive && making_.keep(*archive);
}

void MERQKeyChainStore::deleteKeyData(platform::KeychainStore& keychain, const std::string& key) {
  const nlohmann::json query = getKeychainQuery(key);
  keychain.remove(query["service"].get<std::string>(), query["account"].get<std::string>());
}

std::optional<std::string> MERQKeyChainStore::keepAside(platform::KeychainStore& keychain, const std::string& key) {
  const nlohmann::json query = getKeychainQuery(key);
  return keychain.keepAside(query["service"].get<std::string>(), query["account"].get<std::string>());
}

}  // namespace mvs
