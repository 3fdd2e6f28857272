#include "platform/keychain.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/codec_internal.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace mvs::platform {
namespace {

// Length-prefixed so that ("ab", "c") and ("a", "bc") name different items.
Bytes pairKey(const std::string& service, const std::string& account) {
  Bytes key;
  uint64_t n = service.size();
  for (int i = 7; i >= 0; --i) key.push_back(static_cast<uint8_t>(n >> (8 * i)));
  key.insert(key.end(), service.begin(), service.end());
  key.insert(key.end(), account.begin(), account.end());
  return key;
}

// An item file's text as its pair and value; nullopt when it names no pair.
struct ParsedItem {
  std::string service, account;
  std::optional<Bytes> value;
};
std::optional<ParsedItem> parseItem(const std::string& text) {
  nlohmann::json item = nlohmann::json::parse(text, nullptr, false);
  if (item.is_discarded() || !item.is_object()) return std::nullopt;
  auto field = [&](const char* name) -> std::optional<Bytes> {
    auto it = item.find(name);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    return base64Decode(it->get_ref<const std::string&>());
  };
  auto s = field("service");
  auto a = field("account");
  if (!s || !a) return std::nullopt;
  return ParsedItem{std::string(s->begin(), s->end()), std::string(a->begin(), a->end()), field("value")};
}

// The item file's value for the pair; nullopt with `damaged` when the file is there but holds
// no item of the pair, with `unreadable` when it could not be read at all.
struct ItemRead {
  std::optional<Bytes> value;
  bool missing = false;
  bool damaged = false;
  int unreadable = 0;
};

ItemRead readItem(const std::string& path, const std::string& service, const std::string& account) {
  ItemRead out;
  FileRead file = readFile(path);
  // A folder that is not one holds no item.
  if (file.state == FileRead::State::Missing || (file.state == FileRead::State::Unreadable && file.error == ENOTDIR)) {
    out.missing = true;
    return out;
  }
  if (file.state == FileRead::State::Unreadable) {
    out.unreadable = file.error;
    return out;
  }
  std::optional<ParsedItem> item = parseItem(file.content);
  out.damaged = true;
  if (!item || item->service != service || item->account != account) return out;
  out.value = std::move(item->value);
  out.damaged = !out.value;
  return out;
}

// Moves a damaged item file aside and names it.
std::optional<std::string> keepDamagedItemAside(const std::string& path) {
  auto aside = keepDamagedAside(path);
  if (aside) logError("platform", "damaged keychain item kept as " + *aside);
  return aside;
}

}  // namespace

KeychainRead makingRefused(const FileLock& lock) {
  return KeychainRead::unreadable(KeychainFault::Busy, "the keychain's making lock was not given: " + lock.whyNotHeld());
}

namespace {
thread_local int t_makingLocksHeld = 0;
}  // namespace

KeychainMaking::KeychainMaking(KeychainStore& store, std::string service, std::string account)
    : store_(store), service_(std::move(service)), account_(std::move(account)), lock_(store.lockForMaking()) {
  ++t_makingLocksHeld;
  read_ = lock_.timedOut() ? makingRefused(lock_) : store_.load(service_, account_);
}

KeychainMaking::~KeychainMaking() { --t_makingLocksHeld; }

bool KeychainMaking::heldOnThisThread() { return t_makingLocksHeld > 0; }

std::optional<std::string> KeychainMaking::keepAside() {
  if (read_.state != KeychainRead::State::Damaged && read_.state != KeychainRead::State::Found) return std::nullopt;
  auto aside = store_.keepAside(service_, account_);
  keptAside_ = aside.has_value();
  return aside;
}

bool KeychainMaking::keep(const Bytes& value) {
  if (read_.state == KeychainRead::State::Unreadable) return false;
  if (read_.state == KeychainRead::State::Damaged && !keptAside_) return false;
  return store_.save(service_, account_, value);
}

Keychain::Keychain(std::string folder) : folder_(std::move(folder)) {}

Keychain& Keychain::standard() {
  static Keychain keychain(libraryDir() + "/Keychain");
  return keychain;
}

bool Keychain::ensureFolder() const {
  if (!makeDirs(folder_, 0700)) return false;
  struct stat st {};
  if (::lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // A folder made earlier with a wider mode is narrowed; one owned by someone else is refused.
  if (st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 0777) == 0700 || ::chmod(folder_.c_str(), 0700) == 0;
}

FileLock Keychain::lockForMaking() const {
  ensureFolder();
  return FileLock(folder_ + "/keychain.lock");
}

std::string Keychain::itemPath(const std::string& service, const std::string& account) const {
  return folder_ + "/" + internal::sha256Hex(pairKey(service, account)) + ".item";
}

bool Keychain::save(const std::string& service, const std::string& account, const Bytes& value) {
  // The file also names its pair, in Base64 since the names need not be UTF-8, so that a load
  // can confirm it read the item it asked for.
  nlohmann::json item = {{"service", base64Encode(service)},
                         {"account", base64Encode(account)},
                         {"value", base64Encode(value)}};
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ensureFolder()) {
    logError("platform", "keychain folder unusable: " + folder_);
    return false;
  }
  std::string path = itemPath(service, account);
  removeStaleTemporaries(path);
  // What is there is replaced only when it was read: a damaged item is kept aside, one that
  // cannot be read now stays.
  ItemRead before = readItem(path, service, account);
  if (before.unreadable) {
    logError("platform", "keychain item not written, the one there could not be read (" +
                             std::string(std::strerror(before.unreadable)) + "): " + path);
    return false;
  }
  if (before.damaged && !keepDamagedItemAside(path)) {
    logError("platform", "keychain item not written, the damaged one there could not be moved aside: " + path);
    return false;
  }
  return writeFileAtomically(path, item.dump(), 0600);
}

KeychainRead Keychain::load(const std::string& service, const std::string& account) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string path = itemPath(service, account);
  ItemRead read = readItem(path, service, account);
  if (read.value) return KeychainRead::found(std::move(*read.value));
  if (read.damaged) {
    const std::string why = "keychain item damaged: " + path;
    logErrorOnce("platform", path, why);
    return KeychainRead::damaged(why);
  }
  if (read.unreadable) {
    const std::string why =
        "keychain item could not be read (" + std::string(std::strerror(read.unreadable)) + "): " + path;
    logErrorOnce("platform", path, why);
    return KeychainRead::unreadable(KeychainFault::NoAnswer, why);
  }
  return KeychainRead::absent();
}

KeychainRemoval Keychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string path = itemPath(service, account);
  const bool removed = ::unlink(path.c_str()) == 0;
  if (!removed && errno != ENOENT) {
    logError("platform", "keychain item not removed (" + std::string(std::strerror(errno)) + "): " + path);
    return KeychainRemoval::NotNow;
  }
  // A save cut short by a crash leaves its temporary, with the value, beside the item.
  removeStaleTemporaries(path);
  return removed ? KeychainRemoval::Removed : KeychainRemoval::Absent;
}

std::optional<std::string> Keychain::keepAside(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  return keepDamagedItemAside(itemPath(service, account));
}

std::optional<std::string> Keychain::keepAsideNotMoved(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string path = itemPath(service, account);
  FileRead file = readFile(path);
  if (file.state != FileRead::State::Read) return std::nullopt;
  // Two processes that keep the same file aside at once write the same bytes: if both take
  // one name, no copy is lost.
  for (int n = 1;; ++n) {
    const std::string aside = path + ".not-moved-" + std::to_string(n);
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (errno != ENOENT || !writeFileAtomically(aside, file.content, 0600)) return std::nullopt;
    ::unlink(path.c_str());
    return aside;
  }
}

void Keychain::retire(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string path = itemPath(service, account);
  ItemRead read = readItem(path, service, account);
  if (read.missing || read.unreadable) return;
  if (read.damaged) {
    keepDamagedItemAside(path);
    return;
  }
  ::unlink(path.c_str());
  removeStaleTemporaries(path);
}

std::vector<std::pair<std::string, std::string>> Keychain::items() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::lock_guard<std::mutex> lock(mutex_);
  DIR* dir = ::opendir(folder_.c_str());
  if (!dir) return pairs;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".item") != 0) continue;
    auto text = readWholeFile(folder_ + "/" + name);
    if (!text) continue;
    std::optional<ParsedItem> item = parseItem(*text);
    if (!item) continue;
    std::pair<std::string, std::string> pair{std::move(item->service), std::move(item->account)};
    // Only a file under its own pair's name is that pair's item.
    if (itemPath(pair.first, pair.second) == folder_ + "/" + name) pairs.push_back(std::move(pair));
  }
  ::closedir(dir);
  return pairs;
}

}  // namespace mvs::platform
