/*
 * Loads model parameters from enciphered weight files into process-wide tables and runs networks
 * over them. init parses a scratch copy of the definition for its layout, LoadModelEnc deciphers
 * the file, and expansion_network_parameter unpacks the stream into one float array stored under
 * the id. init_lite parses the definition again for one instance, attaches that array and adds a
 * working arena, and extract_feature then copies values in, runs the layers and copies the result
 * out. The calls must come in that order: init for the id, init_lite, extract_feature.
 */
#include "face_analysis/mini_cnn.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <new>

#include "face_analysis/encryption_wrapper.h"
#include "platform/log.h"

namespace mvs {

static_assert(std::endian::native == std::endian::little, "model streams are read as host floats");

// While this is false the tables count as empty: the next init zeroes them, and init_lite and
// extract_feature refuse to run.
bool MiniCNN::is_pre_init_ = false;
bool MiniCNN::is_param_loaded_[MiniCNN::kMaxModels];
float* MiniCNN::share_network_parameter_[MiniCNN::kMaxModels];
int64_t MiniCNN::share_parameter_count_[MiniCNN::kMaxModels];

namespace {

constexpr int64_t kMaxWeightFile = int64_t{1} << 30;

// A bounded read position over the deciphered stream.
struct Reader {
  const unsigned char* p;
  int64_t left;

  bool floats(float* dst, int64_t n) {
    // Dividing left instead of multiplying n keeps a huge count from overflowing. With 7 bytes
    // left one float may be read, not two.
    if (n < 0 || n > left / 4) return false;
    if (n > 0) std::memcpy(dst, p, static_cast<size_t>(n) * 4);
    p += n * 4;
    left -= n * 4;
    return true;
  }

  bool bytes(const unsigned char*& at, int64_t n) {
    if (n < 0 || n > left) return false;
    // Hands out a pointer into the stream, not a copy, so it is good only while the stream buffer
    // lives.
    at = p;
    p += n;
    left -= n;
    return true;
  }
};

// Deciphers a copy of the built-in definition and parses it into `net`.
int32_t parseDefinition(const unsigned char* definition, const unsigned char key[16], int32_t length,
                        _tag_net_param* net) {
  // Zeroed before any check can return, because callers pass the struct to releaseNet after a
  // failure too, and that reads mem_mgr.
  std::memset(net, 0, sizeof *net);
  if (definition == nullptr || key == nullptr || length < 0 || length > MiniCNN::kDefinitionCapacity) return -1;
  unsigned char text[MiniCNN::kDefinitionCapacity];
  std::memcpy(text, definition, static_cast<size_t>(length));
  EncryptionWrapper::Do(text, length, false, key);
  return net_init(reinterpret_cast<const char*>(text), length, net);
}

void releaseNet(_tag_net_param* net) {
  if (net == nullptr) return;
  net_destroy(net);
  MMemMgrDestroy(net->mem_mgr);
  delete net;
}

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

MiniCNN::MiniCNN(int32_t id) : id(id) {}

MiniCNN::~MiniCNN() { releaseNet(net); }

int32_t MiniCNN::init(int32_t id, const std::string& weight_path, const unsigned char key[16],
                      const unsigned char* definition, int32_t weight_size, int32_t definition_length) {
  // This must precede the first look at is_param_loaded_, since unloadAllForTesting leaves freed
  // pointers and set flags behind.
  if (!is_pre_init_) {
    std::memset(is_param_loaded_, 0, sizeof is_param_loaded_);
    std::memset(share_network_parameter_, 0, sizeof share_network_parameter_);
    std::memset(share_parameter_count_, 0, sizeof share_parameter_count_);
    is_pre_init_ = true;
  }
  if (id < 0 || id >= kMaxModels) return -1;
  auto* layout = new (std::nothrow) _tag_net_param;
  if (layout == nullptr) return 1001;
  int32_t result = parseDefinition(definition, key, definition_length, layout);
  if (result == 0 && is_param_loaded_[id]) {
    // An id keeps the array it was loaded with; another layout would read past its end.
    if (net_cal_parameter_memory(layout) != share_parameter_count_[id]) result = 1003;
  } else if (result == 0) {
    int64_t payload = 0;
    std::unique_ptr<unsigned char[]> body = LoadModelEnc(key, weight_path, payload);
    float* params = nullptr;
    if (body == nullptr || payload == 0 || payload != weight_size) {
      result = 1003;
    } else {
      result = expansion_network_parameter(layout, body.get(), payload, params);
    }
    // The id is marked loaded only after a complete expansion, so a failed load leaves it unloaded
    // and a later init can try again.
    if (result == 0) {
      share_network_parameter_[id] = params;
      share_parameter_count_[id] = net_cal_parameter_memory(layout);
      is_param_loaded_[id] = true;
    }
  }
  releaseNet(layout);
  return result;
}

int32_t MiniCNN::init_lite(const unsigned char* definition, const unsigned char key[16], int32_t definition_length) {
  if (!is_pre_init_ || id < 0 || id >= kMaxModels || !is_param_loaded_[id]) return 1003;
  // The old network goes first, so a failed rebuild leaves net null and extract_feature answers
  // 1003 instead of running the previous definition.
  releaseNet(net);
  net = nullptr;
  auto* built = new (std::nothrow) _tag_net_param;
  if (built == nullptr) return 1001;
  // Parameters are attached only to a definition that parsed, and only when its layout is the
  // one the shared array was expanded for.
  int32_t rc = parseDefinition(definition, key, definition_length, built);
  if (rc == 0 && net_cal_parameter_memory(built) != share_parameter_count_[id]) rc = 1003;
  if (rc == 0) {
    net_allocate_parameter(built, share_network_parameter_[id]);
    const int64_t floats = net_cal_memory(built);
    if (floats < 0) {
      rc = -1;
    } else {
      // The count is in floats and the arena in bytes, hence the 4. The arena has to be in place
      // before net_reshape runs.
      built->mem_mgr = MMemMgrCreate(floats * 4);
      rc = built->mem_mgr == nullptr ? 1001 : net_reshape(built);
    }
  }
  if (rc != 0) {
    releaseNet(built);
    return rc;
  }
  net = built;
  return 0;
}

void MiniCNN::unloadAllForTesting() {
  if (!is_pre_init_) return;
  // Ids that were not loaded hold null, which delete[] accepts. Clearing the flag afterwards makes
  // a second call return at once, so no array is freed twice.
  for (int32_t i = 0; i < kMaxModels; ++i) delete[] share_network_parameter_[i];
  is_pre_init_ = false;
}

int32_t MiniCNN::extract_feature(const std::vector<float>& input, std::vector<float>& output) {
  if (!is_pre_init_ || id < 0 || id >= kMaxModels || !is_param_loaded_[id] || net == nullptr) return 1003;
  _tag_net_blob& in = net->blobs[0];
  if (input.size() != static_cast<size_t>(in.count)) return -1;
  std::memcpy(in.data, input.data(), input.size() * sizeof(float));
  if (net_forward(net) != 0) return -1;
  // The last blob is the result. It is copied only after a successful forward pass, so a failed
  // run leaves output as it was.
  const _tag_net_blob& out = net->blobs[net->blob_num - 1];
  output.assign(out.data, out.data + out.count);
  return 0;
}

int32_t expansion_network_parameter(const _tag_net_param* net, const unsigned char* stream, int64_t length,
                                    float*& out) {
  const int64_t total = net_cal_parameter_memory(net);
  if (total < 0 || stream == nullptr || length < 0) return 1003;
  std::unique_ptr<float[]> params(new (std::nothrow) float[total > 0 ? total : 1]);
  if (params == nullptr) return 1001;
  // The reader and `at` advance together, layer by layer in definition order. Any early return
  // frees the partly filled array through params.
  Reader r{stream, length};
  float* at = params.get();
  for (int32_t i = 0; i < net->layer_num; ++i) {
    const void* l = net->layers[i];
    switch (net->layer_type[i]) {
      case kLayerConvolution: {
        auto* p = static_cast<const _tag_convolution_param*>(l);
        // For 16 outputs, a 3x3 kernel, 8 channels and one group this is 16 * 9 * 8 = 1152
        // weights: 4 + 4608 stream bytes when raw, 4 + 1024 + 1152 through a codebook, before any
        // bias.
        const int64_t count = int64_t{p->num_output} * p->kernel_size * p->kernel_size * (p->channels / p->group);
        const unsigned char* marker = nullptr;
        if (!r.bytes(marker, 4)) return 1003;
        if ((marker[0] | marker[1] | marker[2] | marker[3]) == 0) {
          if (!r.floats(at, count)) return 1003;
        } else {
          float codebook[256];
          const unsigned char* index = nullptr;
          if (!r.floats(codebook, 256) || !r.bytes(index, count)) return 1003;
          // An index is one byte, so it cannot reach past the 256 codebook entries.
          for (int64_t j = 0; j < count; ++j) at[j] = codebook[index[j]];
        }
        at += count;
        if (p->bias_term != 0) {
          if (!r.floats(at, p->num_output)) return 1003;
          at += p->num_output;
        }
        break;
      }
      case kLayerBatchNormalization: {
        auto* p = static_cast<const _tag_batch_normalization_param*>(l);
        if (!r.floats(at, int64_t{4} * p->channels)) return 1003;
        at += int64_t{4} * p->channels;
        break;
      }
      case kLayerInnerProduct: {
        auto* p = static_cast<const _tag_innerproduct_param*>(l);
        int64_t n = p->weight_count;
        if (p->bias_term != 0) n += int64_t{p->bias_count} + p->multiplier_count;
        if (!r.floats(at, n)) return 1003;
        at += n;
        break;
      }
      // Other layer types take nothing from the stream and leave `at` where it is.
      default:
        break;
    }
  }
  // The payload must be consumed exactly: a longer one belongs to another layout.
  if (r.left != 0 || at != params.get() + total) return 1003;
  out = params.release();
  return 0;
}

std::unique_ptr<unsigned char[]> LoadModelEnc(const unsigned char key[16], const std::string& path, int64_t& size) {
  size = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    logError("face_analysis", "cannot read " + baseName(path));
    return nullptr;
  }
  file.seekg(0, std::ios::end);
  const int64_t s = static_cast<int64_t>(file.tellg());
  // The least file is the pad byte and one 8-byte block. 17 bytes pass, 16 do not since 15 is not
  // whole blocks, and a tellg failure of -1 is refused here as well.
  if (s < 9 || s > kMaxWeightFile || (s - 1) % 8 != 0) return nullptr;
  file.seekg(0, std::ios::beg);
  char pad = 0;
  std::unique_ptr<unsigned char[]> body(new (std::nothrow) unsigned char[static_cast<size_t>(s - 1)]());
  if (body == nullptr) return nullptr;
  if (!file.read(&pad, 1) || !file.read(reinterpret_cast<char*>(body.get()), s - 1)) return nullptr;
  // A byte above 127 is negative where char is signed and above 7 where it is not, so the two
  // tests refuse it on either kind of platform.
  if (pad < 0 || pad > 7) return nullptr;
  EncryptionWrapper::Do(body.get(), s - 1, false, key);
  // The filler stays in the buffer but is not counted: a 25-byte file with pad 4 gives a payload
  // of 20.
  size = s - 1 - pad;
  return body;
}

}  // namespace mvs
