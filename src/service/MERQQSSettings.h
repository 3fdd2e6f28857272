// The brokerage service's client identity: what the brokerage facade sets and its requests read.
#pragma once

#include <optional>
#include <string>

namespace mvs {

struct MERQQSSettings {
  // Sent as "clientId"; left out while unset.
  std::optional<std::string> clientId;
  // The brokerage application identifier, sent as "appId".
  std::string qsAppId;

  static MERQQSSettings& shared() {
    static MERQQSSettings settings;
    return settings;
  }
};

}  // namespace mvs
