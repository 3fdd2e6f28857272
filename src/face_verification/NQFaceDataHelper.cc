/*
 * Talks to the face service: a login that yields a session token, separate fetches of the action
 * list or the digits to read aloud, and a form upload of the recording for comparison. Each
 * exchange posts with a reply model it shares with its callbacks and keeps its task id in open_
 * until one of them calls finished(). The token and the identity in baseModel feed the fetches and
 * the upload, so both must be set first. Replies are checked here, and callers get either usable
 * material or a failure code with a message.
 */
#include "face_verification/NQFaceDataHelper.h"

#include <chrono>
#include <filesystem>

#include "platform/base64.h"
#include "platform/log.h"

namespace mvs {
namespace {

// Goes out with code "-2" from the error callback of each exchange, which keeps a broken
// connection or a cancel apart from an answer the service gave.
constexpr const char* kNetwork = "网络异常,请检查";

// An absent field becomes an empty string, so the checks below treat absent and empty alike.
std::string text(const NQFaceApiModel::Field& f) { return f.value_or(""); }

std::string withoutSpaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

// The length is tested as well because sourceString accepts any non-zero length: "1234" passes,
// "123" and "12a4" do not.
bool isFourDigits(const std::string& s) { return s.size() == 4 && NQFaceDataHelper::sourceString(s, "0123456789"); }

std::string contentTypeFor(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold for non-ASCII bytes. With the lowering, "clip.MOV" is matched
  // as ".mov".
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".m4v") return "video/x-m4v";
  return "application/octet-stream";
}

// Base64 in lines of 64 characters joined by CR LF, as the service reads the source photo.
std::string base64Lines(const Bytes& data) {
  std::string flat = platform::base64Encode(data);
  std::string out;
  // The separator goes before each line but the first, so the text never ends in CR LF. For
  // example, 100 characters become 64, CR LF, then 36; empty data gives an empty string.
  for (size_t i = 0; i < flat.size(); i += 64) {
    if (i) out += "\r\n";
    out += flat.substr(i, 64);
  }
  return out;
}

}  // namespace

// Built on the first call and kept until the program exits. The request callbacks capture a bare
// this, so they rely on the helper outliving its requests.
NQFaceDataHelper& NQFaceDataHelper::sharedManager() {
  static NQFaceDataHelper helper;
  return helper;
}

bool NQFaceDataHelper::sourceString(const std::string& source, const std::string& isConsistOf) {
  // Without this test an empty source would pass, since find_first_not_of finds nothing in it, and
  // missing material would look valid.
  if (source.empty()) return false;
  return source.find_first_not_of(isConsistOf) == std::string::npos;
}

// The query string carries the caller's signed parameters and the body carries bodyParamInfo. The
// login succeeds only if the reply also holds the material faceType needs: actions for 0, four
// digits for 1. Other values of faceType are not checked for material.
void NQFaceDataHelper::loginOpenApiWithURLParamInfo(const std::map<std::string, std::string>& urlParamInfo,
                                                    int faceType, const NQFaceDataLoginRequestModel& bodyParamInfo,
                                                    LoginSuccessBlock successBlock, FailureBlock failureBlock) {
  // A key missing from the map is sent with an empty value rather than left out, so the query
  // keeps its five parameters.
  auto value = [&](const char* key) {
    auto it = urlParamInfo.find(key);
    return NQFacePercentEncode(it == urlParamInfo.end() ? "" : it->second);
  };
  std::string path = "api/idap/v2/ssoLogin?app_id=" + value("app_id") + "&version=" + value("version") +
                     "&nonce=" + value("nonce") + "&user_id=" + value("user_id") + "&sign=" + value("sign");
  session_ = NQFaceApiSessionManager::manager();
  // Shared, because the session fills the model and the success callback reads it after this
  // method has returned. The callback uses this typed pointer, as the parameter it receives is
  // only the base type.
  auto reply = std::make_shared<NQFaceOpenApiResponseModel>();
  NQFaceApiSessionManager::TaskId id = session_->POST(
      path, bodyParamInfo, reply,
      [this, reply, faceType, successBlock, failureBlock](NQFaceApiSessionManager::TaskId task, NQFaceApiResponseModel&) {
        finished(task);
        // A reply without a code counts as "-1" and so gets the fixed message below instead of the
        // service's own.
        std::string code = reply->code.value_or("-1");
        std::string activeType = text(reply->activeType);
        std::string lips = withoutSpaces(text(reply->lips));
        if (code == "0" && reply->csrfToken) {
          if (faceType == 0 && !sourceString(activeType, "123")) {
            failureBlock("-1", "后台返回错误,后台没有返回活体检测类型数据");
          } else if (faceType == 1 && !isFourDigits(lips)) {
            failureBlock("-1", "后台返回错误,后台没有返回唇语数据");
          } else {
            // Stored only after the material check, so a login refused for its material leaves the
            // earlier token in place. It is set before successBlock runs, which lets that block
            // start the next exchange at once.
            csrfToken = *reply->csrfToken;
            successBlock(activeType, lips);
          }
        } else if (code == "-1") {
          failureBlock("-1", "登录出错,后台");
        } else {
          failureBlock(code, text(reply->msg));
        }
      },
      [this, failureBlock](NQFaceApiSessionManager::TaskId task, const NQFaceError&) {
        finished(task);
        failureBlock("-2", kNetwork);
      });
  track(id);
}

// Request can be any model with these field names. The version is not copied here, because both
// fetches put it in their query string.
template <class Request>
Request NQFaceDataHelper::materialRequest() const {
  Request request;
  request.csrfToken = csrfToken;
  request.deviceInfo = baseModel.deviceInfo;
  request.orderNo = baseModel.orderNo;
  request.name = baseModel.name;
  request.idNo = baseModel.idNo;
  request.idType = baseModel.idType;
  return request;
}

// The reply's code is not consulted; the material alone decides. A reply of "13" succeeds, while
// "14" or an absent field ends in "-1".
void NQFaceDataHelper::getActiveType(int, MaterialSuccessBlock successBlock, FailureBlock failureBlock) {
  std::string path = "api/middle/getactivetype?version=" + NQFacePercentEncode(text(baseModel.version)) +
                     "&csrfToken=" + NQFacePercentEncode(csrfToken);
  session_ = NQFaceApiSessionManager::manager();
  auto reply = std::make_shared<NQFaceActiveResponseModel>();
  NQFaceApiSessionManager::TaskId id = session_->POST(
      path, materialRequest<NQFaceActiveReqeustModel>(), reply,
      [this, reply, successBlock, failureBlock](NQFaceApiSessionManager::TaskId task, NQFaceApiResponseModel&) {
        finished(task);
        std::string activeType = text(reply->activeType);
        if (sourceString(activeType, "123")) successBlock(activeType);
        else failureBlock("-1", "获取活体检测失败");
      },
      [this, failureBlock](NQFaceApiSessionManager::TaskId task, const NQFaceError&) {
        finished(task);
        failureBlock("-2", kNetwork);
      });
  track(id);
}

// Works like getActiveType, but removes spaces before the check, so "1 2 3 4" is accepted and
// handed on as "1234".
void NQFaceDataHelper::getReadlipsType(int, MaterialSuccessBlock successBlock, FailureBlock failureBlock) {
  std::string path = "api/senior/getlips4?version=" + NQFacePercentEncode(text(baseModel.version)) +
                     "&csrfToken=" + NQFacePercentEncode(csrfToken);
  session_ = NQFaceApiSessionManager::manager();
  auto reply = std::make_shared<NQFaceLipsResponseModel>();
  NQFaceApiSessionManager::TaskId id = session_->POST(
      path, materialRequest<NQFaceLipsReqeustModel>(), reply,
      [this, reply, successBlock, failureBlock](NQFaceApiSessionManager::TaskId task, NQFaceApiResponseModel&) {
        finished(task);
        std::string lips = withoutSpaces(text(reply->lips));
        if (isFourDigits(lips)) successBlock(lips);
        else failureBlock("-1", "获取唇语失败");
      },
      [this, failureBlock](NQFaceApiSessionManager::TaskId task, const NQFaceError&) {
        finished(task);
        failureBlock("-2", kNetwork);
      });
  track(id);
}

// faceType picks both the address and the form: 1 sends the recording without actions or best
// photo, 0 adds both. The form is filled by a callback that holds the raw image pointers, so the
// images must stay alive until it has run.
void NQFaceDataHelper::uploadImage(const platform::Image* image, bool isUsingSourceImage,
                                   const platform::Image* sourceImage, bool isUsingHDImage, int faceType,
                                   const std::string& activeType, const std::string& /*lips*/,
                                   const std::string& video, UploadSuccessBlock successBlock,
                                   UploadFailureBlock failureBlock) {
  std::string path = faceType == 1 ? "api/senior/facecompareFour" : "api/middle/facecompare";
  auto body = [this, image, isUsingSourceImage, sourceImage, isUsingHDImage, faceType, activeType,
               video](std::vector<platform::FormPart>& form) {
    auto add = [&form](const char* name, const std::string& value) {
      // Empty values are left out of the form altogether, so an identity field that was not set
      // does not appear as a blank part.
      if (!value.empty()) form.push_back(platform::FormPart::text(name, value));
    };
    add("csrfToken", csrfToken);
    add("deviceInfo", text(baseModel.deviceInfo));
    add("version", text(baseModel.version));
    add("orderNo", text(baseModel.orderNo));
    add("name", text(baseModel.name));
    add("idType", text(baseModel.idType));
    add("idNo", text(baseModel.idNo));
    if (faceType == 0) add("activeType", activeType);
    if (faceType == 0 && image != nullptr) {
      // The clock reading only serves to make file names differ between uploads; it is not a time
      // of day.
      auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
      form.push_back(platform::FormPart::file(
          "photoFile", "bestface-photoFile-" + std::to_string(static_cast<unsigned long long>(ticks)) + ".jpg",
          "image/jpg", image->jpegData(0.5)));
    }
    // The type and the picture travel together or not at all. The source photo is encoded at full
    // quality, unlike the best photo at 0.5.
    if (isUsingSourceImage && sourceImage != nullptr) {
      form.push_back(platform::FormPart::text("sourcePhotoType", isUsingHDImage ? "2" : "1"));
      form.push_back(platform::FormPart::text("sourcePhotoStr", base64Lines(sourceImage->jpegData(1.0))));
    }
    form.push_back(platform::FormPart::fileFromPath(
        "videoFile", std::filesystem::path(video).filename().string(), contentTypeFor(video), video));
  };
  session_ = NQFaceApiSessionManager::manager();
  auto reply = std::make_shared<NQFaceUploadResponseModel>();
  // The request model stays empty because the fields travel as form parts.
  NQFaceApiSessionManager::TaskId id = session_->POST(
      path, NQFaceUploadReqeustModel(), reply, body,
      [this, reply, faceType, successBlock, failureBlock](NQFaceApiSessionManager::TaskId task, NQFaceApiResponseModel&) {
        finished(task);
        // Clears the handle only if it still names this task. If a later upload has replaced 5
        // with 6, the end of 5 must leave 6 in place.
        if (uploadTask == task) uploadTask.reset();
        std::string code = reply->code.value_or("-1");
        std::string sign = text(reply->sign);
        std::string retry = reply->retry.value_or("1");
        if (code != "0") {
          failureBlock(code, reply->msg.value_or("服务处理失败,请稍候再试"), sign, retry);
          return;
        }
        // Code "0" means only that the service handled the request. A face that did not match also
        // reaches successBlock, so callers must read faceCode, where "1" is a pass.
        std::string faceCode = reply->faceCode.value_or("-1");
        std::string message;
        // The service's own text wins whenever the field is present, even if empty; the advice
        // below fills in only for an absent one.
        if (reply->faceMsg) message = *reply->faceMsg;
        else if (faceCode == "1") message = "人脸验证成功";
        else if (faceType == 1) message = "1.请确保人脸正对框内;2.请确保大声正确跟读数字;3.请确保光线充足";
        else message = "1.请确保光线充足;2.请确保人脸正对框内;3.请确保脸部无遮挡";
        successBlock(faceCode, message, sign, retry);
      },
      [this, failureBlock](NQFaceApiSessionManager::TaskId task, const NQFaceError&) {
        finished(task);
        if (uploadTask == task) uploadTask.reset();
        failureBlock("-2", kNetwork, "", "1");
      });
  track(id);
  // An id of 0 is not stored, in line with track(), which ignores it too.
  if (id != 0) uploadTask = id;
}

void NQFaceDataHelper::cancelALLRequest() {
  if (!session_) return;
  if (uploadTask) {
    session_->cancel(*uploadTask);
    uploadTask.reset();
  }
  // Loops over a copy, because a cancelled request ends in its failure callback, which erases its
  // id from open_ and would invalidate the iterator if that happened during the loop.
  for (auto id : std::set(open_)) session_->cancel(id);
}

}  // namespace mvs
