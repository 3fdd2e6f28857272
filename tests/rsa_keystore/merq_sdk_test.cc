// Key store through MERQSdk: key files checked with the openssl tool (pkcs8, pkey, asn1parse,
// dgst, pkeyutl, smime), the overwrite and PIN-change rules, the atomic rewrite, refused PINs
// and identifiers, the failure table, and certificate information.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/paths.h"
#include "rsa_keystore/MERQSdk.h"
#include "platform/atomic_file_internal.h"
#include "test_certs.h"
#include "testsupport/library_output.h"
#include "testsupport/temp_dir.h"

namespace {

using mvs::Error;
using mvs::MERQSdk;
using namespace rsa_test;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr const char* kId = "1585699200000";
constexpr const char* kPin = "123456";
constexpr const char* kOtherPin = "654321";
// The key store's lines for a key saved, one not saved, and a key file left as it was.
constexpr const char* kSaved = "INFO rsa_keystore: Save key succeed.\nINFO rsa_keystore: initRSAKey finished\n";
constexpr const char* kNotSaved = "ERROR rsa_keystore: Save key failed.\nINFO rsa_keystore: initRSAKey finished\n";
constexpr const char* kKept = "INFO rsa_keystore: initRSAKey finished\n";

std::string keyFolder() { return mvs::platform::documentsDir() + "/MERQ_MC_Data"; }
std::string keyPath(const std::string& id = kId) { return keyFolder() + "/" + id + ".rsa"; }
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// What the key store says about the creation, as it logs it.
std::string create(const std::string& pin, const std::string& id, bool overwrite) {
  return mvs::test::loggedBy([&] { MERQSdk::createRSAKeyWithPassword(pin, id, overwrite); });
}

// Each test gets its own data root, so files never leak from one case to the next.
class KeyStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mvs::platform::setDataRoot(root.path())); }
  void TearDown() override { mvs::platform::setAtomicWriteHookForTesting(nullptr); }

  void makeKey(const std::string& pin = kPin, const std::string& id = kId) {
    ASSERT_EQ(create(pin, id, false), kSaved);
  }
  // The key's public half as OpenSSL reads it from the file.
  PkeyPtr publicKey(const std::string& pin = kPin) {
    auto der = MERQSdk::publicKeyOfRSAKeyWithPassword(pin, kId);
    if (!der) return nullptr;
    const unsigned char* p = der->data();
    return PkeyPtr(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size())));
  }
  std::string pubPem() {
    std::string path = tmp.file("pub.pem");
    EXPECT_TRUE(writePubPem(path, publicKey().get()));
    return path;
  }

  mvs::test::TempDir root{"mvs-keystore"};
  mvs::test::TempDir tmp;
};

TEST_F(KeyStore, CreatedKeyFileOpensWithOpenSSLAndShowsItsParameters) {
  EXPECT_FALSE(exists(keyFolder()));
  makeKey();
  struct stat st;
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(MERQSdk::isCheckFileExistWithCertID(kId));
  EXPECT_TRUE(MERQSdk::checkPin(kPin, kId));
  EXPECT_FALSE(MERQSdk::checkPin(kOtherPin, kId));

  CliResult pkcs8 = run("openssl pkcs8 -in " + keyPath() + " -passin pass:" + kPin);
  EXPECT_EQ(pkcs8.status, 0) << pkcs8.output;
  EXPECT_NE(pkcs8.output.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(run("openssl pkey -noout -in " + keyPath() + " -passin pass:" + kOtherPin).status, 0);

  // PBES2 / PBKDF2 with 2048 (0x800) iterations, no PRF (HMAC-SHA1), 3DES-CBC.
  CliResult asn1 = run("openssl asn1parse -in " + keyPath());
  ASSERT_EQ(asn1.status, 0) << asn1.output;
  for (const char* needle : {":PBES2", ":PBKDF2", ":0800", ":des-ede3-cbc"})
    EXPECT_NE(asn1.output.find(needle), std::string::npos) << needle << "\n" << asn1.output;
  EXPECT_EQ(asn1.output.find("hmacWith"), std::string::npos) << asn1.output;

  // The public key equals what OpenSSL derives from the file (PKCS#1 RSAPublicKey, 270 bytes).
  auto der = MERQSdk::publicKeyOfRSAKeyWithPassword(kPin, kId);
  ASSERT_TRUE(der);
  EXPECT_EQ(der->size(), 270u);
  ASSERT_EQ(run("openssl rsa -in " + keyPath() + " -passin pass:" + kPin + " -RSAPublicKey_out -outform DER -out " +
                tmp.file("pub.der"))
                .status,
            0);
  EXPECT_EQ(toString(*der), mvs::test::readFile(tmp.file("pub.der")));
  auto b64 = MERQSdk::base64PublicKeyOfRSAKeyWithPassword(kPin, kId);
  ASSERT_TRUE(b64);
  EXPECT_EQ(b64->size(), 366u);
  ASSERT_TRUE(mvs::test::writeFile(tmp.file("pub.b64"), *b64));
  ASSERT_EQ(run("openssl base64 -d -in " + tmp.file("pub.b64") + " -out " + tmp.file("pub2.der")).status, 0);
  EXPECT_EQ(mvs::test::readFile(tmp.file("pub2.der")), toString(*der));
}

TEST_F(KeyStore, OverwriteRules) {
  makeKey(kPin);
  const std::string first = mvs::test::readFile(keyPath());
  auto firstPub = MERQSdk::publicKeyOfRSAKeyWithPassword(kPin, kId);

  EXPECT_EQ(create(kOtherPin, kId, false), kKept);
  EXPECT_EQ(mvs::test::readFile(keyPath()), first);
  EXPECT_FALSE(MERQSdk::checkPin(kOtherPin, kId));

  EXPECT_EQ(create(kOtherPin, kId, true), kSaved);
  EXPECT_FALSE(MERQSdk::checkPin(kPin, kId));
  EXPECT_TRUE(MERQSdk::checkPin(kOtherPin, kId));
  EXPECT_NE(MERQSdk::publicKeyOfRSAKeyWithPassword(kOtherPin, kId), firstPub);

  // Without a file, overwrite NO still creates; a missing key folder is made either way.
  std::filesystem::remove_all(keyFolder());
  EXPECT_EQ(create(kPin, "7", false), kSaved);
  EXPECT_TRUE(MERQSdk::checkPin(kPin, "7"));
}

TEST_F(KeyStore, EmptyPinIsRefusedBeforeAnyWriteOrRead) {
  EXPECT_EQ(create("", kId, true), kNotSaved);
  EXPECT_TRUE(exists(keyFolder()));
  EXPECT_FALSE(exists(keyPath()));
  EXPECT_FALSE(MERQSdk::checkPin("", kId));

  makeKey();
  const std::string before = mvs::test::readFile(keyPath());
  EXPECT_EQ(create("", kId, true), kNotSaved);
  EXPECT_EQ(mvs::test::readFile(keyPath()), before);
  EXPECT_TRUE(MERQSdk::checkPin(kPin, kId));
  EXPECT_FALSE(MERQSdk::checkPin("", kId));
  EXPECT_FALSE(MERQSdk::checkPin(std::string("\0"
                                             "123456",
                                             7),
                                 kId));
  Error e;
  EXPECT_FALSE(MERQSdk::encryptWithPrivateKeyWithCertID(kId, toBytes("x"), "", &e));
  EXPECT_EQ(e.code, 121);
  e = {};
  EXPECT_FALSE(MERQSdk::changRSAKeyPassword(kPin, "", kId, &e));
  EXPECT_EQ(e.code, 500);
  EXPECT_EQ(e.message, "修改失败");
  EXPECT_EQ(mvs::test::readFile(keyPath()), before);
}

TEST_F(KeyStore, OnlyPlainDecimalIdentifiersNameFiles) {
  makeKey(kPin, "12345678901234567890");  // 20 digits: the longest taken
  EXPECT_TRUE(MERQSdk::checkPin(kPin, "12345678901234567890"));
  makeKey(kPin, "0");
  // A valid key under a name the store never composes stays out of reach.
  std::filesystem::copy_file(keyPath("0"), keyFolder() + "/abc.rsa");

  for (const std::string& id : std::vector<std::string>{"", "abc", "../0", "0/../0", "1.5", "-1", " 1", "1 ", "+1",
                                                        "0x1", "123456789012345678901", std::string("0\0", 2)}) {
    EXPECT_EQ(create(kPin, id, true), kNotSaved) << id;
    EXPECT_FALSE(MERQSdk::isCheckFileExistWithCertID(id)) << id;
    EXPECT_FALSE(MERQSdk::checkPin(kPin, id)) << id;
    Error e;
    EXPECT_FALSE(MERQSdk::SHA1SignWithPassword(kPin, id, toBytes("x"), &e)) << id;
    EXPECT_EQ(e.code, 123) << id;
    MERQSdk::removeFileWithCertID(id);
  }
  EXPECT_TRUE(exists(keyFolder() + "/abc.rsa"));
  EXPECT_TRUE(exists(keyPath("0")));
  // Nothing was written outside the key folder.
  EXPECT_FALSE(exists(mvs::platform::documentsDir() + "/0.rsa"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keyFolder()), {}), 3);
}

TEST_F(KeyStore, CheckPinAndRemoveWithoutFile) {
  EXPECT_FALSE(MERQSdk::checkPin(kPin, kId));
  EXPECT_FALSE(MERQSdk::isCheckFileExistWithCertID(kId));
  EXPECT_FALSE(exists(keyFolder()));
  MERQSdk::removeFileWithCertID(kId);

  makeKey();
  MERQSdk::removeFileWithCertID(kId);
  EXPECT_FALSE(MERQSdk::isCheckFileExistWithCertID(kId));
  EXPECT_FALSE(MERQSdk::checkPin(kPin, kId));
}

// A key file damaged by storage or a restore reads as a wrong PIN, and nothing the key store does
// with it (a PIN check, signing, a PIN change, a creation without overwrite) deletes it or writes
// over it: what the bytes still hold stays for whoever can recover it.
TEST_F(KeyStore, DamagedKeyFileReadsAsAWrongPinAndIsNeverWrittenOver) {
  struct Row {
    const char* damage;
    std::function<std::string(const std::string& good)> content;
  };
  const std::vector<Row> rows = {
      {"cut short", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
      {"garbage in the middle",
       [](const std::string& good) {
         std::string s = good;
         s.replace(s.size() / 2, 16, "!!garbage bytes!");
         return s;
       }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"not a key", [](const std::string&) { return std::string("-----BEGIN CERTIFICATE-----\nAAAA\n"); }},
  };
  makeKey();
  const std::string good = mvs::test::readFile(keyPath());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.damage);
    const std::string damaged = row.content(good);
    ASSERT_TRUE(mvs::test::writeFile(keyPath(), damaged));
    EXPECT_TRUE(MERQSdk::isCheckFileExistWithCertID(kId));
    EXPECT_FALSE(MERQSdk::checkPin(kPin, kId));
    EXPECT_FALSE(MERQSdk::encryptWithPrivateKeyWithCertID(kId, mvs::Bytes{'h', 'a', 's', 'h'}, kPin));
    Error e;
    EXPECT_FALSE(MERQSdk::changRSAKeyPassword(kPin, kOtherPin, kId, &e));
    EXPECT_EQ(e.code, 121);
    EXPECT_EQ(create(kPin, kId, false), kKept);
    EXPECT_EQ(mvs::test::readFile(keyPath()), damaged);
  }
}

TEST_F(KeyStore, PinChange) {
  Error e;
  EXPECT_FALSE(MERQSdk::changRSAKeyPassword(kPin, kOtherPin, kId, &e));
  EXPECT_EQ(e.code, 103);
  EXPECT_EQ(e.message, "文件不存在");

  makeKey();
  auto pub = MERQSdk::publicKeyOfRSAKeyWithPassword(kPin, kId);
  const std::string before = mvs::test::readFile(keyPath());
  e = {};
  EXPECT_FALSE(MERQSdk::changRSAKeyPassword(kOtherPin, "111111", kId, &e));
  EXPECT_EQ(e.code, 121);
  EXPECT_EQ(e.message, "PIN码错误");
  EXPECT_EQ(mvs::test::readFile(keyPath()), before);

  EXPECT_TRUE(MERQSdk::changRSAKeyPassword(kPin, kOtherPin, kId, &e));
  EXPECT_TRUE(MERQSdk::checkPin(kOtherPin, kId));
  EXPECT_FALSE(MERQSdk::checkPin(kPin, kId));
  EXPECT_EQ(MERQSdk::publicKeyOfRSAKeyWithPassword(kOtherPin, kId), pub);
  struct stat st;
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(run("openssl pkey -noout -in " + keyPath() + " -passin pass:" + kOtherPin).status, 0);
}

TEST_F(KeyStore, PinChangeInterruptedAfterTheTemporaryFileKeepsTheOldKey) {
  makeKey();
  const std::string before = mvs::test::readFile(keyPath());
  std::string tempSeen;
  bool tempOpensWithNewPin = false;
  mvs::platform::setAtomicWriteHookForTesting([&](const std::string& temp) {
    tempSeen = temp;
    // The new file is complete at this point: OpenSSL opens it with the new PIN.
    tempOpensWithNewPin = run("openssl pkey -noout -in " + temp + " -passin pass:" + kOtherPin).status == 0;
    return false;  // stop before the rename, as a crash would
  });
  Error e;
  EXPECT_FALSE(MERQSdk::changRSAKeyPassword(kPin, kOtherPin, kId, &e));
  EXPECT_EQ(e.code, 500);
  EXPECT_EQ(e.message, "修改失败");
  EXPECT_TRUE(tempOpensWithNewPin);
  EXPECT_EQ(tempSeen.rfind(keyFolder() + "/", 0), 0u);
  EXPECT_EQ(mvs::test::readFile(keyPath()), before);
  EXPECT_TRUE(MERQSdk::checkPin(kPin, kId));
  EXPECT_FALSE(MERQSdk::checkPin(kOtherPin, kId));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keyFolder()), {}), 1);

  // Key creation with overwrite goes through the same writer.
  EXPECT_EQ(create(kOtherPin, kId, true), kNotSaved);
  EXPECT_TRUE(MERQSdk::checkPin(kPin, kId));
}

// A crash between writing the temporary and the rename leaves a full copy of the key beside
// the key file; it must not outlive the key, nor pile up.
TEST_F(KeyStore, TemporaryLeftByACrashedWriteGoesWithTheKey) {
  makeKey();
  const std::string leftover = keyPath() + ".tmp-Ab12Cd";
  auto plant = [&] {
    std::filesystem::copy_file(keyPath(), leftover, std::filesystem::copy_options::overwrite_existing);
  };
  auto filesInFolder = [&] { return std::distance(std::filesystem::directory_iterator(keyFolder()), {}); };

  plant();
  EXPECT_TRUE(MERQSdk::changRSAKeyPassword(kPin, kOtherPin, kId));
  EXPECT_FALSE(exists(leftover));
  EXPECT_EQ(filesInFolder(), 1);

  plant();
  EXPECT_EQ(create(kPin, kId, true), kSaved);
  EXPECT_FALSE(exists(leftover));

  plant();
  // Another identifier's temporaries are not this key's.
  const std::string neighbour = keyPath("15856992000001") + ".tmp-Ab12Cd";
  std::filesystem::copy_file(keyPath(), neighbour);
  MERQSdk::removeFileWithCertID(kId);
  EXPECT_FALSE(exists(keyPath()));
  EXPECT_FALSE(exists(leftover));
  EXPECT_TRUE(exists(neighbour));
  EXPECT_EQ(filesInFolder(), 1);
}

TEST_F(KeyStore, FailureTable) {
  makeKey();
  const Bytes data = toBytes("data");
  using Op = std::function<bool(const std::string& id, const std::string& pin, Error*)>;
  struct Row {
    const char* name;
    Op op;
    long missingCode;
    const char* missingMessage;
    long pinCode;
    const char* pinMessage;
  } rows[] = {
      {"publicKey", [](auto& id, auto& pin, Error* e) { return !!MERQSdk::publicKeyOfRSAKeyWithPassword(pin, id, e); },
       500, "获取公钥失败", 121, "PIN错误"},
      {"base64PublicKey",
       [](auto& id, auto& pin, Error* e) { return !!MERQSdk::base64PublicKeyOfRSAKeyWithPassword(pin, id, e); }, 500,
       "获取公钥失败", 121, "PIN错误"},
      {"SHA1Sign", [&](auto& id, auto& pin, Error* e) { return !!MERQSdk::SHA1SignWithPassword(pin, id, data, e); },
       123, "签名失败", 121, "PIN码错误"},
      {"verifySHA1",
       [&](auto& id, auto& pin, Error* e) { return MERQSdk::verifySHA1WithPassword(pin, id, data, data, e); }, 500,
       "验签失败", 121, "PIN码错误"},
      {"changePin", [](auto& id, auto& pin, Error* e) { return MERQSdk::changRSAKeyPassword(pin, "999999", id, e); },
       103, "文件不存在", 121, "PIN码错误"},
      {"sign",
       [&](auto& id, auto& pin, Error* e) { return !!MERQSdk::encryptWithPrivateKeyWithCertID(id, data, pin, e); }, 126,
       "证书加密失败", 121, "PIN码错误"},
      {"encrypt", [&](auto& id, auto& pin, Error* e) { return !!MERQSdk::encryptData(data, id, pin, e); }, 126,
       "证书加密失败", 121, "PIN码错误"},
      {"decrypt", [&](auto& id, auto& pin, Error* e) { return !!MERQSdk::decryptData(data, id, pin, e); }, 127,
       "证书解密失败", 121, "PIN码错误"},
      {"publicDecrypt",
       [&](auto& id, auto& pin, Error* e) { return !!MERQSdk::decryptWithPublicKeyWithCertID(id, pin, data, e); }, 129,
       "公钥解密失败", 129, "公钥解密失败"},
      {"pkcs7", [&](auto& id, auto& pin, Error* e) { return !!MERQSdk::PKCS7SignData(data, data, id, pin, e); }, 127,
       "PKCS7签名失败", 121, "PIN码错误"},
  };
  for (const auto& r : rows) {
    Error e;
    EXPECT_FALSE(r.op("42", kPin, &e)) << r.name;
    EXPECT_EQ(e.code, r.missingCode) << r.name;
    EXPECT_EQ(e.message, r.missingMessage) << r.name;
    e = {};
    EXPECT_FALSE(r.op(kId, kOtherPin, &e)) << r.name;
    EXPECT_EQ(e.code, r.pinCode) << r.name;
    EXPECT_EQ(e.message, r.pinMessage) << r.name;
    EXPECT_FALSE(r.op(kId, kOtherPin, nullptr)) << r.name;  // no error object is fine
  }
}

TEST_F(KeyStore, SignaturesVerifyWithOpenSSL) {
  makeKey();
  const Bytes hash = toBytes(std::string("\x9f\x86\xd0\x81\x88\x4c\x7d\x65\x9a\x2f\xea\xa0\xc5\x5a\xd0\x15", 16));
  mvs::LogCapture log;
  auto sig = MERQSdk::encryptWithPrivateKeyWithCertID(kId, hash, kPin);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(log.contains("isLoadKeyFile:1"));
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_EQ(MERQSdk::encryptWithPrivateKeyWithCertID(kId, hash, kPin), sig);
  EXPECT_FALSE(MERQSdk::encryptWithPrivateKeyWithCertID(kId, hash, kOtherPin));
  EXPECT_TRUE(log.contains("isLoadKeyFile:0"));
  EXPECT_FALSE(log.contains(kPin));

  const std::string pub = pubPem();
  ASSERT_TRUE(writeBytes(tmp.file("data"), hash));
  ASSERT_TRUE(writeBytes(tmp.file("sig256"), *sig));
  CliResult v =
      run("openssl dgst -sha256 -verify " + pub + " -signature " + tmp.file("sig256") + " " + tmp.file("data"));
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_NE(v.output.find("Verified OK"), std::string::npos);

  auto sig1 = MERQSdk::SHA1SignWithPassword(kPin, kId, hash);
  ASSERT_TRUE(sig1);
  ASSERT_TRUE(writeBytes(tmp.file("sig1"), *sig1));
  v = run("openssl dgst -sha1 -verify " + pub + " -signature " + tmp.file("sig1") + " " + tmp.file("data"));
  EXPECT_EQ(v.status, 0) << v.output;
  Error e{1, "untouched"};
  EXPECT_TRUE(MERQSdk::verifySHA1WithPassword(kPin, kId, hash, *sig1, &e));
  Bytes bad = *sig1;
  bad[0] ^= 0x80;
  EXPECT_FALSE(MERQSdk::verifySHA1WithPassword(kPin, kId, hash, bad, &e));
  EXPECT_EQ(e.code, 1);  // a signature that does not verify sets no error

  // Signing with the unencrypted DER RSAPrivateKey that OpenSSL extracts gives the same bytes.
  ASSERT_EQ(run("openssl rsa -in " + keyPath() + " -passin pass:" + kPin + " -traditional -outform DER -out " +
                tmp.file("key.der"))
                .status,
            0);
  Bytes keyDer = toBytes(mvs::test::readFile(tmp.file("key.der")));
  EXPECT_EQ(MERQSdk::encryptWithPrivateKeyWithData(keyDer, hash, "ignored"), sig);
  CaptureStdout();
  EXPECT_FALSE(MERQSdk::encryptWithPrivateKeyWithData(toBytes("junk"), hash, "", &e));
  GetCapturedStdout();
  EXPECT_EQ(e.code, 1);

  // The raw public operation exposes the PKCS#1 v1.5 block: 00 01 FF.. 00 DigestInfo(SHA-256).
  auto block = MERQSdk::decryptWithPublicKeyWithCertID(kId, kPin, *sig);
  ASSERT_TRUE(block);
  ASSERT_EQ(block->size(), 256u);
  unsigned char digest[32];
  SHA256(hash.data(), hash.size(), digest);
  EXPECT_EQ((*block)[0], 0x00);
  EXPECT_EQ((*block)[1], 0x01);
  EXPECT_EQ(Bytes(block->end() - 32, block->end()), Bytes(digest, digest + 32));
  EXPECT_EQ((*block)[256 - 32 - 19 - 1], 0x00);

  // The same through a one-line Base64 SubjectPublicKeyInfo.
  CliResult spki = run("openssl pkey -pubin -in " + pub + " -outform DER | openssl base64 -A");
  ASSERT_EQ(spki.status, 0);
  EXPECT_EQ(MERQSdk::decryptWithPublicKey(spki.output, *sig), block);
  e = {};
  EXPECT_FALSE(MERQSdk::decryptWithPublicKey("not a key", *sig, &e));
  EXPECT_EQ(e.code, 129);
  e = {};
  EXPECT_FALSE(MERQSdk::decryptWithPublicKeyWithCertID(kId, kPin, Bytes(257, 1), &e));
  EXPECT_EQ(e.code, 129);
}

TEST_F(KeyStore, OaepRoundTripsWithOpenSSL) {
  makeKey();
  const Bytes plain(214, 0x5a);
  auto ct = MERQSdk::encryptData(plain, kId, kPin);
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), 256u);
  ASSERT_TRUE(writeBytes(tmp.file("ct"), *ct));
  CliResult dec = run("openssl pkeyutl -decrypt -inkey " + keyPath() + " -passin pass:" + kPin +
                      " -pkeyopt rsa_padding_mode:oaep -in " + tmp.file("ct") + " -out " + tmp.file("pt"));
  EXPECT_EQ(dec.status, 0) << dec.output;
  EXPECT_EQ(mvs::test::readFile(tmp.file("pt")), toString(plain));

  ASSERT_TRUE(writeBytes(tmp.file("msg"), toBytes("hello OAEP")));
  CliResult enc = run("openssl pkeyutl -encrypt -pubin -inkey " + pubPem() + " -pkeyopt rsa_padding_mode:oaep -in " +
                      tmp.file("msg") + " -out " + tmp.file("ct2"));
  ASSERT_EQ(enc.status, 0) << enc.output;
  EXPECT_EQ(MERQSdk::decryptData(toBytes(mvs::test::readFile(tmp.file("ct2"))), kId, kPin), toBytes("hello OAEP"));

  Error e;
  EXPECT_FALSE(MERQSdk::encryptData(Bytes(215, 1), kId, kPin, &e));
  EXPECT_EQ(e.code, 126);
  for (const Bytes& bad : {Bytes(257, 1), Bytes(256, 1)}) {
    e = {};
    EXPECT_FALSE(MERQSdk::decryptData(bad, kId, kPin, &e));
    EXPECT_EQ(e.code, 127);
    EXPECT_EQ(e.message, "证书解密失败");
  }
}

TEST_F(KeyStore, Pkcs7SignedDataVerifiesWithOpenSSL) {
  makeKey();
  PkeyPtr pub = publicKey();
  ASSERT_TRUE(pub);
  // The signer certificate carries the stored key's public half, issued by a test CA.
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 99);
  addAttrs(X509_get_subject_name(cert.get()), {{"CN", "Signer"}});
  addAttrs(X509_get_issuer_name(cert.get()), {{"CN", "Test CA"}});
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), pub.get());
  X509_sign(cert.get(), sharedKey(), EVP_sha256());

  const Bytes data = toBytes(std::string(2000, 'd'));
  auto p7 = MERQSdk::PKCS7SignData(data, der(cert.get()), kId, kPin);
  ASSERT_TRUE(p7);
  EXPECT_TRUE(MERQSdk::verifyPKCS7SignedData(*p7));
  ASSERT_TRUE(writeBytes(tmp.file("p7"), *p7));
  CliResult cms = run("openssl cms -verify -noverify -inform DER -in " + tmp.file("p7") + " -out " + tmp.file("out"));
  EXPECT_EQ(cms.status, 0) << cms.output;
  EXPECT_EQ(mvs::test::readFile(tmp.file("out")), toString(data));

  Error e;
  EXPECT_FALSE(MERQSdk::PKCS7SignData(data, toBytes("not a cert"), kId, kPin, &e));
  EXPECT_EQ(e.code, 127);
  EXPECT_EQ(e.message, "PKCS7签名失败");
  CaptureStdout();
  EXPECT_FALSE(MERQSdk::verifyPKCS7SignedData(toBytes("junk")));
  GetCapturedStdout();
}

TEST_F(KeyStore, CertificateInformation) {
  CertSpec spec;
  spec.subject = {{"C", "CN"}, {"OU", "first"}, {"OU", "second"}, {"O", "a=b"}, {"CN", "\xe5\xbc\xa0\xe4\xb8\x89"}};
  spec.notBefore = "200401000000Z";
  spec.notAfter = "20500101000000Z";
  spec.extra = [](X509* x) { addExtension(x, "1.2.86.21.1.3", std::string("\x13\x12") + "110101199001011234"); };
  Bytes certDer = makeCertDer(sharedKey(), spec);

  mvs::LogCapture log;
  auto info = MERQSdk::certInfoData(certDer);
  ASSERT_TRUE(info);
  const std::map<std::string, std::string> subject = {
      {"C", "CN"}, {"OU", "second"}, {"O", "a"}, {"CN", "\xe5\xbc\xa0\xe4\xb8\x89"}};
  EXPECT_EQ(info->kSubject, subject);
  const std::map<std::string, std::string> issuer = {{"C", "CN"}, {"O", "Example CA"}, {"CN", "Example Root"}};
  EXPECT_EQ(info->kIssuer, issuer);
  EXPECT_EQ(info->kTrustId, std::optional<std::string>("110101199001011234"));
  using std::chrono::seconds;
  EXPECT_EQ(info->kValidityStart.time_since_epoch(), seconds(1585699200));
  EXPECT_EQ(info->kValidityEnd.time_since_epoch(), seconds(2524608000));
  // Names are personal data: logged at debug level only.
  bool sawName = false;
  for (const auto& line : log.lines()) {
    if (line.message.find("Example Root") != std::string::npos || line.message.find("second") != std::string::npos) {
      sawName = true;
      EXPECT_EQ(line.level, mvs::LogLevel::Debug) << line.message;
    }
  }
  EXPECT_TRUE(sawName);

  // The text form takes the same bytes.
  EXPECT_EQ(MERQSdk::certInfo(toString(certDer))->kSubject, subject);

  CertSpec plain;
  plain.subject = {{"CN", "x"}, {"O", "\xe9", V_ASN1_T61STRING}};  // not UTF-8: no subject entries
  auto noTrust = MERQSdk::certInfoData(makeCertDer(sharedKey(), plain));
  ASSERT_TRUE(noTrust);
  EXPECT_FALSE(noTrust->kTrustId);
  EXPECT_TRUE(noTrust->kSubject.empty());
  EXPECT_EQ(noTrust->kIssuer, issuer);

  for (const Bytes& bad :
       {Bytes{}, toBytes("-----BEGIN CERTIFICATE-----"), Bytes(certDer.begin(), certDer.end() - 1)}) {
    Error e;
    EXPECT_FALSE(MERQSdk::certInfoData(bad, &e));
    EXPECT_EQ(e.code, 111);
    EXPECT_EQ(e.message, "证书解析失败");
  }
}

}  // namespace
