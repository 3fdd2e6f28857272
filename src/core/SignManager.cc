#include "core/SignManager.h"

#include <cctype>
#include <utility>

#include "core/MERQCertRecordStore.h"
#include "core/MERQSignManager.h"

namespace mvs {

SignManager::SignManager(MERQSignManager& manager) : manager_(manager) {}

SignManager& SignManager::shared() {
  static SignManager instance(MERQSignManager::shareInstance());
  return instance;
}

// ---- Settings ----

void SignManager::setApp_id(const std::string& value) {
  manager_.setApp_id(value);
  app_id_ = value;
}

void SignManager::setApp_secret(const std::string& value) {
  manager_.setApp_secret(value);
  app_secret_ = value;
}

void SignManager::setIsPublicSite(bool value) {
  manager_.setIsPublicSite(value);
  isPublicSite_ = value;
}

void SignManager::setThemeColor(const Color& value) {
  manager_.setThemeColor(value);
  themeColor_ = value;
}

void SignManager::setNaviTitleColor(const Color& value) {
  manager_.setNaviTitleColor(value);
  naviTitleColor_ = value;
}

void SignManager::isPin(bool value) { manager_.setIsPin(value); }

void SignManager::setSelfSite(const std::string& site) { manager_.setSelfSite(site); }

// ---- Host calls ----

void SignManager::checkLogin(VoidBlock success, std::function<void(const std::string& message)> failure) {
  manager_.checkLogin(std::move(success), [failure](long, const std::string& message) {
    if (failure) failure(message);
  });
}

void SignManager::createCert(const std::string& voucherId, long certType, bool isProgressbar, TextBlock success,
                             MERQFailureBlock failure) {
  manager_.setKeyType("1");
  switch (certType) {
    case 1:
      manager_.createRSACert(voucherId, isProgressbar, std::move(success), std::move(failure));
      return;
    case 2:
      manager_.createSM2Cert(voucherId, isProgressbar, std::move(success), std::move(failure));
      return;
    default:
      MERQErrorTable::kWrongCertType.report(failure);
  }
}

void SignManager::SM2EncryptWithCert(const std::optional<Certfile>& cert, const std::string& encryptData,
                                     bool isProgressbar, TextBlock success, MERQFailureBlock failure) {
  manager_.SM2EncryptWithCert(cert, encryptData, isProgressbar, std::move(success), std::move(failure));
}

void SignManager::SM2Decrypt(const std::optional<Certfile>& cert, const std::string& decryptData, bool isProgressbar,
                             bool autoFinish, TextBlock success, MERQFailureBlock failure) {
  manager_.SM2Decrypt(cert, decryptData, isProgressbar, autoFinish, std::move(success), std::move(failure));
}

void SignManager::changePin(const std::string& voucherId, TextBlock success, MERQFailureBlock failure) {
  manager_.changePin(voucherId, std::move(success), std::move(failure));
}

void SignManager::resetPin(const std::string& voucherId, TextBlock success, MERQFailureBlock failure) {
  manager_.resetPin(voucherId, std::move(success), std::move(failure));
}

void SignManager::getCertInfo(const std::string& voucherId, long certType, bool isProgressbar, CertBlock success,
                              MERQFailureBlock failure) {
  manager_.getCertInfo(voucherId, certType, isProgressbar, std::move(success), std::move(failure));
}

void SignManager::requestAuth(const std::string& voucherId, TextBlock success, MERQFailureBlock failure) {
  manager_.requestAuth(voucherId, std::move(success), std::move(failure));
}

void SignManager::caLoginWithLoginInfo(const nlohmann::json& loginInfo,
                                       std::function<void(const CaloginModel&)> success, MERQFailureBlock failure) {
  manager_.caLoginWithLoginInfo(loginInfo, std::move(success), std::move(failure));
}

void SignManager::signFile(const std::string& voucherId, const std::string& signSerial, bool isProgressbar,
                           bool autoFinish, VoidBlock success, MERQFailureBlock failure) {
  manager_.signFile(voucherId, signSerial, isProgressbar, autoFinish, std::move(success), std::move(failure));
}

void SignManager::signFileCachePin(const std::string& voucherId, const std::string& signSerial, bool isProgressbar,
                                   VoidBlock success, MERQFailureBlock failure) {
  manager_.signFileCashePin(voucherId, signSerial, isProgressbar, std::move(success), std::move(failure));
}

void SignManager::signFiles(const std::string& voucherId, const std::string& signSerial, bool isProgressbar,
                            bool autoFinish, std::function<void(const ManyFilesSignature&)> success,
                            MERQFailureBlock failure) {
  manager_.signFiles(voucherId, signSerial, isProgressbar, autoFinish, std::move(success), std::move(failure));
}

void SignManager::signHash(const std::string& voucherId, const std::string& originHash, long certType,
                           bool isProgressbar, bool autoFinish, TextBlock success, MERQFailureBlock failure) {
  if (certType != 1 && certType != 2) {
    MERQErrorTable::kWrongCertType.report(failure);
    return;
  }
  // No lookup for an SM2 signature that the gate would refuse anyway.
  if (certType == 2 && !manager_.checkSM2PinEntry(failure)) return;
  MERQSignManager* manager = &manager_;
  manager_.getCertInfo(
      voucherId, certType, isProgressbar,
      [manager, voucherId, originHash, certType, isProgressbar, autoFinish, success, failure](const Certfile& cert) {
        if (certType == 1) {
          manager->signHash(voucherId, originHash, isProgressbar, autoFinish, success, failure);
        } else {
          manager->SM2SignHash(cert, originHash, isProgressbar, autoFinish, success, failure);
        }
      },
      failure);
}

void SignManager::signHashs(const std::string& voucherId, const std::vector<std::string>& originHashs,
                            bool isProgressbar, bool autoFinish,
                            std::function<void(const std::vector<std::map<std::string, std::string>>&)> success,
                            MERQFailureBlock failure) {
  manager_.signHashs(voucherId, originHashs, isProgressbar, autoFinish, std::move(success), std::move(failure));
}

void SignManager::getSignHashWithFiles(const std::vector<std::string>& files,
                                       std::function<void(const std::vector<std::string>&)> success,
                                       MERQFailureBlock failure) {
  manager_.getSignHashWithFiles(files, std::move(success), std::move(failure));
}

long SignManager::openPdf(const std::string& file, const std::string& password) {
  return MERQSignManager::openPdf(file, password);
}

void SignManager::getVoucherId(const std::string& bizNo, const std::optional<std::string>& phoneNo,
                               TextBlock success, MERQFailureBlock failure) {
  manager_.getVoucherId(bizNo, phoneNo, std::move(success), std::move(failure));
}

void SignManager::getVoucherIdWithPhoneNo(const std::string& phoneNo, TextBlock success, MERQFailureBlock failure) {
  manager_.getVoucherIdWithPhoneNo(phoneNo, std::move(success), std::move(failure));
}

void SignManager::appendPhoneNo(const std::string& phoneNo, const std::string& voucherId, TextBlock success,
                                MERQFailureBlock failure) {
  manager_.appendPhoneNo(phoneNo, voucherId, std::move(success), std::move(failure));
}

void SignManager::ocrIdentityForPicture(const std::string& bizNo, std::function<void(const MERQUserInfo&)> success,
                                        MERQFailureBlock failure) {
  manager_.ocrIdentityForPicture(bizNo, std::move(success), std::move(failure));
}

// ---- Old names ----

void SignManager::creatCert(const std::string& voucherId, TextBlock success, MERQFailureBlock failure) {
  manager_.createRSACert(voucherId, true, std::move(success), std::move(failure));
}

void SignManager::createCert(const std::string& voucherId, bool isProgressbar, TextBlock success,
                             MERQFailureBlock failure) {
  manager_.createRSACert(voucherId, isProgressbar, std::move(success), std::move(failure));
}

void SignManager::getCertDetail(const std::string& voucherId, CertBlock success, MERQFailureBlock failure) {
  manager_.getCertInfo(voucherId, 1, true, std::move(success), std::move(failure));
}

void SignManager::getCertInfo(const std::string& voucherId, bool isProgressbar, CertBlock success,
                              MERQFailureBlock failure) {
  manager_.getCertInfo(voucherId, 1, isProgressbar, std::move(success), std::move(failure));
}

void SignManager::userAuthed(const std::string& voucherId, TextBlock success, MERQFailureBlock failure) {
  manager_.requestAuth(voucherId, std::move(success), std::move(failure));
}

void SignManager::caLogin(const std::string& voucherId, const std::string& loginInfo,
                          std::function<void(const CaloginModel&)> success, MERQFailureBlock failure) {
  caLogin(voucherId, loginInfo, true, false, std::move(success), std::move(failure));
}

void SignManager::caLogin(const std::string& voucherId, const std::string& qrcodeResult, bool popComfirmDialog,
                          bool autoFinish, std::function<void(const CaloginModel&)> success,
                          MERQFailureBlock failure) {
  const nlohmann::json info = {{"voucherId", voucherId},
                               {"qrcodeResult", qrcodeResult},
                               {"popComfirmDialog", popComfirmDialog},
                               {"autoFinish", autoFinish},
                               {"certType", 1}};
  caLoginWithLoginInfo(info, std::move(success), std::move(failure));
}

void SignManager::checkSignOperationSignSerial(const std::string& voucherId, const std::string& signSerial,
                                               VoidBlock success, MERQFailureBlock failure) {
  manager_.signFile(voucherId, signSerial, true, false, std::move(success), std::move(failure));
}

void SignManager::checkSignOperationOriginHash(const std::string& voucherId, const std::string& originHash,
                                               TextBlock success, MERQFailureBlock failure) {
  manager_.signHash(voucherId, originHash, true, false, std::move(success), std::move(failure));
}

void SignManager::signMutipleOperation(const std::string& voucherId, const std::string& signSerial,
                                       std::function<void(const ManyFilesSignature&)> success,
                                       MERQFailureBlock failure) {
  manager_.signFiles(voucherId, signSerial, true, false, std::move(success), std::move(failure));
}

void SignManager::signHash(const std::string& voucherId, const std::string& originHash, bool isProgressbar,
                           bool autoFinish, TextBlock success, MERQFailureBlock failure) {
  manager_.signHash(voucherId, originHash, isProgressbar, autoFinish, std::move(success), std::move(failure));
}

void SignManager::SignMutipleOperation(
    const std::string& voucherId, const std::vector<std::string>& signHashs,
    std::function<void(const std::vector<std::map<std::string, std::string>>&)> success, MERQFailureBlock failure) {
  manager_.signHashs(voucherId, signHashs, true, false, std::move(success), std::move(failure));
}

void SignManager::deleteSM2Cert(const std::string& voucherId, TextBlock success, MERQFailureBlock failure) {
  if (manager_.isPublicSite()) {
    MERQErrorTable::kTestServiceOnly.report(failure);
    return;
  }
  platform::UserDefaults* defaults = &manager_.environment().resolvedUserDefaults();
  manager_.getCertInfo(
      voucherId, 2, true,
      [defaults, success, failure](const Certfile& cert) {
        MERQCertRecordStore records(*defaults);
        // Done only once the disk holds no record: one still there comes back with the next start.
        if (!records.remove(MERQCertKind::SM2, cert.uuid)) {
          (records.readable() ? MERQErrorTable::kRecordNotRemoved : MERQErrorTable::kRecordsUnreadable).report(failure);
          return;
        }
        if (success) success("删除成功");
      },
      failure);
}

// ---- Value cache ----

std::string SignManager::setMethodNameToGetMethodName(const std::string& setter) {
  if (setter.size() < 5 || setter.compare(0, 3, "set") != 0 || setter.back() != ':') return setter;
  std::string name = setter.substr(3, setter.size() - 4);
  name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

template <typename T>
std::optional<T> SignManager::cached(const std::string& key) const {
  auto it = tempInfoCache_.find(key);
  if (it == tempInfoCache_.end()) return std::nullopt;
  if (const T* value = std::any_cast<T>(&it->second)) return *value;
  return std::nullopt;
}

template <typename T>
void SignManager::cache(const std::string& setter, const std::optional<T>& value) {
  const std::string key = setMethodNameToGetMethodName(setter);
  if (value) {
    tempInfoCache_[key] = *value;
  } else {
    tempInfoCache_.erase(key);
  }
}

std::optional<std::string> SignManager::pinCode() const { return cached<std::string>("pinCode"); }
void SignManager::setPinCode(const std::optional<std::string>& value) { cache("setPinCode:", value); }
std::optional<Certfile> SignManager::tempDoubleCertFile() const { return cached<Certfile>("tempDoubleCertFile"); }
void SignManager::setTempDoubleCertFile(const std::optional<Certfile>& value) {
  cache("setTempDoubleCertFile:", value);
}
std::optional<std::string> SignManager::encryptStr() const { return cached<std::string>("encryptStr"); }
void SignManager::setEncryptStr(const std::optional<std::string>& value) { cache("setEncryptStr:", value); }

}  // namespace mvs
