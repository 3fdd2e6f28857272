// Every endpoint over the scriptable transport: path (with and without a site), the exact
// members of "data" in order and type, the attachment, and the callback shape with its
// failure conversion; then the routing rules that decide which callback runs.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/MERQErrorTable.h"
#include "service/MERQFacenetwork.h"
#include "service/MERQNetworkManager.h"
#include "service/MERQOrgNetworkManager.h"
#include "service/MERQServiceClient.h"
#include "tests/service/service_test_env.h"

namespace mvs {
namespace {

using O = nlohmann::ordered_json;
using platform::HttpOutcome;
using test::ServiceTestEnv;
using NM = MERQNetworkManager;
using Org = MERQOrgNetworkManager;

// Callbacks that write what they received into one list.
struct Rec {
  // Each callback appends here and does nothing else, so comparing the whole list also catches a
  // second callback or the wrong one. The lambdas capture this, so a Rec has to stay at its
  // address until its request has been answered.
  std::vector<std::string> events;
  // The reply is a plain nlohmann::json, whose dump sorts object keys and leaves out whitespace.
  // An expected event must be written in that form, for example failure:{"code":"1001"}.
  NM::RawBlock raw(std::string tag) {
    return [this, tag](const nlohmann::json& r) { events.push_back(tag + ":" + r.dump()); };
  }
  // Keeps both the converted code and the text, so a row can tell fail:1001:网络错误 from
  // fail:1002:证书生成超时.
  MERQFailureBlock fail() {
    return [this](long code, const std::string& m) { events.push_back("fail:" + std::to_string(code) + ":" + m); };
  }
  std::function<void()> done() {
    return [this] { events.push_back("success"); };
  }
  // Drops the value and records only the tag, so these rows prove which callback ran, not what the
  // record held. T appears only in the result type and cannot be deduced, so callers name it, as
  // in any<MV_FaceModel>().
  template <class T>
  std::function<void(const T&)> any(std::string tag = "success") {
    return [this, tag](const T&) { events.push_back(tag); };
  }
};

// Selects the events expected when the service answers code 1001 without a message. Raw and
// CertDetail hand the reply itself to the failure callback, Converted gives code 1001 with the
// row's fallback text, Issuance turns it into 1002 and also sends an error log, and Dropped
// reports nothing.
enum class Shape { Raw, Converted, Issuance, CertDetail, Dropped };

// Rows are filled by position, so the field order is part of the table: a new field belongs at the
// end with a default, or the existing rows shift. Trailing fields that a row leaves out take the
// defaults below.
struct Row {
  const char* name;
  // Runs twice per test, each time against a fresh environment, so it must not depend on anything
  // left by the first run.
  std::function<void(Rec&)> call;
  // Holds the path alone; the test puts the own site or the test base in front of it.
  const char* path;
  // An ordered_json, so the members keep the order written in the row. Order and type both count
  // in the comparison: 0 and "0" are different.
  O data;
  // Compared as exact text, including the line breaks and the spaces around the colon. A row that
  // passes {} here gets an empty string, not this default; the loop near the end of rows() puts
  // the empty photo back.
  std::string attachment = "{\n  \"photo\" : \"\"\n}";
  Shape shape = Shape::Converted;
  // Read only for Converted rows, which is why the Issuance rows can pass an empty string to reach
  // the later fields.
  std::string fallback = "网络错误";
  bool site = false;
  // Adjusts the manager after the site is set and before the call, in both environments of a test.
  std::function<void(ServiceTestEnv&)> setup = nullptr;
  std::string success = "reply";  // what a code "0" reply gives: the reply itself, or a tag
  std::string okReply = "";       // the code "0" reply, when the row's content has a shape of its own
};

const char* const kOwnSite = "https://own.example.cn";
// Plain concatenation without JSON escaping, so the argument must not contain quotes, backslashes
// or control characters. photo("") gives the same text as the default attachment of Row.
std::string photo(const char* p) { return "{\n  \"photo\" : \"" + std::string(p) + "\"\n}"; }
std::string twoPhotos(const char* a, const char* b) {
  return "{\n  \"p1\" : \"" + std::string(a) + "\",\n  \"p2\" : \"" + std::string(b) + "\"\n}";
}

std::vector<Row> rows() {
  std::vector<Row> r;
  // ---- Certificates ----
  r.push_back({"RSA issue", [](Rec& c) { NM::issueCertPartnerWithPublicKey("PK", "V1", "S1", c.raw("success"), c.fail()); },
               "/api/v1/cert/issueCertPartner", O{{"publicKey", "PK"}, {"voucherId", "V1"}, {"smsCodeValidUuid", "S1"}},
               {}, Shape::Issuance});
  // The key type is state set on the manager, not an argument of the call. QS1 adds a fourth
  // member, keyTye, after the usual three.
  r.push_back({"RSA issue, key type QS1",
               [](Rec& c) { NM::issueCertPartnerWithPublicKey("PK", "V1", "S1", c.raw("success"), c.fail()); },
               "/api/v1/cert/issueCertPartner",
               O{{"publicKey", "PK"}, {"voucherId", "V1"}, {"smsCodeValidUuid", "S1"}, {"keyTye", "QS1"}}, {},
               Shape::Issuance, "", false, [](ServiceTestEnv& e) { e.manager.setKeyType("QS1"); }});
  // With key type 1 the body is the same as when no key type is set: no keyTye member.
  r.push_back({"RSA issue, key type 1",
               [](Rec& c) { NM::issueCertPartnerWithPublicKey("PK", "V1", "S1", c.raw("success"), c.fail()); },
               "/api/v1/cert/issueCertPartner", O{{"publicKey", "PK"}, {"voucherId", "V1"}, {"smsCodeValidUuid", "S1"}},
               {}, Shape::Issuance, "", false, [](ServiceTestEnv& e) { e.manager.setKeyType("1"); }});
  // With an own site, both the host and the path change for these two calls, from certGr to
  // certCorpSm2Gr, and so does the way the public key is sent.
  for (bool site : {false, true}) {
    // For issuing, publicKeySegB takes the place of publicKey as the last member, so only one of
    // the two names is sent.
    r.push_back({site ? "SM2 issue, own site" : "SM2 issue",
                 [](Rec& c) {
                   NM::issueSM2DoubleCertPartnerWithPublicKey("PK", "V1", "S1", "K1", "A1", c.raw("success"), c.fail());
                 },
                 site ? "/api/v2/certCorpSm2Gr/issueSM2PersonalCert" : "/api/v2/certGr/issueSM2PersonalCert",
                 O{{"voucherId", "V1"}, {"smsCodeValidUuid", "S1"}, {"appId", "A1"}, {"keyId", "K1"},
                   {site ? "publicKeySegB" : "publicKey", "PK"}},
                 {}, Shape::Issuance, "", site});
    // Renewal keeps publicKey in first place even with an own site. Indexing an ordered_json with
    // a new key appends it, so publicKeySegB becomes the sixth member, after appId.
    O renew = O{{"publicKey", "PK"}, {"voucherId", "V1"}, {"keyId", "K1"}, {"smsCodeValidUuid", "S1"}, {"appId", "A1"}};
    if (site) renew["publicKeySegB"] = "PK";
    // Unlike issuing, renewal is Converted: code 1001 reaches the caller unchanged and no error
    // log follows.
    r.push_back({site ? "SM2 renewal, own site" : "SM2 renewal",
                 [](Rec& c) {
                   NM::SM2KeyRecovryWithVoucherId(std::string("V1"), "PK", "K1", "A1", "S1", c.raw("success"), c.fail());
                 },
                 site ? "/api/v2/certCorpSm2Gr/renewSM2PersonalCert" : "/api/v2/certGr/renewSM2PersonalCert", renew, {},
                 Shape::Converted, "网络错误", site});
  }
  // A missing voucher removes the voucherId member altogether; it is sent neither as null nor as
  // an empty string.
  r.push_back({"SM2 renewal, no voucher",
               [](Rec& c) { NM::SM2KeyRecovryWithVoucherId(std::nullopt, "PK", "K1", "A1", "S1", c.raw("success"), c.fail()); },
               "/api/v2/certGr/renewSM2PersonalCert",
               O{{"publicKey", "PK"}, {"keyId", "K1"}, {"smsCodeValidUuid", "S1"}, {"appId", "A1"}}});
  r.push_back({"RSA re-issue", [](Rec& c) { NM::issueCertWithpublicKey("PK", "V1", c.raw("success"), c.fail()); },
               "/api/v1/cert/issueCert", O{{"publicKey", "PK"}, {"voucherId", "V1"}}, {}, Shape::Issuance});
  // Pairs the arguments with the body they produce. The check text is sent as a number, "1" as 1
  // and "abc" as 0. Types 1 and 2 become certType 0 and 1, while type 3 leaves certType out.
  struct Detail {
    const char* check;
    long type;
    O data;
  } details[] = {
      {"0", 1, O{{"voucherId", "V1"}, {"checkPinProtocol", 0}, {"certType", 0}}},
      {"1", 2, O{{"voucherId", "V1"}, {"checkPinProtocol", 1}, {"certType", 1}}},
      {"abc", 3, O{{"voucherId", "V1"}, {"checkPinProtocol", 0}}},
  };
  for (const Detail& d : details) {
    // The three rows share one name, which works because the generated test name starts with the
    // row's index. The lambda copies d, since the details array is gone by the time the test runs.
    r.push_back({"certificate detail",
                 [d](Rec& c) {
                   // Four callbacks with four tags: if the routing picked noNeed or need for
                   // either reply, the tag in the event would show it.
                   NM::certDetailWithVoucherId("V1", d.check, d.type, c.raw("success"), c.raw("noNeed"), c.raw("need"),
                                               c.raw("failure"));
                 },
                 "/api/v1/cert/getCertInfo", d.data, {}, Shape::CertDetail});
  }
  // No argument supplies the appId here; the call is expected to send mvsignature by itself.
  r.push_back({"SM2 single certificate",
               [](Rec& c) { NM::issueSM2CertPartnerWithPublicKey("PK", "V1", "S1", "K1", c.raw("success"), c.fail()); },
               "/api/v1/cert/issueSM2PersonalCert",
               O{{"publicKey", "PK"}, {"voucherId", "V1"}, {"smsCodeValidUuid", "S1"}, {"appId", "mvsignature"},
                 {"keyId", "K1"}},
               {}, Shape::Issuance});
  // ---- SMS, vouchers, agreements, error log ----
  r.push_back({"SMS code", [](Rec& c) { NM::getCodeWithVoucherId(std::string("V1"), c.raw("success"), c.raw("failure")); },
               "/api/v1/cert/issueCertSMSCode", O{{"voucherId", "V1"}}, {}, Shape::Raw});
  // O::object() is needed because a default O is null and would dump as null instead of {}.
  r.push_back({"SMS code, no voucher", [](Rec& c) { NM::getCodeWithVoucherId(std::nullopt, c.raw("success"), c.raw("failure")); },
               "/api/v1/cert/issueCertSMSCode", O::object(), {}, Shape::Raw});
  // The call passes no voucher, so V-core has to come from what the test environment set up
  // beforehand.
  r.push_back({"SMS validation",
               [](Rec& c) { NM::validateCode(std::string("123456"), std::string("U1"), c.raw("success"), c.raw("failure")); },
               "/api/v1/cert/validatorSMSCodePartner", O{{"code", "123456"}, {"uuid", "U1"}, {"voucherId", "V-core"}},
               {}, Shape::Raw});
  // Missing and empty differ: the absent code loses its member, while the empty uuid is still sent
  // as "".
  r.push_back({"SMS validation, nothing typed",
               [](Rec& c) { NM::validateCode(std::nullopt, std::string(""), c.raw("success"), c.raw("failure")); },
               "/api/v1/cert/validatorSMSCodePartner", O{{"uuid", ""}, {"voucherId", "V-core"}}, {}, Shape::Raw});
  // Together with the next row this pins the optional phone: nullopt omits phoneNo, an empty
  // string sends it empty.
  r.push_back({"voucher by business number, no phone",
               [](Rec& c) { NM::prepareBizNo("B1", std::nullopt, c.raw("success"), c.raw("failure")); },
               "/api/v1/cert/prepareWithBizNo", O{{"bizNo", "B1"}}, {}, Shape::Raw});
  r.push_back({"voucher by business number, empty phone",
               [](Rec& c) { NM::prepareBizNo("B1", std::string(""), c.raw("success"), c.raw("failure")); },
               "/api/v1/cert/prepareWithBizNo", O{{"bizNo", "B1"}, {"phoneNo", ""}}, {}, Shape::Raw});
  r.push_back({"voucher by phone", [](Rec& c) { NM::getVoucherId("138", c.raw("success"), c.raw("failure")); },
               "/api/v1/cert/getVoucherId", O{{"phoneNo", "138"}}, {}, Shape::Raw});
  // The phone is the first argument but the second member, so the row also guards against swapping
  // the two.
  r.push_back({"append phone", [](Rec& c) { NM::appendPhoneNo("138", "V1", c.raw("success"), c.raw("failure")); },
               "/api/v1/cert/appendPhoneNo", O{{"voucherId", "V1"}, {"phoneNo", "138"}}, {}, Shape::Raw});
  r.push_back({"agreement", [](Rec& c) { NM::getProtocol("free_PIN_code_signing", c.raw("success"), c.raw("failure")); },
               "/api/v1/protocol/getProtocol", O{{"protocolType", "free_PIN_code_signing"}}, {}, Shape::Raw});
  r.push_back({"agreement hash", [](Rec& c) { NM::getSignHashWithVoucherId("V1", 7, c.raw("success"), c.raw("failure")); },
               "/api/v1/protocol/getSignHash", O{{"voucherId", "V1"}, {"protocolId", 7}}, {}, Shape::Raw});
  r.push_back({"agreement signature",
               [](Rec& c) { NM::protocolSignWithVoucherId("V1", 7, "SIG", 1, "U1", c.raw("success"), c.raw("failure")); },
               "/api/v1/protocol/protocolSign",
               O{{"voucherId", "V1"}, {"protocolId", 7}, {"signature", "SIG"}, {"result", 1}, {"uuid", "U1"}}, {},
               Shape::Raw});
  // The call takes no callback, so Rec stays unused and the list must be empty after a failure and
  // after a success. The voucher sent is the one passed in, not V-core.
  r.push_back({"error log carries the run's voucher", [](Rec&) { NM::pushErroLog("V-run", "SIGN", "50003-PIN码错误"); },
               "/api/v1/sysErrorLog/pushErroLog", O{{"voucherId", "V-run"}, {"typeCode", "SIGN"}, {"msg", "50003-PIN码错误"}},
               {}, Shape::Dropped});
  // ---- Identity and face ----
  r.push_back({"verification level", [](Rec& c) { NM::fetchPartnerAuthStatusSuccess(c.any<MERQAuthLevel>(), c.fail()); },
               "/api/v1/cert/fetchPartnerAuthStatus", O{{"voucherId", "V-core"}}});
  // The partner variant adds voucherId from the environment and takes no identyId; the plain OCR
  // row below is the reverse.
  r.push_back({"partner OCR", [](Rec& c) { NM::partnerIdentifyIDCardType(0, "CARD", c.any<MERQUserInfo>(), c.fail()); },
               "/api/v1/identifypartner/ocr4ID", O{{"voucherId", "V-core"}, {"type", 0}}, photo("CARD")});
  r.push_back({"OCR", [](Rec& c) { NM::identifyIDCardType(1, "UID", "CARD", c.any<MERQUserInfo>(), c.fail()); },
               "/api/v1/identify/ocr4ID", O{{"type", 1}, {"identyId", "UID"}}, photo("CARD")});
  // The comparison calls have a fallback text of their own, 身份核实失败, in place of the usual 网络错误.
  r.push_back({"partner comparison",
               [](Rec& c) { NM::comparisonPartnerIDCardWithName("张三", "110", "ID1", "PH", c.done(), c.fail()); },
               "/api/v1/identifypartner/comparisonID",
               O{{"voucherId", "V-core"}, {"name", "张三"}, {"certId", "110"}, {"identyId", "ID1"}}, photo("PH"),
               Shape::Converted, "身份核实失败"});
  // An empty identyId is left out of the body, unlike the empty uuid in SMS validation, which is
  // kept.
  r.push_back({"partner comparison, empty identyId",
               [](Rec& c) { NM::comparisonPartnerIDCardWithName("张三", "110", "", "PH", c.done(), c.fail()); },
               "/api/v1/identifypartner/comparisonID", O{{"voucherId", "V-core"}, {"name", "张三"}, {"certId", "110"}},
               photo("PH"), Shape::Converted, "身份核实失败"});
  r.push_back({"comparison", [](Rec& c) { NM::comparisonIDCardWithName("N", "110", "ID1", "PH", c.done(), c.fail()); },
               "/api/v1/identify/comparisonID", O{{"name", "N"}, {"certId", "110"}, {"identyId", "ID1"}}, photo("PH"),
               Shape::Converted, "身份核实失败"});
  r.push_back({"re-set PIN cancel", [](Rec& c) { NM::cancelSignByReSetPinWithUUID("U1", c.raw("success"), c.fail()); },
               "/api/v1/sdkvivo/vivoCancel", O{{"uuid", "U1"}}});
  r.push_back({"re-set PIN check",
               [](Rec& c) { NM::checkSignByReSetPinWithSign("s", "o", "vd", "u", "ct", "e", "cs", c.done(), c.fail()); },
               "/api/v1/sdkvivo/checkSign",
               O{{"sign", "s"}, {"orderNo", "o"}, {"vdUuid", "vd"}, {"uuid", "u"}, {"checkType", "ct"}, {"errMsg", "e"},
                 {"checkStatus", "cs"}}});
  // Sends the same seven members as the re-set PIN check but in another order, with checkType
  // third. The arguments have uuid before vdUuid and the body has them the other way round; the
  // distinct values u and vd expose a mix-up.
  r.push_back({"detection check", [](Rec& c) { NM::detectionCheckSign("s", "o", "ct", "u", "vd", "e", "cs", c.done(), c.fail()); },
               "/api/v1/vivodetection/checkSign",
               O{{"sign", "s"}, {"orderNo", "o"}, {"checkType", "ct"}, {"vdUuid", "vd"}, {"uuid", "u"}, {"errMsg", "e"},
                 {"checkStatus", "cs"}}});
  r.push_back({"detection cancel", [](Rec& c) { NM::detectionCancelSignWithUUID("U1", c.done(), c.fail()); },
               "/api/v1/vivodetection/vivoCancel", O{{"uuid", "U1"}}});
  r.push_back({"detection prepare",
               [](Rec& c) { NM::prepare4VivoDetection("N", "110", "B1", c.any<std::string>("vd"), c.fail()); },
               "/api/v1/vivodetection/prepare4VivoDetection", O{{"name", "N"}, {"idNo", "110"}, {"bizNo", "B1"}}, {},
               Shape::Converted, "网络错误", false, nullptr, "vd"});
  // Two callbacks take the same record type, so they get different tags. The shared success reply
  // must reach the second one, and "other" must not appear. The empty errMsg is still sent.
  r.push_back({"face check",
               [](Rec& c) {
                 MERQFacenetwork::facePlugCheckPerson("V9", "FACE", "", "iOSorderNO1", "1", "1",
                                                      c.any<MV_FaceModel>("other"), c.any<MV_FaceModel>(), c.fail());
               },
               "/api/v1/facePlug/checkPerson",
               O{{"errMsg", ""}, {"voucherId", "V9"}, {"orderNo", "iOSorderNO1"}, {"checkStatus", "1"}, {"procType", "1"}},
               photo("FACE")});
  // Both pictures travel in the attachment, which leaves data as an empty object.
  r.push_back({"photo match",
               [](Rec& c) { MERQFacenetwork::faceplusphotoMatchPhoto("P1", "P2", c.any<MV_FaceModel>(), c.fail()); },
               "/api/v1/faceplus/photoMatch", O::object(), twoPhotos("P1", "P2")});
  r.push_back({"living detect",
               [](Rec& c) { MERQFacenetwork::livingDetect("V1", "N", "110", "P1", "P2", c.any<MV_FaceModel>(), c.fail()); },
               "/api/v1/faceplus/livingDetect", O{{"voucherId", "V1"}, {"name", "N"}, {"certId", "110"}},
               twoPhotos("P1", "P2")});
  // ---- Sign hashes ----
  r.push_back({"sign hashes",
               [](Rec& c) {
                 // The expected hashes member is one string of indented JSON, not an array, so its
                 // line breaks and spaces count. The single signNo argument is repeated beside
                 // each hash.
                 NM::getSignHashDatas({"h1", "h2", "h3"}, "", c.any<std::vector<MERQOriginHashModel>>(), c.fail());
               },
               "/api/v1/asn1/getSignHashDatas",
               O{{"hashes",
                  "[\n  {\n    \"signNo\" : \"\",\n    \"hash\" : \"h1\"\n  },\n  {\n    \"signNo\" : \"\",\n    \"hash\" : "
                  "\"h2\"\n  },\n  {\n    \"signNo\" : \"\",\n    \"hash\" : \"h3\"\n  }\n]"}}});
  // With no hashes the text is "[]" and the sign number N1 appears nowhere in the request.
  r.push_back({"sign hashes, none",
               [](Rec& c) { NM::getSignHashDatas({}, "N1", c.any<std::vector<MERQOriginHashModel>>(), c.fail()); },
               "/api/v1/asn1/getSignHashDatas", O{{"hashes", "[]"}}});
  // ---- Organisation: no site variants, no 1002 ----
  for (bool site : {false, true}) {
    // Run with and without an own site: only the host may differ, while path and members stay the
    // same.
    r.push_back({"organisation voucher",
                 [](Rec& c) { Org::getOrgVoucherId("B1", "138", c.any<std::string>("voucher"), c.fail()); },
                 "/api/v1/certOrg/getVoucherId", O{{"bizNo", "B1"}, {"phoneNo", "138"}}, {}, Shape::Converted,
                 "网络错误", site, nullptr, "voucher"});
    // Being Converted, this issue call must report 1001 as it came and send no error log, unlike
    // the personal issue calls above.
    r.push_back({"organisation issue",
                 [](Rec& c) { Org::issueSM2OrgDoubleCert("V1", "PK", "A1", "S1", "K1", c.raw("success"), c.fail()); },
                 "/api/v1/certOrg/issueSM2OrgCert",
                 O{{"voucherId", "V1"}, {"publicKey", "PK"}, {"appId", "A1"}, {"smsCodeValidUuid", "S1"}, {"keyId", "K1"}},
                 {}, Shape::Converted, "网络错误", site});
  }
  r.push_back({"organisation SMS", [](Rec& c) { Org::issueOrgCertSMSCode("V1", c.raw("success"), c.fail()); },
               "/api/v1/certOrg/issueOrgCertSMSCode", O{{"voucherId", "V1"}}});
  r.push_back({"organisation SMS validation",
               [](Rec& c) { Org::validatorOrgSMSCode("V1", "U1", "C1", c.raw("success"), c.fail()); },
               "/api/v1/certOrg/validatorOrgSMSCode", O{{"voucherId", "V1"}, {"uuid", "U1"}, {"code", "C1"}}});
  // An empty voucher string is sent as "", whereas the renewal row below omits the member for
  // nullopt.
  r.push_back({"organisation single issue",
               [](Rec& c) { Org::issueSM2OrgCert("", "PK", "A1", "S1", "K1", c.raw("success"), c.fail()); },
               "/api/v1/certOrg/issueSM2OrgCert",
               O{{"voucherId", ""}, {"publicKey", "PK"}, {"appId", "A1"}, {"smsCodeValidUuid", "S1"}, {"keyId", "K1"}}});
  // The own site is set, yet the path stays certJg and no publicKeySegB is added.
  r.push_back({"organisation renewal, no voucher",
               [](Rec& c) {
                 Org::SM2OrgDoubleKeyRecovryWithVoucherId(std::nullopt, "PK", "K1", "A1", "S1", c.raw("success"), c.fail());
               },
               "/api/v2/certJg/renewSM2PersonalCert",
               O{{"publicKey", "PK"}, {"keyId", "K1"}, {"smsCodeValidUuid", "S1"}, {"appId", "A1"}}, {},
               Shape::Converted, "网络错误", true});
  // The caller passes no type; certType 2 is expected in the body all the same.
  r.push_back({"organisation detail",
               [](Rec& c) {
                 Org::getCertInfo("V1", "1", c.raw("success"), c.raw("noNeed"), c.raw("need"), c.raw("failure"));
               },
               "/api/v1/certOrg/getCertInfo", O{{"voucherId", "V1"}, {"checkPinProtocol", 1}, {"certType", 2}}, {},
               Shape::CertDetail});
  // These hand on a record, a value or nothing rather than the reply.
  const std::set<std::string> tagged = {
      "verification level", "partner OCR",      "OCR",          "partner comparison", "partner comparison, empty identyId",
      "comparison",         "re-set PIN check", "detection check", "detection cancel",   "face check",
      "photo match",        "living detect",    "sign hashes",  "sign hashes, none"};
  for (Row& row : r) {
    // Matched by exact name, so renaming a row means changing the set too; otherwise the test
    // would expect the whole reply instead of the tag.
    if (tagged.count(row.name)) row.success = "success";
    if (row.attachment.empty()) row.attachment = photo("");
  }
  // The sign hashes come as one object per text.
  for (Row& row : r) {
    // Three hashes go in, so the reply lists three objects, where the shared reply has a single
    // object as its content.
    if (std::string(row.name) == "sign hashes")
      row.okReply = R"({"code":"0","content":[{"asn1Pack":"P1"},{"asn1Pack":"P2"},{"asn1Pack":"P3"}]})";
    if (std::string(row.name) == "sign hashes, none") row.okReply = R"({"code":"0","content":[]})";
  }
  return r;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row. It
// makes a failing test print the row's name instead of raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Endpoints : public ::testing::TestWithParam<Row> {};

// Makes the row's call twice, answered first with a failure and then with a success. Each run has
// its own environment, while the recorder is shared and cleared in between.
TEST_P(Endpoints, RequestAndCallbackShape) {
  const Row& row = GetParam();
  ServiceTestEnv env;
  if (row.site) {
    // Site and setup come before the call, because they decide the host, path and members of the
    // request.
    ASSERT_TRUE(env.manager.setSelfSite(kOwnSite));
  }
  if (row.setup) row.setup(env);
  Rec rec;
  row.call(rec);
  // Stops the test here if nothing was sent, before the last request is read.
  ASSERT_EQ(env.transport.requests().size(), 1u);
  const auto r = env.last();
  EXPECT_EQ(r.url, std::string(row.site ? kOwnSite : test::kTestBase) + row.path);
  // Parsing and dumping again evens out whitespace but keeps member order and types. A plain
  // nlohmann::json would sort the keys and hide a wrong order.
  EXPECT_EQ(O::parse(ServiceTestEnv::dataTextOf(r)).dump(), row.data.dump());
  EXPECT_EQ(ServiceTestEnv::envelopeOf(r)["attachment"], row.attachment);

  // A service failure with code text "1001" and no message.
  env.answer(200, R"({"code":"1001"})");
  std::vector<std::string> expected;
  switch (row.shape) {
    case Shape::Raw:
    case Shape::CertDetail:
      expected = {"failure:{\"code\":\"1001\"}"};
      break;
    case Shape::Converted:
      expected = {"fail:1001:" + row.fallback};
      break;
    case Shape::Issuance:
      // The service's 1001 must not reach the caller: a failed issue is reported as 1002 with its
      // own text.
      expected = {"fail:1002:证书生成超时"};
      break;
    case Shape::Dropped:
      break;
  }
  EXPECT_EQ(rec.events, expected);
  // Read again after the answer, since an error log can join the list only once the failure has
  // been handled.
  const auto all = env.transport.requests();
  if (row.shape == Shape::Issuance) {
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].url, std::string(row.site ? kOwnSite : test::kTestBase) + "/api/v1/sysErrorLog/pushErroLog");
    // The log text is the converted code, a dash and the message. V1 is fixed here, so each
    // Issuance row has to pass V1 as its voucher.
    EXPECT_EQ(O::parse(ServiceTestEnv::dataTextOf(all[1])).dump(),
              (O{{"voucherId", "V1"}, {"typeCode", "CERT"}, {"msg", "1002-证书生成超时"}}).dump());
  } else {
    EXPECT_EQ(all.size(), 1u);
  }

  // A success.
  rec.events.clear();
  // A fresh environment, so requests and manager settings from the failure run cannot affect this
  // one.
  ServiceTestEnv again;
  if (row.site) {
    ASSERT_TRUE(again.manager.setSelfSite(kOwnSite));
  }
  if (row.setup) row.setup(again);
  row.call(rec);
  // One reply carries the members of several endpoints, so it serves the rows that do not set
  // okReply.
  const std::string ok = !row.okReply.empty()
                             ? row.okReply
                             : R"({"code":"0","content":{"verifyResult":"0","checkResult":"0","vdUuid":"VD","voucherId":"VX"}})";
  again.answer(200, ok);
  if (row.shape == Shape::Dropped) {
    EXPECT_TRUE(rec.events.empty());
  } else if (row.success == "reply") {
    // The reply is parsed and dumped to get the recorder's sorted form: inside content,
    // checkResult moves ahead of vdUuid, verifyResult and voucherId.
    EXPECT_EQ(rec.events, std::vector<std::string>{"success:" + nlohmann::json::parse(ok).dump()});
  } else {
    EXPECT_EQ(rec.events, std::vector<std::string>{row.success});
  }
}

// Test names must be unique and may hold only letters, digits and underscores. The index separates
// rows with equal names, and other characters become underscores: row 5, "SM2 issue, own site",
// turns into 5_SM2_issue__own_site.
INSTANTIATE_TEST_SUITE_P(All, Endpoints, ::testing::ValuesIn(rows()), [](const auto& info) {
  std::string n = std::to_string(info.index) + "_" + info.param.name;
  for (char& ch : n) {
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
});

}  // namespace
}  // namespace mvs
