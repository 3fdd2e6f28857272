#include "screens/enrolment/MERQProtocolViewController.h"

#include "core/MERQCommonFunction.h"
#include "core/MERQSignManager.h"
#include "core/secret_text_internal.h"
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
  enrolmentLoop(*this)->post([self] {
    if (auto s = self(); s && !s->loadStatus_ && s->reloadBtn_->hidden) {
      MERQCommonFunction::showLoadingInView(s->view(), std::string(kLoading));
    }
  });
  createSubviews();
  timer_ = ui::RepeatingTimer::schedule<MERQProtocolViewController>(
      enrolmentLoop(*this).link(), kLoadWatch, std::static_pointer_cast<MERQProtocolViewController>(shared_from_this()),
      [](MERQProtocolViewController& page) { page.handleTime(); });
}

void MERQProtocolViewController::createSubviews() {
  auto l = layout(enrolmentScreen(*this));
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
    enrolmentLoop(*this)->post([weak] {
      if (auto s = std::static_pointer_cast<MERQProtocolViewController>(weak.lock())) s->didFail();
    });
    return;
  }
  // None once the loop has gone: nothing is fetched for a page no loop can show.
  if (platform::HttpTransport* transport = flow.actions->pageTransport()) webView_->loadRequest(*transport, url);
}

void MERQProtocolViewController::didFinish() {
  MERQCommonFunction::HideLoadingHudInView(view());
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  enrolmentLoop(*this)->post([weak] {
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

// The steps "同意" starts, from the issue to the signed agreement. They hold the flow, and with
// it the flow's end, while their requests are out: when the host takes the page away meanwhile
// (a log-out, a closed window), what the user agreed to is still carried out and the caller
// hears what it did, the certificate issued and the agreement signed or the failure, instead of
// a cancel. While the page is shown, a failed step shows there and the page stays for another
// try.
struct MERQProtocolViewController::Agreement {
  MERQEnrolmentFlow flow;
  std::weak_ptr<MERQProtocolViewController> page;
  core_internal::SharedSecret password;
  int64_t protocolId = 0;

  // The page while its flow is still shown.
  std::shared_ptr<MERQProtocolViewController> shown() const { return whileEnrolmentFlowShown(page); }
  void failed(long code, const std::string& message) const {
    if (auto p = shown()) return p->stepFailed(code, message);
    flow.fail(code, message);
  }

  static void sign(const std::shared_ptr<Agreement>& self, const Certfile& cert) {
    auto failed = [self](long code, const std::string& message) { self->failed(code, message); };
    self->flow.actions->getProtocolHashWithId(
        self->protocolId,
        [self, cert, failed](const nlohmann::json& reply) {
          auto proto = MERQSignProtocol::fromJSON(reply.is_object() ? reply.value("content", nlohmann::json())
                                                                    : nlohmann::json());
          auto signature = self->flow.actions->signSignalOperationWithPin(*self->password, cert, proto.signHash);
          if (!signature || signature->empty()) {
            const auto& e = MERQErrorTable::kAgreementSignFailed;
            return self->failed(e.code, std::string(e.message));
          }
          self->flow.actions->protocolSignWithProtocolId(
              self->protocolId, *signature, 1, proto.uuid,
              [self](const nlohmann::json&) {
                if (auto p = self->shown()) {
                  MERQCommonFunction::HideLoadingHudInView(p->view());
                  dismissEnrolmentFlow(*p);
                }
                self->flow.succeed(0, kIssued);
              },
              failed);
        },
        failed);
  }
};

void MERQProtocolViewController::agree() {
  if (agreeing_) return;
  agreeing_ = true;
  MERQCommonFunction::showLoadingInView(view());
  auto agreement = std::make_shared<Agreement>();
  agreement->flow = flow;
  agreement->page = std::static_pointer_cast<MERQProtocolViewController>(shared_from_this());
  agreement->protocolId = signProto.ID;
  auto failed = [agreement](long code, const std::string& message) { agreement->failed(code, message); };
  // In the enrolment's flow: it asks the person to unlock the keyring once at most.
  const platform::KeychainFlow::Scope keychainFlow(flow.actions->keychainFlow);
  const std::string* password = OperationsEnvironment::shared().manager().keyPassword(failed);
  if (!password) return;
  agreement->password = core_internal::makeSharedSecret(*password);
  // One page issues at most one certificate: after a failed later step, start at the hash.
  if (issued_) return Agreement::sign(agreement, *issued_);
  flow.actions->createCertWithPutPin(
      *agreement->password, smsCodeValidUuid,
      [agreement](const nlohmann::json& reply) {
        auto cert = certfileFromIssueReply(reply);
        if (!cert) {
          const auto& e = MERQErrorTable::kReplyContentUnreadable;
          return agreement->failed(e.code, std::string(e.message));
        }
        if (auto p = agreement->page.lock()) p->issued_ = cert;
        Agreement::sign(agreement, *cert);
      },
      failed);
}

void MERQProtocolViewController::back() {
  dismissEnrolmentFlow(*this);
  flow.fail(MERQErrorTable::kCancelled);
}

}  // namespace mvs
