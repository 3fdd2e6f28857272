/*
 * Implements the core's service port by passing its calls on to the static endpoint methods. No
 * state is kept and no reply is examined here: callbacks are moved through, so what they receive
 * and when is decided by the endpoint method. A change to a request or to the reading of its reply
 * therefore belongs in the network managers.
 */
#include "service/MERQServiceClient.h"

#include <utility>

#include "service/MERQNetworkManager.h"
#include "service/MERQOrgNetworkManager.h"

namespace mvs {

void MERQServiceClient::getSignHashDatas(const std::vector<std::string>& hashes, const std::string& signNo,
                                         std::function<void(const std::vector<MERQOriginHashModel>&)> success,
                                         MERQFailureBlock failure) {
  MERQNetworkManager::getSignHashDatas(hashes, signNo, std::move(success), std::move(failure));
}

void MERQServiceClient::prepareBizNo(const std::string& bizNo, const std::optional<std::string>& phoneNo,
                                     ReplyBlock success, ReplyBlock failure) {
  MERQNetworkManager::prepareBizNo(bizNo, phoneNo, std::move(success), std::move(failure));
}

void MERQServiceClient::getVoucherId(const std::string& phoneNo, ReplyBlock success, ReplyBlock failure) {
  MERQNetworkManager::getVoucherId(phoneNo, std::move(success), std::move(failure));
}

void MERQServiceClient::appendPhoneNo(const std::string& phoneNo, const std::string& voucherId, ReplyBlock success,
                                      ReplyBlock failure) {
  MERQNetworkManager::appendPhoneNo(phoneNo, voucherId, std::move(success), std::move(failure));
}

// Goes to MERQOrgNetworkManager, while the other calls here go to MERQNetworkManager.
void MERQServiceClient::getOrgVoucherId(const std::string& bizNo, const std::string& phoneNo,
                                        std::function<void(const std::string& voucherId)> success,
                                        MERQFailureBlock failure) {
  MERQOrgNetworkManager::getOrgVoucherId(bizNo, phoneNo, std::move(success), std::move(failure));
}

// Takes no callbacks, so the caller does not learn whether the record arrived.
void MERQServiceClient::pushErroLog(const std::string& voucherId, const std::string& typeCode,
                                    const std::string& msg) {
  MERQNetworkManager::pushErroLog(voucherId, typeCode, msg);
}

}  // namespace mvs
