/*
 * Exposes a TestService's controls as JSON operations over HTTPS. The constructor registers the
 * built-in routes on Impl's server; addOperation adds more through the same route function, and
 * start opens the listener. Each request passes the token check, then the body check, then its
 * operation, which reads its input with member, memberOr or pick and calls the service. An
 * exception thrown by an operation becomes a 400 reply carrying its text, so operations report bad
 * input by throwing. The service is held by reference and must outlive the ControlServer.
 */
#include "testsupport/test_service/control_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "platform/base64.h"
#include "testsupport/https_test_server.h"
#include "testsupport/test_service/certificates.h"

namespace mvs::test {

using nlohmann::json;

namespace {

// Describes blobs by name, size and digest. An empty filename or contentType is left out, so a
// reader must take a missing member as empty.
json blobsJson(const std::vector<LoggedBlob>& blobs) {
  json out = json::array();
  for (const auto& b : blobs) {
    json j = {{"name", b.name}, {"size", b.size}, {"sha256", b.sha256}};
    if (!b.filename.empty()) j["filename"] = b.filename;
    if (!b.contentType.empty()) j["contentType"] = b.contentType;
    out.push_back(j);
  }
  return out;
}

}  // namespace

// Copies headers and envelope into JSON objects first; both start as json::object() so that a
// request without any still shows {} and not null.
json toJson(const LoggedRequest& r) {
  json headers = json::object(), envelope = json::object();
  for (const auto& [k, v] : r.headers) headers[k] = v;
  for (const auto& [k, v] : r.envelope) envelope[k] = v;
  return {{"listener", r.listener},
          {"path", r.path},
          {"headers", headers},
          {"envelope", envelope},
          {"data", r.data},
          {"attachment", blobsJson(r.attachment)},
          {"parts", blobsJson(r.parts)},
          {"refusal", r.refusal},
          {"fault", r.fault},
          {"replyCode", r.replyCode}};
}

// The route handlers capture this, so an Impl must stay at one address while its server runs;
// ControlServer ensures that by holding it through a unique_ptr.
struct ControlServer::Impl {
  TestService& service;
  std::string token;
  HttpsTestServer server;

  Impl(TestService& s, std::string t) : service(s), token(std::move(t)), server(s.issueServerIdentity()) {}

  bool authorised(const httplib::Request& req) const {
    std::string expected = "Bearer " + token;
    std::string got = req.get_header_value("Authorization");
    // CRYPTO_memcmp reads the same number of bytes from both buffers, so the sizes must be
    // compared first. Its running time does not depend on where the texts differ.
    return got.size() == expected.size() && CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
  }

  // Wraps op in the checks shared by all operations and registers it for one method and path. The
  // handler keeps its own copy of op, so the caller's function object need not live on. op gets a
  // JSON object in every case and needs no check of its own for that.
  void route(bool post, const std::string& path, std::function<json(const json&)> op) {
    auto handler = [this, op](const httplib::Request& req, httplib::Response& res) {
      if (!authorised(req)) {
        res.status = 401;
        res.set_content(R"({"error":"unauthorised"})", "application/json");
        return;
      }
      // An empty body counts as {}, which lets GET requests and operations with only optional
      // members go without one. With exceptions turned off, malformed JSON yields a discarded
      // value, which is not an object and so gets the same 400 as an array or a number.
      json in = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
      if (!in.is_object()) {
        res.status = 400;
        res.set_content(R"({"error":"body is not a JSON object"})", "application/json");
        return;
      }
      // dump() runs inside the try as well, so a result that cannot be serialised, such as a
      // string that is not valid UTF-8, is also answered 400.
      try {
        res.set_content(op(in).dump(), "application/json;charset=utf-8");
      } catch (const std::exception& e) {
        res.status = 400;
        res.set_content(json({{"error", e.what()}}).dump(), "application/json");
      }
    };
    if (post) server.http().Post(path, handler);
    else server.http().Get(path, handler);
  }

  void routes() {
    route(false, "/control/sms", [this](const json&) {
      json out = json::array();
      for (const auto& m : service.smsMessages())
        out.push_back({{"voucherId", m.voucherId}, {"phoneNo", m.phoneNo}, {"uuid", m.uuid}, {"code", m.code},
                       {"organisation", m.organisation}});
      return out;
    });
    route(false, "/control/log", [this](const json&) {
      json out = json::array();
      for (const auto& r : service.requestLog()) out.push_back(toJson(r));
      return out;
    });
    route(false, "/control/state", [this](const json&) { return service.state(); });
    route(false, "/control/errors", [this](const json&) {
      json out = json::array();
      for (const auto& e : service.errorLog()) out.push_back({{"voucherId", e.voucherId}, {"typeCode", e.typeCode}, {"msg", e.msg}});
      return out;
    });
    route(true, "/control/fault", [this](const json& in) {
      const std::string path = member<std::string>(in, "path");
      // Both members are read before anything is scripted, so a request with a missing path or an
      // unknown fault leaves the service as it was. Without "times" the fault is scripted for one
      // use.
      auto fault = Fault::fromJson(member<json>(in, "fault"));
      if (!fault) throw std::runtime_error("fault is not a known fault");
      service.scriptFault(path, *fault, memberOr<int>(in, "times", 1));
      return json::object();
    });
    route(true, "/control/faults/clear", [this](const json&) {
      service.clearFaults();
      return json::object();
    });
    route(true, "/control/answer", [this](const json& in) {
      const std::string v = member<std::string>(in, "voucherId"), p = member<std::string>(in, "path");
      // A missing "reply" falls back to a null json and clears the answer just as an explicit null
      // does. in is const, where operator[] must not be used on an absent key; the else branch is
      // reached only when the key is there.
      if (memberOr<json>(in, "reply", json()).is_null()) service.clearVoucherAnswer(v, p);
      else service.setVoucherAnswer(v, p, in["reply"]);
      return json::object();
    });
    route(true, "/control/face", [this](const json& in) {
      const std::string a = member<std::string>(in, "answer");
      FaceCheck f = a == "noMatch" ? FaceCheck::kNoMatch : a == "otherPerson" ? FaceCheck::kOtherPerson : FaceCheck::kMatch;
      service.setFaceCheck(member<std::string>(in, "voucherId"), f);
      return json::object();
    });
    // The members are handled independently and in this order: a body with both "millis" and
    // "advanceMs" sets the clock first and then advances it. The reply gives the time after all
    // changes.
    route(true, "/control/clock", [this](const json& in) {
      if (in.contains("millis")) service.setClockMillis(member<int64_t>(in, "millis"));
      if (in.contains("advanceMs")) service.advanceClock(std::chrono::milliseconds(member<int64_t>(in, "advanceMs")));
      if (memberOr<bool>(in, "system", false)) service.useSystemClock();
      return json({{"millis", service.nowMillis()}});
    });
    route(false, "/control/clock", [this](const json&) { return json({{"millis", service.nowMillis()}}); });
    route(true, "/control/largeIds", [this](const json& in) {
      service.setLargeIds(memberOr<bool>(in, "on", true));
      return json::object();
    });
    route(true, "/control/voucher", [this](const json& in) {
      return json({{"voucherId", service.createVoucher(memberOr<std::string>(in, "bizNo", ""),
                                                       memberOr<std::string>(in, "phoneNo", ""))}});
    });
    route(true, "/control/issue", [this](const json& in) {
      auto der = platform::base64Decode(member<std::string>(in, "publicKey"));
      // Text that is not Base64 and DER of another form both end as a null key, hence one error
      // for the two. key owns the parsed object until the handler returns; the service is lent the
      // raw pointer.
      PkeyPtr key = der ? service::parsePkcs1RsaPublicKey(*der) : nullptr;
      if (!key) throw std::runtime_error("publicKey is not Base64 DER of a PKCS#1 RSAPublicKey");
      IssuedCertificate c = service.issueRsaCertificate(memberOr<std::string>(in, "voucherId", ""), key.get(),
                                                        memberOr<bool>(in, "agreementAccepted", true));
      return json({{"voucherId", c.voucherId}, {"uuid", c.uuid}, {"id", c.id}, {"signCert", c.certBase64}});
    });
    route(true, "/control/agreement", [this](const json& in) {
      service.setAgreementAccepted(member<std::string>(in, "voucherId"), memberOr<bool>(in, "accepted", true));
      return json::object();
    });
    route(true, "/control/issueSm2", [this](const json& in) {
      auto p1 = platform::base64Decode(member<std::string>(in, "publicKey"));
      // Undecodable Base64 gives nullopt here, so it shares the error below with a point the
      // service refuses.
      auto rec = p1 ? service.issueSm2Certificate(memberOr<std::string>(in, "voucherId", ""), *p1,
                                                  memberOr<std::string>(in, "keyId", ""))
                    : std::nullopt;
      if (!rec) throw std::runtime_error("publicKey is not Base64 of a 64-byte point of the curve");
      return *rec;
    });
    route(true, "/control/settings", [this](const json& in) { return settings(in); });
    route(true, "/control/malformed", [this](const json& in) {
      static const std::map<std::string, TestService::Malformed> names = {
          {"points65", TestService::Malformed::kPoints65},
          {"scalars31", TestService::Malformed::kScalars31},
          {"scalars33", TestService::Malformed::kScalars33},
          {"emptySignFileHashes", TestService::Malformed::kEmptySignFileHashes},
          {"nullU1", TestService::Malformed::kNullU1},
          {"missingU1", TestService::Malformed::kMissingU1},
          {"emptyU1", TestService::Malformed::kEmptyU1},
          {"elementWithoutP7", TestService::Malformed::kElementWithoutP7}};
      // pick throws on an unknown name before scriptMalformed is called, so a misspelt "what"
      // scripts nothing.
      service.scriptMalformed(pick(names, in, "what"), memberOr<int>(in, "times", 1));
      return json::object();
    });
    // Collects the whole file list before calling the service, so one bad entry means no task is
    // created. Each entry needs an integer "id" and a Base64 "hash".
    route(true, "/control/signingTask", [this](const json& in) {
      const std::string voucherId = member<std::string>(in, "voucherId");
      const json list = member<json>(in, "files");
      if (!list.is_array()) throw std::runtime_error("files must be an array");
      std::vector<TaskFile> files;
      for (size_t i = 0; i < list.size(); ++i) {
        // The prefix makes errors point at the entry: for i = 1 a missing hash reads
        // "files[1].hash is missing". If the entry is not an object, member cuts the name at its
        // last dot and reports "files[1] must be an object".
        const std::string at = "files[" + std::to_string(i) + "].";
        auto hash = platform::base64Decode(member<std::string>(list[i], "hash", at + "hash"));
        if (!hash) throw std::runtime_error(at + "hash is not Base64");
        files.push_back({member<int64_t>(list[i], "id", at + "id"), *hash});
      }
      return json({{"signSerial", service.createSigningTask(voucherId, files, memberOr<bool>(in, "manyFiles", false))}});
    });
    route(true, "/control/loginTask", [this](const json& in) {
      const std::string kind = member<std::string>(in, "kind");
      // Refusing other kinds here is what lets the choice below treat everything but "rsa" as
      // "sm2".
      if (kind != "rsa" && kind != "sm2") throw std::runtime_error("kind is rsa or sm2");
      LoginTask t = kind == "rsa" ? service.createRsaLoginTask() : service.createSm2LoginTask();
      return json({{"id", t.id}, {"qrText", t.qrText}});
    });
    route(true, "/control/taskState", [this](const json& in) {
      return json({{"state", service.taskState(member<std::string>(in, "id"))}});
    });
    route(false, "/control/brokerage", [this](const json&) {
      json out = json::array();
      for (const auto& s : service.brokerageSessions())
        out.push_back({{"sessionId", s.sessionId}, {"clientId", s.clientId}, {"pdfId", s.pdfId}, {"signed", s.signedByClient}});
      return out;
    });
  }

  // The body's member `key`, one of the names given.
  template <class T>
  static T pick(const std::map<std::string, T>& names, const json& body, const std::string& key) {
    // Read as plain json so that a value of another type, such as 5, also reaches the error that
    // lists the names, rather than member's type error.
    const json name = member<json>(body, key);
    auto it = name.is_string() ? names.find(name.get<std::string>()) : names.end();
    if (it != names.end()) return it->second;
    std::string known;
    for (const auto& n : names) known += (known.empty() ? "" : ", ") + n.first;
    throw std::runtime_error(key + " must be one of " + known + ", not " + name.dump());
  }

  // Any subset of the part-2 settings; each member given is applied.
  json settings(const json& in) {
    if (in.contains("envelopeText"))
      service.setEnvelopeText(pick<TestService::EnvelopeText>(
          {{"base64", TestService::EnvelopeText::kBase64}, {"pem", TestService::EnvelopeText::kPem}}, in, "envelopeText"));
    if (in.contains("digest"))
      service.setDigestChoice(pick<TestService::DigestChoice>(
          {{"sm3WithZ", TestService::DigestChoice::kSm3WithZ}, {"raw", TestService::DigestChoice::kRaw}}, in, "digest"));
    if (in.contains("brokerageHashData"))
      service.setBrokerageHashData(pick<TestService::HashData>({{"plain", TestService::HashData::kPlain},
                                                                {"lineBreaks", TestService::HashData::kLineBreaks},
                                                                {"strayCharacters", TestService::HashData::kStrayCharacters},
                                                                {"missing", TestService::HashData::kMissing},
                                                                {"notBase64", TestService::HashData::kNotBase64},
                                                                {"notJson", TestService::HashData::kNotJson}},
                                                               in, "brokerageHashData"));
    if (in.contains("a2FailureLimit")) service.setA2FailureLimit(member<int>(in, "a2FailureLimit"));
    if (in.contains("reverseP7List")) service.setReverseP7List(member<bool>(in, "reverseP7List"));
    if (in.contains("signHashList"))
      service.setSignHashList(pick<TestService::SignHashList>({{"asSent", TestService::SignHashList::kAsSent},
                                                               {"swapped", TestService::SignHashList::kSwapped},
                                                               {"firstTwice", TestService::SignHashList::kFirstTwice},
                                                               {"foreignHash", TestService::SignHashList::kForeignHash},
                                                               {"unnamed", TestService::SignHashList::kUnnamed}},
                                                              in, "signHashList"));
    if (in.contains("claim41031")) service.setClaimAnswers41031(member<bool>(in, "claim41031"));
    return json::object();
  }
};

// Registers the built-in routes without starting the listener. This happens in the body because
// the handlers need the finished Impl.
ControlServer::ControlServer(TestService& service, std::string token)
    : impl_(std::make_unique<Impl>(service, std::move(token))) {
  impl_->routes();
}

// Stops the server while Impl is still whole, since running handlers use its token and service.
ControlServer::~ControlServer() { stop(); }

// Added operations get the same token check, body check and error replies as the built-in ones.
void ControlServer::addOperation(bool post, const std::string& path, std::function<json(const json&)> op) {
  impl_->route(post, path, std::move(op));
}

bool ControlServer::start(int port) { return impl_->server.start(port); }
void ControlServer::stop() { impl_->server.stop(); }
std::string ControlServer::baseUrl() const { return impl_->server.url(""); }

std::string ControlServer::randomToken() {
  // 24 random bytes become 48 lower-case hex digits, which need no escaping in a header; hex holds
  // two digits and the terminating null.
  unsigned char b[24];
  RAND_bytes(b, sizeof b);
  std::string out;
  char hex[3];
  for (unsigned char c : b) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

}  // namespace mvs::test
