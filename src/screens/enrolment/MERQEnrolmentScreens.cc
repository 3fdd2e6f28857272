/*
 * Builds the root screen of each enrolment or PIN flow, fills in what it needs and presents it in
 * a navigation controller of its own. The caller's blocks are moved in first, then the flow's end
 * is tied to the screens, and presenting comes last. Nothing here keeps the screens afterwards, so
 * their lifetime is that of the presented controller.
 */
#include "screens/enrolment/MERQEnrolmentScreens.h"

#include "core/MERQAnimationModel.h"
#include "core/MERQCommonFunction.h"
#include "platform/log.h"
#include "platform/ui/ui_host.h"
#include "screens/base/MERQBasenavigationController.h"
#include "screens/enrolment/MERQCodeViewController.h"
#include "screens/pin/MERQModifyPinVC.h"
#include "screens/pin/MERQPinViewController.h"

namespace mvs {

void MERQEnrolmentScreens::presentCodeViewController(unsigned long pinActionType, bool isNeedProtocol,
                                                     std::shared_ptr<EnrolmentActions> actions, SuccessBlock success,
                                                     MERQFailureBlock failure, MERQFailureBlock notice) {
  auto code = std::make_shared<MERQCodeViewController>();
  code->pinActionType = pinActionType;
  code->isNeedProtocol = isNeedProtocol;
  code->flow.actions = std::move(actions);
  code->flow.successBlock = std::move(success);
  code->flow.failureBlock = std::move(failure);
  code->flow.noticeBlock = std::move(notice);
  code->flow.rng = rng_;
  code->flow.cancelWhenLeft(*host_.loop());
  present(std::make_shared<MERQBasenavigationController>(code), "enrolment");
}

void MERQEnrolmentScreens::presentPinViewController(unsigned long pinActionType,
                                                    std::shared_ptr<EnrolmentActions> actions, SuccessBlock success,
                                                    MERQFailureBlock failure) {
  // No notice block is set for this flow, so a notice raised in it goes to failureBlock.
  auto pin = std::make_shared<MERQPinViewController>();
  pin->isFirstPin = true;
  pin->pinActionType = pinActionType;
  pin->flow.actions = std::move(actions);
  pin->flow.successBlock = std::move(success);
  pin->flow.failureBlock = std::move(failure);
  pin->flow.rng = rng_;
  pin->flow.cancelWhenLeft(*host_.loop());
  present(std::make_shared<MERQBasenavigationController>(pin), "enrolment");
}

void MERQEnrolmentScreens::presentModifyPinViewController(const Certfile& cert, MERQSdkPort& keyStore,
                                                          SuccessBlock success, MERQFailureBlock failure) {
  auto modify = std::make_shared<MERQModifyPinVC>();
  modify->certModel = cert;
  // Kept as a bare pointer, so the caller's key store has to outlive the screen's use of it.
  modify->keyStore = &keyStore;
  modify->successBlock = std::move(success);
  modify->failureBlock = std::move(failure);
  modify->subTitle = MERQModifyPinVC::kSubTitle;
  // This screen is given its blocks directly and not through a MERQEnrolmentFlow, so the cancel is
  // wired by hand. It copies modify->failureBlock because the failure parameter has already been
  // moved from.
  modify->flowEnd = std::make_shared<MERQFlowEnd>(
      *host_.loop(), [failure = modify->failureBlock] { MERQErrorTable::kCancelled.report(failure); });
  present(std::make_shared<ui::NavigationController>(modify), "modifyPin");
}

void MERQEnrolmentScreens::present(std::shared_ptr<ui::NavigationController> nav, const char* id) {
  nav->id = id;
  // Looked up at the moment of presenting, as the host may have gone since this object was made.
  ui::UiHost* host = host_.get();
  if (!host) {
    // Let go unshown, the flow's screens end it as cancelled.
    logWarn("screens", std::string(id) + " not shown: the screen host it was meant for has gone");
    return;
  }
  nav->transitioningDelegate = &MERQAnimationModel::shareInstance();
  nav->modalPresentationStyle = ui::ModalPresentationStyle::FullScreen;
  MERQCommonFunction::presentToViewControllers(nav, host);
}

}  // namespace mvs
