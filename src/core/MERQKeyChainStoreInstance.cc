#include "core/MERQKeyChainStoreInstance.h"

#include <algorithm>

#include "core/CoreEnvironment.h"
#include "core/MERQKeyChainStore.h"
#include "platform/keychain_flow.h"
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
  // One flow asks the person to unlock the keyring at most once, whatever it reads.
  const platform::KeychainFlow::Scope flow(platform::KeychainFlow::currentOrNew());
  auto checked = [](MERQKeyChainStore::Read r) {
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
  MERQKeyChainStore::Read value = checked(MERQKeyChainStore::read(keychain, kKeychainUDIDKey));
  // Made once per device: read again where it may be made, so that no program makes one another
  // program keeps, moved or is making.
  std::optional<MERQKeyChainStore::Making> making;
  if (toMake(value)) {
    making.emplace(keychain, kKeychainUDIDKey);
    value = checked(making->read());
  }
  if (value.state == State::Unreadable) return cannotRead(value, "the keychain cannot be read now");
  if (value.state == State::Damaged) {
    // The identifier is made anew, as for none; what the item held stays where it can be found.
    auto aside = making->keepAside();
    if (!aside) return cannotRead(value, "the damaged item could not be kept aside");
    logError(kKeychainLogTag, "device identifier: the keychain item was damaged (" + value.why + "); kept as " +
                                  *aside + ", and a new identifier is made");
  }
  if (toMake(value)) {
    std::string udid = uuids.nextText(true);
    udid.erase(std::remove(udid.begin(), udid.end(), '-'), udid.end());
    making->keep(udid);
    // Read back, so that a failed store answers nullopt rather than an identifier that changes.
    value = checked(MERQKeyChainStore::read(keychain, kKeychainUDIDKey));
    if (value.state == State::Unreadable) return cannotRead(value, "the keychain cannot be read now");
  }
  if (value.state != State::Found) return std::nullopt;
  return value.value.get<std::string>();
}

}  // namespace mvs
