#include "rsa_keystore/CertReader.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "rsa_keystore/CStringUtils.h"
#include "rsa_keystore/cert_file_internal.h"
#include "platform/openssl_ptr.h"

namespace mvs {
namespace {

constexpr const char* kTrustIdOid = "1.2.86.21.1.3";
constexpr size_t kCertReaderBuffer = 1024;
constexpr size_t kMaxCertFile = 1u << 20;

// One name entry as "type" and "value" bytes, BMPString turned into UTF-8 where it converts.
void entryText(const X509_NAME_ENTRY* ne, std::string& type, std::string& value) {
  const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(ne);
  int nid = OBJ_obj2nid(obj);
  const char* sn = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
  if (sn) {
    type = sn;
  } else {
    char dotted[80];
    dotted[0] = '\0';
    OBJ_obj2txt(dotted, sizeof dotted, obj, 1);
    type = dotted;
  }
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(ne);
  const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
  int len = ASN1_STRING_length(data);
  value.assign(bytes ? bytes : "", bytes && len > 0 ? static_cast<size_t>(len) : 0);
  if (ASN1_STRING_type(data) == V_ASN1_BMPSTRING) {
    // BMPString is big-endian; glibc's plain "UCS-2" would read it in host order.
    char utf8[kCertReaderBuffer];
    unsigned long outLen = sizeof utf8;
    if (qzp::CStringUtils::code_convert("UCS-2BE", "UTF-8", value.data(), value.size(), utf8, &outLen) == 0)
      value.assign(utf8, outLen);
  }
}

// The one-line text, cut before the first entry that would pass `limit` characters.
std::string onelineText(const X509_NAME* name, size_t limit) {
  std::string text;
  std::string type, value;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    entryText(X509_NAME_get_entry(name, i), type, value);
    if (text.size() + 2 + type.size() + value.size() > limit) break;
    text += '/';
    text += type;
    text += '=';
    text += value;
  }
  return text;
}

int digits(const unsigned char* s, size_t len, size_t pos, size_t count) {
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    // Short or malformed times read missing digits as zero instead of running off the end.
    int d = (i < len && s[i] >= '0' && s[i] <= '9') ? s[i] - '0' : 0;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

CertReader::~CertReader() {
  delete[] subject_;
  delete[] issuer_;
  delete[] trustId_;
}

char* CertReader::oneline(const X509_NAME* name, char* buf, int size) {
  if (!buf) {
    std::string text = name ? onelineText(name, static_cast<size_t>(-1) / 2) : "NO X509_NAME";
    size_t capacity = text.size() + 1 < 200 ? 200 : text.size() + 1;
    char* out = static_cast<char*>(OPENSSL_zalloc(capacity));
    if (!out) return nullptr;
    std::memcpy(out, text.data(), text.size());
    return out;
  }
  if (size <= 0) return nullptr;
  std::string text = name ? onelineText(name, static_cast<size_t>(size) - 1) : "NO X509_NAME";
  size_t n = text.size() < static_cast<size_t>(size) - 1 ? text.size() : static_cast<size_t>(size) - 1;
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return buf;
}

bool CertReader::Load(const unsigned char* der, unsigned int len) {
  if (!der) return false;
  const unsigned char* p = der;
  OpenSslPtr<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(len)));
  if (!cert) return false;

  char buf[kCertReaderBuffer];
  char* subject = qzp::CStringUtils::CloneString(oneline(X509_get_subject_name(cert.get()), buf, sizeof buf));
  char* issuer = qzp::CStringUtils::CloneString(oneline(X509_get_issuer_name(cert.get()), buf, sizeof buf));
  char* trustId = nullptr;
  if (get_trust_id(X509_get0_extensions(cert.get()), buf, sizeof buf)) trustId = qzp::CStringUtils::CloneString(buf);

  // A second load replaces what the first one kept.
  delete[] subject_;
  delete[] issuer_;
  delete[] trustId_;
  subject_ = subject;
  issuer_ = issuer;
  trustId_ = trustId;
  validityStart_ = ASN1_GetTimeT(X509_get0_notBefore(cert.get()));
  validityEnd_ = ASN1_GetTimeT(X509_get0_notAfter(cert.get()));
  return true;
}

bool readCertFile(const char* path, std::vector<unsigned char>& bytes) {
  bytes.clear();
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  unsigned char chunk[4096];
  size_t n;
  while (bytes.size() <= kMaxCertFile && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  if (bytes.size() > kMaxCertFile) bytes.clear();
  return true;
}

bool CertReader::Load(const char* path) {
  std::vector<unsigned char> bytes;
  if (!path || !readCertFile(path, bytes) || bytes.empty()) return false;
  return Load(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

char* get_trust_id(const STACK_OF(X509_EXTENSION) * extensions, char* out, unsigned int size) {
  if (!extensions || !out || size == 0) return nullptr;
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    const X509_EXTENSION* ext = sk_X509_EXTENSION_value(extensions, i);
    char oid[128];
    oid[0] = '\0';
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext)), 0);
    if (std::strcmp(oid, kTrustIdOid) != 0) continue;

    std::memset(out, 0, size);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    const unsigned char* bytes = ASN1_STRING_get0_data(value);
    size_t len = static_cast<size_t>(ASN1_STRING_length(value));
    if (!bytes) return out;
    // The identifier comes bare or behind a two-byte string header.
    size_t start = (len > 18 && bytes[18] != 0) ? 2 : 0;
    size_t end = start;
    while (end < len && bytes[end] != 0) ++end;
    size_t n = end - start;
    if (n > size - 1) n = size - 1;
    std::memcpy(out, bytes + start, n);
    return out;
  }
  return nullptr;
}

int64_t ASN1_GetTimeT(const ASN1_TIME* time) {
  if (!time) return 0;
  const unsigned char* s = ASN1_STRING_get0_data(time);
  size_t len = static_cast<size_t>(ASN1_STRING_length(time));
  if (!s) return 0;
  struct tm t {};
  size_t pos;
  if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME) {
    t.tm_year = digits(s, len, 0, 4) - 1900;
    pos = 4;
  } else {
    int yy = digits(s, len, 0, 2);
    t.tm_year = yy < 70 ? 100 + yy : yy;
    pos = 2;
  }
  t.tm_mon = digits(s, len, pos, 2) - 1;
  t.tm_mday = digits(s, len, pos + 2, 2);
  t.tm_hour = digits(s, len, pos + 4, 2);
  t.tm_min = digits(s, len, pos + 6, 2);
  t.tm_sec = digits(s, len, pos + 8, 2);
  t.tm_isdst = 0;
  // Certificate times are UTC; reading them as local time would shift them by the device's zone.
  return static_cast<int64_t>(::timegm(&t));
}

}  // namespace mvs
