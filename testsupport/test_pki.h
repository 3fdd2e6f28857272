// A throw-away PKI for loopback TLS tests: a CA made in memory and server certificates it
// issues for 127.0.0.1 and localhost.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "platform/openssl_ptr.h"

namespace mvs::test {

using X509Ptr = OpenSslPtr<X509, X509_free>;
using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;

// Adds an X.509 v3 extension given in OpenSSL's configuration form ("critical,CA:TRUE");
// throws when OpenSSL refuses the value.
void addExtension(X509* cert, X509* issuer, int nid, const char* value);

// An unsigned v3 certificate for key: a random serial, subject CN = commonName, valid from an
// hour ago for validSeconds. The caller sets the issuer, adds extensions and signs.
X509Ptr newCertificate(const std::string& commonName, EVP_PKEY* key, long validSeconds = 24 * 3600);

struct TestIdentity {
  X509Ptr cert;
  PkeyPtr key;
  std::string certPem() const;
};

class TestCa {
 public:
  // A self-signed CA with an EC P-256 key, valid from an hour ago for a day.
  explicit TestCa(const std::string& commonName);

  // A server certificate for the given subject alternative names (OpenSSL's "IP:…,DNS:…" form),
  // signed by this CA.
  TestIdentity issueServer(const std::string& altNames = "IP:127.0.0.1,DNS:localhost") const;

  const TestIdentity& identity() const { return ca_; }
  std::string certPem() const { return ca_.certPem(); }
  // Writes the CA certificate as PEM (a trust file for clients). True on success.
  bool writeCertPem(const std::string& path) const;

 private:
  TestIdentity ca_;
};

}  // namespace mvs::test
