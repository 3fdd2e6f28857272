/*
 * Shared helpers for the liveness screens: screen measures, fonts, bundle pictures, control
 * styling and presenting over the current screen. They draw on one process-wide state that setHost
 * fills with callbacks into the host. Screen size and safe heights are worked out on first use and
 * then kept, so setHost has to come before the first measure is read. Pictures are found by
 * getResurce and decoded by imageAtPath, which keeps its own cache.
 */
#include "liveness/MERQ_FaceUtils.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/ui/alert.h"
#include "platform/ui/ui_host.h"

namespace mvs {
namespace {

// The mutex guards all the other fields. The optional ones are caches that setHost leaves
// untouched; resetForTesting empties them.
struct State {
  std::mutex mutex;
  FaceUtilsHost host;
  std::optional<MERQ_FaceUtils::Size> bounds;
  std::optional<double> topSafe, bottomSafe;
};

State& state() {
  static State s;
  return s;
}

platform::ScreenMetrics screenOf(const FaceUtilsHost& h) { return h.screen ? h.screen() : platform::ScreenMetrics{}; }

// "major.minor.patch", missing parts 0.
std::array<int, 3> versionOf(const std::string& text) {
  // sscanf leaves the parts it cannot read as they were, so "11.2" gives 11, 2, 0 and unreadable
  // text gives 0, 0, 0.
  std::array<int, 3> v{0, 0, 0};
  std::sscanf(text.c_str(), "%d.%d.%d", &v[0], &v[1], &v[2]);
  return v;
}

// Callers hold the state's mutex while the host's callbacks run in here. The mutex is not
// recursive, so a callback must not call back into a helper that locks it.
bool hasBottomSafeArea(const FaceUtilsHost& h) {
  if (versionOf(h.systemVersion ? h.systemVersion() : "11.0") < std::array<int, 3>{11, 0, 0}) return false;
  auto inset = h.firstWindowBottomInset ? h.firstWindowBottomInset() : std::nullopt;
  return inset && *inset > 0;
}

const ui::Color kButtonRed = ui::Color::rgb(0xD61400);

// The host may go, and its loop with it, while a presentation waits.
void presentWhenUncovered(const ui::WeakHost& weak, std::shared_ptr<ui::ViewController> controller,
                          bool animated, std::function<void()> completion) {
  auto host = weak.lock();
  ui::ViewController* top = host ? ui::topPresentingController(*host) : nullptr;
  // With no host or no controller to present on, the request is dropped and completion is not
  // called.
  if (!top) return;
  // A controller still on its way out would block the presentation, so this tries again every 50
  // ms until it has gone. The weak handle is passed along, so waiting does not keep the host
  // alive.
  if (top->presentedViewController() && top->presentedViewController()->isBeingDismissed()) {
    host->loop().link()->postAfter(std::chrono::milliseconds(50),
                                   [=] { presentWhenUncovered(weak, controller, animated, completion); });
    return;
  }
  // An alert keeps its over-the-screen style, so closing it is no return to the screen.
  if (!dynamic_cast<ui::AlertController*>(controller.get())) {
    controller->modalPresentationStyle = ui::ModalPresentationStyle::FullScreen;
  }
  top->present(std::move(controller), animated, std::move(completion));
}

}  // namespace

void MERQ_FaceUtils::setHost(FaceUtilsHost host) {
  std::lock_guard lock(state().mutex);
  state().host = std::move(host);
}

void MERQ_FaceUtils::resetForTesting() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.host = {};
  s.bounds.reset();
  s.topSafe.reset();
  s.bottomSafe.reset();
}

MERQ_FaceUtils::Size MERQ_FaceUtils::kScreenBounds() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.bounds) {
    auto m = screenOf(s.host);
    s.bounds = Size{m.width, m.height};
  }
  return *s.bounds;
}

MERQ_FaceUtils::Size MERQ_FaceUtils::kScreenSize() { return kScreenBounds(); }
// Width is the shorter side and height the longer whatever the orientation: 667 by 375 still gives
// a width of 375 and a height of 667.
double MERQ_FaceUtils::kScreenWidth() { return std::min(kScreenSize().width, kScreenSize().height); }
double MERQ_FaceUtils::kScreenHeight() { return std::max(kScreenSize().width, kScreenSize().height); }

double MERQ_FaceUtils::topSafeHeight() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The top allowance is inferred from the bottom inset: a positive one on system 11 or later
  // gives 22, anything else 0. topBarHeight is therefore 86 or 64.
  if (!s.topSafe) s.topSafe = hasBottomSafeArea(s.host) ? 22.0 : 0.0;
  return *s.topSafe;
}

double MERQ_FaceUtils::bottomSafeHeight() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.bottomSafe) s.bottomSafe = hasBottomSafeArea(s.host) ? 34.0 : 0.0;
  return *s.bottomSafe;
}

double MERQ_FaceUtils::topBarHeight() { return topSafeHeight() + 64; }

bool MERQ_FaceUtils::isIphoneX() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return hasBottomSafeArea(s.host);
}

std::optional<std::string> MERQ_FaceUtils::getResurce(const std::string& name, const std::string& type,
                                                      const std::string& directory) {
  namespace fs = std::filesystem;
  // The error code overloads turn a missing bundle or an unreadable path into "not found" instead
  // of an exception.
  std::error_code ec;
  fs::path bundle = fs::path(platform::resourceRoot()) / "RUDoviZ2Azid.bundle";
  if (!fs::is_directory(bundle, ec)) return std::nullopt;
  fs::path file = bundle / directory / (type.empty() ? name : name + "." + type);
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file.string();
}

FaceUtilsFont MERQ_FaceUtils::mediumFont(double size) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Major version 8 alone takes the Helvetica face; every other version, older ones included,
  // takes PingFang.
  bool eight = versionOf(s.host.systemVersion ? s.host.systemVersion() : "11.0")[0] == 8;
  return {eight ? "HelveticaNeue-Medium" : "PingFang-SC-Medium", size};
}

FaceUtilsFont MERQ_FaceUtils::lightFont(double size) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  bool eight = versionOf(s.host.systemVersion ? s.host.systemVersion() : "11.0")[0] == 8;
  return {eight ? "HelveticaNeue-Thin" : "PingFang-SC-Light", size};
}

ui::ImagePtr MERQ_FaceUtils::imageAtPath(const std::optional<std::string>& path) {
  if (!path || path->empty()) return nullptr;
  // Bundle pictures never change while the process runs: each is decoded once.
  static std::mutex mutex;
  static std::map<std::string, ui::ImagePtr> decoded;
  // The lock is held through the decoding too, so two threads asking for one picture cannot both
  // decode it.
  std::lock_guard lock(mutex);
  if (auto it = decoded.find(*path); it != decoded.end()) return it->second;
  std::string stem = std::filesystem::path(*path).stem().string();
  double scale = stem.ends_with("@3x") ? 3.0 : stem.ends_with("@2x") ? 2.0 : 1.0;
  auto image = platform::Image::readFile(*path, scale);
  ui::ImagePtr result = image ? ui::makeImage(std::move(*image)) : nullptr;
  // A failed read is not remembered, so the next call for that path tries again.
  if (result) decoded.emplace(*path, result);
  return result;
}

ui::ImagePtr MERQ_FaceUtils::pngNamed(const std::string& name, const std::string& directory) {
  return imageAtPath(getResurce(name, "png", directory));
}

platform::Image MERQ_FaceUtils::imageWithColor(const ui::Color& color) {
  // Clamping keeps the cast within a byte, and adding 0.5 rounds to the nearest value: 0.5 becomes
  // 127.5, then 128.
  auto byte = [](double v) { return uint8_t(std::clamp(v, 0.0, 1.0) * 255.0 + 0.5); };
  return platform::Image::filled(1, 1, byte(color.r), byte(color.g), byte(color.b), byte(color.a));
}

void MERQ_FaceUtils::configureButtonStyle(ui::Button& button, const std::string& title,
                                          std::optional<ui::Font> titleFont, std::optional<ui::Color> titleColor,
                                          std::optional<ui::Color> bgColor, std::optional<ui::Color> borderColor,
                                          std::function<void()> action, bool isTotalBtn) {
  button.setTitle(title);
  button.setTitleColor(titleColor.value_or(ui::Color::white()));
  button.font = titleFont.value_or(ui::Font::system(15));
  auto ground = ui::makeImage(imageWithColor(bgColor.value_or(kButtonRed)));
  button.setBackgroundImage(ground);
  // The highlighted ground matches the normal one, so a press leaves it unchanged, unless
  // isTotalBtn replaces it with red and a white title below.
  button.setBackgroundImage(ground, ui::ControlState::Highlighted);
  if (isTotalBtn) {
    button.setBackgroundImage(ui::makeImage(imageWithColor(kButtonRed)), ui::ControlState::Highlighted);
    button.setTitleColor(ui::Color::white(), ui::ControlState::Highlighted);
  }
  if (action) button.addAction(ui::ControlEvent::TouchUpInside, std::move(action));
  // Radius and border are set on every call, so a caller that wants other values has to set them
  // afterwards.
  button.cornerRadius = 2.0;
  button.borderWidth = 0.5;
  button.borderColor = borderColor.value_or(kButtonRed);
}

void MERQ_FaceUtils::configureLabelStyle(ui::Label& label, const std::optional<std::string>& text,
                                         const ui::Font& font, std::optional<ui::Color> textColor,
                                         std::optional<ui::TextAlignment> aligment) {
  label.text = text.value_or(std::string());
  label.font = font;
  label.textColor = textColor.value_or(ui::Color::black());
  // Without an alignment the label keeps the one it has.
  if (aligment) label.alignment = *aligment;
}

void MERQ_FaceUtils::currentViewControllerPresent(std::shared_ptr<ui::ViewController> controller, bool animated,
                                                  std::function<void()> completion) {
  ui::WeakHost weak;
  {
    // The handle is copied out under the lock and used after its release, so the presenting code
    // is free to call helpers that take the mutex.
    std::lock_guard lock(state().mutex);
    weak = state().host.uiHost;
  }
  auto host = weak.lock();
  if (!host || !controller) {
    logWarn("liveness", "no screen host to present on");
    return;
  }
  host->loop().link()->postAfter(std::chrono::milliseconds(50),
                                 [=] { presentWhenUncovered(weak, controller, animated, completion); });
}

}  // namespace mvs
