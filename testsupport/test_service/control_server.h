// The test service's control operations over HTTPS, for the standalone program: the same
// operations as TestService's methods, on a listener of its own that is bound to 127.0.0.1 and
// answers only requests carrying "Authorization: Bearer <token>".
//
//   GET  /control/sms                          SMS codes sent so far
//   GET  /control/log, /control/state, /control/errors
//   POST /control/fault   {"path", "fault": {"kind", ...}, "times"}   (Fault::toJson form)
//   POST /control/faults/clear
//   POST /control/answer  {"voucherId", "path", "reply"} ("reply" null clears it)
//   POST /control/face    {"voucherId", "answer": "match" | "noMatch" | "otherPerson"}
//   POST /control/clock   {"millis"} | {"advanceMs"} | {"system": true}; GET gives "millis"
//   POST /control/largeIds {"on"}
//   POST /control/voucher {"bizNo", "phoneNo"}            -> {"voucherId"}
//   POST /control/issue   {"voucherId", "publicKey" (Base64 DER PKCS#1), "agreementAccepted"}
//                                                         -> {"voucherId", "uuid", "id", "signCert"}
//   POST /control/agreement {"voucherId", "accepted"}
//   POST /control/issueSm2 {"voucherId", "publicKey" (Base64 of 64-byte P1), "keyId"}
//                                                         -> the SM2 record and "voucherId"
//   POST /control/settings any of {"envelopeText": "base64" | "pem", "digest": "sm3WithZ" | "raw",
//                          "brokerageHashData": "plain" | "lineBreaks" | "strayCharacters" |
//                          "missing" | "notBase64" | "notJson", "a2FailureLimit", "reverseP7List",
//                          "signHashList": "asSent" | "swapped" | "firstTwice" | "foreignHash" |
//                          "unnamed", "claim41031"}
//   POST /control/malformed {"what": "points65" | "scalars31" | "scalars33" |
//                            "emptySignFileHashes" | "nullU1" | "missingU1" | "emptyU1" |
//                            "elementWithoutP7", "times"}
//   POST /control/signingTask {"voucherId", "files": [{"id", "hash" (Base64)}], "manyFiles"}
//                                                         -> {"signSerial"}
//   POST /control/loginTask {"kind": "rsa" | "sm2"}      -> {"id", "qrText"}
//   POST /control/taskState {"id"}                       -> {"state"}
//   GET  /control/brokerage                              brokerage sessions
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "testsupport/test_service/test_service.h"

namespace mvs::test {

nlohmann::json toJson(const LoggedRequest& r);

class ControlServer {
 public:
  // token: what clients must present; make it random (randomToken()).
  ControlServer(TestService& service, std::string token);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // A further operation, for a listener beside the main service; before start().
  void addOperation(bool post, const std::string& path, std::function<nlohmann::json(const nlohmann::json&)> op);

  bool start(int port = 0);
  void stop();
  std::string baseUrl() const;

  static std::string randomToken();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mvs::test
