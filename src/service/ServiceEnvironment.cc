#include "service/ServiceEnvironment.h"

#include "platform/curl_transport.h"
#include "platform/log.h"
#include "platform/system_device_info.h"

namespace mvs {

namespace {

class LoggingAlertPresenter : public MERQAlertPresenter {
 public:
  void creatAlertWithTitle(const std::string& title, const std::string&, const std::string&) override {
    logInfo("service", "alert: " + title);
  }
};

}  // namespace

ServiceEnvironment ServiceEnvironment::resolved() const {
  ServiceEnvironment r = *this;
  if (!r.signManager) r.signManager = &MERQSignManager::shareInstance();
  const CoreEnvironment& core = r.signManager->environment();
  if (!r.mainLoop) r.mainLoop = core.resolvedMainLoop();
  if (!r.clock) r.clock = &core.resolvedClock();
  if (!r.uuidSource) r.uuidSource = &core.resolvedUuidSource();
  if (!r.transport) r.transport = platform::CurlTransport::defaultFor(r.mainLoop);
  if (!r.deviceInfo) {
    static platform::SystemDeviceInfo device;
    r.deviceInfo = &device;
  }
  if (!r.alertPresenter) {
    static LoggingAlertPresenter presenter;
    r.alertPresenter = &presenter;
  }
  return r;
}

ServiceEnvironment& ServiceEnvironment::shared() {
  static ServiceEnvironment env;
  return env;
}

}  // namespace mvs
