// What the service clients run on: the transport, the settings object, the base URLs of the
// deployment, the host's facts and the alert presenter. Unset fields take their defaults from
// the settings object's core environment; the process-wide environment is what the endpoint
// methods read.
#pragma once

#include <string>

#include "core/MERQSignManager.h"
#include "platform/clock.h"
#include "platform/device_info.h"
#include "platform/http_transport.h"
#include "platform/loop_ref.h"
#include "platform/uuid_source.h"
#include "service/MERQAlertPresenter.h"

namespace mvs {

struct ServiceEnvironment {
  // Settings and call state; default the shared instance.
  MERQSignManager* signManager = nullptr;
  // Default: one libcurl transport (TLS verified) on the settings' main loop; none once that
  // loop has gone.
  platform::HttpTransport* transport = nullptr;
  // Defaults: those of the settings' core environment. The loop is held through its link, and
  // reads "gone" once the host has let it go: nothing is sent for it then.
  platform::LoopRef mainLoop;
  platform::Clock* clock = nullptr;
  platform::UuidSource* uuidSource = nullptr;
  // Default: this machine.
  platform::DeviceInfo* deviceInfo = nullptr;
  // Default: alerts are logged only (MERQInstallDefaultFlows puts them on screen).
  MERQAlertPresenter* alertPresenter = nullptr;

  // Deployment settings, without a trailing slash. Empty: no request is sent.
  std::string productionBaseURL;
  std::string testBaseURL;
  std::string brokerageProductionBaseURL;
  std::string brokerageTestBaseURL;
  // The host application's short version, sent with the video upload.
  std::string hostShortVersion;
  // The application name the SM2 single-certificate issue sends as "appId".
  std::string sm2SingleCertAppName = "mvsignature";

  // A copy with every unset pointer filled (the transport left null once the loop has gone).
  ServiceEnvironment resolved() const;

  static ServiceEnvironment& shared();
};

}  // namespace mvs
