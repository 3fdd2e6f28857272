#include <openssl/evp.h>
#include <openssl/x509.h>

#include <utility>

#include "core/Certfile.h"
#include "core/MERQRecordMapper.h"
#include "operations/MERQOperationRun.h"
#include "operations/issue_settlement_internal.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "platform/openssl_ptr.h"

namespace mvs::issue_internal {

namespace {

constexpr const char* kSettlementLogTag = "operations";

using X509Ptr = OpenSslPtr<X509, X509_free>;

// The detail's certificate text: Base64 DER, line breaks allowed.
X509Ptr certificateOf(const std::string& text) {
  std::string compact;
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') compact += c;
  }
  std::optional<Bytes> der = platform::base64Decode(compact);
  if (!der || der->empty()) return nullptr;
  const unsigned char* p = der->data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
}

}  // namespace

bool outcomeUnknown(long code, std::string_view message) {
  return MERQErrorTable::kTimeout.matches(code, message) || MERQErrorTable::kIssueTimeout.matches(code, message) ||
         MERQErrorTable::kEmptyReply.matches(code, message);
}

IssuedFor rsaKey(const Bytes& publicKey) {
  const unsigned char* p = publicKey.data();
  std::shared_ptr<EVP_PKEY> ours(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(publicKey.size())),
                                 EVP_PKEY_free);
  return [ours](const nlohmann::json& content) {
    std::string text;
    MERQRecordMapper::readText(content, "signCert", text);
    X509Ptr cert = certificateOf(text);
    return ours && cert && EVP_PKEY_eq(ours.get(), X509_get0_pubkey(cert.get())) == 1;
  };
}

IssuedFor keyId(const std::string& keyId) {
  return [keyId](const nlohmann::json& content) {
    std::string held;
    MERQRecordMapper::readText(content, "keyId", held);
    return !keyId.empty() && held == keyId;
  };
}

MERQFailureBlock settling(std::shared_ptr<MERQOperationRun> run, MERQCertKind kind, IssuedFor issuedFor,
                          ReplyBlock issued, FailedBlock failed) {
  return [run = std::move(run), kind, issuedFor = std::move(issuedFor), issued = std::move(issued),
          failed = std::move(failed)](long code, const std::string& message) {
    if (!outcomeUnknown(code, message)) {
      if (failed) failed(code, message, false);
      return;
    }
    logInfo(kSettlementLogTag, run->name() + ": no answer to the issue (" + std::to_string(code) +
                                   "); asking the service what the voucher holds");
    auto notIssued = [name = run->name(), failed, code, message] {
      logInfo(kSettlementLogTag, name + ": the service did not issue for this request");
      if (failed) failed(code, message, false);
    };
    run->requestCertDetail(
        kind, kind == MERQCertKind::RSA ? 1 : 2,
        [name = run->name(), issuedFor, issued, notIssued](const nlohmann::json& reply) {
          if (!issuedFor(MERQRecordMapper::contentOf(reply))) return notIssued();
          logInfo(kSettlementLogTag, name + ": the service issued for this request; its certificate is kept");
          if (issued) issued(reply);
        },
        notIssued,
        [name = run->name(), failed, code, message](long, const std::string&) {
          logWarn(kSettlementLogTag, name + ": the service could not be asked; the new key stays");
          if (failed) failed(code, message, true);
        });
  };
}

void issueRsaKey(const std::shared_ptr<MERQOperationRun>& run, const std::string& certID, const Bytes& publicKey,
                 const RsaRequest& request, ReplyBlock success, std::function<void()> refused,
                 MERQFailureBlock failure) {
  auto keep = [run, certID, success = std::move(success)](const nlohmann::json& reply) {
    Certfile cert = Certfile::fromJSON(MERQRecordMapper::contentOf(reply));
    run->records().save(MERQCertKind::RSA, cert.uuid, certID, cert.Id);
    if (success) success(reply);
  };
  auto drop = [run, certID, failure = std::move(failure)](long code, const std::string& message, bool unsettled) {
    if (!unsettled) run->env().keyStore().removeFileWithCertID(certID);
    if (failure) failure(code, message);
  };
  request(
      platform::base64Encode(publicKey),
      [keep, refused = std::move(refused)](const nlohmann::json& reply) {
        if (Certfile::fromJSON(MERQRecordMapper::contentOf(reply)).certStatus != 1) return refused();
        keep(reply);
      },
      settling(run, MERQCertKind::RSA, rsaKey(publicKey), keep, drop));
}

}  // namespace mvs::issue_internal
