// A verify screen for tests and the screen renderer: its hooks only count, and it ends with
// whatever result record it is given.
#pragma once

#include <fstream>
#include <string>

#include "face_verification/NQFaceBasicController.h"
#include "face_verification/NQMiddleFaceVerifyViewController.h"

namespace mvs::test {

// A verify screen whose hooks only count, and which ends with the record a test gives.
class ScriptedVerifyScreen : public NQFaceBasicController {
 public:
  using NQFaceBasicController::NQFaceBasicController;
  long type = 0;
  std::string activeType, lips;
  int setupCalls = 0, backTaps = 0, backgrounds = 0, alertTaps = 0;

  void finishWith(const NQFaceDataResultModel& result) {
    resultDataModel = result;
    nqFaceVerifyViewControllerNeedToDismiss();
  }
  void enterPreFaceVerifyView() override {}
  void setupBaseStateMachine() override {
    ++setupCalls;
    stateManager = NQFaceMiddleStateManager::create("NQFaceMiddleStateMachine");
  }
  void leftBarButtonItemDidClick() override { ++backTaps; }
  void applicationDidEnterBackground() override { ++backgrounds; }
  void customDialogButtonTouchUpInside(NQFaceCustomAlertView& alert, long) override {
    ++alertTaps;
    alert.close();
  }
  void progressViewUserChooseCancel(ui::ViewController&) override {}
  void progressViewControllerDidStartProgress(ui::ViewController&) override {}
};

// The action screen's camera and recorder doing nothing: frames are handed to the screen by
// whoever uses it.
struct NoMiddleCamera : NQFaceMiddleCapture {
  void startRunning() override {}
  void stopRunning() override {}
  void startRecording() override {}
  void stopRecording() override {}
  bool isRecording() const override { return false; }
  std::string recordingURL() const override { return {}; }
};

// The action screen's camera and recorder as the capture service would report their starts and
// stops; a stop writes a recording of the size the test sets.
struct ScriptedMiddleCamera : NQFaceMiddleCapture {
  std::weak_ptr<NQMiddleFaceVerifyViewController> screen;
  platform::MainLoop* loop = nullptr;
  std::string path;
  uintmax_t bytes = 0;
  bool recording = false, running = false, answer = true;
  void startRunning() override { running = true; }
  void stopRunning() override {
    running = false;
    stopRecording();
  }
  void startRecording() override {
    recording = true;
    if (!answer) return;
    auto w = screen;
    loop->post([w] {
      if (auto s = w.lock()) s->recordingDidStart();
    });
  }
  void stopRecording() override {
    if (!recording) return;
    recording = false;
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'v');
    auto w = screen;
    loop->post([w] {
      if (auto s = w.lock()) s->recordingDidStop();
    });
  }
  bool isRecording() const override { return recording; }
  std::string recordingURL() const override { return path; }
};

}  // namespace mvs::test
