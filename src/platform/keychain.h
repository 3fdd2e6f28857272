// Secure item store: one item per (service, account) pair, each in its own 0600 file inside a
// 0700 folder. File names are digests of the pair, so no service or account text (slashes,
// "..", NUL, any length) ever becomes part of a path.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keychain_store.h"
#include "platform/types.h"

namespace mvs::platform {

class Keychain : public KeychainStore {
 public:
  // Items live in `folder` (absolute), created 0700 when absent.
  explicit Keychain(std::string folder);
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  // The process-wide file store: <data root>/Library/Keychain, bound to the data root at first
  // use. The process's keychain is standardKeychain(), which uses it only without a Secret
  // Service.
  static Keychain& standard();

  // Replaces any item of the pair with a new one holding `value`. True once it is on disk. A
  // damaged file there is kept aside first; one that cannot be read now is left, and false.
  bool save(const std::string& service, const std::string& account, const Bytes& value) override;
  KeychainRead load(const std::string& service, const std::string& account) const override;
  // Deletes the item, with whatever an interrupted save left of it.
  KeychainRemoval remove(const std::string& service, const std::string& account) override;
  // Moves the item's file to "<file>.damaged-<n>".
  std::optional<std::string> keepAside(const std::string& service, const std::string& account) override;
  // Moves the file of an item that did not move to the Secret Service, which holds another
  // value for it, to "<file>.not-moved-<n>". That path, or nullopt (it stays).
  std::optional<std::string> keepAsideNotMoved(const std::string& service, const std::string& account);
  // Lets go of the file of an item whose value now lives elsewhere: a file that holds the item
  // is deleted, a damaged one is kept aside, one that cannot be read now is left.
  void retire(const std::string& service, const std::string& account);
  // The (service, account) pairs of the items on disk that name their pair.
  std::vector<std::pair<std::string, std::string>> items() const;
  // The lock file lives in the folder, with the items of the data root it guards.
  FileLock lockForMaking() const override;
  // Makes the folder (0700) when absent; false when it cannot be used.
  bool ensureFolder() const;

  const std::string& folder() const { return folder_; }
  // The file that holds (or would hold) the pair's item.
  std::string itemPath(const std::string& service, const std::string& account) const;

 private:
  const std::string folder_;
  mutable std::mutex mutex_;
};

}  // namespace mvs::platform
