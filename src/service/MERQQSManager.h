// The brokerage facade: the host's entry for signing PDF documents held by the brokerage
// service. It keeps no certificate or session of its own: settings go to the settings manager
// the service clients use (ServiceEnvironment::shared().signManager, else the shared one),
// certificate calls to that manager's entries, and the two brokerage requests to their client.
//
// A PDF signing run: certificate lookup, the document's hash from the brokerage service, the
// local record and key file, the PIN (pop-up, or the key password with PIN entry off), the RSA
// signature on the device, and the signature back to the brokerage service. Each run ends in
// one success or one failure (the only earlier report is 50005 for an empty PIN confirmed while
// the pop-up stays open), always with the loading HUD hidden. Main loop only.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Certfile.h"
#include "core/MERQCertModel.h"
#include "core/MERQCommonFunction.h"
#include "core/MERQErrorTable.h"

namespace mvs {

namespace ui {
class View;
}

class MERQSignManager;

class MERQQSManager {
 public:
  using TextBlock = std::function<void(const std::string& text)>;
  using VoidBlock = std::function<void()>;
  // 1: the PIN pop-up is about to open; 2: a PIN was accepted and the signature is being made.
  using StatusBlock = std::function<void(long status)>;

  static constexpr long kStatusPinPopup = 1;
  static constexpr long kStatusSigning = 2;

  MERQQSManager() = default;
  MERQQSManager(const MERQQSManager&) = delete;
  MERQQSManager& operator=(const MERQQSManager&) = delete;

  static MERQQSManager& shared();

  // ---- Settings: kept here and given to the settings manager ----
  const std::string& app_id() const { return app_id_; }
  void setApp_id(const std::string& value);
  const std::string& app_secret() const { return app_secret_; }
  void setApp_secret(const std::string& value);
  bool isPublicSite() const { return isPublicSite_; }
  void setIsPublicSite(bool value);
  // Empty until the host sets one.
  const std::optional<Color>& themeColor() const { return themeColor_; }
  void setThemeColor(const Color& value);
  const std::optional<Color>& naviTitleColor() const { return naviTitleColor_; }
  void setNaviTitleColor(const Color& value);
  const std::any& currentViewController() const { return currentViewController_; }
  void setCurrentViewController(std::any value);
  // Passed on only.
  void isPin(bool value);
  void setSelfSite(const std::string& text);

  // The brokerage client identity (the object the brokerage client reads): the last PDF
  // signing call's values.
  std::string clientId() const;
  void setClientId(const std::string& value);
  std::string qsAppId() const;
  void setQsAppId(const std::string& value);

  // ---- Host calls ----
  // The settings manager's start call; the failure block receives the message only.
  void checkLogin(VoidBlock success, std::function<void(const std::string& message)> failure);
  // RSA enrolment under the key type "QS1".
  void createCert(const std::string& voucherId, bool isProgressbar, TextBlock success, MERQFailureBlock failure);
  // The user's RSA certificate.
  void getCertInfo(const std::string& voucherId, bool isProgressbar, std::function<void(const Certfile&)> success,
                   MERQFailureBlock failure);
  // A voucher identifier for a business number, without a mobile number.
  void getVoucherId(const std::string& bizNo, TextBlock success, MERQFailureBlock failure);
  void appendPhoneNo(const std::string& mobile, const std::string& voucherId, TextBlock success,
                     MERQFailureBlock failure);

  // Signs the brokerage service's PDF document pdfId with the user's RSA key. The client
  // identity is fixed for the run when the call starts.
  void qsSignFile(const std::string& voucherId, const std::string& clientId, const std::string& qsAppId,
                  const std::string& pdfId, const std::string& signPosition, const std::string& stampImg,
                  bool isProgressbar, StatusBlock loadingStatusCallback, VoidBlock success, MERQFailureBlock failure);

  // The PIN step and the signature of a Base64 hash with the record's key. With PIN entry off
  // the key password is used at once; with it on, the six-try pop-up (a HUD over inView while
  // each PIN is checked when isProgressbar). Cancelling fails with 10003 "取消成功" and sends
  // nothing. A hash that is not Base64 of at least one byte fails with 10000 before any PIN.
  static void qsConfirmWithModel(const MERQCertModel& model, const std::string& signHash, bool autoFinish,
                                 const std::weak_ptr<ui::View>& inView, bool isProgressbar,
                                 StatusBlock loadingStatusCallback, TextBlock success, MERQFailureBlock failure);
  // Checks the PIN against the key of certId, then signs the bytes of the Base64 hash
  // (RSASSA-PKCS1-v1_5, SHA-256); success receives the signature in standard Base64 without
  // line breaks. A wrong PIN or no signature: 50003 "请重试" and a "CA" error-log record. Id
  // is not used.
  static void qsSignWithPin(const std::string& pin, const std::string& certId, int64_t Id,
                            const std::string& signHash, TextBlock success, MERQFailureBlock failure);

 private:
  std::string app_id_;
  std::string app_secret_;
  bool isPublicSite_ = false;
  std::optional<Color> themeColor_;
  std::optional<Color> naviTitleColor_;
  std::any currentViewController_;
};

}  // namespace mvs

// The SDK version, the same static text as MERQSDKGetVersion.
extern "C" const char* MERQSDKQSGetVersion(void);
