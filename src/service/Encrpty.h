// The digest of the main service's request signature.
#pragma once

#include <string>

namespace mvs {

class Encrpty {
 public:
  Encrpty() = delete;

  // SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
  static std::string getSha256String(const std::string& text);
};

}  // namespace mvs
