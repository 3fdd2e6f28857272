/*
 * Plays an HTTPS face-verification service for tests. A POST enters Impl::handle, which decodes
 * and logs it, runs login, fetch or compare under one mutex, then lets a scripted answer reshape,
 * delay or drop the reply. Login creates the session token that the later fetches and comparison
 * uploads must present, with a path that fits the session's compare type. Apps must be registered
 * before a login can succeed. The public methods feed tickets, scripts and material into the same
 * shared state and read the logs back, and the control operations at the end expose most of them
 * as JSON calls.
 */
#include "testsupport/test_service/face_service.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "platform/base64.h"
#include "testsupport/https_test_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_service/control_server.h"
#include "testsupport/test_service/envelope.h"
#include "testsupport/test_service/held_replies.h"
#include "testsupport/test_service/multipart.h"

namespace mvs::test {

using nlohmann::json;

namespace {

const char* const kLoginPath = "/api/idap/v2/ssoLogin";
const char* const kActivePath = "/api/middle/getactivetype";
const char* const kLipsPath = "/api/senior/getlips4";
const char* const kComparePath = "/api/middle/facecompare";
const char* const kCompareFourPath = "/api/senior/facecompareFour";
// The two compare types a login accepts. Each goes with one fetch path and one upload path, and
// fetch() and compare() refuse a session used on the other pair.
const char* const kMiddle = "middle";
const char* const kSeniorFour = "seniorFour";

// Random lower-case hex of the given length (at most 48).
std::string randomHex(size_t length) { return ControlServer::randomToken().substr(0, length); }

// Lets the log show whether two requests carried the same value without holding the value itself.
std::string masked(const std::string& text) { return "sha256:" + service::sha256Hex(text); }

// Returns 0 to 15, or -1 for a character that is no hex digit; 'b' gives 98 - 97 + 10 = 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding, as a web server reads a query: "+" is a space, "%XX" a byte.
std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // "a%2Bb+c" becomes "a+b c": 2B is 2 * 16 + 11 = 43, the code of "+". A sign sent with a bare
    // "+" therefore arrives with a space and no longer matches.
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      // Also taken by a "%" without two hex digits after it, so "%4" and "%zz" pass through
      // unchanged.
      out += s[i];
    }
  }
  return out;
}

// The query of a request target, decoded, in order; a fragment is never part of it.
std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view query(target);
  // With no "#", find returns npos and the count comes out huge; substr cuts it to what is left.
  query = query.substr(q + 1, target.find('#', q) - (q + 1));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    size_t eq = item.find('=');
    // Split first and decode after, so an encoded "%26" or "%3D" stays inside its value.
    // "a=1&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y), since only the first "=" divides.
    out.emplace_back(formDecode(item.substr(0, eq)), eq == std::string_view::npos ? "" : formDecode(item.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// The first of several equal keys wins. A missing key and an empty value both come back empty, so
// callers can't tell them apart.
std::string valueOf(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return {};
}

// The text of a JSON member; numbers as their decimal text.
std::string text(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // A client may send or a script may set a code as 0 or "0"; both read as "0" here.
  if (it->is_number()) return it->dump();
  return {};
}

// Gives scripted paths the leading "/" that request paths have, so "api/middle/facecompare" finds
// its request. An empty path stays empty.
std::string normalPath(const std::string& path) { return path.empty() || path[0] == '/' ? path : "/" + path; }

std::string transactionTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The format gives 14 characters (4 for the year, 2 for each of five other fields), which leaves
  // room for the closing null.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// What a csrfToken stands for. Sessions are added by login and not removed, so one token serves
// repeated fetches and uploads.
struct Session {
  std::string compareType;
};

// One queued answer and the number of requests it still applies to; TestService::kAlways is not
// counted down.
struct Scripted {
  FaceAnswer answer;
  int remaining = 1;
};

}  // namespace

json FaceAnswer::toJson() const {
  json j = {{"set", set}, {"remove", remove}, {"inResult", inResult}, {"contentType", contentType}};
  // Written only when set, because fromJson takes the presence of "fault" as a promise that it
  // parses.
  if (fault) j["fault"] = fault->toJson();
  return j;
}

std::optional<FaceAnswer> FaceAnswer::fromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  FaceAnswer a;
  if (j.contains("fault")) {
    a.fault = Fault::fromJson(j["fault"]);
    // An unknown fault rejects the whole answer; otherwise a test would run with no fault and not
    // notice.
    if (!a.fault) return std::nullopt;
  }
  a.set = j.value("set", json::object());
  if (!a.set.is_object()) return std::nullopt;
  a.remove = j.value("remove", std::vector<std::string>());
  a.inResult = j.value("inResult", false);
  a.contentType = j.value("contentType", std::string());
  return a;
}

// Returns the first part of that name, or null. The pointer goes into parts, so it holds only
// while this upload lives and its vector is unchanged.
const FaceReceivedPart* FaceUpload::part(const std::string& name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// All state behind FaceTestService. The request handlers reach it through a raw pointer, so it
// must outlive the serving of requests; the destructor calls stop() before the members go.
struct FaceTestService::Impl {
  Options opt;
  // Null when the caller supplied the identity.
  std::unique_ptr<TestCa> ownCa;
  TestIdentity identity;
  std::string caPemText;
  // Must stay declared before caPath, whose initializer calls dir.file(); members are initialized
  // in declaration order.
  TempDir dir{"mvs-face-service"};
  std::string caPath = dir.file("ca.pem");
  // Borrowed, as is signerCert: both point into ownCa or identity and are not freed here.
  EVP_PKEY* signer = nullptr;
  X509* signerCert = nullptr;
  std::unique_ptr<HttpsTestServer> server;

  // Guards the fields below it, which handler threads and the public methods share. The fields
  // above are set by the constructors or start().
  mutable std::mutex mu;
  HeldReplies held;
  std::map<std::string, std::string> tickets;  // app id -> ticket
  // Shared by all apps, so a nonce used by one app is refused for another too.
  std::set<std::string> usedNonces;
  std::map<std::string, Session> sessions;  // csrfToken
  std::map<std::string, std::deque<Scripted>> scripts;
  std::optional<std::string> nextMaterial;
  // Advanced only by material(), under the lock. The same seed and the same order of requests give
  // the same orders and digits; tokens and sequence numbers don't come from it.
  std::mt19937 rng;
  std::vector<FaceLoggedRequest> log;
  uint64_t logGeneration = 0;  // counts clears, so a delayed reply never writes into a new log
  std::vector<FaceUpload> uploads;
  std::vector<std::string> issued;

  std::string hmacSign(const std::string& ticket, const std::string& appId, const std::string& userId,
                       const std::string& nonce, const std::string& version) const {
    // The line breaks keep neighbouring fields apart: app "a" with user "bc" signs differently
    // from app "ab" with user "c".
    std::string message = appId + "\n" + userId + "\n" + nonce + "\n" + version;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), ticket.data(), static_cast<int>(ticket.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, &n);
    return platform::base64Encode(md, n);
  }

  std::string signature(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = 0;
    Bytes sig;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    // The first EVP_DigestSign call, with no buffer, only asks for the largest size. The second
    // signs and sets n to the real length, which can be shorter for some key types, hence the
    // second resize. On failure the result is the encoding of no bytes.
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, signer) == 1 &&
        EVP_DigestSign(ctx, nullptr, &n, data, message.size()) == 1) {
      sig.resize(n);
      if (EVP_DigestSign(ctx, sig.data(), &n, data, message.size()) == 1) sig.resize(n);
      else sig.clear();
    }
    EVP_MD_CTX_free(ctx);
    return platform::base64Encode(sig);
  }

  std::string material(const std::string& compareType) {
    // Set material is used once, by whichever login or fetch comes first, and goes out as it is,
    // whatever the compare type.
    if (nextMaterial) {
      std::string m = std::move(*nextMaterial);
      nextMaterial.reset();
      return m;
    }
    if (compareType == kMiddle) {
      std::string order = "123";
      std::shuffle(order.begin(), order.end(), rng);
      return order;
    }
    std::string digits;
    // Built as text, so leading zeros are kept: 0, 4, 2, 7 gives "0427".
    for (int i = 0; i < 4; ++i) digits += static_cast<char>('0' + rng() % 10);
    return digits;
  }

  // Carries only the code and message; handle() adds the sequence number and time to refusals as
  // to successes.
  static json refusal(const char* code, const std::string& msg) { return {{"code", code}, {"msg", msg}}; }

  // ---- the exchanges; the lock is held ----

  json login(const std::vector<std::pair<std::string, std::string>>& query, const json& body) {
    std::string appId = valueOf(query, "app_id"), nonce = valueOf(query, "nonce");
    auto app = tickets.find(appId);
    if (app == tickets.end()) return refusal(face_code::kUnknownApp, "应用未登记");
    if (nonce.size() != 32) return refusal(face_code::kBadNonce, "nonce 长度错误");
    std::string expected = hmacSign(app->second, appId, valueOf(query, "user_id"), nonce, valueOf(query, "version"));
    std::string got = valueOf(query, "sign");
    // CRYPTO_memcmp reads the given length from both buffers, so the lengths must be compared
    // first.
    if (got.size() != expected.size() || CRYPTO_memcmp(got.data(), expected.data(), got.size()) != 0)
      return refusal(face_code::kBadSign, "签名校验失败");
    // Comes after the sign check, so a badly signed request does not use up its nonce. It comes
    // before the body checks, so a login refused for its body or compare type does, and a retry
    // needs a new nonce.
    if (!usedNonces.insert(nonce).second) return refusal(face_code::kNonceUsed, "nonce 已使用");
    if (!body.is_object()) return refusal(face_code::kBadBody, "请求体错误");
    std::string type = text(body, "compareType");
    if (type != kMiddle && type != kSeniorFour) return refusal(face_code::kBadCompareType, "比对类型错误");
    std::string token = randomHex(32);
    sessions[token] = {type};
    json reply = {{"code", "0"}, {"msg", "成功"}, {"csrfToken", token}};
    // A login already hands out the first material, under the same member name that fetch() uses
    // for the session's type.
    reply[type == kMiddle ? "activeType" : "lips"] = material(type);
    return reply;
  }

  json fetch(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query, const json& body) {
    if (!body.is_object()) return refusal(face_code::kBadBody, "请求体错误");
    std::string token = valueOf(query, "csrfToken");
    auto s = sessions.find(token);
    // The token must appear in both query and body. Missing ones read as empty and would agree
    // with each other, so empty is refused outright.
    if (token.empty() || text(body, "csrfToken") != token || s == sessions.end())
      return refusal(face_code::kBadToken, "会话无效");
    // handle() calls this for two paths only, so whatever is not the active-type path is the lips
    // path.
    std::string wanted = path == kActivePath ? kMiddle : kSeniorFour;
    if (s->second.compareType != wanted) return refusal(face_code::kWrongPath, "比对类型与接口不符");
    return {{"code", "0"}, {"msg", "成功"}, {path == kActivePath ? "activeType" : "lips", material(wanted)}};
  }

  json compare(const std::string& path, const FaceUpload& upload) {
    const FaceReceivedPart* token = upload.part("csrfToken");
    // A missing token part and an unknown token end the same way, as a bad token.
    auto s = token ? sessions.find(token->body) : sessions.end();
    if (s == sessions.end()) return refusal(face_code::kBadToken, "会话无效");
    std::string wanted = path == kComparePath ? kMiddle : kSeniorFour;
    if (s->second.compareType != wanted) return refusal(face_code::kWrongPath, "比对类型与接口不符");
    const FaceReceivedPart* video = upload.part("videoFile");
    // A part without a filename is a plain form field and does not count as the video.
    if (!video || video->filename.empty()) return refusal(face_code::kMissingPart, "缺少视频");
    const FaceReceivedPart* photo = upload.part("photoFile");
    // Only the middle comparison needs a photo; a seniorFour upload passes with the video alone.
    if (wanted == kMiddle && (!photo || photo->filename.empty())) return refusal(face_code::kMissingPart, "缺少照片");
    // The files' contents are not examined, so every well-formed upload passes. A test gets
    // another result by scripting members, such as a different "faceCode".
    return {{"code", "0"}, {"msg", "成功"}, {"faceCode", "1"}, {"faceMsg", "比对通过"}, {"retry", "0"}};
  }

  // ---- the frame ----

  void handle(const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.path;
    FaceLoggedRequest entry;
    entry.path = path;
    auto query = parseQuery(req.target);
    for (const auto& [k, v] : query) entry.query.emplace_back(k, k == "sign" || k == "nonce" ? masked(v) : v);

    const bool upload = path == kComparePath || path == kCompareFourPath;
    json body;
    std::optional<FaceUpload> received;
    if (upload) {
      auto boundary = service::multipartBoundary(service::multipartType(req));
      auto parts = boundary ? service::parseMultipart(req.body, *boundary) : std::nullopt;
      if (parts) {
        received = FaceUpload{path, {}};
        for (auto& p : *parts) {
          // Must come before the moves below, which empty the part; the log needs its size and
          // hash.
          entry.parts.push_back({p.name, p.filename, p.contentType, p.body.size(), service::sha256Hex(p.body)});
          if (p.name == "bizSeqNo" && !entry.bizSeqNo && p.filename.empty()) entry.bizSeqNo = p.body;
          received->parts.push_back({std::move(p.name), std::move(p.filename), std::move(p.contentType), std::move(p.body)});
        }
      }
    } else {
      body = json::parse(req.body, nullptr, false);
      // Unparsable JSON becomes null, which login() and fetch() refuse as a bad body like any
      // other non-object.
      if (body.is_discarded()) body = json();
      if (body.is_object()) {
        entry.body = body;
        for (const char* secret : {"name", "idNo"}) {
          if (body.contains(secret)) entry.body[secret] = masked(text(body, secret));
        }
        if (body.contains("bizSeqNo")) entry.bizSeqNo = text(body, "bizSeqNo");
      }
    }

    // A unique_lock, because the waits and the dropped connections below need to hand it over or
    // release it.
    std::unique_lock lock(mu);
    json reply;
    if (path == kLoginPath) reply = login(query, body);
    else if (path == kActivePath || path == kLipsPath) reply = fetch(path, query, body);
    else if (upload && received) reply = compare(path, *received);
    else if (upload) reply = refusal(face_code::kBadBody, "请求体不是 multipart");
    else reply = refusal(face_code::kUnknownPath, "no such path");
    // Moved only once compare() has read it. The optional itself stays engaged, and the signing
    // condition below relies on that.
    if (received) uploads.push_back(std::move(*received));
    // Records the service's own verdict before any script changes the reply; replyCode later
    // records what was finally sent.
    if (text(reply, "code") != "0") entry.refusal = text(reply, "code");
    std::string sequence = randomHex(24);
    // Every request gets a number, refused ones included, and it is listed even if a script then
    // removes it or drops the connection.
    issued.push_back(sequence);
    reply["bizSeqNo"] = sequence;
    reply["transactionTime"] = transactionTime();

    std::optional<FaceAnswer> answer;
    auto sit = scripts.find(path);
    if (sit != scripts.end() && !sit->second.empty()) {
      Scripted& s = sit->second.front();
      // Copied, since the pop below destroys the queued entry and clearScripts() may run during a
      // delay.
      answer = s.answer;
      // With times 2 the first request leaves 1 and the second reaches 0 and removes the entry. A
      // kAlways entry stays in front, so answers queued behind it are not reached until the
      // scripts are cleared.
      if (s.remaining != TestService::kAlways && --s.remaining <= 0) sit->second.pop_front();
      if (answer->fault) entry.fault = answer->fault->toJson()["kind"];
    }
    const size_t at = log.size();
    const uint64_t generation = logGeneration;
    log.push_back(entry);  // before any delay, so a test sees the request while it waits

    const Fault* fault = answer && answer->fault ? &*answer->fault : nullptr;
    // When hold() returns true the request ends here without a reply. Otherwise the delay is over
    // and the reply goes on to be reshaped.
    if (fault && fault->kind == Fault::Kind::kDelay && held.hold(lock, fault->delay, req.local_port, req.remote_port))
      return;
    if (fault) {
      switch (fault->kind) {
        case Fault::Kind::kEmptyBody: return res.set_content("", "application/json;charset=utf-8");
        case Fault::Kind::kHtmlBody:
          return res.set_content("<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
        case Fault::Kind::kNonObjectJson: return res.set_content("[\"code\", \"0\"]", "application/json;charset=utf-8");
        case Fault::Kind::kRawBody: return res.set_content(fault->body, "application/json;charset=utf-8");
        case Fault::Kind::kCloseConnection:
          // Released first, so other requests aren't blocked while the connection is dropped.
          lock.unlock();
          return dropConnection(req.local_port, req.remote_port);
        // Only the status changes; the usual JSON body still follows, reshaped and signed as
        // without the fault.
        case Fault::Kind::kStatus: res.status = fault->status; break;
        // The scripted value may be any JSON, which is why the steps below keep testing for an
        // object.
        case Fault::Kind::kReply: reply = fault->value; break;
        case Fault::Kind::kRemoveMember: reply.erase(fault->member); break;  // reply is an object here
        case Fault::Kind::kReplaceCode: reply["code"] = fault->value; break;
        case Fault::Kind::kContentMember:
          if (reply.contains("content") && reply["content"].is_object()) reply["content"][fault->member] = fault->value;
          break;
        case Fault::Kind::kDelay: break;
        case Fault::Kind::kAnswerLate:
          if (held.holdUntilClientGone(lock, fault->delay, req.local_port, req.remote_port)) return;
          break;
        case Fault::Kind::kDropAfterActing:
        // The face service has no restart of its own: its connection ends as in a drop.
        case Fault::Kind::kRestartBeforeActing:
        case Fault::Kind::kRestartAfterActing:
          lock.unlock();
          return dropConnection(req.local_port, req.remote_port);
      }
    }
    // Tells a sign the script removed from one not added yet; without it the signing step would
    // put the removed member back.
    bool signRemoved = false;
    if (answer && reply.is_object()) {
      // Set runs before remove, so a member named in both ends up absent.
      for (const auto& [k, v] : answer->set.items()) reply[k] = v;
      for (const auto& k : answer->remove) reply.erase(k), signRemoved |= k == "sign";
    }
    // The comparison's sign covers what the reply finally says, so a test can check with
    // OpenSSL that the host got it unchanged.
    if (upload && received && reply.is_object() && !reply.contains("sign") && !signRemoved && text(reply, "code") == "0") {
      const FaceReceivedPart* order = uploads.back().part("orderNo");
      reply["sign"] = signature(FaceTestService::signedText(order ? order->body : "", text(reply, "faceCode"),
                                                            text(reply, "bizSeqNo")));
    }
    if (answer && answer->inResult && reply.is_object()) {
      // Runs after signing, so "sign" moves too: code, msg, faceCode and sign become code, msg and
      // a "result" holding faceCode and sign.
      json outer = json::object(), inner = json::object();
      for (const auto& [k, v] : reply.items()) (k == "code" || k == "msg" ? outer : inner)[k] = v;
      outer["result"] = inner;
      reply = outer;
    }
    // The lock may have been given up during a delay. The log only grows or is cleared, so the
    // index still fits as long as no clear was counted.
    if (generation == logGeneration) log[at].replyCode = text(reply, "code");
    res.set_content(reply.dump(), answer && !answer->contentType.empty() ? answer->contentType
                                                                           : "application/json;charset=utf-8");
  }
};

FaceTestService::FaceTestService() : FaceTestService(Options{}) {}

FaceTestService::FaceTestService(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = options;
  impl_->ownCa = std::make_unique<TestCa>("mvs face test CA");
  impl_->identity = impl_->ownCa->issueServer();
  impl_->caPemText = impl_->ownCa->certPem();
  // Here the CA's own key signs the comparison replies, while TLS uses the server identity issued
  // above.
  impl_->signer = impl_->ownCa->identity().key.get();
  impl_->signerCert = impl_->ownCa->identity().cert.get();
  impl_->rng.seed(options.seed);
  impl_->ownCa->writeCertPem(impl_->caPath);
}

FaceTestService::FaceTestService(TestIdentity identity, std::string caPem, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->opt = options;
  impl_->identity = std::move(identity);
  impl_->caPemText = std::move(caPem);
  // Taken from the stored identity after the move, so the pointers live as long as Impl.
  impl_->signer = impl_->identity.key.get();
  impl_->signerCert = impl_->identity.cert.get();
  impl_->rng.seed(options.seed);
  if (std::FILE* f = std::fopen(impl_->caPath.c_str(), "w")) {
    std::fputs(impl_->caPemText.c_str(), f);
    std::fclose(f);
  }
}

FaceTestService::~FaceTestService() { stop(); }

bool FaceTestService::start() {
  // A client that hangs up mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->server = std::make_unique<HttpsTestServer>(impl_->identity);
  auto& http = impl_->server->http();
  Impl* impl = impl_.get();
  // Matches every POST path, so an unknown one is also logged and gets a JSON refusal.
  http.Post(R"(/.*)", [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); });
  // handle() splits multipart bodies itself and needs the undivided bytes in req.body.
  service::keepMultipartRaw(http);
  // 64 << 20 is 67108864 bytes, or 64 MiB, for the video and photo together.
  http.set_payload_max_length(64u << 20);
  return impl_->server->start(impl_->opt.port);
}

void FaceTestService::stop() {
  {
    std::unique_lock lock(impl_->mu);
    // Held replies are woken first, and the lock is given up before the server stops: a woken
    // handler needs it to finish, and the server could otherwise wait on a handler that can't go
    // on.
    impl_->held.stop(lock);
  }
  if (impl_->server) impl_->server->stop();
}

// Gives -1 before start(), and baseUrl() gives an empty string.
int FaceTestService::port() const { return impl_->server ? impl_->server->port() : -1; }
std::string FaceTestService::baseUrl() const { return impl_->server ? impl_->server->url("") : std::string(); }
std::string FaceTestService::caPem() const { return impl_->caPemText; }
const std::string& FaceTestService::caPemPath() const { return impl_->caPath; }
X509* FaceTestService::signerCertificate() const { return impl_->signerCert; }

void FaceTestService::registerApp(const std::string& appId, const std::string& ticket) {
  std::lock_guard lock(impl_->mu);
  // Registering an app again replaces its ticket: signs made with the old one are refused, but
  // existing sessions go on.
  impl_->tickets[appId] = ticket;
}

std::optional<std::string> FaceTestService::signFor(const std::string& appId, const std::string& userId,
                                                    const std::string& nonce, const std::string& version) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->tickets.find(appId);
  if (it == impl_->tickets.end()) return std::nullopt;
  return impl_->hmacSign(it->second, appId, userId, nonce, version);
}

std::optional<FaceTestService::SignedLogin> FaceTestService::signLogin(const std::string& appId,
                                                                       const std::string& userId,
                                                                       const std::string& version) const {
  // 32 characters, the length login() insists on. No lock is taken here, because signFor() takes
  // the same non-recursive mutex. The nonce counts as used only once a login presents it.
  std::string nonce = randomHex(32);
  auto sign = signFor(appId, userId, nonce, version);
  if (!sign) return std::nullopt;
  return SignedLogin{nonce, *sign};
}

void FaceTestService::script(const std::string& path, FaceAnswer answer, int times) {
  std::lock_guard lock(impl_->mu);
  // Appended to the path's queue, so earlier answers are used up first.
  impl_->scripts[normalPath(path)].push_back({std::move(answer), times});
}

void FaceTestService::clearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

void FaceTestService::setNextMaterial(const std::string& material) {
  std::lock_guard lock(impl_->mu);
  // Replaces material still waiting, and is not checked against either compare type.
  impl_->nextMaterial = material;
}

std::vector<FaceLoggedRequest> FaceTestService::requestLog() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void FaceTestService::clearRequestLog() {
  std::lock_guard lock(impl_->mu);
  // Uploads and issued sequence numbers are kept; only the request log is emptied.
  impl_->log.clear();
  ++impl_->logGeneration;
}

std::vector<FaceUpload> FaceTestService::uploads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->uploads;
}

std::vector<std::string> FaceTestService::issuedSequenceNumbers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->issued;
}

std::string FaceTestService::signedText(const std::string& orderNo, const std::string& faceCode,
                                        const std::string& bizSeqNo) {
  // An upload without an orderNo part is signed with an empty first field, so the text then begins
  // with a line break.
  return orderNo + "\n" + faceCode + "\n" + bizSeqNo;
}

json toJson(const FaceLoggedRequest& r) {
  json query = json::array(), parts = json::array();
  // Pairs in an array, not an object, keep the order and repeated keys of the query.
  for (const auto& [k, v] : r.query) query.push_back({k, v});
  for (const auto& p : r.parts)
    parts.push_back({{"name", p.name}, {"filename", p.filename}, {"contentType", p.contentType}, {"size", p.size},
                     {"sha256", p.sha256}});
  json j = {{"listener", "face"}, {"path", r.path},       {"query", query},         {"body", r.body},
            {"parts", parts},     {"refusal", r.refusal}, {"fault", r.fault},       {"replyCode", r.replyCode}};
  // Left out when the request brought none, which keeps that distinct from an empty value.
  if (r.bizSeqNo) j["bizSeqNo"] = *r.bizSeqNo;
  return j;
}

// The operations capture face by reference, so it must outlive the control server's use of them.
void addFaceControlOperations(ControlServer& control, FaceTestService& face) {
  const std::string base = "/control/face-service/";
  control.addOperation(true, base + "app", [&face](const json& in) {
    face.registerApp(member<std::string>(in, "appId"), member<std::string>(in, "ticket"));
    return json::object();
  });
  control.addOperation(true, base + "login", [&face](const json& in) {
    auto login = face.signLogin(member<std::string>(in, "appId"), memberOr<std::string>(in, "userId", ""),
                                memberOr<std::string>(in, "version", ""));
    // signLogin() returns nothing only when the app has not been registered.
    if (!login) throw std::runtime_error("unknown app");
    return json({{"nonce", login->nonce}, {"sign", login->sign}});
  });
  control.addOperation(true, base + "answer", [&face](const json& in) {
    const std::string path = member<std::string>(in, "path");
    auto answer = FaceAnswer::fromJson(member<json>(in, "answer"));
    // Thrown before script() is called, so a rejected answer leaves the queue as it was.
    if (!answer) throw std::runtime_error("answer is not a known answer");
    face.script(path, *answer, memberOr<int>(in, "times", 1));
    return json::object();
  });
  control.addOperation(true, base + "clear", [&face](const json&) {
    face.clearScripts();
    return json::object();
  });
  control.addOperation(true, base + "material", [&face](const json& in) {
    face.setNextMaterial(member<std::string>(in, "material"));
    return json::object();
  });
  control.addOperation(false, base + "log", [&face](const json&) {
    json out = json::array();
    for (const auto& r : face.requestLog()) out.push_back(toJson(r));
    return out;
  });
  control.addOperation(false, base + "uploads", [&face](const json&) {
    json out = json::array();
    // Works on a copy of all uploads, bytes included, but returns just each part's size.
    for (const auto& u : face.uploads()) {
      json parts = json::array();
      for (const auto& p : u.parts)
        parts.push_back({{"name", p.name}, {"filename", p.filename}, {"contentType", p.contentType}, {"size", p.body.size()}});
      out.push_back({{"path", u.path}, {"parts", parts}});
    }
    return out;
  });
}

}  // namespace mvs::test
