#include "core/MERQKeyChainStoreInstance.h"

#include <algorithm>

#include "core/CoreEnvironment.h"
#include "core/MERQKeyChainStore.h"
#include "platform/log.h"

namespace mvs {

namespace {
constexpr const char* kKeychainLogTag = "core";
}  // namespace

std::optional<nlohmann::json> MERQKeyChainStoreInstance::getKeyChainValueForKey(const std::string& key) {
  return MERQKeyChainStore::load(key);
}

bool MERQKeyChainStoreInstance::saveKeyChainValue(const nlohmann::json& value, const std::string& key) {
  return MERQKeyChainStore::save(key, value);
}

std::optional<std::string> MERQKeyChainStoreInstance::device_udid(const MERQFailureBlock& failure) {
  const CoreEnvironment& env = CoreEnvironment::shared();
  return device_udid(env.resolvedKeychain(), env.resolvedUuidSource(), failure);
}

std::optional<std::string> MERQKeyChainStoreInstance::device_udid(platform::KeychainStore& keychain,
                                                                  platform::UuidSource& uuids,
                                                                  const MERQFailureBlock& failure) {
  using State = MERQKeyChainStore::Read::State;
  auto readIdentifier = [&] {
    MERQKeyChainStore::Read r = MERQKeyChainStore::read(keychain, kKeychainUDIDKey);
    r.damagedIfNot(r.value.is_string(), "text");
    return r;
  };
  auto cannotRead = [&](const MERQKeyChainStore::Read& r, const std::string& what) {
    logError(kKeychainLogTag, "device identifier: " + what + " (" + r.why + "); none is made in its place");
    r.failure().report(failure);
    return std::nullopt;
  };
  auto toMake = [](const MERQKeyChainStore::Read& r) {
    return r.state == State::Absent || r.state == State::Damaged ||
           (r.state == State::Found && r.value.get_ref<const std::string&>().empty());
  };
  MERQKeyChainStore::Read value = readIdentifier();
  // Made once per device: another process starting now reads the one this one keeps.
  std::optional<platform::FileLock> making;
  if (toMake(value)) {
    making.emplace(keychain.lockForMaking());
    value = making->timedOut() ? MERQKeyChainStore::Read::refused(*making) : readIdentifier();
  }
  if (value.state == State::Unreadable) return cannotRead(value, "the keychain cannot be read now");
  if (value.state == State::Damaged) {
    // The identifier is made anew, as for none; what the item held stays where it can be found.
    auto aside = MERQKeyChainStore::keepAside(keychain, kKeychainUDIDKey);
    if (!aside) return cannotRead(value, "the damaged item could not be kept aside");
    logError(kKeychainLogTag, "device identifier: the keychain item was damaged (" + value.why + "); kept as " +
                                  *aside + ", and a new identifier is made");
  }
  if (toMake(value)) {
    std::string udid = uuids.nextText(true);
    udid.erase(std::remove(udid.begin(), udid.end(), '-'), udid.end());
    MERQKeyChainStore::save(keychain, kKeychainUDIDKey, udid);
    // Read back, so that a failed store answers nullopt rather than an identifier that changes.
    value = readIdentifier();
    if (value.state == State::Unreadable) return cannotRead(value, "the keychain cannot be read now");
  }
  if (value.state != State::Found) return std::nullopt;
  return value.value.get<std::string>();
}

}  // namespace mvs
