#include "platform/keychain.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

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
  return writeFileAtomically(path, item.dump(), 0600);
}

std::optional<Bytes> Keychain::load(const std::string& service, const std::string& account) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto text = readWholeFile(itemPath(service, account));
  if (!text) return std::nullopt;
  nlohmann::json item = nlohmann::json::parse(*text, nullptr, false);
  if (item.is_discarded() || !item.is_object()) return std::nullopt;
  auto field = [&](const char* name) -> std::optional<Bytes> {
    auto it = item.find(name);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    return base64Decode(it->get_ref<const std::string&>());
  };
  auto s = field("service");
  auto a = field("account");
  if (!s || !a || std::string(s->begin(), s->end()) != service || std::string(a->begin(), a->end()) != account)
    return std::nullopt;
  return field("value");
}

bool Keychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string path = itemPath(service, account);
  bool existed = ::unlink(path.c_str()) == 0;
  // A save cut short by a crash leaves its temporary, with the value, beside the item.
  removeStaleTemporaries(path);
  return existed;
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
    nlohmann::json item = nlohmann::json::parse(*text, nullptr, false);
    if (!item.is_object() || !item["service"].is_string() || !item["account"].is_string()) continue;
    auto service = base64Decode(item["service"].get_ref<const std::string&>());
    auto account = base64Decode(item["account"].get_ref<const std::string&>());
    if (!service || !account) continue;
    std::pair<std::string, std::string> pair{std::string(service->begin(), service->end()),
                                             std::string(account->begin(), account->end())};
    // Only a file under its own pair's name is that pair's item.
    if (itemPath(pair.first, pair.second) == folder_ + "/" + name) pairs.push_back(std::move(pair));
  }
  ::closedir(dir);
  return pairs;
}

}  // namespace mvs::platform
