/*
 * Builds three screens, each loading its views in viewDidLoad and taking its frames from the same
 * proofLayout, so their buttons sit in the same place. Control moves by button taps: the home
 * screen waits a second and pushes the second one, which presents a new navigation controller
 * around the third, whose alert dismisses it again. Tap handlers hold their controller weakly and
 * do nothing once it has gone. One shared animator slides the presented flow in and out.
 */
#include "testsupport/ui/proof_screen.h"

#include "platform/ui/controls.h"
#include "platform/ui/ui_host.h"

namespace mvs::test {

using namespace ui;

namespace {

// Used both to measure the intro text and to draw it; the height would not fit if the two fonts
// differed.
const Font kIntroFont = Font::system(16);

ProofSideAnimator& sideAnimator() {
  // Lives until the process ends, so a flow can keep its bare address as delegate. Its completions
  // add up over every flow presented.
  static ProofSideAnimator animator;
  return animator;
}

std::shared_ptr<Button> themedButton(const std::string& id, const std::string& title) {
  auto b = std::make_shared<Button>();
  b->id = id;
  b->setTitle(title);
  b->setTitleColor(Color::white());
  b->backgroundColor = Color::rgb(kProofTheme);
  b->cornerRadius = 5;
  return b;
}

// The screen the second screen presents, inside a flow of its own.
class ProofFlow : public ViewController {
 public:
  void viewDidLoad() override {
    id = "ProofFlow";
    title = "提交";
    view().backgroundColor = Color::rgb(0xF2F2F2);
    auto submit = themedButton("proof.submit", "提交");
    submit->setFrame(proofLayout(host()->mainScreen()).frames.at("button"));
    // The view owns the button and the button its action, so a strong pointer here would keep the
    // controller alive in a cycle.
    std::weak_ptr<ViewController> weak = weak_from_this();
    submit->addAction(ControlEvent::TouchUpInside, [weak] {
      auto self = weak.lock();
      if (!self) return;
      auto alert = AlertController::create("提交成功", "");
      // Host and flow are fetched at the tap, so the alert's action needs nothing from this
      // controller; the toast goes on the host, not on the flow being dismissed.
      UiHost* host = self->host();
      std::weak_ptr<ViewController> flow = self->navigationController()->shared_from_this();
      alert->addAction({"确定", AlertActionStyle::Default, [host, flow](const AlertAction&) {
                          Toast::create(*host, "已完成")->show();
                          if (auto f = flow.lock()) f->dismiss(true);
                        }});
      self->present(alert, true);
    });
    view().addSubview(submit);
  }
};

class ProofSecond : public ViewController {
 public:
  void viewDidLoad() override {
    id = "ProofSecond";
    title = "第二页";
    view().backgroundColor = Color::rgb(0xF2F2F2);
    auto start = themedButton("proof.start", "开始");
    start->setFrame(proofLayout(host()->mainScreen()).frames.at("button"));
    std::weak_ptr<ViewController> weak = weak_from_this();
    start->addAction(ControlEvent::TouchUpInside, [weak] {
      auto self = weak.lock();
      if (!self) return;
      auto flow = std::make_shared<NavigationController>(std::make_shared<ProofFlow>());
      flow->id = "flow";
      // Must be set before present, which starts the transition.
      flow->transitioningDelegate = &sideAnimator();
      flow->modalPresentationStyle = ModalPresentationStyle::FullScreen;
      self->present(flow, true);
    });
    view().addSubview(start);
  }
};

}  // namespace

ProofLayout proofLayout(const platform::ScreenMetrics& m) {
  // Lengths of a 375-point design, scaled by the screen's width.
  double s = m.width / 375;
  double top = m.statusBarHeight + NavigationBar::kHeight;
  ProofLayout l;
  l.contentHeight = m.height - top;
  double w = m.width - 40 * s;
  // The width and two-line limit must match the label's. On a 375-point width s is 1 and w is 335;
  // with an intro 40 high, the pin starts at 30 + 40 + 20 = 90 and the button at 90 + 44 + 30 =
  // 164.
  double introH = textMeasurer().measure(kProofIntro, kIntroFont, w, 2).height;
  l.frames["intro"] = {20 * s, 30 * s, w, introH};
  l.frames["pin"] = {20 * s, l.frames["intro"].maxY() + 20 * s, w, 44 * s};
  l.frames["button"] = {20 * s, l.frames["pin"].maxY() + 30 * s, w, 44 * s};
  return l;
}

void ProofSideAnimator::animateTransition(TransitionContext& ctx) {
  running = &ctx;
  ViewController* fromVc = ctx.viewControllerForKey(TransitionKey::From);
  ViewController* toVc = ctx.viewControllerForKey(TransitionKey::To);
  View* from = ctx.viewForKey(TransitionKey::From);
  View* to = ctx.viewForKey(TransitionKey::To);
  // One method serves both directions: the incoming controller was presented by the outgoing one
  // only on the way in.
  bool presenting = toVc->presentingViewController() == fromVc;
  Rect f = ctx.initialFrame(*fromVc), t = ctx.finalFrame(*toVc);
  from->setFrame(f);
  if (presenting) {
    to->setFrame(t.offsetBy(t.width, 0));
    ctx.containerView().addSubview(to->shared_from_this());
  } else {
    // Coming back, the lower screen starts just 30% off to the left, at -112.5 for a width of 375,
    // and lies beneath the one sliding away to the right.
    to->setFrame(t.offsetBy(-0.3 * t.width, 0));
    ctx.containerView().insertSubviewBelow(to->shared_from_this(), from);
  }
  // Holds the incoming view until the completion has run, which may have to remove it.
  auto keepTo = to->shared_from_this();
  ctx.host().animate(
      kDuration,
      [&] {
        to->setFrame(t);
        from->setFrame(presenting ? f.offsetBy(-f.width, 0) : f.offsetBy(f.width, 0));
      },
      [this, &ctx, keepTo](bool) {
        bool cancelled = ctx.transitionWasCancelled();
        if (cancelled) keepTo->removeFromSuperview();
        completions.push_back(!cancelled);
        // Cleared before completeTransition, so whatever that call runs finds no transition under
        // way.
        running = nullptr;
        ctx.completeTransition(!cancelled);
      });
}

void ProofHome::viewDidLoad() {
  id = "ProofHome";
  title = "设置密码";
  // Themed as every full screen is: an opaque bar in the theme colour, white title.
  auto& bar = navigationController()->navigationBar();
  bar.barTintColor = Color::rgb(kProofTheme);
  bar.titleColor = Color::white();
  bar.translucent = false;
  view().backgroundColor = Color::rgb(0xF2F2F2);
  auto layout = proofLayout(host()->mainScreen());
  auto intro = std::make_shared<Label>(layout.frames.at("intro"));
  intro->id = "proof.intro";
  intro->text = kProofIntro;
  intro->font = kIntroFont;
  intro->numberOfLines = 2;
  intro->textColor = Color::rgb(0x333333);
  view().addSubview(intro);

  pin = std::make_shared<TextField>(layout.frames.at("pin"));
  pin->id = "proof.pin";
  pin->keyboardType = KeyboardType::NumberPad;
  pin->maxLength = 6;
  pin->placeholder = "六位数字";
  pin->backgroundColor = Color::white();
  view().addSubview(pin);

  auto next = themedButton("proof.next", "下一步");
  next->setFrame(layout.frames.at("button"));
  std::weak_ptr<ViewController> weak = weak_from_this();
  next->addAction(ControlEvent::TouchUpInside, [weak] {
    // Casting an empty pointer gives an empty one, so the check below covers a controller that has
    // gone.
    auto self = std::static_pointer_cast<ProofHome>(weak.lock());
    if (!self) return;
    self->pin->resignFirstResponder();
    auto hud = Hud::addTo(self->view());
    hud->labelText = "处理中";
    hud->show(true);
    hud->hideAfter(std::chrono::seconds(1));
    // Same delay as the HUD's, so the push comes as it hides. The weak pointer is locked anew
    // because the screen may go during that second.
    self->host()->loop().postAfter(std::chrono::seconds(1), [weak] {
      if (auto me = weak.lock()) me->navigationController()->pushViewController(std::make_shared<ProofSecond>(), true);
    });
  });
  view().addSubview(next);
}

std::shared_ptr<NavigationController> proofNavigation() {
  // ProofHome reads its navigation controller's bar as it loads, so it has to sit inside one by
  // then.
  auto nav = std::make_shared<NavigationController>(std::make_shared<ProofHome>());
  nav->id = "proof";
  return nav;
}

}  // namespace mvs::test
