// The one table of failures that reach the host: every code with its fixed message texts, and
// the rules that turn a service reply or a transport failure into a code and a message. The
// texts are byte-exact: ASCII and full-width punctuation, and spaces, make different texts.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/types.h"

namespace mvs {

// The failure callback of every asynchronous call: an integer code and a message.
using MERQFailureBlock = std::function<void(long code, const std::string& message)>;

// One fixed row of the table.
struct MERQErrorEntry {
  long code;
  std::string_view message;

  Error error() const { return Error{code, std::string(message)}; }
  // Calls the block, when there is one, with this row.
  void report(const MERQFailureBlock& failure) const {
    if (failure) failure(code, std::string(message));
  }
  // Whether a report is this row (code and message alike).
  bool matches(long c, std::string_view m) const { return c == code && m == message; }
};

class MERQErrorTable {
 public:
  MERQErrorTable() = delete;

  // ---- Fixed rows, in table order ----
  static constexpr MERQErrorEntry kNoCertRecord{-1, "请传入证书信息"};
  static constexpr MERQErrorEntry kBizNoEmpty{-1, "唯一业务ID不能为空"};
  static constexpr MERQErrorEntry kPhoneEmpty{-1, "手机号不能为空"};
  static constexpr MERQErrorEntry kTestServiceOnly{-1, "此接口仅供测试使用"};
  static constexpr MERQErrorEntry kOcrVoucherEmpty{-1, "凭证号不能为空"};
  static constexpr MERQErrorEntry kSM2SignFailed{-1, "签署失败"};
  static constexpr MERQErrorEntry kIdentityCheckFailed{-1, "身份核实失败"};
  static constexpr MERQErrorEntry kApplyRetry{-1, "证书申请失败，请重试"};
  static constexpr MERQErrorEntry kRecoverRetry{-1, "证书恢复失败，请重试"};
  static constexpr MERQErrorEntry kResetIssueRetry{-1, "证书生成失败，请重试"};
  static constexpr MERQErrorEntry kPortraitSideNotFound{-100001, "请上传正确的身份证人像面"};
  static constexpr MERQErrorEntry kTimeout{1001, "请求超时，请检查网络设置"};
  static constexpr MERQErrorEntry kIssueTimeout{1002, "证书生成超时"};
  static constexpr MERQErrorEntry kNoConnection{1003, "网络异常,请检查网络设置"};
  static constexpr MERQErrorEntry kEmptyReply{10000, "网络异常，请检查网络设置"};
  static constexpr MERQErrorEntry kBindPhoneEmpty{10000, "手机号码不能为空"};
  static constexpr MERQErrorEntry kEnvelopeCertIncomplete{10000, "证书信息为空"};
  static constexpr MERQErrorEntry kIssuedCertUnreadable{10000, "读取证书数据失败，请重试"};
  static constexpr MERQErrorEntry kReplyContentUnreadable{10000, "数据返回异常，请重试"};
  static constexpr MERQErrorEntry kPortraitSideNotRecognised{10000, "请上传正确的身份证人像面"};
  static constexpr MERQErrorEntry kVoucherIdEmptyForSigning{10002, "凭证ID不能为空"};
  static constexpr MERQErrorEntry kVoucherIdEmpty{10002, "凭证ID 不能为空"};
  static constexpr MERQErrorEntry kSM2OriginHashEmpty{10002, "originHash不能为空"};
  static constexpr MERQErrorEntry kCertInfoEmpty{10002, "证书信息不能为空"};
  static constexpr MERQErrorEntry kBindVoucherEmpty{10002, "凭证号不能为空"};
  static constexpr MERQErrorEntry kCancelled{10003, "取消成功"};
  static constexpr MERQErrorEntry kLoginCancelled{10003, "已取消"};
  static constexpr MERQErrorEntry kAccessRefused{10003, "用户拒绝授权"};
  static constexpr MERQErrorEntry kOriginHashEmpty{10005, "原文HASH不能为空"};
  static constexpr MERQErrorEntry kHashListEmpty{10005, "hash列表为空"};
  static constexpr MERQErrorEntry kSignSerialEmpty{10005, "签署号不能为空"};
  static constexpr MERQErrorEntry kCertCreateFailed{10006, "证书生成失败"};
  static constexpr MERQErrorEntry kPhoneHasVoucher{10007, "当前手机号已存在凭证号,请勿重复生成"};
  static constexpr MERQErrorEntry kWrongCertType{10009, "请选择正确的证书类型"};
  static constexpr MERQErrorEntry kLoginCertTypeWrong{10009, "证书类型错误"};
  static constexpr MERQErrorEntry kFaceCheckFailed{10086, "身份验证失败"};
  static constexpr MERQErrorEntry kFaceUploadFailed{10086, "数据上传失败"};
  static constexpr MERQErrorEntry kUnreadableReply{20001, "网络异常，请检查网络设置"};
  static constexpr MERQErrorEntry kNoCertificate{40001, "暂无可用证书"};
  static constexpr MERQErrorEntry kTaskSignRetry{40001, "请重试"};
  static constexpr MERQErrorEntry kMultiSignKeyFailed{40001, "暂无证书可用"};
  static constexpr MERQErrorEntry kAgreementSignFailed{40002, "协议Hash签署异常"};
  static constexpr MERQErrorEntry kResetFailed{40003, "证书重置失败"};
  static constexpr MERQErrorEntry kAppIdEmpty{50001, "app_id不能为空"};
  static constexpr MERQErrorEntry kAppSecretEmpty{50001, "app_secret不能为空"};
  static constexpr MERQErrorEntry kPinChangeUnsupported{50001, "不支持修改PIN码"};
  static constexpr MERQErrorEntry kPinResetUnsupported{50002, "不支持重置PIN码"};
  static constexpr MERQErrorEntry kTooManyPinTries{50003, "签署密码错误次数过多，请重新发起签署"};
  static constexpr MERQErrorEntry kPinRetry{50003, "请重试"};
  static constexpr MERQErrorEntry kMultiSignPinFailed{50003, "暂无证书可用"};
  static constexpr MERQErrorEntry kFiveWrongOldPins{50003, "输入5次PIN码错误"};
  static constexpr MERQErrorEntry kPinEmpty{50005, "PIN码不能为空"};
  static constexpr MERQErrorEntry kPinChangeFailed{50006, "PIN码修改失败"};
  static constexpr MERQErrorEntry kLivenessCancelled{80003, "用户取消活体检测"};
  static constexpr MERQErrorEntry kWrongLoginQrCode{90101, "这不是正确的CA登录二维码"};
  static constexpr MERQErrorEntry kWrongLoginChannel{90101, "请使用对应渠道二维码进行CA登录"};
  static constexpr MERQErrorEntry kSM2EncryptFailed{100001, "SM2加密失败"};
  static constexpr MERQErrorEntry kSM2DecryptFailed{100002, "SM2解密失败"};
  static constexpr MERQErrorEntry kU1Missing{100003, "获取U1失败"};
  static constexpr MERQErrorEntry kEncSessKeyMissing{100004, "获取EncSessKey失败"};

  // The start call when the crypto module failed its power-up self-test.
  static constexpr MERQErrorEntry kSelfTestFailed{50004, "密码模块自检失败"};
  // An SM2 key operation asked for while PIN entry is off: the key password cannot stand in
  // for a PIN in the SM2 key derivation.
  static constexpr MERQErrorEntry kSM2NeedsPinEntry{50001, "未开启PIN码，不支持SM2证书操作"};
  // The per-install key password could not be made or kept in the keychain: keys made under it
  // would not open after a restart, so the call that needed it stops.
  static constexpr MERQErrorEntry kKeyPasswordNotSaved{50006, "密钥口令保存失败"};
  // A request to the main service while the host's own address is a refused one: it fails
  // closed instead of going to the built-in service.
  static constexpr MERQErrorEntry kSiteRefused{10000, "服务地址无效，请检查设置"};
  // Identity verification at the face-check level while the identity-check type is not the
  // face check: no other check is carried there, so the call ends instead of waiting for ever.
  static constexpr MERQErrorEntry kFaceCheckTypeUnsupported{-1, "当前身份验证方式不支持人脸识别"};
  // The settings file that holds the device's certificate records is there but cannot be read
  // for now: a lookup cannot tell "none" from "not readable", so it says which.
  static constexpr MERQErrorEntry kRecordsUnreadable{40001, "本机证书记录暂时无法读取，请稍后重试"};
  // The service issued the certificate but its record did not reach the disk: the key is kept
  // and the record is written with the next write that succeeds.
  static constexpr MERQErrorEntry kIssuedNotKept{10006, "证书已签发，但未能保存到本机，请稍后重试"};
  // A record's removal did not reach the disk: the record would come back with the next start,
  // so the removal is not reported done (it is written with the next write that succeeds).
  static constexpr MERQErrorEntry kRecordNotRemoved{-1, "本机证书记录删除失败，请稍后重试"};
  // The keychain holds the key password or the device identifier but cannot be read now: the
  // call that needs it stops, and nothing is made in its place. One row per reason, each
  // saying what the person can do.
  static constexpr MERQErrorEntry kKeychainLocked{50006, "钥匙串已锁定，无法读取，请解锁后重试"};
  static constexpr MERQErrorEntry kKeychainNotRunning{50006, "钥匙串服务未运行，无法读取，请启动后重试"};
  static constexpr MERQErrorEntry kKeychainNoAnswer{50006, "钥匙串暂时无法读取，请稍后重试"};
  static constexpr MERQErrorEntry kKeychainDamaged{50006, "钥匙串数据已损坏，无法读取"};
  // A new key could not be noted on disk before its issue request: nothing is sent, since a
  // certificate issued for it could be lost with the process.
  static constexpr MERQErrorEntry kRecordsUnwritable{40001, "本机证书记录暂时无法写入，请稍后重试"};
  // The voucher's pending keys are at the bound and the service may still certify each: nothing
  // is sent until the time in which it could has passed, an hour at most.
  static constexpr MERQErrorEntry kApplyRetryLater{-1, "证书申请失败，请一小时后重试"};
  static constexpr MERQErrorEntry kRecoverRetryLater{-1, "证书恢复失败，请一小时后重试"};
  static constexpr MERQErrorEntry kResetIssueRetryLater{-1, "证书生成失败，请一小时后重试"};

  // Every fixed row above, in the order declared.
  static std::span<const MERQErrorEntry> entries();

  // ---- Other fixed texts ----
  static constexpr long kFallbackCode = 10000;
  static constexpr std::string_view kDefaultFailureMessage = "网络错误";
  static constexpr std::string_view kIdentityCompareFallbackMessage = "身份核实失败";
  static constexpr std::string_view kSmsScreenFallbackMessage = "服务器异常";
  // The encryption-certificate check's message for a failed decryption (the code is the
  // decryption's own).
  static constexpr std::string_view kEnvelopeCheckFailedMessage = "校验数字信封失败,请重新发证";
  static constexpr std::string_view kAlertButtonTitle = "确定";

  // ---- Service codes that are not failures ----
  static constexpr long kCertInfoNoCertificate = 200005;    // no certificate, no agreement needed
  static constexpr long kCertInfoAgreementNeeded = 710002;  // no certificate, agreement first
  static constexpr long kManyFileClaimAccepted = 41031;     // multiple-file claim: success
  static constexpr long kFaceOtherPerson = 440008;          // face comparison: another person

  // ---- The liveness library's own codes, as the identity screens pass them on ----
  static constexpr long kLivenessUserCancelled = 22001;
  static constexpr long kLivenessAccessRefused = 22003;
  // 22001 becomes 80003 and 22003 becomes 10003, each keeping its message; other codes pass.
  static Error fromLivenessFailure(long code, const std::string& message);

  // ---- Service error log ----
  static constexpr std::string_view kLogTypeCert = "CERT";
  static constexpr std::string_view kLogTypeSign = "SIGN";
  static constexpr std::string_view kLogTypeCA = "CA";
  static constexpr std::string_view kLogTypeMulSign = "MUL_SIGN";
  static constexpr std::string_view kLogTypeMulHashSign = "MUL_HASH_SIGN";
  static constexpr std::string_view kLogReasonWrongPin = "PIN码错误";
  static constexpr std::string_view kLogReasonSignHash = "签署Hash异常";
  static constexpr std::string_view kLogReasonResetFailed = "证书重置失败";
  static constexpr std::string_view kLogReasonIssueTimeout = "证书生成超时";
  // The record text: the code in decimal, a hyphen, the reason ("50003-PIN码错误").
  static std::string errorLogText(long code, std::string_view reason);

  // ---- Service reply to failure ----
  // The reply's "code" as text: a text as it stands, a number in decimal (a whole float
  // without its fraction, a boolean as 1 or 0), a null as "<null>", no code as "(null)", a
  // list or an object as "(unreadable)".
  static std::string codeText(const nlohmann::json& reply);
  // True when the reply is an object whose code text is "0".
  static bool isSuccessReply(const nlohmann::json& reply);
  // The failure of a reply: the integer value of its code text (10000 when that is 0), and its
  // "message" as text, or the fallback when there is none (a null, a list or an object counts
  // as none). With
  // fallbackForEmptyMessage an empty message takes the fallback too.
  static Error failureFromReply(const nlohmann::json& reply, std::string_view fallbackMessage = kDefaultFailureMessage,
                                bool fallbackForEmptyMessage = false);

  // Issuance and SM2 signing steps: a code text "1001" becomes 1002 "证书生成超时", and the
  // caller sends one error-log record of type "CERT" with logText.
  struct IssuanceFailure {
    Error error;
    bool timedOut = false;
    std::string logText;  // set when timedOut
  };
  static IssuanceFailure failureFromIssuanceReply(const nlohmann::json& reply);
  // Whether a request that failed so may have been carried out all the same: a time-out (the
  // service's own "1001" included), a connection that ended without an answer (a refused one
  // reads the same), or an answer that could not be read, as a gateway's error page after it
  // forwarded the request. No network and the service's own refusals are known outcomes.
  static bool outcomeUnknown(long code, std::string_view message);

  // ---- Transport failures of the network clients, checked in this order ----
  enum class TransportFailure { TimedOut, NoConnection, NoReplyData, NotJSON };
  struct TransportMapping {
    MERQErrorEntry failure;
    std::string_view alertTitle;  // the main service's alert; the brokerage service shows none
  };
  static TransportMapping transportFailure(TransportFailure kind);
  // The failure in the reply form the endpoints read: {"code": <number>, "message": <text>}.
  static nlohmann::json transportFailureReply(TransportFailure kind);
};

}  // namespace mvs
