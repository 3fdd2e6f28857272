/*
 * Builds one network in several forms from a single layer list, so that their outputs can be
 * compared: text and floats for the engine, a plain double-precision pass, and an OpenCV net.
 * definitionText, randomParams, referenceForward and dnnNet all start from the shapes chainShapes
 * works out. The parameter array carries no offsets: its users walk the layers in order and step
 * over the same number of floats, so a change of layout has to be made in randomParams,
 * referenceForward and dnnNet together. The last part fills weight files for the built-in
 * definitions, with biases over zero weights where a known answer is wanted.
 */
#include "testsupport/face_models/cnn_models.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>

#include "face_analysis/cnn_net.h"
#include "face_analysis/encryption_wrapper.h"
#include "face_analysis/models/ufa_pack.h"
#include "face_analysis/ufa_models.h"

namespace mvs::test {
namespace {

// These kinds write over their input blob, so the definition text gives them no blob of their own;
// definitionText counts and names blobs by this test.
bool inPlace(int kind) { return kind == kLayerReLU || kind == kLayerDropout; }

// Weights without the bias. A filter sees only its group's channels: 6 outputs, kernel 3 and 4
// input channels in 2 groups give 6 * 3 * 3 * 2 = 108. The group has to divide in.c. Starting from
// int64_t keeps the product from overflowing int.
int64_t convWeights(const LayerSpec& l, const Shape& in) {
  return int64_t{l.numOutput} * l.kernel * l.kernel * (in.c / l.group);
}

// Convolution rounds a last partial step down, pooling rounds it up: size 10, kernel 3, stride 2
// and no padding give 7 / 2 + 1 = 4 against ceil(3.5) + 1 = 5. The caller makes sure the kernel
// fits the padded input.
Shape nextShape(const LayerSpec& l, const Shape& s) {
  switch (l.kind) {
    case kLayerConvolution:
      return {s.n, l.numOutput, (s.h + 2 * l.pad - l.kernel) / l.stride + 1, (s.w + 2 * l.pad - l.kernel) / l.stride + 1};
    case kLayerPooling:
      return {s.n, s.c,
              static_cast<int>(std::ceil(static_cast<float>(s.h + 2 * l.pad - l.kernel) / static_cast<float>(l.stride))) + 1,
              static_cast<int>(std::ceil(static_cast<float>(s.w + 2 * l.pad - l.kernel) / static_cast<float>(l.stride))) + 1};
    case kLayerInnerProduct:
      return {s.n, l.numOutput, 1, 1};
    default:
      return s;
  }
}

double uniform(std::mt19937& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
int pick(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

}  // namespace

// Layer i reads shapes[i] and writes shapes[i + 1], so the list is one longer than the layers.
std::vector<Shape> chainShapes(const ChainSpec& spec) {
  std::vector<Shape> shapes{{spec.n, spec.c, spec.h, spec.w}};
  for (const LayerSpec& l : spec.layers) shapes.push_back(nextShape(l, shapes.back()));
  return shapes;
}

std::string definitionText(const ChainSpec& spec) {
  int tops = 0;
  for (const LayerSpec& l : spec.layers) tops += inPlace(l.kind) ? 0 : 1;
  const std::vector<Shape> shapes = chainShapes(spec);
  // After the leading 1 come the number of blobs between "data" and "out", and 1 for "out" itself:
  // three blob-making layers give "1 2 1 data". With none, both counts are 0.
  std::string t = "1 " + std::to_string(tops > 0 ? tops - 1 : 0) + " " + std::to_string(tops > 0 ? 1 : 0) + " data " +
                  std::to_string(spec.n) + " " + std::to_string(spec.c) + " " + std::to_string(spec.h) + " " +
                  std::to_string(spec.w);
  auto blobName = [&](int i) { return i == 0 ? std::string("data") : i == tops ? std::string("out") : "b" + std::to_string(i); };
  for (int i = 1; i <= tops; ++i) t += " " + blobName(i);
  t += " " + std::to_string(spec.layers.size());
  // The index of the blob holding the latest result. An in-place layer names it once and leaves
  // it; another layer reads cur and writes cur + 1. Convolution, ReLU, pooling thus get "data b1",
  // "b1" and "b1 out".
  int cur = 0;
  for (size_t i = 0; i < spec.layers.size(); ++i) {
    const LayerSpec& l = spec.layers[i];
    const Shape& in = shapes[i];
    const std::string name = " L" + std::to_string(i);
    switch (l.kind) {
      case kLayerConvolution:
        t += " Convolution" + name + " " + std::to_string(l.group) + " " + std::to_string(in.c) + " " +
             std::to_string(l.numOutput) + " " + std::to_string(l.kernel) + " " + std::to_string(l.stride) + " " +
             std::to_string(l.pad) + " " + (l.bias ? "1" : "0");
        break;
      case kLayerPooling:
        t += " Pooling" + name + " " + std::to_string(l.method) + " " + std::to_string(l.kernel) + " " +
             std::to_string(l.stride) + " " + std::to_string(l.pad);
        break;
      case kLayerInnerProduct:
        // The counts of weights, biases and multipliers are written even without a bias; the
        // closing flag then says that the last two have no floats in the parameter array.
        t += " InnerProduct" + name + " " + std::to_string(int64_t{l.numOutput} * in.c * in.h * in.w) + " " +
             std::to_string(l.numOutput) + " " + std::to_string(in.n) + " " + std::to_string(l.numOutput) + " " +
             (l.bias ? "1" : "0");
        break;
      case kLayerReLU:
        t += " ReLU" + name;
        break;
      case kLayerSoftmax:
        t += " Softmax" + name;
        break;
      case kLayerBatchNormalization:
        t += " BatchNormalization" + name + " " + std::to_string(in.c);
        break;
      case kLayerDropout:
        t += " Dropout" + name + " " + std::to_string(l.ratio) + " " + std::to_string(l.flag);
        break;
    }
    if (inPlace(l.kind)) {
      t += " " + blobName(cur);
    } else {
      t += " " + blobName(cur) + " " + blobName(cur + 1);
      ++cur;
    }
  }
  return t + " ";
}

std::vector<float> randomParams(const ChainSpec& spec, std::mt19937& rng, int levels) {
  const std::vector<Shape> shapes = chainShapes(spec);
  std::vector<float> p;
  for (size_t i = 0; i < spec.layers.size(); ++i) {
    const LayerSpec& l = spec.layers[i];
    const Shape& in = shapes[i];
    if (l.kind == kLayerConvolution) {
      const int64_t n = convWeights(l, in);
      // n / l.numOutput is the number of inputs one filter sums, 18 for the 108 weights of 6
      // outputs. Dividing by its root keeps values about the same size from layer to layer,
      // whatever the kernel.
      const double scale = 1.0 / std::sqrt(static_cast<double>(n / l.numOutput));
      for (int64_t j = 0; j < n; ++j) {
        double v = uniform(rng, -1, 1);
        // Rounds to multiples of 1 / (levels / 2 - 1). With 16 levels these are the sevenths from
        // -1 to 1, which is 15 values, or 16 bit patterns as rounding can also give a negative
        // zero. levels must be 0 or at least 4, since 2 and 3 make the divisor 0.
        if (levels > 0) v = std::round(v * (levels / 2 - 1)) / (levels / 2 - 1);
        p.push_back(static_cast<float>(v * scale));
      }
      if (l.bias)
        for (int j = 0; j < l.numOutput; ++j) p.push_back(static_cast<float>(uniform(rng, -0.5, 0.5)));
    } else if (l.kind == kLayerBatchNormalization) {
      // Four runs of in.c floats, one after the other, not four floats per channel. The variance
      // is kept well above 0 because the layer divides by its root.
      for (int j = 0; j < in.c; ++j) p.push_back(static_cast<float>(uniform(rng, 0.5, 1.5)));   // scale
      for (int j = 0; j < in.c; ++j) p.push_back(static_cast<float>(uniform(rng, -0.5, 0.5)));  // mean
      for (int j = 0; j < in.c; ++j) p.push_back(static_cast<float>(uniform(rng, 0.5, 1.5)));   // variance
      for (int j = 0; j < in.c; ++j) p.push_back(static_cast<float>(uniform(rng, -0.5, 0.5)));  // bias
    } else if (l.kind == kLayerInnerProduct) {
      const int64_t k = int64_t{in.c} * in.h * in.w;
      const double scale = 1.0 / std::sqrt(static_cast<double>(k));
      for (int64_t j = 0; j < l.numOutput * k; ++j) p.push_back(static_cast<float>(uniform(rng, -1, 1) * scale));
      if (l.bias) {
        for (int j = 0; j < l.numOutput; ++j) p.push_back(static_cast<float>(uniform(rng, -0.5, 0.5)));
        // One per batch image, not per output, and there only with a bias. Readers step over them,
        // so leaving them out would shift the weights of later layers.
        for (int j = 0; j < in.n; ++j) p.push_back(1.0f);  // Caffe's multiplier is all ones
      }
    }
  }
  return p;
}

std::vector<float> randomInput(const ChainSpec& spec, std::mt19937& rng) {
  std::vector<float> v(static_cast<size_t>(int64_t{spec.n} * spec.c * spec.h * spec.w));
  for (float& x : v) x = static_cast<float>(uniform(rng, -1, 1));
  return v;
}

// Draws whole chains until one fits: a layer that does not fit throws the chain away, and the next
// try goes on with the same generator. A chain has at least two convolutions, one of them put
// first after the shuffle, and each other shuffled kind at least once.
ChainSpec randomChain(std::mt19937& rng, bool dnnComparable) {
  for (;;) {
    ChainSpec s;
    s.n = pick(rng, 1, 2);
    s.c = pick(rng, 1, 4);
    s.h = pick(rng, 9, 20);
    s.w = pick(rng, 9, 20);
    std::vector<int> kinds = {kLayerBatchNormalization, kLayerReLU, kLayerPooling, kLayerDropout, kLayerConvolution};
    for (int i = pick(rng, 0, 3); i > 0; --i) kinds.push_back(pick(rng, 0, 1) ? kLayerConvolution : kLayerReLU);
    std::shuffle(kinds.begin(), kinds.end(), rng);
    kinds.insert(kinds.begin(), kLayerConvolution);
    Shape cur{s.n, s.c, s.h, s.w};
    bool ok = true;
    for (int kind : kinds) {
      LayerSpec l;
      l.kind = kind;
      if (kind == kLayerConvolution) {
        std::vector<int> divisors;
        for (int g = 1; g <= cur.c; ++g)
          if (cur.c % g == 0) divisors.push_back(g);
        // The group has to divide the input channels, and the outputs have to be a multiple of the
        // group, or the filters could not be shared out evenly. With 4 channels the choice is 1, 2
        // or 4, and group 2 then gives 2, 4 or 6 outputs.
        l.group = divisors[static_cast<size_t>(pick(rng, 0, static_cast<int>(divisors.size()) - 1))];
        l.numOutput = l.group * pick(rng, 1, 3);
        const int shape = pick(rng, 0, 3);
        if (shape == 0) {  // the direct 1x1 path
          l.kernel = 1;
          l.stride = 1;
          l.pad = 0;
        } else {
          l.kernel = std::vector<int>{2, 3, 5}[static_cast<size_t>(pick(rng, 0, 2))];
          l.stride = pick(rng, 1, 2);
          l.pad = pick(rng, 0, l.kernel / 2);
        }
        l.bias = pick(rng, 0, 3) != 0;
      } else if (kind == kLayerPooling) {
        l.method = pick(rng, 0, 1);
        l.kernel = pick(rng, 2, 3);
        l.stride = pick(rng, 1, 2);
        // No number is drawn when the padding is forced to 0, so one seed can give different
        // chains with and without dnnComparable.
        l.pad = dnnComparable && l.method == 1 ? 0 : pick(rng, 0, 1);
      } else if (kind == kLayerDropout) {
        l.ratio = uniform(rng, 0, 0.9);
        l.flag = pick(rng, 0, 1);
      }
      // Has to come before nextShape, whose integer division truncates toward zero: size 2, kernel
      // 3, stride 2 would give -1 / 2 + 1 = 1, a size that looks valid. Kinds without a kernel
      // keep kernel 1 and padding 0, and pass.
      if (l.kernel > cur.h + 2 * l.pad || l.kernel > cur.w + 2 * l.pad) {
        ok = false;
        break;
      }
      const Shape next = nextShape(l, cur);
      // OpenCV (as Caffe) drops a last pooling window that starts in the padding.
      if (dnnComparable && kind == kLayerPooling && l.pad > 0 &&
          ((next.h - 1) * l.stride >= cur.h + l.pad || (next.w - 1) * l.stride >= cur.w + l.pad)) {
        // Size 5, kernel 2, stride 2, padding 1 gives ceil(5 / 2) + 1 = 4 windows; the last starts
        // at 3 * 2 = 6, counted from the padded edge, and 6 >= 5 + 1 rejects the chain.
        ok = false;
        break;
      }
      s.layers.push_back(l);
      cur = next;
    }
    if (!ok) continue;
    // The softmax comes right behind an inner product, whose output is 1 x 1 per channel, so
    // normalising over the whole image and over the channels alone gives the same result.
    LayerSpec ip;
    ip.kind = kLayerInnerProduct;
    ip.numOutput = pick(rng, 2, 10);
    ip.bias = pick(rng, 0, 3) != 0;
    s.layers.push_back(ip);
    LayerSpec sm;
    sm.kind = kLayerSoftmax;
    s.layers.push_back(sm);
    return s;
  }
}

std::vector<double> referenceForward(const ChainSpec& spec, const std::vector<float>& params,
                                     const std::vector<float>& input) {
  const std::vector<Shape> shapes = chainShapes(spec);
  // Values stay doubles from layer to layer; only the parameters and the input are floats.
  std::vector<double> cur(input.begin(), input.end());
  size_t at = 0;  // read position in params
  for (size_t li = 0; li < spec.layers.size(); ++li) {
    const LayerSpec& l = spec.layers[li];
    const Shape& in = shapes[li];
    const Shape& out = shapes[li + 1];
    std::vector<double> next(static_cast<size_t>(out.count()), 0.0);
    // Both lambdas index n, c, y, x with x running fastest, the order of the input vector. They
    // hold references to cur and next, so next may replace cur only at the end of the layer.
    auto I = [&](int n, int c, int y, int x) { return cur[static_cast<size_t>(((int64_t{n} * in.c + c) * in.h + y) * in.w + x)]; };
    auto O = [&](int n, int c, int y, int x) -> double& {
      return next[static_cast<size_t>(((int64_t{n} * out.c + c) * out.h + y) * out.w + x)];
    };
    switch (l.kind) {
      case kLayerConvolution: {
        // Input and output channels per group. With 4 inputs, 6 outputs and 2 groups these are 2
        // and 3, so output 4 is in group 4 / 3 = 1 and reads input channels 2 and 3.
        const int cpg = in.c / l.group, opg = l.numOutput / l.group;
        const float* w = params.data() + at;
        const float* b = w + convWeights(l, in);
        for (int n = 0; n < in.n; ++n)
          for (int oc = 0; oc < out.c; ++oc)
            for (int oy = 0; oy < out.h; ++oy)
              for (int ox = 0; ox < out.w; ++ox) {
                double sum = l.bias ? b[oc] : 0.0;
                const int g = oc / opg;
                for (int ic = 0; ic < cpg; ++ic)
                  for (int ky = 0; ky < l.kernel; ++ky)
                    for (int kx = 0; kx < l.kernel; ++kx) {
                      const int y = oy * l.stride - l.pad + ky, x = ox * l.stride - l.pad + kx;
                      // Padding counts as zero, so its terms are left out of the sum.
                      if (y < 0 || y >= in.h || x < 0 || x >= in.w) continue;
                      sum += I(n, g * cpg + ic, y, x) * w[((oc * cpg + ic) * l.kernel + ky) * l.kernel + kx];
                    }
                O(n, oc, oy, ox) = sum;
              }
        at += static_cast<size_t>(convWeights(l, in) + (l.bias ? l.numOutput : 0));
        break;
      }
      case kLayerPooling:
        for (int n = 0; n < in.n; ++n)
          for (int c = 0; c < in.c; ++c)
            for (int oy = 0; oy < out.h; ++oy)
              for (int ox = 0; ox < out.w; ++ox) {
                const int ys = oy * l.stride - l.pad, xs = ox * l.stride - l.pad;
                const int ye = std::min(ys + l.kernel, in.h), xe = std::min(xs + l.kernel, in.w);
                // Sizes round up, so a window can lie wholly in the far padding. It then keeps
                // -FLT_MAX as its maximum, and gives 0 as its average.
                double v = l.method == 0 ? -FLT_MAX : 0.0;
                int inside = 0;
                for (int y = std::max(ys, 0); y < ye; ++y)
                  for (int x = std::max(xs, 0); x < xe; ++x, ++inside) v = l.method == 0 ? std::max(v, I(n, c, y, x)) : v + I(n, c, y, x);
                // The divisor counts padding before the image but not after it, because only the
                // window's end is clipped. With size 4, kernel 3, stride 1 and padding 1, the
                // first window counts 3 rows though one is padding, and the last counts 2.
                if (l.method == 1) v = inside > 0 ? v / ((ye - ys) * (xe - xs)) : 0.0;
                O(n, c, oy, ox) = v;
              }
        break;
      case kLayerInnerProduct: {
        const int64_t k = int64_t{in.c} * in.h * in.w;
        const float* w = params.data() + at;
        const float* b = w + l.numOutput * k;
        const float* m = b + l.numOutput;
        for (int n = 0; n < in.n; ++n)
          for (int o = 0; o < l.numOutput; ++o) {
            // The bias is scaled by the multiplier of the batch image, so m and b are read only
            // when there is a bias.
            double sum = l.bias ? static_cast<double>(m[n]) * b[o] : 0.0;
            for (int64_t j = 0; j < k; ++j) sum += cur[static_cast<size_t>(n * k + j)] * w[o * k + j];
            next[static_cast<size_t>(n * l.numOutput + o)] = sum;
          }
        at += static_cast<size_t>(l.numOutput * k + (l.bias ? l.numOutput + in.n : 0));
        break;
      }
      case kLayerReLU:
        // The comparison is false for NaN, which therefore becomes 0.
        for (size_t i = 0; i < cur.size(); ++i) next[i] = cur[i] > 0 ? cur[i] : 0.0;
        break;
      case kLayerSoftmax: {
        const size_t row = static_cast<size_t>(in.c) * in.h * in.w;
        for (int n = 0; n < in.n; ++n) {
          const double* r = cur.data() + n * row;
          // Taking off the largest value makes the biggest exponent 0, so exp cannot overflow and
          // the sum is at least 1. The row is a whole image, channels, height and width together.
          const double most = *std::max_element(r, r + row);
          double sum = 0;
          for (size_t j = 0; j < row; ++j) sum += std::exp(r[j] - most);
          for (size_t j = 0; j < row; ++j) next[n * row + j] = std::exp(r[j] - most) / sum;
        }
        break;
      }
      case kLayerBatchNormalization: {
        // The third run holds variances, not deviations, hence the root below. The small term
        // keeps a zero variance from dividing by 0.
        const float* sc = params.data() + at;
        const float* mean = sc + in.c;
        const float* var = mean + in.c;
        const float* bias = var + in.c;
        for (int n = 0; n < in.n; ++n)
          for (int c = 0; c < in.c; ++c)
            for (int y = 0; y < in.h; ++y)
              for (int x = 0; x < in.w; ++x)
                O(n, c, y, x) = (I(n, c, y, x) - mean[c]) * sc[c] / std::sqrt(var[c] + 1e-10) + bias[c];
        at += static_cast<size_t>(4 * in.c);
        break;
      }
      case kLayerDropout:
        // Dropout changes nothing in a forward pass; ratio and flag play no part here.
        next = cur;
        break;
    }
    cur = std::move(next);
  }
  return cur;
}

cv::dnn::Net dnnNet(const ChainSpec& spec, const std::vector<float>& params) {
  const std::vector<Shape> shapes = chainShapes(spec);
  cv::dnn::Net net;
  size_t at = 0;
  // Copies the next floats into a matrix of their own and moves on, so the net does not depend on
  // params afterwards. Calls have to follow the order of the parameter array.
  auto take = [&](std::vector<int> dims) {
    cv::Mat m(dims, CV_32F);
    std::memcpy(m.ptr<float>(), params.data() + at, m.total() * sizeof(float));
    at += m.total();
    return m;
  };
  for (size_t i = 0; i < spec.layers.size(); ++i) {
    const LayerSpec& l = spec.layers[i];
    const Shape& in = shapes[i];
    cv::dnn::LayerParams lp;
    lp.name = "L" + std::to_string(i);
    switch (l.kind) {
      case kLayerConvolution:
        lp.type = "Convolution";
        lp.set("num_output", l.numOutput);
        lp.set("kernel_size", l.kernel);
        lp.set("stride", l.stride);
        lp.set("pad", l.pad);
        lp.set("group", l.group);
        lp.set("bias_term", l.bias);
        lp.blobs.push_back(take({l.numOutput, in.c / l.group, l.kernel, l.kernel}));
        if (l.bias) lp.blobs.push_back(take({1, l.numOutput}));
        break;
      case kLayerPooling:
        lp.type = "Pooling";
        lp.set("pool", l.method == 0 ? "max" : "ave");
        lp.set("kernel_size", l.kernel);
        lp.set("stride", l.stride);
        lp.set("pad", l.pad);
        break;
      case kLayerInnerProduct:
        lp.type = "InnerProduct";
        lp.set("num_output", l.numOutput);
        lp.set("bias_term", l.bias);
        lp.blobs.push_back(take({l.numOutput, in.c * in.h * in.w}));
        if (l.bias) {
          lp.blobs.push_back(take({1, l.numOutput}));
          at += static_cast<size_t>(in.n);  // multiplier: ones, implicit in OpenCV
        }
        break;
      case kLayerReLU:
        lp.type = "ReLU";
        break;
      case kLayerSoftmax:
        lp.type = "Softmax";
        break;
      case kLayerBatchNormalization: {
        lp.type = "BatchNorm";
        lp.set("has_weight", true);
        lp.set("has_bias", true);
        // Has to equal the term referenceForward adds to the variance.
        lp.set("eps", 1e-10f);
        // Read in the array's order, as declarators run from left to right, then handed over in
        // the order OpenCV expects: mean, variance, scale, bias.
        cv::Mat scale = take({1, in.c}), mean = take({1, in.c}), var = take({1, in.c}), bias = take({1, in.c});
        lp.blobs = {mean, var, scale, bias};
        break;
      }
      case kLayerDropout:
        lp.type = "Dropout";
        break;
    }
    net.addLayerToPrev(lp.name, lp.type, lp);
  }
  // Pins the backend and target, so the comparison does not depend on which ones OpenCV would pick
  // by itself.
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

std::vector<float> dnnForward(cv::dnn::Net& net, const ChainSpec& spec, const std::vector<float>& input) {
  // Wraps the input without copying, and cv::Mat takes only a non-const pointer. Nothing checks
  // the length: input must hold n * c * h * w floats.
  cv::Mat blob({spec.n, spec.c, spec.h, spec.w}, CV_32F, const_cast<float*>(input.data()));
  net.setInput(blob);
  cv::Mat out = net.forward();
  const float* p = out.ptr<float>();
  return std::vector<float>(p, p + out.total());
}

int32_t engineForward(const std::string& definition, std::vector<float>& params, const std::vector<float>& input,
                      std::vector<float>& out) {
  _tag_net_param net{};
  int32_t rc = net_init(definition.data(), static_cast<int32_t>(definition.size()), &net);
  int64_t floats = -1;
  if (rc == 0) {
    // The parameters are attached by pointer, so params has to outlive the net. Each later step
    // runs only while rc is 0.
    net_allocate_parameter(&net, params.data());
    floats = net_cal_memory(&net);
    rc = floats < 0 ? -1 : 0;
  }
  if (rc == 0) {
    // net_cal_memory counts floats and the manager takes bytes, hence the 4. Blob 0 gets its input
    // only after net_reshape.
    net.mem_mgr = MMemMgrCreate(floats * 4);
    rc = net.mem_mgr == nullptr ? 1001 : net_reshape(&net);
  }
  if (rc == 0 && static_cast<int64_t>(input.size()) != net.blobs[0].count) rc = -1;
  if (rc == 0) {
    std::copy(input.begin(), input.end(), net.blobs[0].data);
    rc = net_forward(&net);
    const _tag_net_blob& o = net.blobs[net.blob_num - 1];
    out.assign(o.data, o.data + o.count);
  }
  // Reached on every path, also after a failed net_init, when no manager has been made and mem_mgr
  // may still be null.
  net_destroy(&net);
  MMemMgrDestroy(net.mem_mgr);
  return rc;
}

CnnBlas naiveBlas() {
  CnnBlas b;
  // Matrices are row-major and packed: A is M x K, B is K x N, or N x K with transB. Sums are kept
  // in double and rounded once per element.
  b.sgemm = [](bool transB, int32_t M, int32_t N, int32_t K, float alpha, const float* A, const float* B, float beta,
               float* C) {
    for (int32_t i = 0; i < M; ++i)
      for (int32_t j = 0; j < N; ++j) {
        double sum = 0;
        for (int32_t k = 0; k < K; ++k)
          sum += static_cast<double>(A[int64_t{i} * K + k]) * (transB ? B[int64_t{j} * K + k] : B[int64_t{k} * N + j]);
        float& c = C[int64_t{i} * N + j];
        // With beta 0 the old value of C is not read, so leftover NaNs in an unfilled output
        // cannot spread.
        c = static_cast<float>(alpha * sum + (beta != 0.0f ? beta * static_cast<double>(c) : 0.0));
      }
  };
  b.saxpy = [](int32_t n, float alpha, const float* x, float* y) {
    for (int32_t i = 0; i < n; ++i) y[i] += alpha * x[i];
  };
  return b;
}

bool writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

std::vector<float> meanShapeTemplate() {
  // Points in a unit frame [-1, 1]^2, in the landmark head's list order.
  std::vector<std::pair<double, double>> p;
  // Both end angles are included. y grows downward, so angles from pi to 2 * pi bend upward. A
  // single point sits at a0, the guard avoiding a division by 0.
  auto arc = [&](int count, double cx, double cy, double rx, double ry, double a0, double a1) {
    for (int i = 0; i < count; ++i) {
      const double a = a0 + (a1 - a0) * i / (count > 1 ? count - 1 : 1);
      p.emplace_back(cx + rx * std::cos(a), cy + ry * std::sin(a));
    }
  };
  const double pi = 3.14159265358979323846;
  arc(8, -0.45, -0.8, 0.3, 0.2, pi, 2 * pi);  // left eyebrow, its top at y = -1
  arc(8, 0.45, -0.8, 0.3, 0.2, pi, 2 * pi);   // right eyebrow
  // Stops at 7/8 of the turn, since the eighth step would land on the first point again; the mouth
  // stops at 17/18 for the same reason.
  arc(8, -0.4, -0.35, 0.2, 0.08, 0, 2 * pi * 7 / 8);  // left eye
  arc(8, 0.4, -0.35, 0.2, 0.08, 0, 2 * pi * 7 / 8);   // right eye
  for (int i = 0; i < 11; ++i) p.emplace_back(i < 6 ? 0.0 : -0.2 + 0.1 * (i - 6), i < 6 ? -0.3 + 0.09 * i : 0.2);  // nose
  arc(18, 0, 0.55, 0.35, 0.12, 0, 2 * pi * 17 / 18);  // mouth
  arc(19, 0, -0.3, 1.0, 1.3, pi, 0);                   // profile: ear to ear through the chin at y = 1
  p.emplace_back(-0.4, -0.35);                          // pupils
  p.emplace_back(0.4, -0.35);
  std::vector<float> v;
  // Scales the frame to 112 / 1.3 = 86.15 pixels around the centre 56, so x runs from 12.92 to
  // 99.08. The 82 points give 164 values.
  const double half = 112.0 / 1.3 / 2.0;
  for (auto [x, y] : p) {
    v.push_back(static_cast<float>(56.0 + half * x));
    v.push_back(static_cast<float>(56.0 + half * y));
  }
  return v;
}

// Stops at the first failure and returns false; files already written stay in dir.
bool writeMeanShapeModels(const std::string& dir) {
  const std::vector<float> shape = meanShapeTemplate();
  for (int model = 0; model < UFA::kLandmarkModels; ++model) {
    const UFA::ModelEntry& m = UFA::models[model];
    // A copy, because the text is decrypted in place and the built-in table must stay as it is.
    std::vector<unsigned char> text(m.definition, m.definition + m.definition_length);
    EncryptionWrapper::Do(text.data(), m.definition_length, false, UFA::model_key);
    const std::string definition(text.begin(), text.end());
    _tag_net_param net{};
    if (net_init(definition.data(), static_cast<int32_t>(definition.size()), &net) != 0) {
      net_destroy(&net);
      return false;
    }
    std::vector<float> params(static_cast<size_t>(net_cal_parameter_memory(&net)), 0.0f);
    // The layers now point into params, so writing last->bias below changes the array that is
    // packed later, and params outlives the net.
    net_allocate_parameter(&net, params.data());
    // Seeded by the model's id, so a run repeats the same weights.
    std::mt19937 rng(static_cast<unsigned>(m.id));
    _tag_innerproduct_param* last = nullptr;
    for (int32_t i = 0; i < net.layer_num; ++i) {
      // The cast below is valid only for this kind. The loop ends with last at the final inner
      // product layer, or null if there is none.
      if (net.layer_type[i] != kLayerInnerProduct) continue;
      last = static_cast<_tag_innerproduct_param*>(net.layers[i]);
      for (int32_t j = 0; j < last->multiplier_count && last->bias_term; ++j) last->bias_multiplier[j] = 1.0f;
    }
    if (m.id == 100) {
      for (float& f : params) f = static_cast<float>(uniform(rng, -0.5, 0.5));
    } else if (last == nullptr || !last->bias_term) {
      net_destroy(&net);
      return false;
    } else if (m.id == 101 && last->num_output == 164) {
      // The weights are still zero, so the layer's output is its bias whatever the image. The test
      // for 164 outputs keeps the copy inside the bias array.
      std::copy(shape.begin(), shape.end(), last->bias);
    } else if (m.id == 102 && last->num_output >= 2) {
      // The 0.9 is for two outputs, 9 / (1 + 9); a third output at 0 would make it 9 / 11.
      last->bias[1] = static_cast<float>(std::log(9.0));  // softmax of (0, ln 9) is (0.1, 0.9)
    }
    net_destroy(&net);
    std::vector<unsigned char> stream;
    std::string error;
    // A stream of another size than the built-in table gives for this model counts as a failure,
    // and its file is not written.
    if (!ufapack::buildStream(definition, params, ufapack::ConvEncoding::kRaw, stream, error) ||
        static_cast<int64_t>(stream.size()) != m.payload_bytes)
      return false;
    if (!writeBytes(dir + "/" + m.weight_file, ufapack::weightFile(stream, UFA::model_key))) return false;
  }
  return true;
}

}  // namespace mvs::test
