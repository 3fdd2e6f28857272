// Synthetic CNN models for tests, fuzzing and benchmarks: chains described as plain layer
// lists, turned into the engine's definition text and parameter array, run by an independent
// double-precision reference and by OpenCV dnn built from the same arrays, and packed into
// model files.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "face_analysis/cnn_blas.h"

namespace mvs::test {

struct LayerSpec {
  int kind = 0;  // engine kind codes 1..7
  // Convolution
  int group = 1, numOutput = 1, kernel = 1, stride = 1, pad = 0;
  bool bias = true;
  // Pooling: 0 maximum, 1 average (kernel, stride, pad above)
  int method = 0;
  // Dropout
  double ratio = 0.5;
  int flag = 1;
};

struct ChainSpec {
  int n = 1, c = 1, h = 1, w = 1;
  std::vector<LayerSpec> layers;
};

struct Shape {
  int n, c, h, w;
  int64_t count() const { return int64_t{n} * c * h * w; }
};

// The shape after every layer (entry 0 is the input), by the engine's sizing rules.
std::vector<Shape> chainShapes(const ChainSpec& spec);

// The definition text: input "data", then one blob per non-in-place layer, the last one "out".
std::string definitionText(const ChainSpec& spec);

// Parameter floats in the engine's layout; uniform in [-1, 1], variances in [0.5, 1.5]; with
// `levels` > 0 convolution weights take only that many distinct values (so a codebook keeps them).
std::vector<float> randomParams(const ChainSpec& spec, std::mt19937& rng, int levels = 0);
std::vector<float> randomInput(const ChainSpec& spec, std::mt19937& rng);

// A random chain using every kind, groups, padding and strides. With `dnnComparable` the
// chain avoids what OpenCV dnn computes differently (padded average pooling, pooling windows
// starting in the padding, softmax over more than channels).
ChainSpec randomChain(std::mt19937& rng, bool dnnComparable);

// Independent naive forward pass with double accumulation.
std::vector<double> referenceForward(const ChainSpec& spec, const std::vector<float>& params,
                                     const std::vector<float>& input);

// The same chain as an OpenCV dnn network over the same arrays, and its output for `input`.
cv::dnn::Net dnnNet(const ChainSpec& spec, const std::vector<float>& params);
std::vector<float> dnnForward(cv::dnn::Net& net, const ChainSpec& spec, const std::vector<float>& input);

// Runs the engine in memory (no files): parse, attach, size, place, forward. Returns the
// engine's first non-zero result, else fills `out`.
int32_t engineForward(const std::string& definition, std::vector<float>& params, const std::vector<float>& input,
                      std::vector<float>& out);

// Plain loops for the engine's two BLAS routines.
CnnBlas naiveBlas();

// Writes a weight file; true on success.
bool writeBytes(const std::string& path, const std::vector<unsigned char>& bytes);

// Writes the "mean-shape" weight files net1, align and classify for the built-in definitions
// under their built-in key into `dir`: align's last layer has zero weights and a bias holding
// a fixed 82-point template whose box is 1/1.3 of the 112 crop (centred, so tracking keeps
// it), classify ends in a constant softmax whose value 1 is 0.9. True on success.
bool writeMeanShapeModels(const std::string& dir);

// The 164 values of the mean-shape template (x0, y0, x1, y1, ...).
std::vector<float> meanShapeTemplate();

}  // namespace mvs::test
