// Facts about the device as the services want them: the short model name that every request
// to the main service carries.
#pragma once

#include <string>

#include "platform/device_info.h"

namespace mvs {

class UserUtils {
 public:
  UserUtils() = delete;

  // The model name of this machine's hardware identifier.
  static std::string getCurrentDeviceModel();
  // The model name of the given device's hardware identifier.
  static std::string getCurrentDeviceModel(const platform::DeviceInfo& device);
  // A hardware identifier as a model name; an identifier the table does not know comes back
  // unchanged.
  static std::string modelNameForMachine(const std::string& machine);
};

}  // namespace mvs
