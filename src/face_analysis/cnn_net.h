// The CNN inference engine: plain records and functions that parse a network definition text,
// point its layers into a caller-owned parameter array, size one working arena and run the
// layers in order. Only inference of single-chain feed-forward networks exists.
//
// Results: 0 success, 1001 allocation failure (or an arena too small for a blob), -1 an
// unusable definition, parameter count or shape. Nothing throws.
//
// Definition text: tokens separated by spaces; a newline also ends a token but starts the next
// one, so numbers may follow a newline while keywords and blob names may not. Tokens are at
// most 255 bytes; the text is read within its length and up to its first NUL.
#pragma once

#include <cstdint>

namespace mvs {

// Two-ended arena: blocks alternate between the front and the back of the buffer and are never
// returned, so a chain's bottom and top always occupy opposite ends.
struct MMemMgr {
  int32_t toggle;
  unsigned char* buffer;
  int32_t size;  // bytes
};

struct _tag_net_blob {
  int32_t n;
  int32_t c;
  int32_t h;
  int32_t w;
  int32_t count;  // n*c*h*w
  float* data;    // NCHW, in the arena; null while count is 0 or before placement
  char name[256];
};

struct _tag_net_param {
  MMemMgr* mem_mgr;  // set by the owner after sizing
  int32_t layer_num;
  int32_t* layer_type;  // kind code per layer
  void** layers;        // the layer records, in definition order
  _tag_net_blob* blobs;  // inputs, then middle blobs, then outputs
  int32_t input_num;
  int32_t output_num;
  int32_t blob_num;
};

enum : int32_t {
  kLayerConvolution = 1,
  kLayerPooling = 2,
  kLayerInnerProduct = 3,
  kLayerReLU = 4,
  kLayerSoftmax = 5,
  kLayerBatchNormalization = 6,
  kLayerDropout = 7,
};

struct _tag_convolution_param {
  MMemMgr* mem_mgr;
  int32_t group;
  int32_t channels;
  int32_t num_output;
  int32_t kernel_size;
  int32_t stride;
  int32_t pad;
  float* weight;
  int32_t bias_term;
  float* bias;
  _tag_net_blob** bottom;
  int32_t bottom_num;
  _tag_net_blob** top;
  int32_t top_num;
  char name[256];
};

struct _tag_pooling_param {
  MMemMgr* mem_mgr;
  char name[256];
  int32_t method;  // 0 maximum, 1 average
  int32_t kernel_size;
  int32_t stride;
  int32_t pad;
  _tag_net_blob** bottom;
  int32_t bottom_num;
  _tag_net_blob** top;
  int32_t top_num;
};

struct _tag_innerproduct_param {
  MMemMgr* mem_mgr;
  float* weight;
  int32_t bias_term;
  float* bias;
  float* bias_multiplier;
  int32_t weight_count;
  int32_t bias_count;
  int32_t multiplier_count;
  int32_t num_output;
  _tag_net_blob** bottom;
  int32_t bottom_num;
  _tag_net_blob** top;
  int32_t top_num;
  char name[256];
};

struct _tag_relu_param {
  MMemMgr* mem_mgr;
  char name[256];
  _tag_net_blob** blob;
  int32_t blob_num;
};

struct _tag_softmax_param {
  MMemMgr* mem_mgr;
  char name[256];
  _tag_net_blob** bottom;
  int32_t bottom_num;
  _tag_net_blob** top;
  int32_t top_num;
};

struct _tag_batch_normalization_param {
  MMemMgr* mem_mgr;
  char name[256];
  int32_t channels;
  float* scale;
  float* mean;
  float* variance;
  float* bias;
  _tag_net_blob** bottom;
  int32_t bottom_num;
  _tag_net_blob** top;
  int32_t top_num;
};

struct _tag_dropout_param {
  MMemMgr* mem_mgr;
  float dropout_scale;  // 1 / (1 - ratio); kept, never applied at inference
  int32_t flag;
  _tag_net_blob** blob;
  int32_t blob_num;
  char name[256];
};

// Largest parameter or working float count the engine accepts for one network.
constexpr int64_t kCnnMaxFloats = int64_t{1} << 28;

// --- Network ---------------------------------------------------------------------------------

// Parses `length` bytes of `text` (stopping early at a NUL) into `net`, which the caller
// allocated; `net` is cleared first. 0, 1001, or -1 for a malformed definition. On failure
// what was built stays in `net` for net_destroy.
int32_t net_init(const char* text, int32_t length, _tag_net_param* net);

// The first blob whose name equals `name` byte for byte, or null.
_tag_net_blob* search_blob(_tag_net_param* net, const char* name);

// The number of parameter floats the network needs, or -1 when over kCnnMaxFloats.
int64_t net_cal_parameter_memory(const _tag_net_param* net);

// Points every layer's parameter arrays into `base` in layout order; 0.
int32_t net_allocate_parameter(_tag_net_param* net, float* base);

// Settles every blob's shape and returns the working floats one pass needs, or -1 when a
// layer's numbers do not fit its bottom shape (channels, kernel, parameter counts).
int64_t net_cal_memory(_tag_net_param* net);

// Lays every blob into the network's arena: 0; 1001 when the arena is missing or too small;
// -1 unless the layers form one chain from a single input to the last declared blob.
int32_t net_reshape(_tag_net_param* net);

// Runs the layers in order: 0, or -1 when the network was not placed.
int32_t net_forward(_tag_net_param* net);
// Convolutions of one group work out pair, carry and few-channel rows apart from the matrix
// product (the default); off, every convolution is one plain product per group. For tests and
// benchmarks; not while a network runs.
void cnn_use_structured_convolution(bool on);

// Frees what the network owns (not the arena, not the parameters, not the record); 0.
int32_t net_destroy(_tag_net_param* net);

// Copies the next token of src[0, len) into dst (256 bytes) and returns the offset of the
// character that ended it (a space, a newline, a NUL or len), or -1 for a token over 255 bytes.
int32_t getNextToken(const char* src, int32_t len, char* dst);

// --- Arena ------------------------------------------------------------------------------------

// A pool with `size` bytes, or null (also for sizes outside 0..INT32_MAX).
MMemMgr* MMemMgrCreate(int64_t size);
void MMemMgrDestroy(MMemMgr* pool);
// `size` bytes from the pool (null when larger than the pool), or from the heap without one.
void* MMemAlloc(MMemMgr* pool, int64_t size);
// Frees `ptr` only when there is no pool.
void MMemFree(MMemMgr* pool, void* ptr);

// Sets the blob's shape and takes its data from the pool: 0, or 1001 when the pool yields
// nothing for a non-empty blob.
int32_t reshape(MMemMgr* pool, int32_t n, int32_t c, int32_t h, int32_t w, _tag_net_blob* blob);
int32_t blob_memory_reshape(MMemMgr* pool, _tag_net_blob* blob);
int32_t offset(int32_t n, int32_t c, int32_t h, int32_t w, const _tag_net_blob* blob);

// --- Kernels ----------------------------------------------------------------------------------

void im2col(const float* data, int32_t channels, int32_t height, int32_t width, int32_t kernel_size,
            int32_t stride, int32_t pad, float* col);
// The convolution's products: per group out[g] = weight[g] (M x K) * col[g] (K x N); then,
// with a bias, out (M*group x N) += bias * ones (ones: N floats of scratch, set here).
void matrix_mul(const float* weight, const float* bias, const float* col, float* out, int32_t M, int32_t N,
                int32_t K, int32_t bias_term, int32_t group, float* ones);
// C (M x N) = alpha * A (M x K) * B^T (B is N x K) + beta * C.
void matrix_mul_weight(int32_t M, int32_t N, int32_t K, const float* A, const float* B, float* C, float alpha,
                       float beta);
// C (M x N) = alpha * A (M x K) * B (K x N) + beta * C.
void matrix_mul_bias(int32_t M, int32_t N, int32_t K, const float* A, const float* B, float* C, float alpha,
                     float beta);
// One plane: dst = bias - mean*scale/s + scale/s * src, s = sqrt(variance + 1e-10).
void batch_normalization_opt(const float* src, float* dst, int32_t h, int32_t w, float scale, float mean,
                             float variance, float bias);

// --- Layer kinds ------------------------------------------------------------------------------
// cal_memory: sets the top shape, returns the floats the layer needs at once, or -1.

int64_t convolution_layer_cal_memory(_tag_convolution_param* p);
int32_t convolution_layer_reshape(_tag_convolution_param* p);
int32_t convolution_layer_forward(_tag_convolution_param* p);
int32_t convolution_layer_destroy(_tag_convolution_param* p);

int64_t pooling_layer_cal_memory(_tag_pooling_param* p);
int32_t pooling_layer_reshape(_tag_pooling_param* p);
int32_t pooling_layer_forward(_tag_pooling_param* p);
int32_t pooling_layer_destroy(_tag_pooling_param* p);

int64_t innerproduct_layer_cal_memory(_tag_innerproduct_param* p);
int32_t innerproduct_layer_reshape(_tag_innerproduct_param* p);
int32_t innerproduct_layer_forward(_tag_innerproduct_param* p);
int32_t innerproduct_layer_destroy(_tag_innerproduct_param* p);

int32_t relu_layer_reshape(_tag_relu_param* p);
int32_t relu_layer_forward(_tag_relu_param* p);
int32_t relu_layer_destroy(_tag_relu_param* p);

int64_t softmax_layer_cal_memory(_tag_softmax_param* p);
int32_t softmax_layer_reshape(_tag_softmax_param* p);
int32_t softmax_layer_forward(_tag_softmax_param* p);
int32_t softmax_layer_destroy(_tag_softmax_param* p);

int64_t batch_normalization_layer_cal_memory(_tag_batch_normalization_param* p);
int32_t batch_normalization_layer_reshape(_tag_batch_normalization_param* p);
int32_t batch_normalization_layer_forward(_tag_batch_normalization_param* p);
int32_t batch_normalization_layer_destroy(_tag_batch_normalization_param* p);

int32_t dropout_layer_reshape(_tag_dropout_param* p);
int32_t dropout_layer_forward(_tag_dropout_param* p);
int32_t dropout_layer_destroy(_tag_dropout_param* p);

}  // namespace mvs
