#include "platform/system_device_info.h"

#include <sys/utsname.h>

#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/interface_addresses.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/random_uuid_source.h"

namespace mvs::platform {

SystemDeviceInfo::SystemDeviceInfo() : SystemDeviceInfo(Options{}) {}

SystemDeviceInfo::SystemDeviceInfo(Options options) : options_(std::move(options)) {}

namespace {

// The identifier the file holds; nullopt when it holds none (missing, damaged or unreadable, told
// by `stored`).
std::optional<std::string> storedIdentifier(const std::string& path, FileRead& stored) {
  stored = readFile(path);
  Uuid parsed{};
  if (stored.state == FileRead::State::Read && parseUuidText(stored.content, parsed)) return uuidText(parsed, true);
  return std::nullopt;
}

}  // namespace

std::string SystemDeviceInfo::identifierForVendor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!identifier_.empty()) return identifier_;
  }
  // The first kept is the one every thread answers from then on.
  auto keep = [this](const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (identifier_.empty()) identifier_ = id;
    return identifier_;
  };
  std::string path = options_.identifierFile.empty() ? libraryDir() + "/vendor-identifier" : options_.identifierFile;
  FileRead stored;
  if (auto id = storedIdentifier(path, stored)) return keep(*id);
  // Made once per device: another program of the user may be making it now. Under the lock the
  // file is read again, and only one program makes it. The lock, which excludes this process's
  // other threads too, is waited for without the mutex, so that none waits on another's wait.
  FileLock fileLock(FileLock::besideFile(path));
  if (fileLock.held()) {
    if (auto id = storedIdentifier(path, stored)) return keep(*id);
  }
  std::string made;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    UuidSource& source = options_.uuids ? *options_.uuids : RandomUuidSource::shared();
    made = source.nextText(true);
  }
  // One that cannot be read now may read at the next start: it is not replaced.
  if (stored.state == FileRead::State::Unreadable) {
    logError("platform", "device identifier file could not be read; this run uses another and leaves it: " + path);
    return keep(made);
  }
  if (fileLock.timedOut()) {
    // The program that holds the lock keeps the device's identifier: the next call reads it.
    logError("platform", "device identifier not made, " + fileLock.whyNotHeld() + "; this call answers another");
    return made;
  }
  if (!fileLock.held()) {
    logError("platform",
             "device identifier not stored, its lock could not be taken; it will change with the next start");
    return keep(made);
  }
  if (stored.state == FileRead::State::Read) {
    auto aside = keepDamagedAside(path);
    logError("platform",
             "device identifier file damaged" + (aside ? ", kept as " + *aside : std::string()) + ": " + path);
    if (!aside) return keep(made);
  }
  if (!writeFileAtomically(path, made, 0600))
    logWarn("platform", "device identifier not stored; it will change with the next start");
  return keep(made);
}

std::string SystemDeviceInfo::systemVersion() const {
  if (!options_.systemVersion.empty()) return options_.systemVersion;
  utsname u{};
  return ::uname(&u) == 0 ? std::string(u.release) : std::string();
}

std::string SystemDeviceInfo::machine() const {
  utsname u{};
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
}

std::optional<InterfaceAddresses> SystemDeviceInfo::ipAddresses() const { return systemInterfaceAddresses(); }

}  // namespace mvs::platform
