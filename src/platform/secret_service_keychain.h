// Keychain items in the desktop session's Secret Service (GNOME Keyring, KWallet, ...) through
// libsecret: the session's default collection keeps them encrypted under the user's login, as a
// phone's keychain keeps its items, where the file store leaves them readable to anyone who
// holds the data root. Each item carries the file store's folder as an attribute, so data
// roots keep their own items apart as their folders do.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keychain.h"
#include "platform/keychain_store.h"

namespace mvs::platform {

class SecretServiceKeychain : public KeychainStore {
 public:
  // Whether the session bus has a Secret Service running now; when not, `why` says why. Never
  // starts a bus or a service.
  static bool sessionOffersOne(std::string* why = nullptr);

  // Items of the data root whose file store is `files`; items still in `files` are read from
  // there until they have moved.
  explicit SecretServiceKeychain(Keychain& files);
  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

  bool save(const std::string& service, const std::string& account, const Bytes& value) override;
  // An item not yet in the Secret Service is read from the file store and moved.
  std::optional<Bytes> load(const std::string& service, const std::string& account) const override;
  // Deletes the item from both stores.
  bool remove(const std::string& service, const std::string& account) override;

  // Moves every item of the file store into the Secret Service: a file goes only once its value
  // reads back from there. Returns how many could not move (they stay in their files).
  size_t moveFromFiles();

 private:
  bool store(const std::string& service, const std::string& account, const Bytes& value) const;
  std::optional<Bytes> lookup(const std::string& service, const std::string& account) const;
  bool moveOne(const std::string& service, const std::string& account, const Bytes& value) const;

  Keychain& files_;
  mutable std::mutex mutex_;
};

}  // namespace mvs::platform
