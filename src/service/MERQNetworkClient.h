// The main service's transport: the signed request envelope, the identification headers, the
// multipart video upload, and the mapping of every outcome to exactly one callback on the main
// loop. One client serves one request; the request's completion keeps it alive until the
// outcome has been delivered. A request belongs to the flow that made it (see
// platform::KeychainFlow): its device identifier is read in that flow, and its outcome is
// delivered in it, so the requests a flow makes from its callbacks stay in it too.
//
// Envelope: {"timestamp", "app_id", ["data"], "attachment", "bussNo", "signInfo"}, all texts.
// signInfo = lower-case hex SHA-256 of
//   "app_id=" A "&bussNo=" B ["&data=" D] "&timestamp=" T "&app_secret=" S
// with the "&data=" piece present exactly when "data" is. The attachment is not covered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/MERQErrorTable.h"
#include "platform/http_transport.h"
#include "platform/keychain_flow.h"
#include "platform/types.h"
#include "service/ServiceEnvironment.h"

namespace mvs {

class MERQNetworkClient : public std::enable_shared_from_this<MERQNetworkClient> {
 public:
  // Parameters and envelopes keep their members in the order they were set.
  using Params = nlohmann::ordered_json;
  using SuccessCallback = std::function<void(const nlohmann::json& reply)>;
  // Receives a failure dictionary: {"code": number, "message": text} for a network or local
  // failure, or the service's reply object itself.
  using FailureCallback = std::function<void(const nlohmann::json& failure)>;

  static constexpr std::string_view kBoundary = "sf5$sd#djkslajs";
  // The local refusal when no acceptable service address is configured.
  static constexpr long kInvalidSiteCode = MERQErrorTable::kSiteRefused.code;
  static constexpr std::string_view kInvalidSiteMessage = MERQErrorTable::kSiteRefused.message;

  static std::shared_ptr<MERQNetworkClient> create(const ServiceEnvironment& env = ServiceEnvironment::shared());

  // The site setting when set, else the production or the test base URL.
  static std::string baseURL(const ServiceEnvironment& env = ServiceEnvironment::shared());
  // A JSON POST to the base URL followed directly by the path, with the five headers, 30 s.
  static platform::HttpRequest requestForURL(const std::string& path,
                                             const ServiceEnvironment& env = ServiceEnvironment::shared());
  // The same with the device identifier `medium` read already.
  static platform::HttpRequest requestForURL(const std::string& path, const std::string& medium,
                                             const ServiceEnvironment& env = ServiceEnvironment::shared());
  // The device identifier a request carries as "medium" (empty when none could be kept), or
  // nullopt with the failure in `unreadable` when the keychain cannot give it now: nothing may
  // then be sent.
  static std::optional<std::string> medium(const ServiceEnvironment& env, Error* unreadable);
  // The signed envelope; "data" only when params are given.
  static Params handleParameters(const std::optional<Params>& params, const std::optional<std::string>& attachment,
                                 const std::optional<std::string>& facePhoto,
                                 const ServiceEnvironment& env = ServiceEnvironment::shared());
  // The text whose digest is the signature.
  static std::string signingText(const std::string& appId, const std::string& bussNo,
                                 const std::optional<std::string>& data, const std::string& timestamp,
                                 const std::string& secret);

  void sessionPOST(const std::string& path, const std::optional<Params>& params, SuccessCallback success,
                   FailureCallback failure);
  void sessionPOST(const std::string& path, const std::optional<std::string>& attachment,
                   const std::optional<Params>& params, SuccessCallback success, FailureCallback failure);
  void sessionPOST(const std::string& path, const std::optional<std::string>& photo,
                   const std::optional<std::string>& facePlusPhoto, const std::optional<Params>& params,
                   SuccessCallback success, FailureCallback failure);
  // A multipart upload of the envelope's members and the file (a path, or a file:// URL). A
  // file that cannot be read fails locally with 10000; nothing is sent.
  void sessionUpload(const std::string& path, const std::optional<Params>& params,
                     const std::optional<std::string>& attachment, const std::string& fileUrl,
                     SuccessCallback success, FailureCallback failure);

  // The multipart body; nullopt when the file cannot be read.
  static std::optional<Bytes> uploadDataParse(const Params& envelope, const std::string& fileUrl);

  // What one transport outcome delivers; made off the main loop where the transport allows.
  struct Outcome {
    bool success = false;
    nlohmann::json reply;  // the reply object, or the failure dictionary
    std::optional<std::string> alertTitle;
    // False when the request never left the device (no network, a host that could not be
    // reached, a failed secure handshake): the service cannot have acted on it.
    bool mayHaveReached = true;
  };
  static Outcome requestResultHandler(const platform::HttpResult& result);

  // When set before the request starts, a failure whose request never left the device (nothing
  // sent, or no connection made) goes here in place of the failure callback, in the same form.
  void whenNotSent(FailureCallback notSent) { notSent_ = std::move(notSent); }

  // The network-failure alert, one "确定" button.
  void creatAlertWithTitle(const std::string& title, const std::string& message);

  // The request as sent, once one was.
  const std::optional<platform::HttpRequest>& requestM() const { return requestM_; }

 private:
  explicit MERQNetworkClient(const ServiceEnvironment& env);
  // False (and the failure delivered) when requests may not go out now; false alone once the
  // main loop has gone.
  bool checkSite(const std::string& path, const FailureCallback& failure);
  // The device identifier, or nullopt (and the failure delivered) when the keychain cannot
  // give it now.
  std::optional<std::string> checkDevice(const std::string& path, const FailureCallback& failure);
  void failLocally(const std::string& path, long code, std::string_view message, FailureCallback failure);
  void send(const std::string& path, platform::HttpRequest request, SuccessCallback success,
            FailureCallback failure);
  void deliver(const std::string& path, const platform::HttpResult& result, const Outcome& outcome,
               const SuccessCallback& success, const FailureCallback& failure);

  ServiceEnvironment env_;
  std::shared_ptr<platform::KeychainFlow> flow_;  // the flow that made the request
  std::optional<platform::HttpRequest> requestM_;
  FailureCallback notSent_;
};

}  // namespace mvs
