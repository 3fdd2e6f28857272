// What a success may hand to the host: a value of the kind its step promises. A reply whose
// value is not is an answer that cannot be read, however it is coded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/types.h"

namespace mvs {

class MERQSuccessValues {
 public:
  MERQSuccessValues() = delete;

  // Standard Base64 of one DER signed data (PKCS#7, or its GM/T form), nothing after it, with at
  // least one signer. With `signature`, one signer carries it: the same bytes, or for an SM2
  // r‖s of 64 bytes the DER sequence of the two integers.
  static bool isSignedData(std::string_view base64, const std::optional<Bytes>& signature = std::nullopt);

  // A service identifier (a voucher identifier, a signing number): a JSON text of 1 to 256
  // bytes without control characters. A number, or garbage of any length, is none.
  static std::optional<std::string> identifierOf(const nlohmann::json& value);
};

}  // namespace mvs
