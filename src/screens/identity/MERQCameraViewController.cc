/*
 * Joins three flows: capture callbacks judge and crop pictures on their own threads, the main loop
 * updates the overlay, and a single delivery ends the screen. Frames arrive in didFramePhoto and
 * stills in didPhotoWithPhonto; both crop through the same geometry and hand their result to
 * deliver by way of onMain. The atomic done_ decides which source wins, so it must be claimed
 * before any picture is posted. The crop geometry is copied out under mutex_, and views are
 * touched only on the main loop.
 */
#include "screens/identity/MERQCameraViewController.h"

#include <cstring>

#include "core/CoreEnvironment.h"
#include "core/MERQFaceFeature.h"
#include "platform/ui/ui_host.h"
#include "screens/base/MERQBaseViewController.h"

namespace mvs {

const ui::Color MERQCameraViewController::kOrange = ui::Color::rgb(0xFF7F00);

platform::Rect MERQCameraViewController::cropRectFormImg(const platform::Image& image,
                                                         const platform::ScreenMetrics& screen,
                                                         const platform::Rect& r) {
  const double iw = image.width(), ih = image.height(), sw = screen.width, sh = screen.height;
  // A screen without size would divide by zero below; the empty rectangle leads to an empty crop
  // instead.
  if (sw <= 0 || sh <= 0) return {};
  // The axes swap, and the picture's y is measured from the screen's right edge. For a 1600x800
  // picture, a 400x800 screen and a frame at 40,200 sized 300x400, both scales are 2 and the
  // result is x 400, y 2 * (400 - 40 - 300) = 120, width 800, height 600.
  return {iw / sh * r.y, ih / sw * (sw - r.x - r.width), iw / sh * r.height, ih / sw * r.width};
}

platform::Image MERQCameraViewController::cropImage(const platform::Image& image, const platform::Rect& rect) {
  // Only the part inside the picture: a frame partly outside is clipped, never read past.
  platform::Rect r = rect.integral().intersection({0, 0, double(image.width()), double(image.height())});
  // The negated comparisons also reject NaN, which would pass a plain "less than 1" test.
  if (image.empty() || !(r.width >= 1) || !(r.height >= 1)) return {};
  const int x = int(r.x), y = int(r.y), w = int(r.width), h = int(r.height);
  Bytes px(size_t(w) * h * 4);
  // Copies row by row because the source rows are longer than the crop's whenever it is narrower
  // than the picture. Casting to size_t first keeps the byte offsets from overflowing int.
  for (int row = 0; row < h; ++row)
    std::memcpy(&px[size_t(row) * w * 4], &image.rgba()[(size_t(y + row) * image.width() + x) * 4], size_t(w) * 4);
  return platform::Image(w, h, std::move(px));
}

platform::Image MERQCameraViewController::crop(const platform::Image& image) const {
  platform::ScreenMetrics screen;
  platform::Rect scan;
  {
    // Held only while copying the two values, so the pixel work does not block other threads.
    std::lock_guard lock(mutex_);
    screen = screen_;
    scan = scanRect_;
  }
  // Its own pixels as stored, whatever its orientation tag says.
  platform::Image raw = image.withOrientation(platform::ImageOrientation::Up);
  return cropImage(raw, cropRectFormImg(raw, screen, scan));
}

void MERQCameraViewController::viewDidLoad() {
  ui::ViewController::viewDidLoad();
  loop_ = host() ? host()->loop().link() : CoreEnvironment::shared().resolvedMainLoop().link();
  platform::ScreenMetrics screen = host() ? host()->mainScreen() : CoreEnvironment::shared().resolvedScreen();
  view().backgroundColor = ui::Color::black();
  // Comes before the overlay and close button are added, so those lie above whatever the manager
  // has put into this view.
  MERQCaptureManager::shareInstance().configurCameraInView(view());

  cameraView = std::make_shared<MERQCameraView>(screen, titleFor(isFace));
  cameraView->idCardBackTipsLab->text = tipFor(isFace);
  cameraView->delegate = std::static_pointer_cast<MERQCameraViewController>(shared_from_this());
  view().addSubview(cameraView);
  {
    std::lock_guard lock(mutex_);
    screen_ = screen;
    scanRect_ = cameraView->scanRect();
  }

  closeButton = std::make_shared<ui::Button>(MERQCameraView::layout(screen).close);
  closeButton->id = "camera.close";
  closeButton->setImage(MERQBaseViewController::imagesNamedFromCustomBundle("guanbi.png"));
  // The controller owns the button, so a strong capture in its action would form a cycle.
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  closeButton->addAction(ui::ControlEvent::TouchUpInside, [weak] {
    if (auto self = std::static_pointer_cast<MERQCameraViewController>(weak.lock())) self->close();
  });
  view().addSubview(closeButton);
}

void MERQCameraViewController::viewWillAppear(bool animated) {
  ui::ViewController::viewWillAppear(animated);
  if (auto* nav = navigationController()) {
    navigation_ = nav->weak_from_this();
    nav->setNavigationBarHidden(true);
  }
  auto& manager = MERQCaptureManager::shareInstance();
  // Set before the session starts, so that the first frames already find their receiver.
  manager.setCaptureDelegate(std::static_pointer_cast<MERQCameraViewController>(shared_from_this()));
  if (auto session = manager.captureSsession()) session->startRunning();
}

void MERQCameraViewController::viewWillDisappear(bool animated) {
  ui::ViewController::viewWillDisappear(animated);
  if (auto nav = std::static_pointer_cast<ui::NavigationController>(navigation_.lock()))
    nav->setNavigationBarHidden(false);
  auto& manager = MERQCaptureManager::shareInstance();
  manager.cameraStopRunning();
  manager.setCaptureDelegate({});
}

void MERQCameraViewController::onMain(std::function<void(MERQCameraViewController&)> work) {
  // Null until viewDidLoad has run. Work is also dropped when the screen is gone by the time the
  // loop reaches it, as the posted closure holds it only weakly.
  if (!loop_) return;
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  loop_->post([weak, work = std::move(work)] {
    if (auto self = std::static_pointer_cast<MERQCameraViewController>(weak.lock())) work(*self);
  });
}

long MERQCameraViewController::checkIDImageWithPhotoImage(const platform::Image& image) {
  platform::Image card = crop(image);
  if (card.empty()) return MERQFaceFeature::kNoFace;
  return MERQFaceFeature::checkIsIDPicFaceWithImage(card);
}

void MERQCameraViewController::didFramePhoto(const platform::Image& image, const platform::CameraFrame*, long result) {
  if (result == MERQFaceFeature::kInPlace) {
    // The exchange claims the screen's one picture atomically: a second matching frame, or one
    // racing with a still, sees true and leaves.
    if (done_.exchange(true)) return;
    onMain([](MERQCameraViewController& self) { self.showVerdict(MERQFaceFeature::kInPlace); });
    platform::Image card = crop(image);
    // Detaches the frame output, since the picture has been taken and further frames have no use.
    if (auto output = MERQCaptureManager::shareInstance().videoOutput()) output->setSampleBufferDelegate({}, nullptr);
    onMain([card = std::move(card)](MERQCameraViewController& self) mutable {
      // An earlier no-face verdict on the portrait side may have switched the shutter off.
      self.cameraView->shutterBtn->userInteractionEnabled = true;
      self.deliver(std::move(card));
    });
    return;
  }
  if (result == MERQFaceFeature::kNoFace || result == MERQFaceFeature::kMisplaced)
    onMain([result](MERQCameraViewController& self) {
      // Checked again on the main loop because a verdict posted before the picture was claimed can
      // run afterwards, and would otherwise paint over the success look.
      if (!self.done_) self.showVerdict(result);
    });
}

void MERQCameraViewController::showVerdict(long result) {
  MERQCameraView& v = *cameraView;
  switch (result) {
    case MERQFaceFeature::kNoFace:
      v.titleLab->text = titleFor(isFace);
      // Only the portrait side locks the shutter without a face; a misplaced verdict unlocks it
      // again. The emblem side keeps it usable throughout.
      if (isFace) v.shutterBtn->userInteractionEnabled = false;
      v.setFrameColor(ui::Color::rgb(kRed));
      if (isFace) v.idCardBackTipsLab->setAlpha(0);
      break;
    case MERQFaceFeature::kInPlace:
      v.titleLab->text = kSuccessTitle;
      v.setFrameColor(ui::Color::rgb(kGreen));
      break;
    case MERQFaceFeature::kMisplaced:
      v.shutterBtn->userInteractionEnabled = true;
      v.titleLab->text = kMisplacedTitle;
      v.setFrameColor(kOrange);
      if (isFace && v.idCardBackTipsLab->alpha() != 1) v.idCardBackTipsLab->setAlpha(1);
      break;
    default:
      break;
  }
}

// Only requests the still; the picture comes back later through didPhotoWithPhonto.
void MERQCameraViewController::didShutter(MERQCameraView&) { MERQCaptureManager::shareInstance().shutter(); }

void MERQCameraViewController::didPhotoWithPhonto(const platform::Image& image) {
  // Claimed before cropping so that no frame can deliver meanwhile; the claim is given back if the
  // crop turns out empty.
  if (done_.exchange(true)) return;
  platform::Image card = crop(image);
  if (card.empty()) {
    done_ = false;  // nothing to deliver: the screen stays for another try
    return;
  }
  onMain([card = std::move(card)](MERQCameraViewController& self) mutable { self.deliver(std::move(card)); });
}

void MERQCameraViewController::deliver(platform::Image photo) {
  // The delegate is called before the pop, while this screen is still on its stack. The photo
  // reference lasts only for this delivery, so a delegate that keeps the picture must copy it.
  if (auto d = delegate.lock()) d->getIDPhotoWithPhoto(photo, isFace, true);
  resultHandle(photo);
  MERQCaptureManager::shareInstance().cameraStopRunning();
}

void MERQCameraViewController::close() {
  // Set at once rather than in the posted work, so a frame or still arriving before the pop can no
  // longer claim a picture.
  done_ = true;
  onMain([](MERQCameraViewController& self) { self.resultHandle(std::nullopt); });
}

// The argument is ignored: with or without a picture the outcome is the same pop, and without a
// navigation controller nothing happens.
void MERQCameraViewController::resultHandle(const std::optional<platform::Image>&) {
  if (auto* nav = navigationController()) nav->popViewController(true);
}

}  // namespace mvs
