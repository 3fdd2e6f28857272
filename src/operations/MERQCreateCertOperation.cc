#include "operations/MERQCreateCertOperation.h"

#include <utility>

#include "core/MERQRecordMapper.h"
#include "operations/MERQOperationRun.h"

namespace mvs {

void MERQCreateCertOperation::getCertDetailWithCertType(long certType, std::function<void(const Certfile&)> success,
                                                        MERQFailureBlock failure, const OperationsEnvironment& env) {
  auto run = MERQOperationRun::start("getCertDetailWithCertType", false, env);
  MERQOperationRun::Outcome<const Certfile&> out("getCertDetailWithCertType", std::move(success), std::move(failure));
  if (!run->requireVoucher(out.failureBlock(), MERQErrorTable::kVoucherIdEmpty)) return;
  const MERQCertKind kind = certType == 2 ? MERQCertKind::SM2 : MERQCertKind::RSA;
  run->requestCertDetail(
      kind, certType,
      [run, kind, out](const nlohmann::json& reply) {
        const nlohmann::json* content = MERQRecordMapper::find(reply, "content");
        Certfile cert = Certfile::fromJSON(content ? *content : nlohmann::json());
        auto local = run->records().loadCertfile(kind, cert.uuid);
        if (!local || (kind == MERQCertKind::RSA && !run->env().keyStore().isCheckFileExistWithCertID(local->certID))) {
          out.fail(MERQErrorTable::kNoCertificate);
          return;
        }
        cert.certID = local->certID;
        out.succeed(cert);
      },
      [out] { out.fail(MERQErrorTable::kNoCertificate); }, out.failureBlock());
}

}  // namespace mvs
