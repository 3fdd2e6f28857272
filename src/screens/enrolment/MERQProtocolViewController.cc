#include "screens/enrolment/MERQProtocolViewController.h"

#include "core/MERQCommonFunction.h"
#include "core/MERQSignManager.h"
#include "operations/OperationsEnvironment.h"
#include "core/UserUtils.h"
#include "platform/log.h"
#include "platform/ui/ui_host.h"
#include "screens/base/colors.h"
#include "screens/pin/MERQPinViewController.h"

namespace mvs {

namespace {

ui::ImagePtr colorImage(const Color& c) { return ui::makeImage(MERQCommonFunction::imageWithColor(c)); }

}  // namespace

MERQProtocolViewLayout MERQProtocolViewController::layout(const platform::ScreenMetrics& screen) {
  MERQProtocolViewLayout l;
  double w = screen.width;
  double viewHeight = screen.height - screen.statusBarHeight - ui::NavigationBar::kHeight;
  double agreeHeight = suitH(screen, 40);
  l.spacer = {0, 0, w, 1};
  l.agree = {suitW(screen, 30), viewHeight - 20 - iPhoneXSafeAreaHeight(screen) - agreeHeight,
             w - 2 * suitW(screen, 30), agreeHeight};
  l.webView = {5, l.spacer.maxY(), w - 10, l.agree.y - 20 - l.spacer.maxY()};
  l.reload = {0, 0, w, viewHeight};
  l.buttonFont = ui::Font::system(adjustFont(screen, 15));
  return l;
}

MERQProtocolViewController::~MERQProtocolViewController() {
  if (timer_) timer_->invalidate();
}

void MERQProtocolViewController::viewDidLoad() {
  MERQBaseViewController::viewDidLoad();
  id = "MERQProtocolViewController";
  title = kTitle;
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  auto self = [weak] { return std::static_pointer_cast<MERQProtocolViewController>(weak.lock()); };
  enrolmentHost(*this).loop().post([self] {
    if (auto s = self(); s && !s->loadStatus_ && s->reloadBtn_->hidden) {
      MERQCommonFunction::showLoadingInView(s->view(), std::string(kLoading));
    }
  });
  createSubviews();
  timer_ = ui::RepeatingTimer::schedule<MERQProtocolViewController>(
      enrolmentHost(*this).loop(), kLoadWatch, std::static_pointer_cast<MERQProtocolViewController>(shared_from_this()),
      [](MERQProtocolViewController& page) { page.handleTime(); });
}

void MERQProtocolViewController::createSubviews() {
  auto l = layout(enrolmentHost(*this).mainScreen());
  const Color theme = OperationsEnvironment::shared().manager().themeColor();
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  auto self = [weak] { return std::static_pointer_cast<MERQProtocolViewController>(weak.lock()); };

  view().addSubview(std::make_shared<ui::View>(l.spacer));

  agreeBtn_ = std::make_shared<ui::Button>(l.agree);
  agreeBtn_->id = "agreement.agree";
  agreeBtn_->setTitle(kAgreeTitle);
  agreeBtn_->userInteractionEnabled = false;
  agreeBtn_->setTitleColor(ui::Color::rgb(0x8E8E93));
  agreeBtn_->borderWidth = 1.0;
  agreeBtn_->borderColor = toUiColor(theme);
  agreeBtn_->cornerRadius = 4.0;
  agreeBtn_->setBackgroundImage(colorImage(Color{0, 122 / 255.0f, 1, 0.1f}), ui::ControlState::Highlighted);
  agreeBtn_->font = l.buttonFont;
  agreeBtn_->addAction(ui::ControlEvent::TouchUpInside, [self] {
    if (auto s = self()) s->agree();
  });
  view().addSubview(agreeBtn_);

  webView_ = std::make_shared<ui::WebView>(l.webView);
  webView_->id = "agreement.page";
  // Neither selectable nor draggable; a style sheet, since pages run no script here.
  webView_->userStyleSheet = kUserStyle;
  webView_->didFinish = [self](ui::WebView&) {
    if (auto s = self()) s->didFinish();
  };
  webView_->didFail = [self](ui::WebView&, const std::string&) {
    if (auto s = self()) s->didFail();
  };
  view().addSubview(webView_);

  reloadBtn_ = std::make_shared<ui::Button>(l.reload);
  reloadBtn_->id = "agreement.reload";
  reloadBtn_->setTitle(kReloadTitle);
  reloadBtn_->setTitleColor(toUiColor(theme));
  reloadBtn_->font = l.buttonFont;
  reloadBtn_->hidden = true;
  reloadBtn_->addAction(ui::ControlEvent::TouchUpInside, [self] {
    if (auto s = self()) s->reloadAction();
  });
  view().addSubview(reloadBtn_);
  load();
}

void MERQProtocolViewController::load() {
  const std::string& url = signProto.contentUrl;
  if (!MERQSignManager::isAllowedServiceURL(url)) {
    log(LogLevel::Warn, "screens", "agreement page: address refused: " + url);
    // Reported through the loop, as a failed load would be.
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    enrolmentHost(*this).loop().post([weak] {
      if (auto s = std::static_pointer_cast<MERQProtocolViewController>(weak.lock())) s->didFail();
    });
    return;
  }
  webView_->loadRequest(flow.actions->pageTransport(), url);
}

void MERQProtocolViewController::didFinish() {
  MERQCommonFunction::HideLoadingHudInView(view());
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  enrolmentHost(*this).loop().post([weak] {
    auto s = std::static_pointer_cast<MERQProtocolViewController>(weak.lock());
    if (!s) return;
    s->loadStatus_ = true;
    s->agreeBtn_->userInteractionEnabled = true;
    s->agreeBtn_->setTitleColor(toUiColor(OperationsEnvironment::shared().manager().themeColor()));
  });
}

void MERQProtocolViewController::didFail() {
  reloadBtn_->hidden = false;
  MERQCommonFunction::HideLoadingHudInView(view());
}

void MERQProtocolViewController::reloadAction() {
  reloadBtn_->hidden = true;
  MERQCommonFunction::showLoadingInView(view(), std::string(kLoading));
  load();
}

void MERQProtocolViewController::handleTime() {
  if (loadStatus_) return;
  if (webView_->state() != ui::WebView::State::Loading) return;
  webView_->stopLoading();
  // A stopped load shows as a failed one, so the user can reload.
  didFail();
}

void MERQProtocolViewController::alertView(const std::string& title) {
  ui::ViewController* presenter = navigationController();
  if (!presenter) presenter = this;
  presenter->present(makeEnrolmentAlert(title), true);
}

void MERQProtocolViewController::stepFailed(long code, const std::string& message) {
  agreeing_ = false;
  MERQCommonFunction::HideLoadingHudInView(view());
  alertView(message);
  flow.notice(code, message);
}

void MERQProtocolViewController::agree() {
  if (agreeing_) return;
  agreeing_ = true;
  MERQCommonFunction::showLoadingInView(view());
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  auto self = [weak] { return std::static_pointer_cast<MERQProtocolViewController>(weak.lock()); };
  auto failed = [self](long code, const std::string& message) {
    if (auto s = self()) s->stepFailed(code, message);
  };
  const std::string* password = OperationsEnvironment::shared().manager().keyPassword(failed);
  if (!password) return;
  // One page issues at most one certificate: after a failed later step, start at the hash.
  if (issued_) return signAgreement(*issued_, *password);
  std::string pw = *password;
  flow.actions->createCertWithPutPin(
      pw, smsCodeValidUuid,
      [self, pw](const nlohmann::json& reply) {
        auto s = self();
        if (!s) return;
        auto cert = certfileFromIssueReply(reply);
        if (!cert) {
          const auto& e = MERQErrorTable::kReplyContentUnreadable;
          return s->stepFailed(e.code, std::string(e.message));
        }
        s->issued_ = cert;
        s->signAgreement(*cert, pw);
      },
      failed);
}

void MERQProtocolViewController::signAgreement(const Certfile& cert, const std::string& password) {
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  auto self = [weak] { return std::static_pointer_cast<MERQProtocolViewController>(weak.lock()); };
  auto failed = [self](long code, const std::string& message) {
    if (auto s = self()) s->stepFailed(code, message);
  };
  const int64_t protocolId = signProto.ID;
  flow.actions->getProtocolHashWithId(
      protocolId,
      [self, cert, password, protocolId, failed](const nlohmann::json& reply) {
        auto s = self();
        if (!s) return;
        auto proto = MERQSignProtocol::fromJSON(reply.is_object() ? reply.value("content", nlohmann::json())
                                                                  : nlohmann::json());
        auto signature = s->flow.actions->signSignalOperationWithPin(password, cert, proto.signHash);
        if (!signature || signature->empty()) {
          const auto& e = MERQErrorTable::kAgreementSignFailed;
          return s->stepFailed(e.code, std::string(e.message));
        }
        s->flow.actions->protocolSignWithProtocolId(
            protocolId, *signature, 1, proto.uuid,
            [self](const nlohmann::json&) {
              auto s2 = self();
              if (!s2) return;
              MERQCommonFunction::HideLoadingHudInView(s2->view());
              dismissEnrolmentFlow(*s2);
              s2->flow.succeed(0, kIssued);
            },
            failed);
      },
      failed);
}

void MERQProtocolViewController::back() {
  dismissEnrolmentFlow(*this);
  flow.fail(MERQErrorTable::kCancelled);
}

}  // namespace mvs
