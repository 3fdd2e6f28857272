// Small typed settings in one JSON file under the data root, which several programs of one user
// may share. Every change is applied to what the file holds at that moment, under a lock that
// the programs take in turn ("<file>.lock", see FileLock), and written through at once and
// atomically, so a crash leaves either the previous or the new file, mode 0600, and no program's
// change is written over by another's. A read sees what another program wrote since: the file is
// read again whenever it changed. A read never waits for another program (the file is only ever
// replaced whole, so it is read as it stands); a write waits for one lockWaitLimit() at most.
// Values: texts, integers, doubles, booleans and data (such as KeyedArchive bytes).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace mvs::platform {

class FileLock;

class UserDefaults {
 public:
  // The store's values inside one change made with update(): what the file holds with this
  // process's changes applied, read and changed in one step no other program's change comes
  // between. The calls mean what the store's own of the same names do (texts, integers and data;
  // a text that is not UTF-8 is refused, false, and changes nothing; storing nullopt removes).
  class Transaction {
   public:
    std::optional<std::string> stringForKey(const std::string& key) const;
    std::optional<int64_t> integerForKey(const std::string& key) const;
    std::optional<Bytes> dataForKey(const std::string& key) const;
    bool hasKey(const std::string& key) const;
    std::vector<std::string> keys() const;

    bool setString(const std::string& key, const std::optional<std::string>& value);
    bool setInteger(const std::string& key, int64_t value);
    bool setData(const std::string& key, const std::optional<Bytes>& value);
    bool removeObjectForKey(const std::string& key);
    // Moves the value under `from`, whatever its type, to `to`; false when `from` is absent or
    // `to` is taken.
    bool moveObjectForKey(const std::string& from, const std::string& to);

   private:
    friend class UserDefaults;
    explicit Transaction(nlohmann::json& values) : values_(values) {}
    bool put(const std::string& key, std::optional<nlohmann::json> value);

    nlohmann::json& values_;
    bool changed_ = false;
  };

  // Binds the store to the file at `path` (absolute) and reads it. A missing file is an empty
  // store. A damaged one (not a JSON object, cut short, garbage) is kept as it was under
  // "<path>.damaged-<n>" (see keepDamagedAside: one copy per damage) and named in an error line;
  // every entry that can be read whole is read from it, and what was read replaces it under its
  // own name. Entries are found again after damage where a line begins one as this store writes
  // them (a space, then the key's opening quote); an entry the damage reaches into is read only
  // from the kept copy. A file that is there but cannot be read (permissions, I/O) is left as it
  // is: the store reads as empty and nothing is written until a later access reads the file.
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

  // Writes return true once the change is on disk. Storing nullopt removes the key (only that
  // key: another program's keys written since stay). A text that is not UTF-8, or a double that
  // is not finite, is refused (false, nothing changes). A change that does not reach the disk (a
  // failing write, a file that cannot be read now, a lock another program held past the limit)
  // answers false and is held in memory, where reads see it, and applied again, to what the file
  // then holds, with the next write or synchronize() that reaches the disk.
  bool setString(const std::string& key, const std::optional<std::string>& value);
  bool setInteger(const std::string& key, int64_t value);
  bool setDouble(const std::string& key, double value);
  bool setBool(const std::string& key, bool value);
  bool setData(const std::string& key, const std::optional<Bytes>& value);
  bool removeObjectForKey(const std::string& key);
  // Moves the value under `from`, whatever its type, to `to` in one write; false when `from` is
  // absent, `to` is taken, or the change did not reach the disk (held then, as any change is).
  bool moveObjectForKey(const std::string& from, const std::string& to);
  // Several keys set or removed in one write, held as one change as the writes above are.
  // `change` is kept and applied again to what the file holds at each later write until it is on
  // disk, so it holds what it captures by value and only sets and removes (what it reads now is
  // not what it is given then); it must not call the store.
  bool setValues(const std::function<void(Transaction&)>& change);

  // Reads and changes the values in one step: under the lock, `change` is given what the file
  // holds now (with the changes this process holds applied) and what it changes is written at
  // once. True when what it changed is on disk, or it changed nothing. False, with nothing
  // changed in memory either, when the write fails; and without calling `change` at all while the
  // file cannot be read or the lock cannot be taken (readable() tells the first). `change` runs
  // once per call, on this thread, and must not call the store.
  bool update(const std::function<void(Transaction&)>& change);

  // Reads several values as one: `reader` is given the values as they are now (the file read
  // again when it changed, the changes this process holds applied), and no other change comes
  // between its reads. False, without calling it, while the file cannot be read. `reader` must not
  // call the store.
  bool read(const std::function<void(const Transaction&)>& reader) const;

  // Writes the changes held in memory (and the mend of a damaged file) that an earlier write
  // could not put on disk. True when the file holds every change this process made; false while
  // the file cannot be read.
  bool synchronize();

  // The last write found the file's lock held by another program past the limit: one made again
  // at once would wait again, and its change is held anyway.
  bool lastWriteTimedOut() const;

  // False while the file is there but cannot be read (tried again on each call): what the store
  // answers then is not what the device holds.
  bool readable() const;

  const std::string& path() const { return path_; }

 private:
  using Change = std::function<void(Transaction&)>;
  // The file's identity when it was last read: a change of any part means another writer.
  struct FileId {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const FileId& o) const;
  };
  static std::optional<FileId> idOf(const std::string& path);

  bool setValue(const std::string& key, std::optional<nlohmann::json> value);
  // Takes the file's lock, then the store's mutex, and commits: the wait for another program
  // holds up no read.
  bool commit(const Change* change, bool hold);
  // Applies the held changes and then `change` to what the file holds, under the file's lock
  // (when `fileLock` holds it), and writes the result. `hold`: `change` is held when it does not
  // reach the disk.
  bool commitLocked(const FileLock& fileLock, const Change* change, bool hold);
  // Reads the file when it changed since it was last read (always while it could not be read).
  // `underLock`: the caller holds the file lock, so a damaged file is mended at once.
  void refreshLocked(bool underLock) const;
  void loadLocked(bool underLock) const;
  // Reads the file when it could not be read before; false while it still cannot.
  bool loadedLocked() const;
  // The values read from the file with the held changes applied.
  void rebuildLocked() const;
  const nlohmann::json* findLocked(const std::string& key) const;
  // Keeps a damaged file aside before anything replaces it; true when there is none left.
  bool keepAsideLocked() const;
  bool writeFileLocked(const nlohmann::json& values) const;

  const std::string path_;
  mutable std::mutex mutex_;
  mutable nlohmann::json disk_ = nlohmann::json::object();    // what the file held when read
  mutable nlohmann::json values_ = nlohmann::json::object();  // disk_ with held_ applied
  mutable std::optional<FileId> diskId_;                      // nullopt until the file is read
  std::vector<Change> held_;                                  // this process's changes not on disk
  mutable bool unreadable_ = false;
  mutable bool unwrittenNamed_ = false;
  mutable bool damagedInPlace_ = false;  // damaged, and not yet kept aside
  mutable bool mendUnwritten_ = false;   // what was read of a damaged file is not yet in its place
  bool lastWriteTimedOut_ = false;
};

}  // namespace mvs::platform
