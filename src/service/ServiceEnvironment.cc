#include "service/ServiceEnvironment.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

// One transport per loop for the life of the process; hosts rarely use more than one loop.
platform::HttpTransport& defaultTransport(platform::MainLoop& loop) {
  static std::mutex mutex;
  static std::vector<std::pair<platform::MainLoop*, std::unique_ptr<platform::CurlTransport>>> transports;
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& [l, t] : transports) {
    if (l == &loop) return *t;
  }
  transports.emplace_back(&loop, std::make_unique<platform::CurlTransport>(loop));
  return *transports.back().second;
}

}  // namespace

ServiceEnvironment ServiceEnvironment::resolved() const {
  ServiceEnvironment r = *this;
  if (!r.signManager) r.signManager = &MERQSignManager::shareInstance();
  const CoreEnvironment& core = r.signManager->environment();
  if (!r.mainLoop) r.mainLoop = &core.resolvedMainLoop();
  if (!r.clock) r.clock = &core.resolvedClock();
  if (!r.uuidSource) r.uuidSource = &core.resolvedUuidSource();
  if (!r.transport) r.transport = &defaultTransport(*r.mainLoop);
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
