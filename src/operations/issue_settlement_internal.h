// An issue or renewal request whose outcome is unknown: its answer never came, or came unreadable
// (a gateway's error page after it forwarded the request). The service may have carried it out
// all the same. Before the caller hears anything, the service is asked what the voucher now
// holds, so the device keeps the new key and records the certificate exactly when the service
// issued it, and the caller hears what really happened. A slow service may still carry the
// request out after it was asked, as it may any earlier request of the voucher whose outcome
// stayed unknown: each such key stays pending until a lookup finds the service's certificate for
// it, or until, past kPendingKeyHorizonMillis, the service shows it holds another. No key the
// service may still certify is let go: with the bound reached and every outcome still open, no
// new request is sent. A request that never left the device is a known failure: its key goes at
// once. Every issue step of the flows (RSA application and reset, the SM2 pairs, their renewals)
// answers and fails through here.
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
// among the voucher's pending keys.
using FailedBlock = std::function<void(long code, const std::string& message, bool kept)>;

// How long the service may still carry out an issue request once its key was made. Each request
// carries a one-time proof (an SMS code's validation, a fresh face check) the service takes only
// within minutes, and the client gives up after 30 s; an hour leaves room for any queue between.
inline constexpr int64_t kPendingKeyHorizonMillis = 60LL * 60 * 1000;

// Whether an issue (or renewal) answer's certificate ("content") is one the device takes as
// issued: certStatus 1; a renewal's answer may leave certStatus out. The direct answer, the
// settlement and the adoption of a pending key all ask this, so they cannot disagree.
bool accepted(const nlohmann::json& content, bool renewal);

// Whether the certificate the detail describes ("content") is for this key: RSA by the
// certificate's public key, the pairs by their key identifier.
bool certifies(MERQCertKind kind, const PendingKey& key, const nlohmann::json& content);

// The failure block of an issue request of `kind` for the run's voucher on `key`. A known failure
// goes to `failed` at once. An unknown one asks the service for the voucher's certificate first:
// one for this key that an issue answer would be accepted for goes to `issued` as the detail's
// reply (the issue reply's form: "content" with id, uuid and the rest); otherwise the key joins
// the voucher's pending keys, since the service may still carry the request out, and the
// failure goes to `failed`.
MERQFailureBlock settling(std::shared_ptr<MERQOperationRun> run, MERQCertKind kind, PendingKey key,
                          ReplyBlock issued, FailedBlock failed);

// The failure block for an issue request that never left the device: `failed` with kept false.
MERQFailureBlock neverSent(std::shared_ptr<MERQOperationRun> run, FailedBlock failed);

// The success block of an issue request on `key`: an answer whose certificate is for this key, in
// a state accepted(), goes to `issued`; one in another state to `refused(false)`. An accepted
// answer for another key says nothing of what the service did with the request: it is settled as
// an unknown outcome, `issued` when the service's certificate is for the key, else `refused(true)`
// with the key left pending.
ReplyBlock answered(std::shared_ptr<MERQOperationRun> run, MERQCertKind kind, PendingKey key, ReplyBlock issued,
                    std::function<void(bool kept)> refused);

// Before an issue request of `kind` for the run's voucher: below kPendingKeysKept pending keys
// `go` runs at once. At the bound the service is asked first: a pending key its certificate is for
// is recorded, and one made longer than kPendingKeyHorizonMillis ago that it does not hold is let
// go (its key file with it) as not issued. While the bound stays reached, nothing is sent and
// `failure` hears `refusal`.
void beforeIssue(const std::shared_ptr<MERQOperationRun>& run, MERQCertKind kind, const MERQErrorEntry& refusal,
                 std::function<void()> go, MERQFailureBlock failure);

// Records the issue reply's certificate on the key certID. The voucher's other pending keys
// stay: the service may still carry out the requests they were sent with. False when the record
// did not reach the disk: the caller then hears kIssuedNotKept, never a success. The key (its
// file, and its pending entry when it had one) is kept, and the record stays in the settings'
// memory, written with the next write that succeeds.
[[nodiscard]] bool recordIssued(const MERQOperationRun& run, MERQCertKind kind, const std::string& certID,
                                const nlohmann::json& reply);

// The failure of a lookup that found no record: kRecordsUnreadable while the settings file
// cannot be read (a record may be there), else kNoCertificate.
const MERQErrorEntry& noRecord(const OperationsEnvironment& env);

// The device's record of the voucher's certificate the detail describes (`content`). A pending
// key the certificate is for, in a state an issue answer is accepted for, is recorded first, as a
// settled issue would have been; else the record of the certificate's uuid, for RSA only with its
// key file.
std::optional<Certfile> heldRecord(const OperationsEnvironment& env, const std::string& voucherId, MERQCertKind kind,
                                   const nlohmann::json& content);

// The RSA issue of the key file `certID` (publicKey its DER public half) through `request`
// (the application's or the reset's endpoint, given the key as Base64, with the failure block of
// a request that never left). An accepted answer for the key (or an unknown outcome the service
// settles as issued) is recorded under certID and its reply reaches success; an answer refused
// by answered() goes to refused, `kept` when the key stays pending (its file must stay). A known
// failure removes the key file, an unknown one the service does not settle leaves it pending;
// either reaches failure.
// Makes the RSA key file certID under pin, never over an existing one (it may belong to a
// recorded certificate), and gives its DER public half; nullopt, with the file removed, when the
// key does not open with the pin or has no public half.
std::optional<Bytes> freshRsaKey(MERQSdkPort& sdk, const std::string& pin, const std::string& certID);

using RsaRequest = std::function<void(const std::string& publicKey, ReplyBlock success, MERQFailureBlock failure,
                                      MERQFailureBlock notSent)>;
void issueRsaKey(const std::shared_ptr<MERQOperationRun>& run, const std::string& certID, const Bytes& publicKey,
                 const RsaRequest& request, ReplyBlock success, std::function<void(bool kept)> refused,
                 MERQFailureBlock failure);

}  // namespace mvs::issue_internal
