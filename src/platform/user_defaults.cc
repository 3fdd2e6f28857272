#include "platform/user_defaults.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace mvs::platform {
namespace {

// Data values are kept as {"data": "<Base64>"} so that they stay apart from texts.
constexpr const char* kDataKey = "data";

bool isData(const nlohmann::json& v) {
  return v.is_object() && v.size() == 1 && v.contains(kDataKey) && v[kDataKey].is_string();
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Reads the members of the top-level object that were whole before the text went wrong. A
// number counts only once the parser has gone past it (the next key, or the object's end), so
// one cut short never reads as a smaller one.
class Salvage : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;

  json kept = json::object();

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    if (!started_) {
      started_ = true;
      keys_.emplace_back();
      return true;
    }
    open_.push_back(json::object());
    keys_.emplace_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!started_) return false;  // not an object of entries
    open_.push_back(json::array());
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (open_.empty()) commit();
    keys_.back() = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool close() {
    if (open_.empty()) {
      commit();
      return true;
    }
    json v = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return put(std::move(v));
  }
  bool put(json v) {
    if (!started_) return false;
    if (open_.empty()) {
      commit();
      // Texts, literals and containers end with their own mark; a number only with what follows.
      if (v.is_number()) {
        pending_ = std::move(v);
      } else {
        kept[keys_.front()] = std::move(v);
      }
    } else if (open_.back().is_array()) {
      open_.back().push_back(std::move(v));
    } else {
      open_.back()[keys_.back()] = std::move(v);
    }
    return true;
  }
  void commit() {
    if (pending_) kept[keys_.front()] = std::move(*pending_);
    pending_.reset();
  }

  bool started_ = false;
  std::vector<json> open_;
  std::vector<std::string> keys_;
  std::optional<json> pending_;
};

// Keys and texts end up in JSON text, which must be UTF-8: they are refused before they are
// taken rather than fail every later write.
bool encodable(const std::string& key, const nlohmann::json* value) {
  try {
    (void)nlohmann::json(key).dump();
    if (value) (void)value->dump();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

}  // namespace

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
}

void UserDefaults::loadLocked() const {
  FileRead read = readFile(path_);
  if (read.state == FileRead::State::Unreadable) {
    if (!unreadable_) {
      logError("platform", "user defaults file could not be read (" + std::string(std::strerror(read.error)) +
                               "); it is left as it is and nothing is written until it can be: " + path_);
    }
    unreadable_ = true;
    return;
  }
  if (unreadable_) logInfo("platform", "user defaults file read again: " + path_);
  unreadable_ = false;
  unreadableWriteNamed_ = false;
  // Temporaries of an interrupted write hold nothing the file does not: the rename never came.
  removeStaleTemporaries(path_);
  values_ = nlohmann::json::object();
  if (read.state == FileRead::State::Missing) return;
  Salvage salvage;
  const bool whole = nlohmann::json::sax_parse(read.content, &salvage);
  values_ = std::move(salvage.kept);
  if (whole) return;
  // Damaged: what it held stays in a file of its own, never written over.
  const size_t entries = values_.size();
  auto aside = keepDamagedAside(path_, true);
  if (aside) {
    logError("platform", "user defaults file damaged, kept as " + *aside + "; " + std::to_string(entries) +
                             " entries read from it: " + path_);
    // What was read replaces the damaged file under its own name at once, so a run that ends
    // before its first write leaves the next run reading it; if this write fails, the damaged
    // file stays there and the next run reads from it again.
    dirty_ = !writeFileAtomically(path_, values_.dump(1), 0600);
    if (dirty_) logError("platform", "user defaults not written: " + path_);
  } else {
    damagedInPlace_ = true;
    logError("platform", "user defaults file damaged and could not be moved aside; " + std::to_string(entries) +
                             " entries read from it, nothing is written until it is: " + path_);
  }
}

bool UserDefaults::loadedLocked() const {
  if (unreadable_) loadLocked();
  return !unreadable_;
}

const nlohmann::json* UserDefaults::findLocked(const std::string& key) const {
  if (!loadedLocked()) return nullptr;
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &*it;
}

bool UserDefaults::readable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loadedLocked();
}

bool UserDefaults::keepAsideLocked() {
  if (!damagedInPlace_) return true;
  auto aside = keepDamagedAside(path_);
  if (!aside) return false;
  damagedInPlace_ = false;
  logError("platform", "damaged user defaults file kept as " + *aside);
  return true;
}

UserDefaults& UserDefaults::standard() {
  static UserDefaults defaults(libraryDir() + "/Preferences/standard.json");
  return defaults;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const nlohmann::json* it = findLocked(key);
  if (it == nullptr || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> UserDefaults::integerForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const nlohmann::json* it = findLocked(key);
  if (it == nullptr || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::optional<double> UserDefaults::doubleForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const nlohmann::json* it = findLocked(key);
  if (it == nullptr || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<bool> UserDefaults::boolForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const nlohmann::json* it = findLocked(key);
  if (it == nullptr || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<Bytes> UserDefaults::dataForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const nlohmann::json* it = findLocked(key);
  if (it == nullptr || !isData(*it)) return std::nullopt;
  return base64Decode((*it)[kDataKey].get_ref<const std::string&>());
}

bool UserDefaults::hasKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return findLocked(key) != nullptr;
}

std::vector<std::string> UserDefaults::keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  if (!loadedLocked()) return out;
  for (auto it = values_.begin(); it != values_.end(); ++it) out.push_back(it.key());
  return out;
}

bool UserDefaults::setString(const std::string& key, const std::optional<std::string>& value) {
  if (!value) return setValue(key, std::nullopt);
  return setValue(key, nlohmann::json(*value));
}

bool UserDefaults::setInteger(const std::string& key, int64_t value) { return setValue(key, nlohmann::json(value)); }

bool UserDefaults::setDouble(const std::string& key, double value) {
  if (!std::isfinite(value)) return false;  // JSON has no form for it
  return setValue(key, nlohmann::json(value));
}

bool UserDefaults::setBool(const std::string& key, bool value) { return setValue(key, nlohmann::json(value)); }

bool UserDefaults::setData(const std::string& key, const std::optional<Bytes>& value) {
  if (!value) return setValue(key, std::nullopt);
  return setValue(key, nlohmann::json{{kDataKey, base64Encode(*value)}});
}

bool UserDefaults::removeObjectForKey(const std::string& key) { return setValue(key, std::nullopt); }

bool UserDefaults::moveObjectForKey(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!encodable(to, nullptr) || !loadedLocked() || !values_.contains(from) || values_.contains(to)) return false;
  values_[to] = std::move(values_[from]);
  values_.erase(from);
  dirty_ = true;
  return writeLocked();
}

bool UserDefaults::setValue(const std::string& key, std::optional<nlohmann::json> value) {
  if (!encodable(key, value ? &*value : nullptr)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // What the file holds is not known: a write would replace it with this one change.
  if (!loadedLocked()) {
    if (!unreadableWriteNamed_) logError("platform", "user defaults not written, its file could not be read: " + path_);
    unreadableWriteNamed_ = true;
    return false;
  }
  if (value) {
    values_[key] = std::move(*value);
  } else {
    values_.erase(key);
  }
  dirty_ = true;
  return writeLocked();
}

bool UserDefaults::synchronize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!loadedLocked()) return false;
  return !dirty_ || writeLocked();
}

bool UserDefaults::writeLocked() {
  makeDirs(folderOf(path_));
  if (!keepAsideLocked()) {
    logError("platform", "user defaults not written: its damaged file could not be moved aside: " + path_);
    return false;
  }
  if (!writeFileAtomically(path_, values_.dump(1), 0600)) {
    logError("platform", "user defaults not written: " + path_);
    return false;
  }
  dirty_ = false;
  return true;
}

}  // namespace mvs::platform
