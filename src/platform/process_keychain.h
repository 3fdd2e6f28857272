// The keychain of one data root as a process of the user sees it. Several programs of the user
// may share the data root, and the session they run in differs (a desktop session, a log-in over
// SSH without a bus, a program pinned to files), so where the items live is read at every call,
// never remembered from the process's start:
//   - pinned to files (MVS_KEYCHAIN=files): the file store;
//   - else the session's Secret Service when one runs: the file store's items move into it, and a
//     read looks in both before it answers "no such item";
//   - else the Secret Service all the same when the data root's items live there (its signs, the
//     note and the settings entry, say so): each call says why it cannot be read, from what the
//     call itself found (a keyring the bus starts on demand may be found locked);
//   - else the file store.
// On the file store, a read that finds nothing while the signs say the items live in the Secret
// Service answers "cannot be read now" (not running), and nothing is kept in files over them: the
// item is another program's to read. The first place, and each change of it, is said in one log
// line.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/keychain.h"
#include "platform/keychain_store.h"
#include "platform/secret_service_keychain.h"
#include "platform/user_defaults.h"

namespace mvs::platform {

class ProcessKeychain : public KeychainStore {
 public:
  // The items of the data root whose file store is `files` and whose settings are `settings`.
  ProcessKeychain(Keychain& files, UserDefaults& settings);
  ProcessKeychain(const ProcessKeychain&) = delete;
  ProcessKeychain& operator=(const ProcessKeychain&) = delete;

  bool save(const std::string& service, const std::string& account, const Bytes& value) override;
  KeychainRead load(const std::string& service, const std::string& account) const override;
  KeychainRemoval remove(const std::string& service, const std::string& account) override;
  std::optional<std::string> keepAside(const std::string& service, const std::string& account) override;
  // One lock per data root, wherever its items live.
  FileLock lockForMaking() const override { return files_.lockForMaking(); }

 private:
  struct Place {
    bool secretService = false;
    std::string why;  // on the file store: why not the Secret Service
  };
  // Where this call finds the items.
  Place place() const;
  // Moves the file store's items into the Secret Service, under the making lock.
  void moveFromFiles() const;
  // On the file store: what a read that found nothing answers, by the signs read now.
  KeychainRead absentFromFiles(const Place& place) const;

  Keychain& files_;
  UserDefaults& settings_;
  mutable SecretServiceKeychain secret_;
  mutable std::mutex mutex_;
  mutable std::optional<bool> said_;  // the place the last log line named: the Secret Service or not
  mutable bool moved_ = false;        // the file items moved since the Secret Service was last offered
};

}  // namespace mvs::platform
