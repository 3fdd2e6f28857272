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

bool certifies(MERQCertKind kind, const PendingKey& key, const nlohmann::json& content) {
  if (kind != MERQCertKind::RSA) {
    std::string held;
    MERQRecordMapper::readText(content, "keyId", held);
    return !key.certID.empty() && held == key.certID;
  }
  std::optional<Bytes> der = platform::base64Decode(key.publicKey);
  if (!der || der->empty()) return false;
  const unsigned char* p = der->data();
  OpenSslPtr<EVP_PKEY, EVP_PKEY_free> ours(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size())));
  std::string text;
  MERQRecordMapper::readText(content, "signCert", text);
  X509Ptr cert = certificateOf(text);
  return ours && cert && EVP_PKEY_eq(ours.get(), X509_get0_pubkey(cert.get())) == 1;
}

namespace {

// Lets go of the voucher's pending key, and of its key file unless it is `kept`.
void dropPending(const OperationsEnvironment& env, const std::string& voucherId, MERQCertKind kind,
                 const std::string& kept) {
  MERQCertRecordStore records = env.records();
  std::optional<PendingKey> old = records.loadPending(kind, voucherId);
  if (!old) return;
  if (kind == MERQCertKind::RSA && old->certID != kept) {
    logInfo(kSettlementLogTag, "the pending key " + old->certID + " is let go");
    env.keyStore().removeFileWithCertID(old->certID);
  }
  records.removePending(kind, voucherId);
}

// One pending key per voucher: the newest request's replaces the one before, which the service's
// certificate (`content`, when it was read) is not for.
void keepPending(const MERQOperationRun& run, MERQCertKind kind, const PendingKey& key, const nlohmann::json* content) {
  const std::string& voucherId = run.state().voucherId;
  if (content) heldRecord(run.env(), voucherId, kind, *content);
  dropPending(run.env(), voucherId, kind, key.certID);
  logInfo(kSettlementLogTag, run.name() + ": the key " + key.certID + " is kept until the service's certificate shows");
  if (!run.records().savePending(kind, voucherId, key)) {
    logWarn(kSettlementLogTag, run.name() + ": the pending key could not be noted");
  }
}

}  // namespace

MERQFailureBlock settling(std::shared_ptr<MERQOperationRun> run, MERQCertKind kind, PendingKey key,
                          ReplyBlock issued, FailedBlock failed) {
  return [run = std::move(run), kind, key = std::move(key), issued = std::move(issued),
          failed = std::move(failed)](long code, const std::string& message) {
    if (!outcomeUnknown(code, message)) {
      if (failed) failed(code, message, false);
      return;
    }
    logInfo(kSettlementLogTag, run->name() + ": no answer to the issue (" + std::to_string(code) +
                                   "); asking the service what the voucher holds");
    auto notIssued = [run, kind, key, failed, code, message](const nlohmann::json* content) {
      keepPending(*run, kind, key, content);
      if (failed) failed(code, message, true);
    };
    run->requestCertDetail(
        kind, kind == MERQCertKind::RSA ? 1 : 2,
        [run, kind, key, issued, notIssued](const nlohmann::json& reply) {
          const nlohmann::json& content = MERQRecordMapper::contentOf(reply);
          if (!certifies(kind, key, content)) {
            logInfo(kSettlementLogTag, run->name() + ": the service had not issued for this request");
            return notIssued(&content);
          }
          logInfo(kSettlementLogTag, run->name() + ": the service issued for this request; its certificate is kept");
          if (issued) issued(reply);
        },
        [notIssued] { notIssued(nullptr); },
        [run, notIssued](long, const std::string&) {
          logWarn(kSettlementLogTag, run->name() + ": the service could not be asked");
          notIssued(nullptr);
        });
  };
}

void recordIssued(const MERQOperationRun& run, MERQCertKind kind, const std::string& certID,
                  const nlohmann::json& reply) {
  Certfile cert = Certfile::fromJSON(MERQRecordMapper::contentOf(reply));
  run.records().save(kind, cert.uuid, certID, cert.Id);
  dropPending(run.env(), run.state().voucherId, kind, certID);
}

std::optional<Certfile> heldRecord(const OperationsEnvironment& env, const std::string& voucherId, MERQCertKind kind,
                                   const nlohmann::json& content) {
  const Certfile cert = Certfile::fromJSON(content);
  MERQCertRecordStore records = env.records();
  MERQSdkPort& keys = env.keyStore();
  std::optional<Certfile> local = records.loadCertfile(kind, cert.uuid);
  if (local && (kind != MERQCertKind::RSA || keys.isCheckFileExistWithCertID(local->certID))) return local;
  std::optional<PendingKey> pending = records.loadPending(kind, voucherId);
  if (cert.uuid.empty() || !pending || !certifies(kind, *pending, content) ||
      (kind == MERQCertKind::RSA && !keys.isCheckFileExistWithCertID(pending->certID))) {
    return std::nullopt;
  }
  logInfo(kSettlementLogTag, "the service's certificate is for the pending key " + pending->certID + "; it is recorded");
  records.save(kind, cert.uuid, pending->certID, cert.Id);
  records.removePending(kind, voucherId);
  return records.loadCertfile(kind, cert.uuid);
}

void issueRsaKey(const std::shared_ptr<MERQOperationRun>& run, const std::string& certID, const Bytes& publicKey,
                 const RsaRequest& request, ReplyBlock success, std::function<void()> refused,
                 MERQFailureBlock failure) {
  auto keep = [run, certID, success = std::move(success)](const nlohmann::json& reply) {
    recordIssued(*run, MERQCertKind::RSA, certID, reply);
    if (success) success(reply);
  };
  auto drop = [run, certID, failure = std::move(failure)](long code, const std::string& message, bool kept) {
    if (!kept) run->env().keyStore().removeFileWithCertID(certID);
    if (failure) failure(code, message);
  };
  const std::string key = platform::base64Encode(publicKey);
  request(
      key,
      [keep, refused = std::move(refused)](const nlohmann::json& reply) {
        if (Certfile::fromJSON(MERQRecordMapper::contentOf(reply)).certStatus != 1) return refused();
        keep(reply);
      },
      settling(run, MERQCertKind::RSA, PendingKey{certID, key}, keep, drop));
}

}  // namespace mvs::issue_internal
