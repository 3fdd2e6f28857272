/*
 * Runs a block cipher in place over a byte buffer. Do turns the key and each block into 32-bit
 * words, passes them to one of the two block functions and writes the words back; building words
 * byte by byte gives the same result on hosts of either byte order.
 */
#include "face_analysis/encryption_wrapper.h"

namespace mvs {
namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;

uint32_t loadLe(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void storeLe(uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

void EncryptionWrapper::xtea_encipher(uint32_t cycles, uint32_t block[2], const uint32_t key[4]) {
  uint32_t y = block[0], z = block[1], sum = 0;
  for (uint32_t i = 0; i < cycles; ++i) {
    y += (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3]);
    sum += kDelta;
    z += (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3]);
  }
  block[0] = y;
  block[1] = z;
}

void EncryptionWrapper::xtea_decipher(uint32_t cycles, uint32_t block[2], const uint32_t key[4]) {
  // Starts from the sum at which enciphering ends, modulo 2^32: 0xC6EF3720 for 32 cycles. Each
  // pass then undoes z before y, so both directions need the same cycle count.
  uint32_t y = block[0], z = block[1], sum = kDelta * cycles;
  for (uint32_t i = 0; i < cycles; ++i) {
    z -= (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3]);
    sum -= kDelta;
    y -= (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3]);
  }
  block[0] = y;
  block[1] = z;
}

void EncryptionWrapper::Do(unsigned char* data, int64_t length, bool encipher, const unsigned char key[16]) {
  if (data == nullptr || key == nullptr || length < 8) return;
  const uint32_t k[4] = {loadLe(key), loadLe(key + 4), loadLe(key + 8), loadLe(key + 12)};
  // A length of 20 ciphers the blocks at 0 and 8 and leaves bytes 16 to 19.
  for (int64_t at = 0; at + 8 <= length; at += 8) {
    uint32_t block[2] = {loadLe(data + at), loadLe(data + at + 4)};
    if (encipher)
      xtea_encipher(32, block, k);
    else
      xtea_decipher(32, block, k);
    storeLe(block[0], data + at);
    storeLe(block[1], data + at + 4);
  }
}

}  // namespace mvs
