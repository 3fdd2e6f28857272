#include "core/MERQSuccessValues.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <algorithm>
#include <vector>

#include "platform/base64.h"
#include "platform/openssl_ptr.h"

namespace mvs {
namespace {

// One DER element inside [p, end): its tag, class and content. Indefinite lengths are not DER.
struct Element {
  int tag = 0;
  int cls = 0;
  bool constructed = false;
  const unsigned char* content = nullptr;
  long length = 0;
};

bool next(const unsigned char*& p, const unsigned char* end, Element& e) {
  if (p >= end) return false;
  const unsigned char* q = p;
  const int ret = ASN1_get_object(&q, &e.length, &e.tag, &e.cls, end - p);
  if ((ret & 0x80) != 0 || ret == 0x21 || e.length > end - q) return false;
  e.constructed = (ret & V_ASN1_CONSTRUCTED) != 0;
  e.content = q;
  p = q + e.length;
  return true;
}

bool universal(const Element& e, int tag) { return e.cls == V_ASN1_UNIVERSAL && e.tag == tag; }
bool contextual(const Element& e, int tag) { return e.cls == V_ASN1_CONTEXT_SPECIFIC && e.tag == tag; }

bool oidIs(const Element& e, const char* dotted) {
  OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(dotted, 1));
  return oid && universal(e, V_ASN1_OBJECT) && static_cast<size_t>(e.length) == OBJ_length(oid.get()) &&
         std::equal(e.content, e.content + e.length, OBJ_get0_data(oid.get()));
}

// The encrypted digest of one SignerInfo; nullopt when it is not one.
std::optional<Bytes> signerSignature(const Element& info) {
  if (!universal(info, V_ASN1_SEQUENCE)) return std::nullopt;
  const unsigned char* p = info.content;
  const unsigned char* end = p + info.length;
  Element version, id, digest, e;
  if (!next(p, end, version) || !universal(version, V_ASN1_INTEGER) || !next(p, end, id) ||
      !(universal(id, V_ASN1_SEQUENCE) || contextual(id, 0)) || !next(p, end, digest) ||
      !universal(digest, V_ASN1_SEQUENCE) || !next(p, end, e))
    return std::nullopt;
  if (contextual(e, 0) && !next(p, end, e)) return std::nullopt;  // authenticated attributes
  if (!universal(e, V_ASN1_SEQUENCE) || !next(p, end, e) || !universal(e, V_ASN1_OCTET_STRING) || e.length == 0)
    return std::nullopt;
  Bytes signature(e.content, e.content + e.length);
  Element rest;
  if (p < end && (!next(p, end, rest) || !contextual(rest, 1))) return std::nullopt;
  return p == end ? std::optional(signature) : std::nullopt;
}

// Whether the signer's bytes are `expected`, or the DER form of the SM2 r‖s `expected` is.
bool sameSignature(const Bytes& carried, const Bytes& expected) {
  if (carried == expected) return true;
  if (expected.size() != 64) return false;
  const unsigned char* p = carried.data();
  OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(carried.size())));
  if (!sig || p != carried.data() + carried.size()) return false;
  Bytes rs(64);
  return BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32) == 32 &&
         BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32) == 32 && rs == expected;
}

}  // namespace

bool MERQSuccessValues::isSignedData(std::string_view base64, const std::optional<Bytes>& signature) {
  const std::optional<Bytes> der = platform::base64Decode(base64);
  if (!der || der->empty()) return false;
  const unsigned char* p = der->data();
  const unsigned char* const end = p + der->size();
  // ContentInfo { signedData, [0] SignedData }, nothing after it.
  Element info, type, wrapped, data;
  if (!next(p, end, info) || p != end || !universal(info, V_ASN1_SEQUENCE)) return false;
  p = info.content;
  const unsigned char* infoEnd = p + info.length;
  if (!next(p, infoEnd, type) || !(oidIs(type, "1.2.840.113549.1.7.2") || oidIs(type, "1.2.156.10197.6.1.4.2.2")) ||
      !next(p, infoEnd, wrapped) || !contextual(wrapped, 0) || p != infoEnd)
    return false;
  p = wrapped.content;
  if (!next(p, wrapped.content + wrapped.length, data) || !universal(data, V_ASN1_SEQUENCE)) return false;
  // SignedData { version, digestAlgorithms, contentInfo, [0] certificates, [1] crls, signerInfos }
  p = data.content;
  const unsigned char* dataEnd = p + data.length;
  Element version, digests, content, e;
  if (!next(p, dataEnd, version) || !universal(version, V_ASN1_INTEGER) || !next(p, dataEnd, digests) ||
      !universal(digests, V_ASN1_SET) || !next(p, dataEnd, content) || !universal(content, V_ASN1_SEQUENCE) ||
      !next(p, dataEnd, e))
    return false;
  if (contextual(e, 0) && !next(p, dataEnd, e)) return false;
  if (contextual(e, 1) && !next(p, dataEnd, e)) return false;
  if (!universal(e, V_ASN1_SET) || p != dataEnd) return false;
  std::vector<Bytes> signatures;
  for (const unsigned char* s = e.content; s < e.content + e.length;) {
    Element signer;
    if (!next(s, e.content + e.length, signer)) return false;
    auto carried = signerSignature(signer);
    if (!carried) return false;
    signatures.push_back(std::move(*carried));
  }
  if (signatures.empty()) return false;
  return !signature || std::any_of(signatures.begin(), signatures.end(),
                                   [&](const Bytes& carried) { return sameSignature(carried, *signature); });
}

std::optional<std::string> MERQSuccessValues::identifierOf(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 256) return std::nullopt;
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return std::nullopt;
  return text;
}

}  // namespace mvs
