// RSA certificate application and the certificate information the facade's lookups use.
#pragma once

#include <functional>

#include "core/Certfile.h"
#include "core/MERQErrorTable.h"
#include "operations/OperationsEnvironment.h"

namespace mvs {

class MERQCreateCertOperation {
 public:
  MERQCreateCertOperation() = delete;

  // The user's certificate as the service describes it, with the device record's certID put
  // in: certType 2 needs the SM2 record, any other type the RSA record and its key file.
  // 10002 "凭证ID 不能为空", 40001 "暂无可用证书", or the converted failure. No HUD.
  static void getCertDetailWithCertType(long certType, std::function<void(const Certfile&)> success,
                                        MERQFailureBlock failure,
                                        const OperationsEnvironment& env = OperationsEnvironment::shared());
};

}  // namespace mvs
