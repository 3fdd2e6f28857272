// Two-party SM2 certificates, signing, decryption and PKCS#7 against the test service over
// HTTPS, with the real client steps of MV_guomiSDK and OpenSSL as the judge.

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>

#include <functional>

#include "crypto_module/MV_guomiSDK.h"
#include "crypto_module/merq_cm.h"
#include "platform/base64.h"
#include "testsupport/sm2_pki.h"
#include "testsupport/sm2_service_simulator.h"
#include "testsupport/test_service/certificates.h"
#include "tests/testsupport/plain_client.h"

namespace mvs::test {
namespace {

namespace code = service_code;
using nlohmann::json;

using plain::b64;
using plain::codeOf;
using plain::unb64;

// Decodes base64 DER into an owned certificate. d2i_X509 moves the pointer it is given, so it gets
// the separate p and der's own start is left alone. DER that does not parse gives a null pointer.
X509Ptr certOf(const std::string& base64) {
  Bytes der = unb64(base64);
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// gtest builds a new fixture for each test, so every test has its own service and voucher and no
// state leaks between them. The key half on the client's side is bound to keyId, pin and appId:
// enrolment, signing and decryption must pass the same three, or the halves no longer fit
// together.
class Sm2Test : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, because the SDK's set-up is static and not tied
  // to a fixture object.
  static void SetUpTestSuite() { MV_guomiSDK::initGuomiSDK(); }
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test talks to a service that did
    // not start.
    ASSERT_TRUE(service.start());
    voucherId = service.createVoucher("BIZ", "13800000000");
  }

  // Plays the SMS step: the send call returns a uuid, the service itself is asked for the code in
  // place of a phone, and the two together buy the smsCodeValidUuid that an enrolment must carry.
  // Personal and organisation certificates differ only in the two paths.
  std::string proof(bool organisation = false) {
    const char* send = organisation ? "/api/v1/certOrg/issueOrgCertSMSCode" : "/api/v1/cert/issueCertSMSCode";
    const char* check = organisation ? "/api/v1/certOrg/validatorOrgSMSCode" : "/api/v1/cert/validatorSMSCodePartner";
    std::string uuid = client.call(send, {{"voucherId", voucherId}})["content"]["uuid"];
    json r = client.call(check, {{"voucherId", voucherId}, {"uuid", uuid}, {"code", *service.lastSmsCode(voucherId)}});
    return r["content"]["smsCodeValidUuid"];
  }

  // A failed generation becomes an empty string. It then travels as an empty key member, which the
  // service refuses with kBadPublicKey, so the failure shows up in the reply code.
  std::string segment(const std::string& pinText) {
    return MV_guomiSDK::GenSM2PrivateKeySegment(pinText, keyId, appId, appId).value_or("");
  }

  // Returns the reply unchecked, so the caller must test its code. Each call fetches a fresh
  // proof. Calling it again for the same voucher renews, and the earlier certificate is replaced.
  json enrol(const char* path = "/api/v2/certGr/issueSM2PersonalCert", const char* keyMember = "publicKey") {
    return client.call(path, {{"voucherId", voucherId},
                              {"smsCodeValidUuid", proof()},
                              {"appId", appId},
                              {"keyId", keyId},
                              {keyMember, segment(pin)}});
  }

  // One A1 -> B1 -> A2 -> B2 exchange over HTTPS; the signature r || s, or the A2 reply when
  // that refused.
  struct Exchange {
    std::string signNo;
    // Empty both when A2 refused and when B2 rejected what A2 sent; the code in a2 tells the two
    // apart.
    std::optional<std::string> signature;
    json a2;
  };
  // A1 hashes the message and opens a signing number, B1 answers with the client's half, A2 adds
  // the service's half and B2 joins them. Only strRAlpha and strDS1 leave the client; strK3 and
  // strR are kept back for B2. The PIN is never sent, and B1 succeeds even with a wrong one, so it
  // is A2 that notices.
  Exchange sign(const std::string& certUuid, const Bytes& message, const std::string& pinText) {
    Exchange x;
    json a1 = client.call("/api/v1/p7/sm2CalculateA1", {{"certUuid", certUuid}, {"dataBase64", b64(message)}});
    // EXPECT is used here because gtest's ASSERT macros return without a value and so cannot stand
    // in a function that returns an Exchange.
    EXPECT_EQ(codeOf(a1), "0") << a1.dump();
    // h points into a1, so a1 must stay alive and unchanged until B1 has run. One message was
    // sent, hence element 0.
    const json& h = a1["content"]["signFileHashes"][0];
    x.signNo = a1["content"]["signNo"];
    auto b1 = MV_guomiSDK::SM2Sign_B1(pinText, keyId, appId, appId, h["signHash"], h["r1"], h["r2"]);
    EXPECT_TRUE(b1);
    x.a2 = client.call("/api/v1/p7/sm2CalculateA2",
                       {{"ralpha", b1->strRAlpha}, {"certUuid", certUuid}, {"ds1", b1->strDS1}, {"signNo", x.signNo}});
    // s1 and s2 are taken from an accepted reply only. Mind the argument order: B2 and the
    // decryption calls take keyId before the PIN, while B1 and the segment generator take the PIN
    // first. All are strings, so the compiler will not catch a swap.
    if (codeOf(x.a2) == "0")
      x.signature = MV_guomiSDK::SM2Sign_B2(keyId, pinText, appId, appId, b1->strK3, x.a2["content"]["s1"],
                                            x.a2["content"]["s2"], b1->strR);
    return x;
  }

  // Fetches the service's share of a decryption. A missing content becomes an empty string, but a
  // null content would make value() throw, so the test for null calls the client directly.
  std::string u1(const std::string& certUuid, const std::string& inData) {
    json r = client.call("/api/v1/decryption/SM2Cert", {{"certUuid", certUuid}, {"inData", inData}, {"u1DataLen", 2048}});
    EXPECT_EQ(codeOf(r), "0") << r.dump();
    return r.value("content", "");
  }

  // service must be declared before client, which is built from it and destroyed before it. The
  // client is constructed before SetUp starts the service.
  TestService service;
  plain::Client client{service};
  std::string voucherId;
  const std::string appId = MV_guomiSDK::sm2CertAppId();
  const std::string keyId = "1700000000123";
  const std::string pin = "00135790";
};

TEST_F(Sm2Test, EnrolsAndSignsWithTheRealClientSteps) {
  json issued = enrol();
  ASSERT_EQ(codeOf(issued), "0") << issued.dump();
  const json& c = issued["content"];
  EXPECT_EQ(c["keyId"], keyId);
  EXPECT_EQ(c["certStatus"], 1);
  X509Ptr signCert = certOf(c["signCert"]), encryptCert = certOf(c["encryptCert"]);
  ASSERT_TRUE(signCert && encryptCert);
  // get0 lends the key: it belongs to the CA certificate and must not be freed here.
  EVP_PKEY* caKey = X509_get0_pubkey(service.sm2CaCertificate());
  EXPECT_TRUE(opensslVerifiesCert(signCert.get(), caKey));
  EXPECT_TRUE(opensslVerifiesCert(encryptCert.get(), caKey));
  std::string uuid = c["uuid"];

  // Looking the certificate up later must give the same uuid and the same envelope as the
  // enrolment did, since a client may fetch its envelope this way.
  json detail = client.call("/api/v1/cert/getCertInfo", {{"voucherId", voucherId}, {"checkPinProtocol", 0}, {"certType", 1}});
  ASSERT_EQ(codeOf(detail), "0");
  EXPECT_EQ(detail["content"]["uuid"], uuid);
  EXPECT_EQ(detail["content"]["cryptPrivKey"], c["cryptPrivKey"]);

  // Repetition matters because the scalars differ each time. About one in 256 begins with a zero
  // byte, and it must still fill its 32 bytes.
  for (int i = 0; i < 50; ++i) {
    std::string text = "contract " + std::to_string(i);
    Bytes m(text.begin(), text.end());
    Exchange x = sign(uuid, m, pin);
    ASSERT_TRUE(x.signature) << i << " " << x.a2.dump();
    Bytes rs = unb64(*x.signature);
    // r and s take 32 bytes each. This has to be fatal, as sm2Verify below receives a bare pointer
    // and cannot see a short buffer.
    ASSERT_EQ(rs.size(), 64u);
    ASSERT_TRUE(sm2Verify(X509_get0_pubkey(signCert.get()), m, rs.data())) << i;
    // Wraps rounds 0, 10, 20, 30 and 40, five in all.
    if (i % 10 == 0) {
      json p7 = client.call("/api/v1/p7/getPkcs7Sm2data", {{"certuuid", uuid}, {"signature", *x.signature}, {"signNo", x.signNo}});
      ASSERT_EQ(codeOf(p7), "0") << p7.dump();
      Bytes der = unb64(p7["content"]["pkcs7data"]);
      // The SDK checks the message as the service sent it, before der is overwritten with the form
      // whose content types have been replaced.
      EXPECT_TRUE(MV_guomiSDK::SM2VerifySignedData(der, m));
      // OpenSSL reads it once the content types are PKCS#7's again, and checks the signer's
      // signature over the carried content itself.
      Bytes pkcs7(der.size());
      uint64_t pkcs7Len = 0;
      // The output buffer is as large as the input and the true length comes back in pkcs7Len. The
      // resize after it drops the unused tail.
      ASSERT_EQ(MERQ_CM_ReplaceSM2Pkcs7SignedOID(MERQ_CM_OID_PKCS7, der.data(), der.size(), pkcs7.data(), pkcs7.size(), &pkcs7Len), 0u);
      pkcs7.resize(pkcs7Len);
      der = pkcs7;
      const unsigned char* p = der.data();
      OpenSslPtr<PKCS7, PKCS7_free> parsed(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
      ASSERT_TRUE(parsed);
      ASSERT_EQ(PKCS7_type_is_signed(parsed.get()), 1);
      // si and carried are borrowed from parsed. The d.sign branch of the union may be read only
      // because the type was just asserted to be signed data.
      PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(parsed.get()), 0);
      ASN1_OCTET_STRING* carried = parsed->d.sign->contents->d.data;
      Bytes content(carried->data, carried->data + carried->length);
      EXPECT_EQ(content, m);
      Bytes sigDer(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length);
      // The signer info holds the signature as DER, while sm2Verify wants the flat 64 bytes, hence
      // derToRs. The temporary it returns lives until the call ends.
      EXPECT_TRUE(sm2Verify(X509_get0_pubkey(signCert.get()), content, derToRs(sigDer).data()));
      // A signing number wraps once.
      EXPECT_EQ(codeOf(client.call("/api/v1/p7/getPkcs7Sm2data",
                                   {{"certuuid", uuid}, {"signature", *x.signature}, {"signNo", x.signNo}})),
                std::to_string(code::kBadSigningNumber));
    }
  }
}

// Covers both keys. Data for the encryption certificate needs its private key out of the envelope
// first: the envelope yields a session key text, the service adds its share, and the SDK opens the
// envelope and then the cipher. Data for the signing certificate needs no envelope, only the
// service's share and the client's half.
TEST_F(Sm2Test, EnvelopeOpensInBothTextFormsAndDecryptionRoundTrips) {
  for (auto form : {TestService::EnvelopeText::kBase64, TestService::EnvelopeText::kPem}) {
    service.setEnvelopeText(form);
    json issued = enrol();
    ASSERT_EQ(codeOf(issued), "0");
    const json& c = issued["content"];
    std::string envelope = c["cryptPrivKey"];
    // rfind with position 0 is a prefix test, so the PEM header must be present exactly when PEM
    // was asked for.
    EXPECT_EQ(envelope.rfind("-----BEGIN", 0) == 0, form == TestService::EnvelopeText::kPem);
    auto sessKey = MV_guomiSDK::getSessKeyWithCAData(envelope);
    ASSERT_TRUE(sessKey);
    // The share is computed over the session key text from the envelope, not over the cipher made
    // below.
    std::string share = u1(c["uuid"], *sessKey);
    auto cipher = MV_guomiSDK::SM2EncryptWithCert(c["encryptCert"], "a fresh uuid text");
    ASSERT_TRUE(cipher);
    EXPECT_EQ(MV_guomiSDK::MERQ_CM_SM2Decrypt_PrivateKeyFromCADataWithEncryptData(*cipher, keyId, pin, appId, appId,
                                                                                   share, envelope),
              "a fresh uuid text");
  }
  json issued = enrol();
  std::string uuid = issued["content"]["uuid"];
  X509Ptr signCert = certOf(issued["content"]["signCert"]);
  uint8_t pub65[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(X509_get0_pubkey(signCert.get()), "pub", pub65, sizeof pub65, &len);
  ASSERT_EQ(len, 65u);
  // An uncompressed point is 65 bytes: the marker 0x04, then X and Y of 32 bytes each. The
  // simulator's encrypt takes the 64 bytes without the marker.
  Bytes pub64(pub65 + 1, pub65 + 65);
  for (size_t n : {1u, 32u, 1024u}) {
    // Each length gets its own letter: 1 gives 'b', 32 gives 'g' and 1024 gives 'k', because 1024
    // % 26 is 10.
    std::string text(n, 'a' + static_cast<char>(n % 26));
    std::string in = b64(Sm2ServiceSimulator::encrypt(pub64, Bytes(text.begin(), text.end())));
    EXPECT_EQ(MV_guomiSDK::MERQ_CM_SM2Decrypt_B1WithKeyID(keyId, pin, appId, appId, u1(uuid, in), in), text) << n;
  }
}

TEST_F(Sm2Test, WrongPinIsRefusedAtA2ThenRateLimited) {
  json issued = enrol();
  std::string uuid = issued["content"]["uuid"];
  Bytes m = {'x'};
  // With a limit of 3, the three wrong PINs are each answered with kA2Refused and the next attempt
  // meets the lock.
  service.setA2FailureLimit(3);
  for (int i = 0; i < 3; ++i) {
    Exchange x = sign(uuid, m, "00999999");
    EXPECT_FALSE(x.signature);
    EXPECT_EQ(codeOf(x.a2), std::to_string(code::kA2Refused));
  }
  // The right PIN is used on purpose: once locked, the service refuses without regard to whether
  // the halves fit.
  EXPECT_EQ(codeOf(sign(uuid, m, pin).a2), std::to_string(code::kA2Locked));
}

TEST_F(Sm2Test, SigningNumbersAreSingleUseAndBoundToTheirCertificate) {
  std::string a = enrol()["content"]["uuid"];
  voucherId = service.createVoucher("BIZ-2", "13900000000");  // a renewal would replace a
  std::string b = enrol()["content"]["uuid"];
  ASSERT_NE(a, b);
  // The signing number is opened for b, so b is the only certificate it may be used with.
  json a1 = client.call("/api/v1/p7/sm2CalculateA1", {{"certUuid", b}, {"dataBase64", b64({'m'})}});
  const json& h = a1["content"]["signFileHashes"][0];
  auto b1 = MV_guomiSDK::SM2Sign_B1(pin, keyId, appId, appId, h["signHash"], h["r1"], h["r2"]);
  json params = {{"ralpha", b1->strRAlpha}, {"certUuid", a}, {"ds1", b1->strDS1}, {"signNo", a1["content"]["signNo"]}};
  // The refusal for certificate a must not use the number up, since the same number is accepted
  // for b right after. The third call then shows that success does use it up.
  EXPECT_EQ(codeOf(client.call("/api/v1/p7/sm2CalculateA2", params)), std::to_string(code::kBadSigningNumber));
  params["certUuid"] = b;
  EXPECT_EQ(codeOf(client.call("/api/v1/p7/sm2CalculateA2", params)), "0");
  EXPECT_EQ(codeOf(client.call("/api/v1/p7/sm2CalculateA2", params)), std::to_string(code::kBadSigningNumber));
}

// The paths disagree about which key members they take. The certCorpSm2Gr issue path wants
// publicKeySegB alone, its renew path wants both members, and the others accepted here take
// publicKey alone. Any other set tried gives kKeyFieldsMismatch.
TEST_F(Sm2Test, PathVariantsAndOrganisation) {
  struct Case {
    const char* path;
    std::vector<const char*> members;
    std::string code;
  } cases[] = {
      {"/api/v2/certGr/issueSM2PersonalCert", {"publicKeySegB"}, std::to_string(code::kKeyFieldsMismatch)},
      {"/api/v2/certCorpSm2Gr/issueSM2PersonalCert", {"publicKey"}, std::to_string(code::kKeyFieldsMismatch)},
      {"/api/v2/certCorpSm2Gr/issueSM2PersonalCert", {"publicKey", "publicKeySegB"}, std::to_string(code::kKeyFieldsMismatch)},
      {"/api/v2/certCorpSm2Gr/renewSM2PersonalCert", {"publicKey"}, std::to_string(code::kKeyFieldsMismatch)},
      {"/api/v2/certCorpSm2Gr/issueSM2PersonalCert", {"publicKeySegB"}, "0"},
      {"/api/v2/certCorpSm2Gr/renewSM2PersonalCert", {"publicKey", "publicKeySegB"}, "0"},
      {"/api/v1/certOrg/issueSM2OrgCert", {"publicKey"}, "0"},
      {"/api/v2/certJg/renewSM2PersonalCert", {"publicKey"}, "0"},
  };
  for (const auto& c : cases) {
    // The proof is fetched inside the loop so that every case, refused or not, arrives with a
    // fresh one and can fail only over its key members.
    json params = {{"voucherId", voucherId}, {"smsCodeValidUuid", proof()}, {"appId", appId}, {"keyId", keyId}};
    for (const char* m : c.members) params[m] = segment(pin);
    EXPECT_EQ(codeOf(client.call(c.path, params)), c.code) << c.path;
  }
  // Finds the organisation certificate issued in the table above, so it depends on that case
  // having succeeded.
  json org = client.call("/api/v1/certOrg/getCertInfo", {{"voucherId", voucherId}, {"checkPinProtocol", 0}, {"certType", 2}});
  EXPECT_EQ(codeOf(org), "0");
  EXPECT_EQ(org["content"]["keyId"], keyId);
  // Empty or off-curve segments are refused.
  for (std::string bad : {std::string(""), b64(Bytes(64, 1))}) {
    json r = client.call("/api/v2/certGr/issueSM2PersonalCert",
                         {{"voucherId", voucherId}, {"smsCodeValidUuid", proof()}, {"appId", appId}, {"keyId", keyId}, {"publicKey", bad}});
    EXPECT_EQ(codeOf(r), std::to_string(code::kBadPublicKey));
  }
}

// A scripted malformation spoils one reply and is then spent, so each must be set just before the
// call it is meant for. The replies still carry code 0: only the values are wrong, and the client
// has to notice.
TEST_F(Sm2Test, MalformedValuesAreWhatAPlainClientSees) {
  using M = TestService::Malformed;
  std::string uuid = enrol()["content"]["uuid"];
  auto a1 = [&] { return client.call("/api/v1/p7/sm2CalculateA1", {{"certUuid", uuid}, {"dataBase64", b64({'m'})}}); };
  service.scriptMalformed(M::kPoints65);
  json r = a1();
  for (const char* point : {"r1", "r2"}) {
    Bytes p = unb64(r["content"]["signFileHashes"][0][point]);
    EXPECT_EQ(p.size(), 65u) << point;
    // The empty check keeps a failed size expectation from turning into a read past the end.
    EXPECT_EQ(p.empty() ? 0 : p[0], 0x04) << point;
  }
  EXPECT_EQ(unb64(a1()["content"]["signFileHashes"][0]["r1"]).size(), 64u);  // used once
  service.scriptMalformed(M::kEmptySignFileHashes);
  r = a1();
  EXPECT_EQ(codeOf(r), "0");
  EXPECT_EQ(r["content"]["signFileHashes"], json::array());

  // Scalars: the client's B2 refuses them, and the reply shows why.
  for (auto [what, width] : {std::pair{M::kScalars31, 31u}, std::pair{M::kScalars33, 33u}}) {
    // sign() calls A1 first, yet the script waits for the A2 reply, where s1 and s2 appear.
    service.scriptMalformed(what);
    Exchange x = sign(uuid, {'s'}, pin);
    EXPECT_EQ(codeOf(x.a2), "0");
    EXPECT_EQ(unb64(x.a2["content"]["s1"]).size(), width);
    EXPECT_EQ(unb64(x.a2["content"]["s2"]).size(), width);
    EXPECT_FALSE(x.signature) << width;
  }

  // The decryption share: null, missing or empty U1, on either path.
  X509Ptr signCert = certOf(client.call("/api/v1/cert/getCertInfo", {{"voucherId", voucherId}, {"checkPinProtocol", 0}, {"certType", 1}})
                                ["content"]["signCert"]);
  uint8_t pub65[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(X509_get0_pubkey(signCert.get()), "pub", pub65, sizeof pub65, &len);
  // The cipher is a proper one, so whatever is wrong in the replies below comes from the script
  // and not from the request.
  std::string in = b64(Sm2ServiceSimulator::encrypt(Bytes(pub65 + 1, pub65 + 65), {'t'}));
  struct Case {
    M what;
    const char* path;
    // Each case needs its own predicate, because reading content with a default would make a
    // missing member look the same as an empty one.
    std::function<bool(const json&)> holds;
  } cases[] = {
      {M::kNullU1, "/api/v1/decryption/SM2Cert", [](const json& j) { return j.contains("content") && j["content"].is_null(); }},
      {M::kMissingU1, "/api/v2/decryption/SM2Cert", [](const json& j) { return !j.contains("content"); }},
      {M::kEmptyU1, "/api/v1/decryption/SM2Cert", [](const json& j) { return j["content"] == ""; }},
  };
  for (const auto& c : cases) {
    service.scriptMalformed(c.what);
    r = client.call(c.path, {{"certUuid", uuid}, {"inData", in}, {"u1DataLen", 2048}});
    EXPECT_EQ(codeOf(r), "0");
    EXPECT_TRUE(c.holds(r)) << r.dump();
  }
  // With the scripts spent, the same request gives a full 65-byte point again.
  EXPECT_EQ(unb64(u1(uuid, in)).size(), 65u);
}

// Under the raw choice the 32 bytes sent are themselves the digest that gets signed, with no
// hashing in between, so the check uses verifyRaw.
TEST_F(Sm2Test, RawDigestChoiceSignsTheMessageItself) {
  service.setDigestChoice(TestService::DigestChoice::kRaw);
  json issued = enrol();
  std::string uuid = issued["content"]["uuid"];
  Bytes e(32);
  // Gives 1, 8, 15 and so on up to 218 for i = 31, so nothing wraps and all bytes differ.
  for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(i * 7 + 1);
  Exchange x = sign(uuid, e, pin);
  ASSERT_TRUE(x.signature) << x.a2.dump();
  X509Ptr signCert = certOf(issued["content"]["signCert"]);
  uint8_t pub65[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(X509_get0_pubkey(signCert.get()), "pub", pub65, sizeof pub65, &len);
  EXPECT_TRUE(Sm2ServiceSimulator::verifyRaw(Bytes(pub65 + 1, pub65 + 65), e, unb64(*x.signature)));
  // With the raw choice a message that is not 32 bytes has no digest.
  EXPECT_EQ(codeOf(client.call("/api/v1/p7/sm2CalculateA1", {{"certUuid", uuid}, {"dataBase64", b64({'m'})}})),
            std::to_string(code::kBadRequestValue));
}

TEST(RsaPkcs7Test, WrapsVerifiedSignaturesThatOpenSslAccepts) {
  TestService service;
  ASSERT_TRUE(service.start());
  plain::Client client(service);
  PkeyPtr key(EVP_RSA_gen(1024));
  IssuedCertificate cert = service.issueRsaCertificate("", key.get());
  auto signB64 = [&](const Bytes& m) { return plain::rsaSign(key.get(), m); };
  // The zero byte in the middle would expose any step that treats the summary as C text.
  Bytes summary = {'h', 'a', 's', 'h', 0, 1, 2};
  json r = client.call("/api/v1/p7/getPkcs7data", {{"certuuid", cert.uuid}, {"signature", signB64(summary)}, {"summary", b64(summary)}});
  ASSERT_EQ(codeOf(r), "0") << r.dump();
  Bytes der = unb64(r["content"]["pkcs7data"]);
  const unsigned char* p = der.data();
  OpenSslPtr<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(p7);
  OpenSslPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), service.caCertificate());
  OpenSslPtr<BIO, BIO_free_all> content(BIO_new_mem_buf(summary.data(), static_cast<int>(summary.size())));
  // The signer's certificate must come from the PKCS#7 itself, as none is passed in. It is then
  // chained to the service's CA in the store, and the signature is checked over the bytes in
  // content.
  EXPECT_EQ(PKCS7_verify(p7.get(), nullptr, store.get(), content.get(), nullptr, PKCS7_BINARY), 1);

  Bytes flipped = unb64(signB64(summary));
  // One changed bit is enough: the service verifies the signature before it wraps it.
  flipped[3] ^= 1;
  EXPECT_EQ(codeOf(client.call("/api/v1/p7/getPkcs7data", {{"certuuid", cert.uuid}, {"signature", b64(flipped)}, {"summary", b64(summary)}})),
            std::to_string(code::kBadSignature));

  json list = json::array();
  for (int i = 0; i < 3; ++i) {
    Bytes s = {static_cast<uint8_t>(i)};
    list.push_back({{"signNo", std::to_string(i)}, {"signature", signB64(s)}, {"summary", b64(s)}});
  }
  for (bool reverse : {false, true}) {
    service.setReverseP7List(reverse);
    // signDataList travels as JSON text inside the parameters, not as a nested array, hence the
    // dump().
    json out = client.call("/api/v1/p7/packagePkcs7datas", {{"certuuid", cert.uuid}, {"signDataList", list.dump()}});
    ASSERT_EQ(codeOf(out), "0") << out.dump();
    ASSERT_EQ(out["content"].size(), 3u);
    // The answers may come back as 2, 1, 0, so a client must match them by signNo and not by
    // position.
    EXPECT_EQ(out["content"][0]["signNo"], reverse ? "2" : "0");
    EXPECT_FALSE(out["content"][2].value("p7", "").empty());
  }
  service.scriptMalformed(TestService::Malformed::kElementWithoutP7);
  // Only the first element of the reply loses its p7. The list order is still reversed from the
  // last pass of the loop.
  json out = client.call("/api/v1/p7/packagePkcs7datas", {{"certuuid", cert.uuid}, {"signDataList", list.dump()}});
  EXPECT_FALSE(out["content"][0].contains("p7"));
  EXPECT_TRUE(out["content"][1].contains("p7"));
}

}  // namespace
}  // namespace mvs::test
