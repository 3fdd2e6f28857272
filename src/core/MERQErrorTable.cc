/*
 * Turns service replies, transport failures and liveness codes into the code-and-message pairs the
 * host receives, and words the error-log text. A transport failure can be written as a reply
 * object, so it is read the same way as a service reply: codeText reads the code, isSuccessReply
 * tests it, and failureFromReply or failureFromIssuanceReply builds the Error. outcomeUnknown can
 * then compare that Error with fixed rows. Nothing is kept between calls, but success must be
 * tested first, since the failure builders do not test it.
 */
#include "core/MERQErrorTable.h"

#include <array>

#include "core/MERQRecordMapper.h"

namespace mvs {

namespace {

using T = MERQErrorTable;

// Kept by hand in the header's order: a row added there shows up in entries() only once it is
// listed here too, and the compiler does not check this.
constexpr std::array kEntries{T::kNoCertRecord,
                              T::kBizNoEmpty,
                              T::kPhoneEmpty,
                              T::kTestServiceOnly,
                              T::kOcrVoucherEmpty,
                              T::kSM2SignFailed,
                              T::kIdentityCheckFailed,
                              T::kApplyRetry,
                              T::kRecoverRetry,
                              T::kResetIssueRetry,
                              T::kPortraitSideNotFound,
                              T::kTimeout,
                              T::kIssueTimeout,
                              T::kNoConnection,
                              T::kEmptyReply,
                              T::kBindPhoneEmpty,
                              T::kEnvelopeCertIncomplete,
                              T::kIssuedCertUnreadable,
                              T::kReplyContentUnreadable,
                              T::kPortraitSideNotRecognised,
                              T::kVoucherIdEmptyForSigning,
                              T::kVoucherIdEmpty,
                              T::kSM2OriginHashEmpty,
                              T::kCertInfoEmpty,
                              T::kBindVoucherEmpty,
                              T::kCancelled,
                              T::kLoginCancelled,
                              T::kAccessRefused,
                              T::kOriginHashEmpty,
                              T::kHashListEmpty,
                              T::kSignSerialEmpty,
                              T::kCertCreateFailed,
                              T::kPhoneHasVoucher,
                              T::kWrongCertType,
                              T::kLoginCertTypeWrong,
                              T::kFaceCheckFailed,
                              T::kFaceUploadFailed,
                              T::kUnreadableReply,
                              T::kNoCertificate,
                              T::kTaskSignRetry,
                              T::kMultiSignKeyFailed,
                              T::kAgreementSignFailed,
                              T::kResetFailed,
                              T::kAppIdEmpty,
                              T::kAppSecretEmpty,
                              T::kPinChangeUnsupported,
                              T::kPinResetUnsupported,
                              T::kTooManyPinTries,
                              T::kPinRetry,
                              T::kMultiSignPinFailed,
                              T::kFiveWrongOldPins,
                              T::kPinEmpty,
                              T::kPinChangeFailed,
                              T::kLivenessCancelled,
                              T::kWrongLoginQrCode,
                              T::kWrongLoginChannel,
                              T::kSM2EncryptFailed,
                              T::kSM2DecryptFailed,
                              T::kU1Missing,
                              T::kEncSessKeyMissing,
                              T::kSelfTestFailed,
                              T::kSM2NeedsPinEntry,
                              T::kKeyPasswordNotSaved,
                              T::kSiteRefused,
                              T::kFaceCheckTypeUnsupported,
                              T::kRecordsUnreadable,
                              T::kIssuedNotKept,
                              T::kRecordNotRemoved,
                              T::kKeychainLocked,
                              T::kKeychainNotRunning,
                              T::kKeychainNoAnswer,
                              T::kKeychainDamaged,
                              T::kRecordsUnwritable,
                              T::kApplyRetryLater,
                              T::kRecoverRetryLater,
                              T::kResetIssueRetryLater};

}  // namespace

// The span points at a constant with static storage, so it stays valid as long as the program
// runs.
std::span<const MERQErrorEntry> MERQErrorTable::entries() { return kEntries; }

// Only the code is replaced, so the result equals the fixed row under matches() only if the
// library's message happens to be the row's text.
Error MERQErrorTable::fromLivenessFailure(long code, const std::string& message) {
  if (code == kLivenessUserCancelled) return {kLivenessCancelled.code, message};
  if (code == kLivenessAccessRefused) return {kAccessRefused.code, message};
  return {code, message};
}

std::string MERQErrorTable::errorLogText(long code, std::string_view reason) {
  return std::to_string(code) + "-" + std::string(reason);
}

// The placeholders differ from "0", so a reply without a usable code cannot pass isSuccessReply.
std::string MERQErrorTable::codeText(const nlohmann::json& reply) {
  if (!reply.is_object()) return "(null)";
  auto it = reply.find("code");
  if (it == reply.end()) return "(null)";
  if (it->is_null()) return "<null>";
  // Lists and objects stop here, so textOf is handed only plain values.
  if (it->is_structured()) return "(unreadable)";
  return MERQRecordMapper::textOf(*it);
}

// The comparison is on text, so a numeric 0 and the text "0" both pass, while "00" does not.
bool MERQErrorTable::isSuccessReply(const nlohmann::json& reply) { return reply.is_object() && codeText(reply) == "0"; }

Error MERQErrorTable::failureFromReply(const nlohmann::json& reply, std::string_view fallbackMessage,
                                       bool fallbackForEmptyMessage) {
  Error e;
  const int64_t code = MERQRecordMapper::integerValueOfText(codeText(reply));
  // 0 is the success code, so a failure must not carry it: even {"code":"0"} passed here comes out
  // as 10000.
  e.code = code == 0 ? kFallbackCode : static_cast<long>(code);
  std::string message;
  bool present = false;
  if (reply.is_object()) {
    auto it = reply.find("message");
    // A list or an object is no message.
    if (it != reply.end() && !it->is_null() && !it->is_structured()) {
      message = MERQRecordMapper::textOf(*it);
      present = true;
    }
  }
  // An empty message counts as present: {"code":"1003","message":""} gives 1003 with empty text by
  // default, and the fallback text only when the flag is set.
  if (!present || (fallbackForEmptyMessage && message.empty())) message = std::string(fallbackMessage);
  e.message = std::move(message);
  return e;
}

MERQErrorTable::IssuanceFailure MERQErrorTable::failureFromIssuanceReply(const nlohmann::json& reply) {
  IssuanceFailure f;
  // A transport time-out written by transportFailureReply also has the code text "1001", so it
  // ends as 1002 here as well. The reply's own message is dropped, and logText becomes
  // "1002-证书生成超时".
  if (codeText(reply) == "1001") {
    f.error = kIssueTimeout.error();
    f.timedOut = true;
    f.logText = errorLogText(kIssueTimeout.code, kLogReasonIssueTimeout);
  } else {
    f.error = failureFromReply(reply);
  }
  return f;
}

// Code and message must both match because codes are shared: 10000 is also the code of
// kBindPhoneEmpty, whose outcome is known. A caller that rewords the message before asking gets
// false.
bool MERQErrorTable::outcomeUnknown(long code, std::string_view message) {
  return kTimeout.matches(code, message) || kIssueTimeout.matches(code, message) ||
         kEmptyReply.matches(code, message) || kUnreadableReply.matches(code, message);
}

MERQErrorTable::TransportMapping MERQErrorTable::transportFailure(TransportFailure kind) {
  switch (kind) {
    case TransportFailure::TimedOut:
      return {kTimeout, "请求超时，请检查网络设置"};
    case TransportFailure::NoConnection:
      return {kNoConnection, "网络未连接, 请连接后重试"};
    case TransportFailure::NoReplyData:
      return {kEmptyReply, "网络异常，请检查网络设置"};
    // Leaves the switch for the final return, which also gives any value outside the enumerators a
    // defined result.
    case TransportFailure::NotJSON:
      break;
  }
  return {kUnreadableReply, "网络异常，请检查网络设置"};
}

// The code is written as a number, which codeText turns back into text. TimedOut gives code 1001
// with kTimeout's message, and failureFromReply restores that same pair, so outcomeUnknown still
// recognises it. The alert title is not carried along.
nlohmann::json MERQErrorTable::transportFailureReply(TransportFailure kind) {
  const MERQErrorEntry e = transportFailure(kind).failure;
  return {{"code", e.code}, {"message", std::string(e.message)}};
}

}  // namespace mvs
