// The ufa_pack program end to end: files it writes load through MiniCNN and run bit-identically
// to the same network in memory; inputs that do not fit the definition are refused.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "face_analysis/mini_cnn.h"
#include "testsupport/face_models/cnn_models.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

// The same 16 bytes in two spellings: the tool takes the key as hex text, MiniCNN as raw bytes.
// Change both together, or the loader would decrypt with a different key than the tool used.
const char* const kKeyHex = "00112233445566778899aabbccddeeff";
const unsigned char kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Gives the raw std::system status, so a test can only tell zero from non-zero. The shell splits
// the arguments at spaces, which is why an empty encoding option simply disappears from the
// command.
int pack(const std::string& args) { return std::system((std::string(UFA_PACK_PATH) + " " + args + " >/dev/null 2>&1").c_str()); }

// Copies the floats in host byte order, four bytes each, so {1, 2, 3} becomes a 12-byte file.
std::vector<unsigned char> floatsAsBytes(const std::vector<float>& v) {
  const auto* b = reinterpret_cast<const unsigned char*>(v.data());
  return std::vector<unsigned char>(b, b + v.size() * sizeof(float));
}

TEST(ModelPackTool, PackedFilesRunLikeTheNetworkInMemory) {
  test::TempDir dir;
  std::mt19937 rng(31);
  // Each pass registers its network under its own id, 40 and then 41, so the second never meets
  // the first.
  int32_t id = 40;
  for (const char* encoding : {"", "--codebook"}) {
    const test::ChainSpec spec = test::randomChain(rng, false);
    const std::string text = test::definitionText(spec);
    std::vector<float> params = test::randomParams(spec, rng, 32);
    const std::vector<float> input = test::randomInput(spec, rng);
    ASSERT_TRUE(test::writeFile(dir.file("def.txt"), text));
    ASSERT_TRUE(test::writeBytes(dir.file("params.f32"), floatsAsBytes(params)));
    const std::string common = std::string("--key ") + kKeyHex + " --definition " + dir.file("def.txt");
    ASSERT_EQ(pack("weights " + common + " --params " + dir.file("params.f32") + " " + encoding + " --out " +
                   dir.file("w")),
              0);
    ASSERT_EQ(pack("definition " + common + " --out " + dir.file("def.enc")), 0);
    const std::string enc = test::readFile(dir.file("def.enc"));
    // The cipher works on 8-byte blocks and leaves a shorter tail as it is, so an encrypted
    // definition has to be whole blocks.
    ASSERT_EQ(enc.size() % 8, 0u);
    // Guards the copy into the fixed array below.
    ASSERT_LE(enc.size(), 2048u);
    unsigned char array[2048] = {};
    std::memcpy(array, enc.data(), enc.size());
    const std::string file = test::readFile(dir.file("w"));
    // The first byte counts the header bytes after it and the rest is payload: a 1000-byte file
    // starting with 16 holds 1000 - 1 - 16 = 983. The unsigned cast keeps a count above 127 from
    // turning negative.
    const auto payload = static_cast<int32_t>(file.size() - 1 - static_cast<unsigned char>(file[0]));

    ASSERT_EQ(MiniCNN::init(id, dir.file("w"), kKey, array, payload, static_cast<int32_t>(enc.size())), 0);
    MiniCNN cnn(id++);
    ASSERT_EQ(cnn.init_lite(array, kKey, static_cast<int32_t>(enc.size())), 0);
    std::vector<float> loaded, memory;
    ASSERT_EQ(cnn.extract_feature(input, loaded), 0);
    ASSERT_EQ(test::engineForward(text, params, input, memory), 0);
    // Must stop the test on a mismatch, since the comparison below reads the same number of bytes
    // from both vectors.
    ASSERT_EQ(loaded.size(), memory.size());
    EXPECT_EQ(0, std::memcmp(loaded.data(), memory.data(), loaded.size() * sizeof(float))) << encoding;
  }
}

TEST(ModelPackTool, RefusesWhatDoesNotFit) {
  test::TempDir dir;
  ASSERT_TRUE(test::writeFile(dir.file("def.txt"), "1 0 1 data 1 2 1 1 out 1 InnerProduct fc 4 0 0 2 0 data out "));
  ASSERT_TRUE(test::writeBytes(dir.file("three.f32"), floatsAsBytes({1, 2, 3})));
  // The padding alone exceeds the 2048 bytes a definition may take, although the text after it is
  // short.
  ASSERT_TRUE(test::writeFile(dir.file("long.txt"), std::string(2100, ' ') + "1 0 0 data 1 1 1 1 0 "));
  const std::string key = std::string("--key ") + kKeyHex;
  EXPECT_NE(pack("weights " + key + " --definition " + dir.file("def.txt") + " --params " + dir.file("three.f32") +
                 " --out " + dir.file("w")),
            0);
  EXPECT_NE(pack("weights --key 0011 --definition " + dir.file("def.txt") + " --params " + dir.file("three.f32") +
                 " --out " + dir.file("w")),
            0);
  EXPECT_NE(pack("definition " + key + " --definition " + dir.file("long.txt") + " --out " + dir.file("d")), 0);
  // This file is never written, so the tool has to report the failed read in its exit status.
  EXPECT_NE(pack("definition " + key + " --definition " + dir.file("absent.txt") + " --out " + dir.file("d")), 0);
}

}  // namespace
}  // namespace mvs
