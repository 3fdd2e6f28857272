/*
 * Shows the recognised name and number for correction and sends the edited text with the portrait
 * photo for comparison. A match dismisses the whole flow first, and the face check then starts
 * from whichever screen is on top of the host; a failed comparison leaves the screen up with an
 * alert. Callbacks hold the screen weakly and drop replies that come after the user has left. The
 * flow's end object, shared with the capture screen, decides whether the step after the dismissal
 * still runs.
 */
#include "screens/identity/MERQIDinfoViewController.h"

#include "core/CoreEnvironment.h"
#include "core/MERQCommonFunction.h"
#include "core/MERQSignManager.h"
#include "core/UserUtils.h"
#include "platform/ui/ui_host.h"
#include "screens/base/colors.h"
#include "screens/identity/MERQFaceLiveManager.h"
#include "screens/identity/MERQOCRBaseViewController.h"
#include "service/MERQNetworkManager.h"

namespace mvs {

namespace {

constexpr double kRowHeight = 61;
constexpr double kTipHeight = 25;

platform::ScreenMetrics screenOf(const ui::ViewController& vc) {
  return vc.host() ? vc.host()->mainScreen() : CoreEnvironment::shared().resolvedScreen();
}

platform::LoopRef loopOf(const ui::ViewController& vc) {
  return vc.host() ? platform::LoopRef(vc.host()->loop()) : CoreEnvironment::shared().resolvedMainLoop();
}

}  // namespace

// Rows are stacked from the top, each placed from the one above. If the scaling helpers left
// values unchanged on a screen 375 wide, the name row would start at 31 + 25 + 31 = 87 and the
// number row at 87 + 61 + 1 = 149; the fields would start at 107.5 and be 252.5 wide.
MERQIDinfoViewController::Layout MERQIDinfoViewController::layout(const platform::ScreenMetrics& screen) {
  Layout l;
  const double w = screen.width;
  l.tip = {0, suitH(screen, 31), w, kTipHeight};
  l.nameRow = {0, l.tip.maxY() + suitH(screen, 31), w, kRowHeight};
  const double fieldX = suitW(screen, 107.5);
  l.nameLabel = l.numberLabel = {15, 0, fieldX - 15, kRowHeight};
  l.nameField = l.numberField = {fieldX, 0, w - 15 - fieldX, kRowHeight};
  // One point apart: the background shows through as a separator.
  l.numberRow = {0, l.nameRow.maxY() + 1, w, kRowHeight};
  const double bw = suitW(screen, 339);
  l.sure = {(w - bw) / 2, l.numberRow.maxY() + suitH(screen, 64.5), bw, suitH(screen, 44)};
  return l;
}

void MERQIDinfoViewController::viewDidLoad() {
  MERQBaseViewController::viewDidLoad();
  id = "MERQIDinfoViewController";
  title = kTitle;
  // The text fields are created here, so this has to come before configureData, which writes into
  // them.
  createSubviews();
  configureData();
}

void MERQIDinfoViewController::createSubviews() {
  const auto s = screenOf(*this);
  const auto l = layout(s);
  const ui::Color theme = toUiColor(MERQSignManager::shareInstance().themeColor());
  auto tip = std::make_shared<ui::Label>(l.tip);
  tip->text = kTip;
  tip->textColor = ui::Color::rgb(0x868B91);
  tip->font = ui::Font::system(adjustFont(s, 12));
  tip->alignment = ui::TextAlignment::Center;
  view().addSubview(tip);

  // The screen owns the fields and the button, which own these callbacks; a strong reference here
  // would form a cycle and keep the screen alive.
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  auto row = [&](ui::Rect frame, ui::Rect labelFrame, ui::Rect fieldFrame, const char* text, const char* fieldId) {
    auto r = std::make_shared<ui::View>(frame);
    r->backgroundColor = ui::Color::white();
    auto label = std::make_shared<ui::Label>(labelFrame);
    label->text = text;
    label->font = ui::Font::system(adjustFont(s, 16));
    r->addSubview(label);
    auto field = std::make_shared<ui::TextField>(fieldFrame);
    field->id = fieldId;
    field->returnKeyType = ui::ReturnKeyType::Done;
    field->textColor = ui::Color::rgb(0x111111);
    field->placeholder = text;
    field->font = ui::Font::system(adjustFont(s, 13));
    // Return in either field ends editing in both, so the keyboard goes whichever one has the
    // focus.
    field->shouldReturn = [weak](ui::TextField&) {
      if (auto self = std::static_pointer_cast<MERQIDinfoViewController>(weak.lock())) {
        self->nameTextField->resignFirstResponder();
        self->numberTextField->resignFirstResponder();
      }
      return true;
    };
    r->addSubview(field);
    view().addSubview(r);
    return field;
  };
  nameTextField = row(l.nameRow, l.nameLabel, l.nameField, kNameLabel, "info.name");
  numberTextField = row(l.numberRow, l.numberLabel, l.numberField, kNumberLabel, "info.number");

  sureButton = std::make_shared<ui::Button>(l.sure);
  sureButton->id = "info.sure";
  sureButton->setTitle(kConfirmTitle);
  sureButton->font = ui::Font::system(15);
  sureButton->setTitleColor(theme);
  sureButton->backgroundColor = ui::Color::white();
  sureButton->borderWidth = 0.5;
  sureButton->borderColor = theme;
  sureButton->clipsToBounds = true;
  sureButton->addAction(ui::ControlEvent::TouchUpInside, [weak] {
    if (auto self = std::static_pointer_cast<MERQIDinfoViewController>(weak.lock())) self->sureAction();
  });
  view().addSubview(sureButton);
}

// Runs once while the view loads, so userInfo has to be set before that; setting it later does not
// change the fields.
void MERQIDinfoViewController::configureData() {
  nameTextField->setText(userInfo.name);
  numberTextField->setText(userInfo.certid);
}

// Takes what the fields hold now, not the recognised values, so the user's corrections are what
// gets compared. With both empty, only the name is asked for.
void MERQIDinfoViewController::sureAction() {
  const std::string name = nameTextField->text();
  const std::string number = numberTextField->text();
  if (name.empty()) return alertView(kEmptyName);
  if (number.empty()) return alertView(kEmptyNumber);
  authComparseRequestName(name, number);
}

// Having no navigation controller, or one with an empty stack, counts as left. Otherwise the
// capture screen at the bottom of the stack is asked; with another kind of screen there, only
// leaving_ can say so.
bool MERQIDinfoViewController::flowLeft() const {
  if (leaving_) return true;
  auto* nav = navigationController();
  if (!nav) return true;
  const auto& stack = nav->viewControllers();
  if (stack.empty()) return true;
  auto* capture = dynamic_cast<MERQOCRBaseViewController*>(stack.front().get());
  return capture && capture->flowLeft();
}

void MERQIDinfoViewController::authComparseRequestName(const std::string& name, const std::string& certId) {
  MERQCommonFunction::showLoadingInView(view());
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  auto self = [weak] { return std::static_pointer_cast<MERQIDinfoViewController>(weak.lock()); };
  // Resolved once and captured below, so the comparison and the later face check go under the same
  // voucher even if the settings change in between.
  const std::string voucher = voucherId.value_or(MERQFaceLiveManager::settings().voucherId());
  MERQNetworkManager::comparisonPartnerIDCardWithName(
      voucher, name, certId, userInfo.identyId, photoData,
      [self, voucher] {
        auto s = self();
        if (!s) return;
        MERQCommonFunction::HideLoadingHudInView(s->view());
        if (s->flowLeft()) return;
        // The blocks and the host are copied out because this screen may be destroyed by the time
        // the dismissal completes; the completion must not reach back into it.
        auto success = s->idSuccessBlock;
        auto failure = s->idFailureBlock;
        ui::WeakHost host = s->host() ? s->host()->weak() : ui::WeakHost();
        s->popToRootComplete([success, failure, host, voucher] {
          // Read after the dismissal, so the verification type in force at that moment decides.
          if (MERQFaceLiveManager::settings().authorType() != 2) return kNoFaceCheck.report(failure);
          auto shown = host.lock();
          // The face check needs a screen to start from. If the host is gone or has none, the run
          // ends as cancelled.
          ui::ViewController* top = shown ? MERQCommonFunction::currentViewController(shown) : nullptr;
          if (!top) return MERQErrorTable::kCancelled.report(failure);
          MERQFaceLiveManager::faceLivingCheck(
              top->shared_from_this(), voucher,
              [success] {
                if (success) success(kFaceSuccess);
              },
              failure);
        });
      },
      [self](long, const std::string& message) {
        auto s = self();
        if (!s) return;
        MERQCommonFunction::HideLoadingHudInView(s->view());
        if (s->flowLeft()) return;
        // The service's own text is shown where there is one, with the general wording for an
        // empty message.
        s->alertView(message.empty() ? std::string(kRequestFailed) : message);
      });
}

void MERQIDinfoViewController::popToRootComplete(std::function<void()> completion) {
  // Set before the dismissal starts, so a reply arriving while the screens slide away already
  // finds the flow left.
  leaving_ = true;
  ui::ViewController* flow = navigationController();
  if (!flow) flow = this;
  // The end object is captured rather than the screen. If end() returns false, the completion is
  // dropped.
  flow->dismiss(true, [completion = std::move(completion), end = flowEnd] {
    if (end->end() && completion) completion();
  });
}

void MERQIDinfoViewController::alertView(const std::string& message) {
  MERQOCRBaseViewController::scheduleAlert(*this, *loopOf(*this), message);
}

}  // namespace mvs
