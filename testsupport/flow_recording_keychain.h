// A keychain that notes the flow each call is made in (see KeychainFlow), and passes the call on
// to another store. A locked keyring asks the person once per flow, so what one call of the host
// goes on to do (its screens, the person's acts on them, its requests and their replies, what it
// posts) must reach the keychain in one flow.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/keychain_flow.h"
#include "platform/keychain_store.h"

namespace mvs::test {

class FlowRecordingKeychain : public platform::KeychainStore {
 public:
  explicit FlowRecordingKeychain(platform::KeychainStore& inner) : inner_(inner) {}

  bool save(const std::string& service, const std::string& account, const Bytes& value) override {
    note();
    return inner_.save(service, account, value);
  }
  platform::KeychainRead load(const std::string& service, const std::string& account) const override {
    note();
    return inner_.load(service, account);
  }
  platform::KeychainRemoval remove(const std::string& service, const std::string& account) override {
    note();
    return inner_.remove(service, account);
  }
  std::optional<std::string> keepAside(const std::string& service, const std::string& account) override {
    note();
    return inner_.keepAside(service, account);
  }
  platform::FileLock lockForMaking() const override { return inner_.lockForMaking(); }

  // The calls since the last clear, and the distinct flows they were made in; a call made outside
  // every flow counts as a flow of its own, as the keyring's prompt sees it.
  size_t calls() const {
    std::lock_guard lock(mutex_);
    return flows_.size();
  }
  size_t distinctFlows() const {
    std::lock_guard lock(mutex_);
    std::set<const platform::KeychainFlow*> distinct;
    size_t outside = 0;
    for (const auto& f : flows_) f ? void(distinct.insert(f.get())) : void(++outside);
    return distinct.size() + outside;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    flows_.clear();
  }

 private:
  void note() const {
    std::lock_guard lock(mutex_);
    // Kept, so that a flow gone before the next call cannot lend its address to another.
    flows_.push_back(platform::KeychainFlow::current());
  }

  platform::KeychainStore& inner_;
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<platform::KeychainFlow>> flows_;
};

}  // namespace mvs::test
