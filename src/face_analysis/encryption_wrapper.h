// XTEA (Needham and Wheeler, 32 cycles) over 8-byte blocks read as two little-endian 32-bit
// words, with the 16-byte key read as four little-endian words. It keeps the model files and
// built-in network definitions opaque; it protects no user data.
#pragma once

#include <cstdint>

namespace mvs {

class EncryptionWrapper {
 public:
  // Ciphers the whole 8-byte blocks of data[0, length) in place; a tail shorter than a block
  // is left as it is.
  static void Do(unsigned char* data, int64_t length, bool encipher, const unsigned char key[16]);
  // One block of two words (y, z) in place, with the key as four words.
  static void xtea_encipher(uint32_t cycles, uint32_t block[2], const uint32_t key[4]);
  static void xtea_decipher(uint32_t cycles, uint32_t block[2], const uint32_t key[4]);
  static int32_t GetBlockSize() { return 8; }
};

}  // namespace mvs
