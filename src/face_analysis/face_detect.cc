// Cascade face detector: entry, pyramid, skin mask, grouping and colour conversions.

#include "face_analysis/face_detect.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "face_analysis/cascade_classifier.h"
#include "face_analysis/cascade_models.h"

namespace mvs {

namespace {

// Holds one model use reference for a scope.
struct ModelUse {
  ModelUse() { addLock(); }
  ~ModelUse() { removeLock(); }
  ModelUse(const ModelUse&) = delete;
  ModelUse& operator=(const ModelUse&) = delete;
};

// A group survives only with more than threshold members: threshold 1 needs two similar
// rectangles. Averaged groups can still lie inside one another, which remove_inclusion then
// clears.
void group(std::vector<cv::Rect>& rects, int threshold) {
  cv::groupRectangles(rects, threshold, 0.2);
  remove_inclusion(rects);
}

}  // namespace

void cvtColor(const cv::Mat& src, cv::Mat& dst, int code) {
  int outChannels;
  switch (code) {
    case 0: case 1: case 2: case 3: outChannels = 1; break;
    case 4: case 5: case 6: outChannels = 3; break;
    case 7: outChannels = 4; break;
    default: return;
  }
  // Every code reads three bytes a pixel: fewer channels would read the next pixel's bytes.
  if (src.depth() != CV_8U || src.channels() < 3 || src.dims != 2) return;
  // This header keeps the source pixels alive when dst.create below reallocates the same matrix.
  cv::Mat in = src;  // dst may be src
  dst.create(src.rows, src.cols, CV_MAKETYPE(CV_8U, outChannels));
  const int ch = in.channels();
  // Drops the fraction and keeps the low byte, so out-of-range values wrap instead of saturating:
  // 271.8 becomes 271 and then 15.
  auto trunc = [](double v) { return static_cast<uint8_t>(static_cast<int>(v) & 0xFF); };
  // Same-size, same-type work in place goes through a separate matrix copied back at the end.
  // Otherwise code 5 would overwrite s[0] before reading it for the third channel.
  cv::Mat result = dst.data == in.data ? cv::Mat(src.rows, src.cols, dst.type()) : dst;
  for (int r = 0; r < in.rows; ++r) {
    const uint8_t* s = in.ptr<uint8_t>(r);
    uint8_t* d = result.ptr<uint8_t>(r);
    for (int c = 0; c < in.cols; ++c, s += ch) {
      const double c0 = s[0], c1 = s[1], c2 = s[2];
      switch (code) {
        case 0: case 1: d[c] = trunc(0.114 * c0 + 0.587 * c1 + 0.299 * c2); break;
        case 2: case 3: d[c] = trunc(0.299 * c0 + 0.587 * c1 + 0.114 * c2); break;
        case 4: d[3 * c] = s[0], d[3 * c + 1] = s[1], d[3 * c + 2] = s[2]; break;
        case 5: d[3 * c] = s[2], d[3 * c + 1] = s[1], d[3 * c + 2] = s[0]; break;
        case 6: {
          // The green term reads c0 and Cb reads c1: the skin table is binned the same way.
          const int y = static_cast<int>(0.299 * c0 + 0.587 * c0 + 0.114 * c2);
          d[3 * c] = static_cast<uint8_t>(y);
          d[3 * c + 1] = trunc((c0 - y) * 0.713 + 128);
          d[3 * c + 2] = trunc((c1 - y) * 0.564 + 128);
          break;
        }
        case 7: d[4 * c] = s[0], d[4 * c + 1] = s[1], d[4 * c + 2] = s[2], d[4 * c + 3] = 255; break;
      }
    }
  }
  if (result.data != dst.data) result.copyTo(dst);
}

bool GetBayesSkinMask(const unsigned char* ycrcb, int rows, int cols, unsigned char* mask) {
  const std::vector<uint8_t>& table = m_SkinLookupTable_table();
  const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  for (size_t i = 0; i < n; ++i) {
    const unsigned cr = ycrcb[3 * i + 1], cb = ycrcb[3 * i + 2];
    // Without a loaded table no window counts as skin.
    mask[i] = table.empty() ? 0 : table[((cb >> 1) << 7) | (cr >> 1)];
  }
  return true;
}

void remove_inclusion(std::vector<cv::Rect>& r) {
  auto contains = [](const cv::Rect& a, const cv::Rect& b) {
    return a.x <= b.x && a.y <= b.y && a.x + a.width >= b.x + b.width &&
           a.y + a.height >= b.y + b.height;
  };
  for (size_t i = 0; i < r.size(); ++i) {
    for (size_t j = i + 1; j < r.size();) {
      if (contains(r[i], r[j])) {
        r.erase(r.begin() + static_cast<ptrdiff_t>(j));
      } else if (contains(r[j], r[i])) {
        r.erase(r.begin() + static_cast<ptrdiff_t>(i));
        // The erase moves the next rectangle into slot i, so its comparisons start over from the
        // one after it.
        j = i + 1;
      } else {
        ++j;
      }
    }
  }
}

std::vector<std::pair<float, cv::Size>> pyramidLevels(int cols, int rows, int minFaceSize,
                                                      float scaleFactor) {
  std::vector<std::pair<float, cv::Size>> levels;
  // A factor of 1 or less would never shrink the size and the loop would not end; written this way
  // the test also refuses NaN.
  if (!(scaleFactor > 1.0f)) return levels;
  const int minWin = std::max(minFaceSize, 24);
  float s = 1.0f;
  cv::Size size(cols, rows);
  while (size.width >= minWin && size.height >= minWin) {
    levels.emplace_back(s, size);
    s *= scaleFactor;
    // Each size is taken from the original, so truncation does not build up. For 100 × 60, a
    // minimum of 24 and a factor of 1.25, the levels are 100 × 60, 80 × 48, 64 × 38, 51 × 30 and
    // 40 × 24; the next, 32 × 19, is too small.
    size = cv::Size(static_cast<int>(static_cast<float>(cols) / s),
                    static_cast<int>(static_cast<float>(rows) / s));
  }
  return levels;
}

ShrinkPlan shrinkLargeImage(int width, int height, const std::vector<FaceRect>& probeFaces) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  if (!probeFaces.empty()) {
    int mw = std::min({width, height, 200}), mh = mw;
    for (const FaceRect& f : probeFaces) {
      mw = std::min(mw, f.rect.width);
      mh = std::min(mh, f.rect.height);
    }
    // Fits the image into 600 × 600 unless that would take the smallest probe face below 24
    // pixels. For 1200 × 900 the fit is 0.5; a 30-pixel face needs 24 / 30 = 0.8, giving 960 ×
    // 720, while a 60-pixel face leaves 0.5.
    const float s = std::max(std::min(600.0f / h, 600.0f / w),
                             24.0f / static_cast<float>(std::max(1, std::min(mw, mh))));
    return {s, cv::Size(static_cast<int>(w * s), static_cast<int>(h * s))};
  }
  const float s = std::min(600.0f / w, 600.0f / h);
  // The floor of 1 keeps a very thin image from vanishing: 3000 × 3 at scale 0.2 becomes 600 × 1.
  return {s, cv::Size(std::max(1, static_cast<int>(w * s)), std::max(1, static_cast<int>(h * s)))};
}

int FindFace(const cv::Mat& gray, cv::Mat skinMask, std::vector<FaceRect>& faces,
             FaceDetectParam param) {
  faces.clear();
  if (gray.empty() || gray.type() != CV_8UC1) return 0;
  if (!(param.scaleFactor > 1.0f)) return 0;
  if (!frontal::getInstance()->loaded()) return 0;
  // A mask of another size or type is ignored, and the scan runs without the pre-filter.
  const bool skin = !skinMask.empty() && skinMask.size() == gray.size() && skinMask.type() == CV_8UC1;
  const int rows = gray.rows, cols = gray.cols;

  int stageCounts[kCascadePoseCount];
  for (int p = 0; p < kCascadePoseCount; ++p)
    stageCounts[p] = std::min(param.maxStages, cascadePose(p)->stageCount());

  const auto levels = pyramidLevels(cols, rows, param.minFaceSize, param.scaleFactor);

  std::vector<cv::Rect> candidates;
  if (!levels.empty()) {
    // Allocated once at full size; each level works in a top-left view of them. Integral tables
    // have one row and column more than their image.
    cv::Mat levelBuf(rows, cols, CV_8UC1), sumBuf(rows + 1, cols + 1, CV_32SC1),
        tiltBuf(rows + 1, cols + 1, CV_32SC1), sqBuf(rows + 1, cols + 1, CV_32FC1), maskBuf,
        maskSumBuf;
    if (skin) {
      maskBuf.create(rows, cols, CV_8UC1);
      maskSumBuf.create(rows + 1, cols + 1, CV_32SC1);
    }
    int qualified = 0;
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
      const cv::Size ls = it->second;
      const cv::Rect img(0, 0, ls.width, ls.height), tab(0, 0, ls.width + 1, ls.height + 1);
      cv::Mat level = levelBuf(img), sum = sumBuf(tab), tilted = tiltBuf(tab), sq = sqBuf(tab);
      // The view already has the size and type asked for, so OpenCV writes into the shared buffer
      // instead of allocating.
      cv::resize(gray, level, ls, 0, 0, cv::INTER_LINEAR);
      cv::integral(level, sum, sq, tilted, CV_32S, CV_32F);
      cv::Mat skinSum;
      if (skin) {
        cv::Mat m = maskBuf(img);
        skinSum = maskSumBuf(tab);
        cv::resize(skinMask, m, ls, 0, 0, cv::INTER_LINEAR);
        cv::integral(m, skinSum, CV_32S);
      }
      const int rowStep = it->first < 2.0f ? param.scanStep * 2 : param.scanStep;
      classifyoneimg(sum, tilted, sq, skinSum, *it, candidates, param.poseMask, rowStep,
                     stageCounts);
      if (param.stopEarly && !candidates.empty()) {
        // Grouping works on a copy because the raw hits must go on collecting for later levels and
        // the final grouping.
        std::vector<cv::Rect> grouped = candidates;
        group(grouped, 1);
        // One level reaching minFaces is not enough: the scan stops at the second such level,
        // which need not follow directly. These groups use threshold 1 whatever minNeighbors says.
        if (static_cast<int>(grouped.size()) >= param.minFaces && ++qualified == 2) {
          for (const cv::Rect& r : grouped) faces.push_back(FaceRect{r, 0});
          return static_cast<int>(faces.size());
        }
      }
    }
  }
  // The floor of 1 matters because groupRectangles leaves its input ungrouped at threshold 0.
  group(candidates, std::max(param.minNeighbors, 1));
  for (const cv::Rect& r : candidates) faces.push_back(FaceRect{r, 0});
  return static_cast<int>(faces.size());
}

int FDFindFace(const cv::Mat& image, std::vector<FaceRect>& faces, FaceDetectParam param) {
  if (image.channels() == 1) {
    param.useSkin = false;
    return FindFace(image, cv::Mat(), faces, param);
  }
  faces.clear();
  if (image.channels() != 3 || image.depth() != CV_8U) return 0;
  cv::Mat gray;
  cvtColor(image, gray, 2);
  if (!param.useSkin) return FindFace(gray, cv::Mat(), faces, param);
  cv::Mat ycc;
  cvtColor(image, ycc, 6);
  cv::Mat mask(image.rows, image.cols, CV_8UC1);
  // The mask function walks both matrices as flat arrays, which holds because each was freshly
  // allocated here without row gaps.
  GetBayesSkinMask(ycc.data, ycc.rows, ycc.cols, mask.data);
  return FindFace(gray, mask, faces, param);
}

int cvdetectface(const cv::Mat& image, std::vector<FaceRect>& faces, FaceDetectParam param) {
  faces.clear();
  // The two settings imply each other. Stopping early with minFaces at 0 would let a level without
  // a single surviving group count as enough.
  if (param.minFaces > 0)
    param.stopEarly = true;
  else if (param.stopEarly)
    param.minFaces = 1;
  const int ch = image.channels();
  if (image.empty() || image.dims != 2 || image.depth() != CV_8U || (ch != 1 && ch != 3 && ch != 4))
    return 0;
  if (!(param.scaleFactor > 1.0f)) return 0;
  // Held across the probe search and the main one, and released on each return below.
  ModelUse use;

  cv::Mat m = image;
  if (ch == 4) {
    cv::cvtColor(image, m, cv::COLOR_RGBA2RGB);  // drops alpha, keeps channel order
  } else if (!image.isContinuous()) {
    m = image.clone();  // the conversions read the pixels as one array
  }
  const int width = m.cols, height = m.rows;
  const bool large = width > 600 || height > 600;
  float s = 1.0f;
  if (large) {
    const int p = std::min({width, height, 200});
    // The probe is a centre square of at most 200 pixels at full resolution: for 1200 × 900 it
    // starts at (500, 350). It is cloned because a cut-out view is not continuous.
    cv::Mat probe = m(cv::Rect((width - p) / 2, (height - p) / 2, p, p)).clone();
    std::vector<FaceRect> found;
    FDFindFace(probe, found, param);
    const ShrinkPlan plan = shrinkLargeImage(width, height, found);
    s = plan.scale;
    cv::resize(m, m, plan.size, 0, 0, cv::INTER_LINEAR);
  }
  std::vector<FaceRect> found;
  const int n = FDFindFace(m, found, param);
  for (int i = 0; i < n; ++i) {
    FaceRect f = found[static_cast<size_t>(i)];
    if (large) {
      // Maps back to the caller's pixels by dividing by the scale: at 0.5, a box at (40, 30) with
      // sides of 60 becomes (80, 60) with sides of 120.
      f.rect = cv::Rect(static_cast<int>(static_cast<float>(f.rect.x) / s),
                        static_cast<int>(static_cast<float>(f.rect.y) / s),
                        static_cast<int>(static_cast<float>(f.rect.width) / s),
                        static_cast<int>(static_cast<float>(f.rect.height) / s));
    }
    // A fixed value, not a measured confidence, so it cannot be used to rank faces.
    f.score = 0.5f;
    faces.push_back(f);
  }
  return n;
}

}  // namespace mvs
