/*
 * Sends one request to the brokerage service and delivers its outcome on the main loop. A call
 * checks the address and the device identifier, builds the envelope from the copied settings, and
 * gives the transport the request with a reader for the reply. A failed check posts a failure in
 * the shape of a reply instead, as long as the main loop is alive. A reply reader has to be set
 * before the request is made, because sending copies it.
 */
#include "service/MERQQSNetworkClient.h"

#include <utility>

#include "core/MERQCommonFunction.h"
#include "core/MERQErrorTable.h"
#include "platform/base64.h"
#include "platform/log.h"

namespace mvs {

namespace {
constexpr const char* kBrokerageClientLogTag = "brokerage";
}  // namespace

// Environment and settings are held by value, so an identity set later in the shared settings does
// not reach this client. The keychain flow is taken here; the device read and the callbacks enter
// it again later through a Scope.
MERQQSNetworkClient::MERQQSNetworkClient(const ServiceEnvironment& env, const MERQQSSettings& settings)
    : env_(env.resolved()), settings_(settings), flow_(platform::KeychainFlow::currentOrNew()) {}

// The private constructor is out of reach for std::make_shared, hence the new. The object needs a
// shared_ptr owner from the start: send and failLocally call shared_from_this, which throws on an
// unowned object.
std::shared_ptr<MERQQSNetworkClient> MERQQSNetworkClient::create(const ServiceEnvironment& env,
                                                                 const MERQQSSettings& settings) {
  return std::shared_ptr<MERQQSNetworkClient>(new MERQQSNetworkClient(env, settings));
}

std::string MERQQSNetworkClient::baseURL(const ServiceEnvironment& envIn) {
  const ServiceEnvironment env = envIn.resolved();
  const MERQSignManager& m = *env.signManager;
  if (!m.site().empty()) return m.site();
  return m.isPublicSite() ? env.brokerageProductionBaseURL : env.brokerageTestBaseURL;
}

platform::HttpRequest MERQQSNetworkClient::requestForURL(const std::string& path, const ServiceEnvironment& env) {
  return requestForURL(path, MERQNetworkClient::medium(env, nullptr).value_or(std::string()), env);
}

// Takes the main transport's request for its headers, then replaces the address. The path is
// joined to the base as it stands, so it brings its own leading slash, as "/getPdfHashById" does.
platform::HttpRequest MERQQSNetworkClient::requestForURL(const std::string& path, const std::string& medium,
                                                         const ServiceEnvironment& env) {
  platform::HttpRequest r = MERQNetworkClient::requestForURL(path, medium, env);
  r.url = baseURL(env) + path;
  return r;
}

MERQQSNetworkClient::Params MERQQSNetworkClient::handleParameters(const std::optional<Params>& params,
                                                                  const std::optional<std::string>&,
                                                                  const std::optional<std::string>&,
                                                                  const ServiceEnvironment& envIn,
                                                                  const MERQQSSettings& settings) {
  const ServiceEnvironment env = envIn.resolved();
  Params envelope = Params::object();
  envelope["timestamp"] = std::to_string(env.clock->nowMillis());
  if (settings.clientId) envelope["clientId"] = *settings.clientId;
  envelope["clientType"] = "1";
  envelope["tranSeq"] = "";
  envelope["isEnc"] = false;
  // Without parameters the member is left out; parameters that cannot be turned into JSON text
  // give an empty one. For example, the JSON text {} travels as "e30=".
  if (params) {
    auto json = MERQCommonFunction::objectToJSONString(*params);
    envelope["data"] = json ? platform::base64Encode(*json) : std::string();
  }
  envelope["signInfo"] = "";
  return envelope;
}

void MERQQSNetworkClient::sessionPOST(const std::string& path, const std::optional<Params>& params,
                                      SuccessCallback success, FailureCallback failure) {
  sessionPOST(path, std::string(), params, std::move(success), std::move(failure));
}

void MERQQSNetworkClient::sessionPOST(const std::string& path, const std::optional<std::string>& attachment,
                                      const std::optional<Params>& params, SuccessCallback success,
                                      FailureCallback failure) {
  sessionPOST(path, attachment, std::optional<std::string>(), params, std::move(success), std::move(failure));
}

void MERQQSNetworkClient::sessionPOST(const std::string& path, const std::optional<std::string>& photo,
                                      const std::optional<std::string>& facePlusPhoto,
                                      const std::optional<Params>& params, SuccessCallback success,
                                      FailureCallback failure) {
  // Each check delivers its own failure, so returning is all that is left to do. The address comes
  // first: when it is refused, the keychain is not read.
  if (!checkSite(path, failure)) return;
  const auto medium = checkDevice(path, failure);
  if (!medium) return;
  const Params envelope = handleParameters(params, photo, facePlusPhoto, env_, settings_);
  platform::HttpRequest request = requestForURL(path, *medium, env_);
  request.setBody(MERQCommonFunction::objectToJSONString(envelope).value_or(std::string()));
  requestM_ = request;
  send(std::move(request), std::move(success), std::move(failure));
}

void MERQQSNetworkClient::sessionUpload(const std::string& path, const std::optional<Params>& params,
                                        const std::optional<std::string>& attachment, const std::string& fileUrl,
                                        SuccessCallback success, FailureCallback failure) {
  if (!checkSite(path, failure)) return;
  const auto medium = checkDevice(path, failure);
  if (!medium) return;
  // The body is built before the request, so a file that cannot be read ends the call while
  // nothing has gone to the transport.
  std::optional<Bytes> body = uploadDataParse(handleParameters(params, attachment, std::nullopt, env_, settings_),
                                              fileUrl);
  if (!body) {
    logWarn(kBrokerageClientLogTag, "POST " + path + ": the file to upload cannot be read; nothing sent");
    failLocally(MERQErrorTable::kEmptyReply.code, MERQErrorTable::kEmptyReply.message, std::move(failure));
    return;
  }
  platform::HttpRequest request = requestForURL(path, *medium, env_);
  // Rewrites two headers in the list requestForURL made; a name missing from the list is not
  // added. The boundary has to be the one between the parts of the body, or the receiver cannot
  // split it.
  for (auto& [name, value] : request.headers) {
    if (name == "Content-Type") {
      value = "multipart/form-data; charset=utf-8;boundary=" + std::string(MERQNetworkClient::kBoundary);
    }
    if (name == "sysVersion") value = env_.hostShortVersion;
  }
  request.headers.push_back({"Content-Length", std::to_string(body->size())});
  request.body = std::move(*body);
  send(std::move(request), std::move(success), std::move(failure));
}

MERQNetworkClient::Outcome MERQQSNetworkClient::requestResultHandler(const platform::HttpResult& result) {
  MERQNetworkClient::Outcome outcome = MERQNetworkClient::requestResultHandler(result);
  outcome.alertTitle.reset();
  return outcome;
}

// The requests carry no signature, so they go nowhere but to a verified HTTPS address.
bool MERQQSNetworkClient::checkSite(const std::string& path, const FailureCallback& failure) {
  if (!env_.mainLoop.alive()) {
    // Its outcome could reach no one: the loop that would carry it has gone.
    logInfo(kBrokerageClientLogTag, "POST " + path + ": the main loop has gone; nothing sent");
    return false;
  }
  const std::string base = baseURL(env_);
  // checkSelfSite gets an empty block because failLocally reports the refusal below, so one
  // refused request gives one failure. An address from the environment has to pass
  // isAllowedServiceURL just like one from the site setting.
  if (env_.signManager->checkSelfSite(MERQFailureBlock()) && !base.empty() &&
      MERQSignManager::isAllowedServiceURL(base))
    return true;
  logWarn(kBrokerageClientLogTag, "POST " + path + ": no acceptable brokerage service address; nothing sent");
  failLocally(MERQNetworkClient::kInvalidSiteCode, MERQNetworkClient::kInvalidSiteMessage, failure);
  return false;
}

std::optional<std::string> MERQQSNetworkClient::checkDevice(const std::string& path, const FailureCallback& failure) {
  Error unreadable;
  const platform::KeychainFlow::Scope flow(flow_);
  auto id = MERQNetworkClient::medium(env_, &unreadable);
  if (!id) {
    logWarn(kBrokerageClientLogTag, "POST " + path + ": the keychain cannot give the device identifier now; nothing sent");
    failLocally(unreadable.code, unreadable.message, failure);
  }
  return id;
}

// Gives a local failure the shape of a service reply, an object with "code" and "message", so the
// failure callback reads both in one way. It is posted rather than called directly, and the
// captured self keeps the client and its flow until the task has run.
void MERQQSNetworkClient::failLocally(long code, std::string_view message, FailureCallback failure) {
  nlohmann::json dict = {{"code", code}, {"message", std::string(message)}};
  env_.mainLoop->post([self = shared_from_this(), dict = std::move(dict), failure = std::move(failure)] {
    const platform::KeychainFlow::Scope flow(self->flow_);
    if (failure) failure(dict);
  });
}

void MERQQSNetworkClient::send(platform::HttpRequest request, SuccessCallback success, FailureCallback failure) {
  // Holds a copy of the reply reader and no reference to the client, because it may run off the
  // main loop. The reader sees successful outcomes alone; a failure reply goes on as mapped.
  auto readOutcome = [reader = replyReader_](const platform::HttpResult& result) {
    MERQNetworkClient::Outcome outcome = requestResultHandler(result);
    if (outcome.success && reader) outcome.reply = reader(std::move(outcome.reply));
    return outcome;
  };
  // The reply is read where the transport receives it; the loop only delivers the outcome.
  auto read = std::make_shared<std::optional<MERQNetworkClient::Outcome>>();
  request.readReply = [read, readOutcome](const platform::HttpResult& result) { *read = readOutcome(result); };
  // The callback holds self, so a client its caller has let go of lives until the reply is
  // delivered.
  env_.transport->send(std::move(request), [self = shared_from_this(), read, readOutcome, success = std::move(success),
                                            failure = std::move(failure)](platform::HttpResult result) {
    // An empty optional means readReply was not run for this result, so the outcome is read now.
    const MERQNetworkClient::Outcome outcome = *read ? std::move(**read) : readOutcome(result);
    const platform::KeychainFlow::Scope flow(self->flow_);
    if (outcome.success) {
      if (success) success(outcome.reply);
    } else if (failure) {
      failure(outcome.reply);
    }
  });
}

}  // namespace mvs
