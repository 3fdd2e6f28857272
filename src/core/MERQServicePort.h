// The main service's endpoints that the core calls itself. The server API clients implement
// this port; replies and callbacks arrive on the main loop. A raw reply is the service's JSON
// object ("code", "message", "content") or a transport failure in the same form.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/MERQErrorTable.h"
#include "core/MERQOriginHashModel.h"

namespace mvs {

class MERQServicePort {
 public:
  using ReplyBlock = std::function<void(const nlohmann::json& reply)>;

  virtual ~MERQServicePort() = default;

  // "/api/v1/asn1/getSignHashDatas": success receives the reply's "content" as records; the
  // failure is already converted.
  virtual void getSignHashDatas(const std::vector<std::string>& hashes, const std::string& signNo,
                                std::function<void(const std::vector<MERQOriginHashModel>&)> success,
                                MERQFailureBlock failure) = 0;
  // "/api/v1/cert/prepareWithBizNo"; "phoneNo" is sent only when given. Raw replies.
  virtual void prepareBizNo(const std::string& bizNo, const std::optional<std::string>& phoneNo, ReplyBlock success,
                            ReplyBlock failure) = 0;
  // "/api/v1/cert/getVoucherId". Raw replies.
  virtual void getVoucherId(const std::string& phoneNo, ReplyBlock success, ReplyBlock failure) = 0;
  // "/api/v1/cert/appendPhoneNo". Raw replies.
  virtual void appendPhoneNo(const std::string& phoneNo, const std::string& voucherId, ReplyBlock success,
                             ReplyBlock failure) = 0;
  // "/api/v1/certOrg/getVoucherId": success receives the voucher identifier; failure converted.
  virtual void getOrgVoucherId(const std::string& bizNo, const std::string& phoneNo,
                               std::function<void(const std::string& voucherId)> success, MERQFailureBlock failure) = 0;
  // One error-log record for the run of that voucher identifier; nothing is reported back.
  virtual void pushErroLog(const std::string& voucherId, const std::string& typeCode, const std::string& msg) = 0;
};

}  // namespace mvs
