/*
 * Collects facts about the device, such as its vendor identifier, model, network kind and
 * addresses, and joins some of them into one string of key=value pairs. Everything but the host
 * name and the fixed texts is read through the shared environment on each call, with nothing
 * cached here.
 */
#include "face_verification/NQFaceDeviceInfoManager.h"

#include <unistd.h>

#include "face_verification/NQFaceEnvironment.h"

namespace mvs {

namespace {
const NQFaceEnvironment& env() { return NQFaceEnvironment::shared(); }
}  // namespace

std::string NQFaceDeviceInfoManager::idfv() { return env().resolvedDeviceInfo().identifierForVendor(); }

std::string NQFaceDeviceInfoManager::deviceIDFA() { return idfv(); }

std::string NQFaceDeviceInfoManager::deviceOSType() { return "iOS"; }

std::string NQFaceDeviceInfoManager::devicePhoneType() { return env().resolvedDeviceInfo().machine(); }

std::string NQFaceDeviceInfoManager::devicePhoneName() {
  // The buffer starts zeroed and its last byte is kept from gethostname, so the name is terminated
  // even if it was cut short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string NQFaceDeviceInfoManager::deviceNetWorkType() {
  using platform::NetworkKind;
  using platform::RadioTechnology;
  platform::NetworkStatus s = env().resolvedReachability().currentStatus();
  if (s.kind == NetworkKind::WiFi) return "wifi";
  if (s.kind == NetworkKind::Cellular) {
    switch (s.radio) {
      case RadioTechnology::Lte: return "4g";
      case RadioTechnology::Gprs:
      case RadioTechnology::Edge: return "2g";
      case RadioTechnology::Other: return "3g";
      // Cellular with an unknown radio leaves the switch and gets the same text as no connection.
      case RadioTechnology::Unknown: break;
    }
  }
  return "No wifi or cellular";
}

std::optional<std::map<std::string, std::string>> NQFaceDeviceInfoManager::getIPAddresses() {
  auto addresses = env().resolvedDeviceInfo().ipAddresses();
  // An empty list is turned into nullopt, so callers have a single case for no address.
  if (!addresses || addresses->empty()) return std::nullopt;
  return std::map<std::string, std::string>(addresses->begin(), addresses->end());
}

// Returns the first key present. The flag only orders the two families within an interface; the
// interface order is fixed. Even with preferIPv4, en0/ipv6 is taken before pdp_ip0/ipv4.
std::string NQFaceDeviceInfoManager::deviceCurrentIP(bool preferIPv4) {
  static const char* v4First[] = {"utun0/ipv4", "utun0/ipv6", "en0/ipv4", "en0/ipv6", "pdp_ip0/ipv4", "pdp_ip0/ipv6"};
  static const char* v6First[] = {"utun0/ipv6", "utun0/ipv4", "en0/ipv6", "en0/ipv4", "pdp_ip0/ipv6", "pdp_ip0/ipv4"};
  auto addresses = getIPAddresses();
  if (addresses) {
    for (const char* key : preferIPv4 ? v4First : v6First)
      if (auto it = addresses->find(key); it != addresses->end()) return it->second;
  }
  return "0.0.0.0";
}

std::string NQFaceDeviceInfoManager::deviceInfoString() {
  return "di=" + idfv() + ";dt=" + deviceOSType() + ";dv=" + env().resolvedDeviceInfo().systemVersion() +
         ";dm=" + devicePhoneType() + ";gp=;st=" + deviceNetWorkType() + ";wv=" + NQCloudFaceVerifySDKVersion;
}

}  // namespace mvs
