// Keychain items in the desktop session's Secret Service (GNOME Keyring, KWallet, ...) through
// libsecret: the session's default collection keeps them encrypted under the user's login, as a
// phone's keychain keeps its items, where the file store leaves them readable to anyone who
// holds the data root. Each item carries the file store's folder as an attribute, so data
// roots keep their own items apart as their folders do.
//
// A Secret Service that cannot be reached, a keyring that stays locked, or an error on the bus
// reads as "cannot be read now", never as "no such item": a caller makes a secret anew only
// over an item that is not there. Once a data root's items live in a Secret Service, a note in
// its file store's folder says so, and a later start without one reads them as "cannot be read
// now" rather than as an empty store.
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
  // Whether the items of the data root whose file store is `files` have lived in a Secret
  // Service (its note is there, or cannot be read).
  static bool holdsItemsOf(const Keychain& files);

  // Items of the data root whose file store is `files`; items still in `files` are read from
  // there until they have moved.
  explicit SecretServiceKeychain(Keychain& files);
  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

  // A locked default collection is first asked to unlock, through the Secret Service's own
  // prompt where the desktop shows one.
  bool save(const std::string& service, const std::string& account, const Bytes& value) override;
  // An item not in the Secret Service is read from the file store and moved.
  KeychainRead load(const std::string& service, const std::string& account) const override;
  // Deletes the item from both stores.
  KeychainRemoval remove(const std::string& service, const std::string& account) override;
  // A copy stays in the Secret Service under a label that says it is damaged; an item still in
  // its file is kept aside there.
  std::optional<std::string> keepAside(const std::string& service, const std::string& account) override;
  // The file store's lock: one per data root, whichever store holds its items.
  FileLock lockForMaking() const override { return files_.lockForMaking(); }

  // Notes in the file store's folder that this data root's items live in the Secret Service.
  // True once the note is on disk.
  bool noteHoldsItems() const;
  // Moves every item of the file store into the Secret Service: a file goes once the Secret
  // Service holds its value. A file whose item the Secret Service holds with another value is
  // kept aside ("<file>.not-moved-<n>", named in an error line); the Secret Service's value
  // stays the one read. Returns how many stay in their files.
  size_t moveFromFiles();

 private:
  KeychainRead lookup(const std::string& service, const std::string& account) const;
  bool store(const std::string& service, const std::string& account, const Bytes& value) const;
  bool moveOne(const std::string& service, const std::string& account, const Bytes& value) const;
  // Lets go of the file copy of an item the Secret Service holds (held as `held` before a
  // save): true once the file is gone from the item's name.
  bool settleFileCopy(const std::string& service, const std::string& account, const KeychainRead& held) const;

  Keychain& files_;
  mutable std::mutex mutex_;
  mutable bool noted_ = false;
};

// The choice standardKeychain() makes once per process, said in one log line: the file store
// when MVS_KEYCHAIN=files pins it; else the session's Secret Service when one runs (the file
// store's items move into it); else the Secret Service all the same when the data root's items
// have lived there (every call then says it cannot be read until one runs); else the file store.
std::shared_ptr<KeychainStore> chooseKeychain(Keychain& files);

}  // namespace mvs::platform
