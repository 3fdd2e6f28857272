// The screens that finish the capture screen: the host's OCR (both sides recognised by the
// partner request, then one merged record), the OCR without partner (ends at the first
// recognised portrait side), and the identity check's capture screen (moves on to confirming
// name and number).
#pragma once

#include <string>

#include "screens/identity/MERQOCRBaseViewController.h"

namespace mvs {

class MERQOCRViewController : public MERQOCRBaseViewController {
 public:
  static constexpr const char* kDoneTitle = "完成";
  static constexpr long kPortraitFailureCode = 10000;

  void viewDidLoad() override;
  void identifierType(long type, const std::string& attachment) override;
  // Dismisses the flow, then hands the portrait record with the emblem's validity, authority
  // and both photos to authUserInfoBlock.
  void complete() override;
  const char* kind() const override { return "MERQOCRViewController"; }
};

class MERQOCRNOPartnerVC : public MERQOCRBaseViewController {
 public:
  static constexpr long kPortraitFailureCode = 10000;
  static constexpr const char* kWrongEmblem = "请拍摄正确的身份证正国徽面";

  std::string uniqueID;
  void setUniqueID(const std::string& value) { uniqueID = value; }

  void viewDidLoad() override;
  void identifierType(long type, const std::string& attachment) override;
  const char* kind() const override { return "MERQOCRNOPartnerVC"; }
};

class MERQAuthViewController : public MERQOCRBaseViewController {
 public:
  static constexpr long kPortraitFailureCode = -100001;

  void viewDidLoad() override;
  void identifierType(long type, const std::string& attachment) override;
  // Pushes the confirmation screen with the portrait record and photo.
  void complete() override;
  const char* kind() const override { return "MERQAuthViewController"; }
};

}  // namespace mvs
