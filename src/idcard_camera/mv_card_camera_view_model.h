// The frame analyser behind the card camera screen: cuts the guide's part out of each camera
// frame, decides with the face or text detector whether the side asked for lies in place,
// reads it with the OCR engine when it does, and tells the screen one of four outcomes.
// Frames arrive one at a time on the camera's serial queue; everything but cachesPhotoInfo()
// is touched only there.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "idcard_camera/mv_id_card_info.h"
#include "idcard_camera/yunmai_manager.h"
#include "platform/detectors/detectors.h"
#include "platform/image/camera_frame.h"
#include "platform/image/geometry.h"
#include "platform/main_loop.h"

namespace mvs {

// The screen's side of the analysis. Reports come on the camera queue.
class MV_CardCameraViewModelProtocol {
 public:
  virtual ~MV_CardCameraViewModelProtocol() = default;
  // No side of a card can be recognised in the cut-out.
  virtual void cameraUndetectableIdCard() = 0;
  // A card is seen but not in place, or it is in place and its reading failed.
  virtual void cameraDetectableButNotPast() = 0;
  // The card is in place and was read.
  virtual void cameraPhotoPast(std::shared_ptr<MV_idCardInfo> info) = 0;
  // A fallback reading succeeded; cachesPhotoInfo() now holds it.
  virtual void cameraSavePhotoCache() = 0;
};

class MV_CardCameraViewModel {
 public:
  // `kScreenWidth` is the main screen's width in points. Null detectors mean the process's
  // shared ones, made on first use.
  explicit MV_CardCameraViewModel(double kScreenWidth,
                                  std::shared_ptr<platform::FaceDetector> faceDetector = nullptr,
                                  std::shared_ptr<platform::TextDetector> textDetector = nullptr);

  // Side asked for (true: portrait side) and the guide rectangle in screen points.
  void setData(bool isFace, const platform::Rect& scanRect);

  // The frame entry; a null frame is ignored.
  void captureOutput(const platform::CameraFramePtr& frame);

  // The frame as an upright picture of scale 1; none when it cannot be converted.
  std::optional<platform::Image> getImageStream(const platform::CameraFrame& frame) const;
  // The guide's rectangle in the image's pixels; the zero rectangle when there is no guide.
  platform::Rect cropRectFormImg(const platform::Image& image) const;
  // The pixels inside `rect` widened to whole pixels, scale 1, orientation up; none when the
  // rectangle holds no pixel of the image.
  static std::optional<platform::Image> cropToRect(const platform::Image& imgae,
                                                   const platform::Rect& rect);
  // 0 undetectable, 1 the side lies in place, 2 visible but not in place.
  int checkIsIDPicFace(const platform::Image& crop);
  int checkIsIDPicBack(const platform::Image& crop);
  // The same on the cut-out's grey, as the frame entry runs them.
  int checkIsIDPicFace(const platform::GrayPlane& crop);
  int checkIsIDPicBack(const platform::GrayPlane& crop);
  // The decision for one frame.
  void didFramePhoto(const platform::Image& photo, const platform::CameraFrame* imageBuffer);

  std::weak_ptr<MV_CardCameraViewModelProtocol> delegate() const { return delegate_; }
  // With `releaseOn`, the hold the analysis takes on the delegate for a frame is let go on that
  // loop: the delegate is a screen, whose end belongs on the main loop, and a reading can
  // outlast its dismissal. A reading can outlast the loop too: it is reached through its link,
  // taken here on the main thread, and once it has gone the hold ends where the reading ran.
  void setDelegate(std::weak_ptr<MV_CardCameraViewModelProtocol> d, platform::MainLoop* releaseOn = nullptr) {
    delegate_ = std::move(d);
    releaseOn_ = releaseOn ? releaseOn->link() : nullptr;
  }
  bool isFace() const { return isFace_; }
  void setIsFace(bool v) { isFace_ = v; }
  platform::Rect scanRect() const { return scanRect_; }
  void setScanRect(const platform::Rect& r) { scanRect_ = r; }
  double kScreenWidth() const { return kScreenWidth_; }
  long count() const { return count_; }

  // The latest fallback reading, read by the screen's shutter on the main thread; always a
  // whole record, the previous one or the new one.
  std::shared_ptr<const MV_idCardInfo> cachesPhotoInfo() const;
  void setCachesPhotoInfo(std::shared_ptr<const MV_idCardInfo> info);

 private:
  platform::Rect cropRect(double width, double height, double scale) const;
  static int faceSide(const std::vector<platform::FaceFeature>& faces, double cropHeight);
  static int emblemSide(const std::vector<platform::TextFeature>& lines);
  // Reports the side-check result `r` (negative: no detector); `cutOut` gives the cut-out in
  // colour, asked for only when it is read.
  void decide(int r, const std::function<std::optional<platform::Image>()>& cutOut);
  std::shared_ptr<MV_idCardInfo> cardResult(const IDinfo& info, const platform::Image& crop) const;
  void dropFrame(const char* why);

  std::shared_ptr<platform::FaceDetector> faceDetector_;
  std::shared_ptr<platform::TextDetector> textDetector_;
  mutable std::mutex cacheMutex_;
  std::shared_ptr<const MV_idCardInfo> cachesPhotoInfo_;
  std::weak_ptr<MV_CardCameraViewModelProtocol> delegate_;
  std::shared_ptr<platform::LoopLink> releaseOn_;
  bool isFace_ = true;
  platform::Rect scanRect_;
  const double kScreenWidth_;
  long count_ = 0;
  bool loggedDrop_ = false;
  Bytes gray_;  // the frame entry's grey cut-out, reused from frame to frame
};

}  // namespace mvs
