// The agreement calls of the signing operations: the hash of an agreement and the report of
// its signature. Thin: no HUD, no pop-up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Certfile.h"
#include "core/MERQErrorTable.h"

namespace mvs {

class MERQSignOperation {
 public:
  using ReplyBlock = std::function<void(const nlohmann::json& reply)>;
  MERQSignOperation() = delete;

  // The reply unchanged on success ("content" holds the agreement with signHash and uuid).
  static void getProtocolHashWithId(int64_t protocolId, ReplyBlock success, MERQFailureBlock failure);
  static void protocolSignWithProtocolId(int64_t protocolId, const std::string& signature, int64_t result,
                                         const std::string& uuid, ReplyBlock success, MERQFailureBlock failure);
};

}  // namespace mvs
