/*
 * Decides for each frame whether the requested side of a card lies where the guide wants it, and
 * runs the costly OCR reading sparingly. The guide's area is cut out, a face or text detector
 * grades it as a small code, and decide() turns that code into a report to the delegate. A card in
 * place is read at once, while one that is merely visible is read at intervals to fill a cache for
 * the shutter. The cache has a mutex because the screen reads it from another thread; the counter,
 * guide and grey buffer have none and rely on frames coming one at a time.
 */
#include "idcard_camera/mv_card_camera_view_model.h"

#include <algorithm>
#include <string>

#include "platform/log.h"

namespace mvs {
namespace {

using platform::Image;
using platform::Point;
using platform::Rect;

constexpr char kCardViewModelLogTag[] = "MV_CardCameraViewModel";

// Both ends are exclusive: a value exactly on a bound is outside.
bool inside(double v, double lo, double hi) { return lo < v && v < hi; }

// A text feature of a four-line emblem side lies in its windows (bottom-left origin).
bool inWindows(const platform::TextFeature& f, double tlYLo, double tlYHi, double blYLo,
               double blYHi) {
  return inside(f.topLeft.x, 160, 300) && inside(f.topLeft.y, tlYLo, tlYHi) &&
         inside(f.bottomLeft.x, 160, 300) && inside(f.bottomLeft.y, blYLo, blYHi);
}

}  // namespace

MV_CardCameraViewModel::MV_CardCameraViewModel(double kScreenWidth,
                                               std::shared_ptr<platform::FaceDetector> face,
                                               std::shared_ptr<platform::TextDetector> text)
    : faceDetector_(std::move(face)), textDetector_(std::move(text)), kScreenWidth_(kScreenWidth) {}

void MV_CardCameraViewModel::setData(bool isFace, const Rect& scanRect) {
  isFace_ = isFace;
  scanRect_ = scanRect;
}

// The lock covers just the pointer copy. The caller's copy keeps its record alive even when a
// newer reading replaces it in the cache.
std::shared_ptr<const MV_idCardInfo> MV_CardCameraViewModel::cachesPhotoInfo() const {
  std::lock_guard lock(cacheMutex_);
  return cachesPhotoInfo_;
}

void MV_CardCameraViewModel::setCachesPhotoInfo(std::shared_ptr<const MV_idCardInfo> info) {
  std::lock_guard lock(cacheMutex_);
  cachesPhotoInfo_ = std::move(info);
}

void MV_CardCameraViewModel::captureOutput(const platform::CameraFramePtr& frame) {
  if (!frame) return;
  // The same decision as didFramePhoto(getImageStream(frame)), without the whole frame in
  // colour: the detectors read the cut-out's grey, and only a reading converts the cut-out.
  if (!frame->valid()) return dropFrame("a camera frame could not be converted");
  Rect rect = cropRect(frame->width, frame->height, 1.0);
  if (rect.isZero()) return;
  platform::Size size = platform::grayFromFrame(*frame, rect, gray_);
  if (size.width < 1) return;
  // The plane borrows gray_, so it is valid until the next frame overwrites the buffer.
  platform::GrayPlane plane{gray_.data(), int(size.width), int(size.height), int(size.width)};
  // Captures the frame and rectangle by reference, which holds because decide() calls it before
  // returning and does not keep it.
  auto crop = [&]() -> std::optional<Image> {
    auto image = platform::imageFromFrame(*frame, rect);
    if (!image) dropFrame("a camera frame could not be converted");
    return image;
  };
  decide(isFace_ ? checkIsIDPicFace(plane) : checkIsIDPicBack(plane), crop);
}

std::optional<Image> MV_CardCameraViewModel::getImageStream(const platform::CameraFrame& frame) const {
  return platform::imageFromFrame(frame);
}

Rect MV_CardCameraViewModel::cropRectFormImg(const Image& image) const {
  return cropRect(image.pointWidth(), image.pointHeight(), image.scale());
}

// The frame lies on its side relative to the screen, so the screen's width maps to the frame's
// height and the guide's width becomes the cut-out's height. With a 1280x720 frame, a 375 point
// screen and a 250x400 guide, the height is 250 * 720 / 375 = 480 and the width 400 * 480 / 250 =
// 768, centred at (256, 120).
Rect MV_CardCameraViewModel::cropRect(double W, double H, double s) const {
  const Rect& S = scanRect_;
  const double K = kScreenWidth_;
  // Any zero or negative guide side or screen width would divide by zero or flip the crop.
  if (S.isZero() || !(S.width > 0) || !(S.height > 0) || !(K > 0)) return {};
  double cropHeight = S.width * H / K;
  double cropWidth = S.height * cropHeight / S.width;
  return {s * (W - cropWidth) * 0.5, s * (H - cropHeight) * 0.5, cropWidth, cropHeight};
}

std::optional<Image> MV_CardCameraViewModel::cropToRect(const Image& imgae, const Rect& rect) {
  if (imgae.empty()) return std::nullopt;
  // The row copy below assumes upright pixels, so a rotated picture is turned first; the const
  // reference keeps a temporary result alive to the end of the function.
  const Image& src =
      imgae.orientation() == platform::ImageOrientation::Up ? imgae : imgae.upright();
  // Widening goes outwards on both sides: x from 10.4 to 30.6 becomes 10 to 31, 21 pixels. The
  // clamping that follows keeps the copy inside the source.
  Rect r = rect.integral();
  double x0 = std::max(0.0, r.x), y0 = std::max(0.0, r.y);
  double x1 = std::min<double>(src.width(), r.maxX()), y1 = std::min<double>(src.height(), r.maxY());
  if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
  int ix = int(x0), iy = int(y0), w = int(x1) - ix, h = int(y1) - iy;
  Bytes px(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    std::copy_n(src.rgba().begin() + (size_t(iy + y) * src.width() + ix) * 4, size_t(w) * 4,
                px.begin() + size_t(y) * w * 4);
  return Image(w, h, std::move(px));
}

int MV_CardCameraViewModel::checkIsIDPicFace(const Image& crop) {
  auto detector = faceDetector_ ? faceDetector_ : platform::sharedFaceDetector();
  return detector ? faceSide(detector->features(crop), crop.height()) : -1;
}

// A detector given to the constructor wins over the shared one. Having neither yields -1, not 0,
// so that decide() drops the frame instead of telling the screen that no card is there.
int MV_CardCameraViewModel::checkIsIDPicFace(const platform::GrayPlane& crop) {
  auto detector = faceDetector_ ? faceDetector_ : platform::sharedFaceDetector();
  return detector ? faceSide(detector->grayFeatures(crop), crop.height) : -1;
}

int MV_CardCameraViewModel::checkIsIDPicBack(const Image& crop) {
  auto detector = textDetector_ ? textDetector_ : platform::sharedTextDetector();
  return detector ? emblemSide(detector->features(crop)) : -1;
}

int MV_CardCameraViewModel::checkIsIDPicBack(const platform::GrayPlane& crop) {
  auto detector = textDetector_ ? textDetector_ : platform::sharedTextDetector();
  return detector ? emblemSide(detector->grayFeatures(crop)) : -1;
}

// Needs exactly one face; none or several count as undetectable. In a cut-out 480 high, a 140x140
// face at (540, 150) has y = 480 - 150 - 140 = 190, inside 150 to 200, and gives 1 if its angle is
// within 3 either way. At (540, 200) y is 140, which gives 2.
int MV_CardCameraViewModel::faceSide(const std::vector<platform::FaceFeature>& faces,
                                     double cropHeight) {
  if (faces.size() != 1) return 0;
  const Rect& b = faces[0].bounds;
  // Flip to a top-left origin: y becomes the distance from the crop's top to the face's top.
  double y = cropHeight - b.y - b.height;
  float angle = faces[0].faceAngle;
  bool inPlace = inside(b.x, 515, 573) && inside(y, 150, 200) && inside(b.width, 125, 162) &&
                 inside(b.height, 120, 168) && -3.0f < angle && angle < 3.0f;
  return inPlace ? 1 : 2;
}

int MV_CardCameraViewModel::emblemSide(const std::vector<platform::TextFeature>& f) {
  const size_t n = f.size();
  if (n == 0 || n > 6) return 0;
  if (n <= 3) return 2;
  if (n == 4) {
    // The lines are picked by index, so this relies on the order in which the detector lists them.
    // A third line with its left corners at (200, 160) and (200, 120) fits its windows.
    bool third = inWindows(f[2], 130, 200, 90, 180);
    bool fourth = inWindows(f[3], 75, 170, 40, 130);
    return third && fourth ? 1 : 2;
  }
  // Five or six lines are judged by their extremes, so one stray line spoils the result: if a line
  // starts at x = 190 the answer is 2, however well the others lie. With y growing upwards, minTLy
  // is the lowest top edge and maxBLy the highest bottom edge.
  double minTLx = f[0].topLeft.x, maxTRx = f[0].topRight.x;
  double minTLy = f[0].topLeft.y, maxBLy = f[0].bottomLeft.y;
  for (const auto& t : f) {
    minTLx = std::min(minTLx, t.topLeft.x);
    maxTRx = std::max(maxTRx, t.topRight.x);
    minTLy = std::min(minTLy, t.topLeft.y);
    maxBLy = std::max(maxBLy, t.bottomLeft.y);
  }
  return minTLx > 200 && maxTRx < 750 && minTLy > 50 && maxBLy < 400 ? 1 : 2;
}

// Logs once in the model's life, with whichever reason came first, so a lasting failure does not
// write a line per frame.
void MV_CardCameraViewModel::dropFrame(const char* why) {
  if (loggedDrop_) return;
  loggedDrop_ = true;
  logWarn(kCardViewModelLogTag, std::string(why) + "; such frames are dropped");
}

std::shared_ptr<MV_idCardInfo> MV_CardCameraViewModel::cardResult(const IDinfo& info,
                                                                  const Image& crop) const {
  auto card = std::make_shared<MV_idCardInfo>();
  card->idCardImage = std::make_shared<const Image>(crop);
  // The side asked for selects the fields to fill, not the type the engine reported; the other
  // side's fields keep their defaults.
  if (isFace_) {
    card->type = MV_idCardType::face;
    card->number = info.cardNo;
    card->name = info.name;
    card->birthday = info.birthday;
    card->sex = info.sex;
    card->folk = info.folk;
    card->address = info.address;
  } else {
    card->type = MV_idCardType::badge;
    card->issue = info.issue;
    card->valid = info.valid;
  }
  return card;
}

void MV_CardCameraViewModel::didFramePhoto(const Image& photo, const platform::CameraFrame*) {
  auto crop = cropToRect(photo, cropRectFormImg(photo));
  if (!crop) return;
  decide(isFace_ ? checkIsIDPicFace(*crop) : checkIsIDPicBack(*crop), [&] { return crop; });
}

void MV_CardCameraViewModel::decide(int r,
                                    const std::function<std::optional<Image>()>& cutOut) {
  if (r < 0) return dropFrame("the card detector could not be made");
  auto delegate = delegate_.lock();
  // Declared after delegate, so it is destroyed first on each return path below and moves the hold
  // to the loop before delegate's own destructor could release it here.
  struct LetGo {
    std::shared_ptr<MV_CardCameraViewModelProtocol>& held;
    const std::shared_ptr<platform::LoopLink>& loop;
    ~LetGo() {
      if (held && loop) loop->post([last = std::move(held)] {});
    }
  } letGo{delegate, releaseOn_};
  if (r == 0) {
    if (delegate) delegate->cameraUndetectableIdCard();
    return;
  }
  if (r == 1) {
    auto crop = cutOut();
    if (!crop) return;
    IDinfo info = YunMaiManager::shareInstance().checkIDCardWith(*crop);
    if (info.isSuccess()) {
      auto card = cardResult(info, *crop);
      if (delegate) delegate->cameraPhotoPast(std::move(card));
    } else if (delegate) {
      delegate->cameraDetectableButNotPast();
    }
    return;
  }
  // Reported before any reading, so the screen's hint does not wait for the OCR.
  if (delegate) delegate->cameraDetectableButNotPast();
  // Ninety such frames raise the count from 0 to 90, and the next one goes on to a reading. Frames
  // graded 0 or 1 leave the count unchanged.
  if (count_ <= 89) {
    ++count_;
    return;
  }
  // Reset before the reading is tried, so a failed attempt also waits another ninety frames.
  count_ = 0;
  auto crop = cutOut();
  if (!crop) return;
  IDinfo info = YunMaiManager::shareInstance().checkIDCardWith(*crop);
  // The card was not in place, so the engine's type must also match the side asked for: 1 for the
  // portrait side, 2 for the other.
  if (!info.isSuccess() || info.type != (isFace_ ? 1 : 2)) return;
  setCachesPhotoInfo(cardResult(info, *crop));
  if (delegate) delegate->cameraSavePhotoCache();
}

}  // namespace mvs
