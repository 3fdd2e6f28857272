// The clients against the loopback test service over HTTPS, TLS verified with its CA: the
// service checks every envelope and plays vouchers, SMS codes, issue, identity and upload.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "core/MERQRecordMapper.h"
#include "core/MERQSignManager.h"
#include "platform/base64.h"
#include "platform/curl_transport.h"
#include "platform/keychain.h"
#include "platform/thread_loop.h"
#include "platform/user_defaults.h"
#include "service/MERQFacenetwork.h"
#include "service/MERQNetworkManager.h"
#include "service/MERQOrgNetworkManager.h"
#include "service/MERQQSNetworkManager.h"
#include "service/ServiceEnvironment.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_service/test_service.h"
#include "tests/service/loopback_client.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using NM = MERQNetworkManager;
using Org = MERQOrgNetworkManager;
using test::Finish;
using test::LoopbackClient;

// Starts a loopback service and builds a client on its addresses. A test passes run a lambda that
// makes one client call; the callbacks end in a Finish, and the text given to Finish is what run
// returns. Each callback puts its own tag in front, so a single string compare tells both which
// callback fired and what it was given.
struct Env {
  test::TestService service;
  // Held by pointer because it can be built only after start(), from the addresses the running
  // service reports.
  std::unique_ptr<LoopbackClient> client;

  // Tests that provoke a time-out pass a short one: 300 ms against a fault that holds the reply
  // for 1000 ms or more. EXPECT is used since gtest's ASSERT macros return from the function and
  // cannot stand in a constructor.
  explicit Env(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    EXPECT_TRUE(service.start());
    client = std::make_unique<LoopbackClient>(service.caPemPath(), service.baseUrl(), service.appId(),
                                              service.appSecret(), timeout);
  }
  // The client goes first so that it never outlives the listener it talks to; left to member
  // destruction, it would be torn down only after stop().
  ~Env() {
    client.reset();
    service.stop();
  }
  std::string run(const std::function<void(Finish)>& start) { return client->run(start); }
  static NM::RawBlock raw(Finish f, const char* tag) { return LoopbackClient::raw(f, tag); }
  static MERQFailureBlock fail(Finish f) { return LoopbackClient::fail(f); }
  // The "content" of a success outcome text.
  static nlohmann::json content(const std::string& outcome) {
    // rfind with position 0 is a starts-with test. A wrong tag is reported here with the whole
    // outcome, but the function goes on and still returns a value.
    EXPECT_EQ(outcome.rfind("ok:", 0), 0u) << outcome;
    // Parsing starts after the first colon, so ok:{"content":{"uuid":"u"}} gives {"uuid":"u"}.
    // With exceptions off, text that is not JSON, or has no "content", yields a null value; a
    // caller that converts a member of it to std::string then throws, and gtest reports that as a
    // failure.
    auto j = nlohmann::json::parse(outcome.substr(outcome.find(':') + 1), nullptr, false);
    return j.is_object() && j.contains("content") ? j["content"] : nlohmann::json();
  }
};

// Gives the public half of a new RSA key as base64 of the bare PKCS#1 structure that i2d_PublicKey
// writes. The private half is dropped, so it suits tests that only need a certificate issued, not
// ones that sign.
std::string rsaPublicKeyPkcs1() {
  // The argument list is variadic and OpenSSL reads the RSA size as a size_t, so a plain int
  // literal here would be undefined behaviour.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  // A null pointer makes i2d_PublicKey allocate the buffer itself, which is why it is released
  // with OPENSSL_free below.
  unsigned char* der = nullptr;
  const int n = i2d_PublicKey(key, &der);
  std::string out = platform::base64Encode(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

// Walks an enrolment in the order the service demands: the voucher is needed to send a code, the
// code to get a proof, and the proof to have a certificate issued. Each step takes its input from
// the reply before it.
TEST(TestService, VoucherSmsIssueAndDetail) {
  Env env;
  const auto voucher = Env::content(env.run([](Finish f) { NM::getVoucherId("13800000000", Env::raw(f, "ok:"), Env::raw(f, "no:")); }))["voucherId"];
  ASSERT_TRUE(voucher.is_string());
  const std::string v = voucher;
  env.client->manager->setVoucherId(v);
  const std::string smsId = Env::content(env.run([v](Finish f) { NM::getCodeWithVoucherId(v, Env::raw(f, "ok:"), Env::raw(f, "no:")); }))["uuid"];
  // The code is taken from the service's own records, in place of reading it off a phone.
  const auto code = env.service.lastSmsCode(v);
  ASSERT_TRUE(code.has_value());
  const std::string proof = Env::content(env.run([&](Finish f) {
    NM::validateCode(*code, smsId, Env::raw(f, "ok:"), Env::raw(f, "no:"));
  }))["smsCodeValidUuid"];
  const std::string publicKey = rsaPublicKeyPkcs1();
  const auto issued = Env::content(env.run([&](Finish f) {
    NM::issueCertPartnerWithPublicKey(publicKey, v, proof, Env::raw(f, "ok:"), Env::fail(f));
  }));
  EXPECT_EQ(issued["certStatus"], 1);
  // The detail call has four callbacks with four tags. Since content() accepts only "ok:", an
  // answer that lands in the noNeed, need or failure callback fails the test.
  const auto detail = Env::content(env.run([&](Finish f) {
    NM::certDetailWithVoucherId(v, "0", 1, Env::raw(f, "ok:"), Env::raw(f, "noNeed:"), Env::raw(f, "need:"),
                                Env::raw(f, "failure:"));
  }));
  EXPECT_EQ(detail["uuid"], issued["uuid"]);
  EXPECT_FALSE(MERQRecordMapper::textOf(detail["signCert"]).empty()) << detail.dump();
  // Every envelope passed the service's own check.
  const auto log = env.service.requestLog();
  // One request each for voucher, SMS, validation, issue and detail. A sixth entry would mean that
  // the client sent something unasked or repeated a call.
  EXPECT_EQ(log.size(), 5u);
  for (const auto& r : log) EXPECT_EQ(r.refusal, 0) << r.path;
  EXPECT_TRUE(env.client->alertTitles().empty());
}

TEST(TestService, OrganisationVoucherAndSms) {
  Env env;
  // This success callback hands over the bare voucher id instead of a JSON reply, so content()
  // does not fit and a failure is told apart by its "fail:" prefix.
  std::string v = env.run([](Finish f) {
    Org::getOrgVoucherId("91110000ORG", "13900000000", [f](const std::string& id) { f(id); }, Env::fail(f));
  });
  ASSERT_FALSE(v.empty());
  ASSERT_NE(v.rfind("fail:", 0), 0u) << v;
  const std::string smsId = Env::content(env.run([v](Finish f) { Org::issueOrgCertSMSCode(v, Env::raw(f, "ok:"), Env::fail(f)); }))["uuid"];
  const auto code = env.service.lastSmsCode(v);
  ASSERT_TRUE(code.has_value());
  const auto validated = Env::content(env.run([&](Finish f) {
    // The order here is voucher, SMS id, code, while NM::validateCode takes the code first. All
    // are strings, so a swap would still compile.
    Org::validatorOrgSMSCode(v, smsId, *code, Env::raw(f, "ok:"), Env::fail(f));
  }));
  EXPECT_TRUE(validated.contains("smsCodeValidUuid"));
}

TEST(TestService, IdentityWithPhotosAndVideo) {
  Env env;
  // The voucher is made directly at the service, which skips the client's enrolment calls that
  // other tests cover.
  const std::string v = env.service.createVoucher("B-ID", "13700000000");
  env.client->manager->setVoucherId(v);
  // The fixed seed gives the same bytes on every run. The photo is no real JPEG; what counts is
  // that its bytes arrive unchanged.
  std::mt19937 rng(3);
  std::string jpeg(20000, '\0');
  for (char& ch : jpeg) ch = static_cast<char>(rng());
  const std::string photo = platform::base64Encode(jpeg);
  EXPECT_EQ(env.run([](Finish f) {
    // The phone number must be the one the voucher was created with above.
    NM::fetchPartnerAuthStatusSuccess([f](const MERQAuthLevel& l) { f("level:" + l.phoneNo); }, Env::fail(f));
  }), "level:13700000000");
  EXPECT_EQ(env.run([&](Finish f) {
    NM::partnerIdentifyIDCardType(0, photo, [f](const MERQUserInfo& u) { f("card:" + u.name); }, Env::fail(f));
  }), "card:测试用户");
  EXPECT_EQ(env.run([&](Finish f) {
    NM::comparisonPartnerIDCardWithName("测试用户", "110101199001010011", "", photo, [f] { f("match"); }, Env::fail(f));
  }), "match");
  std::string storeUuid;
  EXPECT_EQ(env.run([&](Finish f) {
    // The call has two success callbacks: the first for a face that belongs to another person, the
    // second for a match. Only the match gives the storeUuid that the video upload below needs.
    MERQFacenetwork::facePlugCheckPerson(v, photo, "", "iOSorderNO1", "1", "1", [f](const MV_FaceModel&) { f("other"); },
                                         [f, &storeUuid](const MV_FaceModel& m) {
                                           // Stored before f is called, because finishing lets run
                                           // return and the test then reads storeUuid.
                                           storeUuid = m.storeUuid;
                                           f("face:" + m.matchResult);
                                         },
                                         Env::fail(f));
  }), "face:1");
  // The photo arrived as sent (the service logs a digest of its decoded bytes).
  const auto log = env.service.requestLog();
  // The log is read before the upload so that its last entry is the face check. Both guards are
  // needed, as back() and front() on an empty container are undefined.
  ASSERT_FALSE(log.empty());
  ASSERT_FALSE(log.back().attachment.empty());
  unsigned char md[32];
  EVP_Digest(jpeg.data(), jpeg.size(), md, nullptr, EVP_sha256(), nullptr);
  // Room for 64 hex digits and the closing NUL. Each snprintf writes two digits and a NUL that the
  // next round overwrites: i = 1 writes at offset 2, and i = 31 leaves the last NUL at offset 64.
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  EXPECT_EQ(log.back().attachment.front().sha256, hex);

  std::string video(5 * 1024 * 1024, '\0');
  for (char& ch : video) ch = static_cast<char>(rng());
  const std::string path = env.client->dir.file("NQFaceRecord-2.mp4");
  ASSERT_TRUE(test::writeFile(path, video));
  EXPECT_EQ(env.run([&](Finish f) { MERQFacenetwork::facePlugStoreVideo(storeUuid, path, [f] { f("stored"); }, Env::fail(f)); }),
            "stored");
  const auto stored = env.service.storedVideo(storeUuid);
  ASSERT_TRUE(stored.has_value());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 5 MiB strings.
  EXPECT_TRUE(std::string(stored->begin(), stored->end()) == video);
  for (const auto& r : env.service.requestLog()) EXPECT_EQ(r.refusal, 0) << r.path;

  // From here the service answers for this voucher that the face is someone else's, so the same
  // call must reach the first callback instead of the second.
  env.service.setFaceCheck(v, test::FaceCheck::kOtherPerson);
  EXPECT_EQ(env.run([&](Finish f) {
    MERQFacenetwork::facePlugCheckPerson(v, photo, "", "iOSorderNO2", "1", "1", [f](const MV_FaceModel&) { f("other"); },
                                         [f](const MV_FaceModel&) { f("face"); }, Env::fail(f));
  }), "other");
}

TEST(TestService, FaultsMapToCodesAndAlerts) {
  Env env(300ms);
  const std::string v = env.service.createVoucher("B-F", "13600000000");
  auto voucherCall = [](Finish f) { NM::getVoucherId("13600000001", Env::raw(f, "ok:"), Env::raw(f, "no:")); };

  // A delay of 1000 ms outlasts the client's 300 ms, so the client gives up first and reports its
  // own code 1001.
  env.service.scriptFault("/api/v1/cert/getVoucherId", test::Fault::delayFor(1000ms));
  EXPECT_EQ(env.run(voucherCall), "no:{\"code\":1001,\"message\":\"请求超时，请检查网络设置\"}");
  // An empty body and an HTML page both arrive as replies but cannot be read, so both end in
  // 20001. That differs from 10000 at the end of this test, where no connection is made.
  env.service.scriptFault("/api/v1/cert/getVoucherId", test::Fault::emptyBody());
  EXPECT_EQ(env.run(voucherCall), "no:{\"code\":20001,\"message\":\"网络异常，请检查网络设置\"}");
  env.service.scriptFault("/api/v1/cert/getVoucherId", test::Fault::htmlBody());
  EXPECT_EQ(env.run(voucherCall), "no:{\"code\":20001,\"message\":\"网络异常，请检查网络设置\"}");

  // An issue that times out: 1002 for the caller, and exactly one record in the error log.
  env.service.scriptFault("/api/v1/cert/issueCertPartner", test::Fault::delayFor(1000ms));
  EXPECT_EQ(env.run([&](Finish f) { NM::issueCertPartnerWithPublicKey("PK", v, "P", Env::raw(f, "ok:"), Env::fail(f)); }),
            "fail:1002:证书生成超时");
  std::vector<test::ErrorLogEntry> errors;
  // The record reaches the service separately from the failure the caller hears, so it is polled
  // for, up to 100 times 20 ms, or about 2 seconds.
  for (int i = 0; i < 100 && errors.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    errors = env.service.errorLog();
  }
  // The loop stops at the first record. This further wait gives a duplicate time to arrive, so
  // that the size check below can catch it.
  std::this_thread::sleep_for(100ms);
  errors = env.service.errorLog();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].voucherId, v);
  EXPECT_EQ(errors[0].typeCode, "CERT");
  EXPECT_EQ(errors[0].msg, "1002-证书生成超时");

  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails.
  env.client->manager->setSelfSite("https://127.0.0.1:1");
  EXPECT_EQ(env.run(voucherCall), "no:{\"code\":10000,\"message\":\"网络异常，请检查网络设置\"}");
  // One alert for each of the five failed calls, in order. The fourth belongs to the issue: the
  // user sees the general time-out text while the caller was given the certificate one. Sending
  // the error record adds no alert.
  EXPECT_EQ(env.client->alertTitles(), (std::vector<std::string>{"请求超时，请检查网络设置", "网络异常，请检查网络设置",
                                                  "网络异常，请检查网络设置", "请求超时，请检查网络设置",
                                                  "网络异常，请检查网络设置"}));
}

// The faults of an answer the client never hears: the service does what the request asks (the
// voucher holds a certificate for the key sent) while the client hears its time-out, or a
// connection that ended without a reply; or, held by a delay, only once the test releases it.
TEST(TestService, AnAnswerTheClientNeverHearsStillActs) {
  Env env(300ms);
  struct Row {
    const char* name;
    test::Fault fault;
    std::string outcome;
    bool released = false;  // acts only once the delays are released
  };
  const Row rows[] = {
      {"answered after the client gave up", test::Fault::answerAfterClientGaveUp(), "fail:1002:证书生成超时"},
      {"dropped once the request was read", test::Fault::dropAfterActing(), "fail:10000:网络异常，请检查网络设置"},
      {"delayed until released", test::Fault::delayFor(60s), "fail:1002:证书生成超时", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A voucher of its own for each row, so a certificate issued in an earlier row cannot satisfy
    // the check of a later one.
    const std::string v = env.service.createVoucher(std::string("B-") + r.name, "13600000002");
    // This path issues without an SMS proof, so the voucher and a usable key are all the request
    // needs.
    env.service.scriptFault("/api/v1/cert/issueCert", r.fault);
    const std::string key = rsaPublicKeyPkcs1();
    EXPECT_EQ(env.run([&](Finish f) { NM::issueCertWithpublicKey(key, v, Env::raw(f, "ok:"), Env::fail(f)); }),
              r.outcome);
    // Looks in the service's own state, since the client got no reply to go by. It returns the
    // uuid of the certificate this voucher holds; the "rsa" member is absent until one is issued,
    // which gives an empty string.
    auto held = [&] {
      const nlohmann::json state = env.service.state();
      for (const auto& voucher : state["vouchers"]) {
        if (voucher.value("voucherId", "") == v && voucher.contains("rsa")) return voucher["rsa"].value("uuid", "");
      }
      return std::string();
    };
    // The other two rows are checked at once without polling, so there the service must have acted
    // by the time the client reports its failure. A delayed request has done nothing yet, and acts
    // only after the release.
    if (r.released) {
      EXPECT_EQ(held(), "");
      env.service.releaseDelays();
      // Waits at most 10000 rounds of 1 ms, about 10 seconds, and leaves as soon as the
      // certificate shows.
      for (int i = 0; i < 10000 && held().empty(); ++i) std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(held().empty());
    // The service records its own reply as a success, code "0", although the client reported a
    // failure for the same request.
    for (const auto& q : env.service.requestLog()) {
      if (q.path == "/api/v1/cert/issueCert" && q.data.value("voucherId", "") == v) {
        EXPECT_EQ(q.replyCode, "0");
      }
    }
  }
}

// The brokerage listener takes the main listener's scripted faults through the same step: an
// answer the client never hears still opens the signing session, a JSON array or a gateway's page
// reads as unreadable, and a delay holds the request before the service acts.
TEST(TestService, TheBrokerageListenerAppliesTheSameFaults) {
  Env env(300ms);
  // Sends the client's calls to the second listener, which has its own base address.
  ASSERT_TRUE(env.client->manager->setSelfSite(env.service.brokerageBaseUrl()));
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  // The certificate must come from the service's own CA, as the brokerage refuses others. Nothing
  // is signed with the key in this test, so it can be freed right after the issue.
  const std::string cert = env.service.issueRsaCertificate("", key).certBase64;
  EVP_PKEY_free(key);
  struct Row {
    const char* name;
    test::Fault fault;
    std::string outcome;
    bool opened;  // the service opened the session all the same
  };
  // In each row, outcome is what the client hears and opened is what the service did; the two can
  // disagree. The last row shows that the client goes by the body: a readable answer sent with
  // HTTP 500 still counts as success.
  const Row rows[] = {
      {"answered after the client gave up", test::Fault::answerAfterClientGaveUp(), "fail:1001:请求超时，请检查网络设置",
       true},
      {"dropped once the request was read", test::Fault::dropAfterActing(), "fail:10000:网络异常，请检查网络设置", true},
      {"a JSON array", test::Fault::nonObjectJson(), "fail:20001:网络异常，请检查网络设置", false},
      {"a gateway's page", test::Fault::htmlBody(), "fail:20001:网络异常，请检查网络设置", false},
      {"held past the client's time-out", test::Fault::delayFor(60s), "fail:1001:请求超时，请检查网络设置", false},
      {"HTTP 500 with the service's answer", test::Fault::httpStatus(500), "ok", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Sessions pile up over the rows, so each row is judged by the growth of the count, not by its
    // total.
    const size_t before = env.service.brokerageSessions().size();
    env.service.scriptFault("/getPdfHashById", r.fault);
    EXPECT_EQ(env.run([&](Finish f) {
      MERQQSNetworkManager::getPdfHashByIdWithAppId(
          "app", std::string("pdf ") + r.name, "1", "", cert, [f](const std::string&, const std::string&) { f("ok"); },
          Env::fail(f));
    }),
              r.outcome);
    EXPECT_EQ(env.service.brokerageSessions().size(), before + (r.opened ? 1 : 0));
    bool logged = false;
    // One brokerage entry that names a fault is enough. The log is cleared after each row, so an
    // entry from an earlier row cannot count here.
    for (const auto& q : env.service.requestLog()) logged |= q.listener == "brokerage" && !q.fault.empty();
    EXPECT_TRUE(logged);
    env.service.clearRequestLog();
  }
  // The held request goes on once released.
  const size_t before = env.service.brokerageSessions().size();
  // The row with the 60 s delay left its request waiting in the service, and it is the only one
  // that can still open a session. The count taken just before must therefore grow by exactly one.
  env.service.releaseDelays();
  for (int i = 0; i < 10000 && env.service.brokerageSessions().size() == before; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(env.service.brokerageSessions().size(), before + 1);
}

// A fault that sets one member of the answer's "content": the detail says another state of the
// certificate it still describes.
TEST(TestService, AContentMemberFaultChangesOnlyThatMember) {
  Env env;
  const std::string v = env.service.createVoucher("B-C", "13600000003");
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  // Issued directly at the service for the voucher, so the detail call has something to describe
  // without the SMS steps.
  const test::IssuedCertificate cert = env.service.issueRsaCertificate(v, key);
  EVP_PKEY_free(key);
  auto detail = [&](Finish f) {
    NM::certDetailWithVoucherId(v, "0", 1, Env::raw(f, "ok:"), Env::raw(f, "none:"), Env::raw(f, "agree:"),
                                Env::raw(f, "no:"));
  };
  // The unfaulted answer is fetched first and serves as the baseline for the comparison below.
  const nlohmann::json plain = Env::content(env.run(detail));
  env.service.scriptFault("/api/v1/cert/getCertInfo", test::Fault::contentMember("certStatus", 2));
  nlohmann::json changed = Env::content(env.run(detail));
  EXPECT_EQ(changed["certStatus"], 2);
  // Putting the baseline's value back into the one member that was set lets a whole-object compare
  // prove that nothing else in the content moved.
  changed["certStatus"] = plain["certStatus"];
  EXPECT_EQ(changed, plain);
  EXPECT_EQ(plain.value("uuid", ""), cert.uuid);
  // A fault written as JSON, read back and written again must be the same text; the control
  // listener takes faults in this form. The value 0 checks that a zero is kept and not treated as
  // absent.
  EXPECT_EQ(test::Fault::fromJson(test::Fault::contentMember("certStatus", 0).toJson())->toJson(),
            test::Fault::contentMember("certStatus", 0).toJson());
}

}  // namespace
}  // namespace mvs
