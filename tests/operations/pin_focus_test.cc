// The keyboard stays with the PIN box the user sees while another call's screen arrives: a
// signing pop-up of one call is up when the SMS-code screen or a PIN-change screen of another
// call comes, its reply held back by the test until the pop-up is open. The keys are typed as
// a person types them, into whichever field has the keyboard.
#include <deque>

#include "screens/enrolment/MERQCodeViewController.h"
#include "screens/pin/MERQModifyPinVC.h"
#include "screens/pin/MERQNewPinViewController.h"
#include "tests/operations/enrolment_driver.h"
#include "tests/operations/signing_flow_fixture.h"

namespace mvs {
namespace {

// Holds back the replies of the requests to one path: they arrive from the service as usual,
// and reach the library only when the test lets them go.
class HeldReplies : public platform::HttpTransport {
 public:
  explicit HeldReplies(platform::HttpTransport& inner) : inner_(inner) {}

  // The next `count` requests whose URL ends with the path are held.
  void hold(const std::string& path, int count = 1) {
    path_ = path;
    toHold_ = count;
  }
  size_t held() const { return held_.size(); }
  // Hands the oldest held reply to the library.
  void releaseOne() {
    ASSERT_FALSE(held_.empty());
    auto [done, result] = std::move(held_.front());
    held_.pop_front();
    done(std::move(result));
  }

  RequestId send(platform::HttpRequest request, Completion done) override {
    const std::string& url = request.url;
    const bool match = toHold_ > 0 && url.size() >= path_.size() &&
                       url.compare(url.size() - path_.size(), path_.size(), path_) == 0;
    if (!match) return inner_.send(std::move(request), std::move(done));
    --toHold_;
    return inner_.send(std::move(request), [this, done = std::move(done)](platform::HttpResult r) {
      held_.emplace_back(done, std::move(r));
    });
  }
  void cancel(RequestId id) override { inner_.cancel(id); }

 private:
  platform::HttpTransport& inner_;
  std::string path_;
  int toHold_ = 0;
  std::deque<std::pair<Completion, platform::HttpResult>> held_;
};

class PinFocus : public SigningFlow {
 protected:
  void SetUp() override {
    SigningFlow::SetUp();
    useSharedEnvironments();
    manager->setOperations(std::make_shared<MERQOperations>());
    screens->setCashePinManager(cache.get());
    held = std::make_unique<HeldReplies>(*transport);
    ServiceEnvironment::shared().transport = held.get();
    b = enrol(kPin, "1700000000002");
  }
  bool run(const std::function<bool()>& done) { return test::runScreens(bed, done); }
  ui::TextField* keyboard() const { return bed.host->firstResponder(); }
  // The event log holds this event (appearance calls have run by the time it is recorded).
  bool logged(const std::string& event) const {
    for (const auto& e : bed.host->eventTexts())
      if (e == event) return true;
    return false;
  }
  template <class T>
  T* top() const {
    return test::topOfFlow<T>(bed);
  }
  // The field of B's pop-up, while it is up.
  ui::TextField* popupField() const {
    for (ui::View* v : bed.driver->visibleViews()) {
      if (v->id == "MERQPasswordView" || v->id == "MERQCashePinPasswordView")
        return dynamic_cast<ui::TextField*>(v->viewWithId("pin.field"));
    }
    return nullptr;
  }
  // B signs an original hash; its pop-up is up once this returns.
  void signB(Host& h) {
    manager->signHash(b.voucherId, b64("digest of B"), false, false, text(h), failure(h));
    ASSERT_TRUE(run([&] { return popupShown() && keyboard() == popupField(); }))
        << bed.driver->visibleTree();
  }
  bool flowGone() const {
    return bed.window->rootViewController()->presentedViewController() == nullptr;
  }

  std::unique_ptr<HeldReplies> held;
  test::IssuedCertificate b;
};

// A's enrolment waits for its certificate detail while B's pop-up opens; A's SMS-code screen
// then arrives beneath the pop-up. B's PIN goes into B's pop-up, A's field stays empty, and A's
// field takes the keyboard once the pop-up has gone.
TEST_F(PinFocus, SmsScreenArrivingUnderAPopupWaitsForTheKeyboard) {
  const std::string a = service.createVoucher("biz-a", "13800000011");
  held->hold(kDetailPath);
  Host ha, hb;
  manager->createRSACert(a, false, text(ha), failure(ha));
  ASSERT_TRUE(pump([&] { return held->held() == 1; }));
  signB(hb);
  held->releaseOne();
  MERQCodeViewController* sms = nullptr;
  ASSERT_TRUE(run([&] {
    sms = top<MERQCodeViewController>();
    return sms && logged("presented enrolment") && !sms->vCode().empty();
  })) << bed.driver->visibleTree();
  ui::TextField& code = sms->smsField().contentField();

  bed.driver->type(kPin);
  EXPECT_EQ(code.length(), 0u);
  ASSERT_EQ(popupField()->length(), 6u) << "B's PIN went elsewhere";
  bed.driver->tapText("确认");  // the strict driver taps only what is in front
  ASSERT_TRUE(run([&] { return ended(hb); })) << bed.driver->visibleTree();
  EXPECT_EQ(hb.outcomes, std::vector<std::string>{"ok"});
  EXPECT_EQ(keyboard(), &code);

  // A goes on as usual.
  bed.driver->type(*service.lastSmsCode(a));
  EXPECT_EQ(code.length(), 6u);
  bed.driver->back();
  ASSERT_TRUE(run([&] { return ended(ha); }));
  EXPECT_EQ(ha.outcomes, std::vector<std::string>{"10003:取消成功"});
}

// A's PIN change: the first new PIN is typed, and within the push delay B's pop-up opens (its
// reply held until then). The confirmation screen arrives beneath the pop-up; B's PIN goes into
// B's pop-up, A's confirmation box stays empty, and takes the keyboard once the pop-up has gone.
TEST_F(PinFocus, PinChangeConfirmationArrivingUnderAPopupWaitsForTheKeyboard) {
  constexpr const char* kOldA = "111111";
  constexpr const char* kNewA = "246802";
  struct Row {
    const char* name;
    const char* heldPath;  // the last reply before B's pop-up opens
    const char* certID;    // of A's key
    std::function<void(Host&)> startB;
  };
  const Row rows[] = {
      {"signing pop-up", kDetailPath, "1700000000011",
       [&](Host& h) {
         manager->signHash(b.voucherId, b64("digest of B"), false, false, text(h), failure(h));
       }},
      {"remember-PIN task pop-up", "/api/v1/filesign/checkSignSerial", "1700000000012",
       [&](Host& h) {
         const std::string serial =
             service.createSigningTask(b.voucherId, {{1, bytesOf("contract of B")}});
         manager->signFileCashePin(
             b.voucherId, serial, false, [&h] { h.outcomes.push_back("ok"); }, failure(h));
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    bed.host->clearEvents();
    const test::IssuedCertificate a = enrol(kOldA, r.certID);
    Host ha, hb;
    manager->changePin(a.voucherId, text(ha), failure(ha));
    ASSERT_TRUE(run([&] {
      auto* old = top<MERQModifyPinVC>();
      return old && keyboard() == &old->inputTf();
    })) << bed.driver->visibleTree();
    bed.driver->type(kOldA);
    MERQNewPinViewController* first = nullptr;
    ASSERT_TRUE(run([&] {
      first = top<MERQNewPinViewController>();
      return first && first->isFirstPin && keyboard() == &first->inputTf();
    })) << bed.driver->visibleTree();

    held->hold(r.heldPath);
    r.startB(hb);
    ASSERT_TRUE(pump([&] { return held->held() == 1; }));
    bed.driver->type(kNewA);  // the confirmation screen comes after the push delay
    held->releaseOne();
    ASSERT_TRUE(pump([&] { return popupShown(); })) << bed.driver->visibleTree();
    MERQNewPinViewController* confirm = nullptr;
    ASSERT_TRUE(run([&] {
      confirm = top<MERQNewPinViewController>();
      return confirm && !confirm->isFirstPin && logged("pushed MERQNewPinViewController.confirm");
    })) << bed.driver->visibleTree();

    bed.driver->type(kPin);
    EXPECT_EQ(confirm->inputTf().length(), 0u);
    ASSERT_EQ(popupField()->length(), 6u) << "B's PIN went elsewhere";
    bed.driver->tapText("确认");
    ASSERT_TRUE(run([&] { return ended(hb); })) << bed.driver->visibleTree();
    EXPECT_EQ(hb.outcomes, std::vector<std::string>{"ok"});
    EXPECT_EQ(keyboard(), &confirm->inputTf());
    EXPECT_FALSE(logged(std::string("alert-shown ") + MERQNewPinViewController::kMismatch));

    // A confirms its new PIN and the key opens with it.
    bed.driver->type(kNewA);
    ASSERT_TRUE(run([&] { return logged("alert-shown PIN码修改成功"); }))
        << bed.driver->visibleTree();
    bed.driver->tapAlertAction("确定");
    ASSERT_TRUE(run([&] { return ended(ha); }));
    EXPECT_EQ(ha.outcomes, std::vector<std::string>{"ok"});
    EXPECT_TRUE(MERQSdk::checkPin(kNewA, r.certID));
    ASSERT_TRUE(run([&] { return flowGone(); }));
    settleRequests();
  }
}

}  // namespace
}  // namespace mvs
