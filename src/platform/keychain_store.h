// Where the keychain keeps its items: the desktop session's Secret Service when it offers one,
// else a folder of owner-only files (see keychain.h and secret_service_keychain.h).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/file_lock.h"
#include "platform/types.h"

namespace mvs::platform {

// Why an item cannot be read now. Each may pass: the next call asks again.
enum class KeychainFault {
  Locked,      // the keyring that holds it is locked, and was not unlocked when asked
  NotRunning,  // no Secret Service runs, or the session has no bus to reach one
  NoAnswer,    // the store did not answer, or answered with an error
  Busy,        // another program held the keychain's making lock past its limit
};

// What a read of one item found. Only Absent says that there is no such item: a caller may make
// a value anew only then.
struct KeychainRead {
  enum class State {
    Found,       // `value` is the item's
    Absent,      // there is no such item
    Damaged,     // the item is there but holds no value that can be read
    Unreadable,  // the item cannot be read now (`fault`)
  };
  State state = State::Absent;
  Bytes value;
  KeychainFault fault = KeychainFault::NoAnswer;
  std::string why;  // Damaged, Unreadable: what happened, for a log line

  static KeychainRead found(Bytes v) { return {State::Found, std::move(v), {}, {}}; }
  static KeychainRead absent() { return {}; }
  static KeychainRead damaged(std::string why) { return {State::Damaged, {}, {}, std::move(why)}; }
  static KeychainRead unreadable(KeychainFault f, std::string why) { return {State::Unreadable, {}, f, std::move(why)}; }
};

enum class KeychainRemoval { Removed, Absent, NotNow };

// One item per (service, account) pair, any bytes for either.
class KeychainStore {
 public:
  virtual ~KeychainStore() = default;

  // Replaces any item of the pair with one holding `value`. True once it is kept; an item that
  // cannot be read now is never written over.
  virtual bool save(const std::string& service, const std::string& account, const Bytes& value) = 0;
  virtual KeychainRead load(const std::string& service, const std::string& account) const = 0;
  // Deletes the item. NotNow when it could not be reached (it stays).
  virtual KeychainRemoval remove(const std::string& service, const std::string& account) = 0;
  // Keeps the item's present value aside, under a name that says it is damaged and that no
  // later save replaces, so that a new value may take its place. That name, or nullopt when it
  // could not be kept aside (nothing may replace it then).
  virtual std::optional<std::string> keepAside(const std::string& service, const std::string& account) = 0;
  // Holds every other holder off this device's items (other processes of the user, other
  // threads) while the caller reads an item, makes it when there is none and keeps it: what is
  // made once per device is then made once (see KeychainMaking). The wait has a limit
  // (kLockWaitLimit): a caller whose wait ran out makes nothing and fails as "cannot be read now"
  // (see makingRefused).
  virtual FileLock lockForMaking() const = 0;
};

// What a caller whose wait for the making lock ran out answers: the item cannot be read now, since
// another program may be making it.
KeychainRead makingRefused(const FileLock& lock);

// The one way to an item that is made once per device (a key password, a device identifier): it
// is read again under the store's making lock, by the store's own read, which looks in every place
// an item of this device may live, and a value is kept only after that read, by the holder of the
// lock. So no program makes an item another program has made, moved or is making.
class KeychainMaking {
 public:
  // Takes the making lock (its limit) and reads the item.
  KeychainMaking(KeychainStore& store, std::string service, std::string account);
  ~KeychainMaking();
  KeychainMaking(const KeychainMaking&) = delete;
  KeychainMaking& operator=(const KeychainMaking&) = delete;

  // What the read under the lock found: Unreadable (Busy) when the lock was not given in time.
  const KeychainRead& read() const { return read_; }
  // Keeps a damaged item's value aside (KeychainStore::keepAside), so that a new one may take its
  // place: the name it is kept under, or nullopt (nothing may replace it then).
  std::optional<std::string> keepAside();
  // Keeps `value` as the item. Refused (false, nothing written) unless the read under the lock
  // gave an answer, and a damaged item was kept aside first.
  bool keep(const Bytes& value);

  // Whether this thread holds a making lock now: a store then reads only the item asked for.
  static bool heldOnThisThread();

 private:
  KeychainStore& store_;
  const std::string service_, account_;
  FileLock lock_;
  KeychainRead read_;
  bool keptAside_ = false;
};

// The process's keychain: the data root's items wherever they live at each call (see
// ProcessKeychain). MVS_KEYCHAIN=files in the environment pins the file store.
KeychainStore& standardKeychain();

}  // namespace mvs::platform
