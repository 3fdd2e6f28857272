#include "rsa_keystore/MyRSA.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/log.h"
#include "rsa_keystore/cert_file_internal.h"
#include "platform/openssl_ptr.h"

namespace mvs {
namespace {

constexpr const char* kMyRsaLogTag = "rsa_keystore";

using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using Pkcs7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;
using P8InfoPtr = OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using X509SigPtr = OpenSslPtr<X509_SIG, X509_SIG_free>;
using AlgorPtr = OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;

constexpr size_t kRsaWorkBuffer = 1024;  // fixed work buffers: enough for keys up to 8192 bits
constexpr int kPassphraseMax = 1024;  // what the PEM reader's pass-phrase buffer holds
constexpr int kPbkdf2Iterations = 2048;
constexpr int kSaltLength = 8;

// DigestInfo prefix for SHA-256 (RFC 8017, section 9.2, note 1).
constexpr unsigned char kSha256Prefix[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

void registerAlgorithms() { OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr); }

// Hands the pass phrase to the PEM reader. An empty one is refused: OpenSSL 3 would accept
// "" as a pass phrase and open a key written under it.
int passphraseCallback(char* buf, int size, int /*rwflag*/, void* u) {
  const char* pass = static_cast<const char*>(u);
  if (!pass || !buf || size <= 0) return -1;
  size_t n = ::strnlen(pass, static_cast<size_t>(size));
  if (n == 0) return -1;
  std::memcpy(buf, pass, n);
  return static_cast<int>(n);
}

// The key as RSA within the engine's buffer sizes, or null.
EVP_PKEY* usableRsa(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return nullptr;
  int size = EVP_PKEY_get_size(key);
  return (size > 0 && static_cast<size_t>(size) <= kRsaWorkBuffer) ? key : nullptr;
}

PkeyPtr parseRsaPrivateKey(const unsigned char* der, uint32_t len) {
  PkeyPtr key;
  if (der && len > 0) {
    const unsigned char* p = der;
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(len)));
  }
  if (!key) logError(kMyRsaLogTag, "d2i_RSAPrivateKey error");
  return key;
}

// RSASSA-PKCS1-v1_5 with SHA-256, built from the DigestInfo as the key store always has.
bool signSha256(EVP_PKEY* key, const unsigned char* data, uint32_t len, unsigned char* out, uint32_t& outLen) {
  EVP_PKEY* rsa = usableRsa(key);
  if (!rsa || !out || (!data && len > 0)) return false;
  unsigned char block[kRsaWorkBuffer] = {};
  std::memcpy(block, kSha256Prefix, sizeof kSha256Prefix);
  unsigned int mdLen = 0;
  static const unsigned char kEmpty = 0;
  if (!EVP_Digest(data ? data : &kEmpty, len, block + sizeof kSha256Prefix, &mdLen, EVP_sha256(), nullptr))
    return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(rsa, nullptr));
  size_t sigLen = static_cast<size_t>(EVP_PKEY_get_size(rsa));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), out, &sigLen, block, sizeof kSha256Prefix + mdLen) != 1 || sigLen == 0)
    return false;
  outLen = static_cast<uint32_t>(sigLen);
  return true;
}

// m^d mod n on one zero-filled block; only a block of exactly the modulus length can work.
bool rawPrivate(EVP_PKEY* key, const unsigned char* data, uint32_t len, unsigned char* out, uint32_t& outLen) {
  EVP_PKEY* rsa = usableRsa(key);
  if (!rsa || !data || !out || len == 0) return false;
  size_t mod = static_cast<size_t>(EVP_PKEY_get_size(rsa));
  size_t blockLen = (len + mod - 1) / mod * mod;
  if (blockLen != mod) return false;
  std::vector<unsigned char> block(blockLen, 0);
  std::memcpy(block.data(), data, len);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(rsa, nullptr));
  size_t sigLen = mod;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), out, &sigLen, block.data(), block.size()) != 1)
    return false;
  outLen = static_cast<uint32_t>(sigLen);
  return true;
}


}  // namespace

MyRSA::~MyRSA() { CloseHandle(); }

void MyRSA::CloseHandle() {
  EVP_PKEY_free(key_);
  key_ = nullptr;
}

EVP_PKEY* MyRSA::rsa() const { return usableRsa(key_); }

bool MyRSA::GenerateNewKey(int bits) {
  CloseHandle();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_generate(ctx.get(), &key) != 1)
    return false;
  key_ = key;
  return true;
}

bool MyRSA::LoadPrivateKeyByFile(const char* path, const char* passphrase) {
  CloseHandle();
  if (!path) return false;
  BioPtr in(BIO_new_file(path, "rb"));
  if (!in) return false;
  registerAlgorithms();
  key_ = PEM_read_bio_PrivateKey(in.get(), nullptr, passphraseCallback, const_cast<char*>(passphrase));
  return key_ != nullptr;
}

bool MyRSA::SavePrivateKeyFile(const char* path, const char* passphrase) {
  if (!key_ || !path || !passphrase) return false;
  int passLen = static_cast<int>(::strnlen(passphrase, kPassphraseMax));
  // OpenSSL 3 would protect the key under an empty pass phrase; refuse before the file is touched.
  if (passLen == 0) return false;
  registerAlgorithms();

  // Built by hand: PEM_write_PrivateKey in OpenSSL 3 names HMAC-SHA256 as the PRF, and the
  // stored form carries no PRF field (HMAC-SHA1) and no key length.
  AlgorPtr alg(
      PKCS5_pbe2_set_iv(EVP_des_ede3_cbc(), kPbkdf2Iterations, nullptr, kSaltLength, nullptr, NID_hmacWithSHA1));
  P8InfoPtr p8(EVP_PKEY2PKCS8(key_));
  if (!alg || !p8) return false;
  X509SigPtr enc(PKCS8_set0_pbe(passphrase, passLen, p8.get(), alg.get()));
  if (!enc) return false;
  alg.release();  // owned by enc now

  BioPtr mem(BIO_new(BIO_s_mem()));
  if (!mem || PEM_write_bio_PKCS8(mem.get(), enc.get()) != 1) return false;
  char* pem = nullptr;
  long pemLen = BIO_get_mem_data(mem.get(), &pem);
  if (pemLen <= 0 || !pem) return false;
  return platform::writeFileAtomically(path, std::string_view(pem, static_cast<size_t>(pemLen)), 0600);
}

bool MyRSA::LoadPublicKeyByFile(const char* path) {
  CloseHandle();
  if (!path) return false;
  BioPtr in(BIO_new_file(path, "rb"));
  if (!in) return false;
  key_ = PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr);
  return key_ != nullptr;
}

bool MyRSA::SavePublicKeyFile(const char* path) {
  if (!key_ || !path) return false;
  BioPtr out(BIO_new_file(path, "wb"));
  if (!out) return false;
  return PEM_write_bio_PUBKEY(out.get(), key_) == 1 && BIO_flush(out.get()) == 1;
}

bool MyRSA::LoadPublicKeyByBase64(const char* text) {
  CloseHandle();
  if (!text) return false;
  std::unique_ptr<char[]> lines(PreprocessBase64(text));
  if (!lines) return false;
  BioPtr chain(BIO_new_mem_buf(lines.get(), static_cast<int>(std::strlen(lines.get()))));
  BIO* b64 = BIO_new(BIO_f_base64());
  if (!chain || !b64) {
    BIO_free(b64);
    return false;
  }
  BIO* top = BIO_push(b64, chain.release());
  chain.reset(top);
  key_ = d2i_PUBKEY_bio(top, nullptr);
  return key_ != nullptr;
}

int32_t MyRSA::GetPublicKey(unsigned char* out, uint32_t capacity) {
  EVP_PKEY* key = rsa();
  if (!key || (!out && capacity > 0)) return -1;
  unsigned char* der = nullptr;
  int len = i2d_PublicKey(key, &der);
  if (len <= 0) return -1;
  uint32_t n = static_cast<uint32_t>(len) < capacity ? static_cast<uint32_t>(len) : capacity;
  if (n) std::memcpy(out, der, n);
  OPENSSL_free(der);
  return static_cast<int32_t>(n);
}

int32_t MyRSA::GetPublicKeyBase64(char* out, uint32_t capacity) {
  unsigned char der[kRsaWorkBuffer];
  int32_t len = GetPublicKey(der, sizeof der);
  if (len < 0) return -1;
  int cap = capacity > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(capacity);
  return base64_encode(der, len, out, cap);
}

bool MyRSA::sha256withRSAWithPrivateKey(const unsigned char* data, uint32_t len, unsigned char* out, uint32_t& outLen) {
  return signSha256(key_, data, len, out, outLen);
}

bool MyRSA::sha256withRSAWithPrivateKeyData(const unsigned char* key, uint32_t keyLen, const unsigned char* data,
                                            uint32_t len, unsigned char* out, uint32_t& outLen) {
  PkeyPtr given = parseRsaPrivateKey(key, keyLen);
  return given && signSha256(given.get(), data, len, out, outLen);
}

bool MyRSA::SignWithSHA1(const unsigned char* data, uint32_t len, unsigned char* out, uint32_t& outLen) {
  EVP_PKEY* key = rsa();
  if (!key || !out || (!data && len > 0)) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t sigLen = static_cast<size_t>(EVP_PKEY_get_size(key));
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key) != 1 ||
      (len > 0 && EVP_DigestSignUpdate(ctx.get(), data, len) != 1) || EVP_DigestSignFinal(ctx.get(), out, &sigLen) != 1)
    return false;
  outLen = static_cast<uint32_t>(sigLen);
  return true;
}

bool MyRSA::VerifyWithSHA1(const unsigned char* data, uint32_t len, const unsigned char* sig, uint32_t sigLen) {
  EVP_PKEY* key = rsa();
  if (!key || !sig || sigLen == 0 || (!data && len > 0)) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key) == 1 &&
         (len == 0 || EVP_DigestVerifyUpdate(ctx.get(), data, len) == 1) &&
         EVP_DigestVerifyFinal(ctx.get(), sig, sigLen) == 1;
}

bool MyRSA::Encrypt(const unsigned char* data, uint32_t len, unsigned char* out, uint32_t& outLen) {
  EVP_PKEY* key = rsa();
  if (!key || !out || (!data && len > 0)) return false;
  static const unsigned char kEmpty = 0;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = outLen;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), out, &n, data ? data : &kEmpty, len) != 1)
    return false;
  outLen = static_cast<uint32_t>(n);
  return true;
}

bool MyRSA::Decrypt(const unsigned char* data, uint32_t len, unsigned char* out, uint32_t& outLen) {
  EVP_PKEY* key = rsa();
  if (!key || !out || !data || len == 0) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = outLen;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), out, &n, data, len) != 1)
    return false;
  outLen = static_cast<uint32_t>(n);
  return true;
}

bool MyRSA::EncryptWithPrivateKey(const unsigned char* data, uint32_t len, unsigned char* out, uint32_t& outLen) {
  return rawPrivate(key_, data, len, out, outLen);
}

bool MyRSA::EncryptWithPrivateKeyData(const unsigned char* key, uint32_t keyLen, const unsigned char* data,
                                      uint32_t len, unsigned char* out, uint32_t& outLen) {
  PkeyPtr given = parseRsaPrivateKey(key, keyLen);
  return given && rawPrivate(given.get(), data, len, out, outLen);
}

bool MyRSA::DecryptWithPublicKey(const unsigned char* data, uint32_t len, unsigned char* out, uint32_t& outLen) {
  EVP_PKEY* key = rsa();
  if (!key || !data || !out || len == 0) return false;
  size_t mod = static_cast<size_t>(EVP_PKEY_get_size(key));
  if (len > mod) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = mod;
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), out, &n, data, len) != 1)
    return false;
  outLen = static_cast<uint32_t>(n);
  return true;
}

bool MyRSA::PKCS7SignData(const unsigned char* cert, int32_t certLen, const unsigned char* data, uint32_t len,
                          unsigned char** out, uint32_t& outLen) {
  X509Ptr x509;
  if (cert && certLen > 0) {
    const unsigned char* p = cert;
    x509.reset(d2i_X509(nullptr, &p, certLen));
  }
  if (!x509) {
    logError(kMyRsaLogTag, "Error parse X509");
    return false;
  }
  return signFinish(x509.get(), data, len, out, outLen);
}

bool MyRSA::PKCS7Sign(const char* certPath, const unsigned char* data, uint32_t len, unsigned char** out,
                      uint32_t& outLen) {
  std::vector<unsigned char> bytes;
  if (!certPath || !readCertFile(certPath, bytes)) {
    logError(kMyRsaLogTag, std::string("Error opening file ") + (certPath ? certPath : "(null)"));
    return false;
  }
  X509Ptr x509;
  if (!bytes.empty()) {
    const unsigned char* p = bytes.data();
    x509.reset(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
  }
  if (!x509) {
    logError(kMyRsaLogTag, std::string("Error parse X509 from ") + certPath);
    return false;
  }
  return signFinish(x509.get(), data, len, out, outLen);
}

bool MyRSA::signFinish(X509* cert, const unsigned char* data, uint32_t len, unsigned char** out, uint32_t& outLen) {
  EVP_PKEY* key = rsa();
  if (!key || !out || (!data && len > 0) || len > 0x7FFFFFFFu) return false;
  Pkcs7Ptr p7(PKCS7_new());
  if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 || PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1 ||
      !PKCS7_add_signature(p7.get(), cert, key, EVP_sha1()) || PKCS7_add_certificate(p7.get(), cert) != 1)
    return false;

  BioPtr bio(PKCS7_dataInit(p7.get(), nullptr));
  if (!bio) return false;
  if (len > 0 && BIO_write(bio.get(), data, static_cast<int>(len)) != static_cast<int>(len)) return false;
  if (BIO_flush(bio.get()) != 1 || PKCS7_dataFinal(p7.get(), bio.get()) != 1) return false;
  bio.reset();

  int derLen = i2d_PKCS7(p7.get(), nullptr);
  if (derLen <= 0) return false;
  unsigned char* buf = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(derLen), 1));
  if (!buf) return false;
  unsigned char* p = buf;
  if (i2d_PKCS7(p7.get(), &p) != derLen) {
    std::free(buf);
    return false;
  }
  *out = buf;
  outLen = static_cast<uint32_t>(derLen);
  return true;
}

bool MyRSA::VerifyWithPKCS7(const unsigned char* data, uint32_t len) {
  Pkcs7Ptr p7;
  if (data && len > 0 && len <= 0x7FFFFFFFu) {
    const unsigned char* p = data;
    p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(len)));
  }
  if (!p7) {
    logError(kMyRsaLogTag, "error.");
    return false;
  }
  if (!PKCS7_type_is_signed(p7.get()) || PKCS7_get_detached(p7.get())) return false;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
  if (!signers || sk_PKCS7_SIGNER_INFO_num(signers) <= 0) return false;

  BioPtr content(PKCS7_dataInit(p7.get(), nullptr));
  if (!content) return false;
  // Reading the content through the chain feeds every digest the signers name.
  char buf[4096];
  while (BIO_read(content.get(), buf, sizeof buf) > 0) {
  }

  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, i);
    PKCS7_ISSUER_AND_SERIAL* ias = si ? si->issuer_and_serial : nullptr;
    X509* signer = (ias && certs) ? X509_find_by_issuer_and_serial(certs, ias->issuer, ias->serial) : nullptr;
    if (!signer || PKCS7_signatureVerify(content.get(), p7.get(), si, signer) <= 0) {
      logError(kMyRsaLogTag, "signature verify error.");
      return false;
    }
  }
  return true;
}

bool MyRSA::GetRandomData(unsigned char* out, int32_t len) {
  if (!out || len < 0) return false;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  RAND_seed(&now, sizeof now);
  return RAND_bytes(out, len) == 1;
}

char* PreprocessBase64(const char* text) {
  if (!text) return nullptr;
  size_t len = std::strlen(text);
  char* out = new char[len + len / 64 + 1];
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    out[o++] = text[i];
    if ((i + 1) % 64 == 0) out[o++] = '\n';
  }
  out[o] = '\0';
  return out;
}

namespace {

std::string base64Lines(const unsigned char* data, int len) {
  std::string text;
  if (len <= 0) return text;
  std::string flat(4 * ((static_cast<size_t>(len) + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()), data, len);
  flat.resize(n > 0 ? static_cast<size_t>(n) : 0);
  for (size_t i = 0; i < flat.size(); i += 64) {
    text.append(flat, i, 64);
    text += '\n';
  }
  return text;
}

}  // namespace

int base64_encode(const unsigned char* data, int len, char* out, int capacity) {
  if (len < 0 || (!data && len > 0)) return -1;
  std::string text = base64Lines(data, len);
  if (text.size() > static_cast<size_t>(capacity < 0 ? 0 : capacity)) {
    logError(kMyRsaLogTag, "encode_len too small");
    return -1;
  }
  if (!text.empty()) {
    if (!out) return -1;
    std::memcpy(out, text.data(), text.size());
  }
  return static_cast<int>(text.size());
}

char* base64(const unsigned char* data, int len) {
  if (len < 0 || (!data && len > 0)) return nullptr;
  std::string text = base64Lines(data, len);
  if (!text.empty()) text.pop_back();
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace mvs
