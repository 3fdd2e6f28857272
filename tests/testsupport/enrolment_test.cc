// Vouchers, SMS codes, RSA certificate issue, agreements and the certificate detail, driven by
// plain HTTPS requests; certificates and signatures are checked with OpenSSL.

#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/base64.h"
#include "testsupport/test_service/certificates.h"
#include "tests/testsupport/plain_client.h"

namespace mvs::test {
namespace {

namespace code = service_code;
using nlohmann::json;

// Short keys keep the suite fast; the service takes any RSA size.
PkeyPtr rsaKey() { return PkeyPtr(EVP_RSA_gen(1024)); }

// Encodes the key in the bare PKCS#1 form, the one the service accepts as publicKey when it issues
// a certificate.
std::string pkcs1Base64(EVP_PKEY* key) { return platform::base64Encode(service::pkcs1PublicKeyDer(key)); }

// Encodes the same key as SubjectPublicKeyInfo, which wraps the PKCS#1 bytes with an algorithm
// identifier. IssueRefusals uses it to show that a valid key in the wrong form is turned down.
std::string spkiBase64(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(key, &out);
  std::string b64 = platform::base64Encode(out, static_cast<size_t>(n));
  OPENSSL_free(out);
  return b64;
}

using plain::codeOf;

// The helpers follow the enrolment: voucher() gives the id that the rest need, proof() sends a
// code and validates it, issue() spends that proof, and detail() reads the certificate back. Those
// that return the whole reply leave the judgement to the test, so refusals can be checked with
// them too.
class EnrolmentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start()); }

  // Asking twice with the same numbers gives the same voucher, so a test that needs a second one
  // must pass other values.
  std::string voucher(const std::string& biz = "BIZ-1", const std::string& phone = "13800000000") {
    json r = client.call("/api/v1/cert/prepareWithBizNo", {{"bizNo", biz}, {"phoneNo", phone}});
    EXPECT_EQ(codeOf(r), "0");
    return r["content"]["voucherId"];
  }
  std::string sendCode(const std::string& voucherId) {
    json r = client.call("/api/v1/cert/issueCertSMSCode", {{"voucherId", voucherId}});
    EXPECT_EQ(codeOf(r), "0") << r.dump();
    return r["content"]["uuid"];
  }
  // The whole reply is returned because several tests expect a refusal here; proof() is the
  // shortcut for the successful case.
  json validate(const std::string& voucherId, const std::string& uuid, const std::string& typed) {
    return client.call("/api/v1/cert/validatorSMSCodePartner", {{"code", typed}, {"uuid", uuid}, {"voucherId", voucherId}});
  }
  // Sends a new SMS on each call and reads the code from the service. The value returned is good
  // for one issue and for this voucher only.
  std::string proof(const std::string& voucherId) {
    std::string uuid = sendCode(voucherId);
    json r = validate(voucherId, uuid, *service.lastSmsCode(voucherId));
    EXPECT_EQ(codeOf(r), "0") << r.dump();
    return r["content"]["smsCodeValidUuid"];
  }
  json issue(const std::string& voucherId, const std::string& proofUuid, const std::string& publicKey) {
    return client.call("/api/v1/cert/issueCertPartner",
                       {{"publicKey", publicKey}, {"voucherId", voucherId}, {"smsCodeValidUuid", proofUuid}});
  }
  // With checkPinProtocol at 1, a voucher without a certificate is answered with "agreement
  // needed" instead of "no certificate". certType 0 asks for the RSA certificate.
  json detail(const std::string& voucherId, int checkPinProtocol) {
    return client.call("/api/v1/cert/getCertInfo",
                       {{"voucherId", voucherId}, {"checkPinProtocol", checkPinProtocol}, {"certType", 0}});
  }

  TestService service;
  plain::Client client{service};
};

TEST_F(EnrolmentTest, VouchersByBusinessNumberPhoneAndOrganisation) {
  std::string a = voucher("BIZ-A", "13800000001");
  EXPECT_EQ(voucher("BIZ-A", "13800000001"), a);
  // The phone number alone is enough to find the voucher made with it.
  json byPhone = client.call("/api/v1/cert/getVoucherId", {{"phoneNo", "13800000001"}});
  EXPECT_EQ(byPhone["content"]["voucherId"], a);
  // A voucher can be made without a phone number; once one is appended, a lookup by that number
  // finds the same voucher.
  json noPhone = client.call("/api/v1/cert/prepareWithBizNo", {{"bizNo", "BIZ-B"}});
  std::string b = noPhone["content"]["voucherId"];
  EXPECT_NE(b, a);
  EXPECT_EQ(codeOf(client.call("/api/v1/cert/appendPhoneNo", {{"voucherId", b}, {"phoneNo", "13900000002"}})), "0");
  EXPECT_EQ(client.call("/api/v1/cert/getVoucherId", {{"phoneNo", "13900000002"}})["content"]["voucherId"], b);
  // Organisations have vouchers of their own: the same business number and phone give a different
  // id here.
  json org = client.call("/api/v1/certOrg/getVoucherId", {{"bizNo", "BIZ-A"}, {"phoneNo", "13800000001"}});
  EXPECT_EQ(codeOf(org), "0");
  EXPECT_NE(org["content"]["voucherId"], a);
  EXPECT_EQ(codeOf(client.call("/api/v1/cert/appendPhoneNo", {{"voucherId", "nope"}, {"phoneNo", "1"}})),
            std::to_string(code::kUnknownVoucher));
}

TEST_F(EnrolmentTest, SmsCodeStates) {
  std::string v = voucher();
  std::string other = voucher("BIZ-OTHER", "13700000000");
  // Each act gets the uuid of a code just sent and the code itself, and returns the reply of its
  // last validation, which is the one compared.
  struct Case {
    const char* name;
    std::function<json(const std::string& uuid, const std::string& right)> act;
    int code;
  } cases[] = {
      {"right code", [&](auto& u, auto& right) { return validate(v, u, right); }, 0},
      {"wrong code", [&](auto& u, auto& right) { return validate(v, u, right == "000000" ? "111111" : "000000"); }, code::kWrongSmsCode},
      {"expired", [&](auto& u, auto& right) { service.advanceClock(std::chrono::minutes(6)); return validate(v, u, right); }, code::kSmsCodeExpired},
      {"used twice", [&](auto& u, auto& right) { validate(v, u, right); return validate(v, u, right); }, code::kSmsCodeUsed},
      {"another voucher's code", [&](auto& u, auto& right) { return validate(other, u, right); }, code::kUnknownSmsCode},
      {"tries used up", [&](auto& u, auto& right) {
         // The wrong guess must differ from the real code, which could happen to be "000000"; in
         // that case "111111" is used.
         std::string wrong = right == "000000" ? "111111" : "000000";
         // Five wrong tries use the code up, so that even the right code is refused on the sixth.
         for (int i = 0; i < 5; ++i) validate(v, u, wrong);
         return validate(v, u, right);
       }, code::kSmsTriesUsedUp},
  };
  for (const auto& c : cases) {
    // Undoes the six-minute jump of the "expired" case, so that each case starts on the real
    // clock.
    service.useSystemClock();
    // Every case gets a fresh code, because the earlier ones are used, expired or out of tries.
    std::string uuid = sendCode(v);
    json r = c.act(uuid, *service.lastSmsCode(v));
    EXPECT_EQ(codeOf(r), std::to_string(c.code)) << c.name << " " << r.dump();
    if (c.code == 0) {
      EXPECT_FALSE(r["content"].value("smsCodeValidUuid", "").empty());
    }
  }
  auto sent = service.smsMessages();
  // One message for each case: validating, whether it succeeds or fails, sends nothing.
  ASSERT_EQ(sent.size(), std::size(cases));
  EXPECT_EQ(sent[0].phoneNo, "13800000000");
  EXPECT_EQ(sent[0].code.size(), 6u);
}

TEST_F(EnrolmentTest, NoSecretInRepliesOrLog) {
  std::string v = voucher();
  std::string uuid = sendCode(v);
  std::string right = *service.lastSmsCode(v);
  json r = validate(v, uuid, right);
  ASSERT_EQ(codeOf(r), "0");
  // The typed code must not come back in the reply. It must not stand in the logged request data
  // either, although the validation request carried it.
  EXPECT_EQ(r.dump().find(right), std::string::npos);
  for (const auto& entry : service.requestLog()) {
    EXPECT_EQ(entry.data.dump().find(right), std::string::npos) << entry.path;
    // The signed envelopes are logged too, and none of their values may contain the app secret
    // itself.
    for (const auto& [k, value] : entry.envelope) EXPECT_EQ(value.find(service.appSecret()), std::string::npos);
  }
}

TEST_F(EnrolmentTest, IssuesACertificateOpenSslAcceptsForTheKeySent) {
  std::string v = voucher();
  PkeyPtr key = rsaKey();
  json r = issue(v, proof(v), pkcs1Base64(key.get()));
  ASSERT_EQ(codeOf(r), "0") << r.dump();
  EXPECT_EQ(r["content"]["certStatus"], 1);
  EXPECT_TRUE(r["content"]["id"].is_number_integer());
  std::string uuid = r["content"]["uuid"];

  json d = detail(v, 0);
  ASSERT_EQ(codeOf(d), "0");
  EXPECT_EQ(d["content"]["uuid"], uuid);
  // The certificate travels as base64 of its DER form.
  auto der = platform::base64Decode(d["content"]["signCert"].get<std::string>());
  ASSERT_TRUE(der);
  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy and der
  // itself stays usable.
  const unsigned char* p = der->data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  ASSERT_TRUE(cert);
  // EVP_PKEY_eq returns 1 only for equal keys, and 0 or a negative value otherwise, so the result
  // is compared with 1 and not taken as a truth value.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
  // This checks the signature with the CA's key alone. The next line adds that the CA's
  // certificate fits as issuer; that function takes the issuer first.
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(service.caCertificate())), 1);
  EXPECT_EQ(X509_check_issued(service.caCertificate(), cert.get()), X509_V_OK);
}

TEST_F(EnrolmentTest, IssueRefusals) {
  std::string v = voucher();
  PkeyPtr key = rsaKey();
  // Another form of the same key is the client's fault and must not pass.
  EXPECT_EQ(codeOf(issue(v, proof(v), spkiBase64(key.get()))), std::to_string(code::kBadPublicKey));
  // Valid base64 that holds no key, so decoding succeeds and the key check has to refuse it.
  EXPECT_EQ(codeOf(issue(v, proof(v), "AAAA")), std::to_string(code::kBadPublicKey));

  json noProof = issue(v, "", pkcs1Base64(key.get()));
  EXPECT_EQ(codeOf(noProof), std::to_string(code::kNeedSmsProof));
  EXPECT_EQ(noProof["message"], "请先校验验证码");
  // The proof belongs to voucher v. Using it for another voucher is refused, yet does not spend
  // it: the next issue for v still succeeds, and only then is it gone.
  std::string p = proof(v);
  EXPECT_EQ(codeOf(issue(voucher("BIZ-2", "13600000000"), p, pkcs1Base64(key.get()))), std::to_string(code::kNeedSmsProof));
  EXPECT_EQ(codeOf(issue(v, p, pkcs1Base64(key.get()))), "0");
  EXPECT_EQ(issue(v, p, pkcs1Base64(key.get()))["message"], "请先校验验证码");  // single use
}

TEST_F(EnrolmentTest, KeyTypeIsRecordedAndResetIssuesWithoutProof) {
  std::string v = voucher();
  PkeyPtr key = rsaKey();
  json r = client.call("/api/v1/cert/issueCertPartner", {{"publicKey", pkcs1Base64(key.get())},
                                                          {"voucherId", v},
                                                          {"smsCodeValidUuid", proof(v)},
                                                          {"keyTye", "QS1"}});
  ASSERT_EQ(codeOf(r), "0");
  // The member is spelled "keyTye" in the request and in the state alike, so the spelling has to
  // stay the same on both sides. Index 0 is right because this test makes a single voucher.
  EXPECT_EQ(service.state()["vouchers"][0]["keyTye"], "QS1");
  PkeyPtr second = rsaKey();
  // This path takes no SMS proof. The new certificate replaces the first one, and the detail below
  // answers with its uuid.
  json reset = client.call("/api/v1/cert/issueCert", {{"publicKey", pkcs1Base64(second.get())}, {"voucherId", v}});
  ASSERT_EQ(codeOf(reset), "0");
  EXPECT_NE(reset["content"]["uuid"], r["content"]["uuid"]);
  EXPECT_EQ(detail(v, 0)["content"]["uuid"], reset["content"]["uuid"]);
}

TEST_F(EnrolmentTest, LargeIdsAreAbove32Bits) {
  service.setLargeIds(true);
  std::string v = voucher();
  PkeyPtr key = rsaKey();
  json r = issue(v, proof(v), pkcs1Base64(key.get()));
  // 2147483648 is the first value that no longer fits a signed 32-bit integer, so a client that
  // keeps ids in an int would fail on it.
  EXPECT_GE(r["content"]["id"].get<int64_t>(), int64_t{1} << 31);
}

TEST_F(EnrolmentTest, CertificateDetailInEachState) {
  std::string v = voucher();
  // The voucher has no certificate yet, and the same state gives two different codes depending on
  // checkPinProtocol.
  EXPECT_EQ(codeOf(detail(v, 0)), std::to_string(code::kNoCertificate));
  EXPECT_EQ(codeOf(detail(v, 1)), std::to_string(code::kAgreementNeeded));
  json org = client.call("/api/v1/certOrg/getCertInfo", {{"voucherId", v}, {"checkPinProtocol", 0}, {"certType", 2}});
  EXPECT_EQ(codeOf(org), std::to_string(code::kNoCertificate));
  PkeyPtr key = rsaKey();
  service.issueRsaCertificate(v, key.get(), false);
  // Once a certificate exists, the detail is answered even when the agreement check is asked for.
  EXPECT_EQ(codeOf(detail(v, 1)), "0");
  // An RSA certificate does not count for certType 1; the SM2 one is looked up on its own.
  json sm2 = client.call("/api/v1/cert/getCertInfo", {{"voucherId", v}, {"checkPinProtocol", 0}, {"certType", 1}});
  EXPECT_EQ(codeOf(sm2), std::to_string(code::kNoCertificate));
  // A per-voucher answer overrides the state.
  service.setVoucherAnswer(v, "/api/v1/cert/getCertInfo", {{"code", "206003"}, {"message", "证书已冻结"}});
  EXPECT_EQ(codeOf(detail(v, 0)), "206003");
}

TEST_F(EnrolmentTest, AgreementSignatureIsVerified) {
  PkeyPtr key = rsaKey();
  // With no voucher id given, the voucher to use is the one named in the returned record.
  IssuedCertificate cert = service.issueRsaCertificate("", key.get(), false);
  json protocol = client.call("/api/v1/protocol/getProtocol", {{"protocolType", "free_PIN_code_signing"}});
  ASSERT_EQ(codeOf(protocol), "0");
  std::string url = protocol["content"]["contentUrl"];
  // The agreement's address is fetched directly, with no extra headers and no envelope.
  auto page = plain::send(url, service.caPemPath(), {}, std::nullopt);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  int64_t id = protocol["content"]["id"];

  // Each call asks for a hash to sign, with the uuid that names it; protocolSign must send that
  // same uuid back.
  auto signHash = [&] {
    return client.call("/api/v1/protocol/getSignHash", {{"voucherId", cert.voucherId}, {"protocolId", id}})["content"];
  };
  auto sign = [&](const json& h, std::string signature) {
    return client.call("/api/v1/protocol/protocolSign", {{"voucherId", cert.voucherId},
                                                          {"protocolId", id},
                                                          {"signature", signature},
                                                          {"result", 1},
                                                          {"uuid", h["uuid"]}});
  };
  json h = signHash();
  Bytes hash = *platform::base64Decode(h["signHash"].get<std::string>());
  std::string good = plain::rsaSign(key.get(), hash);
  Bytes flipped = *platform::base64Decode(good);
  // One flipped bit in the middle leaves the length and encoding intact, so the refusal can come
  // only from checking the signature against the certificate.
  flipped[flipped.size() / 2] ^= 1;
  EXPECT_EQ(codeOf(sign(h, platform::base64Encode(flipped))), std::to_string(code::kBadSignature));
  EXPECT_EQ(codeOf(detail(cert.voucherId, 1)), "0");  // the certificate exists, so the detail answers it
  // A refused signature must leave the agreement open, and the same hash still takes the good
  // signature afterwards.
  EXPECT_FALSE(service.state()["vouchers"][0]["agreementAccepted"].get<bool>());
  EXPECT_EQ(codeOf(sign(h, good)), "0");
  EXPECT_TRUE(service.state()["vouchers"][0]["agreementAccepted"].get<bool>());
  EXPECT_EQ(codeOf(sign(h, good)), std::to_string(code::kUnknownAgreement));  // one signature per hash
}

}  // namespace
}  // namespace mvs::test
