// The control listener's operations for signing tasks, logins, SM2 certificates and the
// two-party knobs, driven over HTTPS with the token and checked through the service itself.

#include <gtest/gtest.h>

#include "crypto_module/MV_guomiSDK.h"
#include "testsupport/test_service/control_server.h"
#include "tests/testsupport/plain_client.h"

namespace mvs::test {
namespace {

namespace code = service_code;
using nlohmann::json;

using plain::b64;
using plain::codeOf;
using plain::unb64;

// Each test changes the service through the control listener and then looks for the effect
// elsewhere: in a reply the plain client gets from the main listener, or in a later control call.
// Use ok() where success is expected and post() where the status or the error text of a refusal
// matters.
class ControlTest : public ::testing::Test {
 protected:
  // The SM2 steps need the SDK to be set up first; once for the whole suite is enough.
  static void SetUpTestSuite() { MV_guomiSDK::initGuomiSDK(); }
  void SetUp() override {
    // The service is started before the control listener that acts on it.
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(control.start());
  }
  plain::HttpReply post(const std::string& path, const json& body) {
    // The control listener is checked against the same CA as the service, and these requests carry
    // the token as a bearer header.
    return plain::send(control.baseUrl() + path, service.caPemPath(),
                       {"Authorization: Bearer " + token, "Content-Type: application/json"}, body.dump());
  }
  // A status other than 200 is reported with path and body, but the reply is still parsed and
  // returned, so the test goes on.
  json ok(const std::string& path, const json& body) {
    plain::HttpReply r = post(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.json();
  }

  // The order of these members matters: control is built from service and token, and client from
  // service, so those must be declared first. Destruction then runs the other way round.
  TestService service;
  std::string token = ControlServer::randomToken();
  ControlServer control{service, token};
  plain::Client client{service};
};

TEST_F(ControlTest, TasksAndLoginsAreMadeAndReadThroughControl) {
  std::string voucherId = service.createVoucher("BIZ", "13800000000");
  // 2147483657, ten above the largest signed 32-bit value. An id cut to 32 bits anywhere on the
  // way would no longer match below.
  const int64_t bigId = (int64_t{1} << 31) + 9;
  std::string serial = ok("/control/signingTask", {{"voucherId", voucherId}, {"files", json::array({json{{"id", bigId}, {"hash", b64({1, 2})}}})}})["signSerial"];
  EXPECT_EQ(ok("/control/taskState", {{"id", serial}})["state"], "created");
  // Asking for the serial is what claims the task: its state reads "created" before this call and
  // "claimed" after it.
  json check = client.call("/api/v1/filesign/checkSignSerial", {{"signSerial", serial}});
  ASSERT_EQ(codeOf(check), "0");
  EXPECT_EQ(check["content"]["fileSignHashTransferList"][0]["id"].get<int64_t>(), bigId);
  EXPECT_EQ(ok("/control/taskState", {{"id", serial}})["state"], "claimed");

  json rsa = ok("/control/loginTask", {{"kind", "rsa"}});
  // The RSA login's QR text carries the login's own id, while the SM2 one is recognised by the app
  // id in its channel parameter.
  EXPECT_NE(rsa["qrText"].get<std::string>().find(rsa["id"].get<std::string>()), std::string::npos);
  json sm2 = ok("/control/loginTask", {{"kind", "sm2"}});
  EXPECT_NE(sm2["qrText"].get<std::string>().find("channel=" + service.appId()), std::string::npos);
  EXPECT_EQ(ok("/control/taskState", {{"id", sm2["id"]}})["state"], "created");
  // An unknown id is not an error here: the reply has status 200 and an empty state. An unknown
  // kind, by contrast, is refused with 400.
  EXPECT_EQ(ok("/control/taskState", {{"id", "nothing"}})["state"], "");
  EXPECT_EQ(post("/control/loginTask", {{"kind", "dsa"}}).status, 400);
  // Sent without a body. The list is empty because this test opened no brokerage session.
  EXPECT_EQ(plain::send(control.baseUrl() + "/control/brokerage", service.caPemPath(), {"Authorization: Bearer " + token},
                        std::nullopt)
                .json(),
            json::array());
}

// A body an operation cannot take is refused with the field at fault named, wherever it sits.
TEST_F(ControlTest, AFieldOfTheWrongTypeOrMissingIsNamedInTheRefusal) {
  // A well-formed entry, placed in front of a bad one so that the refusal must name index 1 and
  // not simply the first entry.
  const json file = {{"id", 7}, {"hash", b64({1, 2})}};
  // The error texts are matched in full. They give the path to the field and, for a plain value,
  // the value as sent: the text "7" is shown in quotes, the number 7 without. No voucher "V"
  // exists in this test, so the field checks must come before any lookup.
  const struct {
    const char* path;
    json body;
    const char* error;
  } cases[] = {
      {"/control/signingTask",
       {{"voucherId", "V"}, {"files", json::array({file, json{{"id", "7"}, {"hash", b64({1})}}})}},
       "files[1].id must be a whole number, not \"7\""},
      {"/control/signingTask", {{"voucherId", "V"}, {"files", json::array({json{{"id", 7}}})}},
       "files[0].hash is missing"},
      {"/control/signingTask", {{"voucherId", "V"}, {"files", json::array({7})}}, "files[0] must be an object"},
      {"/control/signingTask", {{"voucherId", "V"}, {"files", file}}, "files must be an array"},
      {"/control/signingTask", {{"files", json::array({file})}}, "voucherId is missing"},
      {"/control/taskState", {{"id", 7}}, "id must be a string, not 7"},
      {"/control/fault", {{"path", "/x"}, {"fault", Fault::code("1", "m").toJson()}, {"times", "2"}},
       "times must be a whole number, not \"2\""},
      {"/control/largeIds", {{"on", "yes"}}, "on must be true or false, not \"yes\""},
      {"/control/answer", {{"voucherId", "V"}, {"path", json::array()}}, "path must be a string, not an array"},
      {"/control/malformed", {{"what", "points66"}},
       "what must be one of elementWithoutP7, emptySignFileHashes, emptyU1, missingU1, nullU1, points65, scalars31, "
       "scalars33, not \"points66\""},
      {"/control/malformed", json::object(), "what is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.dump());
    const plain::HttpReply r = post(c.path, c.body);
    EXPECT_EQ(r.status, 400);
    // A reply without "error" yields an empty text, which fails the comparison instead of
    // throwing.
    EXPECT_EQ(r.json().value("error", ""), c.error);
  }
}

TEST_F(ControlTest, Sm2CertificatesAndKnobsThroughControl) {
  const std::string appId = MV_guomiSDK::sm2CertAppId(), keyId = "1700000000789", pin = "00246810";
  // The client's half of the key pair is made here, and what it returns goes to the service as
  // publicKey. SM2Sign_B1 is later given the same pin, keyId and appId.
  std::string p1 = *MV_guomiSDK::GenSM2PrivateKeySegment(pin, keyId, appId, appId);
  json rec = ok("/control/issueSm2", {{"publicKey", p1}, {"keyId", keyId}});
  EXPECT_EQ(rec["keyId"], keyId);
  std::string uuid = rec["uuid"];
  // 64 bytes is the right length for a point, so only the check that it lies on the curve can
  // refuse this one.
  EXPECT_EQ(post("/control/issueSm2", {{"publicKey", b64(Bytes(64, 1))}}).status, 400);  // off the curve

  // The issued pair signs with the real client steps.
  auto a1 = [&](const Bytes& m) { return client.call("/api/v1/p7/sm2CalculateA1", {{"certUuid", uuid}, {"dataBase64", b64(m)}}); };
  json r = a1({'m'});
  ASSERT_EQ(codeOf(r), "0") << r.dump();
  const json& h = r["content"]["signFileHashes"][0];
  // The signature takes three steps. A1 at the service gives the hash with r1 and r2, the client
  // computes ralpha and ds1 from them, and A2 at the service finishes. The signNo from A1 ties the
  // last step to the first.
  auto b1 = MV_guomiSDK::SM2Sign_B1(pin, keyId, appId, appId, h["signHash"], h["r1"], h["r2"]);
  ASSERT_TRUE(b1);
  json a2 = client.call("/api/v1/p7/sm2CalculateA2",
                        {{"ralpha", b1->strRAlpha}, {"certUuid", uuid}, {"ds1", b1->strDS1}, {"signNo", r["content"]["signNo"]}});
  EXPECT_EQ(codeOf(a2), "0");

  // The fault is asked for twice, so two answers carry a 65-byte r2 and the third is back to 64
  // bytes.
  ok("/control/malformed", {{"what", "points65"}, {"times", 2}});
  EXPECT_EQ(unb64(a1({'m'})["content"]["signFileHashes"][0]["r2"]).size(), 65u);
  EXPECT_EQ(unb64(a1({'m'})["content"]["signFileHashes"][0]["r2"]).size(), 65u);
  EXPECT_EQ(unb64(a1({'m'})["content"]["signFileHashes"][0]["r2"]).size(), 64u);
  EXPECT_EQ(post("/control/malformed", {{"what", "points66"}}).status, 400);

  // With the digest set to raw, the data sent is taken as the digest itself, so the single byte
  // that passed before is refused and 32 bytes are accepted.
  ok("/control/settings", {{"digest", "raw"}, {"a2FailureLimit", 1}});
  EXPECT_EQ(codeOf(a1({'m'})), std::to_string(code::kBadRequestValue));
  EXPECT_EQ(codeOf(a1(Bytes(32, 5))), "0");
  EXPECT_EQ(post("/control/settings", {{"envelopeText", "binary-ish"}}).status, 400);
}

}  // namespace
}  // namespace mvs::test
