// The card camera's parts: the overlay layout as data, the screen width base, the button
// pictures, presenting over the top controller, camera sets by key, and the permission alert.
#include <gtest/gtest.h>

#include "idcard_camera/mv_id_camera_view.h"
#include "idcard_camera/mv_idcard_button_images.h"
#include "platform/log.h"
#include "platform/manual_loop.h"
#include "platform/ui/alert.h"
#include "tests/idcard_camera/card_screen_fixture.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using platform::Rect;

TEST(CardCameraLayout, GuideStripsShutterAndCloseScaleWithTheScreen) {
  auto l = MV_IDCameraView::layout({375, 667}, 375);
  EXPECT_EQ(l.guide, (Rect{56.5, 127, 262, 413}));
  EXPECT_EQ(l.shutter, (Rect{147.5, 570, 80, 80}));
  EXPECT_EQ(l.closeButton, (Rect{339, 34, 20, 20}));
  // After the quarter turn the title is 33.5 wide and 230 long, its inner edge on the guide's
  // right edge; the tip lies the same way along the left edge, as long as the guide.
  EXPECT_DOUBLE_EQ(l.title.midX(), l.guide.maxX() + 16.75);
  EXPECT_DOUBLE_EQ(l.title.midY(), l.guide.midY());
  EXPECT_DOUBLE_EQ(l.title.midX() - l.title.height / 2, l.guide.maxX());
  EXPECT_DOUBLE_EQ(l.tips.midX() + l.tips.height / 2, l.guide.x);
  EXPECT_DOUBLE_EQ(l.tips.width, l.guide.height);

  auto big = MV_IDCameraView::layout({414, 736}, 414);
  const double k = 414.0 / 375;
  EXPECT_DOUBLE_EQ(big.guide.width, 262 * k);
  EXPECT_DOUBLE_EQ(big.guide.height, 413 * k);
  EXPECT_DOUBLE_EQ(big.guide.midX(), 207);
  EXPECT_DOUBLE_EQ(big.guide.midY(), 368);
  EXPECT_DOUBLE_EQ(big.title.width, 230 * k);
  EXPECT_DOUBLE_EQ(big.shutter.width, 80);  // the shutter keeps its size
  EXPECT_DOUBLE_EQ(big.closeButton.x, 414 - 36 * k);

  // The built view: turned strips, the mask's hole is the guide, the border dashed 6/6.
  MV_IDCameraView view({0, 0, 375, 667}, 375);
  EXPECT_EQ(*view.scanRect, l.guide);
  EXPECT_DOUBLE_EQ(view.titleLabel->rotation(), M_PI / 2);
  EXPECT_DOUBLE_EQ(view.idCardBackTips->rotation(), M_PI / 2);
  EXPECT_EQ(view.idCardBackTips->alpha(), 0);
  ASSERT_EQ(view.mask->figures.size(), 2u);
  EXPECT_EQ(view.mask->figures[1].rect, l.guide);
  EXPECT_EQ(view.mask->fillRule, ui::FillRule::EvenOdd);
  EXPECT_EQ(view.border->stroke->dash, (std::vector<double>{6, 6}));
  EXPECT_EQ(view.border->stroke->color, MV_IDCameraView::kThemeRed);
  EXPECT_EQ(view.titleLabel->font.get().family, "PingFang-SC-Regular");
}

TEST(CardCameraUtils, ScreenWidthIsTheShorterSideKeptFromFirstUse) {
  platform::FixedDeviceInfo device;
  MV_idCard_Utils::environment().deviceInfo = &device;
  for (auto [w, h] : {std::pair{414.0, 736.0}, std::pair{736.0, 414.0}}) {
    MV_idCard_Utils::resetScreenWidthForTesting();
    device.metrics = {w, h};
    EXPECT_EQ(MV_idCard_Utils::kScreenWidth(), 414);
    device.metrics = {320, 568};
    EXPECT_EQ(MV_idCard_Utils::kScreenWidth(), 414);  // kept
  }
  MV_idCard_Utils::environment() = {};
  MV_idCard_Utils::resetScreenWidthForTesting();
}

TEST(CardCameraUtils, ButtonPicturesDecodeEachCallAndABadCharacterGivesNone) {
  auto close = MV_idCard_Utils::closeButtonImage();
  auto shutter = MV_idCard_Utils::cameraButtonImage();
  ASSERT_TRUE(close && shutter);
  EXPECT_EQ(close->width(), 38);
  EXPECT_EQ(close->height(), 38);
  EXPECT_EQ(shutter->width(), 198);
  EXPECT_EQ(shutter->height(), 198);
  EXPECT_NE(close, MV_idCard_Utils::closeButtonImage());  // decoded again
  // Transparent corners; a red cross through the middle; a white centre in the shutter.
  EXPECT_EQ(close->pixel(19, 0) & 0xFF, 0u);
  uint32_t mid = close->pixel(19, 19);
  EXPECT_GT(mid >> 24, 200u);
  EXPECT_EQ(mid & 0xFF, 255u);
  EXPECT_EQ(shutter->pixel(99, 99), 0xFFFFFFFFu);
  EXPECT_EQ(shutter->pixel(0, 0) & 0xFF, 0u);

  std::string bad = kCloseButtonPngBase64;
  bad[10] = '*';
  EXPECT_EQ(MV_idCard_Utils::imageFromBase64(bad), nullptr);
  EXPECT_EQ(MV_idCard_Utils::imageFromBase64("aGVsbG8="), nullptr);  // Base64, but no picture
}

TEST(CardCameraUtils, PresentsOnceAnAlertOverTheTopIsAnsweredAndNothingWithoutAWindow) {
  test::CardScreenBed b;
  auto middle = std::make_shared<ui::ViewController>();
  middle->id = "middle";
  b.root->present(middle, false);
  b.bed.settle();
  auto alert = ui::AlertController::create("t", "");
  middle->present(alert, false);
  b.bed.settle();
  auto screen = std::make_shared<ui::ViewController>();
  screen->id = "new";
  screen->modalPresentationStyle = ui::ModalPresentationStyle::OverFullScreen;
  // The top is looked for when it presents: an alert put up meanwhile is still passed by.
  MV_idCard_Utils::currentViewControllerPresent(screen, false);
  b.bed.advance(49ms);
  EXPECT_EQ(screen->presentingViewController(), nullptr);
  b.bed.advance(1ms);
  b.bed.advance(ui::UiHost::kPresentDuration);
  // Asked of the controller under the alert, it waits for the alert to be answered.
  EXPECT_EQ(MV_idCard_Utils::topPresentingController(*b.bed.host), middle.get());
  EXPECT_EQ(screen->presentingViewController(), nullptr);
  EXPECT_EQ(middle->presentedViewController(), alert.get());
  for (const auto& e : b.bed.host->events()) EXPECT_NE(e.kind, ui::UiEventKind::PresentRefused) << e.text();
  // Once it has been, the screen lands on middle, full screen whatever the style was.
  alert->dismiss(false);
  b.bed.settle();
  b.bed.advance(ui::UiHost::kPresentDuration);
  EXPECT_EQ(screen->presentingViewController(), middle.get());
  EXPECT_EQ(screen->modalPresentationStyle, ui::ModalPresentationStyle::FullScreen);

  test::UiTestBed empty;
  empty.host->closeWindow(empty.window.get());
  MV_idCard_Utils::environment().uiHost = empty.host.get();
  MV_idCard_Utils::environment().mainLoop = &empty.loop;
  bool completed = false;
  MV_idCard_Utils::currentViewControllerPresent(std::make_shared<ui::ViewController>(), false,
                                                [&] { completed = true; });
  empty.advance(1s);
  EXPECT_FALSE(completed);
}

// One row per situation of the camera sets.
TEST(CardCameraSets, FirstSecondKeylessNoCameraAndFailures) {
  test::CardScreenBed b;
  auto setting = [](std::vector<std::string>* labels) {
    return [labels](MV_idCard_CameraSet& set) {
      set.setCamera(platform::DevicePosition::Back);
      if (set.session->canAddOutput(set.videoOutPut)) set.session->addOutput(set.videoOutPut);
      labels->push_back(set.queue()->label());
    };
  };
  // First appearance: set up on the default queue, then stored with the keyed queue.
  std::vector<std::string> labels;
  auto first = MV_idCard_CameraManager::cameraSetting("merq_idcard", setting(&labels));
  EXPECT_EQ(labels, std::vector<std::string>{"cameraManager_default"});
  EXPECT_EQ(first->queue()->label(), "cameraManager_merq_idcard");
  auto* manager = MV_idCard_CameraManager::shareInstance();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->set("merq_idcard"), first);
  auto firstInput = first->session->inputs().at(0);

  // Second: the same set, stopped, a new input for the same camera, the output kept.
  first->session->startRunning();
  auto second = MV_idCard_CameraManager::cameraSetting("merq_idcard", setting(&labels));
  EXPECT_EQ(second, first);
  EXPECT_EQ(labels.back(), "cameraManager_merq_idcard");
  EXPECT_FALSE(second->session->isRunning());
  ASSERT_EQ(second->session->inputs().size(), 1u);
  EXPECT_NE(second->session->inputs()[0], firstInput);
  EXPECT_EQ(second->session->inputs()[0]->device()->uniqueID, "back");
  EXPECT_EQ(second->session->outputs().size(), 1u);

  // No key: a new set every time, never stored, default queue kept.
  auto keyless = MV_idCard_CameraManager::cameraSetting(std::nullopt, setting(&labels));
  EXPECT_NE(keyless, first);
  EXPECT_EQ(keyless->queue()->label(), "cameraManager_default");
  EXPECT_EQ(manager->keys(), std::vector<std::string>{"merq_idcard"});

  // No back camera: no input, the rest of the setting still runs.
  b.cameras->setVideoDevices({test::stillCamera("front", platform::DevicePosition::Front)});
  bool called = false;
  auto frontOnly = MV_idCard_CameraManager::cameraSetting("other", [&](MV_idCard_CameraSet& set) {
    set.setCamera(platform::DevicePosition::Back, [&](const platform::CaptureDevicePtr&) { called = true; });
    if (set.session->canAddOutput(set.videoOutPut)) set.session->addOutput(set.videoOutPut);
  });
  EXPECT_FALSE(called);
  EXPECT_TRUE(frontOnly->session->inputs().empty());
  EXPECT_EQ(frontOnly->session->outputs().size(), 1u);

  // An input that cannot be made: logged, and the device setting still runs.
  b.cameras->setVideoDevices({platform::ScriptedCaptureSystem::camera(
      "broken", platform::DevicePosition::Back,
      [] { return std::make_unique<platform::ImageListSource>(std::vector<platform::Image>{}, 30); })});
  LogCapture log;
  called = false;
  auto broken = MV_idCard_CameraManager::cameraSetting(std::nullopt, [&](MV_idCard_CameraSet& set) {
    set.setCamera(platform::DevicePosition::Back, [&](const platform::CaptureDevicePtr& d) { called = d != nullptr; });
  });
  EXPECT_TRUE(called);
  EXPECT_TRUE(broken->session->inputs().empty());
  EXPECT_TRUE(log.contains("no pictures"));
}

TEST(CardCameraSets, NoCameraMeansNoSharedManagerAndNothingStored) {
  test::CardScreenBed b;
  b.cameras->setVideoDevices({});
  LogCapture log;
  auto a = MV_idCard_CameraManager::cameraSetting("merq_idcard", {});
  auto c = MV_idCard_CameraManager::cameraSetting("merq_idcard", {});
  EXPECT_EQ(MV_idCard_CameraManager::shareInstance(), nullptr);
  EXPECT_NE(a, c);
  EXPECT_EQ(a->queue()->label(), "cameraManager_merq_idcard");
  size_t lines = 0;
  for (const auto& l : log.lines()) lines += l.message == "没可用的摄像头";
  EXPECT_EQ(lines, 1u);
}

struct PermissionCase {
  const char* label;
  bool granted;
  std::string displayName;
  std::string title;  // empty: no alert
};

TEST(CardCameraPermission, RefusedWithAndWithoutANameAndGranted) {
  const std::vector<PermissionCase> cases = {
      {"refused, named", false, "示例银行",
       "请在iPhone的\"设置-示例银行-相机\"选项中，允许示例银行访问您的相机。"},
      {"refused, unnamed", false, "", "请在系统设置内设置允许应用访问您的相机。"},
      {"granted", true, "示例银行", ""},
  };
  for (const auto& c : cases) {
    test::CardScreenBed b({}, c.displayName);
    b.cameras->setAccessGranted(c.granted);
    std::vector<std::string> order;
    b.bed.host->onEvent = [&](const ui::UiEvent& e) {
      if (e.kind == ui::UiEventKind::AlertShown) order.push_back("alert");
    };
    MV_idCard_CameraManager::cameraAuthorization([&] { order.push_back("failure"); });
    b.advance(100ms);
    b.advance(ui::UiHost::kPresentDuration);
    if (c.title.empty()) {
      EXPECT_TRUE(order.empty()) << c.label;
      continue;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"failure", "alert"})) << c.label;
    auto* alert = dynamic_cast<ui::AlertController*>(b.root->presentedViewController());
    ASSERT_TRUE(alert) << c.label;
    EXPECT_EQ(alert->alertTitle(), c.title);
    EXPECT_EQ(alert->message(), "");
    ASSERT_EQ(alert->actions().size(), 1u);
    EXPECT_EQ(alert->actions()[0].title, "好");
    EXPECT_EQ(alert->actions()[0].style, ui::AlertActionStyle::Cancel);
    b.bed.driver->tapAlertAction("好");
    b.advance(ui::UiHost::kPresentDuration);
    EXPECT_EQ(b.root->presentedViewController(), nullptr);
  }
}

// The system answers on a thread of its own; a host whose loop has gone by then is told nothing.
TEST(CardCameraPermission, ARefusalAnsweredAfterTheLoopHasGoneIsLetGo) {
  // Refuses, once the test lets it answer.
  struct HeldRefusal : platform::CaptureSystem {
    std::vector<platform::CaptureDevicePtr> videoDevices() override { return {}; }
    platform::CaptureDevicePtr defaultAudioDevice() override { return nullptr; }
    void requestAccess(platform::MediaType, std::function<void(bool)> answer) override {
      answers.push_back(std::move(answer));
    }
    std::vector<std::function<void(bool)>> answers;
  };
  test::CardScreenBed b;
  auto held = std::make_shared<HeldRefusal>();
  auto previous = platform::setCaptureSystem(held);
  auto loop = std::make_unique<platform::ManualLoop>();
  MV_idCard_Utils::environment().mainLoop = loop.get();
  MV_idCard_CameraManager::cameraAuthorization([] { ADD_FAILURE() << "told after the loop had gone"; });
  loop.reset();
  ASSERT_EQ(held->answers.size(), 1u);
  held->answers.front()(false);
  platform::setCaptureSystem(previous);
}

}  // namespace
}  // namespace mvs
