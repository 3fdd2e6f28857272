// XTEA against the published known answer (big-endian words), the byte order the model files
// use (little-endian words), and the block wrapper's round trip and tail rule.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "face_analysis/encryption_wrapper.h"

namespace mvs {
namespace {

const unsigned char kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const unsigned char kPlain[8] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};

TEST(Xtea, PublishedVectorWithBigEndianWords) {
  const uint32_t key[4] = {0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F};
  uint32_t block[2] = {0x41424344, 0x45464748};
  EncryptionWrapper::xtea_encipher(32, block, key);
  EXPECT_EQ(block[0], 0x497df3d0u);
  EXPECT_EQ(block[1], 0x72612cb5u);
  EncryptionWrapper::xtea_decipher(32, block, key);
  EXPECT_EQ(block[0], 0x41424344u);
  EXPECT_EQ(block[1], 0x45464748u);
}

TEST(Xtea, ModelFilesReadLittleEndianWords) {
  unsigned char b[8];
  std::memcpy(b, kPlain, 8);
  EncryptionWrapper::Do(b, 8, true, kKey);
  const unsigned char want[8] = {0xca, 0xe7, 0x69, 0x7e, 0x00, 0x6e, 0xe9, 0x21};
  EXPECT_EQ(0, std::memcmp(b, want, 8));
  EncryptionWrapper::Do(b, 8, false, kKey);
  EXPECT_EQ(0, std::memcmp(b, kPlain, 8));
  EXPECT_EQ(EncryptionWrapper::GetBlockSize(), 8);
}

TEST(Xtea, DoRoundTripsWholeBlocksAndLeavesATailAlone) {
  std::mt19937 rng(7);
  std::vector<unsigned char> data(8 * 33 + 5);
  for (auto& c : data) c = static_cast<unsigned char>(rng());
  const std::vector<unsigned char> original = data;
  EncryptionWrapper::Do(data.data(), static_cast<int64_t>(data.size()), true, kKey);
  EXPECT_NE(0, std::memcmp(data.data(), original.data(), 8 * 33));
  EXPECT_EQ(0, std::memcmp(data.data() + 8 * 33, original.data() + 8 * 33, 5));
  EncryptionWrapper::Do(data.data(), static_cast<int64_t>(data.size()), false, kKey);
  EXPECT_EQ(data, original);
  // Blocks are independent: the same plaintext block gives the same ciphertext anywhere.
  unsigned char two[16];
  std::memcpy(two, kPlain, 8);
  std::memcpy(two + 8, kPlain, 8);
  EncryptionWrapper::Do(two, 16, true, kKey);
  EXPECT_EQ(0, std::memcmp(two, two + 8, 8));
}

}  // namespace
}  // namespace mvs
