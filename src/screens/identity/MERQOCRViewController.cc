/*
 * Moves the three capture screens from a captured photo to the end of their step. Two of them hand
 * each photo to the base's partnerRecognition and do their closing work in complete(); the third
 * sends its own request and finishes from the reply. The two OCR screens give the host a record
 * only inside leaveFlow, while the identity check's screen passes its data on to the next screen
 * instead.
 */
#include "screens/identity/MERQOCRViewController.h"

#include "core/MERQCommonFunction.h"
#include "screens/identity/MERQIDinfoViewController.h"
#include "service/MERQNetworkManager.h"

namespace mvs {

void MERQOCRViewController::viewDidLoad() {
  MERQOCRBaseViewController::viewDidLoad();
  id = "MERQOCRViewController";
  nextBtn->setTitle(kDoneTitle);
}

void MERQOCRViewController::identifierType(long type, const std::string& attachment) {
  partnerRecognition(type, attachment, kPortraitFailureCode);
}

void MERQOCRViewController::complete() {
  if (flowLeft()) return;
  // Held until the dismissal ends: the flow releases the screen with it.
  auto self = std::static_pointer_cast<MERQOCRViewController>(shared_from_this());
  leaveFlow([self] {
    // Works on a copy of the portrait record: fields not overwritten below keep the portrait
    // side's values, and faceUserInfoM itself stays unchanged.
    MERQUserInfo record = self->faceUserInfoM;
    record.backPhotoBase64 = self->backPhotoBase64;
    record.facePhotoBase64 = self->facePhotoBase64;
    record.vaild_priod = self->backUserInfoM.vaild_priod;
    record.issue_authority = self->backUserInfoM.issue_authority;
    if (self->authUserInfoBlock) self->authUserInfoBlock(record);
  });
}

void MERQOCRNOPartnerVC::viewDidLoad() {
  MERQOCRBaseViewController::viewDidLoad();
  id = "MERQOCRNOPartnerVC";
  nextBtn->setTitle(MERQOCRViewController::kDoneTitle);
}

void MERQOCRNOPartnerVC::identifierType(long type, const std::string& attachment) {
  MERQCommonFunction::showLoadingInView(view());
  // Type 0 is the portrait side; every other value counts as the emblem side. The photo is stored
  // before the request goes out because the success callback reads both photos from the members.
  const bool isFace = type == 0;
  (isFace ? facePhotoBase64 : backPhotoBase64) = attachment;
  // The request holds the screen weakly. Once the screen is gone, self() gives null and both
  // callbacks do nothing.
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  auto self = [weak] { return std::static_pointer_cast<MERQOCRNOPartnerVC>(weak.lock()); };
  MERQNetworkManager::identifyIDCardType(
      type, uniqueID, attachment,
      [self, isFace](const MERQUserInfo& received) {
        auto s = self();
        if (!s) return;
        // Comes before the flowLeft test, so the loading view is also taken down when the reply
        // finds the flow already left.
        s->hideHud();
        if (s->flowLeft()) return;
        if (!isFace) {
          s->isBackPhotoSuccess = true;
          s->showOutcome(false, true);
          return;
        }
        // The lambda owns a copy of the reply, and mutable lets it add the photos. The strong s
        // keeps the screen, and so the photos and the block, until it has run.
        s->leaveFlow([s, record = received]() mutable {
          record.backPhotoBase64 = s->backPhotoBase64;
          record.facePhotoBase64 = s->facePhotoBase64;
          if (s->authUserInfoBlock) s->authUserInfoBlock(record);
        });
      },
      [self, isFace](long code, const std::string& message) {
        if (auto s = self()) s->recognitionFailed(isFace, code, message, kPortraitFailureCode, kWrongEmblem);
      });
}

void MERQAuthViewController::viewDidLoad() {
  MERQOCRBaseViewController::viewDidLoad();
  id = "MERQAuthViewController";
}

void MERQAuthViewController::identifierType(long type, const std::string& attachment) {
  partnerRecognition(type, attachment, kPortraitFailureCode);
}

void MERQAuthViewController::complete() {
  if (flowLeft()) return;
  auto info = std::make_shared<MERQIDinfoViewController>();
  info->setUserInfo(faceUserInfoM);
  info->setPhotoData(facePhotoBase64);
  info->setIdFailureBlock(authFailureBlock);
  info->setIdSuccessBlock(authSuccessBlock);
  info->voucherId = voucherId;
  // The confirmation screen gets this flow's flowEnd in place of one of its own. All fields are
  // set before the push, so they are in place when the screen is shown.
  info->flowEnd = flowEnd;
  if (auto* nav = navigationController()) nav->pushViewController(info, true);
}

}  // namespace mvs
