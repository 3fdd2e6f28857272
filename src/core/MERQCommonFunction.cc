#include "core/MERQCommonFunction.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "core/CoreEnvironment.h"
#include "platform/paths.h"
#include "platform/ui/alert.h"
#include "platform/ui/ui_host.h"

namespace mvs {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Color UIColorFromRGB(int rgb) {
  return Color{static_cast<float>((rgb & 0xFF0000) >> 16) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
               static_cast<float>(rgb & 0xFF) / 255.0f, 1.0f};
}

std::string MERQCommonFunction::dayeStringAfterLocalDateForYear(int year, int month, int day, int our, int minute,
                                                                int second) {
  return dayeStringAfterLocalDateForYear(CoreEnvironment::shared().resolvedClock(), year, month, day, our, minute,
                                         second);
}

std::string MERQCommonFunction::dayeStringAfterLocalDateForYear(const platform::Clock& clock, int year, int month,
                                                                int day, int our, int minute, int second) {
  return dayeStringAfterDate(clock.nowMillis(), year, month, day, our, minute, second);
}

std::string MERQCommonFunction::dayeStringAfterDate(int64_t nowMillis, int year, int month, int day, int our,
                                                    int minute, int second) {
  int64_t secs = floorDiv(nowMillis, 1000);
  int64_t days = floorDiv(secs, 86400);
  int64_t timeOfDay = secs - days * 86400;

  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // Years and months move the calendar date first, clamping the day to the new month.
  int64_t months = y * 12 + (m - 1) + static_cast<int64_t>(year) * 12 + month;
  y = floorDiv(months, 12);
  m = static_cast<unsigned>(months - y * 12) + 1;
  if (d > daysInMonth(y, m)) d = daysInMonth(y, m);

  secs = daysFromCivil(y, m, d) * 86400 + timeOfDay + static_cast<int64_t>(day) * 86400 +
         static_cast<int64_t>(our) * 3600 + static_cast<int64_t>(minute) * 60 + second;
  days = floorDiv(secs, 86400);
  timeOfDay = secs - days * 86400;
  civilFromDays(days, y, m, d);

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(timeOfDay / 3600), static_cast<long long>(timeOfDay / 60 % 60),
                static_cast<long long>(timeOfDay % 60));
  return buf;
}

}  // namespace mvs


namespace mvs {

namespace {

// Null once the core's loop has gone and it has no host of its own.
ui::UiHost* hostOr(ui::UiHost* host) { return host ? host : CoreEnvironment::shared().resolvedUiHost(); }

// The controller whose view is `view`: the root, its presented chain and their children.
ui::ViewController* ownerOf(ui::ViewController* c, const ui::View* view) {
  for (; c; c = c->presentedViewController()) {
    if (c->isViewLoaded() && c->viewPointer().get() == view) return c;
    for (const auto& child : c->childViewControllers())
      if (auto* found = ownerOf(child.get(), view)) return found;
  }
  return nullptr;
}

// "%.f" of a double: nearest integer, ties to even.
std::string roundedText(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.f", v);
  return buf;
}

}  // namespace

namespace {

// Integers are written exactly (a double would lose those above 2^53); fractions keep "%.f".
template <class Json>
std::string isVaildStrOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer: return std::to_string(value.template get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.template get<uint64_t>());
    case Json::value_t::number_float: return roundedText(value.template get<double>());
    case Json::value_t::boolean: return value.template get<bool>() ? "1" : "0";
    case Json::value_t::string: return value.template get<std::string>();
    default: return "";
  }
}

void indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

// Scalars and keys go through the JSON library's own serializer, straight into the output,
// which refuses text that is not valid UTF-8 by throwing; the caller turns that into "cannot
// be written". Long texts (photos) are written once, with no copies in between.
template <class Json>
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out), serializer_(nlohmann::detail::output_adapter<char>(out), ' ') {}

  void write(const Json& value, int depth) {
    if (value.is_object()) {
      if (value.empty()) {
        out_ += "{}";
        return;
      }
      out_ += "{\n";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out_ += ",\n";
        first = false;
        indent(out_, depth + 1);
        scalar(Json(it.key()));
        out_ += " : ";
        write(it.value(), depth + 1);
      }
      out_ += "\n";
      indent(out_, depth);
      out_ += "}";
    } else if (value.is_array()) {
      if (value.empty()) {
        out_ += "[]";
        return;
      }
      out_ += "[\n";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out_ += ",\n";
        first = false;
        indent(out_, depth + 1);
        write(element, depth + 1);
      }
      out_ += "\n";
      indent(out_, depth);
      out_ += "]";
    } else {
      scalar(value);
    }
  }

 private:
  void scalar(const Json& value) { serializer_.dump(value, false, false, 0); }

  std::string& out_;
  nlohmann::detail::serializer<Json> serializer_;
};

template <class Json>
std::optional<std::string> prettyText(const Json& value) {
  try {
    std::string out;
    PrettyWriter<Json>(out).write(value, 0);
    return out;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string isVaildStr(const nlohmann::json& value) { return isVaildStrOf(value); }
std::string isVaildStr(const nlohmann::ordered_json& value) { return isVaildStrOf(value); }
std::string isVaildStr(double number) { return roundedText(number); }

std::string isVaildStr(const std::string& value) { return value; }
std::string isVaildStr(const std::optional<std::string>& value) { return value.value_or(std::string()); }
std::string isVaildStr(const char* value) { return value ? std::string(value) : std::string(); }

ui::ViewController* MERQCommonFunction::getCurrentViewController(ui::UiHost* host) {
  ui::UiHost* found = hostOr(host);
  if (!found) return nullptr;
  ui::UiHost& h = *found;
  ui::Window* window = h.keyWindow();
  if (!window || window->level() != ui::WindowLevel::Normal) {
    for (const auto& w : h.windows()) {
      if (w->level() == ui::WindowLevel::Normal) {
        window = w.get();
        break;
      }
    }
  }
  if (!window) return nullptr;
  ui::ViewController* root = window->rootViewController().get();
  if (!window->subviews().empty())
    if (auto* owner = ownerOf(root, window->subviews().front().get())) return owner;
  return root;
}

ui::ViewController* MERQCommonFunction::currentViewController(ui::UiHost* host) {
  ui::UiHost* found = hostOr(host);
  if (!found) return nullptr;
  ui::UiHost& h = *found;
  ui::ViewController* c = h.keyWindow() ? h.keyWindow()->rootViewController().get() : nullptr;
  if (!c && h.delegateWindow()) c = h.delegateWindow()->rootViewController().get();
  while (c && c->presentedViewController() &&
         !dynamic_cast<ui::AlertController*>(c->presentedViewController()))
    c = c->presentedViewController();
  return c;
}

ui::ViewController* MERQCommonFunction::currentStayingViewController(ui::UiHost* host) {
  ui::ViewController* top = currentViewController(host);
  while (top && top->isBeingDismissed()) top = top->presentingViewController();
  return top;
}

void MERQCommonFunction::presentToViewControllers(std::shared_ptr<ui::ViewController> controller,
                                                  ui::UiHost* host) {
  ui::UiHost* found = hostOr(host);
  if (!found) return;
  ui::UiHost& h = *found;
  // The host may go in the meantime, and its loop with it.
  h.loop().link()->postAfter(kPresentDelay, [weak = h.weak(), controller = std::move(controller)] {
    auto alive = weak.lock();
    // Never over the last flow's screens on their way out, as the host starts the next.
    ui::ViewController* top = alive ? currentStayingViewController(alive) : nullptr;
    if (!top) return;
    controller->modalPresentationStyle = ui::ModalPresentationStyle::FullScreen;
    top->present(controller, true);
  });
}

namespace {
ui::Hud& hudOf(ui::View& view) {
  if (auto* hud = dynamic_cast<ui::Hud*>(view.viewWithTag(MERQCommonFunction::kHudTag))) return *hud;
  auto hud = ui::Hud::addTo(view);
  hud->tag = MERQCommonFunction::kHudTag;
  return *hud;
}
}  // namespace

void MERQCommonFunction::showLoadingInView(ui::View& view, const std::optional<std::string>& label) {
  ui::Hud& hud = hudOf(view);
  hud.bezelColor = ui::Color{120 / 255.0, 120 / 255.0, 120 / 255.0, 0.8};
  hud.labelText = label.value_or(std::string());
  hud.show(true);
}

void MERQCommonFunction::HideLoadingHudInView(ui::View& view) {
  if (auto* hud = dynamic_cast<ui::Hud*>(view.viewWithTag(kHudTag))) hud->hide(true);
}

void MERQCommonFunction::HideLoadingHudWithDelay(float delaySeconds, ui::View& view,
                                                 const std::optional<std::string>& msg) {
  ui::Hud& hud = hudOf(view);
  if (msg) hud.labelText = *msg;
  hud.hideAfter(std::chrono::milliseconds(std::llround(std::max(0.0f, delaySeconds) * 1000)), true);
}

std::optional<platform::Image> MERQCommonFunction::imagesNamedFromCustomBundleWithImageName(const std::string& name) {
  std::string file = name.size() >= 4 && name.compare(name.size() - 4, 4, ".png") == 0 ? name : name + ".png";
  // The name is a file of the bundle's top level, never a path out of it.
  if (file.find('/') != std::string::npos || file == ".png" || file.rfind("..", 0) == 0) return std::nullopt;
  return platform::Image::readFile(platform::resourceRoot() + "/MVSignature.bundle/" + file);
}

platform::Image MERQCommonFunction::imageWithColor(const Color& color) {
  auto byte = [](float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
  return platform::Image::filled(1, 1, byte(color.red), byte(color.green), byte(color.blue), byte(color.alpha));
}

Color MERQCommonFunction::colorWithHexString(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string s = text.substr(b, e - b);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (s.size() < 6) return {};
  if (s.rfind("0X", 0) == 0) s.erase(0, 2);
  if (s.rfind("#", 0) == 0) s.erase(0, 1);
  if (s.size() != 6) return {};
  // Read as far as the digits go; a pair not starting with one reads 0.
  auto pair = [&](size_t at) {
    unsigned v = 0;
    for (size_t i = at; i < at + 2 && std::isxdigit(static_cast<unsigned char>(s[i])); ++i)
      v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0' : s[i] - 'A' + 10);
    return static_cast<float>(v) / 255.0f;
  };
  return {pair(0), pair(2), pair(4), 1.0f};
}

std::optional<platform::Image> MERQCommonFunction::getImageFromCVImageBuffer(const platform::CameraFrame& frame) {
  return platform::imageFromFrame(frame);
}

std::optional<platform::Image> MERQCommonFunction::compressImage(const platform::Image& image, double width,
                                                                 double height) {
  const long w = std::lround(width), h = std::lround(height);
  if (image.empty() || !(w >= 1 && h >= 1) || w > 1 << 15 || h > 1 << 15) return std::nullopt;
  platform::Image src = image.upright();
  cv::Mat in(src.height(), src.width(), CV_8UC4, const_cast<uint8_t*>(src.rgba().data()));
  cv::Mat out;
  cv::resize(in, out, cv::Size(static_cast<int>(w), static_cast<int>(h)), 0, 0, cv::INTER_AREA);
  Bytes bytes(out.data, out.data + out.total() * out.elemSize());
  return platform::Image(static_cast<int>(w), static_cast<int>(h), std::move(bytes), 1.0);
}

std::optional<std::string> MERQCommonFunction::objectToJSONString(const nlohmann::ordered_json& object) {
  return prettyText(object);
}

std::optional<std::string> MERQCommonFunction::objectToJSONString(const nlohmann::json& object) {
  return prettyText(object);
}

int MERQCommonFunction::compareOneDay(std::chrono::system_clock::time_point one,
                                      std::chrono::system_clock::time_point another) {
  using std::chrono::floor;
  using std::chrono::seconds;
  const auto a = floor<seconds>(one), b = floor<seconds>(another);
  return a > b ? 1 : (a < b ? -1 : 0);
}

}  // namespace mvs
