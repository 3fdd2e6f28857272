// The model layer above the CNN engine: a MiniCNN is one runnable network of a model id. The
// parameters of each id are read once per process from an enciphered weight file, expanded and
// shared by every instance of that id; each instance parses its own copy of the built-in
// (enciphered) definition and owns its working arena.
//
// Results: 0 success, 1001 allocation failure, 1003 model parameters not loaded (missing,
// garbled or wrong-sized weight file, or an instance that is not ready), -1 unusable input.
//
// Weight file: one signed pad byte, then XTEA blocks; the deciphered body is the parameter
// stream followed by `pad` filler bytes. Per layer, little-endian: Convolution a 4-byte marker
// (all zero: raw floats; else a 256-float codebook and one index byte per weight) then the
// bias floats; BatchNormalization scale, mean, variance, bias; InnerProduct weights, then the
// bias and the bias multiplier.
//
// Threads: the process-wide tables are written by init only, before any instance of that id
// runs; one instance serves one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "face_analysis/cnn_net.h"

namespace mvs {

class MiniCNN {
 public:
  static constexpr int32_t kMaxModels = 1000;
  static constexpr int32_t kDefinitionCapacity = 2048;

  explicit MiniCNN(int32_t id);
  ~MiniCNN();
  MiniCNN(const MiniCNN&) = delete;
  MiniCNN& operator=(const MiniCNN&) = delete;

  // Loads the parameters of `id` once per process from the weight file, whose payload must be
  // weight_size bytes. When the id is loaded already the file is not opened and the result is
  // that of parsing the definition, or 1003 when that definition needs another number of
  // parameters than the id holds.
  static int32_t init(int32_t id, const std::string& weight_path, const unsigned char key[16],
                      const unsigned char* definition, int32_t weight_size, int32_t definition_length);

  // Builds this instance's network over the shared parameters of its id; 1003 when the
  // definition needs another number of parameters than the id holds.
  int32_t init_lite(const unsigned char* definition, const unsigned char key[16], int32_t definition_length);

  // Runs the network on exactly the input blob's count of values and replaces `output` with the
  // last blob's values. 1003 (output untouched) unless init_lite succeeded; -1 for an input of
  // the wrong size.
  int32_t extract_feature(const std::vector<float>& input, std::vector<float>& output);

  int32_t id;
  _tag_net_param* net = nullptr;  // set once init_lite has succeeded; its arena is ours

  static bool is_pre_init_;
  static bool is_param_loaded_[kMaxModels];
  static float* share_network_parameter_[kMaxModels];
  static int64_t share_parameter_count_[kMaxModels];  // floats in each loaded id's array

  // Tests: empties the process-wide tables, freeing every id's parameters. No instance may
  // exist.
  static void unloadAllForTesting();
};

// Allocates the parameter array of a parsed network and fills it from a deciphered stream of
// exactly `length` bytes: 0; 1001; 1003 when the stream is short, long or the layout does not
// fit (`out` untouched then).
int32_t expansion_network_parameter(const _tag_net_param* net, const unsigned char* stream, int64_t length,
                                    float*& out);

// Reads and deciphers a weight file. Returns the body and sets `size` to the payload length;
// null with `size` 0 when the file cannot be read or is not whole blocks with a pad of 0 to 7.
std::unique_ptr<unsigned char[]> LoadModelEnc(const unsigned char key[16], const std::string& path, int64_t& size);

}  // namespace mvs
