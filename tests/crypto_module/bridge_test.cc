// MV_guomiSDK against independent truth: the two-party service simulator (OpenSSL on the
// service's side), OpenSSL's SM2 verification of the finished signatures, OpenSSL's Base64
// encoder, signatures made by OpenSSL for the signed-data builds, and a segment derivation
// written out here with OpenSSL's SM3 and EC arithmetic.

#include "crypto_module/MV_guomiSDK.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <type_traits>
#include <vector>

#include "crypto_module/bridge_codec_internal.h"
#include "crypto_module/merq_cm.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "sm2_test_util.h"
#include "testsupport/sm2_pki.h"
#include "testsupport/sm2_service_simulator.h"

namespace {

using mvs::MV_guomiSDK;
using mvs::Sign_B1;
using mvs::test::Sm2ServiceSimulator;
using namespace sm2test;

// The record holds k3: it must never be copied about.
static_assert(!std::is_copy_constructible_v<Sign_B1> && !std::is_copy_assignable_v<Sign_B1>);
// Handing the record on is therefore done by moving it, and a move may not throw halfway through
// its texts.
static_assert(std::is_nothrow_move_constructible_v<Sign_B1>);

// OpenSSL's Base64, one line.
std::string b64(const Bytes& b) {
  // Four characters per started group of three bytes, and one more for the NUL that
  // EVP_EncodeBlock writes. For 32 bytes that is 4 * 11 + 1 = 45, and the returned 44 then cuts
  // the NUL off.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}
// OpenSSL's Base64 with its 64-character lines.
std::string b64Lines(const Bytes& b) {
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  // Each 48 bytes become 64 characters and a newline, so twice the size plus 80 is ample: 130
  // bytes need 179 characters and get 340.
  std::string out(b.size() * 2 + 80, '\0');
  int n = 0, total = 0;
  EVP_EncodeInit(ctx);
  EVP_EncodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, b.data(), static_cast<int>(b.size()));
  total = n;
  // Writes the last, incomplete line behind what EVP_EncodeUpdate produced. It overwrites n, which
  // is why the first count was saved in total.
  EVP_EncodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &n);
  EVP_ENCODE_CTX_free(ctx);
  out.resize(static_cast<size_t>(total + n));
  return out;
}
// An absent result becomes empty bytes, the same answer decodeBase64 gives for a text it refuses.
// A size or content check by the caller therefore catches both.
Bytes unb64(const std::optional<std::string>& s) { return s ? mvs::bridge::decodeBase64(*s) : Bytes{}; }

const std::string kAppId = "tarnquill";
const std::string kKeyId = "key-4d1c9e";
const std::string kPinDigits = "739164";
// Eight bytes in all. The digits have a name of their own so that the log search can look for them
// without the prefix.
const std::string kPin = "00" + kPinDigits;

// d1 = SM3(SM3(appID || mobileID || keyID || pin) || 00000001), written out independently.
Bytes segmentScalar(const std::string& pin, const std::string& keyID, const std::string& appID,
                    const std::string& mobileID) {
  // The four texts are joined without separators, so their order is part of the derivation and
  // must match the module's.
  Bytes seed = sm3(textBytes(appID + mobileID + keyID + pin));
  // The appended 1 is a block counter in four bytes, highest byte first. One SM3 output is the 32
  // bytes a scalar needs.
  return sm3(cat(seed, {0, 0, 0, 1}));
}

class BridgeTest : public ::testing::Test {
 protected:
  // Initialising both before and after a case means one that shuts the module down cannot leave it
  // stopped for the next.
  void SetUp() override { MV_guomiSDK::initGuomiSDK(); }
  void TearDown() override { MV_guomiSDK::initGuomiSDK(); }

  // Enrols the client's segment for kPin with the simulator.
  Sm2ServiceSimulator::Certificate enrol(const std::string& pin = kPin) {
    // What goes to the service is the public point of the segment; the PIN and the scalar stay on
    // the client's side.
    auto seg = MV_guomiSDK::GenSM2PrivateKeySegment(pin, kKeyId, kAppId, kAppId);
    EXPECT_TRUE(seg);
    auto cert = sim.enrol(unb64(seg));
    EXPECT_TRUE(cert);
    // A function that returns a value cannot use ASSERT, so a failed enrolment is recorded above
    // and an empty certificate is returned. Later steps then fail on it instead of reading an
    // empty optional.
    return cert ? *cert : Sm2ServiceSimulator::Certificate{};
  }

  // The whole two-party signature of message through the bridge; empty when any step fails.
  std::optional<std::string> sign(const std::string& uuid, const Bytes& message, const std::string& pin = kPin) {
    // The order is fixed, as each step consumes the one before: the digest, the service's two
    // points, the client's half B1, the service's answer to it, and the client's B2 that completes
    // the signature.
    auto e = sim.messageDigest(uuid, message);
    auto a1 = e ? sim.calculateA1(uuid, *e) : std::nullopt;
    if (!a1) return std::nullopt;
    auto b1 = MV_guomiSDK::SM2Sign_B1(pin, kKeyId, kAppId, kAppId, b64(a1->e), b64(a1->r1), b64(a1->r2));
    if (!b1) return std::nullopt;
    // signNo ties this request to the points handed out for B1. Only rAlpha and its proof DS1 go
    // to the service.
    auto a2 = sim.calculateA2(uuid, a1->signNo, unb64(b1->strRAlpha), unb64(b1->strDS1));
    if (!a2) return std::nullopt;
    // k3 and r travel from B1 to B2 through the caller and must belong to the same round as s1 and
    // s2. Here the key id comes before the PIN, the reverse of SM2Sign_B1.
    return MV_guomiSDK::SM2Sign_B2(kKeyId, pin, kAppId, kAppId, b1->strK3, b64(a2->s1), b64(a2->s2), b1->strR);
  }

  // googletest builds a new fixture for each case, so enrolments and open signatures do not carry
  // over.
  Sm2ServiceSimulator sim;
};

// ---- Base64 and UTF-8 ----

TEST(BridgeBase64, DecoderRules) {
  // The decoder has no separate error sign: empty bytes are the refusal. Empty or blank text thus
  // counts as refused, and callers cannot tell the two apart.
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // nullopt: decodes to nothing
  };
  const std::vector<Case> cases = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QUJDREVG", "ABCDEF"},
      // white space anywhere is skipped
      {"QU\nJD", "ABC"},
      {" QUJD\r\n", "ABC"},
      {"Q U\tJ\vD\f", "ABC"},
      // padding is required
      {"QUI", std::nullopt},
      {"QQ=", std::nullopt},
      {"QQ", std::nullopt},
      {"QUJDR", std::nullopt},
      // "=" only at a group's end, at most two
      {"Q===", std::nullopt},
      {"=QUJ", std::nullopt},
      {"QQ=A", std::nullopt},
      // padding ends the text: nothing may follow it but white space
      {"QQ==QUJD", std::nullopt},
      {"QUI=QUI=", std::nullopt},
      {"QUI=QUJD", std::nullopt},
      {"QQ==QU*D", std::nullopt},
      {"QQ==\n", "A"},
      {"QUJDQQ==", "ABCA"},
      // a character outside the standard alphabet anywhere gives nothing
      {"QUJ*", std::nullopt},
      {"QUJD*", std::nullopt},
      {"QUJD-_-_", std::nullopt},
      {std::string("QUJD\0QUJD", 9), std::nullopt},
      {"QUJD\xC3\xA9", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is taken as a whole: a bad character near its end also discards the groups decoded
    // before it, so "QUJD*" does not give "ABC".
    Bytes got = mvs::bridge::decodeBase64(c.text);
    if (c.bytes) {
      EXPECT_EQ(std::string(got.begin(), got.end()), *c.bytes);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST(BridgeBase64, RoundTripsOpenSslEncodingWithAndWithoutLineBreaks) {
  // The lengths meet each padding case and pass the line ends at 48 and 96 bytes, where OpenSSL
  // starts a new line of 64 characters.
  for (size_t n = 1; n <= 130; ++n) {
    SCOPED_TRACE(n);
    Bytes b = randomBytes(n);
    EXPECT_EQ(mvs::bridge::decodeBase64(b64(b)), b);
    EXPECT_EQ(mvs::bridge::decodeBase64(b64Lines(b)), b);
    // The platform's encoder is held to OpenSSL's one-line form as well, since the bridge's texts
    // are compared with both.
    EXPECT_EQ(mvs::platform::base64Encode(b.data(), b.size()), b64(b));
  }
}

TEST(BridgeUtf8, AcceptsWellFormedAndRefusesTheRest) {
  // The rows stand on both sides of each limit. F4 8F BF BF is U+10FFFF, the last code point; the
  // next sequence, F4 90 80 80, would be U+110000 and is refused.
  struct Case {
    std::string hex;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"616263", true},
      {"00", true},            // U+0000 is a character
      {"C3A9", true},          // é
      {"E4B8AD", true},        // 中
      {"EFBFBF", true},        // U+FFFF
      {"F09F9880", true},      // U+1F600
      {"F48FBFBF", true},      // U+10FFFF
      {"80", false},           // lone continuation byte
      {"C3", false},           // cut short
      {"E4B8", false},         // cut short
      {"C0AF", false},         // overlong "/"
      {"C1BF", false},         // overlong
      {"E08080", false},       // overlong
      {"F0808080", false},     // overlong
      {"EDA080", false},       // surrogate U+D800
      {"F4908080", false},     // above U+10FFFF
      {"F5808080", false},
      {"FF", false},
      {"C328", false},         // second byte not a continuation
      {"E4B828", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes b = fromHex(c.hex);
    // The empty row passes a size of zero, where data() may be null, and counts as well formed.
    EXPECT_EQ(mvs::bridge::isUtf8(b.data(), b.size()), c.ok);
  }
}

// ---- The module's life cycle ----

TEST_F(BridgeTest, AppIdIsFixedBeforeAndAfterInitialisation) {
  EXPECT_EQ(MV_guomiSDK::sm2CertAppId(), "tarnquill");
  MV_guomiSDK::unInitGuomiSDK();
  EXPECT_EQ(MV_guomiSDK::sm2CertAppId(), "tarnquill");
}

TEST_F(BridgeTest, EveryModuleCallFailsUntilInitialisedAgain) {
  // The certificate is made once and used on both sides of the shutdown.
  auto key = opensslKey();
  const std::string cert = b64(certificateDer(key.pkey.get()));
  const std::string e = b64(randomBytes(32)), r = b64(randomBytes(64));

  MV_guomiSDK::unInitGuomiSDK();
  EXPECT_FALSE(MV_guomiSDK::GenSM2PrivateKeySegment(kPin, kKeyId, kAppId, kAppId));
  EXPECT_FALSE(MV_guomiSDK::SM2Sign_B1(kPin, kKeyId, kAppId, kAppId, e, r, r));
  EXPECT_FALSE(MV_guomiSDK::SM2EncryptWithCert(cert, "text"));
  EXPECT_FALSE(MV_guomiSDK::calculateA());
  EXPECT_FALSE(MV_guomiSDK::randomNum(16));
  EXPECT_FALSE(MV_guomiSDK::moduleInfo());
  EXPECT_FALSE(MV_guomiSDK::checkM2(r, e, r, e));

  MV_guomiSDK::initGuomiSDK();
  // The same arguments failed above, so the module's state alone explains the difference.
  // Initialising again is enough to recover.
  EXPECT_TRUE(MV_guomiSDK::GenSM2PrivateKeySegment(kPin, kKeyId, kAppId, kAppId));
  EXPECT_TRUE(MV_guomiSDK::SM2EncryptWithCert(cert, "text"));
  auto info = MV_guomiSDK::moduleInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, "version=1.0&name=MERQ Crypto Module&manufacturer=Ardenwick CO.,LTD");
}

// ---- Key segment ----

TEST_F(BridgeTest, KeySegmentMatchesAnIndependentDerivation) {
  struct Case {
    std::string pin;
    bool ok;
  };
  // The PIN text must be 8 to 12 bytes long, prefix included; the rows test each limit and the
  // length just outside it.
  const std::vector<Case> cases = {
      {"0012345", false},        // 7 bytes
      {kPin, true},              // "00" and a six-digit PIN: 8 bytes
      {"00123456789A", true},    // 12 bytes
      {"00123456789AB", false},  // 13 bytes
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    // The mobile id differs from the app id only here. Elsewhere both are kAppId, and a swap of
    // those two arguments would go unnoticed.
    auto seg = MV_guomiSDK::GenSM2PrivateKeySegment(c.pin, kKeyId, kAppId, "mobile-7");
    ASSERT_EQ(seg.has_value(), c.ok);
    if (!c.ok) continue;
    // The selector's order (pin first) differs from the module's (keyID first): a swap would
    // derive another point.
    EXPECT_EQ(toHex(unb64(seg)), toHex(opensslMulG(segmentScalar(c.pin, kKeyId, kAppId, "mobile-7"))));
    // Nothing random enters the derivation. It has to be repeatable, because the segment is
    // derived again from the PIN for each operation.
    EXPECT_EQ(seg, MV_guomiSDK::GenSM2PrivateKeySegment(c.pin, kKeyId, kAppId, "mobile-7"));
  }
  // An empty key id is refused even when the PIN is good.
  EXPECT_FALSE(MV_guomiSDK::GenSM2PrivateKeySegment(kPin, "", kAppId, kAppId));
}

// ---- Two-party signing ----

TEST_F(BridgeTest, TwoPartySignatureVerifiesWithOpenSsl) {
  auto cert = enrol();
  // Verification needs only the public key issued at enrolment, so no private part is given.
  PkeyPtr pub = keyFromBlobs(nullptr, cert.publicKey);
  // The texts cover an empty message and one that spans many hash blocks.
  for (const std::string& text : {std::string("hello"), std::string(""), std::string(5000, 'x')}) {
    SCOPED_TRACE(text.size());
    const Bytes message = textBytes(text);
    auto sig = sign(cert.uuid, message);
    ASSERT_TRUE(sig);
    const Bytes rs = unb64(sig);
    // r and s of 32 bytes each. The verifier is given a bare pointer, so a wrong length has to
    // stop the test here.
    ASSERT_EQ(rs.size(), 64u);
    EXPECT_TRUE(opensslVerifyMessage(pub.get(), message, rs.data()));
    // A changed message must fail, or a verifier that accepts everything would pass the check
    // above.
    EXPECT_FALSE(opensslVerifyMessage(pub.get(), textBytes(text + "!"), rs.data()));
  }
}

TEST_F(BridgeTest, StepB1RecordHasTheFixedWidths) {
  auto cert = enrol();
  // The steps sign e as given and never see a message, so 32 random bytes can serve as the digest.
  auto a1 = sim.calculateA1(cert.uuid, randomBytes(32));
  ASSERT_TRUE(a1);
  auto b1 = MV_guomiSDK::SM2Sign_B1(kPin, kKeyId, kAppId, kAppId, b64(a1->e), b64(a1->r1), b64(a1->r2));
  ASSERT_TRUE(b1);
  // Numbers below the curve order may have leading zero bytes. They must be padded to 32, since
  // the other side reads fields of fixed width.
  EXPECT_EQ(unb64(b1->strK3).size(), 32u);
  EXPECT_EQ(unb64(b1->strK4).size(), 32u);
  EXPECT_EQ(unb64(b1->strR).size(), 32u);
  EXPECT_EQ(unb64(b1->strRAlpha).size(), 32u);
  EXPECT_EQ(unb64(b1->strDS1).size(), 64u);
  EXPECT_NE(b1->strK3, b1->strK4);
  // DS1 proves the segment: a signature of rAlpha taken as e under P1.
  auto p1 = unb64(MV_guomiSDK::GenSM2PrivateKeySegment(kPin, kKeyId, kAppId, kAppId));
  EXPECT_TRUE(Sm2ServiceSimulator::verifyRaw(p1, unb64(b1->strRAlpha), unb64(b1->strDS1)));

  // Moves the texts into a second record; b1 is not read after this.
  Sign_B1 moved = std::move(*b1);
  // Shows that there was something to clear before wipe runs, as the emptiness check would
  // otherwise prove nothing.
  EXPECT_FALSE(moved.strK3.empty());
  moved.wipe();
  EXPECT_TRUE(moved.strK3.empty() && moved.strK4.empty() && moved.strR.empty() && moved.strRAlpha.empty() &&
              moved.strDS1.empty());
}

TEST_F(BridgeTest, SigningStepsRefuseMalformedArguments) {
  auto cert = enrol();
  auto a1 = sim.calculateA1(cert.uuid, randomBytes(32));
  ASSERT_TRUE(a1);
  const std::string e = b64(a1->e), r1 = b64(a1->r1), r2 = b64(a1->r2);
  // 32 bytes encode to 44 characters with a single '=' at the end, and the row without the final
  // '=' depends on that.
  ASSERT_EQ(e.back(), '=');

  struct B1Case {
    const char* what;
    std::string pin, hash, R1, R2;
    bool ok;
  };
  std::string eLines = e;
  eLines.insert(10, "\r\n");
  // Each refused row spoils one argument of the valid row, so the reason for the refusal is known.
  // Points are the two coordinates alone, so a leading 0x04 makes 65 bytes and is too long. 64
  // bytes of 0x01 have the right length but do not lie on the curve.
  const std::vector<B1Case> b1Cases = {
      {"valid", kPin, e, r1, r2, true},
      {"line breaks inside e", kPin, eLines, r1, r2, true},
      {"e of 31 bytes", kPin, b64(Bytes(a1->e.begin(), a1->e.end() - 1)), r1, r2, false},
      {"e of 33 bytes", kPin, b64(cat(a1->e, {1})), r1, r2, false},
      {"e with a '*'", kPin, "*" + e.substr(1), r1, r2, false},
      {"e without its final '='", kPin, e.substr(0, e.size() - 1), r1, r2, false},
      {"R1 with the form byte (65 bytes)", kPin, e, b64(cat({0x04}, a1->r1)), r2, false},
      {"R2 missing", kPin, e, r1, "", false},
      {"R1 not a point", kPin, e, b64(Bytes(64, 0x01)), r2, false},
      {"PIN of 7 bytes", "0012345", e, r1, r2, false},
  };
  for (const B1Case& c : b1Cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MV_guomiSDK::SM2Sign_B1(c.pin, kKeyId, kAppId, kAppId, c.hash, c.R1, c.R2).has_value(), c.ok);
  }

  // A record to keep: the loop above only looked at success, and B2 needs the k3 and r that match
  // the service's next answer.
  auto b1 = MV_guomiSDK::SM2Sign_B1(kPin, kKeyId, kAppId, kAppId, e, r1, r2);
  ASSERT_TRUE(b1);
  auto a2 = sim.calculateA2(cert.uuid, a1->signNo, unb64(b1->strRAlpha), unb64(b1->strDS1));
  ASSERT_TRUE(a2);
  const std::string s1 = b64(a2->s1), s2 = b64(a2->s2);
  struct B2Case {
    const char* what;
    std::string pin, k3, S1, S2, r;
    bool ok;
  };
  const Bytes k3 = unb64(b1->strK3);
  // The valid row comes last and uses the same round as the refused ones, which shows that a
  // refused B2 spoils nothing and may be tried again with corrected arguments.
  const std::vector<B2Case> b2Cases = {
      {"k3 of 31 bytes", kPin, b64(Bytes(k3.begin() + 1, k3.end())), s1, s2, b1->strR, false},
      {"S1 with a '*'", kPin, b1->strK3, "*" + s1.substr(1), s2, b1->strR, false},
      {"r missing", kPin, b1->strK3, s1, s2, "", false},
      {"PIN of 13 bytes", "00123456789AB", b1->strK3, s1, s2, b1->strR, false},
      {"valid", kPin, b1->strK3, s1, s2, b1->strR, true},
  };
  for (const B2Case& c : b2Cases) {
    SCOPED_TRACE(c.what);
    auto sig = MV_guomiSDK::SM2Sign_B2(kKeyId, c.pin, kAppId, kAppId, c.k3, c.S1, c.S2, c.r);
    ASSERT_EQ(sig.has_value(), c.ok);
    if (c.ok) {
      // Checked against e directly, as this round started from a digest and no message exists.
      EXPECT_TRUE(sim.verify(cert.uuid, a1->e, unb64(sig)));
    }
  }
}

// ---- Encryption and two-party decryption ----

TEST_F(BridgeTest, TwoPartyDecryption) {
  auto cert = enrol();
  // Each ciphertext needs its own share from the service, so the share is computed here and
  // combined with the PIN's part by the bridge. Without a share the test is marked as failed and
  // an empty text goes in.
  auto decrypt = [&](const Bytes& cipher, const std::string& pin) {
    auto u1 = sim.decryptionShare(cert.uuid, cipher);
    EXPECT_TRUE(u1);
    return MV_guomiSDK::MERQ_CM_SM2Decrypt_B1WithKeyID(kKeyId, pin, kAppId, kAppId, b64(u1.value_or(Bytes{})),
                                                       b64(cipher));
  };
  const std::string text = "两方解密 plaintext";
  const Bytes cipher = Sm2ServiceSimulator::encrypt(cert.publicKey, textBytes(text));
  EXPECT_EQ(decrypt(cipher, kPin), text);
  // A single byte is the shortest plaintext that encryption allows.
  EXPECT_EQ(decrypt(Sm2ServiceSimulator::encrypt(cert.publicKey, {'x'}), kPin), "x");

  // The module succeeds but the bytes are no text: refused, as a text result cannot hold them.
  EXPECT_FALSE(decrypt(Sm2ServiceSimulator::encrypt(cert.publicKey, {0xFF, 0xFE, 0x41}), kPin));
  // Eight bytes long, so the length rule lets it through and the refusal has to come from the
  // decryption itself.
  EXPECT_FALSE(decrypt(cipher, "00000000"));  // wrong PIN: C3 check fails
  Bytes flipped = cipher;
  // One changed bit is enough: no partly wrong plaintext may come back.
  flipped.back() ^= 1;
  EXPECT_FALSE(decrypt(flipped, kPin));

  auto u1 = sim.decryptionShare(cert.uuid, cipher);
  ASSERT_TRUE(u1);
  const std::string u1Text = b64(*u1);
  // Dropping the first character and adding '*' keeps the length, which leaves the alphabet as the
  // cause.
  EXPECT_FALSE(
      MV_guomiSDK::MERQ_CM_SM2Decrypt_B1WithKeyID(kKeyId, kPin, kAppId, kAppId, u1Text.substr(1) + "*", b64(cipher)));
  // 97 bytes are the form byte, the 64-byte point and the 32-byte check value, with no encrypted
  // byte behind them.
  EXPECT_FALSE(MV_guomiSDK::MERQ_CM_SM2Decrypt_B1WithKeyID(kKeyId, kPin, kAppId, kAppId, u1Text,
                                                           b64(Bytes(cipher.begin(), cipher.begin() + 97))));
  EXPECT_FALSE(MV_guomiSDK::MERQ_CM_SM2Decrypt_B1WithKeyID(kKeyId, kPin, kAppId, kAppId, u1Text, ""));
}

TEST_F(BridgeTest, EncryptionToACertificateDecryptsWithItsKey) {
  auto key = opensslKey();
  const std::string cert = b64(certificateDer(key.pkey.get()));
  const std::string text = "证书加密";
  auto cipher = MV_guomiSDK::SM2EncryptWithCert(cert, text);
  ASSERT_TRUE(cipher);
  // The overhead is fixed at 1 + 64 + 32 = 97 bytes. The text is four characters of three bytes,
  // so the result has 109.
  EXPECT_EQ(unb64(cipher).size(), textBytes(text).size() + 97);
  EXPECT_EQ(MV_guomiSDK::SM2DecryptWithPriKey(b64(key.priv), *cipher), text);

  EXPECT_FALSE(MV_guomiSDK::SM2EncryptWithCert(cert.substr(0, cert.size() - 1) + "*", text));
  EXPECT_FALSE(MV_guomiSDK::SM2EncryptWithCert(cert, ""));
  // A fresh key stands for somebody else's: it must not open the ciphertext.
  EXPECT_FALSE(MV_guomiSDK::SM2DecryptWithPriKey(b64(opensslKey().priv), *cipher));
  // Encryption takes arbitrary bytes, but decryption returns text, so these two bytes go in and
  // cannot come out.
  auto binary = MV_guomiSDK::SM2EncryptWithCert(cert, std::string("\xFF\xFE", 2));
  ASSERT_TRUE(binary);
  EXPECT_FALSE(MV_guomiSDK::SM2DecryptWithPriKey(b64(key.priv), *binary));
}

// ---- The CA key envelope ----

TEST_F(BridgeTest, SessionKeyRequestReordersTheSm2Part) {
  // 64 bytes of C1, 16 of C2 and 32 of C3. Each byte holds its own index, so a byte that lands in
  // the wrong place is visible in the hex comparison.
  Bytes sm2Part(112);
  for (size_t i = 0; i < sm2Part.size(); ++i) sm2Part[i] = static_cast<uint8_t>(i);
  const Bytes envelope = Sm2ServiceSimulator::assembleEnvelope(Bytes(32, 0xAB), sm2Part);
  const Bytes c1(sm2Part.begin(), sm2Part.begin() + 64), c2(sm2Part.begin() + 64, sm2Part.begin() + 80),
      c3(sm2Part.begin() + 80, sm2Part.end());
  // The envelope stores C1, C2, C3, while decryption wants 0x04, C1, C3, C2. Bytes 80 to 111
  // therefore move ahead of bytes 64 to 79, and the result has 113 bytes.
  const Bytes expected = cat(cat(cat({0x04}, c1), c3), c2);
  // One line, lines of 64 characters, and PEM with its header must all lead to the same request.
  for (const std::string& text : {Sm2ServiceSimulator::envelopeBase64(envelope),
                                  Sm2ServiceSimulator::envelopeBase64(envelope, 64),
                                  Sm2ServiceSimulator::envelopePem(envelope)}) {
    auto req = MV_guomiSDK::getSessKeyWithCAData(text);
    ASSERT_TRUE(req);
    EXPECT_EQ(toHex(unb64(req)), toHex(expected));
  }
  // At 111 bytes the three parts no longer fit, so the build is refused instead of reading a short
  // C3.
  Bytes shortSm2 = sm2Part;
  shortSm2.pop_back();
  EXPECT_FALSE(MV_guomiSDK::getSessKeyWithCAData(
      Sm2ServiceSimulator::envelopeBase64(Sm2ServiceSimulator::assembleEnvelope(Bytes(32, 0xAB), shortSm2))));
  EXPECT_FALSE(MV_guomiSDK::getSessKeyWithCAData(""));
  EXPECT_FALSE(MV_guomiSDK::getSessKeyWithCAData("-----BEGIN X-----\nQUJD\n"));
}

TEST_F(BridgeTest, EnvelopeKeyDecryptsAndImports) {
  auto cert = enrol();
  const std::string envelope = Sm2ServiceSimulator::envelopePem(cert.envelope);
  auto req = MV_guomiSDK::getSessKeyWithCAData(envelope);
  ASSERT_TRUE(req);
  // The share is computed over the reordered request, not over the envelope as it was delivered.
  auto u1 = sim.decryptionShare(cert.uuid, unb64(req));
  ASSERT_TRUE(u1);
  const std::string text = "信封密钥 decrypts";
  // Encrypted to the certificate's second key. Its private part is held in the envelope and not
  // split between the parties.
  const std::string cipher = b64(Sm2ServiceSimulator::encrypt(cert.encryptionPublicKey, textBytes(text)));

  mvs::LogCapture log;
  // Works in two stages: PIN and share together open the envelope, and the key found there opens
  // the ciphertext. A wrong PIN already fails at the first stage.
  EXPECT_EQ(MV_guomiSDK::MERQ_CM_SM2Decrypt_PrivateKeyFromCADataWithEncryptData(cipher, kKeyId, kPin, kAppId, kAppId,
                                                                                b64(*u1), envelope),
            text);
  EXPECT_TRUE(log.contains("开始解密数据"));
  EXPECT_FALSE(MV_guomiSDK::MERQ_CM_SM2Decrypt_PrivateKeyFromCADataWithEncryptData(cipher, kKeyId, "00999999",
                                                                                   kAppId, kAppId, b64(*u1), envelope));
  EXPECT_FALSE(MV_guomiSDK::MERQ_CM_SM2Decrypt_PrivateKeyFromCADataWithEncryptData(
      cipher, kKeyId, kPin, kAppId, kAppId, b64(*u1), "not an envelope"));

  // Import writes the key structure; its d opens the same ciphertext one-party.
  const std::string path = mvs::platform::dataRoot() + "/enc.key";
  // Tried before the good import, so the file read below can only stem from the right PIN.
  EXPECT_FALSE(
      MV_guomiSDK::MERQ_CM_ImportSM2KeyPairWithKeyID(kKeyId, "00999999", kAppId, kAppId, b64(*u1), envelope, path));
  ASSERT_TRUE(MV_guomiSDK::MERQ_CM_ImportSM2KeyPairWithKeyID(kKeyId, kPin, kAppId, kAppId, b64(*u1), envelope, path));
  const std::string file = mvs::test::readFile(path);
  // The reader takes Base64, so the file's raw bytes are encoded first.
  auto d = MV_guomiSDK::decryptSM2DoubleCertKey(b64(textBytes(file)));
  ASSERT_TRUE(d);
  // Multiplying the generator by d must give the certified public key, which proves d without
  // having the expected private key at hand.
  EXPECT_EQ(toHex(opensslMulG(unb64(d))), toHex(cert.encryptionPublicKey));
  EXPECT_EQ(MV_guomiSDK::SM2DecryptWithPriKey(*d, cipher), text);
}

TEST_F(BridgeTest, KeyStructureReadsOnlyWellFormedFields) {
  const Bytes x = randomBytes(32), y = randomBytes(32), d = randomBytes(32);
  // The three values are random and unrelated, yet d is returned: the reader checks the widths of
  // the fields and not whether the point belongs to d.
  auto got = MV_guomiSDK::decryptSM2DoubleCertKey(b64(Sm2ServiceSimulator::keyStructure(x, y, d)));
  EXPECT_EQ(unb64(got), d);
  // 31 bytes and 33 bytes are both refused; a short d is not padded and a long one is not cut.
  EXPECT_FALSE(MV_guomiSDK::decryptSM2DoubleCertKey(
      b64(Sm2ServiceSimulator::keyStructure(x, y, Bytes(d.begin() + 1, d.end())))));
  EXPECT_FALSE(MV_guomiSDK::decryptSM2DoubleCertKey(b64(Sm2ServiceSimulator::keyStructure(x, y, cat(d, {0})))));
  EXPECT_FALSE(MV_guomiSDK::decryptSM2DoubleCertKey("MAA="));
}

// ---- EC-SRP ----

// A verifier for a chosen salt, made by the module's primitive.
Bytes verifierFor(const Bytes& salt, const char* user, const char* password) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  // The salt becomes a number here, so leading zero bytes no longer count. The salt test further
  // down builds on this.
  BIGNUM* s = BN_bin2bn(salt.data(), static_cast<int>(salt.size()), nullptr);
  // Starts as null and is filled by the primitive. The free calls below accept null, so a failed
  // call needs no path of its own.
  EC_POINT* v = nullptr;
  Bytes out;
  // Success is 1 for this primitive, unlike the other SRP calls in these tests, which return 0.
  if (MERQ_CM_SRP_create_verifier_BN(user, password, &s, &v, g) == 1) {
    uint8_t oct[65];
    EC_POINT_point2oct(g, v, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, nullptr);
    // Drops the form byte and keeps the two coordinates, 64 bytes. On failure the result stays
    // empty, which the caller's size check catches.
    out.assign(oct + 1, oct + 65);
  }
  EC_POINT_free(v);
  BN_free(s);
  EC_GROUP_free(g);
  return out;
}

// One login through the bridge against the module's server steps; true when M2 checks.
bool login(const Bytes& V, const std::string& saltText, const char* user, const char* password) {
  // The client's pair comes first, then the server's, and both sides work out their own shared
  // value. The client proves itself with M1 before the server answers with M2.
  auto a = MV_guomiSDK::calculateA();
  if (!a) return false;
  const std::string A = a->at("A");
  // The module writes into these buffers and reports the lengths separately, so they must have
  // their full size beforehand.
  Bytes b(32), B(64);
  uint64_t bLen = 0, BLen = 0;
  if (MERQ_CM_SRP_CalculateB(V.data(), V.size(), b.data(), &bLen, B.data(), &BLen) != 0) return false;
  auto S1 = MV_guomiSDK::calculateS1(user, password, saltText, a->at("a"), A, b64(B));
  auto M1 = S1 ? MV_guomiSDK::calculateM1(A, b64(B), *S1) : std::nullopt;
  if (!M1) return false;
  Bytes S2(64), M2(32);
  uint64_t S2Len = 0, M2Len = 0;
  const Bytes Ab = unb64(A), M1b = unb64(M1);
  // The order matters: S2 has to be written before M1 is checked against it, and M2 is made only
  // after that check. With a wrong password the two shared values differ, so the chain ends at
  // CheckM1.
  if (MERQ_CM_SRP_CalculateS2(V.data(), 64, b.data(), 32, Ab.data(), 64, B.data(), 64, S2.data(), &S2Len) != 0 ||
      MERQ_CM_SRP_CheckM1(Ab.data(), 64, B.data(), 64, S2.data(), 64, M1b.data(), 32) != 0 ||
      MERQ_CM_SRP_CalculateM2(Ab.data(), 64, M1b.data(), 32, S2.data(), 64, M2.data(), &M2Len) != 0) {
    return false;
  }
  Bytes badM2 = M2;
  badM2[0] ^= 1;
  // Each successful login also checks that the client refuses a server proof with one bit changed.
  EXPECT_FALSE(MV_guomiSDK::checkM2(A, *M1, *S1, b64(badM2)));
  return MV_guomiSDK::checkM2(A, *M1, *S1, b64(M2));
}

TEST_F(BridgeTest, PasswordLoginThroughTheBridge) {
  // Two pairs are drawn, because a pair that repeats between logins would go unnoticed with one.
  auto a1 = MV_guomiSDK::calculateA(), a2 = MV_guomiSDK::calculateA();
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(a1->size(), 2u);
  EXPECT_EQ(unb64(a1->at("a")).size(), 32u);
  EXPECT_EQ(unb64(a1->at("A")).size(), 64u);
  EXPECT_NE(a1->at("a"), a2->at("a"));
  EXPECT_NE(a1->at("A"), a2->at("A"));

  Bytes salt(32), V(64);
  uint64_t saltLen = 0, VLen = 0;
  // Salt and verifier are both produced by this call, as at registration. A failure stops the
  // test, since each login below needs them.
  ASSERT_EQ(MERQ_CM_SRP_CalculateVerifier("alice", "pa55word", salt.data(), &saltLen, V.data(), &VLen), 0u);
  EXPECT_TRUE(login(V, b64(salt), "alice", "pa55word"));
  // Differs in the case of one letter only.
  EXPECT_FALSE(login(V, b64(salt), "alice", "pa55worD"));
  EXPECT_FALSE(login(V, b64(salt) + "*", "alice", "pa55word"));
}

TEST_F(BridgeTest, SaltWithLeadingZeroBytesLogsInInEitherForm) {
  Bytes salt = randomBytes(32);
  // Zeros are forced in, because a random salt rarely starts with them. A number written in its
  // shortest form loses them and has 30 bytes here, and both forms must lead to the same login.
  salt[0] = 0;
  salt[1] = 0;
  const Bytes V = verifierFor(salt, "bob", "secret");
  ASSERT_EQ(V.size(), 64u);
  EXPECT_TRUE(login(V, b64(salt), "bob", "secret"));                             // 32 bytes
  EXPECT_TRUE(login(V, b64(Bytes(salt.begin() + 2, salt.end())), "bob", "secret"));  // shortest form
  // A zero at the end changes the number and makes 33 bytes, one more than a salt may have.
  EXPECT_FALSE(login(V, b64(cat(salt, {0})), "bob", "secret"));                  // 33 bytes
}

// ---- Random bytes, certificate files ----

TEST_F(BridgeTest, RandomBytes) {
  auto r = MV_guomiSDK::randomNum(16);
  ASSERT_TRUE(r);
  // 16 bytes are five full groups and one byte, so six groups make 24 characters and the last two
  // are padding.
  EXPECT_EQ(r->size(), 24u);
  EXPECT_EQ(r->substr(22), "==");
  EXPECT_NE(r, MV_guomiSDK::randomNum(16));
  EXPECT_EQ(unb64(MV_guomiSDK::randomNum(1)).size(), 1u);
  // A large request must be filled completely, not cut to some smaller block.
  EXPECT_EQ(unb64(MV_guomiSDK::randomNum(5000)).size(), 5000u);
  EXPECT_FALSE(MV_guomiSDK::randomNum(0));
  // The count is signed, so a negative one must be refused before it can turn into a huge size.
  EXPECT_FALSE(MV_guomiSDK::randomNum(-16));
}

TEST_F(BridgeTest, CertificateFiles) {
  auto key = opensslKey();
  const std::string cert = b64(certificateDer(key.pkey.get()));
  MV_guomiSDK::ImportCertificate("user.cer", cert);
  EXPECT_EQ(MV_guomiSDK::getCertificate("user.cer"), cert);
  // A bare name and the full path under the data root lead to the same file.
  EXPECT_EQ(MV_guomiSDK::getCertificate(mvs::platform::dataRoot() + "/user.cer"), cert);
  EXPECT_FALSE(MV_guomiSDK::getCertificate("absent.cer"));
  // The import's outcome is judged by reading back: text that does not decode must leave no file
  // to be found.
  MV_guomiSDK::ImportCertificate("bad.cer", "not*base64");
  EXPECT_FALSE(MV_guomiSDK::getCertificate("bad.cer"));
}

// ---- SM2 signed data ----

Bytes der(uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  // Contents below 128 bytes have their length in one byte, so a 32-byte digest becomes 04 20 and
  // then the digest. For longer ones 0x82 announces two length bytes, highest first.
  if (content.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(content.size() >> 8));
    out.push_back(static_cast<uint8_t>(content.size()));
  }
  return cat(out, content);
}
Bytes oid(const char* text) {
  // The 1 makes OpenSSL accept the dotted number only and not look the text up as a name.
  ASN1_OBJECT* o = OBJ_txt2obj(text, 1);
  // A null pointer tells i2d_ASN1_OBJECT to allocate the output, which then has to be released
  // with OPENSSL_free.
  unsigned char* p = nullptr;
  int n = i2d_ASN1_OBJECT(o, &p);
  Bytes out(p, p + n);
  OPENSSL_free(p);
  ASN1_OBJECT_free(o);
  return out;
}
// The type 1 authenticated attributes as the SET that is signed: contentType, then messageDigest.
Bytes signedAttributes(const Bytes& digest) {
  // The signature covers these exact bytes, so the order of the two attributes and the nesting
  // must equal what the verifier rebuilds.
  Bytes contentType = der(0x30, cat(oid("1.2.840.113549.1.9.3"), der(0x31, oid("1.2.156.10197.6.1.4.2.1"))));
  Bytes messageDigest = der(0x30, cat(oid("1.2.840.113549.1.9.4"), der(0x31, der(0x04, digest))));
  // Signed under the SET tag 0x31, which wraps both attributes.
  return der(0x31, cat(contentType, messageDigest));
}
// The chain blob: a count, then a length and the DER per certificate, 8 bytes little-endian each.
Bytes chainBlob(const std::vector<Bytes>& certs) {
  // The lowest byte goes first, so a count of 1 is written as 01 and seven zero bytes.
  auto le8 = [](uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  Bytes out = le8(certs.size());
  for (const Bytes& c : certs) out = cat(cat(out, le8(c.size())), c);
  return out;
}

TEST_F(BridgeTest, SignedDataCarriesItsDataAndVerifiesInTheRightSense) {
  mvs::test::Sm2Ca ca("Bridge Test CA");
  mvs::test::Sm2Identity user = ca.issueUser("Bridge Signer");
  const Bytes content = textBytes("signed content, 36 bytes of it.....");
  const Bytes digest = sm3(content);

  struct Case {
    const char* what;
    int32_t type;
    // inData is what the build receives, signedBytes what the signature covers. They differ for
    // type 1, where the digest goes in but the attribute SET around it is signed; for type 2 both
    // are the content.
    Bytes inData, signedBytes;
    std::string chain;
  };
  const std::vector<Case> cases = {
      {"detached, digest in messageDigest", 1, digest, signedAttributes(digest), ""},
      {"attached content", 2, content, content, ""},
      {"attached content with a chain", 2, content, content, b64(chainBlob({ca.der()}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The signature is made outside the bridge, so the build only packs it and cannot hide an
    // error by signing again.
    const Bytes rs = mvs::test::sm2Sign(user.key.get(), c.signedBytes);
    auto p7 = MV_guomiSDK::SM2EncodeSignedData(c.type, b64(user.der()), c.chain, b64(c.inData), b64(rs));
    ASSERT_TRUE(p7);
    const Bytes p7Der = unb64(p7);
    // Without content the structure is checked against what it carries; with content, that content
    // must also match.
    EXPECT_TRUE(MV_guomiSDK::SM2VerifySignedData(p7Der, std::nullopt));
    EXPECT_TRUE(MV_guomiSDK::SM2VerifySignedData(p7Der, content));
    Bytes other = content;
    other[0] ^= 1;
    EXPECT_FALSE(MV_guomiSDK::SM2VerifySignedData(p7Der, other));
    // Empty bytes are a value, unlike nullopt: they mean an empty message, which is not what was
    // signed.
    EXPECT_FALSE(MV_guomiSDK::SM2VerifySignedData(p7Der, Bytes{}));
    Bytes tampered = p7Der;
    tampered[tampered.size() - 10] ^= 1;  // inside the signature value
    EXPECT_FALSE(MV_guomiSDK::SM2VerifySignedData(tampered, std::nullopt));
  }

  // A good type 2 signature, so each refusal below is due to the one argument that is wrong.
  const Bytes rs = mvs::test::sm2Sign(user.key.get(), content);
  EXPECT_FALSE(MV_guomiSDK::SM2EncodeSignedData(2, b64(user.der()), "", "", b64(rs)));  // type 2 needs its data
  // Type 3 here and -1 below lie outside the two types built above and are refused.
  EXPECT_FALSE(MV_guomiSDK::SM2EncodeSignedData(3, b64(user.der()), "", b64(content), b64(rs)));
  EXPECT_FALSE(MV_guomiSDK::SM2EncodeSignedData(-1, b64(user.der()), "", b64(content), b64(rs)));
  // 63 bytes cannot be split into r and s of 32 bytes each.
  const Bytes shortRs(rs.begin(), rs.end() - 1);
  EXPECT_FALSE(MV_guomiSDK::SM2EncodeSignedData(2, b64(user.der()), "", b64(content), b64(shortRs)));
  // Plain text is no signed-data structure, so the verifier answers false.
  EXPECT_FALSE(MV_guomiSDK::SM2VerifySignedData(content, std::nullopt));
  EXPECT_FALSE(MV_guomiSDK::SM2VerifySignedData({}, std::nullopt));
}

// ---- Nothing secret reaches a log ----

// Hex in both cases, Base64, and 8-byte pieces in hex, so a partial dump is caught too.
std::vector<std::string> forms(const Bytes& secret) {
  std::vector<std::string> out = {toHex(secret), b64(secret)};
  std::string lower = toHex(secret);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  out.push_back(lower);
  // A 32-byte secret gives four pieces and a 64-byte one eight. A remainder shorter than eight
  // bytes gets no piece of its own.
  for (size_t i = 0; i + 8 <= secret.size(); i += 8) {
    out.push_back(toHex(Bytes(secret.begin() + i, secret.begin() + i + 8)));
  }
  return out;
}

TEST_F(BridgeTest, LogsHoldNoPinKeySegmentOrNonce) {
  // Both logs start empty here, so what is found later was written by this test.
  clearModuleLog();
  mvs::LogCapture capture;
  std::vector<Bytes> secrets;
  // The PIN is searched for with its prefix and without it, since either would give it away.
  std::vector<std::string> texts = {kPin, kPinDigits};

  // Computed independently, because the bridge does not return the scalar. The arguments match
  // those of enrol, so this is the value the module really uses.
  const Bytes d1 = segmentScalar(kPin, kKeyId, kAppId, kAppId);
  secrets.push_back(d1);
  secrets.push_back(opensslMulG(d1));  // the public segment is PIN-equivalent
  auto cert = enrol();

  // A signature, with every value the client holds on the way.
  const Bytes message = textBytes("logged nothing");
  auto e = sim.messageDigest(cert.uuid, message);
  ASSERT_TRUE(e);
  auto a1 = sim.calculateA1(cert.uuid, *e);
  ASSERT_TRUE(a1);
  auto b1 = MV_guomiSDK::SM2Sign_B1(kPin, kKeyId, kAppId, kAppId, b64(a1->e), b64(a1->r1), b64(a1->r2));
  ASSERT_TRUE(b1);
  // Kept as decoded bytes, from which forms later derives each way of writing them. A Base64 text
  // alone would miss a dump in hex.
  for (const std::string* s : {&b1->strK3, &b1->strK4, &b1->strDS1}) secrets.push_back(unb64(*s));
  auto a2 = sim.calculateA2(cert.uuid, a1->signNo, unb64(b1->strRAlpha), unb64(b1->strDS1));
  ASSERT_TRUE(a2);
  auto sig =
      MV_guomiSDK::SM2Sign_B2(kKeyId, kPin, kAppId, kAppId, b1->strK3, b64(a2->s1), b64(a2->s2), b1->strR);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sim.verify(cert.uuid, *e, unb64(sig)));

  // Two-party decryption, the envelope's key, and failures under a wrong PIN, which make the
  // module write its log lines.
  const std::string text = "the plaintext is secret too";
  texts.push_back(text);
  const Bytes cipher = Sm2ServiceSimulator::encrypt(cert.publicKey, textBytes(text));
  auto u1 = sim.decryptionShare(cert.uuid, cipher);
  ASSERT_TRUE(u1);
  EXPECT_EQ(MV_guomiSDK::MERQ_CM_SM2Decrypt_B1WithKeyID(kKeyId, kPin, kAppId, kAppId, b64(*u1), b64(cipher)), text);
  // Eight bytes again, so the PIN passes the length rule and the failure occurs inside the
  // decryption, while key material is in use.
  EXPECT_FALSE(MV_guomiSDK::MERQ_CM_SM2Decrypt_B1WithKeyID(kKeyId, "00" + std::string("111111"), kAppId, kAppId,
                                                           b64(*u1), b64(cipher)));
  // Seven bytes fail at the length rule, which exercises an early refusal as well.
  EXPECT_FALSE(MV_guomiSDK::SM2Sign_B1("0012345", kKeyId, kAppId, kAppId, b64(a1->e), b64(a1->r1), b64(a1->r2)));

  const std::string envelope = Sm2ServiceSimulator::envelopeBase64(cert.envelope, 64);
  // The envelope has its own request, so the share for the ciphertext above cannot be used again.
  auto envU1 = sim.decryptionShare(cert.uuid, unb64(MV_guomiSDK::getSessKeyWithCAData(envelope)));
  ASSERT_TRUE(envU1);
  const Bytes encCipher = Sm2ServiceSimulator::encrypt(cert.encryptionPublicKey, textBytes(text));
  EXPECT_EQ(MV_guomiSDK::MERQ_CM_SM2Decrypt_PrivateKeyFromCADataWithEncryptData(b64(encCipher), kKeyId, kPin, kAppId,
                                                                                kAppId, b64(*envU1), envelope),
            text);
  EXPECT_FALSE(MV_guomiSDK::MERQ_CM_SM2Decrypt_PrivateKeyFromCADataWithEncryptData(
      b64(encCipher), kKeyId, "00222222", kAppId, kAppId, b64(*envU1), envelope));
  const std::string keyFile = mvs::platform::dataRoot() + "/log-test.key";
  ASSERT_TRUE(
      MV_guomiSDK::MERQ_CM_ImportSM2KeyPairWithKeyID(kKeyId, kPin, kAppId, kAppId, b64(*envU1), envelope, keyFile));
  auto encD = MV_guomiSDK::decryptSM2DoubleCertKey(b64(textBytes(mvs::test::readFile(keyFile))));
  ASSERT_TRUE(encD);
  // The imported encryption key joins the search. It was handled by three calls above, one of
  // which failed.
  secrets.push_back(unb64(encD));

  const std::string moduleLogText = moduleLog();
  ASSERT_FALSE(moduleLogText.empty());  // the failures above were logged, so the search means something
  // Does for the captured log what the check above does for the module's: a capture that received
  // nothing would make each search pass.
  EXPECT_TRUE(capture.contains("开始解密数据"));

  // The module dumps bytes as spaced hex over several lines: search without white space too.
  std::string joined;
  // A dump such as "AB CD" followed by "EF" on the next line becomes ABCDEF, where a plain search
  // can find it.
  for (char c : moduleLogText + capture.text()) {
    if (!std::isspace(static_cast<unsigned char>(c))) joined += c;
  }
  // Folding to upper case also catches hex in mixed case, which neither of the two hex forms would
  // match.
  std::string joinedUpper = joined;
  std::transform(joinedUpper.begin(), joinedUpper.end(), joinedUpper.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  // The unchanged text is kept beside the joined one, because the PIN and the plaintext are looked
  // for as they stand, blanks included.
  const std::string all = moduleLogText + capture.text();
  for (const std::string& t : texts) {
    EXPECT_EQ(all.find(t), std::string::npos) << t;
  }
  for (const Bytes& s : secrets) {
    for (const std::string& f : forms(s)) {
      EXPECT_EQ(all.find(f), std::string::npos) << f;
      EXPECT_EQ(joined.find(f), std::string::npos) << f;
      // Only hex forms are compared without regard to case. In Base64 the case carries meaning, so
      // folding it would look for a different value.
      if (f.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos) {
        std::string upper = f;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        EXPECT_EQ(joinedUpper.find(upper), std::string::npos) << f;
      }
    }
  }
}

}  // namespace
