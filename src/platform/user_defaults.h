// Small typed settings in one JSON file under the data root. Every change is written through
// at once and atomically, so a crash leaves either the previous or the new file, mode 0600.
// Values: texts, integers, doubles, booleans and data (such as KeyedArchive bytes).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/types.h"

namespace mvs::platform {

class UserDefaults {
 public:
  // Loads the file at `path` (absolute). A missing file is an empty store. A damaged one (not a
  // JSON object, cut short, garbage) is moved aside to "<path>.damaged-<n>" and named in an
  // error line; the entries that were whole before the damage are read from it. A file that is
  // there but cannot be read (permissions, I/O) is left as it is: the store reads as empty and
  // refuses every write until a later access reads the file.
  explicit UserDefaults(std::string path);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The process-wide store: <data root>/Library/Preferences/standard.json, bound to the data
  // root at first use.
  static UserDefaults& standard();

  // Typed reads: nullopt when the key is absent or holds another type.
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<int64_t> integerForKey(const std::string& key) const;
  std::optional<double> doubleForKey(const std::string& key) const;
  std::optional<bool> boolForKey(const std::string& key) const;
  std::optional<Bytes> dataForKey(const std::string& key) const;
  bool hasKey(const std::string& key) const;
  std::vector<std::string> keys() const;

  // Writes return true once the change is on disk. Storing nullopt removes the key. A text
  // that is not UTF-8, or a double that is not finite, is refused (false, nothing changes).
  bool setString(const std::string& key, const std::optional<std::string>& value);
  bool setInteger(const std::string& key, int64_t value);
  bool setDouble(const std::string& key, double value);
  bool setBool(const std::string& key, bool value);
  bool setData(const std::string& key, const std::optional<Bytes>& value);
  bool removeObjectForKey(const std::string& key);
  // Moves the value under `from`, whatever its type, to `to` in one write; false when `from` is
  // absent, `to` is taken, or the change did not reach the disk (memory holds it then, as with
  // any write).
  bool moveObjectForKey(const std::string& from, const std::string& to);

  // Writes the store again if an earlier write failed. True when the file holds what memory does.
  bool synchronize();

  // False while the file is there but cannot be read (tried again on each call): what the store
  // answers then is not what the device holds.
  bool readable() const;

  const std::string& path() const { return path_; }

 private:
  bool setValue(const std::string& key, std::optional<nlohmann::json> value);
  bool writeLocked();
  // Reads the file when it could not be read before; false while it still cannot.
  bool loadedLocked() const;
  // The value under key; null when it is not there or the file cannot be read.
  const nlohmann::json* findLocked(const std::string& key) const;
  void loadLocked() const;
  // Moves a damaged file aside before anything is written over it.
  bool keepAsideLocked();

  const std::string path_;
  mutable std::mutex mutex_;
  // Filled once from the file, or again once an unreadable file reads.
  mutable nlohmann::json values_ = nlohmann::json::object();
  mutable bool unreadable_ = false;
  mutable bool unreadableWriteNamed_ = false;
  mutable bool damagedInPlace_ = false;
  mutable bool dirty_ = false;
};

}  // namespace mvs::platform
