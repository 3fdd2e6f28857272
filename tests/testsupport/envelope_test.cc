// The service's envelope check seen from a plain HTTPS client: the published golden vectors
// pass, each tampering is refused with its own code, and the unsigned attachment is accepted
// when changed (the recorded weakness of the wire form).

#include <gtest/gtest.h>

#include <functional>

#include "tests/testsupport/plain_client.h"

namespace mvs::test {
namespace {

namespace code = service_code;
using nlohmann::json;

// Posts signed envelopes to a running TestService over HTTPS and compares the code in the reply,
// and in some tests the service's logs, with what is expected. json() signs an envelope from its
// fields as they stand, so a field set on plain::Envelope before that call is covered by a
// matching signature, while an edit to the finished JSON leaves the old signature behind. The
// tests choose between the two to reach either the signature check or the checks on app, time and
// content.
class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start()); }
  // The wire carries the code as a decimal string, hence std::stoi. An object without a code gives
  // -1 instead of an exception; a reply that is no object also records a failure with its body.
  int replyCode(const plain::HttpReply& r) {
    json j = r.json();
    EXPECT_TRUE(j.is_object()) << r.body;
    return j.is_object() && j.contains("code") ? std::stoi(j["code"].get<std::string>()) : -1;
  }

  TestService service;
  // Must stay below service: members are built in the order they are declared, and this
  // initializer uses service.
  plain::Client client{service};
};

// wire-protocols golden vectors: the digest we compute must be the published one, and the
// service must accept the envelope carrying it.
TEST(EnvelopeGolden, AcceptsTheGoldenVectors) {
  struct Case {
    // Absent and empty data are different inputs to the digest: std::nullopt and "" have different
    // published values below, so one must not be turned into the other.
    std::optional<std::string> data;
    const char* digest;
  } cases[] = {
      {"ewogICJ2b3VjaGVySWQiIDogIlYxMjMiCn0=", "da6fc81f05e3f713e20cd429f36f178934537066074e32d342ae8524a6cdd266"},
      {std::nullopt, "622bcdd2d04ea57b9e09c86b1425ff50c343c64bd094d2c8f90e653467e2bf16"},
      {"", "3739ab6043833c3b53edc759683bc331ffa38a65356f0de315ff530729495cb2"},
  };
  for (const auto& c : cases) {
    // One service per vector: the three share a bussNo, which one service would call a replay.
    TestService service;
    ASSERT_TRUE(service.start());
    service.registerApp("demoApp", "demoSecret");
    // The vectors carry a fixed timestamp; setting the clock to the same millisecond makes their
    // age zero, inside the five minutes the service allows.
    service.setClockMillis(1700000000000);
    plain::Envelope e;
    e.appId = "demoApp";
    e.secret = "demoSecret";
    e.data = c.data;
    e.bussNo = "0f8fad5b-d9cb-469f-a165-70867728950e";
    e.timestamp = "1700000000000";
    // Compared before anything is sent, so a wrong digest on the client's side is not taken for a
    // refusal by the service.
    ASSERT_EQ(e.signInfo(), c.digest);
    auto r = plain::Client(service).postEnvelope("/api/v1/sysErrorLog/pushErroLog", e.json());
    EXPECT_EQ(r.json().value("code", ""), "0") << r.body;
    ASSERT_EQ(service.requestLog().size(), 1u);
    EXPECT_EQ(service.requestLog()[0].refusal, 0);
  }
}

TEST_F(EnvelopeTest, GoldenDataIsDecodedIntoTheLog) {
  service.registerApp("demoApp", "demoSecret");
  service.setClockMillis(1700000000000);
  plain::Envelope e;
  e.appId = "demoApp";
  e.secret = "demoSecret";
  e.data = "ewogICJ2b3VjaGVySWQiIDogIlYxMjMiCn0=";
  e.bussNo = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.timestamp = "1700000000000";
  ASSERT_EQ(replyCode(client.postEnvelope("/api/v1/sysErrorLog/pushErroLog", e.json())), 0);
  auto log = service.requestLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].data, json({{"voucherId", "V123"}}));
  ASSERT_EQ(service.errorLog().size(), 1u);
  EXPECT_EQ(service.errorLog()[0].voucherId, "V123");
}

TEST_F(EnvelopeTest, RefusesEachTamperingWithItsOwnCode) {
  struct Case {
    const char* name;
    // Runs on the finished JSON, after signing. One millisecond more on the timestamp stays well
    // inside the allowed five minutes, so the signature refuses it, not its age. The signInfo case
    // turns a leading 'a' into 'b' and another character into 'a', so the text is sure to differ.
    // A changed app_id is reported as an unknown app, since the secret belongs to the app.
    std::function<void(json&)> tamper;
    int code;
  } cases[] = {
      {"timestamp changed", [](json& j) { j["timestamp"] = std::to_string(std::stoll(j["timestamp"].get<std::string>()) + 1); }, code::kBadSignInfo},
      {"app_id changed", [](json& j) { j["app_id"] = "otherApp"; }, code::kUnknownApp},
      {"data changed", [](json& j) { j["data"] = plain::dataOf({{"voucherId", "V999"}}); }, code::kBadSignInfo},
      {"data removed", [](json& j) { j.erase("data"); }, code::kBadSignInfo},
      {"bussNo changed", [](json& j) { j["bussNo"] = plain::newBussNo(); }, code::kBadSignInfo},
      {"signInfo changed", [](json& j) { auto s = j["signInfo"].get<std::string>(); s[0] = s[0] == 'a' ? 'b' : 'a'; j["signInfo"] = s; }, code::kBadSignInfo},
      {"signInfo upper case", [](json& j) { auto s = j["signInfo"].get<std::string>(); for (auto& c : s) c = static_cast<char>(toupper(c)); j["signInfo"] = s; }, code::kBadSignInfo},
      {"signInfo missing", [](json& j) { j.erase("signInfo"); }, code::kMissingMember},
      {"attachment missing", [](json& j) { j.erase("attachment"); }, code::kMissingMember},
      {"timestamp a number", [](json& j) { j["timestamp"] = std::stoll(j["timestamp"].get<std::string>()); }, code::kMemberNotString},
      {"extra member", [](json& j) { j["extra"] = "x"; }, code::kUnexpectedMember},
  };
  for (const auto& c : cases) {
    json j = client.envelope({{"voucherId", "V1"}}).json();
    c.tamper(j);
    EXPECT_EQ(replyCode(client.postEnvelope("/api/v1/sysErrorLog/pushErroLog", j)), c.code) << c.name;
  }
  EXPECT_TRUE(service.errorLog().empty());
}

TEST_F(EnvelopeTest, UnknownAppIsRefusedEvenWhenSignedWithSomeSecret) {
  // The name is changed before json() signs, so the envelope agrees with itself and the
  // unregistered name is what gets it refused.
  plain::Envelope e = client.envelope({});
  e.appId = "strangerApp";
  EXPECT_EQ(replyCode(client.postEnvelope("/api/v1/sysErrorLog/pushErroLog", e.json())), code::kUnknownApp);
}

TEST_F(EnvelopeTest, RefusesStaleTimestampsAndRepeatedBussNo) {
  service.setClockMillis(1800000000000);
  const char* path = "/api/v1/sysErrorLog/pushErroLog";
  // One millisecond past the limit on either side: 5 * 60 * 1000 is 300000, so the offsets are
  // -300001 and 300001. Exactly -300000 is accepted below, so the limit itself belongs to the
  // window.
  for (int64_t offset : {-5 * 60 * 1000 - 1, 5 * 60 * 1000 + 1}) {
    plain::Envelope e = client.envelope({});
    e.timestamp = std::to_string(1800000000000 + offset);
    EXPECT_EQ(replyCode(client.postEnvelope(path, e.json())), code::kStaleTimestamp) << offset;
  }
  plain::Envelope e = client.envelope({});
  e.timestamp = std::to_string(1800000000000 - 5 * 60 * 1000);
  EXPECT_EQ(replyCode(client.postEnvelope(path, e.json())), 0);
  EXPECT_EQ(replyCode(client.postEnvelope(path, e.json())), code::kRepeatedBussNo);
  // A replay some minutes later is stale as well as repeated; the clock moved on.
  service.advanceClock(std::chrono::minutes(10));
  // The timestamp is now 15 minutes, 900000 ms, behind the clock. The bussNo is used up as well,
  // so this reply shows that age is judged ahead of repetition.
  EXPECT_EQ(replyCode(client.postEnvelope(path, e.json())), code::kStaleTimestamp);
}

TEST_F(EnvelopeTest, RefusesBadDataAndAttachment) {
  // Both fields are set before json() signs, so the signature matches and the code comes from the
  // check of the content. One photo goes under photo, two under p1 and p2; p1 alone, or photo
  // together with p1, is refused.
  struct Case {
    const char* name;
    std::optional<std::string> data;
    std::string attachment;
    int code;
  } cases[] = {
      {"data not Base64", "not base64!", "{\"photo\":\"\"}", code::kBadData},
      {"data a JSON array", plain::dataOf(json::array({1, 2})), "{\"photo\":\"\"}", code::kBadData},
      {"attachment not JSON", plain::dataOf(json::object()), "photo", code::kBadAttachment},
      {"attachment p1 only", plain::dataOf(json::object()), "{\"p1\":\"\"}", code::kBadAttachment},
      {"attachment photo a number", plain::dataOf(json::object()), "{\"photo\":1}", code::kBadAttachment},
      {"attachment photo and p1", plain::dataOf(json::object()), "{\"photo\":\"\",\"p1\":\"\"}", code::kBadAttachment},
      {"two photos", plain::dataOf(json::object()), "{\"p1\":\"QUJD\",\"p2\":\"REVG\"}", 0},
  };
  for (const auto& c : cases) {
    plain::Envelope e = client.envelope({});
    e.data = c.data;
    e.attachment = c.attachment;
    EXPECT_EQ(replyCode(client.postEnvelope("/api/v1/sysErrorLog/pushErroLog", e.json())), c.code) << c.name;
  }
}

TEST_F(EnvelopeTest, RefusesBadHeadersAndBodies) {
  struct Case {
    const char* name;
    // Position in the list from plain::jsonHeaders(), so these numbers depend on its order. The
    // header is replaced, not appended, which would send the name twice. "phoneModel;" is how
    // libcurl is told to send a header with an empty value; with a colon it would leave the header
    // out.
    int index;  // header replaced
    std::string header;
    int code;
  } cases[] = {
      {"Content-Type", 0, "Content-Type: text/plain", code::kBadContentType},
      {"medium lower case", 1, "medium: 0123456789abcdef0123456789abcdef", code::kBadMedium},
      {"medium short", 1, "medium: 0123456789ABCDEF", code::kBadMedium},
      {"mediumType", 2, "mediumType: 1", code::kBadMediumType},
      {"sysVersion", 3, "sysVersion: v1.3.20200402", code::kBadSysVersion},
      {"phoneModel empty", 4, "phoneModel;", code::kNoPhoneModel},
  };
  for (const auto& c : cases) {
    auto headers = plain::jsonHeaders();
    headers[c.index] = c.header;
    auto r = client.postEnvelope("/api/v1/sysErrorLog/pushErroLog", client.envelope({}).json(), 10000, headers);
    EXPECT_EQ(replyCode(r), c.code) << c.name;
  }
  for (const char* body : {"", "[1]", "{", "\"text\""}) {
    auto r = plain::send(service.baseUrl() + "/api/v1/sysErrorLog/pushErroLog", service.caPemPath(),
                         plain::jsonHeaders(), std::string(body));
    EXPECT_EQ(replyCode(r), code::kBodyNotObject) << body;
  }
}

// The attachment is outside the signature: whoever sits on the path may swap the photos and the
// service cannot tell. This documents the weakness of the wire form; it is not a wish.
TEST_F(EnvelopeTest, AcceptsAChangedAttachmentBecauseTheSignatureDoesNotCoverIt) {
  plain::Envelope e = client.envelope({{"voucherId", "V1"}});
  std::string signedWith = e.signInfo();
  e.attachment = "{\"photo\":\"c3dhcHBlZA==\"}";
  // Equal digests before and after the swap show that the attachment is no input to signInfo().
  ASSERT_EQ(e.signInfo(), signedWith);
  EXPECT_EQ(replyCode(client.postEnvelope("/api/v1/sysErrorLog/pushErroLog", e.json())), 0);
  auto log = service.requestLog();
  ASSERT_EQ(log.size(), 1u);
  ASSERT_EQ(log[0].attachment.size(), 1u);
  // Size and digest are those of the decoded photo, 7 bytes, not of its 12 Base64 characters.
  EXPECT_EQ(log[0].attachment[0].size, 7u);  // "swapped"
  EXPECT_EQ(log[0].attachment[0].sha256, plain::sha256Hex("swapped"));
}

}  // namespace
}  // namespace mvs::test
