// The screens the core raises itself: the PIN pop-up of the signing entries, and the ID-card
// capture screen without partner, presented full screen in the library's navigation controller.
// The screen subsystems implement this port.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/MERQErrorTable.h"
#include "core/MERQPasswordViewPort.h"
#include "core/MERQUserInfo.h"

namespace mvs {

class MERQScreensPort {
 public:
  virtual ~MERQScreensPort() = default;

  // A new pop-up covering the main screen; autoFinish confirms at the sixth digit.
  virtual std::shared_ptr<MERQPasswordViewPort> createPasswordView(bool autoFinish) = 0;

  // Presents the capture screen with uniqueID; the flow ends as soon as the portrait side is
  // recognised, and authUserInfoBlock receives that side's record with the photos sent;
  // authFailureBlock hears each failed portrait side (10000, the flow goes on) and back
  // (10003 "取消成功").
  virtual void presentOCRNoPartner(const std::string& uniqueID,
                                   std::function<void(const MERQUserInfo&)> authUserInfoBlock,
                                   MERQFailureBlock authFailureBlock) = 0;
};

}  // namespace mvs
