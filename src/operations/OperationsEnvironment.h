// What the operations run on: the settings manager whose call state they copy, the screens
// port, and the key store and crypto module doors. Unset fields take their defaults; the
// process-wide environment is what the operations' class methods read.
#pragma once

#include <memory>

#include "core/MERQCertRecordStore.h"
#include "core/MERQSignManager.h"
#include "operations/IdentityScreensPort.h"
#include "operations/MERQEnrolmentScreensPort.h"
#include "operations/MERQSdkPort.h"
#include "operations/ScreenPort.h"

namespace mvs {

namespace ui {
class UiHost;
}

struct OperationsEnvironment {
  // Default: the service clients' settings manager, else the shared instance.
  MERQSignManager* signManager = nullptr;
  // Default: none, and every PIN pop-up or flow screen fails at once.
  std::shared_ptr<ScreenPort> screens;
  // Default: none, and enrolment fails at once.
  std::shared_ptr<MERQEnrolmentScreensPort> enrolmentScreens;
  // Default: none, and the scanner, face check and identity screens fail at once.
  std::shared_ptr<IdentityScreensPort> identityScreens;
  // Defaults: the real key store and crypto module.
  MERQSdkPort* sdk = nullptr;
  MV_guomiSDKPort* guomi = nullptr;

  MERQSignManager& manager() const;
  MERQSdkPort& keyStore() const { return sdk ? *sdk : MERQSdkPort::real(); }
  MV_guomiSDKPort& crypto() const { return guomi ? *guomi : MV_guomiSDKPort::real(); }
  // The device's certificate records, in the manager's user defaults.
  MERQCertRecordStore records() const;
  // The identity screens; without them, null after failing with 10000 "网络错误" and a log line.
  std::shared_ptr<IdentityScreensPort> identityScreensOr(const MERQFailureBlock& failure) const;
  // The manager's screen host; null once the loop it would be made on has gone.
  ui::UiHost* uiHost() const;

  static OperationsEnvironment& shared();
};

}  // namespace mvs
