// Signing tasks, many-file tasks and QR-code login from the web side's view: tasks made through
// the control API, signatures verified, state visible as the web would see it.

#include <gtest/gtest.h>

#include "crypto_module/MV_guomiSDK.h"
#include "platform/base64.h"
#include "tests/testsupport/plain_client.h"

namespace mvs::test {
namespace {

namespace code = service_code;
using nlohmann::json;

using plain::b64;
using plain::codeOf;
using plain::unb64;

// The test holds the RSA key and the service holds only the certificate issued for it, so
// signatures are made here just as a client would make them. Each test starts with a new key,
// certificate and service.
class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    cert = service.issueRsaCertificate("", key.get());
  }
  // With flip set, the result is a signature that the service must reject, used to show that it
  // really verifies.
  std::string sign(const Bytes& m, bool flip = false) { return plain::rsaSign(key.get(), m, flip); }

  TestService service;
  plain::Client client{service};
  PkeyPtr key{EVP_RSA_gen(1024)};
  IssuedCertificate cert;
};

// 2147483655, just above the largest 32-bit signed value, so an id cut to 32 bits anywhere on the
// way would not compare equal. The cast comes before the shift because the shift would overflow in
// a 32-bit int.
const int64_t kBigId = (int64_t{1} << 31) + 7;

// Follows one task from creation through claimed to signed, with a refused attempt in between.
TEST_F(TasksTest, FileTaskSignaturesAreVerified) {
  std::string serial = service.createSigningTask(cert.voucherId, {{1, {1, 2, 3}}, {kBigId, {4, 5, 6}}});
  EXPECT_EQ(codeOf(client.call("/api/v1/filesign/checkPerson", {{"signSerial", serial}, {"voucherId", cert.voucherId}})), "0");
  // Another person's voucher gets the unknown-task code, so the reply does not reveal that the
  // task exists.
  EXPECT_EQ(codeOf(client.call("/api/v1/filesign/checkPerson", {{"signSerial", serial}, {"voucherId", "other"}})),
            std::to_string(code::kUnknownTask));
  json check = client.call("/api/v1/filesign/checkSignSerial", {{"signSerial", serial}});
  ASSERT_EQ(codeOf(check), "0");
  EXPECT_EQ(check["content"]["signCertUuid"], cert.uuid);
  // files refers into check, and the list lambda below reads it on each call, so check must not be
  // reassigned before the last signature is sent.
  const json& files = check["content"]["fileSignHashTransferList"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1]["id"].get<int64_t>(), kBigId);
  EXPECT_EQ(service.taskState(serial), "claimed");
  auto list = [&](bool flip) {
    json l = json::array();
    // With flip, only the file with kBigId gets a bad signature and the first file stays valid.
    // The whole list must be refused all the same.
    for (const json& f : files) l.push_back({{"id", f["id"]}, {"signedHash", sign(unb64(f["hash"]), flip && f["id"] == kBigId)}});
    return l.dump();
  };
  EXPECT_EQ(codeOf(client.call("/api/v1/filesign/signFiles", {{"signSerial", serial}, {"fileHashList", list(true)}})),
            std::to_string(code::kBadSignature));
  // The earlier refusal left the task open: the same serial is accepted once all signatures are
  // good.
  EXPECT_EQ(codeOf(client.call("/api/v1/filesign/signFiles", {{"signSerial", serial}, {"fileHashList", list(false)}})), "0");
  EXPECT_EQ(service.taskState(serial), "signed");
}

TEST_F(TasksTest, ManyFileClaimAndApprove) {
  std::string serial = service.createSigningTask(cert.voucherId, {{kBigId, {9, 9}}}, true);
  service.setClaimAnswers41031(true);
  json claim = client.call("/api/v1/gwManyFileSign/claim", {{"voucherId", cert.voucherId}, {"signSerial", serial}});
  // 41031 is not a failure here. The reply carries the same task content as usual, and a client
  // that stops at any code but 0 would miss it.
  EXPECT_EQ(codeOf(claim), "41031");
  const json& info = claim["content"]["manyFileSignInfo"];
  EXPECT_EQ(info["signCertUuid"], cert.uuid);
  const json& f = info["fileDetailTransfers"][0];
  EXPECT_EQ(f["id"].get<int64_t>(), kBigId);
  auto approve = [&](const std::string& sig) {
    // signValueInfos is JSON text, not a nested array. The innermost braces build one object from
    // its pairs, and json::array wraps it into a list of one.
    return client.call("/api/v1/gwManyFileSign/approve",
                       {{"result", 1}, {"signCertUuid", cert.uuid}, {"docVersion", 0},
                        {"signValueInfos", json::array({{{"id", kBigId}, {"signedHash", sig}}}).dump()},
                        {"certType", "RSA"}, {"voucherId", cert.voucherId}, {"signSerial", serial}});
  };
  // The wrong signature goes first, so the approval after it also proves that a refusal does not
  // close the task.
  EXPECT_EQ(codeOf(approve(sign(unb64(f["signHash"]), true))), std::to_string(code::kBadSignature));
  EXPECT_EQ(codeOf(approve(sign(unb64(f["signHash"])))), "0");
  EXPECT_EQ(service.taskState(serial), "signed");
}

TEST_F(TasksTest, RsaLoginSignedAndRefused) {
  LoginTask task = service.createRsaLoginTask();
  EXPECT_EQ(task.qrText.rfind("claimRmTask", 0), 0u);
  EXPECT_TRUE(task.qrText.ends_with("caSdkLogin"));
  // Cuts the QR text at the first '&' and takes what follows the last '=' before it: from
  // "x=ID&y=1" this leaves "x=ID" and then "ID".
  std::string head = task.qrText.substr(0, task.qrText.find('&'));
  EXPECT_EQ(head.substr(head.rfind('=') + 1), task.id);
  json claim = client.call("/api/v1/caSdkLogin/claimRmTask", {{"claimTaskId", task.id}, {"isClaim", 1}, {"voucherId", cert.voucherId}});
  ASSERT_EQ(codeOf(claim), "0");
  EXPECT_FALSE(claim["content"].value("confirmMsg", "").empty());
  const json& info = claim["content"]["signInfo"];
  // The check call names the id found in the claim's signInfo, so a claim must come first. The
  // state, in contrast, is looked up by the id of the login task.
  auto check = [&](int result, const std::string& sig) {
    return client.call("/api/v1/caSdkLogin/signRmCheck",
                       {{"signTaskId", info["id"]}, {"result", result}, {"voucherId", cert.voucherId}, {"signValueBase64", sig}});
  };
  EXPECT_EQ(codeOf(check(1, sign(unb64(info["signHash"]), true))), std::to_string(code::kBadSignature));
  EXPECT_EQ(codeOf(check(1, sign(unb64(info["signHash"])))), "0");
  EXPECT_EQ(service.taskState(task.id), "signed");

  LoginTask refused = service.createRsaLoginTask();
  json c2 = client.call("/api/v1/caSdkLogin/claimRmTask", {{"claimTaskId", refused.id}, {"isClaim", 1}, {"voucherId", cert.voucherId}});
  // Result 2 is a refusal by the user. It needs no signature, is answered with code 0, and the web
  // side sees the task as refused.
  json r = client.call("/api/v1/caSdkLogin/signRmCheck", {{"signTaskId", c2["content"]["signInfo"]["id"]},
                                                          {"result", 2}, {"voucherId", cert.voucherId}, {"signValueBase64", ""}});
  EXPECT_EQ(codeOf(r), "0");
  EXPECT_EQ(service.taskState(refused.id), "refused");
}

// Enrols an SM2 certificate under the voucher that already has the RSA one, then runs claim, A1,
// B1, A2, B2 and signCheck for a login.
TEST_F(TasksTest, Sm2LoginWithTheRealClientSteps) {
  // The fixture does not set the SDK up, so this must precede the first SDK call in the test.
  MV_guomiSDK::initGuomiSDK();
  const std::string appId = MV_guomiSDK::sm2CertAppId(), keyId = "1700000000999", pin = "00246802";
  std::string v = cert.voucherId;
  std::string uuid0 = client.call("/api/v1/cert/issueCertSMSCode", {{"voucherId", v}})["content"]["uuid"];
  std::string proof = client.call("/api/v1/cert/validatorSMSCodePartner",
                                  {{"voucherId", v}, {"uuid", uuid0}, {"code", *service.lastSmsCode(v)}})["content"]["smsCodeValidUuid"];
  json issued = client.call("/api/v2/certGr/issueSM2PersonalCert",
                            {{"voucherId", v}, {"smsCodeValidUuid", proof}, {"appId", appId}, {"keyId", keyId},
                             {"publicKey", *MV_guomiSDK::GenSM2PrivateKeySegment(pin, keyId, appId, appId)}});
  ASSERT_EQ(codeOf(issued), "0");
  std::string certUuid = issued["content"]["uuid"];

  LoginTask task = service.createSm2LoginTask();
  // The channel must be the service's own app id and the uuid the task's id, since these are what
  // the scanning client works from.
  EXPECT_NE(task.qrText.find("merq_sm2_login?channel=" + service.appId() + "&uuid=" + task.id + "&st="), std::string::npos);
  ASSERT_EQ(codeOf(client.call("/api/v2/sm2/caSdkLogin/claimTask", {{"voucherId", v}, {"loginIdentifyUuid", task.id}})), "0");
  EXPECT_EQ(service.taskState(task.id), "claimed");

  const std::string medium = "0123456789ABCDEF0123456789ABCDEF";  // the device id plain_client sends
  auto a1 = [&](const std::string& datum) {
    return client.call("/api/v2/sm2/caSdkLogin/sm2CalculateA1",
                       {{"voucherId", v}, {"certUuid", certUuid}, {"dataBase64", b64(Bytes(datum.begin(), datum.end()))},
                        {"loginIdentifyUuid", task.id}});
  };
  // The signed datum is 13 digits followed by the 32 characters of the device id. This one has the
  // right length of 45 but names another device, so it is refused before any signing number is
  // given out.
  EXPECT_EQ(codeOf(a1("1700000000000" + std::string(32, 'F'))), std::to_string(code::kBadRequestValue));
  json r1 = a1("1700000000000" + medium);
  ASSERT_EQ(codeOf(r1), "0") << r1.dump();
  const json& h = r1["content"]["signFileHashes"][0];
  auto b1 = MV_guomiSDK::SM2Sign_B1(pin, keyId, appId, appId, h["signHash"], h["r1"], h["r2"]);
  ASSERT_TRUE(b1);
  // A2 is not told about the login task; the certificate and the signing number are all it gets to
  // find the exchange begun by A1.
  json r2 = client.call("/api/v2/sm2/caSdkLogin/sm2CalculateA2", {{"ralpha", b1->strRAlpha}, {"ds1", b1->strDS1},
                                                                  {"certUuid", certUuid}, {"signNo", r1["content"]["signNo"]}});
  ASSERT_EQ(codeOf(r2), "0");
  auto sig = MV_guomiSDK::SM2Sign_B2(keyId, pin, appId, appId, b1->strK3, r2["content"]["s1"], r2["content"]["s2"], b1->strR);
  ASSERT_TRUE(sig);
  Bytes bad = unb64(*sig);
  // Byte 40 lies in the second half of the 64 bytes, so s is damaged while r stays intact.
  bad[40] ^= 1;
  json params = {{"voucherId", v}, {"signValueBase64", b64(bad)}, {"loginIdentifyUuid", task.id}, {"signNo", r1["content"]["signNo"]}};
  EXPECT_EQ(codeOf(client.call("/api/v2/sm2/caSdkLogin/signCheck", params)), std::to_string(code::kBadSignature));
  params["signValueBase64"] = *sig;
  // Uses the same signing number as the refused call, which shows that a bad signature does not
  // use it up.
  EXPECT_EQ(codeOf(client.call("/api/v2/sm2/caSdkLogin/signCheck", params)), "0");
  EXPECT_EQ(service.taskState(task.id), "signed");

  // A claimed login can still be cancelled, and this ends in a state of its own, distinct from the
  // refusal in the RSA flow.
  LoginTask cancelled = service.createSm2LoginTask();
  client.call("/api/v2/sm2/caSdkLogin/claimTask", {{"voucherId", v}, {"loginIdentifyUuid", cancelled.id}});
  EXPECT_EQ(codeOf(client.call("/api/v2/sm2/caSdkLogin/cancelTask", {{"voucherId", v}, {"loginIdentifyUuid", cancelled.id}})), "0");
  EXPECT_EQ(service.taskState(cancelled.id), "cancelled");
}

}  // namespace
}  // namespace mvs::test
