// The signing, decryption, task, login and brokerage endpoints over real HTTPS against the
// loopback test service (TLS verified against its CA), with the client's own steps real: RSA
// keys in the key store, SM2 segments and signatures from the crypto module's bridge. OpenSSL
// judges every signature that comes back.

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto_module/MV_guomiSDK.h"
#include "crypto_module/merq_cm.h"
#include "platform/base64.h"
#include "rsa_keystore/MERQSdk.h"
#include "service/MERQNetworkManager.h"
#include "service/MERQQSNetworkManager.h"
#include "service/MERQQSSettings.h"
#include "service/MERQServiceClient.h"
#include "testsupport/sm2_pki.h"
#include "testsupport/test_service/certificates.h"
#include "testsupport/test_service/pkcs7.h"
#include "testsupport/test_service/test_service.h"
#include "tests/service/loopback_client.h"
#include "testsupport/test_service/rsa_certificate.h"

namespace mvs {
namespace {

using nlohmann::json;
using test::Finish;
using test::LoopbackClient;
using test::TestService;
namespace code = test::service_code;

// The id under which rsaCertificate puts the RSA key and rsaSign later looks it up, so both must
// use this constant. The SM2 segment lives under the fixture's separate keyId.
constexpr const char* kCertId = "1700000000001";
constexpr const char* kPin = "135790";
// 2147483653, six above the largest signed 32-bit value. An identifier squeezed into 32 bits on
// the way would come back as a different number, and the file it names would no longer be found.
// The braces on int64_t make the shift itself 64 bits wide.
const int64_t kBigId = (int64_t{1} << 31) + 5;

std::string b64(const Bytes& b) { return platform::base64Encode(b); }
// Text that does not decode becomes an empty value instead of an exception, so a bad reply shows
// up in the size, parse or verification check that follows each use.
Bytes unb64(const std::string& s) { return platform::base64Decode(s).value_or(Bytes()); }
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// d2i_X509 moves the pointer it is given past the parsed bytes, hence the local copy of
// der.data(). The result is null when the bytes are not a certificate; otherwise the returned
// pointer owns it.
test::X509Ptr certOf(const Bytes& der) {
  const unsigned char* p = der.data();
  return test::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The content is passed beside the PKCS#7 because a detached signature does not carry it. The
// answer therefore depends on the text as well as on the signature and the CA.
bool opensslVerifiesDetached(const std::string& p7Base64, const Bytes& content, X509* ca) {
  return test::service::verifiesDetached(p7Base64, content, ca);
}

// Each test gets its own service and client, so scripted faults, tasks and the request log start
// afresh. The environment, the key store and the settings singletons are reached through static
// calls and outlive a single test.
class SigningHttps : public ::testing::Test {
 protected:
  // Runs once, before the first fixture object is built. That order matters because the member
  // appId asks the bridge for its value during construction.
  static void SetUpTestSuite() { MV_guomiSDK::initGuomiSDK(); }

  void SetUp() override {
    // The service must be up first: the client is built from its CA file, and the base URLs below
    // are read from it. A failed ASSERT in SetUp also keeps the test body from running against
    // nothing.
    ASSERT_TRUE(service.start());
    client = std::make_unique<LoopbackClient>(service.caPemPath(), "", service.appId(), service.appSecret(), std::nullopt);
    // The environment is shared by the whole process, so both URLs are written again for every
    // test; those left by an earlier test belong to a service that no longer exists.
    ServiceEnvironment& env = ServiceEnvironment::shared();
    env.testBaseURL = service.baseUrl();
    env.brokerageTestBaseURL = service.brokerageBaseUrl();
    client->manager->setIsPublicSite(false);
  }

  // Switches between the two endpoint families. The decryption test sees /api/v2 paths with the
  // site on and /api/v1 paths with it off. The setting stays until the next call.
  void useSite(bool on) { ASSERT_TRUE(client->manager->setSelfSite(on ? service.baseUrl() : "")); }

  // ---- RSA: a key in the key store and a certificate for it ----
  test::IssuedCertificate rsaCertificate() {
    // Must come before rsaSign, which relies on the key stored here under kCertId and kPin. The
    // voucher id is also left in the manager, since calls such as claimSuccess and
    // claimRmTaskWithId are given none.
    test::IssuedCertificate c = test::issueRsaKeyCertificate(service, kPin, kCertId);
    client->manager->setVoucherId(c.voucherId);
    return c;
  }
  // RSA with SHA-256 by the key store, Base64; one byte flipped when asked.
  static std::string rsaSign(const Bytes& m, bool flip = false) {
    // m is the raw message, not its Base64 form; callers decode first. When the key store gives
    // nothing, the expectation fails and a single zero byte stands in, so the index below stays
    // valid: size 1 gives index 0.
    auto sig = MERQSdk::encryptWithPrivateKeyWithCertID(kCertId, m, kPin);
    EXPECT_TRUE(sig);
    Bytes s = sig.value_or(Bytes(1));
    // Changes one bit in the middle and keeps the length, so the value still decodes and has the
    // right size. The service can then refuse it only by checking the signature. In a 256-byte
    // signature byte 128 is changed.
    if (flip) s[s.size() / 2] ^= 1;
    return b64(s);
  }

  // ---- SM2: enrolment through the endpoints with the bridge's segment ----
  struct Sm2Cert {
    // Names the certificate in the later signing and decryption calls; empty when enrolment
    // failed.
    std::string uuid;
    std::string signCert;  // Base64 DER
  };
  // Runs the whole chain, where each step feeds the next: voucher, SMS code, proof of the code,
  // key segment, certificate. It uses EXPECT because ASSERT cannot appear in a function that
  // returns a value, so after a failure it carries on and returns a certificate with empty fields.
  Sm2Cert enrolSm2() {
    std::string voucherId = service.createVoucher("BIZ-SM2", "13800000000");
    client->manager->setVoucherId(voucherId);
    std::string smsUuid, proof;
    // run returns the text handed to f, which is how success and failure are told apart
    // throughout. The callbacks write to locals by reference, so they must have finished their
    // writes before calling f.
    EXPECT_EQ(client->run([&](Finish f) {
      MERQNetworkManager::getCodeWithVoucherId(voucherId, [f, &smsUuid](const json& r) {
        smsUuid = r["content"]["uuid"];
        f("ok");
      }, LoopbackClient::raw(f, "fail"));
    }), "ok");
    EXPECT_EQ(client->run([&](Finish f) {
      // The code is read from the service only now, after the first request has finished, because
      // that request is what makes the service issue it. smsUuid ties the code to that request,
      // and the reply's smsCodeValidUuid is the proof that the certificate request needs.
      MERQNetworkManager::validateCode(service.lastSmsCode(voucherId), smsUuid, [f, &proof](const json& r) {
        proof = r["content"]["smsCodeValidUuid"];
        f("ok");
      }, LoopbackClient::raw(f, "fail"));
    }), "ok");
    // Creates the client's part of the key under keyId and guards it with pinText. B1, B2 and
    // decryption must later name the same key id, PIN and app id, or they work with something
    // other than what the certificate was issued for.
    auto segment = MV_guomiSDK::GenSM2PrivateKeySegment(pinText, keyId, appId, appId);
    EXPECT_TRUE(segment);
    Sm2Cert c;
    EXPECT_EQ(client->run([&](Finish f) {
      MERQNetworkManager::issueSM2DoubleCertPartnerWithPublicKey(
          segment.value_or(""), voucherId, proof, keyId, appId,
          [f, &c](const json& r) {
            c = {r["content"]["uuid"], r["content"]["signCert"]};
            f("ok");
          },
          LoopbackClient::fail(f));
    }), "ok");
    return c;
  }

  // A1 -> B1 -> A2 -> B2 through the endpoints; the outcome text, the signature in *rs.
  std::string sm2Sign(const std::string& uuid, const Bytes& message, const std::string& pin, std::string* signNo,
                      std::string* rs) {
    // Holds the reply beyond the callback, because the hash and the two points in it are needed
    // for the client's own step once the request is over.
    json a1;
    std::string out = client->run([&](Finish f) {
      MERQNetworkManager::sm2CalculateA1("V-run", uuid, b64(message), [f, &a1](const json& r) {
        a1 = r;
        f("ok");
      }, LoopbackClient::fail(f));
    });
    // The step's name goes in front of the failure text, so a test can assert where the exchange
    // stopped as well as why, as in "A2 fail:<code>:<message>".
    if (out != "ok") return "A1 " + out;
    MERQSignInfo info = MERQSignInfo::fromJSON(a1["content"]);
    // An A1 reply can succeed and still list no hashes. Without this check the index below would
    // read past the end of an empty vector.
    if (info.signFileHashes.empty()) return "A1 without hashes";
    const MERQSM2SignCalModel& h = info.signFileHashes[0];
    // B1 splits its result: strRAlpha and strDS1 go to the service in A2, while strK3 and strR
    // stay here and are needed again in B2. Results of two exchanges must not be mixed.
    auto b1 = MV_guomiSDK::SM2Sign_B1(pin, keyId, appId, appId, h.signHash, h.r1, h.r2);
    if (!b1) return "B1 refused";
    json a2;
    out = client->run([&](Finish f) {
      // signNo from the A1 reply tells the service which exchange these values continue.
      MERQNetworkManager::sm2CalculateA2("V-run", uuid, info.signNo, b1->strRAlpha, b1->strDS1, [f, &a2](const json& r) {
        a2 = r;
        f("ok");
      }, LoopbackClient::fail(f));
    });
    if (out != "ok") return "A2 " + out;
    // Mind the argument order: B2 takes the key id before the PIN, while B1 and
    // GenSM2PrivateKeySegment take the PIN first. All are strings, so a swap compiles. A missing
    // s1 or s2 is passed on as empty text, leaving the refusal to B2.
    auto sig = MV_guomiSDK::SM2Sign_B2(keyId, pin, appId, appId, b1->strK3, a2["content"].value("s1", ""),
                                       a2["content"].value("s2", ""), b1->strR);
    if (!sig) return "B2 refused";
    *signNo = info.signNo;
    *rs = *sig;
    // Only this path writes *signNo and *rs; every earlier return leaves the caller's strings as
    // they were.
    return "signed";
  }

  // Declared before client so that it is destroyed after it: members go in reverse order, and the
  // client is gone before the service it talks to.
  TestService service;
  // A pointer because the client can be built only in SetUp, once the service has started and its
  // CA path is known.
  std::unique_ptr<LoopbackClient> client;
  const std::string appId = MV_guomiSDK::sm2CertAppId();
  const std::string keyId = "1700000000456";
  // The PIN for the SM2 segment, eight digits long. The RSA key store uses the six-digit kPin, and
  // the two are not interchangeable.
  const std::string pinText = "00135790";
};

TEST_F(SigningHttps, RsaPkcs7SingleAndListVerifyWithOpenSsl) {
  test::IssuedCertificate cert = rsaCertificate();
  const std::string summary = b64(bytesOf("the original hash of a contract"));
  std::string p7;
  ASSERT_EQ(client->run([&](Finish f) {
    // The signature is made over the decoded bytes while the request carries the Base64 form of
    // the same bytes. Signing the Base64 text instead would not match what is verified below.
    MERQNetworkManager::getPkcs7dataWithCertuuid(cert.uuid, rsaSign(unb64(summary)), summary,
                                                 [f, &p7](const std::string& t) {
                                                   p7 = t;
                                                   f("ok");
                                                 },
                                                 LoopbackClient::fail(f));
  }), "ok");
  EXPECT_TRUE(opensslVerifiesDetached(p7, unb64(summary), service.caCertificate()));
  // The counter-check: the same PKCS#7 must fail for other content, which shows that the line
  // above passes because of the text and not merely because the structure is well formed.
  EXPECT_FALSE(opensslVerifiesDetached(p7, bytesOf("another text"), service.caCertificate()));

  // A wrong signature: the service's code and message reach the failure block.
  EXPECT_EQ(client->run([&](Finish f) {
    MERQNetworkManager::getPkcs7dataWithCertuuid(cert.uuid, rsaSign(unb64(summary), true), summary,
                                                 [f](const std::string&) { f("ok"); }, LoopbackClient::fail(f));
  }), "fail:" + std::to_string(code::kBadSignature) + ":签名验证失败");

  // The list, answered in reverse order: kept in the reply's order, each element verifying.
  service.setReverseP7List(true);
  // Each element has its own text and signNo, N0 to N2, so a signature attached to the wrong
  // element can be noticed after the order changes.
  json list = json::array();
  std::vector<Bytes> contents;
  for (int i = 0; i < 3; ++i) {
    contents.push_back(bytesOf("hash " + std::to_string(i)));
    list.push_back({{"summary", b64(contents.back())}, {"signature", rsaSign(contents.back())}, {"signNo", "N" + std::to_string(i)}});
  }
  json got;
  ASSERT_EQ(client->run([&](Finish f) {
    // The list travels as JSON text, hence dump() and not the array itself.
    MERQNetworkManager::packagePkcs7datasWithCertuuid(cert.uuid, list.dump(), [f, &got](const json& l) {
      got = l;
      f("ok");
    }, LoopbackClient::fail(f));
  }), "ok");
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // With the reply reversed, place 0 holds N2 and must verify over contents[2], place 2 holds N0
    // and contents[0]. Checking number and content together shows that p7 and signNo stayed
    // paired.
    EXPECT_EQ(got[i]["signNo"], "N" + std::to_string(2 - i));
    EXPECT_TRUE(opensslVerifiesDetached(got[i]["p7"], contents[2 - i], service.caCertificate())) << i;
  }

  // An element without "p7" fails the whole call rather than lose a signature.
  service.scriptMalformed(TestService::Malformed::kElementWithoutP7);
  // Code 10000 with this text is what the failure block receives when a reply cannot be used; the
  // same request succeeded above, so only the scripted element differs.
  EXPECT_EQ(client->run([&](Finish f) {
    MERQNetworkManager::packagePkcs7datasWithCertuuid(cert.uuid, list.dump(), [f](const json&) { f("ok"); },
                                                      LoopbackClient::fail(f));
  }), "fail:10000:数据返回异常，请重试");
}

TEST_F(SigningHttps, Sm2ExchangeEndsInPkcs7ThatBothVerifiersAccept) {
  Sm2Cert cert = enrolSm2();
  ASSERT_FALSE(cert.uuid.empty());
  test::X509Ptr signCert = certOf(unb64(cert.signCert));
  // Fatal, because the public key is taken from this certificate in every round below.
  ASSERT_TRUE(signCert);
  for (int i = 0; i < 3; ++i) {
    const Bytes m = bytesOf("contract " + std::to_string(i));
    std::string signNo, rs;
    ASSERT_EQ(sm2Sign(cert.uuid, m, pinText, &signNo, &rs), "signed") << i;
    Bytes sig = unb64(rs);
    // 64 bytes are r and s, 32 each. sm2Verify receives a bare pointer without a length, so the
    // size has to be settled before the call.
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(test::sm2Verify(X509_get0_pubkey(signCert.get()), m, sig.data())) << i;

    std::string p7;
    ASSERT_EQ(client->run([&](Finish f) {
      // The message itself is not sent again. signNo leads the service back to what it was given
      // in A1, which is why the content carried in the PKCS#7 is compared with m further down.
      MERQNetworkManager::getPkcs7Sm2dataWithCertuuid(cert.uuid, rs, signNo, [f, &p7](const std::string& t) {
        p7 = t;
        f("ok");
      }, LoopbackClient::fail(f));
    }), "ok");
    Bytes der = unb64(p7);
    // The module's own verdict on the structure, where 0 means accepted. It takes the bytes as the
    // service sent them, before the content types are replaced for OpenSSL.
    EXPECT_EQ(MERQ_CM_SM2VerifySignedData(der.data(), der.size(), m.data(), m.size()), 0u);
    // OpenSSL reads the structure once its content types are PKCS#7's, and checks the signer's
    // value over the content it carries.
    Bytes pkcs7(der.size());
    uint64_t len = 0;
    // The output buffer is as large as the input, and len reports how much of it was filled. Only
    // len bytes are parsed below, since the rest of the buffer is not part of the structure.
    ASSERT_EQ(MERQ_CM_ReplaceSM2Pkcs7SignedOID(MERQ_CM_OID_PKCS7, der.data(), der.size(), pkcs7.data(), pkcs7.size(), &len), 0u);
    const unsigned char* p = pkcs7.data();
    OpenSslPtr<PKCS7, PKCS7_free> parsed(d2i_PKCS7(nullptr, &p, static_cast<long>(len)));
    // The null test comes first so that the type is asked only of a parsed structure. d.sign below
    // is the valid member of the union only for the signed type.
    ASSERT_TRUE(parsed && PKCS7_type_is_signed(parsed.get()));
    ASN1_OCTET_STRING* carried = parsed->d.sign->contents->d.data;
    EXPECT_EQ(Bytes(carried->data, carried->data + carried->length), m);
    // The signer info, like the carried content above, still belongs to parsed. These pointers
    // must not be freed here or used after parsed is gone.
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(parsed.get()), 0);
    Bytes sigDer(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length);
    // PKCS#7 stores the signature as a DER sequence of two integers, while sm2Verify wants the
    // plain 64-byte form, so derToRs converts it. The temporary it returns lives until the end of
    // this statement, long enough for data().
    EXPECT_TRUE(test::sm2Verify(X509_get0_pubkey(signCert.get()), m, test::derToRs(sigDer).data()));
  }

  // A wrong PIN: B1 and B2 still run, the service refuses at A2 and its code and message reach
  // the failure block.
  std::string signNo, rs;
  // B1 does not report the wrong PIN, so the outcome starts with "A2" and not with "B1 refused".
  // sm2Sign returns at that point, leaving signNo and rs empty.
  EXPECT_EQ(sm2Sign(cert.uuid, bytesOf("x"), "00999999", &signNo, &rs),
            "A2 fail:" + std::to_string(code::kA2Refused) + ":签名验证失败，请确认PIN码");
}

TEST_F(SigningHttps, MalformedTwoPartyValuesStopTheClientSteps) {
  Sm2Cert cert = enrolSm2();
  std::string signNo, rs;
  // The A1 request itself still counts as a success; it is the bridge that turns the points down,
  // so nothing is sent for A2.
  service.scriptMalformed(TestService::Malformed::kPoints65);
  EXPECT_EQ(sm2Sign(cert.uuid, bytesOf("m"), pinText, &signNo, &rs), "B1 refused");
  service.scriptMalformed(TestService::Malformed::kEmptySignFileHashes);
  EXPECT_EQ(sm2Sign(cert.uuid, bytesOf("m"), pinText, &signNo, &rs), "A1 without hashes");
  // Lengths one below and one above the 32 bytes of a scalar. A2 succeeds in both rounds and B2
  // has to refuse the values, so neither padding nor cutting to size may happen on the way.
  for (auto m : {TestService::Malformed::kScalars31, TestService::Malformed::kScalars33}) {
    service.scriptMalformed(m);
    EXPECT_EQ(sm2Sign(cert.uuid, bytesOf("m"), pinText, &signNo, &rs), "B2 refused");
  }
  // The knobs were used once each; the next exchange is whole again.
  EXPECT_EQ(sm2Sign(cert.uuid, bytesOf("m"), pinText, &signNo, &rs), "signed");
}

TEST_F(SigningHttps, DecryptionSharesOnBothPathsOpenWithTheModule) {
  Sm2Cert cert = enrolSm2();
  for (bool site : {false, true}) {
    // The certificate enrolled before the loop serves both settings. The loop ends with the site
    // on, so the null-share request at the end of this test goes out that way too.
    useSite(site);
    for (size_t n : {1u, 32u, 1024u}) {
      // Each size gets its own letter: 1 gives 'b', 32 gives 'g' (32 % 26 = 6) and 1024 gives 'k'
      // (1024 % 26 = 10). A plaintext left over from another round could not pass.
      const std::string text(n, static_cast<char>('a' + n % 26));
      // Encryption needs only the certificate and asks nothing of the service. Opening the text
      // takes two parts: the share the service returns in u1 and the client's segment, which the
      // module unlocks with keyId and PIN.
      auto cipher = MV_guomiSDK::SM2EncryptWithCert(cert.signCert, text);
      ASSERT_TRUE(cipher);
      json u1;
      ASSERT_EQ(client->run([&](Finish f) {
        MERQNetworkManager::SM2DecryptWithCertUuid(cert.uuid, *cipher, 2048, [f, &u1](const json& v) {
          u1 = v;
          f("ok");
        }, LoopbackClient::fail(f));
      }), "ok");
      // Checked before get<std::string>(), which throws on any other JSON type.
      ASSERT_TRUE(u1.is_string());
      EXPECT_EQ(MV_guomiSDK::MERQ_CM_SM2Decrypt_B1WithKeyID(keyId, pinText, appId, appId, u1.get<std::string>(), *cipher),
                text)
          << "site " << site << ", " << n << " bytes";
      // A wrong PIN must yield no value at all, not some other text that a caller might take for
      // the plaintext.
      EXPECT_FALSE(MV_guomiSDK::MERQ_CM_SM2Decrypt_B1WithKeyID(keyId, "00999999", appId, appId, u1.get<std::string>(), *cipher));
    }
    // The last logged request is the decryption just made, because encrypting and the module's own
    // step send nothing.
    EXPECT_EQ(service.requestLog().back().path, site ? "/api/v2/decryption/SM2Cert" : "/api/v1/decryption/SM2Cert");
  }
  // A null share reaches the caller as it stands: the client step then has nothing to use.
  service.scriptMalformed(TestService::Malformed::kNullU1);
  // A default json is already null, so the check at the end would pass even if the callback never
  // wrote to it. Starting from a string makes null proof that the value was delivered.
  json u1 = "unset";
  EXPECT_EQ(client->run([&](Finish f) {
    MERQNetworkManager::SM2DecryptWithCertUuid(cert.uuid, *MV_guomiSDK::SM2EncryptWithCert(cert.signCert, "t"), 2048,
                                               [f, &u1](const json& v) {
                                                 u1 = v;
                                                 f("ok");
                                               },
                                               LoopbackClient::fail(f));
  }), "ok");
  EXPECT_TRUE(u1.is_null());
}

TEST_F(SigningHttps, SigningTaskWithALargeFileIdIsAccepted) {
  test::IssuedCertificate cert = rsaCertificate();
  const std::string serial = service.createSigningTask(cert.voucherId, {{1, bytesOf("first")}, {kBigId, bytesOf("second")}});
  EXPECT_EQ(client->run([&](Finish f) {
    // raw puts the given word in front of the reply, so only the first two characters are
    // compared.
    MERQNetworkManager::checkPersonWithSignSerial(serial, cert.voucherId, LoopbackClient::raw(f, "ok"),
                                                  LoopbackClient::raw(f, "fail"));
  }).substr(0, 2), "ok");
  // The files as the reply carries them: the endpoints pass identifiers on as 64-bit numbers.
  json files;
  ASSERT_EQ(client->run([&](Finish f) {
    MERQNetworkManager::checkSignSerialWithSignSerial(serial, [f, &files](const json& r) {
      files = r["content"]["fileSignHashTransferList"];
      f("ok");
    }, LoopbackClient::raw(f, "fail"));
  }), "ok");
  ASSERT_EQ(files.size(), 2u);
  // Builds the request from the files as they came back. With flip set, only the signature of the
  // file with the large id is spoiled, so the refusal also shows that this file was found and
  // checked.
  auto params = [&](bool flip) {
    json list = json::array();
    for (const json& file : files) {
      const int64_t id = file["id"];
      list.push_back({{"id", id}, {"signedHash", rsaSign(unb64(file["hash"]), flip && id == kBigId)}});
    }
    // fileHashList is a string holding JSON, not a nested array. ordered_json keeps the members in
    // the order written here, where plain json would sort them by name.
    return nlohmann::ordered_json{{"signSerial", serial}, {"fileHashList", list.dump()}};
  };
  // A failing task request hands over the service's dictionary as it stands.
  EXPECT_EQ(client->run([&](Finish f) {
    MERQNetworkManager::signFilesWithParams(params(true), LoopbackClient::raw(f, "ok"), [f](const json& r) {
      f("fail" + r.value("code", std::string()));
    });
  }), "fail" + std::to_string(code::kBadSignature));
  // The same serial again, now with good signatures: the refused attempt must have left the task
  // open for signing.
  EXPECT_EQ(client->run([&](Finish f) {
    MERQNetworkManager::signFilesWithParams(params(false), LoopbackClient::raw(f, "ok"), LoopbackClient::raw(f, "fail"));
  }).substr(0, 2), "ok");
  EXPECT_EQ(service.taskState(serial), "signed");

  // Cancelling goes to the base URL itself.
  const std::string other = service.createSigningTask(cert.voucherId, {{2, bytesOf("third")}});
  EXPECT_EQ(client->run([&](Finish f) {
    MERQNetworkManager::cancelSignWithUUID(other, [f] { f("ok"); }, LoopbackClient::fail(f));
  }), "ok");
  EXPECT_EQ(service.taskState(other), "cancelled");
  EXPECT_EQ(service.requestLog().back().path, "/");
}

// The sign hashes of texts through the settings manager: one non-empty text pack per text sent,
// as the service packs them, or 10000 and no packs.
TEST_F(SigningHttps, SignHashesOfTextsCarryOnePackPerText) {
  // getSignHashWithFiles is called on the manager object, so the manager is handed a service
  // client before the first call.
  client->manager->setService(std::make_shared<MERQServiceClient>());
  const std::string unreadable = "fail:10000:数据返回异常，请重试";
  // Writes the JSON by hand so that asn1Pack can be given any type. element("7") yields
  // {"signNo":"","asn1Pack":7}, and an empty argument leaves the member out altogether.
  auto element = [](const std::string& pack) {
    return R"({"signNo":"")" + (pack.empty() ? "" : ",\"asn1Pack\":" + pack) + "}";
  };
  // The argument is JSON, so the quotes belong to it. UDE= is valid Base64 for the two bytes "P1";
  // beside this good element, the second one alone decides the outcome of the malformed cases.
  const std::string good = element(R"("UDE=")");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: the service's own answer
    std::string outcome;
  } cases[] = {
      {"the service's packs", std::nullopt, "ok"},
      {"one each", "[" + good + "," + good + "]", "ok:UDE=,UDE="},
      {"a pack missing", "[" + good + "," + element("") + "]", unreadable},
      {"a pack null", "[" + good + "," + element("null") + "]", unreadable},
      {"a pack empty", "[" + good + "," + element(R"("")") + "]", unreadable},
      {"a pack a list", "[" + good + "," + element(R"(["UDE="])") + "]", unreadable},
      {"a pack a number", "[" + good + "," + element("7") + "]", unreadable},
      {"more packs than texts", "[" + good + "," + good + "," + good + "]", unreadable},
      {"fewer packs than texts", "[" + good + "]", unreadable},
  };
  const std::vector<std::string> texts = {"first text", "second text"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) {
      // Replaces the whole body of the next answer. Its code stays "0", so the reply counts as a
      // success and only the content can be the reason for a failure.
      service.scriptFault("/api/v1/asn1/getSignHashDatas",
                          test::Fault::rawBody(R"({"code":"0","message":"成功","content":)" + *c.content + "}"));
    }
    std::vector<std::string> packs;
    const std::string outcome = client->run([&](Finish f) {
      client->manager->getSignHashWithFiles(
          texts,
          [f, &packs](const std::vector<std::string>& got) {
            packs = got;
            std::string joined;
            for (const auto& p : got) joined += (joined.empty() ? "" : ",") + p;
            f("ok:" + joined);
          },
          LoopbackClient::fail(f));
    });
    // Scripted answers are settled by the outcome text. The service's own answer is judged by
    // taking its packs apart below.
    if (c.content) {
      EXPECT_EQ(outcome, c.outcome);
      continue;
    }
    // The service packs each text's Base64 form as SEQUENCE { OCTET STRING }.
    ASSERT_EQ(packs.size(), texts.size()) << outcome;
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string hash = b64(bytesOf(texts[i]));
      Bytes der = unb64(packs[i]);
      // The four extra bytes are two tags, each with a one-byte length. "first text" has 10 bytes,
      // 16 in Base64, so its pack has 20; the hash starts at offset 4.
      ASSERT_EQ(der.size(), hash.size() + 4);
      EXPECT_EQ(std::string(der.begin() + 4, der.end()), hash);
    }
  }
  // Failures reached the failure block alone; none of the cases raised an alert.
  EXPECT_TRUE(client->alertTitles().empty());
}

// Each pack goes to the text it was made for: an element that names a hash names the one sent
// at its place, and one that names none keeps its place. Packs moved, repeated or made for a
// text never sent are no answer to use.
TEST_F(SigningHttps, SignHashPacksBelongToTheirTexts) {
  client->manager->setService(std::make_shared<MERQServiceClient>());
  const std::string unreadable = "fail:10000:数据返回异常，请重试";
  const std::vector<std::string> texts = {"first text", "second text"};
  // The form in which a text is sent and packed: the Base64 of its bytes, not a digest.
  auto hashOf = [](const std::string& text) { return b64(bytesOf(text)); };
  // The service's pack of a hash: SEQUENCE { OCTET STRING hash } in Base64.
  auto packOf = [](const std::string& hash) {
    // For a 16-character hash this is 30 12 04 10, followed by the hash. One length byte holds up
    // to 127, so the Base64 form may have at most 124 characters, a text of 93 bytes; longer
    // sample texts would need a longer header.
    Bytes der = {0x30, static_cast<uint8_t>(hash.size() + 2), 0x04, static_cast<uint8_t>(hash.size())};
    der.insert(der.end(), hash.begin(), hash.end());
    return b64(der);
  };
  const std::string inOrder = packOf(hashOf(texts[0])) + "," + packOf(hashOf(texts[1]));
  // An element with the pack of `packed` and a "hash" member given as JSON (none when empty).
  auto element = [&](const std::string& packed, const std::string& hash) {
    // The pack and the named hash are chosen separately, so an element can carry one text's pack
    // while naming another, or name nothing.
    return R"({"asn1Pack":")" + packOf(hashOf(packed)) + R"(","signNo":"")" + (hash.empty() ? "" : ",\"hash\":" + hash) +
           "}";
  };
  auto named = [&](const std::string& text) { return "\"" + hashOf(text) + "\""; };
  // shape picks how the service arranges its own list; content, when given, replaces the reply and
  // makes the shape irrelevant. In the case where the second names the first, the unnamed element
  // could pass alone, but the hash of text 0 at place 1 contradicts the order sent, so the whole
  // answer is refused.
  struct Case {
    const char* name;
    TestService::SignHashList shape;
    std::optional<std::string> content;  // in place of the shaped list
    std::string outcome;
  } cases[] = {
      {"as sent", TestService::SignHashList::kAsSent, std::nullopt, "ok:" + inOrder},
      {"swapped", TestService::SignHashList::kSwapped, std::nullopt, unreadable},
      {"the first twice", TestService::SignHashList::kFirstTwice, std::nullopt, unreadable},
      {"a hash never sent", TestService::SignHashList::kForeignHash, std::nullopt, unreadable},
      {"none named", TestService::SignHashList::kUnnamed, std::nullopt, "ok:" + inOrder},
      {"the first unnamed", TestService::SignHashList::kAsSent,
       "[" + element(texts[0], "") + "," + element(texts[1], named(texts[1])) + "]", "ok:" + inOrder},
      {"the first unnamed, the second naming the first", TestService::SignHashList::kAsSent,
       "[" + element(texts[1], "") + "," + element(texts[0], named(texts[0])) + "]", unreadable},
      {"hashes null and empty", TestService::SignHashList::kAsSent,
       "[" + element(texts[0], "null") + "," + element(texts[1], R"("")") + "]", "ok:" + inOrder},
      {"a hash a list", TestService::SignHashList::kAsSent,
       "[" + element(texts[0], named(texts[0])) + "," + element(texts[1], "[" + named(texts[1]) + "]") + "]",
       unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every round because the arrangement stays in force until changed; otherwise a case
    // would inherit the previous one's.
    service.setSignHashList(c.shape);
    if (c.content) {
      service.scriptFault("/api/v1/asn1/getSignHashDatas",
                          test::Fault::rawBody(R"({"code":"0","message":"成功","content":)" + *c.content + "}"));
    }
    EXPECT_EQ(client->run([&](Finish f) {
      client->manager->getSignHashWithFiles(
          texts,
          [f](const std::vector<std::string>& got) {
            std::string joined;
            for (const auto& p : got) joined += (joined.empty() ? "" : ",") + p;
            f("ok:" + joined);
          },
          LoopbackClient::fail(f));
    }), c.outcome);
  }
  // The same text twice: both elements name it, each at a place it was sent.
  service.setSignHashList(TestService::SignHashList::kAsSent);
  // With equal hashes a lookup by hash alone could not tell the two places apart or might merge
  // them. Comparing place by place accepts both, so two packs come back.
  EXPECT_EQ(client->run([&](Finish f) {
    client->manager->getSignHashWithFiles(
        {texts[0], texts[0]}, [f](const std::vector<std::string>& got) { f("ok:" + std::to_string(got.size())); },
        LoopbackClient::fail(f));
  }), "ok:2");
  EXPECT_TRUE(client->alertTitles().empty());
}

TEST_F(SigningHttps, ManyFileTaskClaimedAndApproved) {
  test::IssuedCertificate cert = rsaCertificate();
  for (bool answers41031 : {false, true}) {
    SCOPED_TRACE(answers41031 ? "41031" : "normal");
    // Both ways of answering a claim must give the caller the same usable task, so everything
    // after the claim is identical for the two rounds.
    service.setClaimAnswers41031(answers41031);
    const std::string serial = service.createSigningTask(cert.voucherId, {{kBigId, bytesOf("a")}, {3, bytesOf("b")}}, true);
    // claimSuccess has no parameter for the task; it depends on the serial kept in the manager, so
    // this must come first.
    client->manager->setSignSerial(serial);
    ManyFilesSignature task;
    ASSERT_EQ(client->run([&](Finish f) {
      MERQNetworkManager::claimSuccess([f, &task](const ManyFilesSignature& t) {
        task = t;
        f("ok");
      }, LoopbackClient::fail(f));
    }), "ok");
    ASSERT_EQ(task.fileDetailTransfers.size(), 2u);
    // The claimed task brings the certificate's uuid with it, and the approval below uses that
    // value instead of the local one.
    EXPECT_EQ(task.signCertUuid, cert.uuid);
    json infos = json::array();
    for (const auto& file : task.fileDetailTransfers)
      infos.push_back({{"id", file.Id}, {"signedHash", rsaSign(unb64(file.signHash))}});
    EXPECT_EQ(client->run([&](Finish f) {
      MERQNetworkManager::manyFilesApproveWithResult(1, task.signCertUuid, 0, infos.dump(),
                                                     [f](const ManyFilesSignature&) { f("ok"); }, LoopbackClient::fail(f));
    }), "ok");
    EXPECT_EQ(service.taskState(serial), "signed");
  }
}

TEST_F(SigningHttps, RsaLoginSignedAndRefused) {
  // The returned certificate is not needed, but the stored key and the voucher id set in the
  // manager are.
  rsaCertificate();
  // 1 signs the login and 2 refuses it. A new task is created for each round because a finished
  // one cannot show the other ending.
  for (long result : {1L, 2L}) {
    test::LoginTask login = service.createRsaLoginTask();
    CaloginModel task;
    ASSERT_EQ(client->run([&](Finish f) {
      MERQNetworkManager::claimRmTaskWithId(login.id, [f, &task](const CaloginModel& t) {
        task = t;
        f("ok");
      }, LoopbackClient::fail(f));
    }), "ok");
    EXPECT_FALSE(task.confirmMsg.empty());
    EXPECT_EQ(service.taskState(login.id), "claimed");
    // Only an approval signs the task's hash; a refusal sends no signature.
    std::string sig = result == 1 ? rsaSign(unb64(task.signHash)) : "";
    EXPECT_EQ(client->run([&](Finish f) {
      MERQNetworkManager::signCaloginWithSignTaskId(task.Id, sig, result, [f](const CaloginModel&) { f("ok"); },
                                                    LoopbackClient::fail(f));
    }), "ok");
    EXPECT_EQ(service.taskState(login.id), result == 1 ? "signed" : "refused");
  }
}

TEST_F(SigningHttps, Sm2LoginClaimSignCheckAndCancel) {
  Sm2Cert cert = enrolSm2();
  test::LoginTask login = service.createSm2LoginTask();
  auto claim = [&](const std::string& id) {
    return client->run([&](Finish f) {
      MERQNetworkManager::sm2ClaimRmTaskWithLoginDict({{"loginIdentifyUuid", id}, {"effectStartTime", "1700000000000"}},
                                                      [f](const std::string& m) { f("ok:" + m); }, LoopbackClient::fail(f));
    });
  };
  EXPECT_EQ(claim(login.id), "ok:确认登录测试系统？");
  // The login datum: a millisecond time followed by the device id the requests carry.
  std::string medium;
  // A copy of the log, taken while the claim is still the last request. Its medium header is the
  // device id that the datum has to repeat.
  const auto log = service.requestLog();
  for (const auto& [k, v] : log.back().headers)
    if (k == "medium") medium = v;
  ASSERT_FALSE(medium.empty());
  const std::string datum = std::to_string(service.nowMillis()) + medium;
  MERQSignInfo info;
  ASSERT_EQ(client->run([&](Finish f) {
    MERQNetworkManager::sm2CaloginCalculateA1WithCertUuid(cert.uuid, b64(bytesOf(datum)), login.id,
                                                          [f, &info](const MERQSignInfo& i) {
                                                            info = i;
                                                            f("ok");
                                                          },
                                                          LoopbackClient::fail(f));
  }), "ok");
  ASSERT_EQ(info.signFileHashes.size(), 1u);
  const MERQSM2SignCalModel& h = info.signFileHashes[0];
  auto b1 = MV_guomiSDK::SM2Sign_B1(pinText, keyId, appId, appId, h.signHash, h.r1, h.r2);
  ASSERT_TRUE(b1);
  std::string s1, s2;
  ASSERT_EQ(client->run([&](Finish f) {
    // The argument order differs from sm2CalculateA2: here the two B1 values come first, then the
    // certificate's uuid and the signNo. All four are strings, so the compiler will not notice a
    // mix-up.
    MERQNetworkManager::sm2CaloginCalculateA2WithRalpha(b1->strRAlpha, b1->strDS1, cert.uuid, info.signNo,
                                                        [f, &s1, &s2](const std::string& a, const std::string& b) {
                                                          s1 = a;
                                                          s2 = b;
                                                          f("ok");
                                                        },
                                                        LoopbackClient::fail(f));
  }), "ok");
  // strK3 and strR come from the B1 call above and never left the client; together with the
  // service's s1 and s2 they complete the signature.
  auto sig = MV_guomiSDK::SM2Sign_B2(keyId, pinText, appId, appId, b1->strK3, s1, s2, b1->strR);
  ASSERT_TRUE(sig);
  CaloginModel checked;
  EXPECT_EQ(client->run([&](Finish f) {
    // Sends the finished signature with both identifiers: signNo for the exchange that produced it
    // and login.id for the task it settles. Only this call moves the task to "signed".
    MERQNetworkManager::sm2CaloginCheckSignWithSignVauleBase64(*sig, info.signNo, login.id,
                                                               [f, &checked](const CaloginModel& t) {
                                                                 checked = t;
                                                                 f("ok");
                                                               },
                                                               LoopbackClient::fail(f));
  }), "ok");
  EXPECT_EQ(checked.uuid, login.id);
  EXPECT_EQ(checked.confirmMsg, "登录成功");
  EXPECT_EQ(service.taskState(login.id), "signed");

  // A new task for cancelling, since the first is already signed. It is claimed first, so the
  // cancel applies to a login the client has taken up.
  test::LoginTask other = service.createSm2LoginTask();
  EXPECT_EQ(claim(other.id).substr(0, 3), "ok:");
  EXPECT_EQ(client->run([&](Finish f) {
    MERQNetworkManager::sm2CaloginCancelTaskWithLoginUuid(other.id, [f] { f("ok"); }, LoopbackClient::fail(f));
  }), "ok");
  EXPECT_EQ(service.taskState(other.id), "cancelled");
}

TEST_F(SigningHttps, BrokerageHashSignedWithTheKeyStoreIsAccepted) {
  test::IssuedCertificate cert = rsaCertificate();
  // These settings are shared by the process, not held by the fixture. The client id must be set
  // before the first request, as the service records it with the session, and both are put back to
  // defaults at the end.
  MERQQSSettings::shared().clientId = "client-7";
  MERQQSSettings::shared().qsAppId = "qs-app";
  struct Session {
    std::string id, hash;
  };
  // Every call opens a new session with its own id and hash. The signature must be made over the
  // hash of the session it is sent to.
  auto fetch = [&] {
    Session s;
    EXPECT_EQ(client->run([&](Finish f) {
      MERQQSNetworkManager::getPdfHashByIdWithAppId("qs-app", "pdf-1", "page 1", "stamp", cert.certBase64,
                                                    [f, &s](const std::string& id, const std::string& hash) {
                                                      s = {id, hash};
                                                      f("ok");
                                                    },
                                                    LoopbackClient::fail(f));
    }), "ok");
    return s;
  };
  auto sign = [&](const Session& s, bool flip) {
    return client->run([&](Finish f) {
      MERQQSNetworkManager::signFromHashWithAppId("qs-app", s.id, rsaSign(unb64(s.hash), flip),
                                                  [f](const std::string& m) { f(m); }, LoopbackClient::fail(f));
    });
  };
  // The spoiled signature gets a session of its own, so the good one below starts untouched.
  Session flipped = fetch();
  EXPECT_EQ(sign(flipped, true), "fail:" + std::to_string(code::kBadSignature) + ":签名验证失败");
  Session good = fetch();
  EXPECT_EQ(sign(good, false), "成功");
  // A session can be signed once. The same valid signature sent again finds no open session, which
  // keeps a repeated request from counting as a second signing.
  EXPECT_EQ(sign(good, false), "fail:" + std::to_string(code::kUnknownSession) + ":会话不存在或已签署");

  auto sessions = service.brokerageSessions();
  // The flipped session may be listed as well, so the lookup goes by id and not by position.
  auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.sessionId == good.id; });
  ASSERT_NE(it, sessions.end());
  EXPECT_TRUE(it->signedByClient);
  EXPECT_EQ(it->clientId, "client-7");
  // Checks every logged request, so a brokerage call that went to the other listener by mistake
  // would show up here with its path.
  for (const auto& r : service.requestLog()) EXPECT_EQ(r.listener, "brokerage") << r.path;
  MERQQSSettings::shared() = MERQQSSettings{};
}

}  // namespace
}  // namespace mvs
