// The face verification package's only door for the host: it checks the arguments, logs in to
// the face service, shows the verify screens (on a controller the host gives, or in a window of
// its own) and, when they close, hands the result back once by delegate and notification.
// One verification at a time: from the login of a start until its hand-back, or until its login
// has failed, a further start changes nothing and ends at once through its own failure callback
// with kVerificationUnderWay, "0", "人脸验证正在进行中,请稍候再试". The verification is over
// before the host hears how it ended, so a start from the delegate callback or the notification
// is taken.
// Every verification ends once, and then a start is taken again: screens that cannot be
// presented on the host's controller (it presents another screen, or it is in no window) end
// it through the start's failure callback with kPresentationRefused, "0" and the reason, after
// its success callback (a screen of the host's on its way out, or its alert, is waited for);
// screens taken away by the host end it as the user's back button does.
// Main loop only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "face_verification/NQFaceBasicController.h"
#include "face_verification/NQFaceDataResultModel.h"
#include "face_verification/NQFaceDeviceInfoManager.h"
#include "platform/image/image.h"
#include "platform/once.h"
#include "platform/ui/window.h"

namespace mvs {

inline constexpr const char* NQFaceExternalIsUsingSourceImageKey = "NQFaceExternalIsUsingSourceImageKey";
inline constexpr const char* NQFaceExternalSourceImageKey = "NQFaceExternalSourceImageKey";
inline constexpr const char* NQFaceExternalIsUsingHDImageKey = "NQFaceExternalIsUsingHDImageKey";
inline constexpr const char* NQFaceExternalIsShowSuccessPageKey = "NQFaceExternalIsShowSuccessPageKey";
inline constexpr const char* NQFaceExternalIsShowFailurePageKey = "NQFaceExternalIsShowFailurePageKey";
inline constexpr const char* NQFaceExternalIsLightnessKey = "NQFaceExternalIsLightnessKey";
inline constexpr const char* NQFaceVerifyCustomerServiceDidFinishedNotification =
    "NQFaceVerifyCustomerServiceDidFinishedNotification";

using NQFaceExternalValue = std::variant<bool, platform::Image>;
using NQFaceExternalParams = std::map<std::string, NQFaceExternalValue>;

// The identity of one verification. Absent and empty differ: only absent fails isPropertyRight.
struct NQFaceUserInfo {
  std::optional<std::string> orderNo;
  std::optional<std::string> name;
  std::optional<std::string> idType;
  std::optional<std::string> idNo;
  bool isPropertyRight() const { return orderNo && name && idType && idNo; }
};

class NQFaceVerifyCustomerService;

// Every method is optional. Those that answer return nullopt when the host does not implement
// them.
class NQFaceVerifyCustomerServiceDelegate {
 public:
  virtual ~NQFaceVerifyCustomerServiceDelegate() = default;
  // Replaces the start's external parameters whole.
  virtual std::optional<NQFaceExternalParams> nqfaceVerifyServiceGetExternalParams(NQFaceVerifyCustomerService&) {
    return std::nullopt;
  }
  // The controller that presents the screens; a null controller falls back to the own window.
  virtual std::optional<std::shared_ptr<ui::ViewController>> nqfaceVerifyServiceGetViewController(
      NQFaceVerifyCustomerService&) {
    return std::nullopt;
  }
  // Added to the normal level for the own window; used only from 2 to 999.
  virtual std::optional<long> nqfaceVerifyServiceGetWindowLevel() { return std::nullopt; }
  virtual void nqfaceVerifyCustomerServiceDidFinished(long /*resultCode*/, const std::string& /*faceCode*/,
                                                      const std::string& /*faceMsg*/, const std::string& /*sign*/) {}
};

// Makes the verify screen of a type (0 action liveness, 1 digit reading).
using NQFaceVerifyScreenFactory = std::function<std::shared_ptr<NQFaceBasicController>(
    long type, std::weak_ptr<NQFaceVerifyViewControllerDelegate> delegate, const std::string& activeType,
    const std::string& lips)>;

class NQFaceVerifyCustomerService : public NQFaceVerifyViewControllerDelegate,
                                    public std::enable_shared_from_this<NQFaceVerifyCustomerService> {
 public:
  using SuccessBlock = std::function<void()>;
  // (code, code string, message)
  using FailureBlock = std::function<void(long code, const std::string& codeString, const std::string& message)>;

  // The code a start gets while another verification is under way: that of the other starts
  // refused before any login.
  static constexpr long kVerificationUnderWay = -20000;
  // The code a start gets when its screens cannot be presented: that of the host's arguments
  // the package refuses, the controller being one of them.
  static constexpr long kPresentationRefused = -20000;

  static NQFaceVerifyCustomerService& sharedInstance();

  void startNQFaceServiceWithUserid(const std::string& userid, const std::string& nonce, const std::string& sign,
                                    const std::string& appid, const std::optional<NQFaceUserInfo>& userInfo,
                                    const std::string& apiVersion, long faceverifyType, SuccessBlock success,
                                    FailureBlock failure,
                                    std::optional<NQFaceExternalParams> externalParams = std::nullopt);

  std::weak_ptr<NQFaceVerifyCustomerServiceDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<NQFaceVerifyCustomerServiceDelegate> delegate) { delegate_ = std::move(delegate); }

  // The screens of the verification under way are finished; a second call for one verification
  // is logged and ignored.
  void viewControllerDidDismissOut(const NQFaceDataResultModel& result) override;
  void startFaceVerifyWithType(long type, const std::string& activeType, const std::string& lips);
  static bool _judgeIdentityStringValid(const std::string& identity);
  // Resets the service, the verification under way included.
  void clearSDKStatus();
  // Empties the recordings folder on a background queue.
  void clearTmpDocument();
  // Tests: waits until background clean-ups queued so far are done.
  static void waitForBackgroundWork();

  // Tests and tools may install their own screens; an empty factory restores the package's.
  static void setVerifyScreenFactory(NQFaceVerifyScreenFactory factory);

  // State of the verification in progress (for the screens and tests).
  bool isShownSuccessPage = true;
  bool isShownFailurePage = true;
  bool isUsingSourceImage = false;
  bool isUsingHDImage = true;
  std::optional<platform::Image> sourceImage;
  std::optional<NQFaceUserInfo> userInfo;
  std::optional<NQFaceExternalParams> extenalParams;
  std::weak_ptr<ui::ViewController> presentedVc;
  std::shared_ptr<ui::Window> window;

  NQFaceVerifyCustomerService() = default;

 private:
  // One verification, from its login to its end: the start's failure callback, its screens and
  // the delegate they hand back to, so that screens outliving their verification reach nobody.
  struct Run;

  std::shared_ptr<Run> newRun(FailureBlock failure);
  void present(const std::shared_ptr<NQFaceBasicNavigationController>& navigation);
  void presentOn(const std::weak_ptr<Run>& run, const std::weak_ptr<ui::ViewController>& presenter,
                 const std::shared_ptr<NQFaceBasicNavigationController>& navigation);
  void refusePresentation(const std::string& message);
  // The screens went without handing back: the result page's outcome, else a cancel.
  void screensLeft(const std::weak_ptr<Run>& run, const std::optional<NQFaceDataResultModel>& reached);
  void closeWindow();
  void finish(const NQFaceDataResultModel& result);

  std::weak_ptr<NQFaceVerifyCustomerServiceDelegate> delegate_;
  std::shared_ptr<Run> run_;
};

}  // namespace mvs
