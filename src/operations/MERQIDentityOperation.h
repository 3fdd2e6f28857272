// Identity verification and ID-card OCR entry: ask the service how far the voucher's holder is
// verified and open what is still needed (the ID-card verification screens or the face check),
// or open the OCR screen. Neither shows a HUD; the screens own theirs. Main loop only.
#pragma once

#include <functional>
#include <string>

#include "core/MERQErrorTable.h"
#include "core/MERQUserInfo.h"
#include "operations/OperationsEnvironment.h"

namespace mvs {

class MERQIDentityOperation {
 public:
  MERQIDentityOperation() = delete;

  static constexpr const char* kAlreadyVerified = "身份已验证，不需要重复进行";
  static constexpr const char* kFaceCheckPassed = "人脸识别成功";

  // For the manager's voucherId: success with a message, or one failure.
  static void chechAuthStatusSuccess(std::function<void(const std::string&)> success, MERQFailureBlock failure,
                                     const OperationsEnvironment& env = OperationsEnvironment::shared());
};

class MERQOCROperation {
 public:
  MERQOCROperation() = delete;

  // Opens the OCR screen; its record reaches success unchanged.
  static void OCR(const std::string& voucherId, std::function<void(const MERQUserInfo&)> success,
                  MERQFailureBlock failure, const OperationsEnvironment& env = OperationsEnvironment::shared());
};

}  // namespace mvs
