// A stateless toolbox over the file system: the library's well-known folders, listing,
// attributes, creating, writing, copying, moving, removing and sizing. Every folder it names
// lies under the data root, and no removal follows a symbolic link out of the folder it clears.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/types.h"

namespace mvs {

// A caller's mistake (no content, content of a kind that cannot be written, a missing source):
// thrown, not returned, carrying a name and a reason.
class RZFileManagerUsageError : public std::invalid_argument {
 public:
  RZFileManagerUsageError(std::string name, std::string reason);
  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string name_, reason_;
};

// Content for the writing operations (std::any stands for "any object"):
//   mvs::Bytes             the bytes as they are
//   std::string, const char*  UTF-8 text
//   nlohmann::json         a list or dictionary as JSON text; any other value keyed-archived
//   platform::Image        PNG
// Anything else is a usage error naming its type; an empty std::any is "no content".
class RZFileManager {
 public:
  using Date = std::chrono::system_clock::time_point;

  // Folders. homeDir is the data root and tmpDir <caches>/liveness/tmp: nothing here ever
  // reaches the user's home or the system's shared temporary folder.
  static std::string homeDir();
  static std::string documentsDir();
  static std::string libraryDir();
  static std::string preferencesDir();
  static std::string cachesDir();
  static std::string tmpDir();

  // Paths below a folder, relative to it, sorted; every depth when deep. nullopt on error.
  static std::optional<std::vector<std::string>> listFilesInDirectoryAtPath(const std::string& path, bool deep);
  static std::optional<std::vector<std::string>> listFilesInHomeDirectoryByDeep(bool deep);
  static std::optional<std::vector<std::string>> listFilesInLibraryDirectoryByDeep(bool deep);
  static std::optional<std::vector<std::string>> listFilesInDocumentDirectoryByDeep(bool deep);
  static std::optional<std::vector<std::string>> listFilesInTmpDirectoryByDeep(bool deep);
  static std::optional<std::vector<std::string>> listFilesInCachesDirectoryByDeep(bool deep);

  static std::string fileNameAtPath(const std::string& path, bool suffix);
  static std::string directoryAtPath(const std::string& path);
  static std::string suffixAtPath(const std::string& path);

  static bool isExistsAtPath(const std::string& path);
  static bool isDirectoryAtPath(const std::string& path, Error* error = nullptr);
  static bool isFileAtPath(const std::string& path, Error* error = nullptr);
  static bool isExecutableItemAtPath(const std::string& path);
  static bool isReadableItemAtPath(const std::string& path);
  static bool isWritableItemAtPath(const std::string& path);
  static bool isEmptyItemAtPath(const std::string& path, Error* error = nullptr);
  static bool isNotError(const Error* error);

  // The item itself (a link is not followed): "type" ("directory", "regular", "symlink",
  // "other"), "size", "permissions", "ownerAccountID", "groupOwnerAccountID",
  // "referenceCount", "modificationDate" and "creationDate" (seconds since 1970).
  static std::optional<nlohmann::json> attributesOfItemAtPath(const std::string& path, Error* error = nullptr);
  static std::optional<nlohmann::json> attributeOfItemAtPath(const std::string& path, const std::string& key,
                                                             Error* error = nullptr);
  static std::optional<Date> creationDateOfItemAtPath(const std::string& path, Error* error = nullptr);
  static std::optional<Date> modificationDateOfItemAtPath(const std::string& path, Error* error = nullptr);
  static std::optional<uint64_t> sizeOfItemAtPath(const std::string& path, Error* error = nullptr);
  static std::optional<uint64_t> sizeOfFileAtPath(const std::string& path, Error* error = nullptr);
  // Every item at every depth below the folder, summed.
  static std::optional<uint64_t> sizeOfDirectoryAtPath(const std::string& path, Error* error = nullptr);

  // Decimal units as a file browser shows them: "Zero KB", "1 byte", "532 bytes", "12 KB",
  // "1.5 MB", "2.25 GB".
  static std::string sizeFormatted(uint64_t size);
  static std::optional<std::string> sizeFormattedOfItemAtPath(const std::string& path, Error* error = nullptr);
  static std::optional<std::string> sizeFormattedOfFileAtPath(const std::string& path, Error* error = nullptr);
  static std::optional<std::string> sizeFormattedOfDirectoryAtPath(const std::string& path, Error* error = nullptr);

  // Makes the folder and any missing parents, each mode 0700.
  static bool createDirectoryAtPath(const std::string& path, Error* error = nullptr);
  // Makes the parent folder when missing; with overwrite off an existing item answers true
  // untouched; otherwise the content (none: an empty file) replaces it in one step, and the
  // answer says whether it did: a write that fails leaves what was there. A folder in the way
  // answers false.
  static bool createFileAtPath(const std::string& path, Error* error = nullptr);
  static bool createFileAtPathOverwrite(const std::string& path, bool overwrite, Error* error = nullptr);
  static bool createFileAtPathContent(const std::string& path, const std::any& content, Error* error = nullptr);
  static bool createFileAtPathContentOverwrite(const std::string& path, const std::any& content,
                                               bool overwrite, Error* error = nullptr);
  // Replaces an existing file's content atomically; false when nothing exists there.
  static bool writeFileAtPath(const std::string& path, const std::any& content, Error* error = nullptr);

  // A missing source throws. With overwrite off an existing target answers false and
  // nothing is touched.
  static bool copyItemAtPath(const std::string& from, const std::string& to, Error* error = nullptr);
  static bool copyItemAtPath(const std::string& from, const std::string& to, bool overwrite, Error* error = nullptr);
  static bool moveItemAtPath(const std::string& from, const std::string& to, Error* error = nullptr);
  static bool moveItemAtPath(const std::string& from, const std::string& to, bool overwrite, Error* error = nullptr);
  // Removes the item, a folder with everything in it; a link is removed, not followed.
  static bool removeItemAtPath(const std::string& path, Error* error = nullptr);
  // Remove every direct entry; true when each went (and for an empty folder).
  static bool clearCachesDirectory();
  static bool clearTmpDirectory();
};

}  // namespace mvs
