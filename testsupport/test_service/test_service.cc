/*
 * Runs a certificate and signing service on two loopback HTTPS listeners, with its state in memory
 * behind one mutex. A request is unpacked, checked, logged, given the next scripted fault for its
 * path, passed to an endpoint chosen by path, and answered with the fault's changes; the brokerage
 * listener takes the same steps with an envelope check of its own. Endpoints run under the lock
 * and build on each other's records: an SMS code yields a proof, a proof a certificate, and a
 * certificate backs signings, tasks and logins. Tests steer the clock, faults and answers through
 * TestService.
 */
#include "testsupport/test_service/test_service.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <algorithm>
#include <set>

#include "platform/base64.h"
#include "testsupport/https_test_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_service/certificates.h"
#include "testsupport/test_service/envelope.h"
#include "testsupport/test_service/held_replies.h"
#include "testsupport/test_service/multipart.h"
#include "testsupport/test_service/pkcs7.h"
#include "testsupport/sm2_pki.h"
#include "testsupport/sm2_service_simulator.h"

namespace mvs::test {

using nlohmann::json;
namespace code = service_code;
using service::CheckedEnvelope;
using service::Refusal;

// Without a message the body holds the code alone, with no message member at all.
Fault Fault::code(const std::string& c, std::optional<std::string> message) {
  json body = {{"code", c}};
  if (message) body["message"] = *message;
  return reply(std::move(body));
}

namespace {

// The one path whose body is multipart; handle() reads the others as JSON.
const char* const kUploadPath = "/api/v1/facePlug/storeVideo";
const char* const kAgreementPage = "/protocol/1.html";
// The one agreement there is: getProtocol hands this id out, and getSignHash refuses others.
const int64_t kAgreementId = 1;

// These names are the written form of a fault: toJson puts them out and fromJson finds a kind by
// comparing with them, so they have to stay distinct and a new kind needs a case here.
const char* kindName(Fault::Kind k) {
  switch (k) {
    case Fault::Kind::kDelay: return "delay";
    case Fault::Kind::kEmptyBody: return "emptyBody";
    case Fault::Kind::kHtmlBody: return "htmlBody";
    case Fault::Kind::kNonObjectJson: return "nonObjectJson";
    case Fault::Kind::kCloseConnection: return "closeConnection";
    case Fault::Kind::kStatus: return "status";
    case Fault::Kind::kReply: return "reply";
    case Fault::Kind::kRemoveMember: return "removeMember";
    case Fault::Kind::kReplaceCode: return "replaceCode";
    case Fault::Kind::kRawBody: return "rawBody";
    case Fault::Kind::kAnswerLate: return "answerLate";
    case Fault::Kind::kDropAfterActing: return "dropAfterActing";
    case Fault::Kind::kContentMember: return "contentMember";
    case Fault::Kind::kRestartBeforeActing: return "restartBeforeActing";
    case Fault::Kind::kRestartAfterActing: return "restartAfterActing";
  }
  return "";
}

// Two characters for a byte, so 16 bytes give 32 characters.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string newUuid() {
  std::string h = randomHex(16);
  // Version 4 layout: digit 12 becomes 4, and digit 16 keeps its low two bits under the variant
  // marker, so a 7 (7 & 3 = 3) turns into b.
  h[12] = '4';
  h[16] = "89ab"[std::strtol(h.substr(16, 1).c_str(), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string smsDigits() {
  unsigned char b[4];
  RAND_bytes(b, sizeof b);
  // Brought below one million and padded with zeros, so 42 is sent as 000042 and the length stays
  // six.
  uint32_t v = (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]) % 1000000;
  char text[8];
  std::snprintf(text, sizeof text, "%06u", v);
  return text;
}

int64_t systemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text of a data member as the client's isVaildStr would have written it.
std::string str(const json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  // Whole numbers keep their exact text above; a number with a fraction is rounded, so 2.7 reads
  // as 3.
  if (it->is_number()) {
    char text[64];
    std::snprintf(text, sizeof text, "%.f", it->get<double>());
    return text;
  }
  // Booleans, arrays and objects read as empty, so an endpoint treats them like a missing member.
  return {};
}

// A number sent as text does not count: "1" gives nullopt, and a test such as num(...) == 1 is
// then false. A fraction is cut off here, so 2.7 gives 2, where str() would give 3.
std::optional<int64_t> num(const json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_number()) return std::nullopt;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

// A null content leaves the member out altogether; an endpoint that has to send an explicit null
// builds its reply itself, as decryptionShare does.
json ok(json content = nullptr) {
  json r = {{"code", "0"}, {"message", "成功"}};
  if (!content.is_null()) r["content"] = std::move(content);
  return r;
}

// Codes travel as text, like the "0" of ok().
json fail(int c, const std::string& message) { return {{"code", std::to_string(c)}, {"message", message}}; }

std::string contentType(const httplib::Request& req) {
  // For a multipart request the Content-Type header has been relabelled by keepMultipartRaw, so
  // the saved type is asked for first.
  std::string type = service::multipartType(req);
  return type.empty() ? req.get_header_value("Content-Type") : type;
}

service::EnvelopeHeaders headersOf(const httplib::Request& req) {
  return {contentType(req), req.get_header_value("medium"), req.get_header_value("mediumType"),
          req.get_header_value("sysVersion"), req.get_header_value("phoneModel")};
}

// Keeps the size and a hash in place of the bytes. The two empty members are file name and content
// type, which handle() fills in for upload parts.
LoggedBlob blob(const std::string& name, const std::string& bytes) {
  return {name, "", "", bytes.size(), service::sha256Hex(bytes)};
}

struct CertRecord {
  std::string uuid;
  int64_t id = 0;
  Bytes der;
};

// A pair under one uuid, for signing and for encryption. cryptPrivKey is finished text, PEM or
// Base64 as the setting stood at issue, so a later setEnvelopeText leaves it as it is.
struct Sm2Record {
  std::string uuid;
  int64_t id = 0;
  std::string keyId;
  Bytes signCert;
  Bytes encryptCert;
  std::string cryptPrivKey;
};

// One two-party signing, from A1 to its PKCS#7.
struct Signing {
  std::string certUuid;
  Bytes message;
  // The digest fixed at A1; pkcs7Sm2 and signCheck verify the finished signature against it.
  Bytes e;
  // Set by a failed A2 as well, so a signing number gets one attempt.
  bool a2Done = false;
  // Set once the PKCS#7 is made; a second request for the same number is refused.
  bool wrapped = false;
};

// One person or organisation as the service knows it, with id repeating its key in the map. sm2
// and org are separate slots, so a voucher can hold both pairs at once; a new issue replaces what
// its slot held.
struct Voucher {
  std::string id;
  std::optional<Sm2Record> sm2;
  std::optional<Sm2Record> org;
  std::string bizNo;
  std::string phoneNo;
  bool organisation = false;
  bool agreementAccepted = false;
  std::optional<CertRecord> rsa;
  std::string keyTye;
  FaceCheck face = FaceCheck::kMatch;
};

// A code can be redeemed while it is unused, has tries left and has not expired; validateSms tests
// these in that order.
struct SmsCode {
  SmsMessage message;
  int64_t expires = 0;
  int triesLeft = 0;
  bool used = false;
};

// A random hash handed out for the agreement. Accepting or declining uses it up; a missing
// certificate or a bad signature does not.
struct PendingSignHash {
  std::string voucherId;
  int64_t protocolId = 0;
  Bytes hash;
  bool used = false;
};

struct ScriptedFault {
  Fault fault;
  // Uses left; kAlways is not counted down.
  int remaining = 1;
};

// What one request brings to its endpoint.
struct Task {
  std::string voucherId;
  std::string certUuid;
  std::vector<TaskFile> files;
  // Splits the tasks into two families: the filesign endpoints find those with false, the
  // gwManyFileSign endpoints those with true.
  bool manyFiles = false;
  // One of created, claimed, signed, refused and cancelled; taskState() hands the word to tests as
  // it is.
  std::string state = "created";
};

// A QR-code login of one of two kinds. The sm2 flag keeps each kind out of the other's endpoints,
// since both live in one map.
struct Login {
  bool sm2 = false;
  std::string state = "created";
  int64_t number = 0;  // the RSA task's id as a number
  Bytes signHash;      // RSA: the bytes to sign
  std::string voucherId;
};

// Lives for one run of handle(): env, data and file lead into that function's locals, so nothing
// may keep a Call beyond it.
struct Call {
  const CheckedEnvelope& env;
  const json& data;
  std::string medium;
  const std::string* file = nullptr;  // the upload's file part
  std::vector<SmsMessage> sent;       // SMS to hand to the listener once the lock is released
};

}  // namespace

// Writes the members that the kind makes use of and leaves out the rest, which fromJson fills with
// defaults.
json Fault::toJson() const {
  json j = {{"kind", kindName(kind)}};
  if (kind == Kind::kDelay || kind == Kind::kAnswerLate) j["delayMs"] = delay.count();
  if (kind == Kind::kStatus) j["status"] = status;
  if (kind == Kind::kReply || kind == Kind::kReplaceCode || kind == Kind::kContentMember) j["value"] = value;
  if (kind == Kind::kRemoveMember || kind == Kind::kContentMember) j["member"] = member;
  if (kind == Kind::kRawBody) j["body"] = body;
  return j;
}

std::optional<Fault> Fault::fromJson(const json& j) {
  if (!j.is_object() || !j.contains("kind") || !j["kind"].is_string()) return std::nullopt;
  std::string k = j["kind"];
  // The bound names the last kind by hand: one added behind it is not found until the bound is
  // moved too.
  for (int i = 0; i <= static_cast<int>(Kind::kRestartAfterActing); ++i) {
    Fault f;
    f.kind = static_cast<Kind>(i);
    if (k != kindName(f.kind)) continue;
    f.delay = std::chrono::milliseconds(j.value("delayMs", int64_t{0}));
    f.status = j.value("status", 200);
    f.value = j.value("value", json());
    f.member = j.value("member", std::string());
    f.body = j.value("body", std::string());
    return f;
  }
  return std::nullopt;
}

// What the handler threads and the test-facing methods share. An endpoint runs with mu held from
// start to end; mu is given up while a scripted delay waits, before a connection is dropped, and
// before the SMS listener is called.
struct TestService::Impl {
  Options opt;
  // Members are built in the order they are declared, so ca has to stand before serverIdentity,
  // and dir before caPath.
  TestCa ca{"mvs test service CA"};
  TestIdentity serverIdentity = ca.issueServer();
  std::unique_ptr<HttpsTestServer> server;  // the main service, replaced under `mu` as it resumes
  // Main services that went in a scripted restart: their threads end once their last connection
  // does, and are joined by stop().
  std::vector<std::unique_ptr<HttpsTestServer>> gone;
  bool restarted = false;  // the main service went in a scripted restart and has not resumed
  std::unique_ptr<HttpsTestServer> brokerage;
  TempDir dir{"mvs-test-service"};
  std::string caPath = dir.file("ca.pem");

  mutable std::mutex mu;
  HeldReplies held;

  std::map<std::string, std::string> apps;
  // When set, time stands still at this value until a test moves it, and clockOffset is ignored.
  std::optional<int64_t> fixedClock;
  int64_t clockOffset = 0;
  std::set<std::string> seenBussNo;

  std::map<std::string, Voucher> vouchers;
  // From a business number or phone to a voucher id. Several keys may lead to one voucher, as when
  // prepareWithBizNo adds a phone beside the number.
  std::map<std::string, std::string> personalByBiz, byPhone, orgByBiz;
  // In the order sent, which lastSmsCode relies on.
  std::vector<SmsCode> sms;
  std::map<std::string, std::pair<std::string, bool>> proofs;  // smsCodeValidUuid -> voucher, used
  std::map<std::string, PendingSignHash> signHashes;
  std::map<std::string, std::deque<ScriptedFault>> faults;
  // By voucher id and path: a fixed reply that takes the endpoint's place for one voucher. It
  // stands until cleared and yields to a scripted kReply fault.
  std::map<std::pair<std::string, std::string>, json> voucherAnswers;
  std::vector<LoggedRequest> log;
  std::vector<uint64_t> logSeqs;  // beside log, so a reply finds its entry after a clear
  uint64_t logSeq = 0;
  std::vector<ErrorLogEntry> errors;
  std::map<std::string, Bytes> videos;
  bool largeIds = false;
  int64_t nextId = 1;
  Sm2Ca sm2ca{"mvs test service SM2 CA"};
  Sm2ServiceSimulator sm2;
  // Keeps the uuids of replaced certificates, so finding an owner is not enough: the lookups also
  // compare the uuid the voucher holds now.
  std::map<std::string, std::string> certOwner;  // certificate uuid -> voucher id, RSA and SM2
  std::map<std::string, Signing> signings;       // signNo
  // At a2FailureLimit the certificate is locked. a2 then stops before calculating, so no success
  // can reset the count, and a higher limit is what opens it again.
  std::map<std::string, int> a2Failures;         // certificate uuid
  int a2FailureLimit = 5;
  EnvelopeText envelopeText = EnvelopeText::kBase64;
  std::map<std::string, Task> tasks;    // sign serial
  std::map<std::string, Login> logins;  // task id or loginIdentifyUuid
  // Filled by loginA1, so that signCheck can refuse a signing number made for another login or for
  // none.
  std::map<std::string, std::string> loginOfSignNo;
  bool claim41031 = false;
  // hash and certDer are fixed when the session opens; signFromHash verifies against these and not
  // against anything sent later.
  struct QsSession {
    BrokerageSession info;
    Bytes hash;
    Bytes certDer;
  };
  std::map<std::string, QsSession> qsSessions;
  HashData hashData = HashData::kPlain;
  bool reverseP7List = false;
  SignHashList signHashList = SignHashList::kAsSent;
  std::map<Malformed, int> malformed;  // what -> replies left, or kAlways
  DigestChoice digestChoice = DigestChoice::kSm3WithZ;
  std::function<void(const SmsMessage&)> smsListener;

  // Goes by sequence number because positions shift when a test clears the log while a request is
  // held. The search starts at the newest entry; if the entry is gone, the code is dropped.
  void setReplyCode(uint64_t seq, const std::string& c) {
    for (size_t i = logSeqs.size(); i-- > 0;) {
      if (logSeqs[i] == seq) {
        log[i].replyCode = c;
        return;
      }
    }
  }

  // Asking uses up one scripted reply, so call it just where the change is made and after the
  // checks that may still refuse the request.
  bool takeMalformed(Malformed what) {
    auto it = malformed.find(what);
    if (it == malformed.end() || it->second == 0) return false;
    if (it->second != kAlways) --it->second;
    return true;
  }

  // The time for SMS expiry and for the timestamp window, so both follow a clock the test has set
  // or moved.
  int64_t now() const { return fixedClock ? *fixedClock : systemMillis() + clockOffset; }

  // Large ids lie above what a signed 32-bit integer holds: if the first id is drawn with the
  // switch on, it is 2147483648 + 1 = 2147483649. The running number goes on across switches, so
  // ids do not repeat.
  int64_t allocateId() { return (largeIds ? (int64_t{1} << 31) : 0) + nextId++; }

  // Enters the voucher under a random id and in no index; callers add it to personalByBiz, byPhone
  // or orgByBiz. The reference stays good while others are added, since std::map does not move its
  // elements.
  Voucher& newVoucher(const std::string& bizNo, const std::string& phoneNo, bool organisation) {
    std::string id = randomHex(16);
    Voucher& v = vouchers[id];
    v.id = id;
    v.bizNo = bizNo;
    v.phoneNo = phoneNo;
    v.organisation = organisation;
    return v;
  }

  // Null when voucherId is missing or unknown; the pointer leads to the stored voucher, so changes
  // through it last.
  Voucher* voucher(const json& data) {
    auto it = vouchers.find(str(data, "voucherId"));
    return it == vouchers.end() ? nullptr : &it->second;
  }

  // Replaces the voucher's earlier RSA certificate, whose uuid rsaCertByUuid then no longer
  // accepts.
  CertRecord issueRsa(Voucher& v, EVP_PKEY* key) {
    X509Ptr cert = service::issueCertificate(key, "mvs test " + v.id, ca.identity());
    CertRecord rec{newUuid(), allocateId(), service::certificateDer(cert.get())};
    v.rsa = rec;
    certOwner[rec.uuid] = v.id;
    return rec;
  }

  // Uses the member names of sm2Record, with those that have no meaning for RSA sent empty.
  json certRecordJson(const CertRecord& rec) const {
    return {{"id", rec.id},           {"uuid", rec.uuid},     {"certStatus", 1},     {"certType", "RSA"},
            {"signCert", platform::base64Encode(rec.der)}, {"keyId", ""}, {"encryptCert", ""}, {"cryptPrivKey", ""}};
  }

  // ---- endpoints; the lock is held ----

  json prepareWithBizNo(Call& c) {
    std::string biz = str(c.data, "bizNo");
    if (biz.empty()) return fail(code::kMissingValue, "bizNo 不能为空");
    auto it = personalByBiz.find(biz);
    // A known number gives its voucher back, so repeated calls return the same id. Both branches
    // are references into the map, so the phone set below reaches the stored voucher.
    Voucher& v = it != personalByBiz.end() ? vouchers[it->second] : newVoucher(biz, "", false);
    personalByBiz[biz] = v.id;
    if (c.data.contains("phoneNo") && !str(c.data, "phoneNo").empty()) {
      v.phoneNo = str(c.data, "phoneNo");
      byPhone[v.phoneNo] = v.id;
    }
    return ok({{"voucherId", v.id}});
  }

  json getVoucherId(Call& c) {
    std::string phone = str(c.data, "phoneNo");
    if (phone.empty()) return fail(code::kMissingValue, "phoneNo 不能为空");
    auto it = byPhone.find(phone);
    // A voucher first seen by its phone has no business number, and prepareWithBizNo will not find
    // it.
    Voucher& v = it != byPhone.end() ? vouchers[it->second] : newVoucher("", phone, false);
    byPhone[phone] = v.id;
    return ok({{"voucherId", v.id}});
  }

  json appendPhoneNo(Call& c) {
    Voucher* v = voucher(c.data);
    if (!v) return fail(code::kUnknownVoucher, "凭证ID不存在");
    std::string phone = str(c.data, "phoneNo");
    if (phone.empty()) return fail(code::kMissingValue, "phoneNo 不能为空");
    v->phoneNo = phone;
    // Points the phone at this voucher even if it led to another one before; the voucher's former
    // phone keeps its entry.
    byPhone[phone] = v->id;
    return ok();
  }

  json orgVoucherId(Call& c) {
    std::string biz = str(c.data, "bizNo");
    if (biz.empty()) return fail(code::kMissingValue, "bizNo 不能为空");
    auto it = orgByBiz.find(biz);
    // Organisations have an index of their own, so one bizNo can name a personal and an
    // organisation voucher side by side. The phone is stored for the SMS but not entered in
    // byPhone.
    Voucher& v = it != orgByBiz.end() ? vouchers[it->second] : newVoucher(biz, "", true);
    orgByBiz[biz] = v.id;
    if (!str(c.data, "phoneNo").empty()) v.phoneNo = str(c.data, "phoneNo");
    return ok({{"voucherId", v.id}});
  }

  json sendSms(Call& c, bool organisation) {
    Voucher* v = voucher(c.data);
    if (!v) return fail(code::kUnknownVoucher, "凭证ID不存在");
    SmsCode s;
    s.message = {v->id, v->phoneNo, newUuid(), smsDigits(), organisation};
    // Counted in service time, so advanceClock can make a code expire without waiting.
    s.expires = now() + opt.smsLifetime.count();
    s.triesLeft = opt.smsTries;
    sms.push_back(s);
    // Put aside, not delivered: the lock is held here, and a listener calling back into the
    // service would wait for it without end. handle() delivers after the release.
    c.sent.push_back(s.message);
    return ok({{"uuid", s.message.uuid}});
  }

  json validateSms(Call& c, bool organisation) {
    std::string uuid = str(c.data, "uuid"), voucherId = str(c.data, "voucherId"), typed = str(c.data, "code");
    SmsCode* s = nullptr;
    for (SmsCode& x : sms) {
      if (x.message.uuid == uuid) s = &x;
    }
    // A code of another voucher, or of the other kind, gets the same answer as an unknown uuid.
    if (!s || s->message.voucherId != voucherId || s->message.organisation != organisation)
      return fail(code::kUnknownSmsCode, "验证码无效");
    if (s->used) return fail(code::kSmsCodeUsed, "验证码已使用");
    if (s->triesLeft <= 0) return fail(code::kSmsTriesUsedUp, "验证码错误次数过多，请重新获取");
    if (now() > s->expires) return fail(code::kSmsCodeExpired, "验证码已过期");
    const std::string& right = s->message.code;
    // The sizes are compared first because CRYPTO_memcmp reads right.size() bytes on both sides. A
    // wrong code is the one thing that costs a try: with three tries, three wrong codes leave 0,
    // and the fourth attempt is refused above even when it is right.
    if (typed.size() != right.size() || CRYPTO_memcmp(typed.data(), right.data(), right.size()) != 0) {
      --s->triesLeft;
      return fail(code::kWrongSmsCode, "验证码错误");
    }
    s->used = true;
    std::string proof = newUuid();
    // Tied to the voucher and not yet spent; the issuing endpoints check both and then set the
    // flag.
    proofs[proof] = {voucherId, false};
    return ok({{"smsCodeValidUuid", proof}});
  }

  json getProtocol(Call& c) {
    // signHash is taken over the same text that the GET route serves at contentUrl, so a client
    // can check one against the other. The uuid in this reply is not stored; protocolSign wants
    // the one from getSignHash.
    std::string page = agreementHtml();
    return ok({{"id", kAgreementId},
               {"name", "免密签署协议"},
               {"protocolType", str(c.data, "protocolType")},
               {"contentUrl", server->url(kAgreementPage)},
               {"uuid", newUuid()},
               {"signHash", platform::base64Encode(sha256(page))}});
  }

  json getSignHash(Call& c) {
    Voucher* v = voucher(c.data);
    if (!v) return fail(code::kUnknownVoucher, "凭证ID不存在");
    // A missing or textual protocolId gives nullopt, which differs from the id too and is refused.
    if (num(c.data, "protocolId") != kAgreementId) return fail(code::kUnknownAgreement, "协议不存在");
    // Fresh random bytes, not the hash of the page, so a signature made for one request does not
    // fit the next.
    Bytes hash(32);
    RAND_bytes(hash.data(), static_cast<int>(hash.size()));
    std::string uuid = newUuid();
    signHashes[uuid] = {v->id, kAgreementId, hash, false};
    return ok({{"id", kAgreementId}, {"uuid", uuid}, {"signHash", platform::base64Encode(hash)}});
  }

  json protocolSign(Call& c) {
    Voucher* v = voucher(c.data);
    if (!v) return fail(code::kUnknownVoucher, "凭证ID不存在");
    auto it = signHashes.find(str(c.data, "uuid"));
    if (it == signHashes.end() || it->second.used || it->second.voucherId != v->id ||
        num(c.data, "protocolId") != it->second.protocolId)
      return fail(code::kUnknownAgreement, "协议签署请求无效");
    // Anything but 1 declines: no signature is needed, the hash is used up, and a consent given
    // earlier is withdrawn.
    if (num(c.data, "result") != 1) {
      it->second.used = true;
      v->agreementAccepted = false;
      return ok();
    }
    if (!v->rsa) return fail(code::kNoCertificate, "暂无证书");
    auto sig = platform::base64Decode(str(c.data, "signature"));
    const unsigned char* p = v->rsa->der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(v->rsa->der.size())));
    // The refusals up to here leave the hash unused, so the client can sign again under the same
    // uuid.
    if (!sig || !cert || !service::verifyRsaSha256(cert.get(), it->second.hash, *sig))
      return fail(code::kBadSignature, "协议签名验证失败");
    it->second.used = true;
    v->agreementAccepted = true;
    return ok();
  }

  json issueRsaEndpoint(Call& c, bool needProof) {
    Voucher* v = voucher(c.data);
    if (!v) return fail(code::kUnknownVoucher, "凭证ID不存在");
    std::pair<std::string, bool>* proof = nullptr;
    if (needProof) {
      auto it = proofs.find(str(c.data, "smsCodeValidUuid"));
      if (it == proofs.end() || it->second.first != v->id || it->second.second)
        return fail(code::kNeedSmsProof, "请先校验验证码");
      // Remembered, not yet spent; the pointer leads into the map, so the flag set through it
      // lasts.
      proof = &it->second;
    }
    auto der = platform::base64Decode(str(c.data, "publicKey"));
    PkeyPtr key = der ? service::parsePkcs1RsaPublicKey(*der) : nullptr;
    if (!key) return fail(code::kBadPublicKey, "公钥格式错误");
    // Spent after the key has parsed, so a malformed key does not cost the user another SMS code.
    if (proof) proof->second = true;
    if (needProof) v->keyTye = str(c.data, "keyTye");
    CertRecord rec = issueRsa(*v, key.get());
    return ok({{"certStatus", 1}, {"id", rec.id}, {"uuid", rec.uuid}});
  }

  json certDetail(Call& c, bool organisation) {
    Voucher* v = voucher(c.data);
    if (!v) return fail(code::kUnknownVoucher, "凭证ID不存在");
    const CertRecord* rec = nullptr;
    auto type = num(c.data, "certType");
    // A missing certType or 0 asks for the RSA certificate, 1 for the personal SM2 pair. An
    // organisation query ignores the type and looks at the org slot.
    if (!organisation && (!type || *type == 0) && v->rsa) rec = &*v->rsa;
    if (rec) return ok(certRecordJson(*rec));
    if (!organisation && type == 1 && v->sm2) return ok(sm2Record(*v->sm2));
    if (organisation && v->org) return ok(sm2Record(*v->org));
    // Reached when no certificate was found: an existing one is returned above whether or not the
    // agreement was accepted. Without the flag the answer is plain kNoCertificate.
    if (num(c.data, "checkPinProtocol") == 1 && !v->agreementAccepted) return fail(code::kAgreementNeeded, "请先签署协议");
    return fail(code::kNoCertificate, "暂无证书");
  }

  json authStatus(Call& c) {
    Voucher* v = voucher(c.data);
    if (!v) return fail(code::kUnknownVoucher, "凭证ID不存在");
    return ok({{"realAuth", 0}, {"authLevel", 1}, {"phoneNo", v->phoneNo}, {"idNo", ""}, {"personName", ""}});
  }

  json ocr(Call& c, bool partner) {
    if (partner && !voucher(c.data)) return fail(code::kUnknownVoucher, "凭证ID不存在");
    // Type 1 gets the side with the issuing authority, other types the side with the personal
    // data. The answers are fixed and no photo is read. A partner call gets a new identyId, the
    // other path gets its own echoed.
    auto type = num(c.data, "type").value_or(0);
    std::string identyId = partner ? newUuid() : str(c.data, "identyId");
    if (type == 1)
      return ok({{"type", "1"}, {"identyId", identyId}, {"issue_authority", "测试市公安局"},
                 {"vaild_priod", "2020.01.01-2040.01.01"}});
    return ok({{"type", "0"},        {"identyId", identyId}, {"name", "测试用户"},       {"sex", "男"},
               {"fork", "汉"},        {"birthday", "19900101"}, {"address", "测试省测试市示例路1号"},
               {"certid", "110101199001010011"}});
  }

  json comparison(Call& c) {
    if (!voucher(c.data)) return fail(code::kUnknownVoucher, "凭证ID不存在");
    return ok({{"verifyResult", "0"}});
  }

  json checkPerson(Call& c) {
    Voucher* v = voucher(c.data);
    if (!v) return fail(code::kUnknownVoucher, "凭证ID不存在");
    // Three outcomes: kMatch succeeds with matchResult 1, kNoMatch succeeds with 0, and the
    // remaining one is a failure code that still carries the content with 0.
    json content = {{"storeUuid", newUuid()}, {"procType", str(c.data, "procType")}, {"matchResult", "1"}};
    if (v->face == FaceCheck::kMatch) return ok(content);
    content["matchResult"] = "0";
    if (v->face == FaceCheck::kNoMatch) return ok(content);
    json r = fail(code::kOtherPerson, "非本人操作");
    r["content"] = content;
    return r;
  }

  json storeVideo(Call& c) {
    if (!c.file) return fail(code::kBadMultipart, "缺少文件");
    // A second upload under the same storeUuid replaces the first. The uuid is not compared with
    // those checkPerson gave out.
    videos[str(c.data, "storeUuid")] = Bytes(c.file->begin(), c.file->end());
    return ok();
  }

  json pushErroLog(Call& c) {
    errors.push_back({str(c.data, "voucherId"), str(c.data, "typeCode"), str(c.data, "msg")});
    return ok();
  }


  // ---- two-party SM2, PKCS#7 ----

  json sm2Record(const Sm2Record& r) const {
    return {{"id", r.id},
            {"uuid", r.uuid},
            {"certStatus", 1},
            {"certType", "SM2"},
            {"keyId", r.keyId},
            {"signCert", platform::base64Encode(r.signCert)},
            {"encryptCert", platform::base64Encode(r.encryptCert)},
            {"cryptPrivKey", r.cryptPrivKey}};
  }

  json sm2Issue(Call& c, const std::string& path) {
    // What a path has to bring: key and segB say which of publicKey and publicKeySegB must be
    // present, org picks the voucher slot the pair goes to.
    struct Variant {
      const char* path;
      bool org, key, segB;
    };
    static const Variant variants[] = {
        {"/api/v2/certGr/issueSM2PersonalCert", false, true, false},
        {"/api/v2/certCorpSm2Gr/issueSM2PersonalCert", false, false, true},
        {"/api/v2/certGr/renewSM2PersonalCert", false, true, false},
        {"/api/v2/certCorpSm2Gr/renewSM2PersonalCert", false, true, true},
        {"/api/v1/certOrg/issueSM2OrgCert", true, true, false},
        {"/api/v2/certJg/renewSM2PersonalCert", true, true, false},
    };
    const Variant* v = nullptr;
    for (const auto& x : variants) {
      if (path == x.path) v = &x;
    }
    // Presence has to match exactly, so a member the path does not expect is refused like a
    // missing one. Where both are due, they must be equal.
    if (c.data.contains("publicKey") != v->key || c.data.contains("publicKeySegB") != v->segB ||
        (v->key && v->segB && str(c.data, "publicKey") != str(c.data, "publicKeySegB")))
      return fail(code::kKeyFieldsMismatch, "公钥字段与请求路径不符");
    Voucher* voucherPtr = voucher(c.data);
    if (!voucherPtr) return fail(code::kUnknownVoucher, "凭证ID不存在");
    auto proof = proofs.find(str(c.data, "smsCodeValidUuid"));
    if (proof == proofs.end() || proof->second.first != voucherPtr->id || proof->second.second)
      return fail(code::kNeedSmsProof, "请先校验验证码");
    auto p1 = platform::base64Decode(str(c.data, v->key ? "publicKey" : "publicKeySegB"));
    auto rec = p1 ? enrolSm2(*voucherPtr, *p1, str(c.data, "keyId"), v->org) : std::nullopt;
    if (!rec) return fail(code::kBadPublicKey, "公钥格式错误");
    // Spent last, so a refused public key leaves the proof good for another attempt.
    proof->second.second = true;
    return ok(sm2Record(*rec));
  }

  // Enrols P1 and issues the pair to the voucher, replacing its personal or organisation pair.
  std::optional<Sm2Record> enrolSm2(Voucher& voucher, const Bytes& p1, const std::string& keyId, bool org) {
    std::optional<Sm2ServiceSimulator::Certificate> enrolled;
    // P1 has to be 64 bytes, the two 32-byte coordinates of a point without a leading 04; other
    // sizes are not passed on.
    if (p1.size() == 64) enrolled = sm2.enrol(p1);
    if (!enrolled) return std::nullopt;
    Sm2Identity signCert = sm2ca.issueForPublicKey("mvs test " + voucher.id, enrolled->publicKey);
    Sm2Identity encryptCert = sm2ca.issueForPublicKey("mvs test " + voucher.id + " enc", enrolled->encryptionPublicKey);
    // The voucher is written after both certificates exist, so a failure leaves its earlier pair
    // in place.
    if (!signCert.cert || !encryptCert.cert) return std::nullopt;
    Sm2Record rec{enrolled->uuid, allocateId(), keyId, signCert.der(), encryptCert.der(),
                  envelopeText == EnvelopeText::kPem ? Sm2ServiceSimulator::envelopePem(enrolled->envelope)
                                                     : Sm2ServiceSimulator::envelopeBase64(enrolled->envelope)};
    (org ? voucher.org : voucher.sm2) = rec;
    certOwner[rec.uuid] = voucher.id;
    return rec;
  }

  // The SM2 record (personal or organisation) a certificate uuid names.
  const Sm2Record* sm2ByUuid(const std::string& uuid) {
    auto owner = certOwner.find(uuid);
    if (owner == certOwner.end()) return nullptr;
    // The pointer returned leads into this voucher's slot, so it is good while the lock is held
    // and the pair is not replaced.
    Voucher& v = vouchers[owner->second];
    if (v.sm2 && v.sm2->uuid == uuid) return &*v.sm2;
    if (v.org && v.org->uuid == uuid) return &*v.org;
    return nullptr;
  }

  X509Ptr rsaCertByUuid(const std::string& uuid) {
    auto owner = certOwner.find(uuid);
    if (owner == certOwner.end()) return nullptr;
    Voucher& v = vouchers[owner->second];
    if (!v.rsa || v.rsa->uuid != uuid) return nullptr;
    // Parsed anew from the stored DER on each call, so the caller owns the result. d2i_X509 moves
    // the pointer it is given, hence the local one.
    const unsigned char* p = v.rsa->der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(v.rsa->der.size())));
  }

  json decryptionShare(Call& c) {
    if (!sm2ByUuid(str(c.data, "certUuid"))) return fail(code::kUnknownCertificate, "证书不存在");
    auto in = platform::base64Decode(str(c.data, "inData"));
    auto u1 = in ? sm2.decryptionShare(str(c.data, "certUuid"), *in) : std::nullopt;
    if (!u1) return fail(code::kBadRequestValue, "密文格式错误");
    // Three ways for the share to be absent: an explicit null, no content member, and an empty
    // string. A reply takes the first one scripted in this order, and a refused ciphertext uses
    // none up.
    if (takeMalformed(Malformed::kNullU1)) return {{"code", "0"}, {"message", "成功"}, {"content", nullptr}};
    if (takeMalformed(Malformed::kMissingU1)) return ok();
    if (takeMalformed(Malformed::kEmptyU1)) return ok("");
    return ok(platform::base64Encode(*u1));
  }

  json a1(Call& c) {
    std::string uuid = str(c.data, "certUuid");
    if (!sm2ByUuid(uuid)) return fail(code::kUnknownCertificate, "证书不存在");
    auto message = platform::base64Decode(str(c.data, "dataBase64"));
    if (!message) return fail(code::kBadRequestValue, "dataBase64 不是Base64");
    std::optional<Bytes> e;
    // With kRaw the data is taken as the digest itself and must be 32 bytes; otherwise the digest
    // is made from the message for this certificate.
    if (digestChoice == DigestChoice::kRaw) e = message->size() == 32 ? message : std::nullopt;
    else e = sm2.messageDigest(uuid, *message);
    auto r = e ? sm2.calculateA1(uuid, *e) : std::nullopt;
    if (!r) return fail(code::kBadRequestValue, "签名计算失败");
    // Remembered under the signing number for the later steps: a2 compares the certificate, and
    // pkcs7Sm2 wraps this message.
    signings[r->signNo] = {uuid, *message, r->e};
    if (takeMalformed(Malformed::kPoints65)) {
      // 04 marks an uncompressed point, so 64 bytes become 65. The stored signing is not affected.
      r->r1.insert(r->r1.begin(), 0x04);
      r->r2.insert(r->r2.begin(), 0x04);
    }
    json hashes = json::array({{{"signHash", platform::base64Encode(r->e)},
                                {"r1", platform::base64Encode(r->r1)},
                                {"r2", platform::base64Encode(r->r2)}}});
    // The signing number stays valid; the list beside it is what goes missing.
    if (takeMalformed(Malformed::kEmptySignFileHashes)) hashes = json::array();
    return ok({{"signNo", r->signNo}, {"signFileHashes", hashes}});
  }

  json a2(Call& c) {
    std::string uuid = str(c.data, "certUuid"), signNo = str(c.data, "signNo");
    if (!sm2ByUuid(uuid)) return fail(code::kUnknownCertificate, "证书不存在");
    // A2 is where a wrong PIN shows, so failures are counted per certificate.
    if (a2Failures[uuid] >= a2FailureLimit) return fail(code::kA2Locked, "签名失败次数过多，请稍后再试");
    // Text that does not decode goes on as empty bytes instead of getting an answer of its own
    // here.
    Bytes ralpha = platform::base64Decode(str(c.data, "ralpha")).value_or(Bytes());
    Bytes ds1 = platform::base64Decode(str(c.data, "ds1")).value_or(Bytes());
    auto it = signings.find(signNo);
    if (it == signings.end() || it->second.certUuid != uuid || it->second.a2Done)
      return fail(code::kBadSigningNumber, "签名流水号无效");
    auto r = sm2.calculateA2(uuid, signNo, ralpha, ds1);
    // Marked before the result is looked at: a failed attempt uses the number up, and the client
    // has to begin again at A1.
    it->second.a2Done = true;
    if (!r) {
      ++a2Failures[uuid];
      return fail(code::kA2Refused, "签名验证失败，请确认PIN码");
    }
    // The count is of failures in a row: with the limit at 5, four failures and then a success
    // leave the full five again.
    a2Failures[uuid] = 0;
    if (takeMalformed(Malformed::kScalars31)) {
      // Dropping the first byte changes the number unless that byte was zero; the leading zero put
      // in below keeps the number and changes its length alone.
      r->s1.erase(r->s1.begin());
      r->s2.erase(r->s2.begin());
    } else if (takeMalformed(Malformed::kScalars33)) {
      r->s1.insert(r->s1.begin(), 0);
      r->s2.insert(r->s2.begin(), 0);
    }
    return ok({{"s1", platform::base64Encode(r->s1)}, {"s2", platform::base64Encode(r->s2)}});
  }

  json pkcs7Sm2(Call& c) {
    std::string uuid = str(c.data, "certuuid");
    const Sm2Record* rec = sm2ByUuid(uuid);
    if (!rec) return fail(code::kUnknownCertificate, "证书不存在");
    auto it = signings.find(str(c.data, "signNo"));
    if (it == signings.end() || it->second.certUuid != uuid || !it->second.a2Done || it->second.wrapped)
      return fail(code::kBadSigningNumber, "签名流水号无效");
    auto sig = platform::base64Decode(str(c.data, "signature"));
    // The client puts the final signature together from the shares, so it is verified against the
    // digest kept at A1 before it is wrapped.
    if (!sig || sig->size() != 64 || !sm2.verify(uuid, it->second.e, *sig))
      return fail(code::kBadSignature, "签名验证失败");
    const unsigned char* p = rec->signCert.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(rec->signCert.size())));
    // signedData wants the DER of (r, s), so the 64 raw bytes are converted first. If it fails,
    // its empty result makes withGmtContentTypes return empty too, and one check covers both.
    Bytes p7 = service::withGmtContentTypes(service::signedData(cert.get(), service::SignatureKind::kSm2Sm3,
                                                                it->second.message, rsToDer(sig->data()), true));
    if (p7.empty()) return fail(code::kBadRequestValue, "签名数据封装失败");
    it->second.wrapped = true;
    return ok({{"pkcs7data", platform::base64Encode(p7)}});
  }

  // Verifies the client's RSA signature over the decoded summary and wraps it; empty on failure.
  std::optional<std::string> rsaP7(X509* cert, const std::string& summary, const std::string& signature) {
    auto content = platform::base64Decode(summary);
    auto sig = platform::base64Decode(signature);
    if (!content || !sig || !service::verifyRsaSha256(cert, *content, *sig)) return std::nullopt;
    Bytes p7 = service::signedData(cert, service::SignatureKind::kRsaSha256, *content, *sig, false);
    if (p7.empty()) return std::nullopt;
    return platform::base64Encode(p7);
  }

  json pkcs7Rsa(Call& c) {
    X509Ptr cert = rsaCertByUuid(str(c.data, "certuuid"));
    if (!cert) return fail(code::kUnknownCertificate, "证书不存在");
    auto p7 = rsaP7(cert.get(), str(c.data, "summary"), str(c.data, "signature"));
    if (!p7) return fail(code::kBadSignature, "签名验证失败");
    return ok({{"pkcs7data", *p7}});
  }

  json pkcs7List(Call& c) {
    X509Ptr cert = rsaCertByUuid(str(c.data, "certuuid"));
    if (!cert) return fail(code::kUnknownCertificate, "证书不存在");
    // The list is JSON inside a string member. With exceptions turned off, broken text gives a
    // discarded value, which is_array() refuses.
    json list = json::parse(str(c.data, "signDataList"), nullptr, false);
    if (!list.is_array() || list.empty()) return fail(code::kBadRequestValue, "signDataList 格式错误");
    json out = json::array();
    for (size_t i = 0; i < list.size(); ++i) {
      const json& e = list[i];
      auto p7 = e.is_object() ? rsaP7(cert.get(), str(e, "summary"), str(e, "signature")) : std::nullopt;
      // One bad element fails the whole list; the message counts from 1, so index 0 is reported as
      // number 1.
      if (!p7) return fail(code::kBadSignature, "第" + std::to_string(i + 1) + "条签名验证失败");
      out.push_back({{"signNo", str(e, "signNo")}, {"p7", *p7}});
    }
    // Elements carry their signNo, so a client can still match them when the order is turned
    // round.
    if (reverseP7List) std::reverse(out.begin(), out.end());
    // Taken after the reversal, so it strips the element sent first. The list is not empty here,
    // as an empty request was refused.
    if (takeMalformed(Malformed::kElementWithoutP7)) out[0].erase("p7");
    return ok(out);
  }

  json signHashDatas(Call& c) {
    json list = json::parse(str(c.data, "hashes"), nullptr, false);
    if (!list.is_array()) return fail(code::kBadRequestValue, "hashes 格式错误");
    json out = json::array();
    for (const json& e : list) {
      if (!e.is_object()) return fail(code::kBadRequestValue, "hashes 格式错误");
      out.push_back(signHashElement(str(e, "hash"), str(e, "signNo")));
    }
    // These shapes work on the first two elements, so a shorter list goes out as it is.
    if (out.size() >= 2) {
      switch (signHashList) {
        case SignHashList::kSwapped: std::swap(out[0], out[1]); break;
        case SignHashList::kFirstTwice: out[1] = out[0]; break;
        // Puts a fixed hash text where the client's own belongs but keeps the signNo, so the
        // mismatch shows in the hash alone.
        case SignHashList::kForeignHash: out[1] = signHashElement("bm90IHNlbnQ=", out[1]["signNo"]); break;
        default: break;
      }
    }
    // Unlike the shapes above, this one applies to a list of one as well.
    if (signHashList == SignHashList::kUnnamed)
      for (json& e : out) e.erase("hash");
    return ok(out);
  }

  // SEQUENCE { OCTET STRING hash text }: a package of our own, only carried by the client.
  static json signHashElement(const std::string& hash, const std::string& signNo) {
    // Built from the inside out, since the outer length covers the inner header: 44 characters
    // give 04 2C and the text, 46 bytes, so the whole begins with 30 2E.
    Bytes der = {0x30};
    Bytes inner = {0x04};
    appendLength(inner, hash.size());
    inner.insert(inner.end(), hash.begin(), hash.end());
    appendLength(der, inner.size());
    der.insert(der.end(), inner.begin(), inner.end());
    return {{"asn1Pack", platform::base64Encode(der)}, {"hash", hash}, {"signNo", signNo}};
  }

  // The DER length forms for up to two length bytes, so n has to stay below 65536: 44 gives 2C,
  // 200 gives 81 C8, 300 gives 82 01 2C.
  static void appendLength(Bytes& out, size_t n) {
    if (n < 0x80) {
      out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
      out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
      out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
  }

  // ---- signing tasks and QR-code login ----

  // Whether every element of a JSON text [{id, signedHash}] signs the task's file of that id.
  bool taskSignaturesHold(const Task& t, const std::string& listText) {
    json list = json::parse(listText, nullptr, false);
    X509Ptr cert = rsaCertByUuid(t.certUuid);
    // Equal counts together with the check for repeated ids below mean that each file is signed
    // once: for two files, a list that signs the first one twice fails.
    if (!list.is_array() || list.size() != t.files.size() || !cert) return false;
    std::set<int64_t> seen;
    for (const json& e : list) {
      auto id = e.is_object() ? num(e, "id") : std::nullopt;
      auto sig = platform::base64Decode(e.is_object() ? str(e, "signedHash") : "");
      auto file = std::find_if(t.files.begin(), t.files.end(), [&](const TaskFile& f) { return id && f.id == *id; });
      // The order of the tests matters: a found file implies that id is set, so *id may be read
      // after it, and file->hash is read last.
      if (!sig || file == t.files.end() || !seen.insert(*id).second || !service::verifyRsaSha256(cert.get(), file->hash, *sig))
        return false;
    }
    return true;
  }

  Task* task(const json& data, bool manyFiles) {
    auto it = tasks.find(str(data, "signSerial"));
    return it == tasks.end() || it->second.manyFiles != manyFiles ? nullptr : &it->second;
  }

  json fileCheckPerson(Call& c) {
    Task* t = task(c.data, false);
    if (!t || t->voucherId != str(c.data, "voucherId")) return fail(code::kUnknownTask, "签署任务不存在");
    return ok();
  }

  json checkSignSerial(Call& c) {
    Task* t = task(c.data, false);
    if (!t) return fail(code::kUnknownTask, "签署任务不存在");
    t->state = "claimed";
    json files = json::array();
    for (const auto& f : t->files) files.push_back({{"id", f.id}, {"hash", platform::base64Encode(f.hash)}});
    const Voucher& v = vouchers[t->voucherId];
    // signNo is a new uuid that is not kept; signFiles finds the task by its serial.
    return ok({{"fileSignHashTransferList", files},
               {"signNo", newUuid()},
               {"signCertUuid", t->certUuid},
               {"signCertId", v.rsa ? v.rsa->id : 0},
               {"protocolStatus", 1}});
  }

  json signFiles(Call& c) {
    Task* t = task(c.data, false);
    if (!t || t->state == "signed") return fail(code::kUnknownTask, "签署任务不存在");
    // The list comes as JSON text in a string member. A failed check leaves the state as it was,
    // so the client can send the signatures again.
    if (!taskSignaturesHold(*t, str(c.data, "fileHashList"))) return fail(code::kBadSignature, "签名验证失败");
    t->state = "signed";
    return ok();
  }

  json manyClaim(Call& c) {
    Task* t = task(c.data, true);
    if (!t || t->voucherId != str(c.data, "voucherId")) return fail(code::kUnknownTask, "签署任务不存在");
    t->state = "claimed";
    json files = json::array();
    // The data of checkSignSerial, except that the hash member is called signHash here.
    for (const auto& f : t->files) files.push_back({{"id", f.id}, {"signHash", platform::base64Encode(f.hash)}});
    const Voucher& v = vouchers[t->voucherId];
    json content = {{"manyFileSignInfo",
                     {{"id", allocateId()}, {"signCertUuid", t->certUuid}, {"signCertId", v.rsa ? v.rsa->id : 0},
                      {"fileDetailTransfers", files}}}};
    // Either code comes with the full content, and the task counts as claimed in both cases.
    if (!claim41031) return ok(content);
    return {{"code", "41031"}, {"message", "任务已认领"}, {"content", content}};
  }

  json manyApprove(Call& c) {
    Task* t = task(c.data, true);
    if (!t || t->state == "signed" || t->voucherId != str(c.data, "voucherId")) return fail(code::kUnknownTask, "签署任务不存在");
    if (str(c.data, "signCertUuid") != t->certUuid) return fail(code::kUnknownCertificate, "证书不一致");
    // Anything but 1 refuses the task, needs no signatures, and is reported back as 2.
    if (num(c.data, "result") != 1) {
      t->state = "refused";
      return ok({{"signSerial", str(c.data, "signSerial")}, {"result", 2}});
    }
    if (!taskSignaturesHold(*t, str(c.data, "signValueInfos"))) return fail(code::kBadSignature, "签名验证失败");
    t->state = "signed";
    return ok({{"signSerial", str(c.data, "signSerial")}, {"result", 1}});
  }

  // The base URL itself: "uuid" names a signing task by its sign serial.
  json cancelSign(Call& c) {
    auto it = tasks.find(str(c.data, "uuid"));
    // Takes tasks of both families; one that is signed can no longer be cancelled and is reported
    // as unknown.
    if (it == tasks.end() || it->second.state == "signed") return fail(code::kUnknownTask, "签署任务不存在");
    it->second.state = "cancelled";
    return ok();
  }

  json loginInfo(const std::string& id, const Login& l) {
    // The login goes out under two names: id is the number the client sends back as signTaskId,
    // uuid is the text key it was claimed by.
    return {{"signInfo",
             {{"id", l.number}, {"uuid", id}, {"signHash", platform::base64Encode(l.signHash)}, {"signType", 1}}},
            {"confirmMsg", "确认登录测试系统？"}};
  }

  json claimRmTask(Call& c) {
    auto it = logins.find(str(c.data, "claimTaskId"));
    // A login leaves the created state when it is claimed, so a second claim of the same code is
    // refused.
    if (it == logins.end() || it->second.sm2 || it->second.state != "created") return fail(code::kUnknownTask, "登录任务不存在");
    if (!voucher(c.data)) return fail(code::kUnknownVoucher, "凭证ID不存在");
    it->second.state = "claimed";
    it->second.voucherId = str(c.data, "voucherId");
    return ok(loginInfo(it->first, it->second));
  }

  json signRmCheck(Call& c) {
    auto number = num(c.data, "signTaskId");
    // Searched by number because the client sends the number, not the map key. A missing
    // signTaskId gives an empty optional, which equals no number.
    auto it = std::find_if(logins.begin(), logins.end(), [&](const auto& l) { return !l.second.sm2 && number == l.second.number; });
    if (it == logins.end() || it->second.state != "claimed" || it->second.voucherId != str(c.data, "voucherId"))
      return fail(code::kUnknownTask, "登录任务不存在");
    // 2 refuses the login without a signature; other values count as consent and have to bring a
    // valid one.
    if (num(c.data, "result") == 2) {
      it->second.state = "refused";
      return ok(loginInfo(it->first, it->second));
    }
    Voucher* v = voucher(c.data);
    // The request names no certificate, so the one the voucher holds now is used.
    X509Ptr cert = v && v->rsa ? rsaCertByUuid(v->rsa->uuid) : nullptr;
    auto sig = platform::base64Decode(str(c.data, "signValueBase64"));
    if (!cert || !sig || !service::verifyRsaSha256(cert.get(), it->second.signHash, *sig))
      return fail(code::kBadSignature, "签名验证失败");
    it->second.state = "signed";
    return ok(loginInfo(it->first, it->second));
  }

  Login* sm2Login(const json& data) {
    auto it = logins.find(str(data, "loginIdentifyUuid"));
    return it == logins.end() || !it->second.sm2 ? nullptr : &it->second;
  }

  json claimTask(Call& c) {
    Login* l = sm2Login(c.data);
    if (!l || l->state != "created") return fail(code::kUnknownTask, "登录任务不存在");
    if (!voucher(c.data)) return fail(code::kUnknownVoucher, "凭证ID不存在");
    l->state = "claimed";
    l->voucherId = str(c.data, "voucherId");
    return ok({{"confirmMsg", "确认登录测试系统？"}});
  }

  json cancelTask(Call& c) {
    Login* l = sm2Login(c.data);
    if (!l || l->voucherId != str(c.data, "voucherId")) return fail(code::kUnknownTask, "登录任务不存在");
    l->state = "cancelled";
    return ok();
  }

  json loginA1(Call& c) {
    Login* l = sm2Login(c.data);
    if (!l || l->state != "claimed" || l->voucherId != str(c.data, "voucherId")) return fail(code::kUnknownTask, "登录任务不存在");
    // The login datum is a millisecond time followed by the device id of the request.
    auto datum = platform::base64Decode(str(c.data, "dataBase64"));
    std::string text = datum ? std::string(datum->begin(), datum->end()) : "";
    // What stands before the device id: with a device id of 10 characters, a text of 23 leaves the
    // first 13 as the time. 13 digits is the length of a present-day time in milliseconds.
    std::string time = text.size() > c.medium.size() ? text.substr(0, text.size() - c.medium.size()) : "";
    if (c.medium.empty() || !text.ends_with(c.medium) || time.size() < 13 ||
        time.find_first_not_of("0123456789") != std::string::npos)
      return fail(code::kBadRequestValue, "登录数据无效");
    json r = a1(c);
    // A failed a1 has no signing number, so the tie to the login is made on success alone.
    if (codeOf(r) == "0") loginOfSignNo[r["content"]["signNo"]] = str(c.data, "loginIdentifyUuid");
    return r;
  }

  json signCheck(Call& c) {
    Login* l = sm2Login(c.data);
    std::string signNo = str(c.data, "signNo");
    auto s = signings.find(signNo);
    // The signing has to be past A2 and to come from loginA1 for this very login. A number from
    // plain a1 has no entry in loginOfSignNo, reads as empty and fails the comparison.
    if (!l || l->state != "claimed" || l->voucherId != str(c.data, "voucherId") || s == signings.end() ||
        !s->second.a2Done || loginOfSignNo[signNo] != str(c.data, "loginIdentifyUuid"))
      return fail(code::kUnknownTask, "登录任务不存在");
    auto sig = platform::base64Decode(str(c.data, "signValueBase64"));
    if (!sig || sig->size() != 64 || !sm2.verify(s->second.certUuid, s->second.e, *sig))
      return fail(code::kBadSignature, "签名验证失败");
    l->state = "signed";
    return ok({{"signInfo", {{"uuid", str(c.data, "loginIdentifyUuid")}, {"signType", 2}}}, {"confirmMsg", "登录成功"}});
  }

  static std::string codeOf(const json& r) { return r.is_object() ? str(r, "code") : ""; }

  // ---- the brokerage service ----

  // Its envelope carries no signature, so the service trusts only what it can check itself:
  // certificates of its own CA and signatures under them.
  void handleBrokerage(const httplib::Request& req, httplib::Response& res) {
    LoggedRequest entry;
    entry.listener = "brokerage";
    entry.path = req.path;
    for (const auto& [k, v] : req.headers) {
      // cpp-httplib adds these four itself, so they are left out of what the client is logged to
      // have sent.
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") entry.headers.emplace_back(k, v);
    }
    json body = json::parse(req.body, nullptr, false);
    // Parsing is done before the lock is taken; the checks need it, since the apps and the clock
    // can be changed by tests.
    std::unique_lock lock(mu);
    service::EnvelopeRules rules{&apps, opt.sdkVersion, opt.hostVersion, now(), opt.timestampWindow.count()};
    std::optional<Refusal> refusal = service::checkHeaders(headersOf(req), false, rules);
    json data;
    if (!refusal) refusal = checkBrokerageEnvelope(body, rules.nowMillis, data);
    if (body.is_object()) {
      for (auto& [k, v] : body.items()) entry.envelope.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
    }
    entry.data = data;
    entry.refusal = refusal ? refusal->code : 0;
    // A refused request uses no fault up, so the fault waits for the next request that passes the
    // checks.
    std::optional<Fault> fault = refusal ? std::nullopt : takeFault(req.path);
    if (fault) entry.fault = kindName(fault->kind);
    log.push_back(std::move(entry));
    logSeqs.push_back(++logSeq);
    // Copied because logSeq moves on when other requests arrive during a delay.
    const uint64_t seq = logSeq;
    if (answeredBeforeActing(fault, lock, req, res)) return;
    json reply;
    // The refusal comes first. It carries no fault, so answer() sends it with status 200 and its
    // own code.
    if (refusal) reply = fail(refusal->code, refusal->message);
    else if (fault && fault->kind == Fault::Kind::kReply) reply = fault->value;
    else if (req.path == "/getPdfHashById") reply = pdfHash(data, str(body, "clientId"));
    else if (req.path == "/signFromHash") reply = signFromHash(data);
    else reply = fail(code::kUnknownPath, "no such path");
    answer(fault, seq, std::move(reply), res);
    afterActing(fault, lock, req);
  }

  // Returns the first refusal found, going from the shape of the body over its members, their
  // types and their fixed values to the timestamp and the payload. data is an object on success
  // and null otherwise.
  std::optional<Refusal> checkBrokerageEnvelope(const json& body, int64_t nowMillis, json& data) {
    if (!body.is_object()) return Refusal{code::kBodyNotObject, "envelope check failed: body is not a JSON object"};
    static const std::set<std::string> allowed = {"timestamp", "clientId", "clientType", "tranSeq", "isEnc", "data", "signInfo"};
    for (auto& [k, v] : body.items()) {
      if (!allowed.count(k)) return Refusal{code::kUnexpectedMember, "envelope check failed: unexpected member " + k};
    }
    // clientId is not in this list: it may be absent, but has to be a string when it is there.
    for (const char* k : {"timestamp", "clientType", "tranSeq", "isEnc", "data", "signInfo"}) {
      if (!body.contains(k)) return Refusal{code::kMissingMember, std::string("envelope check failed: missing member ") + k};
    }
    if (!body["isEnc"].is_boolean() || body["isEnc"].get<bool>())
      return Refusal{code::kMemberNotString, "envelope check failed: isEnc"};
    for (const char* k : {"timestamp", "clientType", "tranSeq", "data", "signInfo"}) {
      if (!body[k].is_string()) return Refusal{code::kMemberNotString, std::string("envelope check failed: member not a string ") + k};
    }
    if (body.contains("clientId") && !body["clientId"].is_string())
      return Refusal{code::kMemberNotString, "envelope check failed: member not a string clientId"};
    if (body["clientType"] != "1" || body["tranSeq"] != "" || body["signInfo"] != "")
      return Refusal{code::kBadSignInfo, "envelope check failed: fixed members"};
    std::string ts = body["timestamp"];
    // Digits are tested before stoll runs, so it does not throw, and 18 digits stay within 64
    // bits. The window holds in both directions: a time too far ahead is refused like one too far
    // back.
    if (ts.empty() || ts.size() > 18 || ts.find_first_not_of("0123456789") != std::string::npos ||
        std::llabs(std::stoll(ts) - nowMillis) > opt.timestampWindow.count())
      return Refusal{code::kStaleTimestamp, "envelope check failed: timestamp"};
    auto bytes = platform::base64Decode(body["data"].get<std::string>());
    data = bytes ? json::parse(bytes->begin(), bytes->end(), nullptr, false) : json();
    if (!data.is_object()) {
      // Reset because a payload that fails to parse, or is not an object, would otherwise be
      // logged as data.
      data = json();
      return Refusal{code::kBadData, "envelope check failed: data"};
    }
    return std::nullopt;
  }

  json pdfHash(const json& data, const std::string& clientId) {
    auto der = platform::base64Decode(str(data, "signCert"));
    const unsigned char* p = der ? der->data() : nullptr;
    X509Ptr cert(der ? d2i_X509(nullptr, &p, static_cast<long>(der->size())) : nullptr);
    // The certificate comes with the request, so its signature is checked with this service's own
    // CA key; one from another issuer is refused.
    if (!cert || X509_verify(cert.get(), X509_get0_pubkey(ca.identity().cert.get())) != 1)
      return fail(code::kForeignCertificate, "证书不是本机构签发");
    // The hash covers the document id, the position and the stamp image, joined by line breaks, so
    // changing one of them changes what is signed.
    std::string document = str(data, "pdfId") + "\n" + str(data, "signPosition") + "\n" + str(data, "stampImg");
    QsSession s{{newUuid(), clientId, str(data, "pdfId"), false}, sha256(document), *der};
    // Stored before the reply takes its shape, so a session exists even when the client gets a
    // reply it cannot read.
    qsSessions[s.info.sessionId] = s;
    std::string inner = json({{"sessionId", s.info.sessionId}, {"signHash", platform::base64Encode(s.hash)}}).dump();
    std::string text = platform::base64Encode(inner);
    json reply = ok();
    switch (hashData) {
      case HashData::kPlain: break;
      case HashData::kLineBreaks:
        // A line break takes two characters itself, so the next cut lies 66 further on: at 64, 130
        // and 196, which gives lines of 64.
        for (size_t i = 64; i < text.size(); i += 66) text.insert(i, "\r\n");
        break;
      // The added characters lie outside the Base64 alphabet, at both ends and after the tenth
      // character; leaving them out gives the original text back.
      case HashData::kStrayCharacters: text = " *" + text.substr(0, 10) + "\n#" + text.substr(10) + "* "; break;
      // Returns before data is set, so the member is absent rather than empty.
      case HashData::kMissing: return reply;
      case HashData::kNotBase64: text = "%%% not base64 %%%"; break;
      case HashData::kNotJson: text = platform::base64Encode(std::string("sessionId=") + s.info.sessionId); break;
    }
    reply["data"] = text;
    return reply;
  }

  json signFromHash(const json& data) {
    auto it = qsSessions.find(str(data, "sessionId"));
    // A session can be signed once; a wrong signature does not close it.
    if (it == qsSessions.end() || it->second.info.signedByClient) return fail(code::kUnknownSession, "会话不存在或已签署");
    const unsigned char* p = it->second.certDer.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(it->second.certDer.size())));
    auto sig = platform::base64Decode(str(data, "signValue"));
    if (!cert || !sig || !service::verifyRsaSha256(cert.get(), it->second.hash, *sig)) return fail(code::kBadSignature, "签名验证失败");
    it->second.info.signedByClient = true;
    return ok();
  }

  // Picks the endpoint by path, first match first. Paths are compared whole except in the
  // SM2PersonalCert test, so mind that one when adding a path with that word in it.
  json route(const std::string& path, Call& c) {
    if (path == "/") return cancelSign(c);
    if (path == "/api/v1/filesign/checkPerson") return fileCheckPerson(c);
    if (path == "/api/v1/filesign/checkSignSerial") return checkSignSerial(c);
    if (path == "/api/v1/filesign/signFiles") return signFiles(c);
    if (path == "/api/v1/gwManyFileSign/claim") return manyClaim(c);
    if (path == "/api/v1/gwManyFileSign/approve") return manyApprove(c);
    if (path == "/api/v1/caSdkLogin/claimRmTask") return claimRmTask(c);
    if (path == "/api/v1/caSdkLogin/signRmCheck") return signRmCheck(c);
    if (path == "/api/v2/sm2/caSdkLogin/claimTask") return claimTask(c);
    if (path == "/api/v2/sm2/caSdkLogin/cancelTask") return cancelTask(c);
    if (path == "/api/v2/sm2/caSdkLogin/sm2CalculateA1") return loginA1(c);
    if (path == "/api/v2/sm2/caSdkLogin/signCheck") return signCheck(c);
    // Covers the personal issue and renewal paths in the table of sm2Issue. The one left out
    // belongs to the list at the end of this function.
    if (path.find("SM2PersonalCert") != std::string::npos && path != "/api/v1/cert/issueSM2PersonalCert")
      return sm2Issue(c, path);
    if (path == "/api/v1/certOrg/issueSM2OrgCert") return sm2Issue(c, path);
    if (path == "/api/v1/decryption/SM2Cert" || path == "/api/v2/decryption/SM2Cert") return decryptionShare(c);
    if (path == "/api/v1/p7/sm2CalculateA1") return a1(c);
    // Both paths share an endpoint, because loginA1 makes its signing numbers through a1 and they
    // lie in the same map.
    if (path == "/api/v1/p7/sm2CalculateA2" || path == "/api/v2/sm2/caSdkLogin/sm2CalculateA2") return a2(c);
    if (path == "/api/v1/p7/getPkcs7Sm2data") return pkcs7Sm2(c);
    if (path == "/api/v1/p7/getPkcs7data") return pkcs7Rsa(c);
    if (path == "/api/v1/p7/packagePkcs7datas") return pkcs7List(c);
    if (path == "/api/v1/asn1/getSignHashDatas") return signHashDatas(c);
    if (path == "/api/v1/cert/prepareWithBizNo") return prepareWithBizNo(c);
    if (path == "/api/v1/cert/getVoucherId") return getVoucherId(c);
    if (path == "/api/v1/cert/appendPhoneNo") return appendPhoneNo(c);
    if (path == "/api/v1/certOrg/getVoucherId") return orgVoucherId(c);
    if (path == "/api/v1/cert/issueCertSMSCode") return sendSms(c, false);
    if (path == "/api/v1/certOrg/issueOrgCertSMSCode") return sendSms(c, true);
    if (path == "/api/v1/cert/validatorSMSCodePartner") return validateSms(c, false);
    if (path == "/api/v1/certOrg/validatorOrgSMSCode") return validateSms(c, true);
    if (path == "/api/v1/protocol/getProtocol") return getProtocol(c);
    if (path == "/api/v1/protocol/getSignHash") return getSignHash(c);
    if (path == "/api/v1/protocol/protocolSign") return protocolSign(c);
    if (path == "/api/v1/cert/issueCertPartner") return issueRsaEndpoint(c, true);
    if (path == "/api/v1/cert/issueCert") return issueRsaEndpoint(c, false);
    if (path == "/api/v1/cert/getCertInfo") return certDetail(c, false);
    if (path == "/api/v1/certOrg/getCertInfo") return certDetail(c, true);
    if (path == "/api/v1/cert/fetchPartnerAuthStatus") return authStatus(c);
    if (path == "/api/v1/identifypartner/ocr4ID") return ocr(c, true);
    if (path == "/api/v1/identify/ocr4ID") return ocr(c, false);
    if (path == "/api/v1/identifypartner/comparisonID") return comparison(c);
    if (path == "/api/v1/facePlug/checkPerson") return checkPerson(c);
    if (path == kUploadPath) return storeVideo(c);
    if (path == "/api/v1/sysErrorLog/pushErroLog") return pushErroLog(c);
    static const std::set<std::string> neverCalled = {
        "/api/v1/cert/issueSM2PersonalCert",   "/api/v1/identify/comparisonID",
        "/api/v1/sdkvivo/vivoCancel",          "/api/v1/sdkvivo/checkSign",
        "/api/v1/vivodetection/checkSign",     "/api/v1/vivodetection/vivoCancel",
        "/api/v1/vivodetection/prepare4VivoDetection", "/api/v1/faceplus/photoMatch",
        "/api/v1/faceplus/livingDetect"};
    // These get a bare success without content or a change of state; a path known nowhere gets
    // kUnknownPath.
    if (neverCalled.count(path)) return ok();
    return fail(code::kUnknownPath, "no such path");
  }

  static Bytes sha256(const std::string& text) {
    Bytes md(32);
    EVP_Digest(text.data(), text.size(), md.data(), nullptr, EVP_sha256(), nullptr);
    return md;
  }

  static std::string agreementHtml() {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>免密签署协议</title></head>"
           "<body><h1>免密签署协议</h1><p>本协议为测试服务的示例协议。</p></body></html>";
  }

  // ---- the frame ----

  void handle(const httplib::Request& req, httplib::Response& res) {
    LoggedRequest entry;
    entry.path = req.path;
    for (const auto& [k, v] : req.headers) {
      // Besides the library's own four, the helper header is skipped, and Content-Type is logged
      // as the client sent it.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT" || k == service::kMultipartTypeHeader) continue;
      entry.headers.emplace_back(k, k == "Content-Type" ? contentType(req) : v);
    }
    const bool upload = req.path == kUploadPath;

    // Both kinds of body end up in this one map, so the envelope check need not know which came.
    std::map<std::string, json> members;
    std::optional<std::string> file;
    std::optional<Refusal> refusal;
    if (upload) {
      auto boundary = service::multipartBoundary(contentType(req));
      auto parts = boundary ? service::parseMultipart(req.body, *boundary) : std::nullopt;
      if (!parts) {
        refusal = Refusal{code::kBadMultipart, "envelope check failed: multipart body"};
      } else {
        for (auto& p : *parts) {
          LoggedBlob b = blob(p.name, p.body);
          b.filename = p.filename;
          b.contentType = p.contentType;
          entry.parts.push_back(b);
          // The video is the part called file that has a file name; without one it counts as an
          // ordinary member. The body is moved out, so it has to be hashed for the log before
          // this.
          if (p.name == "file" && !p.filename.empty()) file = std::move(p.body);
          else members[p.name] = p.body;
        }
      }
    } else {
      json body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        refusal = Refusal{code::kBodyNotObject, "envelope check failed: body is not a JSON object"};
      } else {
        for (auto& [k, v] : body.items()) members[k] = v;
      }
    }

    // Taken after the parsing, which touches no shared state.
    std::unique_lock lock(mu);
    service::EnvelopeRules rules{&apps, opt.sdkVersion, opt.hostVersion, now(), opt.timestampWindow.count()};
    // A body that could not be read keeps its own refusal, ahead of those for headers.
    if (!refusal) refusal = service::checkHeaders(headersOf(req), upload, rules);
    std::variant<CheckedEnvelope, Refusal> checked = refusal ? std::variant<CheckedEnvelope, Refusal>(*refusal)
                                                             : service::checkEnvelope(members, rules, seenBussNo);
    for (const auto& [k, v] : members) {
      // The attachment is left out here because its photos are logged further down by size and
      // hash.
      if (k != "attachment") entry.envelope.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
    }
    // Logged with its reply code and answered at once: a refused request reaches neither the
    // faults nor an endpoint.
    if (auto* r = std::get_if<Refusal>(&checked)) {
      entry.refusal = r->code;
      json reply = fail(r->code, r->message);
      entry.replyCode = reply["code"];
      logSeqs.push_back(++logSeq);
      log.push_back(std::move(entry));
      res.set_content(reply.dump(), "application/json;charset=utf-8");
      return;
    }
    const CheckedEnvelope& env = std::get<CheckedEnvelope>(checked);
    // Null in the log means that the envelope had no data, as against data that was an empty
    // object.
    entry.data = env.data.empty() && !env.hasData ? json() : env.data;
    // Masks the typed SMS code in the log's copy; the endpoint still gets the real one from
    // env.data.
    if (entry.data.contains("code") && (req.path.find("validator") != std::string::npos)) entry.data["code"] = "******";
    for (const auto& [name, text] : env.photos) {
      auto bytes = platform::base64Decode(text);
      // A photo that is not Base64 is logged by the size and hash of its text instead.
      entry.attachment.push_back(bytes ? blob(name, std::string(bytes->begin(), bytes->end())) : blob(name, text));
    }

    std::optional<Fault> fault = takeFault(req.path);
    if (fault) entry.fault = kindName(fault->kind);
    // Logged before any delay, so a test sees the request while it waits.
    const uint64_t seq = ++logSeq;
    logSeqs.push_back(seq);
    log.push_back(std::move(entry));
    if (answeredBeforeActing(fault, lock, req, res)) return;

    json reply;
    std::string voucherId = str(env.data, "voucherId");
    // Looked up after a possible delay, during which the lock was free: an answer set meanwhile
    // counts, and the iterator cannot have gone stale.
    auto voucherAnswer = voucherAnswers.find({voucherId, req.path});
    Call call{env, env.data, req.get_header_value("medium"), file ? &*file : nullptr, {}};
    // A scripted reply goes before a voucher's fixed answer, and that before the endpoint. In the
    // first two cases the endpoint does not run, so no state changes.
    if (fault && fault->kind == Fault::Kind::kReply) reply = fault->value;
    else if (!voucherId.empty() && voucherAnswer != voucherAnswers.end()) reply = voucherAnswer->second;
    else reply = route(req.path, call);
    std::vector<SmsMessage> sent = std::move(call.sent);
    answer(fault, seq, std::move(reply), res);
    // Copied under the lock, since afterActing gives it up and onSms may put in another listener
    // meanwhile.
    auto listener = smsListener;
    afterActing(fault, lock, req);
    if (listener) {
      // Runs without the lock, so the listener may call the service. The response goes out after
      // this handler returns, so the listener has the code before the client has its answer.
      for (const SmsMessage& m : sent) listener(m);
    }
  }

  // ---- the scripted faults, one step for both listeners ----

  // The path's next scripted fault, used up as scripted.
  std::optional<Fault> takeFault(const std::string& path) {
    auto it = faults.find(path);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    // First in, first out: a fault scripted three times counts down from 3, leaves the queue at 0
    // and lets the next one up. One with kAlways stays in front and hides those behind it until
    // clearFaults.
    ScriptedFault& f = it->second.front();
    // Copied, because pop_front destroys the entry that f refers to.
    Fault fault = f.fault;
    if (f.remaining != kAlways && --f.remaining <= 0) it->second.pop_front();
    return fault;
  }

  // The main service's server, its routes set, not yet serving.
  std::unique_ptr<HttpsTestServer> mainServer() {
    auto made = std::make_unique<HttpsTestServer>(serverIdentity);
    auto& http = made->http();
    // One route for all POST requests, so a path that does not exist is still checked, logged and
    // answered with a code.
    http.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    http.Get(kAgreementPage, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(agreementHtml(), "text/html;charset=utf-8");
    });
    // The upload is read raw: cpp-httplib's own multipart parsing is strict and unordered.
    service::keepMultipartRaw(http);
    // 64 shifted by 20 bits is 67108864 bytes, 64 MiB.
    http.set_payload_max_length(64u << 20);
    return made;
  }

  // A restart: the listener goes first, so the client's next connect is refused, then the
  // request's connection. Releases the lock.
  void goAway(std::unique_lock<std::mutex>& lock, const httplib::Request& req) {
    // Tells resume() that a new server is due.
    restarted = true;
    server->http().stop();  // closes the listener; the server's thread ends on its own
    lock.unlock();
    dropConnection(req.local_port, req.remote_port);
  }

  // What stands in for the service before it acts, with the lock held: a delay is waited out
  // (a stop meanwhile ends the request unanswered), then a body that is no answer is sent or the
  // connection shut. True when the request is dealt with; the lock may then be released.
  bool answeredBeforeActing(const std::optional<Fault>& fault, std::unique_lock<std::mutex>& lock,
                            const httplib::Request& req, httplib::Response& res) {
    if (!fault) return false;
    switch (fault->kind) {
      case Fault::Kind::kDelay:
        // False after an ordinary delay, so the request goes on to be served; true when the
        // service stopped meanwhile.
        return held.hold(lock, fault->delay, req.local_port, req.remote_port);
      case Fault::Kind::kEmptyBody:
        res.set_content("", "application/json;charset=utf-8");
        return true;
      case Fault::Kind::kHtmlBody:
        res.set_content("<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
        return true;
      case Fault::Kind::kNonObjectJson:
        res.set_content("[\"code\", \"0\"]", "application/json;charset=utf-8");
        return true;
      case Fault::Kind::kRawBody:
        res.set_content(fault->body, "application/json;charset=utf-8");
        return true;
      case Fault::Kind::kCloseConnection:
        lock.unlock();
        dropConnection(req.local_port, req.remote_port);
        return true;
      case Fault::Kind::kRestartBeforeActing:
        goAway(lock, req);
        return true;
      // The remaining kinds let the service act: kReply is taken up by the callers, the others by
      // answer() and afterActing().
      default:
        return false;
    }
  }

  // The service's answer as the fault shapes it (status, a member removed or replaced), logged
  // with its code and set on the response.
  void answer(const std::optional<Fault>& fault, uint64_t seq, json reply, httplib::Response& res) {
    int status = 200;
    if (fault && fault->kind == Fault::Kind::kStatus) status = fault->status;
    if (fault && fault->kind == Fault::Kind::kRemoveMember) reply.erase(fault->member);
    // The value may be JSON of another type than text, so a test can send the code as a number or
    // null.
    if (fault && fault->kind == Fault::Kind::kReplaceCode) reply["code"] = fault->value;
    if (fault && fault->kind == Fault::Kind::kContentMember && reply.is_object() && reply.contains("content") &&
        reply["content"].is_object()) {
      // With a member name, that one member gets the value. Without one, the value is an object
      // merged into content, where null removes a member: {"id": null, "uuid": "x"} drops id and
      // sets uuid.
      const json members = fault->member.empty() ? fault->value : json{{fault->member, fault->value}};
      for (auto it = members.begin(); members.is_object() && it != members.end(); ++it) {
        if (it.value().is_null()) {
          reply["content"].erase(it.key());
        } else {
          reply["content"][it.key()] = it.value();
        }
      }
    }
    // Read from the reply as shaped above, so the log shows what is sent and not what the endpoint
    // returned.
    if (reply.is_object() && reply.contains("code")) setReplyCode(seq, str(reply, "code"));
    res.status = status;
    res.set_content(reply.dump(), "application/json;charset=utf-8");
  }

  // Once the service acted: its answer held until the client gave up, or the connection dropped
  // without it. Releases the lock.
  void afterActing(const std::optional<Fault>& fault, std::unique_lock<std::mutex>& lock, const httplib::Request& req) {
    // The endpoint's changes are already made at this point. What a client misses is the answer
    // alone, and a repeated call meets the changed state.
    if (fault && fault->kind == Fault::Kind::kAnswerLate) {
      held.holdUntilClientGone(lock, fault->delay, req.local_port, req.remote_port);
    }
    if (fault && fault->kind == Fault::Kind::kRestartAfterActing) return goAway(lock, req);
    lock.unlock();
    if (fault && fault->kind == Fault::Kind::kDropAfterActing) dropConnection(req.local_port, req.remote_port);
  }
};

TestService::TestService() : TestService(Options{}) {}

TestService::TestService(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
  // An empty secret is replaced by a random one, which appSecret() then reports.
  if (impl_->opt.appSecret.empty()) impl_->opt.appSecret = randomHex(16);
  impl_->apps[impl_->opt.appId] = impl_->opt.appSecret;
  // Written here and not in start(), so a client can be pointed at the file before the service
  // runs.
  impl_->ca.writeCertPem(impl_->caPath);
}

// Handler threads work on impl_, so the servers have to end before it is destroyed.
TestService::~TestService() { stop(); }

bool TestService::start() {
  // A client that hangs up mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->server = impl_->mainServer();
  impl_->brokerage = std::make_unique<HttpsTestServer>(impl_->serverIdentity);
  Impl* impl = impl_.get();
  impl_->brokerage->http().Post(R"(/.*)", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handleBrokerage(req, res);
  });
  // The brokerage listener is not started when the main one failed; the result is true when both
  // run.
  return impl_->server->start(impl_->opt.port) && impl_->brokerage->start();
}

bool TestService::resume() {
  std::unique_ptr<HttpsTestServer> fresh;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Nothing went away, so there is nothing to bring back, and a caller need not know whether a
    // restart happened.
    if (!impl_->restarted) return true;
    fresh = impl_->mainServer();
  }
  // The port is free once the listener went; the old server's connections may still be ending.
  const int port = impl_->server->port();
  // On failure restarted stays set, so the call can be repeated.
  if (!fresh->start(port)) return false;
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The old server moves to gone and the new one takes its place in one step under the lock, so a
  // handler that reads server finds one of the two.
  impl_->gone.push_back(std::exchange(impl_->server, std::move(fresh)));
  impl_->restarted = false;
  return true;
}

void TestService::stop() {
  {
    // Held replies are woken first. The lock ends with this block, because handlers need it to
    // finish and the servers stopped below wait for their threads.
    std::unique_lock lock(impl_->mu);
    impl_->held.stop(lock);
  }
  if (impl_->server) impl_->server->stop();
  for (auto& gone : impl_->gone) gone->stop();
  if (impl_->brokerage) impl_->brokerage->stop();
}

// Before start() there is no server: the port is -1 and the URLs are empty.
int TestService::port() const { return impl_->server ? impl_->server->port() : -1; }
std::string TestService::baseUrl() const { return impl_->server ? impl_->server->url("") : std::string(); }
std::string TestService::brokerageBaseUrl() const {
  return impl_->brokerage ? impl_->brokerage->url("") : std::string();
}
std::string TestService::caPem() const { return impl_->ca.certPem(); }
const std::string& TestService::caPemPath() const { return impl_->caPath; }
bool TestService::writeCaPem(const std::string& path) const { return impl_->ca.writeCertPem(path); }
X509* TestService::caCertificate() const { return impl_->ca.identity().cert.get(); }
X509* TestService::sm2CaCertificate() const { return impl_->sm2ca.identity().cert.get(); }
TestIdentity TestService::issueServerIdentity() const { return impl_->ca.issueServer(); }
const std::string& TestService::appId() const { return impl_->opt.appId; }
const std::string& TestService::appSecret() const { return impl_->opt.appSecret; }

void TestService::registerApp(const std::string& appId, const std::string& secret) {
  std::lock_guard lock(impl_->mu);
  impl_->apps[appId] = secret;
}

int64_t TestService::nowMillis() const {
  std::lock_guard lock(impl_->mu);
  return impl_->now();
}

void TestService::setClockMillis(int64_t millis) {
  std::lock_guard lock(impl_->mu);
  impl_->fixedClock = millis;
}

void TestService::advanceClock(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mu);
  // A fixed clock is moved itself and goes on standing still; otherwise the offset grows and time
  // keeps running.
  if (impl_->fixedClock) *impl_->fixedClock += d.count();
  else impl_->clockOffset += d.count();
}

void TestService::useSystemClock() {
  std::lock_guard lock(impl_->mu);
  // Drops the fixed time and the offset together, so service time may jump backwards here.
  impl_->fixedClock.reset();
  impl_->clockOffset = 0;
}

std::vector<SmsMessage> TestService::smsMessages() const {
  std::lock_guard lock(impl_->mu);
  std::vector<SmsMessage> out;
  for (const auto& s : impl_->sms) out.push_back(s.message);
  return out;
}

std::optional<std::string> TestService::lastSmsCode(const std::string& voucherId) const {
  std::lock_guard lock(impl_->mu);
  // Newest first; a code already used or expired is returned as well.
  for (auto it = impl_->sms.rbegin(); it != impl_->sms.rend(); ++it) {
    if (it->message.voucherId == voucherId) return it->message.code;
  }
  return std::nullopt;
}

// The listener is called on the thread that handles the request, without the lock, and holds up
// that request's answer until it returns.
void TestService::onSms(std::function<void(const SmsMessage&)> listener) {
  std::lock_guard lock(impl_->mu);
  impl_->smsListener = std::move(listener);
}

void TestService::scriptFault(const std::string& path, Fault fault, int times) {
  std::lock_guard lock(impl_->mu);
  // Queued behind faults already scripted for the path, which has to equal the request's path
  // exactly.
  impl_->faults[path].push_back({std::move(fault), times});
}

void TestService::clearFaults() {
  std::lock_guard lock(impl_->mu);
  // Fixed voucher answers stay, and requests already waiting keep their own copy of the fault;
  // releaseDelays() ends those.
  impl_->faults.clear();
  impl_->malformed.clear();
}

void TestService::releaseDelays() {
  std::lock_guard lock(impl_->mu);
  impl_->held.release();
}

void TestService::setVoucherAnswer(const std::string& voucherId, const std::string& path, json reply) {
  std::lock_guard lock(impl_->mu);
  impl_->voucherAnswers[{voucherId, path}] = std::move(reply);
}

void TestService::clearVoucherAnswer(const std::string& voucherId, const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->voucherAnswers.erase({voucherId, path});
}

void TestService::setFaceCheck(const std::string& voucherId, FaceCheck answer) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->vouchers.find(voucherId);
  // An unknown voucher is passed over, not created.
  if (it != impl_->vouchers.end()) it->second.face = answer;
}

void TestService::setLargeIds(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->largeIds = on;
}

std::string TestService::createSigningTask(const std::string& voucherId, std::vector<TaskFile> files, bool manyFiles) {
  std::lock_guard lock(impl_->mu);
  auto v = impl_->vouchers.find(voucherId);
  std::string serial = randomHex(12);
  Task& t = impl_->tasks[serial];
  t.voucherId = voucherId;
  // Fixed at this moment, so the voucher needs its RSA certificate first. After a reissue the old
  // uuid finds no certificate, and signatures for the task fail.
  t.certUuid = v != impl_->vouchers.end() && v->second.rsa ? v->second.rsa->uuid : "";
  t.files = std::move(files);
  t.manyFiles = manyFiles;
  return serial;
}

std::optional<json> TestService::issueSm2Certificate(const std::string& voucherId, const Bytes& p1,
                                                    const std::string& keyId) {
  std::optional<bool> organisation;
  {
    // Released before the other overload is called, which locks again: std::mutex cannot be taken
    // twice by one thread.
    std::lock_guard lock(impl_->mu);
    auto it = impl_->vouchers.find(voucherId);
    if (it != impl_->vouchers.end()) organisation = it->second.organisation;
  }
  return issueSm2Certificate(voucherId, p1, keyId, organisation.value_or(false));
}

std::optional<json> TestService::issueSm2Certificate(const std::string& voucherId, const Bytes& p1,
                                                    const std::string& keyId, bool organisationPair) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->vouchers.find(voucherId);
  // An unknown id gets a new voucher under a random id, not under the one asked for; voucherId in
  // the result tells which.
  Voucher& v = it != impl_->vouchers.end() ? it->second : impl_->newVoucher("", "", false);
  auto rec = impl_->enrolSm2(v, p1, keyId, organisationPair);
  if (!rec) return std::nullopt;
  json out = impl_->sm2Record(*rec);
  out["voucherId"] = v.id;
  return out;
}

void TestService::setClaimAnswers41031(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->claim41031 = on;
}

LoginTask TestService::createRsaLoginTask() {
  std::lock_guard lock(impl_->mu);
  Login l;
  l.number = impl_->allocateId();
  l.signHash.resize(32);
  RAND_bytes(l.signHash.data(), 32);
  // The map key is the number as text, so id 7 gives the code text
  // claimRmTask?taskId=7&from=caSdkLogin.
  std::string id = std::to_string(l.number);
  impl_->logins[id] = l;
  return {id, "claimRmTask?taskId=" + id + "&from=caSdkLogin"};
}

LoginTask TestService::createSm2LoginTask() {
  std::lock_guard lock(impl_->mu);
  Login l;
  l.sm2 = true;
  std::string id = newUuid();
  impl_->logins[id] = l;
  // Before start() there is no port to name, so the address goes without one.
  std::string base = impl_->server ? impl_->server->url("") : "https://127.0.0.1";
  return {id, base + "/merq_sm2_login?channel=" + impl_->opt.appId + "&uuid=" + id + "&st=" + std::to_string(impl_->now())};
}

std::string TestService::taskState(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  // One lookup for both maps: a serial has 24 hex digits, an SM2 login a uuid of 36 characters and
  // an RSA login a decimal number of at most 19 digits, so the ids do not meet. An unknown id
  // gives an empty state.
  if (auto t = impl_->tasks.find(id); t != impl_->tasks.end()) return t->second.state;
  if (auto l = impl_->logins.find(id); l != impl_->logins.end()) return l->second.state;
  return {};
}

void TestService::setBrokerageHashData(HashData form) {
  std::lock_guard lock(impl_->mu);
  impl_->hashData = form;
}

std::vector<BrokerageSession> TestService::brokerageSessions() const {
  std::lock_guard lock(impl_->mu);
  std::vector<BrokerageSession> out;
  for (const auto& [id, s] : impl_->qsSessions) out.push_back(s.info);
  return out;
}

void TestService::setEnvelopeText(EnvelopeText form) {
  std::lock_guard lock(impl_->mu);
  impl_->envelopeText = form;
}

void TestService::setA2FailureLimit(int limit) {
  std::lock_guard lock(impl_->mu);
  impl_->a2FailureLimit = limit;
}

void TestService::scriptMalformed(Malformed what, int times) {
  std::lock_guard lock(impl_->mu);
  // Overwrites what was left instead of adding to it: 2 and then 3 leaves 3, and 0 switches it
  // off.
  impl_->malformed[what] = times;
}

void TestService::setDigestChoice(DigestChoice choice) {
  std::lock_guard lock(impl_->mu);
  impl_->digestChoice = choice;
}

void TestService::setReverseP7List(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->reverseP7List = on;
}

void TestService::setSignHashList(SignHashList shape) {
  std::lock_guard lock(impl_->mu);
  impl_->signHashList = shape;
}

std::vector<LoggedRequest> TestService::requestLog() const {
  std::lock_guard lock(impl_->mu);
  // A copy, which the caller can read without the lock; a request still held is in it before its
  // reply code is known.
  return impl_->log;
}

void TestService::clearRequestLog() {
  std::lock_guard lock(impl_->mu);
  // Both vectors are cleared together, since setReplyCode uses one index for the two. logSeq goes
  // on counting, so a late reply cannot hit a newer entry.
  impl_->log.clear();
  impl_->logSeqs.clear();
}

std::vector<ErrorLogEntry> TestService::errorLog() const {
  std::lock_guard lock(impl_->mu);
  return impl_->errors;
}

json TestService::state() const {
  std::lock_guard lock(impl_->mu);
  json vouchers = json::array();
  for (const auto& [id, v] : impl_->vouchers) {
    json j = {{"voucherId", id},         {"bizNo", v.bizNo},   {"phoneNo", v.phoneNo},
              {"organisation", v.organisation}, {"agreementAccepted", v.agreementAccepted}, {"keyTye", v.keyTye}};
    if (v.rsa) j["rsa"] = {{"uuid", v.rsa->uuid}, {"id", v.rsa->id}, {"signCert", platform::base64Encode(v.rsa->der)}};
    // Goes through pointers to the two slots, so no record is copied; an empty slot leaves its
    // member out.
    for (const auto& [name, rec] : {std::pair{"sm2", &v.sm2}, std::pair{"org", &v.org}}) {
      if (*rec) j[name] = {{"uuid", (*rec)->uuid}, {"id", (*rec)->id}, {"keyId", (*rec)->keyId}};
    }
    vouchers.push_back(j);
  }
  return {{"vouchers", vouchers}, {"clock", impl_->now()}, {"smsSent", impl_->sms.size()}};
}

std::optional<Bytes> TestService::storedVideo(const std::string& storeUuid) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->videos.find(storeUuid);
  if (it == impl_->videos.end()) return std::nullopt;
  return it->second;
}

std::string TestService::smsProof(const std::string& voucherId) {
  std::lock_guard lock(impl_->mu);
  const std::string proof = newUuid();
  // The same record validateSms makes, without a code being sent: one issue can spend it. The
  // voucher is not looked up, so with an unknown id the proof fits none.
  impl_->proofs[proof] = {voucherId, false};
  return proof;
}

std::string TestService::createVoucher(const std::string& bizNo, const std::string& phoneNo) {
  std::lock_guard lock(impl_->mu);
  Voucher& v = impl_->newVoucher(bizNo, phoneNo, false);
  // Empty values are not indexed, or vouchers without a number would share one key. A number
  // already in use leads to the new voucher from now on.
  if (!bizNo.empty()) impl_->personalByBiz[bizNo] = v.id;
  if (!phoneNo.empty()) impl_->byPhone[phoneNo] = v.id;
  return v.id;
}

IssuedCertificate TestService::issueRsaCertificate(const std::string& voucherId, EVP_PKEY* key, bool agreementAccepted) {
  // Done before the lock is taken, since createVoucher locks for itself.
  std::string id = voucherId.empty() ? createVoucher("", "") : voucherId;
  std::lock_guard lock(impl_->mu);
  auto it = impl_->vouchers.find(id);
  if (it == impl_->vouchers.end()) {
    // Unlike issueSm2Certificate, this creates an unknown voucher under the very id that was asked
    // for, without entering it in an index.
    it = impl_->vouchers.emplace(id, Voucher()).first;
    it->second.id = id;
  }
  CertRecord rec = impl_->issueRsa(it->second, key);
  // Set either way, so false takes back a consent the voucher had before.
  it->second.agreementAccepted = agreementAccepted;
  return {id, rec.uuid, rec.id, rec.der, platform::base64Encode(rec.der)};
}

void TestService::setAgreementAccepted(const std::string& voucherId, bool accepted) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->vouchers.find(voucherId);
  if (it != impl_->vouchers.end()) it->second.agreementAccepted = accepted;
}

}  // namespace mvs::test
