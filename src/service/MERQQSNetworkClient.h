// The brokerage signing service's transport: its own base URLs and unsigned envelope, the
// main transport's headers and outcome mapping, and no alerts. One client serves one request,
// in the flow that made it (as MERQNetworkClient's).
//
// Envelope: {"timestamp", ["clientId"], "clientType": "1", "tranSeq": "", "isEnc": false,
// ["data"], "signInfo": ""}.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/MERQNetworkClient.h"
#include "service/MERQQSSettings.h"

namespace mvs {

class MERQQSNetworkClient : public std::enable_shared_from_this<MERQQSNetworkClient> {
 public:
  using Params = MERQNetworkClient::Params;
  using SuccessCallback = MERQNetworkClient::SuccessCallback;
  using FailureCallback = MERQNetworkClient::FailureCallback;

  static std::shared_ptr<MERQQSNetworkClient> create(const ServiceEnvironment& env = ServiceEnvironment::shared(),
                                                     const MERQQSSettings& settings = MERQQSSettings::shared());

  // The site setting when set, else the brokerage production or test base URL.
  static std::string baseURL(const ServiceEnvironment& env = ServiceEnvironment::shared());
  static platform::HttpRequest requestForURL(const std::string& path,
                                             const ServiceEnvironment& env = ServiceEnvironment::shared());
  // The same with the device identifier `medium` read already.
  static platform::HttpRequest requestForURL(const std::string& path, const std::string& medium,
                                             const ServiceEnvironment& env = ServiceEnvironment::shared());
  // The photo arguments are not used.
  static Params handleParameters(const std::optional<Params>& params, const std::optional<std::string>& attachment,
                                 const std::optional<std::string>& facePhoto,
                                 const ServiceEnvironment& env = ServiceEnvironment::shared(),
                                 const MERQQSSettings& settings = MERQQSSettings::shared());

  void sessionPOST(const std::string& path, const std::optional<Params>& params, SuccessCallback success,
                   FailureCallback failure);
  void sessionPOST(const std::string& path, const std::optional<std::string>& attachment,
                   const std::optional<Params>& params, SuccessCallback success, FailureCallback failure);
  void sessionPOST(const std::string& path, const std::optional<std::string>& photo,
                   const std::optional<std::string>& facePlusPhoto, const std::optional<Params>& params,
                   SuccessCallback success, FailureCallback failure);
  // The main transport's multipart upload with this envelope; an unreadable file fails with
  // 10000 and nothing is sent.
  void sessionUpload(const std::string& path, const std::optional<Params>& params,
                     const std::optional<std::string>& attachment, const std::string& fileUrl,
                     SuccessCallback success, FailureCallback failure);
  static std::optional<Bytes> uploadDataParse(const Params& envelope, const std::string& fileUrl) {
    return MERQNetworkClient::uploadDataParse(envelope, fileUrl);
  }

  // The main transport's mapping; the alert title it names is dropped.
  static MERQNetworkClient::Outcome requestResultHandler(const platform::HttpResult& result);

  // Turns a success reply into what the success callback receives, where the reply is read, off
  // the main loop: for a reply that carries more to decode. Unset: the reply as it stands.
  using ReplyReader = std::function<nlohmann::json(nlohmann::json reply)>;
  void setReplyReader(ReplyReader reader) { replyReader_ = std::move(reader); }

  const std::optional<platform::HttpRequest>& requestM() const { return requestM_; }

 private:
  MERQQSNetworkClient(const ServiceEnvironment& env, const MERQQSSettings& settings);
  // False (and the failure delivered) when requests may not go out now; false alone once the
  // main loop has gone.
  bool checkSite(const std::string& path, const FailureCallback& failure);
  // The device identifier, or nullopt (and the failure delivered) when the keychain cannot
  // give it now.
  std::optional<std::string> checkDevice(const std::string& path, const FailureCallback& failure);
  void failLocally(long code, std::string_view message, FailureCallback failure);
  void send(platform::HttpRequest request, SuccessCallback success, FailureCallback failure);

  ServiceEnvironment env_;
  MERQQSSettings settings_;
  std::shared_ptr<platform::KeychainFlow> flow_;  // the flow that made the request
  std::optional<platform::HttpRequest> requestM_;
  ReplyReader replyReader_;
};

}  // namespace mvs
