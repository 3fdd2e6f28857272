// The landmark networks: the feature network net1 (model 100) and its two heads, align (101,
// 82 landmarks in the 112 crop) and classify (102, face score), with their built-in data (the
// model key, the enciphered definitions and the model table, generated at build time from the
// texts in models/). The table also holds the eye-contour network's two chained halves, eye1
// (103) and eye2 (104), which EyeContour runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "face_analysis/mini_cnn.h"

namespace mvs {

class UFA {
 public:
  struct ModelEntry {
    int32_t id;
    const unsigned char* definition;
    int32_t definition_length;  // enciphered bytes of the definition array
    const char* weight_file;    // file name inside the model bundle
    int32_t payload_bytes;      // expected deciphered payload of the weight file
  };

  static const unsigned char model_key[16];
  static const unsigned char config_parameter_net1[2048];
  static const unsigned char config_parameter_align[2048];
  static const unsigned char config_parameter_classify[2048];
  static const unsigned char config_parameter_eye1[2048];
  static const unsigned char config_parameter_eye2[2048];
  // net1 (100), align (101), classify (102), then eye1 (103), eye2 (104).
  static const ModelEntry models[5];
  static constexpr int kLandmarkModels = 3;

  static constexpr int kInputSide = 112;

  // Prints "init lite failed" when the weights are not loaded; alignments then return 1003.
  explicit UFA(const unsigned char key[16]);
  ~UFA();
  UFA(const UFA&) = delete;
  UFA& operator=(const UFA&) = delete;

  int32_t InitLite(const unsigned char key[16]);
  // Loads the three landmark weight files directory + name (plain concatenation) once per process.
  static int32_t Init(const std::string& directory, const unsigned char key[16]);
  static void Mat2Data(const cv::Mat& matrix, std::vector<float>& values);
  // The network input of a gray crop: scaled to 112 x 112, (p - 128) / 128.
  static cv::Mat InputOf(const cv::Mat& crop);

  // Landmarks (in image coordinates) and class scores of the face in `rect` of a gray image,
  // which must lie inside it and be non-empty. -1 also for non-finite network output.
  int32_t DetectAllFast(const cv::Mat& image, const cv::Rect& rect, std::vector<cv::Point2f>& points,
                        std::vector<float>& cls);
  int32_t TrackWithCls(const cv::Mat& image, const cv::Rect& rect, std::vector<cv::Point2f>& points,
                       std::vector<float>& cls);

  MiniCNN* net1 = nullptr;
  MiniCNN* align = nullptr;
  MiniCNN* classify = nullptr;
};

}  // namespace mvs
