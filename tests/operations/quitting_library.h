// The library as the operations' tests run it, made for one row of the quitting table on a
// quitting application: a manager with its remember-PIN cache, the transport to the loopback
// test service on the application's loop, the operations and the library's screens on its host,
// and the shared environments pointing at them. As the application lets its host or loop go it
// clears what it set of them there, and the transport goes before its loop. The manager keeps a
// copy of the environment it is made with, which the application cannot clear: it is made on
// the loop with the core's default screen host of that loop, and the screens the application's
// host.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "core/CoreEnvironment.h"
#include "core/MERQCashePinManager.h"
#include "core/MERQSignManager.h"
#include "operations/MERQOperations.h"
#include "operations/OperationsEnvironment.h"
#include "platform/clock.h"
#include "platform/curl_transport.h"
#include "platform/keychain.h"
#include "platform/rng.h"
#include "platform/user_defaults.h"
#include "screens/MERQIdentityScreens.h"
#include "screens/MERQScreens.h"
#include "screens/enrolment/MERQCodeViewController.h"
#include "screens/enrolment/MERQEnrolmentScreens.h"
#include "screens/pin/MERQPinViewController.h"
#include "service/ServiceEnvironment.h"
#include "testsupport/test_service/test_service.h"
#include "testsupport/ui/quitting_app.h"

namespace mvs::test {

// The transport to the loopback service on the application's loop, counting the requests whose
// outcome has not yet been handled on the loop: a wait for replies ends when they have come back,
// however slow the build.
class CountedTransport : public platform::HttpTransport {
 public:
  CountedTransport(platform::MainLoop& loop, platform::CurlTransport::Options options)
      : curl_(loop, std::move(options)) {}
  RequestId send(platform::HttpRequest request, Completion done) override {
    ++*out_;
    return curl_.send(std::move(request), [out = out_, done = std::move(done)](platform::HttpResult result) {
      if (done) done(std::move(result));
      --*out;
    });
  }
  void cancel(RequestId id) override { curl_.cancel(id); }
  int out() const { return *out_; }

 private:
  std::shared_ptr<std::atomic<int>> out_ = std::make_shared<std::atomic<int>>(0);
  platform::CurlTransport curl_;
};

// A manager on `core` with a remember-PIN cache of its own (the process-wide one would keep the
// first loop it ran on), set up for the loopback service.
inline void makeServiceManager(const CoreEnvironment& core, const TestService& service,
                               std::unique_ptr<MERQSignManager>& manager, std::unique_ptr<MERQCashePinManager>& cache) {
  manager = std::make_unique<MERQSignManager>(core);
  cache = std::make_unique<MERQCashePinManager>(*manager);
  manager->setCashePinManager(cache.get());
  manager->setKeyPassword("key-password-of-this-install");
  manager->setApp_id(service.appId());
  manager->setApp_secret(service.appSecret());
}

struct LibraryStores {
  platform::UserDefaults& defaults;
  platform::Keychain& keychain;
  platform::Clock& clock;
  platform::Rng& rng;
};

class LibraryOnApp {
 public:
  // Made for `app` and held by it; its letting go of parts comes here first.
  static LibraryOnApp& on(QuittingApp& app, const TestService& service, const LibraryStores& stores) {
    auto lib = std::make_shared<LibraryOnApp>(app, service, stores);
    app.holds.push_back(lib);
    app.beforeLettingGo = [lib = lib.get()](AppPart part) { lib->letGo(part); };
    return *lib;
  }

  // The one made for `app` by on().
  static LibraryOnApp& of(QuittingApp& app) { return *static_cast<LibraryOnApp*>(app.holds.front().get()); }

  LibraryOnApp(QuittingApp& app, const TestService& service, const LibraryStores& stores) : app_(app) {
    CoreEnvironment& shared = CoreEnvironment::shared();
    saved_ = shared;
    shared.mainLoop = &app.loop();
    shared.uiHost = &app.host();
    shared.deviceInfo = &app.device;
    CoreEnvironment core;
    core.mainLoop = &app.loop();
    core.deviceInfo = &app.device;
    core.userDefaults = &stores.defaults;
    core.keychain = &stores.keychain;
    core.clock = &stores.clock;
    makeServiceManager(core, service, manager, cache);
    transport = std::make_unique<CountedTransport>(
        app.loop(), platform::CurlTransport::Options{service.caPemPath(), std::chrono::seconds(4)});
    ServiceEnvironment& s = ServiceEnvironment::shared();
    s = ServiceEnvironment{};
    s.signManager = manager.get();
    s.transport = transport.get();
    s.testBaseURL = service.baseUrl();
    auto screens = std::make_shared<MERQScreens>(&app.host());
    OperationsEnvironment& ops = OperationsEnvironment::shared();
    ops = OperationsEnvironment{};
    ops.signManager = manager.get();
    ops.screens = screens;
    ops.enrolmentScreens = std::make_shared<MERQEnrolmentScreens>(&app.host(), &stores.rng);
    ops.identityScreens = std::make_shared<MERQIdentityScreens>(&app.host());
    manager->setOperations(std::make_shared<MERQOperations>(ops));
    manager->setScreens(screens);
    manager->setIsPin(true);
  }
  ~LibraryOnApp() {
    transport.reset();
    ServiceEnvironment::shared() = ServiceEnvironment{};
    OperationsEnvironment::shared() = OperationsEnvironment{};
    CoreEnvironment::shared() = saved_;
  }
  LibraryOnApp(const LibraryOnApp&) = delete;
  LibraryOnApp& operator=(const LibraryOnApp&) = delete;

  // What the application clears as it lets a part go.
  void letGo(AppPart part) {
    CoreEnvironment& shared = CoreEnvironment::shared();
    if (part == AppPart::Host) shared.uiHost = nullptr;
    if (part == AppPart::Loop) {
      transport.reset();
      ServiceEnvironment::shared().transport = nullptr;
      shared.mainLoop = nullptr;
    }
  }

  // Runs the loop until `done`, its clock moving only while no request is out, so that a reply
  // is never outrun by the screens' time. It gives up after `limit` of loop time with nothing
  // out (what `done` waits for is not coming); the wall-clock bound only ends a wait that hangs.
  bool run(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    std::chrono::milliseconds idle{0};
    while (!done()) {
      if (idle > limit || std::chrono::steady_clock::now() > end) return false;
      if (transport && transport->out() > 0) {
        app_.loop().drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        app_.advance(std::chrono::milliseconds(20));
        idle += std::chrono::milliseconds(20);
      }
    }
    return true;
  }
  // Runs the loop, while it lives, until no request is out, a second more of loop time, and
  // again should that second have sent one.
  void settleRequests(const TestService&) {
    do {
      run([&] { return !transport || transport->out() == 0; });
      app_.advance(std::chrono::seconds(1));
    } while (app_.has(AppPart::Loop) && transport && transport->out() > 0);
  }
  // The PIN pop-up is up.
  bool popupShown() const {
    for (ui::View* v : app_.driver->visibleViews())
      if (v->id == "MERQPasswordView") return true;
    return false;
  }
  // The top screen of the flow presented on the root, when it is a T.
  template <class T>
  T* topOfFlow() const {
    auto* n = dynamic_cast<ui::NavigationController*>(app_.root->presentedViewController());
    return n ? dynamic_cast<T*>(n->topViewController()) : nullptr;
  }

  // On the SMS-code screen with its code sent: types the code the service sent and taps "完成".
  bool typeSmsCode(const TestService& service, const std::string& voucher) {
    if (!run([&] {
          auto* c = topOfFlow<MERQCodeViewController>();
          return c && !c->vCode().empty() && app_.host().firstResponder();
        }))
      return false;
    auto code = service.lastSmsCode(voucher);
    return code && app_.driver->type(*code) && app_.driver->tapText("完成");
  }
  // On the set-PIN screen: the PIN on the keypad, then again on the confirming screen.
  bool typePinTwice(const std::string& pin) {
    for (bool first : {true, false}) {
      if (!run([&] {
            auto* p = topOfFlow<MERQPinViewController>();
            return p && p->isFirstPin == first;
          }))
        return false;
      app_.advance(std::chrono::milliseconds(400));
      for (char c : pin) app_.driver->tapText(std::string(1, c));
    }
    return true;
  }

  // The caller's blocks: what it hears, as "ok" (with the text after ":" when `withText`) or
  // "<code>:<message>"; then the application's onEnd runs, once.
  std::function<void(const std::string&)> ok(std::vector<std::string>& heard, bool withText = false) const {
    return [&heard, withText, onEnd = app_.onEnd](const std::string& t) {
      heard.push_back(withText ? "ok:" + t : "ok");
      ended(*onEnd);
    };
  }
  MERQFailureBlock failure(std::vector<std::string>& heard) const {
    return [&heard, onEnd = app_.onEnd](long code, const std::string& m) {
      heard.push_back(std::to_string(code) + ":" + m);
      ended(*onEnd);
    };
  }

  std::unique_ptr<MERQSignManager> manager;
  std::unique_ptr<MERQCashePinManager> cache;
  std::unique_ptr<CountedTransport> transport;

 private:
  static void ended(std::function<void()>& onEnd) {
    if (auto run = std::exchange(onEnd, nullptr)) run();
  }
  QuittingApp& app_;
  CoreEnvironment saved_;
};

// The row of a call that waits at its PIN pop-up, started by `call` on the library made for the
// application; on the next loop a person cancels it there.
inline QuitRow pinPopUpRow(const char* name, const TestService& service, const LibraryStores& stores,
                           std::function<void(LibraryOnApp& lib, std::vector<std::string>& heard)> call) {
  QuitRow row{name,
              [&service, stores, call](QuittingApp& app, std::vector<std::string>& heard) {
                auto& lib = LibraryOnApp::on(app, service, stores);
                call(lib, heard);
                ASSERT_TRUE(lib.run([&] { return lib.popupShown(); })) << app.driver->visibleTree();
              },
              "10003:取消成功"};
  row.answer = [](QuittingApp& app) { app.driver->tapText("取消"); };
  row.answered = "10003:取消成功";
  return row;
}

}  // namespace mvs::test
