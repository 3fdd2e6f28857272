// The result of one face verification, as the screens build it and the host receives it.
#pragma once

#include <string>

namespace mvs {

class NQFaceDataResultModel {
 public:
  NQFaceDataResultModel() = default;
  NQFaceDataResultModel(long resultCode, std::string errorCode, std::string errorMessage, std::string sign)
      : resultCode(resultCode), errorCode_(std::move(errorCode)), errorMessage_(std::move(errorMessage)), sign_(std::move(sign)) {}

  long resultCode = 0;  // 0 passed, 1 failed, 2 cancelled by the person
  // Never absent for the host: "0" stands in for no code.
  std::string errorCode() const { return errorCode_.empty() ? "0" : errorCode_; }
  const std::string& errorMessage() const { return errorMessage_; }
  const std::string& sign() const { return sign_; }
  void setErrorCode(std::string code) { errorCode_ = std::move(code); }
  void setErrorMessage(std::string message) { errorMessage_ = std::move(message); }
  void setSign(std::string sign) { sign_ = std::move(sign); }

 private:
  std::string errorCode_;
  std::string errorMessage_;
  std::string sign_;
};

// What the verify screens tell when they are finished (the entry service implements it).
class NQFaceVerifyViewControllerDelegate {
 public:
  virtual ~NQFaceVerifyViewControllerDelegate() = default;
  virtual void viewControllerDidDismissOut(const NQFaceDataResultModel& result) = 0;
};

}  // namespace mvs
