// Parsing, parameter layout, sizing, placement, the forward loop and the arena. Definitions
// come from model files, so every count and name is checked before it is used.

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "face_analysis/cnn_layers_internal.h"
#include "face_analysis/cnn_net.h"

namespace mvs {
namespace {

// Turns a space-separated text definition into a net of blobs and typed layer records, then runs
// it with blob data drawn from one shared arena. net_init fills the blob table and the records,
// which point into that table; the parameter and memory functions then walk the layers in
// definition order to size them. Before net_reshape the caller must put an arena in net->mem_mgr,
// and net_forward refuses to run until net_reshape has placed the blobs. Placement alternates
// between the two ends of the arena, so a layer's output overwrites the data that its input was
// computed from. Weights live in memory the caller supplies, and net_destroy frees neither them
// nor the arena.
constexpr int32_t kMaxBlobs = 4096;
constexpr int32_t kMaxLayers = 4096;
constexpr int32_t kMaxDim = 1 << 20;
constexpr int32_t kMaxWindow = 1 << 10;

// A cursor over the definition text; every read is bounded by its end.
struct Tokens {
  const char* text;
  int32_t length;
  int32_t pos = 0;
  char tok[256] = {};

  // The next token, or false at the end of the text or for an oversized token.
  bool next() {
    // The result counts skipped spaces as well as token characters, so adding it to pos lands just
    // past the token. At the end of the text the call succeeds with an empty tok, which is why the
    // first character decides the return value.
    const int32_t r = getNextToken(text + pos, length - pos, tok);
    if (r < 0) return false;
    pos += r;
    return tok[0] != 0;
  }

  // Accepts a token only if strtoll consumes all of it and the value lies in [lo, hi]: "12x" fails
  // on the leftover character, and a number too big for long long fails through errno. The cast is
  // lossless only while callers pass bounds that fit in int32_t.
  bool integer(int32_t& out, int64_t lo, int64_t hi) {
    if (!next()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(tok, &end, 10);
    if (end == tok || *end != 0 || errno != 0 || v < lo || v > hi) return false;
    out = static_cast<int32_t>(v);
    return true;
  }

  bool decimal(double& out) {
    if (!next()) return false;
    char* end = nullptr;
    out = std::strtod(tok, &end);
    return end != tok && *end == 0;
  }

  // A declared blob, or false for an undeclared name.
  bool blob(_tag_net_param* net, _tag_net_blob**& slot) {
    if (!next()) return false;
    _tag_net_blob* b = search_blob(net, tok);
    if (b == nullptr) return false;
    // The record owns this one-element pointer array, while the blob it points at stays owned by
    // net->blobs. clearLayerRecords therefore frees the array and leaves the blob alone.
    slot = new (std::nothrow) _tag_net_blob*[1];
    if (slot == nullptr) return false;
    slot[0] = b;
    return true;
  }

  bool name(char (&dst)[256]) {
    if (!next()) return false;
    std::memcpy(dst, tok, sizeof tok);
    return true;
  }
};

// Zeroing matters for cleanup: a record whose parsing stops early still has null blob slots, and
// delete[] on null does nothing. The memset also means T must stay a plain record without virtual
// functions or members that need construction.
template <typename T>
T* newRecord() {
  T* r = new (std::nothrow) T;
  if (r != nullptr) std::memset(static_cast<void*>(r), 0, sizeof(T));
  return r;
}

// Each kind's record from the tokens after its keyword: 0, 1001 or -1.
int32_t parseLayer(Tokens& t, _tag_net_param* net, int32_t kind, void*& out) {
  bool ok = false;
  switch (kind) {
    case kLayerConvolution: {
      auto* p = newRecord<_tag_convolution_param>();
      if (p == nullptr) return 1001;
      // The record is handed over before any token is read, so a failure below leaves it reachable
      // from net->layers and net_destroy can free it. The other kinds do the same.
      out = p;
      // The && chain reads tokens strictly left to right, so the order of the operands is the
      // grammar of the definition and cannot be rearranged. The two divisibility tests come last
      // because they need group already read and known to be at least 1.
      ok = t.name(p->name) && t.integer(p->group, 1, kMaxDim) && t.integer(p->channels, 1, kMaxDim) &&
           t.integer(p->num_output, 1, kMaxDim) && t.integer(p->kernel_size, 1, kMaxWindow) &&
           t.integer(p->stride, 1, kMaxWindow) && t.integer(p->pad, 0, kMaxWindow) &&
           t.integer(p->bias_term, INT32_MIN, INT32_MAX) && t.blob(net, p->bottom) && t.blob(net, p->top) &&
           p->channels % p->group == 0 && p->num_output % p->group == 0;
      p->bottom_num = p->top_num = 1;
      break;
    }
    case kLayerPooling: {
      auto* p = newRecord<_tag_pooling_param>();
      if (p == nullptr) return 1001;
      out = p;
      ok = t.name(p->name) && t.integer(p->method, 0, 1) && t.integer(p->kernel_size, 1, kMaxWindow) &&
           t.integer(p->stride, 1, kMaxWindow) && t.integer(p->pad, 0, kMaxWindow) && t.blob(net, p->bottom) &&
           t.blob(net, p->top);
      p->bottom_num = p->top_num = 1;
      break;
    }
    case kLayerInnerProduct: {
      auto* p = newRecord<_tag_innerproduct_param>();
      if (p == nullptr) return 1001;
      out = p;
      ok = t.name(p->name) && t.integer(p->weight_count, 0, kCnnMaxFloats) &&
           t.integer(p->bias_count, 0, kCnnMaxFloats) && t.integer(p->multiplier_count, 0, kCnnMaxFloats) &&
           t.integer(p->num_output, 1, kCnnMaxFloats) && t.integer(p->bias_term, INT32_MIN, INT32_MAX) &&
           t.blob(net, p->bottom) && t.blob(net, p->top);
      p->bottom_num = p->top_num = 1;
      break;
    }
    case kLayerReLU: {
      auto* p = newRecord<_tag_relu_param>();
      if (p == nullptr) return 1001;
      out = p;
      ok = t.name(p->name) && t.blob(net, p->blob);
      p->blob_num = 1;
      break;
    }
    case kLayerSoftmax: {
      auto* p = newRecord<_tag_softmax_param>();
      if (p == nullptr) return 1001;
      out = p;
      ok = t.name(p->name) && t.blob(net, p->bottom) && t.blob(net, p->top);
      p->bottom_num = p->top_num = 1;
      break;
    }
    case kLayerBatchNormalization: {
      auto* p = newRecord<_tag_batch_normalization_param>();
      if (p == nullptr) return 1001;
      out = p;
      ok = t.name(p->name) && t.integer(p->channels, 1, kMaxDim) && t.blob(net, p->bottom) && t.blob(net, p->top);
      p->bottom_num = p->top_num = 1;
      break;
    }
    case kLayerDropout: {
      auto* p = newRecord<_tag_dropout_param>();
      if (p == nullptr) return 1001;
      out = p;
      double ratio = 0;
      int32_t flag = 0;
      ok = t.name(p->name) && t.decimal(ratio) && t.integer(flag, INT32_MIN, INT32_MAX) && t.blob(net, p->blob);
      // Kept for the record only; clamped so no ratio makes the float conversion undefined.
      const double scale = 1.0 / (1.0 - ratio);
      // A ratio of 0.5 gives 2. A ratio of 1 divides by zero, giving infinity, and is stored as
      // HUGE_VALF instead of going through the cast.
      p->dropout_scale = std::fabs(scale) > FLT_MAX ? (scale > 0 ? HUGE_VALF : -HUGE_VALF) : static_cast<float>(scale);
      p->flag = flag != 0 ? 1 : 0;
      p->blob_num = 1;
      break;
    }
    default:
      return -1;
  }
  return ok ? 0 : -1;
}

// Returns 0 for an unknown word, which net_init treats as a parse error, so no layer kind may use
// code 0. The comparison is exact and case-sensitive.
int32_t keywordKind(const char* tok) {
  static const struct {
    const char* keyword;
    int32_t kind;
  } kKinds[] = {{"Convolution", kLayerConvolution},
                {"Pooling", kLayerPooling},
                {"ReLU", kLayerReLU},
                {"Softmax", kLayerSoftmax},
                {"BatchNormalization", kLayerBatchNormalization},
                {"InnerProduct", kLayerInnerProduct},
                {"Dropout", kLayerDropout}};
  for (const auto& k : kKinds)
    if (std::strcmp(tok, k.keyword) == 0) return k.kind;
  return 0;
}

// Each kind's sizing, placement and forward functions behind one table, indexed by kind code.
struct KindOps {
  int64_t (*cal_memory)(void*);
  int32_t (*reshape)(void*);
  int32_t (*forward)(void*);
};

template <typename T>
int64_t inPlaceCalMemory(T* p) {
  // net_init leaves the count of a non-input blob at 0, so -1 here means that nothing earlier in
  // the layer order has sized the blob.
  return p->blob[0]->count > 0 ? 0 : -1;  // in place: its blob keeps the shape it has
}

template <typename T, int64_t (*Cal)(T*), int32_t (*Reshape)(T*), int32_t (*Forward)(T*)>
constexpr KindOps kindOps() {
  return {[](void* l) { return Cal(static_cast<T*>(l)); }, [](void* l) { return Reshape(static_cast<T*>(l)); },
          [](void* l) { return Forward(static_cast<T*>(l)); }};
}

const KindOps* opsOf(int32_t kind) {
  // Rows are found by kind code alone, so their order must match the codes, with the empty row
  // standing for 0. A new kind needs its row in the right place and the range check below widened.
  static const KindOps kOps[] = {
      {},
      kindOps<_tag_convolution_param, convolution_layer_cal_memory, convolution_layer_reshape,
              convolution_layer_forward>(),
      kindOps<_tag_pooling_param, pooling_layer_cal_memory, pooling_layer_reshape, pooling_layer_forward>(),
      kindOps<_tag_innerproduct_param, innerproduct_layer_cal_memory, innerproduct_layer_reshape,
              innerproduct_layer_forward>(),
      kindOps<_tag_relu_param, inPlaceCalMemory, relu_layer_reshape, relu_layer_forward>(),
      kindOps<_tag_softmax_param, softmax_layer_cal_memory, softmax_layer_reshape, softmax_layer_forward>(),
      kindOps<_tag_batch_normalization_param, batch_normalization_layer_cal_memory,
              batch_normalization_layer_reshape, batch_normalization_layer_forward>(),
      kindOps<_tag_dropout_param, inPlaceCalMemory, dropout_layer_reshape, dropout_layer_forward>(),
  };
  return kind >= kLayerConvolution && kind <= kLayerDropout ? &kOps[kind] : nullptr;
}

// The floats of each parameter array of a layer, in layout order (at most four).
int32_t layerParamCounts(const _tag_net_param* net, int32_t i, int64_t counts[4]) {
  const void* l = net->layers[i];
  switch (net->layer_type[i]) {
    case kLayerConvolution: {
      auto* p = static_cast<const _tag_convolution_param*>(l);
      // With 16 outputs, a 3x3 kernel, 8 channels and 2 groups this is 16 * 3 * 3 * (8 / 2) = 576
      // weights, and a bias adds 16 more. The parser's limits keep the product at or below 2^60,
      // so it fits in 64 bits.
      counts[0] = int64_t{p->num_output} * p->kernel_size * p->kernel_size * (p->channels / p->group);
      counts[1] = p->bias_term != 0 ? p->num_output : 0;
      return 2;
    }
    case kLayerInnerProduct: {
      auto* p = static_cast<const _tag_innerproduct_param*>(l);
      counts[0] = p->weight_count;
      counts[1] = p->bias_term != 0 ? p->bias_count : 0;
      counts[2] = p->bias_term != 0 ? p->multiplier_count : 0;
      return 3;
    }
    case kLayerBatchNormalization: {
      auto* p = static_cast<const _tag_batch_normalization_param*>(l);
      counts[0] = counts[1] = counts[2] = counts[3] = p->channels;
      return 4;
    }
    default:
      return 0;
  }
}

void clearLayerRecords(void* l, int32_t kind) {
  cnn_visit(kind, l, [](auto* p) {
    // Records with a blob member are the in-place kinds and own one slot array; the rest own a
    // bottom and a top array. The choice is made at compile time from the members, so a new kind
    // needs one of these two layouts.
    if constexpr (requires { p->blob; }) {
      delete[] p->blob;
    } else {
      delete[] p->bottom;
      delete[] p->top;
    }
    delete p;
  });
}

}  // namespace

// --- Tokens and grammar -----------------------------------------------------------------------

int32_t getNextToken(const char* src, int32_t len, char* dst) {
  // Only the first bytes are cleared, enough to leave an empty string when there is no token; dst
  // must hold 256 bytes for the longest token plus its terminator. A newline ends a token but is
  // not consumed, so "3\n4" yields "3" and then "\n4", which strtoll still reads as 4.
  std::memset(dst, 0, 4);
  if (src == nullptr || len <= 0) return 0;
  int32_t i = 0;
  while (i < len && src[i] == ' ') ++i;
  if (i >= len || src[i] == 0) return i;
  const int32_t start = i++;  // the first character is taken whatever it is, a newline included
  while (i < len && src[i] != ' ' && src[i] != '\n' && src[i] != 0) ++i;
  if (i - start > 255) {
    dst[0] = 0;
    return -1;
  }
  std::memcpy(dst, src + start, static_cast<size_t>(i - start));
  dst[i - start] = 0;
  return i;
}

// Clears the net without freeing what it held, so a net in use must go through net_destroy first.
// On failure the net keeps whatever was already built, and the caller releases it with
// net_destroy.
int32_t net_init(const char* text, int32_t length, _tag_net_param* net) {
  if (net == nullptr) return -1;
  std::memset(net, 0, sizeof *net);
  if (text == nullptr || length < 0) return -1;
  Tokens t{text, static_cast<int32_t>(strnlen(text, static_cast<size_t>(length))), 0, {}};

  int32_t middle = 0;
  if (!t.integer(net->input_num, 0, kMaxBlobs) || !t.integer(middle, 0, kMaxBlobs) ||
      !t.integer(net->output_num, 0, kMaxBlobs))
    return -1;
  // Blobs are stored as inputs, then middle ones, then outputs. placeChain relies on this: it
  // starts at blob 0 and expects to finish on the last blob. Three counts of at most kMaxBlobs
  // cannot overflow the sum.
  const int32_t total = net->input_num + middle + net->output_num;
  if (total > kMaxBlobs) return -1;
  net->blobs = new (std::nothrow) _tag_net_blob[total > 0 ? total : 1];
  if (net->blobs == nullptr) return 1001;
  std::memset(static_cast<void*>(net->blobs), 0, sizeof(_tag_net_blob) * static_cast<size_t>(total > 0 ? total : 1));
  net->blob_num = total;

  for (int32_t i = 0; i < net->input_num; ++i) {
    _tag_net_blob& b = net->blobs[i];
    if (!t.name(b.name) || !t.integer(b.n, 1, kMaxDim) || !t.integer(b.c, 1, kMaxDim) ||
        !t.integer(b.h, 1, kMaxDim) || !t.integer(b.w, 1, kMaxDim))
      return -1;
    const int64_t count = int64_t{b.n} * b.c * b.h * b.w;
    if (count > kCnnMaxFloats) return -1;
    b.count = static_cast<int32_t>(count);
  }
  // Only names are given for these blobs. Their shape and count stay 0 until the sizing or
  // placement of the layer that produces them fills them in.
  for (int32_t i = net->input_num; i < total; ++i)
    if (!t.name(net->blobs[i].name)) return -1;

  int32_t layers = 0;
  if (!t.integer(layers, 0, kMaxLayers)) return -1;
  if (layers == 0) return 0;
  net->layer_type = new (std::nothrow) int32_t[layers]();
  net->layers = new (std::nothrow) void*[layers]();
  if (net->layer_type == nullptr || net->layers == nullptr) return 1001;

  for (int32_t i = 0; i < layers; ++i) {
    if (!t.next()) return -1;
    const int32_t kind = keywordKind(t.tok);
    if (kind == 0) return -1;
    // Counted before the record is read so net_destroy frees a half-read layer too.
    net->layer_type[i] = kind;
    net->layer_num = i + 1;
    const int32_t rc = parseLayer(t, net, kind, net->layers[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

// The scan runs from the front, so when two blobs share a name the first one is found and the
// later one cannot be reached by name.
_tag_net_blob* search_blob(_tag_net_param* net, const char* name) {
  if (net == nullptr || name == nullptr || net->blobs == nullptr) return nullptr;
  for (int32_t i = 0; i < net->blob_num; ++i)
    if (std::strcmp(net->blobs[i].name, name) == 0) return &net->blobs[i];
  return nullptr;
}

// --- Parameters -------------------------------------------------------------------------------

int64_t net_cal_parameter_memory(const _tag_net_param* net) {
  int64_t total = 0;
  for (int32_t i = 0; i < net->layer_num; ++i) {
    int64_t counts[4];
    const int32_t k = layerParamCounts(net, i, counts);
    for (int32_t j = 0; j < k; ++j) {
      total += counts[j];
      // Checking after each addition keeps total small enough that adding the next count cannot
      // overflow 64 bits.
      if (total > kCnnMaxFloats) return -1;
    }
  }
  return total;
}

// Hands out consecutive slices of base in the order layerParamCounts gives, so both functions must
// agree on what each index means. The 576 weights and 16 biases of a convolution put the next
// layer's first array at base + 592. An absent array gets null, and a null base sets all the
// parameter pointers to null. The caller must provide as many floats as net_cal_parameter_memory
// returned.
int32_t net_allocate_parameter(_tag_net_param* net, float* base) {
  float* at = base;
  for (int32_t i = 0; i < net->layer_num; ++i) {
    int64_t counts[4];
    const int32_t k = layerParamCounts(net, i, counts);
    float* arrays[4] = {};
    for (int32_t j = 0; j < k; ++j) {
      arrays[j] = counts[j] > 0 ? at : nullptr;
      if (at != nullptr) at += counts[j];
    }
    void* l = net->layers[i];
    switch (net->layer_type[i]) {
      case kLayerConvolution: {
        auto* p = static_cast<_tag_convolution_param*>(l);
        p->weight = arrays[0];
        p->bias = arrays[1];
        break;
      }
      case kLayerInnerProduct: {
        auto* p = static_cast<_tag_innerproduct_param*>(l);
        p->weight = arrays[0];
        p->bias = arrays[1];
        p->bias_multiplier = arrays[2];
        break;
      }
      case kLayerBatchNormalization: {
        auto* p = static_cast<_tag_batch_normalization_param*>(l);
        p->scale = arrays[0];
        p->mean = arrays[1];
        p->variance = arrays[2];
        p->bias = arrays[3];
        break;
      }
      default:
        break;
    }
  }
  // By now at is one past the last float handed out, so the range covers exactly this net's
  // parameters.
  if (base != nullptr) cnn_forget_plans(base, at);
  return 0;
}

// --- Sizing and placement ---------------------------------------------------------------------

int64_t net_cal_memory(_tag_net_param* net) {
  // The result is the largest single need, not a sum, because the arena is reused from layer to
  // layer. Layers are visited in definition order, which matters to in-place layers that need
  // their blob already sized.
  int64_t most = 0;
  for (int32_t i = 0; i < net->input_num; ++i)
    if (net->blobs[i].count > most) most = net->blobs[i].count;
  for (int32_t i = 0; i < net->layer_num; ++i) {
    const KindOps* ops = opsOf(net->layer_type[i]);
    const int64_t need = ops != nullptr ? ops->cal_memory(net->layers[i]) : -1;
    if (need < 0 || need > kCnnMaxFloats) return -1;
    if (need > most) most = need;
  }
  return most;
}

namespace {

int32_t placeChain(_tag_net_param* net) {
  MMemMgr* pool = net->mem_mgr;
  if (pool == nullptr) return 1001;
  // The two-ended plan holds only for one input feeding one chain.
  if (net->input_num != 1 || net->blob_num < 1) return -1;
  // Stale pointers from an earlier placement must go first, since the loop below takes a non-null
  // top->data as proof that the blob is already in use. Resetting toggle then puts the input at
  // the start of the arena.
  for (int32_t i = 0; i < net->blob_num; ++i) net->blobs[i].data = nullptr;
  pool->toggle = 0;
  // live is the one blob whose contents are still valid at this point in the chain. A layer must
  // read it, and its top then takes over.
  _tag_net_blob* live = &net->blobs[0];
  if (blob_memory_reshape(pool, live) != 0) return 1001;

  for (int32_t i = 0; i < net->layer_num; ++i) {
    const int32_t kind = net->layer_type[i];
    void* l = net->layers[i];
    *static_cast<MMemMgr**>(l) = pool;  // every record starts with mem_mgr
    if (kind == kLayerReLU || kind == kLayerDropout) {
      _tag_net_blob* b = kind == kLayerReLU ? static_cast<_tag_relu_param*>(l)->blob[0]
                                            : static_cast<_tag_dropout_param*>(l)->blob[0];
      // An in-place layer takes no arena memory, so neither live nor the toggle changes, but it
      // may only work on the current blob.
      if (b != live) return -1;
      continue;
    }
    _tag_net_blob* bottom = cnn_layer_bottom(kind, l);
    _tag_net_blob* top = cnn_layer_top(kind, l);
    if (bottom != live || top == live || top->data != nullptr || top < net->blobs + net->input_num) return -1;
    // Bottom and top sit at opposite ends; the layer's scratch must fit between them.
    const int64_t need = int64_t{bottom->count} + top->count + cnn_layer_scratch(kind, l);
    // The size is rounded down to whole floats because the far end is too: in a 1003-byte pool, a
    // 400-byte block starts at 603 rounded down to 600 and ends at 1000. MMemAlloc does not look
    // for overlap, so this test is what keeps bottom, scratch and top apart.
    if (need * 4 > (pool->size & ~int32_t{3})) return 1001;
    const int32_t rc = opsOf(kind)->reshape(l);
    if (rc != 0) return rc;
    // blob_memory_reshape reports success for an empty blob but leaves its data null, so a zero
    // return alone does not prove that top was placed.
    if (top->data == nullptr) return -1;
    live = top;
  }
  return live == &net->blobs[net->blob_num - 1] ? 0 : -1;
}

}  // namespace

int32_t net_reshape(_tag_net_param* net) {
  const int32_t rc = placeChain(net);
  // A refused plan leaves no blob placed, so no forward pass can run on part of it.
  if (rc != 0)
    for (int32_t i = 0; i < net->blob_num; ++i) net->blobs[i].data = nullptr;
  return rc;
}

int32_t net_forward(_tag_net_param* net) {
  if (net == nullptr || net->mem_mgr == nullptr || net->blob_num < 1 || net->blobs[0].data == nullptr) return -1;
  // A placement that failed part way leaves later blobs without data: run nothing then.
  for (int32_t i = 0; i < net->layer_num; ++i) {
    // Stays false if cnn_visit does not know the kind, so such a layer is refused here and the
    // unchecked opsOf result below is not null.
    bool placed = false;
    cnn_visit(net->layer_type[i], net->layers[i], [&](auto* p) {
      if constexpr (requires { p->blob; })
        placed = p->blob[0]->data != nullptr;
      else
        placed = p->bottom[0]->data != nullptr && p->top[0]->data != nullptr;
    });
    if (!placed) return -1;
  }
  for (int32_t i = 0; i < net->layer_num; ++i) opsOf(net->layer_type[i])->forward(net->layers[i]);
  return 0;
}

// Works on a net that net_init left half built, as well as on a finished one. Pointers and counts
// are reset, so a second call finds nothing to free. The net struct itself belongs to the caller.
int32_t net_destroy(_tag_net_param* net) {
  if (net == nullptr) return 0;
  delete[] net->blobs;
  net->blobs = nullptr;
  for (int32_t i = 0; i < net->layer_num; ++i)
    if (net->layers != nullptr && net->layers[i] != nullptr) clearLayerRecords(net->layers[i], net->layer_type[i]);
  delete[] net->layer_type;
  delete[] net->layers;
  net->layer_type = nullptr;
  net->layers = nullptr;
  net->layer_num = 0;
  net->blob_num = 0;
  return 0;
}

// --- Arena ------------------------------------------------------------------------------------

MMemMgr* MMemMgrCreate(int64_t size) {
  // The pool keeps its size in an int32_t, hence the upper limit. A size of 0 still gets a
  // one-byte buffer.
  if (size < 0 || size > INT32_MAX) return nullptr;
  auto* pool = new (std::nothrow) MMemMgr{0, nullptr, static_cast<int32_t>(size)};
  if (pool == nullptr) return nullptr;
  pool->buffer = new (std::nothrow) unsigned char[size > 0 ? size : 1];
  if (pool->buffer == nullptr) {
    delete pool;
    return nullptr;
  }
  return pool;
}

void MMemMgrDestroy(MMemMgr* pool) {
  if (pool == nullptr) return;
  delete[] pool->buffer;
  delete pool;
}

// Successive pool calls return the start, then the far end, then the start again, so only the two
// latest blocks can be live. In a 1000-byte pool, requests of 400, 200 and 300 bytes land at 0,
// 800 and 0, the third replacing the first. A refused request leaves the toggle as it was. Without
// a pool the memory comes from malloc.
void* MMemAlloc(MMemMgr* pool, int64_t size) {
  if (size < 0) return nullptr;
  if (pool == nullptr) return std::malloc(static_cast<size_t>(size > 0 ? size : 1));
  if (size > pool->size) return nullptr;
  if (pool->toggle == 0) {
    pool->toggle = 1;
    return pool->buffer;
  }
  pool->toggle = 0;
  // Rounded down so a pool of any byte size still hands out aligned floats.
  return pool->buffer + ((pool->size - size) & ~int64_t{3});
}

// Pool blocks are not released one by one; they go with the buffer in MMemMgrDestroy. Only a block
// obtained with a null pool is freed, so pass the same pool that was given to MMemAlloc.
void MMemFree(MMemMgr* pool, void* ptr) {
  if (pool == nullptr) std::free(ptr);
}

int32_t reshape(MMemMgr* pool, int32_t n, int32_t c, int32_t h, int32_t w, _tag_net_blob* blob) {
  // The dimensions are overwritten before the limit is checked, so after a refusal here the blob
  // has the new shape but its old count and data.
  blob->n = n;
  blob->c = c;
  blob->h = h;
  blob->w = w;
  const int64_t count = int64_t{n} * c * h * w;
  if (count < 0 || count > kCnnMaxFloats) return 1001;
  blob->count = static_cast<int32_t>(count);
  return blob_memory_reshape(pool, blob);
}

// The old data pointer is dropped, not freed. An empty blob succeeds with null data and does not
// advance the pool's toggle.
int32_t blob_memory_reshape(MMemMgr* pool, _tag_net_blob* blob) {
  blob->data = nullptr;
  if (blob->count <= 0) return 0;
  blob->data = static_cast<float*>(MMemAlloc(pool, int64_t{blob->count} * 4));
  return blob->data == nullptr ? 1001 : 0;
}

int32_t offset(int32_t n, int32_t c, int32_t h, int32_t w, const _tag_net_blob* blob) {
  // Row-major order with w varying fastest. In a blob of 1 x 3 x 4 x 5, position (0, 2, 1, 3)
  // gives ((0 * 3 + 2) * 4 + 1) * 5 + 3 = 48. Indices are not range-checked, and the result counts
  // floats, not bytes.
  return ((n * blob->c + c) * blob->h + h) * blob->w + w;
}

}  // namespace mvs
