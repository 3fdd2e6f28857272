// The life of a key sent to the service to be certified. Before its request can leave, the key is
// noted among the voucher's pending keys on disk, so a process that ends while the request is out
// leaves the key named for a later run to adopt; a note that cannot be written sends nothing. The
// note goes once the certificate's record is on disk and a certificate the service showed was
// seen to be for the key, or once the service has shown it will never certify it (a refusal, a
// certificate for the key in a state an issue answer is refused for, a request that never left).
//
// An issue or renewal request whose outcome is unknown (its answer never came, came unreadable,
// or named another key's certificate) may have been carried out all the same. Before the caller
// hears anything, the service is asked what the voucher now holds, so the device records the
// certificate exactly when the service issued it, and the caller hears what really happened. A
// slow service may still carry the request out after it was asked, as it may any earlier request
// of the voucher whose outcome stayed unknown: each such key stays pending until a lookup finds
// the service's certificate for it, or until, past kPendingKeyHorizonMillis, the service shows it
// holds another. No key the service may still certify is let go: with the bound reached and
// every outcome still open, no new request is sent. Every issue step of the flows (RSA
// application and reset, the SM2 pairs, their renewals) answers and fails through here.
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

// Whether an answer names the key of the certificate it describes at all: RSA by carrying the
// certificate, the pairs by their key identifier. The RSA issue answer need not carry it.
bool namesKey(MERQCertKind kind, const nlohmann::json& content);

// The failure block of an issue request of `kind` for the run's voucher on `key`. A known failure
// lets the key go and reaches `failed` at once. An unknown one asks the service for the voucher's
// certificate first: one for this key that an issue answer would be accepted for goes to `issued`
// as the detail's reply (the issue reply's form: "content" with id, uuid and the rest); otherwise
// the key stays pending, since the service may still carry the request out, and the failure goes
// to `failed`.
MERQFailureBlock settling(std::shared_ptr<MERQOperationRun> run, MERQCertKind kind, PendingKey key,
                          ReplyBlock issued, MERQFailureBlock failed);

// The failure block for an issue request on `key` that never left the device: the key is let go
// and `failed` hears the failure.
MERQFailureBlock neverSent(std::shared_ptr<MERQOperationRun> run, MERQCertKind kind, PendingKey key,
                           MERQFailureBlock failed);

// The success block of an issue request on `key`. Whose key the answer names is asked before its
// state: an answer naming another key's certificate, in whatever state, says nothing of what the
// service did with the request and is settled as an unknown outcome (`issued` when the service's
// certificate is for the key, else `refused` with the key left pending); so is one that names no
// key but a record the device holds on another key. Otherwise an answer in a state accepted()
// goes to `issued` (one that names no key leaves it pending until a certificate the service shows
// is seen to be for it), and one in another state lets the key go and reaches `refused`.
ReplyBlock answered(std::shared_ptr<MERQOperationRun> run, MERQCertKind kind, PendingKey key, ReplyBlock issued,
                    std::function<void()> refused);

// Before an issue request of `kind` for the run's voucher: below kPendingKeysKept pending keys
// `go` runs at once. At the bound the service is asked first: a pending key its certificate is for
// is recorded, and one made longer than kPendingKeyHorizonMillis ago that it does not hold is let
// go as not issued, its key file with it unless a record names the key. A key whose time stamp
// lies in the future is as old as the time since this device first saw it so. While the bound
// stays reached, nothing is sent and `failure` hears `refusal`, which says when to try again.
// Once the run's main loop has gone, nothing is made or sent and nothing is heard: no reply
// could be carried on, and a key made then would wait as pending for a request never sent.
void beforeIssue(const std::shared_ptr<MERQOperationRun>& run, MERQCertKind kind, const MERQErrorEntry& refusal,
                 std::function<void()> go, MERQFailureBlock failure);

// Records the issue reply's certificate on `key`. The voucher's other pending keys stay: the
// service may still carry out the requests they were sent with. The key's own note goes once the
// record is on disk, when the reply's certificate was seen to be for it. False when the record did
// not reach the disk: the caller then hears kIssuedNotKept, never a success. The key (its file,
// and its note) is kept, and the record stays in the settings' memory, written with the next write
// that succeeds.
[[nodiscard]] bool recordIssued(const MERQOperationRun& run, MERQCertKind kind, const PendingKey& key,
                                const nlohmann::json& reply);

// The failure of a lookup that found no record: kRecordsUnreadable while the settings file
// cannot be read (a record may be there), else kNoCertificate.
const MERQErrorEntry& noRecord(const OperationsEnvironment& env);

// The failure of an issue whose key could not be noted pending on disk: kRecordsUnreadable while
// the settings file cannot be read (it takes no write then), else kRecordsUnwritable.
const MERQErrorEntry& notNoted(const OperationsEnvironment& env);

// The device's record of the voucher's certificate the detail describes (`content`). A pending
// key the certificate is for, in a state an issue answer is accepted for, is recorded first, as a
// settled issue would have been; else the record of the certificate's uuid, for RSA only with its
// key file, and not when its key is still pending and the certificate names another key.
std::optional<Certfile> heldRecord(const OperationsEnvironment& env, const std::string& voucherId, MERQCertKind kind,
                                   const nlohmann::json& content);

// Notes a new key of `kind` pending for the run's voucher, on disk, before anything is made for
// it or sent: under `candidate` (a time stamp in milliseconds), moved on to the first identifier
// that no pending key, no record and (RSA) no key file on the device names, so no two programs
// ever make two keys under one. nullopt when the note did not reach the disk: nothing may be
// made or sent then, and the caller reports notNoted().
std::optional<PendingKey> noteNewKey(const MERQOperationRun& run, MERQCertKind kind, const std::string& candidate,
                                     bool renewal);

// The key is let go: its note, then (RSA) its key file.
void letGo(const MERQOperationRun& run, MERQCertKind kind, const std::string& certID);

// Makes the RSA key file certID under pin, never over an existing one (it may belong to a
// recorded certificate), and gives its DER public half; nullopt, with the file removed, when the
// key does not open with the pin or has no public half.
std::optional<Bytes> freshRsaKey(MERQSdkPort& sdk, const std::string& pin, const std::string& certID);

// Makes the file of the noted RSA key `key` under pin and notes its public half (Base64 of the
// DER) in `key` and on disk. On failure the key is let go and the failure to report is given:
// kCertCreateFailed when the key does not open with the pin or has no public half, notNoted()
// when its public half did not reach the disk.
std::optional<MERQErrorEntry> makeRsaKey(const MERQOperationRun& run, const std::string& pin, PendingKey& key);

// Sends an issue request with the blocks given: the answer, a failure, and the failure of a
// request that never left the device.
using IssueRequest = std::function<void(ReplyBlock success, MERQFailureBlock failure, MERQFailureBlock notSent)>;

// The issue of the noted key `key` for the run's voucher through `request`. An accepted answer
// for the key (or an unknown outcome the service settles as issued) is recorded and its reply
// reaches `success`; an answer refused by answered() goes to `refused`. A known failure lets the
// key go, an unknown one the service does not settle leaves it pending; either reaches `failure`.
void issueKey(const std::shared_ptr<MERQOperationRun>& run, MERQCertKind kind, const PendingKey& key,
              const IssueRequest& request, ReplyBlock success, std::function<void()> refused,
              MERQFailureBlock failure);

}  // namespace mvs::issue_internal
