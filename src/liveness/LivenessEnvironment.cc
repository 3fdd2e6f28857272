/*
 * Settles what a liveness check runs on and hands it to the process-wide helpers. The host fills
 * the shared environment, setCallerHost notes the caller's screen host, resolved returns a copy
 * with defaults filled in, and install passes that copy's values to the screen utilities and the
 * prompt player. Call install on the resolved copy, since it fills no gaps itself.
 */
#include "liveness/LivenessEnvironment.h"

#include "liveness/MERQ_FaceUtils.h"
#include "liveness/PlayCenter.h"
#include "platform/paths.h"
#include "platform/random_uuid_source.h"
#include "platform/system_rng.h"
#include "platform/ui/ui_host.h"
#include "platform/ui/window.h"

namespace mvs {

LivenessEnvironment& LivenessEnvironment::shared() {
  static LivenessEnvironment env;
  return env;
}

namespace {

ui::WeakHostSlot callerHost;

}  // namespace

void LivenessEnvironment::setCallerHost(ui::UiHost* host) { callerHost.set(host); }

LivenessEnvironment LivenessEnvironment::resolved() const {
  LivenessEnvironment e = *this;
  // The screen host is settled first because the loop and the device defaults are both taken from
  // it.
  if (!e.uiHost) e.uiHost = callerHost.get();
  if (!e.mainLoop && e.uiHost) e.mainLoop = &e.uiHost->loop();
  if (!e.deviceInfo && e.uiHost) e.deviceInfo = &e.uiHost->device();
  if (!e.uuids) {
    // The environment holds plain pointers, so default objects are static and outlive every copy
    // that points to them.
    static platform::RandomUuidSource random;
    e.uuids = &random;
  }
  if (!e.rng) e.rng = &platform::SystemRng::shared();
  if (!e.captureSystem) e.captureSystem = &platform::captureSystem();
  if (!e.soundSink) {
    static platform::AlsaSoundSink alsa;
    e.soundSink = &alsa;
  }
  if (!e.makeDetector) e.makeDetector = makeEngineLivenessDetector;
  return e;
}

void LivenessEnvironment::install() const {
  if (!resourceRoot.empty()) platform::setResourceRoot(resourceRoot);
  FaceUtilsHost host;
  // The utilities outlive the check: the screen host is held weakly, and its own device read
  // through it.
  ui::WeakHost ui = uiHost ? uiHost->weak() : ui::WeakHost();
  // Null here means the device belongs to the screen host, and the lambda below then reaches it
  // through the weak handle. A device set separately is captured as a plain pointer and must
  // outlive the utilities' use of it.
  platform::DeviceInfo* device = uiHost && deviceInfo == &uiHost->device() ? nullptr : deviceInfo;
  host.screen = [device, ui] {
    if (device) return device->screen();
    auto h = ui.lock();
    return h ? h->device().screen() : platform::ScreenMetrics{};
  };
  host.systemVersion = [ui] {
    auto h = ui.lock();
    return h ? h->systemVersion : std::string("11.0");
  };
  host.firstWindowBottomInset = [ui]() -> std::optional<double> {
    auto h = ui.lock();
    if (!h || h->windows().empty()) return std::nullopt;
    return h->mainScreen().bottomSafeInset;
  };
  host.uiHost = ui;
  MERQ_FaceUtils::setHost(std::move(host));
  if (mainLoop) PlayCenter::share().setEnvironment(mainLoop, soundSink);
}

}  // namespace mvs
