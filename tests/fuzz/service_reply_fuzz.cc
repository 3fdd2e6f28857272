// Reply bytes from the main service through the outcome mapping and on to each endpoint's
// callbacks. The first octet picks the transport outcome and the endpoint; the rest is the body.
// The checks trap when the mapping breaks its rules (success only for an object whose code reads
// "0", failures always a dictionary, alerts only for network failures) or when an endpoint
// reaches its host other than exactly once. No exception may escape.

#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/MERQErrorTable.h"
#include "core/MERQSignManager.h"
#include "fuzz_support.h"
#include "platform/fake_transport.h"
#include "platform/fixed_clock.h"
#include "platform/fixed_uuid_source.h"
#include "platform/keychain.h"
#include "platform/manual_loop.h"
#include "platform/user_defaults.h"
#include "service/MERQFacenetwork.h"
#include "service/MERQNetworkClient.h"
#include "service/MERQNetworkManager.h"
#include "service/MERQOrgNetworkManager.h"
#include "service/MERQQSNetworkManager.h"

namespace {

using fuzz::check;
using namespace mvs;
using platform::HttpOutcome;

struct NoAlerts : MERQAlertPresenter {
  void creatAlertWithTitle(const std::string&, const std::string&, const std::string&) override {}
};

struct World {
  std::string dir;
  platform::FixedClock clock{1700000000000};
  platform::ManualLoop loop{&clock};
  std::unique_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<platform::Keychain> keychain;
  platform::FixedUuidSource uuids;
  std::unique_ptr<MERQSignManager> manager;
  std::unique_ptr<platform::FakeTransport> transport;
  NoAlerts alerts;

  World() {
    char tmpl[] = "/tmp/mvs-reply-fuzz-XXXXXX";
    dir = mkdtemp(tmpl);
    defaults = std::make_unique<platform::UserDefaults>(dir + "/defaults.json");
    keychain = std::make_unique<platform::Keychain>(dir + "/keychain");
    CoreEnvironment env;
    env.mainLoop = &loop;
    env.userDefaults = defaults.get();
    env.keychain = keychain.get();
    env.clock = &clock;
    env.uuidSource = &uuids;
    manager = std::make_unique<MERQSignManager>(env);
    manager->setApp_id("fuzzApp");
    manager->setApp_secret("fuzzSecret");
    transport = std::make_unique<platform::FakeTransport>(loop);
    ServiceEnvironment& s = ServiceEnvironment::shared();
    s.signManager = manager.get();
    s.transport = transport.get();
    s.alertPresenter = &alerts;
    s.testBaseURL = "https://fuzz.example.cn";
    s.brokerageTestBaseURL = "https://qs.fuzz.example.cn";
  }
};

World& world() {
  static World w;
  return w;
}

using Endpoint = std::function<void(int& calls)>;

std::vector<Endpoint> endpoints() {
  auto raw = [](int& n) { return [&n](const nlohmann::json& r) { check(r.is_object()); ++n; }; };
  auto fail = [](int& n) { return [&n](long code, const std::string&) { check(code != 0); ++n; }; };
  return {
      [=](int& n) { MERQNetworkManager::certDetailWithVoucherId("V", "1", 1, raw(n), raw(n), raw(n), raw(n)); },
      [=](int& n) { MERQOrgNetworkManager::getCertInfo("V", "0", raw(n), raw(n), raw(n), raw(n)); },
      [=](int& n) { MERQNetworkManager::issueCertPartnerWithPublicKey("PK", "V", "S", raw(n), fail(n)); },
      [=](int& n) {
        MERQNetworkManager::comparisonPartnerIDCardWithName("N", "C", "I", "P", [&n] { ++n; }, fail(n));
      },
      [=](int& n) {
        auto face = [&n](const MV_FaceModel&) { ++n; };
        MERQFacenetwork::facePlugCheckPerson("V", "F", "", "o", "1", "1", face, face, fail(n));
      },
      [=](int& n) {
        MERQNetworkManager::getSignHashDatas({"aA=="}, "", [&n](const std::vector<MERQOriginHashModel>&) { ++n; },
                                             fail(n));
      },
      [=](int& n) { MERQOrgNetworkManager::getOrgVoucherId("B", "P", [&n](const std::string&) { ++n; }, fail(n)); },
      [=](int& n) { MERQNetworkManager::fetchPartnerAuthStatusSuccess([&n](const MERQAuthLevel&) { ++n; }, fail(n)); },
      [=](int& n) {
        MERQNetworkManager::partnerIdentifyIDCardType(0, "P", [&n](const MERQUserInfo&) { ++n; }, fail(n));
      },
      [=](int& n) {
        MERQNetworkManager::detectionCheckSign("s", "o", "c", "u", "v", "e", "1", [&n] { ++n; }, fail(n));
      },
      [=](int& n) { MERQNetworkManager::prepare4VivoDetection("N", "I", "B", [&n](const std::string&) { ++n; }, fail(n)); },
      [=](int& n) { MERQNetworkManager::getCodeWithVoucherId(std::string("V"), raw(n), raw(n)); },
      [=](int& n) {
        MERQNetworkManager::packagePkcs7datasWithCertuuid(
            "C", "[]",
            [&n](const nlohmann::json& list) {
              check(list.is_array());
              for (const auto& e : list) check(e.size() == 2 && e["p7"].is_string() && e["signNo"].is_string());
              ++n;
            },
            fail(n));
      },
      [=](int& n) { MERQNetworkManager::claimSuccess([&n](const ManyFilesSignature&) { ++n; }, fail(n)); },
      [=](int& n) {
        MERQNetworkManager::sm2CaloginCalculateA2WithRalpha(
            "r", "d", "C", "N", [&n](const std::string&, const std::string&) { ++n; }, fail(n));
      },
      [=](int& n) { MERQNetworkManager::claimRmTaskWithId("Q", [&n](const CaloginModel&) { ++n; }, fail(n)); },
      [=](int& n) {
        MERQQSNetworkManager::getPdfHashByIdWithAppId(
            "A", "P", "S", "I", "C",
            [&n](const std::string& s, const std::string& h) {
              check(!s.empty() && !h.empty());
              ++n;
            },
            fail(n));
      },
      [=](int& n) { MERQQSNetworkManager::signFromHashWithAppId("A", "S", "V", [&n](const std::string&) { ++n; }, fail(n)); },
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::vector<Endpoint> kEndpoints = endpoints();
  World& w = world();
  const uint8_t selector = data[0];
  platform::HttpResult result;
  // Mostly completed replies; now and then each transport failure.
  result.outcome = (selector & 0xF0) == 0xF0 ? static_cast<HttpOutcome>(selector % 7) : HttpOutcome::Completed;
  result.status = 200;
  result.body.assign(data + 1, data + size);

  const auto outcome = MERQNetworkClient::requestResultHandler(result);
  check(outcome.reply.is_object());
  check(outcome.success == MERQErrorTable::isSuccessReply(outcome.reply));
  if (outcome.alertTitle) check(!outcome.success && outcome.reply.size() == 2);

  // The brokerage "data" decoding takes any text.
  const std::string body(data + 1, data + size);
  if (auto text = MERQQSNetworkManager::dencode(body)) MERQQSNetworkManager::convertjsonStringToDict(*text);

  // A fresh transport each time, so recorded requests do not pile up.
  w.transport = std::make_unique<platform::FakeTransport>(w.loop);
  ServiceEnvironment::shared().transport = w.transport.get();
  int calls = 0;
  kEndpoints[selector % kEndpoints.size()](calls);
  for (auto id : w.transport->pending()) {
    w.transport->complete(id, result);
    break;
  }
  w.loop.drain();
  // An issue time-out adds its error-log request; answer it so nothing stays pending.
  for (auto id : w.transport->pending()) w.transport->respond(id, 200, "{}");
  w.loop.drain();
  check(calls == 1);
  return 0;
}
