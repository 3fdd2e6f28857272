// The device's record of each certificate issued to it, one user-defaults entry per
// certificate: "MERQS_<uuid>" (RSA), "MERQS_SM2_<uuid>" (SM2 pair), "MERQS_SM2_ORG_<uuid>"
// (organisation SM2 pair). The value is the keyed archive of {"certID": text, "id": integer,
// "uuid": text}. The issuing operations write records; the lookups read them.
//
// Beside them, per voucher and kind, the keys the service may certify that no certificate seen
// yet was for: each new key is noted before its issue request leaves, and stays while the
// request's outcome is not known; the service may certify any of them later. Oldest first, under
// "MERQPendingKey_<voucherId>" (RSA), "MERQPendingKey_SM2_<voucherId>",
// "MERQPendingKey_SM2_ORG_<voucherId>": the keyed archive of {"keys": [{"certID": text,
// "publicKey": text, "renewal": boolean, "seen": integer}, ...]} ("seen" only once set). A single
// {"certID", "publicKey"} dictionary, as an earlier version wrote, reads as one key. An entry
// that cannot be read whole is moved, as it is, to "MERQDamaged_<n>_<its key>" before a change
// to the voucher's list would write over it.
//
// Several programs may share the settings file: each change to a record or to a voucher's list is
// read and written in one step of the settings store, so no program's change takes back
// another's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Certfile.h"
#include "core/MERQCertModel.h"
#include "platform/user_defaults.h"

namespace mvs {

enum class MERQCertKind { RSA, SM2, SM2Org };

class MERQCertRecordStore {
 public:
  // Works on the given user defaults, or on the core environment's.
  explicit MERQCertRecordStore(platform::UserDefaults& defaults);
  MERQCertRecordStore();

  // The user-defaults key of a certificate's record.
  static std::string keyFor(MERQCertKind kind, const std::string& uuid);

  // Writes (or overwrites) the record and synchronises. False when it did not reach the disk: the
  // settings then hold it in memory and write it with their next write that can.
  bool save(MERQCertKind kind, const std::string& uuid, const std::string& certID, int64_t id);
  // The unarchived dictionary; nullopt when there is no readable record.
  std::optional<nlohmann::json> load(MERQCertKind kind, const std::string& uuid) const;
  // The record mapped onto a certificate or certificate model ("id" fills Id or ID).
  std::optional<Certfile> loadCertfile(MERQCertKind kind, const std::string& uuid) const;
  std::optional<MERQCertModel> loadCertModel(MERQCertKind kind, const std::string& uuid) const;
  // Removes the record and synchronises. True when the disk holds no such record (removed now, or
  // there was none); false when the removal did not reach the disk (held, as any change, until a
  // write can) or the settings file cannot be read now.
  bool remove(MERQCertKind kind, const std::string& uuid);

  struct PendingKey {
    std::string certID;     // the RSA key file, or the pair's key identifier
    std::string publicKey;  // RSA: Base64 of the DER public key, which the key file shows only under the PIN
    bool renewal = false;   // the request renewed a pair: its answer is taken without a certStatus
    // When this device first saw the key's time stamp lie in the future (ms since 1970, by its
    // clock then); 0 until it did.
    int64_t seen = 0;
    bool operator==(const PendingKey&) const = default;
  };
  // Pending keys per voucher and kind at which the issue steps send no new request until the
  // service settles one.
  static constexpr size_t kPendingKeysKept = 4;
  static std::string pendingKeyFor(MERQCertKind kind, const std::string& voucherId);
  enum class PendingAdded {
    Kept,        // the key is on disk among the voucher's pending keys (added now, or there already)
    Taken,       // another key with its identifier is pending for the voucher and kind; nothing changed
    NotWritten,  // the list did not reach the disk, or the settings file cannot be read now; nothing changed
  };
  // Adds the key as the voucher's newest pending key, in one step with reading the list, and
  // synchronises. A key already there (the same identifier, public key and renewal) keeps its
  // place. A different key under an identifier already pending is not added: the identifier names
  // that other key (its key file, its key segment), so a new key needs an identifier of its own.
  // None is let go, also past kPendingKeysKept: the service may certify any of them.
  PendingAdded addPending(MERQCertKind kind, const std::string& voucherId, const PendingKey& key);
  // The voucher's pending keys that can be read, oldest first. An entry that cannot be read
  // whole (not an archive, the wrong type, a key without its identifier) is named in an error
  // line; what can be read of it is read.
  std::vector<PendingKey> loadPending(MERQCertKind kind, const std::string& voucherId) const;
  // Like loadPending, but nullopt when the entry is there and cannot be read whole, or the
  // settings file cannot be read: it may hold keys the service certifies, so nothing may be let
  // go on the strength of what was read.
  std::optional<std::vector<PendingKey>> readPending(MERQCertKind kind, const std::string& voucherId) const;
  // Lets go of the pending key certID of the voucher, when it is there, in one step with reading
  // the list. True when the disk no longer lists it; false when the change did not reach the disk
  // or the settings file cannot be read now (the key stays pending).
  bool removePending(MERQCertKind kind, const std::string& voucherId, const std::string& certID);
  // Adds `key` as the voucher's newest pending key under an identifier that names nothing else on
  // the device, in one step with reading every pending key and record: the first decimal text
  // from `from` up that no pending key (of any voucher and kind, kept-aside entries included), no
  // record of any kind and nothing `inUse` tells of (a key file) names. The identifier; nullopt
  // when the note did not reach the disk or the settings file cannot be read now.
  std::optional<std::string> addFreshPending(MERQCertKind kind, const std::string& voucherId, PendingKey key,
                                             int64_t from, const std::function<bool(const std::string&)>& inUse);
  // Changes the voucher's pending key certID in one step with reading it (`change` must keep its
  // identifier). False when it is not there or the change did not reach the disk.
  bool changePendingKey(MERQCertKind kind, const std::string& voucherId, const std::string& certID,
                        const std::function<void(PendingKey&)>& change);
  // Whether a record of `kind` names the key certID.
  bool names(MERQCertKind kind, const std::string& certID) const;

  // False while the settings file is there but cannot be read: a record not found may exist.
  bool readable() const;
  // Writes records and pending keys that an earlier write could not put on disk; true when the
  // file holds them.
  bool synchronize() { return defaults_.synchronize(); }
  // Where a damaged pending-key entry is kept once a write would replace it.
  static std::string damagedKeyFor(const std::string& key, int n);

 private:
  // The dictionary archived under `key`; nullopt when there is none readable.
  std::optional<nlohmann::json> read(const std::string& key) const;
  struct PendingEntry {
    std::vector<PendingKey> keys;
    bool damaged = false;  // there, and not readable whole (or the settings file cannot be read)
  };
  // The pending-key entry `name` as the settings' values hold it, read or changed.
  static PendingEntry readEntry(const platform::UserDefaults::Transaction& values, const std::string& name);
  // Writes `entry` (read from `values` and changed) under `name`, none removing it; a damaged
  // entry is moved aside first, to the name `aside` gets.
  static void writeEntry(platform::UserDefaults::Transaction& values, const std::string& name,
                         const PendingEntry& entry, std::string& aside);
  // Names the entry kept aside by a change, once the change is done.
  void reportAside(const std::string& name, const std::string& aside, bool written) const;
  // The voucher's entry, a damaged one named (once per process) in an error line.
  PendingEntry readNamedPendingEntry(MERQCertKind kind, const std::string& voucherId) const;
  // Changes the voucher's list in one step with reading it: `change` is given the keys that can
  // be read and returns whether it changed them. The result is written (none removing the entry);
  // a damaged entry is moved aside first, never written over. False when the change did not
  // reach the disk or the file cannot be read now.
  bool changePending(MERQCertKind kind, const std::string& voucherId,
                     const std::function<bool(std::vector<PendingKey>& keys)>& change);

  platform::UserDefaults& defaults_;
};

}  // namespace mvs
