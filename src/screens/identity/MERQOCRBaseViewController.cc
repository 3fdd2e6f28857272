/*
 * Lays out two card tiles and a next button, takes a photo for the tapped side and hands it to the
 * identifierType hook as Base64. Which camera opens depends on the system version, but both routes
 * show the photo in the tile before sending it. Replies set a success flag for their side, and
 * next calls the complete hook only when both photos are there and both flags are set. Leaving
 * sets flowLeft_ before the dismissal begins; recognition replies check it and then change nothing
 * but the HUD. createSubviews must have run before a tile is used.
 */
#include "screens/identity/MERQOCRBaseViewController.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/CoreEnvironment.h"
#include "core/MERQCommonFunction.h"
#include "core/MERQSignManager.h"
#include "core/UserUtils.h"
#include "platform/base64.h"
#include "platform/capture/capture_device.h"
#include "platform/ui/alert.h"
#include "platform/ui/ui_host.h"
#include "screens/base/colors.h"
#include "screens/identity/IdentityPorts.h"
#include "screens/identity/MERQFaceLiveManager.h"
#include "service/MERQNetworkManager.h"

namespace mvs {

namespace {

constexpr uint32_t kPhotoBorder = 0xC2C5C8;

ui::Color theme() { return toUiColor(MERQSignManager::shareInstance().themeColor()); }

}  // namespace

// ---- tile ------------------------------------------------------------------------------------

MERQIDFaceButton::Layout MERQIDFaceButton::layout(const platform::ScreenMetrics& screen, ui::Size size,
                                                   ui::Size addImageSize) {
  Layout l;
  const ui::Rect all{0, 0, size.width, size.height};
  l.tipsImage = l.idPhoto = l.maskImage = all;
  // Room for one line of text, rounded up to a whole point: a font size of 16 gives 22.4, so 23.
  const double labelHeight = std::ceil(adjustFont(screen, 15) * 1.4);
  l.tipsLabel = {0, size.height - suitH(screen, 40) - labelHeight, size.width, labelHeight};
  l.addImage = {(size.width - addImageSize.width) / 2, suitH(screen, 43), addImageSize.width, addImageSize.height};
  // The icon straddles the photo's lower edge by a fixed 16 points.
  l.successImage = {suitW(screen, 277), size.height - 16, suitW(screen, 32), suitH(screen, 32)};
  return l;
}

MERQIDFaceButton::MERQIDFaceButton(const platform::ScreenMetrics& screen, ui::Rect frame)
    : ui::Button(frame), screen_(screen) {
  tipsImage = std::make_shared<ui::ImageView>();
  tipsLabel = std::make_shared<ui::Label>();
  tipsLabel->font = ui::Font::system(adjustFont(screen, 15));
  tipsLabel->textColor = theme();
  tipsLabel->alignment = ui::TextAlignment::Center;
  addImage = std::make_shared<ui::ImageView>(ui::Rect{}, MERQBaseViewController::imagesNamedFromCustomBundle("Camera.png"));
  idPhoto = std::make_shared<ui::ImageView>();
  idPhoto->hidden = true;
  idPhoto->contentMode = ui::ContentMode::ScaleToFill;
  idPhoto->cornerRadius = 8;
  idPhoto->clipsToBounds = true;
  idPhoto->borderWidth = 0.5;
  idPhoto->borderColor = ui::Color::rgb(kPhotoBorder);
  successImage = std::make_shared<ui::ImageView>(
      ui::Rect{}, MERQBaseViewController::imagesNamedFromCustomBundle(MERQOCRBaseViewController::kSuccessIcon));
  successImage->hidden = true;
  maskImage = std::make_shared<ui::ImageView>();
  maskImage->hidden = true;
  // Added from back to front: the photo comes after the sample, tip and camera picture it covers,
  // and the outcome icon after the photo.
  for (auto v : std::initializer_list<std::shared_ptr<ui::View>>{tipsImage, tipsLabel, addImage, idPhoto, successImage,
                                                                 maskImage})
    addSubview(v);
  relayout();
}

// Has to be called again after the tile's frame changes, since the subviews' frames are computed
// from its size. The camera picture keeps its own size, or gets an empty frame if it could not be
// loaded.
void MERQIDFaceButton::relayout() {
  ui::Size add{0, 0};
  if (addImage->image) add = {addImage->image->pointWidth(), addImage->image->pointHeight()};
  auto l = layout(screen_, frame().size(), add);
  tipsImage->setFrame(l.tipsImage);
  tipsLabel->setFrame(l.tipsLabel);
  addImage->setFrame(l.addImage);
  idPhoto->setFrame(l.idPhoto);
  successImage->setFrame(l.successImage);
  maskImage->setFrame(l.maskImage);
}

// ---- screen ----------------------------------------------------------------------------------

MERQOCRBaseViewController::Layout MERQOCRBaseViewController::layout(const platform::ScreenMetrics& screen) {
  Layout l;
  // The content lies under the status bar and an opaque navigation bar.
  const double viewHeight = screen.height - screen.statusBarHeight - ui::NavigationBar::kHeight;
  // The height comes from the scaled width, not from suitH, so a tile keeps its 315 to 200 shape
  // on every screen: a width of 630 gives a height of 400.
  const double w = suitW(screen, 315), h = suitW(screen, 315) * 200 / 315;
  l.idFaceBtn = {(screen.width - w) / 2, suitH(screen, 30), w, h};
  l.idBackBtn = {(screen.width - w) / 2, l.idFaceBtn.maxY() + suitH(screen, 30), w, h};
  const double bw = suitW(screen, 339), bh = suitH(screen, 44);
  // Placed from the bottom up: 20 points above the safe area, whatever room the tiles leave.
  l.nextBtn = {(screen.width - bw) / 2, viewHeight - (iPhoneXSafeAreaHeight(screen) + 20) - bh, bw, bh};
  return l;
}

platform::LoopRef MERQOCRBaseViewController::loop() {
  return host() ? platform::LoopRef(host()->loop()) : CoreEnvironment::shared().resolvedMainLoop();
}

platform::ScreenMetrics MERQOCRBaseViewController::screen() {
  return host() ? host()->mainScreen() : CoreEnvironment::shared().resolvedScreen();
}

// The lock holds the screen for as long as the work runs, so the work cannot lose it halfway; if
// the screen is already gone, nothing runs.
std::function<void()> MERQOCRBaseViewController::guarded(std::function<void(MERQOCRBaseViewController&)> work) {
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  return [weak, work = std::move(work)] {
    if (auto self = std::static_pointer_cast<MERQOCRBaseViewController>(weak.lock())) work(*self);
  };
}

void MERQOCRBaseViewController::viewDidLoad() {
  MERQBaseViewController::viewDidLoad();
  title = kTitle;
  createSubviews();
}

void MERQOCRBaseViewController::createSubviews() {
  const auto s = screen();
  const auto l = layout(s);
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  auto makeTile = [&](bool isFace) {
    auto b = std::make_shared<MERQIDFaceButton>(s, isFace ? l.idFaceBtn : l.idBackBtn);
    b->id = isFace ? "ocr.face" : "ocr.back";
    b->tipsLabel->text = isFace ? kFaceTip : kBackTip;
    b->tipsImage->image = imagesNamedFromCustomBundle(isFace ? kFaceSample : kBackSample);
    // openCamera tells the sides apart by this tag alone.
    b->tag = isFace ? kFaceTag : kBackTag;
    // The action belongs to the tile itself, so the raw pointer is valid when it fires; a shared
    // pointer would make the tile keep itself alive.
    MERQIDFaceButton* raw = b.get();
    b->addAction(ui::ControlEvent::TouchUpInside, [weak, raw] {
      if (auto self = std::static_pointer_cast<MERQOCRBaseViewController>(weak.lock())) self->openCamera(*raw);
    });
    view().addSubview(b);
    return b;
  };
  idFaceBtn = makeTile(true);
  idBackBtn = makeTile(false);
  nextBtn = std::make_shared<ui::Button>(l.nextBtn);
  nextBtn->id = "ocr.next";
  nextBtn->setTitle(kNextTitle);
  nextBtn->font = ui::Font::system(adjustFont(s, 15));
  nextBtn->setTitleColor(theme());
  nextBtn->backgroundColor = ui::Color::white();
  nextBtn->borderWidth = 0.5;
  nextBtn->borderColor = theme();
  nextBtn->clipsToBounds = true;
  nextBtn->addAction(ui::ControlEvent::TouchUpInside, [weak] {
    if (auto self = std::static_pointer_cast<MERQOCRBaseViewController>(weak.lock())) self->nextAction();
  });
  view().addSubview(nextBtn);
}

void MERQOCRBaseViewController::openCamera(const ui::Button& sender) {
  const bool isFace = sender.tag == kFaceTag;
  const std::string version = host() ? host()->systemVersion : std::string("11.0");
  // strtod stops at the second dot, so "9.3.5" reads as 9.3 and takes the library, while "8.4.1"
  // reads as 8.4 and goes on to the built-in camera. Without a host, the assumed 11.0 takes the
  // library.
  if (std::strtod(version.c_str(), nullptr) >= kLibraryCameraVersion) return openCameraSDKwithIsFace(isFace);
  auto status = platform::captureSystem().authorizationStatus(platform::MediaType::Video);
  // Only a refusal stops here. A permission not yet decided goes on to the camera screen.
  if (status == platform::AuthorizationStatus::Restricted || status == platform::AuthorizationStatus::Denied)
    return alertView(kCameraRefused);
  auto camera = std::make_shared<MERQCameraViewController>();
  // shared_from_this gives a pointer to the view controller base, which is unrelated to the
  // delegate interface, so the cast goes down to this class first and then up to the delegate.
  camera->delegate = std::static_pointer_cast<MERQCameraViewControllerDelegate>(
      std::static_pointer_cast<MERQOCRBaseViewController>(shared_from_this()));
  camera->isFace = isFace;
  // The camera is pushed, so without a navigation controller nothing opens.
  if (auto* nav = navigationController()) nav->pushViewController(camera, true);
}

void MERQOCRBaseViewController::openCameraSDKwithIsFace(bool isFace) {
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  // The callback does nothing without a picture, leaving the tile and its flags as they were. The
  // picture is sent at the size it came in, unlike the built-in camera's, which is shrunk twice.
  idCardCameraPort()->openIdCardCamera(
      shared_from_this(), isFace, [weak, isFace](std::shared_ptr<const platform::Image> image) {
        auto self = std::static_pointer_cast<MERQOCRBaseViewController>(weak.lock());
        if (!self || !image) return;
        // The side the camera was opened for, whatever it says it saw.
        self->showPhoto(isFace, *image);
        self->identifierType(isFace ? 0 : 1, jpegBase64(*image));
      });
}

void MERQOCRBaseViewController::showPhoto(bool isFace, const platform::Image& image) {
  // The tile comes from createSubviews, so the view must have loaded. Unhiding the photo is also
  // what tells nextAction that this side has one.
  auto& t = tile(isFace);
  t.idPhoto->image = ui::makeImage(image);
  t.idPhoto->hidden = false;
  t.maskImage->hidden = false;
}

// Called by the built-in camera, whose last argument is ignored. The photo is first shrunk towards
// kBuiltInPhotoLimit for the tile, then redrawn smaller for sending: 1200 × 750 points goes out as
// 800 × 500. If the redraw fails, the picture in the tile is sent instead.
void MERQOCRBaseViewController::getIDPhotoWithPhoto(const platform::Image& photo, bool isFace, bool) {
  showPhoto(isFace, compressImageSize(photo, kBuiltInPhotoLimit));
  ui::ImagePtr shown = tile(isFace).idPhoto->image;
  if (!shown) return;
  // Both sides from the picture's own size, so the emblem stays readable; never below 1 × 1.
  auto redrawn = MERQCommonFunction::compressImage(*shown, std::max(1.0, shown->pointWidth() / 1.5),
                                                   std::max(1.0, shown->pointHeight() / 1.5));
  identifierType(isFace ? 0 : 1, jpegBase64(redrawn ? *redrawn : *shown));
}

std::string MERQOCRBaseViewController::jpegBase64(const platform::Image& image) {
  return platform::base64Encode(image.jpegData(1.0));
}

// The byte count roughly follows the area, so each side is scaled by the square root of the ratio.
// With a limit of 600000, a JPEG of 2400000 bytes gives 0.25 and a root of 0.5, so 4000 × 3000
// becomes 2000 × 1500. The result is measured again, as one pass may not be enough. It can still
// exceed the limit if the length stops changing or a redraw fails.
platform::Image MERQOCRBaseViewController::compressImageSize(const platform::Image& image, size_t limit) {
  platform::Image current = image;
  size_t length = current.jpegData(1.0).size();
  // No JPEG has length 0, so the first pass is never taken for one that changed nothing.
  size_t previous = 0;
  while (length > limit && length != previous) {
    previous = length;
    const double ratio = static_cast<double>(limit) / static_cast<double>(length);
    const float root = std::sqrt(static_cast<float>(ratio));
    // Kept at one pixel or more, as truncation could otherwise bring a very thin picture to 0.
    const auto w = std::max(1u, static_cast<unsigned>(static_cast<float>(current.width()) * root));
    const auto h = std::max(1u, static_cast<unsigned>(static_cast<float>(current.height()) * root));
    auto next = MERQCommonFunction::compressImage(current, w, h);
    if (!next) break;
    current = std::move(*next);
    length = current.jpegData(1.0).size();
  }
  return current;
}

// Does nothing here: a concrete screen overrides it to send the side, and without that neither
// success flag is set.
void MERQOCRBaseViewController::identifierType(long, const std::string&) {}

void MERQOCRBaseViewController::complete() {}

// Goes through the portrait side completely before the emblem side and stops at the first thing
// missing, so the user gets one alert at a time. A hidden photo view means that no photo was
// taken.
void MERQOCRBaseViewController::nextAction() {
  if (idFaceBtn->idPhoto->hidden) return alertView(kNoFacePhoto);
  if (!isFacePhotoSuccess) return alertView(kFaceNotRecognised);
  if (idBackBtn->idPhoto->hidden) return alertView(kNoBackPhoto);
  if (!isBackPhotoSuccess) return alertView(kBackNotRecognised);
  complete();
}

void MERQOCRBaseViewController::back() {
  // A second tap during the dismissal, or one after the flow has ended, must not start another
  // dismissal.
  if (flowLeft_) return;
  leaveFlow([failure = authFailureBlock] { MERQErrorTable::kCancelled.report(failure); });
}

// Replaces the end object, so call it before flowEnd is shared with another screen, or the two
// would hold different ends. The failure block is copied now; one set later would not be called by
// this end.
void MERQOCRBaseViewController::cancelWhenLeft(platform::MainLoop& loop) {
  flowEnd = std::make_shared<MERQFlowEnd>(loop, [failure = authFailureBlock] {
    MERQErrorTable::kCancelled.report(failure);
  });
}

// The flag goes up before the dismissal, so replies during the slide are already ignored. The end
// object is captured by itself, since the screen may be gone when the dismissal completes; `done`
// is dropped if end() returns false.
void MERQOCRBaseViewController::leaveFlow(std::function<void()> done) {
  flowLeft_ = true;
  dismissFlow([end = flowEnd, done = std::move(done)] {
    if (end->end() && done) done();
  });
}

void MERQOCRBaseViewController::dismissFlow(std::function<void()> done) {
  ui::ViewController* flow = navigationController();
  if (!flow) flow = this;
  // A fast reply can end the flow while the card camera still slides away over it: a dismissal
  // then would take the camera a second time and leave the flow up, so it waits for the slide.
  if (ui::ViewController* above = flow->presentedViewController(); above && above->isBeingDismissed()) {
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    // Tries again every 50 ms until the camera is gone. The callback is handed on to each new try;
    // if the screen is destroyed while waiting, the retries stop and the callback is not run.
    loop()->postAfter(kLeaveRetry, [weak, done = std::move(done)]() mutable {
      if (auto self = std::static_pointer_cast<MERQOCRBaseViewController>(weak.lock()))
        self->dismissFlow(std::move(done));
    });
    return;
  }
  flow->dismiss(true, std::move(done));
}

void MERQOCRBaseViewController::alertView(const std::string& message) { scheduleAlert(*this, *loop(), message); }

// Static, so that the confirmation screen can use it as well. The message is copied for the delay,
// and if the screen goes away before the time is up, no alert appears.
void MERQOCRBaseViewController::scheduleAlert(ui::ViewController& screen, platform::MainLoop& loop,
                                              const std::string& message) {
  std::weak_ptr<ui::ViewController> weak = screen.weak_from_this();
  loop.postAfter(kAlertDelay, [weak, message] {
    auto self = weak.lock();
    if (!self) return;
    auto alert = ui::AlertController::create("提示", message);
    alert->addAction({"确定", ui::AlertActionStyle::Default, {}});
    alert->modalPresentationStyle = ui::ModalPresentationStyle::FullScreen;
    // Presented from the navigation controller where there is one, otherwise from the screen
    // itself.
    ui::ViewController* presenter = self->navigationController();
    if (!presenter) presenter = self.get();
    presenter->present(alert, true);
  });
}

void MERQOCRBaseViewController::hideHud() { MERQCommonFunction::HideLoadingHudInView(view()); }

void MERQOCRBaseViewController::showOutcome(bool isFace, bool success) {
  auto& t = tile(isFace);
  t.successImage->image = imagesNamedFromCustomBundle(success ? kSuccessIcon : kFailureIcon);
  t.successImage->hidden = false;
}

// Sends one side, where type 0 is the portrait and anything else counts as the emblem. The
// attachment travels with the callback and is stored only on success, together with its record, so
// that a side's stored photo and data come from the same shot.
void MERQOCRBaseViewController::partnerRecognition(long type, const std::string& attachment, long portraitCode) {
  MERQCommonFunction::showLoadingInView(view());
  const bool isFace = type == 0;
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  auto self = [weak] { return std::static_pointer_cast<MERQOCRBaseViewController>(weak.lock()); };
  MERQNetworkManager::partnerIdentifyIDCardType(
      voucherId.value_or(MERQFaceLiveManager::settings().voucherId()), type, attachment,
      [self, isFace, attachment](const MERQUserInfo& record) {
        auto s = self();
        if (!s) return;
        // Comes before the flowLeft_ check, so that the HUD goes even when the rest of the reply
        // is ignored.
        s->hideHud();
        if (s->flowLeft_) return;
        if (isFace) {
          s->facePhotoBase64 = attachment;
          s->faceUserInfoM = record;
          s->isFacePhotoSuccess = true;
        } else {
          s->backPhotoBase64 = attachment;
          s->backUserInfoM = record;
          s->isBackPhotoSuccess = true;
        }
        s->showOutcome(isFace, true);
      },
      [self, isFace, portraitCode](long code, const std::string& message) {
        if (auto s = self()) s->recognitionFailed(isFace, code, message, portraitCode, "请拍摄正确的身份证国徽面");
      });
}

// The two sides fail differently. The portrait ignores the service's code and wording: the failure
// block gets portraitCode with the fixed text each time, but the icon and the alert appear only if
// the service sent a message. The emblem does not call the failure block and gets its failure icon
// every time.
void MERQOCRBaseViewController::recognitionFailed(bool isFace, long code, const std::string& message,
                                                  long portraitCode, const std::string& emblemWrongText) {
  hideHud();
  if (flowLeft_) return;
  if (isFace) {
    // A failed re-shoot withdraws the earlier success, as on the emblem side.
    isFacePhotoSuccess = false;
    if (authFailureBlock) authFailureBlock(portraitCode, kWrongFace);
    if (!message.empty()) {
      showOutcome(true, false);
      alertView(kWrongFace);
    }
    return;
  }
  isBackPhotoSuccess = false;
  showOutcome(false, false);
  // For the emblem, code -1 shows the caller's text whatever the service said. Other codes show
  // the service's message, and an empty one leaves just the icon.
  if (code == -1) return alertView(emblemWrongText);
  if (!message.empty()) alertView(message);
}

}  // namespace mvs
