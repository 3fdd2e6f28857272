// The SM2 pair end to end over HTTPS against the loopback test service: application and
// recovery through the screens, two-party signing, encryption and both decryptions, and the
// organisation pair. OpenSSL judges the certificates, the signed data and the ciphertexts.
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "crypto_module/MV_guomiSDK.h"
#include "crypto_module/merq_cm.h"
#include "operations/MERQCreateSM2CertOperation.h"
#include "operations/MERQCreateSM2ORGCertOperation.h"
#include "operations/MERQEnrolmentActions.h"
#include "platform/atomic_file_internal.h"
#include "operations/issue_settlement_internal.h"
#include "screens/MERQNetworkAlertPresenter.h"
#include "screens/enrolment/MERQCodeViewController.h"
#include "screens/enrolment/MERQEnrolmentScreens.h"
#include "screens/enrolment/MERQProtocolViewController.h"
#include "screens/pin/MERQPinViewController.h"
#include "service/MERQOrgNetworkManager.h"
#include "tests/operations/enrolment_driver.h"
#include "tests/operations/host_ways.h"
#include "tests/operations/settlement_rows.h"
#include "tests/operations/signing_flow_fixture.h"
#include "tests/operations/sm2_hostile_answers.h"
#include "testsupport/sm2_pki.h"
#include "testsupport/sm2_service_simulator.h"

namespace mvs {
namespace {

constexpr const char* kIssuePath = "/api/v2/certGr/issueSM2PersonalCert";
constexpr const char* kRenewPath = "/api/v2/certGr/renewSM2PersonalCert";
constexpr const char* kOrgIssuePath = "/api/v1/certOrg/issueSM2OrgCert";
constexpr const char* kOrgRenewPath = "/api/v2/certJg/renewSM2PersonalCert";
constexpr const char* kA1Path = "/api/v1/p7/sm2CalculateA1";
constexpr const char* kA2Path = "/api/v1/p7/sm2CalculateA2";
constexpr const char* kSm2P7Path = "/api/v1/p7/getPkcs7Sm2data";
constexpr const char* kSharePath = "/api/v1/decryption/SM2Cert";

Bytes unb64(const std::string& s) { return platform::base64Decode(s).value_or(Bytes()); }

test::X509Ptr certOf(const std::string& base64) {
  Bytes der = unb64(base64);
  const unsigned char* p = der.data();
  return test::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The 64-byte x || y of a certificate's SM2 key.
Bytes publicKey64(X509* cert) {
  Bytes pub(65);
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(X509_get0_pubkey(cert), "encoded-pub-key", pub.data(), pub.size(), &len);
  return len == 65 ? Bytes(pub.begin() + 1, pub.end()) : Bytes();
}

// OpenSSL's reading of the service's signed data: the content it carries, and whether the
// signer's value verifies over it under the certificate's key (SM3, default identifier).
bool signedDataVerifies(const std::string& p7Base64, const Bytes& content, X509* signCert) {
  Bytes der = unb64(p7Base64);
  Bytes pkcs7(der.size());
  uint64_t len = 0;
  if (MERQ_CM_ReplaceSM2Pkcs7SignedOID(MERQ_CM_OID_PKCS7, der.data(), der.size(), pkcs7.data(), pkcs7.size(), &len))
    return false;
  const unsigned char* p = pkcs7.data();
  OpenSslPtr<PKCS7, PKCS7_free> parsed(d2i_PKCS7(nullptr, &p, static_cast<long>(len)));
  if (!parsed || !PKCS7_type_is_signed(parsed.get())) return false;
  ASN1_OCTET_STRING* carried = parsed->d.sign->contents->d.data;
  if (!carried || Bytes(carried->data, carried->data + carried->length) != content) return false;
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(parsed.get()), 0);
  Bytes sigDer(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length);
  return test::sm2Verify(X509_get0_pubkey(signCert), content, test::derToRs(sigDer).data());
}

// A UTF-8 text of exactly n bytes, CJK characters (three bytes each) with ASCII to fill.
std::string textOfBytes(size_t n) {
  std::string s;
  while (s.size() + 3 <= n) s += "签";
  while (s.size() < n) s += "a";
  return s;
}

class Sm2Flow : public SigningFlow {
 protected:
  static void SetUpTestSuite() { MV_guomiSDK::initGuomiSDK(); }
  void SetUp() override {
    SigningFlow::SetUp();
    useSharedEnvironments();
    appId = MV_guomiSDK::sm2CertAppId();
    voucher = service.createVoucher("biz-sm2", "13800000002");
    manager->setVoucherId(voucher);
  }
  bool run(const std::function<bool()>& done) { return test::runScreens(bed, done); }
  template <class T>
  T* top() const {
    return test::topOfFlow<T>(bed);
  }
  MERQCodeViewController* codeScreen() {
    MERQCodeViewController* c = nullptr;
    EXPECT_TRUE(run([&] { return (c = top<MERQCodeViewController>()) != nullptr; })) << bed.driver->visibleTree();
    return c;
  }
  // SMS code and PIN through the screens, to the host's one outcome.
  void throughScreens(Host& h) {
    test::typeSmsCode(bed, service, voucher);
    test::typePinTwice(bed, kPin);
    ASSERT_TRUE(run([&] { return ended(h); })) << bed.driver->visibleTree();
    settleRequests();
  }

  // A pair issued straight by the service for the PIN's segment, with the device's record.
  Certfile enrolDirect(const std::string& pin = kPin) {
    const std::string keyId = MERQCreateSM2CertOperation::freshKeyId();
    auto segment = MV_guomiSDK::GenSM2PrivateKeySegment("00" + pin, keyId, appId, appId);
    EXPECT_TRUE(segment);
    auto reply = service.issueSm2Certificate(voucher, unb64(segment.value_or("")), keyId);
    EXPECT_TRUE(reply);
    Certfile c = Certfile::fromJSON(reply.value_or(json::object()));
    EXPECT_TRUE(MERQCertRecordStore(defaults).save(MERQCertKind::SM2, c.uuid, keyId, c.Id));
    c.certID = keyId;
    return c;
  }

  // The facade's two-party signing with a PIN typed into the pop-up ("" cancels); then, unless
  // told not to, the requests still out come back.
  void sign(Host& h, const Certfile& cert, const std::string& originHash, const std::optional<std::string>& pin,
            bool settle = true) {
    manager->SM2SignHash(cert, originHash, true, false, text(h), failure(h));
    if (!pin) {
      ASSERT_TRUE(pump([this] { return popupShown(); }));
      bed.driver->tapText("取消");
    } else {
      enterPin(*pin);
    }
    ASSERT_TRUE(pump([&] { return !h.outcomes.empty(); })) << bed.driver->visibleTree();
    if (settle) settleRequests();
  }

  bool sawRequestWith(const std::string& value) const {
    for (const auto& r : service.requestLog())
      if (r.data.dump().find(value) != std::string::npos) return true;
    return false;
  }
  std::optional<Certfile> record(MERQCertKind kind, const std::string& uuid) {
    return MERQCertRecordStore(defaults).loadCertfile(kind, uuid);
  }
  json sm2State(const char* which = "sm2") const {
    const json state = service.state();
    for (const auto& v : state["vouchers"])
      if (v["voucherId"] == voucher) return v.value(which, json::object());
    return json::object();
  }

  std::string appId;
  std::string voucher;
};

TEST_F(Sm2Flow, PersonalPairThroughTheScreensSignsWhatOpenSslVerifies) {
  LogCapture capture;
  Host h;
  manager->createSM2Cert(voucher, true, [&](const std::string& t) { h.outcomes.push_back("ok:" + t); },
                         failure(h));
  MERQCodeViewController* code = codeScreen();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->pinActionType, 16u);
  EXPECT_FALSE(code->isNeedProtocol);
  throughScreens(h);
  ASSERT_EQ(h.outcomes, std::vector<std::string>{"ok:证书申请成功"});
  // The encryption-certificate check opened the envelope through one share.
  EXPECT_EQ(count(kIssuePath), 1u);
  EXPECT_EQ(count(kSharePath), 1u);

  const json issued = sm2State();
  const std::string uuid = issued.value("uuid", "");
  const std::string keyId = issued.value("keyId", "");
  EXPECT_EQ(keyId.size(), 13u);
  auto rec = record(MERQCertKind::SM2, uuid);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->certID, keyId);

  Certfile cert;
  manager->getCertInfo(voucher, 2, false, [&](const Certfile& c) { cert = c; }, failure(h));
  ASSERT_TRUE(pump([&] { return !cert.uuid.empty(); }));
  test::X509Ptr signCert = certOf(cert.signCert), encryptCert = certOf(cert.encryptCert);
  ASSERT_TRUE(signCert && encryptCert);
  EVP_PKEY* ca = X509_get0_pubkey(service.sm2CaCertificate());
  EXPECT_TRUE(test::opensslVerifiesCert(signCert.get(), ca));
  EXPECT_TRUE(test::opensslVerifiesCert(encryptCert.get(), ca));

  // Signing through the facade: the service decodes the host's text once more, and what it
  // wrapped verifies under signCert, so signCert's key is the two-party key.
  const std::string originHash = b64("contract of " + uuid);
  Host s;
  sign(s, cert, originHash, kPin);
  ASSERT_EQ(s.outcomes, std::vector<std::string>{"ok"});
  EXPECT_EQ(s.hudAtOutcome, std::vector<std::string>{"hidden"});
  EXPECT_TRUE(signedDataVerifies(s.p7, bytesOf(originHash), signCert.get()));
  expectNoSecretAnywhere({std::string("00") + kPin, kPin}, capture);
}

// The settings file refuses writes (a full disk, a read-only folder: the writer's seam fails that
// file's writes from the one given on). From the first: the new key cannot be noted pending
// before its request, so nothing is sent and the call says the records cannot be written. From
// the second, the record after the issue: the caller hears the pair was issued but not kept; its
// key stays noted pending on disk for a run started now, and the next lookup once the disk takes
// writes again writes the record, so a later run holds it.
TEST_F(Sm2Flow, AnIssueWhoseRecordDoesNotReachTheDiskIsNeverReportedAsKept) {
  struct WritesFail {
    WritesFail(const std::string& file, int allowed) {
      auto left = std::make_shared<std::atomic<int>>(allowed);
      platform::setAtomicWriteHookForTesting([file, left](const std::string& temporary) {
        return temporary.rfind(file + ".tmp-", 0) != 0 || (*left)-- > 0;
      });
    }
    ~WritesFail() { platform::setAtomicWriteHookForTesting({}); }
  };
  for (int allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    Host h;
    manager->createSM2Cert(voucher, true, [&](const std::string& t) { h.outcomes.push_back("ok:" + t); },
                           failure(h));
    ASSERT_TRUE(codeScreen());
    {
      WritesFail full(defaults.path(), allowed);
      throughScreens(h);
    }
    if (allowed == 0) {
      EXPECT_EQ(h.outcomes, std::vector<std::string>{"40001:本机证书记录暂时无法写入，请稍后重试"});
      EXPECT_EQ(count(kIssuePath), 0u);
      EXPECT_TRUE(sm2State().value("uuid", "").empty());
      platform::UserDefaults runStartedNow(defaults.path());
      EXPECT_TRUE(MERQCertRecordStore(runStartedNow).loadPending(MERQCertKind::SM2, voucher).empty());
      continue;
    }
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"10006:证书已签发，但未能保存到本机，请稍后重试"});
    const std::string uuid = sm2State().value("uuid", "");
    const std::string keyId = sm2State().value("keyId", "");
    ASSERT_FALSE(uuid.empty());
    {
      platform::UserDefaults runStartedNow(defaults.path());
      EXPECT_FALSE(MERQCertRecordStore(runStartedNow).load(MERQCertKind::SM2, uuid));
      const auto pending = MERQCertRecordStore(runStartedNow).loadPending(MERQCertKind::SM2, voucher);
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_EQ(pending[0].certID, keyId);
    }

    Certfile cert;
    manager->getCertInfo(voucher, 2, false, [&](const Certfile& c) { cert = c; }, failure(h));
    ASSERT_TRUE(pump([&] { return !cert.uuid.empty(); })) << bed.driver->visibleTree();
    EXPECT_EQ(cert.certID, keyId);
    platform::UserDefaults nextRun(defaults.path());
    auto kept = MERQCertRecordStore(nextRun).loadCertfile(MERQCertKind::SM2, uuid);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->certID, keyId);
    EXPECT_TRUE(MERQCertRecordStore(nextRun).loadPending(MERQCertKind::SM2, voucher).empty());
  }
}

// A two-party signing reaches the keychain in the one flow of the host's call, through the PIN
// pop-up and the exchanges with the service (a locked keyring asks the person once per flow).
TEST_F(Sm2Flow, ASigningReachesTheKeychainInTheOneFlowOfTheHostsCall) {
  Certfile cert = enrolDirect();
  flowKeychain.clear();
  Host h;
  sign(h, cert, b64("h"), kPin);
  ASSERT_EQ(h.outcomes, std::vector<std::string>{"ok"});
  EXPECT_GE(flowKeychain.calls(), 2u);
  EXPECT_EQ(flowKeychain.distinctFlows(), 1u);
}

TEST_F(Sm2Flow, WrongPinEndsWithTheServiceAnswerAndTheRightOneSigns) {
  Certfile cert = enrolDirect();
  test::X509Ptr signCert = certOf(cert.signCert);
  Host wrong;
  sign(wrong, cert, b64("h1"), kWrong);
  ASSERT_EQ(wrong.outcomes.size(), 1u);
  EXPECT_EQ(wrong.outcomes[0].rfind(":签名验证失败，请确认PIN码"), wrong.outcomes[0].size() - std::string(":签名验证失败，请确认PIN码").size());
  EXPECT_EQ(count(kSm2P7Path), 0u);
  Host right;
  sign(right, cert, b64("h2"), kPin);
  ASSERT_EQ(right.outcomes, std::vector<std::string>{"ok"});
  EXPECT_TRUE(signedDataVerifies(right.p7, bytesOf(b64("h2")), signCert.get()));
}

TEST_F(Sm2Flow, RecoveryRenewsOnAFreshKeyIdentifierThatSigns) {
  Certfile old = enrolDirect();
  MERQCertRecordStore(defaults).remove(MERQCertKind::SM2, old.uuid);
  Host h;
  manager->createSM2Cert(voucher, false, [&](const std::string& t) { h.outcomes.push_back("ok:" + t); },
                         failure(h));
  MERQCodeViewController* code = codeScreen();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->pinActionType, 32u);
  throughScreens(h);
  ASSERT_EQ(h.outcomes, std::vector<std::string>{"ok:证书申请成功"});
  EXPECT_EQ(count(kRenewPath), 1u);
  EXPECT_EQ(count(kIssuePath), 0u);

  const json renewed = sm2State();
  ASSERT_NE(renewed.value("keyId", ""), old.certID);
  auto rec = record(MERQCertKind::SM2, renewed.value("uuid", ""));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->certID, renewed.value("keyId", ""));

  Certfile cert;
  manager->getCertInfo(voucher, 2, false, [&](const Certfile& c) { cert = c; }, failure(h));
  ASSERT_TRUE(pump([&] { return !cert.uuid.empty(); }));
  Host s;
  sign(s, cert, b64("after recovery"), kPin);
  ASSERT_EQ(s.outcomes, std::vector<std::string>{"ok"});
  EXPECT_TRUE(signedDataVerifies(s.p7, bytesOf(b64("after recovery")), certOf(cert.signCert).get()));
  EXPECT_FALSE(sawRequestWith(old.certID));

  // With the record back, a new application stops at once.
  Host again;
  manager->createSM2Cert(voucher, false, [&](const std::string& t) { again.outcomes.push_back("ok:" + t); },
                         failure(again));
  ASSERT_TRUE(pump([&] { return !again.outcomes.empty(); }));
  EXPECT_EQ(again.outcomes, std::vector<std::string>{"ok:已有证书，不用重复申请"});
}

// A certificate application of voucher A while the host looks up voucher B: B's lookup makes B
// the current voucher, and every later request of A's flow (SMS code, its check, the agreement,
// the issue or renewal) must still go out under A.
// Recovery derives a new segment and sends only its public point; the one answer computed with
// the segment after it is the share of the encryption-certificate check. A chosen share there
// opens nothing: the check fails and the renewed record goes.
TEST_F(Sm2Flow, RecoveryWhoseCheckGetsAChosenShareKeepsNoRecord) {
  Certfile old = enrolDirect();
  MERQCertRecordStore(defaults).remove(MERQCertKind::SM2, old.uuid);
  Bytes offCurve{0x04};
  const Bytes xy = test::Sm2ServiceSimulator::generateKeyPair().pub;
  offCurve.insert(offCurve.end(), xy.begin(), xy.end());
  offCurve.back() ^= 1;
  for (const Bytes& share : {Bytes{0x00}, offCurve}) {
    SCOPED_TRACE(share.size());
    service.clearRequestLog();
    service.scriptFault(kSharePath,
                        Fault::reply({{"code", "0"}, {"message", "ok"}, {"content", platform::base64Encode(share)}}));
    Host h;
    manager->createSM2Cert(voucher, false, [&](const std::string& t) { h.outcomes.push_back("ok:" + t); },
                           failure(h));
    ASSERT_TRUE(codeScreen());
    throughScreens(h);
    EXPECT_EQ(count(kRenewPath), 1u);
    EXPECT_EQ(count(kSharePath), 1u);
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"100002:校验数字信封失败,请重新发证"});
    EXPECT_FALSE(record(MERQCertKind::SM2, sm2State().value("uuid", "")));
  }
}

TEST_F(Sm2Flow, ApplicationKeepsItsOwnVoucherWhileAnotherCallRuns) {
  enum class Kind { Rsa, Sm2 };
  struct Row {
    const char* name;
    Kind kind;
    bool recovery;      // the service holds A's pair already, the device has no record of it
    bool agreement;     // PIN entry off and no agreement yet: the agreement page comes first
    bool duringLookup;  // B runs while A's own lookup is held; else while the SMS screen is open
  };
  const Row rows[] = {
      {"new pair, B during A's lookup", Kind::Sm2, false, false, true},
      {"new pair, B on the SMS screen", Kind::Sm2, false, false, false},
      {"recovery, B on the SMS screen", Kind::Sm2, true, false, false},
      {"RSA, B during A's lookup", Kind::Rsa, false, false, true},
      {"RSA with the agreement, B on the SMS screen", Kind::Rsa, false, true, false},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ++n;
    voucher = service.createVoucher("biz-a-" + std::to_string(n), "1380000010" + std::to_string(n));
    const std::string other = service.createVoucher("biz-b-" + std::to_string(n), "1390000010" + std::to_string(n));
    if (r.recovery) {
      Certfile old = enrolDirect();
      MERQCertRecordStore(defaults).remove(MERQCertKind::SM2, old.uuid);
    }
    manager->setIsPin(!r.agreement);
    service.clearRequestLog();

    Host h, b;
    auto done = [&h](const std::string& t) { h.outcomes.push_back("ok:" + t); };
    if (r.duringLookup) service.scriptFault(kDetailPath, test::Fault::delayFor(600ms));
    if (r.kind == Kind::Sm2) {
      manager->createSM2Cert(voucher, false, done, failure(h));
    } else {
      manager->createRSACert(voucher, false, done, failure(h));
    }
    if (r.duringLookup) {
      ASSERT_TRUE(pump([&] { return count(kDetailPath) == 1; }));
    } else {
      ASSERT_TRUE(run([&] {
        auto* c = top<MERQCodeViewController>();
        return c && !c->vCode().empty();
      })) << bed.driver->visibleTree();
    }
    manager->getCertInfo(other, 1, false, [&b](const Certfile&) { b.outcomes.push_back("ok"); }, failure(b));
    ASSERT_TRUE(pump([&] { return ended(b); }));
    ASSERT_EQ(manager->voucherId(), other);

    test::typeSmsCode(bed, service, voucher);
    if (r.agreement) {
      ASSERT_TRUE(run([&] {
        auto* page = top<MERQProtocolViewController>();
        return page && page->loadStatus();
      })) << bed.driver->visibleTree();
      bed.driver->tapText("同意");
    } else {
      test::typePinTwice(bed, kPin);
    }
    ASSERT_TRUE(run([&] { return ended(h); })) << bed.driver->visibleTree();
    settleRequests();
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"ok:证书申请成功"});

    // B's lookup is the only request under B; every other one that names a voucher names A.
    size_t underB = 0;
    for (const auto& q : service.requestLog()) {
      if (!q.data.is_object() || !q.data.contains("voucherId")) continue;
      if (q.data["voucherId"] == other) {
        ++underB;
        EXPECT_EQ(q.path, kDetailPath);
      } else {
        EXPECT_EQ(q.data["voucherId"], voucher) << q.path;
      }
    }
    EXPECT_EQ(underB, 1u);
    const char* held = r.kind == Kind::Sm2 ? "sm2" : "rsa";
    EXPECT_TRUE(sm2State(held).contains("uuid"));
    EXPECT_EQ(manager->voucherId(), other);  // the last entry's value stands
  }
}

TEST_F(Sm2Flow, BothDecryptionsOpenEverySizeAndAWrongPinFails) {
  Certfile cert = enrolDirect();
  test::X509Ptr signCert = certOf(cert.signCert);
  const Bytes signKey = publicKey64(signCert.get());
  ASSERT_EQ(signKey.size(), 64u);
  for (size_t n : {1u, 1024u, 1025u, 4096u}) {
    SCOPED_TRACE(n);
    const std::string plain = textOfBytes(n);
    // Two-party: OpenSSL's ciphertext to the signing key, the PIN typed into the pop-up, also
    // with PIN entry off.
    const std::string toSignKey = b64(std::string(
        [&] { auto c = test::Sm2ServiceSimulator::encrypt(signKey, bytesOf(plain)); return std::string(c.begin(), c.end()); }()));
    for (bool pinEntry : {true, false}) {
      manager->setIsPin(pinEntry);
      Host h;
      manager->SM2Decrypt(cert, toSignKey, true, true, text(h), failure(h));
      enterPin(kPin);
      ASSERT_TRUE(pump([&] { return !h.outcomes.empty(); }));
      ASSERT_EQ(h.outcomes, std::vector<std::string>{"ok"}) << pinEntry;
      EXPECT_EQ(h.p7, plain);
    }
    manager->setIsPin(true);
    // Envelope: a text encrypted to encryptCert, opened with a PIN given and through the pop-up.
    Host e;
    manager->SM2EncryptWithCert(cert, plain, false, text(e), failure(e));
    ASSERT_EQ(e.outcomes, std::vector<std::string>{"ok"});
    const std::string toEncryptCert = e.p7;
    Host given;
    MERQCreateSM2CertOperation::SM2DoubleCertDecrypt(cert, toEncryptCert, kPin, true, true, text(given),
                                                     failure(given));
    ASSERT_TRUE(pump([&] { return !given.outcomes.empty(); }));
    EXPECT_FALSE(popupShown());
    ASSERT_EQ(given.outcomes, std::vector<std::string>{"ok"});
    EXPECT_EQ(given.p7, plain);
    Host asked;
    manager->SM2DoubleCertDecrypt(cert, toEncryptCert, true, true, text(asked), failure(asked));
    enterPin(kPin);
    ASSERT_TRUE(pump([&] { return !asked.outcomes.empty(); }));
    ASSERT_EQ(asked.outcomes, std::vector<std::string>{"ok"});
    EXPECT_EQ(asked.p7, plain);
    if (n == 1) {
      Host bad, badEnvelope;
      manager->SM2Decrypt(cert, toSignKey, false, true, text(bad), failure(bad));
      enterPin(kWrong);
      MERQCreateSM2CertOperation::SM2DoubleCertDecrypt(cert, toEncryptCert, kWrong, false, true, text(badEnvelope),
                                                       failure(badEnvelope));
      ASSERT_TRUE(pump([&] { return !bad.outcomes.empty() && !badEnvelope.outcomes.empty(); }));
      EXPECT_EQ(bad.outcomes, std::vector<std::string>{"100002:SM2解密失败"});
      EXPECT_EQ(badEnvelope.outcomes, std::vector<std::string>{"100002:SM2解密失败"});
    }
  }
}


// A decryption share or C1 chosen by the service: off the curve, at infinity, out of the field,
// or a curve point that is not D^-1·C1. Each ends in 100002 and the flow sends nothing after the
// share, for both decryptions.
TEST_F(Sm2Flow, AChosenDecryptionShareOrC1OpensNothing) {
  Certfile cert = enrolDirect();
  const Bytes signKey = publicKey64(certOf(cert.signCert).get());
  const Bytes cipher = test::Sm2ServiceSimulator::encrypt(signKey, bytesOf("two-party secret"));
  const std::string toSignKey = b64(std::string(cipher.begin(), cipher.end()));
  Host e;
  manager->SM2EncryptWithCert(cert, "envelope secret", false, text(e), failure(e));
  ASSERT_EQ(e.outcomes, std::vector<std::string>{"ok"});

  Bytes point{0x04};
  const Bytes xy = test::Sm2ServiceSimulator::generateKeyPair().pub;
  point.insert(point.end(), xy.begin(), xy.end());
  Bytes offCurve = point;
  offCurve.back() ^= 1;
  Bytes outOfField = point;
  std::fill(outOfField.begin() + 1, outOfField.begin() + 33, 0xFF);
  struct Row {
    const char* name;
    Bytes share;
  };
  const Row shares[] = {
      {"the point at infinity", Bytes{0x00}},
      {"a point off the curve", offCurve},
      {"x not below p", outOfField},
      {"x || y without its form byte", xy},
      {"a curve point the service chose", point},
  };
  for (const Row& row : shares) {
    SCOPED_TRACE(row.name);
    const nlohmann::json answer = {{"code", "0"}, {"message", "ok"}, {"content", platform::base64Encode(row.share)}};
    service.clearRequestLog();
    service.scriptFault(kSharePath, Fault::reply(answer));
    Host twoParty;
    manager->SM2Decrypt(cert, toSignKey, false, true, text(twoParty), failure(twoParty));
    enterPin(kPin);
    ASSERT_TRUE(pump([&] { return !twoParty.outcomes.empty(); }));
    EXPECT_EQ(twoParty.outcomes, std::vector<std::string>{"100002:SM2解密失败"});
    service.scriptFault(kSharePath, Fault::reply(answer));
    Host envelope;
    MERQCreateSM2CertOperation::SM2DoubleCertDecrypt(cert, e.p7, kPin, false, true, text(envelope), failure(envelope));
    ASSERT_TRUE(pump([&] { return !envelope.outcomes.empty(); }));
    EXPECT_EQ(envelope.outcomes, std::vector<std::string>{"100002:SM2解密失败"});
    settleRequests();
    EXPECT_EQ(paths(), (std::vector<std::string>{kSharePath, kSharePath}));
  }

  // The envelope is the service's too: a C1 off the curve in its SM2 part.
  Bytes sealed = unb64(cert.cryptPrivKey);
  ASSERT_GT(sealed.size(), 112u);
  sealed[sealed.size() - 112 + 63] ^= 1;  // the last byte of C1's y
  Certfile hostile = cert;
  hostile.cryptPrivKey = platform::base64Encode(sealed);
  service.scriptFault(kSharePath,
                      Fault::reply({{"code", "0"}, {"message", "ok"}, {"content", platform::base64Encode(point)}}));
  Host envelope;
  MERQCreateSM2CertOperation::SM2DoubleCertDecrypt(hostile, e.p7, kPin, false, true, text(envelope), failure(envelope));
  ASSERT_TRUE(pump([&] { return !envelope.outcomes.empty(); }));
  EXPECT_EQ(envelope.outcomes, std::vector<std::string>{"100002:SM2解密失败"});
}

// Each row: one call, its one outcome, and the requests it must not make.
TEST_F(Sm2Flow, FailureTableOneOutcomeEach) {
  Certfile cert = enrolDirect();
  const std::string cipher = [&] {
    Host e;
    manager->SM2EncryptWithCert(cert, "secret text", false, text(e), failure(e));
    return e.p7;
  }();
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::function<void(Host&)> act;
    std::string outcome;
    std::vector<std::string> unsent;
  };
  auto signWithPin = [&](Host& h) { sign(h, cert, b64("row"), kPin); };
  auto envelopeWithPin = [&](const Certfile& c) {
    return [&, c](Host& h) {
      MERQCreateSM2CertOperation::SM2DoubleCertDecrypt(c, cipher, kPin, false, true, text(h), failure(h));
      pump([&] { return !h.outcomes.empty(); });
    };
  };
  auto decryptShare = [&](Host& h) {
    manager->SM2Decrypt(cert, cipher, false, true, text(h), failure(h));
    pump([&] { return !h.outcomes.empty(); });
  };
  Certfile blank = cert;
  blank.cryptPrivKey = "   \n ";
  Certfile broken = cert;
  broken.cryptPrivKey = b64("not an envelope at all");
  const std::vector<Row> rows = {
      {"A1 without a hash entry", [&] { service.scriptMalformed(TestService::Malformed::kEmptySignFileHashes); },
       signWithPin, "-1:签署失败", {kA2Path}},
      // The refused B1 step sends nothing more and logs the missing signature.
      {"B1 refused", [&] { service.scriptMalformed(TestService::Malformed::kPoints65); }, signWithPin,
       "50003:请重试", {kA2Path}},
      {"A1 time-out", [&] { service.scriptFault(kA1Path, Fault::code("1001")); }, signWithPin,
       "1002:证书生成超时", {kA2Path}},
      {"null share", [&] { service.scriptMalformed(TestService::Malformed::kNullU1); }, decryptShare,
       "100003:获取U1失败", {}},
      {"missing share", [&] { service.scriptMalformed(TestService::Malformed::kMissingU1); }, envelopeWithPin(cert),
       "100003:获取U1失败", {}},
      {"empty share", [&] { service.scriptMalformed(TestService::Malformed::kEmptyU1); }, envelopeWithPin(cert),
       "100003:获取U1失败", {}},
      {"envelope of spaces", [] {}, envelopeWithPin(blank), "10000:证书信息为空", {kSharePath}},
      {"envelope that does not parse", [] {}, envelopeWithPin(broken), "100004:获取EncSessKey失败", {kSharePath}},
      {"empty PIN", [] {}, [&](Host& h) { sign(h, cert, b64("row"), ""); }, "50005:PIN码不能为空", {kA1Path}},
      {"cancel", [] {}, [&](Host& h) { sign(h, cert, b64("row"), std::nullopt); }, "10003:取消成功", {kA1Path}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service.clearRequestLog();
    row.arrange();
    Host h;
    row.act(h);
    settleRequests();
    EXPECT_EQ(h.outcomes, std::vector<std::string>{row.outcome});
    EXPECT_FALSE(popupShown());
    for (const std::string& path : row.unsent) EXPECT_EQ(count(path), 0u) << path;
  }
  std::vector<std::string> logged;
  for (const auto& e : service.errorLog()) logged.push_back(e.typeCode + " " + e.msg);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "SIGN 50003-PIN码错误"), 1);
}

TEST_F(Sm2Flow, PinEntryOffRefusesApplicationAndSigningAtEntry) {
  Certfile cert = enrolDirect();
  service.clearRequestLog();
  manager->setIsPin(false);
  Host apply, signing;
  manager->createSM2Cert(voucher, true, text(apply), failure(apply));
  manager->SM2SignHash(cert, "hash", true, true, text(signing), failure(signing));
  // The operation refuses too, for callers that come around the facade.
  Host direct;
  MERQCreateSM2CertOperation::SM2SignOperationWithoriginHash(b64("hash"), cert, true, true, text(direct),
                                                             failure(direct));
  settleRequests();
  for (Host* h : {&apply, &signing, &direct})
    EXPECT_EQ(h->outcomes, std::vector<std::string>{"50001:未开启PIN码，不支持SM2证书操作"});
  EXPECT_TRUE(service.requestLog().empty());
  EXPECT_FALSE(popupShown());
  EXPECT_EQ(bed.window->rootViewController()->presentedViewController(), nullptr);
}

// The enrolment steps without screens, on scripted replies: which replies make a record.
TEST_F(Sm2Flow, IssueAndRenewalRepliesDecideTheRecord) {
  // The answer names the key the step sends: the core's clock stands still, so it is the one after
  // the last made.
  auto reply = [](std::optional<int> status) {
    const std::string next = std::to_string(std::stoll(MERQCreateSM2CertOperation::freshKeyId()) + 1);
    json content = {{"id", 77}, {"uuid", "U-renewed"}, {"keyId", next}};
    if (status) content["certStatus"] = *status;
    return json{{"code", "0"}, {"message", "成功"}, {"content", content}};
  };
  struct Row {
    const char* name;
    const char* path;
    std::optional<int> status;
    bool recovery;
    std::string outcome;
  };
  const Row rows[] = {
      {"issue certStatus 0", kIssuePath, 0, false, "10006:证书生成失败"},
      {"renewal certStatus 0", kRenewPath, 0, true, "10006:证书生成失败"},
      {"renewal without certStatus", kRenewPath, std::nullopt, true, "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MERQCertRecordStore(defaults).remove(MERQCertKind::SM2, "U-renewed");
    service.setVoucherAnswer(voucher, row.path, reply(row.status));
    Host h;
    auto ok = [&](const json&) { h.outcomes.push_back("ok"); };
    if (row.recovery) {
      MERQCreateSM2CertOperation::SM2KeyRecovryWithVoucherId(voucher, kPin, "sms", ok, failure(h));
    } else {
      MERQCreateSM2CertOperation::createSM2DoubleCertWithPutPin(kPin, "sms", ok, failure(h));
    }
    ASSERT_TRUE(pump([&] { return !h.outcomes.empty(); }));
    EXPECT_EQ(h.outcomes, std::vector<std::string>{row.outcome});
    EXPECT_EQ(record(MERQCertKind::SM2, "U-renewed").has_value(), row.outcome == "ok");
    service.clearVoucherAnswer(voucher, row.path);
  }
  // A PIN the module cannot take derives no segment: nothing is sent for the service to certify.
  service.clearRequestLog();
  Host h;
  MERQCreateSM2CertOperation::createSM2DoubleCertWithPutPin("12345678901", "sms", [&](const json&) {},
                                                            failure(h));
  settleRequests();
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"10006:证书生成失败"});
  EXPECT_TRUE(service.requestLog().empty());
}


// The issue or renewal of a pair, personal or organisation, is answered after the client gave
// up, or its connection ends once the service has acted: the service is asked what the voucher
// holds before the caller hears anything. The caller hears the application succeed (its envelope
// checked), the device records the pair on the key identifier the service holds, and the pair
// signs. A slow service that carries the request out only after the device asked: the caller
// hears the failure, and the next lookup records the pair on the key identifier it kept.
TEST_F(Sm2Flow, AnIssueOrRenewalWhoseAnswerIsLostEndsAsTheServiceDecided) {
  MERQNetworkAlertPresenter alerts(bed.host.get());
  ServiceEnvironment::shared().alertPresenter = &alerts;
  struct Row {
    const char* name;
    bool org;
    bool recovery;  // the service holds a pair the device has no record of
    const char* path;
    Fault fault;
    bool actsLater = false;  // the service carries the request out once the caller has heard
  };
  const Row rows[] = {
      {"personal issue, answered after the client gave up", false, false, kIssuePath, Fault::answerAfterClientGaveUp()},
      {"personal issue, dropped once the service acted", false, false, kIssuePath, Fault::dropAfterActing()},
      {"personal renewal, answered after the client gave up", false, true, kRenewPath, Fault::answerAfterClientGaveUp()},
      {"personal renewal, dropped once the service acted", false, true, kRenewPath, Fault::dropAfterActing()},
      {"organisation issue, answered after the client gave up", true, false, kOrgIssuePath,
       Fault::answerAfterClientGaveUp()},
      {"organisation issue, dropped once the service acted", true, false, kOrgIssuePath, Fault::dropAfterActing()},
      {"organisation renewal, answered after the client gave up", true, true, kOrgRenewPath,
       Fault::answerAfterClientGaveUp()},
      {"organisation renewal, dropped once the service acted", true, true, kOrgRenewPath, Fault::dropAfterActing()},
      // Held past the client's time-out and the device's question.
      {"personal issue, carried out after the device asked", false, false, kIssuePath, Fault::delayFor(60s), true},
      {"organisation renewal, carried out after the device asked", true, true, kOrgRenewPath, Fault::delayFor(60s),
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    voucher = service.createVoucher(std::string("biz-") + r.name, "13800000012");
    manager->setVoucherId(voucher);
    const MERQCertKind kind = r.org ? MERQCertKind::SM2Org : MERQCertKind::SM2;
    auto apply = [&](Host& h) {
      auto ok = [&h](const std::string& t) { h.outcomes.push_back("ok:" + t); };
      if (r.org) return manager->createSM2OrgCert(voucher, false, ok, failure(h));
      manager->createSM2Cert(voucher, false, ok, failure(h));
    };
    if (r.recovery) {
      Host first;
      apply(first);
      throughScreens(first);
      ASSERT_EQ(first.outcomes, std::vector<std::string>{"ok:证书申请成功"});
      MERQCertRecordStore(defaults).remove(kind, sm2State(r.org ? "org" : "sm2").value("uuid", ""));
    }
    Host h;
    apply(h);
    MERQCodeViewController* code = codeScreen();
    ASSERT_TRUE(code);
    EXPECT_EQ(code->pinActionType, (r.org ? 64u : 16u) << (r.recovery ? 1 : 0));
    test::typeSmsCode(bed, service, voucher);
    ASSERT_TRUE(run([&] { return top<MERQPinViewController>() != nullptr; }));
    service.scriptFault(r.path, r.fault);
    test::typePinTwice(bed, kPin);
    ASSERT_TRUE(run([&] { return ended(h); })) << bed.driver->visibleTree();
    EXPECT_TRUE(run([&] { return bed.window->rootViewController()->presentedViewController() == nullptr; }))
        << bed.driver->visibleTree();
    settleRequests();
    const std::string before = sm2State(r.org ? "org" : "sm2").value("uuid", "");
    if (r.actsLater) {
      // The organisation endpoints report the transport's time-out as it came.
      EXPECT_EQ(h.outcomes, std::vector<std::string>{r.org ? "1001:请求超时，请检查网络设置" : "1002:证书生成超时"});
      service.releaseDelays();
      ASSERT_TRUE(run([&] { return sm2State(r.org ? "org" : "sm2").value("uuid", "") != before; }));
    } else {
      EXPECT_EQ(h.outcomes, std::vector<std::string>{"ok:证书申请成功"});
    }

    const json held = sm2State(r.org ? "org" : "sm2");
    EXPECT_EQ(record(kind, held.value("uuid", "")).has_value(), !r.actsLater);
    Certfile cert;
    if (r.org) {
      MERQCreateSM2ORGCertOperation::getSM2OrgCertDetailSuccess([&](const Certfile& c) { cert = c; }, failure(h));
    } else {
      manager->getCertInfo(voucher, 2, false, [&](const Certfile& c) { cert = c; }, failure(h));
    }
    ASSERT_TRUE(pump([&] { return !cert.uuid.empty(); }));
    auto rec = record(kind, held.value("uuid", ""));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->certID, held.value("keyId", ""));
    Host s;
    sign(s, cert, b64(std::string("after ") + r.name), kPin);
    ASSERT_EQ(s.outcomes, std::vector<std::string>{"ok"});
    EXPECT_TRUE(signedDataVerifies(s.p7, bytesOf(b64(std::string("after ") + r.name)), certOf(cert.signCert).get()));
  }
}

// The host logs out or closes the window while the pair is being issued: the application waits
// for the request and for the envelope check that follows it, and the caller hears the pair
// issued and checked, once; the device records it.
TEST_F(Sm2Flow, AnApplicationWhoseScreensGoWhileTheIssueIsOutEndsAsTheIssueDid) {
  struct Row {
    const char* name;
    bool org;
    std::function<void()> act;
  };
  const Row rows[] = {
      {"personal: log-out", false, [this] { bed.window->rootViewController()->dismiss(true); }},
      {"organisation: window closed", true, [this] { bed.closeWindow(); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    voucher = service.createVoucher(std::string("biz-") + r.name, "13800000013");
    manager->setVoucherId(voucher);
    Host h;
    auto ok = [&h](const std::string& t) { h.outcomes.push_back("ok:" + t); };
    if (r.org) {
      manager->createSM2OrgCert(voucher, false, ok, failure(h));
    } else {
      manager->createSM2Cert(voucher, false, ok, failure(h));
    }
    test::typeSmsCode(bed, service, voucher);
    ASSERT_TRUE(run([&] { return top<MERQPinViewController>() != nullptr; }));
    const char* path = r.org ? kOrgIssuePath : kIssuePath;
    // The answer is held back until well after the host has acted.
    service.scriptFault(path, Fault::delayFor(1500ms));
    const size_t sent = count(path);
    test::typePinTwice(bed, kPin);
    ASSERT_TRUE(run([&] { return count(path) > sent; }));
    r.act();
    ASSERT_TRUE(run([&] { return ended(h); })) << bed.driver->visibleTree();
    settleRequests();
    bed.advance(std::chrono::seconds(2));  // a second end would show by now
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"ok:证书申请成功"});
    EXPECT_EQ(count(kSharePath), 1u);  // the envelope was checked
    service.clearRequestLog();
    const json held = sm2State(r.org ? "org" : "sm2");
    auto rec = record(r.org ? MERQCertKind::SM2Org : MERQCertKind::SM2, held.value("uuid", ""));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->certID, held.value("keyId", ""));
    bed.reopenWindow();
  }
}

// An application quits, letting go of its screen host, loop, root and window in each order,
// while the SM2 pair's issue is out: the caller hears the pair issued once when the host goes
// while the loop runs (the answer, held back a little, arrives after the host has gone), and
// nothing once the loop has gone first.
TEST_F(Sm2Flow, AnApplicationThatQuitsWhileTheIssueIsOutHearsItIssuedOnceAtMost) {
  int n = 0;
  test::QuitRow row{"an SM2 application with its issue out",
                    [&](test::QuittingApp& app, std::vector<std::string>& heard) {
                      auto& lib = test::LibraryOnApp::on(app, service, {defaults, keychain, clock, rng});
                      voucher = service.createVoucher("biz-sm2-quit-" + std::to_string(++n), "13800000015");
                      lib.manager->setVoucherId(voucher);
                      lib.manager->createSM2Cert(voucher, false, lib.ok(heard, true), lib.failure(heard));
                      ASSERT_TRUE(lib.typeSmsCode(service, voucher)) << app.driver->visibleTree();
                      const size_t sent = count(kIssuePath);
                      service.scriptFault(kIssuePath, Fault::delayFor(std::chrono::milliseconds(250)));
                      ASSERT_TRUE(lib.typePinTwice(kPin)) << app.driver->visibleTree();
                      ASSERT_TRUE(lib.run([&] { return count(kIssuePath) > sent; }));
                    },
                    "ok:证书申请成功"};
  // The loop runs again once the host has gone: the answer is handled then.
  row.settle = [this](test::QuittingApp& app, const std::vector<std::string>& heard) {
    if (app.has(test::AppPart::Host)) return;
    auto& lib = test::LibraryOnApp::of(app);
    EXPECT_TRUE(lib.run([&] { return !heard.empty(); }));
    lib.settleRequests(service);
  };
  test::quitInEveryOrder(row);
}

// An application quits, letting go of its screen host, loop, root and window in each order,
// while a two-party signing waits at its PIN pop-up: the caller hears it cancelled once when the
// host goes while the loop runs, and nothing once the loop has gone first. On the next loop the
// same signing asks for the PIN again.
TEST_F(Sm2Flow, AnApplicationThatQuitsWhileTheSigningPinPopUpWaitsHearsItCancelledOnceAtMost) {
  const Certfile cert = enrolDirect();
  const test::QuitRow row = test::pinPopUpRow(
      "a two-party signing at its PIN pop-up", service, {defaults, keychain, clock, rng},
      [&](test::LibraryOnApp& lib, std::vector<std::string>& heard) {
        lib.manager->setVoucherId(voucher);
        lib.manager->SM2SignHash(cert, b64("two-party"), true, false, lib.ok(heard), lib.failure(heard));
      });
  test::quitInEveryOrder(row);
  test::replaceLoopBetweenCalls(row);
}

// An application ends once its screens have gone: back on the SMS-code screen, the pair issued
// and checked. A host that acts inside that result, or just after it, finds its screens where it
// put them: its log-in or own screen on top of its root, the application it starts again on
// screen, its window closed or re-rooted with nothing of the flow left; and the call ends once.
TEST_F(Sm2Flow, AHostThatActsInsideAnApplicationsResultFindsItsScreensWhereItPutThem) {
  int n = 0;
  // An application of a new voucher; `then` runs in the host's blocks after each outcome.
  auto apply = [&](bool org, Host& h, std::function<void()> then) {
    voucher = service.createVoucher("biz-ways-" + std::to_string(++n), "13800000014");
    manager->setVoucherId(voucher);
    auto ok = [&h, then](const std::string& t) {
      h.outcomes.push_back("ok:" + t);
      if (then) then();
    };
    auto failed = [&h, then](long code, const std::string& m) {
      h.outcomes.push_back(std::to_string(code) + ":" + m);
      if (then) then();
    };
    if (org) {
      manager->createSM2OrgCert(voucher, false, ok, failed);
    } else {
      manager->createSM2Cert(voucher, false, ok, failed);
    }
  };
  installDefaultFlows();
  Host next;
  auto again = [&] { apply(false, next, {}); };
  auto againShown = [&] {
    EXPECT_TRUE(next.outcomes.empty());
    ASSERT_NE(codeScreen(), nullptr);
    bed.driver->back();
    ASSERT_TRUE(run([&] { return ended(next); }));
    EXPECT_EQ(next.outcomes, std::vector<std::string>{"10003:取消成功"});
  };
  const auto ways = test::hostWays(bed, again, againShown);
  const auto bare = test::hostWays(bed, again, againShown, false);  // nothing covered the root
  auto issue = [&] {
    test::typeSmsCode(bed, service, voucher);
    test::typePinTwice(bed, kPin);
  };
  struct Trigger {
    const char* name;
    bool org;
    std::function<void()> arrange;
    std::function<void()> answer;  // on the SMS-code screen; none: no screen of the call's own
    std::string outcome;
    bool refusal = false;  // acted on inside the result only
  };
  const Trigger triggers[] = {
      {"personal: back on the SMS-code screen", false, nullptr, [&] { bed.driver->back(); }, "10003:取消成功"},
      {"personal: issued", false, nullptr, issue, "ok:证书申请成功"},
      {"organisation: issued", true, nullptr, issue, "ok:证书申请成功"},
      {"personal: the issue refused", false, [&] { service.scriptFault(kIssuePath, Fault::code("300302", "签发失败")); },
       issue, "300302:签发失败", true},
      {"personal: the lookup's network lost", false,
       [&] { service.scriptFault(kDetailPath, Fault::closeConnection()); }, nullptr, "10000:网络异常，请检查网络设置"},
  };
  for (const Trigger& t : triggers) {
    const auto& w = t.refusal ? test::insideOnly(ways) : t.answer ? ways : bare;
    test::forEachHostWay(bed, w, t.name, [&](test::HostRoot& root, const std::function<void()>& act) {
      next = Host();
      Host h;
      if (t.arrange) t.arrange();
      apply(t.org, h, [&] {
        if (h.outcomes.size() != 1) return;
        if (!t.answer) root.appeared = root.disappeared = 0;
        act();
      });
      if (t.answer) {
        ASSERT_NE(codeScreen(), nullptr);
        bed.advance(1s);
        root.appeared = root.disappeared = 0;
        t.answer();
      }
      ASSERT_TRUE(run([&] { return ended(h); })) << bed.driver->visibleTree();
      settleRequests();
      bed.advance(1500ms);
      EXPECT_EQ(h.outcomes, std::vector<std::string>{t.outcome});
      service.clearFaults();
    });
    if (HasFatalFailure()) return;
  }
}

// Two-party signing and decryption end as their PIN pop-up goes, or once the service answered.
// A host that acts inside that result, or just after it, finds its screens where it put them,
// the signing it starts again asks for the PIN, and the call ends once.
TEST_F(Sm2Flow, AHostThatActsInsideASigningOrDecryptionResultFindsItsScreensWhereItPutThem) {
  const Certfile cert = enrolDirect();
  const test::X509Ptr signCert = certOf(cert.signCert);
  const std::string plain = "a text for the signing key";
  const std::string cipher = [&] {
    auto c = test::Sm2ServiceSimulator::encrypt(publicKey64(signCert.get()), bytesOf(plain));
    return b64(std::string(c.begin(), c.end()));
  }();
  installDefaultFlows();
  Host next;
  const auto ways = test::hostWays(
      bed, [&] { manager->SM2SignHash(cert, b64("again"), true, false, text(next), failure(next)); },
      [&] { cancelAtPopup(next); }, false);
  struct Trigger {
    const char* name;
    bool decrypt;
    std::optional<std::string> pin;  // none: the pop-up is cancelled
    std::string outcome;
    std::function<void()> arrange = nullptr;
    bool popup = true;  // else the call ends before asking for the PIN
    bool refusal = false;  // acted on inside the result only
  };
  const Trigger triggers[] = {
      {"signed", false, kPin, "ok"},
      {"signing's pop-up cancelled", false, std::nullopt, "10003:取消成功"},
      {"signing: the PIN wrong at its limit", false, kWrong, "300304:签名失败次数过多，请稍后再试",
       [&] { service.setA2FailureLimit(0); }, true, true},
      {"signing: refused by the service", false, kPin, "300777:会话已过期",
       [&] { service.scriptFault(kA1Path, Fault::code("300777", "会话已过期")); }, true, true},
      {"signing: the network lost", false, kPin, "10000:网络异常，请检查网络设置",
       [&] { service.scriptFault(kA1Path, Fault::closeConnection()); }},
      {"decrypted", true, kPin, "ok"},
      {"decryption: the wrong PIN", true, kWrong, "100002:SM2解密失败", nullptr, true, true},
      {"decryption: the network lost", true, kPin, "10000:网络异常，请检查网络设置",
       [&] { service.scriptFault(kSharePath, Fault::closeConnection()); }, false},
  };
  for (const Trigger& t : triggers) {
    const auto& w = t.refusal ? test::insideOnly(ways) : ways;
    test::forEachHostWay(bed, w, t.name, [&](test::HostRoot& root, const std::function<void()>& act) {
      next = Host();
      Host h;
      if (t.arrange) t.arrange();
      auto then = [&] {
        if (h.outcomes.size() == 1) act();
      };
      auto ok = [&](const std::string& v) {
        h.p7 = v;
        h.outcomes.push_back("ok");
        then();
      };
      auto failed = [&](long code, const std::string& m) {
        h.outcomes.push_back(std::to_string(code) + ":" + m);
        then();
      };
      if (t.decrypt) {
        manager->SM2Decrypt(cert, cipher, true, false, ok, failed);
      } else {
        manager->SM2SignHash(cert, b64("contract"), true, false, ok, failed);
      }
      root.appeared = root.disappeared = 0;
      if (t.popup) {
        ASSERT_TRUE(pump([this] { return popupShown(); }));
        if (t.pin) {
          enterPin(*t.pin);
        } else {
          bed.driver->tapText("取消");
        }
      }
      ASSERT_TRUE(pump([&] { return ended(h); })) << bed.driver->visibleTree();
      settleRequests();
      bed.advance(1500ms);
      EXPECT_EQ(h.outcomes, std::vector<std::string>{t.outcome});
      if (t.decrypt && t.outcome == "ok") {
        EXPECT_EQ(h.p7, plain);
      }
      service.clearFaults();
      service.setA2FailureLimit(5);
    });
    if (HasFatalFailure()) return;
  }
}

TEST_F(Sm2Flow, OrganisationPairKeepsItsOwnRecordActionsAndEndpoints) {
  auto applyOrg = [&](Host& h) {
    manager->createSM2OrgCert(voucher, false, [&h](const std::string& t) { h.outcomes.push_back("ok:" + t); },
                              failure(h));
  };
  auto applyPersonal = [&](Host& h) {
    manager->createSM2Cert(voucher, false, [&h](const std::string& t) { h.outcomes.push_back("ok:" + t); },
                           failure(h));
  };
  // Which screen an application opens, left again by its back button.
  auto opens = [&](const std::function<void(Host&)>& apply) {
    Host h;
    apply(h);
    MERQCodeViewController* code = codeScreen();
    if (!code) return std::string("no screen");
    std::string seen = std::to_string(code->pinActionType) + (code->isNeedProtocol ? " YES" : " NO");
    bed.driver->back();
    run([&] { return !h.outcomes.empty(); });
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"10003:取消成功"});
    return seen;
  };

  // An agreement still to accept: the organisation passes the flag, the person does not.
  manager->setProtocolType("1");
  EXPECT_EQ(opens(applyOrg), "64 YES");
  EXPECT_EQ(opens(applyPersonal), "16 NO");
  manager->setProtocolType("0");

  // PIN entry off: the organisation's SMS screen still leads to the set-PIN screen.
  manager->setIsPin(false);
  service.clearRequestLog();
  Host h;
  applyOrg(h);
  throughScreens(h);
  ASSERT_EQ(h.outcomes, std::vector<std::string>{"ok:证书申请成功"});
  EXPECT_EQ(count(kOrgIssuePath), 1u);
  EXPECT_EQ(count("/api/v1/certOrg/issueOrgCertSMSCode"), 1u);
  EXPECT_EQ(count("/api/v1/certOrg/validatorOrgSMSCode"), 1u);
  EXPECT_EQ(count(kIssuePath), 0u);
  const json org = sm2State("org");
  const std::string orgUuid = org.value("uuid", "");
  auto orgRecord = record(MERQCertKind::SM2Org, orgUuid);
  ASSERT_TRUE(orgRecord);
  EXPECT_EQ(orgRecord->certID, org.value("keyId", ""));
  EXPECT_FALSE(record(MERQCertKind::SM2, orgUuid));
  Certfile detail;
  MERQCreateSM2ORGCertOperation::getSM2OrgCertDetailSuccess([&](const Certfile& c) { detail = c; }, failure(h));
  ASSERT_TRUE(pump([&] { return !detail.uuid.empty(); }));
  EXPECT_EQ(detail.certID, orgRecord->certID);
  manager->setIsPin(true);

  // A record of the other kind does not count: each application recovers its own pair.
  MERQCertRecordStore store(defaults);
  store.remove(MERQCertKind::SM2Org, orgUuid);
  store.save(MERQCertKind::SM2, orgUuid, "1", 1);
  EXPECT_EQ(opens(applyOrg), "128 NO");
  Certfile personal = enrolDirect();
  store.remove(MERQCertKind::SM2, personal.uuid);
  store.save(MERQCertKind::SM2Org, personal.uuid, "1", 1);
  EXPECT_EQ(opens(applyPersonal), "32 NO");

  // An organisation issue time-out arrives as the transport gives it, with no error-log record.
  service.scriptFault(kOrgIssuePath, Fault::code("1001"));
  Host timedOut;
  MERQCreateSM2ORGCertOperation::createSM2OrgDoubleCertWithPutPin(kPin, "sms", [](const json&) {},
                                                                  failure(timedOut));
  ASSERT_TRUE(pump([&] { return !timedOut.outcomes.empty(); }));
  EXPECT_EQ(timedOut.outcomes[0].substr(0, 5), "1001:");
  settleRequests();
  for (const auto& e : service.errorLog()) EXPECT_NE(e.typeCode, "CERT");

  // A failed envelope check drops the organisation's record and leaves the person's.
  store.save(MERQCertKind::SM2, "U-both", "1", 1);
  store.save(MERQCertKind::SM2Org, "U-both", "1", 1);
  Certfile both = personal;
  both.uuid = "U-both";
  both.cryptPrivKey = b64("not an envelope");
  Host check;
  MERQEnrolmentActions().checkEncryptCertWithCert(both, kPin, MERQCertKind::SM2Org, text(check), failure(check));
  ASSERT_TRUE(pump([&] { return !check.outcomes.empty(); }));
  EXPECT_EQ(check.outcomes, std::vector<std::string>{"100004:校验数字信封失败,请重新发证"});
  EXPECT_FALSE(record(MERQCertKind::SM2Org, "U-both"));
  EXPECT_TRUE(record(MERQCertKind::SM2, "U-both"));
}

// The SM2 issuing flows (the personal and the organisation pair, applied for and renewed) through
// the settlement table.
class Sm2Settlement : public Sm2Flow {
 protected:
  // Runs the settlement table through the application's screens, a new voucher per row (holding
  // a pair the device has no record of, for a renewal): what the caller hears of each request,
  // the device's records and pending keys against the service's pair, and the next calls, a
  // lookup and a two-party signature that verifies under the pair's signing certificate.
  void runSettlementTable(bool org, bool renewal) {
    using test::Heard;
    using test::Holder;
    test::AnswerSpoilingTransport wire(*transport, bed.loop);
    ServiceEnvironment::shared().transport = &wire;
    const MERQCertKind kind = org ? MERQCertKind::SM2Org : MERQCertKind::SM2;
    const char* issuePath = org ? (renewal ? kOrgRenewPath : kOrgIssuePath) : (renewal ? kRenewPath : kIssuePath);
    const test::SettlementFaults faults{wire, service, issuePath, org ? "/api/v1/certOrg/getCertInfo" : kDetailPath,
                                        "keyId", "1500000000099"};
    // The organisation endpoints and the personal renewal pass the transport's time-out on as it
    // came; the personal issue says the certificate timed out.
    const std::string timedOut = org || renewal ? "1001:请求超时，请检查网络设置" : "1002:证书生成超时";
    auto heardText = [&](Heard heard) -> std::string {
      switch (heard) {
        case Heard::kIssued: return "ok:证书申请成功";
        case Heard::kTimedOut: return timedOut;
        case Heard::kUnreadable: return "20001:网络异常，请检查网络设置";
        case Heard::kLost:
        case Heard::kNeverLeft: return "10000:网络异常，请检查网络设置";
        case Heard::kAtBound: return renewal ? "-1:证书恢复失败，请一小时后重试" : "-1:证书申请失败，请一小时后重试";
        case Heard::kWrongKey: return "10006:证书生成失败";
        case Heard::kRefused: break;
      }
      return std::string(test::kRefusalCode) + ":" + test::kRefusalMessage;
    };
    // The key identifier the last request on the issue path sent, and how many were sent.
    auto keyIdSent = [&] {
      std::string id;
      for (const auto& r : service.requestLog())
        if (r.path == issuePath) id = r.data.value("keyId", "");
      return id;
    };
    auto issueRequests = [&] {
      size_t n = 0;
      for (const auto& r : service.requestLog()) n += r.path == issuePath;
      return n;
    };
    const char* which = org ? "org" : "sm2";
    for (const test::SettlementRow& row : test::settlementRows()) {
      // A pair's answer that names no key cannot pass the envelope check the screens run on it:
      // those rows are the RSA answer's.
      if (std::any_of(row.runs.begin(), row.runs.end(),
                      [](const test::SettlementRun& r) { return r.answer == test::Answer::kDirectNamingNoKey; })) {
        continue;
      }
      SCOPED_TRACE(row.name);
      voucher = service.createVoucher(std::string("biz-") + row.name, "13800000022");
      manager->setVoucherId(voucher);
      std::string before;  // the key identifier of a pair the service holds and the device has no record of
      if (renewal) {
        before = MERQCreateSM2CertOperation::freshKeyId();
        auto segment = MV_guomiSDK::GenSM2PrivateKeySegment(std::string("00") + kPin, before, appId, appId);
        ASSERT_TRUE(segment);
        ASSERT_TRUE(service.issueSm2Certificate(voucher, unb64(*segment), before, org));
      }
      std::vector<std::string> seeds;
      if (row.seeds != test::Seeds::kNone) {
        for (size_t i = 0; i < MERQCertRecordStore::kPendingKeysKept; ++i) {
          seeds.push_back(std::to_string(test::seedStamp(row.seeds, clock.nowMillis(), i)));
          MERQCertRecordStore(defaults).addPending(kind, voucher, {seeds.back(), "", renewal});
        }
      }
      std::vector<std::string> keys;  // each request's key identifier
      auto request = [&](const test::SettlementRun& r) {
        clock.advance(r.later);
        service.advanceClock(r.later);
        Host h;
        auto ok = [&h](const std::string& t) { h.outcomes.push_back("ok:" + t); };
        if (org) {
          manager->createSM2OrgCert(voucher, false, ok, failure(h));
        } else {
          manager->createSM2Cert(voucher, false, ok, failure(h));
        }
        MERQCodeViewController* code = codeScreen();
        ASSERT_TRUE(code);
        EXPECT_EQ(code->pinActionType, (org ? 64u : 16u) << (renewal ? 1 : 0));
        test::typeSmsCode(bed, service, voucher);
        ASSERT_TRUE(run([&] { return top<MERQPinViewController>() != nullptr; })) << bed.driver->visibleTree();
        r.arrange(faults);
        const size_t sentBefore = issueRequests();
        test::typePinTwice(bed, kPin);
        ASSERT_TRUE(run([&] { return ended(h); })) << bed.driver->visibleTree();
        EXPECT_TRUE(run([&] { return bed.window->rootViewController()->presentedViewController() == nullptr; }))
            << bed.driver->visibleTree();
        bed.advance(std::chrono::seconds(2));  // a second end would show by now
        EXPECT_EQ(h.outcomes, std::vector<std::string>{heardText(r.heard)});
        const bool sent = issueRequests() > sentBefore;
        EXPECT_EQ(sent, test::reachedService(r.heard));
        keys.push_back(sent ? keyIdSent() : "");
      };
      for (const test::SettlementRun& r : row.runs) {
        request(r);
        faults.clear();
        if (HasFatalFailure()) return;
      }
      if (row.restart) {
        ASSERT_TRUE(service.resume());
      }
      if (row.release) {
        const std::string held = sm2State(which).value("keyId", "");
        service.releaseDelays();
        ASSERT_TRUE(run([&] { return sm2State(which).value("keyId", "") != held; }));
      }

      // The device against the service: each request's pair recorded when it was issued, and its
      // key identifier pending while its outcome is not known; long-pending keys the service never
      // certified let go.
      MERQCertRecordStore store(defaults);
      std::set<std::string> pending;
      for (const auto& k : store.loadPending(kind, voucher)) {
        pending.insert(k.certID);
        EXPECT_EQ(k.renewal, renewal) << k.certID;
      }
      std::set<std::string> expected;
      for (size_t i = 0; i < keys.size(); ++i) {
        if (test::keptPending(row.runs[i], true)) expected.insert(keys[i]);
      }
      EXPECT_EQ(pending, expected);

      // The next calls. With nothing new on the service, an application is made again.
      std::string holder = before;
      if (row.holder != Holder::kBefore) holder = keys.at(static_cast<size_t>(row.holder) - 1);
      if (row.holder == Holder::kBefore) {
        request({[](const test::SettlementFaults&) {}, Heard::kIssued});
        if (HasFatalFailure()) return;
        holder = keys.back();
      }
      EXPECT_EQ(sm2State(which).value("keyId", ""), holder);
      auto lookup = [&](Certfile& found) -> std::string {
        Host l;
        found = Certfile();
        auto ok = [&found](const Certfile& c) { found = c; };
        if (org) {
          MERQCreateSM2ORGCertOperation::getSM2OrgCertDetailSuccess(ok, failure(l));
        } else {
          manager->getCertInfo(voucher, 2, false, ok, failure(l));
        }
        EXPECT_TRUE(pump([&] { return !found.uuid.empty() || !l.outcomes.empty(); }));
        return !found.uuid.empty() ? "certID " + found.certID : l.outcomes.empty() ? "" : l.outcomes[0];
      };
      Certfile cert;
      if (row.lookupFault) {
        faults.detail(*row.lookupFault);
        EXPECT_EQ(lookup(cert), "40001:暂无可用证书");
        const auto still = store.loadPending(kind, voucher);
        EXPECT_TRUE(!still.empty() && still.back().certID == holder);
      }
      const std::string found = lookup(cert);
      EXPECT_EQ(found, "certID " + holder);
      for (const auto& k : store.loadPending(kind, voucher)) EXPECT_NE(k.certID, holder);
      if (found != "certID " + holder) continue;
      Host s;
      const std::string originHash = b64(std::string("after ") + row.name);
      sign(s, cert, originHash, kPin, false);
      EXPECT_EQ(s.outcomes, std::vector<std::string>{"ok"});
      EXPECT_TRUE(signedDataVerifies(s.p7, bytesOf(originHash), certOf(cert.signCert).get()));
    }
  }
};

// Settling an issue or renewal whose outcome is unknown, for each SM2 issuing flow, through the
// table every issuing flow runs: the issue and the settlement's question through the faults of
// the network and of a gateway, a lookup that meets a state the device does not accept, a voucher
// full of pending keys, and two requests on one voucher.
TEST_F(Sm2Settlement, APersonalApplicationSettlesEveryUnknownOutcomeWithTheService) {
  runSettlementTable(false, false);
}
TEST_F(Sm2Settlement, APersonalRenewalSettlesEveryUnknownOutcomeWithTheService) { runSettlementTable(false, true); }
TEST_F(Sm2Settlement, AnOrganisationApplicationSettlesEveryUnknownOutcomeWithTheService) {
  runSettlementTable(true, false);
}
TEST_F(Sm2Settlement, AnOrganisationRenewalSettlesEveryUnknownOutcomeWithTheService) {
  runSettlementTable(true, true);
}

// At the bound of pending keys, each made lately and none certified, no request goes out and the
// caller hears to try again; once the time in which the service could still carry them out has
// passed, the next request lets them go as not issued and goes out.
TEST_F(Sm2Settlement, TheBoundHoldsUntilThePendingKeysCanNoLongerBeCertified) {
  voucher = service.createVoucher("biz-bound", "13800000023");
  manager->setVoucherId(voucher);
  std::set<std::string> seeds;
  for (size_t i = 0; i < MERQCertRecordStore::kPendingKeysKept; ++i) {
    const std::string id = std::to_string(clock.nowMillis() - 10 - static_cast<int64_t>(i));
    seeds.insert(id);
    MERQCertRecordStore(defaults).addPending(MERQCertKind::SM2, voucher, {id, "", false});
  }
  auto pending = [&] {
    std::set<std::string> ids;
    for (const auto& k : MERQCertRecordStore(defaults).loadPending(MERQCertKind::SM2, voucher)) ids.insert(k.certID);
    return ids;
  };
  auto issueRequests = [&] {
    size_t n = 0;
    for (const auto& r : service.requestLog()) n += r.path == std::string(kIssuePath);
    return n;
  };
  auto request = [&] {
    Host h;
    manager->createSM2Cert(voucher, false, [&h](const std::string& t) { h.outcomes.push_back("ok:" + t); },
                           failure(h));
    EXPECT_TRUE(codeScreen());
    test::typeSmsCode(bed, service, voucher);
    EXPECT_TRUE(run([&] { return top<MERQPinViewController>() != nullptr; })) << bed.driver->visibleTree();
    test::typePinTwice(bed, kPin);
    EXPECT_TRUE(run([&] { return ended(h); })) << bed.driver->visibleTree();
    return h.outcomes;
  };
  EXPECT_EQ(request(), std::vector<std::string>{"-1:证书申请失败，请一小时后重试"});
  EXPECT_EQ(issueRequests(), 0u);
  EXPECT_EQ(pending(), seeds);

  clock.advance(std::chrono::milliseconds(issue_internal::kPendingKeyHorizonMillis));
  service.advanceClock(std::chrono::milliseconds(issue_internal::kPendingKeyHorizonMillis));
  EXPECT_EQ(request(), std::vector<std::string>{"ok:证书申请成功"});
  EXPECT_EQ(issueRequests(), 1u);
  EXPECT_TRUE(pending().empty());
}

// A second-step answer chosen by the service: without a check, S1 = 0 and S2 = 1 leave
// s = d1^-1 - r, so the r || s sent hands over the segment. The device refuses every answer
// whose signature does not verify, and sends nothing.
TEST_F(Sm2Flow, AChosenSecondStepAnswerSendsNothingThatHandsOverTheSegment) {
  Certfile cert = enrolDirect();
  const Bytes segment = unb64(MV_guomiSDK::GenSM2PrivateKeySegment(std::string("00") + kPin, cert.keyId, appId, appId)
                                  .value_or(""));
  ASSERT_EQ(segment.size(), 64u);
  {
    // The crypto module's step B2 itself keeps its arithmetic: the answer does take the segment.
    const std::string point = platform::base64Encode(test::Sm2ServiceSimulator::generateKeyPair().pub);
    auto b1 = MV_guomiSDK::SM2Sign_B1(std::string("00") + kPin, cert.keyId, appId, appId,
                                      platform::base64Encode(Bytes(32, 7)), point, point);
    ASSERT_TRUE(b1);
    const test::HostileA2 cancel = test::hostileA2Answers().front();
    auto b2 = MV_guomiSDK::SM2Sign_B2(cert.keyId, std::string("00") + kPin, appId, appId, b1->strK3,
                                      platform::base64Encode(cancel.s1), platform::base64Encode(cancel.s2), b1->strR);
    ASSERT_TRUE(b2);
    EXPECT_TRUE(test::revealsSegment(unb64(*b2), segment));
  }
  size_t logged = 0;
  for (const test::HostileA2& answer : test::hostileA2Answers()) {
    SCOPED_TRACE(answer.name);
    service.clearRequestLog();
    service.scriptFault(kA2Path, Fault::reply(test::a2Answer(answer)));
    Host h;
    sign(h, cert, b64("hostile"), kPin);
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"50003:请重试"});
    EXPECT_EQ(count(kSm2P7Path), 0u);
    for (const auto& r : service.requestLog())
      EXPECT_FALSE(test::revealsSegment(unb64(r.data.value("signature", "")), segment)) << r.path;
    ++logged;
  }
  std::vector<std::string> entries;
  for (const auto& e : service.errorLog()) entries.push_back(e.typeCode + " " + e.msg);
  EXPECT_EQ(static_cast<size_t>(std::count(entries.begin(), entries.end(), "SIGN 50003-PIN码错误")), logged);
  // The service's own answer still signs.
  Host honest;
  sign(honest, cert, b64("honest"), kPin);
  EXPECT_EQ(honest.outcomes, std::vector<std::string>{"ok"});
  EXPECT_TRUE(signedDataVerifies(honest.p7, bytesOf(b64("honest")), certOf(cert.signCert).get()));
}

// The signature is checked under the signing certificate the host named: a certificate of
// another key, or none, lets nothing go.
TEST_F(Sm2Flow, ASignatureIsCheckedUnderTheNamedCertificatesKey) {
  Certfile cert = enrolDirect();
  struct Row {
    const char* name;
    std::string signCert;
  };
  const Row rows[] = {{"the encryption certificate", cert.encryptCert}, {"no certificate", ""}, {"not DER", b64("not a cert")}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service.clearRequestLog();
    Certfile named = cert;
    named.signCert = row.signCert;
    Host h;
    sign(h, named, b64("checked"), kPin);
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"50003:请重试"});
    EXPECT_EQ(count(kSm2P7Path), 0u);
  }
}

// Every flow that finishes a two-party signature goes through the checks above: outside the
// crypto module and its port, only the checked finish calls step B2.
TEST(Sm2Signing, OnlyTheCheckedFinishCallsStepB2) {
  namespace fs = std::filesystem;
  const std::regex call(R"(\bSM2Sign_B2\s*\()");
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(MVS_SOURCE_DIR) / "src")) {
    const fs::path rel = fs::relative(e.path(), MVS_SOURCE_DIR);
    const std::string ext = e.path().extension().string();
    if ((ext != ".h" && ext != ".cc") || rel.string().starts_with("src/crypto_module/")) continue;
    const std::string stem = e.path().stem().string();
    if (stem == "MERQSdkPort" || stem == "sm2_cosign_internal") continue;
    std::ifstream in(e.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
      if (std::regex_search(line, call)) found.push_back(rel.string() + ":" + std::to_string(n) + ": " + line);
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// The signed data the service wraps the signature in is handed to the host only when it is one
// and carries the signature the device finished: anything else is an answer that cannot be read.
TEST_F(Sm2Flow, ASignedDataThatDoesNotCarryThisSignatureIsNoSuccess) {
  Certfile cert = enrolDirect();
  Host first;
  sign(first, cert, b64("first"), kPin);
  ASSERT_EQ(first.outcomes, std::vector<std::string>{"ok"});
  const nlohmann::json values[] = {"!!not base64!!", "12345", 12345, std::string(1 << 20, 'A'), first.p7};
  for (const nlohmann::json& value : values) {
    SCOPED_TRACE(value.dump().substr(0, 40));
    service.scriptFault(kSm2P7Path,
                        Fault::reply({{"code", "0"}, {"message", "ok"}, {"content", {{"pkcs7data", value}}}}));
    Host h;
    sign(h, cert, b64("second"), kPin);
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"10000:数据返回异常，请重试"});
  }
}

}  // namespace
}  // namespace mvs
