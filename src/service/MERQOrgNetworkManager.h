// The organisation certificate endpoints. Their paths do not depend on the site setting, and
// no issue time-out becomes 1002.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "service/MERQNetworkManager.h"

namespace mvs {

// A set of static calls without data of its own, so calls share nothing through this class and
// every value a later step needs must be passed in by the caller.
class MERQOrgNetworkManager : public MERQNetworkManager {
 public:
  // Deleted because there is nothing to instantiate; the methods are called on the class.
  MERQOrgNetworkManager() = delete;

  // The one call whose success receives a checked identifier instead of a RawBlock. failure also
  // runs when a reply came back without such an identifier.
  static void getOrgVoucherId(const std::string& bizNo, const std::string& phoneNo,
                              std::function<void(const std::string& voucherId)> success, MERQFailureBlock failure);
  static void issueOrgCertSMSCode(const std::string& voucherId, RawBlock success, MERQFailureBlock failure);
  static void validatorOrgSMSCode(const std::string& voucherId, const std::string& uuid, const std::string& code,
                                  RawBlock success, MERQFailureBlock failure);
  // notSent may be left out, in which case an empty callback is passed down.
  static void issueSM2OrgDoubleCert(const std::string& voucherId, const std::string& publicKey,
                                    const std::string& appId, const std::string& smsCodeValidUuid,
                                    const std::string& certId, RawBlock success, MERQFailureBlock failure,
                                    MERQFailureBlock notSent = nullptr);
  static void issueSM2OrgCert(const std::string& voucherId, const std::string& publicKey, const std::string& appId,
                              const std::string& smsCodeValidUuid, const std::string& certId, RawBlock success,
                              MERQFailureBlock failure);
  // The argument order differs from the issue methods: certId comes before appId and
  // smsCodeValidUuid here, after them there. All are strings, so a call copied from one to the
  // other compiles with the values mixed up.
  static void SM2OrgDoubleKeyRecovryWithVoucherId(const std::optional<std::string>& voucherId,
                                                  const std::string& publicKey, const std::string& certId,
                                                  const std::string& appId, const std::string& smsCodeValidUuid,
                                                  RawBlock success, MERQFailureBlock failure,
                                                  MERQFailureBlock notSent = nullptr);
  // Routed like the personal certificate detail; certType is 2.
  static void getCertInfo(const std::string& voucherId, const std::string& checkPinProtocol, RawBlock success,
                          RawBlock noNeedProtocol, RawBlock needProtocol, RawBlock failure);
};

}  // namespace mvs
