#include "platform/user_defaults.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/file_lock.h"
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
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    stoppedAt = position;
    return false;
  }

  // How far the text was read when it went wrong (0 when a value of the wrong kind stopped it).
  std::size_t stoppedAt = 0;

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

// Reads into `kept` every entry of the top-level object that is whole: those before any damage,
// and those after it that begin a line as this store writes the file (one space, then the key's
// opening quote; a value's own lines are indented further and a text holds no line break), each
// such line a place where reading starts again. An entry the damage reaches into is not read;
// the first of two under one key is. True when the text was whole.
bool salvageEntries(const std::string& text, nlohmann::json& kept) {
  Salvage salvage;
  if (nlohmann::json::sax_parse(text, &salvage)) {
    kept = std::move(salvage.kept);
    return true;
  }
  kept = std::move(salvage.kept);
  std::size_t stopped = salvage.stoppedAt, line = 0;
  for (;;) {
    // The character that stopped the reader may be the line break before the next entry.
    line = text.find("\n \"", std::max(line + 1, stopped >= 2 ? stopped - 2 : 0));
    if (line == std::string::npos) return false;
    Salvage rest;
    const bool whole = nlohmann::json::sax_parse("{" + text.substr(line + 1), &rest);
    for (auto it = rest.kept.begin(); it != rest.kept.end(); ++it) {
      if (!kept.contains(it.key())) kept[it.key()] = std::move(it.value());
    }
    if (whole) return false;
    stopped = line + rest.stoppedAt;  // "{" stands where the line break was
  }
}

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

// The typed reads, over a value that may be missing.
std::optional<std::string> textOf(const nlohmann::json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
std::optional<int64_t> integerOf(const nlohmann::json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}
std::optional<double> doubleOf(const nlohmann::json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}
std::optional<bool> boolOf(const nlohmann::json* v) {
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}
std::optional<Bytes> dataOf(const nlohmann::json* v) {
  if (v == nullptr || !isData(*v)) return std::nullopt;
  return base64Decode((*v)[kDataKey].get_ref<const std::string&>());
}
const nlohmann::json* find(const nlohmann::json& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &*it;
}
std::vector<std::string> keysOf(const nlohmann::json& values) {
  std::vector<std::string> out;
  for (auto it = values.begin(); it != values.end(); ++it) out.push_back(it.key());
  return out;
}

// The stored form of each kind of value; nullopt removes the key.
std::optional<nlohmann::json> textValue(const std::optional<std::string>& v) {
  return v ? std::optional<nlohmann::json>(*v) : std::nullopt;
}
std::optional<nlohmann::json> dataValue(const std::optional<Bytes>& v) {
  if (!v) return std::nullopt;
  return nlohmann::json{{kDataKey, base64Encode(*v)}};
}

}  // namespace

// ---- Transaction ----

std::optional<std::string> UserDefaults::Transaction::stringForKey(const std::string& key) const {
  return textOf(find(values_, key));
}
std::optional<int64_t> UserDefaults::Transaction::integerForKey(const std::string& key) const {
  return integerOf(find(values_, key));
}
std::optional<Bytes> UserDefaults::Transaction::dataForKey(const std::string& key) const {
  return dataOf(find(values_, key));
}
bool UserDefaults::Transaction::hasKey(const std::string& key) const { return find(values_, key) != nullptr; }
std::vector<std::string> UserDefaults::Transaction::keys() const { return keysOf(values_); }

bool UserDefaults::Transaction::put(const std::string& key, std::optional<nlohmann::json> value) {
  if (!encodable(key, value ? &*value : nullptr)) return false;
  if (value) {
    values_[key] = std::move(*value);
    changed_ = true;
  } else {
    changed_ = values_.erase(key) > 0 || changed_;
  }
  return true;
}

bool UserDefaults::Transaction::setString(const std::string& key, const std::optional<std::string>& value) {
  return put(key, textValue(value));
}
bool UserDefaults::Transaction::setInteger(const std::string& key, int64_t value) {
  return put(key, nlohmann::json(value));
}
bool UserDefaults::Transaction::setData(const std::string& key, const std::optional<Bytes>& value) {
  return put(key, dataValue(value));
}
bool UserDefaults::Transaction::removeObjectForKey(const std::string& key) { return put(key, std::nullopt); }

bool UserDefaults::Transaction::moveObjectForKey(const std::string& from, const std::string& to) {
  if (!encodable(to, nullptr) || !values_.contains(from) || values_.contains(to)) return false;
  values_[to] = std::move(values_[from]);
  values_.erase(from);
  changed_ = true;
  return true;
}

// ---- The store ----

bool UserDefaults::FileId::operator==(const FileId& o) const {
  return present == o.present && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

std::optional<UserDefaults::FileId> UserDefaults::idOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileId{};
    return std::nullopt;  // not known: read it
  }
  return FileId{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
  // Temporaries of an interrupted write hold nothing the file does not: the rename never came. A
  // write under way holds its own, so this waits for no one.
  removeStaleTemporaries(path_);
  std::lock_guard<std::mutex> lock(mutex_);
  refreshLocked(false);
}

void UserDefaults::refreshLocked(bool underLock) const {
  if (!unreadable_ && diskId_) {
    const std::optional<FileId> now = idOf(path_);
    if (now && *now == *diskId_) return;
  }
  loadLocked(underLock);
}

void UserDefaults::loadLocked(bool underLock) const {
  // Taken before the read: a change after it only makes the next access read again.
  const std::optional<FileId> id = idOf(path_);
  FileRead read = readFile(path_);
  if (read.state == FileRead::State::Unreadable) {
    if (!unreadable_) {
      logError("platform", "user defaults file could not be read (" + std::string(std::strerror(read.error)) +
                               "); it is left as it is and nothing is written until it can be: " + path_);
    }
    unreadable_ = true;
    diskId_.reset();
    return;
  }
  if (unreadable_) logInfo("platform", "user defaults file read again: " + path_);
  unreadable_ = false;
  unwrittenNamed_ = false;
  damagedInPlace_ = false;
  mendUnwritten_ = false;
  diskId_ = id ? id : std::optional<FileId>(FileId{});
  disk_ = nlohmann::json::object();
  if (read.state == FileRead::State::Read) {
    if (!salvageEntries(read.content, disk_)) {
      bool busy = false;
      if (!underLock) {
        // The mend writes, but a read waits for no other program: while one holds the file, the
        // next write here (or its own) mends it.
        FileLock lock(FileLock::besideFile(path_), std::chrono::milliseconds(0));
        if (lock.held()) return loadLocked(true);
        busy = lock.timedOut();
      }
      // Damaged: what it held stays in a file of its own, never written over.
      const size_t entries = disk_.size();
      damagedInPlace_ = true;
      if (busy) {
        mendUnwritten_ = true;
        logError("platform", "user defaults file damaged; " + std::to_string(entries) +
                                 " entries read from it, and it is kept aside with the next write: " + path_);
      } else if (underLock && keepAsideLocked()) {
        // What was read replaces the damaged file under its own name at once, so a run that ends
        // before its first write leaves the next run reading it; if this write fails, the damaged
        // file stays there (its copy too) and the next run reads from it again.
        mendUnwritten_ = !writeFileLocked(disk_);
        if (mendUnwritten_) logError("platform", "user defaults not written: " + path_);
        // The file now, mended or (kept aside by a link, which changes its times) as it was.
        diskId_ = idOf(path_);
      } else {
        logError("platform", "user defaults file damaged and could not be kept aside; " + std::to_string(entries) +
                                 " entries read from it, nothing is written until it is: " + path_);
      }
    }
  }
  rebuildLocked();
}

void UserDefaults::rebuildLocked() const {
  values_ = disk_;
  Transaction t(values_);
  for (const Change& change : held_) change(t);
}

bool UserDefaults::loadedLocked() const {
  refreshLocked(false);
  return !unreadable_;
}

const nlohmann::json* UserDefaults::findLocked(const std::string& key) const {
  if (!loadedLocked()) return nullptr;
  return find(values_, key);
}

bool UserDefaults::readable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loadedLocked();
}

bool UserDefaults::keepAsideLocked() const {
  if (!damagedInPlace_) return true;
  // Left under its own name as well: the atomic write that follows replaces it, and if that
  // fails the next run still reads from it.
  auto aside = keepDamagedAside(path_, true);
  if (!aside) return false;
  damagedInPlace_ = false;
  logError("platform", "user defaults file damaged, kept as " + *aside + "; " + std::to_string(disk_.size()) +
                           " entries read from it: " + path_);
  return true;
}

UserDefaults& UserDefaults::standard() {
  static UserDefaults defaults(libraryDir() + "/Preferences/standard.json");
  return defaults;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return textOf(findLocked(key));
}

std::optional<int64_t> UserDefaults::integerForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return integerOf(findLocked(key));
}

std::optional<double> UserDefaults::doubleForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return doubleOf(findLocked(key));
}

std::optional<bool> UserDefaults::boolForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return boolOf(findLocked(key));
}

std::optional<Bytes> UserDefaults::dataForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dataOf(findLocked(key));
}

bool UserDefaults::hasKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return findLocked(key) != nullptr;
}

std::vector<std::string> UserDefaults::keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!loadedLocked()) return {};
  return keysOf(values_);
}

bool UserDefaults::setString(const std::string& key, const std::optional<std::string>& value) {
  return setValue(key, textValue(value));
}

bool UserDefaults::setInteger(const std::string& key, int64_t value) { return setValue(key, nlohmann::json(value)); }

bool UserDefaults::setDouble(const std::string& key, double value) {
  if (!std::isfinite(value)) return false;  // JSON has no form for it
  return setValue(key, nlohmann::json(value));
}

bool UserDefaults::setBool(const std::string& key, bool value) { return setValue(key, nlohmann::json(value)); }

bool UserDefaults::setData(const std::string& key, const std::optional<Bytes>& value) {
  return setValue(key, dataValue(value));
}

bool UserDefaults::removeObjectForKey(const std::string& key) { return setValue(key, std::nullopt); }

bool UserDefaults::moveObjectForKey(const std::string& from, const std::string& to) {
  if (!encodable(to, nullptr)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loadedLocked() || !values_.contains(from) || values_.contains(to)) return false;
  }
  const Change change = [from, to](Transaction& t) { t.moveObjectForKey(from, to); };
  return commit(&change, true);
}

bool UserDefaults::setValue(const std::string& key, std::optional<nlohmann::json> value) {
  if (!encodable(key, value ? &*value : nullptr)) return false;
  const Change change = [key, value = std::move(value)](Transaction& t) { t.put(key, value); };
  return commit(&change, true);
}

bool UserDefaults::setValues(const std::function<void(Transaction&)>& change) { return commit(&change, true); }

bool UserDefaults::update(const std::function<void(Transaction&)>& change) {
  const Change once = [&change](Transaction& t) { change(t); };
  return commit(&once, false);
}

bool UserDefaults::read(const std::function<void(const Transaction&)>& reader) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!loadedLocked()) return false;
  const Transaction values(values_);
  reader(values);
  return true;
}

bool UserDefaults::synchronize() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_.empty() && !mendUnwritten_ && !damagedInPlace_) return loadedLocked();
  }
  return commit(nullptr, false);
}

bool UserDefaults::lastWriteTimedOut() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastWriteTimedOut_;
}

bool UserDefaults::commit(const Change* change, bool hold) {
  makeDirs(folderOf(path_));
  // Waited for without the store's mutex: while another program holds the file, this process
  // reads on from what the file held and the changes it holds.
  FileLock fileLock(FileLock::besideFile(path_));
  std::lock_guard<std::mutex> lock(mutex_);
  lastWriteTimedOut_ = fileLock.timedOut();
  return commitLocked(fileLock, change, hold);
}

bool UserDefaults::commitLocked(const FileLock& fileLock, const Change* change, bool hold) {
  auto unwritten = [&](const std::string& why) {
    if (!unwrittenNamed_) logError("platform", "user defaults not written, " + why + ": " + path_);
    unwrittenNamed_ = true;
    if (change && hold) held_.push_back(*change);
    rebuildLocked();
    return false;
  };
  if (!fileLock.held()) return unwritten(fileLock.whyNotHeld());
  // What is on disk now, another program's changes included.
  refreshLocked(true);
  // What the file holds is not known: a write would replace it with this process's changes.
  if (unreadable_) return unwritten("its file could not be read");
  nlohmann::json next = disk_;
  Transaction t(next);
  for (const Change& c : held_) c(t);
  if (change) (*change)(t);
  if (!t.changed_ && held_.empty() && !mendUnwritten_) {
    rebuildLocked();
    return true;
  }
  if (!keepAsideLocked()) return unwritten("its damaged file could not be kept aside");
  if (!writeFileLocked(next)) return unwritten("the write failed");
  disk_ = std::move(next);
  diskId_ = idOf(path_);
  held_.clear();
  mendUnwritten_ = false;
  unwrittenNamed_ = false;
  values_ = disk_;
  return true;
}

bool UserDefaults::writeFileLocked(const nlohmann::json& values) const {
  return writeFileAtomically(path_, values.dump(1), 0600);
}

}  // namespace mvs::platform
