#include "rsa_keystore/MERQ_MC_PKIHelper.h"

#include <openssl/err.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/log.h"
#include "rsa_keystore/CertReader.h"
#include "rsa_keystore/MERQ_MC_FileHelper.h"
#include "rsa_keystore/MyRSA.h"

namespace mvs {
namespace {

constexpr const char* kPkiHelperLogTag = "rsa_keystore";
constexpr const char* kKeyFolder = "MERQ_MC_Data";
constexpr size_t kOutBuffer = 1024;
constexpr int kKeyBits = 2048;

struct Failure {
  long code;
  const char* message;
};

constexpr Failure kWrongPin{121, "PIN码错误"};

void fail(Error* error, const Failure& f) {
  if (error) *error = Error{f.code, f.message};
}

// Leaves no OpenSSL error behind for unrelated code on this thread.
struct ClearOpensslErrors {
  ~ClearOpensslErrors() { ERR_clear_error(); }
};

bool isValidCertID(const std::string& certID) {
  if (certID.empty() || certID.size() > 20) return false;
  for (char c : certID)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string keyFolder() { return MERQ_MC_FileHelper::cachePathWithSubPath(kKeyFolder); }

// The key file's path, or empty for an identifier that may not name a file.
std::string keyFilePath(const std::string& certID) {
  if (!isValidCertID(certID)) return {};
  return keyFolder() + "/" + certID + ".rsa";
}

bool keyFileExists(const std::string& path) { return !path.empty() && MERQ_MC_FileHelper::existsFileAtPath(path); }

// A write cut short by a crash leaves its temporary beside the key file: a whole copy of the
// key under the new PIN. Cleared before each write and with the key itself.
void removeKeyTemporaries(const std::string& path) {
  if (!path.empty()) platform::removeStaleTemporaries(path);
}

// The PIN as the engine sees it (its UTF-8 bytes up to the first zero).
bool emptyPin(const std::string& pin) { return pin.c_str()[0] == '\0'; }

bool fits32(const Bytes& b) { return b.size() <= 0xFFFFFFFFu; }
uint32_t len32(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

// Steps 1-3 of every keyed operation: path, existence, opening with the PIN.
std::unique_ptr<MyRSA> openKey(const std::string& certID, const std::string& pin, const Failure& missing,
                               const Failure& wrongPin, Error* error, bool logLoad = false) {
  std::string path = keyFilePath(certID);
  if (!keyFileExists(path)) {
    fail(error, missing);
    return nullptr;
  }
  auto rsa = std::make_unique<MyRSA>();
  // An empty PIN never opens a key (OpenSSL 3 would accept it for a key written under "").
  bool loaded = !emptyPin(pin) && rsa->LoadPrivateKeyByFile(path.c_str(), pin.c_str());
  if (logLoad) logInfo(kPkiHelperLogTag, std::string("isLoadKeyFile:") + (loaded ? "1" : "0"));
  if (!loaded) {
    fail(error, wrongPin);
    return nullptr;
  }
  return rsa;
}

// The tail every keyed operation shares: run op into a modulus-sized buffer, report `failed`
// when it fails, and wipe the buffer (it may hold a plaintext) once copied out.
template <typename Op>
std::optional<Bytes> runInto(const Bytes& data, const Failure& failed, Error* error, Op op) {
  unsigned char out[kOutBuffer];
  uint32_t outLen = sizeof out;
  if (!fits32(data) || !op(out, outLen)) {
    OPENSSL_cleanse(out, sizeof out);
    fail(error, failed);
    return std::nullopt;
  }
  Bytes result(out, out + outLen);
  OPENSSL_cleanse(out, sizeof out);
  return result;
}

bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

// "/C=CN/O=Example/CN=Name" to {C: CN, O: Example, CN: Name}; a later name wins, and a value
// keeps only what precedes its first "=".
std::map<std::string, std::string> nameDictionary(const char* text) {
  std::map<std::string, std::string> entries;
  if (!text) return entries;
  std::string s(text);
  if (!validUtf8(s)) return entries;
  for (const std::string& piece : split(s, '/')) {
    std::vector<std::string> parts = split(piece, '=');
    if (parts.size() < 2) continue;
    entries[parts[0]] = parts[1];
    // Names are personal data: debug output only.
    logDebug(kPkiHelperLogTag, parts[0] + "=" + parts[1]);
  }
  return entries;
}

std::chrono::system_clock::time_point fromSeconds(int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

}  // namespace

void MERQ_MC_PKIHelper::createRSAKeyWithPassword(const std::string& password, const std::string& certID, bool overwrite,
                                                 Error* /*error*/) {
  ClearOpensslErrors clear;
  std::string path = keyFilePath(certID);
  bool existed = keyFileExists(path);
  MERQ_MC_FileHelper::createDirectory(keyFolder());
  if (!existed || overwrite) {
    if (path.empty() || emptyPin(password)) {
      // Nothing could be stored under this identifier or PIN; skip the generation.
      logError(kPkiHelperLogTag, "Save key failed.");
    } else {
      MyRSA rsa;
      removeKeyTemporaries(path);
      if (!rsa.GenerateNewKey(kKeyBits)) {
        logError(kPkiHelperLogTag, "GenerateNewKey failed");
      } else {
        bool saved = rsa.SavePrivateKeyFile(path.c_str(), password.c_str());
        if (saved) {
          logInfo(kPkiHelperLogTag, "Save key succeed.");
        } else {
          logError(kPkiHelperLogTag, "Save key failed.");
        }
      }
    }
  }
  logInfo(kPkiHelperLogTag, "initRSAKey finished");
}

bool MERQ_MC_PKIHelper::checkPin(const std::string& password, const std::string& certID) {
  ClearOpensslErrors clear;
  return openKey(certID, password, {0, ""}, {0, ""}, nullptr) != nullptr;
}

bool MERQ_MC_PKIHelper::isCheckFileExistWithCertID(const std::string& certID) {
  return keyFileExists(keyFilePath(certID));
}

void MERQ_MC_PKIHelper::removeFileWithCertID(const std::string& certID) {
  std::string path = keyFilePath(certID);
  if (path.empty()) return;
  MERQ_MC_FileHelper::removeFileAtPath(path);
  removeKeyTemporaries(path);
}

bool MERQ_MC_PKIHelper::changRSAKeyPassword(const std::string& password, const std::string& newPassword,
                                            const std::string& certID, Error* error) {
  ClearOpensslErrors clear;
  auto rsa = openKey(certID, password, {103, "文件不存在"}, kWrongPin, error);
  if (!rsa) return false;
  // The engine writes a temporary file and renames it, so a failed write keeps the old key.
  const std::string path = keyFilePath(certID);
  removeKeyTemporaries(path);
  if (!rsa->SavePrivateKeyFile(path.c_str(), newPassword.c_str())) {
    fail(error, {500, "修改失败"});
    return false;
  }
  return true;
}

std::optional<Bytes> MERQ_MC_PKIHelper::publicKeyOfRSAKeyWithPassword(const std::string& password,
                                                                      const std::string& certID, Error* error) {
  ClearOpensslErrors clear;
  constexpr Failure kFailed{500, "获取公钥失败"};
  auto rsa = openKey(certID, password, kFailed, {121, "PIN错误"}, error);
  if (!rsa) return std::nullopt;
  unsigned char out[kOutBuffer];
  int32_t n = rsa->GetPublicKey(out, sizeof out);
  if (n < 0) {
    fail(error, kFailed);
    return std::nullopt;
  }
  return Bytes(out, out + n);
}

std::optional<std::string> MERQ_MC_PKIHelper::base64PublicKeyOfRSAKeyWithPassword(const std::string& password,
                                                                                  const std::string& certID,
                                                                                  Error* error) {
  ClearOpensslErrors clear;
  constexpr Failure kFailed{500, "获取公钥失败"};
  auto rsa = openKey(certID, password, kFailed, {121, "PIN错误"}, error);
  if (!rsa) return std::nullopt;
  char out[kOutBuffer];
  int32_t n = rsa->GetPublicKeyBase64(out, sizeof out);
  if (n < 0) {
    fail(error, kFailed);
    return std::nullopt;
  }
  return std::string(out, static_cast<size_t>(n));
}

std::optional<Bytes> MERQ_MC_PKIHelper::encryptWithPrivateKeyWithCertID(const std::string& certID, const Bytes& data,
                                                                        const std::string& password, Error* error) {
  ClearOpensslErrors clear;
  constexpr Failure kFailed{126, "证书加密失败"};
  auto rsa = openKey(certID, password, kFailed, kWrongPin, error, true);
  if (!rsa) return std::nullopt;
  return runInto(data, kFailed, error, [&](unsigned char* out, uint32_t& outLen) {
    return rsa->sha256withRSAWithPrivateKey(data.data(), len32(data), out, outLen);
  });
}

std::optional<Bytes> MERQ_MC_PKIHelper::encryptWithPrivateKeyWithData(const Bytes& privateKey, const Bytes& data,
                                                                      const std::string& /*password*/,
                                                                      Error* /*error*/) {
  ClearOpensslErrors clear;
  if (!fits32(privateKey) || !fits32(data)) return std::nullopt;
  MyRSA rsa;
  unsigned char out[kOutBuffer];
  uint32_t outLen = sizeof out;
  if (!rsa.sha256withRSAWithPrivateKeyData(privateKey.data(), len32(privateKey), data.data(), len32(data), out, outLen))
    return std::nullopt;
  return Bytes(out, out + outLen);
}

std::optional<Bytes> MERQ_MC_PKIHelper::SHA1SignWithPassword(const std::string& password, const std::string& certID,
                                                             const Bytes& data, Error* error) {
  ClearOpensslErrors clear;
  constexpr Failure kFailed{123, "签名失败"};
  auto rsa = openKey(certID, password, kFailed, kWrongPin, error);
  if (!rsa) return std::nullopt;
  return runInto(data, kFailed, error, [&](unsigned char* out, uint32_t& outLen) {
    return rsa->SignWithSHA1(data.data(), len32(data), out, outLen);
  });
}

bool MERQ_MC_PKIHelper::verifySHA1WithPassword(const std::string& password, const std::string& certID,
                                               const Bytes& orgData, const Bytes& signedData, Error* error) {
  ClearOpensslErrors clear;
  auto rsa = openKey(certID, password, {500, "验签失败"}, kWrongPin, error);
  if (!rsa || !fits32(orgData) || !fits32(signedData)) return false;
  return rsa->VerifyWithSHA1(orgData.data(), len32(orgData), signedData.data(), len32(signedData));
}

std::optional<Bytes> MERQ_MC_PKIHelper::encryptData(const Bytes& data, const std::string& certID,
                                                    const std::string& password, Error* error) {
  ClearOpensslErrors clear;
  constexpr Failure kFailed{126, "证书加密失败"};
  auto rsa = openKey(certID, password, kFailed, kWrongPin, error, true);
  if (!rsa) return std::nullopt;
  return runInto(data, kFailed, error, [&](unsigned char* out, uint32_t& outLen) {
    return rsa->Encrypt(data.data(), len32(data), out, outLen);
  });
}

std::optional<Bytes> MERQ_MC_PKIHelper::decryptData(const Bytes& data, const std::string& certID,
                                                    const std::string& password, Error* error) {
  ClearOpensslErrors clear;
  constexpr Failure kFailed{127, "证书解密失败"};
  auto rsa = openKey(certID, password, kFailed, kWrongPin, error, true);
  if (!rsa) return std::nullopt;
  return runInto(data, kFailed, error, [&](unsigned char* out, uint32_t& outLen) {
    return rsa->Decrypt(data.data(), len32(data), out, outLen);
  });
}

std::optional<Bytes> MERQ_MC_PKIHelper::decryptWithPublicKeyWithCertID(const std::string& certID,
                                                                       const std::string& password, const Bytes& data,
                                                                       Error* error) {
  ClearOpensslErrors clear;
  constexpr Failure kFailed{129, "公钥解密失败"};
  auto rsa = openKey(certID, password, kFailed, kFailed, error);
  if (!rsa) return std::nullopt;
  return runInto(data, kFailed, error, [&](unsigned char* out, uint32_t& outLen) {
    return rsa->DecryptWithPublicKey(data.data(), len32(data), out, outLen);
  });
}

std::optional<Bytes> MERQ_MC_PKIHelper::decryptWithPublicKey(const std::string& publicKey, const Bytes& data,
                                                             Error* error) {
  ClearOpensslErrors clear;
  constexpr Failure kFailed{129, "公钥解密失败"};
  MyRSA rsa;
  return runInto(data, kFailed, error, [&](unsigned char* out, uint32_t& outLen) {
    return rsa.LoadPublicKeyByBase64(publicKey.c_str()) &&
           rsa.DecryptWithPublicKey(data.data(), len32(data), out, outLen);
  });
}

std::optional<Bytes> MERQ_MC_PKIHelper::PKCS7SignData(const Bytes& data, const Bytes& certData,
                                                      const std::string& certID, const std::string& password,
                                                      Error* error) {
  ClearOpensslErrors clear;
  constexpr Failure kFailed{127, "PKCS7签名失败"};
  auto rsa = openKey(certID, password, kFailed, kWrongPin, error);
  if (!rsa) return std::nullopt;
  unsigned char* out = nullptr;
  uint32_t outLen = 0;
  if (!fits32(data) || certData.size() > 0x7FFFFFFFu ||
      !rsa->PKCS7SignData(certData.data(), static_cast<int32_t>(certData.size()), data.data(), len32(data), &out,
                          outLen)) {
    fail(error, kFailed);
    return std::nullopt;
  }
  Bytes signedData(out, out + outLen);
  std::free(out);
  return signedData;
}

bool MERQ_MC_PKIHelper::verifyPKCS7SignedData(const Bytes& data, Error* /*error*/) {
  ClearOpensslErrors clear;
  if (!fits32(data)) return false;
  MyRSA rsa;
  return rsa.VerifyWithPKCS7(data.data(), len32(data));
}

std::optional<KeyStoreCertInfo> MERQ_MC_PKIHelper::certInfo(const std::string& cert, Error* error) {
  return certInfoData(Bytes(cert.begin(), cert.end()), error);
}

std::optional<KeyStoreCertInfo> MERQ_MC_PKIHelper::certInfoData(const Bytes& cert, Error* error) {
  ClearOpensslErrors clear;
  CertReader reader;
  if (!fits32(cert) || !reader.Load(cert.data(), len32(cert))) {
    fail(error, {111, "证书解析失败"});
    return std::nullopt;
  }
  KeyStoreCertInfo info;
  info.kIssuer = nameDictionary(reader.GetIssuer());
  info.kSubject = nameDictionary(reader.GetSubject());
  if (const char* trustId = reader.GetTrustId(); trustId && validUtf8(trustId)) info.kTrustId = trustId;
  info.kValidityStart = fromSeconds(reader.GetValidityStart());
  info.kValidityEnd = fromSeconds(reader.GetValidityEnd());
  return info;
}

}  // namespace mvs
