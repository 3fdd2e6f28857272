// Camera (and, for digit reading, microphone) access before a verify screen captures. Answers
// always reach the caller on the main loop.
#pragma once

#include <functional>

#include "platform/capture/capture_device.h"

namespace mvs {

class NQFacePermissionUtils {
 public:
  // (always 0, granted)
  using Completion = std::function<void(long, bool granted)>;
  using PermissionBlock = std::function<void(platform::MediaType, bool granted)>;

  static void requestVideoPermission(Completion completion);
  // The microphone is asked only once the camera is granted.
  static void requestAudioAndVideoPermission(Completion completion);
  // Known answers come at once on the calling thread; an undetermined one asks the person and
  // comes on the system's thread.
  static void _checkMediaType(platform::MediaType mediaType, PermissionBlock permission);
};

}  // namespace mvs
