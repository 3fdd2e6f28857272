// Device facts the face service receives with every exchange, read from the platform. No state.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace mvs {

inline constexpr const char* NQCloudFaceVerifySDKVersion = "2.2.5";

class NQFaceDeviceInfoManager {
 public:
  static std::string idfv();
  static std::string deviceIDFA();
  // "iOS" stays: the service reads it.
  static std::string deviceOSType();
  static std::string devicePhoneType();
  static std::string devicePhoneName();
  static std::string deviceNetWorkType();
  static std::string deviceCurrentIP(bool preferIPv4);
  static std::optional<std::map<std::string, std::string>> getIPAddresses();

  // "di=…;dt=…;dv=…;dm=…;gp=;st=…;wv=…", values as read.
  static std::string deviceInfoString();
};

}  // namespace mvs
