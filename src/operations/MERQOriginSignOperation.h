// Signing the host's original hashes: one hash, or a list in one run. The device signs each
// decoded hash with the user's RSA key; the main service wraps the signatures into PKCS#7.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/MERQCallState.h"
#include "core/MERQErrorTable.h"
#include "operations/OperationsEnvironment.h"

namespace mvs {

class MERQOriginSignOperation {
 public:
  MERQOriginSignOperation() = delete;

  using ResultList = std::vector<std::map<std::string, std::string>>;

  // Signs the call's originHash; success receives the PKCS#7 text. `call` is the entry's copy
  // of its inputs; without it, the manager's current values.
  static void signOperationWithPin(const MERQCallState& call, const std::string& pin, bool isProgressbar,
                                   std::function<void(const std::string& pkcs7)> success, MERQFailureBlock failure,
                                   const OperationsEnvironment& env = OperationsEnvironment::shared());
  static void signOperationWithPin(const std::string& pin, bool isProgressbar,
                                   std::function<void(const std::string& pkcs7)> success, MERQFailureBlock failure,
                                   const OperationsEnvironment& env = OperationsEnvironment::shared());
  // Signs every hash of the call's originHashs; success receives {"signNo", "p7"} per hash in
  // the service's order.
  static void SignMutipleOperationWithPin(const MERQCallState& call, const std::string& pin, bool isProgressbar,
                                          std::function<void(const ResultList&)> success, MERQFailureBlock failure,
                                          const OperationsEnvironment& env = OperationsEnvironment::shared());
  static void SignMutipleOperationWithPin(const std::string& pin, bool isProgressbar,
                                          std::function<void(const ResultList&)> success, MERQFailureBlock failure,
                                          const OperationsEnvironment& env = OperationsEnvironment::shared());
};

}  // namespace mvs
