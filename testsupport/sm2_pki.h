// A throw-away SM2 PKI made in memory with OpenSSL: CAs, user certificates with any validity
// period, revocation lists, and OpenSSL's own SM2 signing and checking. Every signature is SM2
// with SM3 and the distinguishing identifier "1234567812345678", as `openssl ... -sigopt
// distid:1234567812345678` makes them.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/test_pki.h"

namespace mvs::test {

using Der = std::vector<uint8_t>;

inline constexpr char kSm2DistId[] = "1234567812345678";

struct Sm2Identity {
  X509Ptr cert;
  PkeyPtr key;
  Der der() const;
  // The public key as the module's 64-byte x || y blob.
  Der pub64() const;
};

class Sm2Ca {
 public:
  // A self-signed CA, valid from an hour ago for thirty days.
  explicit Sm2Ca(const std::string& commonName);
  // A self-signed CA valid from notBefore to notAfter (seconds since the epoch).
  Sm2Ca(const std::string& commonName, time_t notBefore, time_t notAfter);

  // A CA certificate for a new key, issued by this CA (for three-level chains).
  Sm2Ca issueCa(const std::string& commonName) const;
  // The same with a chosen validity period.
  Sm2Ca issueCa(const std::string& commonName, time_t notBefore, time_t notAfter) const;

  // A user certificate valid from notBefore to notAfter (seconds since the epoch). serial 0
  // picks a random one.
  Sm2Identity issue(const std::string& commonName, time_t notBefore, time_t notAfter, uint64_t serial = 0) const;
  // Valid from an hour ago for a day.
  Sm2Identity issueUser(const std::string& commonName = "Test User") const;
  // A user certificate for a public key made elsewhere (64 bytes x || y), valid from an hour ago
  // for a year; the identity holds only that public key. Empty cert for a point off the curve.
  Sm2Identity issueForPublicKey(const std::string& commonName, const Der& pub64) const;
  // A user certificate grown by a comment extension of commentBytes characters, for the
  // size limits of the readers.
  Sm2Identity issuePadded(const std::string& commonName, size_t commentBytes) const;

  // A revocation list naming these serials, signed by this CA. nextUpdate 0 leaves it out.
  Der crl(const std::vector<const X509*>& revoked, time_t lastUpdate, time_t nextUpdate) const;

  const Sm2Identity& identity() const { return ca_; }
  Der der() const { return ca_.der(); }

 private:
  Sm2Ca() = default;
  Sm2Identity ca_;
};

Der derOf(const X509* cert);

// An SM2 public key from 64 bytes x || y; null when the point is not on the curve.
PkeyPtr sm2PublicKey(const Der& pub64);

// OpenSSL's SM2 signature over msg (SM3 with Z), as r || s (64 bytes).
Der sm2Sign(EVP_PKEY* key, const Der& msg);
// OpenSSL's SM2 check of r || s over msg.
bool sm2Verify(EVP_PKEY* key, const Der& msg, const uint8_t* rs64);
// r || s to DER and back.
Der rsToDer(const uint8_t* rs64);
Der derToRs(const Der& der);

// OpenSSL's check that issuer signed cert, with the distinguishing identifier (what `openssl
// verify -vfyopt distid:1234567812345678` does for one link).
bool opensslVerifiesCert(const X509* cert, EVP_PKEY* issuer);
// The same for a revocation list (DER).
bool opensslVerifiesCrl(const Der& crl, EVP_PKEY* issuer);

}  // namespace mvs::test
