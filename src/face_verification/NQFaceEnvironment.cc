#include "face_verification/NQFaceEnvironment.h"

#include "platform/curl_transport.h"
#include "platform/per_loop.h"
#include "platform/system_device_info.h"
#include "platform/system_reachability.h"
#include "platform/thread_loop.h"
#include "platform/ui/ui_host.h"

namespace mvs {

NQFaceEnvironment& NQFaceEnvironment::shared() {
  static NQFaceEnvironment env;
  return env;
}

platform::LoopRef NQFaceEnvironment::resolvedMainLoop() const {
  if (mainLoop) return mainLoop;
  static platform::ThreadLoop loop;
  return loop;
}

platform::HttpTransport* NQFaceEnvironment::resolvedTransport() const {
  if (transport) return transport;
  return platform::CurlTransport::defaultFor(resolvedMainLoop());
}

platform::DeviceInfo& NQFaceEnvironment::resolvedDeviceInfo() const {
  if (deviceInfo) return *deviceInfo;
  static platform::SystemDeviceInfo info;
  return info;
}

platform::Reachability& NQFaceEnvironment::resolvedReachability() const {
  if (reachability) return *reachability;
  static platform::SystemReachability system;
  return system;
}

platform::NotificationCenter& NQFaceEnvironment::resolvedNotifications() const {
  if (notifications) return *notifications;
  if (uiHost && uiHost->notifications()) return *uiHost->notifications();
  // One per loop. Kept once its loop has gone (posts to it are let go), as screens that outlive
  // the loop still take their observers off it.
  using Centres = platform::PerLoop<platform::NotificationCenter>;
  static auto* centres = new Centres(Centres::Gone::Kept);
  const platform::LoopRef loop = resolvedMainLoop();
  if (auto* centre = centres->get(loop.link(), [&] { return std::make_unique<platform::NotificationCenter>(*loop); }))
    return *centre;
  // Its loop has gone: a centre on it delivers nothing.
  static auto* gone = new platform::NotificationCenter(*loop);
  return *gone;
}

platform::SoundSink& NQFaceEnvironment::resolvedSoundSink() const {
  if (soundSink) return *soundSink;
  static platform::AlsaSoundSink alsa;
  return alsa;
}

}  // namespace mvs
