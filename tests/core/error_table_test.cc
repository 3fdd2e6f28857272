// The failure table: every fixed (code, message) row byte for byte, and the rules that turn
// service replies and transport failures into failures.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/MERQErrorTable.h"

namespace mvs {
namespace {

using json = nlohmann::json;

// The rows as the host must receive them, in table order, typed apart from the library's table.
const std::vector<std::pair<long, std::string>> kExpectedRows = {
    {-1, "请传入证书信息"},
    {-1, "唯一业务ID不能为空"},
    {-1, "手机号不能为空"},
    {-1, "此接口仅供测试使用"},
    {-1, "凭证号不能为空"},
    {-1, "签署失败"},
    {-1, "身份核实失败"},
    {-1, "证书申请失败，请重试"},
    {-1, "证书恢复失败，请重试"},
    {-1, "证书生成失败，请重试"},
    {-100001, "请上传正确的身份证人像面"},
    {1001, "请求超时，请检查网络设置"},
    {1002, "证书生成超时"},
    {1003, "网络异常,请检查网络设置"},
    {10000, "网络异常，请检查网络设置"},
    {10000, "手机号码不能为空"},
    {10000, "证书信息为空"},
    {10000, "读取证书数据失败，请重试"},
    {10000, "数据返回异常，请重试"},
    {10000, "请上传正确的身份证人像面"},
    {10002, "凭证ID不能为空"},
    {10002, "凭证ID 不能为空"},
    {10002, "originHash不能为空"},
    {10002, "证书信息不能为空"},
    {10002, "凭证号不能为空"},
    {10003, "取消成功"},
    {10003, "已取消"},
    {10003, "用户拒绝授权"},
    {10005, "原文HASH不能为空"},
    {10005, "hash列表为空"},
    {10005, "签署号不能为空"},
    {10006, "证书生成失败"},
    {10007, "当前手机号已存在凭证号,请勿重复生成"},
    {10009, "请选择正确的证书类型"},
    {10009, "证书类型错误"},
    {10086, "身份验证失败"},
    {10086, "数据上传失败"},
    {20001, "网络异常，请检查网络设置"},
    {40001, "暂无可用证书"},
    {40001, "请重试"},
    {40001, "暂无证书可用"},
    {40002, "协议Hash签署异常"},
    {40003, "证书重置失败"},
    {50001, "app_id不能为空"},
    {50001, "app_secret不能为空"},
    {50001, "不支持修改PIN码"},
    {50002, "不支持重置PIN码"},
    {50003, "签署密码错误次数过多，请重新发起签署"},
    {50003, "请重试"},
    {50003, "暂无证书可用"},
    {50003, "输入5次PIN码错误"},
    {50005, "PIN码不能为空"},
    {50006, "PIN码修改失败"},
    {80003, "用户取消活体检测"},
    {90101, "这不是正确的CA登录二维码"},
    {90101, "请使用对应渠道二维码进行CA登录"},
    {100001, "SM2加密失败"},
    {100002, "SM2解密失败"},
    {100003, "获取U1失败"},
    {100004, "获取EncSessKey失败"},
};

// Rows are compared by position, so moving or inserting one fails here even when the set of rows
// stays the same. The 60 expected rows fill indexes 0 to 59 and the added ones follow from index
// 60.
TEST(ErrorTable, EveryFixedRowByteForByte) {
  auto entries = MERQErrorTable::entries();
  // A wrong size must end the test at once, because the checks below index straight into entries.
  // The 16 added rows are offsets 0 to 7 checked one by one, 8 to 11 for the keychain, 12 for the
  // failed note and 13 to 15 for the one-hour retries.
  ASSERT_EQ(entries.size(), kExpectedRows.size() + 16);
  for (size_t i = 0; i < kExpectedRows.size(); ++i) {
    EXPECT_EQ(entries[i].code, kExpectedRows[i].first) << "row " << i;
    // Row 13 (code 1003) and row 14 (code 10000) carry the same words and differ only in an ASCII
    // or a full-width comma, so nothing looser than a byte comparison would tell their texts
    // apart.
    EXPECT_EQ(std::string(entries[i].message), kExpectedRows[i].second) << "row " << i;
  }
  // The rows this library adds: three of the settings group, the refused service address and
  // the identity check type without a face check.
  EXPECT_EQ(entries[kExpectedRows.size()].code, 50004);
  // The first two added rows are pinned by code alone, so a change of their text does not fail in
  // this test.
  EXPECT_EQ(entries[kExpectedRows.size() + 1].code, 50001);
  EXPECT_EQ(entries[kExpectedRows.size() + 2].code, 50006);
  EXPECT_EQ(std::string(entries[kExpectedRows.size() + 2].message), "密钥口令保存失败");
  EXPECT_EQ(entries[kExpectedRows.size() + 3].code, 10000);
  // EF BC 8C is the UTF-8 form of the full-width comma U+FF0C. Spelled as bytes, it cannot be
  // mistaken for the ASCII comma 2C.
  EXPECT_EQ(std::string(entries[kExpectedRows.size() + 3].message), "服务地址无效\xef\xbc\x8c请检查设置");
  EXPECT_EQ(entries[kExpectedRows.size() + 4].code, -1);
  EXPECT_EQ(std::string(entries[kExpectedRows.size() + 4].message), "当前身份验证方式不支持人脸识别");
  // The device's records unreadable, and an issued certificate whose record was not kept.
  EXPECT_EQ(entries[kExpectedRows.size() + 5].code, 40001);
  EXPECT_EQ(std::string(entries[kExpectedRows.size() + 5].message), "本机证书记录暂时无法读取，请稍后重试");
  EXPECT_EQ(entries[kExpectedRows.size() + 6].code, 10006);
  EXPECT_EQ(std::string(entries[kExpectedRows.size() + 6].message), "证书已签发，但未能保存到本机，请稍后重试");
  // A record's removal that did not reach the disk.
  EXPECT_EQ(entries[kExpectedRows.size() + 7].code, -1);
  EXPECT_EQ(std::string(entries[kExpectedRows.size() + 7].message), "本机证书记录删除失败，请稍后重试");
  // The keychain that cannot be read now, one row per reason.
  const std::vector<std::pair<long, std::string>> keychain = {
      {50006, "钥匙串已锁定\xef\xbc\x8c无法读取\xef\xbc\x8c请解锁后重试"},
      {50006, "钥匙串服务未运行\xef\xbc\x8c无法读取\xef\xbc\x8c请启动后重试"},
      {50006, "钥匙串暂时无法读取\xef\xbc\x8c请稍后重试"},
      {50006, "钥匙串数据已损坏\xef\xbc\x8c无法读取"},
  };
  // Offsets 8 to 11 are indexes 68 to 71. The four rows share code 50006, so only the text tells
  // the host which reason applies.
  for (size_t i = 0; i < keychain.size(); ++i) {
    EXPECT_EQ(entries[kExpectedRows.size() + 8 + i].code, keychain[i].first) << "keychain row " << i;
    EXPECT_EQ(std::string(entries[kExpectedRows.size() + 8 + i].message), keychain[i].second) << "keychain row " << i;
  }
  // A new key that could not be noted before its request, and the bound of pending keys.
  EXPECT_EQ(entries[kExpectedRows.size() + 12].code, 40001);
  EXPECT_EQ(std::string(entries[kExpectedRows.size() + 12].message), "本机证书记录暂时无法写入，请稍后重试");
  const char* later[] = {"证书申请失败，请一小时后重试", "证书恢复失败，请一小时后重试", "证书生成失败，请一小时后重试"};
  // These rows end the table at index 75. They share code -1, so their order is checked through
  // the text alone.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[kExpectedRows.size() + 13 + i].code, -1);
    EXPECT_EQ(std::string(entries[kExpectedRows.size() + 13 + i].message), later[i]);
  }
}

TEST(ErrorTable, LookAlikeTextsDifferInTheirBytes) {
  // The same words with an ASCII or a full-width comma, or with and without a space.
  EXPECT_EQ(std::string(MERQErrorTable::kNoConnection.message), "网络异常\x2c请检查网络设置");
  EXPECT_EQ(std::string(MERQErrorTable::kEmptyReply.message), "网络异常\xef\xbc\x8c请检查网络设置");
  // Two rows hold this text, one under 10000 and one under 20001. They are told apart by code,
  // never by message.
  EXPECT_EQ(std::string(MERQErrorTable::kUnreadableReply.message), std::string(MERQErrorTable::kEmptyReply.message));
  EXPECT_EQ(std::string(MERQErrorTable::kVoucherIdEmptyForSigning.message), "凭证ID不能为空");
  // The escape is a single space, the only difference from the signing text above. Both texts
  // stand under code 10002, so merging them would change what the host receives.
  EXPECT_EQ(std::string(MERQErrorTable::kVoucherIdEmpty.message), "凭证ID\x20不能为空");
  EXPECT_EQ(std::string(MERQErrorTable::kPhoneHasVoucher.message), "当前手机号已存在凭证号\x2c请勿重复生成");
  EXPECT_EQ(std::string(MERQErrorTable::kTooManyPinTries.message), "签署密码错误次数过多\xef\xbc\x8c请重新发起签署");
  EXPECT_EQ(std::string(MERQErrorTable::kEnvelopeCheckFailedMessage), "校验数字信封失败\x2c请重新发证");
}

// Codes and texts may each repeat: 50003 has four rows, and "请重试" appears under both 40001 and
// 50003. Only the pair of code and text has to be unique.
TEST(ErrorTable, AddedRowsDoNotCollideWithTableRows) {
  std::set<std::pair<long, std::string>> seen;
  for (const auto& e : MERQErrorTable::entries()) {
    // insert reports false in second when the pair is already in the set, so the first repeated
    // row is named in the output.
    EXPECT_TRUE(seen.insert({e.code, std::string(e.message)}).second) << e.code << " " << e.message;
  }
  // The self-test failure must have a code that none of the fixed rows uses, so a host can
  // recognise it by number alone.
  for (const auto& [code, message] : kExpectedRows) EXPECT_NE(code, MERQErrorTable::kSelfTestFailed.code);
}

TEST(ErrorTable, ReportSkipsAMissingBlock) {
  MERQErrorTable::kPinEmpty.report(nullptr);  // must not throw
  // Starting from 0 and an empty text shows that the block really ran, since neither value is what
  // the row reports.
  long code = 0;
  std::string message;
  MERQErrorTable::kPinEmpty.report([&](long c, const std::string& m) {
    code = c;
    message = m;
  });
  EXPECT_EQ(code, 50005);
  EXPECT_EQ(message, "PIN码不能为空");
}

// For a success case code and message are fillers; the loop reads them only when success is false.
struct ReplyCase {
  const char* name;
  json reply;
  bool success;
  long code;
  std::string message;
};

// Success needs a numeric zero or exactly the text "0". Otherwise the leading number of a text
// becomes the failure code, so " 77x" gives 77, while a code that yields no number, or zero as in
// "00", becomes 10000. A missing, null, list or object message falls back to "网络错误", but an empty
// text is kept and the number 5 becomes "5".
TEST(ErrorTable, ServiceReplyToFailure) {
  // In nested braces, pairs that start with a text build a JSON object, while {"0"} builds a
  // one-element list; the list and object cases depend on this. The saturated value is the largest
  // 64-bit signed number, so that case needs a 64-bit long.
  const std::vector<ReplyCase> cases = {
      {"text zero", {{"code", "0"}, {"message", "anything"}}, true, 0, ""},
      {"number zero", {{"code", 0}}, true, 0, ""},
      {"whole float zero", {{"code", 0.0}}, true, 0, ""},
      {"zero with padding is not zero", {{"code", "00"}}, false, 10000, "网络错误"},
      {"text that is no number", {{"code", "abc"}}, false, 10000, "网络错误"},
      {"service code as text", {{"code", "206003"}, {"message", "M"}}, false, 206003, "M"},
      {"service code as number", {{"code", 42}, {"message", "M"}}, false, 42, "M"},
      {"leading digits count", {{"code", " 77x"}, {"message", ""}}, false, 77, ""},
      {"negative code", {{"code", "-1"}, {"message", 5}}, false, -1, "5"},
      {"null code", {{"code", nullptr}, {"message", "M"}}, false, 10000, "M"},
      {"null message counts as none", {{"code", "7"}, {"message", nullptr}}, false, 7, "网络错误"},
      {"a list is no code", {{"code", {"0"}}, {"message", "M"}}, false, 10000, "M"},
      {"an object is no code", {{"code", {{"0", 0}}}}, false, 10000, "网络错误"},
      {"a list is no message", {{"code", "7"}, {"message", {"m"}}}, false, 7, "网络错误"},
      {"an object is no message", {{"code", "7"}, {"message", {{"m", 1}}}}, false, 7, "网络错误"},
      {"no code, no message", json::object(), false, 10000, "网络错误"},
      {"a list is no reply", json::array({1, 2}), false, 10000, "网络错误"},
      {"a text is no reply", "0", false, 10000, "网络错误"},
      {"huge code saturates", {{"code", "99999999999999999999"}}, false, 9223372036854775807L, "网络错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MERQErrorTable::isSuccessReply(c.reply), c.success);
    // A success reply has no failure to compare, so the remaining checks apply to refused replies
    // only.
    if (c.success) continue;
    Error e = MERQErrorTable::failureFromReply(c.reply);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(ErrorTable, FallbackMessagesOfTheComparisonAndTheSmsScreen) {
  const json noMessage = {{"code", "5"}};
  const json emptyMessage = {{"code", "5"}, {"message", ""}};
  // The second argument replaces the default "网络错误" as the text used when the reply brings no
  // message.
  EXPECT_EQ(MERQErrorTable::failureFromReply(noMessage, MERQErrorTable::kIdentityCompareFallbackMessage).message,
            "身份核实失败");
  // The comparison keeps an empty message; the SMS screen replaces it.
  EXPECT_EQ(MERQErrorTable::failureFromReply(emptyMessage, MERQErrorTable::kIdentityCompareFallbackMessage).message,
            "");
  // The third argument makes an empty message count as missing. Without it the empty text would
  // reach the user, as in the comparison case above.
  EXPECT_EQ(MERQErrorTable::failureFromReply(emptyMessage, MERQErrorTable::kSmsScreenFallbackMessage, true).message,
            "服务器异常");
}

TEST(ErrorTable, IssuanceTimeOutBecomes1002WithOneLogText) {
  // A 1001 sent by the service and a timeout of the transport take the same path. Both turn into
  // 1002, and the reply's own text, such as "x", is dropped.
  for (const json& reply : {json{{"code", "1001"}, {"message", "x"}},
                            MERQErrorTable::transportFailureReply(MERQErrorTable::TransportFailure::TimedOut)}) {
    auto f = MERQErrorTable::failureFromIssuanceReply(reply);
    EXPECT_TRUE(f.timedOut);
    EXPECT_EQ(f.error.code, 1002);
    EXPECT_EQ(f.error.message, "证书生成超时");
    EXPECT_EQ(f.logText, "1002-证书生成超时");
  }
  // Any other failure code keeps its own code and message. Here 1003 with "m" comes back
  // unchanged, and the empty log text marks that there is no timeout to record.
  auto other = MERQErrorTable::failureFromIssuanceReply({{"code", "1003"}, {"message", "m"}});
  EXPECT_FALSE(other.timedOut);
  EXPECT_EQ(other.error.code, 1003);
  EXPECT_EQ(other.error.message, "m");
  EXPECT_TRUE(other.logText.empty());
}

TEST(ErrorTable, TransportFailuresWithTheirAlertTitles) {
  using K = MERQErrorTable::TransportFailure;
  // The title is held apart from the message because they can differ: for NoConnection the alert
  // says to connect first, while the failure carries the text of the 1003 row.
  struct Case {
    K kind;
    long code;
    std::string message;
    std::string title;
  };
  const std::vector<Case> cases = {
      {K::TimedOut, 1001, "请求超时，请检查网络设置", "请求超时，请检查网络设置"},
      {K::NoConnection, 1003, "网络异常,请检查网络设置", "网络未连接, 请连接后重试"},
      {K::NoReplyData, 10000, "网络异常，请检查网络设置", "网络异常，请检查网络设置"},
      {K::NotJSON, 20001, "网络异常，请检查网络设置", "网络异常，请检查网络设置"},
  };
  for (const auto& c : cases) {
    auto m = MERQErrorTable::transportFailure(c.kind);
    EXPECT_EQ(m.failure.code, c.code);
    EXPECT_EQ(std::string(m.failure.message), c.message);
    EXPECT_EQ(std::string(m.alertTitle), c.title);
    // The endpoints read the failure dictionary by the same rules as a service reply.
    Error e = MERQErrorTable::failureFromReply(MERQErrorTable::transportFailureReply(c.kind));
    // Turning the transport failure into a reply and reading it back must give the same code and
    // message, so callers need only one way of handling failures.
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(ErrorTable, LivenessCodesAndErrorLogTexts) {
  Error cancelled = MERQErrorTable::fromLivenessFailure(22001, "用户取消活体检测");
  EXPECT_EQ(cancelled.code, 80003);
  EXPECT_EQ(cancelled.message, "用户取消活体检测");
  Error refused = MERQErrorTable::fromLivenessFailure(22003, "用户拒绝授权");
  EXPECT_EQ(refused.code, 10003);
  EXPECT_EQ(refused.message, "用户拒绝授权");
  // Codes 22001 and 22003 are translated to 80003 and 10003; a code without a translation, such as
  // 12, passes through.
  EXPECT_EQ(MERQErrorTable::fromLivenessFailure(12, "x").code, 12);

  // A log text is the code, a hyphen and a log reason. The reason is not always the host's
  // message: 40002 logs "签署Hash异常" while its table row says "协议Hash签署异常".
  EXPECT_EQ(MERQErrorTable::errorLogText(50003, MERQErrorTable::kLogReasonWrongPin), "50003-PIN码错误");
  EXPECT_EQ(MERQErrorTable::errorLogText(40002, MERQErrorTable::kLogReasonSignHash), "40002-签署Hash异常");
  EXPECT_EQ(MERQErrorTable::errorLogText(40003, MERQErrorTable::kLogReasonResetFailed), "40003-证书重置失败");
}

}  // namespace
}  // namespace mvs
