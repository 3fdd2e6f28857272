// The service clients on a scriptable transport: a core test environment, settings of their
// own, a fake transport on the manual loop, a fixed device and an alert presenter that records
// into the same event list as the tests' callbacks, so their order can be checked.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/MERQSignManager.h"
#include "platform/base64.h"
#include "platform/fake_transport.h"
#include "platform/fixed_device_info.h"
#include "service/ServiceEnvironment.h"
#include "testsupport/core_test_env.h"

namespace mvs::test {

inline constexpr const char* kTestBase = "https://test.example.cn";
inline constexpr const char* kProductionBase = "https://prod.example.cn";

struct RecordingPresenter : MERQAlertPresenter {
  explicit RecordingPresenter(std::vector<std::string>& events) : events(events) {}
  void creatAlertWithTitle(const std::string& title, const std::string& message,
                           const std::string& button) override {
    events.push_back("alert:" + title + "|" + message + "|" + button);
  }
  std::vector<std::string>& events;
};

struct ServiceTestEnv {
  CoreTestEnv core;
  MERQSignManager manager{core.env()};
  platform::FakeTransport transport{core.loop};
  platform::FixedDeviceInfo device;
  std::vector<std::string> events;
  RecordingPresenter alerts{events};

  ServiceTestEnv() {
    manager.setApp_id("demoApp");
    manager.setApp_secret("demoSecret");
    manager.setVoucherId("V-core");
    device.machineName = "iPhone9,4";
    ServiceEnvironment& e = ServiceEnvironment::shared();
    e = ServiceEnvironment{};
    e.signManager = &manager;
    e.transport = &transport;
    e.deviceInfo = &device;
    e.alertPresenter = &alerts;
    e.testBaseURL = kTestBase;
    e.productionBaseURL = kProductionBase;
    e.hostShortVersion = "2.5.1";
  }
  ~ServiceTestEnv() { ServiceEnvironment::shared() = ServiceEnvironment{}; }

  platform::HttpRequest last() const {
    auto all = transport.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? platform::HttpRequest{} : all.back();
  }
  // The JSON body of a request, members in the order sent.
  static nlohmann::ordered_json envelopeOf(const platform::HttpRequest& r) {
    return nlohmann::ordered_json::parse(std::string(r.body.begin(), r.body.end()));
  }
  // The decoded "data" member's text.
  static std::string dataTextOf(const platform::HttpRequest& r) {
    auto data = platform::base64Decode(envelopeOf(r)["data"].get<std::string>());
    EXPECT_TRUE(data.has_value());
    return data ? std::string(data->begin(), data->end()) : std::string();
  }
  // Answers the oldest pending request and runs the loop.
  void answer(long status, const std::string& body) {
    auto pending = transport.pending();
    ASSERT_FALSE(pending.empty());
    transport.respond(pending.front(), status, body);
    core.loop.drain();
  }
  void fail(platform::HttpOutcome outcome) {
    auto pending = transport.pending();
    ASSERT_FALSE(pending.empty());
    transport.fail(pending.front(), outcome);
    core.loop.drain();
  }
};

}  // namespace mvs::test
