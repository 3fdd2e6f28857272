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

bool accepted(const nlohmann::json& content, bool renewal) {
  const nlohmann::json* status = MERQRecordMapper::find(content, "certStatus");
  if (renewal && (!status || status->is_null())) return true;
  return Certfile::fromJSON(content).certStatus == 1;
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

// The request's key joins the voucher's pending keys. The certificate the service showed
// (`content`, when it was read) may be for an earlier one of them, which is recorded now; those
// the bound pushes out are let go, with their key files.
void keepPending(const MERQOperationRun& run, MERQCertKind kind, const PendingKey& key, const nlohmann::json* content) {
  const std::string& voucherId = run.state().voucherId;
  if (content) heldRecord(run.env(), voucherId, kind, *content);
  logInfo(kSettlementLogTag, run.name() + ": the key " + key.certID + " is kept until the service's certificate shows");
  std::vector<PendingKey> letGo;
  if (!run.records().addPending(kind, voucherId, key, &letGo)) {
    logWarn(kSettlementLogTag, run.name() + ": the pending key could not be noted");
  }
  for (const PendingKey& old : letGo) {
    logInfo(kSettlementLogTag, run.name() + ": the oldest pending key " + old.certID + " is let go");
    if (kind == MERQCertKind::RSA) run.env().keyStore().removeFileWithCertID(old.certID);
  }
}

}  // namespace

MERQFailureBlock settling(std::shared_ptr<MERQOperationRun> run, MERQCertKind kind, PendingKey key,
                          ReplyBlock issued, FailedBlock failed) {
  return [run = std::move(run), kind, key = std::move(key), issued = std::move(issued),
          failed = std::move(failed)](long code, const std::string& message) {
    if (!MERQErrorTable::outcomeUnknown(code, message)) {
      if (failed) failed(code, message, false);
      return;
    }
    logInfo(kSettlementLogTag, run->name() + ": the outcome of the issue is unknown (" + std::to_string(code) +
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
          if (!accepted(content, key.renewal)) {
            logInfo(kSettlementLogTag, run->name() + ": the service's certificate for this request is in a state "
                                                     "an issue answer is refused for");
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

bool recordIssued(const MERQOperationRun& run, MERQCertKind kind, const std::string& certID,
                  const nlohmann::json& reply) {
  Certfile cert = Certfile::fromJSON(MERQRecordMapper::contentOf(reply));
  MERQCertRecordStore records = run.records();
  if (!records.save(kind, cert.uuid, certID, cert.Id)) {
    logError(kSettlementLogTag, run.name() + ": the service issued the certificate " + cert.uuid +
                                    " but its record did not reach the disk; the key " + certID + " is kept");
    return false;
  }
  records.removePending(kind, run.state().voucherId, certID);
  return true;
}

const MERQErrorEntry& noRecord(const OperationsEnvironment& env) {
  return env.records().readable() ? MERQErrorTable::kNoCertificate : MERQErrorTable::kRecordsUnreadable;
}

std::optional<Certfile> heldRecord(const OperationsEnvironment& env, const std::string& voucherId, MERQCertKind kind,
                                   const nlohmann::json& content) {
  const Certfile cert = Certfile::fromJSON(content);
  MERQCertRecordStore records = env.records();
  MERQSdkPort& keys = env.keyStore();
  // A record an earlier write could not put on disk is written now, if the disk takes it.
  records.synchronize();
  // A pending key first: the service may have certified it over the certificate recorded under
  // the same uuid.
  if (!cert.uuid.empty()) {
    for (const PendingKey& pending : records.loadPending(kind, voucherId)) {
      if (!certifies(kind, pending, content) || !accepted(content, pending.renewal) ||
          (kind == MERQCertKind::RSA && !keys.isCheckFileExistWithCertID(pending.certID))) {
        continue;
      }
      logInfo(kSettlementLogTag,
              "the service's certificate is for the pending key " + pending.certID + "; it is recorded");
      // Until the record is on disk the pending key is what a later run adopts it by.
      if (records.save(kind, cert.uuid, pending.certID, cert.Id)) {
        records.removePending(kind, voucherId, pending.certID);
      } else {
        logError(kSettlementLogTag, "the record of " + cert.uuid + " did not reach the disk; its pending key stays");
      }
      return records.loadCertfile(kind, cert.uuid);
    }
  }
  std::optional<Certfile> local = records.loadCertfile(kind, cert.uuid);
  if (local && (kind != MERQCertKind::RSA || keys.isCheckFileExistWithCertID(local->certID))) return local;
  return std::nullopt;
}

void issueRsaKey(const std::shared_ptr<MERQOperationRun>& run, const std::string& certID, const Bytes& publicKey,
                 const RsaRequest& request, ReplyBlock success, std::function<void()> refused,
                 MERQFailureBlock failure) {
  auto keep = [run, certID, success = std::move(success), failure](const nlohmann::json& reply) {
    if (!recordIssued(*run, MERQCertKind::RSA, certID, reply)) return MERQErrorTable::kIssuedNotKept.report(failure);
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
        if (!accepted(MERQRecordMapper::contentOf(reply), false)) return refused();
        keep(reply);
      },
      settling(run, MERQCertKind::RSA, PendingKey{certID, key}, keep, drop));
}

}  // namespace mvs::issue_internal
