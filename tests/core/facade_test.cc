// The host facade: every host method and old name reaches its entry with the host's arguments
// and its fixed ones; the settings it keeps and passes on; routing by certificate type; the
// start call's message-only failure; the value cache; the test-only record removal.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "core/MERQCertRecordStore.h"
#include "core/SignManager.h"
#include "core_ports_env.h"
#include "platform/atomic_file_internal.h"

namespace mvs {
namespace {

using test::CorePortsEnv;
using test::HostLog;
using test::PortCall;

// The base is built before the members, so m() is ready when facade is initialised with it. Facade
// and test then share one manager, which lets a test set a value on either side and read it on the
// other. Every test or table row builds its own Facade, so settings and recorded calls do not
// carry over.
struct Facade : CorePortsEnv {
  SignManager facade{m()};
  HostLog h;
};

// Only uuid and certID are filled in; the remaining fields keep their defaults, which is why the
// expected arguments below show an empty keyId.
Certfile certWith(const std::string& uuid) {
  Certfile c;
  c.uuid = uuid;
  c.certID = "CID";
  return c;
}

// Each row makes one host call and compares the first port call it causes with the expected name,
// arguments and manager state. The ports give no answer here, so the rows cover only the way in;
// what follows an answer is tested further down.
TEST(Facade, EveryHostMethodAndOldNameReachesItsEntry) {
  struct Case {
    const char* method;
    std::function<void(SignManager&, HostLog&)> call;
    std::string port;  // "ops" or "service"
    std::string name;
    nlohmann::json args;
    // Holds only the manager values that matter for the row. Values not listed are not compared,
    // unlike args, which must match as a whole.
    nlohmann::json state;
  };
  const Certfile cert = certWith("U");
  const nlohmann::json certArgs = {{"uuid", "U"}, {"certID", "CID"}, {"keyId", ""}};
  // Each maker takes the log and returns a success block of the type its host method expects. The
  // block refers to the caller's log, not to a copy, so the log must outlive it; in the loop below
  // both belong to the same Facade.
  auto login = [](HostLog& h) { return [&h](const CaloginModel&) { h.events.push_back("ok"); }; };
  auto many = [](HostLog& h) { return [&h](const ManyFilesSignature&) { h.events.push_back("ok"); }; };
  auto list = [](HostLog& h) {
    return [&h](const std::vector<std::map<std::string, std::string>>&) { h.events.push_back("ok"); };
  };
  auto certBlock = [](HostLog& h) { return [&h](const Certfile&) { h.events.push_back("ok"); }; };
  // A call without arguments is written as json::object(), because empty braces give a JSON null,
  // which is not equal to an empty object. For state, empty braces are fine: looping over null
  // checks nothing. Several methods share an entry, so the fixed arguments tell them apart:
  // creatCert always asks for a progress bar, while the old createCert passes the host's choice
  // on.
  const std::vector<Case> cases = {
      {"createCert type 1", [](auto& f, auto& h) { f.createCert("V", 1, false, h.text(), h.failure()); }, "ops",
       "applyCertOperation", {{"voucherId", "V"}, {"checkPinProtocol", "0"}, {"isProgressbar", false}},
       {{"voucherId", "V"}}},
      {"createCert type 2", [](auto& f, auto& h) { f.createCert("V", 2, true, h.text(), h.failure()); }, "ops",
       "applySM2DoubleCertOperation", {{"voucherId", "V"}, {"isProgressbar", true}}, {{"voucherId", "V"}}},
      {"SM2EncryptWithCert", [cert](auto& f, auto& h) { f.SM2EncryptWithCert(cert, "d", true, h.text(), h.failure()); },
       "ops", "SM2Encrypt", {{"cert", certArgs}, {"data", "d"}, {"isProgressbar", true}}, {}},
      {"SM2Decrypt", [cert](auto& f, auto& h) { f.SM2Decrypt(cert, "c", false, true, h.text(), h.failure()); }, "ops",
       "SM2Decrypt", {{"cert", certArgs}, {"data", "c"}, {"isProgressbar", false}, {"autoFinish", true}}, {}},
      {"changePin", [](auto& f, auto& h) { f.changePin("V", h.text(), h.failure()); }, "ops", "modifyCertPinSuccess",
       nlohmann::json::object(), {{"voucherId", "V"}}},
      {"resetPin", [](auto& f, auto& h) { f.resetPin("V", h.text(), h.failure()); }, "ops", "reSetCertPinSuccess",
       nlohmann::json::object(), {{"voucherId", "V"}}},
      {"getCertInfo", [certBlock](auto& f, auto& h) { f.getCertInfo("V", 2, false, certBlock(h), h.failure()); },
       "ops", "getCertDetailWithCertType", {{"certType", 2}}, {{"voucherId", "V"}}},
      {"requestAuth", [](auto& f, auto& h) { f.requestAuth("V", h.text(), h.failure()); }, "ops",
       "chechAuthStatusSuccess", nlohmann::json::object(), {{"voucherId", "V"}}},
      {"caLoginWithLoginInfo",
       [login](auto& f, auto& h) {
         // The voucher ID goes into the manager's state and only the remaining key travels as an
         // argument. Keys the host leaves out are not filled in here, whereas the old caLogin
         // names below pass all four.
         f.caLoginWithLoginInfo({{"voucherId", "V"}, {"qrcodeResult", "Q"}}, login(h), h.failure());
       },
       "ops", "caLoginMissionWithLoginInfo", {{"qrcodeResult", "Q"}}, {{"voucherId", "V"}}},
      {"signFile", [](auto& f, auto& h) { f.signFile("V", "S", false, true, h.done(), h.failure()); }, "ops",
       "signOperation", {{"autoFinish", true}, {"isProgressbar", false}}, {{"voucherId", "V"}, {"signSerial", "S"}}},
      {"signFileCachePin", [](auto& f, auto& h) { f.signFileCachePin("V", "S", false, h.done(), h.failure()); }, "ops",
       "cashePinSignOperationWithIsProgressbar", {{"isProgressbar", false}}, {{"voucherId", "V"}, {"signSerial", "S"}}},
      {"signFiles", [many](auto& f, auto& h) { f.signFiles("V", "S", true, true, many(h), h.failure()); }, "ops",
       "signMutipleOperation", {{"autoFinish", true}, {"isProgressbar", true}}, {{"voucherId", "V"}, {"signSerial", "S"}}},
      {"signHash type 1", [](auto& f, auto& h) { f.signHash("V", "SA==", 1, false, true, h.text(), h.failure()); },
       "ops", "getCertDetailWithCertType", {{"certType", 1}}, {{"voucherId", "V"}}},
      {"signHash type 2", [](auto& f, auto& h) { f.signHash("V", "SA==", 2, false, true, h.text(), h.failure()); },
       "ops", "getCertDetailWithCertType", {{"certType", 2}}, {{"voucherId", "V"}}},
      {"signHashs", [list](auto& f, auto& h) { f.signHashs("V", {"SA=="}, true, false, list(h), h.failure()); },
       "ops", "getCertDetailWithCertType", {{"certType", 1}}, {{"voucherId", "V"}, {"originHashs", {"SA=="}}}},
      {"getSignHashWithFiles",
       [](auto& f, auto& h) {
         // The file content is sent as Base64, so the single byte "a" becomes "YQ==". The signing
         // number is sent as an empty text rather than left out.
         f.getSignHashWithFiles({"a"}, [&h](const std::vector<std::string>&) { h.events.push_back("ok"); },
                                h.failure());
       },
       "service", "getSignHashDatas", {{"hashes", {"YQ=="}}, {"signNo", ""}}, {}},
      {"getVoucherId no phone", [](auto& f, auto& h) { f.getVoucherId("B", std::nullopt, h.text(), h.failure()); },
       "service", "prepareBizNo", {{"bizNo", "B"}}, {}},
      {"getVoucherId phone", [](auto& f, auto& h) { f.getVoucherId("B", "138", h.text(), h.failure()); }, "service",
       "getVoucherId", {{"phoneNo", "138"}}, {}},
      {"getVoucherIdWithPhoneNo", [](auto& f, auto& h) { f.getVoucherIdWithPhoneNo("138", h.text(), h.failure()); },
       "service", "getVoucherId", {{"phoneNo", "138"}}, {}},
      {"appendPhoneNo", [](auto& f, auto& h) { f.appendPhoneNo("138", "V", h.text(), h.failure()); }, "service",
       "appendPhoneNo", {{"phoneNo", "138"}, {"voucherId", "V"}}, {}},
      {"ocrIdentityForPicture",
       [](auto& f, auto& h) {
         // Recognition starts by preparing the business number, the same first service call that
         // getVoucherId makes when no phone number is given.
         f.ocrIdentityForPicture("B", [&h](const MERQUserInfo&) { h.events.push_back("ok"); }, h.failure());
       },
       "service", "prepareBizNo", {{"bizNo", "B"}}, {}},
      // Old names, with their fixed arguments.
      {"creatCert", [](auto& f, auto& h) { f.creatCert("V", h.text(), h.failure()); }, "ops", "applyCertOperation",
       {{"voucherId", "V"}, {"checkPinProtocol", "0"}, {"isProgressbar", true}}, {{"voucherId", "V"}}},
      {"createCert old", [](auto& f, auto& h) { f.createCert("V", false, h.text(), h.failure()); }, "ops",
       "applyCertOperation", {{"voucherId", "V"}, {"checkPinProtocol", "0"}, {"isProgressbar", false}},
       {{"voucherId", "V"}}},
      {"getCertDetail", [certBlock](auto& f, auto& h) { f.getCertDetail("V", certBlock(h), h.failure()); }, "ops",
       "getCertDetailWithCertType", {{"certType", 1}}, {{"voucherId", "V"}}},
      {"getCertInfo old", [certBlock](auto& f, auto& h) { f.getCertInfo("V", false, certBlock(h), h.failure()); },
       "ops", "getCertDetailWithCertType", {{"certType", 1}}, {{"voucherId", "V"}}},
      {"userAuthed", [](auto& f, auto& h) { f.userAuthed("V", h.text(), h.failure()); }, "ops",
       "chechAuthStatusSuccess", nlohmann::json::object(), {{"voucherId", "V"}}},
      {"caLogin:loginInfo:", [login](auto& f, auto& h) { f.caLogin("V", "Q", login(h), h.failure()); }, "ops",
       "caLoginMissionWithLoginInfo",
       {{"qrcodeResult", "Q"}, {"popComfirmDialog", true}, {"autoFinish", false}, {"certType", 1}},
       {{"voucherId", "V"}}},
      {"caLogin:qrcodeResult:...", [login](auto& f, auto& h) { f.caLogin("V", "", false, true, login(h), h.failure()); },
       "ops", "caLoginMissionWithLoginInfo",
       {{"qrcodeResult", ""}, {"popComfirmDialog", false}, {"autoFinish", true}, {"certType", 1}},
       {{"voucherId", "V"}}},
      {"checkSignOperation:signSerial:",
       [](auto& f, auto& h) { f.checkSignOperationSignSerial("V", "S", h.done(), h.failure()); }, "ops",
       "signOperation", {{"autoFinish", false}, {"isProgressbar", true}}, {{"voucherId", "V"}, {"signSerial", "S"}}},
      {"signMutipleOperation", [many](auto& f, auto& h) { f.signMutipleOperation("V", "S", many(h), h.failure()); },
       "ops", "signMutipleOperation", {{"autoFinish", false}, {"isProgressbar", true}},
       {{"voucherId", "V"}, {"signSerial", "S"}}},
      {"checkSignOperation:originHash:",
       [](auto& f, auto& h) { f.checkSignOperationOriginHash("V", "SA==", h.text(), h.failure()); }, "ops",
       "getCertDetailWithCertType", {{"certType", 1}}, {{"voucherId", "V"}, {"originHash", "SA=="}}},
      {"signHash old", [](auto& f, auto& h) { f.signHash("V", "SA==", false, true, h.text(), h.failure()); }, "ops",
       "getCertDetailWithCertType", {{"certType", 1}}, {{"voucherId", "V"}, {"originHash", "SA=="}}},
      {"SignMutipleOperation", [list](auto& f, auto& h) { f.SignMutipleOperation("V", {"SA=="}, list(h), h.failure()); },
       "ops", "getCertDetailWithCertType", {{"certType", 1}}, {{"voucherId", "V"}, {"originHashs", {"SA=="}}}},
  };
  for (const auto& c : cases) {
    Facade f;
    // PIN entry must be on, because creating an SM2 certificate with it off is refused before any
    // port is reached and the row would find no call.
    f.m().setIsPin(true);
    c.call(f.facade, f.h);
    // The cast names the common base, so one reference can stand for either recorder.
    test::PortRecorder& rec = c.port == "ops" ? static_cast<test::PortRecorder&>(*f.ops) : *f.service;
    // This check has to stop the test, since reading calls[0] of an empty list is undefined.
    ASSERT_FALSE(rec.calls.empty()) << c.method;
    EXPECT_EQ(rec.calls[0].name, c.name) << c.method;
    // The whole argument object is compared, so an extra, missing or differently typed argument
    // fails: the text "0" for checkPinProtocol is not equal to the number 0.
    EXPECT_EQ(rec.calls[0].args, c.args) << c.method;
    for (const auto& [k, v] : c.state.items()) EXPECT_EQ(rec.calls[0].state[k], v) << c.method << " " << k;
    // No host block may run while the port call is still unanswered; an event here would mean the
    // facade reported a result too early.
    EXPECT_TRUE(f.h.events.empty()) << c.method;
  }
  Facade f;
  // openPdf answers through its return value and reaches no block or port that the table could
  // check, so it stands apart.
  EXPECT_EQ(f.facade.openPdf("", ""), -1);
}

TEST(Facade, HashSigningRoutesAfterTheLookup) {
  // Type 1: the RSA entry runs (its own lookup and pop-up follow); the Certfile is not used.
  {
    Facade f;
    f.m().setIsPin(true);
    f.facade.signHash("V", "SA==", 1, false, true, f.h.text(), f.h.failure());
    // Answering the first lookup is what starts the signing entry. That entry looks the
    // certificate up again, so the same name is expected twice and the second call stays open.
    f.ops->last("getCertDetailWithCertType").certfile(certWith("U"));
    EXPECT_EQ(f.ops->names(), (std::vector<std::string>{"getCertDetailWithCertType", "getCertDetailWithCertType"}));
    // The hash reaches the RSA entry through the manager's state, not as an argument, so it must
    // be in place once the lookup has been answered.
    EXPECT_EQ(f.m().originHash(), "SA==");
  }
  // Type 2: the SM2 entry with the received certificate.
  {
    Facade f;
    f.m().setIsPin(true);
    f.facade.signHash("V", "SA==", 2, true, false, f.h.text(), f.h.failure());
    f.ops->last("getCertDetailWithCertType").certfile(certWith("U2"));
    auto& sm2 = f.ops->last("SM2SignOperationWithoriginHash");
    // The uuid "U2" appears only in the lookup's answer, so finding it here shows that the
    // received certificate was handed on.
    EXPECT_EQ(sm2.args["cert"]["uuid"], "U2");
    // The two flags are given opposite values, so passing them in the wrong order would fail one
    // of these checks.
    EXPECT_EQ(sm2.args["isProgressbar"], true);
    EXPECT_EQ(sm2.args["autoFinish"], false);
    // The signing result goes straight to the host's success block, with its text unchanged and
    // exactly one event.
    sm2.text("p7");
    EXPECT_EQ(f.h.events, std::vector<std::string>{"success:p7"});
  }
  // Type 2 with a failing lookup: its failure, no SM2 entry.
  {
    Facade f;
    f.m().setIsPin(true);
    f.facade.signHash("V", "SA==", 2, false, false, f.h.text(), f.h.failure());
    // The lookup's code and message must reach the host as they are, and signing must not start
    // without a certificate.
    f.ops->last("getCertDetailWithCertType").failure(40001, "暂无可用证书");
    EXPECT_EQ(f.h.events, std::vector<std::string>{"failure:40001:暂无可用证书"});
    EXPECT_EQ(f.ops->count("SM2SignOperationWithoriginHash"), 0u);
  }
}

// A refusal is reported once, before the host call returns, and without touching a port. Types 0
// and 3 lie just outside the accepted 1 and 2. Type 2 is accepted as a number but refused with
// 50001 when PIN entry is off.
TEST(Facade, RefusalsBeforeTheCallReturns) {
  struct Case {
    const char* name;
    bool isPin;
    std::function<void(SignManager&, HostLog&)> call;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"createCert 0", true, [](auto& f, auto& h) { f.createCert("V", 0, true, h.text(), h.failure()); },
       "failure:10009:请选择正确的证书类型"},
      {"createCert 3", true, [](auto& f, auto& h) { f.createCert("V", 3, true, h.text(), h.failure()); },
       "failure:10009:请选择正确的证书类型"},
      {"signHash 0", true, [](auto& f, auto& h) { f.signHash("V", "SA==", 0, true, true, h.text(), h.failure()); },
       "failure:10009:请选择正确的证书类型"},
      {"signHash 3", true, [](auto& f, auto& h) { f.signHash("V", "SA==", 3, true, true, h.text(), h.failure()); },
       "failure:10009:请选择正确的证书类型"},
      {"signHash SM2, PIN entry off", false,
       [](auto& f, auto& h) { f.signHash("V", "SA==", 2, true, true, h.text(), h.failure()); },
       "failure:50001:未开启PIN码，不支持SM2证书操作"},
      {"createCert SM2, PIN entry off", false,
       [](auto& f, auto& h) { f.createCert("V", 2, true, h.text(), h.failure()); },
       "failure:50001:未开启PIN码，不支持SM2证书操作"},
  };
  for (const auto& c : cases) {
    Facade f;
    f.m().setIsPin(c.isPin);
    // Starts from a value other than "1", so the check below proves that createCert set the key
    // type even though it then refused the call.
    f.m().setKeyType("QS1");
    c.call(f.facade, f.h);
    EXPECT_EQ(f.h.events, std::vector<std::string>{c.event}) << c.name;
    EXPECT_TRUE(f.ops->calls.empty()) << c.name;
    EXPECT_TRUE(f.service->calls.empty()) << c.name;
    // rfind with position 0 can only match at the start, so this picks the names that begin with
    // "createCert". The signHash rows make no claim about the key type.
    if (std::string(c.name).rfind("createCert", 0) == 0) {
      EXPECT_EQ(f.m().keyType(), "1") << c.name;
    }
  }
  Facade f;
  f.facade.createCert("V", 3, true, nullptr, nullptr);  // nil blocks: nothing called
  // The key type is "1" here as well, so a refused call without blocks leaves the same state as
  // one that reports its failure.
  EXPECT_EQ(f.m().keyType(), "1");
}

TEST(Facade, SettingsKeptAndPassedOn) {
  Facade f;
  // The facade reports only what the host has set, so it has no colour yet, while the manager
  // already holds a default that can be used.
  EXPECT_FALSE(f.facade.themeColor().has_value());
  EXPECT_EQ(f.m().themeColor(), UIColorFromRGB(0xD61400));
  EXPECT_FALSE(f.facade.naviTitleColor().has_value());
  EXPECT_TRUE(f.facade.app_id().empty());

  const Color blue{0, 0, 1, 1};
  const Color black{0, 0, 0, 1};
  // Each of these setters has to update both sides: the value the host reads back from the facade
  // and the one the manager works with. The pairs of checks below would catch a setter that
  // updates only one of them.
  f.facade.setApp_id("APP");
  f.facade.setApp_secret("SECRET");
  f.facade.setIsPublicSite(true);
  f.facade.setThemeColor(blue);
  f.facade.setNaviTitleColor(black);
  EXPECT_EQ(f.facade.app_id(), "APP");
  EXPECT_EQ(f.m().app_id(), "APP");
  EXPECT_EQ(f.facade.app_secret(), "SECRET");
  EXPECT_EQ(f.m().app_secret(), "SECRET");
  EXPECT_TRUE(f.facade.isPublicSite());
  EXPECT_TRUE(f.m().isPublicSite());
  // An optional equals a plain value only when it holds one, so this also proves that the colour
  // is set.
  EXPECT_EQ(f.facade.themeColor(), blue);
  EXPECT_EQ(f.m().themeColor(), blue);
  EXPECT_EQ(f.facade.naviTitleColor(), black);
  EXPECT_EQ(f.m().naviTitleColor(), black);

  // Switching PIN entry on through the facade must leave the protocol type at "0" as well as the
  // flag on the manager.
  f.facade.isPin(true);
  EXPECT_TRUE(f.m().isPin());
  EXPECT_EQ(f.m().protocolType(), "0");
  f.facade.setSelfSite("https://ca.example.com");
  EXPECT_EQ(f.m().site(), "https://ca.example.com");

  // The controller stays with the facade and the manager's own remains empty. The literal is
  // wrapped in std::string because any_cast needs the exact stored type and would throw for a
  // stored const char*.
  f.facade.setCurrentViewController(std::string("host controller"));
  EXPECT_EQ(std::any_cast<std::string>(f.facade.currentViewController()), "host controller");
  EXPECT_FALSE(f.m().currentViewController().has_value());
}

TEST(Facade, CheckLoginHandsTheMessageAlone) {
  {
    Facade f;
    std::vector<std::string> messages;
    int successes = 0;
    // With no app_id set, the check fails before the call returns. The block takes one text, so
    // the 50001 that the failure table pairs with this message does not reach the host.
    f.facade.checkLogin([&] { ++successes; }, [&](const std::string& m) { messages.push_back(m); });
    EXPECT_EQ(messages, std::vector<std::string>{"app_id不能为空"});
    EXPECT_EQ(successes, 0);
    f.facade.checkLogin([&] { ++successes; }, nullptr);  // no block: ends silently
    EXPECT_EQ(successes, 0);
  }
  {
    // With both values set, success is reported exactly once and before checkLogin returns; the
    // failure block fails the test if it runs.
    Facade f;
    f.facade.setApp_id("APP");
    f.facade.setApp_secret("SECRET");
    int successes = 0;
    f.facade.checkLogin([&] { ++successes; }, [](const std::string&) { FAIL(); });
    EXPECT_EQ(successes, 1);
  }
}

TEST(Facade, ValueCache) {
  Facade f;
  EXPECT_FALSE(f.facade.pinCode().has_value());
  f.facade.setPinCode(std::string("value"));
  f.facade.setEncryptStr(std::string("cipher"));
  // Three different values, two texts and one certificate, share one cache, each under its own
  // name, so the count below must be 3.
  f.facade.setTempDoubleCertFile(certWith("U"));
  EXPECT_EQ(f.facade.pinCode(), "value");
  EXPECT_EQ(f.facade.encryptStr(), "cipher");
  EXPECT_EQ(f.facade.tempDoubleCertFile()->uuid, "U");
  EXPECT_EQ(f.facade.tempInfoCache().size(), 3u);
  EXPECT_EQ(f.facade.tempInfoCache().count("pinCode"), 1u);
  // Setting no value removes the entry instead of storing an empty one, so the getter and the
  // cache's key count agree that it is gone.
  f.facade.setPinCode(std::nullopt);
  EXPECT_FALSE(f.facade.pinCode().has_value());
  EXPECT_EQ(f.facade.tempInfoCache().count("pinCode"), 0u);
  // Only the encrypted text and the certificate are left at this point, and clearing must drop
  // both.
  f.facade.clearCacheData();
  EXPECT_FALSE(f.facade.encryptStr().has_value());
  EXPECT_TRUE(f.facade.tempInfoCache().empty());

  struct Case {
    const char* setter;
    const char* name;
  };
  // The name loses its leading "set" and its final colon, and the first letter becomes lower case:
  // "setPinCode:" gives "pinCode", the key found in the cache above. "setX:" covers a name of a
  // single letter.
  for (const auto& c : {Case{"setPinCode:", "pinCode"}, Case{"setTempDoubleCertFile:", "tempDoubleCertFile"},
                        Case{"setEncryptStr:", "encryptStr"}, Case{"setX:", "x"}}) {
    EXPECT_EQ(SignManager::setMethodNameToGetMethodName(c.setter), c.name);
  }
}

TEST(Facade, DeleteSM2CertOnlyOnTheTestService) {
  for (bool production : {true, false}) {
    Facade f;
    // The store is opened on the environment's own defaults, the same data the facade works on, so
    // a record saved here is the one the facade can remove.
    MERQCertRecordStore records(f.t.defaults);
    ASSERT_TRUE(records.save(MERQCertKind::SM2, "U", "CID", 7));
    f.facade.setIsPublicSite(production);
    f.facade.deleteSM2Cert("V", f.h.text(), f.h.failure());
    // On the production site the refusal comes first: no lookup is made and the saved record must
    // still load afterwards.
    if (production) {
      EXPECT_EQ(f.h.events, std::vector<std::string>{"failure:-1:此接口仅供测试使用"});
      EXPECT_TRUE(f.ops->calls.empty());
      EXPECT_TRUE(records.load(MERQCertKind::SM2, "U").has_value());
    } else {
      // The voucher ID does not name the record. The facade first looks up the type 2 certificate,
      // and the uuid "U" in the answer tells it which record to remove, so nothing is deleted
      // until this call is answered.
      auto& call = f.ops->last("getCertDetailWithCertType");
      EXPECT_EQ(call.args, (nlohmann::json{{"certType", 2}}));
      call.certfile(certWith("U"));
      EXPECT_EQ(f.h.events, std::vector<std::string>{"success:删除成功"});
      EXPECT_FALSE(records.load(MERQCertKind::SM2, "U").has_value());
    }
  }
}

// A removal that does not reach the disk (a full disk: the step that puts the new file in place
// fails) is not reported done: the record is still there for the next start.
TEST(Facade, DeleteSM2CertThatDoesNotReachTheDiskIsAFailure) {
  Facade f;
  MERQCertRecordStore records(f.t.defaults);
  ASSERT_TRUE(records.save(MERQCertKind::SM2, "U", "CID", 7));
  // The test service has to be selected, otherwise the call would be refused before it came to any
  // removal.
  f.facade.setIsPublicSite(false);
  f.facade.deleteSM2Cert("V", f.h.text(), f.h.failure());
  const std::string path = f.t.defaults.path();
  // The hook returns the error number a step should fail with, and 0 lets it go on. Only the
  // rename onto this store's file fails. It is installed after save, which has to reach the disk
  // for the test to mean anything.
  platform::setFileStepHookForTesting([&](platform::FileStep step, const std::string& p) {
    return step == platform::FileStep::Rename && p == path ? ENOSPC : 0;
  });
  // The removal runs inside this answer, so the hook must already be in place here.
  f.ops->last("getCertDetailWithCertType").certfile(certWith("U"));
  // The hook outlives this test unless it is cleared, and it refers to the local path. Left in
  // place, it could fail later tests or read a destroyed string.
  platform::setFileStepHookForTesting({});
  EXPECT_EQ(f.h.events, std::vector<std::string>{"failure:-1:本机证书记录删除失败，请稍后重试"});
  // A second UserDefaults on the same path stands for the next start: it reads what is in the
  // file, not what the first object holds in memory. The record must load from it, which is why
  // reporting success would have been wrong.
  platform::UserDefaults nextStart(path);
  EXPECT_TRUE(MERQCertRecordStore(nextStart).load(MERQCertKind::SM2, "U").has_value());
}

}  // namespace
}  // namespace mvs
