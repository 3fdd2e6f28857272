// Keychain items in the desktop session's Secret Service (GNOME Keyring, KWallet, ...) through
// libsecret: the session's default collection keeps them encrypted under the user's login, as a
// phone's keychain keeps its items, where the file store leaves them readable to anyone who
// holds the data root. Each item carries the file store's folder as an attribute, so data
// roots keep their own items apart as their folders do.
//
// A Secret Service that cannot be reached, a keyring that stays locked, or an error on the bus
// reads as "cannot be read now", never as "no such item": a caller makes a secret anew only
// over an item that is not there. Once a data root's items live in a Secret Service, two signs
// say so, a note in its file store's folder and an entry in its settings file, so that losing
// one file does not make the device look new: a program that keeps its items in files then reads
// an item it does not find as "cannot be read now" (see ProcessKeychain).
//
// A locked keyring is asked to unlock through the Secret Service's own prompt, which the desktop
// shows; the call waits kUnlockPromptLimit at most for the person's answer and then fails as
// locked (the prompt stays open for the person: withdrawing it can end gnome-keyring-daemon),
// and one flow (see KeychainFlow) asks at most once.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keychain.h"
#include "platform/keychain_store.h"
#include "platform/user_defaults.h"

namespace mvs::platform {

// How long a call waits for the person's answer to the keyring's unlock prompt, whatever it
// retries (a flow asks once): then the call fails as locked.
inline constexpr std::chrono::milliseconds kUnlockPromptLimit{std::chrono::minutes(2)};
// kUnlockPromptLimit, or what a test set.
std::chrono::milliseconds unlockPromptLimit();

class SecretServiceKeychain : public KeychainStore {
 public:
  // Whether the session bus has a Secret Service running now; when not, `why` says why. Never
  // starts a bus or a service.
  static bool sessionOffersOne(std::string* why = nullptr);
  // Whether either sign says that the items of the data root whose file store is `files` and
  // whose settings are `settings` live in a Secret Service (a sign that cannot be read now may
  // well be there); when so, `why` names the signs.
  static bool holdsItemsOf(const Keychain& files, const UserDefaults& settings, std::string* why = nullptr);

  // Items of the data root whose file store is `files` and whose settings are `settings`; items
  // still in `files` are read from there until they have moved.
  SecretServiceKeychain(Keychain& files, UserDefaults& settings);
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

  // Puts back whichever sign that this data root's items live in the Secret Service is missing:
  // the note in the file store's folder and the entry in the settings. True once the note is on
  // disk (settings that cannot be written now keep the entry and write it with their next change).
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
  UserDefaults& settings_;
  mutable std::mutex mutex_;
};

}  // namespace mvs::platform
