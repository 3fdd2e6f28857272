#include "testsupport/test_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace mvs::test {
namespace {

PkeyPtr newKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

}  // namespace

X509Ptr newCertificate(const std::string& commonName, EVP_PKEY* key, long validSeconds) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  return cert;
}

namespace {

X509Ptr newCert(const std::string& commonName, EVP_PKEY* key) { return newCertificate(commonName, key); }

}  // namespace

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string TestIdentity::certPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

TestCa::TestCa(const std::string& commonName) {
  ca_.key = newKey();
  ca_.cert = newCert(commonName, ca_.key.get());
  X509_set_issuer_name(ca_.cert.get(), X509_get_subject_name(ca_.cert.get()));
  addExtension(ca_.cert.get(), ca_.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca_.cert.get(), ca_.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca_.cert.get(), ca_.cert.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(ca_.cert.get(), ca_.key.get(), EVP_sha256()) <= 0) throw std::runtime_error("CA signing failed");
}

TestIdentity TestCa::issueServer(const std::string& altNames) const {
  TestIdentity id;
  id.key = newKey();
  id.cert = newCert("test server", id.key.get());
  X509_set_issuer_name(id.cert.get(), X509_get_subject_name(ca_.cert.get()));
  addExtension(id.cert.get(), ca_.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(id.cert.get(), ca_.cert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(id.cert.get(), ca_.cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(id.cert.get(), ca_.cert.get(), NID_subject_alt_name, altNames.c_str());
  addExtension(id.cert.get(), ca_.cert.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(id.cert.get(), ca_.key.get(), EVP_sha256()) <= 0) throw std::runtime_error("server signing failed");
  return id;
}

bool TestCa::writeCertPem(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << certPem();
  return static_cast<bool>(out);
}

}  // namespace mvs::test
