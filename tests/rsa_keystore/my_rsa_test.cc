// RSA engine: every result is checked against OpenSSL doing the same primitive independently
// (EVP signing, OAEP, BN arithmetic for the raw operations, PKCS7_verify, BIO Base64), and the
// key-file form is decoded field by field.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "rsa_keystore/MyRSA.h"
#include "test_certs.h"
#include "testsupport/library_output.h"
#include "testsupport/temp_dir.h"

namespace {

using mvs::MyRSA;
using namespace rsa_test;

// The key store's failure line for `printed` ("text\n"), as the log shows it.
std::string logged(const std::string& printed) {
  return printed.empty() ? "" : "ERROR rsa_keystore: " + printed;
}

constexpr const char* kPin = "123456";

Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

Bytes evpSign(EVP_PKEY* key, const EVP_MD* md, const Bytes& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
  EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size());
  Bytes sig(len);
  EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()), 1);
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

Bytes rsaPublicDer(EVP_PKEY* key) {
  unsigned char* p = nullptr;
  int n = i2d_PublicKey(key, &p);
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

// A MyRSA holding the test program's shared key, loaded through a key file.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    FILE* f = std::fopen(dir.file("plain.pem").c_str(), "w");
    ASSERT_TRUE(f);
    ASSERT_EQ(PEM_write_PrivateKey(f, sharedKey(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    std::fclose(f);
    // An unencrypted PEM key opens without a pass phrase.
    ASSERT_TRUE(rsa.LoadPrivateKeyByFile(dir.file("plain.pem").c_str(), ""));
  }
  mvs::test::TempDir dir;
  MyRSA rsa;
};

TEST(EngineKeys, GeneratedKeyAndPublicForms) {
  MyRSA rsa;
  ASSERT_TRUE(rsa.GenerateNewKey(2048));
  unsigned char der[1024];
  int32_t n = rsa.GetPublicKey(der, sizeof der);
  ASSERT_EQ(n, 270);
  const unsigned char* p = der;
  PkeyPtr pub(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, n));
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_E, &e));
  EXPECT_TRUE(BN_is_word(e, 65537));
  BN_free(e);
  EXPECT_EQ(rsa.GetPublicKey(der, 10), 10);

  char text[1024];
  int32_t t = rsa.GetPublicKeyBase64(text, sizeof text);
  ASSERT_EQ(t, 366);
  std::string b64(text, static_cast<size_t>(t));
  for (size_t line = 0; line < 5; ++line) EXPECT_EQ(b64[line * 65 + 64], '\n') << line;
  EXPECT_EQ(b64.back(), '\n');
  EXPECT_EQ(b64.find('\n', 5 * 65), 365u);
  // OpenSSL's own Base64 stream writes the same text.
  BIO* b = BIO_push(BIO_new(BIO_f_base64()), BIO_new(BIO_s_mem()));
  BIO_write(b, der, n);
  BIO_flush(b);
  char* mem = nullptr;
  long memLen = BIO_get_mem_data(BIO_next(b), &mem);
  EXPECT_EQ(b64, std::string(mem, static_cast<size_t>(memLen)));
  BIO_free_all(b);

  EXPECT_EQ(mvs::test::loggedBy([&] { EXPECT_EQ(rsa.GetPublicKeyBase64(text, 365), -1); }),
            logged("encode_len too small\n"));
}

TEST(EngineKeys, WithoutAKeyEverythingFails) {
  mvs::test::TempDir dir;
  MyRSA fresh;
  MyRSA failed;
  EXPECT_FALSE(failed.LoadPrivateKeyByFile(dir.file("missing.pem").c_str(), kPin));
  for (MyRSA* r : {&fresh, &failed}) {
    unsigned char out[1024];
    uint32_t outLen = sizeof out;
    const unsigned char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(r->GetPublicKey(out, sizeof out), -1);
    EXPECT_EQ(r->GetPublicKeyBase64(reinterpret_cast<char*>(out), sizeof out), -1);
    EXPECT_FALSE(r->sha256withRSAWithPrivateKey(data, 4, out, outLen));
    EXPECT_FALSE(r->SignWithSHA1(data, 4, out, outLen));
    EXPECT_FALSE(r->VerifyWithSHA1(data, 4, data, 4));
    EXPECT_FALSE(r->Encrypt(data, 4, out, outLen));
    EXPECT_FALSE(r->Decrypt(data, 4, out, outLen));
    EXPECT_FALSE(r->EncryptWithPrivateKey(data, 4, out, outLen));
    EXPECT_FALSE(r->DecryptWithPublicKey(data, 4, out, outLen));
    unsigned char* p7 = nullptr;
    Bytes cert = makeCertDer(sharedKey());
    EXPECT_FALSE(r->PKCS7SignData(cert.data(), static_cast<int32_t>(cert.size()), data, 4, &p7, outLen));
    EXPECT_FALSE(r->SavePrivateKeyFile(dir.file("k.rsa").c_str(), kPin));
    EXPECT_FALSE(r->SavePublicKeyFile(dir.file("k.pub").c_str()));
  }
  struct stat st;
  EXPECT_NE(::stat(dir.file("k.rsa").c_str(), &st), 0);
}

TEST_F(Engine, Sha256AndSha1SignaturesEqualOpenSSLs) {
  for (size_t size : {0u, 3u, 51u, 5000u}) {
    Bytes data = pattern(size);
    unsigned char out[1024];
    uint32_t outLen = 0;
    ASSERT_TRUE(rsa.sha256withRSAWithPrivateKey(data.data(), static_cast<uint32_t>(size), out, outLen)) << size;
    EXPECT_EQ(Bytes(out, out + outLen), evpSign(sharedKey(), EVP_sha256(), data)) << size;
    EXPECT_EQ(outLen, 256u);

    ASSERT_TRUE(rsa.SignWithSHA1(data.data(), static_cast<uint32_t>(size), out, outLen));
    EXPECT_EQ(Bytes(out, out + outLen), evpSign(sharedKey(), EVP_sha1(), data)) << size;
    EXPECT_TRUE(rsa.VerifyWithSHA1(data.data(), static_cast<uint32_t>(size), out, outLen));
    out[10] ^= 1;
    EXPECT_FALSE(rsa.VerifyWithSHA1(data.data(), static_cast<uint32_t>(size), out, outLen));
  }
}

TEST_F(Engine, SigningWithGivenKeyBytes) {
  unsigned char* p = nullptr;
  int n = i2d_PrivateKey(sharedKey(), &p);  // DER RSAPrivateKey (PKCS#1)
  Bytes key(p, p + n);
  OPENSSL_clear_free(p, static_cast<size_t>(n));
  Bytes data = pattern(100);
  MyRSA keyless;
  unsigned char out[1024];
  uint32_t outLen = 0;
  ASSERT_TRUE(keyless.sha256withRSAWithPrivateKeyData(key.data(), static_cast<uint32_t>(key.size()), data.data(),
                                                      static_cast<uint32_t>(data.size()), out, outLen));
  EXPECT_EQ(Bytes(out, out + outLen), evpSign(sharedKey(), EVP_sha256(), data));

  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  for (bool raw : {false, true}) {
    EXPECT_EQ(mvs::test::loggedBy([&] {
                  bool ok =
                      raw ? keyless.EncryptWithPrivateKeyData(junk, sizeof junk, data.data(), 10, out, outLen)
                          : keyless.sha256withRSAWithPrivateKeyData(junk, sizeof junk, data.data(), 10, out, outLen);
                  EXPECT_FALSE(ok);
                }),
              logged("d2i_RSAPrivateKey error\n"));
  }
}

TEST_F(Engine, OaepLimitsAndRoundTripsWithOpenSSL) {
  unsigned char out[1024];
  uint32_t outLen = sizeof out;
  Bytes tooLong = pattern(215);
  EXPECT_FALSE(rsa.Encrypt(tooLong.data(), 215, out, outLen));

  for (size_t size : {0u, 1u, 214u}) {
    Bytes plain = pattern(size, 9);
    outLen = sizeof out;
    ASSERT_TRUE(rsa.Encrypt(plain.data(), static_cast<uint32_t>(size), out, outLen)) << size;
    ASSERT_EQ(outLen, 256u);
    // OpenSSL decrypts it with the default OAEP parameters (SHA-1, MGF1-SHA-1, no label).
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(sharedKey(), nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    unsigned char back[256];
    size_t backLen = sizeof back;
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, back, &backLen, out, outLen), 1) << size;
    EXPECT_EQ(Bytes(back, back + backLen), plain);

    // And the other way round.
    unsigned char ct[256];
    size_t ctLen = sizeof ct;
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, ct, &ctLen, plain.data(), plain.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    uint32_t plainLen = sizeof out;
    ASSERT_TRUE(rsa.Decrypt(ct, static_cast<uint32_t>(ctLen), out, plainLen));
    EXPECT_EQ(Bytes(out, out + plainLen), plain);
    if (size == 214) {
      uint32_t small = 255;
      EXPECT_FALSE(rsa.Decrypt(ct, static_cast<uint32_t>(ctLen), out, small));
      ct[5] ^= 1;
      plainLen = sizeof out;
      EXPECT_FALSE(rsa.Decrypt(ct, static_cast<uint32_t>(ctLen), out, plainLen));
    }
  }
  Bytes longer = pattern(257);
  outLen = sizeof out;
  EXPECT_FALSE(rsa.Decrypt(longer.data(), 257, out, outLen));
}

TEST_F(Engine, RawOperationsAgreeWithBigNumberArithmetic) {
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(sharedKey(), OSSL_PKEY_PARAM_RSA_N, &n));
  ASSERT_TRUE(EVP_PKEY_get_bn_param(sharedKey(), OSSL_PKEY_PARAM_RSA_E, &e));
  ASSERT_TRUE(EVP_PKEY_get_bn_param(sharedKey(), OSSL_PKEY_PARAM_RSA_D, &d));
  BN_CTX* bn = BN_CTX_new();
  auto modexp = [&](const Bytes& in, const BIGNUM* exp) {
    BIGNUM* x = BN_bin2bn(in.data(), static_cast<int>(in.size()), nullptr);
    BN_mod_exp(x, x, exp, n, bn);
    Bytes out(256);
    BN_bn2binpad(x, out.data(), 256);
    BN_free(x);
    return out;
  };

  unsigned char out[1024];
  uint32_t outLen = 0;
  const Bytes input = pattern(20, 1);  // block = input || zeros, below the modulus
  ASSERT_TRUE(rsa.EncryptWithPrivateKey(input.data(), 20, out, outLen));
  ASSERT_EQ(outLen, 256u);
  Bytes block(256, 0);
  std::memcpy(block.data(), input.data(), input.size());
  Bytes sig(out, out + outLen);
  EXPECT_EQ(sig, modexp(block, d));

  uint32_t backLen = 0;
  ASSERT_TRUE(rsa.DecryptWithPublicKey(sig.data(), 256, out, backLen));
  EXPECT_EQ(Bytes(out, out + backLen), block);

  // A small value keeps its leading zero bytes: 2^e mod n, padded to the modulus length.
  const Bytes two = {0x02};
  ASSERT_TRUE(rsa.DecryptWithPublicKey(two.data(), 1, out, backLen));
  EXPECT_EQ(Bytes(out, out + backLen), modexp(two, e));

  Bytes big = pattern(257);
  EXPECT_FALSE(rsa.EncryptWithPrivateKey(big.data(), 257, out, outLen));
  EXPECT_FALSE(rsa.EncryptWithPrivateKey(big.data(), 0, out, outLen));
  EXPECT_FALSE(rsa.DecryptWithPublicKey(big.data(), 257, out, outLen));
  Bytes ff(256, 0xff);  // above the modulus
  EXPECT_FALSE(rsa.EncryptWithPrivateKey(ff.data(), 256, out, outLen));
  BN_free(n);
  BN_free(e);
  BN_free(d);
  BN_CTX_free(bn);
}

struct P7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};

TEST_F(Engine, Pkcs7SignedDataVerifiesWithOpenSSL) {
  X509Ptr cert = makeCert(sharedKey());
  Bytes certDer = der(cert.get());
  Bytes data = pattern(3000, 5);
  unsigned char* out = nullptr;
  uint32_t outLen = 0;
  ASSERT_TRUE(rsa.PKCS7SignData(certDer.data(), static_cast<int32_t>(certDer.size()), data.data(),
                                static_cast<uint32_t>(data.size()), &out, outLen));
  Bytes p7der(out, out + outLen);
  std::free(out);
  EXPECT_TRUE(rsa.VerifyWithPKCS7(p7der.data(), outLen));

  // Structure: SHA-1, one signer of version 1 with rsaEncryption and no authenticated attributes.
  const unsigned char* p = p7der.data();
  std::unique_ptr<PKCS7, P7Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(p7der.size())));
  ASSERT_TRUE(p7);
  ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));
  EXPECT_FALSE(PKCS7_get_detached(p7.get()));
  ASSERT_EQ(sk_X509_ALGOR_num(p7->d.sign->md_algs), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_X509_ALGOR_value(p7->d.sign->md_algs, 0)->algorithm), NID_sha1);
  STACK_OF(PKCS7_SIGNER_INFO)* sis = PKCS7_get_signer_info(p7.get());
  ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(sis), 1);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sis, 0);
  EXPECT_EQ(ASN1_INTEGER_get(si->version), 1);
  EXPECT_EQ(OBJ_obj2nid(si->digest_alg->algorithm), NID_sha1);
  EXPECT_EQ(OBJ_obj2nid(si->digest_enc_alg->algorithm), NID_rsaEncryption);
  EXPECT_LE(sk_X509_ATTRIBUTE_num(si->auth_attr), 0);  // absent
  EXPECT_EQ(sk_X509_num(p7->d.sign->cert), 1);
  // Without attributes the signature is PKCS#1 v1.5 SHA-1 over the content itself.
  EXPECT_EQ(Bytes(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length),
            evpSign(sharedKey(), EVP_sha1(), data));

  // OpenSSL's verifier, and the command-line tool, accept it and give the content back.
  BIO* content = BIO_new(BIO_s_mem());
  EXPECT_EQ(PKCS7_verify(p7.get(), nullptr, nullptr, nullptr, content, PKCS7_NOVERIFY), 1);
  BIO_free(content);
  ASSERT_TRUE(writeBytes(dir.file("sig.p7"), p7der));
  CliResult smime =
      run("openssl smime -verify -noverify -inform DER -in " + dir.file("sig.p7") + " -out " + dir.file("content.bin"));
  EXPECT_EQ(smime.status, 0) << smime.output;
  EXPECT_NE(smime.output.find("Verification successful"), std::string::npos) << smime.output;
  EXPECT_EQ(mvs::test::readFile(dir.file("content.bin")), toString(data));

  // One changed content byte fails.
  Bytes tampered = p7der;
  auto at = std::search(tampered.begin(), tampered.end(), data.begin(), data.begin() + 64);
  ASSERT_NE(at, tampered.end());
  at[100] ^= 1;
  EXPECT_EQ(mvs::test::loggedBy([&] {
                EXPECT_FALSE(rsa.VerifyWithPKCS7(tampered.data(), static_cast<uint32_t>(tampered.size())));
              }),
            logged("signature verify error.\n"));
}

TEST_F(Engine, Pkcs7RefusalsAndForeignInput) {
  const Bytes data = pattern(10);
  unsigned char* out = nullptr;
  uint32_t outLen = 0;
  const unsigned char junk[] = {1, 2, 3};
  EXPECT_EQ(mvs::test::loggedBy([&] {
                EXPECT_FALSE(rsa.PKCS7SignData(junk, sizeof junk, data.data(), 10, &out, outLen));
              }),
            logged("Error parse X509\n"));

  EXPECT_EQ(mvs::test::loggedBy([&] { EXPECT_FALSE(rsa.VerifyWithPKCS7(junk, sizeof junk)); }),
            logged("error.\n"));

  // A certificate of another key: produced, but it does not verify.
  PkeyPtr other = newRsaKey();
  Bytes otherCert = makeCertDer(other.get());
  ASSERT_TRUE(
      rsa.PKCS7SignData(otherCert.data(), static_cast<int32_t>(otherCert.size()), data.data(), 10, &out, outLen));
  Bytes mismatched(out, out + outLen);
  std::free(out);
  EXPECT_EQ(mvs::test::loggedBy([&] {
                EXPECT_FALSE(rsa.VerifyWithPKCS7(mismatched.data(), outLen));
              }),
            logged("signature verify error.\n"));

  // Structures that are PKCS#7 but not signed data with its content.
  auto encode = [](PKCS7* p7) {
    unsigned char* p = nullptr;
    int n = i2d_PKCS7(p7, &p);
    Bytes b(p, p + n);
    OPENSSL_free(p);
    PKCS7_free(p7);
    return b;
  };
  PKCS7* dataOnly = PKCS7_new();
  PKCS7_set_type(dataOnly, NID_pkcs7_data);
  ASN1_OCTET_STRING_set(dataOnly->d.data, data.data(), 10);
  X509Ptr cert = makeCert(sharedKey());
  BIO* in = BIO_new_mem_buf(data.data(), 10);
  PKCS7* detached = PKCS7_sign(cert.get(), sharedKey(), nullptr, in, PKCS7_DETACHED | PKCS7_BINARY);
  BIO_free(in);
  for (const Bytes& b : {encode(dataOnly), encode(detached)}) {
    EXPECT_EQ(mvs::test::loggedBy([&] {
                  EXPECT_FALSE(rsa.VerifyWithPKCS7(b.data(), static_cast<uint32_t>(b.size())));
                }),
              logged(""));
  }
}

TEST_F(Engine, Pkcs7SignFromCertificateFile) {
  Bytes certDer = makeCertDer(sharedKey());
  ASSERT_TRUE(writeBytes(dir.file("cert.der"), certDer));
  ASSERT_TRUE(writeBytes(dir.file("junk.der"), Bytes{1, 2, 3}));
  const Bytes data = pattern(10);
  unsigned char* out = nullptr;
  uint32_t outLen = 0;
  ASSERT_TRUE(rsa.PKCS7Sign(dir.file("cert.der").c_str(), data.data(), 10, &out, outLen));
  EXPECT_TRUE(rsa.VerifyWithPKCS7(out, outLen));
  std::free(out);

  EXPECT_EQ(mvs::test::loggedBy([&] {
                EXPECT_FALSE(rsa.PKCS7Sign(dir.file("none.der").c_str(), data.data(), 10, &out, outLen));
              }),
            logged("Error opening file " + dir.file("none.der") + "\n"));
  EXPECT_EQ(mvs::test::loggedBy([&] {
                EXPECT_FALSE(rsa.PKCS7Sign(dir.file("junk.der").c_str(), data.data(), 10, &out, outLen));
              }),
            logged("Error parse X509 from " + dir.file("junk.der") + "\n"));
  // An endless source is refused after a bounded read instead of filling memory.
  EXPECT_EQ(mvs::test::loggedBy([&] {
                EXPECT_FALSE(rsa.PKCS7Sign("/dev/zero", data.data(), 10, &out, outLen));
              }),
            logged("Error parse X509 from /dev/zero\n"));
}

// Decodes the stored key file down to its PBES2 parameters.
TEST_F(Engine, KeyFileIsPbes2Pbkdf2Sha1Des3) {
  const std::string path = dir.file("1.rsa");
  ASSERT_TRUE(rsa.SavePrivateKeyFile(path.c_str(), kPin));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string pem = mvs::test::readFile(path);
  EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);

  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_SIG* sig = PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_TRUE(sig);
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig, &alg, nullptr);
  ASSERT_EQ(OBJ_obj2nid(alg->algorithm), NID_pbes2);
  PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
  ASSERT_TRUE(pbe2);
  ASSERT_EQ(OBJ_obj2nid(pbe2->keyfunc->algorithm), NID_id_pbkdf2);
  EXPECT_EQ(OBJ_obj2nid(pbe2->encryption->algorithm), NID_des_ede3_cbc);
  ASSERT_EQ(pbe2->encryption->parameter->type, V_ASN1_OCTET_STRING);
  EXPECT_EQ(pbe2->encryption->parameter->value.octet_string->length, 8);
  PBKDF2PARAM* kdf =
      static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
  ASSERT_TRUE(kdf);
  EXPECT_EQ(kdf->salt->type, V_ASN1_OCTET_STRING);
  EXPECT_EQ(kdf->salt->value.octet_string->length, 8);
  EXPECT_EQ(ASN1_INTEGER_get(kdf->iter), 2048);
  EXPECT_EQ(kdf->keylength, nullptr);
  EXPECT_EQ(kdf->prf, nullptr);  // HMAC-SHA1, the default
  PBKDF2PARAM_free(kdf);
  PBE2PARAM_free(pbe2);
  X509_SIG_free(sig);

  // Reopens with the PIN only; each write draws a fresh salt and IV.
  MyRSA back;
  EXPECT_TRUE(back.LoadPrivateKeyByFile(path.c_str(), kPin));
  EXPECT_EQ(rsaPublicDer(sharedKey()), [&] {
    unsigned char d[1024];
    int32_t n = back.GetPublicKey(d, sizeof d);
    return Bytes(d, d + n);
  }());
  EXPECT_FALSE(back.LoadPrivateKeyByFile(path.c_str(), "654321"));
  EXPECT_FALSE(back.LoadPrivateKeyByFile(path.c_str(), ""));
  EXPECT_FALSE(back.LoadPrivateKeyByFile(path.c_str(), nullptr));
  ASSERT_TRUE(rsa.SavePrivateKeyFile(dir.file("2.rsa").c_str(), kPin));
  EXPECT_NE(pem, mvs::test::readFile(dir.file("2.rsa")));
}

TEST_F(Engine, EmptyPassphraseWritesNothing) {
  const std::string path = dir.file("1.rsa");
  ASSERT_TRUE(rsa.SavePrivateKeyFile(path.c_str(), kPin));
  const std::string before = mvs::test::readFile(path);
  EXPECT_FALSE(rsa.SavePrivateKeyFile(path.c_str(), ""));
  EXPECT_EQ(mvs::test::readFile(path), before);
  EXPECT_FALSE(rsa.SavePrivateKeyFile(dir.file("new.rsa").c_str(), ""));
  struct stat st;
  EXPECT_NE(::stat(dir.file("new.rsa").c_str(), &st), 0);
  EXPECT_FALSE(rsa.SavePrivateKeyFile(dir.file("no/such/folder.rsa").c_str(), kPin));
}

TEST_F(Engine, PublicKeyFilesAndBase64Text) {
  const Bytes expected = rsaPublicDer(sharedKey());
  unsigned char d[1024];
  ASSERT_TRUE(rsa.SavePublicKeyFile(dir.file("pub.pem").c_str()));
  MyRSA pub;
  ASSERT_TRUE(pub.LoadPublicKeyByFile(dir.file("pub.pem").c_str()));
  EXPECT_EQ(Bytes(d, d + pub.GetPublicKey(d, sizeof d)), expected);

  unsigned char* spki = nullptr;
  int n = i2d_PUBKEY(sharedKey(), &spki);
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), spki, n)));
  OPENSSL_free(spki);
  ASSERT_GT(b64.size(), 64u);
  MyRSA fromText;
  ASSERT_TRUE(fromText.LoadPublicKeyByBase64(b64.c_str()));
  EXPECT_EQ(Bytes(d, d + fromText.GetPublicKey(d, sizeof d)), expected);
  EXPECT_FALSE(fromText.LoadPublicKeyByBase64("AAAA"));
  EXPECT_EQ(fromText.GetPublicKey(d, sizeof d), -1);
}

TEST(EngineBase64, LinesAndCapacity) {
  std::unique_ptr<char[]> pre(mvs::PreprocessBase64(std::string(128, 'A').c_str()));
  std::string s(pre.get());
  ASSERT_EQ(s.size(), 130u);
  EXPECT_EQ(s[64], '\n');
  EXPECT_EQ(s[129], '\n');
  std::unique_ptr<char[]> short65(mvs::PreprocessBase64(std::string(65, 'A').c_str()));
  EXPECT_EQ(std::string(short65.get()), std::string(64, 'A') + "\nA");

  for (int size : {0, 1, 47, 48, 49, 100}) {
    Bytes data = pattern(static_cast<size_t>(size));
    BIO* b = BIO_push(BIO_new(BIO_f_base64()), BIO_new(BIO_s_mem()));
    if (size) BIO_write(b, data.data(), size);
    BIO_flush(b);
    char* mem = nullptr;
    std::string expected;
    long memLen = BIO_get_mem_data(BIO_next(b), &mem);
    expected.assign(mem ? mem : "", static_cast<size_t>(memLen));
    BIO_free_all(b);

    char out[256];
    int len = mvs::base64_encode(data.data(), size, out, static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(out, static_cast<size_t>(len < 0 ? 0 : len)), expected) << size;
    char* joined = mvs::base64(data.data(), size);
    std::string trimmed = expected.empty() ? "" : expected.substr(0, expected.size() - 1);
    EXPECT_STREQ(joined, trimmed.c_str()) << size;
    std::free(joined);
    if (!expected.empty()) {
      EXPECT_EQ(mvs::test::loggedBy([&] {
                    EXPECT_EQ(mvs::base64_encode(data.data(), size, out, static_cast<int>(expected.size()) - 1), -1);
                  }),
                logged("encode_len too small\n"));
    }
  }
}

TEST(EngineRandom, FillsBuffers) {
  MyRSA rsa;
  unsigned char a[32] = {}, b[32] = {};
  EXPECT_TRUE(rsa.GetRandomData(a, sizeof a));
  EXPECT_TRUE(rsa.GetRandomData(b, sizeof b));
  EXPECT_NE(Bytes(a, a + 32), Bytes(b, b + 32));
  EXPECT_FALSE(rsa.GetRandomData(a, -1));
}

}  // namespace
