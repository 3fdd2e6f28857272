/*
 * Shows the outcome of a verification and reports the user's choice to the delegate. The
 * constructor reads the outcome from a JSON object, viewDidLoad leads to initUI, and initUI turns
 * the frames from layout into views. The fields must therefore be set before the view loads, as
 * later changes do not rebuild it. layout is given all its inputs and touches no views, and it
 * also decides which buttons appear and what each one does.
 */
#include "face_verification/NQFaceResultViewController.h"

#include <algorithm>

#include "face_verification/NQFaceReadLipView.h"
#include "face_verification/NQFaceThemeManager.h"
#include "platform/ui/text_metrics.h"

namespace mvs {

namespace {

// Size before scaling: the width is multiplied by sx and the height by sy.
constexpr double kButtonWidth = 160, kButtonHeight = 44;
// Keeps a long message on the screen.
constexpr double kDetailMargin = 20;

// Lets a field arrive as text or as a bare value: the number 1 becomes "1" and true becomes
// "true". Objects, arrays and null give nothing.
std::optional<std::string> textOf(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  return std::nullopt;
}

// Turns "a;b" into two lines for the wrapping step. Only the ASCII semicolon counts; the
// full-width one stays in the text.
std::string splitAtSemicolons(std::string text) {
  std::replace(text.begin(), text.end(), ';', '\n');
  return text;
}

ui::Rect centred(double viewWidth, double top, ui::Size size) {
  return {viewWidth / 2 - size.width / 2, top, size.width, size.height};
}

double bottom(const ui::Rect& r) { return r.y + r.height; }

}  // namespace

NQFaceResultViewController::NQFaceResultViewController(std::weak_ptr<NQFaceResultViewControllerDelegate> d,
                                                       const nlohmann::json& parameters)
    : delegate(std::move(d)) {
  // Anything but a filled object leaves every field at its default.
  if (!parameters.is_object() || parameters.empty()) return;
  for (const auto& [key, value] : parameters.items()) setValue(value, key);
}

void NQFaceResultViewController::setValue(const nlohmann::json& value, const std::string& key) {
  // A null leaves the field as it was instead of clearing it.
  if (value.is_null()) return;
  if (key == "isSuccess") {
    // Booleans are taken as they are and numbers count as true unless zero. Other types, including
    // the string "1", leave the flag unchanged.
    if (value.is_boolean()) isSuccess = value.get<bool>();
    else if (value.is_number()) isSuccess = value.get<double>() != 0;
    return;
  }
  std::optional<std::string>* field = key == "msg"        ? &msg
                                      : key == "faceCode" ? &faceCode
                                      : key == "sign"     ? &sign
                                      : key == "retry"    ? &retry
                                                          : nullptr;
  // Unknown keys are dropped silently, so a caller may pass a larger object.
  if (!field) return;
  if (auto text = textOf(value)) *field = std::move(text);
}

// Horizontal and vertical factors: 414 × 736 gives about 1.104 and 1.103, 320 × 480 gives 1 and
// about 0.845, and a 360-wide screen gives 1 and 1. The 320 case has to be tested first, as it
// would otherwise fall under the "below 375" rule.
std::pair<double, double> NQFaceResultViewController::scalePair(ui::Size screen) {
  const double m = std::min(screen.width, screen.height), M = std::max(screen.width, screen.height);
  if (m == 320) return {m / 320, M / 568};
  if (m < 375) return {1, 1};
  return {m / 375, M / 667};
}

NQFaceResultPageLayout NQFaceResultViewController::layout(bool isSuccess, const std::optional<std::string>& msg,
                                                          const std::optional<std::string>& retry, ui::Size screen,
                                                          double viewWidth, ui::Size imageSize) {
  const auto& measurer = ui::textMeasurer();
  NQFaceResultPageLayout l;
  auto [sx, sy] = scalePair(screen);
  l.sx = sx;
  l.sy = sy;
  l.imageName = isSuccess ? "upload_succeed.png" : "upload_failed.png";
  // Only the success picture is scaled, with sx on both sides so that it keeps its proportions;
  // the failure picture stays at its own size.
  const ui::Size shown = isSuccess ? ui::Size{imageSize.width * sx, imageSize.height * sx} : imageSize;
  l.image = centred(viewWidth, 164 * sy, shown);
  l.title = isSuccess ? "验证成功!" : "验证失败";
  l.titleFont = ui::Font::system(18 * sy);
  // From here down each frame starts from the bottom of the one above, so a taller picture or
  // message pushes everything below it.
  l.titleFrame = centred(viewWidth, bottom(l.image) + 25 * sy, measurer.measure(l.title, l.titleFont, 0));

  const ui::Size buttonSize{kButtonWidth * sx, kButtonHeight * sy};
  if (isSuccess) {
    l.buttons.push_back({"完成验证", NQFaceResultPageLayout::Action::Dismiss, true, ui::Font::system(18 * sy),
                         centred(viewWidth, bottom(l.titleFrame) + 37 * sy, buttonSize)});
    // Success ends here with detail unset, which is how initUI knows to build no message block.
    return l;
  }

  l.detailFont = ui::Font::system(14 * sy);
  const double spacing = 6 * sy;
  const double lineHeight = measurer.lineHeight(l.detailFont);
  // Without a message the failure title's text is repeated. A 320-wide view leaves 280 for the
  // lines, and the lower bound of 0 keeps a very narrow view from giving a negative width.
  l.detailLines = measurer.wrap(splitAtSemicolons(msg.value_or("验证失败")), l.detailFont,
                                std::max(0.0, viewWidth - 2 * kDetailMargin));
  double width = 0;
  for (const auto& line : l.detailLines) width = std::max(width, measurer.lineWidth(line, l.detailFont));
  const double n = static_cast<double>(l.detailLines.size());
  // Gaps lie only between lines: three lines of 17 with spacing 6 take 51 + 12 = 63. With no lines
  // the formula would give −6, hence the separate 0.
  const double height = n > 0 ? n * lineHeight + (n - 1) * spacing : 0;
  l.detail = centred(viewWidth, bottom(l.titleFrame) + 15 * sy, {width, height});
  // Line frames are relative to the detail block, not the page: with the same numbers the tops are
  // 0, 23 and 46. All lines get the width of the longest one, so they share a left edge while the
  // block is centred.
  for (size_t i = 0; i < l.detailLines.size(); ++i)
    l.detailLineFrames.push_back({0, static_cast<double>(i) * (lineHeight + spacing), width, lineHeight});

  const ui::Font buttonFont = ui::Font::system(16);
  const double first = bottom(*l.detail) + 45 * sy;
  // An unset retry compares unequal to "1" and so gets the single exit button.
  if (retry == "1") {
    l.buttons.push_back({"再试一次", NQFaceResultPageLayout::Action::Retry, true, buttonFont,
                         centred(viewWidth, first, buttonSize)});
    // At scale 1 this top lies 44 + 22 = 66 below that of the first button.
    l.buttons.push_back({"不试了", NQFaceResultPageLayout::Action::Dismiss, false, buttonFont,
                         centred(viewWidth, first + buttonSize.height + 22 * sy, buttonSize)});
  } else {
    l.buttons.push_back({"退出验证", NQFaceResultPageLayout::Action::Dismiss, true, buttonFont,
                         centred(viewWidth, first, buttonSize)});
  }
  return l;
}

void NQFaceResultViewController::viewDidLoad() {
  NQFaceBaseViewController::viewDidLoad();
  // With the back button hidden, the page's own buttons lead out, so the delegate hears of the
  // choice.
  hidesBackButton = true;
  title = "人脸验证";
  view().backgroundColor = NQFaceThemeManager::sharedManager().vcBgColor();
  initUI();
}

void NQFaceResultViewController::initUI() {
  auto& theme = NQFaceThemeManager::sharedManager();
  // Chosen by the same rule as imageName in layout, because the picture's size is needed before
  // layout can run. Change both together.
  const std::string imageName = isSuccess ? "upload_succeed.png" : "upload_failed.png";
  auto picture = NQFaceImageWithContentsOfFile(theme.imagePathWithImageName(imageName));
  const ui::Size imageSize = picture ? ui::Size{picture->pointWidth(), picture->pointHeight()} : ui::Size{};
  const NQFaceResultPageLayout l =
      layout(isSuccess, msg, retry, NQFaceMainScreenSize(), view().bounds().width, imageSize);

  // A picture that cannot be loaded leaves an empty image view of zero size, and the rest moves
  // up. The picture is moved away here, so its size had to be read earlier.
  auto image = std::make_shared<ui::ImageView>(l.image, picture ? ui::makeImage(std::move(*picture)) : nullptr);
  image->id = "resultImage";
  view().addSubview(image);

  auto titleLabel = std::make_shared<ui::Label>(l.titleFrame);
  titleLabel->id = "resultTitle";
  titleLabel->text = l.title;
  titleLabel->font = l.titleFont;
  titleLabel->textColor = theme.resultVCTitleColor();
  titleLabel->alignment = ui::TextAlignment::Center;
  view().addSubview(titleLabel);

  if (l.detail) {
    // One label per line: the lines stand 6·sy apart.
    auto detail = std::make_shared<ui::View>(*l.detail);
    detail->id = "resultDetail";
    detail->backgroundColor = ui::Color::clear();
    detail->userInteractionEnabled = false;
    for (size_t i = 0; i < l.detailLines.size(); ++i) {
      auto line = std::make_shared<ui::Label>(l.detailLineFrames[i]);
      line->text = l.detailLines[i];
      line->font = l.detailFont;
      line->textColor = ui::Color::rgb(kDetailColor);
      line->alignment = ui::TextAlignment::Left;
      line->backgroundColor = ui::Color::clear();
      detail->addSubview(line);
    }
    view().addSubview(detail);
  }

  // The constant stands in when the hex string does not yield a colour.
  const ui::Color blue = NQFaceUIColorWithHexString("45A1FC").value_or(ui::Color::rgb(kButtonBlue));
  // The controller owns the view, the view its buttons and the buttons these callbacks, so a
  // strong pointer would form a cycle.
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  for (const auto& b : l.buttons) {
    auto button = std::make_shared<ui::Button>(b.frame);
    button->id = b.action == NQFaceResultPageLayout::Action::Retry ? "resultRetry" : "resultDismiss";
    button->setTitle(b.title);
    button->font = b.font;
    button->cornerRadius = 3;
    if (b.filled) {
      button->backgroundColor = blue;
      button->setTitleColor(ui::Color::white());
    } else {
      button->backgroundColor = ui::Color::clear();
      button->borderWidth = 1;
      button->borderColor = theme.resultVCBtnTextColor();
      button->setTitleColor(theme.resultVCBtnTextColor());
    }
    // Copied into a local because b refers to the layout, which is gone by the time a button is
    // tapped.
    const bool isRetry = b.action == NQFaceResultPageLayout::Action::Retry;
    button->addAction(ui::ControlEvent::TouchUpInside, [weak, isRetry] {
      auto self = std::static_pointer_cast<NQFaceResultViewController>(weak.lock());
      if (!self) return;
      if (isRetry) self->retryAction();
      else self->dismissAction();
    });
    view().addSubview(button);
  }
}

void NQFaceResultViewController::retryAction() {
  // Holds the controller through both steps, since the delegate or the pop may release its last
  // other owner. The delegate is told before the page leaves the stack.
  auto keep = shared_from_this();
  if (auto d = delegate.lock()) d->faceResultViewControllerDidDismissToRootVC();
  if (auto* nav = navigationController()) nav->popToRootViewController(false);
}

// Hands over the outcome and leaves closing to the delegate: unlike retryAction it does not touch
// the navigation stack, so without a delegate the page stays.
void NQFaceResultViewController::dismissAction() {
  if (auto d = delegate.lock()) d->faceResultViewControllerDidDismissOut(isSuccess, faceCode, msg, sign);
}

}  // namespace mvs
