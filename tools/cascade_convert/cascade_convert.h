// Converts OpenCV's public Haar cascades (stump-based, upright features) into the face
// detector's pose model layout and writes the stage tables the engine compiles in; also builds
// the skin likelihood table from a published RGB skin rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mvs::tools {

struct ConvertedCascade {
  std::vector<uint8_t> file;       // the pose model file: 17 bytes per weak classifier
  std::vector<int> layerNum;       // stage boundaries, stages + 1 entries
  std::vector<float> layerThresh;  // one per stage
  int window = 0;                  // the cascade's own window side (20 or 24)
  int signFlips = 0;               // weak classifiers stored with -T and swapped votes
  std::vector<int> featureIndex;   // per weak classifier: its feature in the XML
  std::vector<int> sign;           // per weak classifier: +1, or -1 when stored negated
};

// Reads a cascade XML (OpenCV's FileStorage). A 20 × 20 cascade is placed at (2, 2) of the
// 24 × 24 window; `mirror` flips it left to right first. Empty layerNum and *error on failure.
ConvertedCascade convertHaarCascade(const std::string& xmlPath, bool mirror, std::string* error);

// The weighted rectangle sum OpenCV computes for feature `index` of the XML at window (0, 0)
// of the given sum table, after the same placement as convertHaarCascade; for tests.
struct HaarFeature {
  struct Rect { int x, y, w, h; float weight; };
  std::vector<Rect> rects;
  bool tilted = false;
};
std::vector<HaarFeature> readHaarFeatures(const std::string& xmlPath, bool mirror);

// The generated header with every pose's LayerNum and LayerThresh (exact hexadecimal floats).
struct PoseTables {
  std::string pose;  // frontal, lefttilt, ...
  std::string source;
  std::vector<int> layerNum;
  std::vector<float> layerThresh;
};
std::string stageTablesHeader(const std::vector<PoseTables>& poses);

// 128 × 128 skin likelihoods: for every RGB colour, the rule of Kovac, Peer and Solina (2003,
// uniform daylight) is binned at the (Cb/2, Cr/2) that the engine's own YCrCb conversion
// gives; each entry is 255 × the skin share of its bin, rounded.
std::vector<uint8_t> buildSkinTable();

// What the committed bundle holds: file name inside lumiobeauty.bundle → bytes, plus the header.
struct BundleOutput {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  std::string header;
};
// The names of the files buildBundle makes, in the order it makes them.
std::vector<std::string> bundleFileNames();
// Converts the installed cascades found in `haarDir`; false with *error on failure.
bool buildBundle(const std::string& haarDir, BundleOutput* out, std::string* error);

}  // namespace mvs::tools
