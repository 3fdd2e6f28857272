#include "platform/process_keychain.h"

#include <cstdlib>
#include <string_view>

#include "platform/keychain_flow.h"
#include "platform/log.h"

namespace mvs::platform {
namespace {

constexpr const char* kKeychainLogTag = "keychain";

}  // namespace

ProcessKeychain::ProcessKeychain(Keychain& files, UserDefaults& settings)
    : files_(files), settings_(settings), secret_(files, settings) {}

ProcessKeychain::Place ProcessKeychain::place() const {
  Place out;
  const char* pinned = std::getenv("MVS_KEYCHAIN");
  bool offered = false;
  if (pinned && std::string_view(pinned) == "files") {
    out.why = "MVS_KEYCHAIN=files";
  } else if (SecretServiceKeychain::sessionOffersOne(&out.why)) {
    out.secretService = offered = true;
  } else {
    // No cause is said here: the call says the one it finds (a bus that starts a keyring on
    // demand starts one, which may be locked).
    out.secretService = SecretServiceKeychain::holdsItemsOf(files_, settings_);
  }
  bool move = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (said_ != out.secretService) {
      said_ = out.secretService;
      logInfo(kKeychainLogTag, out.secretService
                                   ? "keychain items of " + files_.folder() + " are kept in the session's Secret Service"
                                   : "keychain items are kept in files under " + files_.folder() + ": " + out.why);
    }
    // Each time the Secret Service comes back, what was kept in files meanwhile moves into it; a
    // call that holds the making lock reads (and moves) only its own item.
    if (!offered) moved_ = false;
    move = offered && !moved_ && !KeychainMaking::heldOnThisThread();
    if (move) moved_ = true;
  }
  if (move) moveFromFiles();
  return out;
}

void ProcessKeychain::moveFromFiles() const {
  // Noted even when nothing is stored now: what an earlier run kept there must never read as
  // absent in a later run without it.
  secret_.noteHoldsItems();
  // One process moves the items at a time; another that starts meanwhile finds them moved.
  FileLock moving = files_.lockForMaking();
  // Not given in time: the program that holds it moves them, or a read of each moves it.
  const size_t stuck = moving.held() ? secret_.moveFromFiles() : files_.items().size();
  if (stuck > 0) {
    logInfo(kKeychainLogTag, std::to_string(stuck) + " keychain items could not move from " + files_.folder() +
                                 " into the Secret Service and are read from there until they can");
  }
}

KeychainRead ProcessKeychain::absentFromFiles(const Place& place) const {
  std::string signs;
  if (!SecretServiceKeychain::holdsItemsOf(files_, settings_, &signs)) return KeychainRead::absent();
  return KeychainRead::unreadable(
      KeychainFault::NotRunning,
      "keychain items of " + files_.folder() +
          " live in the desktop's keyring (the Secret Service), which this program does not reach (" + place.why +
          "): none is found here, and none is made in its place (" + signs + " says where they live)");
}

KeychainRead ProcessKeychain::load(const std::string& service, const std::string& account) const {
  const KeychainFlow::Scope flow(KeychainFlow::currentOrNew());
  const Place where = place();
  if (where.secretService) return secret_.load(service, account);
  KeychainRead read = files_.load(service, account);
  return read.state == KeychainRead::State::Absent ? absentFromFiles(where) : read;
}

bool ProcessKeychain::save(const std::string& service, const std::string& account, const Bytes& value) {
  const KeychainFlow::Scope flow(KeychainFlow::currentOrNew());
  const Place where = place();
  if (where.secretService) return secret_.save(service, account, value);
  // A value kept in files over items the Secret Service holds would never be read there.
  if (absentFromFiles(where).state != KeychainRead::State::Absent) return false;
  return files_.save(service, account, value);
}

KeychainRemoval ProcessKeychain::remove(const std::string& service, const std::string& account) {
  const KeychainFlow::Scope flow(KeychainFlow::currentOrNew());
  if (place().secretService) return secret_.remove(service, account);
  return files_.remove(service, account);
}

std::optional<std::string> ProcessKeychain::keepAside(const std::string& service, const std::string& account) {
  const KeychainFlow::Scope flow(KeychainFlow::currentOrNew());
  if (place().secretService) return secret_.keepAside(service, account);
  return files_.keepAside(service, account);
}

KeychainStore& standardKeychain() {
  // For the process, like the file store and the settings: never freed, so nothing read at exit
  // is gone.
  static ProcessKeychain* const keychain = new ProcessKeychain(Keychain::standard(), UserDefaults::standard());
  return *keychain;
}

}  // namespace mvs::platform
