// Certificate files and certificate verification. The certificates, chains and revocation lists
// are made here with OpenSSL (testsupport/sm2_pki), and OpenSSL's own SM2 check of each link
// (with the distinguishing identifier) is the independent side of the signature cases.

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "crypto_module/merq_cm.h"
#include "crypto_module/signeddata_internal.h"
#include "platform/paths.h"
#include "sm2_test_util.h"
#include "testsupport/sm2_pki.h"
#include "testsupport/temp_dir.h"

namespace {

namespace pki = mvs::test;
using pki::Der;

constexpr uint32_t kInput = MERQ_CM_ERR_INPUT;

class Cert : public sm2test::FreshModule {
 protected:
  static void SetUpTestSuite() {
    root_ = new pki::Sm2Ca("Test Root");
    ca_ = new pki::Sm2Ca(root_->issueCa("Test CA"));
    other_ = new pki::Sm2Ca("Other CA");
  }
  static void TearDownTestSuite() {
    delete root_;
    delete ca_;
    delete other_;
  }

  static uint32_t verify(const Der& user, const Der* ca = nullptr, const Der* root = nullptr,
                         const Der* crl = nullptr) {
    return MERQ_CM_VerifyCertificate(user.data(), user.size(), ca ? ca->data() : nullptr, ca ? ca->size() : 0,
                                     root ? root->data() : nullptr, root ? root->size() : 0,
                                     crl ? crl->data() : nullptr, crl ? crl->size() : 0);
  }

  static pki::Sm2Ca* root_;
  static pki::Sm2Ca* ca_;
  static pki::Sm2Ca* other_;
};
pki::Sm2Ca* Cert::root_ = nullptr;
pki::Sm2Ca* Cert::ca_ = nullptr;
pki::Sm2Ca* Cert::other_ = nullptr;

uint32_t importCert(const std::string& path, const Der& der) {
  return MERQ_CM_ImportCertificate(path.c_str(), path.size(), der.data(), der.size());
}

uint32_t getCert(const std::string& path, Der& out) {
  out.assign(MERQ_CM_CERT_FILE_MAX, 0);
  uint64_t len = 0;
  uint32_t rv = MERQ_CM_GetCertificate(path.c_str(), path.size(), out.data(), &len);
  out.resize(rv == 0 ? len : 0);
  return rv;
}

uint32_t deleteCert(const std::string& path) { return MERQ_CM_DeleteCertificate(path.c_str(), path.size()); }

// ---- Certificate files ----

TEST_F(Cert, FileRoundTripAndReplace) {
  const Der user = ca_->issueUser().der();
  // A relative name lives in the data root, never in the current directory.
  ASSERT_EQ(importCert("user.cer", user), 0u);
  EXPECT_EQ(pki::Der(sm2test::textBytes(mvs::test::readFile(mvs::platform::dataRoot() + "/user.cer"))), user);
  Der back;
  ASSERT_EQ(getCert("user.cer", back), 0u);
  EXPECT_EQ(back, user);

  // An absolute name is used as given; importing again replaces the whole file.
  mvs::test::TempDir dir;
  const std::string abs = dir.file("a.cer");
  const Der big = Der(3000, 0xAB);
  ASSERT_EQ(importCert(abs, big), 0u);
  ASSERT_EQ(importCert(abs, user), 0u);
  ASSERT_EQ(getCert(abs, back), 0u);
  EXPECT_EQ(back, user);

  ASSERT_EQ(deleteCert(abs), 0u);
  EXPECT_EQ(getCert(abs, back), MERQ_CM_ERR_CERT_OPEN);
  EXPECT_EQ(deleteCert(abs), MERQ_CM_ERR_CERT_DELETE);
  EXPECT_EQ(sm2test::logMessages().back(), "MERQ_CM_DeleteCertificate, delete error");
}

TEST_F(Cert, FileSizesAndReadFailures) {
  mvs::test::TempDir dir;
  Der back;
  // Exactly the buffer's size reads whole; one byte more is refused instead of cut short.
  ASSERT_EQ(importCert(dir.file("full"), Der(MERQ_CM_CERT_FILE_MAX, 7)), 0u);
  ASSERT_EQ(getCert(dir.file("full"), back), 0u);
  EXPECT_EQ(back.size(), MERQ_CM_CERT_FILE_MAX);
  ASSERT_EQ(importCert(dir.file("long"), Der(5000, 7)), 0u);
  EXPECT_EQ(getCert(dir.file("long"), back), kInput);
  EXPECT_EQ(sm2test::logMessages().back(), "MERQ_CM_GetCertificate, cert file too long");

  ASSERT_TRUE(mvs::test::writeFile(dir.file("empty"), ""));
  EXPECT_EQ(getCert(dir.file("empty"), back), MERQ_CM_ERR_CERT_READ);
  EXPECT_EQ(sm2test::logMessages().back(), "MERQ_CM_GetCertificate, cannot read cert file");
  EXPECT_EQ(getCert(dir.file("missing"), back), MERQ_CM_ERR_CERT_OPEN);
  EXPECT_EQ(sm2test::logMessages().back(), "MERQ_CM_GetCertificate, cannot open cert file");
  // A folder is not a certificate file, and a file cannot be created in a missing folder.
  EXPECT_EQ(getCert(dir.path(), back), MERQ_CM_ERR_CERT_OPEN);
  EXPECT_EQ(importCert(dir.file("no/such/folder.cer"), Der(10, 1)), MERQ_CM_ERR_CERT_OPEN);
}

TEST_F(Cert, NamesThatLeaveTheirFolderAreRefused) {
  const Der user = ca_->issueUser().der();
  for (const char* name : {"..", "../x.cer", "a/../../x.cer", "/tmp/../etc/x.cer", "a/.."}) {
    SCOPED_TRACE(name);
    Der back;
    EXPECT_EQ(importCert(name, user), kInput);
    EXPECT_EQ(getCert(name, back), kInput);
    EXPECT_EQ(deleteCert(name), kInput);
  }
  // Dots inside a name are fine.
  EXPECT_EQ(importCert("a..b.cer", user), 0u);
  EXPECT_EQ(deleteCert("a..b.cer"), 0u);

  // A link planted in the data root is not followed out of it.
  mvs::test::TempDir outside;
  ASSERT_TRUE(mvs::test::writeFile(outside.file("secret"), "outside"));
  const std::string link = mvs::platform::dataRoot() + "/link.cer";
  ASSERT_EQ(symlink(outside.file("secret").c_str(), link.c_str()), 0);
  Der back;
  EXPECT_EQ(getCert("link.cer", back), MERQ_CM_ERR_CERT_OPEN);
  // Importing over the link replaces the link, not the file it points to.
  ASSERT_EQ(importCert("link.cer", user), 0u);
  EXPECT_EQ(mvs::test::readFile(outside.file("secret")), "outside");
  unlink(link.c_str());
}

TEST_F(Cert, FileArgumentsAreCheckedBeforeTheInitialisedTest) {
  MERQ_CM_Finalize();
  const unsigned char c = 0x30;
  unsigned char buf[MERQ_CM_CERT_FILE_MAX];
  uint64_t len = 0;
  EXPECT_EQ(MERQ_CM_ImportCertificate("x", 0, &c, 1), kInput);
  EXPECT_EQ(MERQ_CM_ImportCertificate("x", 1, &c, 0), kInput);
  EXPECT_EQ(MERQ_CM_ImportCertificate(nullptr, 1, &c, 1), kInput);
  EXPECT_EQ(MERQ_CM_GetCertificate("x", 0, buf, &len), kInput);
  EXPECT_EQ(MERQ_CM_GetCertificate("x", 1, buf, nullptr), kInput);
  EXPECT_EQ(MERQ_CM_DeleteCertificate("x", 0), kInput);
  EXPECT_EQ(sm2test::logMessages().back(), "MERQ_CM_DeleteCertificate, input data error");

  EXPECT_EQ(MERQ_CM_ImportCertificate("x", 1, &c, 1), MERQ_CM_ERR_NOT_INITIALIZED);
  EXPECT_EQ(MERQ_CM_GetCertificate("x", 1, buf, &len), MERQ_CM_ERR_NOT_INITIALIZED);
  EXPECT_EQ(MERQ_CM_DeleteCertificate("x", 1), MERQ_CM_ERR_NOT_INITIALIZED);
  EXPECT_EQ(MERQ_CM_VerifyCertificate(&c, 1, nullptr, 0, nullptr, 0, nullptr, 0), MERQ_CM_ERR_NOT_INITIALIZED);
  EXPECT_EQ(sm2test::logMessages().back(), "MERQ_CM_VerifyCertificate, hasn't initalized crypto module yet");
}

// ---- Verification ----

TEST_F(Cert, FixturesAgreeWithOpenSSL) {
  // The fixtures are what they claim to be, by OpenSSL's own check with the identifier.
  const pki::Sm2Identity user = ca_->issueUser();
  EXPECT_TRUE(pki::opensslVerifiesCert(user.cert.get(), ca_->identity().key.get()));
  EXPECT_TRUE(pki::opensslVerifiesCert(ca_->identity().cert.get(), root_->identity().key.get()));
  EXPECT_TRUE(pki::opensslVerifiesCert(root_->identity().cert.get(), root_->identity().key.get()));
  EXPECT_FALSE(pki::opensslVerifiesCert(user.cert.get(), other_->identity().key.get()));
  EXPECT_TRUE(pki::opensslVerifiesCrl(ca_->crl({}, time(nullptr), 0), ca_->identity().key.get()));

  // The module's link check gives OpenSSL's answer for every pair.
  const X509* certs[] = {user.cert.get(), ca_->identity().cert.get(), root_->identity().cert.get(),
                         other_->identity().cert.get()};
  const pki::Sm2Identity* issuers[] = {&ca_->identity(), &root_->identity(), &other_->identity()};
  for (const X509* c : certs) {
    for (const pki::Sm2Identity* i : issuers) {
      const bool ossl = pki::opensslVerifiesCert(c, i->key.get());
      EXPECT_EQ(MERQ_CM_VerifySM2CertSign(c, i->cert.get()) == 0, ossl);
    }
  }
}

TEST_F(Cert, VerificationCases) {
  const time_t now = time(nullptr);
  const pki::Sm2Identity user = ca_->issueUser();
  const pki::Sm2Identity revoked = ca_->issueUser("Revoked User");
  const pki::Sm2Identity stranger = other_->issueUser();
  const Der u = user.der(), r = revoked.der(), s = stranger.der();
  const Der ca = ca_->der(), root = root_->der(), other = other_->der();
  const Der expired = ca_->issue("Expired", now - 2 * 86400, now - 86400).der();
  const Der notYet = ca_->issue("Not Yet", now + 86400, now + 2 * 86400).der();
  const Der crl = ca_->crl({revoked.cert.get()}, now - 60, now + 86400);
  const Der staleCrl = ca_->crl({revoked.cert.get()}, now - 2 * 86400, now - 86400);
  const Der foreignCrl = other_->crl({}, now - 60, now + 86400);
  const Der garbage = {0x30, 0x03, 0x02, 0x01, 0x01};

  struct Case {
    const char* name;
    const Der* user;
    const Der* ca;
    const Der* root;
    const Der* crl;
    uint32_t want;
  } cases[] = {
      {"user alone", &u, nullptr, nullptr, nullptr, 0},
      {"user and CA", &u, &ca, nullptr, nullptr, 0},
      {"full chain", &u, &ca, &root, nullptr, 0},
      {"full chain and CRL", &u, &ca, &root, &crl, 0},
      {"expired", &expired, nullptr, nullptr, nullptr, MERQ_CM_ERR_CERT_EXPIRED},
      {"not yet valid", &notYet, &ca, nullptr, nullptr, MERQ_CM_ERR_CERT_NOT_YET_VALID},
      {"wrong issuer", &s, &ca, nullptr, nullptr, MERQ_CM_ERR_SM2_VERIFY},
      {"CA not signed by root", &u, &ca, &other, nullptr, MERQ_CM_ERR_SM2_VERIFY},
      // The CA signed by the root but not by itself: the self-signature check fails.
      {"root not self-signed", &u, &ca, &ca, nullptr, MERQ_CM_ERR_SM2_VERIFY},
      {"root without CA", &u, nullptr, &root, nullptr, kInput},
      {"CA unreadable", &u, &garbage, nullptr, nullptr, kInput},
      {"root unreadable", &u, &ca, &garbage, nullptr, kInput},
      {"CRL unreadable", &u, &ca, nullptr, &garbage, kInput},
      {"user unreadable", &garbage, nullptr, nullptr, nullptr, kInput},
      {"revoked", &r, &ca, nullptr, &crl, MERQ_CM_ERR_CERT_REVOKED},
      // A list naming the certificate revokes it whoever made it, however old.
      {"revoked by a stale list", &r, &ca, nullptr, &staleCrl, MERQ_CM_ERR_CERT_REVOKED},
      {"revoked without CA", &r, nullptr, nullptr, &crl, MERQ_CM_ERR_CERT_REVOKED},
      // A list that does not name it proves nothing unless it is the CA's own and current.
      {"not listed", &u, &ca, nullptr, &crl, 0},
      {"not listed, list of another CA", &u, &ca, nullptr, &foreignCrl, MERQ_CM_ERR_SM2_VERIFY},
      {"not listed, stale list", &u, &ca, nullptr, &staleCrl, kInput},
      {"not listed, no CA to check the list", &u, nullptr, nullptr, &crl, kInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify(*c.user, c.ca, c.root, c.crl), c.want);
  }
}

TEST_F(Cert, EveryCertificateGivenIsCheckedAndTheRootMustSignItself) {
  const time_t now = time(nullptr);
  // Certificates outside their period whose signatures all hold: only a validity check can
  // refuse them.
  const pki::Sm2Ca expiredCa = root_->issueCa("Expired CA", now - 2 * 86400, now - 86400);
  const pki::Sm2Ca futureCa = root_->issueCa("Future CA", now + 86400, now + 2 * 86400);
  const pki::Sm2Ca expiredRoot("Expired Root", now - 2 * 86400, now - 86400);
  const pki::Sm2Ca underExpiredRoot = expiredRoot.issueCa("CA Under Expired Root");
  // A CA that signed the one below it but was itself issued by the CA above: it passes every
  // check but the self-signature.
  const pki::Sm2Ca sub = ca_->issueCa("Sub CA");

  const pki::Sm2Identity expiredCaId = expiredCa.issueUser(), futureCaId = futureCa.issueUser();
  const Der expiredCaUser = expiredCaId.der(), futureCaUser = futureCaId.der();
  const Der underRootUser = underExpiredRoot.issueUser().der(), subUser = sub.issueUser().der();
  const Der expiredCaDer = expiredCa.der(), futureCaDer = futureCa.der(), expiredRootDer = expiredRoot.der();
  const Der underRootDer = underExpiredRoot.der(), subDer = sub.der(), ca = ca_->der();
  ASSERT_EQ(MERQ_CM_VerifySM2CertSign(expiredCaId.cert.get(), expiredCa.identity().cert.get()), 0u);
  ASSERT_EQ(MERQ_CM_VerifySM2CertSign(futureCaId.cert.get(), futureCa.identity().cert.get()), 0u);
  ASSERT_EQ(MERQ_CM_VerifySM2CertSign(underExpiredRoot.identity().cert.get(), expiredRoot.identity().cert.get()), 0u);
  ASSERT_EQ(verify(underRootUser, &underRootDer), 0u);
  ASSERT_EQ(verify(subUser, &subDer), 0u);
  ASSERT_EQ(MERQ_CM_VerifySM2CertSign(sub.identity().cert.get(), ca_->identity().cert.get()), 0u);

  struct Case {
    const char* name;
    const Der* user;
    const Der* ca;
    const Der* root;
    uint32_t want;
    const char* checkLine;
  } cases[] = {
      {"CA expired", &expiredCaUser, &expiredCaDer, nullptr, MERQ_CM_ERR_CERT_EXPIRED,
       "MERQ_CM_VerifyCertValidity, cert has expired"},
      {"CA not yet valid", &futureCaUser, &futureCaDer, nullptr, MERQ_CM_ERR_CERT_NOT_YET_VALID,
       "MERQ_CM_VerifyCertValidity, cert not valid yet"},
      {"root expired", &underRootUser, &underRootDer, &expiredRootDer, MERQ_CM_ERR_CERT_EXPIRED,
       "MERQ_CM_VerifyCertValidity, cert has expired"},
      {"root signed the CA but not itself", &subUser, &subDer, &ca, MERQ_CM_ERR_SM2_VERIFY,
       "MERQ_CM_VerifySM2CertSign, MERQ_CM_SM2Verify error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sm2test::clearModuleLog();
    EXPECT_EQ(verify(*c.user, c.ca, c.root), c.want);
    const std::vector<std::string> log = sm2test::logMessages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], c.checkLine);
    EXPECT_EQ(log.back(), c.want == MERQ_CM_ERR_SM2_VERIFY ? "MERQ_CM_VerifyCertificate, MERQ_CM_VerifySM2CertSign error"
                                                       : "MERQ_CM_VerifyCertificate, MERQ_CM_VerifyCertValidity error");
  }
}

TEST_F(Cert, NotAfterEqualToNowHasExpired) {
  const time_t now = time(nullptr);
  const pki::Sm2Identity edge = ca_->issue("Edge", now - 3600, now);
  // The second may tick between issuing and checking; expired either way.
  EXPECT_EQ(verify(edge.der()), MERQ_CM_ERR_CERT_EXPIRED);
  const std::vector<std::string> log = sm2test::logMessages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "MERQ_CM_VerifyCertValidity, cert has expired");
  EXPECT_EQ(log.back(), "MERQ_CM_VerifyCertificate, MERQ_CM_VerifyCertValidity error");

  // At exact instants: both ends of the period.
  const time_t nb = 1700000000, na = 1700086400;
  const pki::Sm2Identity c = ca_->issue("Period", nb, na);
  EXPECT_EQ(merq::cm::certValidityAt(c.cert.get(), nb - 1), MERQ_CM_ERR_CERT_NOT_YET_VALID);
  EXPECT_EQ(merq::cm::certValidityAt(c.cert.get(), nb), 0u);
  EXPECT_EQ(merq::cm::certValidityAt(c.cert.get(), na - 1), 0u);
  EXPECT_EQ(merq::cm::certValidityAt(c.cert.get(), na), MERQ_CM_ERR_CERT_EXPIRED);
}

TEST_F(Cert, RevocationLogsTheCheckAndTheCaller) {
  const time_t now = time(nullptr);
  const pki::Sm2Identity user = ca_->issueUser();
  const Der ca = ca_->der();
  const Der crl = ca_->crl({user.cert.get()}, now - 60, now + 3600);
  EXPECT_EQ(verify(user.der(), &ca, nullptr, &crl), MERQ_CM_ERR_CERT_REVOKED);
  const std::vector<std::string> log = sm2test::logMessages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "MERQ_CM_VerifyCertStateByCrl, cert erevoked");
  EXPECT_EQ(log.back(), "MERQ_CM_VerifyCertificate, MERQ_CM_VerifyCertStateByCrl error");
}

TEST_F(Cert, ShortSignatureHalvesVerify) {
  // Re-sign one certificate until r encodes in 31 bytes: its top nine bits clear, about one try
  // in 512. The limit only matters if that never happens: 4000 tries still missed once in ~2500 runs.
  pki::Sm2Identity user = ca_->issueUser();
  bool shortR = false;
  for (int i = 0; i < 20000 && !shortR; ++i) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(ca_->identity().key.get(), nullptr);
    EVP_PKEY_CTX_set1_id(pctx, pki::kSm2DistId, 16);
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, ca_->identity().key.get());
    X509_sign_ctx(user.cert.get(), md);
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, user.cert.get());
    const unsigned char* p = ASN1_STRING_get0_data(sig);
    shortR = p[2] == 0x02 && p[3] == 31;  // 30 len 02 1F ...
  }
  ASSERT_TRUE(shortR);
  ASSERT_TRUE(pki::opensslVerifiesCert(user.cert.get(), ca_->identity().key.get()));
  const Der ca = ca_->der();
  EXPECT_EQ(verify(user.der(), &ca), 0u);
}

TEST_F(Cert, SignedPartOverTheWorkingLimitIsRefused) {
  // A comment extension pushes the signed part past 4096 bytes.
  pki::Sm2Identity big = ca_->issuePadded("Test User", 4200);
  ASSERT_TRUE(pki::opensslVerifiesCert(big.cert.get(), ca_->identity().key.get()));

  EXPECT_EQ(MERQ_CM_VerifySM2CertSign(big.cert.get(), ca_->identity().cert.get()), kInput);
  EXPECT_EQ(sm2test::logMessages().back(), "MERQ_CM_VerifySM2CertSign, signed part too long");
}

TEST_F(Cert, IssuerWithoutAnSm2KeyIsRefused) {
  // A P-256 issuer: its point is not on the SM2 curve, so no Z value can be formed.
  pki::TestCa p256("P-256 CA");
  const pki::Sm2Identity user = ca_->issueUser();
  EXPECT_EQ(MERQ_CM_VerifySM2CertSign(user.cert.get(), p256.identity().cert.get()), MERQ_CM_ERR_KEY);
  EXPECT_EQ(sm2test::logMessages().back(), "MERQ_CM_VerifySM2CertSign, MERQ_CM_DigestInit error");
}

}  // namespace
