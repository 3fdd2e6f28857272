// The agreement page: the agreement's web page and "同意". Agreeing issues the RSA certificate
// under the key password, signs the agreement's hash with the new key and reports the signature;
// only then has enrolment succeeded. The page shows only an https address (http on loopback),
// fetched once without following redirects, and runs no script.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/Certfile.h"
#include "core/MERQSignProtocol.h"
#include "platform/device_info.h"
#include "platform/ui/repeating_timer.h"
#include "screens/base/MERQBaseViewController.h"
#include "screens/enrolment/MERQEnrolmentFlow.h"

namespace mvs {

struct MERQProtocolViewLayout {
  ui::Rect spacer;
  ui::Rect webView;
  ui::Rect agree;
  ui::Rect reload;
  ui::Font buttonFont;
};

class MERQProtocolViewController : public MERQBaseViewController {
 public:
  static constexpr const char* kTitle = "用户协议";
  static constexpr const char* kAgreeTitle = "同意";
  static constexpr const char* kReloadTitle = "点击重新加载";
  static constexpr const char* kLoading = "加载中...";
  static constexpr const char* kIssued = "证书生成成功";
  static constexpr const char* kUserStyle = "body{-webkit-user-select:none;-webkit-user-drag:none;}";
  static constexpr std::chrono::seconds kLoadWatch{20};

  MERQSignProtocol signProto;
  std::string smsCodeValidUuid;
  MERQEnrolmentFlow flow;

  static MERQProtocolViewLayout layout(const platform::ScreenMetrics& screen);
  ~MERQProtocolViewController() override;

  void viewDidLoad() override;
  void back() override;
  void agree();
  void reloadAction();
  void handleTime();

  bool loadStatus() const { return loadStatus_; }
  ui::WebView& webView() { return *webView_; }
  ui::Button& agreeBtn() { return *agreeBtn_; }
  ui::Button& reloadBtn() { return *reloadBtn_; }
  const std::shared_ptr<ui::RepeatingTimer>& timer() const { return timer_; }
  // The certificate this page has issued, kept so that another "同意" does not issue again.
  const std::optional<Certfile>& issuedCert() const { return issued_; }
  const char* kind() const override { return "MERQProtocolViewController"; }

 private:
  void createSubviews();
  void load();
  void didFinish();
  void didFail();
  struct Agreement;
  void stepFailed(long code, const std::string& message);
  void alertView(const std::string& title);

  bool loadStatus_ = false;
  bool agreeing_ = false;
  std::optional<Certfile> issued_;
  std::shared_ptr<ui::WebView> webView_;
  std::shared_ptr<ui::Button> agreeBtn_;
  std::shared_ptr<ui::Button> reloadBtn_;
  std::shared_ptr<ui::RepeatingTimer> timer_;
};

}  // namespace mvs
