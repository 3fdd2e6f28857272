// The host's settings and the state of the call in progress, in one object that the entries,
// operations, service clients, caches and screens read. Also the start call that checks the
// application's credentials and starts the crypto module, and the encryption-certificate check
// run right after an SM2 pair is issued. Used on the main loop's thread only; nothing is locked.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Certfile.h"
#include "core/MERQCallState.h"
#include "core/CoreEnvironment.h"
#include "core/MERQCertRecordStore.h"
#include "core/MERQCommonFunction.h"
#include "core/MERQErrorTable.h"
#include "core/MERQOperationsPort.h"
#include "core/MERQOriginHashModel.h"
#include "core/MERQScreensPort.h"
#include "core/MERQServicePort.h"

namespace mvs {

class MERQCashePinManager;

class MERQSignManager {
 public:
  // A manager on the given environment; unset fields take their defaults where they are read,
  // on the loop that runs then. The shared instance reads CoreEnvironment::shared() as it is at
  // each use, so a host that replaces its loop or screen host between calls is followed.
  explicit MERQSignManager(const CoreEnvironment& env = CoreEnvironment::shared());
  MERQSignManager(const MERQSignManager&) = delete;
  MERQSignManager& operator=(const MERQSignManager&) = delete;

  static MERQSignManager& shareInstance();

  const CoreEnvironment& environment() const { return followsShared_ ? CoreEnvironment::shared() : env_; }

  // ---- The neighbours the entries start ----
  void setOperations(std::shared_ptr<MERQOperationsPort> operations) { operations_ = std::move(operations); }
  MERQOperationsPort* operations() const { return operations_.get(); }
  void setService(std::shared_ptr<MERQServicePort> service) { service_ = std::move(service); }
  MERQServicePort* service() const { return service_.get(); }
  void setScreens(std::shared_ptr<MERQScreensPort> screens) { screens_ = std::move(screens); }
  MERQScreensPort* screens() const { return screens_.get(); }
  // The remember-PIN cache that PIN change and reset clear; the shared one unless set.
  void setCashePinManager(MERQCashePinManager* cache) { cashePinManager_ = cache; }
  MERQCashePinManager& cashePinManager() const;

  // ---- Settings ----
  bool isPublicSite() const { return isPublicSite_; }
  void setIsPublicSite(bool value) { isPublicSite_ = value; }
  bool isPin() const { return isPin_; }
  // Sets isPin, and protocolType to "0" (YES) or "1" (NO).
  void setIsPin(bool value);
  const std::string& app_id() const { return app_id_; }
  void setApp_id(const std::string& value) { app_id_ = value; }
  const std::string& app_secret() const { return app_secret_; }
  void setApp_secret(const std::string& value) { app_secret_ = value; }
  const Color& themeColor() const { return themeColor_; }
  void setThemeColor(const Color& value) { themeColor_ = value; }
  const Color& naviTitleColor() const { return naviTitleColor_; }
  void setNaviTitleColor(const Color& value) { naviTitleColor_ = value; }
  // Kept as given; nothing reads it.
  const std::any& currentViewController() const { return currentViewController_; }
  void setCurrentViewController(std::any value) { currentViewController_ = std::move(value); }
  // The host's own base URL of the main service; empty selects production or test service.
  const std::string& site() const { return site_; }
  // Stores the host's base URL. A text without a scheme gets "https://"; "https://" URLs are
  // kept; "http://" is accepted only for a loopback host (127.0.0.0/8, ::1, localhost) and any
  // other form is refused with a log line, leaving site as it was. An empty text clears site.
  // True when site was set.
  bool setSelfSite(const std::string& text);
  // The address the last setSelfSite refused, until a valid or empty text is set. While it is
  // held every request to the main service fails closed instead of going to the built-in one.
  const std::optional<std::string>& refusedSite() const { return refusedSite_; }
  // The gate before every request to the main service: while a refused address is held it
  // reports 10000 "服务地址无效，请检查设置", logs a line naming that address and returns false.
  bool checkSelfSite(const MERQFailureBlock& failure) const;

  // True for an address requests may go to: https to any host, http only to a loopback host.
  static bool isAllowedServiceURL(const std::string& url);
  // An address as a log line may show it: without user information (a password may sit there),
  // on one line of printable ASCII.
  static std::string loggableServiceURL(const std::string& url);

  // The password that takes the PIN's place while PIN entry is off. Unless the deployment set
  // one, it is a random secret of 21 letters and digits, made once per installation and kept in
  // the keychain item kKeyPasswordKeychainKey.
  static constexpr const char* kKeyPasswordKeychainKey = "kMERQKeyPasswordKey";
  // Empty when no key password can be made or kept (see the checked form below).
  const std::string& keyPassword();
  // The key password for a call that needs it, or null after reporting 50006 "密钥口令保存失败"
  // when a new one could not be kept in the keychain (or not made at all): keys made under a
  // password that is not kept would not open after a restart. A kept one that cannot be read
  // now, or is damaged, reports the keychain's failure (50006, why) and nothing is made.
  const std::string* keyPassword(const MERQFailureBlock& failure);
  void setKeyPassword(const std::string& value);

  // ---- State of the call in progress (each entry overwrites what it needs) ----
  const std::string& voucherId() const { return voucherId_; }
  void setVoucherId(const std::string& value) { voucherId_ = value; }
  const std::string& signSerial() const { return signSerial_; }
  void setSignSerial(const std::string& value) { signSerial_ = value; }
  const std::string& originHash() const { return originHash_; }
  void setOriginHash(const std::string& value) { originHash_ = value; }
  const std::vector<std::string>& originHashs() const { return originHashs_; }
  void setOriginHashs(const std::vector<std::string>& value) { originHashs_ = value; }
  const std::string& protocolType() const { return protocolType_; }
  void setProtocolType(const std::string& value) { protocolType_ = value; }
  int64_t authorType() const { return authorType_; }
  void setAuthorType(int64_t value) { authorType_ = value; }
  uint64_t actionType() const { return actionType_; }
  void setActionType(uint64_t value) { actionType_ = value; }
  const std::string& keyType() const { return keyType_; }
  void setKeyType(const std::string& value) { keyType_ = value; }

  // A copy of the current values, taken by an entry for its own run. Nothing writes a copy
  // back: the last entry's values stand.
  using CallState = MERQCallState;
  CallState callState() const {
    return {voucherId_, signSerial_, originHash_, originHashs_, protocolType_, isPin_};
  }

  // ---- Calls ----
  // Checks app_id and app_secret (50001 each when empty), starts the crypto module with its
  // power-up self-tests, and reports success only when the module is running; a failed
  // self-test reports 50004. Called back before it returns.
  void checkLogin(std::function<void()> success, MERQFailureBlock failure);

  // Standard Base64 (no line breaks) of the text's UTF-8 bytes.
  static std::string base64StringFromText(const std::string& text);

  // The gate of the personal SM2 certificate application and of SM2 hash signing: the SM2 key
  // derivation takes a PIN of 6 to 10 characters, which the key password cannot stand in for.
  // The organisation application, the decryptions and the QR login are not gated (their
  // pop-ups ask for the PIN whatever the setting). True while PIN entry is on; otherwise
  // reports 50001 "未开启PIN码，不支持SM2证书操作".
  bool checkSM2PinEntry(const MERQFailureBlock& failure) const;

  // ---- Entries: each records its inputs, checks them and starts one operation or request ----
  static constexpr const char* kPhoneBoundMessage = "绑定手机号与凭证号成功";
  using TextBlock = std::function<void(const std::string& text)>;
  using VoidBlock = std::function<void()>;

  // Certificate application: RSA (with protocolType), personal SM2 pair (gated as above),
  // organisation SM2 pair. Each records voucherId.
  void createRSACert(const std::string& voucherId, bool isProgressbar, TextBlock success, MERQFailureBlock failure);
  void createSM2Cert(const std::string& voucherId, bool isProgressbar, TextBlock success, MERQFailureBlock failure);
  void createSM2OrgCert(const std::string& voucherId, bool isProgressbar, TextBlock success,
                        MERQFailureBlock failure);
  // The user's certificate (certType 2 SM2, any other RSA), with the HUD of the current
  // controller's view around the lookup when isProgressbar.
  void getCertInfo(const std::string& voucherId, long certType, bool isProgressbar,
                   std::function<void(const Certfile&)> success, MERQFailureBlock failure);

  // Encrypts data to the certificate's encryption certificate through the operations;
  // -1 "请传入证书信息" without a certificate.
  void SM2EncryptWithCert(const std::optional<Certfile>& cert, const std::string& encryptData, bool isProgressbar,
                          std::function<void(const std::string& cipher)> success, MERQFailureBlock failure);
  // Two-party decryption; -1 "请传入证书信息" without a certificate.
  void SM2Decrypt(const std::optional<Certfile>& cert, const std::string& decryptData, bool isProgressbar,
                  bool autoFinish, TextBlock success, MERQFailureBlock failure);
  // Decryption through the CA key envelope; the pop-up always asks for the PIN.
  void SM2DoubleCertDecrypt(const std::optional<Certfile>& cert, const std::string& decryptData, bool isProgressbar,
                            bool autoFinish, TextBlock success, MERQFailureBlock failure);

  // Identity verification of voucherId.
  void requestAuth(const std::string& voucherId, TextBlock success, MERQFailureBlock failure);
  // QR-code login: records the dictionary's "voucherId" (10002 "凭证ID 不能为空" when empty)
  // and hands the rest on.
  void caLoginWithLoginInfo(const nlohmann::json& loginInfo, std::function<void(const CaloginModel&)> success,
                            MERQFailureBlock failure);
  // PIN change and reset: record voucherId first, then refuse an empty one or PIN entry off.
  // On success the remembered PIN is forgotten.
  void changePin(const std::string& voucherId, TextBlock success, MERQFailureBlock failure);
  void resetPin(const std::string& voucherId, TextBlock success, MERQFailureBlock failure);

  // The voucher family. getVoucherId with a mobile number refuses (10007) a number that is
  // already bound; a success reply without a voucher identifier fails with 10000
  // "数据返回异常，请重试".
  void getVoucherId(const std::string& bizNo, const std::optional<std::string>& mobile, TextBlock success,
                    MERQFailureBlock failure);
  void getVoucherIdWithPhoneNo(const std::string& mobile, TextBlock success, MERQFailureBlock failure);
  void getOrgVoucherId(const std::string& mobile, const std::string& bizNo, TextBlock success,
                       MERQFailureBlock failure);
  void appendPhoneNo(const std::string& mobile, const std::string& voucherId, TextBlock success,
                     MERQFailureBlock failure);

  // ID-card recognition with the partner service (a voucher identifier is prepared for the
  // business number first), and without it (the capture screen).
  void ocrIdentityForPicture(const std::string& bizNo, std::function<void(const MERQUserInfo&)> success,
                             MERQFailureBlock failure);
  void ocrIdentityForPictureWithNoPartner(const std::string& uniqueID,
                                          std::function<void(const MERQUserInfo&)> success, MERQFailureBlock failure);
  // Not supported: -1.
  static long openPdf(const std::string& file, const std::string& password);

  // ---- Signing entries ----
  // RSA signing of one Base64 hash, or of a list: with PIN entry on, the certificate lookup
  // and the six-try PIN prompt come first; with it off the key password is used at once.
  void signHash(const std::string& voucherId, const std::string& originHash, bool isProgressbar, bool autoFinish,
                TextBlock success, MERQFailureBlock failure);
  void signHashs(const std::string& voucherId, const std::vector<std::string>& originHashs, bool isProgressbar,
                 bool autoFinish,
                 std::function<void(const std::vector<std::map<std::string, std::string>>&)> success,
                 MERQFailureBlock failure);
  // Two-party SM2 signing of the host's Base64 text (gated as above).
  void SM2SignHash(const std::optional<Certfile>& certModel, const std::string& originHash, bool isProgressbar,
                   bool autoFinish, TextBlock success, MERQFailureBlock failure);
  // Signing tasks of signSerial: with the PIN pop-up, with the remember-PIN pop-up, and the
  // multiple-file task.
  void signFile(const std::string& voucherId, const std::string& signSerial, bool isProgressbar, bool autoFinish,
                VoidBlock success, MERQFailureBlock failure);
  void signFileCashePin(const std::string& voucherId, const std::string& signSerial, bool isProgressbar,
                        VoidBlock success, MERQFailureBlock failure);
  void signFiles(const std::string& voucherId, const std::string& signSerial, bool isProgressbar, bool autoFinish,
                 std::function<void(const ManyFilesSignature&)> success, MERQFailureBlock failure);
  // The service's signing hashes of texts (one request, also for none); success receives
  // each result's asn1Pack in order.
  void getSignHashWithFiles(const std::vector<std::string>& files,
                            std::function<void(const std::vector<std::string>&)> success, MERQFailureBlock failure);

  // Right after an SM2 pair is issued or recovered: encrypts a fresh text to its encryption
  // certificate and decrypts it back with the PIN just set. Success receives the text only when
  // it comes back unchanged; any failure removes the pair's local record (of `kind`) first.
  void checkEncryptCertWithCert(const Certfile& cert, const std::string& pin,
                                std::function<void(const std::string& text)> success, MERQFailureBlock failure,
                                MERQCertKind kind = MERQCertKind::SM2);

 private:
  // The neighbour an entry needs, or null after a log line and 10000 "网络错误" when the host
  // has not plugged it in.
  MERQOperationsPort* operationsFor(const char* entry, const MERQFailureBlock& failure) const;
  MERQServicePort* serviceFor(const char* entry, const MERQFailureBlock& failure) const;
  // The RSA signing entries with PIN entry on: the certificate lookup, then the PIN prompt,
  // which hands the accepted PIN to `start`.
  void withSigningPin(bool autoFinish, std::function<void(const std::string& pin)> start, MERQFailureBlock failure,
                      MERQFailureBlock notice);
  // PIN change and reset: record, refuse an empty voucherId or PIN entry off (`refused`), start
  // the operation; its success forgets the remembered PIN around the host's block.
  void runPinChange(const char* entry, const std::string& voucherId, const MERQErrorEntry& refused,
                    void (MERQOperationsPort::*start)(TextBlock, MERQFailureBlock), TextBlock success,
                    MERQFailureBlock failure);
  // The voucher family's prepare request for a business number.
  void prepareVoucherId(const std::string& bizNo, const std::optional<std::string>& mobile, TextBlock success,
                        MERQFailureBlock failure);

  struct FollowsShared {};
  explicit MERQSignManager(FollowsShared);

  CoreEnvironment env_;
  bool followsShared_ = false;
  std::shared_ptr<MERQOperationsPort> operations_;
  std::shared_ptr<MERQServicePort> service_;
  std::shared_ptr<MERQScreensPort> screens_;
  MERQCashePinManager* cashePinManager_ = nullptr;

  bool isPublicSite_ = false;
  bool isPin_ = false;
  std::string app_id_;
  std::string app_secret_;
  Color themeColor_;
  std::string site_;
  std::optional<std::string> refusedSite_;
  std::any currentViewController_;
  Color naviTitleColor_;
  std::string voucherId_;
  std::string signSerial_;
  std::string originHash_;
  std::vector<std::string> originHashs_;
  std::string protocolType_;
  int64_t authorType_ = 0;
  uint64_t actionType_ = 0;
  std::string keyType_;
  std::optional<std::string> keyPassword_;
};

}  // namespace mvs

// The SDK version, "v1.3.20200402". The text is static and owned by the library.
extern "C" const char* MERQSDKGetVersion(void);
