// The last page of a verification: success with one button that ends it, or failure with the
// service's message and either retry and give-up buttons or a single exit button. It only lays
// itself out and reports the user's choice to the verify screen that pushed it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "face_verification/NQFaceBasicController.h"
#include "platform/ui/controls.h"

namespace mvs {

class NQFaceResultViewControllerDelegate {
 public:
  virtual ~NQFaceResultViewControllerDelegate() = default;
  // "再试一次": a new attempt (the page then pops to the root screen).
  virtual void faceResultViewControllerDidDismissToRootVC() = 0;
  // "完成验证", "不试了" and "退出验证": the page's values, unchanged.
  virtual void faceResultViewControllerDidDismissOut(bool isSuccess, const std::optional<std::string>& faceCode,
                                                     const std::optional<std::string>& faceMsg,
                                                     const std::optional<std::string>& sign) = 0;
};

// Frames of a result page in its view's points, with what each element shows.
struct NQFaceResultPageLayout {
  enum class Action { Dismiss, Retry };
  struct Button {
    std::string title;
    Action action = Action::Dismiss;
    bool filled = true;  // blue background and white title; else a bordered clear button
    ui::Font font;
    ui::Rect frame;
  };
  double sx = 1, sy = 1;
  std::string imageName;
  ui::Rect image;
  std::string title;
  ui::Font titleFont;
  ui::Rect titleFrame;
  // Failure page only: the message's lines, each line's frame.
  std::vector<std::string> detailLines;
  std::vector<ui::Rect> detailLineFrames;
  ui::Font detailFont;
  std::optional<ui::Rect> detail;
  std::vector<Button> buttons;
};

class NQFaceResultViewController : public NQFaceBaseViewController {
 public:
  static constexpr uint32_t kButtonBlue = 0x45A1FC;
  static constexpr uint32_t kDetailColor = 0xA6A6A6;

  // Fills the properties from the parameters' known keys ("isSuccess", "faceCode", "msg",
  // "sign", "retry"); null values and other keys are skipped.
  NQFaceResultViewController(std::weak_ptr<NQFaceResultViewControllerDelegate> delegate,
                             const nlohmann::json& parameters = nlohmann::json::object());

  std::weak_ptr<NQFaceResultViewControllerDelegate> delegate;
  bool isSuccess = false;
  std::optional<std::string> msg;
  std::optional<std::string> faceCode;
  std::optional<std::string> sign;
  std::optional<std::string> retry;

  // The key-value fill: a null value or an unknown key changes nothing.
  void setValue(const nlohmann::json& value, const std::string& key);

  // (sx, sy): 1 and longer / 568 on a 320-wide screen, 1 below 375, else shorter / 375 and longer / 667.
  static std::pair<double, double> scalePair(ui::Size screen);
  // The page for these values in a view `viewWidth` wide; the image's size in points.
  static NQFaceResultPageLayout layout(bool isSuccess, const std::optional<std::string>& msg,
                                       const std::optional<std::string>& retry, ui::Size screen, double viewWidth,
                                       ui::Size imageSize);

  void viewDidLoad() override;
  void initUI();
  void retryAction();
  void dismissAction();
  const char* kind() const override { return "NQFaceResultViewController"; }
};

}  // namespace mvs
