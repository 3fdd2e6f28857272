// The seven layer kinds and their numeric kernels. Sizing checks each layer's numbers against
// the shape its predecessor produced, so a forward pass never reads past a blob or the
// parameters.

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "face_analysis/cnn_blas.h"
#include "face_analysis/cnn_layers_internal.h"
#include "face_analysis/cnn_net.h"

namespace mvs {
namespace {

// Sets the top's shape and count; false when the count is out of range.
bool setShape(_tag_net_blob* top, int64_t n, int64_t c, int64_t h, int64_t w) {
  const int64_t count = n * c * h * w;
  if (n < 1 || c < 1 || h < 1 || w < 1 || count > kCnnMaxFloats) return false;
  top->n = static_cast<int32_t>(n);
  top->c = static_cast<int32_t>(c);
  top->h = static_cast<int32_t>(h);
  top->w = static_cast<int32_t>(w);
  top->count = static_cast<int32_t>(count);
  return true;
}

int32_t placeTop(MMemMgr* pool, _tag_net_blob* top) { return reshape(pool, top->n, top->c, top->h, top->w, top); }

// Working room between a layer's two blobs, which lie at opposite ends of the arena.
float* scratchOf(const _tag_net_blob* a, const _tag_net_blob* b) {
  return a->data < b->data ? a->data + a->count : b->data + b->count;
}

int64_t columnFloats(const _tag_convolution_param* p) {
  const _tag_net_blob* t = p->top[0];
  return int64_t{t->h} * t->w * p->kernel_size * p->kernel_size * p->bottom[0]->c;
}

// One output plane per input plane (group = channels = outputs): a column matrix would be
// k*k times the input for a product of one row, so the taps are summed in place instead.
// Adds one plane's k x k filter to an output plane, row by row; with `skipZeros`, taps of 0
// are left out (they add nothing).
void depthwiseAccumulate(const float* in, int32_t h, int32_t w, const float* weight, int32_t k, int32_t stride,
                         int32_t pad, float* out, int32_t out_h, int32_t out_w, bool skipZeros);

void depthwiseForward(const float* in, int32_t h, int32_t w, const float* weight, const float* bias, int32_t k,
                      int32_t stride, int32_t pad, float* out, int32_t out_h, int32_t out_w) {
  for (int64_t i = 0; i < int64_t{out_h} * out_w; ++i) out[i] = 0.0f;
  depthwiseAccumulate(in, h, w, weight, k, stride, pad, out, out_h, out_w, false);
  if (bias != nullptr)
    for (int64_t i = 0; i < int64_t{out_h} * out_w; ++i) out[i] += *bias;
}

void depthwiseAccumulate(const float* in, int32_t h, int32_t w, const float* weight, int32_t k, int32_t stride,
                         int32_t pad, float* out, int32_t out_h, int32_t out_w, bool skipZeros) {
  for (int32_t oy = 0; oy < out_h; ++oy) {
    float* __restrict o = out + static_cast<int64_t>(oy) * out_w;
    for (int32_t ky = 0; ky < k; ++ky) {
      const int32_t iy = oy * stride - pad + ky;
      if (iy < 0 || iy >= h) continue;
      const float* row = in + static_cast<int64_t>(iy) * w;
      for (int32_t kx = 0; kx < k; ++kx) {
        const float wt = weight[ky * k + kx];
        if (skipZeros && wt == 0.0f) continue;
        // Outputs whose tap column lies inside the row: 0 <= ox*stride - pad + kx < w.
        const int32_t first = pad - kx > 0 ? (pad - kx + stride - 1) / stride : 0;
        int32_t last = (w - 1 + pad - kx) / stride;
        if (w - 1 + pad - kx < 0) continue;
        if (last > out_w - 1) last = out_w - 1;
        if (first > last) continue;
        const float* __restrict src = row + (first * stride - pad + kx);
        float* __restrict dst = o + first;
        const int32_t n = last - first + 1;
        if (stride == 1) {
          for (int32_t j = 0; j < n; ++j) dst[j] += wt * src[j];
        } else {
          for (int32_t j = 0; j < n; ++j) dst[j] += wt * src[j * stride];
        }
      }
    }
  }
}

}  // namespace

// --- Kernels ----------------------------------------------------------------------------------

void im2col(const float* data, int32_t channels, int32_t height, int32_t width, int32_t kernel_size,
            int32_t stride, int32_t pad, float* col) {
  const int32_t height_col = (height + 2 * pad - kernel_size) / stride + 1;
  const int32_t width_col = (width + 2 * pad - kernel_size) / stride + 1;
  const int32_t rows = channels * kernel_size * kernel_size;
  for (int32_t r = 0; r < rows; ++r) {
    const int32_t ch = r / (kernel_size * kernel_size);
    const int32_t ky = (r / kernel_size) % kernel_size;
    const int32_t kx = r % kernel_size;
    const float* plane = data + static_cast<int64_t>(ch) * height * width;
    float* dst = col + static_cast<int64_t>(r) * height_col * width_col;
    for (int32_t y = 0; y < height_col; ++y) {
      const int32_t iy = y * stride - pad + ky;
      float* row = dst + static_cast<int64_t>(y) * width_col;
      if (iy < 0 || iy >= height) {
        std::memset(row, 0, sizeof(float) * static_cast<size_t>(width_col));
        continue;
      }
      const float* src = plane + static_cast<int64_t>(iy) * width;
      for (int32_t x = 0; x < width_col; ++x) {
        const int32_t ix = x * stride - pad + kx;
        row[x] = ix >= 0 && ix < width ? src[ix] : 0.0f;
      }
    }
  }
}

void matrix_mul(const float* weight, const float* bias, const float* col, float* out, int32_t M, int32_t N,
                int32_t K, int32_t bias_term, int32_t group, float* ones) {
  const CnnBlas& blas = cnn_blas();
  for (int32_t g = 0; g < group; ++g)
    blas.sgemm(false, M, N, K, 1.0f, weight + static_cast<int64_t>(g) * M * K, col + static_cast<int64_t>(g) * K * N,
               0.0f, out + static_cast<int64_t>(g) * M * N);
  if (bias_term != 0) {
    for (int32_t i = 0; i < N; ++i) ones[i] = 1.0f;
    blas.sgemm(false, M * group, N, 1, 1.0f, bias, ones, 1.0f, out);
  }
}

void matrix_mul_weight(int32_t M, int32_t N, int32_t K, const float* A, const float* B, float* C, float alpha,
                       float beta) {
  cnn_blas().sgemm(true, M, N, K, alpha, A, B, beta, C);
}

void matrix_mul_bias(int32_t M, int32_t N, int32_t K, const float* A, const float* B, float* C, float alpha,
                     float beta) {
  cnn_blas().sgemm(false, M, N, K, alpha, A, B, beta, C);
}

void batch_normalization_opt(const float* src, float* dst, int32_t h, int32_t w, float scale, float mean,
                             float variance, float bias) {
  const float s = std::sqrt(variance + 1e-10f);
  const float base = bias - mean * scale / s;
  const int32_t n = h * w;
  for (int32_t i = 0; i < n; ++i) dst[i] = base;
  cnn_blas().saxpy(n, scale / s, src, dst);
}

// --- Convolution ------------------------------------------------------------------------------

int64_t convolution_layer_cal_memory(_tag_convolution_param* p) {
  const _tag_net_blob* b = p->bottom[0];
  const int32_t k = p->kernel_size;
  if (b->count <= 0 || b->c != p->channels || k > b->h + 2 * p->pad || k > b->w + 2 * p->pad) return -1;
  const int64_t out_h = (b->h + 2 * p->pad - k) / p->stride + 1;
  const int64_t out_w = (b->w + 2 * p->pad - k) / p->stride + 1;
  if (!setShape(p->top[0], b->n, p->num_output, out_h, out_w)) return -1;
  return columnFloats(p) + b->count + p->top[0]->count;
}

int32_t convolution_layer_reshape(_tag_convolution_param* p) { return placeTop(p->mem_mgr, p->top[0]); }

namespace {

// Converted networks carry values beside the real filters: pair rows (s, -s), identity
// carries, and filters that read a few channels only. Such rows are worked out apart from the
// product, which then covers only the rows and columns that are dense. A plan per weight array
// (weights are shared and never change once loaded), made at the layer's first pass.
struct ConvPlan {
  struct Term {
    int32_t column;
    float weight;
  };
  struct Row {
    enum Kind { kDense, kNegated, kSparse } kind;
    int32_t source;           // kNegated: the row negated; kDense: its row in the product
    std::vector<Term> terms;  // kSparse: all its terms; kDense: those outside the dense columns
  };
  // A column of the product: one input column, or a pair read as first + scale * second.
  // Converted networks feed a signed value as two channels (relu(s), relu(-s)) that every
  // dense row reads with proportional weights; summing the pair first halves the product.
  struct Column {
    int32_t first;
    int32_t second;  // -1: a single column
    float scale;
  };
  std::vector<Row> rows;
  std::vector<Column> denseColumns;
  std::vector<float> denseWeight;  // dense rows x dense columns
  int32_t denseRows = 0;
  int32_t firstColumn = 0;  // with `contiguous`, the product reads the input from this column on
  bool contiguous = false;  // single columns in one run: the product reads the input in place
  bool worthIt = false;
};

constexpr int kSparseTerms = 4;

// Whether column b of the dense rows is `scale` times column a (to float rounding), with a
// non-zero somewhere.
bool proportional(const std::vector<float>& wt, int32_t rows, int32_t stride, int32_t a, int32_t b, float* scale) {
  float lambda = 0.0f;
  bool found = false;
  for (int32_t r = 0; r < rows && !found; ++r) {
    const float x = wt[static_cast<size_t>(r) * stride + a];
    if (x != 0.0f) {
      lambda = wt[static_cast<size_t>(r) * stride + b] / x;
      found = true;
    }
  }
  if (!found || !std::isfinite(lambda)) return false;
  for (int32_t r = 0; r < rows; ++r) {
    const float x = wt[static_cast<size_t>(r) * stride + a], y = wt[static_cast<size_t>(r) * stride + b];
    if (std::fabs(y - lambda * x) > 1e-6f * std::fabs(y)) return false;
  }
  *scale = lambda;
  return true;
}

// Pairs dense column j with the column `step` further on (the next channel's same tap) where
// they are proportional, and rebuilds the dense weights over the paired columns.
void pairColumns(ConvPlan& plan, const std::vector<int32_t>& columns, std::vector<float> wt, int32_t step) {
  const auto kd = static_cast<int32_t>(columns.size());
  std::vector<int32_t> at;
  if (kd > 0) at.assign(static_cast<size_t>(columns.back()) + 1, -1);
  for (int32_t j = 0; j < kd; ++j) at[static_cast<size_t>(columns[static_cast<size_t>(j)])] = j;
  std::vector<bool> used(static_cast<size_t>(kd), false);
  std::vector<int32_t> from;  // the dense column each paired column takes its weights from
  for (int32_t j = 0; j < kd; ++j) {
    if (used[static_cast<size_t>(j)]) continue;
    used[static_cast<size_t>(j)] = true;
    ConvPlan::Column c{columns[static_cast<size_t>(j)], -1, 0.0f};
    const int64_t next = int64_t{c.first} + step;
    const int32_t j2 = next < static_cast<int64_t>(at.size()) ? at[static_cast<size_t>(next)] : -1;
    if (j2 >= 0 && !used[static_cast<size_t>(j2)] && proportional(wt, plan.denseRows, kd, j, j2, &c.scale)) {
      c.second = columns[static_cast<size_t>(j2)];
      used[static_cast<size_t>(j2)] = true;
    }
    plan.denseColumns.push_back(c);
    from.push_back(j);
  }
  const auto kf = static_cast<int32_t>(plan.denseColumns.size());
  plan.denseWeight.assign(static_cast<size_t>(plan.denseRows) * kf, 0.0f);
  for (int32_t r = 0; r < plan.denseRows; ++r)
    for (int32_t f = 0; f < kf; ++f)
      plan.denseWeight[static_cast<size_t>(r) * kf + f] = wt[static_cast<size_t>(r) * kd + from[static_cast<size_t>(f)]];
  bool singles = true;
  for (const auto& c : plan.denseColumns) singles = singles && c.second < 0;
  plan.contiguous = singles && (kf == 0 || columns.back() - columns.front() == kd - 1);
  plan.firstColumn = kf > 0 ? columns.front() : 0;
}

std::unique_ptr<ConvPlan> makePlan(const float* w, const float* bias, int32_t M, int32_t K, int32_t step) {
  auto plan = std::make_unique<ConvPlan>();
  plan->rows.resize(static_cast<size_t>(M));
  std::vector<int32_t> uses(static_cast<size_t>(K), 0);
  int32_t simple = 0;
  for (int32_t r = 0; r < M; ++r) {
    const float* row = w + int64_t{r} * K;
    ConvPlan::Row& out = plan->rows[static_cast<size_t>(r)];
    bool negated = r > 0 && plan->rows[static_cast<size_t>(r - 1)].kind != ConvPlan::Row::kNegated &&
                   (bias == nullptr || bias[r] == -bias[r - 1]);
    for (int32_t c = 0; negated && c < K; ++c) negated = row[c] == -row[c - K];
    if (negated) {
      out.kind = ConvPlan::Row::kNegated;
      out.source = r - 1;
      ++simple;
      continue;
    }
    for (int32_t c = 0; c < K; ++c)
      if (row[c] != 0.0f) out.terms.push_back({c, row[c]});
    if (static_cast<int>(out.terms.size()) <= kSparseTerms) {
      out.kind = ConvPlan::Row::kSparse;
      ++simple;
    } else {
      out.kind = ConvPlan::Row::kDense;
      out.source = plan->denseRows++;
      for (const auto& t : out.terms) ++uses[static_cast<size_t>(t.column)];
    }
  }
  std::vector<int32_t> columns;
  for (int32_t c = 0; c < K; ++c)
    if (uses[static_cast<size_t>(c)] > 1) columns.push_back(c);
  const auto kd = static_cast<int32_t>(columns.size());
  std::vector<float> dense(static_cast<size_t>(plan->denseRows) * kd, 0.0f);
  std::vector<int32_t> at(static_cast<size_t>(K), -1);
  for (int32_t j = 0; j < kd; ++j) at[static_cast<size_t>(columns[static_cast<size_t>(j)])] = j;
  for (ConvPlan::Row& row : plan->rows) {
    if (row.kind != ConvPlan::Row::kDense) continue;
    std::vector<ConvPlan::Term> rest;
    for (const auto& t : row.terms) {
      const int32_t j = at[static_cast<size_t>(t.column)];
      if (j >= 0)
        dense[static_cast<size_t>(row.source) * kd + j] = t.weight;
      else
        rest.push_back(t);
    }
    row.terms = std::move(rest);
  }
  pairColumns(*plan, columns, std::move(dense), step);
  const auto kf = static_cast<int64_t>(plan->denseColumns.size());
  // Only when most of the product goes away: otherwise one plain product is quicker.
  plan->worthIt = plan->denseRows * kf * 2 < int64_t{M} * K || simple * 4 >= M;
  return plan;
}

// Plans are made once per weight array and looked up by its address; building a network over
// a parameter array drops the plans of whatever lay there before (cnn_forget_plans).
template <typename Plan, typename Key>
struct PlanCache {
  std::mutex mutex;
  std::map<Key, std::shared_ptr<const Plan>> plans;

  template <typename Make>
  std::shared_ptr<const Plan> get(const Key& key, Make&& make) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = plans[key];
    if (!slot) slot = make();
    return slot;
  }
  void forget(const float* begin, const float* end) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = plans.begin(); it != plans.end();) {
      const float* w = std::get<0>(it->first);
      it = w >= begin && w < end ? plans.erase(it) : std::next(it);
    }
  }
};

using ConvPlans = PlanCache<ConvPlan, std::tuple<const float*, const float*, int32_t, int32_t, int32_t>>;

// Never destroyed, as the engine: a forward pass may still run on a worker as the process exits.
ConvPlans& convPlans() {
  static auto* cache = new ConvPlans;
  return *cache;
}

std::shared_ptr<const ConvPlan> planOf(const float* w, const float* bias, int32_t M, int32_t K, int32_t step) {
  return convPlans().get({w, bias, M, K, step}, [&] { return makePlan(w, bias, M, K, step); });
}

std::atomic<bool>& structuredConvolution() {
  static std::atomic<bool> on{true};
  return on;
}

// out (M x N) = weights x col + bias by the plan; `work` holds the gathered dense columns and
// the dense rows' product.
void planned(const ConvPlan& plan, const float* bias, const float* col, float* out, int32_t N,
             std::vector<float>& work) {
  const CnnBlas& blas = cnn_blas();
  const auto kd = static_cast<int32_t>(plan.denseColumns.size());
  const int64_t n = N;
  const float* dense = nullptr;
  if (plan.denseRows > 0) {
    const size_t gathered = plan.contiguous ? 0 : static_cast<size_t>(kd) * N;
    work.resize(gathered + static_cast<size_t>(plan.denseRows) * N);
    const float* b = col + plan.firstColumn * n;
    if (!plan.contiguous) {
      for (int32_t j = 0; j < kd; ++j) {
        const ConvPlan::Column& c = plan.denseColumns[static_cast<size_t>(j)];
        float* __restrict dst = work.data() + j * n;
        const float* __restrict x = col + c.first * n;
        if (c.second < 0) {
          std::memcpy(dst, x, sizeof(float) * n);
          continue;
        }
        const float* __restrict y = col + c.second * n;
        const float scale = c.scale;
        for (int32_t i = 0; i < N; ++i) dst[i] = x[i] + scale * y[i];
      }
      b = work.data();
    }
    float* product = work.data() + gathered;
    if (kd > 0)
      blas.sgemm(false, plan.denseRows, N, kd, 1.0f, plan.denseWeight.data(), b, 0.0f, product);
    else
      std::memset(product, 0, sizeof(float) * plan.denseRows * n);
    dense = product;
  }
  for (size_t r = 0; r < plan.rows.size(); ++r) {
    const ConvPlan::Row& row = plan.rows[r];
    float* o = out + static_cast<int64_t>(r) * n;
    if (row.kind == ConvPlan::Row::kNegated) {
      const float* src = out + int64_t{row.source} * n;
      for (int32_t i = 0; i < N; ++i) o[i] = -src[i];
      continue;
    }
    const float b = bias != nullptr ? bias[r] : 0.0f;
    if (row.kind == ConvPlan::Row::kDense) {
      const float* d = dense + int64_t{row.source} * n;
      for (int32_t i = 0; i < N; ++i) o[i] = d[i] + b;
    } else {
      for (int32_t i = 0; i < N; ++i) o[i] = b;
    }
    for (const auto& t : row.terms) blas.saxpy(N, t.weight, col + int64_t{t.column} * n, o);
  }
}

// The non-zero taps of each output plane of a small-group convolution, in the order the plain
// sum takes them (input, row, column): picking them out of the filters on every pass costs more
// than the sums of the mostly-zero filters of converted networks.
struct GroupPlan {
  struct Tap {
    int32_t input;  // within the group
    int32_t ky, kx;
    float weight;
  };
  std::vector<std::vector<Tap>> outputs;
};

using GroupPlans = PlanCache<GroupPlan, std::tuple<const float*, int32_t, int32_t, int32_t>>;

GroupPlans& groupPlans() {
  static auto* cache = new GroupPlans;
  return *cache;
}

std::shared_ptr<const GroupPlan> groupPlanOf(const float* w, int32_t outputs, int32_t perGroup, int32_t k) {
  return groupPlans().get({w, outputs, perGroup, k}, [&] {
    auto plan = std::make_shared<GroupPlan>();
    plan->outputs.resize(static_cast<size_t>(outputs));
    for (int32_t oc = 0; oc < outputs; ++oc)
      for (int32_t j = 0; j < perGroup; ++j)
        for (int32_t ky = 0; ky < k; ++ky)
          for (int32_t kx = 0; kx < k; ++kx) {
            const float v = w[((int64_t{oc} * perGroup + j) * k + ky) * k + kx];
            if (v != 0.0f) plan->outputs[static_cast<size_t>(oc)].push_back({j, ky, kx, v});
          }
    return plan;
  });
}

// Stride 1 on zero-padded copies of the input planes: each tap is then one run over the
// padded rows (the columns past the output's width are worked and thrown away) instead of a
// bounds check and a short run per row. A tap on the padding adds a product with zero, so the
// sums are those of the plain loops.
void groupedStride1(const GroupPlan& plan, const float* in, int32_t channels, int32_t h, int32_t w, const float* bias,
                    int32_t M, int32_t perGroup, int32_t pad, float* out, int32_t outputs, int32_t out_h,
                    int32_t out_w) {
  const int32_t wp = w + 2 * pad, hp = h + 2 * pad;
  const int64_t paddedPlane = int64_t{hp} * wp;
  thread_local std::vector<float> padded, acc;
  padded.resize(static_cast<size_t>(paddedPlane * channels));
  for (int32_t c = 0; c < channels; ++c) {
    float* plane = padded.data() + c * paddedPlane;
    std::memset(plane, 0, sizeof(float) * static_cast<size_t>(int64_t{pad} * wp + pad));
    for (int32_t y = 0; y < h; ++y) {
      float* row = plane + int64_t{y + pad} * wp + pad;
      std::memcpy(row, in + (int64_t{c} * h + y) * w, sizeof(float) * static_cast<size_t>(w));
      // This row's right padding and the next row's left one.
      std::memset(row + w, 0, sizeof(float) * static_cast<size_t>(2 * pad));
    }
    std::memset(plane + int64_t{h + pad} * wp + pad, 0, sizeof(float) * static_cast<size_t>(int64_t{pad} * wp - pad));
  }
  // Outputs (oy, ox) at oy * wp + ox; the last one read lies at (hp - 1) * wp + wp - 1.
  const int64_t run = int64_t{out_h - 1} * wp + out_w;
  acc.resize(static_cast<size_t>(run));
  for (int32_t oc = 0; oc < outputs; ++oc) {
    float* __restrict a = acc.data();
    const float b = bias != nullptr ? bias[oc] : 0.0f;
    for (int64_t i = 0; i < run; ++i) a[i] = b;
    const float* group = padded.data() + int64_t{oc / M} * perGroup * paddedPlane;
    for (const GroupPlan::Tap& tap : plan.outputs[static_cast<size_t>(oc)]) {
      const float* __restrict src = group + tap.input * paddedPlane + int64_t{tap.ky} * wp + tap.kx;
      const float wt = tap.weight;
      for (int64_t i = 0; i < run; ++i) a[i] += wt * src[i];
    }
    float* o = out + int64_t{oc} * out_h * out_w;
    for (int32_t y = 0; y < out_h; ++y)
      std::memcpy(o + int64_t{y} * out_w, a + int64_t{y} * wp, sizeof(float) * static_cast<size_t>(out_w));
  }
}

}  // namespace

void cnn_use_structured_convolution(bool on) { structuredConvolution() = on; }

void cnn_forget_plans(const float* begin, const float* end) {
  convPlans().forget(begin, end);
  groupPlans().forget(begin, end);
}

int32_t convolution_layer_forward(_tag_convolution_param* p) {
  const _tag_net_blob* b = p->bottom[0];
  _tag_net_blob* t = p->top[0];
  const int32_t k = p->kernel_size;
  const int32_t M = t->c / p->group;
  const int32_t K = k * k * b->c / p->group;
  const int32_t N = t->h * t->w;
  if (p->group == b->c && p->group == t->c) {
    const int64_t inPlane = int64_t{b->h} * b->w, outPlane = int64_t{t->h} * t->w;
    for (int32_t i = 0; i < b->n; ++i)
      for (int32_t ch = 0; ch < b->c; ++ch) {
        const int64_t plane = int64_t{i} * b->c + ch;
        depthwiseForward(b->data + plane * inPlane, b->h, b->w, p->weight + int64_t{ch} * k * k,
                         p->bias_term != 0 ? p->bias + ch : nullptr, k, p->stride, p->pad, t->data + plane * outPlane,
                         t->h, t->w);
      }
    return 0;
  }
  // Small groups (converted networks' pair and carry layers): each output plane as the sum of
  // its few inputs' filters, zero taps left out, instead of a column matrix and a tiny product
  // per group.
  if (p->group > 1 && K <= 16 * k * k && structuredConvolution()) {
    const int32_t perGroup = b->c / p->group;
    const int64_t inPlane = int64_t{b->h} * b->w, outPlane = int64_t{t->h} * t->w;
    if (p->stride == 1) {
      const std::shared_ptr<const GroupPlan> plan = groupPlanOf(p->weight, t->c, perGroup, k);
      for (int32_t i = 0; i < b->n; ++i)
        groupedStride1(*plan, b->data + int64_t{i} * b->c * inPlane, b->c, b->h, b->w,
                       p->bias_term != 0 ? p->bias : nullptr, M, perGroup, p->pad,
                       t->data + int64_t{i} * t->c * outPlane, t->c, t->h, t->w);
      return 0;
    }
    for (int32_t i = 0; i < b->n; ++i)
      for (int32_t oc = 0; oc < t->c; ++oc) {
        float* out = t->data + (int64_t{i} * t->c + oc) * outPlane;
        const float bias = p->bias_term != 0 ? p->bias[oc] : 0.0f;
        for (int64_t j = 0; j < outPlane; ++j) out[j] = bias;
        const int32_t first = oc / M * perGroup;
        for (int32_t j = 0; j < perGroup; ++j)
          depthwiseAccumulate(b->data + (int64_t{i} * b->c + first + j) * inPlane, b->h, b->w,
                              p->weight + (int64_t{oc} * perGroup + j) * k * k, k, p->stride, p->pad, out, t->h,
                              t->w, true);
      }
    return 0;
  }
  float* scratch = scratchOf(b, t);
  const bool direct = k == 1 && p->pad == 0 && p->stride == 1;
  const std::shared_ptr<const ConvPlan> plan = p->group == 1 && structuredConvolution()
                             ? planOf(p->weight, p->bias_term != 0 ? p->bias : nullptr, M, K, k * k)
                             : nullptr;
  thread_local std::vector<float> work;
  for (int32_t i = 0; i < b->n; ++i) {
    const float* in = b->data + offset(i, 0, 0, 0, b);
    if (!direct) im2col(in, b->c, b->h, b->w, k, p->stride, p->pad, scratch);
    float* out = t->data + static_cast<int64_t>(i) * (t->count / t->n);
    if (plan != nullptr && plan->worthIt)
      planned(*plan, p->bias_term != 0 ? p->bias : nullptr, direct ? in : scratch, out, N, work);
    else
      matrix_mul(p->weight, p->bias, direct ? in : scratch, out, M, N, K, p->bias_term, p->group, scratch);
  }
  return 0;
}

int32_t convolution_layer_destroy(_tag_convolution_param*) { return 0; }

// --- Pooling ----------------------------------------------------------------------------------

int64_t pooling_layer_cal_memory(_tag_pooling_param* p) {
  const _tag_net_blob* b = p->bottom[0];
  const int32_t k = p->kernel_size;
  if (b->count <= 0 || k > b->h + 2 * p->pad || k > b->w + 2 * p->pad) return -1;
  const int64_t out_h =
      static_cast<int64_t>(std::ceil(static_cast<float>(b->h + 2 * p->pad - k) / static_cast<float>(p->stride))) + 1;
  const int64_t out_w =
      static_cast<int64_t>(std::ceil(static_cast<float>(b->w + 2 * p->pad - k) / static_cast<float>(p->stride))) + 1;
  if (!setShape(p->top[0], b->n, b->c, out_h, out_w)) return -1;
  return int64_t{b->count} + p->top[0]->count;
}

int32_t pooling_layer_reshape(_tag_pooling_param* p) { return placeTop(p->mem_mgr, p->top[0]); }

int32_t pooling_layer_forward(_tag_pooling_param* p) {
  const _tag_net_blob* b = p->bottom[0];
  _tag_net_blob* t = p->top[0];
  const int32_t h = b->h, w = b->w, k = p->kernel_size;
  const int32_t planes = b->n * b->c;
  for (int32_t pl = 0; pl < planes; ++pl) {
    const float* in = b->data + static_cast<int64_t>(pl) * h * w;
    float* out = t->data + static_cast<int64_t>(pl) * t->h * t->w;
    for (int32_t py = 0; py < t->h; ++py) {
      for (int32_t px = 0; px < t->w; ++px) {
        const int32_t ys = py * p->stride - p->pad, xs = px * p->stride - p->pad;
        const int32_t ye = ys + k < h ? ys + k : h, xe = xs + k < w ? xs + k : w;
        const int32_t y0 = ys > 0 ? ys : 0, x0 = xs > 0 ? xs : 0;
        float v;
        if (p->method == 0) {
          v = -FLT_MAX;
          for (int32_t y = y0; y < ye; ++y)
            for (int32_t x = x0; x < xe; ++x) v = in[y * w + x] > v ? in[y * w + x] : v;
        } else if (y0 >= ye || x0 >= xe) {
          v = 0.0f;  // a window wholly in the padding has nothing to average
        } else {
          v = 0.0f;
          for (int32_t y = y0; y < ye; ++y)
            for (int32_t x = x0; x < xe; ++x) v += in[y * w + x];
          // Padding above and to the left counts in the divisor, below and to the right not.
          v /= static_cast<float>((ye - ys) * (xe - xs));
        }
        out[py * t->w + px] = v;
      }
    }
  }
  return 0;
}

int32_t pooling_layer_destroy(_tag_pooling_param*) { return 0; }

// --- InnerProduct -----------------------------------------------------------------------------

int64_t innerproduct_layer_cal_memory(_tag_innerproduct_param* p) {
  const _tag_net_blob* b = p->bottom[0];
  if (b->count <= 0) return -1;
  const int64_t K = int64_t{b->c} * b->h * b->w;
  if (p->weight_count != K * p->num_output) return -1;
  if (p->bias_term != 0 && (p->bias_count != p->num_output || p->multiplier_count != b->n)) return -1;
  if (!setShape(p->top[0], b->n, p->num_output, 1, 1)) return -1;
  return int64_t{b->count} + p->top[0]->count;
}

int32_t innerproduct_layer_reshape(_tag_innerproduct_param* p) { return placeTop(p->mem_mgr, p->top[0]); }

int32_t innerproduct_layer_forward(_tag_innerproduct_param* p) {
  const _tag_net_blob* b = p->bottom[0];
  _tag_net_blob* t = p->top[0];
  const int32_t K = b->c * b->h * b->w;
  matrix_mul_weight(b->n, p->num_output, K, b->data, p->weight, t->data, 1.0f, 0.0f);
  if (p->bias_term != 0) matrix_mul_bias(b->n, p->num_output, 1, p->bias_multiplier, p->bias, t->data, 1.0f, 1.0f);
  return 0;
}

int32_t innerproduct_layer_destroy(_tag_innerproduct_param*) { return 0; }

// --- ReLU -------------------------------------------------------------------------------------

int32_t relu_layer_reshape(_tag_relu_param*) { return 0; }

int32_t relu_layer_forward(_tag_relu_param* p) {
  float* __restrict v = p->blob[0]->data;
  const int32_t n = p->blob[0]->count;
  // Written so that NaN, which compares false, becomes 0.
  for (int32_t i = 0; i < n; ++i) v[i] = v[i] > 0.0f ? v[i] : 0.0f;
  return 0;
}

int32_t relu_layer_destroy(_tag_relu_param*) { return 0; }

// --- Softmax ----------------------------------------------------------------------------------

int64_t softmax_layer_cal_memory(_tag_softmax_param* p) {
  const _tag_net_blob* b = p->bottom[0];
  if (b->count <= 0 || !setShape(p->top[0], b->n, b->c, b->h, b->w)) return -1;
  return int64_t{b->count} + b->n + p->top[0]->count;
}

int32_t softmax_layer_reshape(_tag_softmax_param* p) { return placeTop(p->mem_mgr, p->top[0]); }

int32_t softmax_layer_forward(_tag_softmax_param* p) {
  const _tag_net_blob* b = p->bottom[0];
  _tag_net_blob* t = p->top[0];
  float* sums = scratchOf(b, t);
  std::memcpy(t->data, b->data, sizeof(float) * static_cast<size_t>(b->count));
  const int32_t row = b->c * b->h * b->w;
  for (int32_t i = 0; i < b->n; ++i) {
    float* v = t->data + static_cast<int64_t>(i) * row;
    float most = v[0];
    for (int32_t j = 1; j < row; ++j) most = v[j] > most ? v[j] : most;
    double sum = 0;
    for (int32_t j = 0; j < row; ++j) {
      v[j] = static_cast<float>(std::exp(static_cast<double>(v[j] - most)));
      sum += v[j];
    }
    sums[i] = static_cast<float>(sum);
    for (int32_t j = 0; j < row; ++j) v[j] /= sums[i];
  }
  return 0;
}

int32_t softmax_layer_destroy(_tag_softmax_param*) { return 0; }

// --- BatchNormalization -----------------------------------------------------------------------

int64_t batch_normalization_layer_cal_memory(_tag_batch_normalization_param* p) {
  const _tag_net_blob* b = p->bottom[0];
  if (b->count <= 0 || b->c != p->channels || !setShape(p->top[0], b->n, b->c, b->h, b->w)) return -1;
  return 2 * int64_t{b->count};
}

int32_t batch_normalization_layer_reshape(_tag_batch_normalization_param* p) {
  return placeTop(p->mem_mgr, p->top[0]);
}

int32_t batch_normalization_layer_forward(_tag_batch_normalization_param* p) {
  const _tag_net_blob* b = p->bottom[0];
  _tag_net_blob* t = p->top[0];
  const int64_t plane = int64_t{b->h} * b->w;
  for (int32_t i = 0; i < b->n; ++i)
    for (int32_t ch = 0; ch < b->c; ++ch) {
      const int64_t at = (int64_t{i} * b->c + ch) * plane;
      batch_normalization_opt(b->data + at, t->data + at, b->h, b->w, p->scale[ch], p->mean[ch], p->variance[ch],
                              p->bias[ch]);
    }
  return 0;
}

int32_t batch_normalization_layer_destroy(_tag_batch_normalization_param*) { return 0; }

// --- Dropout ----------------------------------------------------------------------------------

int32_t dropout_layer_reshape(_tag_dropout_param*) { return 0; }
int32_t dropout_layer_forward(_tag_dropout_param*) { return 0; }
int32_t dropout_layer_destroy(_tag_dropout_param*) { return 0; }

// --- Placement support ------------------------------------------------------------------------

_tag_net_blob* cnn_layer_bottom(int32_t kind, void* l) {
  _tag_net_blob* blob = nullptr;
  cnn_visit(kind, l, [&](auto* p) {
    if constexpr (requires { p->bottom; }) blob = p->bottom[0];
  });
  return blob;
}

_tag_net_blob* cnn_layer_top(int32_t kind, void* l) {
  _tag_net_blob* blob = nullptr;
  cnn_visit(kind, l, [&](auto* p) {
    if constexpr (requires { p->top; }) blob = p->top[0];
  });
  return blob;
}

int64_t cnn_layer_scratch(int32_t kind, void* l) {
  if (kind == kLayerConvolution) return columnFloats(static_cast<_tag_convolution_param*>(l));
  if (kind == kLayerSoftmax) return static_cast<_tag_softmax_param*>(l)->bottom[0]->n;
  return 0;
}

}  // namespace mvs
