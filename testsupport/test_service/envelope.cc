/*
 * Checks a request's headers and its envelope members, and reports the first rule broken as a
 * Refusal with that rule's code. The order of the checks therefore decides which code a client
 * sees when several things are wrong. checkEnvelope copies the members as strings, verifies the
 * signature over them, then tests freshness and replay, and decodes "data" and "attachment" last.
 * The set of seen bussNo values belongs to the caller and must be kept between calls for replays
 * to be noticed.
 */
#include "testsupport/test_service/envelope.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "platform/base64.h"

namespace mvs::test::service {
namespace {

namespace code = mvs::test::service_code;

// Serves both as the list of names allowed and as the list of names required, "data" alone being
// optional.
const char* const kMembers[] = {"timestamp", "app_id", "data", "attachment", "bussNo", "signInfo"};

bool isUpperHex32(const std::string& s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// At most 18 digits keeps std::stoll within int64_t, and digits alone rule out signs and spaces.
bool isDigits(const std::string& s) {
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The order of the fields is fixed here, not taken from the map. An absent "data" drops its field,
// while an empty one still adds "&data=": app_id a, bussNo b, timestamp 5 and secret s give
// "app_id=a&bussNo=b&timestamp=5&app_secret=s" without data.
std::string signingText(const std::map<std::string, std::string>& m, const std::string& secret) {
  auto get = [&](const char* k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  std::string text = "app_id=" + get("app_id") + "&bussNo=" + get("bussNo");
  if (m.count("data")) text += "&data=" + get("data");
  text += "&timestamp=" + get("timestamp") + "&app_secret=" + secret;
  return text;
}

std::optional<Refusal> checkHeaders(const EnvelopeHeaders& h, bool upload, const EnvelopeRules& rules) {
  std::string type = lower(h.contentType);
  // Only the start is compared, so parameters such as a boundary or charset may follow.
  if (upload ? type.rfind("multipart/form-data", 0) != 0 : type.rfind("application/json", 0) != 0)
    return Refusal{code::kBadContentType, "envelope check failed: Content-Type"};
  if (!isUpperHex32(h.medium)) return Refusal{code::kBadMedium, "envelope check failed: medium"};
  if (h.mediumType != "2") return Refusal{code::kBadMediumType, "envelope check failed: mediumType"};
  // An upload may carry any non-empty version unless hostVersion is set; other requests must match
  // exactly, "SDK_1.0" for sdkVersion "1.0".
  bool versionOk = upload ? !h.sysVersion.empty() && (rules.hostVersion.empty() || h.sysVersion == rules.hostVersion)
                          : h.sysVersion == "SDK_" + rules.sdkVersion;
  if (!versionOk) return Refusal{code::kBadSysVersion, "envelope check failed: sysVersion"};
  if (h.phoneModel.empty()) return Refusal{code::kNoPhoneModel, "envelope check failed: phoneModel"};
  return std::nullopt;
}

std::variant<CheckedEnvelope, Refusal> checkEnvelope(const std::map<std::string, nlohmann::json>& in,
                                                     const EnvelopeRules& rules, std::set<std::string>& seen) {
  for (const auto& [name, value] : in) {
    if (std::find(std::begin(kMembers), std::end(kMembers), name) == std::end(kMembers))
      return Refusal{code::kUnexpectedMember, "envelope check failed: unexpected member " + name};
  }
  CheckedEnvelope env;
  for (const char* name : kMembers) {
    auto it = in.find(name);
    if (it == in.end()) {
      if (std::string(name) == "data") continue;  // a request without parameters has none
      return Refusal{code::kMissingMember, std::string("envelope check failed: missing member ") + name};
    }
    if (!it->second.is_string())
      return Refusal{code::kMemberNotString, std::string("envelope check failed: member not a string ") + name};
    env.members[name] = it->second.get<std::string>();
  }
  // Taken before any members["data"] lookup, because operator[] would insert the missing entry.
  env.hasData = env.members.count("data") > 0;

  auto app = rules.apps->find(env.members["app_id"]);
  if (app == rules.apps->end()) return Refusal{code::kUnknownApp, "envelope check failed: app_id"};

  std::string expected = sha256Hex(signingText(env.members, app->second));
  const std::string& got = env.members["signInfo"];
  if (got.size() != expected.size() || CRYPTO_memcmp(got.data(), expected.data(), expected.size()) != 0)
    return Refusal{code::kBadSignInfo, "envelope check failed: signInfo"};

  const std::string& ts = env.members["timestamp"];
  if (!isDigits(ts)) return Refusal{code::kStaleTimestamp, "envelope check failed: timestamp"};
  int64_t t = std::stoll(ts);
  // Both ends are allowed: with now 5000 and a window of 1000, 4000 to 6000 pass.
  if (t < rules.nowMillis - rules.windowMillis || t > rules.nowMillis + rules.windowMillis)
    return Refusal{code::kStaleTimestamp, "envelope check failed: timestamp"};

  // Recorded only after signature and time hold, so a forged or stale request does not use up a
  // bussNo. A refusal further down leaves it recorded.
  if (!seen.insert(env.members["bussNo"]).second)
    return Refusal{code::kRepeatedBussNo, "envelope check failed: bussNo"};

  if (env.hasData && !env.members["data"].empty()) {
    auto bytes = mvs::platform::base64Decode(env.members["data"]);
    if (!bytes) return Refusal{code::kBadData, "envelope check failed: data"};
    auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return Refusal{code::kBadData, "envelope check failed: data"};
    env.data = std::move(parsed);
  }

  auto att = nlohmann::json::parse(env.members["attachment"], nullptr, false);
  // The string check protects the get calls below, which throw on other types. An empty object
  // passes here but matches neither accepted shape.
  bool attOk = att.is_object() && std::all_of(att.begin(), att.end(), [](const auto& v) { return v.is_string(); });
  if (attOk) {
    if (att.size() == 1 && att.contains("photo")) {
      env.photos.emplace_back("photo", att["photo"].get<std::string>());
    } else if (att.size() == 2 && att.contains("p1") && att.contains("p2")) {
      env.photos.emplace_back("p1", att["p1"].get<std::string>());
      env.photos.emplace_back("p2", att["p2"].get<std::string>());
    } else {
      attOk = false;
    }
  }
  if (!attOk) return Refusal{code::kBadAttachment, "envelope check failed: attachment"};
  return env;
}

}  // namespace mvs::test::service
