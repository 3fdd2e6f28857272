#include "core/MERQCertRecordStore.h"


#include "core/CoreEnvironment.h"
#include "platform/keyed_archive.h"
#include "platform/log.h"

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

MERQCertRecordStore::PendingEntry MERQCertRecordStore::readPendingEntry(MERQCertKind kind,
                                                                       const std::string& voucherId) const {
  PendingEntry entry;
  const std::string name = pendingKeyFor(kind, voucherId);
  if (!defaults_.hasKey(name)) {
    entry.damaged = !defaults_.readable();
    return entry;
  }
  auto root = read(name);
  if (!root) {
    entry.damaged = true;
    return entry;
  }
  auto one = [&entry](const nlohmann::json& item) {
    const auto certID = item.is_object() ? item.find("certID") : item.end();
    if (!item.is_object() || certID == item.end() || !certID->is_string() ||
        certID->get_ref<const std::string&>().empty()) {
      entry.damaged = true;
      return;
    }
    PendingKey key{*certID, "", false};
    const auto publicKey = item.find("publicKey");
    if (publicKey != item.end() && publicKey->is_string()) key.publicKey = *publicKey;
    const auto renewal = item.find("renewal");
    key.renewal = renewal != item.end() && renewal->is_boolean() && renewal->get<bool>();
    const auto seen = item.find("seen");
    if (seen != item.end() && seen->is_number_integer()) key.seen = seen->get<int64_t>();
    entry.keys.push_back(std::move(key));
  };
  const auto list = root->find("keys");
  if (list == root->end()) {
    one(*root);
  } else if (list->is_array()) {
    for (const auto& item : *list) one(item);
  } else {
    entry.damaged = true;
  }
  return entry;
}

MERQCertRecordStore::PendingEntry MERQCertRecordStore::readNamedPendingEntry(MERQCertKind kind,
                                                                            const std::string& voucherId) const {
  PendingEntry entry = readPendingEntry(kind, voucherId);
  const std::string name = pendingKeyFor(kind, voucherId);
  if (entry.damaged && defaults_.hasKey(name)) {
    logErrorOnce("core", defaults_.path() + '\n' + name,
                 "the pending-key entry " + name + " cannot be read whole; it is kept and its keys are not let go");
  }
  return entry;
}

std::vector<MERQCertRecordStore::PendingKey> MERQCertRecordStore::loadPending(MERQCertKind kind,
                                                                             const std::string& voucherId) const {
  return readNamedPendingEntry(kind, voucherId).keys;
}

std::optional<std::vector<MERQCertRecordStore::PendingKey>> MERQCertRecordStore::readPending(
    MERQCertKind kind, const std::string& voucherId) const {
  PendingEntry entry = readNamedPendingEntry(kind, voucherId);
  if (entry.damaged) return std::nullopt;
  return std::move(entry.keys);
}

bool MERQCertRecordStore::readable() const { return defaults_.readable(); }

std::string MERQCertRecordStore::damagedKeyFor(const std::string& key, int n) {
  return "MERQDamaged_" + std::to_string(n) + "_" + key;
}

bool MERQCertRecordStore::writePending(MERQCertKind kind, const std::string& voucherId,
                                       const std::vector<PendingKey>& keys) {
  const std::string key = pendingKeyFor(kind, voucherId);
  if (!defaults_.readable()) return false;
  if (defaults_.hasKey(key) && readPendingEntry(kind, voucherId).damaged) {
    int n = 1;
    while (defaults_.hasKey(damagedKeyFor(key, n))) ++n;
    const std::string aside = damagedKeyFor(key, n);
    // Moved in memory even when the write fails, so the list below never replaces it.
    const bool moved = defaults_.moveObjectForKey(key, aside);
    logError("core", "the pending-key entry " + key + " cannot be read whole; it is kept as " + aside +
                         (moved ? "" : " (not yet on disk)"));
    if (defaults_.hasKey(key)) return false;
  }
  if (keys.empty()) {
    defaults_.removeObjectForKey(key);
    return defaults_.synchronize();
  }
  nlohmann::json list = nlohmann::json::array();
  for (const PendingKey& k : keys) {
    nlohmann::json item = {{"certID", k.certID}, {"publicKey", k.publicKey}, {"renewal", k.renewal}};
    if (k.seen != 0) item["seen"] = k.seen;
    list.push_back(std::move(item));
  }
  return write(key, {{"keys", std::move(list)}});
}

bool MERQCertRecordStore::addPending(MERQCertKind kind, const std::string& voucherId, const PendingKey& key) {
  std::vector<PendingKey> keys = loadPending(kind, voucherId);
  for (const PendingKey& k : keys) {
    if (k.certID == key.certID) return true;
  }
  keys.push_back(key);
  return writePending(kind, voucherId, keys);
}

void MERQCertRecordStore::removePending(MERQCertKind kind, const std::string& voucherId, const std::string& certID) {
  std::vector<PendingKey> keys = loadPending(kind, voucherId);
  if (std::erase_if(keys, [&certID](const PendingKey& k) { return k.certID == certID; }) > 0) {
    writePending(kind, voucherId, keys);
  }
}

bool MERQCertRecordStore::seePending(MERQCertKind kind, const std::string& voucherId, const std::string& certID,
                                     int64_t at) {
  std::vector<PendingKey> keys = loadPending(kind, voucherId);
  for (PendingKey& k : keys) {
    if (k.certID != certID) continue;
    k.seen = at;
    return writePending(kind, voucherId, keys);
  }
  return false;
}

bool MERQCertRecordStore::names(MERQCertKind kind, const std::string& certID) const {
  const std::string prefix = keyFor(kind, "");
  // The organisation's prefix extends the personal pair's, which extends the RSA one.
  const std::string longer = kind == MERQCertKind::RSA   ? keyFor(MERQCertKind::SM2, "")
                             : kind == MERQCertKind::SM2 ? keyFor(MERQCertKind::SM2Org, "")
                                                         : std::string();
  for (const std::string& key : defaults_.keys()) {
    if (key.rfind(prefix, 0) != 0 || (!longer.empty() && key.rfind(longer, 0) == 0)) continue;
    std::optional<nlohmann::json> record = read(key);
    if (!record) continue;
    const auto id = record->find("certID");
    if (id != record->end() && id->is_string() && id->get_ref<const std::string&>() == certID) return true;
  }
  return false;
}

}  // namespace mvs
