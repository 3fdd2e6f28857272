// The crypto module's walk: it plays the service's side of two-party SM2 locally with the test
// simulator, signs a message through MV_guomiSDK and has OpenSSL check the result. No PIN or
// secret value is ever printed.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto_module/MV_guomiSDK.h"
#include "crypto_module/merq_cm.h"
#include "tools/demo/report.h"
#include "testsupport/sm2_service_simulator.h"

namespace mvs::demo {
namespace {

using mvs::MV_guomiSDK;
using mvs::test::Sm2ServiceSimulator;
using Bytes = std::vector<uint8_t>;

const char* stateName(uint64_t state) {
  switch (state) {
    case MERQ_CM_STATE_LOADED: return "loaded";
    case MERQ_CM_STATE_INITIALIZING: return "start-up under way";
    case MERQ_CM_STATE_SRP_CONFIRMED: return "a password login confirmed";
    case MERQ_CM_STATE_DECRYPTED: return "a two-party decryption succeeded";
    case MERQ_CM_STATE_SELFTEST_FAILED: return "a self-test failed";
    case MERQ_CM_STATE_READY: return "started, self-tests passed";
    default: return "unknown";
  }
}

void step(const char* what, uint32_t rv) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", rv);
  report(what, rv == 0, code);
}

std::string b64(const Bytes& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n > 0 ? n : 0));
  return out;
}

Bytes unb64(const std::optional<std::string>& text) {
  if (!text || text->size() % 4 != 0) return {};
  Bytes out(text->size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text->data()),
                                static_cast<int>(text->size()));
  if (n < 0) return {};
  size_t len = static_cast<size_t>(n);
  if (text->size() >= 1 && (*text)[text->size() - 1] == '=') --len;  // EVP_DecodeBlock keeps pad bytes
  if (text->size() >= 2 && (*text)[text->size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// OpenSSL's own SM2 check of r || s over the message, with SM3 and the user identifier
// "1234567812345678", under the 64-byte public key x || y.
bool opensslVerifies(const Bytes& pub64, const Bytes& message, const Bytes& rs) {
  if (pub64.size() != 64 || rs.size() != 64) return false;
  Bytes pub65 = {0x04};
  pub65.insert(pub65.end(), pub64.begin(), pub64.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub65.data(), pub65.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* pkey = nullptr;
  if (kctx && EVP_PKEY_fromdata_init(kctx) == 1) EVP_PKEY_fromdata(kctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(kctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);

  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);

  bool ok = false;
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  if (mctx && pctx && derLen > 0 && EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) == 1) {
    EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    ok = EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, pkey) == 1 &&
         EVP_DigestVerify(mctx, der, static_cast<size_t>(derLen), message.data(), message.size()) == 1;
  }
  EVP_MD_CTX_free(mctx);
  EVP_PKEY_CTX_free(pctx);
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  return ok;
}

// The two-party signature of message: the service's steps by the simulator, the client's
// through the bridge. Prints each step; empty when one fails.
std::optional<std::string> twoPartySign(Sm2ServiceSimulator& service, const std::string& uuid,
                                        const std::string& pin, const std::string& keyId, const Bytes& message,
                                        bool quiet = false) {
  const std::string appId = MV_guomiSDK::sm2CertAppId();
  auto say = [&](const char* what, bool ok, const std::string& detail = "") {
    if (quiet) return ok;
    return report(what, ok, detail);
  };
  auto e = service.messageDigest(uuid, message);
  if (!say("service: e = SM3(Z || message)", e.has_value(), e ? hex(*e) : "")) return std::nullopt;
  auto a1 = service.calculateA1(uuid, *e);
  if (!say("service step A1: R1 = k1*P1, R2 = k2*G", a1.has_value(), a1 ? "sign number " + a1->signNo : ""))
    return std::nullopt;
  auto b1 = MV_guomiSDK::SM2Sign_B1(pin, keyId, appId, appId, b64(a1->e), b64(a1->r1), b64(a1->r2));
  if (!say("client step B1 (MV_guomiSDK::SM2Sign_B1)", b1.has_value(), "k3 kept, rAlpha and DS1 sent (not shown)"))
    return std::nullopt;
  std::string why;
  auto a2 = service.calculateA2(uuid, a1->signNo, unb64(b1->strRAlpha), unb64(b1->strDS1), &why);
  if (!say("service step A2: DS1 checked, S1 and S2", a2.has_value(), a2 ? "" : why)) return std::nullopt;
  auto sig = MV_guomiSDK::SM2Sign_B2(keyId, pin, appId, appId, b1->strK3, b64(a2->s1), b64(a2->s2), b1->strR);
  b1->wipe();  // k3 is key-equivalent: gone as soon as B2 has used it
  if (!say("client step B2 (MV_guomiSDK::SM2Sign_B2)", sig.has_value(), sig ? "signature r || s: " + *sig : ""))
    return std::nullopt;
  return sig;
}

}  // namespace

void cryptoWalk() {
  section("The crypto module: start-up and two-party SM2 through the bridge");
  // The state number names the module's last event. After the host walk the module is already
  // started, and a second start changes nothing.
  uint64_t state = 0;
  MERQ_CM_GetModuleState(&state);
  const bool started = state != MERQ_CM_STATE_LOADED;
  std::printf("%-50s %" PRIu64 " (last event: %s)\n",
              started ? "module state (the host walk started the module)" : "module state before start", state,
              stateName(state));

  step(started ? "MERQ_CM_Initialize (started: returns at once)" : "MERQ_CM_Initialize (with self-tests)",
       MERQ_CM_Initialize());
  MERQ_CM_GetModuleState(&state);
  std::printf("%-50s %" PRIu64 " (last event: %s)\n", started ? "module state (unchanged)" : "module state", state,
              stateName(state));

  char info[128] = {};
  uint64_t infoLen = 0;
  step("MERQ_CM_GetModuleInfo", MERQ_CM_GetModuleInfo(info, &infoLen));
  std::printf("%-50s %s (%" PRIu64 " characters)\n", "module information", info, infoLen);

  // ---- Two-party SM2 signing through the bridge, the service played locally ----
  MV_guomiSDK::initGuomiSDK();
  const std::string appId = MV_guomiSDK::sm2CertAppId();
  const std::string keyId = "demo-key-0001";
  std::string pin = "00" + randomPin();  // "00" followed by the PIN the user typed
  report("bridge: initGuomiSDK, sm2CertAppId", !appId.empty(), "appID = mobileID = \"" + appId + "\"");
  report("user chose a six-digit PIN", true, "(not shown)");

  Sm2ServiceSimulator service;
  auto segment = MV_guomiSDK::GenSM2PrivateKeySegment(pin, keyId, appId, appId);
  report("client: key segment from the PIN", segment.has_value(),
         "public segment P1: " + std::to_string(unb64(segment).size()) + " bytes (sent, not shown)");
  std::optional<Sm2ServiceSimulator::Certificate> cert;
  if (segment) cert = service.enrol(unb64(segment));
  report("service: enrolment, signing key P", cert.has_value(), cert ? "P = " + b64(cert->publicKey) : "");

  if (cert) {
    const std::string text = "Demo contract no. 2020-0402: both parties agree.";
    const Bytes message(text.begin(), text.end());
    std::printf("%-50s \"%s\"\n", "message to sign", text.c_str());
    auto sig = twoPartySign(service, cert->uuid, pin, keyId, message);
    if (sig) {
      const bool valid = opensslVerifies(cert->publicKey, message, unb64(sig));
      report("OpenSSL verifies the signature under P", valid,
             valid ? "valid SM2 signature (SM3, ID 1234567812345678)" : "");
      Bytes other = message;
      other.back() ^= 1;
      report("OpenSSL rejects it for an altered message", !opensslVerifies(cert->publicKey, other, unb64(sig)));
    }

    // A wrong PIN derives another segment; the service's DS1 check refuses it at step A2.
    std::string wrongPin = pin;
    wrongPin.back() = wrongPin.back() == '9' ? '0' : static_cast<char>(wrongPin.back() + 1);
    const bool refused = !twoPartySign(service, cert->uuid, wrongPin, keyId, message, true);
    OPENSSL_cleanse(wrongPin.data(), wrongPin.size());
    report("a wrong PIN is refused", refused, "the service's DS1 check fails at step A2");

    // Two-party decryption of a message encrypted to P.
    const std::string secret = "Decrypted two-party: meeting at 10:00.";
    const Bytes cipher = Sm2ServiceSimulator::encrypt(cert->publicKey, Bytes(secret.begin(), secret.end()));
    auto u1 = service.decryptionShare(cert->uuid, cipher);
    report("service: decryption share U1 = D^-1 * C1", u1.has_value(),
           std::to_string(cipher.size()) + "-byte ciphertext");
    auto plain = u1 ? MV_guomiSDK::MERQ_CM_SM2Decrypt_B1WithKeyID(keyId, pin, appId, appId, b64(*u1), b64(cipher))
                    : std::nullopt;
    // The plaintext is what the encryption protects: only whether it came back is shown.
    report("client: two-party decryption", plain && *plain == secret,
           plain ? "plaintext equals the message encrypted (" + std::to_string(plain->size()) + " bytes, not shown)"
                 : "");
    if (plain) OPENSSL_cleanse(plain->data(), plain->size());
  }
  OPENSSL_cleanse(pin.data(), pin.size());
}

}  // namespace mvs::demo
