// Haar cascade conversion: every stump is matched to one of the engine's feature kinds by
// evaluating both on random windows, never by trusting the rectangle layout.

#include "tools/cascade_convert/cascade_convert.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "face_analysis/cascade_classifier.h"
#include "face_analysis/face_detect.h"

namespace mvs::tools {

namespace {

constexpr int kWindow = 24;
constexpr int kTrials = 24;

struct Placement {
  int window = 0;
  int offset = 0;
  bool mirror = false;
  HaarFeature::Rect place(HaarFeature::Rect r) const {
    if (mirror) r.x = window - r.x - r.w;
    r.x += offset;
    r.y += offset;
    return r;
  }
};

bool readPlacement(const cv::FileNode& cascade, bool mirror, Placement* p, std::string* error) {
  const int w = static_cast<int>(cascade["width"]), h = static_cast<int>(cascade["height"]);
  if (w != h || (w != 20 && w != 24)) {
    *error = "window " + std::to_string(w) + "x" + std::to_string(h) + " is neither 20 nor 24";
    return false;
  }
  p->window = w;
  p->offset = (kWindow - w) / 2;
  p->mirror = mirror;
  return true;
}

std::vector<HaarFeature> readFeatures(const cv::FileNode& cascade, const Placement& place) {
  std::vector<HaarFeature> features;
  for (const cv::FileNode& f : cascade["features"]) {
    HaarFeature hf;
    for (const cv::FileNode& r : f["rects"]) {
      HaarFeature::Rect rect{static_cast<int>(r[0]), static_cast<int>(r[1]), static_cast<int>(r[2]),
                             static_cast<int>(r[3]), static_cast<float>(r[4])};
      hf.rects.push_back(place.place(rect));
    }
    hf.tilted = !f["tilted"].empty() && static_cast<int>(f["tilted"]) != 0;
    features.push_back(std::move(hf));
  }
  return features;
}

// Random 24 × 24 windows with their integral tables.
struct Windows {
  std::vector<cv::Mat> sum, tilted;
  Windows() {
    cv::RNG rng(0x5EED);
    for (int i = 0; i < kTrials; ++i) {
      cv::Mat img(kWindow + 1, kWindow + 1, CV_8UC1);
      rng.fill(img, cv::RNG::UNIFORM, 0, 256);
      cv::Mat s, sq, t;
      cv::integral(img, s, sq, t, CV_32S, CV_64F);
      sum.push_back(s);
      tilted.push_back(t);
    }
  }
};

double haarValue(const HaarFeature& f, const cv::Mat& sum) {
  double v = 0;
  for (const auto& r : f.rects)
    v += r.weight * uprightSum(sum.ptr<int>(), static_cast<int>(sum.step1()), r.x, r.y, r.w, r.h);
  return v;
}

// The kind whose value equals the feature's (sign +1) or its negation (sign -1) on every
// window, with the placement (x, y, w, h) of the rectangles' bounding box.
bool matchKind(const HaarFeature& f, const Windows& win, int* kind, int* sign, int box[4]) {
  if (f.tilted || f.rects.empty()) return false;
  int x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
  for (const auto& r : f.rects) {
    x0 = std::min(x0, r.x);
    y0 = std::min(y0, r.y);
    x1 = std::max(x1, r.x + r.w);
    y1 = std::max(y1, r.y + r.h);
  }
  box[0] = x0, box[1] = y0, box[2] = x1 - x0, box[3] = y1 - y0;
  for (int k = 0; k < 8; ++k) {
    if (!cascadeFeatureInWindow(k, box[0], box[1], box[2], box[3])) continue;
    bool same = true, opposite = true;
    for (int i = 0; i < kTrials && (same || opposite); ++i) {
      const int step = static_cast<int>(win.sum[i].step1());
      const double ours = evalFeatureScalar(k, win.sum[i].ptr<int>(), win.tilted[i].ptr<int>(),
                                            step, 0, 0, box[0], box[1], box[2], box[3]);
      const double theirs = haarValue(f, win.sum[i]);
      same &= ours == theirs;
      opposite &= ours == -theirs;
    }
    if (same || opposite) {
      *kind = k;
      *sign = same ? 1 : -1;
      return true;
    }
  }
  return false;
}

void putFloat(std::vector<uint8_t>& out, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

std::string hexFloat(float f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%af", static_cast<double>(f));
  return buf;
}

}  // namespace

std::vector<HaarFeature> readHaarFeatures(const std::string& xmlPath, bool mirror) {
  cv::FileStorage fs(xmlPath, cv::FileStorage::READ);
  if (!fs.isOpened()) return {};
  cv::FileNode cascade = fs["cascade"];
  Placement place;
  std::string error;
  if (!readPlacement(cascade, mirror, &place, &error)) return {};
  return readFeatures(cascade, place);
}

ConvertedCascade convertHaarCascade(const std::string& xmlPath, bool mirror, std::string* error) {
  ConvertedCascade out;
  cv::FileStorage fs;
  try {
    fs.open(xmlPath, cv::FileStorage::READ);
  } catch (const cv::Exception& e) {
    *error = e.what();
    return out;
  }
  if (!fs.isOpened()) {
    *error = "cannot open " + xmlPath;
    return out;
  }
  cv::FileNode cascade = fs["cascade"];
  if (static_cast<std::string>(cascade["stageType"]) != "BOOST" ||
      static_cast<std::string>(cascade["featureType"]) != "HAAR") {
    *error = "not a boosted Haar cascade";
    return out;
  }
  Placement place;
  if (!readPlacement(cascade, mirror, &place, error)) return out;
  const std::vector<HaarFeature> features = readFeatures(cascade, place);
  // OpenCV divides each feature by the standard deviation over the window less a one-pixel
  // border times that border's area; the engine multiplies the threshold by σ instead.
  const double area = (place.window - 2) * (place.window - 2);
  const Windows windows;

  std::vector<int8_t> type, fx, fy, fw, fh;
  std::vector<float> left, right, thresh;
  out.layerNum.push_back(0);
  for (const cv::FileNode& stage : cascade["stages"]) {
    for (const cv::FileNode& weak : stage["weakClassifiers"]) {
      const cv::FileNode nodes = weak["internalNodes"], leaves = weak["leafValues"];
      if (nodes.size() != 4 || leaves.size() != 2 || static_cast<int>(nodes[0]) != 0 ||
          static_cast<int>(nodes[1]) != -1) {
        *error = "weak classifier " + std::to_string(type.size()) + " is not a stump";
        out.layerNum.clear();
        return out;
      }
      const int index = static_cast<int>(nodes[2]);
      if (index < 0 || index >= static_cast<int>(features.size())) {
        *error = "feature index out of range";
        out.layerNum.clear();
        return out;
      }
      int kind = 0, sign = 1, box[4];
      if (!matchKind(features[index], windows, &kind, &sign, box)) {
        *error = "feature " + std::to_string(index) + " matches no kind";
        out.layerNum.clear();
        return out;
      }
      const float t = static_cast<float>(static_cast<double>(nodes[3]));
      const float scaled = static_cast<float>(area * t);
      const float l = static_cast<float>(static_cast<double>(leaves[0]));
      const float r = static_cast<float>(static_cast<double>(leaves[1]));
      type.push_back(static_cast<int8_t>(kind));
      fx.push_back(static_cast<int8_t>(box[0]));
      fy.push_back(static_cast<int8_t>(box[1]));
      fw.push_back(static_cast<int8_t>(box[2]));
      fh.push_back(static_cast<int8_t>(box[3]));
      // A negated feature compares the other way: v < T becomes -v > -T.
      left.push_back(sign > 0 ? l : r);
      right.push_back(sign > 0 ? r : l);
      thresh.push_back(sign > 0 ? scaled : -scaled);
      out.signFlips += sign < 0;
      out.featureIndex.push_back(index);
      out.sign.push_back(sign);
    }
    out.layerNum.push_back(static_cast<int>(type.size()));
    // OpenCV passes a stage on sum >= threshold, the engine on sum > threshold.
    const float thr = static_cast<float>(static_cast<double>(stage["stageThreshold"]));
    out.layerThresh.push_back(std::nextafter(thr, -std::numeric_limits<float>::infinity()));
  }
  for (auto* v : {&type, &fx, &fy, &fw, &fh})
    for (int8_t b : *v) out.file.push_back(static_cast<uint8_t>(b));
  for (auto* v : {&left, &right, &thresh})
    for (float f : *v) putFloat(out.file, f);
  out.window = place.window;
  return out;
}

std::string stageTablesHeader(const std::vector<PoseTables>& poses) {
  std::string s =
      "// Stage tables of the pose models in lumiobeauty.bundle. Generated by\n"
      "// tools/cascade_convert from OpenCV's public Haar cascades (opencv-data); do not edit.\n"
      "// A pose without a table has no model: its file is absent and it never runs.\n"
      "#pragma once\n\n"
      "#include <span>\n\n"
      "namespace mvs::cascade_tables {\n";
  for (const PoseTables& p : poses) {
    s += "\n";
    if (p.layerNum.empty()) {
      s += "inline constexpr std::span<const int> " + p.pose + "_LayerNum;\n";
      s += "inline constexpr std::span<const float> " + p.pose + "_LayerThresh;\n";
      continue;
    }
    s += "// " + p.source + ": " + std::to_string(p.layerThresh.size()) + " stages, " +
         std::to_string(p.layerNum.back()) + " weak classifiers.\n";
    // A mirror image shares its original's stage tables.
    const PoseTables* same = nullptr;
    for (const PoseTables& q : poses) {
      if (&q == &p) break;
      if (q.layerNum == p.layerNum && q.layerThresh == p.layerThresh) same = &q;
    }
    if (same) {
      s += "inline constexpr auto& " + p.pose + "_LayerNum = " + same->pose + "_LayerNum;\n";
      s += "inline constexpr auto& " + p.pose + "_LayerThresh = " + same->pose + "_LayerThresh;\n";
      continue;
    }
    s += "inline constexpr int " + p.pose + "_LayerNum[" + std::to_string(p.layerNum.size()) +
         "] = {";
    for (size_t i = 0; i < p.layerNum.size(); ++i)
      s += (i % 12 == 0 ? "\n    " : " ") + std::to_string(p.layerNum[i]) + ",";
    s += "\n};\n";
    s += "inline constexpr float " + p.pose + "_LayerThresh[" +
         std::to_string(p.layerThresh.size()) + "] = {";
    for (size_t i = 0; i < p.layerThresh.size(); ++i)
      s += (i % 4 == 0 ? "\n    " : " ") + hexFloat(p.layerThresh[i]) + ",";
    s += "\n};\n";
  }
  s += "\n}  // namespace mvs::cascade_tables\n";
  return s;
}

std::vector<uint8_t> buildSkinTable() {
  std::vector<uint32_t> skin(128 * 128, 0), total(128 * 128, 0);
  cv::Mat rgb(1, 256, CV_8UC3), ycc;
  for (int r = 0; r < 256; ++r) {
    for (int g = 0; g < 256; ++g) {
      for (int b = 0; b < 256; ++b) rgb.at<cv::Vec3b>(0, b) = cv::Vec3b(r, g, b);
      mvs::cvtColor(rgb, ycc, 6);
      for (int b = 0; b < 256; ++b) {
        const cv::Vec3b p = ycc.at<cv::Vec3b>(0, b);
        const int bin = ((p[2] >> 1) << 7) | (p[1] >> 1);
        const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
        const bool isSkin = r > 95 && g > 40 && b > 20 && mx - mn > 15 && std::abs(r - g) > 15 &&
                            r > g && r > b;
        ++total[bin];
        skin[bin] += isSkin;
      }
    }
  }
  std::vector<uint8_t> table(128 * 128, 0);
  for (size_t i = 0; i < table.size(); ++i)
    if (total[i]) table[i] = static_cast<uint8_t>((255 * skin[i] + total[i] / 2) / total[i]);
  return table;
}

namespace {

struct Source {
  const char* pose;
  const char* file;
  const char* xml;
  bool mirror;
};
// The profile cascade finds faces turned so the nose points to the image's left, showing
// the left side of the face; its mirror finds the right side (skimage's camera.png).
constexpr Source kSources[] = {
    {"frontal", "E55C708665AFCA9AC660C08F3AC4D64C", "haarcascade_frontalface_alt.xml", false},
    {"lefttilt", nullptr, nullptr, false},
    {"righttilt", nullptr, nullptr, false},
    {"halfleftprofile", "71E804979E93D792A45B75AC1B266187", "haarcascade_profileface.xml", false},
    {"halfrightprofile", "135507D02B7A03C7D8E1A0006C6EAE07", "haarcascade_profileface.xml", true},
};
constexpr const char* kSkinTableFile = "2A2F20557D0BC399CDF43BD03DD96A34";

}  // namespace

std::vector<std::string> bundleFileNames() {
  std::vector<std::string> names;
  for (const Source& s : kSources)
    if (s.file) names.emplace_back(s.file);
  names.emplace_back(kSkinTableFile);
  return names;
}

bool buildBundle(const std::string& haarDir, BundleOutput* out, std::string* error) {
  std::vector<PoseTables> tables;
  for (const Source& s : kSources) {
    PoseTables t{s.pose, "", {}, {}};
    if (s.xml) {
      ConvertedCascade c = convertHaarCascade(haarDir + "/" + s.xml, s.mirror, error);
      if (c.layerNum.empty()) {
        *error = std::string(s.xml) + ": " + *error;
        return false;
      }
      t.source = std::string(s.xml) + (s.mirror ? " mirrored" : "");
      t.layerNum = c.layerNum;
      t.layerThresh = c.layerThresh;
      out->files.emplace_back(s.file, std::move(c.file));
    }
    tables.push_back(std::move(t));
  }
  out->files.emplace_back(kSkinTableFile, buildSkinTable());
  out->header = stageTablesHeader(tables);
  return true;
}

}  // namespace mvs::tools
