// The face-verification service, played on 127.0.0.1 over HTTPS on a listener of its own, for
// tests and the demo: login with a checked sign, the action-sequence and four-digit fetches, and
// the two comparison uploads. It shares no code with the package's client, so that it can judge
// that client independently.
//
// Sign rule (ours; the package forwards whatever its host computed): apps are registered with a
// ticket, and sign = Base64 of HMAC-SHA256 keyed with the ticket over app_id, user_id, nonce and
// version joined by "\n".
// A nonce is exactly 32 characters and good for one login. The query is read with form
// decoding, so a value with "+", "&", "#" or a space that was sent without percent-encoding
// fails the check.
//
// Threads: every method may be called from any thread. stop() wakes scripted delays.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/types.h"
#include "testsupport/test_pki.h"
#include "testsupport/test_service/test_service.h"

namespace mvs::test {

class ControlServer;

// Codes of the face service's own refusals (all "msg" texts are the service's choice).
namespace face_code {
inline constexpr const char* kUnknownApp = "410001";
inline constexpr const char* kBadNonce = "410002";    // not 32 characters
inline constexpr const char* kNonceUsed = "410003";
inline constexpr const char* kBadSign = "410004";
inline constexpr const char* kBadCompareType = "410005";
inline constexpr const char* kBadToken = "410006";    // unknown, or query and body disagree
inline constexpr const char* kWrongPath = "410007";   // the session's compare type wants the other path
inline constexpr const char* kMissingPart = "410008";
inline constexpr const char* kBadBody = "410009";     // not a JSON object, or not multipart
inline constexpr const char* kUnknownPath = "404000";
}  // namespace face_code

// How one reply of a path is changed. A transport fault (delay, empty body, HTML page, dropped
// connection, HTTP status, whole reply, code) goes in `fault`; the members below reshape the
// JSON reply the service would otherwise give. A delay followed by reshaping is allowed.
struct FaceAnswer {
  std::optional<Fault> fault;
  nlohmann::json set = nlohmann::json::object();  // members set (a JSON null stays a null)
  std::vector<std::string> remove;                // members removed
  bool inResult = false;                          // all but "code" and "msg" moved into "result"
  std::string contentType;                        // empty: "application/json;charset=utf-8"

  static FaceAnswer of(Fault f) {
    FaceAnswer a;
    a.fault = std::move(f);
    return a;
  }
  static FaceAnswer setting(nlohmann::json members) {
    FaceAnswer a;
    a.set = std::move(members);
    return a;
  }
  static FaceAnswer removing(std::vector<std::string> members) {
    FaceAnswer a;
    a.remove = std::move(members);
    return a;
  }
  nlohmann::json toJson() const;
  static std::optional<FaceAnswer> fromJson(const nlohmann::json& j);
};

// A multipart part as logged: never its bytes.
struct FaceLoggedPart {
  std::string name;
  std::string filename;
  std::string contentType;
  size_t size = 0;
  std::string sha256;  // lower-case hex
};

struct FaceLoggedRequest {
  std::string path;
  // The decoded query in order; "sign" and "nonce" are given as "sha256:<hex>".
  std::vector<std::pair<std::string, std::string>> query;
  // The JSON body; "name" and "idNo" are given as "sha256:<hex>". Null for multipart.
  nlohmann::json body;
  std::vector<FaceLoggedPart> parts;  // multipart parts in order
  std::optional<std::string> bizSeqNo;  // what the request brought (body member or text part)
  std::string refusal;                  // the service's refusal code, empty when accepted
  std::string fault;                    // the scripted fault applied, if any
  std::string replyCode;                // the reply's "code" as text, when there was one
};

// A multipart part as received, bytes included (uploads()).
struct FaceReceivedPart {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string body;
};

struct FaceUpload {
  std::string path;
  std::vector<FaceReceivedPart> parts;
  const FaceReceivedPart* part(const std::string& name) const;
};

struct FaceServiceOptions {
  int port = 0;       // 0: an ephemeral port
  uint32_t seed = 1;  // of the action orders and digits
};

class FaceTestService {
 public:
  using Options = FaceServiceOptions;

  // With a CA of its own.
  FaceTestService();
  explicit FaceTestService(Options options);
  // Under another CA: the TLS identity also signs the comparison replies.
  FaceTestService(TestIdentity identity, std::string caPem, Options options = {});
  ~FaceTestService();
  FaceTestService(const FaceTestService&) = delete;
  FaceTestService& operator=(const FaceTestService&) = delete;

  bool start();
  // Wakes scripted delays (their connections are dropped), then stops serving. Safe twice.
  void stop();

  int port() const;
  // "https://127.0.0.1:<port>", without a trailing "/".
  std::string baseUrl() const;
  std::string caPem() const;
  // A file holding caPem(), living as long as this object.
  const std::string& caPemPath() const;
  // The certificate whose key signs "sign" of comparison replies (issued by the CA).
  X509* signerCertificate() const;

  void registerApp(const std::string& appId, const std::string& ticket);
  // A fresh 32-character nonce and its sign, as a host's back end hands them out; nullopt for
  // an unknown app.
  struct SignedLogin {
    std::string nonce;
    std::string sign;
  };
  std::optional<SignedLogin> signLogin(const std::string& appId, const std::string& userId,
                                       const std::string& version) const;
  // The sign for a given nonce (tests of the check itself).
  std::optional<std::string> signFor(const std::string& appId, const std::string& userId, const std::string& nonce,
                                     const std::string& version) const;

  // Answers for a path ("api/middle/facecompare" or with a leading "/"), used in order; times is
  // a count or TestService::kAlways.
  void script(const std::string& path, FaceAnswer answer, int times = 1);
  void clearScripts();
  // The next login's action order or digits, instead of the seeded random ones.
  void setNextMaterial(const std::string& material);

  std::vector<FaceLoggedRequest> requestLog() const;
  void clearRequestLog();
  // Every comparison upload that reached the service, refused or not, with its bytes.
  std::vector<FaceUpload> uploads() const;
  // The bizSeqNo values this service has handed out, oldest first.
  std::vector<std::string> issuedSequenceNumbers() const;

  // The "sign" of a comparison reply: Base64 of the signer's SHA-256 signature over
  // orderNo "\n" faceCode "\n" bizSeqNo.
  static std::string signedText(const std::string& orderNo, const std::string& faceCode, const std::string& bizSeqNo);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

nlohmann::json toJson(const FaceLoggedRequest& r);

// The control listener's operations for a face service, under /control/face-service/:
//   POST app    {"appId", "ticket"}
//   POST login  {"appId", "userId", "version"}            -> {"nonce", "sign"}
//   POST answer {"path", "answer": FaceAnswer::toJson form, "times" (a whole number)}
//   POST clear  scripts removed
//   POST material {"material"}
//   GET  log    the request log;  GET uploads: parts of each upload (name, filename, type, size)
// Other members are strings; a member of another type is refused by name, as control_server.h
// says. Add them before the control listener starts.
void addFaceControlOperations(ControlServer& control, FaceTestService& face);

}  // namespace mvs::test
