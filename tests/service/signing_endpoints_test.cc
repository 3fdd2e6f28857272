// The signing, decryption, signing-task and QR-code login endpoints over the scriptable
// transport: path (with and without a site), the exact members in order and type, what a
// success delivers, and the failure conversion of a time-out.

#include <gtest/gtest.h>

#include <functional>

#include "core/MERQErrorTable.h"
#include "service/MERQNetworkManager.h"
#include "testsupport/test_service/pkcs7.h"
#include "tests/service/service_test_env.h"

namespace mvs {
namespace {

using O = nlohmann::ordered_json;
using J = nlohmann::json;
using test::ServiceTestEnv;
using NM = MERQNetworkManager;

// Collects what the blocks receive as text, in order of arrival. The blocks capture `this`, so a
// `Rec` must stay in place and alive until the request it was passed to has been answered.
struct Rec {
  std::vector<std::string> events;
  // `J` sorts its members when dumped, so expected texts must come from a `J` as well, not from an
  // `O`.
  NM::RawBlock raw(std::string tag) {
    return [this, tag](const J& r) { events.push_back(tag + ":" + r.dump()); };
  }
  MERQFailureBlock fail() {
    return [this](long code, const std::string& m) { events.push_back("fail:" + std::to_string(code) + ":" + m); };
  }
  NM::TextBlock text() {
    return [this](const std::string& t) { events.push_back("text:" + t); };
  }
  NM::DoneBlock done() {
    return [this] { events.push_back("done"); };
  }
  // Prints id, hash and confirmation text, with missing fields showing up as 0 or as nothing
  // between the bars.
  NM::CaloginBlock task() {
    return [this](const CaloginModel& m) {
      events.push_back("task:" + std::to_string(m.Id) + "|" + m.signHash + "|" + m.confirmMsg);
    };
  }
  NM::ManyFilesBlock many() {
    return [this](const ManyFilesSignature& m) {
      events.push_back("many:" + std::to_string(m.Id) + "|" + m.signCertUuid);
    };
  }
};

// How a failure reply with code "1001" reaches the caller.
enum class Shape { Raw, Converted, Issuance };

// One row drives both parameterised tests: the success test reads request, reply and events, and
// the time-out test reads `shape`.
struct Row {
  const char* name;
  std::function<void(Rec&)> call;
  // Appended to the base URL; an empty path means the request goes to the base URL itself.
  const char* path;
  // An ordered type, because the order in which members are sent is part of the check.
  O data;
  Shape shape = Shape::Converted;
  std::string reply = R"({"code":"0"})";
  std::vector<std::string> success = {};  // empty: the raw reply under "success:"
  // Runs the row with the manager set to its own site, which changes the expected base URL; `path`
  // must already be the one for that case.
  bool site = false;
  // Changes the manager's state after the environment is built and before the call, which is when
  // the voucher and serial are read.
  std::function<void(ServiceTestEnv&)> setup = nullptr;
};

const char* const kOwnSite = "https://own.example.cn";

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The id is 2^32 + 1, which would come out as 1 if it were ever cut to 32 bits.
const char* const kTaskReply =
    R"({"code":"0","content":{"confirmMsg":"登录确认","signInfo":{"id":4294967297,"signHash":"H"}}})";
const char* const kManyReply = R"({"code":"0","content":{"manyFileSignInfo":{"id":7,"signCertUuid":"C7"}}})";

// The table is built before any environment exists, so a row only stores its call in a lambda; the
// request is made when a test runs it.
std::vector<Row> rows() {
  std::vector<Row> r;
  // ---- PKCS#7 ----
  // Signed data that carries the signature sent ("SIG", and "SIH" for a list's second).
  const std::string p7 = test::service::signedDataCarrying(bytesOf("SIG"));
  // The carried bytes must match the signatures the rows send: "U0lH" is base64 for "SIG" and
  // "U0lI" for "SIH".
  const std::string p7Second = test::service::signedDataCarrying(bytesOf("SIH"));
  const std::string p7Reply = J{{"code", "0"}, {"content", {{"pkcs7data", p7}}}}.dump();
  r.push_back({"RSA PKCS7", [](Rec& c) { NM::getPkcs7dataWithCertuuid("C1", "U0lH", "SUM", c.text(), c.fail()); },
               "/api/v1/p7/getPkcs7data", O{{"certuuid", "C1"}, {"signature", "U0lH"}, {"summary", "SUM"}},
               Shape::Converted, p7Reply, {"text:" + p7}});
  // An empty certificate id is sent as an empty string, not left out. This variant sends `signNo`
  // where the RSA one sends `summary`.
  r.push_back({"SM2 PKCS7, empty certificate",
               [](Rec& c) { NM::getPkcs7Sm2dataWithCertuuid("", "U0lH", "N1", c.text(), c.fail()); },
               "/api/v1/p7/getPkcs7Sm2data", O{{"certuuid", ""}, {"signature", "U0lH"}, {"signNo", "N1"}},
               Shape::Converted, p7Reply, {"text:" + p7}});
  // Travels as text inside the request, so the expected `signDataList` is this very string and not
  // a nested array.
  const std::string signed2 = R"([{"signNo":"1","signature":"U0lH"},{"signNo":"2","signature":"U0lI"}])";
  // Copies `signed2`, since the lambda is called long after `rows` has returned.
  auto signedList = [signed2](Rec& c) {
    NM::packagePkcs7datasWithCertuuid("C1", signed2, [&c](const J& l) { c.events.push_back("list:" + l.dump()); },
                                      c.fail());
  };
  // The reply lists signature 2 before 1 and adds a member `x`. The delivered list keeps that
  // order but holds only `p7` and `signNo` for each entry.
  r.push_back({"PKCS7 list keeps the reply's order", signedList, "/api/v1/p7/packagePkcs7datas",
               O{{"certuuid", "C1"}, {"signDataList", signed2}}, Shape::Converted,
               J{{"code", "0"},
                 {"content", J::array({{{"signNo", "2"}, {"p7", p7Second}, {"x", 1}}, {{"p7", p7}, {"signNo", "1"}}})}}
                   .dump(),
               {"list:" + J::array({{{"p7", p7Second}, {"signNo", "2"}}, {{"p7", p7}, {"signNo", "1"}}}).dump()}});
  auto list = [](Rec& c) {
    NM::packagePkcs7datasWithCertuuid("C1", "[]", [&c](const J& l) { c.events.push_back("list:" + l.dump()); },
                                      c.fail());
  };
  // A reply that would leave a signature out fails as a whole.
  for (const char* bad : {R"({"code":"0","content":{"signNo":"1","p7":"A"}})", R"({"code":"0"})",
                          R"({"code":"0","content":[{"signNo":"1","p7":"A"},{"signNo":"2"}]})",
                          R"({"code":"0","content":[{"signNo":1,"p7":"A"}]})", R"({"code":"0","content":["A"]})"}) {
    // The replies cover an object in place of the array, no content, an entry without `p7`, a
    // numeric `signNo` and an entry that is no object. In the third, the good first entry must not
    // be delivered either.
    r.push_back({"PKCS7 list, unusable reply", list, "/api/v1/p7/packagePkcs7datas",
                 O{{"certuuid", "C1"}, {"signDataList", "[]"}}, Shape::Converted, bad,
                 {"fail:10000:数据返回异常，请重试"}});
  }
  // An empty array is a valid answer and succeeds, unlike a reply with no `content`.
  r.push_back({"PKCS7 list, empty", list, "/api/v1/p7/packagePkcs7datas", O{{"certuuid", "C1"}, {"signDataList", "[]"}},
               Shape::Converted, R"({"code":"0","content":[]})", {"list:[]"}});
  // ---- Two-party SM2 ----
  r.push_back({"A1", [](Rec& c) { NM::sm2CalculateA1("V1", "C1", "DATA", c.raw("success"), c.fail()); },
               "/api/v1/p7/sm2CalculateA1", O{{"certUuid", "C1"}, {"dataBase64", "DATA"}}, Shape::Issuance});
  // "V1" is not among the members sent; it comes back only as the voucher of the log record after
  // a time-out. No events are listed, so the default reply is expected unchanged under `success:`.
  r.push_back({"A2", [](Rec& c) { NM::sm2CalculateA2("V1", "C1", "N1", "RA", "DS", c.raw("success"), c.fail()); },
               "/api/v1/p7/sm2CalculateA2", O{{"ralpha", "RA"}, {"certUuid", "C1"}, {"ds1", "DS"}, {"signNo", "N1"}},
               Shape::Issuance});
  // With an own site the path moves from v1 to v2 along with the base URL, while the members stay
  // the same.
  for (bool site : {false, true}) {
    r.push_back({"decryption",
                 [](Rec& c) {
                   // `content` is a bare string here and is handed over as a JSON value, so its
                   // dump keeps the quotes. The length must be sent as a number.
                   NM::SM2DecryptWithCertUuid("C1", "IN", 2048, [&c](const J& u) { c.events.push_back("u1:" + u.dump()); },
                                              c.fail());
                 },
                 site ? "/api/v2/decryption/SM2Cert" : "/api/v1/decryption/SM2Cert",
                 O{{"certUuid", "C1"}, {"inData", "IN"}, {"u1DataLen", 2048}}, Shape::Converted,
                 R"({"code":"0","content":"VTE="})", {"u1:\"VTE=\""}, site});
  }
  // ---- Signing tasks: pass-through ----
  r.push_back({"check person",
               [](Rec& c) { NM::checkPersonWithSignSerial("S1", std::string(""), c.raw("success"), c.raw("failure")); },
               "/api/v1/filesign/checkPerson", O{{"signSerial", "S1"}, {"voucherId", ""}}, Shape::Raw});
  // `std::nullopt` leaves `voucherId` out, whereas the empty string in the first check-person row
  // is sent as an empty member.
  r.push_back({"check person, no voucher",
               [](Rec& c) { NM::checkPersonWithSignSerial("S1", std::nullopt, c.raw("success"), c.raw("failure")); },
               "/api/v1/filesign/checkPerson", O{{"signSerial", "S1"}}, Shape::Raw});
  r.push_back({"check sign serial",
               [](Rec& c) { NM::checkSignSerialWithSignSerial("S1", c.raw("success"), c.raw("failure")); },
               "/api/v1/filesign/checkSignSerial", O{{"signSerial", "S1"}}, Shape::Raw});
  r.push_back({"sign files",
               [](Rec& c) {
                 // The caller's members go out as given. `fileHashList` is text, so the large id
                 // inside it is not read as a number on the way.
                 NM::signFilesWithParams(O{{"signSerial", "S1"}, {"fileHashList", "[{\"id\":4294967296}]"}},
                                         c.raw("success"), c.raw("failure"));
               },
               "/api/v1/filesign/signFiles", O{{"signSerial", "S1"}, {"fileHashList", "[{\"id\":4294967296}]"}},
               Shape::Raw});
  // ---- Many-file tasks ----
  auto emptyState = [](ServiceTestEnv& e) {
    // Replaces the "V-core" set by the environment, so the rows using this show that empty state
    // is sent as empty strings.
    e.manager.setVoucherId("");
    e.manager.setSignSerial("");
  };
  // Sets only the serial; the voucher stays "V-core" from the environment.
  auto state = [](ServiceTestEnv& e) { e.manager.setSignSerial("SS"); };
  r.push_back({"claim", [](Rec& c) { NM::claimSuccess(c.many(), c.fail()); }, "/api/v1/gwManyFileSign/claim",
               O{{"voucherId", "V-core"}, {"signSerial", "SS"}}, Shape::Converted, kManyReply, {"many:7|C7"}, false,
               state});
  // Code 41031 is not a failure for this call: the record in the reply still goes to the success
  // block. `ManyFileClaim` below covers a neighbouring code that does fail.
  r.push_back({"claim already held", [](Rec& c) { NM::claimSuccess(c.many(), c.fail()); }, "/api/v1/gwManyFileSign/claim",
               O{{"voucherId", "V-core"}, {"signSerial", "SS"}}, Shape::Converted,
               R"({"code":"41031","message":"m","content":{"manyFileSignInfo":{"id":8,"signCertUuid":"C8"}}})",
               {"many:8|C8"}, false, state});
  r.push_back({"claim, empty state", [](Rec& c) { NM::claimSuccess(c.many(), c.fail()); },
               "/api/v1/gwManyFileSign/claim", O{{"voucherId", ""}, {"signSerial", ""}}, Shape::Converted, kManyReply,
               {"many:7|C7"}, false, emptyState});
  // The caller gives the first four members; `certType`, voucher and serial are added for it. The
  // record is `content` itself here, not nested under `manyFileSignInfo` as in a claim.
  r.push_back({"approve",
               [](Rec& c) { NM::manyFilesApproveWithResult(1, "C1", 0, "[]", c.many(), c.fail()); },
               "/api/v1/gwManyFileSign/approve",
               O{{"result", 1}, {"signCertUuid", "C1"}, {"docVersion", 0}, {"signValueInfos", "[]"}, {"certType", "RSA"},
                 {"voucherId", ""}, {"signSerial", ""}},
               Shape::Converted, R"({"code":"0","content":{"id":9,"signCertUuid":"C9"}})", {"many:9|C9"}, false,
               emptyState});
  r.push_back({"cancel to the base URL", [](Rec& c) { NM::cancelSignWithUUID("U1", c.done(), c.fail()); }, "",
               O{{"uuid", "U1"}}, Shape::Converted, R"({"code":"0"})", {"done"}});
  // ---- QR-code login ----
  r.push_back({"login claim", [](Rec& c) { NM::claimRmTaskWithId("Q1", c.task(), c.fail()); },
               "/api/v1/caSdkLogin/claimRmTask", O{{"claimTaskId", "Q1"}, {"isClaim", 1}, {"voucherId", "V-core"}},
               Shape::Converted, kTaskReply, {"task:4294967297|H|登录确认"}});
  // The id needs 64 bits in both directions: it is sent as a number and read back from the reply.
  r.push_back({"login answer", [](Rec& c) { NM::signCaloginWithSignTaskId(4294967297LL, "SIG", 1, c.task(), c.fail()); },
               "/api/v1/caSdkLogin/signRmCheck",
               O{{"signTaskId", 4294967297LL}, {"result", 1}, {"voucherId", "V-core"}, {"signValueBase64", "SIG"}},
               Shape::Converted, kTaskReply, {"task:4294967297|H|登录确认"}});
  // A refusal still sends `signValueBase64`, as an empty string. An empty `signInfo` is accepted
  // and gives id 0 and empty texts, hence `task:0||`.
  r.push_back({"login refusal", [](Rec& c) { NM::signCaloginWithSignTaskId(5, "", 2, c.task(), c.fail()); },
               "/api/v1/caSdkLogin/signRmCheck",
               O{{"signTaskId", 5}, {"result", 2}, {"voucherId", "V-core"}, {"signValueBase64", ""}}, Shape::Converted,
               R"({"code":"0","content":{"signInfo":{}}})", {"task:0||"}});
  // Only known keys are passed on, so `channelCode` is dropped and absent keys add nothing. Values
  // keep their type, 17 staying a number, and the members follow the endpoint's order, not the
  // dictionary's.
  r.push_back({"SM2 login claim, two keys",
               [](Rec& c) {
                 NM::sm2ClaimRmTaskWithLoginDict(J{{"effectStartTime", 17}, {"loginIdentifyUuid", "L1"}, {"channelCode", "x"}},
                                                 c.text(), c.fail());
               },
               "/api/v2/sm2/caSdkLogin/claimTask",
               O{{"voucherId", "V-core"}, {"loginIdentifyUuid", "L1"}, {"effectStartTime", 17}}, Shape::Converted,
               R"({"code":"0","content":{"confirmMsg":"确认"}})", {"text:确认"}});
  // The keys are given in another order than they are sent, and the empty `notifyUrl` is kept. A
  // reply without `content` still succeeds, with an empty text.
  r.push_back({"SM2 login claim, all keys",
               [](Rec& c) {
                 NM::sm2ClaimRmTaskWithLoginDict(
                     J{{"timeLong", "60"}, {"notifyUrl", ""}, {"effectStartTime", "1"}, {"loginIdentifyUuid", "L1"}},
                     c.text(), c.fail());
               },
               "/api/v2/sm2/caSdkLogin/claimTask",
               O{{"voucherId", "V-core"}, {"loginIdentifyUuid", "L1"}, {"notifyUrl", ""}, {"effectStartTime", "1"},
                 {"timeLong", "60"}},
               Shape::Converted, R"({"code":"0"})", {"text:"}});
  r.push_back({"SM2 login cancel", [](Rec& c) { NM::sm2CaloginCancelTaskWithLoginUuid("L1", c.done(), c.fail()); },
               "/api/v2/sm2/caSdkLogin/cancelTask", O{{"voucherId", "V-core"}, {"loginIdentifyUuid", "L1"}},
               Shape::Converted, R"({"code":"0"})", {"done"}});
  // The event shows the serial and how many file hashes were read, one in this reply.
  r.push_back({"SM2 login A1",
               [](Rec& c) {
                 NM::sm2CaloginCalculateA1WithCertUuid(
                     "C1", "DATA", "L1",
                     [&c](const MERQSignInfo& s) {
                       c.events.push_back("info:" + s.signNo + "|" + std::to_string(s.signFileHashes.size()));
                     },
                     c.fail());
               },
               "/api/v2/sm2/caSdkLogin/sm2CalculateA1",
               O{{"voucherId", "V-core"}, {"certUuid", "C1"}, {"dataBase64", "DATA"}, {"loginIdentifyUuid", "L1"}},
               Shape::Converted, R"({"code":"0","content":{"signNo":"N1","signFileHashes":[{"signHash":"h"}]}})",
               {"info:N1|1"}});
  // Unlike the other SM2 login calls, this one must not add the manager's voucher. In the reply
  // `s2` is the number 12 and has to arrive as the text "12".
  r.push_back({"SM2 login A2 sends no voucher",
               [](Rec& c) {
                 NM::sm2CaloginCalculateA2WithRalpha(
                     "RA", "DS", "C1", "N1",
                     [&c](const std::string& s1, const std::string& s2) { c.events.push_back("s:" + s1 + "|" + s2); },
                     c.fail());
               },
               "/api/v2/sm2/caSdkLogin/sm2CalculateA2",
               O{{"ralpha", "RA"}, {"ds1", "DS"}, {"certUuid", "C1"}, {"signNo", "N1"}}, Shape::Converted,
               R"({"code":"0","content":{"s1":"AQ==","s2":12}})", {"s:AQ==|12"}});
  r.push_back({"SM2 login check",
               [](Rec& c) { NM::sm2CaloginCheckSignWithSignVauleBase64("SIG", "N1", "L1", c.task(), c.fail()); },
               "/api/v2/sm2/caSdkLogin/signCheck",
               O{{"voucherId", "V-core"}, {"signValueBase64", "SIG"}, {"loginIdentifyUuid", "L1"}, {"signNo", "N1"}},
               Shape::Converted, kTaskReply, {"task:4294967297|H|登录确认"}});
  return r;
}

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure output
// instead of its raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Each row becomes one instance of each `TEST_P` below, and `start` brings it to the point where
// its request is waiting for an answer.
class SigningEndpoints : public ::testing::TestWithParam<Row> {
 protected:
  // Site and setup come before the call, because the request is built from the manager's state.
  // The environment is returned by pointer since the shared `ServiceEnvironment` holds addresses
  // of its members, which must not move.
  std::unique_ptr<ServiceTestEnv> start(Rec& rec) {
    const Row& row = GetParam();
    auto env = std::make_unique<ServiceTestEnv>();
    if (row.site) {
      EXPECT_TRUE(env->manager.setSelfSite(kOwnSite));
    }
    if (row.setup) row.setup(*env);
    row.call(rec);
    return env;
  }
  std::string base() const { return GetParam().site ? kOwnSite : test::kTestBase; }
};

TEST_P(SigningEndpoints, RequestAndSuccess) {
  const Row& row = GetParam();
  Rec rec;
  auto env = start(rec);
  // One call makes one request; the check stops the test here because the lines below examine that
  // request.
  ASSERT_EQ(env->transport.requests().size(), 1u);
  const auto r = env->last();
  EXPECT_EQ(r.url, base() + row.path);
  // Parsing and dumping removes differences in spacing but keeps member order and types, so 17 and
  // "17" differ.
  EXPECT_EQ(O::parse(ServiceTestEnv::dataTextOf(r)).dump(), row.data.dump());
  env->answer(200, row.reply);
  // Goes through `J` as `Rec::raw` does, so both sides sort their members the same way.
  const std::vector<std::string> expected =
      row.success.empty() ? std::vector<std::string>{"success:" + J::parse(row.reply).dump()} : row.success;
  EXPECT_EQ(rec.events, expected);
  // A success must not trigger a follow-up request, such as a log record.
  EXPECT_EQ(env->transport.requests().size(), 1u);
}

// A network time-out: the alert comes first, then the converted failure; only the two-party
// signing steps turn it into 1002 and log it.
TEST_P(SigningEndpoints, TimeOut) {
  const Row& row = GetParam();
  Rec rec;
  auto env = start(rec);
  env->fail(platform::HttpOutcome::TimedOut);
  std::vector<std::string> got = env->events;
  got.insert(got.end(), rec.events.begin(), rec.events.end());
  ASSERT_FALSE(got.empty());
  // The callback must fire exactly once, in the form the row's `shape` names.
  switch (row.shape) {
    case Shape::Raw:
    {
      // Pass-through callers get a dictionary made by the client, with the code as a number,
      // unlike the text codes in service replies.
      const J timeOut = {{"code", 1001}, {"message", "请求超时，请检查网络设置"}};
      EXPECT_EQ(rec.events, std::vector<std::string>{"failure:" + timeOut.dump()});
    }
      break;
    case Shape::Converted:
      EXPECT_EQ(rec.events, std::vector<std::string>{"fail:1001:请求超时，请检查网络设置"});
      break;
    case Shape::Issuance:
      EXPECT_EQ(rec.events, std::vector<std::string>{"fail:1002:证书生成超时"});
      break;
  }
  const auto all = env->transport.requests();
  // An issuance row has a second request, the log record. It goes to the same base as the first
  // and carries the "V1" given to the call, not the manager's voucher.
  if (row.shape == Shape::Issuance) {
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].url, base() + "/api/v1/sysErrorLog/pushErroLog");
    EXPECT_EQ(O::parse(ServiceTestEnv::dataTextOf(all[1]))["typeCode"], "CERT");
    EXPECT_EQ(O::parse(ServiceTestEnv::dataTextOf(all[1]))["voucherId"], "V1");
  } else {
    EXPECT_EQ(all.size(), 1u);
  }
}

// Names must be unique, and several rows share one, so the index goes in front: the two decryption
// rows become `11_decryption` and `12_decryption`.
INSTANTIATE_TEST_SUITE_P(All, SigningEndpoints, ::testing::ValuesIn(rows()), [](const auto& info) {
  std::string n = std::to_string(info.index) + "_" + info.param.name;
  for (char& ch : n) {
    // GoogleTest takes only letters, digits and underscores in a test name, so "RSA PKCS7" becomes
    // "RSA_PKCS7". The cast matters because `isalnum` is undefined for negative values.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
});

// A service failure with a message reaches the task callers as the dictionary itself.
TEST(SigningTasks, FailureHandsOverTheDictionary) {
  ServiceTestEnv env;
  Rec rec;
  NM::checkSignSerialWithSignSerial("S1", rec.raw("success"), rec.raw("failure"));
  env.answer(200, R"({"code":"50001","message":"任务不存在"})");
  // The code stays the text "50001"; the pass-through blocks neither convert it to a number nor
  // split off the message.
  EXPECT_EQ(rec.events, std::vector<std::string>{R"(failure:{"code":"50001","message":"任务不存在"})"});
}

// A claim refused for another reason is converted as usual.
TEST(ManyFileClaim, OtherCodesFail) {
  ServiceTestEnv env;
  Rec rec;
  NM::claimSuccess(rec.many(), rec.fail());
  // Carries a record just like the claim already held, so the code alone must decide. With no
  // message in the reply, the failure block gets a fixed text.
  env.answer(200, R"({"code":"41032","content":{"manyFileSignInfo":{"id":8}}})");
  EXPECT_EQ(rec.events, std::vector<std::string>{"fail:41032:网络错误"});
}

}  // namespace
}  // namespace mvs
