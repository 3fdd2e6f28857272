// Request text, colours, controllers to present on, the HUD, bundle images, frames, JSON,
// dates, device facts and screen metrics.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/CoreEnvironment.h"
#include "core/MERQCommonFunction.h"
#include "core/UserUtils.h"
#include "platform/fixed_device_info.h"
#include "platform/manual_loop.h"
#include "platform/paths.h"
#include "platform/ui/alert.h"
#include "platform/ui/ui_host.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

using std::chrono::milliseconds;

// Pins the core helpers to worked values, mostly through case tables whose rows run through one
// loop. Helpers called without an environment read the shared CoreEnvironment, so Screen swaps in
// one built on a hand-driven loop, fixed device facts and its own UI host, and puts the old one
// back when it goes. Delayed work waits until a test advances the loop, which lets the
// presentation and HUD tests stop one millisecond short of a delay. The pure conversions run
// without a Screen.
struct Screen {
  platform::ManualLoop loop;
  platform::FixedDeviceInfo device;
  // Built from loop and device, so it has to stay declared after them. Members are destroyed in
  // reverse order, which also lets the host go while both still exist.
  ui::UiHost host{loop, device};
  // Copied before the constructor body overwrites the shared environment, because member
  // initialisers run first.
  CoreEnvironment saved = CoreEnvironment::shared();
  Screen() {
    CoreEnvironment e;
    e.mainLoop = &loop;
    e.deviceInfo = &device;
    e.uiHost = &host;
    CoreEnvironment::shared() = e;
  }
  // The body runs before the members are destroyed, so the shared environment is not left pointing
  // at a dead loop, device or host.
  ~Screen() { CoreEnvironment::shared() = saved; }
  std::shared_ptr<ui::ViewController> controller(const std::string& id) {
    auto c = std::make_shared<ui::ViewController>();
    c->id = id;
    return c;
  }
  // The returned reference outlives the local pointer, so callers rely on the host keeping the
  // window.
  ui::Window& window(const std::string& rootId, double level = ui::WindowLevel::Normal) {
    auto w = host.makeWindow(level);
    w->setRootViewController(controller(rootId));
    return *w;
  }
  void settle() { loop.advance(milliseconds(2000)); }
};

TEST(IsVaildStr, RequestText) {
  struct Case {
    nlohmann::json value;
    std::string text;
  };
  // A whole number must not pass through a double on its way to text: 9007199254740993 would come
  // out as 9007199254740992. Fractions are rounded to a whole number instead of being cut, so 3.7
  // gives 4.
  const Case cases[] = {
      {12345678901LL, "12345678901"},
      {9007199254740993ULL, "9007199254740993"},  // 2^53 + 1, beyond a double
      {-9007199254740993LL, "-9007199254740993"},
      {2.5, "2"},  // half to even
      {3.5, "4"},
      {3.7, "4"},
      {true, "1"},
      {false, "0"},
      {nullptr, ""},
      {"", ""},
      {"abc", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(isVaildStr(c.value), c.text) << c.value.dump();
  EXPECT_EQ(isVaildStr(std::optional<std::string>()), "");
  EXPECT_EQ(isVaildStr(std::string("x")), "x");
  // The cast gives the null a pointer type. A null C string has to read as empty text, just as an
  // empty optional does.
  EXPECT_EQ(isVaildStr(static_cast<const char*>(nullptr)), "");
}

TEST(ColorWithHexString, Forms) {
  const Color orange{1.0f, 136 / 255.0f, 0.0f, 1.0f};
  struct Case {
    const char* text;
    Color color;
  };
  // Outer white space, then 0x in either case, then # are dropped, and exactly six characters must
  // remain; five or seven give the default Color. The six are read in pairs: "F G800" splits into
  // "F ", "G8" and "00", which read as 15, 0 and 0.
  const Case cases[] = {
      {" #ff8800 ", orange},
      {"0XFF8800", orange},
      {"0x#ff8800\n", orange},
      {"ff8800", orange},
      {"ff880", Color{}},
      {"#ff88001", Color{}},
      {"GG8800", Color{0, 136 / 255.0f, 0, 1}},  // a pair not starting with a digit reads 0
      {"F G800", Color{15 / 255.0f, 0, 0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(MERQCommonFunction::colorWithHexString(c.text), c.color) << c.text;
}

TEST(ImageWithColor, OnePixel) {
  platform::Image i = MERQCommonFunction::imageWithColor(UIColorFromRGB(0xD61400));
  ASSERT_EQ(i.width(), 1);
  ASSERT_EQ(i.height(), 1);
  EXPECT_EQ(i.scale(), 1.0);
  // 0xD61400 splits into D6, 14 and 00, that is 214, 20 and 0. The input has no alpha part, so the
  // pixel comes out opaque with 255.
  EXPECT_EQ(i.rgba(), (Bytes{214, 20, 0, 255}));
}

TEST(Finders, NormalLevelWindowAndAlertOnTop) {
  Screen s;
  ui::Window& main = s.window("main");
  main.makeKeyAndVisible();
  s.settle();
  ui::Window& overlay = s.window("overlay", ui::WindowLevel::Alert);
  overlay.makeKeyAndVisible();
  s.settle();
  // Key window above the normal level: the first normal window's front controller.
  EXPECT_EQ(MERQCommonFunction::getCurrentViewController()->name(), "main");

  // Making the normal window key again moves the search back to it, so what follows depends on its
  // chain of presented controllers.
  s.host.makeKey(&main);
  auto screen = s.controller("screen");
  main.rootViewController()->present(screen, false);
  s.settle();
  auto alert = ui::AlertController::create("t", "m");
  screen->present(alert, false);
  s.settle();
  // The alert is the topmost controller, yet the finder returns the one that presented it, so a
  // later presentation does not land on an alert.
  EXPECT_EQ(MERQCommonFunction::currentViewController()->name(), "screen");

  (void)overlay;
}

TEST(PresentToViewControllers, AfterFiftyMillisecondsOnTheTopAtThatMoment) {
  Screen s;
  ui::Window& main = s.window("main");
  main.makeKeyAndVisible();
  s.settle();
  auto flow = s.controller("flow");
  // Starts with a different style on purpose, so the check for FullScreen below shows that the
  // helper sets it.
  flow->modalPresentationStyle = ui::ModalPresentationStyle::OverFullScreen;
  MERQCommonFunction::presentToViewControllers(flow);
  // Another screen arrives before the delay runs out.
  auto meanwhile = s.controller("meanwhile");
  // Presented without animation while the delay is still running, which changes the top controller
  // between the call and the moment it takes effect.
  main.rootViewController()->present(meanwhile, false);
  s.loop.advance(milliseconds(49));
  EXPECT_EQ(flow->presentingViewController(), nullptr);
  s.loop.advance(milliseconds(1));
  // The presenter is the newcomer and not the root: the top is looked up when the 50 ms are over,
  // not when the call is made.
  EXPECT_EQ(flow->presentingViewController(), meanwhile.get());
  EXPECT_EQ(flow->modalPresentationStyle, ui::ModalPresentationStyle::FullScreen);
  s.settle();
  EXPECT_EQ(MERQCommonFunction::currentViewController()->name(), "flow");
}

// A host that lets its screen host go as a flow starts, keeping its loop running and its root:
// the delayed presentation finds no host and shows nothing. The next screen host on the same
// loop is served as before.
TEST(PresentToViewControllers, AHostThatGoesBeforeTheDelayIsLeftAlone) {
  // No Screen here: the host must be destroyed halfway while the loop lives on, so it is held by a
  // unique_ptr and passed to the helper explicitly.
  platform::ManualLoop loop;
  platform::FixedDeviceInfo device;
  // Returns the root as a shared pointer so the caller can keep it alive after its host has gone.
  auto showRoot = [&](ui::UiHost& host) {
    auto root = std::make_shared<ui::ViewController>();
    auto window = host.makeWindow();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    return root;
  };
  auto host = std::make_unique<ui::UiHost>(loop, device);
  auto keptRoot = showRoot(*host);
  auto flow = std::make_shared<ui::ViewController>();
  MERQCommonFunction::presentToViewControllers(flow, host.get());
  // The delayed step is still queued on the loop at this point, so it has to notice that the host
  // is gone and not use the pointer it was given.
  host.reset();
  loop.advance(MERQCommonFunction::kPresentDelay);
  EXPECT_EQ(flow->presentingViewController(), nullptr);
  EXPECT_EQ(keptRoot->host(), nullptr);
  keptRoot->present(std::make_shared<ui::ViewController>(), false);  // nothing to present with

  // Shares the loop with the destroyed host. The same flow can be used again because it was not
  // presented the first time.
  ui::UiHost next(loop, device);
  auto root = showRoot(next);
  MERQCommonFunction::presentToViewControllers(flow, &next);
  loop.advance(MERQCommonFunction::kPresentDelay);
  EXPECT_EQ(flow->presentingViewController(), root.get());
  loop.advance(milliseconds(1000));
}

TEST(LoadingHud, OneHudPerViewKeptForReuse) {
  Screen s;
  ui::Window& main = s.window("main");
  main.makeKeyAndVisible();
  ui::View& view = main.rootViewController()->view();
  // Hiding before a HUD exists must not create one, which the lookup by tag confirms.
  MERQCommonFunction::HideLoadingHudInView(view);
  EXPECT_EQ(view.viewWithTag(MERQCommonFunction::kHudTag), nullptr);

  MERQCommonFunction::showLoadingInView(view, std::string("加载中..."));
  // The second call finds the HUD by its tag and reuses it. Having no text, it clears the earlier
  // label, as the empty labelText below shows.
  MERQCommonFunction::showLoadingInView(view);
  int huds = 0;
  for (const auto& v : view.subviews()) huds += v->tag == MERQCommonFunction::kHudTag;
  EXPECT_EQ(huds, 1);
  auto* hud = dynamic_cast<ui::Hud*>(view.viewWithTag(MERQCommonFunction::kHudTag));
  // The cast gives null when no view has the tag or the view is of another type, so the test stops
  // here before using the pointer.
  ASSERT_NE(hud, nullptr);
  EXPECT_TRUE(hud->isShown());
  EXPECT_EQ(hud->labelText, "");
  EXPECT_EQ(hud->bezelColor, (ui::Color{120 / 255.0, 120 / 255.0, 120 / 255.0, 0.8}));

  MERQCommonFunction::HideLoadingHudInView(view);
  EXPECT_FALSE(hud->isShown());
  // Hiding leaves the same object among the subviews, and that is what makes reuse possible.
  EXPECT_EQ(view.viewWithTag(MERQCommonFunction::kHudTag), hud);

  // No loop time passes between these three calls. The last label shows at once while the hide
  // waits for 0.5 s, so the HUD is still up at 499 ms and gone at 500 ms.
  MERQCommonFunction::HideLoadingHudWithDelay(0.5f, view, std::string("done"));
  MERQCommonFunction::showLoadingInView(view, std::string("x"));
  MERQCommonFunction::HideLoadingHudWithDelay(0.5f, view, std::string("done"));
  EXPECT_EQ(hud->labelText, "done");
  s.loop.advance(milliseconds(499));
  EXPECT_TRUE(hud->isShown());
  s.loop.advance(milliseconds(1));
  EXPECT_FALSE(hud->isShown());
}

TEST(BundleImages, WithAndWithoutExtension) {
  test::TempDir dir{"mvs-bundle"};
  platform::setResourceRoot(dir.path());
  std::filesystem::create_directories(dir.path() + "/MVSignature.bundle");
  {
    // The inner block closes the stream at its end, so the PNG is complete on disk before the
    // lookups read it.
    std::ofstream f(dir.path() + "/MVSignature.bundle/key.png", std::ios::binary);
    Bytes png = platform::Image::filled(3, 2, 10, 20, 30).pngData();
    f.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  auto a = MERQCommonFunction::imagesNamedFromCustomBundleWithImageName("key");
  auto b = MERQCommonFunction::imagesNamedFromCustomBundleWithImageName("key.png");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->width(), 3);
  EXPECT_EQ(a->rgba(), b->rgba());
  EXPECT_FALSE(MERQCommonFunction::imagesNamedFromCustomBundleWithImageName("missing"));
  // The path leads back to the key image that exists, so the empty result comes from refusing a
  // name that leaves the bundle, not from a missing image.
  EXPECT_FALSE(MERQCommonFunction::imagesNamedFromCustomBundleWithImageName("../MVSignature.bundle/key"));
}

// BT.601 video range, computed here from the formulas.
std::array<int, 3> bt601(int y, int cb, int cr) {
  double c = y - 16, d = cb - 128, e = cr - 128;
  // Clamps before rounding, because the formulas overshoot the byte range on strong colours.
  auto clip = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); };
  return {clip(1.164 * c + 1.596 * e), clip(1.164 * c - 0.392 * d - 0.813 * e), clip(1.164 * c + 2.017 * d)};
}

TEST(GetImageFromCVImageBuffer, Nv12KnownColours) {
  // Covers black, white, red, green, blue and a mid grey. For {81, 90, 240} the offsets are 65,
  // -38 and 112, giving about 254.4, -0.5 and -1.0, which end as 254, 0 and 0.
  const int yuv[][3] = {{16, 128, 128}, {235, 128, 128}, {81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {126, 128, 128}};
  for (const auto& c : yuv) {
    platform::CameraFrame f;
    f.format = platform::PixelFormat::NV12VideoRange;
    f.width = 4;
    f.height = 2;
    f.planes[0].stride = 4;
    f.planes[0].data = Bytes(8, static_cast<uint8_t>(c[0]));
    f.planes[1].stride = 4;
    // Chroma is stored at half size both ways, as interleaved Cb and Cr. A 4 by 2 frame therefore
    // needs two pairs, four bytes, beside its eight luma bytes.
    f.planes[1].data = Bytes{static_cast<uint8_t>(c[1]), static_cast<uint8_t>(c[2]), static_cast<uint8_t>(c[1]),
                             static_cast<uint8_t>(c[2])};
    auto img = MERQCommonFunction::getImageFromCVImageBuffer(f);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width(), 4);
    EXPECT_EQ(img->scale(), 1.0);
    auto want = bt601(c[0], c[1], c[2]);
    // Index 5 in a frame four pixels wide is row 1, column 1, so the second row is read too. The
    // tolerance of 2 leaves room for integer arithmetic in the conversion.
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(img->rgba()[static_cast<size_t>(5 * 4 + ch)], want[ch], 2) << c[0];
  }
}

TEST(CompressImage, ToSizeAndBelowOnePixel) {
  // The target size counts pixels and ignores both the source's proportions and its scale of 2.0.
  auto out = MERQCommonFunction::compressImage(platform::Image::filled(40, 10, 1, 2, 3, 255, 2.0), 7, 9);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width(), 7);
  EXPECT_EQ(out->height(), 9);
  EXPECT_EQ(out->scale(), 1.0);
  // The middle pixel of 7 by 9. The source has a single colour, so resampling must leave it
  // unchanged.
  EXPECT_EQ(out->pixel(3, 4), platform::Image::filled(1, 1, 1, 2, 3).pixel(0, 0));
  EXPECT_FALSE(MERQCommonFunction::compressImage(platform::Image::filled(4, 4, 0, 0, 0), 0.4, 5));
  EXPECT_FALSE(MERQCommonFunction::compressImage(platform::Image::filled(4, 4, 0, 0, 0), 5, -1));
  EXPECT_FALSE(MERQCommonFunction::compressImage(platform::Image(), 5, 5));
}

TEST(ObjectToJSONString, PrettyRoundTripAndBadText) {
  nlohmann::json o = {{"name", "张三"}, {"n", 9007199254740993ULL}, {"list", {1, 2.5, nullptr}}};
  auto text = MERQCommonFunction::objectToJSONString(o);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\n  \""), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(*text), o);
  // The two bytes are not valid UTF-8, which the JSON library refuses to write, so the helper has
  // to turn that into an empty result.
  EXPECT_FALSE(MERQCommonFunction::objectToJSONString(nlohmann::json{{"bad", std::string("\xff\xfe")}}));
}

TEST(CompareOneDay, WholeSeconds) {
  using namespace std::chrono;
  const auto newYearEve = sys_days{2024y / December / 31} + 23h + 59min + 59s;
  struct Case {
    system_clock::time_point a, b;
    int result;
  };
  // Despite the name, the comparison is by second. Adding 999 ms stays within 23:59:59 and counts
  // as equal, while taking away 1 ms falls into 23:59:58 and gives -1.
  const Case cases[] = {
      {newYearEve + 1s, newYearEve, 1},
      {newYearEve, newYearEve + 1s, -1},
      {newYearEve + 999ms, newYearEve, 0},
      {newYearEve, newYearEve, 0},
      {newYearEve - 1ms, newYearEve, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(MERQCommonFunction::compareOneDay(c.a, c.b), c.result);
}

TEST(UserUtils, ModelNames) {
  Screen s;
  // An identifier the helper has no name for comes back unchanged, as iPhone9,3 and iPhone11,2 do.
  const std::pair<const char*, const char*> cases[] = {
      {"iPhone9,4", "iPhone7Plus"}, {"iPhone9,3", "iPhone9,3"},        {"iPhone11,2", "iPhone11,2"},
      {"x86_64", "iPhoneSimulator"}, {"iPad5,2", "iPadmini4"},        {"iPhone10,6", "iPhoneX"},
  };
  for (const auto& [machine, model] : cases) {
    s.device.machineName = machine;
    EXPECT_EQ(UserUtils::getCurrentDeviceModel(), model);
  }
}

TEST(UserUtils, Addresses) {
  Screen s;
  struct Case {
    std::optional<platform::InterfaceAddresses> addresses;
    const char* v4;
    const char* v6;
  };
  // The interface is chosen before the address family: with en0 holding only IPv6 and pdp_ip0
  // holding IPv4, even a request for IPv4 returns fe80::1. The flag decides only within one
  // interface, and loopback is passed over.
  const Case cases[] = {
      {std::nullopt, "0.0.0.0", "0.0.0.0"},
      {platform::InterfaceAddresses{}, "0.0.0.0", "0.0.0.0"},
      {platform::InterfaceAddresses{{"pdp_ip0/ipv4", "10.1.2.3"}}, "10.1.2.3", "10.1.2.3"},
      {platform::InterfaceAddresses{{"pdp_ip0/ipv4", "10.1.2.3"}, {"en0/ipv6", "fe80::1"}, {"lo0/ipv4", "127.0.0.1"}},
       "fe80::1", "fe80::1"},
      {platform::InterfaceAddresses{{"en0/ipv4", "192.168.1.2"}, {"en0/ipv6", "fe80::1"}}, "192.168.1.2", "fe80::1"},
  };
  for (const auto& c : cases) {
    s.device.addresses = c.addresses;
    EXPECT_EQ(UserUtils::getIPAddress(true), c.v4);
    EXPECT_EQ(UserUtils::getIPAddress(false), c.v6);
  }
  s.device.addresses = platform::InterfaceAddresses{};
  EXPECT_FALSE(UserUtils::getIPAddresses());
}

TEST(ScreenMetrics, ScaleFontAndInsets) {
  Screen s;
  struct Case {
    double width, height, inset;
    double suit, font;
    bool x;
  };
  const Case cases[] = {
      {375, 667, 0, 10, 16, false},
      {414, 736, 34, 10 * 414.0 / 375, 17, true},
      {320, 568, 0, 10 * 320.0 / 375, 14, false},
  };
  for (const auto& c : cases) {
    s.device.metrics = {c.width, c.height, 44, c.inset};
    EXPECT_DOUBLE_EQ(suitW(10), c.suit);
    // Height is scaled by the width ratio as well: at 414 by 736 both helpers use 414/375, not
    // 736/667.
    EXPECT_DOUBLE_EQ(suitH(10), c.suit);
    EXPECT_EQ(adjustFont(16), c.font);
    EXPECT_FALSE(isIphoneX());  // no window yet: zero insets
    EXPECT_EQ(isIphoneX(s.device.metrics), c.x);
    EXPECT_EQ(iPhoneXSafeAreaHeight(s.device.metrics), c.x ? 34.0 : 0.0);
    EXPECT_EQ(statusBarHeight(), 44);
  }
  s.window("main");
  // The other metrics are still those of the last row, 320 by 568, so the answer turns on the
  // window and its bottom inset, not on the screen size.
  s.device.metrics.bottomSafeInset = 34;
  EXPECT_TRUE(isIphoneX());
  EXPECT_EQ(iPhoneXSafeAreaHeight(), 34.0);
}

}  // namespace
}  // namespace mvs
