// The identity check end to end over HTTPS against the loopback test service: the real card
// camera screen reading rendered cards of a fictitious holder (scripted camera and OCR engine),
// the recognition and confirmation screens, and the face check with the liveness check scripted
// or real.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_analysis/face_alignmenter.h"
#include "idcard_camera/mv_card_camera_view_controller.h"
#include "idcard_camera/mv_idcard_camera_manager.h"
#include "idcard_camera/mv_idcard_utils.h"
#include "liveness/LivenessEnvironment.h"
#include "liveness/MERQ_FaceUtils.h"
#include "liveness/MV_LivingCheckViewController.h"
#include "liveness/PlayCenter.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/system_sound.h"
#include "platform/ui/alert.h"
#include "platform/paths.h"
#include "platform/seeded_rng.h"
#include "screens/MERQIdentityScreens.h"
#include "screens/identity/IdentityPorts.h"
#include "screens/identity/MERQIDinfoViewController.h"
#include "screens/identity/MERQOCRViewController.h"
#include "screens/pin/MERQModifyPinVC.h"
#include "screens/pin/MERQNewPinViewController.h"
#include "service/MERQServiceClient.h"
#include "testsupport/cards/cards.h"
#include "testsupport/liveness/face_video.h"
#include "testsupport/liveness/liveness_driver.h"
#include "testsupport/liveness/scripted_detector.h"
#include "testsupport/photos.h"
#include "testsupport/screens/face_liveness_double.h"
#include "testsupport/test_service/envelope.h"
#include "tests/idcard_camera/view_model_fixture.h"
#include "tests/operations/enrolment_driver.h"
#include "tests/operations/host_ways.h"
#include "tests/operations/signing_flow_fixture.h"

namespace mvs {
namespace {

constexpr const char* kOcrPath = "/api/v1/identifypartner/ocr4ID";
constexpr const char* kComparePath = "/api/v1/identifypartner/comparisonID";
constexpr const char* kCheckPersonPath = "/api/v1/facePlug/checkPerson";
constexpr const char* kStoreVideoPath = "/api/v1/facePlug/storeVideo";
constexpr const char* kAuthPath = "/api/v1/cert/fetchPartnerAuthStatus";

cv::Mat bgrOf(const platform::Image& image) {
  cv::Mat rgba(image.height(), image.width(), CV_8UC4, const_cast<uint8_t*>(image.rgba().data()));
  cv::Mat bgr;
  cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
  return bgr;
}

// Passes requests on to the real transport and keeps what the client sent.
class RecordingTransport : public platform::HttpTransport {
 public:
  explicit RecordingTransport(platform::HttpTransport& inner) : inner_(inner) {}
  RequestId send(platform::HttpRequest request, Completion done) override {
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(request);
    }
    return inner_.send(std::move(request), std::move(done));
  }
  void cancel(RequestId id) override { inner_.cancel(id); }
  // The photo of each request to `path`, decoded from its envelope's attachment.
  std::vector<Bytes> photosSentTo(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    for (const auto& r : sent_) {
      if (!r.url.ends_with(path)) continue;
      auto envelope = json::parse(std::string(r.body.begin(), r.body.end()));
      auto photo = json::parse(envelope["attachment"].get<std::string>())["photo"].get<std::string>();
      out.push_back(platform::base64Decode(photo).value_or(Bytes{}));
    }
    return out;
  }

 private:
  platform::HttpTransport& inner_;
  mutable std::mutex mutex_;
  std::vector<platform::HttpRequest> sent_;
};

// The real card camera, keeping each picture it hands to the screens.
class KeepingCardCamera : public IdCardCameraPort {
 public:
  explicit KeepingCardCamera(std::shared_ptr<IdCardCameraPort> real) : real_(std::move(real)) {}
  void openIdCardCamera(const std::shared_ptr<ui::ViewController>& currentVC, bool isFace,
                        PhotoCallBack done) override {
    real_->openIdCardCamera(currentVC, isFace, [this, done](std::shared_ptr<const platform::Image> image) {
      if (image) crops.push_back(*image);
      done(image);
    });
  }
  std::vector<platform::Image> crops;  // loop thread only

 private:
  std::shared_ptr<IdCardCameraPort> real_;
};

// The signing host with the library's identity screens, the card camera looking at a desk where
// the test lays the card side it wants read.
class IdentityHttps : public SigningFlow {
 protected:
  void SetUp() override {
    SigningFlow::SetUp();
    OperationsEnvironment& ops = useSharedEnvironments();
    ops.identityScreens = std::make_shared<MERQIdentityScreens>(bed.host.get());
    manager->setOperations(std::make_shared<MERQOperations>(ops));
    manager->setService(std::make_shared<MERQServiceClient>());
    manager->setAuthorType(2);
    bed.host->systemVersion = "9.0";
    // Photos and videos go up in these calls: a loaded machine under a sanitizer is given time.
    transport = std::make_unique<platform::CurlTransport>(
        bed.loop, platform::CurlTransport::Options{service.caPemPath(), 10s});
    recording = std::make_unique<RecordingTransport>(*transport);
    ServiceEnvironment::shared().transport = recording.get();
    ServiceEnvironment::shared().hostShortVersion = "2.5.1";  // the video upload carries it

    MVS_SKIP_WITHOUT_PHOTOS();
    const auto holder = test::fictitiousHolder(0);
    auto photo = platform::Image::readFile(test::photoPath(holder.photo));
    ASSERT_TRUE(photo);
    frames = std::make_shared<std::array<platform::CameraFrame, 2>>(std::array<platform::CameraFrame, 2>{
        platform::CameraFrame::nv12FromImage(test::frameWithCard(test::renderCardFace(holder, *photo))),
        platform::CameraFrame::nv12FromImage(test::frameWithCard(test::renderCardBack(holder)))});
    cameras->setVideoDevices({platform::ScriptedCaptureSystem::camera(
        "back", platform::DevicePosition::Back, [frames = frames, side = side] {
          return std::make_unique<platform::GeneratorSource>(
              [frames, side](int) { return std::optional<platform::CameraFrame>((*frames)[side->load()]); }, 30);
        })});
    previousSystem = platform::setCaptureSystem(cameras);
    previousSounds = platform::setSystemSoundSink(sounds);
    MV_idCard_CameraManager::resetForTesting();
    MV_idCard_Utils::resetScreenWidthForTesting();
    MV_idCard_Utils::environment() = {&bed.loop, bed.host.get(), &bed.device, {}, {}};

    setIdCardCameraPort(nullptr);
    camera = std::make_shared<KeepingCardCamera>(idCardCameraPort());
    setIdCardCameraPort(camera);
  }
  void TearDown() override {
    if (realLiveness) {
      noCamera.waitForAnswers();
      LivenessEnvironment::shared() = {};
      PlayCenter::share().resetForTesting();
      MERQ_FaceUtils::resetForTesting();
    }
    cameras->waitForAnswers();
    if (auto* m = MV_idCard_CameraManager::shareInstance())
      for (const auto& k : m->keys()) m->set(k)->session->stopRunning();
    MV_idCard_CameraManager::resetForTesting();
    MV_idCard_Utils::environment() = {};
    setIdCardCameraPort(nullptr);
    setFaceLivenessPort(nullptr);
    platform::setCaptureSystem(previousSystem);
    platform::setSystemSoundSink(previousSounds);
    SigningFlow::TearDown();
  }

  // Runs the loop on manual time until the condition holds; camera and service threads deliver
  // meanwhile. The limit is only reached on failure.
  bool step(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      cameras->waitForAnswers();
      bed.advance(10ms);
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  template <class Screen>
  Screen* top() const {
    return dynamic_cast<Screen*>(bed.host->topViewController());
  }

  // Shoots one side from the capture screen on top: its tile opens the card camera, the card
  // lies in the guide until the camera has read it and the recognition has answered.
  void shoot(bool isFace) {
    auto* screen = top<MERQOCRBaseViewController>();
    ASSERT_NE(screen, nullptr);
    side->store(isFace ? 0 : 1);
    const size_t before = camera->crops.size();
    ASSERT_TRUE(bed.driver->tap(isFace ? "ocr.face" : "ocr.back"));
    ASSERT_TRUE(step([&] {
      return camera->crops.size() > before && top<MERQOCRBaseViewController>() == screen &&
             (isFace ? screen->isFacePhotoSuccess : screen->isBackPhotoSuccess);
    })) << (isFace ? "portrait" : "emblem");
  }

  // requestAuth at level 1, up to the capture screen.
  void startCheck(Host& h, const std::string& voucher) {
    manager->requestAuth(voucher, [&h](const std::string& m) { h.outcomes.push_back("ok:" + m); }, failure(h));
    ASSERT_TRUE(step([&] { return top<MERQAuthViewController>() != nullptr; }));
    bed.advance(1s);
  }
  // Both card sides and the confirmation, up to the face check.
  void shootAndConfirm() {
    shoot(true);
    shoot(false);
    ASSERT_TRUE(bed.driver->tap("ocr.next"));
    ASSERT_TRUE(step([&] { return top<MERQIDinfoViewController>() != nullptr; }));
    bed.advance(1s);
    ASSERT_TRUE(bed.driver->tap("info.sure"));
  }
  void runToFaceCheck(Host& h, const std::string& voucher) {
    startCheck(h, voucher);
    shootAndConfirm();
  }

  // The host's blocks for an identity call; `then` runs after each outcome, in the block.
  std::function<void(const std::string&)> message(Host& h, std::function<void()> then = {}) {
    return [&h, then](const std::string& m) {
      h.outcomes.push_back("ok:" + m);
      if (then) then();
    };
  }
  // The library's own liveness check in place of the scripted one, with a scripted detector:
  // the tests look for its screen and leave it by its back button.
  void useRealLiveness() {
    platform::setDataRoot(dir.path());
    MERQ_FaceUtils::resetForTesting();
    PlayCenter::share().resetForTesting();
    LivenessEnvironment env;
    env.uiHost = bed.host.get();
    env.soundSink = &prompts;
    env.rng = &livenessRng;
    env.captureSystem = &noCamera;
    env.makeDetector = [] { return std::make_unique<test::ScriptedDetector>(); };
    LivenessEnvironment::shared() = env;
    setFaceLivenessPort(nullptr);
    realLiveness = true;
  }
  // The liveness check on top once it has appeared; null when it does not come.
  MV_LivingCheckViewController* livenessShown() {
    step([&] {
      noCamera.waitForAnswers();
      return top<MV_LivingCheckViewController>() != nullptr;
    }, 5s);
    bed.advance(1s);
    noCamera.waitForAnswers();
    bed.settle();
    return top<MV_LivingCheckViewController>();
  }
  // The service reports the voucher at `level` (2: the face check alone).
  void setLevel(const std::string& voucher, long level) {
    service.setVoucherAnswer(voucher, kAuthPath,
                             {{"code", "0"},
                              {"message", "成功"},
                              {"content", {{"realAuth", 0}, {"authLevel", level}, {"phoneNo", "13800000000"}}}});
  }

  // The scripted liveness check handing over a Debian face photo and a video of random bytes.
  std::shared_ptr<test::ScriptedFaceLiveness> scriptedLiveness(Bytes& video) {
    auto photo = platform::Image::readFile(test::photoPath("grace_hopper.jpg"));
    EXPECT_TRUE(photo);
    video.resize(300000);
    std::mt19937 bytes(5);
    for (auto& b : video) b = static_cast<uint8_t>(bytes());
    const std::string path = dir.file("check.mp4");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(video.data()), static_cast<std::streamsize>(video.size()));
    ::chmod(path.c_str(), 0600);  // as the liveness check keeps its recording
    auto liveness = std::make_shared<test::ScriptedFaceLiveness>(
        *bed.host, photo ? std::optional(platform::base64Encode(photo->jpegData(0.6))) : std::nullopt, path);
    setFaceLivenessPort(liveness);
    return liveness;
  }
  // The panel shows success; the user closes it and the check ends.
  void closeSuccessPanel(Host& h, test::ScriptedFaceLiveness& liveness) {
    ASSERT_TRUE(step([&] { return liveness.panel() == "success"; })) << liveness.panel();
    bed.advance(1s);
    for (const auto& o : h.outcomes) EXPECT_NE(o.rfind("ok:", 0), 0u) << "success before the panel closed";
    const size_t before = h.outcomes.size();
    liveness.close();
    ASSERT_TRUE(step([&] { return h.outcomes.size() > before; }));
    settleRequests();
    bed.advance(2s);
  }

  // Sides 0 and 1 went out as JPEGs of the camera's crops, the service received those very
  // bytes, and the video it stored is the one handed over.
  void expectUploads(const Bytes& video) {
    const auto photos = recording->photosSentTo(kOcrPath);
    std::vector<test::LoggedRequest> received;
    for (const auto& r : service.requestLog())
      if (r.path == kOcrPath) received.push_back(r);
    ASSERT_EQ(photos.size(), 2u);
    ASSERT_EQ(received.size(), 2u);
    ASSERT_EQ(camera->crops.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(received[i].data["type"], static_cast<int>(i));
      ASSERT_EQ(received[i].attachment.size(), 1u);
      EXPECT_EQ(received[i].attachment[0].sha256,
                test::service::sha256Hex(std::string(photos[i].begin(), photos[i].end())));
      cv::Mat decoded = cv::imdecode(cv::Mat(1, static_cast<int>(photos[i].size()), CV_8U,
                                             const_cast<uint8_t*>(photos[i].data())),
                                     cv::IMREAD_COLOR);
      ASSERT_FALSE(decoded.empty());
      cv::Mat crop = bgrOf(camera->crops[i]);
      ASSERT_EQ(decoded.size(), crop.size());
      EXPECT_GT(cv::PSNR(decoded, crop), 40.0);
    }
    EXPECT_EQ(count(kComparePath), 1u);
    std::vector<std::string> stores;
    for (const auto& r : service.requestLog())
      if (r.path == kStoreVideoPath) stores.push_back(r.data.value("storeUuid", ""));
    ASSERT_EQ(stores.size(), 1u);
    auto stored = service.storedVideo(stores[0]);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == video) << stored->size() << " bytes stored, " << video.size() << " recorded";
  }

  std::unique_ptr<RecordingTransport> recording;
  std::shared_ptr<std::atomic<int>> side = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::array<platform::CameraFrame, 2>> frames;
  std::shared_ptr<platform::ScriptedCaptureSystem> cameras = std::make_shared<platform::ScriptedCaptureSystem>();
  std::shared_ptr<platform::RecordingSystemSoundSink> sounds = std::make_shared<platform::RecordingSystemSoundSink>();
  std::shared_ptr<platform::CaptureSystem> previousSystem;
  std::shared_ptr<platform::SystemSoundSink> previousSounds;
  std::shared_ptr<KeepingCardCamera> camera;
  platform::RecordingSoundSink prompts;
  platform::SeededRng livenessRng{3};
  platform::ScriptedCaptureSystem noCamera;  // the liveness check's: no frames, access granted
  bool realLiveness = false;
  // Reads whichever side lies in the guide.
  test::EngineInstall engine{std::make_shared<test::ScriptedIdCardEngine>(
      [side = side](const platform::Image&) { return side->load() == 0 ? test::kPortraitText : test::kEmblemText; })};
};

TEST_F(IdentityHttps, LevelOneEndsInOneFaceSuccessWithTheCropsAndVideoReceived) {
  LogCapture captured;
  Bytes video;
  auto liveness = scriptedLiveness(video);
  Host h;
  runToFaceCheck(h, service.createVoucher("biz-identity", "13800000000"));
  closeSuccessPanel(h, *liveness);
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"ok:人脸识别成功"});
  EXPECT_EQ(ui::topPresentingController(*bed.host), bed.window->rootViewController().get());
  expectUploads(video);
  EXPECT_EQ(sounds->played().size(), 2u);  // one shutter sound per side
  // The holder's name and number and the photos stay out of the log and the screen log.
  std::vector<std::string> secrets = {"测试用户", "110101199001010011", liveness->photo->substr(0, 40)};
  for (const Bytes& photo : recording->photosSentTo(kOcrPath))
    secrets.push_back(platform::base64Encode(photo).substr(0, 40));
  for (const auto& secret : secrets) {
    EXPECT_FALSE(captured.contains(secret)) << secret;
    for (const auto& e : bed.host->eventTexts()) EXPECT_EQ(e.find(secret), std::string::npos) << e;
  }
}

// The card camera closed a tenth of a second after its reading: no picture reaches the capture
// screen and nothing goes out for recognition.
TEST_F(IdentityHttps, ACardCameraClosedAfterItsReadingSendsNothing) {
  Host h;
  startCheck(h, service.createVoucher("biz-identity", "13800000000"));
  auto* capture = top<MERQOCRBaseViewController>();
  ASSERT_NE(capture, nullptr);
  side->store(0);
  ASSERT_TRUE(bed.driver->tap("ocr.face"));
  ASSERT_TRUE(step([&] {
    auto* card = top<MV_CardCameraViewController>();
    return card && card->idCameraView && card->idCameraView->titleLabel->text == "识别成功";
  }));
  bed.advance(100ms);
  ASSERT_TRUE(bed.driver->tap("idcard.close"));
  bed.advance(1s);
  settleRequests();
  EXPECT_EQ(top<MERQOCRBaseViewController>(), capture);
  EXPECT_FALSE(capture->isFacePhotoSuccess);
  EXPECT_TRUE(camera->crops.empty());
  EXPECT_TRUE(recording->photosSentTo(kOcrPath).empty());
  EXPECT_EQ(count(kOcrPath), 0u);
  EXPECT_TRUE(h.outcomes.empty());
}

// A portrait the service rejects is reported at once while the check goes on to its end.
TEST_F(IdentityHttps, ARejectedPortraitIsReportedAndTheCheckGoesOn) {
  Bytes video;
  auto liveness = scriptedLiveness(video);
  service.scriptFault(kOcrPath, test::Fault::code("2001", "看不清"));
  Host h;
  startCheck(h, service.createVoucher("biz-identity", "13800000000"));
  side->store(0);
  ASSERT_TRUE(bed.driver->tap("ocr.face"));
  ASSERT_TRUE(step([&] { return top<ui::AlertController>() != nullptr; }));
  EXPECT_EQ(top<ui::AlertController>()->message(), "请上传正确的身份证人像面");
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"-100001:请上传正确的身份证人像面"});
  ASSERT_TRUE(bed.driver->tapAlertAction("确定"));
  bed.advance(1s);
  shootAndConfirm();
  closeSuccessPanel(h, *liveness);
  EXPECT_EQ(h.outcomes, (std::vector<std::string>{"-100001:请上传正确的身份证人像面", "ok:人脸识别成功"}));
  EXPECT_EQ(count(kOcrPath), 3u);
}

// The recognition entries hand the host the service's record with the photos as sent: both
// sides with a partner, the portrait side alone without one.
TEST_F(IdentityHttps, RecognitionEntriesDeliverTheirRecords) {
  std::vector<MERQUserInfo> records;
  Host h;
  auto record = [&](const MERQUserInfo& r) {
    records.push_back(r);
    h.outcomes.push_back("record");
  };
  manager->ocrIdentityForPicture("biz-ocr", record, failure(h));
  ASSERT_TRUE(step([&] { return top<MERQOCRViewController>() != nullptr || !h.outcomes.empty(); }));
  ASSERT_TRUE(h.outcomes.empty()) << h.outcomes[0];
  bed.advance(1s);
  shoot(true);
  shoot(false);
  ASSERT_TRUE(bed.driver->tap("ocr.next"));
  ASSERT_TRUE(step([&] { return !h.outcomes.empty(); }));
  const auto photos = recording->photosSentTo(kOcrPath);
  ASSERT_EQ(photos.size(), 2u);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "测试用户");
  EXPECT_EQ(records[0].certid, "110101199001010011");
  EXPECT_EQ(records[0].vaild_priod, "2020.01.01-2040.01.01");
  EXPECT_EQ(records[0].issue_authority, "测试市公安局");
  EXPECT_EQ(records[0].facePhotoBase64, platform::base64Encode(photos[0]));
  EXPECT_EQ(records[0].backPhotoBase64, platform::base64Encode(photos[1]));

  manager->ocrIdentityForPictureWithNoPartner("UID-9", record, failure(h));
  ASSERT_TRUE(step([&] { return top<MERQOCRNOPartnerVC>() != nullptr; }));
  bed.advance(1s);
  side->store(0);
  ASSERT_TRUE(bed.driver->tap("ocr.face"));
  ASSERT_TRUE(step([&] { return h.outcomes.size() > 1; }));
  settleRequests();
  bed.advance(2s);
  EXPECT_EQ(h.outcomes, (std::vector<std::string>{"record", "record"}));
  const auto alone = recording->photosSentTo("/api/v1/identify/ocr4ID");
  ASSERT_EQ(alone.size(), 1u);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].identyId, "UID-9");
  EXPECT_EQ(records[1].certid, "110101199001010011");
  EXPECT_EQ(records[1].facePhotoBase64, platform::base64Encode(alone[0]));
  EXPECT_EQ(records[1].backPhotoBase64, "");
  EXPECT_EQ(ui::topPresentingController(*bed.host), bed.window->rootViewController().get())
      << bed.host->topViewController()->id << " " << testing::PrintToString(bed.host->eventTexts());
}

// The host takes the identity screens away while they wait on the user: the call ends once with
// 10003 "取消成功" however they went, whichever entry opened them.
TEST_F(IdentityHttps, ScreensTheHostTakesAwayEndTheCallOnceAsCancelled) {
  auto logOut = [this] { bed.window->rootViewController()->dismiss(true); };
  auto check = [this](Host& h) { startCheck(h, service.createVoucher("biz-identity", "13800000000")); };
  auto ocr = [this](Host& h) {
    manager->ocrIdentityForPicture("biz-ocr", [&h](const MERQUserInfo&) { h.outcomes.push_back("record"); },
                                   failure(h));
    ASSERT_TRUE(step([&] { return top<MERQOCRViewController>() != nullptr; }));
    bed.advance(1s);
  };
  auto noPartner = [this](Host& h) {
    manager->ocrIdentityForPictureWithNoPartner("UID-9", [&h](const MERQUserInfo&) { h.outcomes.push_back("record"); },
                                                failure(h));
    ASSERT_TRUE(step([&] { return top<MERQOCRNOPartnerVC>() != nullptr; }));
    bed.advance(1s);
  };
  struct Row {
    const char* name;
    std::function<void(Host&)> open;
    std::function<void()> reach;  // from the first screen to where the host acts
    std::function<void()> act;
  };
  const Row rows[] = {
      {"identity check: log-out on the capture screen", check, [] {}, logOut},
      {"identity check: log-out over the card camera", check,
       [this] {
         side->store(1);  // the emblem side where the portrait is looked for: nothing is read
         ASSERT_TRUE(bed.driver->tap("ocr.face"));
         ASSERT_TRUE(step([&] { return top<MV_CardCameraViewController>() != nullptr; }));
       },
       logOut},
      {"identity check: log-out on the confirmation screen", check,
       [this] {
         shoot(true);
         shoot(false);
         ASSERT_TRUE(bed.driver->tap("ocr.next"));
         ASSERT_TRUE(step([&] { return top<MERQIDinfoViewController>() != nullptr; }));
       },
       logOut},
      {"identity check: root swapped", check, [] {}, [this] { bed.replaceRoot(); }},
      {"identity check: root swapped, the old root kept", check, [] {}, [this] { bed.replaceRoot(true); }},
      {"identity check: window closed", check, [] {}, [this] { bed.closeWindow(); }},
      {"identity check: window closed, the window kept", check, [] {}, [this] { bed.closeWindow(true); }},
      {"OCR entry: log-out on the capture screen", ocr, [] {}, logOut},
      {"OCR entry without partner: log-out on the capture screen", noPartner, [] {}, logOut},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Host h;
    r.open(h);
    r.reach();
    bed.advance(1s);  // the screen has settled
    r.act();
    EXPECT_TRUE(step([&] { return !h.outcomes.empty(); }, 3s)) << bed.driver->visibleTree();
    settleRequests();
    bed.advance(2s);  // a second end would show by now
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"10003:取消成功"});
    bed.reopenWindow();
    EXPECT_EQ(ui::topPresentingController(*bed.host), bed.window->rootViewController().get());
  }
  EXPECT_EQ(count(kComparePath), 0u);
}

// The identity calls end once their screens have gone: back on the capture screen, the portrait
// read without partner, the face check passed (the scripted check) or left by its back button
// (the library's check). A host that acts inside that result, or just after it, finds its
// screens where it put them: its log-in or own screen on top of its root, the check it starts
// again on screen, its window closed or re-rooted with nothing of the call left; and the call
// ends once.
TEST_F(IdentityHttps, AHostThatActsInsideAnIdentityResultFindsItsScreensWhereItPutThem) {
  installDefaultFlows();
  Host next;
  int n = 0;
  auto voucher = [&] { return service.createVoucher("biz-ways-" + std::to_string(++n), "13800000000"); };
  auto again = [&] { manager->requestAuth(voucher(), message(next), failure(next)); };
  auto againShown = [&] {
    EXPECT_TRUE(next.outcomes.empty());
    ASSERT_TRUE(step([&] { return top<MERQAuthViewController>() != nullptr; })) << bed.driver->visibleTree();
    bed.advance(1s);
    bed.driver->back();
    ASSERT_TRUE(step([&] { return ended(next); }));
    EXPECT_EQ(next.outcomes, std::vector<std::string>{"10003:取消成功"});
  };
  Bytes video;
  std::shared_ptr<test::ScriptedFaceLiveness> scripted;
  struct Trigger {
    const char* name;
    std::function<void(Host&, std::function<void()> then)> open;  // the call, up to its last screen
    std::function<void()> answer;
    std::string outcome;
    bool covered;
    bool notice = false;
    bool refusal = false;  // acted on inside the result only
  };
  auto check = [&](Host& h, std::function<void()> then) {
    manager->requestAuth(voucher(), message(h, then), failure(h, then));
  };
  auto faceCheck = [&](Host& h, std::function<void()> then) {
    const std::string v = voucher();
    setLevel(v, 2);
    manager->requestAuth(v, message(h, then), failure(h, then));
  };
  const Trigger triggers[] = {
      {"identity check: back on the capture screen",
       [&](Host& h, std::function<void()> then) {
         manager->requestAuth(voucher(), message(h, then), failure(h, then));
         ASSERT_TRUE(step([&] { return top<MERQAuthViewController>() != nullptr; }));
         bed.advance(1s);
       },
       [&] { bed.driver->back(); }, "10003:取消成功", true},
      {"OCR entry without partner: the portrait read",
       [&](Host& h, std::function<void()> then) {
         manager->ocrIdentityForPictureWithNoPartner(
             "UID-9",
             [&h, then](const MERQUserInfo& i) {
               h.outcomes.push_back("ok:" + i.name);
               then();
             },
             failure(h, then));
         ASSERT_TRUE(step([&] { return top<MERQOCRNOPartnerVC>() != nullptr; }));
         bed.advance(1s);
       },
       [&] {
         side->store(0);
         ASSERT_TRUE(bed.driver->tap("ocr.face"));
       },
       "ok:测试用户", true},
      {"face check: passed",
       [&](Host& h, std::function<void()> then) {
         scripted = scriptedLiveness(video);
         faceCheck(h, then);
         ASSERT_TRUE(step([&] { return scripted->panel() == "success"; })) << scripted->panel();
       },
       [&] { scripted->close(); }, "ok:人脸识别成功", false},
      {"face check: the library's check left",
       [&](Host& h, std::function<void()> then) {
         useRealLiveness();
         faceCheck(h, then);
         ASSERT_NE(livenessShown(), nullptr) << bed.driver->visibleTree();
       },
       [&] { bed.driver->tap("liveness.back"); }, "80003:用户取消活体检测", true},
      {"OCR entry with a partner: both sides read",
       [&](Host& h, std::function<void()> then) {
         manager->ocrIdentityForPicture(
             "biz-ocr",
             [&h, then](const MERQUserInfo& i) {
               h.outcomes.push_back("ok:" + i.name);
               then();
             },
             failure(h, then));
         ASSERT_TRUE(step([&] { return top<MERQOCRViewController>() != nullptr; }));
         bed.advance(1s);
         shoot(true);
         shoot(false);
       },
       [&] { ASSERT_TRUE(bed.driver->tap("ocr.next")); }, "ok:测试用户", true, false, true},
      {"identity check: the status lookup refused",
       [&](Host& h, std::function<void()> then) {
         service.scriptFault(kAuthPath, test::Fault::code("300777", "会话已过期"));
         check(h, then);
       },
       [] {}, "300777:会话已过期", false, false, true},
      {"identity check: the status lookup's network lost",
       [&](Host& h, std::function<void()> then) {
         service.scriptFault(kAuthPath, test::Fault::closeConnection());
         check(h, then);
       },
       [] {}, "10000:网络异常，请检查网络设置", false},
      {"identity check: the portrait rejected",
       [&](Host& h, std::function<void()> then) {
         service.scriptFault(kOcrPath, test::Fault::code("2001", "看不清"));
         check(h, then);
         ASSERT_TRUE(step([&] { return top<MERQAuthViewController>() != nullptr; }));
         bed.advance(1s);
       },
       [&] {
         side->store(0);
         ASSERT_TRUE(bed.driver->tap("ocr.face"));
       },
       "-100001:请上传正确的身份证人像面", true, true},
  };
  Host h;  // the call's: a notice leaves it running past its case
  for (const Trigger& t : triggers) {
    const auto ways = test::hostWays(bed, again, againShown, t.covered);
    auto run = [&](test::HostRoot& root, const std::function<void()>& act) {
      next = Host();
      h = Host();
      t.open(h, [&, covered = t.covered] {
        if (h.outcomes.size() != 1) return;
        if (!covered) root.appeared = root.disappeared = 0;
        act();
      });
      if (t.covered) root.appeared = root.disappeared = 0;
      t.answer();
      ASSERT_TRUE(step([&] { return !h.outcomes.empty(); })) << bed.driver->visibleTree();
      settleRequests();
      bed.advance(1500ms);
      EXPECT_EQ(h.outcomes.front(), t.outcome);
      if (!t.notice) {
        EXPECT_EQ(h.outcomes.size(), 1u);
      }
      service.clearFaults();
    };
    // Put back by the host, the screens of a call a notice left up end it once, as a cancel.
    auto after = [&] {
      step([&] { return h.outcomes.size() > 1; }, 3s);
      bed.advance(1s);
      EXPECT_EQ(h.outcomes, (std::vector<std::string>{t.outcome, "10003:取消成功"}));
    };
    if (t.notice) {
      test::forEachHostWay(bed, test::noticeWays(ways), t.name, run, after);
    } else {
      test::forEachHostWay(bed, t.refusal ? test::insideOnly(ways) : ways, t.name, run);
    }
    if (HasFatalFailure()) return;
  }
}

// A host that starts a face check as a library screen reports on its way out (the card camera's
// reading, a PIN change's success): the check comes over what that screen leaves once it has
// gone, where it was refused as shown on a screen being closed.
TEST_F(IdentityHttps, AFaceCheckStartedAsALibraryScreenGoesComesOverWhatStays) {
  useRealLiveness();
  const test::IssuedCertificate cert = enrol();
  // Types into the screen of the flow on top once it has its keyboard.
  auto typeOn = [&](const std::function<bool(ui::ViewController*)>& which, const std::string& text) {
    ASSERT_TRUE(step([&] {
      auto* nav = dynamic_cast<ui::NavigationController*>(bed.window->rootViewController()->presentedViewController());
      return nav && which(nav->topViewController()) && bed.host->firstResponder() != nullptr;
    })) << bed.driver->visibleTree();
    bed.advance(500ms);
    bed.driver->type(text);
  };
  struct Trigger {
    const char* name;
    std::function<void(std::function<void()> then)> run;  // `then` inside the screen's report
  };
  const Trigger triggers[] = {
      {"the card camera's reading",
       [&](std::function<void()> then) {
         side->store(0);
         MV_idCardCamera::openIdCardCamera(bed.window->rootViewController(), true,
                                           [then](std::shared_ptr<MV_idCardInfo>) { then(); });
       }},
      {"a PIN change's success",
       [&](std::function<void()> then) {
         manager->changePin(cert.voucherId, [then](const std::string&) { then(); }, {});
         typeOn([](ui::ViewController* c) { return dynamic_cast<MERQModifyPinVC*>(c) != nullptr; }, kPin);
         for (bool first : {true, false}) {
           typeOn(
               [first](ui::ViewController* c) {
                 auto* s = dynamic_cast<MERQNewPinViewController*>(c);
                 return s && s->isFirstPin == first;
               },
               "246802");
         }
         ASSERT_TRUE(step([&] { return top<ui::AlertController>() != nullptr; }));
         bed.advance(1s);
         bed.driver->tapAlertAction("确定");
       }},
  };
  for (const Trigger& t : triggers) {
    SCOPED_TRACE(t.name);
    Host h;
    bool reported = false;
    const std::string v = service.createVoucher(std::string("biz-") + t.name, "13800000000");
    setLevel(v, 2);
    t.run([&] {
      reported = true;
      manager->requestAuth(v, message(h), failure(h));
    });
    ASSERT_TRUE(step([&] { return reported; })) << bed.driver->visibleTree();
    // The level comes back while the screen still slides away.
    settleRequests();
    ASSERT_NE(livenessShown(), nullptr) << testing::PrintToString(h.outcomes) << bed.driver->visibleTree();
    EXPECT_TRUE(h.outcomes.empty());
    bed.driver->tap("liveness.back");
    ASSERT_TRUE(step([&] { return ended(h); }));
    bed.advance(2s);
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"80003:用户取消活体检测"});
    EXPECT_EQ(ui::topPresentingController(*bed.host), bed.window->rootViewController().get());
  }
}

// A facade call for voucher B made while A's identity run waits on a screen or on a held reply
// switches the manager to B; every request of A's run still names A, however late it is sent.
TEST_F(IdentityHttps, EachIdentityRunKeepsItsOwnVoucherWhileAnotherCallRuns) {
  enum class Entry { Check, Ocr, Reset };
  enum class When { Lookup, Capture, Confirm, Liveness };
  struct Row {
    const char* name;
    Entry entry;
    long level;  // the verification level the service reports for A
    When when;   // where A's run is when B runs
    std::vector<const char*> steps;
  };
  const Row rows[] = {
      {"face check, B while the liveness check is up", Entry::Check, 2, When::Liveness,
       {kAuthPath, kCheckPersonPath, kStoreVideoPath}},
      {"ID-card check, B on the capture screen", Entry::Check, 1, When::Capture,
       {kAuthPath, kOcrPath, kComparePath, kCheckPersonPath, kStoreVideoPath}},
      {"ID-card check, B on the confirmation screen", Entry::Check, 1, When::Confirm,
       {kAuthPath, kOcrPath, kComparePath, kCheckPersonPath, kStoreVideoPath}},
      {"OCR, B on the capture screen", Entry::Ocr, 0, When::Capture, {kOcrPath}},
      {"PIN reset by the face check, B during A's certificate lookup", Entry::Reset, 2, When::Lookup,
       {kAuthPath, kCheckPersonPath, kStoreVideoPath, "/api/v1/cert/issueCert"}},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ++n;
    Bytes video;
    auto liveness = scriptedLiveness(video);
    const std::string bizA = "biz-a-" + std::to_string(n);
    const std::string a = r.entry == Entry::Reset ? enrol().voucherId
                                                  : service.createVoucher(bizA, "1380000020" + std::to_string(n));
    const std::string b = service.createVoucher("biz-b-" + std::to_string(n), "1390000020" + std::to_string(n));
    // Both at the same level, so a request sent under the wrong voucher still takes A's route.
    if (r.level != 0)
      for (const std::string& v : {a, b})
        service.setVoucherAnswer(v, kAuthPath,
                                 {{"code", "0"},
                                  {"message", "成功"},
                                  {"content", {{"realAuth", 0}, {"authLevel", r.level}, {"phoneNo", "13800000000"}}}});
    service.clearRequestLog();

    Host h, other;
    auto ok = [&h](const std::string& m) { h.outcomes.push_back("ok:" + m); };
    switch (r.entry) {
      case Entry::Check:
        manager->requestAuth(a, ok, failure(h));
        break;
      case Entry::Ocr:
        manager->ocrIdentityForPicture(
            bizA, [&h](const MERQUserInfo& i) { h.outcomes.push_back("ok:" + i.name); }, failure(h));
        break;
      case Entry::Reset:
        service.scriptFault(kDetailPath, test::Fault::delayFor(600ms));
        manager->resetPin(a, ok, failure(h));
        break;
    }
    switch (r.when) {
      case When::Lookup:
        ASSERT_TRUE(pump([&] { return count(kDetailPath) == 1; }));
        break;
      case When::Liveness:
        ASSERT_TRUE(step([&] { return liveness->opened() == 1; }));
        ASSERT_EQ(liveness->handOvers(), 0);
        break;
      case When::Capture:
      case When::Confirm:
        ASSERT_TRUE(step([&] { return top<MERQOCRBaseViewController>() != nullptr; }));
        bed.advance(1s);
        if (r.when == When::Capture) break;
        shoot(true);
        shoot(false);
        ASSERT_TRUE(bed.driver->tap("ocr.next"));
        ASSERT_TRUE(step([&] { return top<MERQIDinfoViewController>() != nullptr; }));
        bed.advance(1s);
        break;
    }
    ASSERT_EQ(manager->voucherId(), a);
    manager->getCertInfo(b, 1, false, [&other](const Certfile&) { other.outcomes.push_back("ok"); },
                         failure(other));
    ASSERT_TRUE(pump([&] { return ended(other); }));
    ASSERT_EQ(manager->voucherId(), b);

    // A's run goes on to its end.
    if (r.when == When::Capture) {
      shoot(true);
      shoot(false);
      ASSERT_TRUE(bed.driver->tap("ocr.next"));
      if (r.entry == Entry::Check) {
        ASSERT_TRUE(step([&] { return top<MERQIDinfoViewController>() != nullptr; }));
        bed.advance(1s);
      }
    }
    if (r.entry == Entry::Check && r.level == 1) {
      ASSERT_TRUE(bed.driver->tap("info.sure"));
    }
    if (r.entry == Entry::Check) closeSuccessPanel(h, *liveness);
    if (r.entry == Entry::Reset) {
      ASSERT_TRUE(step([&] { return liveness->panel() == "success"; })) << liveness->panel();
      liveness->close();
      test::typePinTwice(bed, "246802");
    }
    ASSERT_TRUE(step([&] { return ended(h); })) << bed.driver->visibleTree();
    settleRequests();
    bed.advance(2s);
    const std::map<Entry, std::string> outcome = {
        {Entry::Check, "ok:人脸识别成功"}, {Entry::Ocr, "ok:测试用户"}, {Entry::Reset, "ok:重置PIN码成功"}};
    EXPECT_EQ(h.outcomes, std::vector<std::string>{outcome.at(r.entry)});

    // B's lookup is the only request under B; each step of A's run went out under A.
    std::map<std::string, std::set<std::string>> sentUnder, expected;
    size_t underB = 0;
    for (const auto& q : service.requestLog()) {
      if (!q.data.is_object() || !q.data.contains("voucherId")) continue;
      const std::string v = q.data["voucherId"].get<std::string>();
      sentUnder[q.path].insert(v == a ? "A" : v == b ? "B" : v);
      underB += v == b;
    }
    for (const char* path : r.steps) expected[path] = {"A"};
    expected[kDetailPath].insert("B");
    if (r.entry == Entry::Reset) expected[kDetailPath].insert("A");
    EXPECT_EQ(sentUnder, expected);
    EXPECT_EQ(underB, 1u);
    EXPECT_EQ(manager->voucherId(), b);  // the last entry's value stands
    EXPECT_EQ(ui::topPresentingController(*bed.host), bed.window->rootViewController().get());
  }
}

// The real liveness check, keeping the video of each hand-over: the file goes with the screen.
class KeepingLiveness : public FaceLivenessPort {
 public:
  explicit KeepingLiveness(std::shared_ptr<FaceLivenessPort> real) : real_(std::move(real)) {}
  void faceLivingCheck(const std::shared_ptr<ui::ViewController>& currentVC, FaceLiveSuccessHandler handler,
                       std::function<void()> success, MERQFailureBlock failure) override {
    real_->faceLivingCheck(
        currentVC,
        [this, handler](const std::optional<std::string>& image, const std::optional<std::string>& video,
                        std::function<void()> ok, std::function<void(long, const std::string&)> fail) {
          ++handOvers;
          if (video) {
            std::ifstream in(*video, std::ios::binary);
            videoBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          }
          handler(image, video, std::move(ok), std::move(fail));
        },
        std::move(success), std::move(failure));
  }
  int handOvers = 0;  // loop thread only
  Bytes videoBytes;

 private:
  std::shared_ptr<FaceLivenessPort> real_;
};

// The same identity check with the real liveness check on the generated face video, the test
// acting as the person in front of the camera.
TEST_F(IdentityHttps, RealLivenessCheckOnTheFaceVideoEndsTheSameWay) {
#ifdef MVS_SANITIZER_BUILD
  // Hundreds of frames through the real face models take minutes under the sanitizers.
  GTEST_SKIP() << "the real liveness run is for the other builds";
#endif
  const auto& portrait = test::facePortraits()[0];
  std::string error;
  auto video = test::cachedFaceVideo(portrait, test::photoPath(portrait.photo), MVS_FACE_VIDEO_CACHE, &error);
  ASSERT_TRUE(video) << error;
  platform::setDataRoot(dir.path());
  MERQ_FaceUtils::resetForTesting();
  PlayCenter::share().resetForTesting();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  FaceAlignmenter::setEngineFactory(test::blinkingEngine(closed));
  platform::RecordingSoundSink prompts;
  platform::SeededRng rng{3};
  platform::ScriptedCaptureSystem noCamera;  // the test hands the frames over
  LivenessEnvironment env;
  env.uiHost = bed.host.get();
  env.soundSink = &prompts;
  env.rng = &rng;
  env.captureSystem = &noCamera;
  LivenessEnvironment::shared() = env;
  setFaceLivenessPort(nullptr);
  auto liveness = std::make_shared<KeepingLiveness>(faceLivenessPort());
  setFaceLivenessPort(liveness);
  struct Restore {
    platform::ScriptedCaptureSystem& noCamera;
    ~Restore() {
      noCamera.waitForAnswers();
      LivenessEnvironment::shared() = {};
      PlayCenter::share().resetForTesting();
      MERQ_FaceUtils::resetForTesting();
      FaceAlignmenter::setEngineFactory(nullptr);
    }
  } restore{noCamera};

  Host h;
  runToFaceCheck(h, service.createVoucher("biz-identity", "13800000000"));
  ASSERT_TRUE(step([&] { return top<MV_LivingCheckViewController>() != nullptr; }));
  auto screen = std::dynamic_pointer_cast<MV_LivingCheckViewController>(
      bed.host->topViewController()->shared_from_this());
  bed.advance(1s);
  noCamera.waitForAnswers();
  bed.settle();
  const test::FaceVideoPlay play = test::playFaceVideo(bed, *screen->viewModel(), *video, prompts, *closed,
                                                       [&] { return liveness->handOvers != 0; });
  ASSERT_EQ(play.error, "");
  ASSERT_EQ(liveness->handOvers, 1) << testing::PrintToString(play.segmentsPlayed);
  ASSERT_FALSE(liveness->videoBytes.empty());
  // The panel waits for the face check and the upload; the user closes it.
  ASSERT_TRUE(step([&] { return screen->faceCheckView()->checkLabel->text == "验证成功"; }))
      << screen->faceCheckView()->checkLabel->text;
  EXPECT_TRUE(h.outcomes.empty());
  ASSERT_TRUE(bed.driver->tap("faceCheckView.confirm"));
  ASSERT_TRUE(step([&] { return ended(h); }));
  settleRequests();
  bed.advance(2s);
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"ok:人脸识别成功"});
  EXPECT_EQ(ui::topPresentingController(*bed.host), bed.window->rootViewController().get());
  expectUploads(liveness->videoBytes);
}

}  // namespace
}  // namespace mvs
