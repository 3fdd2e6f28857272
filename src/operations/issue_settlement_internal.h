// An issue or renewal request whose answer never came: the service may have carried it out all
// the same. Before the caller hears anything, the service is asked what the voucher now holds,
// so the device keeps the new key and records the certificate exactly when the service issued
// it, and the caller hears what really happened. Every issue step of the flows (RSA application
// and reset, the SM2 pairs, their renewals) fails through here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/MERQCertRecordStore.h"
#include "core/MERQErrorTable.h"
#include "platform/types.h"

namespace mvs {
class MERQOperationRun;
}

namespace mvs::issue_internal {

using ReplyBlock = std::function<void(const nlohmann::json& reply)>;
// Whether the certificate the detail describes ("content") is the one this request asked for.
using IssuedFor = std::function<bool(const nlohmann::json& content)>;
// The request's failure as it came. `unsettled`: the service could not be asked either, so
// the new key may hold a certificate and must stay.
using FailedBlock = std::function<void(long code, const std::string& message, bool unsettled)>;

// A failure after which the service may have acted: a time-out (the service's own "1001"
// included) or a connection that ended without a reply (a refused one reads the same, and is
// asked about too). No network, an unreadable reply or the service's refusal are known.
bool outcomeUnknown(long code, std::string_view message);

// The certificate's key is this RSA public key (DER RSAPublicKey, as the key store gives it).
IssuedFor rsaKey(const Bytes& publicKey);
// The pair was issued on this key identifier.
IssuedFor keyId(const std::string& keyId);

// The failure block of an issue request of `kind` for the run's voucher. A known failure goes
// to `failed` at once. An unknown one asks the service for the voucher's certificate first:
// the one this request asked for goes to `issued` as the detail's reply (the issue reply's
// form: "content" with id, uuid and the rest); anything else ends in `failed`.
MERQFailureBlock settling(std::shared_ptr<MERQOperationRun> run, MERQCertKind kind, IssuedFor issuedFor,
                          ReplyBlock issued, FailedBlock failed);

// The RSA issue of the key file `certID` (publicKey its DER public half) through `request`
// (the application's or the reset's endpoint, given the key as Base64). An issued certificate
// (certStatus 1, or a lost answer the service settles as issued) is recorded under certID and
// its reply reaches success; a reply with another certStatus goes to refused; a failure removes
// the key file, unless the service could not be asked, and reaches failure.
using RsaRequest = std::function<void(const std::string& publicKey, ReplyBlock success, MERQFailureBlock failure)>;
void issueRsaKey(const std::shared_ptr<MERQOperationRun>& run, const std::string& certID, const Bytes& publicKey,
                 const RsaRequest& request, ReplyBlock success, std::function<void()> refused,
                 MERQFailureBlock failure);

}  // namespace mvs::issue_internal
