// What the liveness check runs on. The host sets what it has; unset fields take the defaults
// (the screen host's loop and device, random UUIDs and numbers, ALSA for sound and microphone,
// the process's capture system, the face engine's detector).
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

  // The process's environment, set by the host before the first check.
  static LivenessEnvironment& shared();
  // This environment with every unset field given its default (the loop and device from
  // `uiHost` when it is set).
  LivenessEnvironment resolved() const;
  // Points the screen utilities, the prompt player and the resource root at this (resolved)
  // environment, for a check about to start.
  void install() const;
};

}  // namespace mvs
