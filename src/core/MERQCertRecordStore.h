// The device's record of each certificate issued to it, one user-defaults entry per
// certificate: "MERQS_<uuid>" (RSA), "MERQS_SM2_<uuid>" (SM2 pair), "MERQS_SM2_ORG_<uuid>"
// (organisation SM2 pair). The value is the keyed archive of {"certID": text, "id": integer,
// "uuid": text}. The issuing operations write records; the lookups read them.
//
// Beside them, per voucher and kind, the keys of issues whose outcome never became known and
// that the service had not certified when asked: it may certify any of them later. Oldest first,
// under "MERQPendingKey_<voucherId>" (RSA),
// "MERQPendingKey_SM2_<voucherId>", "MERQPendingKey_SM2_ORG_<voucherId>": the keyed archive of
// {"keys": [{"certID": text, "publicKey": text, "renewal": boolean, "seen": integer}, ...]}
// ("seen" only once set). A single
// {"certID", "publicKey"} dictionary, as an earlier version wrote, reads as one key. An entry
// that cannot be read whole is moved, as it is, to "MERQDamaged_<n>_<its key>" before a change
// to the voucher's list would write over it.
#pragma once

#include <cstdint>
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

  // Writes (or overwrites) the record and synchronises. False when it did not reach the disk.
  bool save(MERQCertKind kind, const std::string& uuid, const std::string& certID, int64_t id);
  // The unarchived dictionary; nullopt when there is no readable record.
  std::optional<nlohmann::json> load(MERQCertKind kind, const std::string& uuid) const;
  // The record mapped onto a certificate or certificate model ("id" fills Id or ID).
  std::optional<Certfile> loadCertfile(MERQCertKind kind, const std::string& uuid) const;
  std::optional<MERQCertModel> loadCertModel(MERQCertKind kind, const std::string& uuid) const;
  // Removes the record and synchronises. True when one existed.
  bool remove(MERQCertKind kind, const std::string& uuid);

  struct PendingKey {
    std::string certID;     // the RSA key file, or the pair's key identifier
    std::string publicKey;  // RSA: Base64 of the DER public key, which the key file shows only under the PIN
    bool renewal = false;   // the request renewed a pair: its answer is taken without a certStatus
    // When this device first saw the key's time stamp lie in the future (ms since 1970, by its
    // clock then); 0 until it did.
    int64_t seen = 0;
  };
  // Pending keys per voucher and kind at which the issue steps send no new request until the
  // service settles one.
  static constexpr size_t kPendingKeysKept = 4;
  static std::string pendingKeyFor(MERQCertKind kind, const std::string& voucherId);
  // Adds the key as the voucher's newest pending key (one already there keeps its place) and
  // synchronises. None is let go, also past kPendingKeysKept: the service may certify any of them.
  // False when the list did not reach the disk.
  bool addPending(MERQCertKind kind, const std::string& voucherId, const PendingKey& key);
  // The voucher's pending keys that can be read, oldest first. An entry that cannot be read
  // whole (not an archive, the wrong type, a key without its identifier) is named in an error
  // line; what can be read of it is read.
  std::vector<PendingKey> loadPending(MERQCertKind kind, const std::string& voucherId) const;
  // Like loadPending, but nullopt when the entry is there and cannot be read whole, or the
  // settings file cannot be read: it may hold keys the service certifies, so nothing may be let
  // go on the strength of what was read.
  std::optional<std::vector<PendingKey>> readPending(MERQCertKind kind, const std::string& voucherId) const;
  // Lets go of the pending key certID of the voucher, when it is there.
  void removePending(MERQCertKind kind, const std::string& voucherId, const std::string& certID);
  // Notes on the voucher's pending key certID the time `at` as when it was first seen with a time
  // stamp in the future; false when it is not there or the note did not reach the disk.
  bool seePending(MERQCertKind kind, const std::string& voucherId, const std::string& certID, int64_t at);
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
  // The keyed archive of `dict` under `key`, synchronised; false when it did not reach the disk.
  bool write(const std::string& key, const nlohmann::json& dict);
  // The dictionary archived under `key`; nullopt when there is none readable.
  std::optional<nlohmann::json> read(const std::string& key) const;
  struct PendingEntry {
    std::vector<PendingKey> keys;
    bool damaged = false;  // there, and not readable whole
  };
  PendingEntry readPendingEntry(MERQCertKind kind, const std::string& voucherId) const;
  // The same, with a damaged entry named (once per process) in an error line.
  PendingEntry readNamedPendingEntry(MERQCertKind kind, const std::string& voucherId) const;
  // The voucher's pending keys as given, none removing the entry; false when not on the disk. A
  // damaged entry is moved aside first, never written over.
  bool writePending(MERQCertKind kind, const std::string& voucherId, const std::vector<PendingKey>& keys);

  platform::UserDefaults& defaults_;
};

}  // namespace mvs
