// The cascade face detector's data: five pose models (boosted cascades of Haar-like stumps read
// from the resource bundle "lumiobeauty.bundle", with their stage tables compiled in) and the
// skin lookup table, loaded lazily and reference-counted by LumioBeautyManager so nothing is
// freed under a running detection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace mvs {

// One boosted cascade: weak classifier i is (FeatureType[i], X, Y, W, H) with its two votes
// and threshold; stage s owns LayerNum[s] <= i < LayerNum[s + 1].
class CascadePose {
 public:
  std::vector<int8_t> FeatureType, FeatureX, FeatureY, FeatureW, FeatureH;
  std::vector<float> LeftVal, RightVal, NodeThresh;

  // Reads the pose's file under the base path (the folder that holds lumiobeauty.bundle).
  // A file that cannot be opened prints "cannot read <name>.dat"; one of the wrong size or
  // with a weak classifier outside the window is refused with a log line. Either way the pose
  // stays unloaded.
  void iOS_setupData(const std::string& basePath);
  void iOS_releaseData();

  bool loaded() const { return !FeatureType.empty(); }
  // Weak classifiers the stage table expects (the file holds 17 bytes for each).
  int classifierCount() const { return LayerNum.empty() ? 0 : LayerNum.back(); }
  int stageCount() const { return static_cast<int>(LayerThresh.size()); }

  std::span<const int> LayerNum;
  std::span<const float> LayerThresh;
  const char* name;      // as in the "cannot read" line
  const char* fileName;  // inside lumiobeauty.bundle

  // Fills the pose from file bytes in the model layout; false (pose unchanged) when the size
  // or any weak classifier is wrong. The reason goes to *why when given.
  bool loadBytes(std::span<const uint8_t> bytes, std::string* why = nullptr);

 protected:
  CascadePose(std::span<const int> layerNum, std::span<const float> layerThresh, const char* n,
              const char* file)
      : LayerNum(layerNum), LayerThresh(layerThresh), name(n), fileName(file) {}
};

// True when weak classifier (kind, x, y, w, h) reads only table cells 0..24 of a 24 × 24 window.
bool cascadeFeatureInWindow(int kind, int x, int y, int w, int h);

class frontal : public CascadePose {
 public:
  static frontal* getInstance();
 private:
  frontal();
};
class lefttilt : public CascadePose {
 public:
  static lefttilt* getInstance();
 private:
  lefttilt();
};
class righttilt : public CascadePose {
 public:
  static righttilt* getInstance();
 private:
  righttilt();
};
class halfleftprofile : public CascadePose {
 public:
  static halfleftprofile* getInstance();
 private:
  halfleftprofile();
};
class halfrightprofile : public CascadePose {
 public:
  static halfrightprofile* getInstance();
 private:
  halfrightprofile();
};

// The five poses in scan order: frontal, lefttilt, righttilt, halfleftprofile, halfrightprofile.
CascadePose* cascadePose(int index);
inline constexpr int kCascadePoseCount = 5;

// Skin likelihoods 0..255, 128 rows (Cb / 2) × 128 columns (Cr / 2); empty until loaded.
inline constexpr size_t kSkinTableSize = 128 * 128;
const std::vector<uint8_t>& m_SkinLookupTable_table();
void initSkinLookupTable(const std::string& basePath);
void releaseSkinLookupTable();

// Loads and frees every pose and the skin table.
class LU_FaceDetect {
 public:
  static LU_FaceDetect* getInstance();
  void iOS_setupEnivroment(const std::string& basePath);
  void iOS_releaseEnviroment();
 private:
  LU_FaceDetect() = default;
};

// state: 0 nothing loaded; 1 loading or freeing; 2 loaded, idle; 2 + n loaded and used by n
// detections. Every change happens under one recursive lock, never held during a detection.
class LumioBeautyManager {
 public:
  static LumioBeautyManager& sharedManager();

  void initMemory();
  void freeMemory();
  void lockMemory();
  void unlockMemory();
  void setMultiThreadEnabled(bool enabled);

  int64_t state() const;
  void setState(int64_t s);

 private:
  LumioBeautyManager() = default;
  std::recursive_mutex lock_;
  std::atomic<int64_t> state_{0};
  LU_FaceDetect* _faceDetectRunner = nullptr;
};

// Takes and drops one model use reference (loading on first use).
void addLock();
void removeLock();

// The folder that stands in for the host's main bundle: the resource root.
std::string lumioBundleBasePath();

}  // namespace mvs
