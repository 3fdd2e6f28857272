// One file hash of a signing task: received, the bytes to sign; in a result, the signature
// (both Base64).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace mvs {

class MERQFileHash {
 public:
  int64_t Id = 0;
  std::string signHash;

  // Filled by key from a JSON object; anything else gives an empty record.
  static MERQFileHash fromJSON(const nlohmann::json& json);
};

}  // namespace mvs
