#include "platform/system_device_info.h"

#include <sys/utsname.h>

#include "platform/atomic_file.h"
#include "platform/interface_addresses.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/random_uuid_source.h"

namespace mvs::platform {

SystemDeviceInfo::SystemDeviceInfo() : SystemDeviceInfo(Options{}) {}

SystemDeviceInfo::SystemDeviceInfo(Options options) : options_(std::move(options)) {}

std::string SystemDeviceInfo::identifierForVendor() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!identifier_.empty()) return identifier_;
  std::string path = options_.identifierFile.empty() ? libraryDir() + "/vendor-identifier" : options_.identifierFile;
  Uuid parsed{};
  FileRead stored = readFile(path);
  if (stored.state == FileRead::State::Read && parseUuidText(stored.content, parsed)) {
    identifier_ = uuidText(parsed, true);
    return identifier_;
  }
  UuidSource& source = options_.uuids ? *options_.uuids : RandomUuidSource::shared();
  identifier_ = source.nextText(true);
  // One that cannot be read now may read at the next start: it is not replaced.
  if (stored.state == FileRead::State::Unreadable) {
    logError("platform", "device identifier file could not be read; this run uses another and leaves it: " + path);
    return identifier_;
  }
  if (stored.state == FileRead::State::Read) {
    auto aside = keepDamagedAside(path);
    logError("platform",
             "device identifier file damaged" + (aside ? ", kept as " + *aside : std::string()) + ": " + path);
    if (!aside) return identifier_;
  }
  if (!writeFileAtomically(path, identifier_, 0600))
    logWarn("platform", "device identifier not stored; it will change with the next start");
  return identifier_;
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
