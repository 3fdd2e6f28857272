// The identity check's confirmation: the recognised name and ID number, editable, compared by
// the service with the portrait photo; on a match the whole flow closes and the face check runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/MERQErrorTable.h"
#include "core/MERQFlowEnd.h"
#include "core/MERQUserInfo.h"
#include "platform/device_info.h"
#include "platform/ui/controls.h"
#include "screens/base/MERQBaseViewController.h"

namespace mvs {

class MERQIDinfoViewController : public MERQBaseViewController {
 public:
  static constexpr const char* kTitle = "确认信息";
  static constexpr const char* kTip = "确认姓名与身份证号是否正确";
  static constexpr const char* kNameLabel = "姓名";
  static constexpr const char* kNumberLabel = "身份证号";
  static constexpr const char* kConfirmTitle = "确认";
  static constexpr const char* kEmptyName = "请输入姓名";
  static constexpr const char* kEmptyNumber = "请输入身份证号";
  static constexpr const char* kRequestFailed = "请求异常";
  static constexpr const char* kFaceSuccess = "人脸识别成功";
  // A verification type other than the face check: no identity passes without one.
  static constexpr MERQErrorEntry kNoFaceCheck{-1, "当前身份验证方式不支持人脸识别"};

  struct Layout {
    ui::Rect tip, nameRow, nameLabel, nameField, numberRow, numberLabel, numberField, sure;
  };
  static Layout layout(const platform::ScreenMetrics& screen);

  MERQUserInfo userInfo;
  std::string photoData;
  std::function<void(const std::string& message)> idSuccessBlock;
  MERQFailureBlock idFailureBlock;
  // The run's voucher identifier, for the comparison and the face check; without one, the
  // settings' current one when the comparison is sent.
  std::optional<std::string> voucherId;
  // The identity flow's one end, shared with the capture screen beneath.
  std::shared_ptr<MERQFlowEnd> flowEnd = std::make_shared<MERQFlowEnd>();
  std::shared_ptr<ui::TextField> nameTextField;
  std::shared_ptr<ui::TextField> numberTextField;
  std::shared_ptr<ui::Button> sureButton;

  void setUserInfo(const MERQUserInfo& value) { userInfo = value; }
  void setPhotoData(const std::string& value) { photoData = value; }
  void setIdSuccessBlock(std::function<void(const std::string&)> block) { idSuccessBlock = std::move(block); }
  void setIdFailureBlock(MERQFailureBlock block) { idFailureBlock = std::move(block); }

  void viewDidLoad() override;
  const char* kind() const override { return "MERQIDinfoViewController"; }
  void createSubviews();
  void configureData();
  void sureAction();
  void authComparseRequestName(const std::string& name, const std::string& certId);
  void popToRootComplete(std::function<void()> completion);
  void alertView(const std::string& message);

 private:
  // Left by back, by the capture screen's back, or by the comparison's success.
  bool flowLeft() const;
  bool leaving_ = false;
};

}  // namespace mvs
