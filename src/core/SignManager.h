// The host's facade: one shared instance, the host settings (kept here as well as in
// MERQSignManager), and one asynchronous method per host action that hands its arguments and
// the host's blocks to the settings manager's entry of the same purpose. Only the start call,
// certificate application and hash signing decide anything here. Also the old method names
// that earlier host code still calls, and a small value cache the host may use.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/CaloginModel.h"
#include "core/Certfile.h"
#include "core/MERQCommonFunction.h"
#include "core/MERQErrorTable.h"
#include "core/MERQUserInfo.h"
#include "core/ManyFilesSignature.h"

namespace mvs {

class MERQSignManager;

class SignManager {
 public:
  using TextBlock = std::function<void(const std::string& text)>;
  using VoidBlock = std::function<void()>;
  using CertBlock = std::function<void(const Certfile&)>;

  // A facade over the given settings manager (tests); shared() uses the shared one.
  explicit SignManager(MERQSignManager& manager);
  SignManager(const SignManager&) = delete;
  SignManager& operator=(const SignManager&) = delete;

  static SignManager& shared();
  MERQSignManager& signManager() const { return manager_; }

  // ---- Settings: each setter stores into MERQSignManager and keeps its own copy ----
  const std::string& app_id() const { return app_id_; }
  void setApp_id(const std::string& value);
  const std::string& app_secret() const { return app_secret_; }
  void setApp_secret(const std::string& value);
  bool isPublicSite() const { return isPublicSite_; }
  void setIsPublicSite(bool value);
  // Empty until the host sets one (the screens use MERQSignManager's default meanwhile).
  const std::optional<Color>& themeColor() const { return themeColor_; }
  void setThemeColor(const Color& value);
  const std::optional<Color>& naviTitleColor() const { return naviTitleColor_; }
  void setNaviTitleColor(const Color& value);
  // Kept on the facade only.
  const std::any& currentViewController() const { return currentViewController_; }
  void setCurrentViewController(std::any value) { currentViewController_ = std::move(value); }
  // Pass through to MERQSignManager; nothing is kept here.
  void isPin(bool value);
  void setSelfSite(const std::string& site);

  // ---- Host calls ----
  // The failure block receives the message alone.
  void checkLogin(VoidBlock success, std::function<void(const std::string& message)> failure);
  // certType 1 RSA, 2 SM2; any other type fails at once with 10009. Sets keyType "1" first.
  void createCert(const std::string& voucherId, long certType, bool isProgressbar, TextBlock success,
                  MERQFailureBlock failure);
  void SM2EncryptWithCert(const std::optional<Certfile>& cert, const std::string& encryptData, bool isProgressbar,
                          TextBlock success, MERQFailureBlock failure);
  void SM2Decrypt(const std::optional<Certfile>& cert, const std::string& decryptData, bool isProgressbar,
                  bool autoFinish, TextBlock success, MERQFailureBlock failure);
  void changePin(const std::string& voucherId, TextBlock success, MERQFailureBlock failure);
  void resetPin(const std::string& voucherId, TextBlock success, MERQFailureBlock failure);
  void getCertInfo(const std::string& voucherId, long certType, bool isProgressbar, CertBlock success,
                   MERQFailureBlock failure);
  void requestAuth(const std::string& voucherId, TextBlock success, MERQFailureBlock failure);
  // loginInfo: "voucherId", "qrcodeResult", "popComfirmDialog", "autoFinish", "certType".
  void caLoginWithLoginInfo(const nlohmann::json& loginInfo, std::function<void(const CaloginModel&)> success,
                            MERQFailureBlock failure);
  void signFile(const std::string& voucherId, const std::string& signSerial, bool isProgressbar, bool autoFinish,
                VoidBlock success, MERQFailureBlock failure);
  void signFileCachePin(const std::string& voucherId, const std::string& signSerial, bool isProgressbar,
                        VoidBlock success, MERQFailureBlock failure);
  void signFiles(const std::string& voucherId, const std::string& signSerial, bool isProgressbar, bool autoFinish,
                 std::function<void(const ManyFilesSignature&)> success, MERQFailureBlock failure);
  // certType 1 or 2: the certificate is looked up first, then the RSA or SM2 signing entry
  // runs; any other type fails at once with 10009, nothing fetched.
  void signHash(const std::string& voucherId, const std::string& originHash, long certType, bool isProgressbar,
                bool autoFinish, TextBlock success, MERQFailureBlock failure);
  void signHashs(const std::string& voucherId, const std::vector<std::string>& originHashs, bool isProgressbar,
                 bool autoFinish,
                 std::function<void(const std::vector<std::map<std::string, std::string>>&)> success,
                 MERQFailureBlock failure);
  void getSignHashWithFiles(const std::vector<std::string>& files,
                            std::function<void(const std::vector<std::string>&)> success, MERQFailureBlock failure);
  // Always -1.
  long openPdf(const std::string& file, const std::string& password);
  void getVoucherId(const std::string& bizNo, const std::optional<std::string>& phoneNo, TextBlock success,
                    MERQFailureBlock failure);
  void getVoucherIdWithPhoneNo(const std::string& phoneNo, TextBlock success, MERQFailureBlock failure);
  void appendPhoneNo(const std::string& phoneNo, const std::string& voucherId, TextBlock success,
                     MERQFailureBlock failure);
  void ocrIdentityForPicture(const std::string& bizNo, std::function<void(const MERQUserInfo&)> success,
                             MERQFailureBlock failure);

  // ---- Old names ----
  void creatCert(const std::string& voucherId, TextBlock success, MERQFailureBlock failure);
  void createCert(const std::string& voucherId, bool isProgressbar, TextBlock success, MERQFailureBlock failure);
  void getCertDetail(const std::string& voucherId, CertBlock success, MERQFailureBlock failure);
  void getCertInfo(const std::string& voucherId, bool isProgressbar, CertBlock success, MERQFailureBlock failure);
  void userAuthed(const std::string& voucherId, TextBlock success, MERQFailureBlock failure);
  void caLogin(const std::string& voucherId, const std::string& loginInfo,
               std::function<void(const CaloginModel&)> success, MERQFailureBlock failure);
  void caLogin(const std::string& voucherId, const std::string& qrcodeResult, bool popComfirmDialog, bool autoFinish,
               std::function<void(const CaloginModel&)> success, MERQFailureBlock failure);
  // checkSignOperation:signSerial: and checkSignOperation:originHash:.
  void checkSignOperationSignSerial(const std::string& voucherId, const std::string& signSerial, VoidBlock success,
                                    MERQFailureBlock failure);
  void checkSignOperationOriginHash(const std::string& voucherId, const std::string& originHash, TextBlock success,
                                    MERQFailureBlock failure);
  void signMutipleOperation(const std::string& voucherId, const std::string& signSerial,
                            std::function<void(const ManyFilesSignature&)> success, MERQFailureBlock failure);
  // The RSA entry directly, without the certificate lookup.
  void signHash(const std::string& voucherId, const std::string& originHash, bool isProgressbar, bool autoFinish,
                TextBlock success, MERQFailureBlock failure);
  void SignMutipleOperation(const std::string& voucherId, const std::vector<std::string>& signHashs,
                            std::function<void(const std::vector<std::map<std::string, std::string>>&)> success,
                            MERQFailureBlock failure);
  // Test service only: removes the local SM2 record of the user's certificate; -1
  // "此接口仅供测试使用" on the production service. "删除成功" once the disk holds no such record;
  // kRecordNotRemoved when the removal did not reach the disk, kRecordsUnreadable while the
  // settings file cannot be read.
  void deleteSM2Cert(const std::string& voucherId, TextBlock success, MERQFailureBlock failure);

  // ---- Value cache (nothing inside the library reads it) ----
  std::optional<std::string> pinCode() const;
  void setPinCode(const std::optional<std::string>& value);
  std::optional<Certfile> tempDoubleCertFile() const;
  void setTempDoubleCertFile(const std::optional<Certfile>& value);
  std::optional<std::string> encryptStr() const;
  void setEncryptStr(const std::optional<std::string>& value);
  // The map behind them; set replaces it, clearCacheData empties it.
  std::map<std::string, std::any>& tempInfoCache() { return tempInfoCache_; }
  void setTempInfoCache(std::map<std::string, std::any> cache) { tempInfoCache_ = std::move(cache); }
  void clearCacheData() { tempInfoCache_.clear(); }
  // "setPinCode:" → "pinCode": without "set" and the final ":", first letter in lower case.
  static std::string setMethodNameToGetMethodName(const std::string& setter);

 private:
  template <typename T>
  std::optional<T> cached(const std::string& key) const;
  template <typename T>
  void cache(const std::string& setter, const std::optional<T>& value);

  MERQSignManager& manager_;
  std::string app_id_;
  std::string app_secret_;
  bool isPublicSite_ = false;
  std::optional<Color> themeColor_;
  std::optional<Color> naviTitleColor_;
  std::any currentViewController_;
  std::map<std::string, std::any> tempInfoCache_;
};

}  // namespace mvs
