/*
 * Sends signed POST requests to the service and brings each outcome back to the caller's handlers.
 * sessionPOST and sessionUpload pass checkSite and checkDevice, wrap the parameters with
 * handleParameters and hand the request to send; requestResultHandler turns the transport's result
 * into an Outcome, and deliver picks the handler. A request refused beforehand is reported by
 * failLocally on the main loop, unless that loop has gone. The steps share env_, resolved in the
 * constructor, and flow_. The client must be owned by a shared_ptr, as create makes it, because
 * pending work holds on to it.
 */
#include "service/MERQNetworkClient.h"

#include <openssl/crypto.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "core/MERQCommonFunction.h"
#include "core/MERQErrorTable.h"
#include "core/MERQKeyChainStoreInstance.h"
#include "core/UserUtils.h"
#include "platform/base64.h"
#include "platform/json_reply.h"
#include "platform/log.h"
#include "service/Encrpty.h"

namespace mvs {

namespace {

constexpr const char* kNetworkClientLogTag = "service";
constexpr std::chrono::milliseconds kTimeout{30000};

using TF = MERQErrorTable::TransportFailure;

// A text from outside as it may appear in a log line: one line, printable ASCII.
std::string printable(const std::string& s) {
  std::string out = s.substr(0, 200);
  for (char& ch : out) {
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) ch = '?';
  }
  return out;
}

std::string localPath(const std::string& fileUrl) {
  constexpr std::string_view kScheme = "file://";
  if (fileUrl.compare(0, kScheme.size(), kScheme) == 0) return fileUrl.substr(kScheme.size());
  return fileUrl;
}

// An empty regular file gives empty bytes, which still count as read; nullopt means a missing
// file, a directory or a read error. The error_code form keeps the file check from throwing.
std::optional<Bytes> readWholeFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

// flow_ is chosen at construction and scoped again in checkDevice, in failLocally's task and in
// deliver, so the keychain read and the handlers of one client run under the same flow even when
// they run later.
MERQNetworkClient::MERQNetworkClient(const ServiceEnvironment& env)
    : env_(env.resolved()), flow_(platform::KeychainFlow::currentOrNew()) {}

std::shared_ptr<MERQNetworkClient> MERQNetworkClient::create(const ServiceEnvironment& env) {
  return std::shared_ptr<MERQNetworkClient>(new MERQNetworkClient(env));
}

// A site set on the sign manager wins over both built-in addresses; the public-site flag counts
// only while that site is empty.
std::string MERQNetworkClient::baseURL(const ServiceEnvironment& envIn) {
  const ServiceEnvironment env = envIn.resolved();
  const MERQSignManager& m = *env.signManager;
  if (!m.site().empty()) return m.site();
  return m.isPublicSite() ? env.productionBaseURL : env.testBaseURL;
}

// For callers with no way to report a keychain error: an unreadable identifier becomes an empty
// medium header here, while the session calls stop instead.
platform::HttpRequest MERQNetworkClient::requestForURL(const std::string& path, const ServiceEnvironment& env) {
  return requestForURL(path, medium(env, nullptr).value_or(std::string()), env);
}

// Tells two cases apart. When the keychain reports an error, the result is nullopt and
// `unreadable`, if given, holds its code and message. When there is no error but also no
// identifier, the result is the empty text and the request may still go out.
std::optional<std::string> MERQNetworkClient::medium(const ServiceEnvironment& envIn, Error* unreadable) {
  const ServiceEnvironment env = envIn.resolved();
  const CoreEnvironment& core = env.signManager->environment();
  bool cannotRead = false;
  auto udid = MERQKeyChainStoreInstance::device_udid(core.resolvedKeychain(), core.resolvedUuidSource(),
                                                     [&](long code, const std::string& message) {
                                                       cannotRead = true;
                                                       if (unreadable) *unreadable = Error{code, message};
                                                     });
  if (cannotRead) return std::nullopt;
  if (!udid) logWarn(kNetworkClientLogTag, "no device identifier could be stored; requests go without one");
  return udid.value_or(std::string());
}

platform::HttpRequest MERQNetworkClient::requestForURL(const std::string& path, const std::string& medium,
                                                       const ServiceEnvironment& envIn) {
  const ServiceEnvironment env = envIn.resolved();
  platform::HttpRequest r;
  r.method = "POST";
  r.url = baseURL(env) + path;
  r.timeout = kTimeout;
  r.headers = {
      {"Content-Type", "application/json"},
      {"medium", medium},
      {"mediumType", "2"},
      {"sysVersion", std::string("SDK_") + MERQSDKGetVersion()},
      {"phoneModel", UserUtils::getCurrentDeviceModel(*env.deviceInfo)},
  };
  return r;
}

// Builds the exact text that is hashed, so the order and spelling of the fields are part of the
// protocol. With app "a", number "b", time "1" and secret "s" it is
// "app_id=a&bussNo=b&timestamp=1&app_secret=s". Absent data drops the whole "&data=" field,
// whereas empty data keeps "&data=".
std::string MERQNetworkClient::signingText(const std::string& appId, const std::string& bussNo,
                                           const std::optional<std::string>& data, const std::string& timestamp,
                                           const std::string& secret) {
  std::string text = "app_id=" + appId + "&bussNo=" + bussNo;
  if (data) text += "&data=" + *data;
  text += "&timestamp=" + timestamp + "&app_secret=" + secret;
  return text;
}

// Builds the signed envelope. The timestamp, bussNo and data are each made once and used both as a
// member and in the signing text; making one of them again for either place would give a signature
// that does not match what is sent.
MERQNetworkClient::Params MERQNetworkClient::handleParameters(const std::optional<Params>& params,
                                                              const std::optional<std::string>& attachment,
                                                              const std::optional<std::string>& facePhoto,
                                                              const ServiceEnvironment& envIn) {
  const ServiceEnvironment env = envIn.resolved();
  const MERQSignManager& m = *env.signManager;
  Params envelope = Params::object();
  const std::string timestamp = std::to_string(env.clock->nowMillis());
  envelope["timestamp"] = timestamp;
  envelope["app_id"] = m.app_id();
  std::optional<std::string> data;
  if (params) {
    // Text that cannot be written as JSON is sent, and signed, as the empty text.
    auto json = MERQCommonFunction::objectToJSONString(*params);
    // The signature covers this Base64 text, not the JSON it was made from.
    data = json ? platform::base64Encode(*json) : std::string();
    envelope["data"] = *data;
  }
  // The photos travel as JSON text inside one string member. With attachment "A" and face photo
  // "B" it is {"p1":"A","p2":"B"}; with an absent or empty face photo it is {"photo":"A"}, and
  // with neither {"photo":""}, so the member is present even without photos.
  Params photos = Params::object();
  if (facePhoto && !facePhoto->empty()) {
    photos["p1"] = attachment.value_or(std::string());
    photos["p2"] = *facePhoto;
  } else {
    photos["photo"] = attachment.value_or(std::string());
  }
  envelope["attachment"] = std::move(MERQCommonFunction::objectToJSONString(photos)).value_or(std::string());
  const std::string bussNo = env.uuidSource->nextText(false);
  envelope["bussNo"] = bussNo;
  std::string text = signingText(m.app_id(), bussNo, data, timestamp, m.app_secret());
  envelope["signInfo"] = Encrpty::getSha256String(text);
  // The text holds the app secret. A plain overwrite just before the buffer is freed could be
  // optimised away; this call is not.
  OPENSSL_cleanse(text.data(), text.size());
  return envelope;
}

void MERQNetworkClient::sessionPOST(const std::string& path, const std::optional<Params>& params,
                                    SuccessCallback success, FailureCallback failure) {
  sessionPOST(path, std::optional<std::string>(), params, std::move(success), std::move(failure));
}

void MERQNetworkClient::sessionPOST(const std::string& path, const std::optional<std::string>& attachment,
                                    const std::optional<Params>& params, SuccessCallback success,
                                    FailureCallback failure) {
  sessionPOST(path, attachment, std::optional<std::string>(), params, std::move(success), std::move(failure));
}

void MERQNetworkClient::sessionPOST(const std::string& path, const std::optional<std::string>& photo,
                                    const std::optional<std::string>& facePlusPhoto,
                                    const std::optional<Params>& params, SuccessCallback success,
                                    FailureCallback failure) {
  // On refusal, checkSite has already arranged the report, so failure must not be called again
  // here. The same holds for checkDevice below.
  if (!checkSite(path, failure)) return;
  const Params envelope = handleParameters(params, photo, facePlusPhoto, env_);
  const auto medium = checkDevice(path, failure);
  if (!medium) return;
  platform::HttpRequest request = requestForURL(path, *medium, env_);
  // Every member is a text, so writing cannot fail.
  request.setBody(MERQCommonFunction::objectToJSONString(envelope).value_or(std::string()));
  // Kept as a copy before send consumes the request; uploads leave requestM_ as it was.
  requestM_ = request;
  send(path, std::move(request), std::move(success), std::move(failure));
}

void MERQNetworkClient::sessionUpload(const std::string& path, const std::optional<Params>& params,
                                      const std::optional<std::string>& attachment, const std::string& fileUrl,
                                      SuccessCallback success, FailureCallback failure) {
  if (!checkSite(path, failure)) return;
  const Params envelope = handleParameters(params, attachment, std::nullopt, env_);
  const auto medium = checkDevice(path, failure);
  if (!medium) return;
  std::optional<Bytes> body = uploadDataParse(envelope, fileUrl);
  // The file is read before anything is sent, so an unreadable one ends here with the code and
  // message of an empty reply.
  if (!body) {
    logWarn(kNetworkClientLogTag, "POST " + path + ": the file to upload cannot be read; nothing sent");
    failLocally(path, MERQErrorTable::kEmptyReply.code, MERQErrorTable::kEmptyReply.message, std::move(failure));
    return;
  }
  platform::HttpRequest request;
  request.method = "POST";
  request.url = baseURL(env_) + path;
  request.timeout = kTimeout;
  // Set here rather than by requestForURL, because the content type must name the boundary used in
  // the body and sysVersion is the host's version without the "SDK_" prefix.
  request.headers = {
      {"Content-Type", "multipart/form-data; charset=utf-8;boundary=" + std::string(kBoundary)},
      {"medium", *medium},
      {"mediumType", "2"},
      {"sysVersion", env_.hostShortVersion},
      {"phoneModel", UserUtils::getCurrentDeviceModel(*env_.deviceInfo)},
      {"Content-Length", std::to_string(body->size())},
  };
  request.body = std::move(*body);
  send(path, std::move(request), std::move(success), std::move(failure));
}

// Lays out the multipart body: one part per envelope member, then the file, then the closing
// boundary. The whole file is held in memory, for a moment twice, as content and inside the
// result.
std::optional<Bytes> MERQNetworkClient::uploadDataParse(const Params& envelope, const std::string& fileUrl) {
  const std::string path = localPath(fileUrl);
  std::optional<Bytes> content = readWholeFile(path);
  if (!content) return std::nullopt;
  // For "/tmp/a.mp4" the last slash is at 4 and the name starts at 5. Without a slash, npos + 1
  // wraps to 0 and the whole path is the name.
  const std::string fileName = path.substr(path.find_last_of('/') + 1);
  const std::string boundary(kBoundary);
  Bytes out;
  out.reserve(content->size() + 1024);
  for (auto it = envelope.begin(); it != envelope.end(); ++it) {
    append(out, "--" + boundary + "\r\n");
    append(out, "Content-Disposition: form-data; name=\"" + it.key() + "\"\r\n\r\n");
    // Texts are written raw, since dump would add JSON quotes and escapes to the value.
    append(out, it.value().is_string() ? it.value().get_ref<const std::string&>() : it.value().dump());
    append(out, "\r\n");
  }
  append(out, "--" + boundary + "\r\n");
  append(out, "Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
                  "\";Content-Type=application/octet-stream\r\n\r\n");
  out.insert(out.end(), content->begin(), content->end());
  // The two dashes after the boundary mark the end of the body; without them a reader would expect
  // another part.
  append(out, "\r\n--" + boundary + "--\r\n");
  return out;
}

MERQNetworkClient::Outcome MERQNetworkClient::requestResultHandler(const platform::HttpResult& result) {
  // mayHaveReached tells whether the service could have seen the request. Offline, no connection
  // and a TLS failure rule that out; a timeout, a cancelled or failed exchange and a reply that is
  // not a JSON object do not.
  auto networkFailure = [](TF kind, bool mayHaveReached = true) {
    const auto mapping = MERQErrorTable::transportFailure(kind);
    return Outcome{false, MERQErrorTable::transportFailureReply(kind), std::string(mapping.alertTitle), mayHaveReached};
  };
  switch (result.outcome) {
    case platform::HttpOutcome::TimedOut:
      return networkFailure(TF::TimedOut);
    case platform::HttpOutcome::Offline:
      return networkFailure(TF::NoConnection, false);
    case platform::HttpOutcome::NoConnection:
    case platform::HttpOutcome::TlsFailure:
      return networkFailure(TF::NoReplyData, false);
    case platform::HttpOutcome::Cancelled:
    case platform::HttpOutcome::Failed:
      return networkFailure(TF::NoReplyData);
    case platform::HttpOutcome::Completed:
      break;
  }
  // The status and the headers are not examined; only an object is a service answer.
  std::optional<nlohmann::json> reply = platform::parseReplyJson<nlohmann::json>(result.body);
  if (!reply || !reply->is_object()) return networkFailure(TF::NotJSON);
  // Read before the reply is moved into the Outcome on the next line. A service refusal carries no
  // alert title, so only transport failures and unreadable replies lead to an alert.
  const bool ok = MERQErrorTable::isSuccessReply(*reply);
  return Outcome{ok, std::move(*reply), std::nullopt};
}

void MERQNetworkClient::creatAlertWithTitle(const std::string& title, const std::string& message) {
  env_.alertPresenter->creatAlertWithTitle(title, message, std::string(MERQErrorTable::kAlertButtonTitle));
}

bool MERQNetworkClient::checkSite(const std::string& path, const FailureCallback& failure) {
  // A refused host address is the core's gate (it logs the address); the built-in addresses
  // are checked here.
  if (!env_.mainLoop.alive()) {
    // Its outcome could reach no one: the loop that would carry it has gone.
    logInfo(kNetworkClientLogTag, "POST " + path + ": the main loop has gone; nothing sent");
    return false;
  }
  // Gets an empty failure block because the refusal is reported once, by failLocally below, for
  // this check and the two address checks alike.
  if (env_.signManager->checkSelfSite(MERQFailureBlock())) {
    const std::string base = baseURL(env_);
    if (base.empty()) {
      logWarn(kNetworkClientLogTag, "POST " + path + ": no service address configured; nothing sent");
    } else if (!MERQSignManager::isAllowedServiceURL(base)) {
      logWarn(kNetworkClientLogTag, "POST " + path + ": service address \"" +
                                        MERQSignManager::loggableServiceURL(base) +
                                        "\" is not https (http only on loopback); nothing sent");
    } else {
      return true;
    }
  }
  failLocally(path, kInvalidSiteCode, kInvalidSiteMessage, failure);
  return false;
}

// An empty identifier passes; only nullopt, an unreadable keychain, stops the request, with the
// keychain's own code and message.
std::optional<std::string> MERQNetworkClient::checkDevice(const std::string& path, const FailureCallback& failure) {
  Error unreadable;
  const platform::KeychainFlow::Scope flow(flow_);
  auto id = medium(env_, &unreadable);
  if (!id) {
    logWarn(kNetworkClientLogTag, "POST " + path + ": the keychain cannot give the device identifier now; nothing sent");
    failLocally(path, unreadable.code, unreadable.message, failure);
  }
  return id;
}

// Reports a request that was not sent in the shape of a service reply, with code and message. The
// message is copied into dict before posting, since the view may point into a caller's local, such
// as checkDevice's Error.
void MERQNetworkClient::failLocally(const std::string& path, long code, std::string_view message,
                                    FailureCallback failure) {
  nlohmann::json dict = {{"code", code}, {"message", std::string(message)}};
  env_.mainLoop->post([self = shared_from_this(), path, dict = std::move(dict), failure = std::move(failure)] {
    const platform::KeychainFlow::Scope flow(self->flow_);
    logDebug(kNetworkClientLogTag, "POST " + path + ": not sent, code " + std::to_string(dict["code"].get<long>()));
    // When set, notSent_ takes the place of failure, so one of the two runs, not both.
    if (self->notSent_) return self->notSent_(dict);
    if (failure) failure(dict);
  });
}

void MERQNetworkClient::send(const std::string& path, platform::HttpRequest request, SuccessCallback success,
                             FailureCallback failure) {
  // The reply is read where the transport receives it; the loop only delivers the outcome.
  auto read = std::make_shared<std::optional<Outcome>>();
  request.readReply = [read](const platform::HttpResult& result) { *read = requestResultHandler(result); };
  env_.transport->send(std::move(request), [self = shared_from_this(), path, read, success = std::move(success),
                                            failure = std::move(failure)](platform::HttpResult result) {
    // If readReply did not run, the result is read here instead. The captured self keeps the
    // client alive until the transport drops this callback.
    self->deliver(path, result, *read ? std::move(**read) : requestResultHandler(result), success, failure);
  });
}

void MERQNetworkClient::deliver(const std::string& path, const platform::HttpResult& result, const Outcome& outcome,
                                const SuccessCallback& success, const FailureCallback& failure) {
  const platform::KeychainFlow::Scope flow(flow_);
  logDebug(kNetworkClientLogTag, "POST " + path + ": " + platform::httpOutcomeName(result.outcome) + ", code " +
                    printable(MERQErrorTable::codeText(outcome.reply)));
  if (outcome.success) {
    if (success) success(outcome.reply);
    return;
  }
  // With notSent_ set, an Offline result goes there, while a TimedOut one goes to failure, because
  // the service may already have acted on it.
  if (!outcome.mayHaveReached && notSent_) {
    notSent_(outcome.reply);
  } else if (failure) {
    failure(outcome.reply);
  }
  // Comes after the handler, so what the handler shows or closes is done before the alert is asked
  // for.
  if (outcome.alertTitle) creatAlertWithTitle(*outcome.alertTitle, std::string());
}

}  // namespace mvs
