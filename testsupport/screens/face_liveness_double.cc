/*
 * Plays a liveness check on the host's loop: opening it stores the caller's blocks and posts a
 * delayed task, which either refuses or hands the media to the handler. The handler's answer sets
 * the panel, and the test then ends or repeats the check. The blocks sit in single members, so
 * they serve one check at a time.
 */
#include "testsupport/screens/face_liveness_double.h"

namespace mvs::test {

void ScriptedFaceLiveness::faceLivingCheck(const std::shared_ptr<ui::ViewController>& currentVC,
                                           FaceLiveSuccessHandler handler, std::function<void()> success,
                                           MERQFailureBlock failure) {
  ++opened_;
  presentedOn_ = currentVC;
  handler_ = std::move(handler);
  success_ = std::move(success);
  failure_ = std::move(failure);
  host_.record(ui::UiEventKind::OverlayAdded, kSubject, "check");
  // The task may run after the double is destroyed; the expired token then keeps it from touching
  // this.
  std::weak_ptr<bool> alive = alive_;
  host_.loop().postAfter(kHandOverDelay, [this, alive] {
    if (alive.expired()) return;
    if (refuseAccess) {
      host_.record(ui::UiEventKind::OverlayRemoved, kSubject, "refused");
      if (failure_) failure_(22003, "用户拒绝授权");
      return;
    }
    handOver();
  });
}

void ScriptedFaceLiveness::handOver() {
  ++handOvers_;
  // Cleared first, so a retry cannot show the previous attempt's answer as its own.
  panel_.clear();
  std::weak_ptr<bool> alive = alive_;
  handler_(
      photo, video,
      [this, alive] {
        if (alive.expired()) return;
        panel_ = "success";
        host_.record(ui::UiEventKind::OverlayAdded, kSubject, "success panel");
      },
      [this, alive](long, const std::string& message) {
        if (alive.expired()) return;
        panel_ = "failure:" + message;
        host_.record(ui::UiEventKind::OverlayAdded, kSubject, "failure panel " + message);
      });
}

void ScriptedFaceLiveness::close() {
  host_.record(ui::UiEventKind::OverlayRemoved, kSubject, "closed");
  if (success_) success_();
}

void ScriptedFaceLiveness::retry() { handOver(); }

void ScriptedFaceLiveness::giveUp() {
  host_.record(ui::UiEventKind::OverlayRemoved, kSubject, "gave up");
  if (failure_) failure_(22001, "用户取消活体检测");
}

}  // namespace mvs::test
