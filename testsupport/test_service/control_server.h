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
//   POST /control/signingTask {"voucherId", "files": [{"id" (a whole number), "hash" (Base64)}],
//                              "manyFiles"}              -> {"signSerial"}
//   POST /control/loginTask {"kind": "rsa" | "sm2"}      -> {"id", "qrText"}
//   POST /control/taskState {"id" (a string: a signSerial or a login task's id)} -> {"state"}
//   GET  /control/brokerage                              brokerage sessions
//
// Members are strings unless shown otherwise: "reply" any JSON, "fault" an object; "times",
// "millis", "advanceMs", "a2FailureLimit" whole numbers; "on", "accepted", "agreementAccepted",
// "manyFiles", "system", "reverseP7List", "claim41031" true or false. A body an operation cannot
// take is answered 400 with {"error"}, which names the member at fault ("files[0].id must be a
// whole number, not \"7\"").
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "testsupport/test_service/test_service.h"

namespace mvs::test {

nlohmann::json toJson(const LoggedRequest& r);

// A request body's member as T (std::string, bool, a whole number, or nlohmann::json for any
// value). One that is missing or of another type throws, so the operation is answered 400 with
// an error that names it, as `shownAs` when given (such as "files[0].id").
template <class T>
T member(const nlohmann::json& body, const std::string& key, const std::string& shownAs = "");
// The same, with `fallback` for a member that is missing.
template <class T>
T memberOr(const nlohmann::json& body, const std::string& key, T fallback, const std::string& shownAs = "") {
  return body.contains(key) ? member<T>(body, key, shownAs) : fallback;
}

template <class T>
T member(const nlohmann::json& body, const std::string& key, const std::string& shownAs) {
  const std::string name = shownAs.empty() ? key : shownAs;
  if (!body.is_object()) throw std::runtime_error(name.substr(0, name.rfind('.')) + " must be an object");
  auto it = body.find(key);
  if (it == body.end()) throw std::runtime_error(name + " is missing");
  const char* wanted = nullptr;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) wanted = "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) wanted = "true or false";
  } else if constexpr (std::is_integral_v<T>) {
    if (!it->is_number_integer()) wanted = "a whole number";
  } else {
    static_assert(std::is_same_v<T, nlohmann::json>, "a member is a string, a boolean, a whole number or any JSON");
  }
  if (wanted) {
    const std::string got = it->is_structured() ? std::string("an ") + it->type_name() : it->dump();
    throw std::runtime_error(name + " must be " + wanted + ", not " + got);
  }
  return it->template get<T>();
}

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
