#include "core/MERQCertRecordStore.h"

#include <set>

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

namespace {
// The key a record entry names ("certID"), when it can be read.
std::optional<std::string> recordKey(const platform::UserDefaults::Transaction& values, const std::string& name) {
  auto data = values.dataForKey(name);
  auto root = data ? platform::KeyedArchive::unarchive(*data) : std::nullopt;
  if (!root || !root->is_object()) return std::nullopt;
  const auto id = root->find("certID");
  if (id == root->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}
}  // namespace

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
  // reports is where the record is. Another program that kept the file past the limit is not
  // waited for twice.
  return defaults_.dataForKey(key) == *data && !defaults_.lastWriteTimedOut() && defaults_.synchronize();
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
  return !defaults_.lastWriteTimedOut() && defaults_.readable() && !defaults_.hasKey(key) && defaults_.synchronize();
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

void MERQCertRecordStore::writeEntry(platform::UserDefaults::Transaction& values, const std::string& name,
                                     const PendingEntry& entry, std::string& aside) {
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
    nlohmann::json item = {{"certID", k.certID}, {"publicKey", k.publicKey}, {"renewal", k.renewal}};
    if (k.seen != 0) item["seen"] = k.seen;
    list.push_back(std::move(item));
  }
  if (auto data = platform::KeyedArchive::archive({{"keys", std::move(list)}})) values.setData(name, *data);
}

void MERQCertRecordStore::reportAside(const std::string& name, const std::string& aside, bool written) const {
  if (aside.empty()) return;
  logError("core", "the pending-key entry " + name + " cannot be read whole; it is kept as " + aside +
                       (written ? "" : " once the settings can be written"));
}

bool MERQCertRecordStore::changePending(MERQCertKind kind, const std::string& voucherId,
                                        const std::function<bool(std::vector<PendingKey>& keys)>& change) {
  const std::string name = pendingKeyFor(kind, voucherId);
  std::string aside;
  const bool written = defaults_.update([&](platform::UserDefaults::Transaction& values) {
    PendingEntry entry = readEntry(values, name);
    if (change(entry.keys)) writeEntry(values, name, entry, aside);
  });
  reportAside(name, aside, written);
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

std::optional<std::string> MERQCertRecordStore::addFreshPending(MERQCertKind kind, const std::string& voucherId,
                                                                PendingKey key, int64_t from,
                                                                const std::function<bool(const std::string&)>& inUse) {
  const std::string name = pendingKeyFor(kind, voucherId);
  std::string aside;
  const bool written = defaults_.update([&](platform::UserDefaults::Transaction& values) {
    std::set<std::string> named;
    for (const std::string& k : values.keys()) {
      if (k.rfind("MERQPendingKey_", 0) == 0 || k.rfind("MERQDamaged_", 0) == 0) {
        for (const PendingKey& p : readEntry(values, k).keys) named.insert(p.certID);
      } else if (k.rfind("MERQS_", 0) == 0) {
        if (std::optional<std::string> id = recordKey(values, k)) named.insert(*id);
      }
    }
    for (int64_t n = from;; ++n) {
      key.certID = std::to_string(n);
      if (!named.count(key.certID) && !(inUse && inUse(key.certID))) break;
    }
    PendingEntry entry = readEntry(values, name);
    entry.keys.push_back(key);
    writeEntry(values, name, entry, aside);
  });
  reportAside(name, aside, written);
  if (!written) return std::nullopt;
  return key.certID;
}

bool MERQCertRecordStore::changePendingKey(MERQCertKind kind, const std::string& voucherId, const std::string& certID,
                                           const std::function<void(PendingKey&)>& change) {
  bool found = false;
  const bool written = changePending(kind, voucherId, [&](std::vector<PendingKey>& keys) {
    for (PendingKey& k : keys) {
      if (k.certID != certID) continue;
      found = true;
      change(k);
      k.certID = certID;
      return true;
    }
    return false;
  });
  return found && written;
}

bool MERQCertRecordStore::names(MERQCertKind kind, const std::string& certID) const {
  const std::string prefix = keyFor(kind, "");
  // The organisation's prefix extends the personal pair's, which extends the RSA one.
  const std::string longer = kind == MERQCertKind::RSA   ? keyFor(MERQCertKind::SM2, "")
                             : kind == MERQCertKind::SM2 ? keyFor(MERQCertKind::SM2Org, "")
                                                         : std::string();
  bool found = false;
  defaults_.read([&](const platform::UserDefaults::Transaction& values) {
    for (const std::string& key : values.keys()) {
      if (key.rfind(prefix, 0) != 0 || (!longer.empty() && key.rfind(longer, 0) == 0)) continue;
      if (recordKey(values, key) == certID) found = true;
    }
  });
  return found;
}

}  // namespace mvs
