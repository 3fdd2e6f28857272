// The QR scanner: a full-screen camera screen that reads one QR code and hands its text,
// unchanged, to whoever opened it. It shows its own title and back button over the overlay
// and hides the navigation bar while it is up. Whatever comes first, a code or back, decides:
// the screen dismisses once and, after the dismissal, calls exactly one handler once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/MERQFlowEnd.h"
#include "platform/ui/repeating_timer.h"
#include "screens/base/MERQBaseViewController.h"
#include "screens/capture/MERQCaptureManager.h"
#include "screens/scanner/MERQQRCodeView.h"

namespace mvs {

class MERQQRScanViewController : public MERQBaseViewController, public MERQCaptureManagerDelegate {
 public:
  using Handler = std::function<void(const std::string&)>;
  static constexpr const char* kTitle = "扫一扫";
  static constexpr platform::Duration kLineInterval{20};
  static constexpr double kLineStep = 2;

  struct Layout {
    ui::Rect title;
    ui::Rect backButton;
    double titleFontSize = 0;
    MERQQRCodeView::Layout overlay;
  };
  static Layout layout(const platform::ScreenMetrics& screen);

  // Wraps a new scanner in the library's navigation controller and presents it as every flow
  // root goes up (full screen with the shared slide, over the controller on top 0.05 s later):
  // the entry the QR-code login calls. `onCode` gets
  // the text read, `onCancel` "" when the user leaves; one of them runs, once, after the
  // scanner is gone. The host is the core's unless given.
  static std::shared_ptr<MERQQRScanViewController> presentScanner(Handler onCode, Handler onCancel,
                                                                 ui::UiHost* host = nullptr);

  void setScanQRcodeHandler(Handler handler) { scanQRcodeHandler_ = std::move(handler); }
  void setScanQRCancelHandler(Handler handler) { scanQRCancelHandler_ = std::move(handler); }
  // From now on, a scanner the host takes away before it read a code or was left (its flow
  // dismissed by a log-out, its window closed) calls the cancel handler once, with "", on
  // `loop`. Called once the handlers are set.
  void cancelWhenLeft(platform::MainLoop& loop);

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  ~MERQQRScanViewController() override;

  void scanQRcodeResultWithMessage(const std::string& message) override;
  void back() override;
  // One tick of the scan line.
  void lineAnnimation();
  void configureSubviews();

  MERQQRCodeView* qrScanView() const { return qrScanView_.get(); }
  ui::Label* titleLabel() const { return titleLabel_.get(); }
  ui::Button* scanBackButton() const { return scanBackButton_.get(); }
  const std::shared_ptr<ui::RepeatingTimer>& timer() const { return timer_; }
  bool willUp() const { return willUp_; }
  const char* kind() const override { return "MERQQRScanViewController"; }

 private:
  // Starts the one dismissal; later results and backs are ignored.
  void leave(Handler handler, std::string text);
  platform::ScreenMetrics screen() const;

  Handler scanQRcodeHandler_;
  Handler scanQRCancelHandler_;
  std::shared_ptr<ui::RepeatingTimer> timer_;
  std::shared_ptr<MERQQRCodeView> qrScanView_;
  std::shared_ptr<ui::Label> titleLabel_;
  std::shared_ptr<ui::Button> scanBackButton_;
  bool willUp_ = false;
  bool leaving_ = false;
  std::shared_ptr<MERQFlowEnd> flowEnd_ = std::make_shared<MERQFlowEnd>();
};

}  // namespace mvs
