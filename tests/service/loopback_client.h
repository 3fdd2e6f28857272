// The service clients as a host runs them against a loopback HTTPS server: a loop thread, their
// own settings and stores, libcurl verifying TLS against the given CA, and alerts recorded.
// Calls start on the loop thread; run() waits for one outcome.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/MERQSignManager.h"
#include "platform/curl_transport.h"
#include "platform/keychain.h"
#include "platform/thread_loop.h"
#include "platform/user_defaults.h"
#include "service/MERQNetworkManager.h"
#include "service/ServiceEnvironment.h"
#include "testsupport/temp_dir.h"

namespace mvs::test {

using Finish = std::function<void(const std::string& outcome)>;

struct LoopbackClient : MERQAlertPresenter {
  TempDir dir{"mvs-service-loopback"};
  platform::ThreadLoop loop;
  platform::UserDefaults defaults{dir.file("defaults.json")};
  platform::Keychain keychain{dir.file("keychain")};
  std::unique_ptr<MERQSignManager> manager;
  std::unique_ptr<platform::CurlTransport> transport;
  std::mutex mutex;
  std::vector<std::string> alerts;

  LoopbackClient(const std::string& caFile, const std::string& site, const std::string& appId,
                 const std::string& secret, std::optional<std::chrono::milliseconds> timeout) {
    CoreEnvironment core;
    core.mainLoop = &loop;
    core.userDefaults = &defaults;
    core.keychain = &keychain;
    manager = std::make_unique<MERQSignManager>(core);
    manager->setApp_id(appId);
    manager->setApp_secret(secret);
    EXPECT_TRUE(manager->setSelfSite(site));
    transport = std::make_unique<platform::CurlTransport>(loop, platform::CurlTransport::Options{caFile, timeout});
    ServiceEnvironment& s = ServiceEnvironment::shared();
    s = ServiceEnvironment{};
    s.signManager = manager.get();
    s.transport = transport.get();
    s.alertPresenter = this;
    s.hostShortVersion = "3.0";
  }
  ~LoopbackClient() override {
    // Requests still out (an error-log record, say) end with their alerts on the loop, before
    // what those report into goes.
    transport.reset();
    std::promise<void> drained;
    loop.post([&drained] { drained.set_value(); });
    drained.get_future().wait();
    ServiceEnvironment::shared() = ServiceEnvironment{};
  }

  void creatAlertWithTitle(const std::string& title, const std::string&, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex);
    alerts.push_back(title);
  }
  std::vector<std::string> alertTitles() {
    std::lock_guard<std::mutex> lock(mutex);
    return alerts;
  }

  // Starts a call on the loop thread and waits for the text its callback reports.
  std::string run(const std::function<void(Finish)>& start) {
    using namespace std::chrono_literals;
    auto done = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    Finish finish = [done, once](const std::string& s) { std::call_once(*once, [&] { done->set_value(s); }); };
    loop.post([start, finish] { start(finish); });
    auto f = done->get_future();
    if (f.wait_for(15s) != std::future_status::ready) return "no outcome";
    std::promise<void> flushed;  // an alert follows its failure in the same loop task
    loop.post([&] { flushed.set_value(); });
    flushed.get_future().wait();
    return f.get();
  }

  static MERQNetworkManager::RawBlock raw(Finish f, const char* tag) {
    return [f, tag](const nlohmann::json& r) { f(std::string(tag) + r.dump()); };
  }
  static MERQFailureBlock fail(Finish f) {
    return [f](long code, const std::string& m) { f("fail:" + std::to_string(code) + ":" + m); };
  }
};

}  // namespace mvs::test
