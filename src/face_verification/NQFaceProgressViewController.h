// The screen shown while the recording is uploaded for comparison: the upload picture, "身份验证中..."
// and a bar driven by a simulated progress. Appearing starts the bar, which tells the verify
// screen to upload; the verify screen leaves a completion and finishes the bar when the answer
// is in, and the completion runs once the bar is full. The back item asks before giving up.
#pragma once

#include <functional>
#include <memory>

#include "face_verification/NQFaceBasicController.h"
#include "face_verification/NQFaceCustomAlertView.h"
#include "face_verification/NQFaceFakeProgress.h"
#include "face_verification/NQFaceProgressOptionProtocol.h"
#include "face_verification/NQFaceUploadView.h"
#include "platform/ui/controls.h"

namespace mvs {

// Frames of the progress screen, in its view's points.
struct NQFaceProgressLayout {
  float scale = 1.0f;
  ui::Rect picture;
  ui::Rect title;
  ui::Rect progressBar;
  ui::Font titleFont;
};

class NQFaceProgressViewController : public NQFaceBaseViewController,
                                     public NQFaceFakeProgressDelegate,
                                     public NQFaceCustomAlertViewDelegate {
 public:
  static constexpr const char* kTitleText = "身份验证中...";

  explicit NQFaceProgressViewController(std::weak_ptr<NQFaceProgressOptionProtocol> delegate);
  ~NQFaceProgressViewController() override;

  std::weak_ptr<NQFaceProgressOptionProtocol> delegate;

  // Runs once, when the bar reaches 100 %.
  void setFinishedBlock(std::function<void()> finishedBlock) { finishedBlock_ = std::move(finishedBlock); }
  // The answer is in: the bar runs to 100 %.
  void setFakeprogressToFinished();
  // The back item: asks whether to give up, unless it is asking already.
  void cancelFaceVerify();

  // Scale of the screen's sizes: longer side / 568 on a 320-wide screen, / 667 from 375 up, else 1.
  static float scaleFactor(ui::Size screen);
  // The frames for a view of `viewSize` on `screen`, with the upload picture of `pictureSize`.
  static NQFaceProgressLayout layout(ui::Size screen, ui::Size viewSize, ui::Size pictureSize);

  const std::shared_ptr<NQFaceUploadView>& topImageView() const { return topImageView_; }
  const std::shared_ptr<ui::Label>& titleLabel() const { return titleLabel_; }
  const std::shared_ptr<ui::ProgressView>& progressView() const { return progressView_; }
  const std::shared_ptr<NQFaceCustomAlertView>& alertView() const { return alertView_; }
  NQFaceFakeProgress* fakeProgress() const { return fakeProgress_.get(); }

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

  void fakeProgressStart() override;
  void fakeProgressRunning(float progress) override;
  void fakeProgressFinish() override;
  void customDialogButtonTouchUpInside(NQFaceCustomAlertView& alertView, long buttonIndex) override;
  const char* kind() const override { return "NQFaceProgressViewController"; }

 private:
  void closeAlert();
  std::function<void()> finishedBlock_;
  std::shared_ptr<NQFaceUploadView> topImageView_;
  std::shared_ptr<ui::Label> titleLabel_;
  std::shared_ptr<ui::ProgressView> progressView_;
  std::shared_ptr<NQFaceCustomAlertView> alertView_;
  std::unique_ptr<NQFaceFakeProgress> fakeProgress_;
};

}  // namespace mvs
