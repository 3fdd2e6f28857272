// What the liveness check runs on. The host sets what it has, and clears it as it lets it go;
// unset fields take the defaults (the caller's screen host, that host's loop and device, random
// UUIDs and numbers, ALSA for sound and microphone, the process's capture system, the face
// engine's detector).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "liveness/LivenessDetector.h"
#include "platform/capture/capture_device.h"
#include "platform/environment.h"
#include "platform/media/audio_source.h"
#include "platform/media/sound_player.h"
#include "platform/rng.h"
#include "platform/uuid_source.h"

namespace mvs::ui {
class UiHost;
}

namespace mvs {

// The screens' common environment (loop, screen host, device, the host's display name, resource
// root: an empty one means the platform's), plus what the check itself needs.
struct LivenessEnvironment : platform::Environment {
  platform::UuidSource* uuids = nullptr;
  platform::Rng* rng = nullptr;
  platform::CaptureSystem* captureSystem = nullptr;
  std::function<std::unique_ptr<platform::AudioSource>(const platform::CaptureDevice&)> makeMicrophone;
  platform::SoundSink* soundSink = nullptr;
  std::function<std::unique_ptr<LivenessDetector>()> makeDetector;

  // The process's environment, set by the host before the first check. The library never
  // writes to it.
  static LivenessEnvironment& shared();
  // The screen host of the caller of the latest check, for a host that sets none: held weakly,
  // so it is none once that host has gone.
  static void setCallerHost(ui::UiHost* host);
  // This environment with every unset field given its default (the caller's screen host while
  // it lives, the loop and device from the screen host). For use within the call: what outlives
  // it keeps the loop's link and the screen host's weak handle.
  LivenessEnvironment resolved() const;
  // Points the screen utilities, the prompt player and the resource root at this (resolved)
  // environment, for a check about to start.
  void install() const;
};

}  // namespace mvs
