// The face-check endpoints: the check of the best face frame, and the upload of the video
// recorded during it.
#pragma once

#include <functional>
#include <string>

#include "core/MERQErrorTable.h"
#include "core/MV_FaceModel.h"

namespace mvs {

class MERQFacenetwork {
 public:
  using FaceBlock = std::function<void(const MV_FaceModel&)>;

  MERQFacenetwork() = delete;

  // A reply with code "440008" (another person) goes only to otherPerson.
  static void facePlugCheckPerson(const std::string& voucherId, const std::string& facePhoto,
                                  const std::string& errMsg, const std::string& orderNo,
                                  const std::string& checkStatus, const std::string& procType, FaceBlock otherPerson,
                                  FaceBlock success, MERQFailureBlock failure);
  // Multipart upload of the video file (a path or a file:// URL), under the call state's voucher
  // identifier or, in the second form, the given one (the face check's own run's).
  static void facePlugStoreVideo(const std::string& storeUuid, const std::string& file,
                                 std::function<void()> success, MERQFailureBlock failure);
  static void facePlugStoreVideo(const std::string& voucherId, const std::string& storeUuid, const std::string& file,
                                 std::function<void()> success, MERQFailureBlock failure);
  static void faceplusphotoMatchPhoto(const std::string& photo, const std::string& facePlusPhoto, FaceBlock success,
                                      MERQFailureBlock failure);
  static void livingDetect(const std::string& voucherId, const std::string& name, const std::string& certId,
                           const std::string& matchPhoto, const std::string& facePlusPhoto, FaceBlock success,
                           MERQFailureBlock failure);
};

}  // namespace mvs
