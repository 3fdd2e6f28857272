/*
 * Hands each call to the static function of the same name in MERQSdk or MV_guomiSDK, with the
 * arguments in the same order, and returns the result as it comes, so a false or an empty optional
 * reaches the caller unchanged. The port classes hold no data; key files and other state lie
 * behind the static functions. The two real() functions supply one shared object per class.
 * Callers hold a reference to a port, so a subclass put in its place answers the calls it
 * overrides and inherits the forwarding for the others.
 */
#include "operations/MERQSdkPort.h"

#include "rsa_keystore/MERQSdk.h"

namespace mvs {

// Asks about the key file alone. No PIN is involved, so true does not mean that a PIN at hand
// opens it.
bool MERQSdkPort::isCheckFileExistWithCertID(const std::string& certID) {
  return MERQSdk::isCheckFileExistWithCertID(certID);
}
// The password comes first and certID second, the reverse of encryptWithPrivateKeyWithCertID. Both
// are strings, so a swapped call still compiles.
bool MERQSdkPort::checkPin(const std::string& password, const std::string& certID) {
  return MERQSdk::checkPin(password, certID);
}
std::optional<Bytes> MERQSdkPort::encryptWithPrivateKeyWithCertID(const std::string& certID, const Bytes& data,
                                                                  const std::string& password) {
  return MERQSdk::encryptWithPrivateKeyWithCertID(certID, data, password);
}
// No result comes back. A caller that must know whether a key is there can ask
// isCheckFileExistWithCertID or publicKeyOfRSAKeyWithPassword afterwards.
void MERQSdkPort::createRSAKeyWithPassword(const std::string& password, const std::string& certID, bool overwrite) {
  MERQSdk::createRSAKeyWithPassword(password, certID, overwrite);
}

void MERQSdkPort::removeFileWithCertID(const std::string& certID) { MERQSdk::removeFileWithCertID(certID); }
std::optional<Bytes> MERQSdkPort::publicKeyOfRSAKeyWithPassword(const std::string& password,
                                                               const std::string& certID) {
  return MERQSdk::publicKeyOfRSAKeyWithPassword(password, certID);
}
// The current password goes first and the new one second; the compiler cannot tell them apart.
bool MERQSdkPort::changRSAKeyPassword(const std::string& password, const std::string& newPassword,
                                      const std::string& certID) {
  return MERQSdk::changRSAKeyPassword(password, newPassword, certID);
}
// The object is built on the first call, which C++ makes thread-safe for a local static, and lives
// until the program ends. Callers borrow the reference and must not delete it.
MERQSdkPort& MERQSdkPort::real() {
  static MERQSdkPort port;
  return port;
}

std::string MV_guomiSDKPort::sm2CertAppId() { return MV_guomiSDK::sm2CertAppId(); }
std::optional<std::string> MV_guomiSDKPort::GenSM2PrivateKeySegment(const std::string& pin, const std::string& keyID,
                                                                    const std::string& appID,
                                                                    const std::string& mobileID) {
  return MV_guomiSDK::GenSM2PrivateKeySegment(pin, keyID, appID, mobileID);
}
std::optional<Sign_B1> MV_guomiSDKPort::SM2Sign_B1(const std::string& pin, const std::string& keyID,
                                                   const std::string& appID, const std::string& mobileID,
                                                   const std::string& hash, const std::string& R1,
                                                   const std::string& R2) {
  return MV_guomiSDK::SM2Sign_B1(pin, keyID, appID, mobileID, hash, R1, R2);
}
std::optional<std::string> MV_guomiSDKPort::SM2Sign_B2(const std::string& keyID, const std::string& pin,
                                                       const std::string& appID, const std::string& mobileID,
                                                       const std::string& k3, const std::string& S1,
                                                       const std::string& S2, const std::string& r) {
  return MV_guomiSDK::SM2Sign_B2(keyID, pin, appID, mobileID, k3, S1, S2, r);
}
std::optional<std::string> MV_guomiSDKPort::SM2EncryptWithCert(const std::string& cert, const std::string& inDataStr) {
  return MV_guomiSDK::SM2EncryptWithCert(cert, inDataStr);
}
std::optional<std::string> MV_guomiSDKPort::MERQ_CM_SM2Decrypt_B1WithKeyID(const std::string& keyID,
                                                                           const std::string& pin,
                                                                           const std::string& appID,
                                                                           const std::string& mobileID,
                                                                           const std::string& u1,
                                                                           const std::string& inDataStr) {
  return MV_guomiSDK::MERQ_CM_SM2Decrypt_B1WithKeyID(keyID, pin, appID, mobileID, u1, inDataStr);
}
std::optional<std::string> MV_guomiSDKPort::MERQ_CM_SM2Decrypt_PrivateKeyFromCADataWithEncryptData(
    const std::string& encryptData, const std::string& keyID, const std::string& pinCode, const std::string& appID,
    const std::string& mobileID, const std::string& u1, const std::string& caData) {
  return MV_guomiSDK::MERQ_CM_SM2Decrypt_PrivateKeyFromCADataWithEncryptData(encryptData, keyID, pinCode, appID,
                                                                            mobileID, u1, caData);
}
std::optional<std::string> MV_guomiSDKPort::getSessKeyWithCAData(const std::string& caData) {
  return MV_guomiSDK::getSessKeyWithCAData(caData);
}
// A separate static from the key store's, so replacing one port in a test leaves the other one
// real.
MV_guomiSDKPort& MV_guomiSDKPort::real() {
  static MV_guomiSDKPort port;
  return port;
}

}  // namespace mvs
