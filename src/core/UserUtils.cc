#include "core/UserUtils.h"

#include <array>
#include <utility>

#include "core/CoreEnvironment.h"
#include "platform/log.h"
#include "platform/ui/ui_host.h"

namespace mvs {

namespace {

constexpr std::pair<const char*, const char*> kModels[] = {
    {"iPhone1,1", "iPhone2G"},     {"iPhone1,2", "iPhone3G"},     {"iPhone2,1", "iPhone3GS"},
    {"iPhone3,1", "iPhone4"},      {"iPhone3,2", "iPhone4"},      {"iPhone3,3", "iPhone4"},
    {"iPhone4,1", "iPhone4S"},     {"iPhone5,1", "iPhone5"},      {"iPhone5,2", "iPhone5"},
    {"iPhone5,3", "iPhone5c"},     {"iPhone5,4", "iPhone5c"},     {"iPhone6,1", "iPhone5s"},
    {"iPhone6,2", "iPhone5s"},     {"iPhone7,2", "iPhone6"},      {"iPhone7,1", "iPhone6Plus"},
    {"iPhone8,1", "iPhone6s"},     {"iPhone8,2", "iPhone6sPlus"}, {"iPhone8,3", "iPhoneSE"},
    {"iPhone8,4", "iPhoneSE"},     {"iPhone9,1", "iPhone7"},      {"iPhone9,2", "iPhone7Plus"},
    {"iPhone9,4", "iPhone7Plus"},  {"iPhone10,1", "iPhone8"},     {"iPhone10,4", "iPhone8"},
    {"iPhone10,2", "iPhone8Plus"}, {"iPhone10,5", "iPhone8Plus"}, {"iPhone10,3", "iPhoneX"},
    {"iPhone10,6", "iPhoneX"},     {"iPod1,1", "iPodTouch"},      {"iPod2,1", "iPodTouch2G"},
    {"iPod3,1", "iPodTouch3G"},    {"iPod4,1", "iPodTouch4G"},    {"iPod5,1", "iPodTouch5G"},
    {"iPod7,1", "iPodTouch6G"},    {"iPad1,1", "iPad"},           {"iPad2,1", "iPad2"},
    {"iPad2,2", "iPad2"},          {"iPad2,3", "iPad2"},          {"iPad2,4", "iPad2"},
    {"iPad3,1", "iPad3"},          {"iPad3,2", "iPad3"},          {"iPad3,3", "iPad3"},
    {"iPad3,4", "iPad4"},          {"iPad3,5", "iPad4"},          {"iPad3,6", "iPad4"},
    {"iPad4,1", "iPadAir"},        {"iPad4,2", "iPadAir"},        {"iPad4,3", "iPadAir"},
    {"iPad5,3", "iPadAir2"},       {"iPad5,4", "iPadAir2"},       {"iPad2,5", "iPadmini1G"},
    {"iPad2,6", "iPadmini1G"},     {"iPad2,7", "iPadmini1G"},     {"iPad4,4", "iPadmini2"},
    {"iPad4,5", "iPadmini2"},      {"iPad4,6", "iPadmini2"},      {"iPad4,7", "iPadmini3"},
    {"iPad4,8", "iPadmini3"},      {"iPad4,9", "iPadmini3"},      {"iPad5,1", "iPadmini4"},
    {"iPad5,2", "iPadmini4"},      {"i386", "iPhoneSimulator"},   {"x86_64", "iPhoneSimulator"},
};

platform::ScreenMetrics mainScreen() { return CoreEnvironment::shared().resolvedScreen(); }

}  // namespace

std::string UserUtils::modelNameForMachine(const std::string& machine) {
  for (const auto& [id, name] : kModels)
    if (machine == id) return name;
  return machine;
}

std::string UserUtils::getCurrentDeviceModel() {
  return getCurrentDeviceModel(CoreEnvironment::shared().resolvedDeviceInfo());
}

std::string UserUtils::getCurrentDeviceModel(const platform::DeviceInfo& device) {
  return modelNameForMachine(device.machine());
}

std::optional<platform::InterfaceAddresses> UserUtils::getIPAddresses() {
  auto addresses = CoreEnvironment::shared().resolvedDeviceInfo().ipAddresses();
  if (addresses && addresses->empty()) return std::nullopt;
  return addresses;
}

std::string UserUtils::ipAddressFrom(const std::optional<platform::InterfaceAddresses>& addresses, bool preferIPv4) {
  static constexpr std::array<const char*, 4> kV4First = {"en0/ipv4", "en0/ipv6", "pdp_ip0/ipv4", "pdp_ip0/ipv6"};
  static constexpr std::array<const char*, 4> kV6First = {"en0/ipv6", "en0/ipv4", "pdp_ip0/ipv6", "pdp_ip0/ipv4"};
  if (addresses) {
    for (const char* key : preferIPv4 ? kV4First : kV6First) {
      auto it = addresses->find(key);
      if (it != addresses->end()) return it->second;
    }
  }
  return "0.0.0.0";
}

std::string UserUtils::getIPAddress(bool preferIPv4) {
  auto addresses = getIPAddresses();
  std::string text;
  if (addresses)
    for (const auto& [k, v] : *addresses) text += (text.empty() ? "" : ", ") + k + " = " + v;
  logDebug("UserUtils", "addresses: {" + text + "}");
  return ipAddressFrom(addresses, preferIPv4);
}

double suitW(const platform::ScreenMetrics& screen, double value) { return value * screen.width / 375; }
double suitH(const platform::ScreenMetrics& screen, double value) { return value * screen.width / 375; }
double adjustFont(const platform::ScreenMetrics& screen, double size) {
  if (screen.height == 736) return size + 1;
  if (screen.height == 568) return size - 2;
  return size;
}
bool isIphoneX(const platform::ScreenMetrics& screen) { return screen.bottomSafeInset > 0; }
double iPhoneXSafeAreaHeight(const platform::ScreenMetrics& screen) { return isIphoneX(screen) ? 34.0 : 0.0; }
double statusBarHeight(const platform::ScreenMetrics& screen) { return screen.statusBarHeight; }

double suitW(double value) { return suitW(mainScreen(), value); }
double suitH(double value) { return suitH(mainScreen(), value); }
double adjustFont(double size) { return adjustFont(mainScreen(), size); }
double iPhoneXSafeAreaHeight() { return iPhoneXSafeAreaHeight(mainScreen()); }
double statusBarHeight() { return statusBarHeight(mainScreen()); }

bool isIphoneX() {
  // The first window's inset: no window means zero insets.
  ui::UiHost* host = CoreEnvironment::shared().resolvedUiHost();
  return host && !host->windows().empty() && isIphoneX(host->mainScreen());
}

}  // namespace mvs
