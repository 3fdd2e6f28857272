#include "core/MERQAnimationModel.h"

#include "platform/ui/ui_host.h"

namespace mvs {

namespace {

std::shared_ptr<ui::View> viewOf(ui::TransitionContext& context, ui::TransitionKey key, ui::ViewController* vc) {
  if (ui::View* v = context.viewForKey(key)) return v->shared_from_this();
  return vc ? vc->viewPointer() : nullptr;
}

ui::Rect movedX(ui::Rect r, double dx) {
  r.x += dx;
  return r;
}

}  // namespace

MERQAnimationModel& MERQAnimationModel::shareInstance() {
  static MERQAnimationModel* instance = new MERQAnimationModel;  // lives for the process
  return *instance;
}

ui::AnimatedTransitioning* MERQAnimationModel::animationControllerForPresented(ui::ViewController&,
                                                                               ui::ViewController&,
                                                                               ui::ViewController&) {
  return this;
}

ui::AnimatedTransitioning* MERQAnimationModel::animationControllerForDismissed(ui::ViewController&) { return this; }

ui::Duration MERQAnimationModel::transitionDuration(ui::TransitionContext&) { return kDuration; }

void MERQAnimationModel::animateTransition(ui::TransitionContext& context) {
  ui::ViewController* from = context.viewControllerForKey(ui::TransitionKey::From);
  ui::ViewController* to = context.viewControllerForKey(ui::TransitionKey::To);
  std::shared_ptr<ui::View> fromView = viewOf(context, ui::TransitionKey::From, from);
  std::shared_ptr<ui::View> toView = viewOf(context, ui::TransitionKey::To, to);
  if (!from || !to || !fromView || !toView) {
    context.completeTransition(!context.transitionWasCancelled());
    return;
  }
  ui::View& container = context.containerView();
  const bool presenting = to->presentingViewController() == from;
  const ui::Rect f = context.initialFrame(*from);
  const ui::Rect t = context.finalFrame(*to);
  fromView->setFrame(f);
  ui::Rect fromEnd;
  if (presenting) {
    toView->setFrame(movedX(t, t.width));
    container.addSubview(toView);
    fromEnd = movedX(f, -f.width);
  } else {
    // The screen underneath comes back from 30 % to the left, not from a full width.
    toView->setFrame(movedX(t, -0.3 * t.width));
    container.insertSubviewBelow(toView, fromView.get());
    fromEnd = movedX(f, f.width);
  }
  ui::TransitionContext* ctx = &context;  // the host keeps the context alive until completion
  context.host().animate(
      kDuration,
      [&] {
        toView->setFrame(t);
        fromView->setFrame(fromEnd);
      },
      [ctx, toView](bool) {
        const bool cancelled = ctx->transitionWasCancelled();
        if (cancelled) toView->removeFromSuperview();
        ctx->completeTransition(!cancelled);
      });
}

}  // namespace mvs
