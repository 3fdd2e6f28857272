// What the flows need of the identity capture and scanning screens: the QR scanner, the face
// liveness check, the ID-card verification screen and the ID-card OCR screen. The identity
// screens implement this port; the operations never include them. Every entry runs on the main
// loop and reports there.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/MERQErrorTable.h"
#include "core/MERQUserInfo.h"

namespace mvs {

namespace ui {
class ViewController;
}

class IdentityScreensPort {
 public:
  using TextHandler = std::function<void(const std::string& text)>;
  using VoidHandler = std::function<void()>;
  using UserInfoHandler = std::function<void(const MERQUserInfo& info)>;

  virtual ~IdentityScreensPort() = default;

  // The QR scanner as the root of a new library navigation controller, full screen. onCode
  // receives the text of the first code read, onCancel "" when the user leaves by back. The
  // scanner dismisses itself first; afterwards exactly one of the two runs, once.
  virtual void presentQRScanner(TextHandler onCode, TextHandler onCancel) = 0;

  // The entries below act for one run: every request they make goes under the voucherId given,
  // the run's own, whatever call has set the settings' current voucher since.

  // The face liveness check over `current` (the caller's top screen; null: the host's): success
  // when the comparison with the user's identity succeeds and the video is stored, else one
  // failure with code and message (10086 "身份验证失败" among them).
  virtual void faceLivingCheck(std::shared_ptr<ui::ViewController> current, const std::string& voucherId,
                               VoidHandler success, MERQFailureBlock failure) = 0;

  // The ID-card verification screens in a new library navigation controller, full screen.
  // success receives a message text; failure also reports the user leaving them.
  virtual void presentAuthViewController(const std::string& voucherId, TextHandler success,
                                         MERQFailureBlock failure) = 0;

  // The ID-card OCR screen in a new library navigation controller, full screen. success
  // receives the recognised record with both photos; failure also reports the user leaving.
  virtual void presentOCRViewController(const std::string& voucherId, UserInfoHandler success,
                                        MERQFailureBlock failure) = 0;
};

}  // namespace mvs
