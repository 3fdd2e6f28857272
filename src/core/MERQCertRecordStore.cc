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

std::optional<nlohmann::json> MERQCertRecordStore::read(const std::string& key) const {
  auto data = defaults_.dataForKey(key);
  if (!data) return std::nullopt;
  auto root = platform::KeyedArchive::unarchive(*data);
  if (!root || !root->is_object()) return std::nullopt;
  return root;
}

bool MERQCertRecordStore::save(MERQCertKind kind, const std::string& uuid, const std::string& certID, int64_t id) {
  const std::string key = keyFor(kind, uuid);
  auto data = platform::KeyedArchive::archive({{"certID", certID}, {"id", id}, {"uuid", uuid}});
  if (!data) return false;
  if (defaults_.setData(key, *data)) return true;
  // Held in memory unless refused: the synchronisation tries the disk once more, and what it
  // reports is where the record is.
  return defaults_.dataForKey(key) == *data && defaults_.synchronize();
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
  if (defaults_.removeObjectForKey(key)) return true;
  return defaults_.readable() && !defaults_.hasKey(key) && defaults_.synchronize();
}

std::string MERQCertRecordStore::pendingKeyFor(MERQCertKind kind, const std::string& voucherId) {
  return "MERQPendingKey_" + (kindInfix(kind) + voucherId);
}

MERQCertRecordStore::PendingEntry MERQCertRecordStore::readEntry(const platform::UserDefaults::Transaction& values,
                                                                 const std::string& name) {
  PendingEntry entry;
  if (!values.hasKey(name)) return entry;
  auto data = values.dataForKey(name);
  auto root = data ? platform::KeyedArchive::unarchive(*data) : std::nullopt;
  if (!root || !root->is_object()) {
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
  const std::string name = pendingKeyFor(kind, voucherId);
  PendingEntry entry;
  bool present = false;
  const bool readable = defaults_.read([&](const platform::UserDefaults::Transaction& values) {
    present = values.hasKey(name);
    entry = readEntry(values, name);
  });
  // A file that cannot be read may hold keys the service certifies.
  if (!readable) entry.damaged = true;
  if (entry.damaged && present) {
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

bool MERQCertRecordStore::changePending(MERQCertKind kind, const std::string& voucherId,
                                        const std::function<bool(std::vector<PendingKey>& keys)>& change) {
  const std::string name = pendingKeyFor(kind, voucherId);
  std::string aside;
  const bool written = defaults_.update([&](platform::UserDefaults::Transaction& values) {
    PendingEntry entry = readEntry(values, name);
    if (!change(entry.keys)) return;
    if (entry.damaged) {
      int n = 1;
      while (values.hasKey(damagedKeyFor(name, n))) ++n;
      aside = damagedKeyFor(name, n);
      values.moveObjectForKey(name, aside);
    }
    if (entry.keys.empty()) {
      values.removeObjectForKey(name);
      return;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const PendingKey& k : entry.keys) {
      list.push_back({{"certID", k.certID}, {"publicKey", k.publicKey}, {"renewal", k.renewal}});
    }
    if (auto data = platform::KeyedArchive::archive({{"keys", std::move(list)}})) values.setData(name, *data);
  });
  if (!aside.empty()) {
    logError("core", "the pending-key entry " + name + " cannot be read whole; it is kept as " + aside +
                         (written ? "" : " once the settings can be written"));
  }
  return written;
}

MERQCertRecordStore::PendingAdded MERQCertRecordStore::addPending(MERQCertKind kind, const std::string& voucherId,
                                                                  const PendingKey& key) {
  PendingAdded added = PendingAdded::Kept;
  const bool written = changePending(kind, voucherId, [&](std::vector<PendingKey>& keys) {
    for (const PendingKey& k : keys) {
      if (k.certID != key.certID) continue;
      if (k != key) added = PendingAdded::Taken;
      return false;
    }
    keys.push_back(key);
    return true;
  });
  return written ? added : PendingAdded::NotWritten;
}

bool MERQCertRecordStore::removePending(MERQCertKind kind, const std::string& voucherId, const std::string& certID) {
  return changePending(kind, voucherId, [&certID](std::vector<PendingKey>& keys) {
    return std::erase_if(keys, [&certID](const PendingKey& k) { return k.certID == certID; }) > 0;
  });
}

}  // namespace mvs
