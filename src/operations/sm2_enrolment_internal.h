// The SM2 enrolment steps the personal and the organisation pair share, told apart by a
// flavour: record kind, action types, agreement flag, and the issue and renewal endpoints.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/MERQCallState.h"
#include "core/MERQCertRecordStore.h"
#include "core/MERQErrorTable.h"
#include "core/secret_text_internal.h"
#include "operations/OperationsEnvironment.h"

namespace mvs::sm2_internal {

using TextBlock = std::function<void(const std::string& text)>;
using ReplyBlock = std::function<void(const nlohmann::json& reply)>;
// (voucherId, publicKey, keyId, appId, smsCodeValidUuid, success, failure, notSent)
using KeyRequest = std::function<void(const std::string&, const std::string&, const std::string&, const std::string&,
                                      const std::string&, ReplyBlock, MERQFailureBlock, MERQFailureBlock)>;

struct Flavour {
  MERQCertKind kind;
  unsigned long newAction;
  unsigned long recoveryAction;
  bool agreementOnNeedProtocol;
  KeyRequest issue;
  KeyRequest renew;
};

const Flavour& personal();
const Flavour& organisation();

// "00" followed by the PIN, as the crypto module takes it; wiped when the last holder goes.
core_internal::SharedSecret pinText(const std::string& pin);

void apply(const Flavour& f, const std::string& name, const std::string& voucherId, bool isProgressbar,
           TextBlock success, MERQFailureBlock failure, MERQFailureBlock notice);
void pushToCodeVC(const MERQCallState& call, bool isNeedProtocol, unsigned long actionType, TextBlock success,
                  MERQFailureBlock failure, MERQFailureBlock notice);
// Derives the segment on a fresh key identifier and has the pair issued (or renewed), then
// records it under the flavour's kind.
void enrol(const Flavour& f, bool recovery, const std::string& voucherId, const std::string& pin,
           const std::string& smsCodeValidUuid, ReplyBlock success, MERQFailureBlock failure);

}  // namespace mvs::sm2_internal
