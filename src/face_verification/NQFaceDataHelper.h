// The package's client of its face service: login, the two material fetches, the comparison
// upload and cancel. Keeps the verification's identity and the session token between exchanges.
// Used from the main loop; every callback arrives there, once per exchange.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "face_verification/NQFaceApiSessionManager.h"
#include "face_verification/NQFaceRecords.h"
#include "platform/image/image.h"

namespace mvs {

class NQFaceDataHelper {
 public:
  using FailureBlock = std::function<void(const std::string& code, const std::string& message)>;
  using LoginSuccessBlock = std::function<void(const std::string& activeType, const std::string& lips)>;
  using MaterialSuccessBlock = std::function<void(const std::string& material)>;
  using UploadSuccessBlock = std::function<void(const std::string& faceCode, const std::string& faceMsg,
                                                const std::string& sign, const std::string& retry)>;
  using UploadFailureBlock = std::function<void(const std::string& code, const std::string& message,
                                                const std::string& sign, const std::string& retry)>;

  static NQFaceDataHelper& sharedManager();

  NQFaceDataHelperModel baseModel;
  std::string csrfToken;
  std::optional<NQFaceApiSessionManager::TaskId> uploadTask;

  // `urlParamInfo` holds "app_id", "version", "nonce", "user_id" and "sign", sent as given.
  void loginOpenApiWithURLParamInfo(const std::map<std::string, std::string>& urlParamInfo, int faceType,
                                    const NQFaceDataLoginRequestModel& bodyParamInfo,
                                    LoginSuccessBlock successBlock, FailureBlock failureBlock);
  void getActiveType(int faceType, MaterialSuccessBlock successBlock, FailureBlock failureBlock);
  void getReadlipsType(int faceType, MaterialSuccessBlock successBlock, FailureBlock failureBlock);
  // `lips` is never sent. `video` is the recording's file path.
  void uploadImage(const platform::Image* image, bool isUsingSourceImage, const platform::Image* sourceImage,
                   bool isUsingHDImage, int faceType, const std::string& activeType, const std::string& lips,
                   const std::string& video, UploadSuccessBlock successBlock, UploadFailureBlock failureBlock);
  // Every request still open ends in its "-2" failure.
  void cancelALLRequest();

  // True when `source` is not empty and each of its characters is in `allowed`.
  static bool sourceString(const std::string& source, const std::string& isConsistOf);

 private:
  // The body both material fetches send.
  template <class Request>
  Request materialRequest() const;
  void track(NQFaceApiSessionManager::TaskId id) { if (id != 0) open_.insert(id); }
  void finished(NQFaceApiSessionManager::TaskId id) { open_.erase(id); }

  std::shared_ptr<NQFaceApiSessionManager> session_;
  std::set<NQFaceApiSessionManager::TaskId> open_;
};

}  // namespace mvs
