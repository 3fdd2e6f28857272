// Device facts for the requests (model name, interface addresses) and the layout scale of the
// main screen.
#pragma once

#include <optional>
#include <string>

#include "platform/device_info.h"

namespace mvs {

class UserUtils {
 public:
  UserUtils() = delete;
  // The model name of a machine identifier; identifiers the table does not know unchanged.
  static std::string modelNameForMachine(const std::string& machine);
  static std::string getCurrentDeviceModel();
  // The model name of the given device's hardware identifier.
  static std::string getCurrentDeviceModel(const platform::DeviceInfo& device);
  // nullopt when no interface is up.
  static std::optional<platform::InterfaceAddresses> getIPAddresses();
  // Wi-Fi, then cellular, in the preferred family first; "0.0.0.0" when neither has one.
  static std::string getIPAddress(bool preferIPv4);
  static std::string ipAddressFrom(const std::optional<platform::InterfaceAddresses>& addresses, bool preferIPv4);
};

// Layout scale: each reads the main screen at the call; the overloads take given metrics.
double suitW(double value);
double suitH(double value);
double adjustFont(double size);
bool isIphoneX();
double iPhoneXSafeAreaHeight();
double statusBarHeight();

double suitW(const platform::ScreenMetrics& screen, double value);
double suitH(const platform::ScreenMetrics& screen, double value);
double adjustFont(const platform::ScreenMetrics& screen, double size);
// The newest road of the version gate: our platform always has safe-area insets.
bool isIphoneX(const platform::ScreenMetrics& screen);
double iPhoneXSafeAreaHeight(const platform::ScreenMetrics& screen);
double statusBarHeight(const platform::ScreenMetrics& screen);

}  // namespace mvs
