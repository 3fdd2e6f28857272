// The engine's tokens, grammar, number checks, sizing and placement: every definition here is
// small enough to read, and every failure must be a code, never a crash.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "face_analysis/cnn_net.h"
#include "testsupport/face_models/cnn_models.h"

namespace mvs {
namespace {

// Carries a network definition in text form through the engine's stages, which have to run in
// order: parse, attach parameters, size, place in an arena, forward. Each method runs the stages
// before its own, and the tests stop at the stage they are about. The object owns the arena and
// the parameter array that the network points into, so both have to outlive it. Failures come back
// as codes: negative numbers for definitions that are refused, 1001 when arena memory is missing
// or too small.
struct Net {
  _tag_net_param net{};
  MMemMgr* pool = nullptr;
  std::vector<float> params;
  // The network goes first because its layers still point to the arena. The parameter vector is a
  // member, so it is destroyed only after this body. A test that stops before placement gets here
  // with a null pool.
  ~Net() {
    net_destroy(&net);
    MMemMgrDestroy(pool);
  }
  // The length is passed explicitly, so the parser has to stop there and cannot count on a
  // terminator.
  int32_t parse(const std::string& text) { return net_init(text.data(), static_cast<int32_t>(text.size()), &net); }
  // Parse, attach zero parameters and size: the sizing result, or -2 when parsing failed.
  int64_t size(const std::string& text) {
    // A code of its own, so a parse failure is not mistaken for the -1 of a refused sizing.
    if (parse(text) != 0) return -2;
    // The extra float keeps the vector non-empty, and data() usable, for networks without
    // parameters.
    params.assign(static_cast<size_t>(net_cal_parameter_memory(&net)) + 1, 0.0f);
    net_allocate_parameter(&net, params.data());
    return net_cal_memory(&net);
  }
  // Everything up to placement, with an arena of `floats` (default: what sizing asked).
  int32_t place(const std::string& text, int64_t floats = -1) {
    // Sizes count floats while the arena counts bytes, hence the factor 4 below. Passing 0 is a
    // real request for an empty arena; only negative values mean the sized amount.
    const int64_t need = size(text);
    if (need < 0) return -3;
    pool = MMemMgrCreate(4 * (floats >= 0 ? floats : need));
    // Must be set before net_reshape, which takes the blob memory from it and returns 1001 without
    // it.
    net.mem_mgr = pool;
    return net_reshape(&net);
  }
};

TEST(CnnTokens, ReadsOneTokenBoundedByItsSeparatorsAndEnd) {
  // The offset is where reading stopped, before the separator that ends the token: two spaces and
  // "abc" give 5. A zero byte separates like a space. At most 255 characters fit, since the
  // terminator needs the last of 256 bytes.
  struct Case {
    std::string src;
    int32_t offset;
    std::string token;
  } cases[] = {
      {"  abc def", 5, "abc"},
      {"abc\ndef", 3, "abc"},
      {"\ndef ghi", 4, "\ndef"},  // a newline starts the next token
      {"abc", 3, "abc"},          // no final separator
      {std::string("ab\0cd", 5), 2, "ab"},
      {"    ", 4, ""},
      {"", 0, ""},
      {std::string(255, 'x') + " ", 255, std::string(255, 'x')},
      {std::string(256, 'x'), -1, ""},
  };
  for (const Case& c : cases) {
    char dst[256];
    // Filled with a non-zero byte, so a missing terminator would show up in the comparison.
    std::memset(dst, 'z', sizeof dst);
    EXPECT_EQ(getNextToken(c.src.data(), static_cast<int32_t>(c.src.size()), dst), c.offset) << c.src;
    EXPECT_EQ(std::string(dst), c.token) << c.src;
  }
}

TEST(CnnGrammar, ParsesOrRefusesDefinitions) {
  // Reads as: 1 input, 0 middle and 1 output blob; input "data" of shape 1 1 4 4; the name "out";
  // 1 layer; a pooling with method 0, kernel 2, stride 2, pad 0; then its input and output blob.
  const std::string pool = "1 0 1 data 1 1 4 4 out 1 Pooling p 0 2 2 0 data out ";
  // A newline stays at the front of the next token. Number conversion skips it, but "\nPooling"
  // matches no keyword and "\nout" no blob, which is why only some of the newline cases parse.
  struct Case {
    const char* what;
    std::string text;
    int32_t rc;
  } cases[] = {
      {"spaces", pool, 0},
      {"newlines before numbers", "1\n0\n1 data\n1\n1\n4\n4 out\n1 Pooling p\n0\n2\n2\n0 data out ", 0},
      {"no final separator", pool.substr(0, pool.size() - 1), 0},
      {"newline before a keyword", "1 0 1 data 1 1 4 4 out 1\nPooling p 0 2 2 0 data out ", -1},
      {"newline before a blob name", "1 0 1 data 1 1 4 4 out 1 Pooling p 0 2 2 0 data\nout ", -1},
      {"undeclared blob", "1 0 1 data 1 1 4 4 out 1 Pooling p 0 2 2 0 data other ", -1},
      {"unknown keyword", "1 0 1 data 1 1 4 4 out 1 Deconvolution p 0 2 2 0 data out ", -1},
      {"layer_num 0", "1 0 0 data 1 1 1 3 0 ", 0},
      {"truncated", pool.substr(0, 40), -1},
      {"name of 255 bytes", "1 0 1 data 1 1 4 4 out 1 Pooling " + std::string(255, 'n') + " 0 2 2 0 data out ", 0},
      {"name of 256 bytes", "1 0 1 data 1 1 4 4 out 1 Pooling " + std::string(256, 'n') + " 0 2 2 0 data out ", -1},
      {"not a number", "1 0 1 data 1 1 4 4 out 1 Pooling p max 2 2 0 data out ", -1},
      {"number with trailing text", "1 0 1 data 1 1 4x 4 out 1 Pooling p 0 2 2 0 data out ", -1},
      {"negative blob count", "1 -1 1 data 1 1 4 4 out 0 ", -1},
      {"negative layer count", "1 0 1 data 1 1 4 4 out -1 ", -1},
      {"zero input dimension", "1 0 1 data 1 0 4 4 out 0 ", -1},
      {"pooling method 2", "1 0 1 data 1 1 4 4 out 1 Pooling p 2 2 2 0 data out ", -1},
      {"pooling stride 0", "1 0 1 data 1 1 4 4 out 1 Pooling p 0 2 0 0 data out ", -1},
      {"convolution stride 0", "1 0 1 data 1 2 4 4 out 1 Convolution c 1 2 2 3 0 1 1 data out ", -1},
      {"group not dividing channels", "1 0 1 data 1 3 4 4 out 1 Convolution c 2 3 2 3 1 1 1 data out ", -1},
      {"group not dividing outputs", "1 0 1 data 1 2 4 4 out 1 Convolution c 2 2 3 3 1 1 1 data out ", -1},
      {"negative pad", "1 0 1 data 1 2 4 4 out 1 Convolution c 1 2 2 3 1 -1 1 data out ", -1},
      {"negative weight count", "1 0 1 data 1 2 1 1 out 1 InnerProduct f -4 2 1 2 1 data out ", -1},
      {"text past the length is not read", std::string("1 0 1 data 1 1 4 4 out 1 Pooling p 0 2 2 0 data out\0junk", 56), 0},
  };
  for (const Case& c : cases) {
    // A fresh network per case, so its destructor also has to cope with definitions that broke off
    // halfway.
    Net n;
    EXPECT_EQ(n.parse(c.text), c.rc) << c.what;
  }
}

TEST(CnnGrammar, RecordsWhatItParsed) {
  Net n;
  // The 1152 weights do not fit the shape of "mid": 6 * 5 * 4 = 120 values into 4 outputs would
  // take 480. Parsing accepts this, because counts are compared with shapes only during sizing.
  ASSERT_EQ(n.parse("1 1 1 data 2 3 9 8 mid out 3 Convolution conv 3 3 6 3 2 1 0 data mid "
                    "Dropout drop 0.25 7 mid InnerProduct fc 1152 4 2 4 1 mid out "),
            0);
  EXPECT_EQ(n.net.blob_num, 3);
  EXPECT_EQ(n.net.layer_num, 3);
  EXPECT_EQ(n.net.blobs[0].count, 2 * 3 * 9 * 8);
  EXPECT_EQ(search_blob(&n.net, "mid"), &n.net.blobs[1]);
  // Names have to match in full; a prefix is not enough.
  EXPECT_EQ(search_blob(&n.net, "mi"), nullptr);
  const int32_t kinds[] = {kLayerConvolution, kLayerDropout, kLayerInnerProduct};
  EXPECT_EQ(0, std::memcmp(n.net.layer_type, kinds, sizeof kinds));
  auto* conv = static_cast<_tag_convolution_param*>(n.net.layers[0]);
  EXPECT_STREQ(conv->name, "conv");
  EXPECT_EQ(conv->group, 3);
  EXPECT_EQ(conv->num_output, 6);
  EXPECT_EQ(conv->bias_term, 0);
  EXPECT_EQ(conv->bottom[0], &n.net.blobs[0]);
  EXPECT_EQ(conv->top[0], &n.net.blobs[1]);
  auto* drop = static_cast<_tag_dropout_param*>(n.net.layers[1]);
  // Stored as 1 / (1 - ratio), here 1 / (1 - 0.25).
  EXPECT_FLOAT_EQ(drop->dropout_scale, 1.0f / 0.75f);
  // The 7 in the text is stored as 1.
  EXPECT_EQ(drop->flag, 1);
  // Conv: 6 rows of 1 * 3 * 3; InnerProduct: 1152 weights, 4 biases, 2 multipliers.
  EXPECT_EQ(net_cal_parameter_memory(&n.net), 6 * 9 + 1152 + 4 + 2);
  std::vector<float> base(6 * 9 + 1152 + 6);
  net_allocate_parameter(&n.net, base.data());
  // Parameters are packed in layer order without gaps. The convolution has no bias and the dropout
  // has no parameters, so the inner product starts right after the 54 convolution weights.
  EXPECT_EQ(conv->weight, base.data());
  EXPECT_EQ(conv->bias, nullptr);
  auto* fc = static_cast<_tag_innerproduct_param*>(n.net.layers[2]);
  EXPECT_EQ(fc->weight, base.data() + 54);
  EXPECT_EQ(fc->bias, base.data() + 54 + 1152);
  EXPECT_EQ(fc->bias_multiplier, base.data() + 54 + 1152 + 4);
}

TEST(CnnSizing, ShapesAndRefusals) {
  // The sums are scratch, input and output in floats. For the 7x7 convolution: 3 * 3 positions
  // times a patch of 4, plus 49, plus 9. Rounding decides the shape: (7 - 2) / 2 is 2.5, so
  // convolution gives 2 + 1 = 3 and pooling 3 + 1 = 4.
  struct Case {
    const char* what;
    std::string text;
    int64_t need;  // -1 refused by sizing
    int32_t h, w;  // of the last blob
  } cases[] = {
      // 7x7, kernel 2, stride 2: convolution rounds down, pooling up.
      {"convolution 7 to 3", "1 0 1 data 1 1 7 7 out 1 Convolution c 1 1 1 2 2 0 0 data out ", 3 * 3 * 4 + 49 + 9, 3, 3},
      {"pooling 7 to 4", "1 0 1 data 1 1 7 7 out 1 Pooling p 0 2 2 0 data out ", 49 + 16, 4, 4},
      {"padded convolution", "1 0 1 data 1 2 5 6 out 1 Convolution c 1 2 3 3 2 1 1 data out ", 3 * 3 * 9 * 2 + 60 + 27, 3, 3},
      {"softmax keeps the scratch of n", "1 0 1 data 2 3 1 1 out 1 Softmax s data out ", 6 + 2 + 6, 1, 1},
      {"batch normalization", "1 0 1 data 1 2 3 3 out 1 BatchNormalization b 2 data out ", 36, 3, 3},
      {"convolution channels differ", "1 0 1 data 1 2 4 4 out 1 Convolution c 1 3 1 1 1 0 0 data out ", -1, 0, 0},
      {"kernel beyond padded input", "1 0 1 data 1 1 4 4 out 1 Convolution c 1 1 1 7 1 1 0 data out ", -1, 0, 0},
      {"pooling kernel beyond input", "1 0 1 data 1 1 4 4 out 1 Pooling p 1 5 1 0 data out ", -1, 0, 0},
      {"normalization channels differ", "1 0 1 data 1 2 3 3 out 1 BatchNormalization b 3 data out ", -1, 0, 0},
      {"inner product weight count", "1 0 1 data 1 2 2 2 out 1 InnerProduct f 15 2 1 2 1 data out ", -1, 0, 0},
      {"inner product bias count", "1 0 1 data 1 2 2 2 out 1 InnerProduct f 16 3 1 2 1 data out ", -1, 0, 0},
      {"inner product multiplier count", "1 0 1 data 2 2 2 2 out 1 InnerProduct f 16 2 1 2 1 data out ", -1, 0, 0},
      {"layer before its input has a shape", "1 1 1 data 1 1 4 4 mid out 1 ReLU r mid ", -1, 0, 0},
  };
  for (const Case& c : cases) {
    Net n;
    EXPECT_EQ(n.size(c.text), c.need) << c.what;
    if (c.need >= 0) {
      EXPECT_EQ(n.net.blobs[n.net.blob_num - 1].h, c.h) << c.what;
      EXPECT_EQ(n.net.blobs[n.net.blob_num - 1].w, c.w) << c.what;
    }
  }
}

TEST(CnnPlacement, OneChainAlternatesBetweenTheArenaEnds) {
  Net n;
  // Shapes along the chain: data 1x8x8, a 1x4x4, b 2x4x4, out 2x2x2. The ReLU works in place on a,
  // so it takes no block and does not disturb the alternation.
  ASSERT_EQ(n.place("1 2 1 data 1 1 8 8 a b out 4 Pooling p 0 2 2 0 data a ReLU r a "
                    "Convolution c 1 1 2 3 1 1 1 a b Pooling q 1 2 2 0 b out "),
            0);
  const auto* base = reinterpret_cast<const float*>(n.pool->buffer);
  const auto* end = reinterpret_cast<const float*>(n.pool->buffer + n.pool->size);
  EXPECT_EQ(n.net.blobs[0].data, base);                       // input at the front
  EXPECT_EQ(n.net.blobs[1].data + n.net.blobs[1].count, end);  // first output at the back
  EXPECT_EQ(n.net.blobs[2].data, base);
  EXPECT_EQ(n.net.blobs[3].data + n.net.blobs[3].count, end);
  // Reads the first field of each layer structure through an untyped pointer, so the arena pointer
  // has to stay the first member of every layer type.
  for (int32_t i = 0; i < n.net.layer_num; ++i) EXPECT_EQ(*static_cast<MMemMgr**>(n.net.layers[i]), n.pool);
}

TEST(CnnPlacement, RefusesWhatTheArenaCannotHold) {
  // The convolution needs 64 positions * 9 kernel values of scratch, 64 floats of input and 64 of
  // output, 704 in all; the short case offers 703.
  const std::string chain = "1 1 1 data 1 1 8 8 a out 2 Convolution c 1 1 1 3 1 1 0 data a Pooling p 0 2 2 0 a out ";
  // With two arena ends, a third blob lands on the first one's memory. Each layer may therefore
  // read only the blob produced last, and definitions that branch, reuse an old blob or write one
  // twice are refused with -1. Lack of space is reported as 1001 instead.
  struct Case {
    const char* what;
    std::string text;
    int64_t floats;  // -1: as sized
    int32_t rc;
  } cases[] = {
      {"a chain", chain, -1, 0},
      {"arena one float short", chain, 64 * 9 + 64 + 64 - 1, 1001},
      {"two inputs", "2 0 1 data 1 1 4 4 more 1 1 4 4 out 1 Pooling p 0 2 2 0 data out ", -1, -1},
      {"a layer reads a blob that is no longer live",
       "1 1 1 data 1 1 8 8 a out 2 Pooling p 0 2 2 0 data a Pooling q 0 2 2 0 data out ", -1, -1},
      {"in place on a dead blob", "1 1 1 data 1 1 8 8 a out 3 Pooling p 0 2 2 0 data a ReLU r data Pooling q 0 2 2 0 a out ",
       -1, -1},
      {"a blob written twice", "1 1 1 data 1 1 8 8 a out 3 Pooling p 0 1 1 0 data a Pooling q 0 1 1 0 a out "
                               "Pooling s 0 1 1 0 out a ", -1, -1},
      {"the last blob is not the result", "1 1 1 data 1 1 8 8 a out 1 Pooling p 0 2 2 0 data a ", -1, -1},
      {"writes its input in place of a new blob", "1 0 1 data 1 1 8 8 out 1 Pooling p 0 1 1 0 data data ", -1, -1},
      {"no layers, one blob", "1 0 0 data 1 1 1 3 0 ", -1, 0},
  };
  for (const Case& c : cases) {
    Net n;
    EXPECT_EQ(n.place(c.text, c.floats), c.rc) << c.what;
    // After a failed placement the network must refuse to run, as its blobs may have no memory.
    // Networks without layers are left out of this check.
    if (c.rc != 0 && n.net.layer_num > 0) {
      EXPECT_EQ(net_forward(&n.net), -1) << c.what;
    }
  }
  // Sized correctly but given no arena, so placement fails for lack of memory and not because of
  // the definition.
  Net none;
  ASSERT_GE(none.size(chain), 0);
  EXPECT_EQ(net_reshape(&none.net), 1001);  // no arena
  EXPECT_EQ(net_forward(&none.net), -1);
}

TEST(CnnPlacement, EmptyNetworkForwardsNothing) {
  std::vector<float> params, out;
  // Without layers the input blob is also the last blob, so the values come out unchanged.
  EXPECT_EQ(test::engineForward("1 0 0 data 1 1 1 3 0 ", params, {1.5f, -2.0f, 3.0f}, out), 0);
  EXPECT_EQ(out, (std::vector<float>{1.5f, -2.0f, 3.0f}));
}

TEST(CnnArena, AlternatesEndsAndRefusesOversizedBlocks) {
  // The size is in bytes: 64 bytes hold 16 floats.
  MMemMgr* pool = MMemMgrCreate(64);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->toggle, 0);
  EXPECT_EQ(MMemAlloc(pool, 16), pool->buffer);
  // Taken from the back: 64 - 16 = 48.
  EXPECT_EQ(MMemAlloc(pool, 16), pool->buffer + 48);
  // The arena keeps no record of blocks in use. This one covers both earlier blocks, so avoiding
  // overlap is up to the sizing and the order of layers.
  EXPECT_EQ(MMemAlloc(pool, 64), pool->buffer);
  EXPECT_EQ(MMemAlloc(pool, 65), nullptr);
  MMemFree(pool, pool->buffer);  // pool blocks are never freed one by one
  _tag_net_blob blob{};
  // 17 floats are 68 bytes, more than the arena has. The shape is recorded all the same, as the
  // count shows.
  EXPECT_EQ(reshape(pool, 1, 1, 1, 17, &blob), 1001);
  EXPECT_EQ(blob.count, 17);
  EXPECT_EQ(reshape(pool, 1, 2, 2, 4, &blob), 0);
  // Last element of the 1x2x2x4 blob: (1 * 2 + 1) * 4 + 3 = 15.
  EXPECT_EQ(offset(0, 1, 1, 3, &blob), 15);
  MMemMgrDestroy(pool);
  EXPECT_EQ(MMemMgrCreate(-1), nullptr);
  EXPECT_EQ(MMemMgrCreate(int64_t{1} << 32), nullptr);
  // Without a pool the block comes from the heap, and it has to be freed with a null pool as well;
  // with a pool given, MMemFree does nothing.
  void* heap = MMemAlloc(nullptr, 32);
  EXPECT_NE(heap, nullptr);
  MMemFree(nullptr, heap);
}

}  // namespace
}  // namespace mvs
