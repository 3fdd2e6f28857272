#include "face_analysis/models/ufa_pack.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "face_analysis/cnn_net.h"
#include "face_analysis/encryption_wrapper.h"

namespace mvs::ufapack {
namespace {

constexpr size_t kDefinitionArray = 2048;

// A parsed definition that frees itself.
struct Parsed {
  _tag_net_param net{};
  ~Parsed() { net_destroy(&net); }
  bool parse(const std::string& text, std::string& error) {
    if (text.size() > kDefinitionArray) {
      error = "definition longer than 2048 bytes";
      return false;
    }
    const int32_t rc = net_init(text.data(), static_cast<int32_t>(text.size()), &net);
    if (rc != 0) error = "definition does not parse (" + std::to_string(rc) + ")";
    return rc == 0;
  }
};

void putFloats(Bytes& out, const float* v, int64_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(v);
  out.insert(out.end(), b, b + n * 4);
}

// Codebook and indices for one convolution's weights.
void putCodebook(Bytes& out, const float* w, int64_t n) {
  std::vector<float> book(256, 0.0f);
  std::vector<float> distinct(w, w + n);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::map<float, unsigned char> exact;
  if (distinct.size() <= 256) {
    for (size_t i = 0; i < distinct.size(); ++i) {
      book[i] = distinct[i];
      exact[distinct[i]] = static_cast<unsigned char>(i);
    }
  } else {
    const float lo = distinct.front(), hi = distinct.back();
    for (int i = 0; i < 256; ++i) book[static_cast<size_t>(i)] = lo + (hi - lo) * static_cast<float>(i) / 255.0f;
  }
  const unsigned char marker[4] = {1, 0, 0, 0};
  out.insert(out.end(), marker, marker + 4);
  putFloats(out, book.data(), 256);
  for (int64_t i = 0; i < n; ++i) {
    if (!exact.empty()) {
      out.push_back(exact[w[i]]);
      continue;
    }
    const float lo = book[0], hi = book[255];
    const double at = hi > lo ? (w[i] - lo) / (hi - lo) * 255.0 : 0.0;
    out.push_back(static_cast<unsigned char>(std::clamp(std::lround(at), 0L, 255L)));
  }
}

bool layerStream(const _tag_net_param& net, const float* params, ConvEncoding encoding, Bytes* out, int64_t& bytes) {
  bytes = 0;
  for (int32_t i = 0; i < net.layer_num; ++i) {
    const void* l = net.layers[i];
    switch (net.layer_type[i]) {
      case kLayerConvolution: {
        auto* p = static_cast<const _tag_convolution_param*>(l);
        const int64_t count = int64_t{p->num_output} * p->kernel_size * p->kernel_size * (p->channels / p->group);
        const int64_t bias = p->bias_term != 0 ? p->num_output : 0;
        bytes += 4 + (encoding == ConvEncoding::kRaw ? 4 * count : 1024 + count) + 4 * bias;
        if (out != nullptr) {
          if (encoding == ConvEncoding::kRaw) {
            out->insert(out->end(), 4, 0);
            putFloats(*out, params, count);
          } else {
            putCodebook(*out, params, count);
          }
          putFloats(*out, params + count, bias);
        }
        if (params != nullptr) params += count + bias;
        break;
      }
      case kLayerBatchNormalization: {
        const int64_t n = int64_t{4} * static_cast<const _tag_batch_normalization_param*>(l)->channels;
        bytes += 4 * n;
        if (out != nullptr) putFloats(*out, params, n);
        if (params != nullptr) params += n;
        break;
      }
      case kLayerInnerProduct: {
        auto* p = static_cast<const _tag_innerproduct_param*>(l);
        int64_t n = p->weight_count;
        if (p->bias_term != 0) n += int64_t{p->bias_count} + p->multiplier_count;
        bytes += 4 * n;
        if (out != nullptr) putFloats(*out, params, n);
        if (params != nullptr) params += n;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

std::string hexBytes(const unsigned char* b, size_t n) {
  std::string s;
  char buf[8];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "0x%02x,", b[i]);
    s += buf;
    s += (i % 16 == 15) ? "\n  " : " ";
  }
  return s;
}

}  // namespace

bool parseKey(const std::string& hex, unsigned char key[16]) {
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    for (size_t j = 0; j < 2; ++j) {
      const char c = hex[2 * i + j];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
    }
    key[i] = static_cast<unsigned char>(v);
  }
  return true;
}

int64_t parameterCount(const std::string& definition, std::string& error) {
  Parsed p;
  if (!p.parse(definition, error)) return -1;
  return net_cal_parameter_memory(&p.net);
}

int64_t payloadBytes(const std::string& definition, ConvEncoding encoding, std::string& error) {
  Parsed p;
  if (!p.parse(definition, error)) return -1;
  int64_t bytes = 0;
  layerStream(p.net, nullptr, encoding, nullptr, bytes);
  return bytes;
}

bool buildStream(const std::string& definition, const std::vector<float>& params, ConvEncoding encoding,
                 Bytes& stream, std::string& error) {
  Parsed p;
  if (!p.parse(definition, error)) return false;
  if (static_cast<int64_t>(params.size()) != net_cal_parameter_memory(&p.net)) {
    error = "parameter count " + std::to_string(params.size()) + " differs from the definition's " +
            std::to_string(net_cal_parameter_memory(&p.net));
    return false;
  }
  stream.clear();
  int64_t bytes = 0;
  layerStream(p.net, params.data(), encoding, &stream, bytes);
  return true;
}

Bytes weightFile(const Bytes& stream, const unsigned char key[16]) {
  const size_t pad = (8 - stream.size() % 8) % 8;
  Bytes file;
  file.reserve(1 + stream.size() + pad);
  file.push_back(static_cast<unsigned char>(pad));
  file.insert(file.end(), stream.begin(), stream.end());
  file.insert(file.end(), pad, 0);
  EncryptionWrapper::Do(file.data() + 1, static_cast<int64_t>(file.size() - 1), true, key);
  return file;
}

Bytes encipherDefinition(const std::string& text, const unsigned char key[16], std::string& error) {
  Bytes b(text.begin(), text.end());
  if (b.empty() || (b.back() != ' ' && b.back() != '\n')) b.push_back(' ');
  while (b.size() % 8 != 0) b.push_back(' ');
  if (b.size() > kDefinitionArray) {
    error = "enciphered definition longer than 2048 bytes";
    return {};
  }
  EncryptionWrapper::Do(b.data(), static_cast<int64_t>(b.size()), true, key);
  return b;
}

std::string definitionSource(const std::vector<SourceModel>& models, const unsigned char key[16],
                             std::string& error) {
  std::string src =
      "// Generated at build time by ufa_pack from the network definition texts; do not edit.\n"
      "#include \"face_analysis/ufa_models.h\"\n\nnamespace mvs {\n\n";
  src += "const unsigned char UFA::model_key[16] = {\n  " + hexBytes(key, 16) + "};\n\n";
  std::string table;
  for (const SourceModel& m : models) {
    const int64_t payload = payloadBytes(m.definition, m.encoding, error);
    if (payload < 0) {
      error = m.name + ": " + error;
      return {};
    }
    Bytes enc = encipherDefinition(m.definition, key, error);
    if (enc.empty()) {
      error = m.name + ": " + error;
      return {};
    }
    const size_t length = enc.size();
    enc.resize(kDefinitionArray, 0);
    src += "const unsigned char UFA::config_parameter_" + m.name + "[2048] = {\n  " + hexBytes(enc.data(), enc.size()) +
           "};\n\n";
    table += "    {" + std::to_string(m.id) + ", config_parameter_" + m.name + ", " + std::to_string(length) +
             ", \"" + m.name + "\", " + std::to_string(payload) + "},\n";
  }
  src += "const UFA::ModelEntry UFA::models[" + std::to_string(models.size()) + "] = {\n" + table + "};\n\n";
  src += "}  // namespace mvs\n";
  return src;
}

}  // namespace mvs::ufapack
