/*
 * Plays the OCR engine and the detectors from what a test set up. The factory, the readiness
 * query, the image hand-over and the recognition each append a Call with the calling thread under
 * one mutex, and the recognition reads the image handed over last. The face detector notes the
 * picture's size before it takes the next queued answer. The two free functions build features in
 * bottom-left coordinates.
 */
#include "testsupport/idcard/scripted_id_card.h"

namespace mvs::test {

ScriptedIdCardEngine::ScriptedIdCardEngine(std::function<std::string(const platform::Image&)> read)
    : read_(std::move(read)) {}

// The engine must already be owned by a shared_ptr, or shared_from_this() throws. The returned
// function keeps it alive.
YMIDCardEngineFactory ScriptedIdCardEngine::factory() {
  auto self = shared_from_this();
  return [self](long language, long index) -> std::shared_ptr<YMIDCardEngine> {
    std::lock_guard lock(self->mutex_);
    Call c{"create", std::this_thread::get_id()};
    c.language = language;
    c.index = index;
    self->calls_.push_back(c);
    return self;
  };
}

void ScriptedIdCardEngine::setReady(bool ready) {
  std::lock_guard lock(mutex_);
  ready_ = ready;
}

void ScriptedIdCardEngine::setRawResult(std::map<int, std::string> raw) {
  std::lock_guard lock(mutex_);
  raw_ = std::move(raw);
}

std::vector<ScriptedIdCardEngine::Call> ScriptedIdCardEngine::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> ScriptedIdCardEngine::callNames() const {
  std::vector<std::string> names;
  for (const Call& c : calls())
    if (c.what != "create") names.push_back(c.what);
  return names;
}

bool ScriptedIdCardEngine::initSuccess() {
  std::lock_guard lock(mutex_);
  calls_.push_back({"initSuccess", std::this_thread::get_id()});
  return ready_;
}

bool ScriptedIdCardEngine::allocBImage(const platform::Image& image) {
  std::lock_guard lock(mutex_);
  Call c{"allocBImage", std::this_thread::get_id()};
  c.width = image.width();
  c.height = image.height();
  c.scale = image.scale();
  c.orientation = image.orientation();
  calls_.push_back(c);
  last_ = image;
  return true;
}

std::map<int, std::string> ScriptedIdCardEngine::doBCRJSON() {
  std::unique_lock lock(mutex_);
  calls_.push_back({"doBCRJSON", std::this_thread::get_id()});
  if (raw_) return *raw_;
  // Reader and image are copied and the lock let go first, so a reader that calls back into this
  // engine does not deadlock on the mutex.
  auto read = read_;
  platform::Image image = last_;
  lock.unlock();
  return {{1, read ? read(image) : std::string()}};
}

std::vector<platform::FaceFeature> ScriptedFaceDetector::features(const platform::Image& image) {
  {
    std::lock_guard lock(mutex_);
    lastSize_ = {double(image.width()), double(image.height())};
  }
  return answers_.next();
}

platform::Size ScriptedFaceDetector::lastSize() const {
  std::lock_guard lock(mutex_);
  return lastSize_;
}

platform::FaceFeature faceAtTopLeft(double x, double y, double w, double h, float angle,
                                    double height) {
  platform::FaceFeature f;
  // The top-left y becomes a bottom-left one: y 100 and h 50 in a picture 504 high give 504 - 100
  // - 50 = 354.
  f.bounds = {x, height - y - h, w, h};
  f.hasFaceAngle = true;
  f.faceAngle = angle;
  return f;
}

platform::TextFeature textLine(double tlx, double tly, double blx, double bly, double width) {
  platform::TextFeature t;
  t.topLeft = {tlx, tly};
  t.bottomLeft = {blx, bly};
  t.topRight = {tlx + width, tly};
  t.bottomRight = {blx + width, bly};
  t.bounds = {blx, bly, width, tly - bly};
  return t;
}

}  // namespace mvs::test
