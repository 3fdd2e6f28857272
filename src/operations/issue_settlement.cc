#include <openssl/evp.h>
#include <openssl/x509.h>

#include <charconv>
#include <cstdint>
#include <optional>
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

bool namesKey(MERQCertKind kind, const nlohmann::json& content) {
  std::string text;
  MERQRecordMapper::readText(content, kind == MERQCertKind::RSA ? "signCert" : "keyId", text);
  return !text.empty();
}

namespace {

// The request's key stays among the voucher's pending keys, where it was noted before the request
// left. The certificate the service showed (`content`, when it was read) may be for an earlier one
// of them, which is recorded now. None is let go here, however many there are: the service may
// certify each. The issue steps keep to the bound by sending nothing while it is reached.
void keepPending(const MERQOperationRun& run, MERQCertKind kind, const PendingKey& key, const nlohmann::json* content) {
  if (content) heldRecord(run.env(), run.state().voucherId, kind, *content);
  logInfo(kSettlementLogTag, run.name() + ": the key " + key.certID + " is kept until the service's certificate shows");
}

// Asks the service what the voucher holds after an issue on `key` whose outcome is not known:
// its certificate for the key, in a state an issue answer is accepted for, goes to `issued`;
// otherwise the key stays pending and `notIssued` runs.
void settle(const std::shared_ptr<MERQOperationRun>& run, MERQCertKind kind, const PendingKey& key,
            const ReplyBlock& issued, const std::function<void()>& notIssued) {
  auto keep = [run, kind, key, notIssued](const nlohmann::json* content) {
    keepPending(*run, kind, key, content);
    if (notIssued) notIssued();
  };
  run->requestCertDetail(
      kind, MERQOperationRun::certTypeOf(kind),
      [run, kind, key, issued, keep](const nlohmann::json& reply) {
        const nlohmann::json& content = MERQRecordMapper::contentOf(reply);
        if (!certifies(kind, key, content)) {
          logInfo(kSettlementLogTag, run->name() + ": the service had not issued for this request");
          return keep(&content);
        }
        if (!accepted(content, key.renewal)) {
          logInfo(kSettlementLogTag, run->name() + ": the service's certificate for this request is in a state "
                                                   "an issue answer is refused for");
          return keep(&content);
        }
        logInfo(kSettlementLogTag, run->name() + ": the service issued for this request; its certificate is kept");
        if (issued) issued(reply);
      },
      [keep] { keep(nullptr); },
      [run, keep](long, const std::string&) {
        logWarn(kSettlementLogTag, run->name() + ": the service could not be asked");
        keep(nullptr);
      });
}

// The time a key was made, from its identifier (milliseconds since 1970); nullopt for another text.
std::optional<int64_t> madeAt(const std::string& certID) {
  if (certID.empty() || certID.front() == '-') return std::nullopt;
  int64_t v = 0;
  const char* end = certID.data() + certID.size();
  const auto [at, error] = std::from_chars(certID.data(), end, v);
  if (error != std::errc() || at != end) return std::nullopt;
  return v;
}

// Whether the device records the certificate the answer names on another key than `key`.
bool recordsAnotherKey(const MERQOperationRun& run, MERQCertKind kind, const PendingKey& key,
                       const nlohmann::json& content) {
  const std::optional<Certfile> local = run.records().loadCertfile(kind, Certfile::fromJSON(content).uuid);
  return local && local->certID != key.certID;
}

// Whether the service may still carry out the request sent with `k`, by the time since the key was
// made. A time stamp in the future says the clock was set back since: the key is then judged by
// when this device first saw it so, noted in its entry, and a clock set back never holds the user
// up past the horizon.
bool young(MERQCertRecordStore& records, MERQCertKind kind, const std::string& voucherId, const PendingKey& k,
           int64_t now) {
  const std::optional<int64_t> made = madeAt(k.certID);
  if (!made) return false;
  if (*made <= now) return now - *made < kPendingKeyHorizonMillis;
  if (k.seen == 0 || k.seen > now) {
    records.changePendingKey(kind, voucherId, k.certID, [now](PendingKey& seen) { seen.seen = now; });
    return true;
  }
  return now - k.seen < kPendingKeyHorizonMillis;
}

}  // namespace

void letGo(const MERQOperationRun& run, MERQCertKind kind, const std::string& certID) {
  // The note first: a key file left by an end between the two names nothing a later run adopts.
  run.records().removePending(kind, run.state().voucherId, certID);
  if (kind == MERQCertKind::RSA) run.env().keyStore().removeFileWithCertID(certID);
}

std::optional<PendingKey> noteNewKey(const MERQOperationRun& run, MERQCertKind kind, const std::string& candidate,
                                     bool renewal) {
  int64_t from = 0;
  std::from_chars(candidate.data(), candidate.data() + candidate.size(), from);
  MERQSdkPort& keys = run.env().keyStore();
  std::optional<std::string> id = run.records().addFreshPending(
      kind, run.state().voucherId, PendingKey{candidate, "", renewal}, from,
      [&keys, kind](const std::string& id) { return kind == MERQCertKind::RSA && keys.isCheckFileExistWithCertID(id); });
  if (!id) {
    logError(kSettlementLogTag, run.name() + ": a new key could not be noted as pending on disk; nothing is sent");
    return std::nullopt;
  }
  return PendingKey{*id, "", renewal};
}

std::optional<MERQErrorEntry> makeRsaKey(const MERQOperationRun& run, const std::string& pin, PendingKey& key) {
  std::optional<Bytes> publicKey = freshRsaKey(run.env().keyStore(), pin, key.certID);
  if (!publicKey) {
    letGo(run, MERQCertKind::RSA, key.certID);
    return MERQErrorTable::kCertCreateFailed;
  }
  key.publicKey = platform::base64Encode(*publicKey);
  if (!run.records().changePendingKey(MERQCertKind::RSA, run.state().voucherId, key.certID,
                                      [&key](PendingKey& noted) { noted.publicKey = key.publicKey; })) {
    logError(kSettlementLogTag, run.name() + ": the public half of the key " + key.certID +
                                    " could not be noted on disk; nothing is sent");
    letGo(run, MERQCertKind::RSA, key.certID);
    return notNoted(run.env());
  }
  return std::nullopt;
}

MERQFailureBlock settling(std::shared_ptr<MERQOperationRun> run, MERQCertKind kind, PendingKey key,
                          ReplyBlock issued, MERQFailureBlock failed) {
  return [run = std::move(run), kind, key = std::move(key), issued = std::move(issued),
          failed = std::move(failed)](long code, const std::string& message) {
    if (!MERQErrorTable::outcomeUnknown(code, message)) {
      letGo(*run, kind, key.certID);
      if (failed) failed(code, message);
      return;
    }
    logInfo(kSettlementLogTag, run->name() + ": the outcome of the issue is unknown (" + std::to_string(code) +
                                   "); asking the service what the voucher holds");
    settle(run, kind, key, issued, [failed, code, message] {
      if (failed) failed(code, message);
    });
  };
}

MERQFailureBlock neverSent(std::shared_ptr<MERQOperationRun> run, MERQCertKind kind, PendingKey key,
                           MERQFailureBlock failed) {
  return [run = std::move(run), kind, key = std::move(key), failed = std::move(failed)](long code,
                                                                                       const std::string& message) {
    logInfo(kSettlementLogTag, run->name() + ": the issue request never left the device; its key is let go");
    letGo(*run, kind, key.certID);
    if (failed) failed(code, message);
  };
}

ReplyBlock answered(std::shared_ptr<MERQOperationRun> run, MERQCertKind kind, PendingKey key, ReplyBlock issued,
                    std::function<void()> refused) {
  return [run = std::move(run), kind, key = std::move(key), issued = std::move(issued),
          refused = std::move(refused)](const nlohmann::json& reply) {
    const nlohmann::json& content = MERQRecordMapper::contentOf(reply);
    // Another key's certificate, in whatever state, or a record the device holds on another key
    // named by an answer that names no key (taken, it would write this key over that record):
    // what the service did with the request is not known.
    const bool another =
        namesKey(kind, content) ? !certifies(kind, key, content) : recordsAnotherKey(*run, kind, key, content);
    if (another) {
      logWarn(kSettlementLogTag, run->name() + ": the issue answer is not for the key sent; asking the service what "
                                               "the voucher holds");
      settle(run, kind, key, issued, refused);
      return;
    }
    if (!accepted(content, key.renewal)) {
      letGo(*run, kind, key.certID);
      if (refused) refused();
      return;
    }
    if (issued) issued(reply);
  };
}

void beforeIssue(const std::shared_ptr<MERQOperationRun>& run, MERQCertKind kind, const MERQErrorEntry& refusal,
                 std::function<void()> go, MERQFailureBlock failure) {
  if (!run->manager().environment().resolvedMainLoop().alive()) {
    logInfo(kSettlementLogTag, run->name() + ": the main loop has gone; no key is made and nothing is sent");
    return;
  }
  const std::string voucherId = run->state().voucherId;
  if (run->records().loadPending(kind, voucherId).size() < MERQCertRecordStore::kPendingKeysKept) {
    if (go) go();
    return;
  }
  logInfo(kSettlementLogTag, run->name() + ": the voucher's pending keys are at the bound; asking the service first");
  // `content`: the service's certificate, nullptr when it holds none; `asked`: the service answered.
  auto decide = [run, kind, voucherId, refusal, go, failure](const nlohmann::json* content, bool asked) {
    MERQCertRecordStore records = run->records();
    if (content) heldRecord(run->env(), voucherId, kind, *content);
    if (asked) {
      const int64_t now = run->env().manager().environment().resolvedClock().nowMillis();
      // An entry that cannot be read whole may hold keys the service certifies: none goes on its
      // strength.
      const std::optional<std::vector<PendingKey>> whole = records.readPending(kind, voucherId);
      for (const PendingKey& k : whole ? *whole : std::vector<PendingKey>{}) {
        if (young(records, kind, voucherId, k, now)) continue;
        if (content && certifies(kind, k, *content)) continue;
        // Past the horizon and not what the service holds: the request was not carried out. A
        // key a record names (its answer named no key) keeps its file for that record.
        logInfo(kSettlementLogTag, run->name() + ": the pending key " + k.certID +
                                       " was not certified in its time; it is let go as not issued");
        if (records.names(kind, k.certID)) {
          records.removePending(kind, voucherId, k.certID);
        } else {
          letGo(*run, kind, k.certID);
        }
      }
    }
    if (records.loadPending(kind, voucherId).size() < MERQCertRecordStore::kPendingKeysKept) {
      if (go) go();
      return;
    }
    logWarn(kSettlementLogTag, run->name() + ": the service may still certify each pending key; no request is sent");
    refusal.report(failure);
  };
  run->requestCertDetail(
      kind, MERQOperationRun::certTypeOf(kind),
      [decide](const nlohmann::json& reply) { decide(&MERQRecordMapper::contentOf(reply), true); },
      [decide] { decide(nullptr, true); }, [decide](long, const std::string&) { decide(nullptr, false); });
}

bool recordIssued(const MERQOperationRun& run, MERQCertKind kind, const PendingKey& key,
                  const nlohmann::json& reply) {
  const nlohmann::json& content = MERQRecordMapper::contentOf(reply);
  Certfile cert = Certfile::fromJSON(content);
  MERQCertRecordStore records = run.records();
  if (!records.save(kind, cert.uuid, key.certID, cert.Id)) {
    logError(kSettlementLogTag, run.name() + ": the service issued the certificate " + cert.uuid +
                                    " but its record did not reach the disk; the key " + key.certID + " is kept");
    return false;
  }
  // An answer that names no key says nothing against the record, nor for it: the key stays
  // pending, so a later look at the service's certificate still settles a record it named wrongly.
  if (certifies(kind, key, content)) records.removePending(kind, run.state().voucherId, key.certID);
  return true;
}

const MERQErrorEntry& noRecord(const OperationsEnvironment& env) {
  return env.records().readable() ? MERQErrorTable::kNoCertificate : MERQErrorTable::kRecordsUnreadable;
}

const MERQErrorEntry& notNoted(const OperationsEnvironment& env) {
  return env.records().readable() ? MERQErrorTable::kRecordsUnwritable : MERQErrorTable::kRecordsUnreadable;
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
  if (!local || (kind == MERQCertKind::RSA && !keys.isCheckFileExistWithCertID(local->certID))) return std::nullopt;
  // A record written from an answer that named no key waits, its key pending, for a certificate
  // to show it is for that key: one that shows another key says the answer named the wrong record.
  if (namesKey(kind, content)) {
    for (const PendingKey& pending : records.loadPending(kind, voucherId)) {
      if (pending.certID != local->certID || certifies(kind, pending, content)) continue;
      logWarn(kSettlementLogTag, "the service's certificate " + cert.uuid + " is not for the key " + local->certID +
                                     " its record names; the key stays pending");
      return std::nullopt;
    }
  }
  return local;
}

std::optional<Bytes> freshRsaKey(MERQSdkPort& sdk, const std::string& pin, const std::string& certID) {
  sdk.createRSAKeyWithPassword(pin, certID, false);
  std::optional<Bytes> publicKey;
  if (sdk.checkPin(pin, certID)) publicKey = sdk.publicKeyOfRSAKeyWithPassword(pin, certID);
  if (!publicKey) sdk.removeFileWithCertID(certID);
  return publicKey;
}

void issueKey(const std::shared_ptr<MERQOperationRun>& run, MERQCertKind kind, const PendingKey& key,
              const IssueRequest& request, ReplyBlock success, std::function<void()> refused,
              MERQFailureBlock failure) {
  auto keep = [run, kind, key, success = std::move(success), failure](const nlohmann::json& reply) {
    if (!recordIssued(*run, kind, key, reply)) return MERQErrorTable::kIssuedNotKept.report(failure);
    if (success) success(reply);
  };
  request(answered(run, kind, key, keep, std::move(refused)), settling(run, kind, key, keep, failure),
          neverSent(run, kind, key, failure));
}

}  // namespace mvs::issue_internal
