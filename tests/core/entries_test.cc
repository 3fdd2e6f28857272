// The settings manager's entries: what each records first, its own checks (byte-exact), what
// it starts with which arguments, the voucher family's reply mapping, the HUD of the
// certificate lookup, the PIN change and reset cache clearing, and the signing entries.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/MERQCashePinManager.h"
#include "core_ports_env.h"
#include "platform/base64.h"
#include "platform/once.h"

namespace mvs {
namespace {

using test::CorePortsEnv;
using test::HostLog;
using test::PortCall;

// Drives the settings manager's entries against scripted operations, service and screens, and
// checks what goes out to them and what comes back to the host. A test builds a CorePortsEnv,
// calls an entry with blocks from a HostLog, then picks up the recorded PortCall and answers it by
// hand, so every reply comes at a chosen moment. The scripted ports keep arguments and call state,
// which shows what was recorded before an operation started. RepeatedCalls gathers second ends
// where a test provokes them, and certWith supplies certificates with just the two identifiers
// that matter.
Certfile certWith(const std::string& uuid, const std::string& certID) {
  Certfile c;
  c.uuid = uuid;
  c.certID = certID;
  return c;
}

TEST(Entries, OwnChecksReportAtOnceAndStartNothing) {
  struct Case {
    const char* name;
    // The PIN entry setting for the row. Some entries refuse only while it is off, so their rows
    // turn it off and the others leave it on, to keep that refusal out of the way.
    bool isPin;
    std::function<void(MERQSignManager&, HostLog&)> call;
    std::string event;
    std::string recorded;  // voucherId afterwards
  };
  const Certfile cert = certWith("u", "c");
  // The last column shows the order of steps. "before" means the entry refused without touching
  // the recorded voucher. changePin, resetPin and caLoginWithLoginInfo record first and check
  // afterwards, so they leave "V2", "V3" or, for an empty or absent identifier, "". createSM2Cert
  // checks the PIN setting before recording, so "V4" does not appear. When both arguments of
  // appendPhoneNo are empty, the missing voucher is the one reported.
  const std::vector<Case> cases = {
      {"SM2EncryptWithCert", true,
       [](auto& m, auto& h) { m.SM2EncryptWithCert(std::nullopt, "d", true, h.text(), h.failure()); },
       "failure:-1:请传入证书信息", "before"},
      {"SM2Decrypt", true,
       [](auto& m, auto& h) { m.SM2Decrypt(std::nullopt, "d", true, true, h.text(), h.failure()); },
       "failure:-1:请传入证书信息", "before"},
      {"SM2DoubleCertDecrypt", true,
       [](auto& m, auto& h) { m.SM2DoubleCertDecrypt(std::nullopt, "d", true, true, h.text(), h.failure()); },
       "failure:-1:请传入证书信息", "before"},
      {"caLogin no voucher", true,
       [](auto& m, auto& h) {
         // The login info has no voucherId key, which is treated like an empty identifier and
         // recorded as such.
         m.caLoginWithLoginInfo({{"qrcodeResult", "q"}}, [&h](const CaloginModel&) { h.events.push_back("ok"); },
                                h.failure());
       },
       "failure:10002:凭证ID 不能为空", ""},
      {"changePin empty", true, [](auto& m, auto& h) { m.changePin("", h.text(), h.failure()); },
       "failure:10002:凭证ID 不能为空", ""},
      {"changePin PIN entry off", false, [](auto& m, auto& h) { m.changePin("V2", h.text(), h.failure()); },
       "failure:50001:不支持修改PIN码", "V2"},
      {"resetPin empty", true, [](auto& m, auto& h) { m.resetPin("", h.text(), h.failure()); },
       "failure:10002:凭证ID 不能为空", ""},
      {"resetPin PIN entry off", false, [](auto& m, auto& h) { m.resetPin("V3", h.text(), h.failure()); },
       "failure:50002:不支持重置PIN码", "V3"},
      {"getVoucherId", true, [](auto& m, auto& h) { m.getVoucherId("", "138", h.text(), h.failure()); },
       "failure:-1:唯一业务ID不能为空", "before"},
      {"getVoucherIdWithPhoneNo", true, [](auto& m, auto& h) { m.getVoucherIdWithPhoneNo("", h.text(), h.failure()); },
       "failure:-1:手机号不能为空", "before"},
      {"getOrgVoucherId", true, [](auto& m, auto& h) { m.getOrgVoucherId("", "biz", h.text(), h.failure()); },
       "failure:-1:手机号不能为空", "before"},
      {"appendPhoneNo both empty", true, [](auto& m, auto& h) { m.appendPhoneNo("", "", h.text(), h.failure()); },
       "failure:10002:凭证号不能为空", "before"},
      {"appendPhoneNo no number", true, [](auto& m, auto& h) { m.appendPhoneNo("", "V", h.text(), h.failure()); },
       "failure:10000:手机号码不能为空", "before"},
      {"ocrIdentityForPicture", true,
       [](auto& m, auto& h) {
         m.ocrIdentityForPicture("", [&h](const MERQUserInfo&) { h.events.push_back("ok"); }, h.failure());
       },
       "failure:-1:唯一业务ID不能为空", "before"},
      {"SM2SignHash no cert", true,
       [](auto& m, auto& h) { m.SM2SignHash(std::nullopt, "aGFzaA==", true, true, h.text(), h.failure()); },
       "failure:10002:证书信息不能为空", "before"},
      {"SM2SignHash no hash", true,
       [cert](auto& m, auto& h) { m.SM2SignHash(cert, "", true, true, h.text(), h.failure()); },
       "failure:10002:originHash不能为空", "before"},
      {"createSM2Cert PIN entry off", false,
       [](auto& m, auto& h) { m.createSM2Cert("V4", true, h.text(), h.failure()); },
       "failure:50001:未开启PIN码，不支持SM2证书操作", "before"},
      {"SM2SignHash PIN entry off", false,
       [cert](auto& m, auto& h) { m.SM2SignHash(cert, "aGFzaA==", true, true, h.text(), h.failure()); },
       "failure:50001:未开启PIN码，不支持SM2证书操作", "before"},
  };
  for (const auto& c : cases) {
    // A fresh environment for each row keeps recorded calls and the voucher from leaking into the
    // next.
    CorePortsEnv e;
    e.m().setIsPin(c.isPin);
    // A marker value that tells an entry that left the voucher alone from one that overwrote it
    // with empty text.
    e.m().setVoucherId("before");
    HostLog h;
    c.call(e.m(), h);
    // Nothing has been answered or advanced by now, so the refusal arrives during the call itself,
    // once and with the exact code and text.
    EXPECT_EQ(h.events, std::vector<std::string>{c.event}) << c.name;
    EXPECT_EQ(e.m().voucherId(), c.recorded) << c.name;
    EXPECT_TRUE(e.ops->calls.empty()) << c.name;
    EXPECT_TRUE(e.service->calls.empty()) << c.name;
    EXPECT_TRUE(e.screens->calls.empty()) << c.name;
  }
}

TEST(Entries, RecordAndStartTheirOperation) {
  struct Case {
    const char* name;
    std::function<void(MERQSignManager&, HostLog&)> call;
    std::string op;
    nlohmann::json args;
    nlohmann::json state;  // the call state the operation sees (fields given only)
  };
  const Certfile cert = certWith("u-9", "c-9");
  // Arguments and state are kept apart: the certificate entries pass the voucher as an argument
  // and record it too, while signing, requestAuth and the PIN entries only record it and leave the
  // operation to read it from the manager. The encrypt and decrypt entries take a certificate and
  // keep the earlier voucher, hence "before" in their rows.
  const std::vector<Case> cases = {
      {"createRSACert", [](auto& m, auto& h) { m.createRSACert("V1", false, h.text(), h.failure()); },
       "applyCertOperation", {{"voucherId", "V1"}, {"checkPinProtocol", "0"}, {"isProgressbar", false}},
       {{"voucherId", "V1"}}},
      {"createSM2Cert", [](auto& m, auto& h) { m.createSM2Cert("V2", true, h.text(), h.failure()); },
       "applySM2DoubleCertOperation", {{"voucherId", "V2"}, {"isProgressbar", true}}, {{"voucherId", "V2"}}},
      {"createSM2OrgCert", [](auto& m, auto& h) { m.createSM2OrgCert("V3", false, h.text(), h.failure()); },
       "applySM2OrgDoubleCertOperation", {{"voucherId", "V3"}, {"isProgressbar", false}}, {{"voucherId", "V3"}}},
      {"SM2EncryptWithCert", [cert](auto& m, auto& h) { m.SM2EncryptWithCert(cert, "plain", false, h.text(), h.failure()); },
       "SM2Encrypt", {{"cert", {{"uuid", "u-9"}, {"certID", "c-9"}, {"keyId", ""}}}, {"data", "plain"}, {"isProgressbar", false}},
       {{"voucherId", "before"}}},
      {"SM2Decrypt", [cert](auto& m, auto& h) { m.SM2Decrypt(cert, "ct", true, false, h.text(), h.failure()); },
       "SM2Decrypt",
       {{"cert", {{"uuid", "u-9"}, {"certID", "c-9"}, {"keyId", ""}}}, {"data", "ct"}, {"isProgressbar", true}, {"autoFinish", false}},
       {{"voucherId", "before"}}},
      {"SM2DoubleCertDecrypt asks for the PIN",
       [cert](auto& m, auto& h) { m.SM2DoubleCertDecrypt(cert, "ct", false, true, h.text(), h.failure()); },
       "SM2DoubleCertDecrypt",
       {{"cert", {{"uuid", "u-9"}, {"certID", "c-9"}, {"keyId", ""}}}, {"data", "ct"}, {"certPin", ""},
        {"isProgressbar", false}, {"autoFinish", true}},
       {{"voucherId", "before"}}},
      {"requestAuth", [](auto& m, auto& h) { m.requestAuth("V5", h.text(), h.failure()); }, "chechAuthStatusSuccess",
       nlohmann::json::object(), {{"voucherId", "V5"}}},
      {"caLoginWithLoginInfo without voucherId",
       [](auto& m, auto& h) {
         // voucherId is taken out of the login info and recorded, and the remaining keys go to the
         // operation unchanged, including certType as a number.
         m.caLoginWithLoginInfo({{"voucherId", "V6"}, {"qrcodeResult", "q"}, {"certType", 2}},
                                [&h](const CaloginModel&) { h.events.push_back("ok"); }, h.failure());
       },
       "caLoginMissionWithLoginInfo", {{"qrcodeResult", "q"}, {"certType", 2}}, {{"voucherId", "V6"}}},
      {"changePin", [](auto& m, auto& h) { m.changePin("V7", h.text(), h.failure()); }, "modifyCertPinSuccess",
       nlohmann::json::object(), {{"voucherId", "V7"}}},
      {"resetPin", [](auto& m, auto& h) { m.resetPin("V8", h.text(), h.failure()); }, "reSetCertPinSuccess",
       nlohmann::json::object(), {{"voucherId", "V8"}}},
      {"signFile", [](auto& m, auto& h) { m.signFile("V9", "S9", false, true, h.done(), h.failure()); },
       "signOperation", {{"autoFinish", true}, {"isProgressbar", false}}, {{"voucherId", "V9"}, {"signSerial", "S9"}}},
      {"signFileCashePin", [](auto& m, auto& h) { m.signFileCashePin("V10", "S10", true, h.done(), h.failure()); },
       "cashePinSignOperationWithIsProgressbar", {{"isProgressbar", true}},
       {{"voucherId", "V10"}, {"signSerial", "S10"}}},
      {"signFiles",
       [](auto& m, auto& h) {
         m.signFiles("V11", "S11", true, false, [&h](const ManyFilesSignature&) { h.events.push_back("ok"); },
                     h.failure());
       },
       "signMutipleOperation", {{"autoFinish", false}, {"isProgressbar", true}},
       {{"voucherId", "V11"}, {"signSerial", "S11"}}},
  };
  for (const auto& c : cases) {
    // Set up before the entry is called, because the second failure below counts as a repeated
    // call.
    test::RepeatedCalls repeats;
    CorePortsEnv e;
    e.m().setIsPin(true);
    e.m().setVoucherId("before");
    // The blocks made by HostLog hold a pointer to it, so it has to stay in place for as long as a
    // recorded call may still be answered.
    HostLog h;
    c.call(e.m(), h);
    // Stops this test if nothing was started, since the first recorded call is read next.
    ASSERT_EQ(e.ops->names(), std::vector<std::string>{c.op}) << c.name;
    const PortCall& call = e.ops->calls[0];
    // Compares the whole object, so an extra argument fails as much as a missing one.
    EXPECT_EQ(call.args, c.args) << c.name;
    for (const auto& [k, v] : c.state.items()) EXPECT_EQ(call.state[k], v) << c.name << " " << k;
    // Starting an operation tells the host nothing; its first event comes from the operation's own
    // answer.
    EXPECT_TRUE(h.events.empty()) << c.name;
    // The operation's failure reaches the host unchanged, once.
    call.failure(90001, "服务说");
    // A second end for the same call. It must be dropped and counted once by the handler, not
    // passed on.
    call.failure(90002, "again");
    EXPECT_EQ(h.events, std::vector<std::string>{"failure:90001:服务说"}) << c.name;
    EXPECT_EQ(repeats.names.size(), 1u) << c.name;
  }
}

TEST(Entries, SM2GateOnlyForPersonalApplicationAndSigning) {
  CorePortsEnv e;  // PIN entry off
  const Certfile cert = certWith("u", "c");
  HostLog h;
  // None of these four entries asks for PIN entry to be on, unlike createSM2Cert and SM2SignHash,
  // which refuse in that state.
  e.m().createSM2OrgCert("V", true, h.text(), h.failure());
  e.m().SM2Decrypt(cert, "ct", true, true, h.text(), h.failure());
  e.m().SM2DoubleCertDecrypt(cert, "ct", true, true, h.text(), h.failure());
  e.m().caLoginWithLoginInfo({{"voucherId", "V"}}, [](const CaloginModel&) {}, h.failure());
  // All four are started although none of the earlier ones has ended, so an open call does not
  // block the next.
  EXPECT_EQ(e.ops->names(), (std::vector<std::string>{"applySM2OrgDoubleCertOperation", "SM2Decrypt",
                                                       "SM2DoubleCertDecrypt", "caLoginMissionWithLoginInfo"}));
  EXPECT_TRUE(h.events.empty());
}

TEST(Entries, VoucherReplyMapping) {
  struct Case {
    // Chooses the path of the service's answer, reply or replyFailure. A successful answer can
    // still end as a failure for the host when its content is unusable.
    bool success;
    nlohmann::json reply;
    std::string event;
  };
  // On the failure path a code is taken as a number or as numeric text, so "90001" gives 90001,
  // while "abc", 0 or a reply that is no object falls back to 10000. A missing message becomes the
  // general network text. On the success path only a well-formed, non-empty text counts as a
  // voucher; the other contents end with 10000 and the data error text.
  const std::vector<Case> cases = {
      {false, {{"code", "abc"}}, "failure:10000:网络错误"},
      {false, {{"code", 0}, {"message", "零"}}, "failure:10000:零"},
      {false, {{"code", "90001"}, {"message", "已存在"}}, "failure:90001:已存在"},
      {false, "not an object", "failure:10000:网络错误"},
      {false, {{"code", 1001}, {"message", "请求超时，请检查网络设置"}}, "failure:1001:请求超时，请检查网络设置"},
      {true, {{"code", "0"}, {"content", {{"voucherId", "VID-1"}}}}, "success:VID-1"},
      // A voucher identifier is a text of an identifier's shape: a number or garbage is none.
      {true, {{"code", "0"}, {"content", {{"voucherId", 12345}}}}, "failure:10000:数据返回异常，请重试"},
      {true, {{"code", "0"}, {"content", {{"voucherId", -1}}}}, "failure:10000:数据返回异常，请重试"},
      {true, {{"code", "0"}, {"content", {{"voucherId", 1e308}}}}, "failure:10000:数据返回异常，请重试"},
      {true, {{"code", "0"}, {"content", {{"voucherId", std::string(1 << 20, 'A')}}}},
       "failure:10000:数据返回异常，请重试"},
      {true, {{"code", "0"}, {"content", {{"voucherId", "VID\n1"}}}}, "failure:10000:数据返回异常，请重试"},
      {true, {{"code", "0"}, {"content", nlohmann::json::object()}}, "failure:10000:数据返回异常，请重试"},
      {true, {{"code", "0"}, {"content", {{"voucherId", ""}}}}, "failure:10000:数据返回异常，请重试"},
      {true, {{"code", "0"}, {"content", {{"voucherId", {1, 2}}}}}, "failure:10000:数据返回异常，请重试"},
      {true, {{"code", "0"}, {"content", "text"}}, "failure:10000:数据返回异常，请重试"},
      {true, nlohmann::json::array({1, 2}), "failure:10000:数据返回异常，请重试"},
  };
  for (const auto& c : cases) {
    // Runs each row through both voucher requests, the lookup by phone number and the preparation
    // by business number, as they must map replies alike.
    for (int entry = 0; entry < 2; ++entry) {
      CorePortsEnv e;
      HostLog h;
      if (entry == 0) {
        e.m().getVoucherIdWithPhoneNo("13800000000", h.text(), h.failure());
        auto& call = e.service->last("getVoucherId");
        c.success ? call.reply(c.reply) : call.replyFailure(c.reply);
      } else {
        e.m().getVoucherId("BIZ", std::nullopt, h.text(), h.failure());
        auto& call = e.service->last("prepareBizNo");
        // With no phone number given, the key is left out altogether; an empty number is sent as
        // an empty text instead.
        EXPECT_EQ(call.args, (nlohmann::json{{"bizNo", "BIZ"}}));
        c.success ? call.reply(c.reply) : call.replyFailure(c.reply);
      }
      EXPECT_EQ(h.events, std::vector<std::string>{c.event}) << c.reply.dump() << " entry " << entry;
    }
  }
}

TEST(Entries, VoucherByBusinessNumberAndMobile) {
  const nlohmann::json bound = {{"code", "0"}, {"content", {{"voucherId", "OLD"}}}};
  const nlohmann::json unbound = {{"code", "30001"}, {"message", "未绑定"}};
  const nlohmann::json prepared = {{"code", "0"}, {"content", {{"voucherId", "NEW"}}}};
  // A bound number: 10007 and no second request.
  {
    CorePortsEnv e;
    HostLog h;
    e.m().getVoucherId("BIZ", std::string("138"), h.text(), h.failure());
    // A lookup that succeeds is bad news here: the number already has a voucher, so the entry
    // fails with 10007 and must not prepare another.
    e.service->last("getVoucherId").reply(bound);
    EXPECT_EQ(h.events, std::vector<std::string>{"failure:10007:当前手机号已存在凭证号,请勿重复生成"});
    EXPECT_EQ(e.service->names(), std::vector<std::string>{"getVoucherId"});
  }
  // Not bound: prepared with the number.
  {
    CorePortsEnv e;
    HostLog h;
    e.m().getVoucherId("BIZ", std::string("138"), h.text(), h.failure());
    // This failure is the expected way forward. It is not shown to the host but leads to the
    // second request.
    e.service->last("getVoucherId").replyFailure(unbound);
    auto& prepare = e.service->last("prepareBizNo");
    EXPECT_EQ(prepare.args, (nlohmann::json{{"bizNo", "BIZ"}, {"phoneNo", "138"}}));
    prepare.reply(prepared);
    EXPECT_EQ(h.events, std::vector<std::string>{"success:NEW"});
  }
  // An empty number: the lookup fails locally, then the identifier is prepared with it.
  {
    CorePortsEnv e;
    HostLog h;
    // An empty optional skips the lookup, but an empty text does not: the lookup is tried and
    // fails before reaching the service, so prepareBizNo is the only request seen.
    e.m().getVoucherId("BIZ", std::string(""), h.text(), h.failure());
    EXPECT_EQ(e.service->names(), std::vector<std::string>{"prepareBizNo"});
    EXPECT_EQ(e.service->calls[0].args, (nlohmann::json{{"bizNo", "BIZ"}, {"phoneNo", ""}}));
    // Only the failure of the second request reaches the host. "1" becomes the number 1, and the
    // missing message is replaced by the network text.
    e.service->calls[0].replyFailure({{"code", "1"}});
    EXPECT_EQ(h.events, std::vector<std::string>{"failure:1:网络错误"});
  }
}

TEST(Entries, BindingOrganisationAndOcr) {
  {
    CorePortsEnv e;
    HostLog h;
    e.m().appendPhoneNo("138", "V", h.text(), h.failure());
    auto& call = e.service->last("appendPhoneNo");
    EXPECT_EQ(call.args, (nlohmann::json{{"phoneNo", "138"}, {"voucherId", "V"}}));
    // The content of the answer is ignored, and the host gets a fixed confirmation text.
    call.reply({{"code", "0"}, {"content", "anything"}});
    EXPECT_EQ(h.events, std::vector<std::string>{"success:绑定手机号与凭证号成功"});
  }
  {
    CorePortsEnv e;
    HostLog h;
    e.m().getOrgVoucherId("138", "BIZ", h.text(), h.failure());
    auto& call = e.service->last("getOrgVoucherId");
    EXPECT_EQ(call.args, (nlohmann::json{{"bizNo", "BIZ"}, {"phoneNo", "138"}}));
    call.text("ORG-1");
    EXPECT_EQ(h.events, std::vector<std::string>{"success:ORG-1"});
  }
  // A service port that answers with no identifier gives the host nothing to use.
  {
    CorePortsEnv e;
    HostLog h;
    e.m().getOrgVoucherId("138", "BIZ", h.text(), h.failure());
    // The port reports success with empty text, which the entry turns into a failure so that the
    // host does not take it for an identifier.
    e.service->last("getOrgVoucherId").text("");
    EXPECT_EQ(h.events, std::vector<std::string>{"failure:10000:数据返回异常，请重试"});
  }
  {
    CorePortsEnv e;
    HostLog h;
    // Gives the manager an older voucher, so the check below proves that the prepared one replaces
    // it.
    e.m().setVoucherId("before");
    e.m().ocrIdentityForPicture("BIZ", [&h](const MERQUserInfo& u) { h.events.push_back("success:" + u.name); },
                                h.failure());
    // Recognition needs two steps: the business number is first exchanged for a voucher, which is
    // recorded and then handed to OCR. The numeric code 0 is used here, where other rows have the
    // text "0".
    e.service->last("prepareBizNo").reply({{"code", 0}, {"content", {{"voucherId", "VID"}}}});
    EXPECT_EQ(e.m().voucherId(), "VID");
    auto& ocr = e.ops->last("OCR");
    EXPECT_EQ(ocr.args, (nlohmann::json{{"voucherId", "VID"}}));
    MERQUserInfo u;
    u.name = "张三";
    ocr.userInfo(u);
    EXPECT_EQ(h.events, std::vector<std::string>{"success:张三"});
  }
  {
    CorePortsEnv e;
    HostLog h;
    e.m().ocrIdentityForPicture("BIZ", [](const MERQUserInfo&) {}, h.failure());
    e.service->last("prepareBizNo").replyFailure({{"code", "500"}, {"message", "m"}});
    EXPECT_EQ(h.events, std::vector<std::string>{"failure:500:m"});
    // A failed first step ends the call, so recognition is not started without a voucher.
    EXPECT_EQ(e.ops->count("OCR"), 0u);
  }
  {
    CorePortsEnv e;
    HostLog h;
    e.m().ocrIdentityForPictureWithNoPartner("UID", [](const MERQUserInfo&) {}, h.failure());
    // Without a partner the identifier goes straight to the screens, with no voucher request
    // before it.
    auto& call = e.screens->last("presentOCRNoPartner");
    EXPECT_EQ(call.args, (nlohmann::json{{"uniqueID", "UID"}}));
    // A failed portrait side is reported while the screen stays open; back ends the call.
    call.failure(10000, "请上传正确的身份证人像面");
    call.failure(10003, "取消成功");
    EXPECT_EQ(h.events, (std::vector<std::string>{"failure:10000:请上传正确的身份证人像面", "failure:10003:取消成功"}));
  }
  // Called on the class, without a manager. Empty arguments are answered with -1.
  EXPECT_EQ(MERQSignManager::openPdf("", ""), -1);
}

TEST(Entries, CertInfoHudAroundTheLookup) {
  for (bool isProgressbar : {true, false}) {
    for (bool succeeds : {true, false}) {
      CorePortsEnv e;
      // Drops the events from setting up the root controller, so that only those of the lookup are
      // seen.
      e.bed.host->clearEvents();
      std::vector<std::string> seen;
      // Moves pending UI events into the list before adding the block's own entry, which merges
      // two sources into one order. Clearing afterwards keeps an event from being listed twice.
      auto note = [&](const std::string& what) {
        for (const auto& ev : e.bed.host->events()) seen.push_back(ui::uiEventKindName(ev.kind));
        e.bed.host->clearEvents();
        seen.push_back(what);
      };
      e.m().getCertInfo(
          "V", 2, isProgressbar, [&](const Certfile& c) { note("block:" + c.uuid); },
          [&](long code, const std::string&) { note("block:" + std::to_string(code)); });
      EXPECT_EQ(e.m().voucherId(), "V");
      auto& call = e.ops->last("getCertDetailWithCertType");
      EXPECT_EQ(call.args, (nlohmann::json{{"certType", 2}}));
      succeeds ? call.certfile(certWith("U", "C")) : call.failure(40001, "暂无可用证书");
      const std::string block = succeeds ? "block:U" : "block:40001";
      if (isProgressbar) {
        // The HUD is already hidden when the host's block runs, on success and on failure alike,
        // so whatever the host shows next does not compete with it.
        EXPECT_EQ(seen, (std::vector<std::string>{"hud-shown", "hud-hidden", block}));
      } else {
        EXPECT_EQ(seen, std::vector<std::string>{block});
      }
    }
  }
}

TEST(Entries, PinChangeAndResetSuccessForgetTheRememberedPin) {
  // Both entries have to clear the same two places, the PIN at hand and the one stored for the
  // voucher.
  for (bool reset : {false, true}) {
    CorePortsEnv e;
    e.m().setIsPin(true);
    MERQCashePinManager cache(e.m());
    e.m().setCashePinManager(&cache);
    // 3600000 ms puts the given time an hour after the start of the test.
    cache.storeVoucherPin("V", "112233", test::kTestStartMillis + 3600000);
    cache.setCashePin("112233");
    // Taken inside the success block, because the order is the point: the PIN at hand is cleared
    // before the host is told, and the voucher's entry only afterwards. Looking at the cache after
    // the call could not tell these moments apart.
    bool cashePinGoneFirst = false;
    bool voucherStillThenAtSuccess = false;
    std::vector<std::string> events;
    auto success = [&](const std::string& text) {
      cashePinGoneFirst = cache.cashePin().empty();
      voucherStillThenAtSuccess = cache.containsVoucher("V");
      events.push_back(text);
    };
    if (reset) {
      // No failure block is given, which the entry has to accept when the operation succeeds.
      e.m().resetPin("V", success, nullptr);
      e.ops->last("reSetCertPinSuccess").text("重置PIN码成功");
    } else {
      e.m().changePin("V", success, nullptr);
      e.ops->last("modifyCertPinSuccess").text("PIN码修改成功");
    }
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(cashePinGoneFirst);
    EXPECT_TRUE(voucherStillThenAtSuccess);
    // By the time the operation's answer has been handled, the stored PIN is gone too, so the old
    // one cannot be used for the changed certificate.
    EXPECT_FALSE(cache.pinForVoucher("V").has_value());
  }
}

TEST(Entries, SigningWithPinEntryOffUsesTheKeyPasswordAtOnce) {
  CorePortsEnv e;
  // With PIN entry off there is nobody to ask, so this password has to arrive as the PIN of the
  // signing operation.
  e.m().setKeyPassword("KeyPassword0123456789");
  HostLog h;
  e.m().signHash("V", "aGFzaA==", true, true, h.text(), h.failure());
  // An empty list is not refused here: the operation starts and sees an empty array in the call
  // state.
  e.m().signHashs("V", {}, false, true, [](const auto&) {}, h.failure());
  EXPECT_EQ(e.ops->names(), (std::vector<std::string>{"signOperationWithPin", "SignMutipleOperationWithPin"}));
  EXPECT_EQ(e.ops->calls[0].args, (nlohmann::json{{"pin", "KeyPassword0123456789"}, {"isProgressbar", true}}));
  // The hash travels through the recorded state and not through the arguments, which hold only the
  // PIN and the progress flag.
  EXPECT_EQ(e.ops->calls[0].state["originHash"], "aGFzaA==");
  EXPECT_EQ(e.ops->calls[1].state["originHashs"], nlohmann::json::array());
  // No PIN screen is opened on this path.
  EXPECT_TRUE(e.screens->calls.empty());
}

TEST(Entries, RsaSigningLookupFailureEndsTheCall) {
  CorePortsEnv e;
  e.m().setIsPin(true);
  HostLog h;
  // The entry does not check the empty voucher itself. With PIN entry on it first looks up the
  // certificate, and the refusal comes from that operation.
  e.m().signHash("", "aGFzaA==", true, true, h.text(), h.failure());
  e.ops->last("getCertDetailWithCertType").failure(10002, "凭证ID 不能为空");
  EXPECT_EQ(h.events, std::vector<std::string>{"failure:10002:凭证ID 不能为空"});
  // The PIN screen comes after the certificate lookup, so a failed lookup must end the call before
  // the user is asked for anything.
  EXPECT_TRUE(e.screens->calls.empty());
}

TEST(Entries, SM2SignHashHandsTheOperationTheTextEncodedOnceMore) {
  CorePortsEnv e;
  e.m().setIsPin(true);
  // Includes a zero byte and bytes above 0x7f, so handling the hash as plain text would damage it.
  const Bytes hash = {0x00, 0xff, 0x10, 0x80, 0x7f};
  const std::string text = platform::base64Encode(hash);
  HostLog h;
  e.m().SM2SignHash(certWith("U", "C"), text, true, false, h.text(), h.failure());
  auto& call = e.ops->last("SM2SignOperationWithoriginHash");
  // The bytes encode to "AP8QgH8=", and that text is encoded again before it is handed over. One
  // decoding therefore gives back the text and a second one the five bytes; an entry that passed
  // the text on as it came would fail the first comparison.
  const auto once = platform::base64Decode(call.args["originHash"].get<std::string>());
  ASSERT_TRUE(once);
  EXPECT_EQ(std::string(once->begin(), once->end()), text);
  EXPECT_EQ(platform::base64Decode(std::string(once->begin(), once->end())), hash);
  EXPECT_EQ(call.args["cert"]["uuid"], "U");
  // The operation's empty-PIN report is a notice; the end comes once after it.
  test::RepeatedCalls repeats;
  // Code 50005 does not close the call, so the signature that follows still gets through. The
  // 50003 after it comes too late and is dropped.
  call.failure(50005, "PIN码不能为空");
  call.text("p7");
  call.failure(50003, "请重试");
  EXPECT_EQ(h.events, (std::vector<std::string>{"failure:50005:PIN码不能为空", "success:p7"}));
}

TEST(Entries, SignHashesOfTexts) {
  // The empty list matters because the request is made all the same, with an empty array of
  // hashes.
  for (const std::vector<std::string>& files : {std::vector<std::string>{}, std::vector<std::string>{"甲", "b"}}) {
    CorePortsEnv e;
    e.m().setVoucherId("KEEP");
    std::vector<std::string> got;
    HostLog h;
    e.m().getSignHashWithFiles(files, [&](const std::vector<std::string>& packs) { got = packs; }, h.failure());
    ASSERT_EQ(e.service->names(), std::vector<std::string>{"getSignHashDatas"});
    nlohmann::json expected = nlohmann::json::array();
    // Each text goes out as the base64 of its bytes, in the given order: "甲" is three bytes in
    // UTF-8 and becomes "55Sy", and "b" becomes "Yg==".
    for (const auto& f : files) expected.push_back(platform::base64Encode(f));
    EXPECT_EQ(e.service->calls[0].args, (nlohmann::json{{"hashes", expected}, {"signNo", ""}}));
    // Two results come back in both rounds, even for the empty list: the host gets one pack per
    // result, in the service's order, with no comparison against the number of texts.
    std::vector<MERQOriginHashModel> results(2);
    results[0].asn1Pack = "P1";
    results[1].asn1Pack = "P2";
    e.service->calls[0].hashes(results);
    EXPECT_EQ(got, (std::vector<std::string>{"P1", "P2"}));
    // Hashing belongs to no voucher, so the recorded one has to survive the call.
    EXPECT_EQ(e.m().voucherId(), "KEEP");
  }
}

// The identity screens stay open after a portrait side fails and report it each time; only what
// follows ends the call, once.
TEST(Entries, PortraitFailuresAreNoticesBeforeTheOneEnd) {
  struct Case {
    const char* entry;
    // Starts the entry, brings it to the point where the portrait can fail, and returns the
    // recorded call. The lambdas spell out the reference return type, since a deduced one would be
    // a copy.
    std::function<PortCall&(CorePortsEnv&, HostLog&)> start;
    // The code that counts as a notice differs by entry: -100001 for requestAuth and 10000 for the
    // two OCR entries.
    long code;
  };
  const std::vector<Case> cases = {
      {"requestAuth",
       [](CorePortsEnv& e, HostLog& h) -> PortCall& {
         e.m().requestAuth("V", h.text(), h.failure());
         return e.ops->last("chechAuthStatusSuccess");
       },
       -100001},
      {"ocrIdentityForPicture",
       [](CorePortsEnv& e, HostLog& h) -> PortCall& {
         e.m().ocrIdentityForPicture("BIZ", [](const MERQUserInfo&) {}, h.failure());
         // The OCR call exists only after this answer has supplied a voucher.
         e.service->last("prepareBizNo").reply({{"code", 0}, {"content", {{"voucherId", "VID"}}}});
         return e.ops->last("OCR");
       },
       10000},
      {"ocrIdentityForPictureWithNoPartner",
       [](CorePortsEnv& e, HostLog& h) -> PortCall& {
         e.m().ocrIdentityForPictureWithNoPartner("UID", [](const MERQUserInfo&) {}, h.failure());
         return e.screens->last("presentOCRNoPartner");
       },
       10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    test::RepeatedCalls repeats;
    CorePortsEnv e;
    HostLog h;
    auto& call = c.start(e, h);
    // The same notice is sent twice to show that it is neither merged nor taken for an end. The
    // first 10003 then ends the call, and the second is one end too many.
    call.failure(c.code, "请上传正确的身份证人像面");
    call.failure(c.code, "请上传正确的身份证人像面");
    call.failure(10003, "取消成功");
    call.failure(10003, "取消成功");
    const std::string notice = "failure:" + std::to_string(c.code) + ":请上传正确的身份证人像面";
    EXPECT_EQ(h.events, (std::vector<std::string>{notice, notice, "failure:10003:取消成功"}));
    // Exactly one repeat, under the entry's own name. Had the notices been counted as ends, there
    // would be more.
    EXPECT_EQ(repeats.names, std::vector<std::string>{c.entry});
  }
}

TEST(Entries, ASecondEndNeverReachesTheHost) {
  // Declared before the environment, so it is destroyed after it and the handler stays in place
  // for the whole life of the manager.
  test::RepeatedCalls repeats;
  CorePortsEnv e;
  HostLog h;
  e.m().requestAuth("V", h.text(), h.failure());
  auto& call = e.ops->last("chechAuthStatusSuccess");
  call.text("身份已验证，不需要重复进行");
  // After a success both kinds of late answer are dropped, a failure and another success, and each
  // is reported under the entry's name, hence two names below.
  call.failure(1, "late");
  call.text("again");
  EXPECT_EQ(h.events, std::vector<std::string>{"success:身份已验证，不需要重复进行"});
  EXPECT_EQ(repeats.names, (std::vector<std::string>{"requestAuth", "requestAuth"}));
}

}  // namespace
}  // namespace mvs
