/*
 * Signs hashes supplied by the host with the user's RSA key and has the service wrap the
 * signatures into PKCS#7. Both flows take the same path: the entry checks and HUD, the certificate
 * check, the signature on the device, the request, then one outcome. Each step starts in the
 * callback of the one before, and the blocks capture the run, which keeps its call state alive
 * until the reply. The list flow is all or nothing: a hash that cannot be signed ends it before
 * anything is sent.
 */
#include "operations/MERQOriginSignOperation.h"

#include <utility>

#include "core/MERQCommonFunction.h"
#include "core/MERQRecordMapper.h"
#include "core/secret_text_internal.h"
#include "operations/MERQOperationRun.h"
#include "operations/MERQSignOperation.h"
#include "service/MERQNetworkManager.h"

namespace mvs {

// Copies the manager's call state at once; changes made to the manager after this line do not
// reach the run.
void MERQOriginSignOperation::signOperationWithPin(const std::string& pin, bool isProgressbar,
                                                   std::function<void(const std::string& pkcs7)> success,
                                                   MERQFailureBlock failure, const OperationsEnvironment& env) {
  signOperationWithPin(env.manager().callState(), pin, isProgressbar, std::move(success), std::move(failure), env);
}

void MERQOriginSignOperation::signOperationWithPin(const MERQCallState& call, const std::string& pin,
                                                   bool isProgressbar,
                                                   std::function<void(const std::string& pkcs7)> success,
                                                   MERQFailureBlock failure, const OperationsEnvironment& env) {
  auto run = MERQOperationRun::start("signOperationWithPin", call, isProgressbar, env);
  // Takes over both blocks, so from here on each end has to go through out, which lets the first
  // one pass and drops a second.
  MERQOperationRun::Outcome<const std::string&> out("signOperationWithPin", std::move(success), std::move(failure));
  // enter has already reported the missing voucher or hash when it returns false, so a bare return
  // is enough; reporting again would be a second end.
  if (!run->enter(out.failureBlock(), !run->state().originHash.empty(), MERQErrorTable::kOriginHashEmpty)) return;
  // The blocks below are copied and freed on the way: they hold the PIN only in a wiping holder.
  const core_internal::SharedSecret secret = core_internal::makeSharedSecret(pin);
  run->checkCertificate(
      MERQCertKind::RSA,
      [run, secret, out](const MERQCertCheck& cert) {
        // A reference into the run's own state, valid because this block holds the run.
        const std::string& hash = run->state().originHash;
        auto signature =
            MERQSignOperation::signSignalOperationWithPin(*secret, cert.local, hash, run->env());
        // failWithoutSignature hides the HUD, reports and writes the log record, so nothing more
        // may be delivered after it.
        if (!signature) {
          run->failWithoutSignature(out.failureBlock(), MERQErrorTable::kLogTypeSign);
          return;
        }
        MERQNetworkManager::getPkcs7dataWithCertuuid(
            cert.local.uuid, *signature, hash,
            [run, out](const std::string& pkcs7) {
              // An empty text would reach the host as a signature that is not there.
              if (pkcs7.empty()) {
                out.fail(MERQErrorTable::kReplyContentUnreadable);
              } else {
                out.succeed(pkcs7);
              }
              // The HUD goes after the outcome here, so the host's block runs with it still up;
              // the list flow below hides it first.
              run->hideHud();
            },
            [run, out](long code, const std::string& message) {
              out.fail(code, message);
              run->hideHud();
            });
      },
      out.failureBlock());
}

void MERQOriginSignOperation::SignMutipleOperationWithPin(const std::string& pin, bool isProgressbar,
                                                          std::function<void(const ResultList&)> success,
                                                          MERQFailureBlock failure, const OperationsEnvironment& env) {
  SignMutipleOperationWithPin(env.manager().callState(), pin, isProgressbar, std::move(success), std::move(failure),
                              env);
}

void MERQOriginSignOperation::SignMutipleOperationWithPin(const MERQCallState& call, const std::string& pin,
                                                          bool isProgressbar,
                                                          std::function<void(const ResultList&)> success,
                                                          MERQFailureBlock failure, const OperationsEnvironment& env) {
  auto run = MERQOperationRun::start("SignMutipleOperationWithPin", call, isProgressbar, env);
  MERQOperationRun::Outcome<const ResultList&> out("SignMutipleOperationWithPin", std::move(success),
                                                   std::move(failure));
  // An empty list ends the flow here, so the loop below has at least one hash.
  if (!run->enter(out.failureBlock(), !run->state().originHashs.empty(), MERQErrorTable::kHashListEmpty)) return;
  const core_internal::SharedSecret secret = core_internal::makeSharedSecret(pin);
  run->checkCertificate(
      MERQCertKind::RSA,
      [run, secret, out](const MERQCertCheck& cert) {
        const std::vector<std::string>& hashes = run->state().originHashs;
        // The ordered type keeps the keys as inserted: signNo, signature, summary. A plain json
        // object would sort them by name.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        bool whole = true;
        // Stops at the first hash without a signature. With three hashes and a failure at i = 1,
        // whole turns false, i = 2 is never tried and the entry made for i = 0 is thrown away.
        for (size_t i = 0; i < hashes.size() && whole; ++i) {
          auto signature =
              MERQSignOperation::signSignalOperationWithPin(*secret, cert.local, hashes[i], run->env());
          whole = signature.has_value();
          // signNo is the zero-based position as text: the hashes "aa" and "bb" give "0" and "1".
          // The braces of key and value pairs make one object per hash.
          if (whole) list.push_back({{"signNo", std::to_string(i)}, {"signature", *signature}, {"summary", hashes[i]}});
        }
        // Every hash that decodes is ASCII, so the text can always be written once all are signed.
        std::optional<std::string> text = whole ? MERQCommonFunction::objectToJSONString(list) : std::nullopt;
        // Covers both a failed signature and a list that could not be written as text; the caller
        // sees the same failure for either.
        if (!text) {
          run->failWithoutSignature(out.failureBlock(), MERQErrorTable::kLogTypeMulHashSign);
          return;
        }
        MERQNetworkManager::packagePkcs7datasWithCertuuid(
            cert.local.uuid, *text,
            [run, out](const nlohmann::json& reply) {
              ResultList results;
              results.reserve(reply.size());
              for (const nlohmann::json& e : reply) {
                // A key missing from an entry becomes an empty string, so each result has both
                // keys. Results follow the reply's order; match them to hashes by signNo and not
                // by position.
                const nlohmann::json* signNo = MERQRecordMapper::find(e, "signNo");
                const nlohmann::json* p7 = MERQRecordMapper::find(e, "p7");
                results.push_back({{"signNo", signNo ? MERQRecordMapper::textOf(*signNo) : std::string()},
                                   {"p7", p7 ? MERQRecordMapper::textOf(*p7) : std::string()}});
              }
              run->hideHud();
              out.succeed(results);
            },
            [run, out](long code, const std::string& message) {
              run->hideHud();
              out.fail(code, message);
            });
      },
      out.failureBlock());
}

}  // namespace mvs
