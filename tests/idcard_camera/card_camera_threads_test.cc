// End to end with the camera's real threads: a synthetic card video played through a file
// source into the card camera screen, read by the scripted engine (the UI on a threaded loop)
// and by the Tesseract engine (the UI on a manual loop).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "idcard_camera/tesseract/tesseract_id_card_engine.h"
#include "platform/fixed_device_info.h"
#include "platform/thread_loop.h"
#include "testsupport/cards/cards.h"
#include "testsupport/photos.h"
#include "testsupport/temp_dir.h"
#include "tests/idcard_camera/card_screen_fixture.h"
#include "tests/idcard_camera/view_model_fixture.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using platform::Image;

// An empty desk for a few frames, then the card lying in the guide, at 10 frames a second.
std::string writeCardVideo(const test::TempDir& dir, const Image& card) {
  std::string path = dir.file("card.avi");
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(1280, 720));
  EXPECT_TRUE(writer.isOpened());
  auto put = [&](const Image& frame) {
    cv::Mat rgba(frame.height(), frame.width(), CV_8UC4, const_cast<uint8_t*>(frame.rgba().data()));
    cv::Mat bgr;
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    writer.write(bgr);
  };
  Image desk = test::frameWithCard(card, {.present = false});
  Image inPlace = test::frameWithCard(card);
  for (int i = 0; i < 3; ++i) put(desk);
  for (int i = 0; i < 20; ++i) put(inPlace);
  return path;
}

platform::CaptureDevicePtr videoCamera(const std::string& path) {
  return platform::ScriptedCaptureSystem::camera("back", platform::DevicePosition::Back,
                                                 [path] { return std::make_unique<platform::VideoFileSource>(path); });
}

TEST(CardCameraEndToEnd, ScriptedEngineOnAThreadedLoop) {
  test::TempDir dir;
  const auto holder = test::fictitiousHolder(0);
  const std::string video = writeCardVideo(dir, test::renderCardBack(holder));
  auto engine = std::make_shared<test::ScriptedIdCardEngine>([](const Image&) { return test::kEmblemText; });
  test::EngineInstall install(engine);
  auto cameras = std::make_shared<platform::ScriptedCaptureSystem>();
  cameras->setVideoDevices({videoCamera(video)});
  auto previousSystem = platform::setCaptureSystem(cameras);
  auto sounds = std::make_shared<platform::RecordingSystemSoundSink>();
  auto previousSounds = platform::setSystemSoundSink(sounds);
  MV_idCard_CameraManager::resetForTesting();
  MV_idCard_Utils::resetScreenWidthForTesting();

  platform::FixedDeviceInfo device;
  std::vector<std::shared_ptr<MV_idCardInfo>> delivered;  // loop thread only
  std::vector<int> soundsAtCallback;
  {
    platform::ThreadLoop loop;
    std::unique_ptr<ui::UiHost> host;
    std::shared_ptr<ui::Window> window;
    auto root = std::make_shared<ui::ViewController>();
    loop.post([&] {
      host = std::make_unique<ui::UiHost>(loop, device);
      window = host->makeWindow();
      window->makeKeyAndVisible();
      window->setRootViewController(root);
      MV_idCard_Utils::environment() = {&loop, host.get(), &device, {}, {}};
      MV_idCardCamera::openIdCardCamera(root, false, [&](std::shared_ptr<MV_idCardInfo> info) {
        delivered.push_back(info);
        soundsAtCallback.push_back(static_cast<int>(sounds->played().size()));
      });
    });
    // Generous: under ThreadSanitizer the frame analysis alone takes most of 20 s; reached only on failure.
    bool done = loop.runUntil([&] { return !delivered.empty() && !root->presentedViewController(); }, 120s);
    EXPECT_TRUE(done);
    // Nothing more comes after the reading.
    std::this_thread::sleep_for(300ms);
    loop.runUntil([] { return true; }, 1s);
    loop.post([&] {
      window.reset();
      host.reset();
    });
    loop.runUntil([&] { return !host; }, 5s);
  }
  ASSERT_EQ(delivered.size(), 1u);
  const auto& info = *delivered[0];
  EXPECT_EQ(info.type, MV_idCardType::badge);
  ASSERT_TRUE(info.idCardImage);
  EXPECT_EQ(info.idCardImage->width(), 794);
  EXPECT_EQ(info.idCardImage->height(), 504);
  EXPECT_EQ(info.issue, "示例市公安局");
  EXPECT_EQ(soundsAtCallback, std::vector<int>{1});
  EXPECT_EQ(sounds->played(), std::vector<int>{1108});

  cameras->waitForAnswers();
  MV_idCard_CameraManager::resetForTesting();
  MV_idCard_Utils::environment() = {};
  platform::setCaptureSystem(previousSystem);
  platform::setSystemSoundSink(previousSounds);
}

TEST(CardCameraEndToEnd, TesseractReadsThePortraitSide) {
  MVS_SKIP_WITHOUT_PHOTOS();
  test::TempDir dir;
  const auto holder = test::fictitiousHolder(1);
  auto photo = Image::readFile(test::photoPath(holder.photo));
  ASSERT_TRUE(photo.has_value());
  const std::string video = writeCardVideo(dir, test::renderCardFace(holder, *photo));
  YunMaiManager::setEngineFactory(&TesseractIdCardEngine::create);
  YunMaiManager::resetSharedInstanceForTesting();

  test::CardScreenBed b;
  b.cameras->setVideoDevices({videoCamera(video)});
  std::vector<std::shared_ptr<MV_idCardInfo>> delivered;
  MV_idCardCamera::openIdCardCamera(b.root, true, [&](std::shared_ptr<MV_idCardInfo> info) {
    delivered.push_back(std::move(info));
  });
  for (int i = 0; i < 8000 && (delivered.empty() || b.root->presentedViewController()); ++i) {
    b.advance(10ms);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(delivered.size(), 1u);
  const auto& info = *delivered[0];
  EXPECT_EQ(info.type, MV_idCardType::face);
  EXPECT_EQ(info.name, holder.name);
  EXPECT_EQ(info.number, holder.number);
  EXPECT_EQ(info.folk, holder.folk);
  EXPECT_EQ(info.address, holder.address);
  EXPECT_EQ(info.birthday, std::to_string(holder.birthYear) + "年" + std::to_string(holder.birthMonth) + "月" +
                               std::to_string(holder.birthDay) + "日");
  // The one-character sex field does not survive the camera's 4:2:0 round trip for the
  // Tesseract stand-in; it is read on clean crops (tesseract_engine_test).
  EXPECT_TRUE(info.sex.has_value());
  EXPECT_EQ(b.sounds->played(), std::vector<int>{1108});

  YunMaiManager::setEngineFactory(&YMIDCardPlaceholderEngine::create);
  YunMaiManager::resetSharedInstanceForTesting();
}

// On the camera's real threads: screen A is closed while its first reading is held inside the
// OCR engine and screen B opened in its place on the same camera set. When A's reading ends,
// read or not, and A itself ends, B's camera keeps running and B's frames are still read.
TEST(CardCameraEndToEnd, AScreenClosedMidReadingLeavesTheNextScreensCameraRunning) {
  const auto holder = test::fictitiousHolder(0);
  const auto frame = std::make_shared<platform::CameraFrame>(
      platform::CameraFrame::nv12FromImage(test::frameWithCard(test::renderCardBack(holder))));
  for (bool aReads : {true, false}) {
    SCOPED_TRACE(aReads ? "A's reading succeeds" : "A's reading fails");
    // The first reading waits for `release`; later ones fail until B may read.
    struct Gate {
      std::mutex m;
      std::condition_variable cv;
      int readings = 0;
      bool release = false, bMayRead = false;
    };
    auto gate = std::make_shared<Gate>();
    auto engine = std::make_shared<test::ScriptedIdCardEngine>([gate, aReads](const Image&) -> std::string {
      std::unique_lock lock(gate->m);
      if (++gate->readings == 1) {
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->release; });
        return aReads ? test::kEmblemText : "";
      }
      return gate->bMayRead ? test::kEmblemText : "";
    });
    test::EngineInstall install(engine);
    test::CardScreenBed b;
    b.cameras->setVideoDevices({platform::ScriptedCaptureSystem::camera("back", platform::DevicePosition::Back, [frame] {
      return std::make_unique<platform::GeneratorSource>([frame](int) { return std::optional<platform::CameraFrame>(*frame); },
                                                         30);
    })});
    auto stepUntil = [&](const std::function<bool()>& done) {
      for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        b.advance(10ms);
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
      }
      return false;
    };
    int heardByA = 0;
    std::vector<std::shared_ptr<MV_idCardInfo>> heardByB;
    MV_idCardCamera::openIdCardCamera(b.root, false, [&](std::shared_ptr<MV_idCardInfo>) { ++heardByA; });
    b.advance(50ms + ui::UiHost::kPresentDuration);
    std::weak_ptr<ui::ViewController> a = b.root->presentedViewController()->weak_from_this();
    ASSERT_TRUE(stepUntil([&] {
      std::lock_guard lock(gate->m);
      return gate->readings == 1;
    }));
    ASSERT_TRUE(b.bed.driver->tap("idcard.close"));
    b.advance(ui::UiHost::kPresentDuration);
    ASSERT_EQ(b.root->presentedViewController(), nullptr);

    MV_idCardCamera::openIdCardCamera(b.root, false, [&](std::shared_ptr<MV_idCardInfo> info) { heardByB.push_back(info); });
    b.advance(50ms + ui::UiHost::kPresentDuration);
    auto set = MV_idCard_CameraManager::shareInstance()->set("merq_idcard");
    ASSERT_TRUE(set->session->isRunning());
    {
      std::lock_guard lock(gate->m);
      gate->release = true;
    }
    gate->cv.notify_all();
    ASSERT_TRUE(stepUntil([&] { return a.expired(); })) << "A never ended";
    b.advance(1s);
    EXPECT_TRUE(set->session->isRunning());
    EXPECT_NE(set->videoOutPut->sampleBufferDelegate(), nullptr);

    // B's own frames, analysed after A is gone, give B its reading.
    {
      std::lock_guard lock(gate->m);
      gate->bMayRead = true;
    }
    EXPECT_TRUE(stepUntil([&] { return !heardByB.empty(); })) << "B read nothing after A ended";
    b.advance(1s);
    EXPECT_EQ(heardByA, 0);
    EXPECT_EQ(heardByB.size(), 1u);
  }
}

}  // namespace
}  // namespace mvs
