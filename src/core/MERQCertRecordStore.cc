#include "core/MERQCertRecordStore.h"

#include "core/CoreEnvironment.h"
#include "platform/keyed_archive.h"

namespace mvs {

MERQCertRecordStore::MERQCertRecordStore(platform::UserDefaults& defaults) : defaults_(defaults) {}

MERQCertRecordStore::MERQCertRecordStore() : defaults_(CoreEnvironment::shared().resolvedUserDefaults()) {}

namespace {
// What follows a key's prefix for each kind.
const char* kindInfix(MERQCertKind kind) {
  switch (kind) {
    case MERQCertKind::RSA:
      return "";
    case MERQCertKind::SM2:
      return "SM2_";
    case MERQCertKind::SM2Org:
      break;
  }
  return "SM2_ORG_";
}
}  // namespace

std::string MERQCertRecordStore::keyFor(MERQCertKind kind, const std::string& uuid) {
  return "MERQS_" + (kindInfix(kind) + uuid);
}

bool MERQCertRecordStore::write(const std::string& key, const nlohmann::json& dict) {
  auto data = platform::KeyedArchive::archive(dict);
  if (!data) return false;
  const bool written = defaults_.setData(key, *data);
  return defaults_.synchronize() && written;
}

std::optional<nlohmann::json> MERQCertRecordStore::read(const std::string& key) const {
  auto data = defaults_.dataForKey(key);
  if (!data) return std::nullopt;
  auto root = platform::KeyedArchive::unarchive(*data);
  if (!root || !root->is_object()) return std::nullopt;
  return root;
}

bool MERQCertRecordStore::save(MERQCertKind kind, const std::string& uuid, const std::string& certID, int64_t id) {
  return write(keyFor(kind, uuid), {{"certID", certID}, {"id", id}, {"uuid", uuid}});
}

std::optional<nlohmann::json> MERQCertRecordStore::load(MERQCertKind kind, const std::string& uuid) const {
  return read(keyFor(kind, uuid));
}

std::optional<Certfile> MERQCertRecordStore::loadCertfile(MERQCertKind kind, const std::string& uuid) const {
  auto dict = load(kind, uuid);
  if (!dict) return std::nullopt;
  return Certfile::fromJSON(*dict);
}

std::optional<MERQCertModel> MERQCertRecordStore::loadCertModel(MERQCertKind kind, const std::string& uuid) const {
  auto dict = load(kind, uuid);
  if (!dict) return std::nullopt;
  return MERQCertModel::fromJSON(*dict);
}

bool MERQCertRecordStore::remove(MERQCertKind kind, const std::string& uuid) {
  const std::string key = keyFor(kind, uuid);
  const bool existed = defaults_.hasKey(key);
  defaults_.removeObjectForKey(key);
  defaults_.synchronize();
  return existed;
}

std::string MERQCertRecordStore::pendingKeyFor(MERQCertKind kind, const std::string& voucherId) {
  return "MERQPendingKey_" + (kindInfix(kind) + voucherId);
}

bool MERQCertRecordStore::savePending(MERQCertKind kind, const std::string& voucherId, const PendingKey& key) {
  return write(pendingKeyFor(kind, voucherId), {{"certID", key.certID}, {"publicKey", key.publicKey}});
}

std::optional<MERQCertRecordStore::PendingKey> MERQCertRecordStore::loadPending(MERQCertKind kind,
                                                                                const std::string& voucherId) const {
  auto root = read(pendingKeyFor(kind, voucherId));
  if (!root) return std::nullopt;
  const auto certID = root->find("certID");
  if (certID == root->end() || !certID->is_string() || certID->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  PendingKey key{*certID, ""};
  const auto publicKey = root->find("publicKey");
  if (publicKey != root->end() && publicKey->is_string()) key.publicKey = *publicKey;
  return key;
}

void MERQCertRecordStore::removePending(MERQCertKind kind, const std::string& voucherId) {
  defaults_.removeObjectForKey(pendingKeyFor(kind, voucherId));
  defaults_.synchronize();
}

}  // namespace mvs
