// An RSA key made by the key store and a certificate the loopback test service issued for it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "rsa_keystore/MERQSdk.h"
#include "testsupport/test_service/certificates.h"
#include "testsupport/test_service/test_service.h"

namespace mvs::test {

inline IssuedCertificate issueRsaKeyCertificate(TestService& service, const std::string& password,
                                                const std::string& certId) {
  testing::internal::CaptureStdout();  // the key store reports on stdout
  MERQSdk::createRSAKeyWithPassword(password, certId, true);
  testing::internal::GetCapturedStdout();
  auto pub = MERQSdk::publicKeyOfRSAKeyWithPassword(password, certId);
  EXPECT_TRUE(pub);
  PkeyPtr key = pub ? service::parsePkcs1RsaPublicKey(*pub) : nullptr;
  EXPECT_TRUE(key);
  return service.issueRsaCertificate("", key.get());
}

}  // namespace mvs::test
