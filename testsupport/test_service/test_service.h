// The certificate authority's main service, played on 127.0.0.1 over HTTPS for tests and the
// demo. It checks every request envelope, keeps vouchers, SMS codes, agreements and issued
// certificates in memory, and answers as the real service would; tests steer it through this
// class (SMS codes, scripted faults and answers, the service clock, the request log, direct
// certificate issue). Nothing a test sets here ever shows in a service reply.
//
// Threads: the server answers on cpp-httplib's worker pool; every method here may be called from
// any thread. stop() never hangs: scripted delays wait on a condition that stop() wakes.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/types.h"
#include "testsupport/test_pki.h"

namespace mvs::test {

// Codes of the service's own refusals. Each envelope check has its own; the SMS and certificate
// codes are this service's choice, the detail codes are the ones clients route on.
namespace service_code {
inline constexpr int kBadContentType = 400101;
inline constexpr int kBadMedium = 400102;
inline constexpr int kBadMediumType = 400103;
inline constexpr int kBadSysVersion = 400104;
inline constexpr int kNoPhoneModel = 400105;
inline constexpr int kBodyNotObject = 400106;
inline constexpr int kMissingMember = 400107;
inline constexpr int kMemberNotString = 400108;
inline constexpr int kUnexpectedMember = 400109;
inline constexpr int kUnknownApp = 400110;
inline constexpr int kBadSignInfo = 400111;
inline constexpr int kStaleTimestamp = 400112;
inline constexpr int kRepeatedBussNo = 400113;
inline constexpr int kBadData = 400114;
inline constexpr int kBadAttachment = 400115;
inline constexpr int kBadMultipart = 400116;

inline constexpr int kUnknownVoucher = 200010;
inline constexpr int kMissingValue = 200011;
inline constexpr int kNoCertificate = 200005;
inline constexpr int kAgreementNeeded = 710002;

inline constexpr int kWrongSmsCode = 300101;
inline constexpr int kSmsCodeExpired = 300102;
inline constexpr int kSmsCodeUsed = 300103;
inline constexpr int kSmsTriesUsedUp = 300104;
inline constexpr int kUnknownSmsCode = 300105;
inline constexpr int kNeedSmsProof = 300106;  // message "请先校验验证码"
inline constexpr int kBadPublicKey = 300201;

inline constexpr int kUnknownAgreement = 700101;
inline constexpr int kBadSignature = 700102;

inline constexpr int kKeyFieldsMismatch = 300202;  // publicKey / publicKeySegB not as the path wants
inline constexpr int kUnknownCertificate = 300301;
inline constexpr int kBadSigningNumber = 300302;
inline constexpr int kA2Refused = 300303;
inline constexpr int kA2Locked = 300304;
inline constexpr int kBadRequestValue = 300305;
inline constexpr int kUnknownTask = 300401;
inline constexpr int kForeignCertificate = 300501;  // brokerage: not a certificate of our CA
inline constexpr int kUnknownSession = 300502;

inline constexpr int kOtherPerson = 440008;
inline constexpr int kUnknownPath = 404000;
}  // namespace service_code

// One scripted misbehaviour of a path. Build it with the static functions.
struct Fault {
  enum class Kind {
    kDelay,           // wait, then answer normally (a stop() ends the wait and drops the reply)
    kEmptyBody,       // status 200, nothing in the body
    kHtmlBody,        // status 200, an HTML error page
    kNonObjectJson,   // status 200, a JSON array
    kCloseConnection, // the connection is shut without a byte of reply
    kStatus,          // answer normally, with this HTTP status
    kReply,           // this whole JSON reply instead of the normal one
    kRemoveMember,    // answer normally, without this top-level member ("message", "content", "code")
    kReplaceCode,     // answer normally, with "code" set to this JSON value
    kRawBody,         // status 200, these exact bytes as a JSON reply (hostile nesting, sizes)
    kAnswerLate,      // act as normal, then hold the reply until the client has hung up (at most `delay`)
    kDropAfterActing, // act as normal, then shut the connection without a byte of reply
    kContentMember,   // answer normally, with this member of "content" set to this JSON value
    kRestartBeforeActing,  // read the request, then go as a restarting service does (see restartAfterReading)
    kRestartAfterActing,   // act as normal, then go the same way
  };
  Kind kind = Kind::kEmptyBody;
  std::chrono::milliseconds delay{0};
  int status = 200;
  nlohmann::json value;  // the reply for kReply, the code for kReplaceCode, the value for kContentMember
  std::string member;    // for kRemoveMember and kContentMember
  std::string body;      // for kRawBody

  static Fault delayFor(std::chrono::milliseconds d) { return make(Kind::kDelay).with([&](Fault& f) { f.delay = d; }); }
  static Fault emptyBody() { return make(Kind::kEmptyBody); }
  static Fault htmlBody() { return make(Kind::kHtmlBody); }
  static Fault nonObjectJson() { return make(Kind::kNonObjectJson); }
  static Fault closeConnection() { return make(Kind::kCloseConnection); }
  static Fault httpStatus(int s) { return make(Kind::kStatus).with([&](Fault& f) { f.status = s; }); }
  static Fault reply(nlohmann::json body) { return make(Kind::kReply).with([&](Fault& f) { f.value = std::move(body); }); }
  // {"code": code, "message": message}; no "message" member when it is nullopt.
  static Fault code(const std::string& code, std::optional<std::string> message = "scripted failure");
  static Fault removeMember(std::string m) { return make(Kind::kRemoveMember).with([&](Fault& f) { f.member = m; }); }
  static Fault replaceCode(nlohmann::json c) { return make(Kind::kReplaceCode).with([&](Fault& f) { f.value = c; }); }
  static Fault rawBody(std::string b) { return make(Kind::kRawBody).with([&](Fault& f) { f.body = std::move(b); }); }
  // The service does what the request asks; the client never hears it: the answer waits until
  // the client gave up (its time-out), or the connection ends once the request was read.
  static Fault answerAfterClientGaveUp(std::chrono::milliseconds atMost = std::chrono::seconds(60)) {
    return make(Kind::kAnswerLate).with([&](Fault& f) { f.delay = atMost; });
  }
  static Fault dropAfterActing() { return make(Kind::kDropAfterActing); }
  // The service's own answer with one member of its "content" object set (a certificate detail
  // whose "certStatus" says another state, say); an answer without such an object stays as it is.
  // A null value removes the member.
  static Fault contentMember(std::string m, nlohmann::json v) {
    return make(Kind::kContentMember).with([&](Fault& f) {
      f.member = std::move(m);
      f.value = std::move(v);
    });
  }
  // The same for each member of `members`, an object.
  static Fault contentMembers(nlohmann::json members) { return contentMember("", std::move(members)); }
  // The service reads the request whole, carries it out when `acting`, then goes as a service
  // that restarts does: it takes no new connection and the request's connection ends without a
  // byte of answer. It serves again once the test calls resume().
  static Fault restartAfterReading(bool acting) {
    return make(acting ? Kind::kRestartAfterActing : Kind::kRestartBeforeActing);
  }

  nlohmann::json toJson() const;
  static std::optional<Fault> fromJson(const nlohmann::json& j);

 private:
  static Fault make(Kind k) {
    Fault f;
    f.kind = k;
    return f;
  }
  template <class F>
  Fault with(F set) && {
    set(*this);
    return std::move(*this);
  }
};

// What checkPerson answers for a voucher.
enum class FaceCheck { kMatch, kNoMatch, kOtherPerson };

struct SmsMessage {
  std::string voucherId;
  std::string phoneNo;
  std::string uuid;  // the code's id, as the send request returned it
  std::string code;
  bool organisation = false;
};

// A photo of an envelope's attachment, or a multipart part: never the bytes themselves.
struct LoggedBlob {
  std::string name;
  std::string filename;     // multipart only
  std::string contentType;  // multipart only
  size_t size = 0;
  std::string sha256;  // lower-case hex
};

struct LoggedRequest {
  std::string listener = "main";  // "main" or "brokerage"
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  // The envelope's members as received, "attachment" left out (it holds the photos).
  std::vector<std::pair<std::string, std::string>> envelope;
  nlohmann::json data;  // the decoded "data"; null when absent or empty. SMS codes are masked.
  std::vector<LoggedBlob> attachment;
  std::vector<LoggedBlob> parts;  // multipart parts in order; text parts too, by size
  int refusal = 0;                // the envelope check's code, 0 when it passed
  std::string fault;              // the scripted fault applied, if any
  std::string replyCode;          // the code of the JSON reply, when there was one
};

struct ErrorLogEntry {
  std::string voucherId;
  std::string typeCode;
  std::string msg;
};

struct TaskFile {
  int64_t id = 0;
  Bytes hash;  // the bytes the client signs (sent as Base64)
};

// A QR-code login task as the web side made it.
struct LoginTask {
  std::string id;      // RSA: the task id; SM2: the loginIdentifyUuid
  std::string qrText;  // what the web page shows
};

// A brokerage signing session, as the web side sees it.
struct BrokerageSession {
  std::string sessionId;
  std::string clientId;  // from the request envelope; empty when absent
  std::string pdfId;
  bool signedByClient = false;
};

struct IssuedCertificate {
  std::string voucherId;
  std::string uuid;
  int64_t id = 0;
  Bytes der;
  std::string certBase64;  // Base64 of der, as replies carry it
};

class TestService {
 public:
  static constexpr int kAlways = -1;

  struct Options {
    std::string appId = "mvs-test-app";
    std::string appSecret;  // empty: a random one
    std::string sdkVersion = "v1.3.20200402";
    std::string hostVersion;  // the upload's sysVersion; empty: any non-empty text
    std::chrono::milliseconds timestampWindow = std::chrono::minutes(5);
    std::chrono::milliseconds smsLifetime = std::chrono::minutes(5);
    int smsTries = 5;
    int port = 0;  // 0: an ephemeral port
  };

  TestService();
  explicit TestService(Options options);
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  // Serves on 127.0.0.1 on a thread of its own, the main service and the brokerage service on
  // listeners of their own; true once both accept requests.
  bool start();
  // Wakes scripted delays, then stops serving. Safe to call twice.
  void stop();
  // Serves the main service again, on the same port and with all it held, after a scripted
  // restart; true once it accepts requests (at once when it never went).
  bool resume();

  int port() const;
  // "https://127.0.0.1:<port>": the base URL clients append paths to.
  std::string baseUrl() const;
  // "https://127.0.0.1:<port>" of the brokerage service.
  std::string brokerageBaseUrl() const;
  // The test CA, as PEM text and as a file that lives as long as this object.
  std::string caPem() const;
  const std::string& caPemPath() const;
  bool writeCaPem(const std::string& path) const;
  // The CA certificate that signs both the TLS certificate and issued certificates.
  X509* caCertificate() const;
  // The SM2 CA that issues signCert and encryptCert.
  X509* sm2CaCertificate() const;
  // A further TLS identity from the same CA, for a listener beside this one.
  TestIdentity issueServerIdentity() const;

  const std::string& appId() const;
  const std::string& appSecret() const;
  void registerApp(const std::string& appId, const std::string& secret);

  // The service clock (milliseconds since 1970). It follows the system clock until set.
  int64_t nowMillis() const;
  void setClockMillis(int64_t millis);
  void advanceClock(std::chrono::milliseconds d);
  void useSystemClock();

  // SMS codes "sent" so far, oldest first, and a listener called for each new one (from a
  // server thread, without the service's lock held).
  std::vector<SmsMessage> smsMessages() const;
  // The proof ("smsCodeValidUuid") the SMS validation gives for the voucher's code, without a
  // code sent: one issue request may use it.
  std::string smsProof(const std::string& voucherId);
  std::optional<std::string> lastSmsCode(const std::string& voucherId) const;
  void onSms(std::function<void(const SmsMessage&)> listener);

  // Scripted faults per path, used in order; times is a count or kAlways. clearFaults() also
  // clears scripted malformed values.
  void scriptFault(const std::string& path, Fault fault, int times = 1);
  void clearFaults();
  // Ends the scripted delays of the requests held now: each goes on, and does what it asks, as
  // if its delay had passed (its client may have given up long since).
  void releaseDelays();
  // A whole reply for one voucher on one path, until cleared (identity, OCR, detail, ...).
  void setVoucherAnswer(const std::string& voucherId, const std::string& path, nlohmann::json reply);
  void clearVoucherAnswer(const std::string& voucherId, const std::string& path);
  void setFaceCheck(const std::string& voucherId, FaceCheck answer);
  // Record ids from 2^31 on, so a client that narrows them to 32 bits shows it.
  void setLargeIds(bool on);
  // The text form of the SM2 key envelope "cryptPrivKey": bare Base64 (default) or PEM.
  enum class EnvelopeText { kBase64, kPem };
  void setEnvelopeText(EnvelopeText form);
  // A2 failures a certificate may have before A2 refuses it outright (default 5); a success
  // clears the count.
  void setA2FailureLimit(int limit);
  // The list PKCS#7 reply in reverse order of the request's elements.
  void setReverseP7List(bool on);
  // The shape of the sign-hash reply's list, made from the packs of the hashes sent (at least
  // two of them for the shapes that move or repeat an element).
  enum class SignHashList {
    kAsSent,       // one element per hash sent, in order, each naming its hash (default)
    kSwapped,      // the first two elements change places
    kFirstTwice,   // the first element in place of the second as well
    kForeignHash,  // the second element answers a hash that was never sent
    kUnnamed,      // as sent, no element naming its hash
  };
  void setSignHashList(SignHashList shape);
  // Malformed values in otherwise normal replies, for the client's width and presence checks.
  // Each applies to both paths of its step (signing and login, v1 and v2).
  enum class Malformed {
    kPoints65,             // A1: r1 and r2 as 0x04 || x || y, 65 bytes
    kScalars31,            // A2: s1 and s2 without their first byte
    kScalars33,            // A2: s1 and s2 behind a zero byte
    kEmptySignFileHashes,  // A1: "signFileHashes" an empty list
    kNullU1,               // decryption share: "content" null
    kMissingU1,            // decryption share: no "content"
    kEmptyU1,              // decryption share: "content" the empty text
    kElementWithoutP7,     // PKCS#7 list: the first element without "p7"
  };
  // Used on the next matching replies; times is a count or kAlways.
  void scriptMalformed(Malformed what, int times = 1);
  // How A1 turns M (the decoded dataBase64) into the digest e the client signs.
  enum class DigestChoice {
    kSm3WithZ,  // SM3(Z(P, "1234567812345678") || M), what ordinary SM2 verifiers check (default)
    kRaw,       // M itself, which must then be 32 bytes
  };
  void setDigestChoice(DigestChoice choice);

  std::vector<LoggedRequest> requestLog() const;
  void clearRequestLog();
  std::vector<ErrorLogEntry> errorLog() const;
  // Vouchers, certificates and agreements as JSON, without codes or secrets.
  nlohmann::json state() const;
  // The bytes of a video uploaded under this store id.
  std::optional<Bytes> storedVideo(const std::string& storeUuid) const;

  // Fixtures for flows that do not test enrolment.
  std::string createVoucher(const std::string& bizNo, const std::string& phoneNo);
  // Issues an RSA certificate for the key's public half to the voucher (a new one when empty),
  // as issueCertPartner would, and marks the agreement accepted when asked.
  IssuedCertificate issueRsaCertificate(const std::string& voucherId, EVP_PKEY* key, bool agreementAccepted = true);
  void setAgreementAccepted(const std::string& voucherId, bool accepted);

  // Signing tasks for a voucher's RSA certificate, as a web system would post them; manyFiles
  // picks the claim/approve family over checkPerson/checkSignSerial/signFiles. Returns the
  // sign serial.
  std::string createSigningTask(const std::string& voucherId, std::vector<TaskFile> files, bool manyFiles = false);
  // Issues an SM2 certificate pair for a 64-byte public segment P1 to the voucher (a new one
  // when empty), as the personal issue would, without an SMS proof. Empty for a P1 off the curve.
  std::optional<nlohmann::json> issueSm2Certificate(const std::string& voucherId, const Bytes& p1,
                                                    const std::string& keyId);
  // As above, as the voucher's organisation pair (or its personal one).
  std::optional<nlohmann::json> issueSm2Certificate(const std::string& voucherId, const Bytes& p1,
                                                    const std::string& keyId, bool organisationPair);
  // The many-file claim answers code 41031 (with its content) when on.
  void setClaimAnswers41031(bool on);
  // QR-code login tasks: RSA (claimRmTask ... caSdkLogin) and SM2 (merq_sm2_login?channel=...).
  LoginTask createRsaLoginTask();
  LoginTask createSm2LoginTask();
  // State of a signing or login task, as the web side sees it: "created", "claimed", "signed",
  // "refused" or "cancelled"; empty for an unknown id. A post to the base URL itself with a
  // sign serial as "uuid" cancels that signing task.
  std::string taskState(const std::string& id) const;

  // The form of the brokerage hash reply's top-level "data".
  enum class HashData { kPlain, kLineBreaks, kStrayCharacters, kMissing, kNotBase64, kNotJson };
  void setBrokerageHashData(HashData form);
  std::vector<BrokerageSession> brokerageSessions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mvs::test
