// The brokerage signing service's two endpoints and the decoding of its "data" member.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/MERQErrorTable.h"
#include "service/MERQQSSettings.h"

namespace mvs {

// Each request's envelope carries the client identity of `settings`; a run that must not see a
// later call's identity passes its own copy.
class MERQQSNetworkManager {
 public:
  // The document's hash to sign: success receives "sessionId" and "signHash" of the object
  // carried Base64-encoded in the reply's top-level "data". A reply without both as non-empty
  // texts fails with 10000: there would be nothing to sign.
  static void getPdfHashByIdWithAppId(const std::string& appId, const std::string& pdfId,
                                      const std::string& signPosition, const std::string& stampImg,
                                      const std::string& signCert,
                                      std::function<void(const std::string& sessionId, const std::string& signHash)> success,
                                      MERQFailureBlock failure,
                                      const MERQQSSettings& settings = MERQQSSettings::shared());
  // Success receives "成功"; the reply is not read.
  static void signFromHashWithAppId(const std::string& appId, const std::string& sessionId,
                                    const std::string& signValue, std::function<void(const std::string&)> success,
                                    MERQFailureBlock failure,
                                    const MERQQSSettings& settings = MERQQSSettings::shared());

  // Standard Base64, characters outside its alphabet ignored, read as UTF-8; nullopt when
  // either step fails.
  static std::optional<std::string> dencode(const std::string& text);
  // The JSON parsed from a text; nullopt for anything else, text that does not parse, or JSON
  // nested deeper than a reply may be.
  static std::optional<nlohmann::json> convertjsonStringToDict(const nlohmann::json& object);

  static nlohmann::ordered_json getcommonParams() { return nlohmann::ordered_json::object(); }
  // Whole seconds since 1970.
  static std::string getTimestamp();
};

}  // namespace mvs
