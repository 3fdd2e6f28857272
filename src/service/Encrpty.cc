/*
 * Hashes bytes with OpenSSL's one-shot digest and spells them in hexadecimal; if the digest fails,
 * the result is the empty text.
 */
#include "service/Encrpty.h"

#include <openssl/evp.h>

namespace mvs {

std::string Encrpty::getSha256String(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0xa5 gives "a5".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace mvs
