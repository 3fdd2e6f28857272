// The capture manager, the QR scanner and the built-in ID-card camera: the manager's modes,
// failures and reports against scripted cameras, QR texts read from frames that libqrencode
// drew, the scanner's layout, scan line and one-time ending, the card camera's layout, verdicts,
// crop and one picture, and the manager's threads.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <numbers>
#include <set>

#include "core/MERQAnimationModel.h"
#include "core/MERQSignManager.h"
#include "platform/detectors/detectors.h"
#include "screens/MERQScreens.h"
#include "screens/base/MERQBasenavigationController.h"
#include "screens/base/colors.h"
#include "screens/identity/MERQCameraViewController.h"
#include "screens/scanner/MERQQRScanViewController.h"
#include "testsupport/cards/cards.h"
#include "testsupport/photos.h"
#include "testsupport/qr/qr_frames.h"
#include "tests/screens/identity_fixture.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using platform::DevicePosition;

// Everything a delegate hears, with the thread and queue it heard it on.
class Listener : public MERQCaptureManagerDelegate {
 public:
  // The verdict is what the check below answers. The manager should pass it on as the result of
  // the frame report, so the default of 7, which the card camera has no meaning for, is easy to
  // recognise when it comes back.
  explicit Listener(long verdict = 7) : verdict_(verdict) {}
  long checkIDImageWithPhotoImage(const platform::Image& image) override {
    // Frame callbacks arrive on queue workers while the test thread reads the same vectors, so
    // each callback takes the lock before it touches them. A test that reads the fields directly
    // must hold it too.
    std::lock_guard lock(mutex);
    checks.push_back({std::this_thread::get_id(), image.width()});
    return verdict_;
  }
  void didFramePhoto(const platform::Image& image, const platform::CameraFrame* buffer, long result) override {
    std::lock_guard lock(mutex);
    frames.push_back({std::this_thread::get_id(), result});
    labels.insert(platform::DispatchQueue::currentLabel());
    // The flag is cumulative: one report with a null buffer, or with a buffer whose width differs
    // from the image's, turns it false for the rest of the test.
    sameImage = sameImage && buffer && buffer->width == image.width();
  }
  void didPhotoWithPhonto(const platform::Image& image) override {
    std::lock_guard lock(mutex);
    photos.push_back(image);
    photoLabel = platform::DispatchQueue::currentLabel();
  }
  void scanQRcodeResultWithMessage(const std::string& message) override {
    std::lock_guard lock(mutex);
    texts.push_back(message);
    onLoop.push_back(loop && loop->isLoopThread());
    // Sampled inside the callback, so it tells whether the session was still running at the moment
    // of the report, not when the test gets round to looking. Without a manager set it records
    // false.
    runningAtReport.push_back(manager && manager->captureSsession()->isRunning());
  }
  // Takes the lock itself. The mutex is not recursive, so a caller that already holds it must read
  // frames.size() directly instead.
  size_t frameCount() {
    std::lock_guard lock(mutex);
    return frames.size();
  }

  std::mutex mutex;
  std::vector<std::pair<std::thread::id, long>> checks;
  std::vector<std::pair<std::thread::id, long>> frames;
  std::set<std::string> labels;
  bool sameImage = true;
  std::vector<platform::Image> photos;
  std::string photoLabel;
  std::vector<std::string> texts;
  std::vector<bool> onLoop;
  std::vector<bool> runningAtReport;
  // Both raw pointers are filled in by ManagerBed::make(). Left null, they make the QR callback
  // record false for the loop and for the running state.
  platform::MainLoop* loop = nullptr;
  MERQCaptureManager* manager = nullptr;

 private:
  long verdict_;
};

// It spans 75 to 300 across and 156.5 to 381.5 down, so it is centred on a 375-point width: (375 -
// 225) / 2 = 75.
constexpr ui::Rect kScan{75, 156.5, 225, 225};  // the scanner's window at 375 points

// One test's surroundings for a manager: the fake devices and loop, a view to put the preview in,
// and a listener. A test that configures a camera adds its manager to `made`, and the destructor
// then stops it before anything it reports to is gone.
struct ManagerBed {
  ManagerBed() {}
  // Makes a manager that reports to the bed's loop and listener. It does not add it to `made`; the
  // tests do that themselves once there is a session to stop.
  std::shared_ptr<MERQCaptureManager> make() {
    auto m = std::make_shared<MERQCaptureManager>(&b.bed.loop);
    listener->loop = &b.bed.loop;
    listener->manager = m.get();
    m->setCaptureDelegate(listener);
    return m;
  }
  ~ManagerBed() {
    for (auto& m : made) {
      // Stop first, then wait. Stopping ends the supply of new frames, and the wait lets callbacks
      // already on the queue finish, so none of them runs into a destroyed listener or view.
      m->cameraStopRunning();
      m->queue()->waitIdle();
    }
  }
  // Declared first and therefore destroyed last. The managers were given a pointer to this bed's
  // loop, and the references in `made` are let go before the loop is.
  test::IdentityBed b;
  ui::View view{{0, 0, 375, 667}};
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  std::vector<std::shared_ptr<MERQCaptureManager>> made;
};

TEST(MERQCaptureManager, QrModeCamerasAndFailures) {
  {  // No camera at all.
    ManagerBed t;
    LogCapture log;
    auto m = t.make();
    m->configurQRcodeCameraInView(t.view, kScan);
    EXPECT_TRUE(log.contains("没有可用摄像头"));
    EXPECT_EQ(m->captureSsession(), nullptr);
    EXPECT_TRUE(t.view.subviews().empty());
  }
  {  // A camera that cannot be opened.
    ManagerBed t;
    t.b.cameras->setVideoDevices({test::brokenCamera()});
    LogCapture log;
    auto m = t.make();
    m->configurQRcodeCameraInView(t.view, kScan);
    EXPECT_TRUE(log.contains("获取摄像头过程中有异常"));
    EXPECT_FALSE(log.contains("没有可用摄像头"));
    // The failed opening must leave the manager as if it had not been configured: no session, and
    // no QR flag that a later callback could act on.
    EXPECT_EQ(m->captureSsession(), nullptr);
    EXPECT_FALSE(m->isQRCode());
  }
  {  // A front camera only: QR mode runs on the default camera; the preview lies under all.
    ManagerBed t;
    auto front = test::frameCamera("front", DevicePosition::Front, test::qrFrame({}));
    t.b.cameras->setVideoDevices({front});
    // With another subview already there, the check on front() below shows that the preview is
    // inserted underneath and not merely added to an empty view.
    t.view.addSubview(std::make_shared<ui::View>());
    auto m = t.make();
    t.made.push_back(m);
    m->configurQRcodeCameraInView(t.view, kScan);
    ASSERT_TRUE(m->captureSsession());
    EXPECT_TRUE(m->captureSsession()->isRunning());
    EXPECT_EQ(m->device(), front);
    EXPECT_EQ(m->captureSsession()->inputs().at(0)->device(), front);
    EXPECT_EQ(m->captureSsession()->sessionPreset(), platform::SessionPreset::High);
    EXPECT_TRUE(m->isQRCode());
    EXPECT_EQ(t.view.subviews().front(), m->previewLayer());
    EXPECT_EQ(m->previewLayer()->frame(), t.view.bounds());
    EXPECT_EQ(m->qrCodeOutput()->metadataObjectTypes(),
              std::vector<platform::MetadataObjectType>{platform::MetadataObjectType::QRCode});
    m->cameraStopRunning();
    EXPECT_FALSE(m->captureSsession()->isRunning());
    EXPECT_EQ(m->previewLayer()->superview(), nullptr);
  }
  {  // A back camera is chosen over the default and kept for the ID-frame mode after it.
    ManagerBed t;
    auto front = test::frameCamera("front", DevicePosition::Front, test::qrFrame({}));
    auto back = test::frameCamera("back", DevicePosition::Back, test::qrFrame({}));
    t.b.cameras->setVideoDevices({front, back});
    auto m = t.make();
    t.made.push_back(m);
    // Before any configuration the device is the system default, here the front camera. The QR
    // configuration swaps it for the back one, and the ID-frame configuration further down must
    // find that choice still in place.
    EXPECT_EQ(m->device(), front);
    m->configurQRcodeCameraInView(t.view, kScan);
    m->cameraStopRunning();
    m->configurCameraInView(t.view);
    EXPECT_EQ(m->captureSsession()->inputs().at(0)->device(), back);
  }
}

// Checks how a window on the portrait screen becomes a fraction of the landscape frame. The axes
// swap: the window's top and height, divided by the view's height, give x and width, while its
// width divided by the view's width gives height. The horizontal position is not carried over; the
// band is centred instead.
TEST(MERQCaptureManager, RegionOfInterest) {
  struct Case {
    const char* name;
    ui::Size view;
    ui::Rect scan;
    ui::Rect roi;
    bool whole;
  };
  // For kScan in a 375 by 667 view, the height fraction is 225 / 375 = 0.6, and centring it leaves
  // (1 - 0.6) / 2 = 0.2 on either side. The off-centre rows expect this same rectangle. The
  // clipped row keeps 667 - 600 = 67 points of its 225.
  const ui::Rect centred{156.5 / 667, 0.2, 225.0 / 667, 0.6};
  const Case cases[] = {
      {"centred", {375, 667}, kScan, centred, false},
      {"off centre", {375, 667}, {0, 156.5, 225, 225}, centred, false},
      {"far right", {375, 667}, {300, 156.5, 225, 225}, centred, false},
      {"below the view, clipped", {375, 667}, {75, 600, 225, 225}, {600.0 / 667, 0.2, 67.0 / 667, 0.6}, false},
      {"wider than the view", {375, 667}, {0, 0, 500, 100}, {0, 0, 100.0 / 667, 1}, false},
      {"zero-size view", {0, 0}, kScan, {0, 0, 1, 1}, true},
      {"empty window", {375, 667}, {75, 156.5, 0, 225}, {0, 0, 1, 1}, true},
      {"not a number", {375, 667}, {75, std::nan(""), 225, 225}, {0, 0, 1, 1}, true},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected answer, so the check fails if the function leaves the
    // flag unwritten.
    bool whole = !c.whole;
    ui::Rect r = MERQCaptureManager::regionOfInterest(c.view, c.scan, &whole);
    EXPECT_NEAR(r.x, c.roi.x, 1e-12) << c.name;
    EXPECT_NEAR(r.y, c.roi.y, 1e-12) << c.name;
    EXPECT_NEAR(r.width, c.roi.width, 1e-12) << c.name;
    EXPECT_NEAR(r.height, c.roi.height, 1e-12) << c.name;
    EXPECT_EQ(whole, c.whole) << c.name;
  }
  // The configuration hands it to the reader; a zero-size view says so in the log.
  ManagerBed t;
  t.b.cameras->setVideoDevices({test::frameCamera("back", DevicePosition::Back, test::qrFrame({}))});
  auto m = t.make();
  t.made.push_back(m);
  // The window sits at the left edge here, yet the reader must get 0.2, the centred value, which
  // ties the configuration to the function tested above.
  m->configurQRcodeCameraInView(t.view, {0, 156.5, 225, 225});
  EXPECT_NEAR(m->qrCodeOutput()->rectOfInterest().y, 0.2, 1e-12);
  // Opened after the first configuration, so the single line counted below belongs to the
  // zero-size view alone.
  LogCapture log;
  ui::View empty;
  m->configurQRcodeCameraInView(empty, kScan);
  EXPECT_EQ(m->qrCodeOutput()->rectOfInterest(), (ui::Rect{0, 0, 1, 1}));
  EXPECT_EQ(log.lines().size(), 1u);
}

// The ID-frame mode prepares session, outputs and preview but leaves starting to the caller,
// unlike the QR mode, which runs as soon as it is configured. It asks for 1280 by 720 where the
// camera supports it and falls back to High.
TEST(MERQCaptureManager, IdFrameModePresetsAndNoStart) {
  for (bool hd : {true, false}) {
    ManagerBed t;
    // A copy of the device, so that the capability flag can be changed through a non-const object
    // before the camera is handed out.
    auto cam = std::make_shared<platform::CaptureDevice>(
        *test::frameCamera("back", DevicePosition::Back, test::qrFrame({})));
    cam->supports1280x720 = hd;
    t.b.cameras->setVideoDevices({cam});
    auto m = t.make();
    t.made.push_back(m);
    m->configurCameraInView(t.view);
    auto session = m->captureSsession();
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->isRunning());
    EXPECT_FALSE(m->isQRCode());
    EXPECT_EQ(session->sessionPreset(), hd ? platform::SessionPreset::Hd1280x720 : platform::SessionPreset::High);
    EXPECT_EQ(m->videoOutput()->pixelFormatType(), platform::kPixelFormat420v);
    EXPECT_TRUE(m->videoOutput()->alwaysDiscardsLateVideoFrames());
    EXPECT_EQ(m->videoOutput()->sampleBufferCallbackQueue()->label(), "MERQCAptureQueue");
    EXPECT_TRUE(m->photoOutput()->hasVideoConnection());
    EXPECT_EQ(m->previewLayer()->frame(), (ui::Rect{0, 0, 375, 667}));
  }
  ManagerBed t;
  t.b.cameras->setVideoDevices({test::brokenCamera()});
  LogCapture log;
  auto m = t.make();
  m->configurCameraInView(t.view);
  EXPECT_TRUE(log.contains("获取摄像头过程中有异常"));
  EXPECT_EQ(m->captureSsession(), nullptr);
  // A failure after a working QR mode leaves no session a screen could start again.
  auto back = test::frameCamera("back", DevicePosition::Back, test::qrFrame({}));
  t.b.cameras->setVideoDevices({back});
  m->configurQRcodeCameraInView(t.view, kScan);
  ASSERT_TRUE(m->captureSsession());
  auto failing = std::make_shared<platform::CaptureDevice>(*back);
  // Opening this copy yields no frame source. It otherwise matches the camera that has just
  // worked, so the failure comes from the opening and not from the choice of camera.
  failing->makeSource = [] { return std::unique_ptr<platform::FrameSource>(); };
  t.b.cameras->setVideoDevices({failing});
  m->configurQRcodeCameraInView(t.view, kScan);
  // The session, the reader and the preview of the earlier success must all be gone. If the old
  // session stayed, a screen that calls startRunning on whatever session it finds would run a
  // camera that its last configuration did not set up.
  EXPECT_EQ(m->captureSsession(), nullptr);
  EXPECT_EQ(m->qrCodeOutput(), nullptr);
  EXPECT_TRUE(t.view.subviews().empty());
}

TEST(MERQCaptureManager, FramesVerdictsAndAClearedDelegate) {
  ManagerBed t;
  // Small frames at the High preset keep each frame's conversion cheap.
  auto cam = std::make_shared<platform::CaptureDevice>(
      *test::frameCamera("back", DevicePosition::Back, test::qrFrame({}, 64, 36), 200));
  // Without this support the manager picks the High preset, as the preset test shows, and the
  // frames stay at their own 64 by 36 pixels.
  cam->supports1280x720 = false;
  t.b.cameras->setVideoDevices({cam});
  auto m = t.make();
  t.made.push_back(m);
  m->configurCameraInView(t.view);
  m->captureSsession()->startRunning();
  ASSERT_TRUE(t.b.waitFor([&] { return t.listener->frameCount() >= 3; }));
  // Clearing the delegate does not recall a frame that a worker is already handling. The wait on
  // the next line lets those finish, so the count taken after it is final.
  m->setCaptureDelegate({});
  m->queue()->waitIdle();
  size_t heard = t.listener->frameCount();
  uint64_t delivered = m->videoOutput()->deliveredFrames();
  // Three more frames must pass through the output while nobody listens. Otherwise an unchanged
  // count could simply mean that the camera had gone quiet.
  ASSERT_TRUE(t.b.waitFor([&] { return m->videoOutput()->deliveredFrames() >= delivered + 3; }));
  m->cameraStopRunning();
  m->queue()->waitIdle();
  std::lock_guard lock(t.listener->mutex);
  EXPECT_EQ(t.listener->frames.size(), heard);  // nothing after the delegate went
  ASSERT_EQ(t.listener->checks.size(), t.listener->frames.size());
  // Comparing by index relies on a frame's check and its report being recorded back to back. Each
  // pair must then share a thread id, since the verdict and the report belong to one piece of work
  // on the queue.
  for (size_t i = 0; i < t.listener->frames.size(); ++i) {
    EXPECT_EQ(t.listener->checks[i].first, t.listener->frames[i].first);  // one worker per frame
    EXPECT_EQ(t.listener->checks[i].second, 64);  // the whole frame
    EXPECT_EQ(t.listener->frames[i].second, 7);     // the verdict passed on
  }
  EXPECT_EQ(t.listener->labels, std::set<std::string>{"MERQCAptureQueue"});
  EXPECT_TRUE(t.listener->sameImage);
}

TEST(MERQCaptureManager, DefaultVerdictIsZeroAndMetadataIsIgnoredInIdFrameMode) {
  // Leaves checkIDImageWithPhotoImage alone, so the result that arrives is the interface's
  // default. `last` starts at -1 to tell a verdict of 0 from no frame at all, and both fields are
  // atomic because frames are reported away from the test thread.
  struct Frames : MERQCaptureManagerDelegate {
    std::atomic<long> last{-1};
    std::atomic<int> texts{0};
    void didFramePhoto(const platform::Image&, const platform::CameraFrame*, long result) override { last = result; }
    void scanQRcodeResultWithMessage(const std::string&) override { ++texts; }
  };
  ManagerBed t;
  t.b.cameras->setVideoDevices({test::frameCamera("back", DevicePosition::Back, test::qrFrame({}, 64, 36))});
  auto m = t.make();
  t.made.push_back(m);
  auto frames = std::make_shared<Frames>();
  m->setCaptureDelegate(frames);
  m->configurCameraInView(t.view);
  m->captureSsession()->startRunning();
  ASSERT_TRUE(t.b.waitFor([&] { return frames->last >= 0; }));
  EXPECT_EQ(frames->last, 0);
  platform::MetadataOutput stray;
  // Calls the metadata callback by hand with a valid QR object while the manager is in ID-frame
  // mode. Draining the loop afterwards gives a wrongly posted report its chance to arrive before
  // the count is checked.
  m->captureOutput(stray, {platform::MetadataObject{platform::MetadataObjectType::QRCode, "text", {}}});
  t.b.bed.loop.drain();
  EXPECT_EQ(frames->texts, 0);
}

TEST(MERQCaptureManager, Shutter) {
  ManagerBed t;
  t.b.cameras->setVideoDevices({test::frameCamera("back", DevicePosition::Back, test::qrFrame({}))});
  auto m = t.make();
  t.made.push_back(m);
  {  // Not configured, and QR mode: no still output.
    LogCapture log;
    m->shutter();
    m->configurQRcodeCameraInView(t.view, kScan);
    m->shutter();
    // One line for each press: the first before any configuration, the second in QR mode, which
    // sets up no still output.
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].message, "拍照失败");
  }
  m->cameraStopRunning();
  m->configurCameraInView(t.view);
  // Not running: the still waits and the stop fails it; nothing is reported, frames resume.
  m->shutter();
  m->captureSsession()->stopRunning();
  m->queue()->waitIdle();
  {
    // The log capture opens after the stopped still has been dealt with, so its emptiness speaks
    // for the successful run alone.
    LogCapture log;
    m->captureSsession()->startRunning();
    ASSERT_TRUE(t.b.waitFor([&] { return t.listener->frameCount() >= 1; }));
    m->shutter();
    // The predicate locks on each try, because the photo is stored from the still's own thread.
    ASSERT_TRUE(t.b.waitFor([&] {
      std::lock_guard lock(t.listener->mutex);
      return !t.listener->photos.empty();
    }));
    EXPECT_TRUE(log.lines().empty());
  }
  m->cameraStopRunning();
  std::lock_guard lock(t.listener->mutex);
  // Two presses since the ID-frame configuration, one photo: the press that was pending when the
  // session stopped must not be delivered late after the restart.
  ASSERT_EQ(t.listener->photos.size(), 1u);
  const auto& photo = t.listener->photos[0];
  EXPECT_EQ(photo.width(), 1280);  // landscape pixels, tagged right
  EXPECT_EQ(photo.height(), 720);
  EXPECT_EQ(photo.orientation(), platform::ImageOrientation::Right);
  EXPECT_EQ(t.listener->photoLabel, "capture.still");
}

// --- QR reading through the manager ---------------------------------------------------------

struct QrRun {
  explicit QrRun(const std::vector<test::QrPlacement>& codes) {
    // Each run has one back camera whose picture holds the given codes. Configuring QR mode starts
    // it at once, so reading is already under way when the constructor returns.
    t.b.cameras->setVideoDevices({test::frameCamera("back", DevicePosition::Back, test::qrFrame(codes))});
    m = t.make();
    t.made.push_back(m);
    m->configurQRcodeCameraInView(t.view, kScan);
  }
  // Waits for `frames` more frames read, running the loop.
  void read(uint64_t frames) {
    // Counts from the frames read so far, so a call made after a restart waits for new frames and
    // is not satisfied by old ones.
    uint64_t start = m->qrCodeOutput()->readFrames();
    // A failed assertion here leaves only this helper. The calling test carries on with its own
    // checks.
    ASSERT_TRUE(t.b.waitFor([&] { return m->qrCodeOutput()->readFrames() >= start + frames; }));
    // The order matters: queue work posts its report to the loop, so the queue has to be idle
    // before the drain. The other way round, a report posted late would stay unseen and a test for
    // silence would pass too early.
    m->queue()->waitIdle();
    t.b.bed.loop.drain();
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(t.listener->mutex);
    return t.listener->texts;
  }
  ManagerBed t;
  std::shared_ptr<MERQCaptureManager> m;
};

// Follows one code from frame to report. The report is made on the main loop while the session
// still runs, and the stop and the removal of the preview come right after it. A manager reports
// one text per configuration, so restarting the session alone does not produce another.
TEST(MERQCaptureManager, ACodeInTheWindowIsReportedOnceOnMainBeforeTheStop) {
  QrRun r({{"https://login.example.test/qr?id=1", test::kWindowCentreX, test::kWindowCentreY}});
  ASSERT_TRUE(r.t.b.waitFor([&] { return !r.texts().empty(); }));
  EXPECT_FALSE(r.m->captureSsession()->isRunning());  // stopped right after the report
  EXPECT_EQ(r.m->previewLayer()->superview(), nullptr);
  // The session stopped, so start it again: the reader finds the code anew, and it is dropped.
  r.m->captureSsession()->startRunning();
  r.read(3);
  std::lock_guard lock(r.t.listener->mutex);
  EXPECT_EQ(r.t.listener->texts, std::vector<std::string>{"https://login.example.test/qr?id=1"});
  EXPECT_EQ(r.t.listener->onLoop, std::vector<bool>{true});
  // Recorded inside the callback. By the time the test looked above, the session had already
  // stopped, so the order of report and stop can be seen only here.
  EXPECT_EQ(r.t.listener->runningAtReport, std::vector<bool>{true});
}

TEST(MERQCaptureManager, ACodeOutsideTheWindowIsNeverReported) {
  // Outside along both axes: right of the window on the screen is below it in the frame.
  for (auto where :
       {test::QrPlacement{"outside", 1100, 360, 3}, test::QrPlacement{"outside", test::kWindowCentreX, 80, 3}}) {
    // In a 1280 by 720 frame the window covers about x 300 to 732 and y 144 to 576. The first
    // placement has its centre at x 1100, past the far end; the second at y 80, above the band.
    QrRun r({where});
    // Waits for frames that were actually read, so the silence below means the code was left out
    // and not that no frame had come yet.
    r.read(5);
    EXPECT_TRUE(r.texts().empty());
    EXPECT_TRUE(r.m->captureSsession()->isRunning());
    // The same frame read whole does hold the code.
    EXPECT_EQ(platform::makeQrReader()->read(test::qrImage({where})).size(), 1u);
  }
}

TEST(MERQCaptureManager, TwoCodesGiveTheReadersFirstOnly) {
  std::vector<test::QrPlacement> codes = {{"upper code", test::kWindowCentreX, 250, 3},
                                          {"lower code", test::kWindowCentreX, 470, 3}};
  // The reader's own order over the window, independently of the manager.
  platform::CameraFrame frame = test::qrFrame(codes);
  // The rectangle is the window's region in pixels: 156.5 / 667 * 1280 = 300.3, 0.2 * 720 = 144,
  // 225 / 667 * 1280 = 431.8 and 0.6 * 720 = 432. It has to follow any change to kScan or to the
  // frame size.
  auto all = platform::makeQrReader()->readGray(frame.planes[0].data.data(), frame.width, frame.height,
                                                frame.planes[0].stride, {300.3, 144, 431.8, 432});
  // Both codes must be readable inside the window, or the check on which one is reported would say
  // nothing about the choice.
  ASSERT_EQ(all.size(), 2u);
  QrRun r(codes);
  ASSERT_TRUE(r.t.b.waitFor([&] { return !r.texts().empty(); }));
  // The report stopped the session, so it is started again to give the second code further frames
  // in which it could wrongly be reported.
  r.m->captureSsession()->startRunning();
  r.read(2);
  EXPECT_EQ(r.texts(), std::vector<std::string>{all[0].text});
}

TEST(MERQCaptureManager, TextsComeBackExact) {
  // Texts that careless handling would change: query characters, multi-byte UTF-8, outer spaces
  // that must not be trimmed, a single character, and a long text. The last swaps six letters for
  // the six characters of "long: " and so stays 500 bytes.
  const std::string cases[] = {
      "claimRmTask=8812&caSdkLogin",
      "扫码登录：测试任务 №7",
      "  spaces at both ends  ",
      "x",
      std::string(500, 'q').replace(0, 6, "long: "),
  };
  for (const auto& text : cases) {
    QrRun r({{text, test::kWindowCentreX, test::kWindowCentreY}});
    ASSERT_TRUE(r.t.b.waitFor([&] { return !r.texts().empty(); })) << text.size();
    EXPECT_EQ(r.texts(), std::vector<std::string>{text});
  }
}

TEST(MERQCaptureManagerThreads, StopFromInsideAFrameCallbackAndClearingOnMain) {
  // Real threads on the concurrent queue: the delegate stops the session from a frame report
  // while main clears and sets the delegate and reconfigures.
  struct Stopper : MERQCaptureManagerDelegate {
    // A plain pointer, set before the session starts, since frames read it from worker threads.
    // The bed keeps the manager alive for longer than the callbacks run.
    MERQCaptureManager* m = nullptr;
    std::atomic<int> frames{0};
    long checkIDImageWithPhotoImage(const platform::Image&) override { return 1; }
    void didFramePhoto(const platform::Image&, const platform::CameraFrame*, long) override {
      // The equality holds for one increment only, so however many workers run at once, a single
      // callback makes the stop. A stop that waited for running callbacks to end would wait for
      // itself here.
      if (++frames == 3) m->captureSsession()->stopRunning();
    }
  };
  ManagerBed t;
  t.b.cameras->setVideoDevices({test::frameCamera("back", DevicePosition::Back, test::qrFrame({}, 64, 36), 500)});
  auto m = t.make();
  t.made.push_back(m);
  auto stopper = std::make_shared<Stopper>();
  stopper->m = m.get();
  m->configurCameraInView(t.view);
  m->setCaptureDelegate(stopper);
  m->captureSsession()->startRunning();
  ASSERT_TRUE(t.b.waitFor([&] { return !m->captureSsession()->isRunning(); }));
  // Later rounds no longer stop from inside, as the counter is past 3. They race the starts, the
  // delegate changes and the stops on this thread against frames in flight, with the stopper set
  // on odd rounds and the listener on even ones.
  for (int i = 0; i < 20; ++i) {
    m->captureSsession()->startRunning();
    // The explicit weak pointer gives both branches a common type, since the two delegates are of
    // unrelated classes.
    m->setCaptureDelegate(i % 2 ? std::weak_ptr<MERQCaptureManagerDelegate>(stopper) : t.listener);
    std::this_thread::sleep_for(1ms);
    m->cameraStopRunning();
  }
  m->queue()->waitIdle();
  EXPECT_GE(stopper->frames.load(), 3);
}

// A still's completion runs on the still's own thread; the loop the manager reports to can go
// meanwhile (a test's loop, a host's at quit). Its report and its release of the delegate are
// then posted nowhere, and the delegate is let go where the still ended.
TEST(MERQCaptureManagerThreads, AStillDeliveredAfterItsLoopWentPostsNothingThere) {
  struct Holding : MERQCaptureManagerDelegate {
    // `heard` tells the test that the photo callback has begun, `go` holds it there, and `gone`
    // fires from the destructor, which makes the moment of release visible from outside.
    std::promise<void> heard, gone;
    std::shared_future<void> go;
    void didPhotoWithPhonto(const platform::Image&) override {
      heard.set_value();
      // Parks the still's thread inside the delegate, so that the test can take the loop away at a
      // known point: after the photo has arrived and before the manager has finished with it.
      go.wait();
    }
    ~Holding() override { gone.set_value(); }
  };
  ManagerBed t;
  t.b.cameras->setVideoDevices(
      {test::frameCamera("back", DevicePosition::Back, test::qrFrame({}, 64, 36))});
  // Separate from the bed's loop so that it can be destroyed in the middle of the test, while the
  // bed and its cameras live on.
  auto loop = std::make_unique<platform::ManualLoop>();
  auto m = std::make_shared<MERQCaptureManager>(loop.get());
  t.made.push_back(m);
  auto holding = std::make_shared<Holding>();
  // Both futures are taken while the test still owns the object. They stay usable after it is
  // destroyed, because the shared state outlives the promise.
  auto heard = holding->heard.get_future();
  auto gone = holding->gone.get_future();
  std::promise<void> go;
  holding->go = go.get_future().share();
  m->setCaptureDelegate(holding);
  m->configurCameraInView(t.view);
  m->captureSsession()->startRunning();
  m->shutter();
  ASSERT_EQ(heard.wait_for(30s), std::future_status::ready);
  m->cameraStopRunning();
  m->queue()->waitIdle();
  // The loop goes first, then the test's own reference, and only then is the callback let on. What
  // remains of the delegate's ownership is then with the still, so its destructor has to run
  // without any loop to post the release to.
  loop.reset();
  holding.reset();
  go.set_value();
  // If the release were posted to the loop that is gone, or lost, the destructor would not signal
  // and this wait would run out.
  EXPECT_EQ(gone.wait_for(30s), std::future_status::ready);
}

// --- The scanner screen ---------------------------------------------------------------------

TEST(MERQQRScanViewController, LayoutScalesWithTheScreenWidth) {
  struct Case {
    double width, height;
    ui::Rect window;
    ui::Rect title;
    double tipTop;
  };
  // Positions and sizes of the window scale with width / 375. At 414 the factor is 1.104, so 225
  // becomes 248.4; at 320 the window is 192 wide. The title keeps its 100 by 44 and is only
  // centred: (414 - 100) / 2 = 157. The tip starts 38.5 below the window, at 420 for the base
  // width.
  const Case cases[] = {
      {375, 667, {75, 156.5, 225, 225}, {137.5, 20, 100, 44}, 381.5 + 38.5},
      {414, 736, {414 * 75 / 375.0, 414 * 156.5 / 375, 248.4, 248.4}, {157, 20, 100, 44}, 414 * 420 / 375.0},
      {320, 568, {64, 320 * 156.5 / 375, 192, 192}, {110, 20, 100, 44}, 320 * 420 / 375.0},
  };
  for (const auto& c : cases) {
    platform::ScreenMetrics s{c.width, c.height, 20, 0};
    auto l = MERQQRScanViewController::layout(s);
    const auto& o = l.overlay;
    EXPECT_NEAR(o.window.x, c.window.x, 1e-9) << c.width;
    EXPECT_NEAR(o.window.y, c.window.y, 1e-9) << c.width;
    EXPECT_NEAR(o.window.width, c.window.width, 1e-9) << c.width;
    EXPECT_EQ(o.window.width, o.window.height);
    EXPECT_EQ(l.title, c.title);
    EXPECT_EQ(l.backButton, (ui::Rect{15, 22, 40, 40}));
    EXPECT_NEAR(o.tip.y, c.tipTop, 1e-9);
    EXPECT_EQ(o.scanLine, (ui::Rect{o.window.x, o.window.y, o.window.width, 1}));
    // The masks tile the screen around the window.
    EXPECT_EQ(o.topMask, (ui::Rect{0, 0, c.width, o.window.y}));
    // Top and bottom masks take the full width, and the side masks only the window's height.
    // Shared edges are compared exactly, since a gap would show as a bright line and an overlap as
    // a darker one.
    EXPECT_EQ(o.bottomMask.y, o.window.maxY());
    EXPECT_EQ(o.bottomMask.maxY(), c.height);
    EXPECT_EQ(o.leftMask, (ui::Rect{0, o.window.y, o.window.x, o.window.height}));
    EXPECT_EQ(o.rightMask.x, o.window.maxX());
    EXPECT_EQ(o.rightMask.maxX(), c.width);
  }
  EXPECT_EQ(MERQQRScanViewController::layout({375, 568, 20, 0}).titleFontSize, 14);
  EXPECT_EQ(MERQQRScanViewController::layout({414, 736, 20, 0}).overlay.tipFontSize, 16);
}

// Presents the scanner over the root screen on the shared manager and notes which handler was
// called, with what text, and whether the dismissal was over by then.
struct ScannerBed {
  explicit ScannerBed(std::vector<platform::CaptureDevicePtr> cameras) {
    b.cameras->setVideoDevices(std::move(cameras));
    // The shared manager lives on from test to test and keeps its chosen camera, so the choice is
    // reset after the new cameras are in place and before the scanner configures itself.
    MERQCaptureManager::shareInstance().resetDeviceForTesting();
    scanner = MERQQRScanViewController::presentScanner(
        [this](const std::string& text) { heard("code", text); },
        [this](const std::string& text) { heard("cancel", text); });
    // After the first 50 ms the slide is only about to begin, as the slide test below shows with
    // the screen still at x 375. The full presentation time is therefore added on top.
    b.bed.advance(50ms);
    b.bed.advance(ui::UiHost::kPresentDuration);
  }
  void heard(const std::string& which, const std::string& text) {
    // Handler name and text in one string, so a cancel, which carries no text, reads "cancel:".
    calls.push_back(which + ":" + text);
    dismissedAtCall.push_back(b.root->presentedViewController() == nullptr);
  }
  test::IdentityBed b;
  std::shared_ptr<MERQQRScanViewController> scanner;
  std::vector<std::string> calls;
  std::vector<bool> dismissedAtCall;
};

TEST(MERQQRScanViewController, PresentedWithItsOwnBarTitleAndCamera) {
  ScannerBed s({test::frameCamera("back", DevicePosition::Back, test::qrFrame({}))});
  auto* nav = dynamic_cast<MERQBasenavigationController*>(s.b.root->presentedViewController());
  ASSERT_TRUE(nav);
  EXPECT_EQ(nav->topViewController(), s.scanner.get());
  EXPECT_TRUE(nav->isNavigationBarHidden());
  EXPECT_EQ(s.scanner->view().frame(), (ui::Rect{0, 0, 375, 667}));
  EXPECT_EQ(s.scanner->titleLabel()->text, "扫一扫");
  EXPECT_EQ(s.scanner->titleLabel()->textColor, toUiColor(MERQSignManager::shareInstance().naviTitleColor()));
  EXPECT_EQ(s.scanner->qrScanView()->tipLabel->text, "将二维码放入框内，即可自动扫描");
  auto& manager = MERQCaptureManager::shareInstance();
  // The scanner has more than one base class, so its address as a delegate may differ from its
  // address as a controller. The cast makes the two pointers comparable.
  EXPECT_EQ(manager.captureDelegate().get(), static_cast<MERQCaptureManagerDelegate*>(s.scanner.get()));
  EXPECT_TRUE(manager.captureSsession()->isRunning());
  EXPECT_EQ(s.scanner->view().subviews().front(), manager.previewLayer());
  // Back is in front of the overlay and is what a touch at its place reaches.
  EXPECT_TRUE(s.b.bed.driver->isVisible(*s.scanner->scanBackButton()));
  // The point is the centre of the button's frame: 15 + 40 / 2 = 35 and 22 + 40 / 2 = 42. Being
  // visible is not enough; an overlay in front could still swallow the touch.
  EXPECT_EQ(s.b.bed.host->hitTest({35, 42}), s.scanner->scanBackButton());
}

// The scanner comes in and goes out with the sideways slide of every flow root of the library.
TEST(MERQQRScanViewController, ComesAndGoesWithTheFlowRootsSlide) {
  struct Row {
    const char* name;
    std::function<std::function<void()>(test::IdentityBed&)> open;  // gives the way out
  };
  const Row rows[] = {
      {"QR scanner",
       [](test::IdentityBed&) {
         // The returned function holds the scanner, so it can be left through its own exit after
         // this function has returned.
         auto scanner = MERQQRScanViewController::presentScanner({}, {});
         return std::function<void()>([scanner] { scanner->back(); });
       }},
      {"a flow root",
       [](test::IdentityBed& b) {
         auto nav = MERQScreens(b.bed.host.get()).presentFlowRoot(std::make_shared<ui::ViewController>());
         return std::function<void()>([nav] { nav->dismiss(true); });
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::IdentityBed b;
    b.bed.advance(1s);
    auto leave = row.open(b);
    b.bed.advance(50ms);
    auto* nav = b.root->presentedViewController();
    ASSERT_NE(nav, nullptr);
    EXPECT_EQ(nav->transitioningDelegate, &MERQAnimationModel::shareInstance());
    EXPECT_EQ(nav->modalPresentationStyle, ui::ModalPresentationStyle::FullScreen);
    // Reads the position as shown at this instant. The plain frame would give the place the view
    // has been set to, not where the slide has got to.
    auto x = [&](ui::ViewController& c) { return c.view().shownFrame(b.bed.host->now()).x; };
    EXPECT_EQ(x(*nav), 375);  // in from the right
    b.bed.advance(MERQAnimationModel::kDuration / 2);
    // Half way, only a place strictly between the two ends is asked for, which leaves the curve of
    // the animation free.
    EXPECT_GT(x(*nav), 0);
    EXPECT_LT(x(*nav), 375);
    b.bed.advance(1s);
    EXPECT_EQ(x(*nav), 0);
    leave();
    // Read without advancing the clock, so this is where the way back begins: 375 * 0.3 = 112.5
    // points to the left.
    EXPECT_EQ(x(*b.root), -112.5);  // the screen underneath comes back from 30 %
    b.bed.advance(MERQAnimationModel::kDuration / 2);
    EXPECT_GT(x(*nav), 0);
    EXPECT_LT(x(*nav), 375);
    b.bed.advance(1s);
    EXPECT_EQ(b.root->presentedViewController(), nullptr);
    EXPECT_EQ(x(*b.root), 0);
  }
}

TEST(MERQQRScanViewController, ScanLineBouncesBetweenTheWindowEdgesUntilDisappear) {
  ScannerBed s({});
  auto& line = *s.scanner->qrScanView()->lineView;
  // Presentation took some ticks already: start again from the top.
  line.setFrame({75, 156.5, 225, 1});
  std::vector<double> ys;
  // The line moves 2 points every 20 ms. After 112 ticks it is at 380.5, still above the edge at
  // 381.5; the 113th takes it to 382.5, where it turns. Another 113 ticks bring it back to 156.5,
  // hence 226 in all.
  for (int i = 0; i < 226; ++i) {
    s.b.bed.advance(20ms);
    ys.push_back(line.frame().y);
  }
  EXPECT_EQ(ys[0], 158.5);
  EXPECT_EQ(ys[112], 382.5);  // 113 ticks: one step past the bottom edge
  EXPECT_EQ(ys[113], 380.5);
  EXPECT_EQ(ys[225], 156.5);  // 226 ticks: back at the top
  EXPECT_EQ(*std::max_element(ys.begin(), ys.end()), 382.5);
  EXPECT_EQ(*std::min_element(ys.begin(), ys.end()), 156.5);
  s.b.bed.advance(20ms);
  EXPECT_EQ(line.frame().y, 158.5);  // turned at the top
  EXPECT_EQ(line.frame().width, 225);
  // Leaving stops it for good.
  s.b.bed.driver->tap(*s.scanner->scanBackButton());
  // The line's timer has to end with the screen. The second of bed time that follows would
  // otherwise move the line by up to fifty more steps.
  EXPECT_FALSE(s.scanner->timer()->isValid());
  double at = line.frame().y;
  s.b.bed.advance(1s);
  EXPECT_EQ(line.frame().y, at);
}

TEST(MERQQRScanViewController, NoCameraNoAlertAndBackReportsCancelAfterTheDismissal) {
  LogCapture log;
  ScannerBed s({});
  EXPECT_TRUE(log.contains("没有可用摄像头"));
  for (const auto& e : s.b.events()) EXPECT_EQ(e.find("alert"), std::string::npos) << e;
  ASSERT_TRUE(s.b.bed.driver->tap(*s.scanner->scanBackButton()));
  // Just enough time for the work that the tap has posted, and far too little for the slide out.
  s.b.bed.advance(1ms);
  EXPECT_TRUE(s.calls.empty());  // not before the dismissal has finished
  s.b.bed.advance(ui::UiHost::kPresentDuration);
  EXPECT_EQ(s.calls, std::vector<std::string>{"cancel:"});
  EXPECT_EQ(s.dismissedAtCall, std::vector<bool>{true});
  EXPECT_EQ(MERQCaptureManager::shareInstance().captureDelegate(), nullptr);
}

TEST(MERQQRScanViewController, AResultAndBackInOneTurnCallOneHandlerOnce) {
  {  // The code first.
    ScannerBed s({});
    // Called directly, as the manager would, and followed by the other two calls without letting
    // time pass. All three reach the scanner before its dismissal has finished, and the first
    // alone decides which handler runs.
    s.scanner->scanQRcodeResultWithMessage("text one");
    s.scanner->back();
    s.scanner->scanQRcodeResultWithMessage("text two");
    s.b.bed.advance(1s);
    EXPECT_EQ(s.calls, std::vector<std::string>{"code:text one"});
    EXPECT_EQ(s.dismissedAtCall, std::vector<bool>{true});
  }
  {  // Back first.
    ScannerBed s({});
    s.scanner->back();
    s.scanner->scanQRcodeResultWithMessage("late text");
    s.b.bed.advance(1s);
    EXPECT_EQ(s.calls, std::vector<std::string>{"cancel:"});
  }
  {  // Handlers not set: leaving still works.
    test::IdentityBed b;
    // Calling an empty std::function throws, so the scanner has to look before it calls, and it
    // must dismiss itself whether or not anybody is told.
    auto scanner = MERQQRScanViewController::presentScanner({}, {});
    b.bed.advance(50ms + ui::UiHost::kPresentDuration);
    scanner->scanQRcodeResultWithMessage("nobody listens");
    b.bed.advance(1s);
    EXPECT_EQ(b.root->presentedViewController(), nullptr);
  }
}

TEST(MERQQRScanViewController, ReadsACodeShownInTheWindowAndLeaves) {
  const std::string text = "https://example.test/merq_sm2_login?channel=app&uuid=42&st=1";
  ScannerBed s({test::frameCamera("back", DevicePosition::Back,
                                  test::qrFrame({{text, test::kWindowCentreX, test::kWindowCentreY}}))});
  auto& manager = MERQCaptureManager::shareInstance();
  // The session stops right after the report, so its end shows that the text has reached the
  // scanner. The slide out needs the bed's clock to be advanced, and for that reason no handler
  // has run yet.
  ASSERT_TRUE(s.b.waitFor([&] { return !manager.captureSsession()->isRunning(); }));
  EXPECT_TRUE(s.calls.empty());  // the dismissal runs first
  s.b.bed.advance(ui::UiHost::kPresentDuration);
  EXPECT_EQ(s.calls, std::vector<std::string>{"code:" + text});
  EXPECT_EQ(s.dismissedAtCall, std::vector<bool>{true});
  auto nav = s.b.events();
  EXPECT_NE(std::find(nav.begin(), nav.end(), "dismissed MERQBasenavigationController"), nav.end());
}


// --- The built-in ID-card camera ------------------------------------------------------------

TEST(MERQCameraViewController, LayoutAndCrop) {
  auto l = MERQCameraView::layout({375, 667, 20, 0});
  EXPECT_EQ(l.card, (ui::Rect{56.5, 127, 262, 413}));
  EXPECT_EQ(l.shutter, (ui::Rect{147.5, 570, 80, 80}));
  EXPECT_EQ(l.close, (ui::Rect{16, 34, 40, 40}));
  // Title and tip read along the frame's right edge, outside and inside it.
  EXPECT_DOUBLE_EQ(l.title.x + l.title.width / 2, 318.5 + 16.75);
  // The card's right edge is at 56.5 + 262 = 318.5. Both labels are turned a quarter, so their
  // height of 33.5 becomes their width on the screen, and a centre 33.5 / 2 = 16.75 from the edge
  // makes them touch it from either side.
  EXPECT_DOUBLE_EQ(l.tip.x + l.tip.width / 2, 318.5 - 16.75);
  EXPECT_DOUBLE_EQ(l.title.y + l.title.height / 2, 333.5);
  EXPECT_EQ(l.title.size(), (ui::Size{230, 33.5}));
  EXPECT_EQ(l.tip.size(), (ui::Size{413, 33.5}));
  auto wide = MERQCameraView::layout({414, 896, 44, 34});
  EXPECT_DOUBLE_EQ(wide.card.width, 414 * 262 / 375.0);
  // The height follows from the scaled width and not from the screen's height, so the frame keeps
  // the proportions of 262 to 413 on taller screens.
  EXPECT_DOUBLE_EQ(wide.card.height, wide.card.width * 413 / 262);
  EXPECT_DOUBLE_EQ(wide.close.y, (34 + 20) * 414 / 375.0);  // lower under a notch

  platform::Image frame = platform::Image::filled(1280, 720, 0, 0, 0);
  // The card's rectangle is in upright screen points and the picture in landscape pixels, so the
  // axes swap. The top gives x: 127 / 667 * 1280 = 243.72. The left gives y: 56.5 / 375 * 720 =
  // 108.48. Likewise 413 points become 792.56 pixels of width and 262 become 503.04 of height.
  platform::Rect r = MERQCameraViewController::cropRectFormImg(frame, {375, 667, 20, 0}, l.card);
  EXPECT_NEAR(r.x, 243.72, 0.005);
  EXPECT_NEAR(r.y, 108.48, 1e-9);
  EXPECT_NEAR(r.width, 792.56, 0.005);
  EXPECT_NEAR(r.height, 503.04, 1e-9);

  // The cut is the picture's own pixels; a rectangle partly outside is clipped, fully outside empty.
  Bytes px(size_t(8) * 4 * 4);
  // The red value of a pixel is its index, y * 8 + x, so the first pixel of a cut names the place
  // it came from: column 2 of row 1 gives 10, column 6 of row 2 gives 22.
  for (size_t i = 0; i < px.size(); i += 4) px[i] = uint8_t(i / 4), px[i + 3] = 255;
  // Scale 2 and orientation Right are chosen to differ from what a cut must carry, which is scale
  // 1 and Up.
  platform::Image small(8, 4, px, 2.0, platform::ImageOrientation::Right);
  struct Case {
    platform::Rect rect;
    int w, h, firstRed;
  };
  // Fractions are widened outwards: x from 1.5 to 3.5 becomes 1 to 4, three pixels, and y from 0.5
  // to 1.5 becomes 0 to 2. Negative starts are cut at 0, so the fourth row keeps one of its five
  // columns and rows.
  const Case cases[] = {
      {{2, 1, 3, 2}, 3, 2, 10},
      {{1.5, 0.5, 2, 1}, 3, 2, 1},  // widened to whole pixels
      {{6, 2, 10, 10}, 2, 2, 22},   // clipped
      {{-4, -4, 5, 5}, 1, 1, 0},
      {{9, 0, 2, 2}, 0, 0, 0},      // outside
      {{0, 0, 0, 0}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto cut = MERQCameraViewController::cropImage(small, c.rect);
    EXPECT_EQ(cut.width(), c.w);
    EXPECT_EQ(cut.height(), c.h);
    // An empty cut has no first pixel to look at.
    if (c.w) {
      EXPECT_EQ(cut.pixel(0, 0) >> 24, uint32_t(c.firstRed));
      EXPECT_EQ(cut.scale(), 1);
      EXPECT_EQ(cut.orientation(), platform::ImageOrientation::Up);
    }
  }
}

// The screen that the card camera returns to, and its delegate as well. The three vectors grow
// together, so the same index in each describes one delivery.
class CaptureScreen : public ui::ViewController, public MERQCameraViewControllerDelegate {
 public:
  void getIDPhotoWithPhoto(const platform::Image& photo, bool isFace, bool isSuccess) override {
    photos.push_back(photo);
    sides.push_back(isFace);
    successes.push_back(isSuccess);
  }
  std::vector<platform::Image> photos;
  std::vector<bool> sides, successes;
};

// Puts the capture screen at the root of a navigation stack and pushes the card camera on top of
// it, so that both the delivered picture and the pop can be observed. Without cameras, the tests
// feed in verdicts and stills by hand.
struct CameraBed {
  explicit CameraBed(bool isFace, std::vector<platform::CaptureDevicePtr> cameras = {}) {
    b.cameras->setVideoDevices(std::move(cameras));
    MERQCaptureManager::shareInstance().resetDeviceForTesting();
    capture->id = "capture";
    nav = std::make_shared<MERQBasenavigationController>(capture);
    b.root->present(nav, false);
    b.bed.settle();
    camera = std::make_shared<MERQCameraViewController>();
    // Side and delegate are set before the push, because the texts the screen starts with depend
    // on which side of the card it is for.
    camera->isFace = isFace;
    camera->delegate = capture;
    nav->pushViewController(camera, true);
    b.bed.advance(ui::NavigationController::kPushDuration);
  }
  MERQCameraView& v() { return *camera->cameraView; }
  bool popped() const { return nav->topViewController() == capture.get(); }
  // A verdict as the capture queue reports it, then the loop.
  void verdict(long result) {
    // The gray picture has the size of a real frame, so the crop works on true proportions. The
    // buffer is null, as the screen is expected to need only the image and the verdict.
    camera->didFramePhoto(platform::Image::filled(1280, 720, 90, 90, 90), nullptr, result);
    // Advancing by nothing runs what the report has posted to the loop without moving any
    // animation on.
    b.bed.advance(0ms);
  }
  test::IdentityBed b;
  std::shared_ptr<CaptureScreen> capture = std::make_shared<CaptureScreen>();
  std::shared_ptr<MERQBasenavigationController> nav;
  std::shared_ptr<MERQCameraViewController> camera;
};

TEST(MERQCameraViewController, StartLookTextsAndTheVerdictTable) {
  const ui::Color red = ui::Color::rgb(0xD61400), green = ui::Color::rgb(0x5FB336),
                  orange = MERQCameraViewController::kOrange;
  for (bool isFace : {true, false}) {
    CameraBed c(isFace);
    auto& v = c.v();
    EXPECT_TRUE(c.nav->isNavigationBarHidden());
    EXPECT_EQ(v.titleLab->text, isFace ? "请将身份证人像面置于框内" : "请将身份证国徽面置于框内");
    EXPECT_EQ(v.idCardBackTipsLab->text,
              isFace ? "请不要出现遮挡或反光,保证身份证信息完整" : "请将身份证国徽面四周贴近边框");
    EXPECT_EQ(v.idCardBackTipsLab->alpha(), 0);
    EXPECT_EQ(v.scanRect(), (ui::Rect{56.5, 127, 262, 413}));
    EXPECT_EQ(v.mask->fillRule, ui::FillRule::EvenOdd);
    EXPECT_EQ(v.border->stroke->dash, (std::vector<double>{6, 6}));
    EXPECT_EQ(v.titleLab->rotation(), std::numbers::pi / 2);

    // The order of the verdicts is deliberate. Each step must change what the one before left
    // behind, and 1 has to come last because it delivers the picture and pops the screen.
    c.verdict(2);
    EXPECT_EQ(v.titleLab->text, "请将身份证四周贴近边框");
    EXPECT_EQ(v.border->stroke->color, orange);
    EXPECT_EQ(v.titleLab->backgroundColor, orange.withAlpha(0.7));
    EXPECT_TRUE(v.shutterBtn->userInteractionEnabled);
    EXPECT_EQ(v.idCardBackTipsLab->alpha(), isFace ? 1 : 0);

    c.verdict(0);
    EXPECT_EQ(v.titleLab->text, isFace ? "请将身份证人像面置于框内" : "请将身份证国徽面置于框内");
    EXPECT_EQ(v.border->stroke->color, red);
    EXPECT_EQ(v.titleLab->backgroundColor, red.withAlpha(0.7));
    EXPECT_EQ(v.shutterBtn->userInteractionEnabled, !isFace);  // only the portrait side waits for a face
    EXPECT_EQ(v.idCardBackTipsLab->alpha(), 0);

    c.verdict(5);  // unknown: nothing changes
    EXPECT_EQ(v.border->stroke->color, red);

    c.verdict(1);
    EXPECT_EQ(v.titleLab->text, "识别成功");
    EXPECT_EQ(v.border->stroke->color, green);
    EXPECT_EQ(v.titleLab->backgroundColor, green.withAlpha(0.7));
    // The success look is checked before this, while the screen is still sliding away.
    c.b.bed.advance(ui::NavigationController::kPushDuration);
    EXPECT_TRUE(c.popped());
    ASSERT_EQ(c.capture->photos.size(), 1u);
    EXPECT_EQ(c.capture->sides, std::vector<bool>{isFace});
    EXPECT_EQ(c.capture->successes, std::vector<bool>{true});
    // The crop is 792.56 by 503.04 before it is widened to whole pixels, and the tolerance of 1
    // takes in the widened 794 by 504.
    EXPECT_NEAR(c.capture->photos[0].width(), 793, 1);
    EXPECT_NEAR(c.capture->photos[0].height(), 504, 1);
  }
}

TEST(MERQCameraViewController, OnePicturePerScreen) {
  // The colour is different from the gray of the verdict frames, so one pixel tells which of the
  // two pictures was delivered.
  auto still = platform::Image::filled(1280, 720, 10, 200, 10).withOrientation(platform::ImageOrientation::Right);
  {  // Two verdict-1 frames.
    CameraBed c(true);
    c.verdict(1);
    c.verdict(1);
    c.b.bed.advance(1s);
    EXPECT_EQ(c.capture->photos.size(), 1u);
  }
  {  // A still under way when a frame reaches verdict 1: the first wins, once.
    CameraBed c(true);
    c.camera->didPhotoWithPhonto(still);
    // Arrives after the still has already been taken, so it must neither replace the picture nor
    // deliver a second one.
    c.verdict(1);
    c.b.bed.advance(1s);
    ASSERT_EQ(c.capture->photos.size(), 1u);
    EXPECT_EQ(c.capture->photos[0].pixel(5, 5), 0x0AC80AFFu);  // the still's, cut in sensor pixels
    // The crop runs from 243.72 to 1036.28, and widening it outwards gives 243 to 1037, which is
    // 794 pixels.
    EXPECT_EQ(c.capture->photos[0].width(), 794);  // the frame widened to whole pixels
    EXPECT_TRUE(c.popped());
  }
  {  // A still that leaves nothing to cut delivers nothing, and the screen stays for another.
    CameraBed c(true);
    // An empty image gives an empty cut. This must not use up the screen's one picture, or the
    // good still sent afterwards would be ignored and the user would be stuck here.
    c.camera->didPhotoWithPhonto(platform::Image());
    c.b.bed.advance(1s);
    EXPECT_TRUE(c.capture->photos.empty());
    EXPECT_FALSE(c.popped());
    c.camera->didPhotoWithPhonto(still);
    c.b.bed.advance(1s);
    EXPECT_EQ(c.capture->photos.size(), 1u);
  }
  {  // Close: nothing is delivered, even by a verdict right behind it.
    CameraBed c(false);
    ASSERT_TRUE(c.b.bed.driver->tap(*c.camera->closeButton));
    // The close has been tapped but the pop is not over, so the screen still exists and can hear
    // both the verdict and the still. Closing has to count as its one ending.
    c.verdict(1);
    c.camera->didPhotoWithPhonto(still);
    c.b.bed.advance(1s);
    EXPECT_TRUE(c.capture->photos.empty());
    EXPECT_TRUE(c.popped());
    EXPECT_FALSE(c.nav->isNavigationBarHidden());
    EXPECT_EQ(MERQCaptureManager::shareInstance().captureDelegate(), nullptr);
  }
}

// Draws one side of a made-up holder's card, places it in a camera picture as asked, and converts
// that to the NV12 layout a camera delivers.
platform::CameraFrame cardFrame(bool face, const test::CardPlacement& placement) {
  auto holder = test::fictitiousHolder(0);
  platform::Image card;
  if (face) {
    auto photo = platform::Image::readFile(test::photoPath(holder.photo));
    // An EXPECT, because a fatal assertion cannot be used in a function that returns a value. If
    // the photo cannot be read, the card is drawn with an empty one and the test is already marked
    // as failed.
    EXPECT_TRUE(photo.has_value());
    card = test::renderCardFace(holder, photo.value_or(platform::Image()));
  } else {
    card = test::renderCardBack(holder);
  }
  return platform::CameraFrame::nv12FromImage(test::frameWithCard(card, placement));
}

TEST(MERQCameraViewController, SyntheticCardFramesThroughTheCamera) {
  MVS_SKIP_WITHOUT_PHOTOS();
#ifdef MVS_SANITIZER_BUILD
  // Real card frames through the face check take far longer under the sanitizers, and a busy
  // machine stretches that past any wait.
  GTEST_SKIP() << "real frames through the face check are for the other builds";
#endif
  using P = test::CardPlacement;
  // The card keeps coming, as from a camera held still: a lone frame can be dropped as late when
  // the machine is busy, and the verdicts must hold over many frames anyway.
  auto still = [](platform::CameraFrame frame) { return test::shortCamera(std::move(frame), 200, 10); };
  {  // In the guide: green, delivered and popped with no touch.
    CameraBed c(true, {still(cardFrame(true, {}))});
    // Nothing touches the shutter in this case: the delivery has to come from a frame that reached
    // verdict 1 on the capture queue.
    ASSERT_TRUE(c.b.waitFor([&] { return !c.capture->photos.empty(); }, 20s));
    EXPECT_EQ(c.v().titleLab->text, "识别成功");
    c.b.bed.advance(ui::NavigationController::kPushDuration);
    EXPECT_TRUE(c.popped());
    EXPECT_EQ(c.capture->photos.size(), 1u);
    EXPECT_FALSE(MERQCaptureManager::shareInstance().captureSsession()->isRunning());
  }
  {  // Shifted: orange, with the tip.
    CameraBed c(true, {still(cardFrame(true, P{.dx = 40}))});
    ASSERT_TRUE(c.b.waitFor([&] { return c.v().titleLab->text == "请将身份证四周贴近边框"; }, 20s));
    EXPECT_EQ(c.v().idCardBackTipsLab->alpha(), 1);
    EXPECT_TRUE(c.capture->photos.empty());
  }
  {  // An empty desk on the portrait side: red, and the shutter takes no touch.
    CameraBed c(true, {still(cardFrame(true, P{.present = false}))});
    ASSERT_TRUE(c.b.waitFor([&] { return !c.v().shutterBtn->userInteractionEnabled; }, 20s));
    EXPECT_EQ(c.v().border->stroke->color, ui::Color::rgb(0xD61400));
    // The point is the shutter's centre, 147.5 + 40 and 570 + 40. The button stays on the screen
    // but must no longer be what a touch there reaches.
    EXPECT_NE(c.b.bed.host->hitTest({187.5, 610}), c.v().shutterBtn.get());
  }
  {  // The emblem side: red, and the shutter delivers the still.
    CameraBed c(false, {still(cardFrame(false, {}))});
    auto& manager = MERQCaptureManager::shareInstance();
    ASSERT_TRUE(c.b.waitFor([&] { return manager.videoOutput()->deliveredFrames() >= 1; }, 20s));
    // The first frame has been delivered, but its verdict may still be on the queue or waiting in
    // the loop. Idling the queue and then draining the loop brings it to the screen before the
    // look is checked.
    manager.queue()->waitIdle();
    c.b.bed.loop.drain();
    EXPECT_EQ(c.v().titleLab->text, "请将身份证国徽面置于框内");
    EXPECT_EQ(c.v().border->stroke->color, ui::Color::rgb(0xD61400));
    // On this side the shutter stays enabled under a red border, since only the portrait side
    // blocks it, so the picture here comes from the still output and not from a frame.
    ASSERT_TRUE(c.b.bed.driver->tap(*c.v().shutterBtn));
    ASSERT_TRUE(c.b.waitFor([&] { return !c.capture->photos.empty(); }, 20s));
    EXPECT_EQ(c.capture->photos.size(), 1u);
    EXPECT_EQ(c.capture->sides, std::vector<bool>{false});
    EXPECT_EQ(c.capture->photos[0].width(), 794);
  }
}

}  // namespace
}  // namespace mvs
