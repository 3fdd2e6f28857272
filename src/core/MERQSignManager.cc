#include "core/MERQSignManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "core/MERQKeyChainStore.h"
#include "core/secret_text_internal.h"
#include "crypto_module/MV_guomiSDK.h"
#include "platform/base64.h"
#include "crypto_module/merq_cm.h"
#include "platform/keychain_flow.h"
#include "platform/log.h"

namespace mvs {

namespace {

constexpr const char* kSignManagerLogTag = "core";
constexpr size_t kKeyPasswordLength = 21;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool isScheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// The host of "authority/path...": without user information, brackets or port.
std::string hostOf(const std::string& afterScheme) {
  std::string authority = afterScheme.substr(0, afterScheme.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
  }
  if (std::count(authority.begin(), authority.end(), ':') == 1) authority.erase(authority.find(':'));
  return authority;
}

// A text from outside as it may appear in a log line: one line, printable ASCII.
std::string printable(const std::string& s) {
  std::string out = s.substr(0, 200);
  for (char& ch : out) {
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) ch = '?';
  }
  return out;
}

bool isLoopbackHost(const std::string& host) {
  if (lower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// 21 letters and digits drawn uniformly from the system's random source.
std::optional<std::string> randomKeyPassword() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kLimit = 256 - 256 % 62;  // rejecting above keeps the draw uniform
  std::string out;
  unsigned char buf[64];
  while (out.size() < kKeyPasswordLength) {
    if (RAND_bytes(buf, sizeof buf) != 1) {
      OPENSSL_cleanse(buf, sizeof buf);
      core_internal::wipe(out);
      return std::nullopt;
    }
    for (unsigned char b : buf) {
      if (b < kLimit && out.size() < kKeyPasswordLength) out.push_back(kAlphabet[b % 62]);
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

}  // namespace

MERQSignManager::MERQSignManager(FollowsShared) : MERQSignManager(CoreEnvironment{}) { followsShared_ = true; }

MERQSignManager::MERQSignManager(const CoreEnvironment& env) : env_(env) {
  authorType_ = 2;
  isPublicSite_ = false;
  themeColor_ = UIColorFromRGB(0xD61400);
  naviTitleColor_ = Color{1, 1, 1, 1};
  setIsPin(false);
  protocolType_ = "1";
}

MERQSignManager& MERQSignManager::shareInstance() {
  static MERQSignManager instance(FollowsShared{});
  return instance;
}

void MERQSignManager::setIsPin(bool value) {
  isPin_ = value;
  protocolType_ = value ? "0" : "1";
}

bool MERQSignManager::setSelfSite(const std::string& text) {
  if (text.empty()) {
    site_.clear();
    refusedSite_.reset();
    return true;
  }
  const auto sep = text.find("://");
  if (sep == std::string::npos || !isScheme(text.substr(0, sep))) {
    site_ = "https://" + text;
    refusedSite_.reset();
    return true;
  }
  const std::string scheme = lower(text.substr(0, sep));
  if (scheme == "https") {
    site_ = text;
    refusedSite_.reset();
    return true;
  }
  if (scheme == "http") {
    const std::string host = hostOf(text.substr(sep + 3));
    if (isLoopbackHost(host)) {
      site_ = text;
      refusedSite_.reset();
      return true;
    }
    logWarn(kSignManagerLogTag, "setSelfSite refused http:// for host \"" + printable(host) +
                      "\": plain http is allowed only for loopback addresses; use https://");
    refusedSite_ = text;
    return false;
  }
  logWarn(kSignManagerLogTag,
          "setSelfSite refused scheme \"" + printable(scheme) + "\": the service address must use https://");
  refusedSite_ = text;
  return false;
}

bool MERQSignManager::checkSelfSite(const MERQFailureBlock& failure) const {
  if (!refusedSite_) return true;
  logError(kSignManagerLogTag, "request not sent: the service address \"" + loggableServiceURL(*refusedSite_) +
                     "\" was refused; set an https:// address, or an empty one for the built-in service");
  MERQErrorTable::kSiteRefused.report(failure);
  return false;
}

bool MERQSignManager::isAllowedServiceURL(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = lower(url.substr(0, sep));
  const std::string host = hostOf(url.substr(sep + 3));
  if (host.empty()) return false;
  return scheme == "https" || (scheme == "http" && isLoopbackHost(host));
}

std::string MERQSignManager::loggableServiceURL(const std::string& url) {
  std::string out = url;
  const auto sep = out.find("://");
  const size_t start = sep == std::string::npos ? 0 : sep + 3;
  const size_t end = std::min(out.find_first_of("/?#", start), out.size());
  if (auto at = out.substr(start, end - start).rfind('@'); at != std::string::npos) out.erase(start, at + 1);
  return printable(out);
}

const std::string* MERQSignManager::keyPassword(const MERQFailureBlock& failure) {
  if (keyPassword_) return &*keyPassword_;
  // One flow asks the person to unlock the keyring at most once, whatever it reads.
  const platform::KeychainFlow::Scope flow(platform::KeychainFlow::currentOrNew());
  platform::KeychainStore& keychain = environment().resolvedKeychain();
  auto checked = [](MERQKeyChainStore::Read r) {
    r.damagedIfNot(r.value.is_string() && !r.value.get_ref<const std::string&>().empty(), "key password");
    return r;
  };
  MERQKeyChainStore::Read stored = checked(MERQKeyChainStore::read(keychain, MERQSignManager::kKeyPasswordKeychainKey));
  // Made once per device: read again where it may be made, so that no program makes one another
  // program keeps, moved or is making.
  std::optional<MERQKeyChainStore::Making> making;
  if (stored.state == MERQKeyChainStore::Read::State::Absent) {
    making.emplace(keychain, MERQSignManager::kKeyPasswordKeychainKey);
    stored = checked(making->read());
  }
  if (stored.state == MERQKeyChainStore::Read::State::Found) {
    keyPassword_ = stored.value.get<std::string>();
    core_internal::wipe(stored.value.get_ref<std::string&>());
    return &*keyPassword_;
  }
  if (stored.state != MERQKeyChainStore::Read::State::Absent) {
    // Keys made under the password it holds open only with it: a new one would lock them out
    // for good. The item stays as it is, for the next call (or a person) to read.
    logError(kSignManagerLogTag, std::string("keyPassword: the key password in the keychain ") +
                                     (stored.state == MERQKeyChainStore::Read::State::Damaged
                                          ? "is damaged and kept as it is ("
                                          : "cannot be read now (") +
                                     stored.why + "); none is made in its place and the call fails");
    stored.failure().report(failure);
    return nullptr;
  }
  auto made = randomKeyPassword();
  if (!made) {
    logError(kSignManagerLogTag, "keyPassword: the random source failed; no key password is available");
    MERQErrorTable::kKeyPasswordNotSaved.report(failure);
    return nullptr;
  }
  nlohmann::json value = *made;
  const bool saved = making->keep(value);
  core_internal::wipe(value.get_ref<std::string&>());
  if (!saved) {
    // Keys made under this password would not open after a restart: nothing may use it, and the
    // next call tries again.
    core_internal::wipe(*made);
    logError(kSignManagerLogTag,
             "keyPassword: the new key password could not be stored in the keychain; the call fails");
    MERQErrorTable::kKeyPasswordNotSaved.report(failure);
    return nullptr;
  }
  keyPassword_ = std::move(*made);
  return &*keyPassword_;
}

const std::string& MERQSignManager::keyPassword() {
  static const std::string none;
  const std::string* pw = keyPassword(MERQFailureBlock());
  return pw != nullptr ? *pw : none;
}

void MERQSignManager::setKeyPassword(const std::string& value) {
  if (keyPassword_) core_internal::wipe(*keyPassword_);
  keyPassword_ = value;
}

void MERQSignManager::checkLogin(std::function<void()> success, MERQFailureBlock failure) {
  if (app_id_.empty()) {
    MERQErrorTable::kAppIdEmpty.report(failure);
    return;
  }
  if (app_secret_.empty()) {
    MERQErrorTable::kAppSecretEmpty.report(failure);
    return;
  }
  MV_guomiSDK::initGuomiSDK();
  if (__atomic_load_n(&sInitialize, __ATOMIC_ACQUIRE) != 1) {
    logError(kSignManagerLogTag, "checkLogin: the crypto module failed its power-up self-test");
    MERQErrorTable::kSelfTestFailed.report(failure);
    return;
  }
  if (success) success();
}

std::string MERQSignManager::base64StringFromText(const std::string& text) { return platform::base64Encode(text); }

bool MERQSignManager::checkSM2PinEntry(const MERQFailureBlock& failure) const {
  if (isPin_) return true;
  MERQErrorTable::kSM2NeedsPinEntry.report(failure);
  return false;
}

void MERQSignManager::checkEncryptCertWithCert(const Certfile& cert, const std::string& pin,
                                               std::function<void(const std::string& text)> success,
                                               MERQFailureBlock failure, MERQCertKind kind) {
  const std::string plain = environment().resolvedUuidSource().nextText(true);
  platform::UserDefaults* defaults = &environment().resolvedUserDefaults();
  const std::string uuid = cert.uuid;
  auto removeRecord = [defaults, kind, uuid] {
    // The check fails either way; a removal that missed the disk is written with the next write.
    if (!MERQCertRecordStore(*defaults).remove(kind, uuid)) {
      logError(kSignManagerLogTag, "the record of " + uuid + " that failed its check is not yet removed on disk");
    }
  };
  auto fail = [failure](long code, const std::string& message) {
    if (failure) failure(code, message);
  };
  const core_internal::SharedSecret secretPin = core_internal::makeSharedSecret(pin);

  SM2EncryptWithCert(
      cert, plain, true,
      [this, cert, plain, secretPin, success, fail, removeRecord](const std::string& cipher) {
        auto decryptFailed = [fail, removeRecord](long code) {
          removeRecord();
          fail(code, std::string(MERQErrorTable::kEnvelopeCheckFailedMessage));
        };
        if (!operations_) {
          logError(kSignManagerLogTag, "checkEncryptCertWithCert: no operations are plugged in");
          decryptFailed(MERQErrorTable::kSM2DecryptFailed.code);
          return;
        }
        operations_->SM2DoubleCertDecrypt(
            cert, cipher, *secretPin, false, true,
            [plain, success, decryptFailed](const std::string& text) {
              // Only the text that went in proves that the pair and the PIN belong together.
              if (text != plain) {
                decryptFailed(MERQErrorTable::kSM2DecryptFailed.code);
                return;
              }
              if (success) success(text);
            },
            [decryptFailed](long code, const std::string&) { decryptFailed(code); });
      },
      [fail, removeRecord](long code, const std::string& message) {
        removeRecord();
        fail(code, message);
      });
}

}  // namespace mvs

extern "C" const char* MERQSDKGetVersion(void) { return "v1.3.20200402"; }
