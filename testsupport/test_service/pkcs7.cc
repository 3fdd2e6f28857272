/*
 * Builds PKCS#7 signed data around a signature made elsewhere, swaps its content types, and checks
 * detached signatures. signedData fills OpenSSL's structures by hand and encodes them to DER;
 * withGmtContentTypes can take that DER apart into a small tree of elements, replace two object
 * identifiers and write the tree back with fresh lengths. signedDataCarrying runs signedData with
 * one signer kept for the process, and verifiesDetached goes the other way, handing a decoded
 * structure to OpenSSL's verifier. Failures in building or parsing come back as empty bytes.
 */
#include "testsupport/test_service/pkcs7.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>

#include "platform/base64.h"
#include "platform/openssl_ptr.h"
#include "testsupport/test_pki.h"

namespace mvs::test::service {

Bytes signedData(X509* signer, SignatureKind kind, const Bytes& content, const Bytes& signature, bool attached) {
  OpenSslPtr<PKCS7, PKCS7_free> p7(PKCS7_new());
  if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 || PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1)
    return {};
  if (attached) {
    ASN1_OCTET_STRING* data = p7->d.sign->contents->d.data;
    if (!data || ASN1_OCTET_STRING_set(data, content.data(), static_cast<int>(content.size())) != 1) return {};
  } else {
    // Detached leaves the content out of the encoding, so the content argument goes unused on this
    // branch.
    PKCS7_set_detached(p7.get(), 1);
  }
  if (PKCS7_add_certificate(p7.get(), signer) != 1) return {};

  PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
  if (!si) return {};
  bool ok = ASN1_INTEGER_set(si->version, 1) == 1 &&
            X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(signer)) == 1;
  if (ok) {
    // The new signer info comes with a serial object of its own, which is freed before the copy
    // takes its place.
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(signer));
    ok = si->issuer_and_serial->serial != nullptr;
  }
  const bool sm2 = kind == SignatureKind::kSm2Sm3;
  ASN1_OBJECT* digest = OBJ_nid2obj(sm2 ? NID_sm3 : NID_sha256);
  // SM2 signing with SM3 is 1.2.156.10197.1.501 in X.509, but signed data names the bare
  // algorithm 1.2.156.10197.1.301.1 here, as the GM/T signed-data readers expect.
  ASN1_OBJECT* enc = sm2 ? OBJ_txt2obj("1.2.156.10197.1.301.1", 1) : OBJ_nid2obj(NID_rsaEncryption);
  ok = ok && enc && X509_ALGOR_set0(si->digest_alg, digest, V_ASN1_NULL, nullptr) == 1 &&
       X509_ALGOR_set0(si->digest_enc_alg, enc, V_ASN1_NULL, nullptr) == 1 &&
       ASN1_STRING_set(si->enc_digest, signature.data(), static_cast<int>(signature.size())) == 1;
  // Once the add succeeds, p7 owns si; until then it belongs to this function and has to be freed
  // here.
  if (!ok || PKCS7_add_signer(p7.get(), si) != 1) {
    PKCS7_SIGNER_INFO_free(si);
    return {};
  }
  unsigned char* der = nullptr;
  int n = i2d_PKCS7(p7.get(), &der);
  if (n <= 0) return {};
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

namespace {

// One DER element: its tag byte, and either its children (when rewritten) or its raw bytes.
struct Tlv {
  uint8_t tag = 0;
  Bytes content;            // the content bytes as read
  std::vector<Tlv> children;
  bool parsed = false;      // children hold the content
};

// Reads one element at p and moves p past it. A length byte below 0x80 is the length itself;
// otherwise its low seven bits count the length bytes that follow, so 82 01 0A means 1 * 256 + 10
// = 266. The indefinite form (count 0), counts above 3 and content running past end are refused.
bool readTlv(const uint8_t*& p, const uint8_t* end, Tlv& out) {
  if (end - p < 2) return false;
  out.tag = *p++;
  size_t len = *p++;
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n == 0 || n > 3 || static_cast<size_t>(end - p) < n) return false;
    len = 0;
    while (n--) len = (len << 8) | *p++;
  }
  if (static_cast<size_t>(end - p) < len) return false;
  out.content.assign(p, p + len);
  p += len;
  return true;
}

// The children must use up the content exactly. Once parsed is set, writeTlv rebuilds from the
// children and ignores content, so later edits belong in the children.
bool parseChildren(Tlv& t) {
  const uint8_t* p = t.content.data();
  const uint8_t* end = p + t.content.size();
  while (p < end) {
    Tlv c;
    if (!readTlv(p, end, c)) return false;
    t.children.push_back(std::move(c));
  }
  t.parsed = true;
  return true;
}

// Writes the children into body first, because the length stands before them and changes when an
// identifier of another size is put in: 200 bytes get the length 81 C8, 300 bytes get 82 01 2C.
void writeTlv(const Tlv& t, Bytes& out) {
  Bytes body;
  if (t.parsed) {
    for (const Tlv& c : t.children) writeTlv(c, body);
  } else {
    body = t.content;
  }
  out.push_back(t.tag);
  size_t n = body.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else if (n < 0x10000) {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), body.begin(), body.end());
}

const Bytes kPkcs7Signed = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const Bytes kPkcs7Data = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const Bytes kGmtSigned = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x06, 0x01, 0x04, 0x02, 0x02};
const Bytes kGmtData = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x06, 0x01, 0x04, 0x02, 0x01};

}  // namespace

// Opens just the path down to the two identifiers; the other branches stay raw bytes and are
// copied through. Nothing is replaced until the whole path has matched.
Bytes withGmtContentTypes(const Bytes& der) {
  // ContentInfo { OID signedData, [0] SignedData { version, digestAlgorithms, ContentInfo { OID data, ... }, ... } }
  const uint8_t* p = der.data();
  Tlv outer;
  if (!readTlv(p, der.data() + der.size(), outer) || outer.tag != 0x30 || !parseChildren(outer) ||
      outer.children.size() != 2 || outer.children[0].tag != 0x06 || outer.children[0].content != kPkcs7Signed)
    return {};
  Tlv& explicit0 = outer.children[1];
  if (!parseChildren(explicit0) || explicit0.children.size() != 1) return {};
  Tlv& signedData = explicit0.children[0];
  if (!parseChildren(signedData) || signedData.children.size() < 3) return {};
  Tlv& inner = signedData.children[2];
  if (!parseChildren(inner) || inner.children.empty() || inner.children[0].content != kPkcs7Data) return {};
  outer.children[0].content = kGmtSigned;
  inner.children[0].content = kGmtData;
  Bytes out;
  writeTlv(outer, out);
  return out;
}

std::string signedDataCarrying(const Bytes& signature, const std::string& content) {
  static const TestCa* signer = new TestCa("Signed Data Test Signer");  // for the process
  const Bytes der = signedData(signer->identity().cert.get(), SignatureKind::kRsaSha256,
                               Bytes(content.begin(), content.end()), signature, true);
  return platform::base64Encode(der);
}

bool verifiesDetached(const std::string& p7Base64, const Bytes& content, X509* ca) {
  // Text that is not Base64 becomes empty DER, which does not parse, so the answer is false.
  Bytes der = platform::base64Decode(p7Base64).value_or(Bytes());
  const unsigned char* p = der.data();
  OpenSslPtr<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  OpenSslPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  OpenSslPtr<BIO, BIO_free_all> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!p7 || !store || !in) return false;
  X509_STORE_add_cert(store.get(), ca);
  // PKCS7_BINARY compares the content byte for byte, without turning line ends into the text form
  // first.
  return PKCS7_verify(p7.get(), nullptr, store.get(), in.get(), nullptr, PKCS7_BINARY) == 1;
}

}  // namespace mvs::test::service
