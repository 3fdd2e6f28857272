#include "screens/enrolment/MERQEnrolmentScreens.h"

#include "core/MERQAnimationModel.h"
#include "core/MERQCommonFunction.h"
#include "screens/base/MERQBasenavigationController.h"
#include "screens/enrolment/MERQCodeViewController.h"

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
  auto nav = std::make_shared<MERQBasenavigationController>(code);
  nav->id = "enrolment";
  nav->transitioningDelegate = &MERQAnimationModel::shareInstance();
  nav->modalPresentationStyle = ui::ModalPresentationStyle::FullScreen;
  MERQCommonFunction::presentToViewControllers(nav, host_);
}

}  // namespace mvs
