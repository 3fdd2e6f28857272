// An issue or renewal request whose answer never came: the service may have carried it out all
// the same. Before the caller hears anything, the service is asked what the voucher now holds,
// so the device keeps the new key and records the certificate exactly when the service issued
// it, and the caller hears what really happened. A slow service may still carry the request out
// after it was asked: the new key then stays as the voucher's pending key, and the lookup that
// finds the service's certificate for it records it. Every issue step of the flows (RSA
// application and reset, the SM2 pairs, their renewals) fails through here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/Certfile.h"
#include "core/MERQCertRecordStore.h"
#include "core/MERQErrorTable.h"
#include "operations/OperationsEnvironment.h"
#include "platform/types.h"

namespace mvs {
class MERQOperationRun;
}

namespace mvs::issue_internal {

using ReplyBlock = std::function<void(const nlohmann::json& reply)>;
using PendingKey = MERQCertRecordStore::PendingKey;
// The request's failure as it came. `kept`: the service may yet certify the new key, which stays
// as the voucher's pending key.
using FailedBlock = std::function<void(long code, const std::string& message, bool kept)>;

// A failure after which the service may have acted: a time-out (the service's own "1001"
// included) or a connection that ended without a reply (a refused one reads the same, and is
// asked about too). No network, an unreadable reply or the service's refusal are known.
bool outcomeUnknown(long code, std::string_view message);

// Whether the certificate the detail describes ("content") is for this key: RSA by the
// certificate's public key, the pairs by their key identifier.
bool certifies(MERQCertKind kind, const PendingKey& key, const nlohmann::json& content);

// The failure block of an issue request of `kind` for the run's voucher on `key`. A known failure
// goes to `failed` at once. An unknown one asks the service for the voucher's certificate first:
// one for this key goes to `issued` as the detail's reply (the issue reply's form: "content" with
// id, uuid and the rest); otherwise the key is kept as the voucher's pending key, since the
// service may still carry the request out, and the failure goes to `failed`.
MERQFailureBlock settling(std::shared_ptr<MERQOperationRun> run, MERQCertKind kind, PendingKey key,
                          ReplyBlock issued, FailedBlock failed);

// Records the issue reply's certificate on the key certID and lets go of the voucher's pending
// key: the service's certificate is this one now.
void recordIssued(const MERQOperationRun& run, MERQCertKind kind, const std::string& certID,
                  const nlohmann::json& reply);

// The device's record of the voucher's certificate the detail describes (`content`), for RSA
// only with its key file. Without one, a pending key the certificate is for is recorded now,
// as a settled issue would have been.
std::optional<Certfile> heldRecord(const OperationsEnvironment& env, const std::string& voucherId, MERQCertKind kind,
                                   const nlohmann::json& content);

// The RSA issue of the key file `certID` (publicKey its DER public half) through `request`
// (the application's or the reset's endpoint, given the key as Base64). An issued certificate
// (certStatus 1, or a lost answer the service settles as issued) is recorded under certID and
// its reply reaches success; a reply with another certStatus goes to refused; a failure removes
// the key file, unless it is kept pending, and reaches failure.
using RsaRequest = std::function<void(const std::string& publicKey, ReplyBlock success, MERQFailureBlock failure)>;
void issueRsaKey(const std::shared_ptr<MERQOperationRun>& run, const std::string& certID, const Bytes& publicKey,
                 const RsaRequest& request, ReplyBlock success, std::function<void()> refused,
                 MERQFailureBlock failure);

}  // namespace mvs::issue_internal
