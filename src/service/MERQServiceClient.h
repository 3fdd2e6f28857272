// The core's view of the main service, over the endpoint methods. The host plugs one in with
// MERQSignManager::setService.
#pragma once

#include "core/MERQServicePort.h"

namespace mvs {

// The adapter has no data members, so one instance can serve overlapping calls. The overrides have
// to keep the port's signatures; override makes the compiler refuse one that drifts.
class MERQServiceClient : public MERQServicePort {
 public:
  void getSignHashDatas(const std::vector<std::string>& hashes, const std::string& signNo,
                        std::function<void(const std::vector<MERQOriginHashModel>&)> success,
                        MERQFailureBlock failure) override;
  // Failure arrives here through a ReplyBlock, the same type as success, whereas getSignHashDatas
  // and getOrgVoucherId report it through a MERQFailureBlock.
  void prepareBizNo(const std::string& bizNo, const std::optional<std::string>& phoneNo, ReplyBlock success,
                    ReplyBlock failure) override;
  void getVoucherId(const std::string& phoneNo, ReplyBlock success, ReplyBlock failure) override;
  void appendPhoneNo(const std::string& phoneNo, const std::string& voucherId, ReplyBlock success,
                     ReplyBlock failure) override;
  void getOrgVoucherId(const std::string& bizNo, const std::string& phoneNo,
                       std::function<void(const std::string& voucherId)> success, MERQFailureBlock failure) override;
  void pushErroLog(const std::string& voucherId, const std::string& typeCode, const std::string& msg) override;
};

}  // namespace mvs
