/*
 * Resolves theme-dependent resource paths and colours, loads images, parses colours and maps
 * geometry between screens, images and views. Image loading runs from a bare name through
 * imagePathWithImageName, which adds the bundle and theme folder, to the file reader, which
 * prefers a double-resolution neighbour. The shared manager holds the theme as an atomic and the
 * verify type under a mutex; paths and colours are worked out afresh on each call, so a theme
 * change affects later calls only.
 */
#include "face_verification/NQFaceThemeManager.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "face_verification/NQFaceEnvironment.h"
#include "platform/paths.h"
#include "platform/ui/controls.h"

namespace mvs {

namespace {

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The parse result is dereferenced unchecked, so the text must start with a hexadecimal number;
// the calls here pass six-digit literals.
ui::Color hex(const char* text) { return *NQFaceUIColorWithHexString(text); }
ui::Color rgb255(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0, 1}; }

}  // namespace

NQFaceThemeManager& NQFaceThemeManager::sharedManager() {
  static NQFaceThemeManager manager;
  return manager;
}

NQFaceThemeManager::NQFaceThemeManager() : lightBlueColor(hex("007eff")), darkBlueColor(hex("409eff")) {}

std::string NQFaceThemeManager::bundlePath() const {
  std::string root = platform::resourceRoot();
  if (root.empty()) return {};
  std::string path = root + "/RUDoviZ2Azid.bundle";
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing, so it ends as an
  // empty path.
  return std::filesystem::is_directory(path, ec) ? path : std::string();
}

void NQFaceThemeManager::setFaceVerifyType(const std::string& type) {
  if (type != "middle" && type != "high") return;
  std::lock_guard<std::mutex> lock(mutex_);
  type_ = type;
}

std::string NQFaceThemeManager::type() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return type_;
}

std::optional<std::string> NQFaceThemeManager::voicePathWithVoiceName(const std::string& name) const {
  if (name.empty()) return std::nullopt;
  // Just one slash is dropped, so "/blink" becomes "blink.mp3" in the voice folder. That folder is
  // shared by both themes. The empty-name test above must come first, since name[0] is read here.
  std::string n = name[0] == '/' ? name.substr(1) : name;
  if (!endsWith(n, "mp3")) n += ".mp3";
  return voiceDocPath() + "/" + n;
}

std::string NQFaceThemeManager::imagePathWithImageName(const std::string& name) const {
  std::string n = endsWith(name, ".png") ? name : name + ".png";
  return bundlePath() + "/" + themePath() + "/" + n;
}

// The two blues are public fields, so changing one alters what this returns from then on.
ui::Color NQFaceThemeManager::blueColor() const { return light() ? lightBlueColor : darkBlueColor; }
ui::Color NQFaceThemeManager::navBarBgColor() const { return light() ? Color::white() : Color::clear(); }
ui::Color NQFaceThemeManager::navTitleColor() const { return light() ? hex("333333") : Color::white(); }
ui::Color NQFaceThemeManager::navbarShadowColor() const { return light() ? hex("e4e4e4") : Color::clear(); }
ui::Color NQFaceThemeManager::bigNumColor() const { return light() ? rgb255(68, 162, 252) : rgb255(22, 130, 251); }
ui::Color NQFaceThemeManager::lineBoarderColor() const { return light() ? hex("d1d1d1") : hex("555555"); }
ui::Color NQFaceThemeManager::smallNumColor() const { return light() ? hex("5d646d") : Color::white(); }
ui::Color NQFaceThemeManager::bottomTipsLabelColor() const { return light() ? hex("5d646d") : Color::white(); }
ui::Color NQFaceThemeManager::kalaokInitColor() const { return light() ? hex("b2bbc7") : Color::white(); }
// The light theme uses a fixed blue here and for the start button; only the dark theme follows
// blueColor and so a changed darkBlueColor.
ui::Color NQFaceThemeManager::kalaokEndColor() const { return light() ? hex("007eff") : blueColor(); }
ui::Color NQFaceThemeManager::bottomStartButtonBgColor() const { return light() ? hex("007eff") : blueColor(); }
ui::Color NQFaceThemeManager::guideViewBgColor() const { return light() ? hex("ffffff") : rgb255(47, 48, 50); }
ui::Color NQFaceThemeManager::vcBgColor() const { return light() ? Color::white() : rgb255(47, 48, 50); }
ui::Color NQFaceThemeManager::guideViewTextColor() const { return light() ? hex("3e3e3e") : hex("999999"); }
ui::Color NQFaceThemeManager::resultVCTitleColor() const { return light() ? hex("333333") : hex("A6A6A6"); }
ui::Color NQFaceThemeManager::resultVCBtnTextColor() const { return light() ? hex("45A1FC") : Color::white(); }
ui::Color NQFaceThemeManager::progressVCTextColor() const { return light() ? hex("333333") : Color::white(); }

std::optional<platform::Image> NQFaceImageWithContentsOfFile(const std::string& path) {
  if (endsWith(path, ".png")) {
    if (auto twice = platform::Image::readFile(path.substr(0, path.size() - 4) + "@2x.png", 2.0)) return twice;
  }
  return platform::Image::readFile(path);
}

ui::ImagePtr NQFaceThemeImage(const std::string& name) {
  auto image = NQFaceImageWithContentsOfFile(NQFaceThemeManager::sharedManager().imagePathWithImageName(name));
  return image ? ui::makeImage(std::move(*image)) : nullptr;
}

std::shared_ptr<ui::BarButtonItem> NQFaceUIBarButtonItemWithImage(const std::string& imagePath,
                                                                  const std::string& selectedImagePath,
                                                                  std::function<void()> action) {
  auto button = std::make_shared<ui::Button>(ui::Rect{0, 0, 30, 30});
  if (auto image = NQFaceImageWithContentsOfFile(imagePath)) {
    auto shared = ui::makeImage(*image);
    button->setBackgroundImage(shared, ui::ControlState::Normal);
    button->setBackgroundImage(shared, ui::ControlState::Highlighted);
  }
  if (auto selected = NQFaceImageWithContentsOfFile(selectedImagePath))
    button->setBackgroundImage(ui::makeImage(*selected), ui::ControlState::Selected);
  // An empty action is not attached, as calling an empty std::function throws.
  if (action) button->addAction(ui::ControlEvent::TouchUpInside, action);
  auto item = std::make_shared<ui::BarButtonItem>();
  item->customView = button;
  return item;
}

ui::Color NQFaceUIColorWithRGBHex(uint32_t hex) {
  // Bits above the low 24 are ignored and alpha is always 1: 0x45A1FC gives 69, 161 and 252 over
  // 255.
  return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0, 1};
}

std::optional<ui::Color> NQFaceUIColorWithHexString(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // The prefix is skipped only when a hex digit follows it. "0xg" therefore parses as the single
  // digit 0 and gives black, while "#fff" has no leading digit and gives nothing.
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && i + 2 < text.size() &&
      std::isxdigit(static_cast<unsigned char>(text[i + 2])))
    i += 2;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
    int d = std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0' : (std::tolower(text[i]) - 'a' + 10);
    // The 64-bit value keeps the shifted-out digit visible to the clamp. Nine digits such as
    // "123456789" stick at 0xFFFFFFFF, which gives white; three digits are not expanded, so "fff"
    // means 0x000fff.
    value = std::min<uint64_t>((value << 4) | static_cast<uint64_t>(d), 0xFFFFFFFFu);  // saturates like a 32-bit scan
  }
  if (digits == 0) return std::nullopt;
  return NQFaceUIColorWithRGBHex(static_cast<uint32_t>(value));
}

platform::Image NQFaceCreateImageWithColor(const ui::Color& c) {
  // Clamping comes before rounding so the cast can't wrap; 0.5 becomes 127.5 and rounds to 128.
  auto byte = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return platform::Image::filled(1, 1, byte(c.r), byte(c.g), byte(c.b), byte(c.a));
}

ui::Rect NQCGRectMakeScale(const ui::Rect& rect) {
  auto screen = NQFaceEnvironment::shared().resolvedDeviceInfo().screen();
  return NQCGRectMakeScale(rect, {screen.width, screen.height});
}

ui::Rect NQCGRectMakeScale(const ui::Rect& r, ui::Size screen) {
  // Short and long sides are used instead of width and height, so rotation doesn't change the
  // scale. On 414 × 736, sx is 1.104, and an x of 15 becomes about 16.56.
  double sx = static_cast<float>(std::min(screen.width, screen.height) / 375.0);
  double sy = static_cast<float>(std::max(screen.width, screen.height) / 667.0);
  return {r.x * sx, r.y * sy, r.width * sx, r.height * sy};
}

// Subtracts the margin cut by a centre crop to the target's aspect ratio; the result stays in
// source units. For 640 × 480 cropped square, 80 is cut on the left, so x = 100 becomes 20. Points
// in the cut margin come out negative or past the crop's edge. Heights and the target width must
// not be zero.
ui::Point NQCenterCropImagePointFromSourceImagePoint(ui::Point p, ui::Size source, ui::Size target) {
  double r1 = source.width / source.height, r2 = target.width / target.height;
  if (r1 > r2) return {p.x - (source.width - source.height * r2) / 2, p.y};
  return {p.x, p.y - (source.height - source.width / r2) / 2};
}

// Only the target's proportions matter, not its origin or size. A 480 × 640 source with a square
// target gives a 480 × 480 rectangle, 80 below the source's top.
ui::Rect NQCenterCropImageRect(const ui::Rect& s, const ui::Rect& t) {
  double r1 = s.width / s.height, r2 = t.width / t.height;
  if (r1 > r2) return {s.x + (s.width - s.height * r2) / 2, s.y, s.height * r2, s.height};
  return {s.x, s.y + (s.height - s.width / r2) / 2, s.width, s.width / r2};
}

ui::Point NQConvertViewPointFromImagePoint(ui::Point p, ui::Size image, ui::Size view) {
  // The smaller ratio lets the whole image fit, and the spare space is split evenly. A 480 × 640
  // image in a 375 × 667 view has scale 0.78125 and margins of 83.5 above and below, so (240, 320)
  // maps to (187.5, 333.5).
  double s = std::min(view.width / image.width, view.height / image.height);
  return {p.x * s + (view.width - image.width * s) / 2, p.y * s + (view.height - image.height * s) / 2};
}

ui::Rect NQConvertViewRectFromImageRect(const ui::Rect& r, ui::Size image, ui::Size view) {
  double s = std::min(view.width / image.width, view.height / image.height);
  ui::Point origin = NQConvertViewPointFromImagePoint({r.x, r.y}, image, view);
  // The margin belongs to the origin alone; width and height are only scaled.
  return {origin.x, origin.y, r.width * s, r.height * s};
}

}  // namespace mvs
