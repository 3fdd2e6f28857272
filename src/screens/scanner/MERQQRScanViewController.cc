/*
 * Runs one QR scan as a presented flow and reports either the code or a cancel. The camera is
 * attached to the shared capture manager when the screen has appeared and released when it is
 * about to disappear, while a repeating timer moves the scan line. A scanned code and the back
 * button both go through leave, which dismisses the flow and calls the matching handler from the
 * dismissal's callback. The handlers must be in place before cancelWhenLeft, which copies the
 * cancel handler.
 */
#include "screens/scanner/MERQQRScanViewController.h"

#include "core/CoreEnvironment.h"
#include "core/MERQSignManager.h"
#include "core/UserUtils.h"
#include "platform/ui/ui_host.h"
#include "screens/MERQScreens.h"
#include "screens/base/colors.h"

namespace mvs {

MERQQRScanViewController::Layout MERQQRScanViewController::layout(const platform::ScreenMetrics& screen) {
  Layout l;
  const double bar = statusBarHeight(screen);
  l.title = {(screen.width - 100) / 2, bar, 100, 44};
  l.titleFontSize = adjustFont(screen, 16);
  // Centres the button on the 44-point title row: a 20-point button under a 20-point status bar
  // sits at y 32, its middle at 42.
  l.backButton = {15, bar + 22 - kBackButtonSize / 2, kBackButtonSize, kBackButtonSize};
  l.overlay = MERQQRCodeView::layout(screen);
  return l;
}

std::shared_ptr<MERQQRScanViewController> MERQQRScanViewController::presentScanner(Handler onCode, Handler onCancel,
                                                                                   ui::UiHost* host) {
  auto scanner = std::make_shared<MERQQRScanViewController>();
  scanner->setScanQRcodeHandler(std::move(onCode));
  scanner->setScanQRCancelHandler(std::move(onCancel));
  // Comes after the cancel handler is set, because the flow end captures a copy of it; called
  // earlier, it would hold an empty one.
  scanner->cancelWhenLeft(host ? host->loop() : *CoreEnvironment::shared().resolvedMainLoop());
  MERQScreens(host).presentFlowRoot(scanner);
  return scanner;
}

void MERQQRScanViewController::cancelWhenLeft(platform::MainLoop& loop) {
  flowEnd_ = std::make_shared<MERQFlowEnd>(loop, [cancel = scanQRCancelHandler_] {
    if (cancel) cancel("");
  });
}

MERQQRScanViewController::~MERQQRScanViewController() {
  // Covers a screen destroyed without viewWillDisappear; otherwise this is a repeated invalidate.
  if (timer_) timer_->invalidate();
}

platform::ScreenMetrics MERQQRScanViewController::screen() const {
  if (auto* h = host()) return h->mainScreen();
  return CoreEnvironment::shared().resolvedScreen();
}

void MERQQRScanViewController::viewDidLoad() {
  MERQBaseViewController::viewDidLoad();
  configureSubviews();
  auto loop = host() ? host()->loop().link() : CoreEnvironment::shared().resolvedMainLoop().link();
  timer_ = ui::RepeatingTimer::schedule<MERQQRScanViewController>(
      loop, kLineInterval, std::static_pointer_cast<MERQQRScanViewController>(shared_from_this()),
      [](MERQQRScanViewController& self) { self.lineAnnimation(); });
}

void MERQQRScanViewController::configureSubviews() {
  Layout l = layout(screen());
  titleLabel_ = std::make_shared<ui::Label>(l.title);
  titleLabel_->id = "qr.title";
  titleLabel_->text = kTitle;
  titleLabel_->font = ui::Font::system(l.titleFontSize);
  titleLabel_->alignment = ui::TextAlignment::Center;
  titleLabel_->textColor = toUiColor(MERQSignManager::shareInstance().naviTitleColor());
  view().addSubview(titleLabel_);

  qrScanView_ = std::make_shared<MERQQRCodeView>(screen());
  qrScanView_->setFrame(view().bounds());
  qrScanView_->layoutSubviews();
  // Added before the back button, so the button lies above the dimmed masks.
  view().addSubview(qrScanView_);

  scanBackButton_ = std::make_shared<ui::Button>(l.backButton);
  scanBackButton_->id = "qr.back";
  scanBackButton_->setImage(imagesNamedFromCustomBundle(kBackImageName));
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  // The controller holds the button, so a strong capture would form a cycle and neither would be
  // freed.
  scanBackButton_->addAction(ui::ControlEvent::TouchUpInside, [weak] {
    if (auto self = std::static_pointer_cast<MERQQRScanViewController>(weak.lock())) self->back();
  });
  view().addSubview(scanBackButton_);
}

void MERQQRScanViewController::viewWillAppear(bool animated) {
  MERQBaseViewController::viewWillAppear(animated);
  if (auto* nav = navigationController()) nav->setNavigationBarHidden(true);
  // The view covers the screen once the bar is gone.
  if (qrScanView_) {
    qrScanView_->setFrame(view().bounds());
    qrScanView_->layoutSubviews();
  }
}

void MERQQRScanViewController::viewDidAppear(bool animated) {
  MERQBaseViewController::viewDidAppear(animated);
  auto& manager = MERQCaptureManager::shareInstance();
  // The delegate is set before the camera is configured, so a result has somewhere to go from the
  // start.
  manager.setCaptureDelegate(std::static_pointer_cast<MERQQRScanViewController>(shared_from_this()));
  manager.configurQRcodeCameraInView(view(), qrScanView_->scanRect());
}

void MERQQRScanViewController::viewWillDisappear(bool animated) {
  MERQBaseViewController::viewWillDisappear(animated);
  if (auto* nav = navigationController()) nav->setNavigationBarHidden(false);
  auto& manager = MERQCaptureManager::shareInstance();
  manager.cameraStopRunning();
  // The manager is shared and outlives this screen, so the delegate is withdrawn once the camera
  // has been told to stop.
  manager.setCaptureDelegate({});
  if (timer_) timer_->invalidate();
}

void MERQQRScanViewController::lineAnnimation() {
  if (!qrScanView_) return;
  ui::View& line = *qrScanView_->lineView;
  const ui::Rect& window = qrScanView_->scanRect();
  const double y = line.frame().y;
  // The direction flips only at the edges and is kept in between. With the window at y 156.5, a
  // side of 225 and a step of 2, the line goes down to 382.5, past the edge at 381.5, and the next
  // tick turns it back to 380.5. The overshoot stays below one step.
  if (window.y >= y) willUp_ = false;
  if (y >= window.y + qrScanView_->windowSide()) willUp_ = true;
  const double next = willUp_ ? y - kLineStep : y + kLineStep;
  line.setFrame({line.frame().x, next, qrScanView_->windowSide(), 1});
}

void MERQQRScanViewController::scanQRcodeResultWithMessage(const std::string& message) {
  leave(scanQRcodeHandler_, message);
}

void MERQQRScanViewController::back() { leave(scanQRCancelHandler_, ""); }

void MERQQRScanViewController::leave(Handler handler, std::string text) {
  // A code and back can land in one loop turn: the first decides, once.
  if (leaving_) return;
  leaving_ = true;
  // Dismissing the navigation controller closes the whole flow; without one the screen dismisses
  // itself.
  ui::ViewController* flow = navigationController();
  if (!flow) flow = this;
  // The callback owns the handler, the text and a share of the flow end, so it does not need this
  // controller to be alive. The handler is called only if end() returns true, which keeps this
  // route and the flow end's own cancel from both reporting.
  flow->dismiss(true, [handler = std::move(handler), text = std::move(text), end = flowEnd_] {
    if (end->end() && handler) handler(text);
  });
}

}  // namespace mvs
