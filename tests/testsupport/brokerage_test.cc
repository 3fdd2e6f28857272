// The brokerage service on its own listener: its fixed, unsigned envelope, certificates of our
// CA only, the hash reply's "data" forms, and single-use sessions whose signatures are checked.

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "testsupport/test_service/certificates.h"
#include "tests/testsupport/plain_client.h"

namespace mvs::test {
namespace {

namespace code = service_code;
using nlohmann::json;

using plain::b64;
using plain::codeOf;
using plain::unb64;

// Each test wraps its parameters in an envelope, posts it to the brokerage address over HTTPS and
// judges the JSON reply by its code. A new service, key and certificate are made for every test;
// the certificate is issued for the key, so what sign() produces can be checked by the service
// against the certificate sent with the hash request.
class BrokerageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    cert = service.issueRsaCertificate("", key.get());
  }
  // This listener's envelope carries no signature: signInfo stays empty and isEnc is a JSON false,
  // not a text. The timestamp follows the service's clock, so a request is never stale unless a
  // test makes it so.
  json envelope(const json& params) {
    return {{"timestamp", std::to_string(service.nowMillis())}, {"clientId", "client-7"}, {"clientType", "1"},
            {"tranSeq", ""}, {"isEnc", false}, {"data", plain::dataOf(params)}, {"signInfo", ""}};
  }
  json post(const std::string& path, const json& env) {
    return plain::send(service.brokerageBaseUrl() + path, service.caPemPath(), plain::jsonHeaders(), env.dump(2)).json();
  }
  // The pdfId, signPosition and stampImg values given here are the ones the expected hash is built
  // from in HashThenSignOnce, so a change must be made in both places.
  json hashRequest(const std::string& signCert) {
    return envelope({{"appId", "qs-app"}, {"pdfId", "PDF-1"}, {"signPosition", "1,100,200"}, {"stampImg", "QUJD"},
                     {"signCert", signCert}, {"mobileName", "Linux test"}, {"medium", "0123456789ABCDEF0123456789ABCDEF"}});
  }
  std::string sign(const Bytes& m) { return plain::rsaSign(key.get(), m); }

  TestService service;
  // A short key is quick to generate, and a new one is made for each test.
  PkeyPtr key{EVP_RSA_gen(1024)};
  IssuedCertificate cert;
};

TEST_F(BrokerageTest, HashThenSignOnce) {
  ASSERT_NE(service.brokerageBaseUrl(), service.baseUrl());
  json r = post("/getPdfHashById", hashRequest(cert.certBase64));
  ASSERT_EQ(codeOf(r), "0") << r.dump();
  // The main service answers under "content"; here the result sits under "data" as base64 of a
  // JSON text, so it is decoded and parsed in a second step.
  EXPECT_FALSE(r.contains("content"));
  auto inner = platform::base64Decode(r["data"].get<std::string>());
  ASSERT_TRUE(inner);
  json session = json::parse(inner->begin(), inner->end());
  Bytes hash = *platform::base64Decode(session["signHash"].get<std::string>());
  // The hash is SHA-256 of a document made from the request, here recomputed independently.
  std::string document = "PDF-1\n1,100,200\nQUJD";
  unsigned char md[32];
  // The hashed text is the three request values joined by line feeds, with none at the end. The
  // stamp goes in as the base64 text that was sent, not as decoded bytes.
  EVP_Digest(document.data(), document.size(), md, nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(hash, Bytes(md, md + 32));

  // Flipping one bit keeps the length and the base64 valid, so only the signature check can refuse
  // it. The good signature is then accepted for the same session: a failed try does not use the
  // session up, but a success does, and the repeat finds no session.
  Bytes flipped = *platform::base64Decode(sign(hash));
  flipped[5] ^= 1;
  json params = {{"appId", "qs-app"}, {"sessionId", session["sessionId"]}, {"signValue", b64(flipped)}};
  EXPECT_EQ(codeOf(post("/signFromHash", envelope(params))), std::to_string(code::kBadSignature));
  params["signValue"] = sign(hash);
  EXPECT_EQ(codeOf(post("/signFromHash", envelope(params))), "0");
  EXPECT_EQ(codeOf(post("/signFromHash", envelope(params))), std::to_string(code::kUnknownSession));
  auto sessions = service.brokerageSessions();
  // The three signing requests all referred to the one session that the hash request opened.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].signedByClient);
  EXPECT_EQ(sessions[0].clientId, "client-7");
  auto log = service.requestLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].listener, "brokerage");
}

TEST_F(BrokerageTest, RefusesForeignCertificatesAndMainServiceEnvelopes) {
  TestCa other("someone else");
  PkeyPtr k(EVP_RSA_gen(1024));
  // Here service:: means the namespace, although the fixture has a member of that name; a name in
  // front of :: is never looked up as a variable.
  X509Ptr foreign = service::issueCertificate(k.get(), "foreign", other.identity());
  EXPECT_EQ(codeOf(post("/getPdfHashById", hashRequest(b64(service::certificateDer(foreign.get()))))),
            std::to_string(code::kForeignCertificate));
  // Each case changes one member of a request that is otherwise accepted, so the code in the reply
  // shows which check refused it. isEnc must be exactly the boolean false: both true and the text
  // "false" are turned down.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    int code;
  } cases[] = {
      {"app_id added", [](json& e) { e["app_id"] = "x"; }, code::kUnexpectedMember},
      {"bussNo added", [](json& e) { e["bussNo"] = "x"; }, code::kUnexpectedMember},
      {"attachment added", [](json& e) { e["attachment"] = "{}"; }, code::kUnexpectedMember},
      {"isEnc true", [](json& e) { e["isEnc"] = true; }, code::kMemberNotString},
      {"isEnc a text", [](json& e) { e["isEnc"] = "false"; }, code::kMemberNotString},
      {"signInfo set", [](json& e) { e["signInfo"] = "abc"; }, code::kBadSignInfo},
      {"clientType 2", [](json& e) { e["clientType"] = "2"; }, code::kBadSignInfo},
      {"stale", [](json& e) { e["timestamp"] = "1000"; }, code::kStaleTimestamp},
  };
  for (const auto& c : cases) {
    // Built anew in each round, so that changes do not add up from case to case.
    json e = hashRequest(cert.certBase64);
    c.change(e);
    EXPECT_EQ(codeOf(post("/getPdfHashById", e)), std::to_string(c.code)) << c.name;
  }
  // A missing clientId is accepted, unlike the changes above.
  json noClient = hashRequest(cert.certBase64);
  noClient.erase("clientId");
  EXPECT_EQ(codeOf(post("/getPdfHashById", noClient)), "0");
}

TEST_F(BrokerageTest, HashDataForms) {
  using HD = TestService::HashData;
  // The reply's code stays "0" for every form; only the "data" member is damaged, so a client
  // cannot rely on the code alone.
  for (HD form : {HD::kLineBreaks, HD::kStrayCharacters, HD::kMissing, HD::kNotBase64, HD::kNotJson}) {
    service.setBrokerageHashData(form);
    json r = post("/getPdfHashById", hashRequest(cert.certBase64));
    ASSERT_EQ(codeOf(r), "0");
    if (form == HD::kMissing) {
      EXPECT_FALSE(r.contains("data"));
      continue;
    }
    std::string text = r["data"];
    auto strict = platform::base64Decode(text);
    // This form is sound base64 around something that is not JSON, so it fails one step later than
    // the others.
    if (form == HD::kNotJson) {
      ASSERT_TRUE(strict);
      EXPECT_TRUE(json::parse(strict->begin(), strict->end(), nullptr, false).is_discarded());
      continue;
    }
    EXPECT_FALSE(strict) << static_cast<int>(form);
    // For these two forms the content is intact under the noise. Keeping only base64 digits and
    // "=" brings back a text that decodes strictly and holds the sessionId.
    if (form == HD::kLineBreaks || form == HD::kStrayCharacters) {
      std::string clean;
      for (char ch : text) {
        if (platform::base64DigitValue(ch) >= 0 || ch == '=') clean += ch;
      }
      auto inner = platform::base64Decode(clean);
      ASSERT_TRUE(inner);
      EXPECT_TRUE(json::parse(inner->begin(), inner->end()).contains("sessionId"));
    }
  }
}

}  // namespace
}  // namespace mvs::test
