/*
 * Makes the two requests of a brokerage PDF signing and unpacks the Base64 JSON the first one
 * returns. getPdfHashByIdWithAppId yields a session identifier and a hash; the caller signs the
 * hash and passes the signature to signFromHashWithAppId with that same session identifier. Both
 * go through post, which makes a new client for the request from the settings it is given.
 */
#include "service/MERQQSNetworkManager.h"

#include <utility>

#include "core/MERQRecordMapper.h"
#include "core/UserUtils.h"
#include "platform/base64.h"
#include "platform/json_reply.h"
#include "service/MERQQSNetworkClient.h"
#include "service/endpoint_internal.h"

namespace mvs {

namespace {

using Params = MERQQSNetworkClient::Params;

// The lead byte gives the number n of continuation bytes and the first bits of the code point;
// each continuation byte adds six more. For example, E6 88 90 has n = 2 and starts with 6, then
// becomes 0x188 and 0x6210. Empty input passes.
bool isUtf8(const Bytes& b) {
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t c = b[i];
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // The length is tested before the byte is read, so a sequence cut off at the end is refused
      // without reading past it.
      if (i + k >= b.size() || (b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below the 0x80 a two-byte form must reach, and is refused. Lead bytes F5
    // to F7 get through the mask above but end past 0x10FFFF here.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

void post(const std::string& path, Params p, MERQNetworkClient::SuccessCallback success, MERQFailureBlock failure,
          const MERQQSSettings& settings, MERQQSNetworkClient::ReplyReader reader = nullptr) {
  auto client = MERQQSNetworkClient::create(ServiceEnvironment::shared(), settings);
  // Set before sessionPOST, which copies the reader into the request's callbacks.
  client->setReplyReader(std::move(reader));
  client->sessionPOST(path, std::move(p), std::move(success), service_internal::converted(std::move(failure)));
}

}  // namespace

void MERQQSNetworkManager::getPdfHashByIdWithAppId(
    const std::string& appId, const std::string& pdfId, const std::string& signPosition, const std::string& stampImg,
    const std::string& signCert, std::function<void(const std::string& sessionId, const std::string& signHash)> success,
    MERQFailureBlock failure, const MERQQSSettings& settings) {
  const ServiceEnvironment env = ServiceEnvironment::shared().resolved();
  // The request carries the identifier twice, in its headers and here: a keychain that cannot
  // give it now stops the request before either is written.
  Error unreadable;
  const std::optional<std::string> medium = MERQNetworkClient::medium(env, &unreadable);
  if (!medium) {
    env.mainLoop->post([failure = std::move(failure), unreadable] {
      if (failure) failure(unreadable.code, unreadable.message);
    });
    return;
  }
  Params p = Params::object();
  p["appId"] = appId;
  p["pdfId"] = pdfId;
  p["signPosition"] = signPosition;
  p["stampImg"] = stampImg;
  p["signCert"] = signCert;
  p["mobileName"] = UserUtils::getCurrentDeviceModel(*env.deviceInfo);
  p["medium"] = *medium;
  // The hash travels inside "data", Base64 of a JSON object: decoding it is part of reading the
  // reply, so it happens with the rest, off the main loop. Null when it does not decode.
  auto readData = [](nlohmann::json reply) -> nlohmann::json {
    const nlohmann::json* data = MERQRecordMapper::find(reply, "data");
    if (!data || !data->is_string()) return nullptr;
    auto text = dencode(data->get<std::string>());
    auto object = text ? convertjsonStringToDict(*text) : std::nullopt;
    return object ? std::move(*object) : nlohmann::json();
  };
  // failure is copied here because post below takes it too: this copy reports a successful reply
  // with unusable data, the other a request that failed.
  auto onData = [success = std::move(success), failure](const nlohmann::json& object) {
    std::string sessionId, signHash;
    const nlohmann::json* s = MERQRecordMapper::find(object, "sessionId");
    const nlohmann::json* h = MERQRecordMapper::find(object, "signHash");
    // A member that is missing or not a text leaves its variable empty, so the one test below also
    // covers those cases.
    if (s && s->is_string()) sessionId = s->get<std::string>();
    if (h && h->is_string()) signHash = h->get<std::string>();
    if (sessionId.empty() || signHash.empty()) {
      MERQErrorTable::kReplyContentUnreadable.report(failure);
      return;
    }
    if (success) success(sessionId, signHash);
  };
  post("/getPdfHashById", std::move(p), onData, std::move(failure), settings, readData);
}

void MERQQSNetworkManager::signFromHashWithAppId(const std::string& appId, const std::string& sessionId,
                                                 const std::string& signValue,
                                                 std::function<void(const std::string&)> success,
                                                 MERQFailureBlock failure, const MERQQSSettings& settings) {
  Params p = Params::object();
  p["appId"] = appId;
  p["sessionId"] = sessionId;
  p["signValue"] = signValue;
  // Success means that the service accepted the request; the fixed text stands in for a reply
  // value.
  auto onReply = [success = std::move(success)](const nlohmann::json&) {
    if (success) success("成功");
  };
  post("/signFromHash", std::move(p), onReply, std::move(failure), settings);
}

std::optional<std::string> MERQQSNetworkManager::dencode(const std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  // Line breaks and spaces inside the text are dropped before decoding, while the padding sign is
  // kept for the decoder: "e3 0=" becomes "e30=" and decodes to {}.
  for (char c : text) {
    if (platform::base64DigitValue(c) >= 0 || c == '=') kept.push_back(c);
  }
  std::optional<Bytes> bytes = platform::base64Decode(kept);
  if (!bytes || !isUtf8(*bytes)) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<nlohmann::json> MERQQSNetworkManager::convertjsonStringToDict(const nlohmann::json& object) {
  // Tested first because get_ref throws when the value is not a text.
  if (!object.is_string()) return std::nullopt;
  return platform::parseReplyJson<nlohmann::json>(object.get_ref<const std::string&>());
}

std::string MERQQSNetworkManager::getTimestamp() {
  const ServiceEnvironment env = ServiceEnvironment::shared().resolved();
  // Integer division drops the milliseconds: 1700000000999 gives "1700000000".
  return std::to_string(env.clock->nowMillis() / 1000);
}

}  // namespace mvs
