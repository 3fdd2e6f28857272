// What the face verification package runs on. The host (or a test) points these at its own
// objects before the package is first used; anything left unset takes the process default.
#pragma once

#include "platform/device_info.h"
#include "platform/http_transport.h"
#include "platform/loop_ref.h"
#include "platform/media/sound_player.h"
#include "platform/notification_center.h"
#include "platform/reachability.h"

namespace mvs::ui {
class UiHost;
}

namespace mvs {

struct NQFaceEnvironment {
  // Held through its link: it reads "gone" once the host has let it go.
  platform::LoopRef mainLoop;
  platform::HttpTransport* transport = nullptr;
  platform::DeviceInfo* deviceInfo = nullptr;
  platform::Reachability* reachability = nullptr;
  // Where the screens are shown; the package shows nothing without one.
  ui::UiHost* uiHost = nullptr;
  // The finished notification goes here; else to the screen host's centre, else to the
  // package's own centre of the loop it runs on.
  platform::NotificationCenter* notifications = nullptr;
  // Makes the screens' sound players.
  platform::SoundSink* soundSink = nullptr;

  // The loop set (gone once it has gone), else the package's own.
  platform::LoopRef resolvedMainLoop() const;
  // The transport set, else the package's own on the resolved loop; null once that loop has gone.
  platform::HttpTransport* resolvedTransport() const;
  platform::DeviceInfo& resolvedDeviceInfo() const;
  platform::Reachability& resolvedReachability() const;
  platform::NotificationCenter& resolvedNotifications() const;
  platform::SoundSink& resolvedSoundSink() const;

  static NQFaceEnvironment& shared();
};

}  // namespace mvs
