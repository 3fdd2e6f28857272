// Which callback an outcome reaches: the certificate detail's routing by code, the identity
// comparison's verdict, the face check's other-person code, the issue time-out with its single
// error-log record, and the records handed to success callbacks.

#include <gtest/gtest.h>

#include "service/MERQFacenetwork.h"
#include "service/MERQNetworkManager.h"
#include "service/MERQOrgNetworkManager.h"
#include "service/MERQServiceClient.h"
#include "tests/service/service_test_env.h"

namespace mvs {
namespace {

using platform::HttpOutcome;
using test::ServiceTestEnv;
using NM = MERQNetworkManager;

// An outcome: a service reply body, or a transport failure.
struct Reply {
  // When set, this wins and `outcome` is ignored, so a case lists either a body alone or
  // `std::nullopt` with an outcome.
  std::optional<std::string> body;
  HttpOutcome outcome = HttpOutcome::Completed;
};

// Works on the oldest pending request, so the endpoint must have been called first. Both paths
// drain the manual loop before returning, so the callbacks have already run when the caller checks
// its list.
void deliver(ServiceTestEnv& env, const Reply& r) {
  if (r.body) {
    env.answer(200, *r.body);
  } else {
    env.fail(r.outcome);
  }
}

// The code may come as text or as a number, and a reply with no code at all counts as success. Two
// codes have blocks of their own; other codes, transport failures and a body that does not parse
// end in the failure block.
TEST(Routing, CertificateDetailPersonalAndOrganisation) {
  struct Case {
    const char* name;
    Reply reply;
    // The tag expected before the first colon of the recorded event.
    const char* callback;
  } cases[] = {
      {"code text 0", {R"({"code":"0"})"}, "success"},
      {"code number 0", {R"({"code":0})"}, "success"},
      {"code 00", {R"({"code":"00"})"}, "success"},
      {"no code", {R"({"message":"m"})"}, "success"},
      {"200005", {R"({"code":"200005"})"}, "noNeed"},
      {"710002 as a number", {R"({"code":710002})"}, "need"},
      {"206003", {R"({"code":"206003"})"}, "failure"},
      {"-1001", {R"({"code":"-1001"})"}, "failure"},
      {"time-out", {std::nullopt, HttpOutcome::TimedOut}, "failure"},
      {"offline", {std::nullopt, HttpOutcome::Offline}, "failure"},
      {"refused", {std::nullopt, HttpOutcome::NoConnection}, "failure"},
      {"not JSON", {"<html/>"}, "failure"},
  };
  // One table serves both clients, so the personal and the organisation call are held to the same
  // routing.
  for (bool org : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (org ? " (organisation)" : ""));
      // A new environment for each case resets the shared `ServiceEnvironment` and starts with no
      // pending request, so `deliver` can't answer one left by an earlier case.
      ServiceTestEnv env;
      std::vector<std::string> got;
      // The returned closure outlives this call, so it copies `tag`, a pointer to a string
      // literal, and refers only to `got`, which lives until the end of the case.
      auto block = [&](const char* tag) {
        return [&got, tag](const nlohmann::json& r) { got.push_back(std::string(tag) + ":" + r.dump()); };
      };
      if (org) {
        MERQOrgNetworkManager::getCertInfo("V1", "0", block("success"), block("noNeed"), block("need"),
                                           block("failure"));
      } else {
        NM::certDetailWithVoucherId("V1", "0", 1, block("success"), block("noNeed"), block("need"), block("failure"));
      }
      deliver(env, c.reply);
      // Exactly one entry rules out both a lost callback and a second one, and it must stop the
      // test because `got[0]` is read next.
      ASSERT_EQ(got.size(), 1u);
      // Tags hold no colon, so the first one ends the tag even though the dumped JSON has more:
      // `need:{"code":710002}` gives `need`.
      EXPECT_EQ(got[0].substr(0, got[0].find(':')), c.callback);
      // Each callback gets the reply or the transport's dictionary unconverted.
      if (c.reply.body && c.reply.body->front() == '{') {
        // Parsing and dumping the sent body evens out spacing and member order but keeps types, so
        // a code sent as the number 0 must not arrive as the text "0".
        EXPECT_EQ(got[0].substr(got[0].find(':') + 1), nlohmann::json::parse(*c.reply.body).dump());
      }
    }
  }
}

// A zero reply code is not enough: the verdict inside `content` must also be 0, as a number or as
// text. A missing verdict counts as a mismatch.
TEST(Routing, IdentityComparisonVerdict) {
  struct Case {
    const char* body;
    // Either `success` or code and message. A failed verdict under code "0" is reported as -1,
    // while a refused reply keeps its own code, "30001" becoming 30001. The reply's message is
    // used if there is one, otherwise a fixed text.
    const char* expected;
  } cases[] = {
      {R"({"code":"0","content":{"verifyResult":0}})", "success"},
      {R"({"code":"0","content":{"verifyResult":"0"}})", "success"},
      {R"({"code":"0","content":{"verifyResult":1}})", "-1:身份核实失败"},
      {R"({"code":"0"})", "-1:身份核实失败"},
      {R"({"code":"30001"})", "30001:身份核实失败"},
      {R"({"code":"30001","message":"姓名不符"})", "30001:姓名不符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ServiceTestEnv env;
    std::vector<std::string> got;
    NM::comparisonPartnerIDCardWithName(
        "N", "110", "ID", "PH", [&] { got.push_back("success"); },
        [&](long code, const std::string& m) { got.push_back(std::to_string(code) + ":" + m); });
    env.answer(200, c.body);
    // Comparing the whole list also shows that the other block stayed silent.
    EXPECT_EQ(got, std::vector<std::string>{c.expected});
  }
}

TEST(Routing, FaceCheckOtherPerson) {
  struct Case {
    const char* body;
    // The tag is followed by `storeUuid` and `matchResult`. For 440008 without `content` both are
    // empty, which leaves `other:/`; the block still runs.
    const char* expected;
  } cases[] = {
      {R"({"code":"0","content":{"storeUuid":"S1","procType":"1","matchResult":"1"}})", "success:S1/1"},
      {R"({"code":"440008","content":{"storeUuid":"S2","matchResult":"0"}})", "other:S2/0"},
      {R"({"code":440008})", "other:/"},
      {R"({"code":"440009","message":"不是本人"})", "fail:440009:不是本人"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ServiceTestEnv env;
    std::vector<std::string> got;
    auto face = [&](const char* tag) {
      return [&got, tag](const MV_FaceModel& m) {
        got.push_back(std::string(tag) + ":" + m.storeUuid + "/" + m.matchResult);
      };
    };
    // The other-person block comes before the success block. Both take the same model, so swapping
    // them would still compile; only the tags in the events would show it.
    MERQFacenetwork::facePlugCheckPerson(
        "V1", "FACE", "", "iOSorderNO1", "1", "1", face("other"), face("success"),
        [&](long code, const std::string& m) { got.push_back("fail:" + std::to_string(code) + ":" + m); });
    env.answer(200, c.body);
    EXPECT_EQ(got, std::vector<std::string>{c.expected});
  }
}

// A transport time-out of an issue: the alert, the caller's 1002 and exactly one "CERT"
// record; the renewal and the organisation issue keep 1001 and log nothing.
TEST(Routing, IssueTimeOut) {
  struct Case {
    const char* name;
    // Starts the request with the failure block it is given. One row ignores the block and passes
    // `nullptr`, which checks that the alert and the log record don't depend on it.
    std::function<void(MERQFailureBlock)> call;
    // Failure block and alert write to the same list, so this fixes their order too: the block
    // first, then the alert.
    std::vector<std::string> expected;
    bool logged;
  } cases[] = {
      {"RSA issue", [](MERQFailureBlock f) { NM::issueCertPartnerWithPublicKey("PK", "V-run", "S", nullptr, f); },
       {"fail:1002:证书生成超时", "alert:请求超时，请检查网络设置||确定"}, true},
      {"SM2 issue",
       [](MERQFailureBlock f) { NM::issueSM2DoubleCertPartnerWithPublicKey("PK", "V-run", "S", "K", "A", nullptr, f); },
       {"fail:1002:证书生成超时", "alert:请求超时，请检查网络设置||确定"}, true},
      {"issue without a failure block",
       [](MERQFailureBlock) { NM::issueCertWithpublicKey("PK", "V-run", nullptr, nullptr); },
       {"alert:请求超时，请检查网络设置||确定"}, true},
      {"SM2 renewal",
       [](MERQFailureBlock f) { NM::SM2KeyRecovryWithVoucherId(std::string("V-run"), "PK", "K", "A", "S", nullptr, f); },
       {"fail:1001:请求超时，请检查网络设置", "alert:请求超时，请检查网络设置||确定"}, false},
      {"organisation issue",
       [](MERQFailureBlock f) { MERQOrgNetworkManager::issueSM2OrgDoubleCert("V-run", "PK", "A", "S", "K", nullptr, f); },
       {"fail:1001:请求超时，请检查网络设置", "alert:请求超时，请检查网络设置||确定"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceTestEnv env;
    c.call([&](long code, const std::string& m) { env.events.push_back("fail:" + std::to_string(code) + ":" + m); });
    // Fails the issue request, the only one pending. A log request sent in response is created
    // while the loop drains and stays pending for the second `fail` below.
    env.fail(HttpOutcome::TimedOut);
    EXPECT_EQ(env.events, c.expected);
    const auto all = env.transport.requests();
    // `requests()` still holds the failed issue request, so a logged case has two entries. The
    // check must stop the test because `all[1]` is read next.
    ASSERT_EQ(all.size(), c.logged ? 2u : 1u);
    if (c.logged) {
      EXPECT_EQ(all[1].url, std::string(test::kTestBase) + "/api/v1/sysErrorLog/pushErroLog");
      // Compares the exact text, so member order and spacing count. The voucher is the call's own
      // "V-run", not the manager's "V-core".
      EXPECT_EQ(ServiceTestEnv::dataTextOf(all[1]),
                "{\n  \"voucherId\" : \"V-run\",\n  \"typeCode\" : \"CERT\",\n  \"msg\" : \"1002-证书生成超时\"\n}");
      // The log request's own failure only shows its alert.
      env.events.clear();
      // The issue request is already finished, so the oldest pending request is now the log
      // record.
      env.fail(HttpOutcome::NoConnection);
      EXPECT_EQ(env.events, std::vector<std::string>{"alert:网络异常，请检查网络设置||确定"});
      // Still two: a log record that fails is not itself logged, so a dead network can't start a
      // chain of records.
      EXPECT_EQ(env.transport.requests().size(), 2u);
    }
  }
}

// An issue request that never left the device (no network, a host not reached, a failed
// handshake) goes to the issue endpoints' notSent block, with the transport's code, message and
// alert; one that may have reached the service goes to the failure block as before.
TEST(Routing, IssueNeverSent) {
  using IssueCall = std::function<void(MERQFailureBlock, MERQFailureBlock)>;
  // Both blocks have the same type and go in as failure first, notSent second; the tags recorded
  // below would expose a swap.
  const std::vector<std::pair<const char*, IssueCall>> endpoints = {
      {"RSA issue", [](auto f, auto n) { NM::issueCertPartnerWithPublicKey("PK", "V-run", "S", nullptr, f, n); }},
      {"RSA reset issue", [](auto f, auto n) { NM::issueCertWithpublicKey("PK", "V-run", nullptr, f, n); }},
      {"SM2 issue",
       [](auto f, auto n) { NM::issueSM2DoubleCertPartnerWithPublicKey("PK", "V-run", "S", "K", "A", nullptr, f, n); }},
      {"SM2 renewal",
       [](auto f, auto n) { NM::SM2KeyRecovryWithVoucherId(std::string("V-run"), "PK", "K", "A", "S", nullptr, f, n); }},
      {"organisation issue",
       [](auto f, auto n) { MERQOrgNetworkManager::issueSM2OrgDoubleCert("V-run", "PK", "A", "S", "K", nullptr, f, n); }},
      {"organisation renewal",
       [](auto f, auto n) {
         MERQOrgNetworkManager::SM2OrgDoubleKeyRecovryWithVoucherId(std::string("V-run"), "PK", "K", "A", "S", nullptr,
                                                                   f, n);
       }},
  };
  // `NoConnection` and `Failed` give the same code, message and alert, so only the tag tells them
  // apart. `Offline` has its own code, 1003, and an alert worded differently from its message.
  const std::vector<std::pair<HttpOutcome, std::vector<std::string>>> outcomes = {
      {HttpOutcome::NoConnection, {"notSent:10000:网络异常，请检查网络设置", "alert:网络异常，请检查网络设置||确定"}},
      {HttpOutcome::TlsFailure, {"notSent:10000:网络异常，请检查网络设置", "alert:网络异常，请检查网络设置||确定"}},
      {HttpOutcome::Offline, {"notSent:1003:网络异常,请检查网络设置", "alert:网络未连接, 请连接后重试||确定"}},
      {HttpOutcome::Failed, {"fail:10000:网络异常，请检查网络设置", "alert:网络异常，请检查网络设置||确定"}},
  };
  // Runs each endpoint with each outcome, 6 by 4 or 24 combinations, each in its own environment.
  for (const auto& [name, call] : endpoints) {
    for (const auto& [outcome, expected] : outcomes) {
      SCOPED_TRACE(std::string(name) + ", " + platform::httpOutcomeName(outcome));
      ServiceTestEnv env;
      // Writes to the list the alert presenter uses, so the expected order is the block first and
      // then the alert.
      auto heard = [&env](const char* tag) {
        return [&env, tag](long code, const std::string& m) {
          env.events.push_back(std::string(tag) + ":" + std::to_string(code) + ":" + m);
        };
      };
      call(heard("fail"), heard("notSent"));
      env.fail(outcome);
      // Equality of the full list also proves that only one of the two blocks ran and that a
      // single alert was shown.
      EXPECT_EQ(env.events, expected);
    }
  }
}

TEST(Records, FilledFromContent) {
  ServiceTestEnv env;
  MERQAuthLevel level;
  NM::fetchPartnerAuthStatusSuccess([&](const MERQAuthLevel& l) { level = l; }, nullptr);
  // `authLevel` is sent as text and `realAuth` as a number; both must end up as integers.
  env.answer(200, R"({"code":"0","content":{"realAuth":1,"authLevel":"2","phoneNo":"138","idNo":"110"}})");
  EXPECT_EQ(level.realAuth, 1);
  EXPECT_EQ(level.authLevel, 2);
  EXPECT_EQ(level.phoneNo, "138");

  std::vector<MERQOriginHashModel> hashes;
  NM::getSignHashDatas({"aGk=", "aGo="}, "", [&](const std::vector<MERQOriginHashModel>& h) { hashes = h; }, nullptr);
  // Here `content` is an array. The second entry has no `signNo` and must still be delivered, in
  // its place, and the reply's `hash` lands in `originHah`.
  env.answer(200, R"({"code":"0","content":[{"asn1Pack":"P1","hash":"aGk=","signNo":"N1"},{"asn1Pack":"P2","hash":"aGo="}]})");
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].asn1Pack, "P1");
  EXPECT_EQ(hashes[0].originHah, "aGk=");
  EXPECT_EQ(hashes[0].signNo, "N1");
  EXPECT_EQ(hashes[1].originHah, "aGo=");

  // A starting value that no reply contains, so a callback that never ran can't pass for one that
  // delivered an empty id.
  std::string voucher = "unset";
  MERQOrgNetworkManager::getOrgVoucherId("B", "138", [&](const std::string& v) { voucher = v; }, nullptr);
  env.answer(200, R"({"code":"0","content":{"voucherId":"12345678901"}})");
  EXPECT_EQ(voucher, "12345678901");
}

// The core reaches the endpoints through its port.
TEST(ServicePort, ForwardsToTheEndpoints) {
  ServiceTestEnv env;
  // The calls below go through the port the manager holds, not to the endpoint classes directly.
  env.manager.setService(std::make_shared<MERQServiceClient>());
  MERQServicePort& port = *env.manager.service();
  port.pushErroLog("V-run", "CA", "1-x");
  // The `std::nullopt` argument must leave no member behind: the body checked below holds `bizNo`
  // alone.
  port.prepareBizNo("B1", std::nullopt, nullptr, nullptr);
  // Starts at 0 so that 10000 at the end shows the failure block ran.
  long code = 0;
  port.getOrgVoucherId("B1", "138", nullptr, [&](long c, const std::string&) { code = c; });
  const auto all = env.transport.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].url, std::string(test::kTestBase) + "/api/v1/sysErrorLog/pushErroLog");
  EXPECT_NE(ServiceTestEnv::dataTextOf(all[0]).find("\"V-run\""), std::string::npos);
  EXPECT_EQ(all[1].url, std::string(test::kTestBase) + "/api/v1/cert/prepareWithBizNo");
  EXPECT_EQ(ServiceTestEnv::dataTextOf(all[1]), "{\n  \"bizNo\" : \"B1\"\n}");
  EXPECT_EQ(all[2].url, std::string(test::kTestBase) + "/api/v1/certOrg/getVoucherId");
  // `answer` would take the oldest request, the log record, so the newest one, the voucher
  // request, is picked here by hand. Responding this way doesn't run the loop, hence the drain.
  // Code "00" without a voucher id must reach the failure block.
  env.transport.respond(env.transport.pending().back(), 200, R"({"code":"00"})");
  env.core.loop.drain();
  EXPECT_EQ(code, 10000);
}

}  // namespace
}  // namespace mvs
