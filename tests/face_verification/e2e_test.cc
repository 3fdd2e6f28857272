// Face verification from the host's start call to its delegate, over real HTTPS (libcurl, the
// loopback face service and its CA), on the stepped camera and microphone: the screens see a
// portrait video and a tone, the service judges what was uploaded, and the host gets the result
// by delegate and notification. The comparison's sign is checked with OpenSSL against the
// service's signer, and the uploaded recording is read back by libavformat.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "face_analysis/face_alignmenter.h"
#include "face_verification/NQFaceApiSessionManager.h"
#include "face_verification/NQFaceConfigManager.h"
#include "face_verification/NQFaceEnvironment.h"
#include "face_verification/NQFaceRecordFolder.h"
#include "face_verification/NQFaceThemeManager.h"
#include "face_verification/NQFaceVerifyCustomerService.h"
#include "platform/base64.h"
#include "platform/curl_transport.h"
#include "platform/fixed_device_info.h"
#include "platform/fixed_reachability.h"
#include "platform/paths.h"
#include "platform/capture/capture_device.h"
#include "platform/media/sound_player.h"
#include "platform/manual_loop.h"
#include "platform/media/audio_source.h"
#include "platform/thread_loop.h"
#include "platform/media/audio_generators.h"
#include "platform/notification_center.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_host.h"
#include "testsupport/face_verification/in_flight_transport.h"
#include "testsupport/face_verification/scripted_face_detector.h"
#include "testsupport/face_verification/stepped_capture.h"
#include "testsupport/face_verification/stepped_sound.h"
#include "testsupport/face_verification/verify_video.h"
#include "testsupport/ffprobe.h"
#include "testsupport/photos.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_service/face_service.h"
#include "tests/face_analysis/scripted_face_engine.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;

const char* const kApp = "face-e2e";
const char* const kUser = "user-43";
const char* const kVersion = "1.0.0";
const char* const kOrder = "order-43";

NQFaceUserInfo person() { return {kOrder, "张三", "01", "11010519491231002X"}; }

struct Host : NQFaceVerifyCustomerServiceDelegate {
  std::vector<std::string> finished;
  void nqfaceVerifyCustomerServiceDidFinished(long code, const std::string& faceCode, const std::string& faceMsg,
                                              const std::string& sign) override {
    finished.push_back(std::to_string(code) + "|" + faceCode + "|" + faceMsg + "|" + sign);
  }
};

// True when `sign` (Base64) is the certificate's key's SHA-256 signature over `text`.
bool verifies(X509* certificate, const std::string& text, const std::string& sign) {
  auto der = platform::base64Decode(sign);
  if (!der || !certificate) return false;
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der->data(), der->size(), reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

class VerifyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // Stepped on one thread, these runs take many minutes under ThreadSanitizer and give it
    // nothing to check that VerifyRealTime does not: it runs the same screens on their threads.
    GTEST_SKIP() << "stepped runs: left to VerifyRealTime under ThreadSanitizer";
#endif
    host = std::make_unique<ui::UiHost>(loop, device, &notifications);
    driver = std::make_unique<ui::UiDriver>(*host);
    ASSERT_TRUE(face.start());
    face.registerApp(kApp, "ticket-43");
    NQFaceConfigManager::setBaseUrl(face.baseUrl());
    curl = std::make_unique<platform::CurlTransport>(loop, platform::CurlTransport::Options{face.caPemPath(), {}});
    transport = std::make_unique<test::InFlightTransport>(*curl);
    session = NQFaceApiSessionManager::create(*transport, loop);
    NQFaceApiSessionManager::setManager(session);
    auto& env = NQFaceEnvironment::shared();
    env.mainLoop = &loop;
    env.transport = transport.get();
    env.deviceInfo = &device;
    env.reachability = &reachability;
    env.uiHost = host.get();
    env.notifications = &notifications;
    env.soundSink = &sounds;
    service().setDelegate(hostDelegate);
    observer = notifications.addObserver(NQFaceVerifyCustomerServiceDidFinishedNotification,
                                         [this](const std::string&, const nlohmann::json& info) { notes.push_back(info); });
  }

  void TearDown() override {
    if (!host) return;  // skipped before anything was set up
    notifications.removeObserver(observer);
    capture.reset();
    loop.drain();
    NQFaceVerifyCustomerService::waitForBackgroundWork();
    service().clearSDKStatus();
    service().setDelegate({});
    face.stop();
    NQFaceApiSessionManager::setManager(nullptr);
    NQFaceEnvironment::shared() = saved;
    NQFaceThemeManager::sharedManager().setTheme(1);
    // Recordings of the user's face are kept under the data root.
    EXPECT_THAT(test::openToOthers(platform::dataRoot()), ::testing::IsEmpty());
  }

  static NQFaceVerifyCustomerService& service() { return NQFaceVerifyCustomerService::sharedInstance(); }

  // The steady portrait video as the camera, a tone as the microphone.
  void portraitCamera() {
    const auto& portrait = test::facePortraits()[0];
    std::string error;
    auto video = test::cachedVerifyVideo(portrait, test::photoPath(portrait.photo), test::steadyFacePlan(),
                                         test::verifyVideoCacheDir(), &error);
    ASSERT_TRUE(video) << error;
    capture.emplace(loop, test::SteppedCapture::videoFile(video->path));
    capture->setSound(platform::makeTone(44100, 1, 1000, 440, 0.1));
    capture->setHoldWhile([this] { return transport->busy(); });
  }

  // Starts with a freshly signed login; "ok" or the failure.
  std::string start(long type) {
    auto login = face.signLogin(kApp, kUser, kVersion);
    std::string outcome;
    service().startNQFaceServiceWithUserid(
        kUser, login->nonce, login->sign, kApp, person(), kVersion, type, [&] { outcome = "ok"; },
        [&](long code, const std::string& codeString, const std::string& message) {
          outcome = std::to_string(code) + "|" + codeString + "|" + message;
        });
    capture->runUntil([&] { return !outcome.empty(); }, 10s);
    return outcome;
  }

  // The paths the service saw, with its refusals, for failure messages.
  std::string requests() {
    std::string out;
    for (const auto& r : face.requestLog()) out += r.path + (r.refusal.empty() ? "" : " refused " + r.refusal) + "\n";
    return out;
  }

  bool visible(const std::string& text) { return ui::UiDriver(*host, ui::UiDriver::Mode::Lenient).findText(text) != nullptr; }

  // Steps until the text shows; false after `limit` of loop time.
  bool stepUntilVisible(const std::string& text, std::chrono::milliseconds limit) {
    return capture->runUntil([&] { return visible(text); }, limit);
  }

  bool stepUntilFinished(std::chrono::milliseconds limit) {
    return capture->runUntil([&] { return !hostDelegate->finished.empty() && !notes.empty(); }, limit);
  }

  bool recordingFolderEmpty() {
    NQFaceVerifyCustomerService::waitForBackgroundWork();
    std::error_code ec;
    const std::string folder = NQFaceRecordFolder();
    if (!std::filesystem::exists(folder, ec)) return true;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      ADD_FAILURE() << "left behind: " << e.path();
      return false;
    }
    return true;
  }

  NQFaceEnvironment saved = NQFaceEnvironment::shared();
  platform::ManualLoop loop;
  platform::FixedDeviceInfo device;
  platform::FixedReachability reachability;
  platform::NotificationCenter notifications{loop};
  test::SteppedSoundSink sounds{loop};
  std::unique_ptr<ui::UiHost> host;
  std::unique_ptr<ui::UiDriver> driver;
  test::FaceTestService face;
  std::unique_ptr<platform::CurlTransport> curl;
  std::unique_ptr<test::InFlightTransport> transport;
  std::shared_ptr<NQFaceApiSessionManager> session;
  std::optional<test::SteppedCapture> capture;
  std::shared_ptr<Host> hostDelegate = std::make_shared<Host>();
  std::vector<nlohmann::json> notes;
  platform::NotificationCenter::ObserverId observer{};
};

// Run 1: the digits read to the real face engine on the portrait video, with a voice.
TEST_F(VerifyEndToEnd, DigitReadingWithTheRealEnginePassesAndTheHostGetsASignedResult) {
  MVS_SKIP_WITHOUT_PHOTOS();
#if MVS_SANITIZER_BUILD
  GTEST_SKIP() << "the real face engine on every frame is too slow under the sanitizers";
#endif
  ASSERT_NO_FATAL_FAILURE(portraitCamera());
  ASSERT_EQ(start(1), "ok");
  ASSERT_TRUE(stepUntilVisible("验证成功!", 60s)) << driver->visibleTree();
  ASSERT_TRUE(driver->tap("resultDismiss"));
  ASSERT_TRUE(stepUntilFinished(5s));

  ASSERT_EQ(hostDelegate->finished.size(), 1u);
  const std::string& result = hostDelegate->finished[0];
  const std::string sign = result.substr(result.rfind('|') + 1);
  EXPECT_EQ(result, "0|0|比对通过|" + sign);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["errorCode"], 0);
  EXPECT_EQ(notes[0]["faceCode"], "0");
  EXPECT_EQ(notes[0]["sign"], sign);
  // Signed over the order, the service's own faceCode and the upload's sequence number.
  ASSERT_FALSE(face.issuedSequenceNumbers().empty());
  EXPECT_TRUE(verifies(face.signerCertificate(),
                       test::FaceTestService::signedText(kOrder, "1", face.issuedSequenceNumbers().back()), sign));
  EXPECT_FALSE(verifies(face.signerCertificate(), test::FaceTestService::signedText(kOrder, "0", face.issuedSequenceNumbers().back()), sign));

  // What the service received: an MP4 of the portrait with the tone, about five seconds long.
  auto uploads = face.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto* video = uploads[0].part("videoFile");
  ASSERT_NE(video, nullptr);
  test::TempDir dir;
  test::writeFile(dir.file("upload.mp4"), video->body);
  auto probe = test::ffprobe(dir.file("upload.mp4"));
  ASSERT_TRUE(probe);
  auto v = test::streamOf(*probe, "video");
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["width"], 480);
  EXPECT_EQ(v["height"], 640);
  auto a = test::streamOf(*probe, "audio");
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_NEAR(std::stod(a["duration"].get<std::string>()), 5.0, 1.0);
  EXPECT_TRUE(recordingFolderEmpty());
}

// The engine's parts for run 2: the aligner gives a frontal face while nothing is asked, and
// while an action is judged the motion that passes it, one frame at a time (the head turning,
// the eyes opening wide, the mouth opening and closing). The face itself is found by the
// engine's own cascade; the light is good.
struct Acting {
  int yaw = 0;  // the current frame's, for the pose estimate on the same thread
  std::atomic<int> headFrames{0}, eyeFrames{0}, mouthFrames{0};
  int frame = 0;

  void act(_PX_FaceShape& shape, std::vector<float>& cls) {
    shape = test::gridShape();
    cls = {0.1f, 0.9f};
    yaw = 0;
    auto& session = FaceAlignmenter::sharedManager();  // the engine lock is held and re-entrant
    if (!session.bLivenessDetect()) return;
    const int n = frame++;
    switch (session.liveType()) {
      case 0:
        yaw = (n % 3 - 1) * 10;
        ++headFrames;
        break;
      case 1:
        test::setEyeRatio(shape.leftEye.points, n % 6 == 5 ? 0.3f : 0.1f);
        test::setEyeRatio(shape.rightEye.points, n % 6 == 5 ? 0.3f : 0.1f);
        ++eyeFrames;
        break;
      case 2:
        test::setMouthRatio(shape, n % 2 ? 0.3f : 0.1f);
        ++mouthFrames;
        break;
      default: break;
    }
  }

  struct Aligner : FaceAlignerPort {
    std::shared_ptr<Acting> acting;
    int doFaceAlignmentWithCls(const cv::Mat&, const cv::Rect&, _PX_FaceShape& shape, std::vector<float>& cls) override {
      acting->act(shape, cls);
      return 0;
    }
    int doFaceAlignmentTrackWithCls(const cv::Mat&, const _PX_FaceShape&, _PX_FaceShape& shape,
                                    std::vector<float>& cls) override {
      acting->act(shape, cls);
      return 0;
    }
  };

  static FaceEngineFactory factory(std::shared_ptr<Acting> acting) {
    return [acting](const std::string&) {
      FaceEngineParts parts;
      auto aligner = std::make_unique<Aligner>();
      aligner->acting = acting;
      parts.aligner = std::move(aligner);
      parts.pose = [acting](const _PX_FaceShape&, int& pitch, int& yaw, int& roll) {
        pitch = roll = 0;
        yaw = acting->yaw;
      };
      parts.illumination = [](const cv::Mat&, const std::vector<cv::Point2f>&, const std::array<float, 4>&,
                              double& score) {
        score = 0.95;
        return 0;
      };
      return parts;
    };
  }
};

// Run 2: the actions on the portrait video through the engine's liveness detector, the scripted
// aligner performing each one as soon as it is asked for. The best frame goes up as the photo,
// where OpenCV's own cascade finds the face, and the recording carries no sound.
TEST_F(VerifyEndToEnd, ActionsPassAndTheUploadCarriesTheFaceAndASilentVideo) {
  MVS_SKIP_WITHOUT_PHOTOS();
  auto acting = std::make_shared<Acting>();
  FaceAlignmenter::setEngineFactory(Acting::factory(acting));
  struct Restore {
    ~Restore() { FaceAlignmenter::setEngineFactory(nullptr); }
  } restore;
  ASSERT_NO_FATAL_FAILURE(portraitCamera());
  ASSERT_EQ(start(0), "ok");
  ASSERT_TRUE(stepUntilVisible("验证成功!", 60s)) << driver->visibleTree() << requests();
  ASSERT_TRUE(driver->tap("resultDismiss"));
  ASSERT_TRUE(stepUntilFinished(5s));
  ASSERT_EQ(hostDelegate->finished.size(), 1u);
  EXPECT_TRUE(hostDelegate->finished[0].starts_with("0|0|比对通过|")) << hostDelegate->finished[0];
  // The service's three actions were each judged by the engine's rule.
  EXPECT_GT(acting->headFrames, 0);
  EXPECT_GT(acting->eyeFrames, 0);
  EXPECT_GT(acting->mouthFrames, 0);

  auto uploads = face.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto* photo = uploads[0].part("photoFile");
  ASSERT_NE(photo, nullptr);
  const cv::Mat picture = cv::imdecode(cv::Mat(1, int(photo->body.size()), CV_8U, const_cast<char*>(photo->body.data())),
                                       cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(picture.empty());
  cv::CascadeClassifier cascade("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml");
  ASSERT_FALSE(cascade.empty());
  std::vector<cv::Rect> faces;
  cv::Mat equalised;
  cv::equalizeHist(picture, equalised);
  cascade.detectMultiScale(equalised, faces, 1.1, 4, 0, cv::Size(60, 60));
  EXPECT_FALSE(faces.empty());
  const auto* video = uploads[0].part("videoFile");
  ASSERT_NE(video, nullptr);
  test::TempDir dir;
  test::writeFile(dir.file("upload.mp4"), video->body);
  auto probe = test::ffprobe(dir.file("upload.mp4"));
  ASSERT_TRUE(probe);
  EXPECT_EQ(test::streamOf(*probe, "video")["codec_name"], "h264");
  EXPECT_TRUE(test::streamOf(*probe, "audio").is_null());
  EXPECT_TRUE(recordingFolderEmpty());
}

// Run 3: the real engine frames the portrait, which then does no action: the time-out alert at
// 15 s, and "不试了" ends with the cancel record.
TEST_F(VerifyEndToEnd, WithTheRealEngineAnUndoneActionTimesOutAndGivingUpCancels) {
  MVS_SKIP_WITHOUT_PHOTOS();
#if MVS_SANITIZER_BUILD
  GTEST_SKIP() << "the real face engine on every frame is too slow under the sanitizers";
#endif
  ASSERT_NO_FATAL_FAILURE(portraitCamera());
  ASSERT_EQ(start(0), "ok");
  ASSERT_TRUE(stepUntilVisible("验证超时", 60s)) << driver->visibleTree();
  EXPECT_TRUE(visible("亲，请按照屏幕提示做动作"));
  EXPECT_TRUE(face.uploads().empty());
  ASSERT_TRUE(driver->tapText("不试了"));
  ASSERT_TRUE(stepUntilFinished(5s));
  EXPECT_EQ(hostDelegate->finished, std::vector<std::string>{"2|0|用户取消验证|"});
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["faceMsg"], "用户取消验证");
  EXPECT_TRUE(recordingFolderEmpty());
}

// Run 4: not matched with a retry offered, then matched on fresh digits. The scripted detector
// sees a lit face with both pupils, so this one runs in every build.
TEST_F(VerifyEndToEnd, NotMatchedWithRetryShowsTheFailurePageThenFreshDigitsPass) {
  MVS_SKIP_WITHOUT_PHOTOS();
  auto script = std::make_shared<test::FaceScript>();
  test::FaceScript::Installed installed(script);
  ASSERT_NO_FATAL_FAILURE(portraitCamera());
  face.script("/api/senior/facecompareFour",
              test::FaceAnswer::setting({{"faceCode", "0"}, {"faceMsg", "比对不通过"}, {"retry", "1"}}));
  ASSERT_EQ(start(1), "ok");
  ASSERT_TRUE(stepUntilVisible("验证失败", 60s)) << driver->visibleTree();
  EXPECT_TRUE(visible("比对不通过"));
  EXPECT_TRUE(hostDelegate->finished.empty());
  face.setNextMaterial("2468");
  face.clearRequestLog();
  ASSERT_TRUE(driver->tapText("再试一次"));
  ASSERT_TRUE(stepUntilVisible("验证成功!", 60s)) << driver->visibleTree();
  ASSERT_TRUE(driver->tap("resultDismiss"));
  ASSERT_TRUE(stepUntilFinished(5s));

  // The retry asked the service for new digits before its second upload.
  std::vector<std::string> paths;
  for (const auto& r : face.requestLog()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/senior/getlips4", "/api/senior/facecompareFour"}));
  EXPECT_EQ(face.uploads().size(), 2u);
  ASSERT_EQ(hostDelegate->finished.size(), 1u);
  EXPECT_TRUE(hostDelegate->finished[0].starts_with("0|0|比对通过|")) << hostDelegate->finished[0];
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(recordingFolderEmpty());
}

// One run in real time on a loop thread of its own, camera, microphone, network and screens on
// their own threads as in an application: the digit screen comes up, frames and sound flow, and
// the back button ends it with the cancel record.
TEST(VerifyRealTime, AStartedDigitScreenLeftByItsBackButtonReportsTheCancel) {
  MVS_SKIP_WITHOUT_PHOTOS();
  NQFaceEnvironment saved = NQFaceEnvironment::shared();
  auto script = std::make_shared<test::FaceScript>();
  test::FaceScript::Installed installed(script);
  auto system = std::make_shared<platform::ScriptedCaptureSystem>();
  auto portrait = test::verifyPortraitImage(test::facePortraits()[0], test::photoPath(test::facePortraits()[0].photo));
  ASSERT_TRUE(portrait);
  system->setVideoDevices({platform::ScriptedCaptureSystem::camera("front", platform::DevicePosition::Front, [p = *portrait] {
    return std::make_unique<platform::ImageListSource>(std::vector<platform::Image>{p}, 30, 0);
  })});
  auto mic = std::make_shared<platform::CaptureDevice>();
  mic->uniqueID = "tone";
  mic->mediaType = platform::MediaType::Audio;
  mic->makeMicrophone = [] {
    return std::make_unique<platform::GeneratedAudioSource>(platform::makeTone(44100, 1, 1000, 440, 0.1), 1024, true, true);
  };
  system->setAudioDevice(mic);
  auto savedSystem = platform::setCaptureSystem(system);

  test::FaceTestService face;
  ASSERT_TRUE(face.start());
  face.registerApp(kApp, "ticket-43");
  NQFaceConfigManager::setBaseUrl(face.baseUrl());
  std::vector<std::string> finished;  // loop thread
  {
    platform::ThreadLoop loop;
    platform::FixedDeviceInfo device;
    platform::FixedReachability reachability;
    platform::NotificationCenter notifications(loop);
    platform::RecordingSoundSink sounds;
    platform::CurlTransport curl(loop, platform::CurlTransport::Options{face.caPemPath(), {}});
    std::unique_ptr<ui::UiHost> host;
    auto hostDelegate = std::make_shared<Host>();
    int notes = 0;
    auto& service = NQFaceVerifyCustomerService::sharedInstance();
    std::string outcome;
    loop.post([&] {
      host = std::make_unique<ui::UiHost>(loop, device, &notifications);
      NQFaceApiSessionManager::setManager(NQFaceApiSessionManager::create(curl, loop));
      auto& env = NQFaceEnvironment::shared();
      env.mainLoop = &loop;
      env.transport = &curl;
      env.deviceInfo = &device;
      env.reachability = &reachability;
      env.uiHost = host.get();
      env.notifications = &notifications;
      env.soundSink = &sounds;
      service.setDelegate(hostDelegate);
      notifications.addObserver(NQFaceVerifyCustomerServiceDidFinishedNotification,
                                [&](const std::string&, const nlohmann::json&) { ++notes; });
      auto login = face.signLogin(kApp, kUser, kVersion);
      service.startNQFaceServiceWithUserid(
          kUser, login->nonce, login->sign, kApp, person(), kVersion, 1, [&] { outcome = "ok"; },
          [&](long code, const std::string&, const std::string& message) { outcome = std::to_string(code) + message; });
    });
    ASSERT_TRUE(loop.runUntil([&] { return !outcome.empty(); }, 20s));
    ASSERT_EQ(outcome, "ok");
    // The camera runs and the detector sees its frames; the prompts play.
    ASSERT_TRUE(loop.runUntil([&] { return script->log().frames >= 10 && !sounds.played().empty(); }, 20s));
    loop.post([&] { ui::UiDriver(*host, ui::UiDriver::Mode::Lenient).back(); });
    ASSERT_TRUE(loop.runUntil([&] { return !hostDelegate->finished.empty() && notes == 1; }, 20s));
    loop.post([&] {
      finished = hostDelegate->finished;
      service.clearSDKStatus();
      service.setDelegate({});
      NQFaceApiSessionManager::setManager(nullptr);
      host.reset();
    });
    ASSERT_TRUE(loop.runUntil([&] { return !host; }, 20s));
  }
  NQFaceVerifyCustomerService::waitForBackgroundWork();
  face.stop();
  platform::setCaptureSystem(savedSystem);
  NQFaceEnvironment::shared() = saved;
  EXPECT_EQ(finished, std::vector<std::string>{"2|0|用户取消验证|"});
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(NQFaceRecordFolder(), ec) || std::filesystem::is_empty(NQFaceRecordFolder(), ec));
}

}  // namespace
}  // namespace mvs
