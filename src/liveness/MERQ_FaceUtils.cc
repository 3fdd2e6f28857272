#include "liveness/MERQ_FaceUtils.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/paths.h"

namespace mvs {
namespace {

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
  std::array<int, 3> v{0, 0, 0};
  std::sscanf(text.c_str(), "%d.%d.%d", &v[0], &v[1], &v[2]);
  return v;
}

bool hasBottomSafeArea(const FaceUtilsHost& h) {
  if (versionOf(h.systemVersion ? h.systemVersion() : "11.0") < std::array<int, 3>{11, 0, 0}) return false;
  auto inset = h.firstWindowBottomInset ? h.firstWindowBottomInset() : std::nullopt;
  return inset && *inset > 0;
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
double MERQ_FaceUtils::kScreenWidth() { return std::min(kScreenSize().width, kScreenSize().height); }
double MERQ_FaceUtils::kScreenHeight() { return std::max(kScreenSize().width, kScreenSize().height); }

double MERQ_FaceUtils::topSafeHeight() {
  State& s = state();
  std::lock_guard lock(s.mutex);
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
  bool eight = versionOf(s.host.systemVersion ? s.host.systemVersion() : "11.0")[0] == 8;
  return {eight ? "HelveticaNeue-Medium" : "PingFang-SC-Medium", size};
}

FaceUtilsFont MERQ_FaceUtils::lightFont(double size) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  bool eight = versionOf(s.host.systemVersion ? s.host.systemVersion() : "11.0")[0] == 8;
  return {eight ? "HelveticaNeue-Thin" : "PingFang-SC-Light", size};
}

}  // namespace mvs
