// Scripted faults as a plain client sees them, stop() during a delay, and the scripted identity
// and face answers.

#include <gtest/gtest.h>

#include <thread>

#include "tests/testsupport/plain_client.h"

namespace mvs::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each test scripts a fault or an answer on an in-process service, sends signed requests through a
// libcurl client and compares the transport result, HTTP status or JSON with the script. The
// fixture starts a new service and creates one voucher for each test, and call() wraps that
// voucher's id in a fresh envelope, so a test varies just the path, the time-out and the script.
// Some checks index the request log by position, so a request added to those tests shifts what
// they look at.
const char* const kPath = "/api/v1/cert/fetchPartnerAuthStatus";

class FaultsTest : public ::testing::Test {
 protected:
  // ASSERT rather than EXPECT: a fatal failure here makes gtest skip the test body, which would
  // otherwise call a service that never started.
  void SetUp() override {
    ASSERT_TRUE(service.start());
    voucherId = service.createVoucher("BIZ", "13800000000");
  }
  plain::HttpReply call(long timeoutMs = 10000, const char* path = kPath) {
    return client.postEnvelope(path, client.envelope({{"voucherId", voucherId}}).json(), timeoutMs);
  }

  TestService service;
  // Keeps a reference to service, so it is declared after it and destroyed before it.
  plain::Client client{service};
  std::string voucherId;
};

TEST_F(FaultsTest, EachKnobIsWhatAPlainClientSees) {
  // The delay, on a path of its own: on a loaded machine the client's time-out can pass in the
  // TLS handshake, before the service takes the request, and a fault still scripted would then
  // answer the next knob's request. So every request there is delayed, and the call is made
  // again until the service took one; each times out.
  const char* const slowPath = "/api/v1/cert/getCertInfo";
  // The 2 s delay is well above the 300 ms the client waits below, so no delayed reply can arrive
  // in time.
  service.scriptFault(slowPath, Fault::delayFor(2s), TestService::kAlways);
  auto tookDelay = [&] {
    for (const auto& r : service.requestLog())
      if (r.path == slowPath && r.fault == "delay") return true;
    return false;
  };
  // Twenty attempts of 300 ms bound the loop to roughly 6 s; it normally ends as soon as one
  // delayed request is in the log.
  for (int attempt = 0; attempt < 20 && !tookDelay(); ++attempt) {
    auto slow = call(300, slowPath);
    EXPECT_EQ(slow.curl, CURLE_OPERATION_TIMEDOUT);
    // 1500 ms lies between the client's 300 ms and the service's 2 s, so passing shows that the
    // client gave up by itself, with slack for a slow machine.
    EXPECT_LT(slow.elapsed, 1500ms);
  }
  EXPECT_TRUE(tookDelay());
  // A kAlways fault does not run out, so it has to be removed by hand.
  service.clearFaults();

  // Without a count a fault answers one request. Each script and its call below must stay paired:
  // an extra call in between would use up the fault and leave the next check with a normal reply.
  service.scriptFault(kPath, Fault::emptyBody());
  auto empty = call();
  EXPECT_EQ(empty.curl, CURLE_OK);
  EXPECT_TRUE(empty.body.empty());

  service.scriptFault(kPath, Fault::htmlBody());
  auto html = call();
  EXPECT_EQ(html.curl, CURLE_OK);
  EXPECT_TRUE(html.json().is_discarded());

  service.scriptFault(kPath, Fault::nonObjectJson());
  auto array = call();
  EXPECT_TRUE(array.json().is_array());

  service.scriptFault(kPath, Fault::closeConnection());
  auto closed = call();
  // Any curl error will do, as which one is reported depends on the moment the connection drops.
  // The status stays 0 because no response line was received.
  EXPECT_NE(closed.curl, CURLE_OK);
  EXPECT_TRUE(closed.body.empty());
  EXPECT_EQ(closed.status, 0);

  service.scriptFault(kPath, Fault::httpStatus(500));
  auto status = call();
  // Just the status changes: the body is still the voucher's normal answer with code "0", so a
  // client that read the body alone would see success.
  EXPECT_EQ(status.status, 500);
  EXPECT_EQ(status.json()["code"], "0");
  EXPECT_EQ(status.json()["content"]["phoneNo"], "13800000000");

  // The bytes a test chose, as they are, also when scripted over the control listener.
  const std::string body = "{\"code\":[[\"0\"]],\"x\":\"\xe7\xad\xbe\"";
  // The text has no closing brace and so is not JSON itself. Going through toJson() and fromJson()
  // shows that the fault carries it as a string, without parsing or tidying it.
  const auto raw = Fault::fromJson(Fault::rawBody(body).toJson());
  ASSERT_TRUE(raw);
  service.scriptFault(kPath, *raw);
  auto exact = call();
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body, body);

  // Every fault above was used once; the path answers normally again.
  auto normal = call();
  EXPECT_EQ(normal.status, 200);
  EXPECT_EQ(normal.json()["code"], "0");
}

TEST_F(FaultsTest, ReplyShapes) {
  // Rows that compare the whole object also prove that nothing else is in the reply: code "1001"
  // without a message must give exactly one member. The other rows look at single members and
  // leave the rest open.
  struct Case {
    const char* name;
    Fault fault;
    std::function<void(const json&)> check;
  } cases[] = {
      {"any code and message", Fault::code("123456", "换个说法"),
       [](const json& j) { EXPECT_EQ(j, json({{"code", "123456"}, {"message", "换个说法"}})); }},
      {"code without message", Fault::code("1001", std::nullopt), [](const json& j) { EXPECT_EQ(j, json({{"code", "1001"}})); }},
      {"message removed", Fault::removeMember("message"),
       [](const json& j) { EXPECT_FALSE(j.contains("message")); EXPECT_EQ(j["code"], "0"); }},
      {"content removed", Fault::removeMember("content"),
       [](const json& j) { EXPECT_FALSE(j.contains("content")); EXPECT_EQ(j["code"], "0"); }},
      {"code that reads as zero", Fault::replaceCode("00"), [](const json& j) { EXPECT_EQ(j["code"], "00"); }},
  };
  for (auto& c : cases) {
    // One use and one call per row, so no fault carries over into the next row.
    service.scriptFault(kPath, c.fault);
    SCOPED_TRACE(c.name);
    c.check(call().json());
  }
}

TEST_F(FaultsTest, CountsOnceNTimesAndAlways) {
  // Faults are counted per path: two uses here give 1001, 1001, then 0, while the kAlways fault on
  // the other path neither runs out nor touches this one.
  service.scriptFault(kPath, Fault::code("1001"), 2);
  service.scriptFault("/api/v1/cert/issueCertPartner", Fault::code("1001"), TestService::kAlways);
  EXPECT_EQ(call().json()["code"], "1001");
  EXPECT_EQ(call().json()["code"], "1001");
  EXPECT_EQ(call().json()["code"], "0");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(10000, "/api/v1/cert/issueCertPartner").json()["code"], "1001");
  // A certificate-detail failure never reads as 0 unless scripted so.
  auto detail = client.postEnvelope("/api/v1/cert/getCertInfo",
                                    client.envelope({{"voucherId", voucherId}, {"checkPinProtocol", 0}}).json());
  // atoll gives 0 for text that is not a number as well, so this rejects "0", "00" and a code such
  // as "abc" alike.
  EXPECT_NE(std::atoll(detail.json()["code"].get<std::string>().c_str()), 0);
  auto log = service.requestLog();
  // Three calls on kPath, three on the issuing path and one for the detail make 7. Entry 0 met a
  // scripted reply; entry 2 came after both uses were spent, so its fault is empty.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0].fault, "reply");
  EXPECT_EQ(log[2].fault, "");
}

TEST_F(FaultsTest, StopDuringADelayEndsPromptly) {
  service.scriptFault(kPath, Fault::delayFor(30s), TestService::kAlways);
  std::vector<std::thread> clients;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&] {
      // The 20 s limit is shorter than the 30 s delay, so no call can succeed. A time-out would
      // satisfy the next check too; the 3 s bound at the end is what shows that stop() ended the
      // calls.
      auto r = call(20000);
      EXPECT_NE(r.curl, CURLE_OK);
      ++ended;
    });
  }
  // Polls for up to about 1 s until the service has logged all three requests. Stopping earlier
  // could meet clients still connecting, and the interrupted delay would go untested.
  for (int i = 0; i < 200 && service.requestLog().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(service.requestLog().size(), 3u);  // all three wait in the delay now
  auto t0 = std::chrono::steady_clock::now();
  service.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  for (auto& t : clients) t.join();
  EXPECT_EQ(ended, 3);
  // Measured from the same start as the stop() check, so it also covers the clients noticing the
  // closed connections and being joined.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(FaultsTest, IdentityAndFaceAnswersPerVoucher) {
  // The photo is given as Base64 text and is empty by default. Replacing the attachment after
  // envelope() is fine, since the signature does not cover it.
  auto post = [&](const char* path, json params, std::string photo = "") {
    plain::Envelope e = client.envelope(params);
    e.attachment = json({{"photo", photo}}).dump(2);
    return client.postEnvelope(path, e.json()).json();
  };
  EXPECT_EQ(post("/api/v1/cert/fetchPartnerAuthStatus", {{"voucherId", voucherId}})["content"]["authLevel"], 1);
  // Replaces the answer for this voucher on this path, so the same request goes from authLevel 1
  // to 2.
  service.setVoucherAnswer(voucherId, "/api/v1/cert/fetchPartnerAuthStatus",
                           {{"code", "0"}, {"content", {{"realAuth", 1}, {"authLevel", 2}}}});
  EXPECT_EQ(post("/api/v1/cert/fetchPartnerAuthStatus", {{"voucherId", voucherId}})["content"]["authLevel"], 2);

  json portrait = post("/api/v1/identifypartner/ocr4ID", {{"voucherId", voucherId}, {"type", 0}}, "QUJD");
  // value() falls back to "", so a missing member fails this check just as an empty one does.
  EXPECT_FALSE(portrait["content"].value("identyId", "").empty());
  EXPECT_FALSE(portrait["content"].value("name", "").empty());
  // This side sends no voucherId; it passes an identyId, which must come back unchanged.
  json emblem = post("/api/v1/identify/ocr4ID", {{"type", 1}, {"identyId", "ID-1"}}, "QUJD");
  EXPECT_EQ(emblem["content"]["identyId"], "ID-1");
  EXPECT_FALSE(emblem["content"].value("vaild_priod", "").empty());
  EXPECT_EQ(post("/api/v1/identifypartner/comparisonID", {{"voucherId", voucherId}, {"name", "N"}, {"certId", "C"}},
                 "QUJD")["content"]["verifyResult"], "0");

  json face = {{"errMsg", ""}, {"voucherId", voucherId}, {"orderNo", "iOSorderNO1"}, {"checkStatus", "1"}, {"procType", "1"}};
  EXPECT_EQ(post("/api/v1/facePlug/checkPerson", face, "QUJD")["content"]["matchResult"], "1");
  // A mismatch shows in matchResult, whereas kOtherPerson below shows in the reply's code, with
  // content still present.
  service.setFaceCheck(voucherId, FaceCheck::kNoMatch);
  EXPECT_EQ(post("/api/v1/facePlug/checkPerson", face, "QUJD")["content"]["matchResult"], "0");
  service.setFaceCheck(voucherId, FaceCheck::kOtherPerson);
  json other = post("/api/v1/facePlug/checkPerson", face, "QUJD");
  EXPECT_EQ(other["code"], "440008");
  EXPECT_TRUE(other["content"].contains("storeUuid"));

  EXPECT_EQ(post("/api/v1/faceplus/livingDetect", {{"voucherId", voucherId}})["code"], "0");  // never called: plain success
  // The empty braces make a null JSON value, which envelope() turns into an empty object.
  EXPECT_EQ(post("/api/v1/no/such/path", {})["code"], std::to_string(service_code::kUnknownPath));

  // Photos are logged by size and digest, never as text.
  for (const auto& entry : service.requestLog()) {
    for (const auto& [k, v] : entry.envelope) EXPECT_NE(k, "attachment");
  }
  auto log = service.requestLog();
  // Entry 2 is the portrait, the first request with a photo. "QUJD" decodes to "ABC", so size 3
  // and the digest refer to the decoded bytes, not to the four Base64 characters.
  ASSERT_EQ(log[2].attachment.size(), 1u);
  EXPECT_EQ(log[2].attachment[0].size, 3u);
  EXPECT_EQ(log[2].attachment[0].sha256, plain::sha256Hex("ABC"));
}

}  // namespace
}  // namespace mvs::test
