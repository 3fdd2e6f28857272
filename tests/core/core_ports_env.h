// A settings manager on a test environment with scripted operations, service clients and
// screens plugged in, a screen host whose key window has a root controller, and host blocks
// that count what they receive.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/MERQSignManager.h"
#include "testsupport/core_test_env.h"
#include "platform/once.h"
#include "platform/ui/view_controller.h"
#include "testsupport/core_doubles/core_doubles.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::test {

struct CorePortsEnv {
  CoreTestEnv t;
  UiTestBed bed;
  std::shared_ptr<ScriptedOperations> ops = std::make_shared<ScriptedOperations>();
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  std::shared_ptr<ScriptedScreens> screens = std::make_shared<ScriptedScreens>();
  std::unique_ptr<MERQSignManager> manager;

  CorePortsEnv() {
    auto root = std::make_shared<ui::ViewController>();
    root->id = "root";
    bed.setRoot(root);
    bed.settle();
    CoreEnvironment e = t.env();
    e.mainLoop = &bed.loop;
    e.uiHost = bed.host.get();
    manager = std::make_unique<MERQSignManager>(e);
    manager->setOperations(ops);
    manager->setService(service);
    manager->setScreens(screens);
    ops->stateOf = manager.get();
  }
  MERQSignManager& m() { return *manager; }
};

// What one call's host blocks received, in order: "success:<text>" or "failure:<code>:<message>".
struct HostLog {
  std::vector<std::string> events;

  template <typename... A>
  std::function<void(A...)> success(std::function<std::string(A...)> show = {}) {
    return [this, show](A... a) { events.push_back("success:" + (show ? show(a...) : std::string())); };
  }
  std::function<void(const std::string&)> text() {
    return [this](const std::string& s) { events.push_back("success:" + s); };
  }
  std::function<void()> done() {
    return [this] { events.push_back("success:"); };
  }
  MERQFailureBlock failure() {
    return [this](long code, const std::string& message) {
      events.push_back("failure:" + std::to_string(code) + ":" + message);
    };
  }
};

// Collects second ends (which never reach the host) instead of failing the test.
struct RepeatedCalls {
  std::vector<std::string> names;
  platform::RepeatedCallHandler previous;
  RepeatedCalls() {
    previous = platform::setRepeatedCallHandler([this](std::string_view n) { names.emplace_back(n); });
  }
  ~RepeatedCalls() { platform::setRepeatedCallHandler(previous); }
};

}  // namespace mvs::test
