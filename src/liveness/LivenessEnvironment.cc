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

LivenessEnvironment LivenessEnvironment::resolved() const {
  LivenessEnvironment e = *this;
  if (!e.mainLoop && e.uiHost) e.mainLoop = &e.uiHost->loop();
  if (!e.deviceInfo && e.uiHost) e.deviceInfo = &e.uiHost->device();
  if (!e.uuids) {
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
  platform::DeviceInfo* device = deviceInfo;
  ui::UiHost* ui = uiHost;
  host.screen = [device] { return device ? device->screen() : platform::ScreenMetrics{}; };
  host.systemVersion = [ui] { return ui ? ui->systemVersion : std::string("11.0"); };
  host.firstWindowBottomInset = [ui]() -> std::optional<double> {
    if (!ui || ui->windows().empty()) return std::nullopt;
    return ui->mainScreen().bottomSafeInset;
  };
  host.uiHost = ui;
  MERQ_FaceUtils::setHost(std::move(host));
  if (mainLoop) PlayCenter::share().setEnvironment(mainLoop, soundSink);
}

}  // namespace mvs
