// Loading enciphered models: weight-file framing, the once-per-process parameter tables, the
// ready rule of instances, codebook expansion, and files packed by ufa_pack's own code. Every
// test starts with the process-wide tables empty.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "face_analysis/encryption_wrapper.h"
#include "face_analysis/mini_cnn.h"
#include "face_analysis/models/ufa_pack.h"
#include "face_analysis/ufa_models.h"
#include "testsupport/face_models/cnn_models.h"
#include "testsupport/library_output.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

using Bytes = std::vector<unsigned char>;

// Must differ from UFA::model_key, which the framing test uses as the wrong key for files
// enciphered with this one.
const unsigned char kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// A definition as the engine stores it: enciphered into a 2048-byte array.
struct Definition {
  unsigned char array[2048] = {};
  int32_t length = 0;
  // Uses EXPECT because gtest's ASSERT macros return from the function, which a constructor does
  // not allow. The stored length is the enciphered one, padding included, and is what init and
  // init_lite take.
  explicit Definition(const std::string& text, const unsigned char* key = kKey) {
    std::string error;
    const Bytes enc = ufapack::encipherDefinition(text, key, error);
    EXPECT_FALSE(enc.empty()) << error;
    std::memcpy(array, enc.data(), enc.size());
    length = static_cast<int32_t>(enc.size());
  }
};

Bytes streamOf(const std::string& text, const std::vector<float>& params,
               ufapack::ConvEncoding enc = ufapack::ConvEncoding::kRaw) {
  Bytes stream;
  std::string error;
  EXPECT_TRUE(ufapack::buildStream(text, params, enc, stream, error)) << error;
  return stream;
}

// A weight file with any pad byte over an already padded body.
Bytes rawFile(int8_t pad, Bytes body, const unsigned char* key = kKey) {
  // Enciphers in place, so the body must already be whole 8-byte blocks. The pad byte goes in
  // front afterwards and stays in the clear, which lets a test store a pad value that disagrees
  // with the body.
  EncryptionWrapper::Do(body.data(), static_cast<int64_t>(body.size()), true, key);
  body.insert(body.begin(), static_cast<unsigned char>(pad));
  return body;
}

// The parameter tables are static and keyed by id, so an id loaded in one test would make init
// skip the file in the next. Unloading on both sides also protects tests that run after this
// suite.
class ModelLoading : public ::testing::Test {
 protected:
  void SetUp() override { MiniCNN::unloadAllForTesting(); }
  void TearDown() override { MiniCNN::unloadAllForTesting(); }
};

// Two flags must hold: one for the whole process and one for this id. The first alone says nothing
// about a particular id.
bool loaded(int32_t id) { return MiniCNN::is_pre_init_ && MiniCNN::is_param_loaded_[id]; }

// InnerProduct 2 -> 2 without bias: a 16-byte payload, so pad 0.
const std::string kTiny = "1 0 1 data 1 2 1 1 out 1 InnerProduct fc 4 0 0 2 0 data out ";

TEST_F(ModelLoading, WeightFileFramingAndSizes) {
  test::TempDir dir;
  const Bytes stream = streamOf(kTiny, {1, 2, 3, 4});
  ASSERT_EQ(stream.size(), 16u);
  const Definition def(kTiny);
  // The layout needs 16 bytes. These variants hold 20, 12, 17 and 15, and some cases also change
  // the table's size to match, so that the check against the layout is the one that has to refuse.
  Bytes longer = stream, shorter = stream, plusOne = stream, minusOne = stream;
  plusOne.push_back(0);
  minusOne.pop_back();
  longer.insert(longer.end(), {0, 0, 0, 0});
  shorter.resize(12);
  // Adding a byte after enciphering leaves a 17-byte body behind the pad byte, which is not a
  // multiple of 8.
  Bytes odd = ufapack::weightFile(stream, kKey);
  odd.push_back(0);
  struct Case {
    const char* what;
    Bytes file;
    int32_t weightSize;
    int32_t rc;
  } cases[] = {
      {"pad 0 with the exact size", ufapack::weightFile(stream, kKey), 16, 0},
      {"payload one byte longer", ufapack::weightFile(plusOne, kKey), 16, 1003},
      {"payload one byte shorter", ufapack::weightFile(minusOne, kKey), 16, 1003},
      {"longer payload that the table expects but the layout does not", ufapack::weightFile(longer, kKey), 20, 1003},
      {"shorter payload that the table expects", ufapack::weightFile(shorter, kKey), 12, 1003},
      {"empty file", {}, 16, 1003},
      {"pad byte alone", {0}, 16, 1003},
      {"not whole blocks", odd, 16, 1003},
      {"pad 8", rawFile(8, [&] { Bytes b = stream; b.resize(24); return b; }()), 16, 1003},
      {"negative pad", rawFile(-1, stream), 17, 1003},
      {"wrong key", ufapack::weightFile(stream, UFA::model_key), 16, 0},  // undetectable: garbled values only
  };
  int32_t id = 0;
  // Each case takes its own id. With a shared id, the first success would make later calls skip
  // their files and hide the framing result.
  for (const Case& c : cases) {
    const std::string path = dir.file("w" + std::to_string(id));
    ASSERT_TRUE(test::writeBytes(path, c.file));
    EXPECT_EQ(MiniCNN::init(id, path, kKey, def.array, c.weightSize, def.length), c.rc) << c.what;
    EXPECT_EQ(loaded(id), c.rc == 0) << c.what;
    ++id;
  }
  // The loaded parameters are the packed ones.
  EXPECT_EQ(0, std::memcmp(MiniCNN::share_network_parameter_[0], std::vector<float>{1, 2, 3, 4}.data(), 16));
}

TEST_F(ModelLoading, MissingFileIsReportedThroughTheLog) {
  const Definition def(kTiny);
  // The log names only the last path component, net1, and not the directory or bundle before it.
  EXPECT_EQ(test::loggedBy([&] {
              EXPECT_EQ(MiniCNN::init(3, "/nonexistent/ufa.bundle//net1", kKey, def.array, 16, def.length), 1003);
            }),
            "ERROR face_analysis: cannot read net1\n");
  EXPECT_FALSE(loaded(3));
}

TEST_F(ModelLoading, LoadModelEncReturnsBodyAndPayloadLength) {
  test::TempDir dir;
  const Bytes stream = streamOf(kTiny, {1, 2, 3, 4});
  Bytes withPad = stream;
  // 13 payload bytes are padded to 16 for enciphering. The returned size must be 13 again, so the
  // caller never sees the 3 pad bytes as data.
  withPad.resize(13);  // pad 3
  ASSERT_TRUE(test::writeBytes(dir.file("m"), ufapack::weightFile(withPad, kKey)));
  int64_t size = -1;
  auto body = LoadModelEnc(kKey, dir.file("m"), size);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(size, 13);
  EXPECT_EQ(0, std::memcmp(body.get(), stream.data(), 13));
  ASSERT_TRUE(test::writeBytes(dir.file("z"), {}));
  // Size still holds 13 from the call above, so the 0 checked next shows that a failed load resets
  // it.
  EXPECT_EQ(LoadModelEnc(kKey, dir.file("z"), size), nullptr);
  EXPECT_EQ(size, 0);
}

TEST_F(ModelLoading, SecondInitDoesNotOpenTheFileAndReturnsTheParseResult) {
  test::TempDir dir;
  const Definition def(kTiny);
  ASSERT_TRUE(test::writeBytes(dir.file("w"), ufapack::weightFile(streamOf(kTiny, {1, 2, 3, 4}), kKey)));
  ASSERT_EQ(MiniCNN::init(5, dir.file("w"), kKey, def.array, 16, def.length), 0);
  const float* shared = MiniCNN::share_network_parameter_[5];
  // With the file gone, the next init can return 0 only if it uses the parameters already held for
  // id 5.
  ASSERT_EQ(std::remove(dir.file("w").c_str()), 0);
  EXPECT_EQ(MiniCNN::init(5, dir.file("w"), kKey, def.array, 16, def.length), 0);
  const Definition broken("1 0 1 data 1 2 1 1 out 1 InnerProduct fc 4 0 0 2 0 data nowhere ");
  // The definition is still parsed on a repeated init, so a bad one gives -1. That failure must
  // leave the id loaded and its array at the same address, since instances may be using it.
  EXPECT_EQ(MiniCNN::init(5, dir.file("w"), kKey, broken.array, 16, broken.length), -1);
  EXPECT_EQ(MiniCNN::share_network_parameter_[5], shared);
  EXPECT_TRUE(loaded(5));
}

// An id keeps the parameter array it was loaded with: a definition needing another number of
// floats is refused, never attached to an array too short for it.
TEST_F(ModelLoading, AnIdRefusesADefinitionOfAnotherSize) {
  test::TempDir dir;
  const Definition def(kTiny);
  ASSERT_TRUE(test::writeBytes(dir.file("w"), ufapack::weightFile(streamOf(kTiny, {1, 2, 3, 4}), kKey)));
  ASSERT_EQ(MiniCNN::init(8, dir.file("w"), kKey, def.array, 16, def.length), 0);
  const float* shared = MiniCNN::share_network_parameter_[8];
  // InnerProduct 3 -> 3: nine floats where the id holds four.
  const Definition wider("1 0 1 data 1 3 1 1 out 1 InnerProduct fc 9 0 0 3 0 data out ");
  // The size of 36 bytes agrees with the nine floats of the new definition, so the refusal comes
  // from comparing it with the four floats the id already holds.
  EXPECT_EQ(MiniCNN::init(8, dir.file("w"), kKey, wider.array, 36, wider.length), 1003);
  EXPECT_EQ(MiniCNN::share_network_parameter_[8], shared);
  MiniCNN cnn(8);
  std::vector<float> out = {42.0f};
  // An instance makes the same check for itself, because init_lite can be handed a definition that
  // never went through init. After the refusal it has no net, and extract_feature leaves the
  // output vector untouched.
  EXPECT_EQ(cnn.init_lite(wider.array, kKey, wider.length), 1003);
  EXPECT_EQ(cnn.net, nullptr);
  EXPECT_EQ(cnn.extract_feature({1, 2, 3}, out), 1003);
  EXPECT_EQ(out, std::vector<float>{42.0f});
  // The definition it was loaded with still builds.
  ASSERT_EQ(cnn.init_lite(def.array, kKey, def.length), 0);
  ASSERT_EQ(cnn.extract_feature({1, 10}, out), 0);
  EXPECT_EQ(out, (std::vector<float>{21, 43}));
}

TEST_F(ModelLoading, InstancesRunOnlyWhenReady) {
  test::TempDir dir;
  const Definition def(kTiny);
  MiniCNN early(6);
  std::vector<float> out = {42.0f};
  EXPECT_EQ(early.init_lite(def.array, kKey, def.length), 1003);  // before any init
  EXPECT_EQ(early.extract_feature({1, 1}, out), 1003);
  EXPECT_EQ(out, std::vector<float>{42.0f});

  ASSERT_TRUE(test::writeBytes(dir.file("w"), ufapack::weightFile(streamOf(kTiny, {1, 2, 3, 4}), kKey)));
  ASSERT_EQ(MiniCNN::init(6, dir.file("w"), kKey, def.array, 16, def.length), 0);
  // A definition that fails to parse, or to place, leaves the instance not ready.
  MiniCNN failed(6);
  const Definition unparsable("1 0 1 data 1 2 1 1 out 1 InnerProduct fc 4 0 0 2 0 data nowhere ");
  EXPECT_EQ(failed.init_lite(unparsable.array, kKey, unparsable.length), -1);
  EXPECT_EQ(failed.net, nullptr);
  EXPECT_EQ(failed.extract_feature({1, 1}, out), 1003);
  // This text parses but cannot be placed: three inputs and two outputs need 6 weights, while the
  // layer states 4.
  const Definition unsized("1 0 1 data 1 3 1 1 out 1 InnerProduct fc 4 0 0 2 0 data out ");
  EXPECT_EQ(failed.init_lite(unsized.array, kKey, unsized.length), -1);
  EXPECT_EQ(failed.extract_feature({1, 1}, out), 1003);
  EXPECT_EQ(out, std::vector<float>{42.0f});

  MiniCNN ready(6);
  ASSERT_EQ(ready.init_lite(def.array, kKey, def.length), 0);
  // A ready instance answers a wrong input size with -1, which sets it apart from the 1003 of an
  // instance that is not ready.
  EXPECT_EQ(ready.extract_feature({1, 1, 1}, out), -1);  // wrong input size
  EXPECT_EQ(out, std::vector<float>{42.0f});
  ASSERT_EQ(ready.extract_feature({1, 10}, out), 0);
  EXPECT_EQ(out, (std::vector<float>{21, 43}));  // (1*1 + 10*2, 1*3 + 10*4)
  MiniCNN other(7);  // an id never loaded
  // Id 6 is loaded by now, so the process-wide flag is set; the refusal must come from the flag of
  // id 7 itself.
  EXPECT_EQ(other.init_lite(def.array, kKey, def.length), 1003);
}

TEST_F(ModelLoading, CodebookIndicesPickCodebookEntries) {
  // Convolution 1x1, one channel in, two out, bias: weights by index 255 and 0.
  const std::string text = "1 0 1 data 1 1 1 2 out 1 Convolution c 1 1 2 1 1 0 1 data out ";
  Bytes stream = {7, 0, 0, 0};  // any non-zero marker byte selects the codebook
  std::vector<float> book(256);
  // Each index gets its own value, so a wrong lookup shows. Halves are exact in a float, which
  // allows exact comparison: entry 255 is 127.5 - 3 = 124.5 and entry 0 is -3.
  for (int i = 0; i < 256; ++i) book[static_cast<size_t>(i)] = static_cast<float>(i) * 0.5f - 3.0f;
  const auto* b = reinterpret_cast<const unsigned char*>(book.data());
  stream.insert(stream.end(), b, b + 1024);
  // One byte per weight, followed by the bias as plain floats. The whole stream is 4 + 1024 + 2 +
  // 8 = 1038 bytes.
  stream.push_back(255);
  stream.push_back(0);
  const float bias[2] = {0.25f, -1.0f};
  stream.insert(stream.end(), reinterpret_cast<const unsigned char*>(bias), reinterpret_cast<const unsigned char*>(bias) + 8);
  _tag_net_param net{};
  ASSERT_EQ(net_init(text.data(), static_cast<int32_t>(text.size()), &net), 0);
  float* params = nullptr;
  // One byte short cuts into the last bias float. The call must refuse before handing out an
  // array, so params stays null and there is nothing to free.
  EXPECT_EQ(expansion_network_parameter(&net, stream.data(), static_cast<int64_t>(stream.size()) - 1, params), 1003);
  EXPECT_EQ(params, nullptr);
  ASSERT_EQ(expansion_network_parameter(&net, stream.data(), static_cast<int64_t>(stream.size()), params), 0);
  EXPECT_EQ(params[0], book[255]);
  EXPECT_EQ(params[1], book[0]);
  EXPECT_EQ(params[2], 0.25f);
  EXPECT_EQ(params[3], -1.0f);
  // The expanded array belongs to the caller and is separate from the net, so both have to be
  // released.
  delete[] params;
  net_destroy(&net);
}

// Packed by ufa_pack's code, loaded from files: outputs bit-identical to the same network run
// in memory, for raw and codebook convolutions.
TEST_F(ModelLoading, PackedModelsMatchTheNetworkInMemory) {
  test::TempDir dir;
  // The fixed seed gives the same networks on every run, so a failure can be repeated.
  std::mt19937 rng(99);
  int32_t id = 10;
  for (auto enc : {ufapack::ConvEncoding::kRaw, ufapack::ConvEncoding::kCodebook}) {
    for (int i = 0; i < 4; ++i, ++id) {
      const test::ChainSpec spec = test::randomChain(rng, false);
      const std::string text = test::definitionText(spec);
      // Padding can add up to 8 bytes, and the enciphered text must fit the 2048-byte array in
      // Definition. The id still advances on a skip.
      if (text.size() + 8 > 2048) continue;
      // Codebook weights are stored as one-byte indices, so a bit-identical result needs no more
      // than 256 distinct values in a convolution's weights.
      std::vector<float> params = test::randomParams(spec, rng, 64);
      const std::vector<float> input = test::randomInput(spec, rng);
      const Bytes stream = streamOf(text, params, enc);
      std::string error;
      ASSERT_EQ(static_cast<int64_t>(stream.size()), ufapack::payloadBytes(text, enc, error));
      const std::string path = dir.file("m" + std::to_string(id));
      ASSERT_TRUE(test::writeBytes(path, ufapack::weightFile(stream, kKey)));
      const Definition def(text);
      ASSERT_EQ(MiniCNN::init(id, path, kKey, def.array, static_cast<int32_t>(stream.size()), def.length), 0);
      MiniCNN cnn(id);
      ASSERT_EQ(cnn.init_lite(def.array, kKey, def.length), 0);
      std::vector<float> loadedOut, memoryOut;
      ASSERT_EQ(cnn.extract_feature(input, loadedOut), 0);
      ASSERT_EQ(test::engineForward(text, params, input, memoryOut), 0);
      ASSERT_EQ(loadedOut.size(), memoryOut.size());
      // Compares bytes, not values, so even a difference in the last bit or in the sign of a zero
      // fails.
      EXPECT_EQ(0, std::memcmp(loadedOut.data(), memoryOut.data(), loadedOut.size() * sizeof(float))) << text;
      // Two instances of one id share the parameters and run side by side.
      MiniCNN second(id);
      ASSERT_EQ(second.init_lite(def.array, kKey, def.length), 0);
      std::vector<float> again;
      ASSERT_EQ(second.extract_feature(input, again), 0);
      EXPECT_EQ(again, loadedOut);
    }
  }
}

// Garbled files and keys: a code or garbage numbers, never a crash.
TEST_F(ModelLoading, GarbledFilesAndKeysGiveCodes) {
  test::TempDir dir;
  std::mt19937 rng(4);
  const test::ChainSpec spec = test::randomChain(rng, false);
  const std::string text = test::definitionText(spec);
  const Bytes stream = streamOf(text, test::randomParams(spec, rng));
  const Bytes file = ufapack::weightFile(stream, kKey);
  const Definition def(text);
  const int32_t size = static_cast<int32_t>(stream.size());
  const std::vector<float> input = test::randomInput(spec, rng);

  const unsigned char wrong[16] = {1};
  // Any non-zero code will do here, because both the garbled definition and the absent file are
  // reasons to refuse.
  EXPECT_NE(MiniCNN::init(1, dir.file("absent"), wrong, def.array, size, def.length), 0);
  EXPECT_FALSE(loaded(1));
  // The file is absent here too, yet the code is -1 and not 1003, so the definition length is
  // judged before the file is read.
  EXPECT_EQ(MiniCNN::init(1, dir.file("absent"), kKey, def.array, size, 4000), -1);  // beyond the array

  int32_t id = 20;
  // The first three cuts leave no body or a broken block. The last keeps whole blocks but loses 8
  // bytes, so it has to be caught by its size.
  for (size_t cut : {size_t{1}, size_t{8}, file.size() / 2, file.size() - 8}) {
    Bytes t(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
    ASSERT_TRUE(test::writeBytes(dir.file("t"), t));
    EXPECT_EQ(MiniCNN::init(id, dir.file("t"), kKey, def.array, size, def.length), 1003) << cut;
    EXPECT_FALSE(loaded(id++));
  }
  // The step keeps this to at most 40 flips, whatever the file size. The first one hits the pad
  // byte: 0 to 7 becomes 64 to 71, which is out of range.
  for (size_t at = 0; at < file.size(); at += 1 + file.size() / 40) {
    Bytes f = file;
    f[at] ^= 0x40;
    ASSERT_TRUE(test::writeBytes(dir.file("f"), f));
    const int32_t rc = MiniCNN::init(id, dir.file("f"), kKey, def.array, size, def.length);
    EXPECT_TRUE(rc == 0 || rc == 1003) << at;
    // A file that loads has the right size and layout, so the network must still run and return 0,
    // even though its numbers may be garbage.
    if (rc == 0) {
      MiniCNN cnn(id);
      std::vector<float> out;
      ASSERT_EQ(cnn.init_lite(def.array, kKey, def.length), 0);
      EXPECT_EQ(cnn.extract_feature(input, out), 0);
    }
    ++id;
  }
  // A flipped definition byte garbles one block of text: refused or parsed, never a crash.
  for (int32_t at = 0; at < def.length; at += 3) {
    Definition d = def;
    d.array[at] ^= 0x01;
    MiniCNN cnn(id - 1);
    const int32_t rc = cnn.init_lite(d.array, kKey, d.length);
    EXPECT_TRUE(rc == 0 || rc == -1 || rc == 1003) << at;
  }
}

// The built-in table with the mean-shape weight files: template landmarks and a 0.9 face score.
TEST_F(ModelLoading, BuiltInModelsRunTheMeanShapeTrio) {
  test::TempDir dir;
  ASSERT_TRUE(test::writeMeanShapeModels(dir.path()));
  // Definitions are enciphered in 8-byte blocks and stored in 2048-byte arrays, so a table entry
  // outside these bounds could not be read back.
  for (const UFA::ModelEntry& m : UFA::models) {
    EXPECT_EQ(m.definition_length % 8, 0);
    EXPECT_LE(m.definition_length, 2048);
  }
  for (int i = 0; i < UFA::kLandmarkModels; ++i) {
    const UFA::ModelEntry& m = UFA::models[i];
    ASSERT_EQ(MiniCNN::init(m.id, dir.path() + "/" + m.weight_file, UFA::model_key, m.definition, m.payload_bytes,
                            m.definition_length),
              0)
        << m.weight_file;
  }
  // Instances find their parameters by id, so these three must match the ids of the first three
  // table entries loaded above.
  MiniCNN net1(100), align(101), classify(102);
  ASSERT_EQ(net1.init_lite(UFA::config_parameter_net1, UFA::model_key, UFA::models[0].definition_length), 0);
  ASSERT_EQ(align.init_lite(UFA::config_parameter_align, UFA::model_key, UFA::models[1].definition_length), 0);
  ASSERT_EQ(classify.init_lite(UFA::config_parameter_classify, UFA::model_key, UFA::models[2].definition_length), 0);
  std::mt19937 rng(1);
  for (int frame = 0; frame < 3; ++frame) {
    std::vector<float> crop(112 * 112), features, points, cls;
    // The cast to int comes before the subtraction; in unsigned arithmetic 0 - 128 would wrap. The
    // factor is 1/128, so 0 maps to -1 and 255 to 0.9921875.
    for (float& v : crop) v = static_cast<float>(static_cast<int>(rng() % 256) - 128) * 0.0078125f;
    ASSERT_EQ(net1.extract_feature(crop, features), 0);
    // Net1 runs first because its features feed both of the other networks. The crop is random in
    // each frame, yet the landmarks must equal the template exactly.
    ASSERT_EQ(align.extract_feature(features, points), 0);
    ASSERT_EQ(classify.extract_feature(features, cls), 0);
    EXPECT_EQ(points, test::meanShapeTemplate());
    ASSERT_GE(cls.size(), 2u);
    EXPECT_NEAR(cls[1], 0.9f, 1e-6);
  }
  // The template's box is 1/1.3 of the crop, centred.
  const std::vector<float> t = test::meanShapeTemplate();
  float lo = 1e6f, hi = -1e6f;
  // Takes x and y together, as one range covers both. The side is 112 / 1.3, about 86.15, so the
  // values run from about 12.92 to 99.08 around the centre at 56.
  for (float v : t) lo = std::min(lo, v), hi = std::max(hi, v);
  EXPECT_NEAR((hi - lo) * 1.3, 112.0, 1e-3);
  EXPECT_NEAR((hi + lo) / 2, 56.0, 1e-3);
}

}  // namespace
}  // namespace mvs
