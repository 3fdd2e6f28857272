// What the endpoint methods share: sending on a new client, reading "content", and the
// failure conversions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/MERQErrorTable.h"
#include "core/MERQRecordMapper.h"
#include "service/MERQNetworkClient.h"
#include "service/MERQNetworkManager.h"

namespace mvs::service_internal {

using Params = MERQNetworkClient::Params;
using RawBlock = MERQNetworkManager::RawBlock;

inline MERQSignManager& settings() {
  MERQSignManager* m = ServiceEnvironment::shared().signManager;
  return m ? *m : MERQSignManager::shareInstance();
}

inline void post(const std::string& path, Params params, MERQNetworkClient::SuccessCallback success,
                 MERQNetworkClient::FailureCallback failure, const std::optional<std::string>& photo = std::nullopt,
                 const std::optional<std::string>& facePlusPhoto = std::nullopt) {
  MERQNetworkClient::create()->sessionPOST(path, photo, facePlusPhoto, std::move(params), std::move(success),
                                           std::move(failure));
}

// An issue request: a failure whose request never left the device goes to `notSent` (converted)
// when one is given, so the caller knows the service cannot have carried it out.
inline void postIssue(const std::string& path, Params params, MERQNetworkClient::SuccessCallback success,
                      MERQNetworkClient::FailureCallback failure, MERQFailureBlock notSent);

// The reply's "content", or null.
inline const nlohmann::json& content(const nlohmann::json& reply) { return MERQRecordMapper::contentOf(reply); }

// The text under key in the reply's "content"; empty when missing.
inline std::string contentText(const nlohmann::json& reply, std::string_view key) {
  std::string out;
  MERQRecordMapper::readText(content(reply), key, out);
  return out;
}

inline MERQNetworkClient::FailureCallback converted(MERQFailureBlock failure,
                                                    std::string_view fallback = MERQErrorTable::kDefaultFailureMessage) {
  if (!failure) return nullptr;
  return [failure = std::move(failure), fallback = std::string(fallback)](const nlohmann::json& reply) {
    const Error e = MERQErrorTable::failureFromReply(reply, fallback);
    failure(e.code, e.message);
  };
}

// The issue endpoints: a time-out becomes 1002 and leaves one record in the service's error
// log, also when the caller gave no failure block.
inline MERQNetworkClient::FailureCallback issuance(MERQFailureBlock failure, std::string voucherId) {
  return [failure = std::move(failure), voucherId = std::move(voucherId)](const nlohmann::json& reply) {
    const auto f = MERQErrorTable::failureFromIssuanceReply(reply);
    if (f.timedOut) MERQNetworkManager::pushErroLog(voucherId, std::string(MERQErrorTable::kLogTypeCert), f.logText);
    if (failure) failure(f.error.code, f.error.message);
  };
}

inline MERQNetworkClient::SuccessCallback done(std::function<void()> success) {
  if (!success) return nullptr;
  return [success = std::move(success)](const nlohmann::json&) { success(); };
}

// Success with the text under key in "content".
inline MERQNetworkClient::SuccessCallback contentValue(std::function<void(const std::string&)> success,
                                                       std::string key) {
  if (!success) return nullptr;
  return [success = std::move(success), key = std::move(key)](const nlohmann::json& reply) {
    success(contentText(reply, key));
  };
}

template <class Record>
MERQNetworkClient::SuccessCallback record(std::function<void(const Record&)> success) {
  if (!success) return nullptr;
  return [success = std::move(success)](const nlohmann::json& reply) { success(Record::fromJSON(content(reply))); };
}

inline void postIssue(const std::string& path, Params params, MERQNetworkClient::SuccessCallback success,
                      MERQNetworkClient::FailureCallback failure, MERQFailureBlock notSent) {
  auto client = MERQNetworkClient::create();
  if (notSent) client->whenNotSent(converted(std::move(notSent)));
  client->sessionPOST(path, std::nullopt, std::nullopt, std::move(params), std::move(success), std::move(failure));
}

// The certificate detail's routing of any outcome by the integer value of its code.
void routeCertDetail(const std::string& path, Params params, RawBlock success, RawBlock noNeedProtocol,
                     RawBlock needProtocol, RawBlock failure);

}  // namespace mvs::service_internal
