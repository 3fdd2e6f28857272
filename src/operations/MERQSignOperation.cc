#include "operations/MERQSignOperation.h"

#include "core/MERQSignManager.h"
#include "service/MERQNetworkManager.h"

namespace mvs {

namespace {
MERQNetworkManager::RawBlock converted(MERQFailureBlock failure) {
  return [failure = std::move(failure)](const nlohmann::json& reply) {
    Error e = MERQErrorTable::failureFromReply(reply);
    if (failure) failure(e.code, e.message);
  };
}
}  // namespace

void MERQSignOperation::getProtocolHashWithId(int64_t protocolId, ReplyBlock success, MERQFailureBlock failure) {
  MERQNetworkManager::getSignHashWithVoucherId(MERQSignManager::shareInstance().voucherId(), protocolId,
                                               std::move(success), converted(std::move(failure)));
}

void MERQSignOperation::protocolSignWithProtocolId(int64_t protocolId, const std::string& signature, int64_t result,
                                                   const std::string& uuid, ReplyBlock success,
                                                   MERQFailureBlock failure) {
  MERQNetworkManager::protocolSignWithVoucherId(MERQSignManager::shareInstance().voucherId(), protocolId, signature,
                                                result, uuid, std::move(success), converted(std::move(failure)));
}

}  // namespace mvs
