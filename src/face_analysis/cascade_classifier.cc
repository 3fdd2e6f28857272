// Window classifier: SSE2 block code and its scalar twin.

#include "face_analysis/cascade_classifier.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace mvs {

const __m128 inv_window_area = _mm_set1_ps(1.0f / 576.0f);

namespace {

inline __m128i ld(const int* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128 ldf(const float* p) { return _mm_loadu_ps(p); }
inline const int* row(const int* t, int step, int y) { return t + static_cast<ptrdiff_t>(y) * step; }

// Upright sum of (x, y, w, h) for the four windows starting at columns x .. x + 3.
inline __m128i R4(const int* s, int step, int x, int y, int w, int h) {
  const int* r0 = row(s, step, y);
  const int* r1 = row(s, step, y + h);
  return _mm_add_epi32(_mm_sub_epi32(_mm_sub_epi32(ld(r0 + x), ld(r0 + x + w)), ld(r1 + x)),
                       ld(r1 + x + w));
}

// 45° rectangle with its top corner at (x, y), side w down-right and side h down-left.
inline __m128i TR4(const int* t, int step, int x, int y, int w, int h) {
  __m128i a = ld(row(t, step, y) + x);
  __m128i b = ld(row(t, step, y + h) + x - h);
  __m128i c = ld(row(t, step, y + w) + x + w);
  __m128i d = ld(row(t, step, y + w + h) + x + w - h);
  return _mm_add_epi32(_mm_sub_epi32(_mm_sub_epi32(a, b), c), d);
}

inline __m128i twice(__m128i v) { return _mm_add_epi32(v, v); }
inline __m128i nine(__m128i v) { return _mm_add_epi32(_mm_slli_epi32(v, 3), v); }
inline __m128 out(__m128i v) { return _mm_cvtepi32_ps(v); }

}  // namespace

#define MVS_EVAL_ARGS                                                                       \
  const int *S, const int *T, int step, cv::Rect win, int fx, int fy, int fw, int fh
#define MVS_XY                  \
  const int X = win.x + fx;     \
  const int Y = win.y + fy;     \
  const int W = fw, H = fh;     \
  (void)S;                      \
  (void)T;                      \
  (void)W;                      \
  (void)H

__m128 EvalFeatureLR_sse(MVS_EVAL_ARGS) {
  MVS_XY;
  const int a = W / 2;
  return out(_mm_sub_epi32(R4(S, step, X + a, Y, a, H), R4(S, step, X, Y, a, H)));
}
__m128 EvalFeatureTD_sse(MVS_EVAL_ARGS) {
  MVS_XY;
  const int b = H / 2;
  return out(_mm_sub_epi32(R4(S, step, X, Y, W, b), R4(S, step, X, Y + b, W, b)));
}
__m128 EvalFeatureLMR_sse(MVS_EVAL_ARGS) {
  MVS_XY;
  const int t = W / 3;
  __m128i l = R4(S, step, X, Y, t, H), m = R4(S, step, X + t, Y, t, H),
          r = R4(S, step, X + 2 * t, Y, t, H);
  return out(_mm_sub_epi32(_mm_sub_epi32(twice(m), l), r));
}
__m128 EvalFeatureDIAG_sse(MVS_EVAL_ARGS) {
  MVS_XY;
  const int a = W / 2, b = H / 2;
  __m128i nw = R4(S, step, X, Y, a, b), ne = R4(S, step, X + a, Y, a, b),
          sw = R4(S, step, X, Y + b, a, b), se = R4(S, step, X + a, Y + b, a, b);
  return out(_mm_sub_epi32(_mm_sub_epi32(_mm_add_epi32(ne, sw), nw), se));
}
__m128 EvalFeatureLMMR_sse(MVS_EVAL_ARGS) {
  MVS_XY;
  const int q = W / 4;
  __m128i l = R4(S, step, X, Y, q, H), m = R4(S, step, X + q, Y, 2 * q, H),
          r = R4(S, step, X + 3 * q, Y, q, H);
  return out(_mm_sub_epi32(_mm_sub_epi32(m, l), r));
}
__m128 EvalFeatureTMD_sse(MVS_EVAL_ARGS) {
  MVS_XY;
  const int t = H / 3;
  __m128i a = R4(S, step, X, Y, W, t), m = R4(S, step, X, Y + t, W, t),
          b = R4(S, step, X, Y + 2 * t, W, t);
  return out(_mm_sub_epi32(_mm_sub_epi32(twice(m), a), b));
}
__m128 EvalFeatureTMMD_sse(MVS_EVAL_ARGS) {
  MVS_XY;
  const int q = H / 4;
  __m128i a = R4(S, step, X, Y, W, q), m = R4(S, step, X, Y + q, W, 2 * q),
          b = R4(S, step, X, Y + 3 * q, W, q);
  return out(_mm_sub_epi32(_mm_sub_epi32(m, a), b));
}
__m128 EvalFeatureCENTER_sse(MVS_EVAL_ARGS) {
  MVS_XY;
  __m128i whole = R4(S, step, X, Y, W, H);
  __m128i centre = R4(S, step, X + W / 3, Y + H / 3, W / 3, H / 3);
  return out(_mm_sub_epi32(whole, nine(centre)));
}
__m128 EvalFeatureTLR_sse(MVS_EVAL_ARGS) {
  MVS_XY;
  const int a = W / 2;
  return out(_mm_sub_epi32(TR4(T, step, X + a, Y + a, a, H), TR4(T, step, X, Y, a, H)));
}
__m128 EvalFeatureTTD_sse(MVS_EVAL_ARGS) {
  MVS_XY;
  const int b = H / 2;
  return out(_mm_sub_epi32(TR4(T, step, X, Y, W, b), TR4(T, step, X - b, Y + b, W, b)));
}
__m128 EvalFeatureTLMR_sse(MVS_EVAL_ARGS) {
  MVS_XY;
  const int t = W / 3;
  __m128i a = TR4(T, step, X, Y, t, H), m = TR4(T, step, X + t, Y + t, t, H),
          b = TR4(T, step, X + 2 * t, Y + 2 * t, t, H);
  return out(_mm_sub_epi32(_mm_sub_epi32(twice(m), a), b));
}
__m128 EvalFeatureTDIAG_sse(MVS_EVAL_ARGS) {
  MVS_XY;
  const int a = W / 2, b = H / 2;
  __m128i q1 = TR4(T, step, X, Y, a, b), q2 = TR4(T, step, X + a, Y + a, a, b),
          q3 = TR4(T, step, X - b, Y + b, a, b), q4 = TR4(T, step, X + a - b, Y + a + b, a, b);
  return out(_mm_sub_epi32(_mm_sub_epi32(_mm_add_epi32(q2, q3), q1), q4));
}
__m128 EvalFeatureTLMMR_sse(MVS_EVAL_ARGS) {
  MVS_XY;
  const int q = W / 4;
  __m128i a = TR4(T, step, X, Y, q, H), m = TR4(T, step, X + q, Y + q, 2 * q, H),
          b = TR4(T, step, X + 3 * q, Y + 3 * q, q, H);
  return out(_mm_sub_epi32(_mm_sub_epi32(m, a), b));
}
__m128 EvalFeatureTTMD_sse(MVS_EVAL_ARGS) {
  MVS_XY;
  const int t = H / 3;
  __m128i a = TR4(T, step, X, Y, W, t), m = TR4(T, step, X - t, Y + t, W, t),
          b = TR4(T, step, X - 2 * t, Y + 2 * t, W, t);
  return out(_mm_sub_epi32(_mm_sub_epi32(twice(m), a), b));
}
__m128 EvalFeatureTTMMD_sse(MVS_EVAL_ARGS) {
  MVS_XY;
  const int q = H / 4;
  __m128i a = TR4(T, step, X, Y, W, q), m = TR4(T, step, X - q, Y + q, W, 2 * q),
          b = TR4(T, step, X - 3 * q, Y + 3 * q, W, q);
  return out(_mm_sub_epi32(_mm_sub_epi32(m, a), b));
}
__m128 EvalFeatureTCENTER_sse(MVS_EVAL_ARGS) {
  MVS_XY;
  const int tw = W / 3, th = H / 3;
  __m128i whole = TR4(T, step, X, Y, W, H);
  __m128i centre = TR4(T, step, X + tw - th, Y + tw + th, tw, th);
  return out(_mm_sub_epi32(whole, nine(centre)));
}

#undef MVS_XY
#undef MVS_EVAL_ARGS

const FeatureEval ef_sse[16] = {
    EvalFeatureLR_sse,    EvalFeatureTD_sse,     EvalFeatureLMR_sse,   EvalFeatureDIAG_sse,
    EvalFeatureLMMR_sse,  EvalFeatureTMD_sse,    EvalFeatureTMMD_sse,  EvalFeatureCENTER_sse,
    EvalFeatureTLR_sse,   EvalFeatureTTD_sse,    EvalFeatureTLMR_sse,  EvalFeatureTDIAG_sse,
    EvalFeatureTLMMR_sse, EvalFeatureTTMD_sse,   EvalFeatureTTMMD_sse, EvalFeatureTCENTER_sse,
};

namespace {

// One Newton step of the inverse square root, times v: √v without a square root instruction.
inline __m128 approxSqrt(__m128 v) {
  __m128i bits = _mm_sub_epi32(_mm_set1_epi32(0x5F3759DF), _mm_srli_epi32(_mm_castps_si128(v), 1));
  __m128 g = _mm_castsi128_ps(bits);
  __m128 hg2 = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(0.5f), v), g), g);
  return _mm_mul_ps(v, _mm_mul_ps(g, _mm_sub_ps(_mm_set1_ps(1.5f), hg2)));
}

inline float approxSqrt(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  bits = 0x5F3759DFu - (bits >> 1);
  float g;
  std::memcpy(&g, &bits, 4);
  float hg2 = ((0.5f * v) * g) * g;
  return v * (g * (1.5f - hg2));
}

}  // namespace

__m128 Getnorm_factor_sse(const int* sum, const float* sqsum, int step, cv::Rect win) {
  const int x = win.x, y = win.y;
  __m128 ws = _mm_cvtepi32_ps(R4(sum, step, x, y, 24, 24));
  const float* q0 = sqsum + static_cast<ptrdiff_t>(y) * step;
  const float* q1 = sqsum + static_cast<ptrdiff_t>(y + 24) * step;
  __m128 wq = _mm_sub_ps(_mm_add_ps(ldf(q0 + x), ldf(q1 + x + 24)),
                         _mm_add_ps(ldf(q0 + x + 24), ldf(q1 + x)));
  __m128 mean = _mm_mul_ps(ws, inv_window_area);
  __m128 var = _mm_sub_ps(_mm_mul_ps(wq, inv_window_area), _mm_mul_ps(mean, mean));
  __m128 neg = _mm_cmplt_ps(var, _mm_setzero_ps());
  if (_mm_movemask_ps(neg) == 0) return _mm_sqrt_ps(var);
  return _mm_or_ps(_mm_and_ps(neg, _mm_set1_ps(1.0f)), _mm_andnot_ps(neg, approxSqrt(var)));
}

__m128i classifyOneRect_sse(const CascadePose& pose, const int* sum, const int* tilted, int step,
                            cv::Rect win, __m128 norm, int stageCount) {
  __m128i alive = _mm_set1_epi32(-1);
  if (stageCount <= 0) return alive;
  if (!pose.loaded()) return _mm_setzero_si128();
  stageCount = std::min(stageCount, pose.stageCount());
  const int8_t* type = pose.FeatureType.data();
  const int8_t* fx = pose.FeatureX.data();
  const int8_t* fy = pose.FeatureY.data();
  const int8_t* fw = pose.FeatureW.data();
  const int8_t* fh = pose.FeatureH.data();
  for (int s = 0; s < stageCount; ++s) {
    __m128 stageSum = _mm_setzero_ps();
    for (int i = pose.LayerNum[s]; i < pose.LayerNum[s + 1]; ++i) {
      __m128 v = ef_sse[type[i]](sum, tilted, step, win, fx[i], fy[i], fw[i], fh[i]);
      __m128 t = _mm_mul_ps(_mm_set1_ps(pose.NodeThresh[i]), norm);
      __m128 left = _mm_cmplt_ps(v, t);
      __m128 vote = _mm_or_ps(_mm_and_ps(left, _mm_set1_ps(pose.LeftVal[i])),
                              _mm_andnot_ps(left, _mm_set1_ps(pose.RightVal[i])));
      stageSum = _mm_add_ps(stageSum, vote);
    }
    __m128 pass = _mm_cmpgt_ps(stageSum, _mm_set1_ps(pose.LayerThresh[s]));
    alive = _mm_and_si128(alive, _mm_castps_si128(pass));
    if (_mm_movemask_ps(_mm_castsi128_ps(alive)) == 0) break;
  }
  return alive;
}

void classifyoneimg(const cv::Mat& sum, const cv::Mat& tilted, const cv::Mat& sqsum,
                    const cv::Mat& skinSum, const std::pair<float, cv::Size>& level,
                    std::vector<cv::Rect>& candidates, int poseMask, int rowStep,
                    const int stageCounts[kCascadePoseCount]) {
  const float scale = level.first;
  const int w = level.second.width, h = level.second.height;
  if (h < 25 || w < 28) return;
  // Tables must cover the level; a smaller table would be read past its end.
  if (sum.rows < h + 1 || sum.cols < w + 1 || tilted.size() != sum.size() ||
      sqsum.size() != sum.size() || sum.type() != CV_32SC1 || tilted.type() != CV_32SC1 ||
      sqsum.type() != CV_32FC1 || sum.step1() != tilted.step1() || sum.step1() != sqsum.step1())
    return;
  const bool skin = !skinSum.empty();
  if (skin && (skinSum.rows < h + 1 || skinSum.cols < w + 1 || skinSum.type() != CV_32SC1)) return;

  const CascadePose* run[kCascadePoseCount];
  int runStages[kCascadePoseCount];
  int nrun = 0;
  for (int p = 0; p < kCascadePoseCount; ++p) {
    if (p > 0 && !(poseMask & (1 << p))) continue;
    const CascadePose* pose = cascadePose(p);
    if (!pose->loaded()) continue;
    run[nrun] = pose;
    runStages[nrun++] = stageCounts[p];
  }
  if (nrun == 0) return;
  if (rowStep < 1) rowStep = 1;

  const int* S = sum.ptr<int>();
  const int* T = tilted.ptr<int>();
  const float* Q = sqsum.ptr<float>();
  const int step = static_cast<int>(sum.step1());
  const int* K = skin ? skinSum.ptr<int>() : nullptr;
  const int kstep = skin ? static_cast<int>(skinSum.step1()) : 0;
  const int side = static_cast<int>(24.0f * scale);

  for (int y = 0; y < h - 24; y += rowStep) {
    for (int x = 0; x < w - 27; x += 4) {
      const cv::Rect win(x, y, 24, 24);
      __m128 norm = Getnorm_factor_sse(S, Q, step, win);
      if (skin) {
        if (_mm_movemask_ps(_mm_cmplt_ps(norm, _mm_set1_ps(12.0f))) == 0xF) continue;
        __m128i ks = R4(K, kstep, x, y, 24, 24);
        __m128i low = _mm_cmplt_epi32(ks, _mm_set1_epi32(73728));
        if (_mm_movemask_ps(_mm_castsi128_ps(low)) == 0xF) continue;
      }
      __m128i hit = _mm_setzero_si128();
      for (int p = 0; p < nrun; ++p)
        hit = _mm_or_si128(hit, classifyOneRect_sse(*run[p], S, T, step, win, norm, runStages[p]));
      const int lanes = _mm_movemask_ps(_mm_castsi128_ps(hit));
      for (int k = 0; k < 4; ++k) {
        if (!(lanes & (1 << k))) continue;
        candidates.emplace_back(static_cast<int>(static_cast<float>(x + k) * scale),
                                static_cast<int>(static_cast<float>(y) * scale), side, side);
      }
    }
  }
}

int featureParts(int kind, int X, int Y, int W, int H, FeaturePart o[4]) {
  auto up = [](int x, int y, int w, int h, int wt) { return FeaturePart{false, x, y, w, h, wt}; };
  auto tr = [](int x, int y, int w, int h, int wt) { return FeaturePart{true, x, y, w, h, wt}; };
  switch (kind) {
    case 0: { int a = W / 2; o[0] = up(X, Y, a, H, -1); o[1] = up(X + a, Y, a, H, 1); return 2; }
    case 1: { int b = H / 2; o[0] = up(X, Y, W, b, 1); o[1] = up(X, Y + b, W, b, -1); return 2; }
    case 2: {
      int t = W / 3;
      o[0] = up(X, Y, t, H, -1); o[1] = up(X + t, Y, t, H, 2); o[2] = up(X + 2 * t, Y, t, H, -1);
      return 3;
    }
    case 3: {
      int a = W / 2, b = H / 2;
      o[0] = up(X, Y, a, b, -1); o[1] = up(X + a, Y, a, b, 1);
      o[2] = up(X, Y + b, a, b, 1); o[3] = up(X + a, Y + b, a, b, -1);
      return 4;
    }
    case 4: {
      int q = W / 4;
      o[0] = up(X, Y, q, H, -1); o[1] = up(X + q, Y, 2 * q, H, 1);
      o[2] = up(X + 3 * q, Y, q, H, -1);
      return 3;
    }
    case 5: {
      int t = H / 3;
      o[0] = up(X, Y, W, t, -1); o[1] = up(X, Y + t, W, t, 2); o[2] = up(X, Y + 2 * t, W, t, -1);
      return 3;
    }
    case 6: {
      int q = H / 4;
      o[0] = up(X, Y, W, q, -1); o[1] = up(X, Y + q, W, 2 * q, 1);
      o[2] = up(X, Y + 3 * q, W, q, -1);
      return 3;
    }
    case 7: o[0] = up(X, Y, W, H, 1); o[1] = up(X + W / 3, Y + H / 3, W / 3, H / 3, -9); return 2;
    case 8: { int a = W / 2; o[0] = tr(X, Y, a, H, -1); o[1] = tr(X + a, Y + a, a, H, 1); return 2; }
    case 9: { int b = H / 2; o[0] = tr(X, Y, W, b, 1); o[1] = tr(X - b, Y + b, W, b, -1); return 2; }
    case 10: {
      int t = W / 3;
      o[0] = tr(X, Y, t, H, -1); o[1] = tr(X + t, Y + t, t, H, 2);
      o[2] = tr(X + 2 * t, Y + 2 * t, t, H, -1);
      return 3;
    }
    case 11: {
      int a = W / 2, b = H / 2;
      o[0] = tr(X, Y, a, b, -1); o[1] = tr(X + a, Y + a, a, b, 1);
      o[2] = tr(X - b, Y + b, a, b, 1); o[3] = tr(X + a - b, Y + a + b, a, b, -1);
      return 4;
    }
    case 12: {
      int q = W / 4;
      o[0] = tr(X, Y, q, H, -1); o[1] = tr(X + q, Y + q, 2 * q, H, 1);
      o[2] = tr(X + 3 * q, Y + 3 * q, q, H, -1);
      return 3;
    }
    case 13: {
      int t = H / 3;
      o[0] = tr(X, Y, W, t, -1); o[1] = tr(X - t, Y + t, W, t, 2);
      o[2] = tr(X - 2 * t, Y + 2 * t, W, t, -1);
      return 3;
    }
    case 14: {
      int q = H / 4;
      o[0] = tr(X, Y, W, q, -1); o[1] = tr(X - q, Y + q, W, 2 * q, 1);
      o[2] = tr(X - 3 * q, Y + 3 * q, W, q, -1);
      return 3;
    }
    case 15: {
      int tw = W / 3, th = H / 3;
      o[0] = tr(X, Y, W, H, 1); o[1] = tr(X + tw - th, Y + tw + th, tw, th, -9);
      return 2;
    }
    default: return 0;
  }
}

bool cascadeFeatureInWindow(int kind, int x, int y, int w, int h) {
  FeaturePart parts[4];
  const int n = featureParts(kind, x, y, w, h, parts);
  if (n == 0) return false;
  auto in = [](int r, int c) { return r >= 0 && r <= 24 && c >= 0 && c <= 24; };
  for (int i = 0; i < n; ++i) {
    const FeaturePart& p = parts[i];
    bool ok = p.tilted ? in(p.y, p.x) && in(p.y + p.h, p.x - p.h) && in(p.y + p.w, p.x + p.w) &&
                             in(p.y + p.w + p.h, p.x + p.w - p.h)
                       : in(p.y, p.x) && in(p.y, p.x + p.w) && in(p.y + p.h, p.x) &&
                             in(p.y + p.h, p.x + p.w);
    if (!ok) return false;
  }
  return true;
}

// Wrapping unsigned arithmetic: the vector code wraps, and the true value always fits.
int32_t uprightSum(const int* s, int step, int x, int y, int w, int h) {
  const int* r0 = row(s, step, y);
  const int* r1 = row(s, step, y + h);
  uint32_t v = uint32_t(r0[x]) - uint32_t(r0[x + w]) - uint32_t(r1[x]) + uint32_t(r1[x + w]);
  return static_cast<int32_t>(v);
}

int32_t tiltedSum(const int* t, int step, int x, int y, int w, int h) {
  uint32_t v = uint32_t(row(t, step, y)[x]) - uint32_t(row(t, step, y + h)[x - h]) -
               uint32_t(row(t, step, y + w)[x + w]) + uint32_t(row(t, step, y + w + h)[x + w - h]);
  return static_cast<int32_t>(v);
}

float evalFeatureScalar(int kind, const int* sum, const int* tilted, int step, int wx, int wy,
                        int fx, int fy, int fw, int fh) {
  FeaturePart parts[4];
  const int n = featureParts(kind, wx + fx, wy + fy, fw, fh, parts);
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    const FeaturePart& p = parts[i];
    int32_t r = p.tilted ? tiltedSum(tilted, step, p.x, p.y, p.w, p.h)
                         : uprightSum(sum, step, p.x, p.y, p.w, p.h);
    v += uint32_t(p.weight) * uint32_t(r);
  }
  return static_cast<float>(static_cast<int32_t>(v));
}

std::array<float, 4> normFactorsScalar(const int* sum, const float* sqsum, int step, int x,
                                       int y) {
  const float inv = 1.0f / 576.0f;
  std::array<float, 4> var{};
  bool anyNegative = false;
  for (int k = 0; k < 4; ++k) {
    const float ws = static_cast<float>(uprightSum(sum, step, x + k, y, 24, 24));
    const float* q0 = sqsum + static_cast<ptrdiff_t>(y) * step + x + k;
    const float* q1 = sqsum + static_cast<ptrdiff_t>(y + 24) * step + x + k;
    const float wq = (q0[0] + q1[24]) - (q0[24] + q1[0]);
    const float mean = ws * inv;
    var[k] = wq * inv - mean * mean;
    anyNegative |= var[k] < 0.0f;
  }
  std::array<float, 4> sigma{};
  for (int k = 0; k < 4; ++k)
    sigma[k] = !anyNegative ? std::sqrt(var[k]) : var[k] < 0.0f ? 1.0f : approxSqrt(var[k]);
  return sigma;
}

bool classifyOneRectScalar(const CascadePose& pose, const int* sum, const int* tilted, int step,
                           int x, int y, float norm, int stageCount) {
  if (stageCount <= 0) return true;
  if (!pose.loaded()) return false;
  stageCount = std::min(stageCount, pose.stageCount());
  for (int s = 0; s < stageCount; ++s) {
    float stageSum = 0.0f;
    for (int i = pose.LayerNum[s]; i < pose.LayerNum[s + 1]; ++i) {
      float v = evalFeatureScalar(pose.FeatureType[i], sum, tilted, step, x, y, pose.FeatureX[i],
                                  pose.FeatureY[i], pose.FeatureW[i], pose.FeatureH[i]);
      float t = pose.NodeThresh[i] * norm;
      stageSum = stageSum + (v < t ? pose.LeftVal[i] : pose.RightVal[i]);
    }
    if (!(stageSum > pose.LayerThresh[s])) return false;
  }
  return true;
}

}  // namespace mvs
