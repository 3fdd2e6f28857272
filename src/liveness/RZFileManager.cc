/*
 * File helpers over std::filesystem and POSIX calls that report trouble in two ways. Failures of
 * the system fill the optional Error and answer false or nullopt, while misuse by the caller, such
 * as a missing source or unsupported content, throws RZFileManagerUsageError. Creating, copying
 * and moving share small steps that check the source, make the parent folder and deal with an
 * existing target. Most checks look at a link itself and not at its target; isExistsAtPath and the
 * access checks follow links.
 */
#include "liveness/RZFileManager.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/atomic_file.h"
#include "platform/image/image.h"
#include "platform/keyed_archive.h"
#include "platform/paths.h"

namespace mvs {
namespace fs = std::filesystem;

namespace {

// Returns false so a caller can record the error and leave in one statement. A zero code is stored
// as EIO, because isNotError reads 0 as success. A null `error` means the caller doesn't want the
// details.
bool failWith(Error* error, const std::error_code& ec) {
  if (error) *error = Error{ec.value() ? ec.value() : EIO, ec.message()};
  return false;
}

bool failWith(Error* error, int err) { return failWith(error, std::error_code(err, std::generic_category())); }

// __cxa_demangle allocates with malloc, so the name is released with free. If it fails, the
// mangled name is used.
std::string typeName(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : t.name();
}

// Describes the link itself, so a link to a folder is neither a directory nor a regular file to
// the callers. statx is used because plain stat has no birth time.
std::optional<struct statx> statItem(const std::string& path, Error* error) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    failWith(error, errno);
    return std::nullopt;
  }
  return st;
}

double seconds(const statx_timestamp& t) { return double(t.tv_sec) + t.tv_nsec / 1e9; }

RZFileManager::Date toDate(double s) {
  return RZFileManager::Date(std::chrono::duration_cast<RZFileManager::Date::duration>(std::chrono::duration<double>(s)));
}

// Gives paths relative to `dir`, or bare names when not deep. An error partway discards the whole
// list, so callers never take a partial listing for a complete one. Sorting is needed because
// directory iteration has no defined order.
std::optional<std::vector<std::string>> listIn(const std::string& dir, bool deep) {
  std::vector<std::string> out;
  std::error_code ec;
  if (deep) {
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      out.push_back(it->path().lexically_relative(dir).string());
  } else {
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      out.push_back(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  std::sort(out.begin(), out.end());
  return out;
}

// Empties a folder without following links: a link among the entries goes, its target stays,
// and a folder that is itself a link is refused.
bool clearFolder(const std::string& dir) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(dir, ec))) return false;
  bool all = true;
  // Entries are collected before any is removed, since changing a folder during iteration leaves
  // it open what the iterator still sees.
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  if (ec) return false;
  // One entry that cannot be removed doesn't stop the others; it only turns the answer to false.
  for (auto& p : entries) {
    std::error_code rc;
    fs::remove_all(p, rc);
    if (rc) all = false;
  }
  return all;
}

// Two kinds of failure are kept apart: nullopt means a supported kind that could not be encoded,
// an exception means no content or an unsupported type. any_cast matches the exact stored type, so
// a char* that isn't const is not accepted as text. A null const char* counts as empty text.
std::optional<std::string> contentBytes(const std::any& content) {
  if (!content.has_value()) throw RZFileManagerUsageError("非法的文件内容", "文件内容不能为nil");
  if (auto* b = std::any_cast<Bytes>(&content)) return std::string(b->begin(), b->end());
  if (auto* s = std::any_cast<std::string>(&content)) return *s;
  if (auto* c = std::any_cast<const char*>(&content)) return *c ? std::string(*c) : std::string();
  if (auto* img = std::any_cast<platform::Image>(&content)) {
    Bytes png = img->pngData();
    if (png.empty()) return std::nullopt;
    return std::string(png.begin(), png.end());
  }
  if (auto* j = std::any_cast<nlohmann::json>(&content)) {
    // Arrays and objects become indented text, with invalid UTF-8 replaced because dump would
    // otherwise throw. Other JSON values, such as a lone number, go through the keyed archive.
    if (j->is_array() || j->is_object()) return j->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    auto archive = platform::KeyedArchive::archive(*j);
    if (!archive) return std::nullopt;
    return std::string(archive->begin(), archive->end());
  }
  throw RZFileManagerUsageError("非法的文件内容", "文件类型" + typeName(content.type()) + "异常，无法被处理。");
}

// The bytes replace what is at `path` in one step (a link itself, not its target): a write that
// fails leaves what was there and answers false.
bool replaceWith(const std::string& path, const std::optional<std::string>& bytes, Error* error) {
  // No bytes here means that contentBytes could not encode the content.
  if (!bytes) return failWith(error, EINVAL);
  if (!platform::writeFileAtomically(path, *bytes, 0600)) return failWith(error, EIO);
  return true;
}

// Tests the link itself, so a link whose target is gone still counts as a source that can be
// copied or moved.
void checkSource(const std::string& from) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(from, ec)))
    throw RZFileManagerUsageError("非法的源文件路径", "源文件路径" + from + "不存在，请检查源文件路径");
}

// A bare name such as "a.txt" has no parent part and needs no folder. The existence test follows
// links, so a link to a folder serves as the parent.
bool makeParent(const std::string& to, Error* error) {
  std::string parent = RZFileManager::directoryAtPath(to);
  if (parent.empty() || RZFileManager::isExistsAtPath(parent)) return true;
  return RZFileManager::createDirectoryAtPath(parent, error);
}

// True for a dangling link too, unlike isExistsAtPath. Code that replaces or removes items needs
// this, because the link occupies the name.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// What copy and move share: a source that must exist, a parent made for the target, and an
// existing target replaced only with overwrite on (off: refused, both items left as they are).
bool prepareTarget(const std::string& from, const std::string& to, bool overwrite, Error* error) {
  // Comes first, so a missing source throws before a folder is made or the target removed.
  checkSource(from);
  if (!makeParent(to, error)) return false;
  if (!exists(to)) return true;
  if (!overwrite) return failWith(error, EEXIST);
  std::error_code ec;
  fs::remove_all(to, ec);
  return ec ? failWith(error, ec) : true;
}

// Links are copied as links, never followed.
void copyTree(const std::string& from, const std::string& to, std::error_code& ec) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
}

}  // namespace

// The base class is initialized before the members, so the message is built from both strings
// before they are moved away.
RZFileManagerUsageError::RZFileManagerUsageError(std::string name, std::string reason)
    : std::invalid_argument(name + ": " + reason), name_(std::move(name)), reason_(std::move(reason)) {}

std::string RZFileManager::homeDir() { return platform::dataRoot(); }
std::string RZFileManager::documentsDir() { return platform::documentsDir(); }
std::string RZFileManager::libraryDir() { return platform::libraryDir(); }
std::string RZFileManager::preferencesDir() { return libraryDir() + "/Preferences"; }
std::string RZFileManager::cachesDir() { return platform::cachesDir(); }
// Makes the folder on each call, so it is there again after a clearing. It lies inside the caches
// folder.
std::string RZFileManager::tmpDir() {
  std::string dir = platform::cachesDir() + "/liveness/tmp";
  platform::makeDirs(dir);
  return dir;
}

std::optional<std::vector<std::string>> RZFileManager::listFilesInDirectoryAtPath(const std::string& path, bool deep) {
  return listIn(path, deep);
}
std::optional<std::vector<std::string>> RZFileManager::listFilesInHomeDirectoryByDeep(bool deep) {
  return listIn(homeDir(), deep);
}
std::optional<std::vector<std::string>> RZFileManager::listFilesInLibraryDirectoryByDeep(bool deep) {
  return listIn(libraryDir(), deep);
}
std::optional<std::vector<std::string>> RZFileManager::listFilesInDocumentDirectoryByDeep(bool deep) {
  return listIn(documentsDir(), deep);
}
std::optional<std::vector<std::string>> RZFileManager::listFilesInTmpDirectoryByDeep(bool deep) {
  return listIn(tmpDir(), deep);
}
std::optional<std::vector<std::string>> RZFileManager::listFilesInCachesDirectoryByDeep(bool deep) {
  return listIn(cachesDir(), deep);
}

// "a/b/" ends in an empty filename, so its parent path "a/b" is used and the answer is "b".
// Without the suffix only the last extension goes: "x.tar.gz" gives "x.tar".
std::string RZFileManager::fileNameAtPath(const std::string& path, bool suffix) {
  fs::path p = fs::path(path).filename().empty() ? fs::path(path).parent_path() : fs::path(path);
  return (suffix ? p.filename() : p.stem()).string();
}

// "a/b/c.mp4" gives "a/b", "a/b/" gives "a", and a bare "c.mp4" gives an empty string.
std::string RZFileManager::directoryAtPath(const std::string& path) {
  fs::path p(path);
  if (p.filename().empty()) p = p.parent_path();  // "a/b/" names b
  return p.parent_path().string();
}

// Drops the dot: "c.mp4" gives "mp4". A name that only begins with a dot, such as ".x", has no
// extension and gives an empty string.
std::string RZFileManager::suffixAtPath(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

// Follows links, so a dangling one counts as missing. An empty path is false.
bool RZFileManager::isExistsAtPath(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// An item of another kind answers false without filling `error`; only a failed lookup fills it.
// isFileAtPath does the same.
bool RZFileManager::isDirectoryAtPath(const std::string& path, Error* error) {
  auto st = statItem(path, error);
  return st && S_ISDIR(st->stx_mode);
}

bool RZFileManager::isFileAtPath(const std::string& path, Error* error) {
  auto st = statItem(path, error);
  return st && S_ISREG(st->stx_mode);
}

// access follows links and judges by the real user id. For a folder, X_OK means that it may be
// searched.
bool RZFileManager::isExecutableItemAtPath(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }
bool RZFileManager::isReadableItemAtPath(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }
bool RZFileManager::isWritableItemAtPath(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

// False can also mean that the item is missing or is neither file nor folder, so only `error`
// tells a failed lookup from a full item. A folder that cannot be listed is reported as EACCES
// whatever the cause.
bool RZFileManager::isEmptyItemAtPath(const std::string& path, Error* error) {
  auto st = statItem(path, error);
  if (!st) return false;
  if (S_ISREG(st->stx_mode)) return st->stx_size == 0;
  if (!S_ISDIR(st->stx_mode)) return false;
  auto entries = listIn(path, false);
  if (!entries) return failWith(error, EACCES);
  return entries->empty();
}

bool RZFileManager::isNotError(const Error* error) { return !error || error->code == 0; }

// Dates are seconds since the epoch as doubles, which the date getters turn into Date. The mask on
// the mode keeps the permission bits with setuid, setgid and sticky, and drops the file type.
std::optional<nlohmann::json> RZFileManager::attributesOfItemAtPath(const std::string& path, Error* error) {
  auto st = statItem(path, error);
  if (!st) return std::nullopt;
  const char* type = S_ISDIR(st->stx_mode) ? "directory" : S_ISREG(st->stx_mode) ? "regular"
                     : S_ISLNK(st->stx_mode) ? "symlink" : "other";
  nlohmann::json a = {{"type", type},
                      {"size", uint64_t(st->stx_size)},
                      {"permissions", st->stx_mode & 07777},
                      {"ownerAccountID", st->stx_uid},
                      {"groupOwnerAccountID", st->stx_gid},
                      {"referenceCount", st->stx_nlink},
                      {"modificationDate", seconds(st->stx_mtime)}};
  // File systems without a birth time give the older of the change and modification times.
  a["creationDate"] = (st->stx_mask & STATX_BTIME) ? seconds(st->stx_btime)
                                                    : std::min(seconds(st->stx_ctime), seconds(st->stx_mtime));
  return a;
}

// An unknown key gives nullopt and leaves `error` as it was, so only a failed lookup is reported
// there.
std::optional<nlohmann::json> RZFileManager::attributeOfItemAtPath(const std::string& path, const std::string& key,
                                                                   Error* error) {
  auto a = attributesOfItemAtPath(path, error);
  if (!a || !a->contains(key)) return std::nullopt;
  return (*a)[key];
}

std::optional<RZFileManager::Date> RZFileManager::creationDateOfItemAtPath(const std::string& path, Error* error) {
  auto v = attributeOfItemAtPath(path, "creationDate", error);
  if (!v) return std::nullopt;
  return toDate(v->get<double>());
}

std::optional<RZFileManager::Date> RZFileManager::modificationDateOfItemAtPath(const std::string& path, Error* error) {
  auto v = attributeOfItemAtPath(path, "modificationDate", error);
  if (!v) return std::nullopt;
  return toDate(v->get<double>());
}

// For a folder this is the size of its own entry, not of what it holds; sizeOfDirectoryAtPath adds
// up the contents.
std::optional<uint64_t> RZFileManager::sizeOfItemAtPath(const std::string& path, Error* error) {
  auto st = statItem(path, error);
  if (!st) return std::nullopt;
  return uint64_t(st->stx_size);
}

std::optional<uint64_t> RZFileManager::sizeOfFileAtPath(const std::string& path, Error* error) {
  if (!isFileAtPath(path, error)) return std::nullopt;
  return sizeOfItemAtPath(path, error);
}

// Sums what the deep listing finds, counting subfolders and links with their own sizes but not the
// top folder's. A 100-byte file beside a subfolder of size 4096 that holds 50 bytes gives 4246. An
// item whose size cannot be read adds nothing, and the sum goes on.
std::optional<uint64_t> RZFileManager::sizeOfDirectoryAtPath(const std::string& path, Error* error) {
  if (!isDirectoryAtPath(path, error)) return std::nullopt;
  auto items = listIn(path, true);
  if (!items) {
    failWith(error, EACCES);
    return std::nullopt;
  }
  uint64_t total = 0;
  for (auto& rel : *items)
    if (auto s = sizeOfItemAtPath((fs::path(path) / rel).string(), error)) total += *s;
  return total;
}

// Uses steps of 1000, with no decimals for KB, one for MB and at most two above. 1500 gives "2 KB"
// and 1234567 gives "1.2 MB".
std::string RZFileManager::sizeFormatted(uint64_t size) {
  if (size == 0) return "Zero KB";
  if (size == 1) return "1 byte";
  if (size < 1000) return std::to_string(size) + " bytes";
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  static const int digits[] = {0, 1, 2, 2, 2, 2};
  double v = double(size) / 1000;
  int u = 0;
  // Captures by reference, so each call uses the current value and unit. Testing the rounded value
  // avoids "1000 KB": 999600 is 999.6, which rounds to 1000, so it moves on to 0.9996 MB and
  // prints as "1 MB".
  auto rounded = [&] { return std::round(v * std::pow(10, digits[u])) / std::pow(10, digits[u]); };
  // The limit of 5 keeps the index inside both tables; the largest uint64_t ends at about 18.45
  // EB.
  while (u < 5 && rounded() >= 1000) {
    v /= 1000;
    ++u;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits[u], rounded());
  std::string s = buf;
  // Zeros are trimmed only after a decimal point; otherwise "100" KB would shrink to "1".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s + " " + units[u];
}

std::optional<std::string> RZFileManager::sizeFormattedOfItemAtPath(const std::string& path, Error* error) {
  auto s = sizeOfItemAtPath(path, error);
  return s ? std::optional(sizeFormatted(*s)) : std::nullopt;
}
std::optional<std::string> RZFileManager::sizeFormattedOfFileAtPath(const std::string& path, Error* error) {
  auto s = sizeOfFileAtPath(path, error);
  return s ? std::optional(sizeFormatted(*s)) : std::nullopt;
}
std::optional<std::string> RZFileManager::sizeFormattedOfDirectoryAtPath(const std::string& path, Error* error) {
  auto s = sizeOfDirectoryAtPath(path, error);
  return s ? std::optional(sizeFormatted(*s)) : std::nullopt;
}

// Folders it makes are the owner's alone: what the library keeps under them is a person's.
bool RZFileManager::createDirectoryAtPath(const std::string& path, Error* error) {
  if (path.empty()) return failWith(error, ENOENT);
  // Makes each prefix that ends before a slash, then the full path: "/a/b" tries "/a" and "/a/b".
  // Starting at 1 skips the empty prefix before a leading slash. EEXIST is accepted because the
  // upper folders are usually there already.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (::mkdir(path.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) return failWith(error, errno);
  }
  // mkdir also says EEXIST for a plain file, so the last step checks that the path really is a
  // folder, or a link to one.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failWith(error, errno);
  return S_ISDIR(st.st_mode) ? true : failWith(error, ENOTDIR);
}

bool RZFileManager::createFileAtPath(const std::string& path, Error* error) {
  return createFileAtPathContentOverwrite(path, std::any(), true, error);
}
bool RZFileManager::createFileAtPathOverwrite(const std::string& path, bool overwrite, Error* error) {
  return createFileAtPathContentOverwrite(path, std::any(), overwrite, error);
}
bool RZFileManager::createFileAtPathContent(const std::string& path, const std::any& content, Error* error) {
  return createFileAtPathContentOverwrite(path, content, true, error);
}

// Empty `content` makes an empty file, while given content goes through an atomic replacement.
// With overwrite off, an item already at the path is left as it is and the answer is true.
bool RZFileManager::createFileAtPathContentOverwrite(const std::string& path, const std::any& content,
                                                     bool overwrite, Error* error) {
  // Content that cannot be written is the caller's mistake, thrown before anything is touched.
  std::optional<std::string> bytes;
  // contentBytes throws for empty content, which is allowed here, so it is called only when there
  // is some.
  if (content.has_value()) bytes = contentBytes(content);
  if (!makeParent(path, error)) return false;
  if (!overwrite && exists(path)) return true;
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (fs::is_directory(st)) return failWith(error, EISDIR);  // never a folder's contents for a file
  if (content.has_value()) return replaceWith(path, bytes, error);
  if (fs::is_symlink(st)) fs::remove(path, ec);  // the link, not its target
  // O_NOFOLLOW makes the open fail if a link stands at the path after all, so its target is not
  // truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failWith(error, errno);
  ::close(fd);
  return true;
}

// Only replaces something that already exists. A missing path answers false and leaves `error`
// untouched, but unsupported content throws even then.
bool RZFileManager::writeFileAtPath(const std::string& path, const std::any& content, Error* error) {
  auto bytes = contentBytes(content);  // throws for no content or an unknown kind
  if (!exists(path)) return false;
  return replaceWith(path, bytes, error);
}

// Without the flag an existing target is refused with EEXIST; the short form of moveItemAtPath
// does the same.
bool RZFileManager::copyItemAtPath(const std::string& from, const std::string& to, Error* error) {
  return copyItemAtPath(from, to, false, error);
}

bool RZFileManager::copyItemAtPath(const std::string& from, const std::string& to, bool overwrite, Error* error) {
  if (!prepareTarget(from, to, overwrite, error)) return false;
  std::error_code ec;
  copyTree(from, to, ec);
  if (ec) return failWith(error, ec);
  return true;
}

bool RZFileManager::moveItemAtPath(const std::string& from, const std::string& to, Error* error) {
  return moveItemAtPath(from, to, false, error);
}

// The rename is tried first because it needs no copying. Across file systems the source is removed
// only after the whole copy has succeeded; if that removal fails, the answer is false although the
// copy is in place.
bool RZFileManager::moveItemAtPath(const std::string& from, const std::string& to, bool overwrite, Error* error) {
  if (!prepareTarget(from, to, overwrite, error)) return false;
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec.value() == EXDEV) {  // another file system: copy, then remove the source
    ec.clear();
    copyTree(from, to, ec);
    if (!ec) fs::remove_all(from, ec);
  }
  if (ec) return failWith(error, ec);
  return true;
}

bool RZFileManager::removeItemAtPath(const std::string& path, Error* error) {
  std::error_code ec;
  // remove_all reports no error for a missing path, so the test is what gives ENOENT. It sees
  // dangling links too, which can therefore be removed.
  if (!exists(path)) return failWith(error, ENOENT);
  fs::remove_all(path, ec);
  if (ec) return failWith(error, ec);
  return true;
}

// Empties the folder and keeps it. As tmpDir lies under the caches folder, clearing the caches
// takes the temporary files as well, and the next tmpDir call makes that folder anew.
bool RZFileManager::clearCachesDirectory() { return clearFolder(cachesDir()); }
bool RZFileManager::clearTmpDirectory() { return clearFolder(tmpDir()); }

}  // namespace mvs
