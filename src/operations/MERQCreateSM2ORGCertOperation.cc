/*
 * Applies for, renews and looks up an organisation's SM2 certificate pair. Application and
 * enrolment hand over to shared sm2_internal routines, with organisation() telling them which kind
 * of certificate is meant, so a change to those steps belongs there and not here. Only the detail
 * lookup has logic of its own: it asks the service for the certificate, then joins the reply to
 * the record held on the device. Overloads that take no voucher or call use the shared manager's
 * current one.
 */
#include "operations/MERQCreateSM2ORGCertOperation.h"

#include <utility>

#include "core/MERQRecordMapper.h"
#include "operations/MERQOperationRun.h"
#include "operations/issue_settlement_internal.h"
#include "operations/sm2_enrolment_internal.h"

namespace mvs {

void MERQCreateSM2ORGCertOperation::applySM2OrgDoubleCertOperation(const std::string& voucherId,
                                                                   bool isProgressbar, TextBlock success,
                                                                   MERQFailureBlock failure,
                                                                   MERQFailureBlock notice) {
  sm2_internal::apply(sm2_internal::organisation(), "applySM2OrgDoubleCertOperation", voucherId, isProgressbar,
                      std::move(success), std::move(failure), std::move(notice));
}

// The call state is read from the shared manager when this runs. A flow that began under its own
// call should use the overload below, or the screen follows whatever call is current by then.
void MERQCreateSM2ORGCertOperation::pushToCodeVC(bool isNeedProtocol, unsigned long actionType, TextBlock success,
                                                 MERQFailureBlock failure, MERQFailureBlock notice) {
  pushToCodeVC(OperationsEnvironment::shared().manager().callState(), isNeedProtocol, actionType,
               std::move(success), std::move(failure), std::move(notice));
}

void MERQCreateSM2ORGCertOperation::pushToCodeVC(const MERQCallState& call, bool isNeedProtocol,
                                                 unsigned long actionType, TextBlock success, MERQFailureBlock failure,
                                                 MERQFailureBlock notice) {
  // organisation() is not passed here, unlike in application and enrolment, so the caller has to
  // choose an actionType that fits the organisation flow.
  sm2_internal::pushToCodeVC(call, isNeedProtocol, actionType, std::move(success), std::move(failure),
                             std::move(notice));
}

void MERQCreateSM2ORGCertOperation::createSM2OrgDoubleCertWithPutPin(const std::string& pin,
                                                                     const std::string& smsCodeValidUuid,
                                                                     ReplyBlock success, MERQFailureBlock failure) {
  createSM2OrgDoubleCertWithPutPin(OperationsEnvironment::shared().manager().voucherId(), pin, smsCodeValidUuid,
                                   std::move(success), std::move(failure));
}

void MERQCreateSM2ORGCertOperation::createSM2OrgDoubleCertWithPutPin(const std::string& voucherId,
                                                                     const std::string& pin,
                                                                     const std::string& smsCodeValidUuid,
                                                                     ReplyBlock success, MERQFailureBlock failure) {
  // The false selects a new pair; the recovery method below makes the same call with true, so both
  // share one enrolment path.
  sm2_internal::enrol(sm2_internal::organisation(), false, voucherId, pin, smsCodeValidUuid, std::move(success),
                      std::move(failure));
}

void MERQCreateSM2ORGCertOperation::SM2OrgDoubleCertKeyRecovryWithVoucherId(const std::string& voucherId,
                                                                            const std::string& pin,
                                                                            const std::string& smsCodeValidUuid,
                                                                            ReplyBlock success,
                                                                            MERQFailureBlock failure) {
  sm2_internal::enrol(sm2_internal::organisation(), true, voucherId, pin, smsCodeValidUuid, std::move(success),
                      std::move(failure));
}

// Succeeds only when the service's reply also matches a record on the device. For example, a valid
// reply for a pair this device has no record of ends in the noRecord failure, not in a partly
// filled Certfile.
void MERQCreateSM2ORGCertOperation::getSM2OrgCertDetailSuccess(std::function<void(const Certfile&)> success,
                                                               MERQFailureBlock failure,
                                                               const OperationsEnvironment& env) {
  auto run = MERQOperationRun::start("getSM2OrgCertDetailSuccess", false, env);
  MERQOperationRun::Outcome<const Certfile&> out("getSM2OrgCertDetailSuccess", std::move(success),
                                                 std::move(failure));
  // The failure block goes into the check itself, so the bare return is enough and no request is
  // sent without a voucher.
  if (!run->requireVoucher(out.failureBlock(), MERQErrorTable::kVoucherIdEmpty)) return;
  run->requestCertDetail(
      MERQCertKind::SM2Org, 2,
      [run, out](const nlohmann::json& reply) {
        const nlohmann::json& content = MERQRecordMapper::contentOf(reply);
        Certfile cert = Certfile::fromJSON(content);
        // The lookup uses the voucher of this run, not the manager's current one, which may have
        // changed while the request was under way.
        auto local = issue_internal::heldRecord(run->env(), run->state().voucherId, MERQCertKind::SM2Org, content);
        if (!local) return out.fail(issue_internal::noRecord(run->env()));
        // The identifier comes from the device's record and replaces anything parsed from the
        // reply; it must be set before the certificate is handed on.
        cert.certID = local->certID;
        // Success gets a reference to a local object, so a receiver that needs the certificate
        // later must copy it.
        out.succeed(cert);
      },
      [run, out] { out.fail(issue_internal::noRecord(run->env())); }, out.failureBlock());
}

}  // namespace mvs
