// Scripted stand-ins for the ID-card camera's tests: an OCR engine that answers from a
// function and records every call with its thread, and face and text detectors that return
// what the test queued.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "idcard_camera/ym_id_card_engine.h"
#include "platform/detectors/detectors.h"

namespace mvs::test {

class ScriptedIdCardEngine : public YMIDCardEngine,
                             public std::enable_shared_from_this<ScriptedIdCardEngine> {
 public:
  struct Call {
    std::string what;  // "create", "initSuccess", "allocBImage", "doBCRJSON"
    std::thread::id thread;
    long language = 0, index = 0;  // create
    int width = 0, height = 0;     // allocBImage
    double scale = 0;
    platform::ImageOrientation orientation = platform::ImageOrientation::Up;
  };

  // `read` turns the image last handed over into the result text under key 1.
  explicit ScriptedIdCardEngine(std::function<std::string(const platform::Image&)> read = {});

  // A factory that records its arguments and yields this engine.
  YMIDCardEngineFactory factory();

  void setReady(bool ready);
  // Answer doBCRJSON with this map instead (for a result without key 1).
  void setRawResult(std::map<int, std::string> raw);
  std::vector<Call> calls() const;
  // The names of the calls in order, without "create".
  std::vector<std::string> callNames() const;

  bool initSuccess() override;
  bool allocBImage(const platform::Image& image) override;
  std::map<int, std::string> doBCRJSON() override;

 private:
  mutable std::mutex mutex_;
  std::function<std::string(const platform::Image&)> read_;
  std::optional<std::map<int, std::string>> raw_;
  bool ready_ = true;
  platform::Image last_;
  std::vector<Call> calls_;
};

// Answers queued by a test: each call takes the next one and repeats the last until more are
// pushed.
template <typename T>
class ScriptedAnswers {
 public:
  void push(std::vector<T> answer) {
    std::lock_guard lock(mutex_);
    if (served_) queue_.clear();
    served_ = false;
    queue_.push_back(std::move(answer));
  }
  std::vector<T> next() {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (queue_.empty()) return {};
    auto out = queue_.front();
    if (queue_.size() > 1)
      queue_.pop_front();
    else
      served_ = true;
    return out;
  }
  int callCount() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<T>> queue_;
  bool served_ = false;  // the last queued answer has been given at least once
  int calls_ = 0;
};

class ScriptedFaceDetector : public platform::FaceDetector {
 public:
  void push(std::vector<platform::FaceFeature> faces) { answers_.push(std::move(faces)); }
  std::vector<platform::FaceFeature> features(const platform::Image& image) override;
  int callCount() const { return answers_.callCount(); }
  platform::Size lastSize() const;

 private:
  ScriptedAnswers<platform::FaceFeature> answers_;
  mutable std::mutex mutex_;
  platform::Size lastSize_;
};

class ScriptedTextDetector : public platform::TextDetector {
 public:
  void push(std::vector<platform::TextFeature> lines) { answers_.push(std::move(lines)); }
  std::vector<platform::TextFeature> features(const platform::Image&) override {
    return answers_.next();
  }
  int callCount() const { return answers_.callCount(); }

 private:
  ScriptedAnswers<platform::TextFeature> answers_;
};

// A face as the detector reports it, from top-left bounds over a picture `height` high.
platform::FaceFeature faceAtTopLeft(double x, double y, double w, double h, float angle,
                                    double height = 504);
// A text line from its top-left and bottom-left corners (bottom-left origin) and its width.
platform::TextFeature textLine(double tlx, double tly, double blx, double bly, double width = 200);

}  // namespace mvs::test
