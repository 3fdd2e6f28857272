// Objects kept in the secure item store, one generic-password item per key (service and
// account both the key, readable after first unlock), the value being the object's keyed
// archive. Without a keychain argument, the core environment's keychain is used.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/MERQErrorTable.h"
#include "platform/keychain_store.h"

namespace mvs {

class MERQKeyChainStore {
 public:
  MERQKeyChainStore() = delete;

  // What a read of a key's item found: the object, no such item, an item whose value is no
  // object's archive (damaged), or that the keychain cannot be read now.
  struct Read {
    using State = platform::KeychainRead::State;
    State state = State::Absent;
    nlohmann::json value;  // Found
    platform::KeychainFault fault = platform::KeychainFault::NoAnswer;
    std::string why;  // Damaged, Unreadable

    // A Found value of the wrong kind for its key, read as damaged.
    void damagedIfNot(bool rightKind, std::string_view kind);
    // The failure of a call that needs the value while it cannot be read: the keychain could not
    // be read, and why.
    const MERQErrorEntry& failure() const;
  };

  // A key's item read where an object may be made for it (platform::KeychainMaking): under the
  // keychain's making lock, from every place an item of this device may live. The one way to keep
  // what is made once per device.
  class Making {
   public:
    Making(platform::KeychainStore& keychain, const std::string& key);
    // What the read under the lock found (cannot be read now when the lock was not given).
    Read& read() { return read_; }
    // Keeps a damaged item aside: the name it is kept under, or nullopt.
    std::optional<std::string> keepAside() { return making_.keepAside(); }
    // Keeps the archive of the object as the key's item; see platform::KeychainMaking::keep.
    bool keep(const nlohmann::json& data);

   private:
    platform::KeychainMaking making_;
    Read read_;
  };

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
  static Read read(platform::KeychainStore& keychain, const std::string& key);
  // Keeps a damaged item aside (see KeychainStore::keepAside): the name it is kept under, or
  // nullopt when it could not be kept aside.
  static std::optional<std::string> keepAside(platform::KeychainStore& keychain, const std::string& key);
};

}  // namespace mvs
