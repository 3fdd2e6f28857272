// The key store and the crypto module as the operations reach them: thin interfaces over
// MERQSdk and MV_guomiSDK, so a test can make one call fail. The default objects hand every
// call to the real classes unchanged.
#pragma once

#include <optional>
#include <string>

#include "crypto_module/MV_guomiSDK.h"
#include "platform/types.h"

namespace mvs {

// None of the virtual methods is pure: each has a forwarding body, so a subclass overrides just
// the call it wants to change and the rest still reach MERQSdk. A call added here must be virtual
// too, or a subclass's version would be hidden behind the base reference the operations use.
class MERQSdkPort {
 public:
  // Virtual so that a subclass can be destroyed through a pointer to this class.
  virtual ~MERQSdkPort() = default;

  virtual bool isCheckFileExistWithCertID(const std::string& certID);
  virtual bool checkPin(const std::string& password, const std::string& certID);
  // Failure can show as nullopt, and the signing code also takes an empty result as no signature.
  // An override that simulates a failure may return either.
  virtual std::optional<Bytes> encryptWithPrivateKeyWithCertID(const std::string& certID, const Bytes& data,
                                                              const std::string& password);
  // overwrite has no default, so a caller has to say whether an existing key file under certID may
  // be replaced.
  virtual void createRSAKeyWithPassword(const std::string& password, const std::string& certID, bool overwrite);
  virtual void removeFileWithCertID(const std::string& certID);
  virtual std::optional<Bytes> publicKeyOfRSAKeyWithPassword(const std::string& password, const std::string& certID);
  virtual bool changRSAKeyPassword(const std::string& password, const std::string& newPassword,
                                   const std::string& certID);

  // The key store itself.
  static MERQSdkPort& real();
};

// The same scheme for the SM2 calls: a forwarding body for each method, no state, and overriding
// one at a time. The parameters are strings throughout, so their order is the one thing a caller
// has to check by eye.
class MV_guomiSDKPort {
 public:
  virtual ~MV_guomiSDKPort() = default;

  virtual std::string sm2CertAppId();
  virtual std::optional<std::string> GenSM2PrivateKeySegment(const std::string& pin, const std::string& keyID,
                                                             const std::string& appID, const std::string& mobileID);
  virtual std::optional<Sign_B1> SM2Sign_B1(const std::string& pin, const std::string& keyID, const std::string& appID,
                                            const std::string& mobileID, const std::string& hash,
                                            const std::string& R1, const std::string& R2);
  // Here keyID comes before pin, while GenSM2PrivateKeySegment and SM2Sign_B1 take pin first. A
  // call copied from one to the other compiles with the two exchanged.
  virtual std::optional<std::string> SM2Sign_B2(const std::string& keyID, const std::string& pin,
                                                const std::string& appID, const std::string& mobileID,
                                                const std::string& k3, const std::string& S1, const std::string& S2,
                                                const std::string& r);
  virtual std::optional<std::string> SM2EncryptWithCert(const std::string& cert, const std::string& inDataStr);
  virtual std::optional<std::string> MERQ_CM_SM2Decrypt_B1WithKeyID(const std::string& keyID, const std::string& pin,
                                                                    const std::string& appID,
                                                                    const std::string& mobileID,
                                                                    const std::string& u1,
                                                                    const std::string& inDataStr);
  // encryptData leads and caData ends the list, unlike MERQ_CM_SM2Decrypt_B1WithKeyID, where the
  // input data comes last.
  virtual std::optional<std::string> MERQ_CM_SM2Decrypt_PrivateKeyFromCADataWithEncryptData(
      const std::string& encryptData, const std::string& keyID, const std::string& pinCode, const std::string& appID,
      const std::string& mobileID, const std::string& u1, const std::string& caData);
  virtual std::optional<std::string> getSessKeyWithCAData(const std::string& caData);

  // The crypto module's bridge itself.
  static MV_guomiSDKPort& real();
};

}  // namespace mvs
